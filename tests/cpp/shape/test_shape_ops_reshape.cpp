#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using D = std::vector<double>;

Result<Reshape> reshape(ArrayStorageAny in, DimDyn shape) { return Reshape::make(std::move(in), shape.span()); }

}  // namespace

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
        auto got = r->read_data(whole(c.out.span()).span(), ctx, nullptr);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(doubles(*got, c.out.span()), c.values);
        if (count_of(c.out.span()) == 1) EXPECT_EQ(log->reads.size(), 1u);
    }
}

TEST(Reshape, SplitTrailingDimReadsOneColumnPerPosition) {
    auto log = std::make_shared<RecordLog>();
    auto r = reshape(recorded(plain_of(iota_ref({4, 6})), log), {4, 2, 3});
    ASSERT_TRUE(r.has_value());
    ReadContext ctx;
    auto got = r->read_data(whole(DimDyn{4, 2, 3}.span()).span(), ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    D want(24);
    std::iota(want.begin(), want.end(), 0.0);
    EXPECT_EQ(doubles(*got, DimDyn{4, 2, 3}.span()), want);
    ASSERT_EQ(log->reads.size(), 6u);
    for (uint64_t k = 0; k < 6; ++k) {
        EXPECT_EQ(log->reads[k].ranges, (Ranges{{0, 4}, {k, k + 1}}));
        EXPECT_TRUE(log->reads[k].has_out);
    }
}

TEST(Reshape, ConstructionErrors) {
    struct Case {
        DimDyn in;
        std::vector<uint64_t> out;
        KindMessage error;
    };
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
        EXPECT_EQ(in.use_count(), 1);
    }
}

TEST(Reshape, EmptyShapesConvertAndEmptyReadsSkipTheInput) {
    auto log = std::make_shared<RecordLog>();
    auto r = reshape(recorded(plain_of(iota_ref({0, 3})), log), {5, 0});
    ASSERT_TRUE(r.has_value());
    ReadContext ctx;
    const std::size_t before = loans_now();
    {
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
        EXPECT_EQ(r->spec().flags(), 0);
    }
}

TEST(Reshape, FailedInputReadLeavesNothingOnLoan) {
    Rng rng(5);
    auto log = std::make_shared<RecordLog>();
    log->fail_at = 2;
    auto r = reshape(recorded(compact_of(iota_ref({3, 4}), rng), log), {12});
    ASSERT_TRUE(r.has_value());
    ReadContext ctx;
    const std::size_t before = loans_now();
    EXPECT_EQ(error_of(r->read_data(Ranges{{0, 12}}.span(), ctx, nullptr)),
              (KindMessage{ErrorKind::CodecError, "recorded failure"}));
    EXPECT_EQ(log->reads.size(), 3u);  // stopped at the failing read
    EXPECT_EQ(loans_now(), before);
}

TEST(ReshapeProperty, ReadsMatchTheDenseReference) { property_check(Op::Reshape, 0x4e5a); }
