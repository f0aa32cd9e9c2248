/*
 * Tests the block storage layer: grid arithmetic that refuses overflow, block tables built in
 * memory by a builder that either copies compressed blocks in or lends room for encoding in place,
 * tables over memory-mapped file sections, and the multi-block region reader
 * read_data_slow_dispatch. Tables are built from patterned or noise bytes compressed with Encoder,
 * then read back block by block through a ReadContext and compared with the raw input, checking
 * that the context holds no outstanding loans afterwards. Contract breaks are checked through the
 * stop text panic_text captures, while recoverable faults come back as errors with a kind and a
 * message.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <fstream>

#include <fmt/ranges.h>

#include "block_grid_fixture.hpp"
#include "storage/block.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using Bytes = std::vector<std::byte>;

// Scalar dtypes shared by the tests; an f32 item is 4 bytes, so the 64-item f32 blocks used below
// are 256 raw bytes.
const Dtype& F32 = Dtype::scalar(ScalarKind::F32);
const Dtype& U8 = Dtype::scalar(ScalarKind::U8);

// Builds encoder parameters with the given filter list; a refusal by set_filters is recorded as a
// test failure, not a stop, and the params object is still returned.
EncoderParams params_with(std::initializer_list<Filter> filters) {
    EncoderParams p;
    EXPECT_TRUE(p.set_filters(std::vector<Filter>(filters)).has_value());
    return p;
}

// Deterministic bytes: byte i is seed + 7 * i truncated to 8 bits, so seed 1 gives 1, 8, 15, ...
// and blocks with different seeds differ from byte 0 on.
Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::byte(static_cast<uint8_t>(seed + i * 7));
    return b;
}

// Compresses into a buffer sized by encode_bound, then shrinks it to the length encode reports;
// create and encode results are dereferenced directly, as every caller expects them to succeed.
Bytes compress(const Bytes& raw, const Dtype& dtype, const EncoderParams& params = {}) {
    Encoder enc = *Encoder::create(params, dtype);
    Bytes out(Encoder::encode_bound(raw.size()));
    out.resize(*enc.encode(bytes_of(raw), out));
    return out;
}

// Decoder settings for a table; the default ByteShuffle list is what the tests pair with
// compress's default params, and blocks built that way read back equal.
DecoderCodecConfig config(const Dtype& dtype, std::initializer_list<Filter> filters = {Filter::ByteShuffle}) {
    return {dtype, Filters(filters)};
}

// A table of one block per entry of `blocks` (each `block_size` f32 elements), written in `order`.
BlockTableOwned f32_table(const std::vector<Bytes>& blocks, uint32_t block_size, std::vector<uint64_t> order) {
    // The builder is sized up front for every block; write order decides where each block lands in
    // the data, while its index picks its location slot.
    auto b = OwnedBlockTableBuilder::start(blocks.size(), block_size, config(F32));
    for (uint64_t i : order) {
        const Bytes c = compress(blocks[i], F32);
        EXPECT_TRUE(b.write_compressed_block(i, bytes_of(c)).has_value());
    }
    // finalize consumes the builder, hence the std::move on it.
    return *std::move(b).finalize();
}

// Temporary file made with mkstemp, filled with content, closed, and removed when the object dies;
// a failed create or short write is recorded as a test failure rather than thrown.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const Bytes& content) {
        // mkstemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
        char name[] = "/tmp/vek_block_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    ~TempFile() { std::filesystem::remove(path); }
};

}  // namespace

// ---- grid arithmetic ----

TEST(BlockGrid, SizesAreCheckedNotWrapped) {
    // grid_len is a ceiling division: 10 items in blocks of 4 need 3 blocks (4 + 4 + 2), 8 need
    // exactly 2, and 0 need none.
    EXPECT_EQ(grid_len(10, 4), 3u);
    EXPECT_EQ(grid_len(8, 4), 2u);
    EXPECT_EQ(grid_len(0, 4), 0u);
    // (2^64 - 1) / 2 rounded up is 2^63; computing it as (n + d - 1) / d would wrap UINT64_MAX + 1
    // to 0 and give 0.
    EXPECT_EQ(grid_len(UINT64_MAX, 2), uint64_t{1} << 63);
    // A zero block length stops with a divide-by-zero message instead of returning a value.
    EXPECT_EQ(panic_text([] { grid_len(5, 0); }), "attempt to divide by zero");

    // block_size_of multiplies the block dims into one u32 element count, or nullopt on overflow;
    // an empty block shape is the empty product, 1.
    struct Case {
        std::vector<uint32_t> block;
        std::optional<uint32_t> size;
    };
    const Case sizes[] = {
        {{}, 1u},
        {{4, 4}, 16u},
        {{65535, 65537}, UINT32_MAX},    // 2^32 - 1 still fits
        {{65536, 65536}, std::nullopt},  // 2^32 does not
        {{1u << 31, 2, 0}, std::nullopt},  // an overflow before a zero still counts
    };
    // The block dims are formatted into the failure message so a mismatch names its case.
    for (const Case& c : sizes) EXPECT_EQ(block_size_of(c.block), c.size) << fmt::format("{}", c.block);

    const std::vector<uint64_t> shape{10, 10};
    const std::vector<uint32_t> block{4, 3};
    // Each dim pads up to whole blocks: 10 rows in blocks of 4 pad to 12 and 10 columns in blocks
    // of 3 pad to 12, so 144 items; that is 3 block rows by 4 block columns, 12 blocks.
    EXPECT_EQ(padded_items_of(shape, block), 12u * 12u);
    EXPECT_EQ(block_count_of(shape, block), 3u * 4u);
    const std::vector<uint64_t> zero_dim{0, 10};
    // A zero-length dim makes both counts zero whatever the other dims are.
    EXPECT_EQ(padded_items_of(zero_dim, std::vector<uint32_t>{1, 3}), 0u);
    EXPECT_EQ(block_count_of(zero_dim, std::vector<uint32_t>{1, 3}), 0u);
    const std::vector<uint64_t> huge{uint64_t{1} << 62, 8};
    EXPECT_EQ(padded_items_of(huge, std::vector<uint32_t>{1, 3}), std::nullopt);  // 2^62 * 9
    EXPECT_EQ(block_count_of(huge, std::vector<uint32_t>{1, 1}), std::nullopt);   // 2^62 * 8
    // Eight columns in blocks of 3 are 3 blocks, and 2^62 * 3 = 3 << 62 still fits under 2^64, so
    // here only the padded item count overflows, not the block count.
    EXPECT_EQ(block_count_of(huge, std::vector<uint32_t>{1, 3}), uint64_t{3} << 62);
}

// ---- tables and the in-memory builder ----

TEST(BlockTable, BuilderEntriesAndSlots) {
    // Block i lives in entry i / 2, slot i % 2, so an odd block count leaves the last entry's slot
    // 1 without a block.
    for (uint64_t nblocks : {0u, 1u, 5u, 6u}) {
        auto b = OwnedBlockTableBuilder::start(nblocks, 4, config(U8));
        EXPECT_EQ(b.locations().size(), block_entries(nblocks)) << nblocks;
        for (uint64_t i = 0; i < nblocks; ++i) {
            // Block i is i + 1 bytes of 0x01, so every block has its own nonzero length.
            const Bytes c(i + 1, std::byte{1});
            ASSERT_TRUE(b.write_compressed_block(i, bytes_of(c)).has_value());
        }
        // The unused second slot of the last entry must stay at offset 0, length 0.
        if (nblocks % 2 == 1) {
            EXPECT_EQ(b.locations().back().offsets[1], 0u);
            EXPECT_EQ(b.locations().back().lens[1], 0u);
        }
        const BlockTableOwned t = *std::move(b).finalize();
        // nitems is nblocks * block_size, counting the last block in full.
        EXPECT_EQ(t.nitems(), nblocks * 4);
        EXPECT_EQ(t.nblocks(), nblocks);
    }
    // Block 5 is entry 2 slot 1, block 4 entry 2 slot 0.
    auto b = OwnedBlockTableBuilder::start(6, 1, config(U8));
    // Blocks 0 to 3 are never written; block 4 comes first and lands at offset 0 with length 3,
    // block 5 follows at offset 3 with length 7.
    ASSERT_TRUE(b.write_compressed_block(4, bytes_of(Bytes(3))).has_value());
    ASSERT_TRUE(b.write_compressed_block(5, bytes_of(Bytes(7))).has_value());
    EXPECT_EQ(b.locations()[2], (BlockLocation2{{0, 3}, {3, 7}}));
}

TEST(BlockTable, WriteOrderDecidesOffsetsAndEveryBlockStillDecodes) {
    const std::vector<Bytes> blocks = {pattern(256, 1), pattern(256, 2), pattern(256, 3), pattern(256, 4)};
    // Written in order 3, 0, 2, 1, so offsets follow write order while each block's slot still
    // follows its index.
    const BlockTableOwned t = f32_table(blocks, 64, {3, 0, 2, 1});
    EXPECT_EQ(t.locations()[1].offsets[1], 0u);  // block 3 came first
    // Block 0 starts right where block 3, written first at offset 0, ends.
    EXPECT_EQ(t.locations()[0].offsets[0], t.locations()[1].lens[1]);
    ReadContext ctx;
    for (uint64_t i = 0; i < 4; ++i) {
        Bytes out(256);
        ASSERT_TRUE(t.read_block(i, out, ctx).has_value());
        EXPECT_EQ(out, blocks[i]) << i;
    }
    // Every borrow a read takes from the context is handed back once the reads are done.
    EXPECT_EQ(loans(ctx), 0u);
}

// An encoder may compress straight into the room the builder lends.  The data is sized at start
// for every block at its compression bound, so it never moves or regrows on the way, and the
// table equals the one built from copies of the same blocks.
TEST(BlockTable, BuilderLendsRoomAndNeverRegrows) {
    // A constant seed keeps the block contents and the shuffled write order reproducible.
    std::mt19937 rng(5);
    for (uint64_t nblocks : {1u, 6u, 33u}) {
        SCOPED_TRACE(nblocks);
        const uint32_t block_size = 1000;
        std::vector<Bytes> raws;
        for (uint64_t i = 0; i < nblocks; ++i) raws.push_back(pattern(block_size * 4, static_cast<uint8_t>(rng())));
        std::vector<uint64_t> order(nblocks);
        std::iota(order.begin(), order.end(), uint64_t{0});
        std::shuffle(order.begin(), order.end(), rng);

        Encoder enc = *Encoder::create(EncoderParams{}, F32);
        const std::size_t bound = Encoder::encode_bound(block_size * 4);
        // Both builders use the decoder config the encoder reports, so the finished tables decode
        // what enc produced.
        auto in_place = OwnedBlockTableBuilder::start(nblocks, block_size, enc.decoder_config());
        auto copied = OwnedBlockTableBuilder::start(nblocks, block_size, enc.decoder_config());
        EXPECT_GE(in_place.data_capacity(), nblocks * bound);
        // block_room lends the span just past the committed bytes without committing anything;
        // nothing is committed yet, so this is the start of the data buffer.
        const std::byte* const start = in_place.block_room(bound).data();
        const std::size_t capacity = in_place.data_capacity();
        Bytes scratch(bound);
        for (uint64_t i : order) {
            const std::span<std::byte> room = in_place.block_room(bound);
            // Each lent room begins at the end of the committed bytes, measured from the first
            // pointer, which would not hold had the buffer moved.
            EXPECT_EQ(room.data(), start + in_place.data().size());
            const std::size_t len = *enc.encode(bytes_of(raws[i]), room);
            // commit_block records the first len bytes of the lent room as block i, at the current
            // end of the data.
            ASSERT_TRUE(in_place.commit_block(i, len).has_value());
            // The same encoding into a separate scratch buffer and copied in gives the reference
            // builder.
            const std::size_t len2 = *enc.encode(bytes_of(raws[i]), scratch);
            ASSERT_TRUE(copied.write_compressed_block(i, std::span<const std::byte>(scratch.data(), len2)).has_value());
        }
        // Unchanged capacity and base pointer after every block show the buffer never regrew.
        EXPECT_EQ(in_place.data_capacity(), capacity);
        EXPECT_EQ(in_place.data().data(), start);
        ASSERT_TRUE(std::ranges::equal(in_place.data(), copied.data()));
        // Locations match as well, so writing in place and writing copies give the same table byte
        // for byte.
        ASSERT_TRUE(std::ranges::equal(in_place.locations(), copied.locations()));

        const BlockTableOwned t = *std::move(in_place).finalize();
        ReadContext ctx;
        for (uint64_t i = 0; i < nblocks; ++i) {
            Bytes out(block_size * 4);
            ASSERT_TRUE(t.read_block(i, out, ctx).has_value());
            EXPECT_EQ(out, raws[i]);
        }
    }
    // Committing more than the room lent, or a block without an entry, stops.
    auto b = OwnedBlockTableBuilder::start(2, 4, config(U8));
    // room is the size of the span lent for a 16-byte request; committing exactly that much is in
    // range, so the next check fails only on the index.
    const std::size_t room = b.block_room(16).size();
    // Committing one byte more than the whole capacity stops on the builder's assertion.
    EXPECT_EQ(panic_text([&] { (void)b.commit_block(0, b.data_capacity() + 1); }),
              "assertion failed: n <= capacity - len");
    // Two blocks fill a single entry, so index 2 is past the locations and stops with a bounds
    // message.
    EXPECT_EQ(panic_text([&] { (void)b.commit_block(2, room); }), "index out of bounds: the len is 2 but the index is 2");
    // Neither stopped commit left bytes behind.
    EXPECT_TRUE(b.data().empty());
}

// Blocks far past their bound (the builder takes any bytes) make the data outgrow its
// reservation several times, through a malloc block into a mapping; every block reads back as
// written, and the finished table keeps no more than a page past its bytes.
TEST(BlockTable, BuilderDataOutgrowsItsReservation) {
    const uint32_t block_size = 1u << 20;  // u8 items: a reservation of about 8 MiB
    const uint64_t nblocks = 8;
    std::mt19937_64 rng(3);
    std::vector<Bytes> blocks;
    for (uint64_t i = 0; i < nblocks; ++i) {
        // Each block is 12 MiB plus i * 4097 bytes, far larger than the 1 MiB raw block and not a
        // multiple of the page size; the noise seed i * 7919 is checked again on read.
        blocks.emplace_back((std::size_t{12} << 20) + i * 4097);
        testing_support::fill_noise(blocks.back(), i * 7919);
    }
    std::vector<uint64_t> order(nblocks);
    std::iota(order.begin(), order.end(), uint64_t{0});
    std::shuffle(order.begin(), order.end(), rng);

    auto b = OwnedBlockTableBuilder::start(nblocks, block_size, config(U8));
    const std::size_t reserved = b.data_capacity();
    std::size_t total = 0;
    for (uint64_t i : order) {
        // Even blocks are copied in and odd ones go through lent room, so the data grows on both
        // paths.
        if (i % 2 == 0) {
            ASSERT_TRUE(b.write_compressed_block(i, bytes_of(blocks[i])).has_value());
        } else {
            // block_room has to lend at least the requested bytes, growing the data when the spare
            // room is short, since the memcpy writes the whole block into it.
            const std::span<std::byte> room = b.block_room(blocks[i].size());
            std::memcpy(room.data(), blocks[i].data(), blocks[i].size());
            ASSERT_TRUE(b.commit_block(i, blocks[i].size()).has_value());
        }
        total += blocks[i].size();
    }
    // The stored bytes exceed eight times the first reservation, so the data could not have fit
    // without growing.
    EXPECT_GT(total, 8 * reserved);

    const BlockTableOwned t = *std::move(b).finalize();
    EXPECT_EQ(t.data().size(), total);
    EXPECT_LT(t.data_storage().capacity() - total, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    for (uint64_t i = 0; i < nblocks; ++i) {
        // block_bytes gives block i's stored bytes without decoding, which is why raw noise can be
        // compared here.
        const auto got = t.block_bytes(i);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), blocks[i].size());
        EXPECT_TRUE(testing_support::holds_noise(*got, i * 7919)) << "block " << i;
    }
}

TEST(BlockTable, CreateChecks) {
    // Arguments are data, locations, block count, block size and decoder config; a block size of 0
    // is refused as an invalid argument.
    auto zero = BlockTableOwned::create({}, {}, 3, 0, config(F32));
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(zero.error().message(), "block_size must be > 0");

    // Empty data and no locations are still accepted at create; nitems is 3 * 10 = 30.
    auto ok = BlockTableOwned::create({}, {}, 3, 10, config(F32));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->nitems(), 30u);

    // 2^40 blocks of 2^24 items make 2^64 items, one past the largest u64, and create refuses it.
    auto big = BlockTableOwned::create({}, {}, uint64_t{1} << 40, 1u << 24, config(F32));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind(), ErrorKind::InvalidArgument);
}

TEST(BlockTable, BufferSizeIsCheckedBeforeAnythingIsRead) {
    // One 64-item f32 block, 256 raw bytes.
    const BlockTableOwned t = f32_table({pattern(256, 9)}, 64, {0});
    ReadContext ctx;
    // One byte short and one byte over are both refused: the buffer must match the block size
    // exactly.
    for (std::size_t n : {255u, 257u}) {
        Bytes out(n, std::byte{0xEE});
        auto r = t.read_block(0, out, ctx);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidBufferSize);
        EXPECT_EQ(r.error().message(), fmt::format("Buffer size does not match block size: got {}, expected 256", n));
        // The 0xEE fill surviving shows nothing was written before the size check.
        EXPECT_EQ(out, Bytes(n, std::byte{0xEE}));
    }
}

TEST(BlockTable, LocationsOutsideTheDataAreRefusedNotRead) {
    // The data of each table below is exactly c, so every case places (offset, len) relative to
    // its end, len.
    const Bytes block = pattern(64, 5);
    const Bytes c = compress(block, U8);
    const uint64_t len = c.size();
    struct Case {
        uint64_t offset;
        uint32_t len;
        bool inside;
    };
    // For the last case offset + len is 2^64 - 2 + 2^32 - 1, which wraps to 2^32 - 3, so the bound
    // must be checked without forming that sum.
    const Case cases[] = {
        {0, static_cast<uint32_t>(len), true},
        {0, static_cast<uint32_t>(len + 1), false},
        {1, static_cast<uint32_t>(len), false},
        {len, 0, true},  // empty, at the very end: inside (then not a frame)
        {len, 1, false},
        {len + 1, 0, false},
        {UINT64_MAX, 2, false},  // offset + len wraps around
        {UINT64_MAX - 1, UINT32_MAX, false},
    };
    ReadContext ctx;
    for (const Case& k : cases) {
        // One entry: block 0 at (k.offset, k.len), slot 1 empty.
        std::vector<BlockLocation2> locs{{{k.offset, 0}, {k.len, 0}}};
        // create accepts every case here, so the bounds are checked when read_block runs.
        const BlockTableOwned t = *BlockTableOwned::create(c, locs, 1, 64, config(U8));
        Bytes out(64);
        auto r = t.read_block(0, out, ctx);
        if (k.inside && k.len == len) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(out, block);
        } else if (k.inside) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
        } else {
            ASSERT_FALSE(r.has_value()) << k.offset << " " << k.len;
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArchive);
            EXPECT_EQ(r.error().message(), "invalid block location: an (offset, len) pair is out of bounds");
        }
        // Refused and failed reads alike hand back everything they borrowed from the context.
        EXPECT_EQ(loans(ctx), 0u);
    }
}

TEST(BlockTable, IndexWithoutEntryStops) {
    const BlockTableOwned t = f32_table({pattern(256, 1), pattern(256, 2), pattern(256, 3)}, 64, {0, 1, 2});
    ReadContext ctx;
    Bytes out(256);
    // Three blocks fill entries 0 and 1; block 4 would be in entry 2, past both, so the read stops
    // rather than returning an error.
    EXPECT_EQ(panic_text([&] { (void)t.read_block(4, out, ctx); }), "index out of bounds: the len is 2 but the index is 2");
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(BlockTable, CorruptBlockIsACodecErrorAndTheTableStaysUsable) {
    const std::vector<Bytes> blocks = {pattern(256, 1), pattern(256, 2)};
    const BlockTableOwned good = f32_table(blocks, 64, {0, 1});
    // Copy the good table's bytes so one can be flipped while the locations stay valid.
    Bytes data(good.data().begin(), good.data().end());
    data[good.locations()[0].offsets[0]] ^= std::byte{0xFF};  // the frame's magic number
    std::vector<BlockLocation2> locs(good.locations().begin(), good.locations().end());
    const BlockTableOwned t = *BlockTableOwned::create(data, locs, 2, 64, config(F32));
    ReadContext ctx;
    Bytes out(256);
    // Two rounds show a failed decode leaves the context without loans and fit for reuse: block 1
    // reads back and block 0 fails the same way again.
    for (int round = 0; round < 2; ++round) {
        auto r = t.read_block(0, out, ctx);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
        EXPECT_EQ(loans(ctx), 0u);
        ASSERT_TRUE(t.read_block(1, out, ctx).has_value());
        EXPECT_EQ(out, blocks[1]);
    }
}

TEST(BlockTable, BuilderRefusesWhatItCannotRecord) {
    auto b = OwnedBlockTableBuilder::start(3, 16, config(U8));
    // A length of 2^32 is refused before a byte is read: the span is never dereferenced.
    const Bytes small(8);
    const std::span<const std::byte> too_long(small.data(), std::size_t{1} << 32);
    auto r = b.write_compressed_block(0, too_long);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "compressed block of 4294967296 bytes does not fit a 32-bit block length");
    // The refused write recorded nothing: the data is empty and entry 0 is still all zero.
    EXPECT_TRUE(b.data().empty());
    EXPECT_EQ(b.locations()[0], BlockLocation2{});

    // Index 3 of a 3-block builder is past the last block, and it stops rather than returning an
    // error.
    EXPECT_EQ(panic_text([&] { (void)b.write_compressed_block(3, bytes_of(small)); }),
              "index out of bounds: the len is 3 but the index is 3");
    // Room for UINT64_MAX blocks cannot be reserved, so start stops with a capacity overflow.
    EXPECT_EQ(panic_text([] { OwnedBlockTableBuilder::start(UINT64_MAX, 1, config(U8)); }), "capacity overflow");
}

// Room the platform refuses is an AllocFailure for the compressed blocks, with the bytes asked of
// it; the blocks written so far stay and the builder goes on.
TEST(BlockTable, BuilderRefusedRoomSaysWhatForAndKeepsItsBlocks) {
    auto b = OwnedBlockTableBuilder::start(2, 16, config(U8));
    const Bytes first = pattern(16, 1), second = pattern(16, 2);
    ASSERT_TRUE(b.write_compressed_block(0, bytes_of(first)).has_value());
    // A request just under PTRDIFF_MAX bytes, which the test expects block_room to throw on rather
    // than lend.
    const std::size_t huge = static_cast<std::size_t>(PTRDIFF_MAX) - 4096;
    try {
        (void)b.block_room(huge);
        ADD_FAILURE() << "room for " << huge << " bytes was given";
    } catch (const AllocFailure& e) {
        EXPECT_STREQ(e.what_for(), "the compressed blocks");
        EXPECT_GE(e.bytes(), huge);
        EXPECT_EQ(e.what(), fmt::format("failed to allocate {} bytes for the compressed blocks", e.bytes()));
    }
    // After the throw the builder still takes block 1, and block 0, written before it, survives
    // into the table.
    ASSERT_TRUE(b.write_compressed_block(1, bytes_of(second)).has_value());
    const BlockTableOwned t = *std::move(b).finalize();
    for (const auto& [i, want] : {std::pair<uint64_t, const Bytes&>{0, first}, {1, second}}) {
        const auto got = t.block_bytes(i);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(std::ranges::equal(*got, want)) << "block " << i;
    }
}

TEST(BlockTable, BorrowedViewCopiesSettings) {
    // A struct dtype of an i32 at 0 and a u16 at 4 with 8-byte items; five of them are 40 raw
    // bytes.
    const DtypeField fields[] = {{"a", 0, Dtype::scalar(ScalarKind::I32)}, {"b", 4, Dtype::scalar(ScalarKind::U16)}};
    const Dtype st = *Dtype::new_struct(fields, {}, 8, 4);
    const Bytes raw = pattern(8 * 5, 3);
    // The table and the encoder use the same two filters, so decoding undoes what compress
    // applied.
    auto b = OwnedBlockTableBuilder::start(1, 5, config(st, {Filter::BitShuffle, Filter::ByteShuffle}));
    ASSERT_TRUE(b.write_compressed_block(0, bytes_of(compress(raw, st, params_with({Filter::BitShuffle, Filter::ByteShuffle})))).has_value());
    const BlockTableOwned t = *std::move(b).finalize();
    {
        // as_ref gives a view sharing the owner's data and locations (same pointers) with dtype
        // and codec equal to the owner's; it lives only in this scope, before the reads.
        const BlockTableBorrowed v = t.as_ref();
        EXPECT_EQ(v.element_type(), t.element_type());
        EXPECT_EQ(v.codec(), t.codec());
        EXPECT_EQ(v.data().data(), t.data().data());
        EXPECT_EQ(v.locations().data(), t.locations().data());
        EXPECT_EQ(v.nitems(), 5u);
        EXPECT_EQ(v.block_size(), 5u);
    }
    ReadContext ctx;
    Bytes out(raw.size());
    ASSERT_TRUE(t.read_block(0, out, ctx).has_value());
    EXPECT_EQ(out, raw);
}

// ---- memory maps ----

TEST(MappedSection, SectionsAreCheckedAgainstTheMap) {
    Bytes content = pattern(100, 0);
    TempFile file(content);
    // map_path gives a shared pointer to the mapping; each section keeps its own reference to it.
    auto map = *Mmap::map_path(file.path.c_str());
    ASSERT_EQ(map->size(), 100u);
    // The mapping starts on a 4096-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(map->data()) % 4096, 0u);
    EXPECT_EQ(std::vector<std::byte>(map->bytes().begin(), map->bytes().end()), content);

    auto whole = MappedSection<std::byte>::create(map, 0, 100);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), 100u);
    // A zero-length section right at the end of the file is accepted.
    EXPECT_TRUE(MappedSection<std::byte>::create(map, 100, 0).has_value());
    // 72 bytes at offset 8 is an aligned start and a whole number of location entries.
    EXPECT_TRUE(MappedSection<BlockLocation2>::create(map, 8, 72).has_value());

    struct Case {
        uint64_t offset, len;
        std::string message;
    };
    const std::string outside = "lies outside the mapped file of 100 bytes";
    // Cases: an end past the file, a start past the file, an offset whose sum with len wraps, a
    // size that is no whole number of entries, a misaligned offset, and an aligned, whole-sized
    // section that ends at 120 of 100 bytes.
    const Case bad[] = {
        {0, 120, outside},
        {80, 24, outside},
        {101, 0, outside},
        {UINT64_MAX, 24, outside},
        {8, 25, "section size is not a multiple of item size"},
        {4, 24, "data section offset is not properly aligned"},
        {96, 24, outside},
    };
    for (const Case& c : bad) {
        auto r = MappedSection<BlockLocation2>::create(map, c.offset, c.len);
        ASSERT_FALSE(r.has_value()) << c.offset << " " << c.len;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArchive);
        // Messages only need to contain the expected text.
        EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    }
}

TEST(MappedSection, TheMapLivesWhileASectionHoldsIt) {
    TempFile file(pattern(64, 7));
    std::weak_ptr<const Mmap> weak;
    std::optional<MappedSection<std::byte>> data;
    {
        auto map = *Mmap::map_path(file.path.c_str());
        weak = map;
        data = *MappedSection<std::byte>::create(map, 10, 20);
        auto locs = *MappedSection<BlockLocation2>::create(map, 16, 48);
        // The local map and both sections each hold a reference, hence a use count of 3.
        EXPECT_EQ(map.use_count(), 3);
    }
    // The section that outlives the scope keeps the mapping alive and readable.
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(data->span()[0], pattern(64, 7)[10]);
    data.reset();
    // Dropping the last section releases the mapping.
    EXPECT_TRUE(weak.expired());
}

TEST(Mmap, EmptyAndMissingFiles) {
    // An empty file maps to a zero-size map, where only the empty section fits.
    TempFile empty(Bytes{});
    auto m = Mmap::map_path(empty.path.c_str());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->size(), 0u);
    EXPECT_TRUE(MappedSection<std::byte>::create(*m, 0, 0).has_value());
    EXPECT_FALSE(MappedSection<std::byte>::create(*m, 0, 1).has_value());

    auto missing = Mmap::map_path("/nonexistent/vek/file");
    ASSERT_FALSE(missing.has_value());
    // A missing path is an Io error carrying the system's text for ENOENT.
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_EQ(missing.error().message(), "IO error: No such file or directory");
}

TEST(BlockTable, MappedTableReadsInPlace) {
    // File: 8 bytes of lead-in, the two entries, then the data, as an archive lays them out.
    const std::vector<Bytes> blocks = {pattern(256, 1), pattern(256, 2), pattern(256, 3)};
    const BlockTableOwned src = f32_table(blocks, 64, {2, 0, 1});
    Bytes file(8, std::byte{0});
    // The owned table's locations are copied byte for byte, so the file holds them in their
    // in-memory layout: three blocks, two entries, 48 bytes.
    const auto* lp = reinterpret_cast<const std::byte*>(src.locations().data());
    file.insert(file.end(), lp, lp + src.locations().size_bytes());
    // The data starts at 8 + 48 = 56.
    const uint64_t data_at = file.size();
    file.insert(file.end(), src.data().begin(), src.data().end());
    TempFile tmp(file);

    auto map = *Mmap::map_path(tmp.path.c_str());
    auto data = *MappedSection<std::byte>::create(map, data_at, src.data().size());
    auto locs = *MappedSection<BlockLocation2>::create(map, 8, 48);
    const BlockTableMmap t = *BlockTableMmap::create(std::move(data), std::move(locs), 3, 64, config(F32));
    // Dropping the local map pointer is allowed, since both sections keep the mapping alive.
    map.reset();
    ReadContext ctx;
    for (uint64_t i = 0; i < 3; ++i) {
        Bytes out(256);
        ASSERT_TRUE(t.read_block(i, out, ctx).has_value());
        EXPECT_EQ(out, blocks[i]);
    }

    // A data section cut short (as a minimal-validation archive may have): the last block's
    // location now reaches past it and is refused.
    auto map2 = *Mmap::map_path(tmp.path.c_str());
    // The end of whichever block is stored last in the data, across the three used slots.
    const uint64_t last_end = std::max({src.locations()[0].offsets[0] + src.locations()[0].lens[0],
                                        src.locations()[0].offsets[1] + src.locations()[0].lens[1],
                                        src.locations()[1].offsets[0] + src.locations()[1].lens[0]});
    // One byte shorter than that end cuts only the final block.
    auto short_data = *MappedSection<std::byte>::create(map2, data_at, last_end - 1);
    auto locs2 = *MappedSection<BlockLocation2>::create(map2, 8, 48);
    const BlockTableMmap cut = *BlockTableMmap::create(std::move(short_data), std::move(locs2), 3, 64, config(F32));
    int refused = 0;
    for (uint64_t i = 0; i < 3; ++i) {
        Bytes out(256);
        auto r = cut.read_block(i, out, ctx);
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArchive);
            ++refused;
        }
    }
    // Only the block stored last, block 1 after 2 and 0, is refused; the other two still read.
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(loans(ctx), 0u);
}

// ---- multi-block region read ----

namespace {

// Harness for region reads over a Dense fixture: RecordingReader decodes from the fixture and
// records each decode with its target pointer, and window is the destination read fills.
struct SlowRead {
    Dense dense;
    // reader takes dense's address, so dense is declared first and is built before it.
    RecordingReader reader{&dense};
    ReadContext ctx;

    SlowRead(std::vector<uint64_t> shape, std::vector<uint32_t> block, uint16_t z = 4)
        : dense(std::move(shape), std::move(block), z) {}

    // Describes the fixture to the reader: shapes, item size, the natural alignment of that size,
    // and the recording reader.
    BlockGridRead grid() {
        return {dense.shape.span(), dense.block_shape.span(), dense.itemsize, natural_alignment(dense.itemsize),
                reader};
    }

    // Reads `ranges` into a caller buffer with `strides` (C order when empty); checks the values
    // against the reference and that nothing outside the region was written.
    Status read(std::vector<Range> ranges, std::vector<int64_t> strides = {}, std::optional<uint64_t> one = {}) {
        // The window spans from the first to the last byte reached: item size plus stride *
        // (extent - 1) per dim, e.g. extent {8} with stride 8 and 4-byte items needs 4 + 8 * 7 =
        // 60 bytes.
        DimDyn ext = ranges_extent(ranges);
        ByteStrides st = strides.empty() ? c_strides(ext.span(), dense.itemsize) : ByteStrides{};
        for (int64_t s : strides) st.push(s);
        uint64_t bytes = dense.itemsize;
        for (std::size_t d = 0; d < ext.size(); ++d)
            if (ext[d] > 0) bytes += static_cast<uint64_t>(st[d]) * (ext[d] - 1);
        // The 0xEE fill marks bytes the read must leave alone; the reference starts from the same
        // fill, so gaps compare equal.
        window.assign(bytes, std::byte{0xEE});
        StridedBuf dst = StridedBuf::slice(window, st);
        Status r = read_data_slow_dispatch(grid(), ranges, dst, ctx, one);
        EXPECT_EQ(loans(ctx), 0u);
        if (r) {
            Bytes expected(bytes, std::byte{0xEE});
            // reference_read writes the same region with the same strides into expected.
            dense.reference_read(ranges, expected, st.span());
            EXPECT_EQ(window, expected);
        }
        return r;
    }

    // Byte offsets of direct decodes from the window start.
    std::vector<std::ptrdiff_t> direct_offsets() const {
        std::vector<std::ptrdiff_t> out;
        // decodes and targets are parallel, so a decode's target pointer is found by its index.
        for (std::size_t i = 0; i < reader.decodes.size(); ++i)
            if (reader.decodes[i].target == BlockTarget::Destination) out.push_back(reader.targets[i] - window.data());
        return out;
    }

    Bytes window;
};

}  // namespace

TEST(ReadDataSlow, OneDimScratchEdgesAndDirectInterior) {
    // Ten items in blocks of 4: region 2..10 holds part of block 0, all of block 1 and the last
    // two real items of block 2, a block of 4 padded items; only block 1 fits the window and goes
    // straight in, at element 2, byte 8.
    SlowRead s({10}, {4});
    ASSERT_TRUE(s.read({{2, 10}}).has_value());
    EXPECT_EQ(s.reader.decodes, (std::vector<Decode>{scratch(0), direct(1), scratch(2)}));
    EXPECT_EQ(s.direct_offsets(), (std::vector<std::ptrdiff_t>{2 * 4}));

    SlowRead strided({10}, {4});
    // Stride 8 leaves gaps between elements, so block 1 can't be decoded in place and goes through
    // scratch too.
    ASSERT_TRUE(strided.read({{2, 10}}, {8}).has_value());
    EXPECT_EQ(strided.reader.decodes, (std::vector<Decode>{scratch(0), scratch(1), scratch(2)}));
}

TEST(ReadDataSlow, TwoDimWorkedExamples) {
    // Destination rows of 6 against block rows of 3: nothing direct.
    SlowRead a({6, 6}, {2, 3});
    ASSERT_TRUE(a.read({{0, 4}, {0, 6}}).has_value());
    EXPECT_EQ(a.reader.decodes, (std::vector<Decode>{scratch(0), scratch(1), scratch(2), scratch(3)}));

    // Block rows as long as the destination's: both blocks straight in, at 0 and 12 elements.
    SlowRead b({6, 6}, {2, 6});
    ASSERT_TRUE(b.read({{2, 6}, {0, 6}}).has_value());
    EXPECT_EQ(b.reader.decodes, (std::vector<Decode>{direct(1), direct(2)}));
    // Block 1 covers rows 2 to 3, the region's first two rows at offset 0; block 2 covers rows 4
    // to 5, starting at element 12.
    EXPECT_EQ(b.direct_offsets(), (std::vector<std::ptrdiff_t>{0, 12 * 4}));
}

TEST(ReadDataSlow, LeadingUnitBlockDimsCompareNothing) {
    // With unit blocks on the first two dims each block is a 4-item run of the last dim, two per
    // row; the region's half 4..8 is exactly the odd blocks, each landing 16 bytes after the one
    // before.
    SlowRead s({3, 2, 8}, {1, 1, 4});
    ASSERT_TRUE(s.read({{0, 3}, {0, 2}, {4, 8}}).has_value());
    std::vector<Decode> want;
    for (uint64_t i : {1, 3, 5, 7, 9, 11}) want.push_back(direct(i));
    EXPECT_EQ(s.reader.decodes, want);
    EXPECT_EQ(s.direct_offsets(), (std::vector<std::ptrdiff_t>{0, 16, 32, 48, 64, 80}));
}

// An F-ordered destination runs across the blocks' C order: the region is decoded into a C-ordered
// staging buffer (whole blocks straight in, edge blocks through the scratch), once per block and in
// block order, and moved over in one copy.  The destination's gaps stay untouched.
TEST(ReadDataSlow, TransposedDestinationIsStagedInCOrder) {
    SlowRead rows({9, 40}, {1, 40});
    // Strides {4, 36} make the 9x40 destination column-major: element (i, j) sits at byte 4i +
    // 36j.
    ASSERT_TRUE(rows.read({{0, 9}, {0, 40}}, {4, 9 * 4}).has_value());
    std::vector<Decode> want;
    for (uint64_t i = 0; i < 9; ++i) want.push_back(direct(i));
    EXPECT_EQ(rows.reader.decodes, want);
    const auto lo = reinterpret_cast<std::uintptr_t>(rows.window.data());
    for (const std::byte* p : rows.reader.targets) {  // into the staging buffer, not the destination
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        EXPECT_TRUE(a < lo || a >= lo + rows.window.size());
    }

    SlowRead tiles({10, 11, 3}, {4, 3, 2}, 2);
    // Strides {2, 24, 226} leave gaps between rows and planes; each overlapping block must be
    // decoded exactly once, in the fixture's order.
    ASSERT_TRUE(tiles.read({{1, 10}, {2, 11}, {0, 3}}, {2, 9 * 2 + 6, 9 * 24 + 10}).has_value());
    std::vector<uint64_t> got;
    for (const Decode& d : tiles.reader.decodes) got.push_back(d.index);
    EXPECT_EQ(got, tiles.dense.overlapping_blocks(std::vector<Range>{{1, 10}, {2, 11}, {0, 3}}));
}

TEST(ReadDataSlow, OneBlockFlagDecodesThatBlockOnceIntoScratch) {
    SlowRead s({10, 10}, {4, 4});
    // Rows 5 to 6 and columns 1 to 2 lie in block row 1, block column 0 of a 3x3 block grid, index
    // 1 * 3 + 0 = 3, passed as the one-block hint.
    ASSERT_TRUE(s.read({{5, 7}, {1, 3}}, {}, 3).has_value());
    EXPECT_EQ(s.reader.decodes, (std::vector<Decode>{scratch(3)}));
}

TEST(ReadDataSlow, ErrorOnSecondBlockStopsTheWalk) {
    SlowRead s({12}, {4});
    // fail_on = 1 makes the reader fail with a codec error there; decodes still lists block 1 as
    // attempted, and nothing after it is decoded.
    s.reader.fail_on = 1;
    auto r = s.read({{0, 12}}, {8});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
    EXPECT_EQ(s.reader.decodes, (std::vector<Decode>{scratch(0), scratch(1)}));
    // Block 0's four elements are in place (stride 8), the rest untouched.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::memcmp(s.window.data() + i * 8, s.dense.bytes.data() + i * 4, 4), 0);
    EXPECT_EQ(s.window[4 * 8], std::byte{0xEE});
    EXPECT_EQ(loans(s.ctx), 0u);
}

TEST(ReadDataSlow, EmptyRangeDecodesNothing) {
    SlowRead s({10, 10}, {4, 4});
    // Rows 5..5 are empty, so nothing is decoded and the call succeeds.
    ASSERT_TRUE(s.read({{5, 5}, {0, 10}}).has_value());
    EXPECT_TRUE(s.reader.decodes.empty());
}

TEST(ReadDataSlow, BrokenCallerContractStops) {
    SlowRead s({10, 10}, {4, 4});
    // A 10x10 region of 4-byte items with a 40-byte row stride needs exactly 400 bytes.
    Bytes buf(400);
    const ByteStrides st{40, 4};
    auto run = [&](std::vector<Range> ranges, StridedBuf dst, BlockGridRead g, std::optional<uint64_t> one = {}) {
        return panic_text([&] { (void)read_data_slow_dispatch(g, ranges, dst, s.ctx, one); });
    };
    // A view is read-only, so a read into it stops when it asks for writable data.
    EXPECT_EQ(run({{0, 10}, {0, 10}}, StridedBuf::view(buf, st), s.grid()), "data_mut on a read-only StridedBuf view");
    // Fewer ranges than dims, a reversed range and a range past the shape each stop on their own
    // assertion.
    EXPECT_EQ(run({{0, 10}}, StridedBuf::slice(buf, st), s.grid()), "assertion failed: ranges.len() >= ndim");
    EXPECT_EQ(run({{3, 2}, {0, 10}}, StridedBuf::slice(buf, st), s.grid()), "assertion failed: begin[dim] <= end[dim]");
    EXPECT_EQ(run({{0, 11}, {0, 10}}, StridedBuf::slice(buf, st), s.grid()),
              "assertion failed: end[dim] <= shape[dim]");
    // One byte short of the region: refused before any block is decoded.
    EXPECT_EQ(run({{0, 10}, {0, 10}}, StridedBuf::slice(std::span(buf).first(399), st), s.grid()),
              "assertion failed: the destination window holds the region");
    // A negative row stride puts rows before the window's start, so the window can't hold the
    // region.
    EXPECT_EQ(run({{0, 10}, {0, 10}}, StridedBuf::slice(buf, ByteStrides{-40, 4}), s.grid()),
              "assertion failed: the destination window holds the region");
    // A one-block region that leaves its block.
    EXPECT_EQ(run({{3, 5}, {0, 2}}, StridedBuf::slice(buf, st), s.grid(), 0),
              "assertion failed: the region lies inside one block");
    // None of these stops got as far as decoding a block.
    EXPECT_TRUE(s.reader.decodes.empty());

    BlockGridRead fixed = s.grid();
    const std::vector<uint64_t> shape3{10, 10, 10};
    // A grid whose shape rank disagrees with its block shape.
    fixed.shape = shape3;
    EXPECT_EQ(run({{0, 1}, {0, 1}, {0, 1}}, StridedBuf::slice(buf, ByteStrides{4, 4, 4}), fixed),
              "assertion failed: shape.len() == block_shape.len()");
    const std::vector<uint32_t> zero_block{0, 4};
    BlockGridRead zb = s.grid();
    zb.block_shape = zero_block;
    // A zero block dim stops when the grid is divided into blocks.
    EXPECT_EQ(run({{0, 1}, {0, 1}}, StridedBuf::slice(buf, st), zb), "attempt to divide by zero");
    const std::vector<uint32_t> huge_block{65536, 65536};
    const std::vector<uint64_t> huge_shape{65536, 65536};
    BlockGridRead hb = s.grid();
    hb.shape = huge_shape;
    hb.block_shape = huge_block;
    // 65536 * 65536 = 2^32 items per block, one past u32::MAX.
    EXPECT_EQ(run({{0, 1}, {0, 1}}, StridedBuf::slice(buf, st), hb),
              "assertion failed: block_size(block_shape) <= u32::MAX");
    EXPECT_EQ(loans(s.ctx), 0u);

    // A fixed-rank instance called with another rank.
    Dense d3({2, 2, 2}, {1, 1, 1}, 4);
    RecordingReader r3{&d3};
    const BlockGridRead g3{d3.shape.span(), d3.block_shape.span(), 4, Alignment::of(4), r3};
    const std::vector<Range> ranges3{{0, 1}, {0, 1}, {0, 1}};
    StridedBuf dst3 = StridedBuf::slice(buf, ByteStrides{4, 4, 4});
    // read_data_slow<Dim<2>> is instantiated for rank 2, so a rank-3 grid stops on its rank check.
    EXPECT_EQ(panic_text([&] { (void)read_data_slow<Dim<2>>(g3, ranges3, dst3, s.ctx, {}); }),
              "ndim 3 does not match expected 2 for this dimension type");
}
