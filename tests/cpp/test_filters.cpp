/*
 * Checks the byte-shuffle and bit-shuffle filters against reference layouts written straight from
 * their index formulas. supported_isas picks the kernel variants this machine can run.
 * check_against_reference encodes random data with each of them, compares the result with the
 * reference, decodes the reference back, and then does the same through the entry points without
 * an ISA argument. Further tests cover bytes after the last whole item, buffers at odd addresses,
 * worked examples, and the exact panic text for broken preconditions.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/filter/bit_shuffle.hpp"
#include "codec/filter/byte_shuffle.hpp"
#include "codec/filter/shuffle_isa.hpp"
#include "error.hpp"
#include "test_support.hpp"

using vek::testing_support::panic_text;

using namespace vek;

namespace {

using Bytes = std::vector<uint8_t>;


// Only ISAs that shuffle_isa_supported reports for the running machine are kept, so each listed
// kernel can be executed.
std::vector<ShuffleIsa> supported_isas() {
    std::vector<ShuffleIsa> out;
    for (ShuffleIsa isa : kShuffleIsas)
        if (shuffle_isa_supported(isa)) out.push_back(isa);
    return out;
}

Bytes random_bytes(std::size_t len, uint32_t seed) {
    // A fixed seed makes each size and count combination reproducible.
    std::mt19937 rng(seed);
    Bytes b(len);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// The layouts straight from their index formulas.
Bytes byte_planes_reference(const Bytes& raw, std::size_t s) {
    // Plane i holds byte i of every item in order; for s = 2 the bytes a0 a1 b0 b1 become a0 b0 a1
    // b1.
    std::size_t n = raw.size() / s;
    Bytes out(raw.size());
    for (std::size_t i = 0; i < s; ++i)
        for (std::size_t j = 0; j < n; ++j) out[i * n + j] = raw[j * s + i];
    return out;
}

Bytes bit_rows_reference(const Bytes& raw, std::size_t s) {
    // G counts whole groups of 8 items. Row 8*i + k holds bit k of byte i of each item, one byte
    // per group, with item q of the group in bit q. Items beyond the last whole group and bytes
    // beyond the last whole item keep their raw values: 9 items of 4 bytes give G = 1, 32 one-byte
    // rows, and 4 untouched tail bytes.
    std::size_t G = raw.size() / s / 8;
    Bytes out(raw);  // the tail stays
    for (std::size_t i = 0; i < s; ++i)
        for (std::size_t k = 0; k < 8; ++k)
            for (std::size_t j = 0; j < G; ++j) {
                unsigned byte = 0;
                for (std::size_t q = 0; q < 8; ++q) byte |= ((raw[(8 * j + q) * s + i] >> k) & 1u) << q;
                out[(8 * i + k) * G + j] = static_cast<uint8_t>(byte);
            }
    return out;
}

// Item sizes: 1 (copy), the fixed-size kernels 2/4/8/16, generic sizes, and for bit-shuffle the
// largest size staged whole (64) and sizes gathered one plane at a time (65, 200).
constexpr std::size_t kItemSizes[] = {1, 2, 3, 4, 5, 8, 12, 16, 24, 32, 64, 65, 200};
// Around the 16- and 32-item units of the byte kernels and the 16- and 32-group (128- and
// 256-item) chunks of the bit kernels, including counts that are no multiple of 8; 4096 items
// take the staged path of 16-byte items.
constexpr std::size_t kItemCounts[] = {0,   1,   7,   8,   9,   15,  16,  17,  31,   32,  33,
                                       127, 128, 129, 255, 256, 257, 263, 264, 520, 1023, 4096};

// Pairs a filter's explicit-ISA entry points, its default-dispatch ones and its reference so that
// one checker can drive both filters.
struct FilterOps {
    const char* name;
    void (*encode)(ShuffleIsa, std::span<const uint8_t>, std::span<uint8_t>, uint16_t);
    void (*decode)(ShuffleIsa, std::span<const uint8_t>, std::span<uint8_t>, uint16_t);
    void (*encode_best)(std::span<const uint8_t>, std::span<uint8_t>, uint16_t);
    void (*decode_best)(std::span<const uint8_t>, std::span<uint8_t>, uint16_t);
    Bytes (*reference)(const Bytes&, std::size_t);
};

// The same names fill both pairs of slots; the pointer types pick the overload with the ISA
// argument for encode and decode, and the overload without it for the _best slots.
const FilterOps kByteShuffle = {"byte-shuffle", ByteShuffleFilter::encode, ByteShuffleFilter::decode,
                                ByteShuffleFilter::encode, ByteShuffleFilter::decode, byte_planes_reference};
const FilterOps kBitShuffle = {"bit-shuffle", BitShuffleFilter::encode, BitShuffleFilter::decode,
                               BitShuffleFilter::encode, BitShuffleFilter::decode, bit_rows_reference};

// Every buffer has exactly the block's length, so the sanitizer build catches any access past
// either end.
void check_against_reference(const FilterOps& f, std::size_t s, std::size_t len, uint32_t seed) {
    const Bytes raw = random_bytes(len, seed);
    const Bytes expected = f.reference(raw, s);
    for (ShuffleIsa isa : supported_isas()) {
        SCOPED_TRACE(shuffle_isa_name(isa));
        // The prefills 0xEE and 0xDD make output bytes a kernel skipped show up as a mismatch.
        Bytes enc(len, 0xEE);
        f.encode(isa, raw, enc, static_cast<uint16_t>(s));
        ASSERT_EQ(enc, expected);
        Bytes dec(len, 0xDD);
        // Decoding starts from the reference rather than from enc, so decode is checked even if
        // encode were wrong.
        f.decode(isa, expected, dec, static_cast<uint16_t>(s));
        ASSERT_EQ(dec, raw);
    }
    Bytes enc(len, 0xEE);
    f.encode_best(raw, enc, static_cast<uint16_t>(s));
    ASSERT_EQ(enc, expected);
    Bytes dec(len, 0xDD);
    f.decode_best(expected, dec, static_cast<uint16_t>(s));
    ASSERT_EQ(dec, raw);
}

TEST(ShuffleFilters, MatchIndexFormulasForEverySupportedIsa) {
    // Asserting Baseline guarantees that at least one explicit kernel runs in the loop below.
    ASSERT_TRUE(shuffle_isa_supported(ShuffleIsa::Baseline));
    for (const FilterOps* f : {&kByteShuffle, &kBitShuffle})
        for (std::size_t s : kItemSizes)
            for (std::size_t n : kItemCounts) {
                SCOPED_TRACE(testing::Message() << f->name << " itemsize " << s << " items " << n);
                // The seed mixes item size and count; for example s = 4 and n = 16 give 40044.
                check_against_reference(*f, s, n * s, static_cast<uint32_t>(s * 10007 + n));
            }
}

TEST(ShuffleFilters, BitShuffleKeepsBytesAfterTheLastWholeItem) {
    for (std::size_t s : {2, 4, 12, 65})
        for (std::size_t n : {0, 7, 9, 128, 257})
            for (std::size_t extra = 1; extra < s; extra += (s + 2) / 3) {
                SCOPED_TRACE(testing::Message() << "itemsize " << s << " items " << n << " extra " << extra);
                check_against_reference(kBitShuffle, s, n * s + extra, static_cast<uint32_t>(n + extra));
            }
}

// Buffers at odd addresses: no kernel may assume alignment.
TEST(ShuffleFilters, UnalignedBuffers) {
    for (std::size_t s : {2, 4, 8, 16})
        for (std::size_t n : {16, 33, 300}) {
            // One spare byte lets the input start at offset 1; the output below starts at offset
            // 3.
            const Bytes raw = random_bytes(n * s + 1, static_cast<uint32_t>(s + n));
            const std::span<const uint8_t> in(raw.data() + 1, n * s);
            // A copy is taken because the reference takes a Bytes and not a span.
            const Bytes in_copy(in.begin(), in.end());
            for (const FilterOps* f : {&kByteShuffle, &kBitShuffle}) {
                const Bytes expected = f->reference(in_copy, s);
                for (ShuffleIsa isa : supported_isas()) {
                    SCOPED_TRACE(testing::Message() << f->name << " " << shuffle_isa_name(isa) << " itemsize "
                                                    << s << " items " << n);
                    Bytes out(n * s + 3);
                    std::span<uint8_t> enc(out.data() + 3, n * s);
                    f->encode(isa, in, enc, static_cast<uint16_t>(s));
                    EXPECT_EQ(Bytes(enc.begin(), enc.end()), expected);
                }
            }
        }
}

TEST(ByteShuffle, PlanesOfThreeU16) {
    // These are three little-endian u16 values 0x0102, 0x0304 and 0x0506, so plane 0 gets the low
    // bytes 02 04 06 and plane 1 the high bytes.
    const Bytes raw = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05};
    Bytes enc(6);
    ByteShuffleFilter::encode(raw, enc, 2);
    EXPECT_EQ(enc, (Bytes{0x02, 0x04, 0x06, 0x01, 0x03, 0x05}));
    Bytes dec(6);
    ByteShuffleFilter::decode(enc, dec, 2);
    EXPECT_EQ(dec, raw);
}

TEST(ByteShuffle, ComplexItemIsOneItemOfSixteenBytes) {
    // std::complex<double> stores the real part and then the imaginary part, 16 bytes in all, so
    // byte 0 of the imaginary part is item byte 8 and lands at 8 * n + j.
    const std::complex<double> items[] = {{1.5, -2.0}, {3.0, 0.25}, {-7.0, 1e300}};
    constexpr std::size_t n = 3;
    Bytes raw(sizeof items);
    std::memcpy(raw.data(), items, sizeof items);
    Bytes enc(raw.size());
    ByteShuffleFilter::encode(raw, enc, 16);
    for (std::size_t j = 0; j < n; ++j) {
        uint8_t imag0, real7;
        double im = items[j].imag(), re = items[j].real();
        std::memcpy(&imag0, &im, 1);
        std::memcpy(&real7, reinterpret_cast<const uint8_t*>(&re) + 7, 1);
        EXPECT_EQ(enc[8 * n + j], imag0) << "plane 8 holds byte 0 of the imaginary parts";
        EXPECT_EQ(enc[7 * n + j], real7) << "plane 7 holds the top byte of the real parts";
    }
}

TEST(BitShuffle, OneGroupOfBytes) {
    // With itemsize 1 there are 8 items and one group. Row 0 collects bit 0 of each byte, which is
    // set in items 0 and 2, giving 0x05; row 7 gets bit 7, set only in item 7, giving 0x80.
    const Bytes raw = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80};
    Bytes enc(8);
    BitShuffleFilter::encode(raw, enc, 1);
    EXPECT_EQ(enc, (Bytes{0x05, 0, 0, 0, 0, 0, 0, 0x80}));
    Bytes dec(8);
    BitShuffleFilter::decode(enc, dec, 1);
    EXPECT_EQ(dec, raw);
}

TEST(BitShuffle, NineU32ItemsGiveThirtyTwoOneByteRowsAndAnUnchangedTail) {
    Bytes raw(36, 0);
    // Byte 0 of item j has only bit j set, so row k, which is bit k of byte 0, contains only item
    // k and equals 1 << k. Item 8 plus the 4 tail bytes fall outside the single whole group.
    for (std::size_t j = 0; j < 8; ++j) raw[4 * j] = static_cast<uint8_t>(1u << j);  // item j: bit j of byte 0
    raw[4 * 2 + 3] = 0x80;                                                         // item 2: bit 31
    const Bytes tail = {0xDE, 0xAD, 0xBE, 0xEF};
    std::copy(tail.begin(), tail.end(), raw.begin() + 32);
    Bytes enc(36);
    BitShuffleFilter::encode(raw, enc, 4);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(enc[k], 1u << k) << "row " << k;
    for (std::size_t r = 8; r < 31; ++r) EXPECT_EQ(enc[r], 0) << "row " << r;
    EXPECT_EQ(enc[31], 1u << 2) << "row 31: bit 7 of byte 3";
    EXPECT_EQ(Bytes(enc.begin() + 32, enc.end()), tail);
}

TEST(ShuffleFilters, BrokenPreconditionsStop) {
    // c is shorter than a; 24 is not a multiple of 16; itemsize 0 fails the byte-shuffle assertion
    // when buffers have bytes but divides by zero when they are empty. Bit-shuffle reports a
    // length mismatch with both lengths, and any itemsize 0 divides by zero.
    Bytes a(24), b(24), c(20);
    EXPECT_EQ(panic_text([&] { ByteShuffleFilter::encode(a, c, 4); }),
              "assertion failed: src.len() == dst.len() && src.len().is_multiple_of(itemsize)");
    EXPECT_EQ(panic_text([&] { ByteShuffleFilter::decode(a, b, 16); }),
              "assertion failed: src.len() == dst.len() && src.len().is_multiple_of(itemsize)");
    EXPECT_EQ(panic_text([&] { ByteShuffleFilter::encode(a, b, 0); }),
              "assertion failed: src.len() == dst.len() && src.len().is_multiple_of(itemsize)");
    EXPECT_EQ(panic_text([&] { ByteShuffleFilter::encode({}, {}, 0); }), "attempt to divide by zero");
    EXPECT_EQ(panic_text([&] { BitShuffleFilter::encode(a, c, 4); }),
              "assertion failed: src.len() == dst.len() (left: 24, right: 20)");
    EXPECT_EQ(panic_text([&] { BitShuffleFilter::decode({}, {}, 0); }), "attempt to divide by zero");
    EXPECT_EQ(panic_text([&] { BitShuffleFilter::decode(a, b, 0); }), "attempt to divide by zero");
    // The kernels write dst while still reading src.
    std::span<uint8_t> whole(a);
    // Bytes 0..16 and 8..24 of one buffer share 8 bytes, which must be rejected in either
    // direction.
    EXPECT_EQ(panic_text([&] { ByteShuffleFilter::encode(whole.subspan(0, 16), whole.subspan(8, 16), 2); }),
              "assertion failed: !overlaps(src, dst)");
    EXPECT_EQ(panic_text([&] { BitShuffleFilter::decode(whole.subspan(8, 16), whole.subspan(0, 16), 2); }),
              "assertion failed: !overlaps(src, dst)");
    // A block with no bytes is fine for any item size but 0.
    EXPECT_EQ(panic_text([&] { BitShuffleFilter::encode({}, {}, 3); }), "<no panic>");
    EXPECT_EQ(panic_text([&] { ByteShuffleFilter::decode({}, {}, 3); }), "<no panic>");
}

}  // namespace
