/*
 * Checks Reshape, a node that shows an input array under a new shape with the same element count;
 * it is built with Reshape::make and read through read_data. Most tests wrap an iota input, whose
 * element i holds i, in recorded(). The RecordLog then shows which input boxes each read asked for
 * and in what order, and the values read back show the flat-index mapping. Other tests cover
 * construction errors and whether a failed make still holds the input, empty shapes and requests,
 * how block hints follow paired dims, and whether a failing input read gives back every pooled
 * buffer counted by loans_now.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using D = std::vector<double>;

// Lets tests pass the target shape as a DimDyn; the input is moved into the node, and any
// construction error comes back in the Result.
Result<Reshape> reshape(ArrayStorageAny in, DimDyn shape) { return Reshape::make(std::move(in), shape.span()); }

}  // namespace

// The flat and 2D regroupings must both keep the values 0..5 in row-major order; the last two
// cases go between rank 0 and rank 2 with a single element.
TEST(Reshape, ElementsKeepTheirRowMajorOrder) {
    struct Case {
        DimDyn in;
        DimDyn out;
        D values;
    };
    const Case cases[] = {
        {{2, 3}, {6}, {0, 1, 2, 3, 4, 5}},
        {{2, 3}, {3, 2}, {0, 1, 2, 3, 4, 5}},
        {{}, {1, 1}, {0}},
        {{1, 1}, {}, {0}},
    };
    ReadContext ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {}", c.in, c.out));
        auto log = std::make_shared<RecordLog>();
        auto r = reshape(recorded(plain_of(iota_ref(c.in)), log), c.out);
        ASSERT_TRUE(r.has_value());
        // Reads the whole output with no caller buffer, so the node decides where the result
        // lives.
        auto got = r->read_data(whole(c.out.span()).span(), ctx, nullptr);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(doubles(*got, c.out.span()), c.values);
        // A single-element output must cost exactly one input read, the rank-0 and rank-2 cases
        // included.
        if (count_of(c.out.span()) == 1) { EXPECT_EQ(log->reads.size(), 1u); }
    }
}

// Output dims that do not pair with input dims are read as runs of consecutive flat indices,
// each run as a few boxes of the input straight into the destination, never element by element.
TEST(Reshape, UnpairedDimsReadAsBoxesOfConsecutiveElements) {
    struct Case {
        const char* name;
        DimDyn in;
        DimDyn out;
        Ranges request;
        std::vector<Ranges> reads;
    };
    // In the merge-and-split case, rows [1, 3) of [4, 6] are flat indices 6 to 17. With input
    // strides 12, 4, 1 these are (0, 1, [2, 4)), (0, 2, all), (1, 0, all) and (1, 1, [0, 2)), the
    // four boxes listed.
    const Case cases[] = {
        {"split trailing dim, whole", {4, 6}, {4, 2, 3}, {{0, 4}, {0, 2}, {0, 3}}, {{{0, 4}, {0, 6}}}},
        {"split trailing dim, part of the last dim", {4, 6}, {4, 2, 3}, {{1, 3}, {0, 2}, {1, 3}},
         {{{1, 3}, {1, 3}}, {{1, 3}, {4, 6}}}},
        {"flatten, partial rows at both ends", {3, 4}, {12}, {{1, 11}},
         {{{0, 1}, {1, 4}}, {{1, 2}, {0, 4}}, {{2, 3}, {0, 3}}}},
        {"flatten, whole rows", {3, 4}, {12}, {{4, 12}}, {{{1, 3}, {0, 4}}}},
        {"merge and split: a staircase at each level", {2, 3, 4}, {4, 6}, {{1, 3}, {0, 6}},
         {{{0, 1}, {1, 2}, {2, 4}}, {{0, 1}, {2, 3}, {0, 4}}, {{1, 2}, {0, 1}, {0, 4}}, {{1, 2}, {1, 2}, {0, 2}}}},
        {"trailing length-1 dim", {4}, {4, 1}, {{1, 3}, {0, 1}}, {{{1, 3}}}},
    };
    ReadContext ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<RecordLog>();
        auto r = reshape(recorded(plain_of(iota_ref(c.in)), log), c.out);
        ASSERT_TRUE(r.has_value());
        auto got = r->read_data(c.request.span(), ctx, nullptr);
        ASSERT_TRUE(got.has_value());
        // Element i of the input reads i: the region holds the flat indices it maps to.
        const DimDyn extents = ranges_extent(c.request.span());
        // Row-major element strides of the output shape, so each region position maps to the flat
        // index that is also its expected value.
        const DimDyn s = shape_ops::element_strides(c.out.span());
        D want;
        // Walks every position of the requested region starting from all zeros; for the flatten
        // case with request [1, 11) and stride 1 this gives f = 1 .. 10.
        auto it = NdIter<DimDyn>::new_with_begin(DimDyn::from_range(std::vector<uint64_t>(extents.size(), 0)), extents,
                                                 NdIterExtNone{});
        for (; !it.done(); it.advance()) {
            uint64_t f = 0;
            for (std::size_t k = 0; k < extents.size(); ++k) f += (c.request[k].start + it.index()[k]) * s[k];
            want.push_back(static_cast<double>(f));
        }
        EXPECT_EQ(doubles(*got, extents.span()), want);
        // The boxes must match in count and in order, which rules out element-by-element reads.
        ASSERT_EQ(log->reads.size(), c.reads.size());
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            EXPECT_EQ(log->reads[i].ranges, c.reads[i]) << i;
            // Every box was read with an output buffer, so it went into the result directly.
            EXPECT_TRUE(log->reads[i].has_out);
        }
    }
}

TEST(Reshape, DestinationWhoseBytesDoNotFollowTheFlatIndexIsFilledRunByRun) {
    // [2, 3] as [3, 2] into a column-major destination: each output row is its own run.
    auto log = std::make_shared<RecordLog>();
    auto r = reshape(recorded(plain_of(iota_ref({2, 3})), log), {3, 2});
    ASSERT_TRUE(r.has_value());
    std::vector<double> mem(6, -1.0);
    // Strides of 8 and 24 bytes make dim 0 the fast one: output (i, j) lands in mem[i + 3j], so
    // the row-major values 0..5 of [3, 2] appear as 0, 2, 4, 1, 3, 5.
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{8, 24});
    ReadContext ctx;
    ASSERT_TRUE(r->read_data(whole(DimDyn{3, 2}.span()).span(), ctx, &out).has_value());
    EXPECT_EQ(mem, (std::vector<double>{0, 2, 4, 1, 3, 5}));
    // Output row 1 covers flat indices 2 and 3, which straddle the end of input row 0, so it needs
    // two boxes; rows 0 and 2 each fit inside one input row.
    const std::vector<Ranges> reads = {{{0, 1}, {0, 2}}, {{0, 1}, {2, 3}}, {{1, 2}, {0, 1}}, {{1, 2}, {1, 3}}};
    ASSERT_EQ(log->reads.size(), reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(log->reads[i].ranges, reads[i]) << i;
}

TEST(Reshape, ConstructionErrors) {
    struct Case {
        DimDyn in;
        std::vector<uint64_t> out;
        KindMessage error;
    };
    // The new shape's element count must equal the input's: [2, 3] holds 6, not 4, and rank 0
    // holds 1 element, so [] to [2] and [3] to [] both mismatch. More than 8 dims gets its own
    // error kind.
    const Case cases[] = {
        {{2, 3}, {4}, {ErrorKind::InvalidShapeOperation, "cannot reshape array of shape [2, 3] into shape [4]"}},
        {{2, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 6}, {ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"}},
        {{4},
         {4294967296, 4294967296, 2},
         {ErrorKind::InvalidShapeOperation, "cannot reshape array of shape [4] into shape [4294967296, 4294967296, 2]"}},
        // The product overflows before the zero is reached.
        {{0},
         {4294967296, 4294967296, 0},
         {ErrorKind::InvalidShapeOperation, "cannot reshape array of shape [0] into shape [4294967296, 4294967296, 0]"}},
        {{}, {2}, {ErrorKind::InvalidShapeOperation, "cannot reshape array of shape [] into shape [2]"}},
        {{3}, {}, {ErrorKind::InvalidShapeOperation, "cannot reshape array of shape [3] into shape []"}},
    };
    for (const Case& c : cases) {
        ArrayStorageAny in = plain_of(iota_ref(c.in));
        EXPECT_EQ(error_of(Reshape::make(in, c.out)), c.error);
        // After a failed make, the test's handle is again the only owner, so the error path keeps
        // no reference to the input.
        EXPECT_EQ(in.use_count(), 1);
    }
}

TEST(Reshape, EmptyShapesConvertAndEmptyReadsSkipTheInput) {
    auto log = std::make_shared<RecordLog>();
    // Both shapes hold zero elements, so the reshape is accepted even though the dims differ.
    auto r = reshape(recorded(plain_of(iota_ref({0, 3})), log), {5, 0});
    ASSERT_TRUE(r.has_value());
    ReadContext ctx;
    // The loan count is taken before the read; got is destroyed in the inner scope, so anything it
    // borrowed must be back by the check below.
    const std::size_t before = loans_now();
    {
        // Dim 1 is [0, 0), so the region is empty even though dim 0 is not.
        auto got = r->read_data(Ranges{{1, 4}, {0, 0}}.span(), ctx, nullptr);
        ASSERT_TRUE(got.has_value());
    }
    EXPECT_TRUE(log->reads.empty());
    EXPECT_EQ(loans_now(), before);
    EXPECT_TRUE(reshape(plain_of(iota_ref({5, 0})), {0, 3}).has_value());

    // A non-empty array with an empty request does not read either.
    auto r2 = reshape(recorded(plain_of(iota_ref({2, 3})), log), {3, 2});
    ASSERT_TRUE(r2.has_value());
    ASSERT_TRUE(r2->read_data(Ranges{{1, 1}, {0, 2}}.span(), ctx, nullptr).has_value());
    EXPECT_TRUE(log->reads.empty());
}

TEST(Reshape, HintsFollowPairedDims) {
    struct Case {
        const char* name;
        DimDyn in;
        ArraySpecDynamic hints;
        DimDyn out;
        ArraySpecDynamic want;
    };
    // In the first case only output dim 0 pairs with input dim 0, so it keeps 2, true and 11,
    // while the split dims get 1, false and 0 and the order resets to 0, 1, 2. In the capped case,
    // hint 9 on a dim of length 4 becomes 4.
    const Case cases[] = {
        {"leading dim kept, trailing split", {4, 6}, hints_of({2, 3}, {true, true}, {11, 12}, {1, 0}), {4, 2, 3},
         hints_of({2, 1, 1}, {true, false, false}, {11, 0, 0}, {0, 1, 2})},
        {"same rank, one to one: the order carries over", {2, 3, 4}, hints_of({2, 3, 4}, {true, false, true}, {1, 2, 3}, {2, 0, 1}),
         {2, 3, 4}, hints_of({2, 3, 4}, {true, false, true}, {1, 2, 3}, {2, 0, 1})},
        {"same rank, shared input dim: default order", {1, 6}, hints_of({1, 5}, {true, true}, {4, 8}, {1, 0}), {6, 1},
         hints_of({5, 1}, {true, false}, {8, 8}, {0, 1})},
        {"nothing paired", {2, 3}, hints_of({2, 3}, {true, true}, {4, 8}, {1, 0}), {3, 2},
         hints_of({1, 1}, {false, false}, {0, 0}, {0, 1})},
        {"hint capped by the output length", {4, 6}, hints_of({9, 3}, {false, false}, {1, 2}, {0, 1}), {4, 2, 3},
         hints_of({4, 1, 1}, {false, false, false}, {1, 0, 0}, {0, 1, 2})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = reshape(hinted(plain_of(iota_ref(c.in)), c.hints, ArraySpec::CHEAP_READ), c.out);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->spec().dynamic(), c.want);
        // The input's CHEAP_READ flag does not pass through the reshape; only the hints above do.
        EXPECT_EQ(r->spec().flags(), 0);
    }
}

TEST(Reshape, FailedInputReadLeavesNothingOnLoan) {
    Rng rng(5);
    auto log = std::make_shared<RecordLog>();
    // With fail_at 2 the third logged read fails. Request [1, 11) of [3, 4] needs three boxes, so
    // the failure hits the last one after two have already been read.
    log->fail_at = 2;
    auto r = reshape(recorded(compact_of(iota_ref({3, 4}), rng), log), {12});
    ASSERT_TRUE(r.has_value());
    ReadContext ctx;
    const std::size_t before = loans_now();
    EXPECT_EQ(error_of(r->read_data(Ranges{{1, 11}}.span(), ctx, nullptr)),
              (KindMessage{ErrorKind::CodecError, "recorded failure"}));
    EXPECT_EQ(log->reads.size(), 3u);  // stopped at the failing read
    // Buffers pooled for the compact input's earlier boxes must all be returned after the error.
    EXPECT_EQ(loans_now(), before);
}

// Reads of random reshapes must match the dense reference used by the shared property helper for
// Op::Reshape.
TEST(ReshapeProperty, ReadsMatchTheDenseReference) { property_check(Op::Reshape, 0x4e5a); }
