/*
 * Tests the Tile node, which lays `repeats` whole copies of its input end to end along one dim, so
 * output index i along that dim shows input index i mod n. The cases check the output shape and
 * values, and which input reads a request causes. A request that stays inside one period is
 * forwarded to the input, possibly straight into the caller's buffer. A request that wraps once
 * becomes two reads into the destination, and a longer one reads one period once and copies it.
 * Further cases check that errors and empty requests give back every pool loan, the order in which
 * bad parameters are refused, the hints the node derives, and a randomized comparison against an
 * index-map reference.
 */
#include <gtest/gtest.h>

#include "ops/shape/tile.hpp"
#include "remap_fixture.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// Unwraps Tile::make and records a test failure carrying the error message when it is refused;
// every caller passes parameters that are meant to be accepted.
Tile make_tile(ArrayStorageAny input, uint64_t repeats, std::size_t dim) {
    auto r = Tile::make(std::move(input), repeats, dim);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return std::move(*r);
}

// Builds an input that only answers metadata: per dim, a block length of 1, weight 0 and read
// order by dim index. The refusal cases use it because Tile::make checks only shape and hints, and
// no values are needed.
ArrayStorageAny meta_only(DimDyn shape) {
    ArraySpecDynamic h;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        h.block_shape.push(1);
        h.weights.push(0);
        h.read_layout_order.push(static_cast<uint8_t>(d));
    }
    h.block_shape_fixed_dims = DimBitmap(shape.size());
    return hinted(shape, h);
}

}  // namespace

// Each case gives the input shape and values, repeats, dim, the expected output shape and the
// row-major output. For example [[1, 2], [3, 4]] tiled twice along dim 1 gives rows [1, 2, 1, 2]
// and [3, 4, 3, 4]. Repeats 0 makes the dim length 0, and an input dim of 0 stays 0 whatever the
// repeats.
TEST(Tile, LaysWholeCopiesEndToEndLikeNumpy) {
    struct Case {
        U64s shape;
        std::vector<int32_t> values;
        uint64_t repeats;
        std::size_t dim;
        U64s out_shape;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {{3}, {1, 2, 3}, 2, 0, {6}, {1, 2, 3, 1, 2, 3}},
        {{2, 2}, {1, 2, 3, 4}, 2, 0, {4, 2}, {1, 2, 3, 4, 1, 2, 3, 4}},
        {{2, 2}, {1, 2, 3, 4}, 2, 1, {2, 4}, {1, 2, 1, 2, 3, 4, 3, 4}},
        {{3}, {1, 2, 3}, 1, 0, {3}, {1, 2, 3}},
        {{3}, {1, 2, 3}, 0, 0, {0}, {}},
        {{0, 2}, {}, 3, 0, {0, 2}, {}},
        {{1}, {7}, 4, 0, {4}, {7, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("shape [{}] repeats {} dim {}", fmt::join(c.shape, ", "), c.repeats, c.dim));
        auto log = std::make_shared<ReadLog>();
        const Tile tile = make_tile(recorded(store(dense_i32(c.shape, c.values), Source::PlainC), log), c.repeats, c.dim);
        EXPECT_EQ(U64s(tile.shape().begin(), tile.shape().end()), c.out_shape);
        ReadContext ctx;
        // Reading into both a fresh and a transposed destination shows that the values do not
        // depend on the destination's element order.
        for (const Layout layout : {Layout::Fresh, Layout::Transposed})
            EXPECT_EQ(as_i32(read_region(tile, whole(tile.shape()).span(), layout, ctx)), c.want) << layout_name(layout);
        // An empty output must not touch the input at all, not even with an empty read.
        if (count_of(c.out_shape) == 0) {
            EXPECT_TRUE(log->reads.empty());
        }
    }
}

// Each case lists the requested output range, the input reads it must cause, where each read lands
// in the destination and whether it was forwarded. [4, 6) maps to input [1, 3) inside one period
// and is forwarded. [5, 7) wraps once: input [2, 3) goes to destination element 0 and [0, 1) to
// element 1, giving {12, 10}. [1, 4) has length 3 = n but still wraps, so it needs two reads, at 0
// and 2. [1, 5) has length 4 > n, so input [0, 3) is read once into scratch (-1) and copied.
TEST(Tile, ForwardsInsideOnePeriodAndReadsOnePeriodOnceBeyond) {
    // n = 3, repeats 4 (output 12): output i shows input i mod 3.
    const Dense a = dense_i32({3}, {10, 11, 12});
    struct Case {
        Range request;
        std::vector<Range> reads;
        std::vector<int64_t> at;  // reads into the destination: where each starts; -1: no buffer
        bool forwarded;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {{4, 6}, {{1, 3}}, {}, true, {11, 12}},
        {{3, 6}, {{0, 3}}, {}, true, {10, 11, 12}},
        {{5, 7}, {{2, 3}, {0, 1}}, {0, 1}, false, {12, 10}},
        {{1, 4}, {{1, 3}, {0, 1}}, {0, 2}, false, {11, 12, 10}},
        {{2, 10}, {{0, 3}}, {-1}, false, {12, 10, 11, 12, 10, 11, 12, 10}},
        {{0, 12}, {{0, 3}}, {-1}, false, {10, 11, 12, 10, 11, 12, 10, 11, 12, 10, 11, 12}},
        {{1, 5}, {{0, 3}}, {-1}, false, {11, 12, 10, 11}},
    };
    // Fresh passes no destination and Padded passes a caller buffer, so the forwarded case must
    // hand the input exactly that buffer pointer, or null.
    for (const Layout layout : {Layout::Fresh, Layout::Padded}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} read {}", layout_name(layout), c.request));
            auto log = std::make_shared<ReadLog>();
            const Tile tile = make_tile(recorded(store(a, Source::PlainC), log), 4, 0);
            ReadContext ctx;
            OutBuf out(layout, DimDyn{c.request.len()}.span(), 4);
            StridedBuf* given = layout == Layout::Fresh ? nullptr : &out.buf;
            auto r = tile.read_data(Ranges{c.request}, ctx, given);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            // gather reads the result through its own strides, so a padded destination and a fresh
            // buffer compare alike.
            EXPECT_EQ(as_i32(gather(*r, DimDyn{c.request.len()}.span(), 4)), c.want);
            ASSERT_EQ(log->reads.size(), c.reads.size());
            for (std::size_t k = 0; k < c.reads.size(); ++k) {
                const ReadRecord& rec = log->reads[k];
                EXPECT_EQ(rec.ranges, Ranges{c.reads[k]}) << k;
                if (c.forwarded) {
                    EXPECT_EQ(rec.out, given ? given->data().data() : nullptr);
                } else if (c.at[k] < 0) {
                    EXPECT_EQ(rec.out, nullptr);
                } else {
                    const std::span<const std::byte> dst = r->data();
                    EXPECT_EQ(rec.out, dst.data() + c.at[k] * r->strides()[0]) << k;
                    EXPECT_EQ(rec.out + rec.out_len, dst.data() + dst.size()) << k;
                    EXPECT_EQ(rec.out_strides, r->strides());
                }
            }
        }
    }
}

// The [2, 3] input is tiled 5 times along dim 1, so cols [7, 9) map to input cols [1, 3) inside
// one period. With no destination the result is the input's own view, starting at element (1, 1):
// byte (1 * 3 + 1) * 4 = 16.
TEST(Tile, ForwardedReadWithoutBufferIsTheInputsOwnView) {
    const Dense a = dense_i32({2, 3}, {0, 1, 2, 3, 4, 5});
    const Tile tile = make_tile(store(a, Source::PlainC), 5, 1);
    ReadContext ctx;
    auto r = tile.read_data(Ranges{{1, 2}, {7, 9}}, ctx, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->form(), StridedBuf::Form::View);
    EXPECT_EQ(r->data().data(), a.mem->data() + 4 * 4);  // element (1, 1)
}

// Covers a zero-length range on the untiled dim and one on the tiled dim. Neither may reach the
// input, and the loan count must be unchanged once the results are dropped.
TEST(Tile, EmptyRequestsReadNothing) {
    auto log = std::make_shared<ReadLog>();
    const Tile tile = make_tile(recorded(store(random_dense({3, 4}, Dtype::scalar(ScalarKind::F64), 1), Source::PlainC), log), 3, 1);
    ReadContext ctx;
    const std::size_t before = loans_now();
    {
        for (const Ranges& req : {Ranges{{0, 0}, {0, 12}}, Ranges{{0, 3}, {5, 5}}}) {
            auto r = tile.read_data(req, ctx, nullptr);
            ASSERT_TRUE(r.has_value());
        }
    }
    EXPECT_TRUE(log->reads.empty());
    EXPECT_EQ(loans_now(), before);
}

// The cases are listed in the order the checks run. Eight dims with dim 9 fails on ndim before the
// dim bound. [2, 3] with dim 2 is out of bounds. 2^32 * 2^32 = 2^64 overflows u64. 2^32 * 2^31 =
// 2^63 fits, but times itemsize 4 it overflows the shape check.
TEST(Tile, RefusesBadParametersInOrderAndReleasesTheInput) {
    constexpr uint64_t TWO_32 = uint64_t{1} << 32;
    struct Case {
        DimDyn shape;
        uint64_t repeats;
        std::size_t dim;
        const char* message;
    };
    const Case cases[] = {
        {DimDyn{1, 1, 1, 1, 1, 1, 1, 1}, 2, 9,
         "tile requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"},
        {DimDyn{2, 3}, 2, 2, "tile dim 2 is out of bounds for array with ndim 2"},
        {DimDyn{TWO_32}, TWO_32, 0, "tile overflow: shape[0] (4294967296) * repeats (4294967296) exceeds u64"},
        {DimDyn{TWO_32}, TWO_32 / 2, 0, "shape has overflowed u64 product with itemsize 4: [9223372036854775808]"},
    };
    for (const Case& c : cases) {
        const ArrayStorageAny input = meta_only(c.shape);
        auto r = Tile::make(input, c.repeats, c.dim);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidShapeOperation);
        EXPECT_EQ(r.error().message(), c.message);
        // Calling make again and dropping its result must leave the input's use count at 1, so a
        // refused Tile keeps no reference to its input.
        EXPECT_EQ((void(Tile::make(input, c.repeats, c.dim)), input.use_count()), 1);
    }
    // Seven dims with dim 6 is accepted: the bound is ndim < 8, because reads use one more dim
    // internally.
    EXPECT_TRUE(Tile::make(meta_only(DimDyn{1, 1, 1, 1, 1, 1, 2}), 3, 6).has_value());
}

// Along the tiled dim the block hint becomes min(hint, n * repeats), never below 1, that dim's
// fixed bit is cleared and its weight becomes 65535. Dim 0, the order and 2.5 are kept, the flags
// are 0 and the shared part is the input's own object. For example n 2 * repeats 2 = 4 cuts hint 8
// to 4, and repeats 0 gives length 0, so the hint is 1.
TEST(Tile, HintsFreeTheDimAndMakeItTheCheapestToGrow) {
    struct Case {
        uint64_t n;
        uint32_t h;
        uint64_t repeats;
        uint32_t want;
    };
    const Case cases[] = {
        {5, 4, 3, 4},    // the hint fits the new length
        {2, 8, 2, 4},    // cut to the new length
        {3, 4, 0, 1},    // never 0
        {UINT32_MAX, UINT32_MAX, 3, UINT32_MAX},
    };
    for (const Case& c : cases) {
        const ArrayStorageAny input = hinted(DimDyn{7, c.n}, ArraySpecDynamic(BlockShape{5, c.h}, DimBitmap::from_bools({true, true}),
                                                                   ScaleWeights{100, 200}, DimOrder{1, 0}, 2.5f));
        const Tile tile = make_tile(input, c.repeats, 1);
        const ArraySpecDynamic want(BlockShape{5, c.want}, DimBitmap::from_bools({true, false}), ScaleWeights{100, 65535},
                                    DimOrder{1, 0}, 2.5f);
        EXPECT_EQ(tile.spec().dynamic(), want) << c.n << " x " << c.repeats;
        EXPECT_EQ(tile.spec().flags(), 0);
        EXPECT_EQ(tile.spec().shared().get(), input.spec().shared().get());
    }
}

// Tiling [2, 3] four times along dim 0 gives [8, 3]; the dtype is the input's, and the node
// reports itself as "Tile" over the one input.
TEST(Tile, AnswersWithItsOwnShapeAndTheInputsDtype) {
    const ArrayStorageAny input = store(random_dense({2, 3}, Dtype::scalar(ScalarKind::U8), 3), Source::PlainF);
    const ArrayStorageAny tile = ArrayStorageAny::make(make_tile(input, 4, 0));
    EXPECT_EQ(dim_dyn(tile.shape()), (DimDyn{8, 3}));
    EXPECT_EQ(tile.dtype(), Dtype::scalar(ScalarKind::U8));
    expect_node_over(tile, "Tile", std::span(&input, 1));
}

// fail_at is the input read, counted from 1, that the recording wrapper fails. [5, 7) fails at its
// first or second read into the destination, and [2, 10) fails at its single period read. In every
// case the error passes through unchanged, no read follows the failing one, and all loans are back
// once the result is gone.
TEST(Tile, InputErrorsPassThroughAndReturnEveryLoan) {
    // [5, 7) wraps once (two reads into the destination); [2, 10) reads one period and copies.
    const Dense a = random_dense({2, 3}, Dtype::scalar(ScalarKind::F32), 4);
    struct Case {
        Range request;
        int fail_at;
    };
    const Case cases[] = {{{5, 7}, 1}, {{5, 7}, 2}, {{2, 10}, 1}};
    for (const Case& c : cases) {
        for (const Layout layout : {Layout::Fresh, Layout::RowMajor}) {
            SCOPED_TRACE(fmt::format("read {} fails at {} into {}", c.request, c.fail_at, layout_name(layout)));
            auto log = std::make_shared<ReadLog>();
            log->fail_at = c.fail_at;
            const Tile tile = make_tile(recorded(store(a, Source::Compact), log), 4, 1);
            ReadContext ctx;
            const Ranges request{{0, 2}, c.request};
            OutBuf out(layout, ranges_extent(request).span(), 4);
            const std::size_t before = loans_now();
            {
                auto r = tile.read_data(request, ctx, layout == Layout::Fresh ? nullptr : &out.buf);
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().message(), fmt::format("IO error: read {} failed", c.fail_at));
            }
            EXPECT_EQ(log->reads.size(), static_cast<std::size_t>(c.fail_at));
            EXPECT_EQ(loans_now(), before);
        }
    }
}

// In this trace the input is the first three elements of an 8-element buffer, and the destination
// is that same buffer. Output [1, 8) is 1, 2, 0, 1, 2, 0, 1, written to elements 0 to 6, while
// element 7 keeps its 7.
TEST(Tile, ReadIntoTheInputsOwnMemoryKeepsItsValues) {
    // Output [1, 8) of (0, 1, 2) tiled 4 times, written over the input's own memory: the head
    // copy overwrites elements that the later copies read, so the period is copied aside first.
    std::vector<int32_t> values = {0, 1, 2, 3, 4, 5, 6, 7};
    const Dense a = dense_i32({8}, values);
    auto plain = Plain::make(a.mem, a.mem->data(), DimDyn{3}.span(), U64s{4}, a.dtype, {});
    ASSERT_TRUE(plain.has_value());
    const Tile tile = make_tile(ArrayStorageAny::make(std::move(*plain)), 4, 0);
    StridedBuf out = StridedBuf::slice(*a.mem, ByteStrides{4});
    ReadContext ctx;
    {
        auto r = tile.read_data(Ranges{{1, 8}}, ctx, &out);
        ASSERT_TRUE(r.has_value());
    }
    EXPECT_EQ(as_i32(*a.mem), (std::vector<int32_t>{1, 2, 0, 1, 2, 0, 1, 7}));
}

// 150 seeded rounds. Every 25th round uses 7 dims of length 1 or 2 (the most Tile accepts); the
// others use 1 to 4 dims of length 0 to 5. Each round also draws repeats 0 to 5, a dtype and one
// of three storage sources, then reads six random regions in one of four layouts.
TEST(Tile, RandomRegionsMatchTheReference) {
    std::mt19937 rng(11);
    const std::vector<Dtype> dtypes = copy_dtypes();
    for (int round = 0; round < 150; ++round) {
        const std::size_t ndim = round % 25 == 0 ? 7 : 1 + rng() % 4;
        U64s shape;
        for (std::size_t d = 0; d < ndim; ++d) shape.push_back(ndim > 4 ? 1 + rng() % 2 : rng() % 6);
        const std::size_t dim = rng() % ndim;
        const uint64_t repeats = rng() % 6;
        const Dtype& dtype = dtypes[rng() % dtypes.size()];
        const Source how = static_cast<Source>(rng() % 3);
        const Dense a = random_dense(shape, dtype, static_cast<uint32_t>(round));
        SCOPED_TRACE(fmt::format("round {}: shape [{}] dim {} repeats {} {} {}", round, fmt::join(shape, ", "), dim,
                                 repeats, dtype, source_name(how)));
        const Tile tile = make_tile(store(a, how), repeats, dim);
        // np.tile along one dim: output i shows input i mod n.
        U64s src(ndim);
        // Maps an output index to the input by taking idx[dim] mod shape[dim]. It is only called
        // for in-bounds output indices, which exist only when shape[dim] > 0.
        auto reference = [&](std::span<const uint64_t> idx) {
            std::copy(idx.begin(), idx.end(), src.begin());
            src[dim] = idx[dim] % shape[dim];
            return a.at(src);
        };
        ReadContext ctx;
        for (int k = 0; k < 6; ++k) {
            Ranges request;
            for (uint64_t len : tile.shape()) request.push(random_range(rng, len));
            const Layout layout = static_cast<Layout>(rng() % 4);
            SCOPED_TRACE(fmt::format("read [{}] into {}", fmt::join(request, ", "), layout_name(layout)));
            EXPECT_EQ(read_region(tile, request, layout, ctx), expected_region(request, reference));
        }
    }
}
