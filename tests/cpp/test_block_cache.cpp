// The per-call block cache: what it keeps, for how long and within which budget, and that a
// region read cut into unaligned pieces decodes each block once while the cache is open and still
// writes exactly the reference bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "block_grid_fixture.hpp"
#include "storage/block.hpp"
#include "storage/block_cache.hpp"
#include "element_type.hpp"
#include "storage/read_shared.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using Bytes = std::vector<std::byte>;

const Alignment A8 = Alignment::of(8);

// Two owners: only their addresses matter to the cache.
const char OWNER_A = 'a', OWNER_B = 'b';

// Keeps block `index` of `owner` holding `bytes` bytes filled with `tag`.
uint32_t keep_tagged(ReadContext& ctx, const void* owner, uint64_t index, uint64_t bytes, uint64_t budget,
                     uint8_t tag) {
    const uint32_t e = ctx.blocks.keep(owner, index, bytes, A8, budget);
    if (e != BlockCache::NONE) std::memset(ctx.blocks.bytes(e).data(), tag, bytes);
    return e;
}

bool holds(ReadContext& ctx, const void* owner, uint64_t index) {
    return ctx.blocks.find(owner, index) != BlockCache::NONE;
}

}  // namespace

// ---- the cache on its own ----

TEST(BlockCache, NothingIsKeptOutsideAScopeAndEverythingGoesWhenTheOutermostCloses) {
    ReadContext ctx;
    EXPECT_EQ(keep_tagged(ctx, &OWNER_A, 0, 64, 1024, 1), BlockCache::NONE);
    EXPECT_TRUE(ctx.blocks.empty());
    {
        const BlockCacheScope outer(ctx);
        ASSERT_NE(keep_tagged(ctx, &OWNER_A, 0, 64, 1024, 1), BlockCache::NONE);
        {
            const BlockCacheScope inner(ctx);  // a reduction inside a read into NumPy
            ASSERT_NE(keep_tagged(ctx, &OWNER_A, 1, 64, 1024, 2), BlockCache::NONE);
        }
        // The inner scope's close kept both: they belong to the outer call.
        EXPECT_TRUE(ctx.blocks.active());
        EXPECT_TRUE(holds(ctx, &OWNER_A, 0));
        EXPECT_TRUE(holds(ctx, &OWNER_A, 1));
        EXPECT_EQ(ctx.blocks.bytes(ctx.blocks.find(&OWNER_A, 1))[63], std::byte{2});
    }
    EXPECT_FALSE(ctx.blocks.active());
    EXPECT_TRUE(ctx.blocks.empty());
    EXPECT_EQ(ctx.blocks.held_bytes(), 0u);
    // Their memory is freed, not parked in a pool that outlives the call.
    EXPECT_EQ(ctx.blocks.spare_buffers(), 0u);
    EXPECT_EQ(ctx.pool.kept(A8), 0u);
    EXPECT_LOANS(ctx, 0u);
    // The next call starts empty: no block of the last one is found.
    const BlockCacheScope next(ctx);
    EXPECT_FALSE(holds(ctx, &OWNER_A, 0));
    EXPECT_FALSE(holds(ctx, &OWNER_A, 1));
}

TEST(BlockCache, EachOwnerStaysWithinItsBudgetEvictingItsLeastRecentlyUsed) {
    ReadContext ctx;
    const BlockCacheScope scope(ctx);
    const uint64_t budget = 3 * 100;
    for (uint64_t i = 0; i < 3; ++i) ASSERT_NE(keep_tagged(ctx, &OWNER_A, i, 100, budget, 1), BlockCache::NONE);
    // Owner B's blocks count against B's budget alone.
    for (uint64_t i = 0; i < 3; ++i) ASSERT_NE(keep_tagged(ctx, &OWNER_B, i, 100, budget, 2), BlockCache::NONE);
    EXPECT_EQ(ctx.blocks.size(), 6u);
    EXPECT_EQ(ctx.blocks.peak_bytes(), budget);

    ASSERT_TRUE(holds(ctx, &OWNER_A, 0));  // block 0 is now A's most recent; block 1 its oldest
    ASSERT_NE(keep_tagged(ctx, &OWNER_A, 3, 100, budget, 1), BlockCache::NONE);
    EXPECT_FALSE(holds(ctx, &OWNER_A, 1));
    for (uint64_t i : {0, 2, 3}) EXPECT_TRUE(holds(ctx, &OWNER_A, i)) << i;
    for (uint64_t i : {0, 1, 2}) EXPECT_TRUE(holds(ctx, &OWNER_B, i)) << i;

    // A larger block makes room for itself by as many evictions as it needs.
    ASSERT_NE(keep_tagged(ctx, &OWNER_A, 4, 250, budget, 1), BlockCache::NONE);
    for (uint64_t i : {0, 2, 3}) EXPECT_FALSE(holds(ctx, &OWNER_A, i)) << i;
    EXPECT_LE(ctx.blocks.peak_bytes(), budget);
    // A block past the whole budget is not kept, and evicts nothing.
    EXPECT_EQ(keep_tagged(ctx, &OWNER_A, 5, budget + 1, budget, 1), BlockCache::NONE);
    EXPECT_TRUE(holds(ctx, &OWNER_A, 4));
    EXPECT_EQ(ctx.blocks.held_bytes(), 250u + 300u);
}

TEST(BlockCache, ABlockGoesOnceAsManyElementsAsItHoldsHaveBeenReadOut) {
    ReadContext ctx;
    const BlockCacheScope scope(ctx);
    const uint32_t e = keep_tagged(ctx, &OWNER_A, 7, 64, 1024, 1);
    ASSERT_NE(e, BlockCache::NONE);
    // An edge block holding 10 elements inside the array, read out in pieces of 4, 4 and 2.
    ctx.blocks.read_out(e, 4, 10);
    ctx.blocks.read_out(ctx.blocks.find(&OWNER_A, 7), 4, 10);
    EXPECT_TRUE(holds(ctx, &OWNER_A, 7));
    ctx.blocks.read_out(ctx.blocks.find(&OWNER_A, 7), 2, 10);
    EXPECT_FALSE(holds(ctx, &OWNER_A, 7));
    EXPECT_EQ(ctx.blocks.held_bytes(), 0u);
    EXPECT_EQ(ctx.blocks.spare_buffers(), 1u);  // its buffer went back at once, not at the end of the call
    // Kept again later in the call, it starts counting from zero.
    const uint32_t again = keep_tagged(ctx, &OWNER_A, 7, 64, 1024, 3);
    ctx.blocks.read_out(again, 9, 10);
    EXPECT_TRUE(holds(ctx, &OWNER_A, 7));
}

// ---- region reads through the cache ----

namespace {

// A block grid over a Dense array whose region reads are cut into pieces, as a view's reads are.
struct PieceReads {
    Dense dense;
    RecordingReader reader{&dense};
    ReadContext own;
    ReadContext& ctx;  // its own, or one shared with other grids
    uint64_t budget = UINT64_MAX;

    PieceReads(std::vector<uint64_t> shape, std::vector<uint32_t> block, uint16_t z = 4, uint32_t seed = 1,
               ReadContext* shared = nullptr)
        : dense(std::move(shape), std::move(block), z, seed), ctx(shared ? *shared : own) {}

    BlockGridRead grid() {
        return {dense.shape.span(), dense.block_shape.span(), dense.itemsize, natural_alignment(dense.itemsize),
                reader, this, budget};
    }

    // Reads one piece into a C-ordered buffer and checks it against the reference.
    Status read(const std::vector<Range>& ranges) {
        const DimDyn ext = ranges_extent(ranges);
        const ByteStrides st = c_strides(ext.span(), dense.itemsize);
        uint64_t bytes = dense.itemsize;
        for (std::size_t d = 0; d < ext.size(); ++d) bytes *= ext[d];
        Bytes window(bytes, std::byte{0xEE});
        StridedBuf dst = StridedBuf::slice(window, st);
        Status r = read_data_slow_dispatch(grid(), ranges, dst, ctx, std::nullopt);
        if (r) {
            Bytes expected(bytes, std::byte{0xEE});
            dense.reference_read(ranges, expected, st.span());
            EXPECT_EQ(window, expected);
        }
        return r;
    }

    std::map<uint64_t, int> decode_counts() const {
        std::map<uint64_t, int> out;
        for (const Decode& d : reader.decodes) ++out[d.index];
        return out;
    }
};

// The pieces of a walk over `shape` in tiles of `tile`, starting at `origin` (each dim's first
// tile shorter), as a view's grid would cut it.
std::vector<std::vector<Range>> tiles(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& tile,
                                      const std::vector<uint64_t>& origin) {
    const std::size_t n = shape.size();
    std::vector<std::vector<Range>> per_dim(n);
    for (std::size_t d = 0; d < n; ++d) {
        uint64_t at = 0;
        uint64_t step = origin[d] % tile[d] == 0 ? tile[d] : origin[d] % tile[d];
        while (at < shape[d]) {
            const uint64_t end = std::min(shape[d], at + step);
            per_dim[d].push_back({at, end});
            at = end;
            step = tile[d];
        }
    }
    std::vector<std::vector<Range>> out{{}};
    for (std::size_t d = 0; d < n; ++d) {
        std::vector<std::vector<Range>> next;
        for (const auto& prefix : out)
            for (const Range& r : per_dim[d]) {
                next.push_back(prefix);
                next.back().push_back(r);
            }
        out = std::move(next);
    }
    return out;
}

}  // namespace

// Walks that cut across the blocks (rows of a flatten, tiles off the block grid, ragged edge
// blocks) decode every block once with the cache open, against once per piece without it.
TEST(BlockCacheReads, PiecesOffTheBlockGridDecodeEachBlockOnce) {
    struct Case {
        std::vector<uint64_t> shape;
        std::vector<uint32_t> block;
        std::vector<uint64_t> tile, origin;
        uint16_t itemsize;
    };
    const std::vector<Case> cases = {
        {{10}, {4}, {3}, {1}, 4},                       // 1-d, ragged last block
        {{13, 11}, {4, 5}, {1, 11}, {0, 0}, 8},         // one row at a time (a flatten)
        {{13, 11}, {4, 5}, {3, 4}, {2, 1}, 2},          // tiles off the grid in both dims
        {{9, 10, 7}, {2, 3, 4}, {3, 4, 7}, {1, 2, 0}, 1},
        {{6, 20}, {6, 8}, {6, 7}, {0, 3}, 4},           // across dim 1 only (a roll along it)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "shape " << c.shape.size() << "-d, first len " << c.shape[0]);
        const auto pieces = tiles(c.shape, c.tile, c.origin);

        PieceReads open(c.shape, c.block, c.itemsize);
        {
            const BlockCacheScope scope(open.ctx);
            for (const auto& p : pieces) ASSERT_TRUE(open.read(p).has_value());
            // Every block was read out in full, so none is left.
            EXPECT_TRUE(open.ctx.blocks.empty());
        }
        EXPECT_EQ(loans(open.ctx), 0u);
        EXPECT_EQ(open.ctx.blocks.spare_buffers(), 0u);
        const auto counts = open.decode_counts();
        EXPECT_EQ(counts.size(), open.dense.nblocks());
        for (const auto& [index, times] : counts) EXPECT_EQ(times, 1) << "block " << index;

        PieceReads closed(c.shape, c.block, c.itemsize);
        for (const auto& p : pieces) ASSERT_TRUE(closed.read(p).has_value());
        EXPECT_GT(closed.reader.decodes.size(), open.reader.decodes.size());
    }
}

// A block kept by a partial read serves a later read that takes it whole, straight into the
// destination, without a decode.
TEST(BlockCacheReads, AKeptBlockServesAWholeBlockReadToo) {
    PieceReads s({8, 4}, {4, 4});
    const BlockCacheScope scope(s.ctx);
    ASSERT_TRUE(s.read({{0, 2}, {0, 4}}).has_value());
    ASSERT_TRUE(s.read({{0, 8}, {0, 4}}).has_value());
    EXPECT_EQ(s.reader.decodes, (std::vector<Decode>{scratch(0), direct(1)}));
    EXPECT_TRUE(s.ctx.blocks.empty());
}

// Owners tell storages apart: two grids with the same block indices but other bytes, read in one
// call, each get their own.
TEST(BlockCacheReads, OwnersWithTheSameBlockIndicesKeepTheirOwnBytes) {
    ReadContext ctx;
    PieceReads a({8, 8}, {4, 4}, 4, 1, &ctx), b({8, 8}, {4, 4}, 4, 2, &ctx);
    const BlockCacheScope scope(ctx);
    for (uint64_t row = 0; row < 8; ++row)
        for (PieceReads* s : {&a, &b}) EXPECT_TRUE(s->read({{row, row + 1}, {1, 7}}).has_value()) << row;
    EXPECT_EQ(a.reader.decodes.size(), 4u);
    EXPECT_EQ(b.reader.decodes.size(), 4u);
}

// A decode that fails keeps nothing: the next read of the call decodes the block again and gets
// its bytes, not whatever the failed decode left in the buffer.
TEST(BlockCacheReads, AFailedDecodeLeavesNoEntry) {
    PieceReads s({8, 8}, {4, 4});
    const BlockCacheScope scope(s.ctx);
    s.reader.fail_on = 1;
    auto r = s.read({{1, 2}, {0, 8}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
    EXPECT_FALSE(holds(s.ctx, &s, 1));
    EXPECT_TRUE(holds(s.ctx, &s, 0));  // decoded before the failure, and right
    s.reader.fail_on.reset();
    s.reader.decodes.clear();
    ASSERT_TRUE(s.read({{2, 3}, {0, 8}}).has_value());
    EXPECT_EQ(s.reader.decodes, (std::vector<Decode>{scratch(1)}));
}

// Under a budget of one block the cache still answers every read right; it only decodes more.
TEST(BlockCacheReads, ABudgetBelowTheWalkChangesOnlyTheDecodeCount) {
    PieceReads s({12, 12}, {4, 4});
    s.budget = s.dense.block_bytes();
    const BlockCacheScope scope(s.ctx);
    for (const auto& p : tiles({12, 12}, {1, 12}, {0, 0})) ASSERT_TRUE(s.read(p).has_value());
    EXPECT_LE(s.ctx.blocks.peak_bytes(), s.budget);
    EXPECT_GT(s.reader.decodes.size(), s.dense.nblocks());
}

// The budget: at least two blocks, two block rows where the reads allow, never past the cap.
TEST(BlockCache, BudgetCoversTwoBlockRowsWithinTheReadCap) {
    const std::vector<uint64_t> shape{1000, 1000};
    const std::vector<uint32_t> block{10, 100};
    // 10 blocks to a row of 400 bytes each: two rows are 8000 bytes.
    EXPECT_EQ(block_cache_budget(shape, block, 400, 1 << 20), 8000u);
    // A small read cap bounds it, though never below two blocks.
    EXPECT_EQ(block_cache_budget(shape, block, 400, 100), BLOCK_CACHE_READS * 100);
    EXPECT_EQ(block_cache_budget(shape, block, 400, 1), 800u);
    // One dim: a row is one block.
    EXPECT_EQ(block_cache_budget(std::vector<uint64_t>{1000}, std::vector<uint32_t>{10}, 40, 1 << 20), 80u);
    // Sizes past 64 bits saturate rather than wrap.
    const std::vector<uint64_t> huge{UINT64_MAX, UINT64_MAX, UINT64_MAX};
    const std::vector<uint32_t> unit{1, 1, 1};
    EXPECT_EQ(block_cache_budget(huge, unit, 8, 1 << 20), BLOCK_CACHE_READS << 20);
}

// ---- reduction results kept for the call ----

namespace {

// A region read that counts its calls and fills row-major f64 values from the range starts.
struct CountingRead {
    int calls = 0;
    bool fail = false;
    Result<StridedBuf> operator()(StridedBuf* out, std::span<const Range> ranges, ReadContext& ctx) {
        ++calls;
        if (fail) return std::unexpected(Error(ErrorKind::Io, "read failed"));
        EXPECT_EQ(out, nullptr);
        const uint64_t n = ranges[0].len();
        PoolBuf buf = ctx.pool.get(static_cast<std::size_t>(n * 8), A8);
        for (uint64_t i = 0; i < n; ++i) {
            const double v = static_cast<double>(ranges[0].start + i) + 0.5 * calls;
            std::memcpy(buf.data() + i * 8, &v, 8);
        }
        ByteStrides strides;
        strides.push(8);
        return StridedBuf::pooled(std::move(buf), 0, strides);
    }
};

std::vector<double> read_kept(const void* node, Range range, ReadContext& ctx, CountingRead& counter) {
    const Range ranges[1] = {range};
    auto read = [&](StridedBuf* o) { return counter(o, ranges, ctx); };
    auto got = read_kept_result(node, ranges, static_dtype<f64>(), ctx, read);
    if (!got) return {};
    std::vector<double> v(range.len());
    std::memcpy(v.data(), got->data().data(), v.size() * 8);
    return v;
}

}  // namespace

// The second request of a region keeps the result it computes; later ones read that copy.  Other
// regions and nodes are their own; nothing is kept outside a call or after it; a failed read keeps
// nothing.
TEST(ResultCache, ARegionAskedTwiceInACallIsKeptFromThenOn) {
    ReadContext ctx;
    CountingRead c;
    const Range r{2, 6};
    read_kept(&OWNER_A, r, ctx, c);  // outside a call: never kept
    read_kept(&OWNER_A, r, ctx, c);
    EXPECT_EQ(c.calls, 2);
    EXPECT_EQ(ctx.results.requests(), 0u);
    {
        const BlockCacheScope call(ctx);
        c.calls = 0;
        const std::vector<double> first = read_kept(&OWNER_A, r, ctx, c);
        const std::vector<double> second = read_kept(&OWNER_A, r, ctx, c);
        EXPECT_EQ(ctx.results.kept(), 1u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(read_kept(&OWNER_A, r, ctx, c), second);
        EXPECT_EQ(c.calls, 2);
        EXPECT_EQ(second, (std::vector<double>{3.0, 4.0, 5.0, 6.0}));  // the second computation's values
        EXPECT_NE(first, second);

        read_kept(&OWNER_B, r, ctx, c);               // another node
        read_kept(&OWNER_A, Range{2, 5}, ctx, c);     // another region
        EXPECT_EQ(c.calls, 4);
        EXPECT_EQ(ctx.results.kept(), 1u);

        c.fail = true;
        EXPECT_TRUE(read_kept(&OWNER_B, r, ctx, c).empty());  // second request fails: nothing kept
        c.fail = false;
        EXPECT_EQ(ctx.results.kept(), 1u);
        EXPECT_EQ(read_kept(&OWNER_B, r, ctx, c).size(), 4u);  // a later request computes and keeps it
        EXPECT_EQ(ctx.results.kept(), 2u);
        EXPECT_EQ(ctx.results.held_bytes(), 64u);
    }
    EXPECT_EQ(ctx.results.requests(), 0u);
    EXPECT_EQ(ctx.results.kept(), 0u);
    EXPECT_EQ(ctx.results.held_bytes(), 0u);
}

TEST(ResultCache, KeptResultsStayWithinTheBudget) {
    ReadContext ctx;
    CountingRead c;
    const BlockCacheScope call(ctx);
    const uint64_t n = RESULT_CACHE_BYTES / 8 / 2;  // half the budget each
    for (int k = 0; k < 3; ++k) {
        const Range r{static_cast<uint64_t>(k), static_cast<uint64_t>(k) + n};
        read_kept(&OWNER_A, r, ctx, c);
        read_kept(&OWNER_A, r, ctx, c);
        read_kept(&OWNER_A, r, ctx, c);
    }
    EXPECT_EQ(ctx.results.kept(), 2u);
    EXPECT_EQ(ctx.results.held_bytes(), RESULT_CACHE_BYTES);
    EXPECT_EQ(c.calls, 2 + 2 + 3);  // the third region is computed every time
}
