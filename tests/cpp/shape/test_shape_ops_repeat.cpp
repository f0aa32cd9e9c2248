/*
 * Tests the Repeat storage, which repeats each element along one dim repeats times in place. Every
 * read makes at most one input read, of the covering input range, never into the destination. The
 * result is then filled from up to three pieces per range, as repeat_pieces splits it. The tests
 * check outputs, the pieces, the covering range, empty requests, ordered parameter errors,
 * block-hint scaling, error pass-through, reading into the input's own memory, and random regions
 * against a reference.
 */
#include <gtest/gtest.h>

#include "ops/shape/repeat.hpp"
#include "remap_fixture.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// Builds a Repeat and records a test failure with the error message if it is refused.
Repeat make_repeat(ArrayStorageAny input, uint64_t repeats, std::size_t dim) {
    auto r = Repeat::make(std::move(input), repeats, dim);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return std::move(*r);
}

std::vector<int32_t> iota_i32(std::size_t n, int32_t first = 0) {
    std::vector<int32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<int32_t>(i);
    return v;
}

// Hints with the same extra value every test uses, so expected and actual specs compare equal.
ArraySpecDynamic hints_of(BlockShape block, DimBitmap fixed, ScaleWeights weights, DimOrder order) {
    return ArraySpecDynamic(block, fixed, weights, order, 2.5f);
}

}  // namespace

TEST(Repeat, RepeatsEachElementInPlaceLikeNumpy) {
    struct Case {
        U64s shape;
        std::vector<int32_t> values;
        uint64_t repeats;
        std::size_t dim;
        U64s out_shape;
        std::vector<int32_t> want;
    };
    // Output index i along the repeated dim shows input index i / repeats. repeats 0 gives a
    // zero-length dim.
    const Case cases[] = {
        {{3}, {1, 2, 3}, 2, 0, {6}, {1, 1, 2, 2, 3, 3}},
        {{2, 2}, {1, 2, 3, 4}, 2, 0, {4, 2}, {1, 2, 1, 2, 3, 4, 3, 4}},
        {{2, 2}, {1, 2, 3, 4}, 2, 1, {2, 4}, {1, 1, 2, 2, 3, 3, 4, 4}},
        {{3}, {1, 2, 3}, 1, 0, {3}, {1, 2, 3}},
        {{3}, {1, 2, 3}, 0, 0, {0}, {}},
        {{2, 1, 2}, {1, 2, 3, 4}, 3, 1, {2, 3, 2}, {1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("shape [{}] repeats {} dim {}", fmt::join(c.shape, ", "), c.repeats, c.dim));
        auto log = std::make_shared<ReadLog>();
        const Repeat rep = make_repeat(recorded(store(dense_i32(c.shape, c.values), Source::PlainC), log), c.repeats, c.dim);
        EXPECT_EQ(U64s(rep.shape().begin(), rep.shape().end()), c.out_shape);
        ReadContext ctx;
        // The same result is required whether read into fresh memory or into a transposed layout.
        for (const Layout layout : {Layout::Fresh, Layout::Transposed}) {
            log->reads.clear();
            EXPECT_EQ(as_i32(read_region(rep, whole(rep.shape()).span(), layout, ctx)), c.want) << layout_name(layout);
            // One read of the covering range, never into the destination; none for an empty output.
            ASSERT_EQ(log->reads.size(), c.repeats == 0 ? 0u : 1u);
            if (c.repeats != 0) {
                // The covering range for a whole output is the whole input.
                EXPECT_EQ(log->reads[0].ranges, whole(c.shape));
                EXPECT_EQ(log->reads[0].out, nullptr);
            }
        }
    }
}

// Each piece is {first group, end group, first offset, end offset}. Groups count from b / p, and
// offsets are positions within each group of p.
TEST(Repeat, SplitsARangeIntoAtMostThreePieces) {
    using Piece = shape_ops::RepeatPiece;
    struct Case {
        uint64_t b, e, p;
        std::vector<Piece> want;
    };
    // For 2..10 by 3, 2 = 0 x 3 + 2 gives offsets 2..3 of group 0, then whole groups 1..3, and 10
    // = 3 x 3 + 1 gives offsets 0..1 of group 3.
    const Case cases[] = {
        {4, 5, 3, {{0, 1, 1, 2}}},                                   // inside one group
        {2, 10, 3, {{0, 1, 2, 3}, {1, 3, 0, 3}, {3, 4, 0, 1}}},     // partial, whole, partial
        {0, 12, 3, {{0, 4, 0, 3}}},                                  // whole groups only
        {1, 6, 3, {{0, 1, 1, 3}, {1, 2, 0, 3}}},                     // partial first, whole last
        {3, 7, 3, {{0, 1, 0, 3}, {1, 2, 0, 1}}},                     // whole first, partial last
        {2, 4, 3, {{0, 1, 2, 3}, {1, 2, 0, 1}}},                     // two partial groups
        {0, 1, 1, {{0, 1, 0, 1}}},
        {5, 9, 1, {{0, 4, 0, 1}}},
    };
    for (const Case& c : cases) {
        const shape_ops::RepeatPieces got = shape_ops::repeat_pieces(c.b, c.e, c.p);
        EXPECT_EQ(std::vector<Piece>(got.begin(), got.end()), c.want) << c.b << ".." << c.e << " by " << c.p;
    }
}

TEST(Repeat, ReadsTheCoveringInputRangeOnce) {
    // repeats 3 over a dim of length 4 (output 12).
    const Dense a = dense_i32({4}, {10, 11, 12, 13});
    struct Case {
        Range request;
        Range read;
        std::vector<int32_t> want;
    };
    // The read range runs from floor(b / 3) to ceil(e / 3). For 5..7 that is 1..3, and for 11..12
    // it is 3..4.
    const Case cases[] = {
        {{4, 5}, {1, 2}, {11}},
        {{2, 10}, {0, 4}, {10, 11, 11, 11, 12, 12, 12, 13}},
        {{5, 7}, {1, 3}, {11, 12}},
        {{11, 12}, {3, 4}, {13}},
    };
    for (const Case& c : cases) {
        for (const Layout layout : {Layout::Fresh, Layout::Padded}) {
            SCOPED_TRACE(fmt::format("read {} into {}", c.request, layout_name(layout)));
            auto log = std::make_shared<ReadLog>();
            const Repeat rep = make_repeat(recorded(store(a, Source::PlainC), log), 3, 0);
            ReadContext ctx;
            EXPECT_EQ(as_i32(read_region(rep, Ranges{c.request}.span(), layout, ctx)), c.want);
            ASSERT_EQ(log->reads.size(), 1u);
            EXPECT_EQ(log->reads[0].ranges, Ranges{c.read});
            EXPECT_EQ(log->reads[0].out, nullptr);
        }
    }
}

TEST(Repeat, EmptyRequestsReadNothing) {
    auto log = std::make_shared<ReadLog>();
    // Output [3, 8]. An empty range in dim 0 must leave the input unread.
    const Repeat rep = make_repeat(recorded(store(random_dense({3, 4}, Dtype::scalar(ScalarKind::F64), 1), Source::PlainC), log), 2, 1);
    // repeats 0 makes the output [0], which is empty whatever the request.
    const Repeat none = make_repeat(recorded(store(random_dense({3}, Dtype::scalar(ScalarKind::F64), 2), Source::PlainC), log), 0, 0);
    EXPECT_EQ(dim_dyn(none.shape()), DimDyn{0});
    ReadContext ctx;
    const std::size_t before = loans_now();
    {
        auto r = rep.read_data(Ranges{{2, 2}, {0, 8}}, ctx, nullptr);
        ASSERT_TRUE(r.has_value());
        auto z = none.read_data(Ranges{{0, 0}}, ctx, nullptr);
        ASSERT_TRUE(z.has_value());
    }
    // The log is shared, so this covers both storages.
    EXPECT_TRUE(log->reads.empty());
    EXPECT_EQ(loans_now(), before);
}

// Each case also breaks later checks, which proves the order: rank limit, then dim bounds, then
// length overflow, then byte-size overflow.
TEST(Repeat, RefusesBadParametersInOrderAndReleasesTheInput) {
    constexpr uint64_t TWO_32 = uint64_t{1} << 32;
    const Dtype f32 = Dtype::scalar(ScalarKind::F32);
    // Builds a storage that has only a shape, neutral hints and f32, so that huge shapes can be
    // tested without memory.
    auto meta_only = [&](DimDyn shape) {
        ArraySpecDynamic h;
        for (std::size_t d = 0; d < shape.size(); ++d) {
            h.block_shape.push(1);
            h.weights.push(0);
            h.read_layout_order.push(static_cast<uint8_t>(d));
        }
        h.block_shape_fixed_dims = DimBitmap(shape.size());
        return hinted(shape, h, f32);
    };
    struct Case {
        DimDyn shape;
        uint64_t repeats;
        std::size_t dim;
        const char* message;
    };
    // 2^32 x 2^32 = 2^64 overflows the dim length. 2^32 x 2^31 = 2^63 fits, but times itemsize 4
    // the byte count overflows.
    const Case cases[] = {
        {DimDyn{1, 1, 1, 1, 1, 1, 1, 1}, 2, 9,
         "repeat requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"},
        {DimDyn{2, 3}, 2, 2, "repeat dim 2 is out of bounds for array with ndim 2"},
        {DimDyn{TWO_32}, TWO_32, 0, "repeat overflow: shape[0] (4294967296) * repeats (4294967296) exceeds u64"},
        {DimDyn{3, TWO_32}, TWO_32 / 2, 1,
         "shape has overflowed u64 product with itemsize 4: [3, 9223372036854775808]"},
        {DimDyn{TWO_32}, TWO_32 / 2, 0, "shape has overflowed u64 product with itemsize 4: [9223372036854775808]"},
    };
    for (const Case& c : cases) {
        const ArrayStorageAny input = meta_only(c.shape);
        auto r = Repeat::make(input, c.repeats, c.dim);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidShapeOperation);
        EXPECT_EQ(r.error().message(), c.message);
        // A failed make is repeated and its result dropped, and the input must again be held only
        // once.
        EXPECT_EQ((void(Repeat::make(input, c.repeats, c.dim)), input.use_count()), 1);
    }
    // Seven dims leave room for the internal one.
    EXPECT_TRUE(Repeat::make(meta_only(DimDyn{1, 1, 1, 1, 1, 1, 2}), 3, 6).has_value());
}

// The block hint along the repeated dim becomes min(h x repeats, new length), at least 1 and
// capped at u32. Other dims, weights and the order are unchanged.
TEST(Repeat, BlockHintGrowsWithTheRepetitionWithinTheNewLength) {
    constexpr uint64_t CAP = UINT32_MAX;
    struct Case {
        uint64_t n;
        uint32_t h;
        uint64_t repeats;
        uint32_t want;
    };
    // 4 x 3 = 12 is below the new length 15. 8 x 2 = 16 is above the new length 4. repeats 0 gives
    // length 0, raised to 1.
    const Case cases[] = {
        {5, 4, 3, 12},          // h x P below the new length
        {2, 8, 2, 4},           // the new length below h x P
        {3, 4, 0, 1},           // never 0
        {3, 4, uint64_t{1} << 40, CAP},  // both capped at u32
        {CAP, 1, 1, 1},         // repeats 1 keeps the hint
    };
    const DimBitmap fixed = DimBitmap::from_bools({true, false});
    for (const Case& c : cases) {
        const ArrayStorageAny input =
            hinted(DimDyn{7, c.n}, hints_of(BlockShape{5, c.h}, fixed, ScaleWeights{100, 200}, DimOrder{1, 0}));
        const Repeat rep = make_repeat(input, c.repeats, 1);
        const ArraySpecDynamic want =
            hints_of(BlockShape{5, c.want}, fixed, ScaleWeights{100, 200}, DimOrder{1, 0});
        EXPECT_EQ(rep.spec().dynamic(), want) << c.n << " x " << c.repeats;
        // No flags pass through Repeat, but the shared spec object is kept.
        EXPECT_EQ(rep.spec().flags(), 0);
        EXPECT_EQ(rep.spec().shared().get(), input.spec().shared().get());
    }
}

TEST(Repeat, AnswersWithItsOwnShapeAndTheInputsDtype) {
    const ArrayStorageAny input = store(random_dense({2, 3}, Dtype::scalar(ScalarKind::I16), 3), Source::Compact);
    // The repeated dim 1 goes from 3 to 3 x 4 = 12.
    const ArrayStorageAny rep = ArrayStorageAny::make(make_repeat(input, 4, 1));
    EXPECT_EQ(dim_dyn(rep.shape()), (DimDyn{2, 12}));
    EXPECT_EQ(rep.dtype(), Dtype::scalar(ScalarKind::I16));
    expect_node_over(rep, "Repeat", std::span(&input, 1));
}

TEST(Repeat, InputErrorPassesThroughBeforeAnyDestinationIsMade) {
    auto log = std::make_shared<ReadLog>();
    // The input's first read fails.
    log->fail_at = 1;
    const Repeat rep = make_repeat(recorded(store(random_dense({4, 3}, Dtype::scalar(ScalarKind::U8), 4), Source::Compact), log), 2, 0);
    ReadContext ctx;
    OutBuf out(Layout::RowMajor, DimDyn{5, 3}.span(), 1);
    const Bytes untouched = out.mem;
    const std::size_t before = loans_now();
    // Checked both with and without a caller's buffer. The error must come back before anything is
    // written.
    for (StridedBuf* given : {static_cast<StridedBuf*>(nullptr), &out.buf}) {
        log->reads.clear();
        auto r = rep.read_data(Ranges{{1, 6}, {0, 3}}, ctx, given);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "IO error: read 1 failed");
    }
    EXPECT_EQ(out.mem, untouched);
    EXPECT_EQ(loans_now(), before);
}

TEST(Repeat, ReadIntoTheInputsOwnMemoryKeepsItsValues) {
    // The caller's buffer is the very memory the input views.  The first copies overwrite input
    // elements that the last one reads, so the source is copied aside first.
    const Dense a = dense_i32({8}, iota_i32(8));
    // Four-byte strides over the eight i32s, so the storage views a.mem itself.
    auto plain = Plain::make(a.mem, a.mem->data(), a.shape, U64s{4}, a.dtype, {});
    ASSERT_TRUE(plain.has_value());
    const Repeat rep = make_repeat(ArrayStorageAny::make(std::move(*plain)), 2, 0);
    StridedBuf out = StridedBuf::slice(*a.mem, ByteStrides{4});
    ReadContext ctx;
    const std::size_t before = loans_now();
    {
        // Output elements 1..9 fill all eight slots of the input's memory. Output k shows input k
        // / 2, giving 0, 1, 1, 2, 2, 3, 3, 4.
        auto r = rep.read_data(Ranges{{1, 9}}, ctx, &out);
        ASSERT_TRUE(r.has_value());
    }
    EXPECT_EQ(as_i32(*a.mem), (std::vector<int32_t>{0, 1, 1, 2, 2, 3, 3, 4}));
    EXPECT_EQ(loans_now(), before);
}

// 150 random shapes, dims, repeat counts, dtypes and storage sources, each with six random
// requests checked against a per-element reference.
TEST(Repeat, RandomRegionsMatchTheReference) {
    std::mt19937 rng(7);
    const std::vector<Dtype> dtypes = copy_dtypes();
    for (int round = 0; round < 150; ++round) {
        // Every 25th round uses 7 dims, the most Repeat accepts. Other rounds use 1 to 4.
        const std::size_t ndim = round % 25 == 0 ? 7 : 1 + rng() % 4;
        U64s shape;
        // Seven-dim shapes use lengths 1 or 2 to stay small. Others use 0..5, so zero-length dims
        // occur.
        for (std::size_t d = 0; d < ndim; ++d) shape.push_back(ndim > 4 ? 1 + rng() % 2 : rng() % 6);
        const std::size_t dim = rng() % ndim;
        const uint64_t repeats = rng() % 6;
        const Dtype& dtype = dtypes[rng() % dtypes.size()];
        const Source how = static_cast<Source>(rng() % 3);
        const Dense a = random_dense(shape, dtype, static_cast<uint32_t>(round));
        SCOPED_TRACE(fmt::format("round {}: shape [{}] dim {} repeats {} {} {}", round, fmt::join(shape, ", "), dim,
                                 repeats, dtype, source_name(how)));
        const Repeat rep = make_repeat(store(a, how), repeats, dim);
        // np.repeat: output i shows input i / repeats.
        U64s src(ndim);
        auto reference = [&](std::span<const uint64_t> idx) {
            std::copy(idx.begin(), idx.end(), src.begin());
            src[dim] = idx[dim] / repeats;
            return a.at(src);
        };
        ReadContext ctx;
        for (int k = 0; k < 6; ++k) {
            Ranges request;
            for (uint64_t len : rep.shape()) request.push(random_range(rng, len));
            // One of four output layouts, picked at random.
            const Layout layout = static_cast<Layout>(rng() % 4);
            SCOPED_TRACE(fmt::format("read [{}] into {}", fmt::join(request, ", "), layout_name(layout)));
            EXPECT_EQ(read_region(rep, request, layout, ctx), expected_region(request, reference));
        }
    }
}
