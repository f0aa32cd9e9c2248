/*
 * Tests the codec: validation of encoder settings, round trips of filter chains, the exact bytes
 * inside each frame, refusals by the encoder and the decoder, and the per-thread cache of zstd
 * contexts. Helpers rebuild the byte and bit layouts directly from their definitions, so a frame's
 * content can be compared with plain zstd decompression. Frames come either from an Encoder, into
 * a buffer sized by encode_bound, or straight from zstd when a chosen content length is needed.
 * Decoding goes through a Decoder that borrows from a ReadContext, and most decode tests then
 * check that loans(ctx) is back to zero.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "codec/codec.hpp"
#include "test_support.hpp"

using vek::testing_support::loans;

using namespace vek;

namespace {

using Bytes = std::vector<std::byte>;

constexpr Filter BYTE = Filter::ByteShuffle;
constexpr Filter BIT = Filter::BitShuffle;

Filters chain(std::initializer_list<Filter> fs) { return Filters(fs); }

// Builds the SCOPED_TRACE label; any filter other than ByteShuffle prints as "bit", so {BYTE, BIT}
// gives "[byte, bit]".
std::string chain_name(const Filters& fs) {
    std::string s = "[";
    for (std::size_t i = 0; i < fs.size(); ++i) s += (i ? ", " : "") + std::string(fs[i] == BYTE ? "byte" : "bit");
    return s + "]";
}

// Gives the scalar an inner shape of n elements, which makes an item size no plain scalar has; the
// dtype is returned even if set_shape fails, but the expectation then fails the test.
Dtype with_inner(ScalarKind k, uint16_t n) {
    Dtype d = Dtype::scalar(k);
    EXPECT_TRUE(d.set_shape({n}).has_value());
    return d;
}

// Values that compress somewhat: small random steps, so no filter layout compresses to nothing.
Bytes test_bytes(std::size_t n, uint32_t seed) {
    // The output is fixed by the seed. v climbs by 0 to 4 per byte and wraps at 256, and about one
    // byte in four is replaced by the low byte of a fresh random draw.
    std::mt19937 rng(seed);
    Bytes b(n);
    uint8_t v = 0;
    for (auto& x : b) {
        v = static_cast<uint8_t>(v + (rng() % 5));
        x = static_cast<std::byte>((rng() % 4 == 0) ? rng() : v);
    }
    return b;
}

// The byte and bit layouts written out from their definitions, independent of the kernels.
Bytes ref_byte_shuffle(const Bytes& raw, std::size_t s) {
    // Byte plane i (the i-th byte of every item) is stored contiguously: out[i*n+j] = raw[j*s+i].
    // With s=2 and items a0a1 b0b1 c0c1, the output is a0b0c0 a1b1c1. s must be non-zero.
    const std::size_t n = raw.size() / s;
    Bytes out(raw.size());
    for (std::size_t i = 0; i < s; ++i)
        for (std::size_t j = 0; j < n; ++j) out[i * n + j] = raw[j * s + i];
    return out;
}

Bytes ref_bit_shuffle(const Bytes& raw, std::size_t s) {
    // Only whole groups of 8 items are transposed. Because out starts as a copy, the tail items
    // past 8*g stay as raw bytes at the end. With s=4 and n=9, g=1: the first 32 bytes are 32 bit
    // rows and the last 4 bytes are item 9 unchanged. With n=7, g=0 and the block is returned as
    // is.
    const std::size_t n = raw.size() / s, g = n / 8;
    Bytes out(raw.begin(), raw.end());
    for (std::size_t i = 0; i < s; ++i)
        for (std::size_t k = 0; k < 8; ++k)
            for (std::size_t j = 0; j < g; ++j) {
                unsigned byte = 0;
                for (std::size_t q = 0; q < 8; ++q)
                    byte |= ((std::to_integer<unsigned>(raw[(8 * j + q) * s + i]) >> k) & 1u) << q;
                // Row 8i+k holds bit k of byte i for every item, packed 8 items per byte, with
                // item 8j+q at bit q of byte j.
                out[(8 * i + k) * g + j] = static_cast<std::byte>(byte);
            }
    return out;
}

Bytes ref_chain(Bytes raw, const Filters& fs, std::size_t s) {
    // Filters apply in list order, so the first filter in the chain works on the raw bytes.
    for (Filter f : fs) raw = f == BYTE ? ref_byte_shuffle(raw, s) : ref_bit_shuffle(raw, s);
    return raw;
}

// A plain level-3 zstd frame of exactly the given content. It bypasses the encoder so tests can
// build frames whose length does not match the block.
Bytes zstd_frame(const Bytes& content) {
    Bytes out(ZSTD_compressBound(content.size()));
    const std::size_t r = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
    EXPECT_FALSE(ZSTD_isError(r));
    out.resize(r);
    return out;
}

// The streamed message is evaluated only when the expectation fails, so r.error() is never read on
// success; on failure the result is an empty vector.
Bytes encode(Encoder& enc, const Bytes& src) {
    Bytes out(Encoder::encode_bound(src.size()));
    auto r = enc.encode(src, out);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    out.resize(r ? *r : 0);
    return out;
}

// The level is set before the filters; either setter failing is reported as a test failure rather
// than thrown.
Encoder make_encoder(const Filters& fs, const Dtype& dtype, int32_t level = 3) {
    EncoderParams p;
    EXPECT_TRUE(p.set_level(level).has_value());
    EXPECT_TRUE(p.set_filters(fs).has_value());
    auto e = Encoder::create(p, dtype);
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
}


// Covers the empty chain, single filters, repeats, mixed orders, and a four-filter chain, which is
// the most set_filters accepts.
const Filters CHAINS[] = {
    chain({}),         chain({BYTE}),      chain({BIT}), chain({BYTE, BYTE}), chain({BIT, BIT}),
    chain({BYTE, BIT, BYTE, BIT}), chain({BIT, BYTE}), chain({BYTE, BIT, BIT}),
};

}  // namespace

// ---- settings ----

TEST(EncoderParams, DefaultIsLevel3WithOneByteShuffle) {
    EncoderParams p;
    EXPECT_EQ(p.level, 3);
    EXPECT_EQ(p.filters, chain({BYTE}));
}

TEST(EncoderParams, LevelRange) {
    // -128 and 127 are the edges of the accepted range.
    for (int32_t ok : {-128, 127, 0, 22}) {
        EncoderParams p;
        ASSERT_TRUE(p.set_level(ok).has_value()) << ok;
        EXPECT_EQ(p.level, ok);
    }
    // Values just past each edge and the int32 extremes are all refused.
    for (int32_t bad : {128, -129, INT32_MAX, INT32_MIN}) {
        EncoderParams p;
        auto r = p.set_level(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(), fmt::format("compression level {} is out of the supported range", bad));
        // A refused level leaves the params equal to a default-constructed value.
        EXPECT_EQ(p, EncoderParams{});
    }
}

TEST(EncoderParams, AtMostFourFilters) {
    EncoderParams p;
    const Filter four[] = {BIT, BIT, BYTE, BIT};
    // Four filters is the limit and is accepted.
    ASSERT_TRUE(p.set_filters(four).has_value());
    EXPECT_EQ(p.filters, chain({BIT, BIT, BYTE, BIT}));

    const Filter five[] = {BYTE, BYTE, BYTE, BYTE, BYTE};
    auto r = p.set_filters(five);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "At most 4 filters are supported");
    // The refused five-filter list leaves the earlier chain in place.
    EXPECT_EQ(p.filters, chain({BIT, BIT, BYTE, BIT}));

    // An empty list is accepted and clears every filter.
    ASSERT_TRUE(p.set_filters({}).has_value());
    EXPECT_TRUE(p.filters.empty());
}

// ---- round trips and the frame's content ----

// Every chain, over item sizes that take the fixed-size and the generic kernels and block
// lengths with and without a bit-shuffle tail: decoding returns the input, and the frame holds
// exactly the filters' layouts applied in list order.
TEST(Codec, ChainsRoundTripAndFrameHoldsFiltersInListOrder) {
    // Scalar kinds of several widths plus a three-element inner shape, so both fixed-size and
    // generic kernels run.
    const Dtype dtypes[] = {Dtype::scalar(ScalarKind::U8), Dtype::scalar(ScalarKind::I16),
                            Dtype::scalar(ScalarKind::F32), Dtype::scalar(ScalarKind::F64),
                            Dtype::scalar(ScalarKind::ComplexF64), with_inner(ScalarKind::U8, 3)};
    // Item counts: 0 is an empty block; 7 is below one bit group; 8 is exactly one group; 9 and
    // 4099 (512 groups plus 3) leave a bit-shuffle tail.
    const std::size_t counts[] = {0, 1, 7, 8, 9, 1000, 4099};
    ReadContext ctx;
    uint32_t seed = 1;
    for (const Filters& fs : CHAINS)
        for (const Dtype& dt : dtypes) {
            Encoder enc = make_encoder(fs, dt);
            for (std::size_t n : counts) {
                SCOPED_TRACE(fmt::format("{} {} x{}", chain_name(fs), dt.display(), n));
                const Bytes raw = test_bytes(n * dt.itemsize(), seed++);
                const Bytes frame = encode(enc, raw);

                // One byte of extra room lets a frame that holds too much still decompress, so the
                // mismatch shows in the comparison and not as a zstd error.
                Bytes content(raw.size() + 1);
                const std::size_t got = ZSTD_decompress(content.data(), content.size(), frame.data(), frame.size());
                ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
                content.resize(got);
                EXPECT_EQ(content, ref_chain(raw, fs, dt.itemsize()));

                DecoderCodecConfig cfg = enc.decoder_config();
                // The 0xAA fill makes any byte the decoder fails to write show up as a mismatch.
                Bytes back(raw.size(), std::byte{0xAA});
                auto r = Decoder(ctx, cfg).decode(frame, back);
                ASSERT_TRUE(r.has_value()) << r.error().message();
                EXPECT_EQ(back, raw);
                // Each decode must return every scratch buffer it borrowed.
                EXPECT_EQ(loans(ctx), 0u);
            }
        }
}

// One encoder serves many blocks of different lengths: each frame stands alone.
TEST(Codec, FramesAreIndependent) {
    Encoder enc = make_encoder(chain({BYTE, BIT}), Dtype::scalar(ScalarKind::F32));
    std::vector<Bytes> raws, frames;
    // Lengths are in F32 items and include an empty block; each length also serves as its seed.
    for (std::size_t n : {4000u, 40u, 0u, 12000u, 4u}) {
        raws.push_back(test_bytes(n * 4, static_cast<uint32_t>(n)));
        frames.push_back(encode(enc, raws.back()));
    }
    ReadContext ctx;
    DecoderCodecConfig cfg = enc.decoder_config();
    // Decoding in the reverse order of encoding shows that no frame relies on state left by an
    // earlier one.
    for (std::size_t i = raws.size(); i-- > 0;) {
        Bytes back(raws[i].size());
        ASSERT_TRUE(Decoder(ctx, cfg).decode(frames[i], back).has_value());
        EXPECT_EQ(back, raws[i]);
    }
}

// The zstd command-line tool, a decoder of its own, reads our frames.
TEST(Codec, ZstdToolDecodesOurFrames) {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id in the name keeps concurrent test runs from sharing files.
    const std::string stem = (dir / fmt::format("vek_codec_{}", getpid())).string();
    std::vector<double> values(20000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i) + 1e-3 * (i % 7);
    Bytes raw(values.size() * sizeof(double));
    std::memcpy(raw.data(), values.data(), raw.size());

    // Only the empty and single byte-shuffle chains are checked against the tool.
    for (const Filters& fs : {chain({}), chain({BYTE})}) {
        SCOPED_TRACE(chain_name(fs));
        Encoder enc = make_encoder(fs, Dtype::scalar(ScalarKind::F64));
        const Bytes frame = encode(enc, raw);
        {
            std::ofstream f(stem + ".zst", std::ios::binary);
            f.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        }
        // -c sends the decompressed content to stdout, which the shell redirects into the .out
        // file; the test needs zstd on PATH.
        const std::string cmd = fmt::format("zstd -q -d -c '{0}.zst' > '{0}.out'", stem);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(stem + ".out", std::ios::binary);
        const std::vector<char> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Bytes out(text.size());
        std::memcpy(out.data(), text.data(), text.size());
        // The tool undoes only zstd, so its output must equal the filtered layout, not the raw
        // values.
        EXPECT_EQ(out, ref_chain(raw, fs, sizeof(double)));
    }
    std::filesystem::remove(stem + ".zst");
    std::filesystem::remove(stem + ".out");
}

// ---- encoder refusals ----

TEST(Codec, EncodeRefusesPartialItems) {
    Encoder enc = make_encoder(chain({BYTE}), Dtype::scalar(ScalarKind::ComplexF64));
    // 24 bytes is not a whole number of items of this dtype; dst is pre-filled to show the refusal
    // writes nothing.
    Bytes src(24), dst(Encoder::encode_bound(24), std::byte{0x5A});
    auto r = enc.encode(src, dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "Data length is not a multiple of item size");
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](std::byte b) { return b == std::byte{0x5A}; }));
}

TEST(Codec, EncodeIntoTooSmallDestination) {
    Encoder enc = make_encoder(chain({BYTE}), Dtype::scalar(ScalarKind::I32));
    const Bytes src = test_bytes(4096, 9);
    // Three bytes cannot hold any frame, so zstd itself fails, and the error kind is CodecError
    // with zstd's own name for the fault.
    Bytes dst(3);
    auto r = enc.encode(src, dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
    EXPECT_EQ(r.error().message(), "Failed to compress data with Zstd: Destination buffer is too small");
    // The encoder is still usable afterwards.
    ReadContext ctx;
    const Bytes frame = encode(enc, src);
    Bytes back(src.size());
    ASSERT_TRUE(Decoder(ctx, enc.decoder_config()).decode(frame, back).has_value());
    EXPECT_EQ(back, src);
}

// Block tables store compressed lengths in 32 bits: a block whose bound reaches 2^32 is refused
// before anything is filtered or written.  The source is reserved address space, never touched.
TEST(Codec, EncodeRefusesBlocksWhoseBoundExceeds32Bits) {
    // Binary search for the boundary length; it ends with hi == lo + 1, where hi is the first
    // length whose bound exceeds UINT32_MAX.
    std::size_t lo = 0, hi = std::size_t{1} << 33;  // bound(lo) < 2^32 <= bound(hi)
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (ZSTD_compressBound(mid) > UINT32_MAX ? hi : lo) = mid;
    }
    const std::size_t largest_ok = lo, smallest_refused = hi;
    ASSERT_LE(ZSTD_compressBound(largest_ok), UINT32_MAX);

    // MAP_NORESERVE with PROT_READ reserves several gigabytes of address space without committing
    // memory, so the length check can be reached without a real buffer.
    void* map = mmap(nullptr, smallest_refused, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto* base = static_cast<const std::byte*>(map);

    // The static check accepts the largest length whose bound fits in 32 bits.
    EXPECT_TRUE(Encoder::check_block_len(largest_ok).has_value());
    for (const Filters& fs : {chain({}), chain({BYTE}), chain({BIT, BYTE})}) {
        SCOPED_TRACE(chain_name(fs));
        Encoder enc = make_encoder(fs, Dtype::scalar(ScalarKind::U8));
        // dst staying at 0x5A shows the refusal happens before any filtering or writing, whatever
        // the chain.
        Bytes dst(64, std::byte{0x5A});
        auto r = enc.encode({base, smallest_refused}, dst);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(),
                  fmt::format("Data length {} is too large for one compressed block", smallest_refused));
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](std::byte b) { return b == std::byte{0x5A}; }));
    }
    // One byte less passes the check (and then fails only for want of room).
    Encoder enc = make_encoder(chain({}), Dtype::scalar(ScalarKind::U8));
    Bytes dst(4);
    // largest_ok clears the length check, so the failure that follows comes from zstd's lack of
    // room in a 4-byte dst.
    auto r = enc.encode({base, largest_ok}, dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Failed to compress data with Zstd: Destination buffer is too small");
    // Releases the reservation; the same length passed to mmap must be used here.
    munmap(map, smallest_refused);
}

// ---- decoder refusals ----

struct BadFrame {
    // Label for the trace, the source frame, and the exact error message expected.
    const char* what;
    Bytes src;
    std::string message;
};

// Frames that do not hold exactly the block: each is refused with zstd's name of the fault or
// with the length mismatch, through every chain parity, and the scratch goes back to the pool.
TEST(Codec, DecodeRefusesFramesThatDoNotFillTheBlock) {
    const Dtype dt = Dtype::scalar(ScalarKind::F32);
    const std::size_t m = 4096;
    // The block is 4096 bytes of F32 items; valid holds it unfiltered.
    const Bytes block = test_bytes(m, 3);
    const Bytes valid = zstd_frame(block);
    // Dropping the last 3 bytes cuts off the end of the frame.
    const Bytes truncated(valid.begin(), valid.end() - 3);
    Bytes garbage(100);
    // A fixed byte pattern that is not a zstd frame.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::byte>(i * 37 + 11);

    // Short and empty contents are caught by the codec's own length comparison; too much content,
    // garbage and truncation surface as zstd's error names. An empty input counts as zero bytes
    // decoded.
    const BadFrame cases[] = {
        {"short frame", zstd_frame(Bytes(block.begin(), block.begin() + m - 4)),
         "Failed to decompress data with Zstd: decompressed 4092 bytes, expected 4096"},
        {"empty frame", zstd_frame({}), "Failed to decompress data with Zstd: decompressed 0 bytes, expected 4096"},
        {"empty input", {}, "Failed to decompress data with Zstd: decompressed 0 bytes, expected 4096"},
        {"long frame", zstd_frame(test_bytes(m + 4, 4)),
         "Failed to decompress data with Zstd: Destination buffer is too small"},
        {"garbage", garbage, "Failed to decompress data with Zstd: Unknown frame descriptor"},
        {"truncated frame", truncated, "Failed to decompress data with Zstd: Src size is incorrect"},
    };
    ReadContext ctx;
    // Chains of length 0 to 3 cover both even and odd numbers of filters.
    for (const Filters& fs : {chain({}), chain({BYTE}), chain({BYTE, BIT}), chain({BIT, BIT, BYTE})})
        for (const BadFrame& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", chain_name(fs), c.what));
            // The config is built directly from a dtype and a chain, with no encoder involved.
            const DecoderCodecConfig cfg{dt, fs};
            Bytes dst(m);
            auto r = Decoder(ctx, cfg).decode(c.src, dst);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
            EXPECT_EQ(r.error().message(), c.message);
            EXPECT_EQ(loans(ctx), 0u);
        }
    // The same context still decodes good frames afterwards.
    Bytes dst(m);
    // valid holds the block unfiltered, so an empty chain decodes it back exactly.
    ASSERT_TRUE(Decoder(ctx, DecoderCodecConfig{dt, chain({})}).decode(valid, dst).has_value());
    EXPECT_EQ(dst, block);
}

// A short frame must not hand over what an earlier read left in the pooled scratch.
TEST(Codec, DecodeOfShortFrameNeverPassesStaleScratch) {
    const Dtype dt = Dtype::scalar(ScalarKind::U16);
    Encoder enc = make_encoder(chain({BYTE}), dt);
    ReadContext ctx;
    const Bytes secret = test_bytes(2048, 5);
    Bytes out(secret.size());
    // This first decode leaves the secret's bytes in the context's pooled scratch.
    ASSERT_TRUE(Decoder(ctx, enc.decoder_config()).decode(encode(enc, secret), out).has_value());

    // A frame of only 16 bytes, against a 2048-byte block.
    const Bytes prefix = zstd_frame(Bytes(16, std::byte{1}));
    Bytes dst(secret.size(), std::byte{0});
    auto r = Decoder(ctx, enc.decoder_config()).decode(prefix, dst);
    ASSERT_FALSE(r.has_value());
    // The short frame is refused outright, naming both lengths.
    EXPECT_EQ(r.error().message(), "Failed to decompress data with Zstd: decompressed 16 bytes, expected 2048");
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(Codec, DecodeRefusesPartialItems) {
    ReadContext ctx;
    const DecoderCodecConfig cfg{Dtype::scalar(ScalarKind::F64), chain({BYTE})};
    // 12 bytes is not a whole number of F64 items.
    const Bytes frame = zstd_frame(Bytes(12));
    Bytes dst(12);
    auto r = Decoder(ctx, cfg).decode(frame, dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "Data length is not a multiple of item size");
    EXPECT_EQ(loans(ctx), 0u);
}

// A zero-sized dtype (only a malformed archive can bring one) must not reach a filter's division.
TEST(Codec, ZeroSizedItemsPassOnlyEmptyBlocks) {
    // A struct with no fields has an item size of zero.
    auto empty_struct = Dtype::new_struct({}, {}, 0, 1);
    ASSERT_TRUE(empty_struct.has_value()) << empty_struct.error().message();
    ASSERT_EQ(empty_struct->itemsize(), 0);
    ReadContext ctx;
    Encoder enc = make_encoder(chain({BYTE, BIT, BYTE}), *empty_struct);
    // An empty block still encodes and decodes with a zero item size.
    const Bytes frame = encode(enc, {});
    Bytes none;
    EXPECT_TRUE(Decoder(ctx, enc.decoder_config()).decode(frame, none).has_value());

    // With zero-sized items, both the encoder and the decoder refuse a non-empty block with the
    // partial-items message.
    Bytes eight(8), dst(64);
    auto e = enc.encode(eight, dst);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "Data length is not a multiple of item size");
    auto d = Decoder(ctx, enc.decoder_config()).decode(zstd_frame(eight), eight);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), "Data length is not a multiple of item size");
}

// ---- contexts from the per-thread cache ----

// Encoders made one after another share recycled compression contexts.  Whatever level, chain and
// block lengths an earlier encoder used, each frame equals the one a fresh zstd context configured
// with the level alone makes of the filtered block.
TEST(ZstdContexts, RecycledCompressionContextsMakeTheFramesOfFreshOnes) {
    // One encode setting: compression level, filter chain, scalar kind and item count.
    struct Step {
        int32_t level;
        Filters chain;
        ScalarKind kind;
        std::size_t items;
    };
    // Levels run from negative to high, and lengths shrink and grow between steps, so a recycled
    // context meets settings unlike its previous use.
    const Step steps[] = {
        {19, chain({BYTE}), ScalarKind::F64, 30000}, {1, chain({}), ScalarKind::U8, 100},
        {-5, chain({BIT}), ScalarKind::I16, 5000},   {3, chain({BYTE, BIT}), ScalarKind::F32, 40000},
        {3, chain({BYTE}), ScalarKind::F32, 10},      {22, chain({BIT, BYTE}), ScalarKind::ComplexF64, 700},
    };
    uint32_t seed = 7;
    // The second round runs after contexts from every step of the first have been given back.
    for (int round = 0; round < 2; ++round)
        for (const Step& s : steps) {
            const Dtype& dt = Dtype::scalar(s.kind);
            SCOPED_TRACE(fmt::format("level {} {} {} x{}", s.level, chain_name(s.chain), dt.display(), s.items));
            const Bytes raw = test_bytes(s.items * dt.itemsize(), seed++);
            Bytes ours;
            {
                Encoder enc = make_encoder(s.chain, dt, s.level);
                ours = encode(enc, raw);
            }
            // Destroying the encoder returns its context to the cache rather than freeing it.
            EXPECT_GE(zstd_contexts::cached_cctx_count(), 1u);  // given back, not freed

            const Bytes content = ref_chain(raw, s.chain, dt.itemsize());
            // A fresh context with only the level set; ZSTD_compress2 uses defaults for every
            // other parameter. Equal frames show that nothing from a context's earlier use carries
            // over.
            ZSTD_CCtx* fresh = ZSTD_createCCtx();
            ZSTD_CCtx_setParameter(fresh, ZSTD_c_compressionLevel, s.level);
            Bytes want(ZSTD_compressBound(content.size()));
            const std::size_t n = ZSTD_compress2(fresh, want.data(), want.size(), content.data(), content.size());
            ZSTD_freeCCtx(fresh);
            ASSERT_FALSE(ZSTD_isError(n));
            want.resize(n);
            EXPECT_EQ(ours, want);
        }
}

// A thread keeps a few contexts of each kind and frees the rest when many come back at once.
TEST(ZstdContexts, TheCacheKeepsAFewAndFreesTheRest) {
    {
        std::vector<Encoder> many;
        // Six encoders are alive at once and are destroyed together when the scope ends.
        for (int i = 0; i < 6; ++i) many.push_back(make_encoder(chain({BYTE}), Dtype::scalar(ScalarKind::F32)));
    }
    EXPECT_GE(zstd_contexts::cached_cctx_count(), 1u);
    // Of the six compression contexts returned at once, the cache keeps between one and two.
    EXPECT_LE(zstd_contexts::cached_cctx_count(), 2u);

    const Bytes raw = test_bytes(4096, 3);
    Encoder enc = make_encoder(chain({BYTE}), Dtype::scalar(ScalarKind::F32));
    const Bytes frame = encode(enc, raw);
    {
        // Nine read contexts each borrow a decompression context; the cache keeps between one and
        // four when they are destroyed together.
        std::vector<ReadContext> readers(9);
        for (ReadContext& ctx : readers) {
            Bytes back(raw.size());
            ASSERT_TRUE(Decoder(ctx, enc.decoder_config()).decode(frame, back).has_value());
            EXPECT_EQ(back, raw);
        }
    }
    EXPECT_GE(zstd_contexts::cached_dctx_count(), 1u);
    EXPECT_LE(zstd_contexts::cached_dctx_count(), 4u);
}

// A read context holds a decompression context only once it has decoded a block, and lends it
// back on request; decoding again borrows one again.
TEST(ZstdContexts, ReadContextBorrowsOnlyToDecode) {
    const Bytes raw = test_bytes(8000, 11);
    Encoder enc = make_encoder(chain({BYTE, BIT}), Dtype::scalar(ScalarKind::I64));
    const Bytes frame = encode(enc, raw);

    ReadContext ctx;
    // A fresh read context holds no decompression context.
    EXPECT_FALSE(ctx.holds_dctx());
    for (int i = 0; i < 3; ++i) {
        Bytes back(raw.size());
        ASSERT_TRUE(Decoder(ctx, enc.decoder_config()).decode(frame, back).has_value());
        EXPECT_EQ(back, raw);
        EXPECT_TRUE(ctx.holds_dctx());
        const std::size_t cached = zstd_contexts::cached_dctx_count();
        ctx.release_dctx();
        EXPECT_FALSE(ctx.holds_dctx());
        // Releasing puts the context back in the cache, whose count is capped at 4.
        EXPECT_EQ(zstd_contexts::cached_dctx_count(), std::min<std::size_t>(cached + 1, 4));
    }
    // A corrupt frame fails the same way with a recycled context.
    Bytes back(raw.size());
    Bytes broken = frame;
    // One flipped byte plus a 3-byte cut makes a frame that must fail.
    broken[broken.size() / 2] ^= std::byte{0x5A};
    broken.resize(broken.size() - 3);
    auto r = Decoder(ctx, enc.decoder_config()).decode(broken, back);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
    Bytes again(raw.size());
    // After the failed decode, the same read context still decodes a good frame.
    ASSERT_TRUE(Decoder(ctx, enc.decoder_config()).decode(frame, again).has_value());
    EXPECT_EQ(again, raw);
}
