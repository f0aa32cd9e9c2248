/*
 * Tests the InsertDim and RemoveDim storages: their shapes, construction errors, how they rewrite
 * the input's hints, and their reads. Both read without a copy, passing the request to the input
 * with entries added for removed dims or taken away for inserted ones. A caller's buffer is passed
 * on too, with its strides adjusted to the input's dims. Empty requests skip the input, and each
 * op ends with a randomised property check against a dense reference.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using D = std::vector<double>;

// Wraps a vector of doubles as a writable output buffer with the given byte strides.
StridedBuf caller(std::vector<double>& mem, ByteStrides strides) {
    return StridedBuf::slice(std::as_writable_bytes(std::span(mem)), strides);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// InsertDim

TEST(InsertDim, GapsBecomeLengthOneDims) {
    // gaps index the spaces around the input dims, 0..=ndim. Gap g puts a new length-1 dim before
    // input dim g. positions lists where the input dims end up in the output.
    struct Case {
        Sizes gaps;
        DimDyn shape;
        DimIndices positions;
    };
    // {0, 1} on [2, 3] gives 1, 2, 1, 3, so the input dims sit at 1 and 3. Repeated gaps add one
    // dim each, and gaps need not be sorted.
    const Case cases[] = {
        {{0, 1}, {1, 2, 1, 3}, {1, 3}},
        {{1, 1}, {2, 1, 1, 3}, {0, 3}},
        {{2}, {2, 3, 1}, {0, 1}},
        {{2, 0, 2}, {1, 2, 3, 1, 1}, {1, 2}},
        {{}, {2, 3}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(list(c.gaps));
        auto ins = InsertDim::make(plain_of(iota_ref({2, 3})), c.gaps);
        ASSERT_TRUE(ins.has_value());
        EXPECT_EQ(dim_dyn(ins->shape()), c.shape);
        EXPECT_EQ(ins->positions(), c.positions);
    }
    // The single-gap overload: gap 2 on a 2-dim input appends a trailing dim.
    auto single = InsertDim::make(plain_of(iota_ref({2, 3})), std::size_t{2});
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(dim_dyn(single->shape()), (DimDyn{2, 3, 1}));
}

TEST(InsertDim, ConstructionErrors) {
    const Sizes gap3 = {3};
    const Sizes ok_then_bad = {0, 4, 7};
    const Sizes two_bad = {9, 9};
    const Sizes one = {0};
    struct Case {
        const char* name;
        DimDyn in;
        std::function<Result<InsertDim>(ArrayStorageAny)> make;
        KindMessage error;
    };
    // Gaps are valid in 0..=ndim, so ndim itself is allowed. The first bad gap is the one
    // reported, and the dim-count limit of 8 is checked before any gap.
    const Case cases[] = {
        {"gap past the end", {2, 3}, [&](ArrayStorageAny in) { return InsertDim::make(in, gap3); },
         {ErrorKind::InvalidShapeOperation, "dim 3 out of bounds for array of ndim 2 (gap indices must be in 0..=2)"}},
        {"single gap past the end", {2, 3}, [&](ArrayStorageAny in) { return InsertDim::make(in, std::size_t{5}); },
         {ErrorKind::InvalidShapeOperation, "dim 5 out of bounds for array of ndim 2 (gap indices must be in 0..=2)"}},
        {"first bad gap decides", {2, 3, 4}, [&](ArrayStorageAny in) { return InsertDim::make(in, ok_then_bad); },
         {ErrorKind::InvalidShapeOperation, "dim 4 out of bounds for array of ndim 3 (gap indices must be in 0..=3)"}},
        {"eight dims refuse one more", {1, 1, 1, 1, 1, 1, 1, 1}, [&](ArrayStorageAny in) { return InsertDim::make(in, one); },
         {ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"}},
        {"single form at eight dims", {1, 1, 1, 1, 1, 1, 1, 1},
         [&](ArrayStorageAny in) { return InsertDim::make(in, std::size_t{0}); },
         {ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"}},
        {"dim count before gaps", {1, 1, 1, 1, 1, 1, 1}, [&](ArrayStorageAny in) { return InsertDim::make(in, two_bad); },
         {ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayStorageAny in = plain_of(iota_ref(c.in));
        EXPECT_EQ(error_of(c.make(in)), c.error);
        // A failed construction must not keep a reference to the input.
        EXPECT_EQ(in.use_count(), 1);
    }
}

// New dims get neutral hint entries: block 1, not fixed, weight 0. The existing entries move to
// the new positions of their dims.
TEST(InsertDim, HintsGetNeutralEntriesForNewDims) {
    ArrayStorageAny in = hinted(plain_of(iota_ref({2, 3})), hints_of({2, 3}, {true, false}, {7, 9}, {1, 0}, 2.5f),
                                ArraySpec::COMPACT | ArraySpec::CHEAP_READ);
    // On a 2-dim input, gaps 2 and 0 add dims before input dim 0 and after input dim 1, giving
    // output [1, 2, 3, 1].
    const Sizes gaps = {2, 0};  // new output dims 0 and 3
    auto ins = InsertDim::make(in, gaps);
    ASSERT_TRUE(ins.has_value());
    // Input order (1, 0) becomes (2, 1); then 0 goes before the first greater entry, 3 at the end.
    EXPECT_EQ(ins->spec().dynamic(), hints_of({1, 2, 3, 1}, {false, true, false, false}, {0, 7, 9, 0}, {0, 2, 1, 3}, 2.5f));
    // The scale order differs from the read order, so the new dims are placed separately in each.
    EXPECT_EQ(ins->spec().dynamic().scale_order, (DimOrder{0, 3, 1, 2}));
    // COMPACT is dropped and CHEAP_READ is kept.
    EXPECT_EQ(ins->spec().flags(), ArraySpec::CHEAP_READ);
}

TEST(InsertDim, ReadsWithoutACopy) {
    auto log = std::make_shared<RecordLog>();
    ArrayStorageAny in = recorded(plain_of(iota_ref({2, 3})), log);
    const Sizes gaps = {0, 1};
    auto ins = InsertDim::make(in, gaps);  // [1, 2, 1, 3]
    ASSERT_TRUE(ins.has_value());
    ReadContext ctx;

    // The output is [1, 2, 1, 3]. The request takes both rows and columns 1..3.
    auto got = ins->read_data(Ranges{{0, 1}, {0, 2}, {0, 1}, {1, 3}}.span(), ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    // Inserted dims get stride 0. The input's own strides, 24 and 8 bytes for [2, 3] f64, are
    // kept.
    EXPECT_EQ(got->strides(), (ByteStrides{0, 24, 0, 8}));
    // iota [2, 3] holds 0..5 row by row, so columns 1..2 of both rows are 1, 2, 4, 5.
    EXPECT_EQ(doubles(*got, DimDyn{1, 2, 1, 2}.span()), (D{1, 2, 4, 5}));
    // The input only sees ranges for its own two dims.
    EXPECT_EQ(log->reads.back().ranges, (Ranges{{0, 2}, {1, 3}}));

    // Into a caller's buffer the input writes there itself, at the caller's strides.
    std::vector<double> mem(4, -1);
    // Strides 99 and 77 belong to length-1 inserted dims and are never used, so any value works
    // there.
    StridedBuf out = caller(mem, ByteStrides{99, 8, 77, 16});
    got = ins->read_data(Ranges{{0, 1}, {0, 2}, {0, 1}, {1, 3}}.span(), ctx, &out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data().data(), reinterpret_cast<std::byte*>(mem.data()));
    EXPECT_EQ(got->strides(), (ByteStrides{99, 8, 77, 16}));
    // The input writes element (i, j) at byte i x 8 + j x 16, that is index i + 2j, which gives 1,
    // 4, 2, 5.
    EXPECT_EQ(mem, (D{1, 4, 2, 5}));
    ASSERT_TRUE(log->reads.back().has_out);
    EXPECT_EQ(log->reads.back().out_data, reinterpret_cast<std::byte*>(mem.data()));
    // Only the strides of the input's dims are passed on: 8 and 16.
    EXPECT_EQ(log->reads.back().out_strides, (ByteStrides{8, 16}));
}

// A request with an empty range must give an empty result of full rank, read nothing, and borrow
// no memory from the pool.
TEST(InsertDim, EmptyRequestDoesNotReadTheInput) {
    auto log = std::make_shared<RecordLog>();
    auto ins = InsertDim::make(recorded(plain_of(iota_ref({2, 3})), log), std::size_t{1});
    ASSERT_TRUE(ins.has_value());
    ReadContext ctx;
    const std::size_t before = loans_now();
    {
        // An empty range on the inserted dim 1 makes the result empty.
        auto got = ins->read_data(Ranges{{0, 2}, {0, 0}, {0, 3}}.span(), ctx, nullptr);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->ndim(), 3u);
    }
    std::vector<double> mem(1);
    StridedBuf out = caller(mem, ByteStrides{8, 8, 8});
    // With a caller's buffer, the empty result is still backed by that buffer's memory.
    auto got = ins->read_data(Ranges{{0, 2}, {1, 1}, {0, 3}}.span(), ctx, &out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data().data(), reinterpret_cast<std::byte*>(mem.data()));
    EXPECT_TRUE(log->reads.empty());
    EXPECT_EQ(loans_now(), before);
}

// Random InsertDim reads checked against a dense reference, with a fixed seed.
TEST(InsertDimProperty, ReadsMatchTheDenseReference) { property_check(Op::InsertDim, 0x1d1e); }

// ---------------------------------------------------------------------------------------------
// RemoveDim

TEST(RemoveDim, ConstructionAndErrors) {
    struct Case {
        const char* name;
        DimDyn in;
        Sizes dims;
        DimDyn shape;  // empty with an error
        std::string error;
    };
    // Dims can be given in any order. Errors are reported for the first failing entry in list
    // order. Bounds are half-open, 0..ndim, unlike InsertDim's gaps.
    const Case cases[] = {
        {"two dims in any order", {1, 3, 1}, {2, 0}, {3}, ""},
        {"none", {1, 3, 1}, {}, {1, 3, 1}, ""},
        {"all of a 0-dim result", {1, 1}, {1, 0}, {}, ""},
        {"duplicate", {1, 3, 1}, {0, 0}, {}, "duplicate dim 0"},
        {"length 3", {1, 3, 1}, {1}, {}, "cannot remove dim 1 with size 3 (only size-1 dims can be removed)"},
        {"out of bounds", {1, 3, 1}, {3}, {}, "dim 3 out of bounds for array of ndim 3 (dim indices must be in 0..3)"},
        {"first failing dim decides", {1, 3, 1}, {0, 1, 5}, {}, "cannot remove dim 1 with size 3 (only size-1 dims can be removed)"},
        {"more than eight entries", {1, 1}, {0, 1, 0, 1, 0, 1, 0, 1, 0}, {}, "duplicate dim 0"},
    };
    // Every error must have kind InvalidShapeOperation and must release the input.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayStorageAny in = plain_of(iota_ref(c.in));
        auto rm = RemoveDim::make(in, c.dims);
        if (c.error.empty()) {
            ASSERT_TRUE(rm.has_value()) << rm.error().message();
            EXPECT_EQ(dim_dyn(rm->shape()), c.shape);
        } else {
            EXPECT_EQ(error_of(rm), (KindMessage{ErrorKind::InvalidShapeOperation, c.error}));
            EXPECT_EQ(in.use_count(), 1);
        }
    }
}

TEST(RemoveDim, HintsKeepTheEntriesOfKeptDims) {
    struct Case {
        DimDyn in;
        ArraySpecDynamic hints;
        Sizes dims;
        ArraySpecDynamic want;
    };
    // Kept entries keep their values. The read order is renumbered over the kept dims: {2, 1, 0}
    // without dim 1 becomes {1, 0}.
    const Case cases[] = {
        {{1, 3, 1}, hints_of({1, 3, 1}, {true, true, false}, {1, 2, 3}, {0, 1, 2}), {0, 2},
         hints_of({3}, {true}, {2}, {0})},
        {{2, 1, 4}, hints_of({2, 1, 4}, {false, true, true}, {5, 6, 7}, {2, 1, 0}), {1},
         hints_of({2, 4}, {false, true}, {5, 7}, {1, 0})},
    };
    for (const Case& c : cases) {
        ArrayStorageAny in = hinted(plain_of(iota_ref(c.in)), c.hints, ArraySpec::COMPACT | ArraySpec::CHEAP_READ);
        auto rm = RemoveDim::make(in, c.dims);
        ASSERT_TRUE(rm.has_value());
        EXPECT_EQ(rm->spec().dynamic(), c.want);
        EXPECT_EQ(rm->spec().flags(), ArraySpec::CHEAP_READ);
    }
}

// The request is widened back to the input's rank with 0..1 for each removed dim. Range errors
// come from the input's own check.
TEST(RemoveDim, ReadsWithoutACopyAndLeavesBoundsToTheInput) {
    auto log = std::make_shared<RecordLog>();
    const Sizes dims = {0, 2};
    auto rm = RemoveDim::make(recorded(plain_of(iota_ref({1, 3, 1})), log), dims);
    ASSERT_TRUE(rm.has_value());
    ReadContext ctx;
    auto got = rm->read_data(Ranges{{1, 3}}.span(), ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->strides(), (ByteStrides{8}));
    EXPECT_EQ(doubles(*got, DimDyn{2}.span()), (D{1, 2}));
    // Dims 0 and 2 are removed, so they come back as full 0..1 ranges.
    EXPECT_EQ(log->reads.back().ranges, (Ranges{{0, 1}, {1, 3}, {0, 1}}));

    std::vector<double> mem(3, -1);
    StridedBuf out = caller(mem, ByteStrides{8});
    got = rm->read_data(Ranges{{0, 3}}.span(), ctx, &out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data().data(), reinterpret_cast<std::byte*>(mem.data()));
    EXPECT_EQ(mem, (D{0, 1, 2}));
    // Removed dims get stride 0 in the buffer passed to the input, since they have length 1.
    EXPECT_EQ(log->reads.back().out_strides, (ByteStrides{0, 8, 0}));

    const Sizes first = {0};
    auto rm2 = RemoveDim::make(plain_of(iota_ref({1, 3})), first);
    ASSERT_TRUE(rm2.has_value());
    // Output dim 0 is input dim 1, and the input names its own dim in the message.
    EXPECT_EQ(error_of(rm2->read_data(Ranges{{0, 4}}.span(), ctx, nullptr)),
              (KindMessage{ErrorKind::InvalidIndex, "Index range 0..4 out of bounds for shape dimension 1 with size 3"}));
}

// Random RemoveDim reads checked against a dense reference, with a fixed seed.
TEST(RemoveDimProperty, ReadsMatchTheDenseReference) { property_check(Op::RemoveDim, 0x7e40); }
