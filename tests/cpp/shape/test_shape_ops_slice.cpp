/*
 * Checks Slice, a node that takes a numpy-style start:end:step range from each dim of its input,
 * with steps of at least 1 only. DimSlice::resolve turns an item with optional or negative bounds
 * into absolute start, end and step against a length; SliceSpec::make and Slice::make then check
 * the item count and build the node. On read, unit-step slices shift the request and forward it
 * with the caller's buffer, and cheap stepped inputs come back as strided views. Other stepped
 * slices read, in the case shown, one input box per selected row into the destination. The
 * remaining tests cover block hints, failing reads and a dense-reference property check.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using D = std::vector<double>;

// Builds the spec first, so item errors come from SliceSpec::make; only a valid spec reaches
// Slice::make, which takes the input.
Result<Slice> slice(ArrayStorageAny in, std::vector<DimSlice> items) {
    auto spec = SliceSpec::make(items);
    if (!spec.has_value()) return std::unexpected(std::move(spec).error());
    return Slice::make(std::move(in), *spec);
}

}  // namespace

TEST(Slice, ResolveAgainstALength) {
    struct Case {
        const char* name;
        DimSlice item;
        uint64_t length;
        ResolvedSlice want;  // unused with an error
        std::string error;
    };
    // Negative bounds add the length: start -2 of 5 is 3, and end -1 is 4. Start is checked before
    // end, end before order, and start before step. For length UINT64_MAX, start INT64_MIN
    // resolves to UINT64_MAX - 2^63 = 2^63 - 1.
    const Case cases[] = {
        {"negative start", {-2, {}, 1}, 5, {3, 5, 1}, ""},
        {"start at the end", {5, {}, 1}, 5, {5, 5, 1}, ""},
        {"all absent", {{}, {}, 2}, 5, {0, 5, 2}, ""},
        {"negative end", {1, -1, 1}, 5, {1, 4, 1}, ""},
        {"start -n", {-5, 3, 1}, 5, {0, 3, 1}, ""},
        {"start below", {-6, {}, 1}, 5, {}, "slice start -6 is out of bounds for dim with size 5"},
        {"start above", {6, {}, 1}, 5, {}, "slice start 6 is out of bounds for dim with size 5"},
        {"end above", {0, 7, 1}, 5, {}, "slice end 7 is out of bounds for dim with size 5"},
        {"end below", {0, -9, 1}, 5, {}, "slice end -9 is out of bounds for dim with size 5"},
        {"start after end", {4, 2, 1}, 5, {}, "slice start 4 must be <= end 2"},
        {"normalised order", {-1, -3, 1}, 5, {}, "slice start 4 must be <= end 2"},
        {"step 0", {{}, {}, 0}, 5, {}, "slice step 0 is not supported (must be >= 1)"},
        {"step -1", {{}, {}, -1}, 5, {}, "slice step -1 is not supported (must be >= 1)"},
        {"start checked before step", {-6, {}, 0}, 5, {}, "slice start -6 is out of bounds for dim with size 5"},
        {"end checked before order", {4, 9, 1}, 5, {}, "slice end 9 is out of bounds for dim with size 5"},
        {"extreme start", {INT64_MIN, {}, 1}, 5, {}, "slice start -9223372036854775808 is out of bounds for dim with size 5"},
        {"extreme start, huge length", {INT64_MIN, {}, 1}, UINT64_MAX, {(uint64_t{1} << 63) - 1, UINT64_MAX, 1}, ""},
        {"huge length", {-1, {}, 1}, UINT64_MAX, {UINT64_MAX - 1, UINT64_MAX, 1}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.item.resolve(c.length);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, c.want);
        } else {
            EXPECT_EQ(error_of(r), (KindMessage{ErrorKind::InvalidIndex, c.error}));
        }
    }
}

TEST(Slice, ConstructionShapesAndErrors) {
    struct Case {
        const char* name;
        DimDyn in;
        std::vector<DimSlice> items;
        DimDyn shape;
        KindMessage error;
    };
    // The output length is the number of positions start, start + step and so on below end: 1:8:3
    // keeps 1, 4, 7, while 1:7:3 keeps 1, 4. A start equal to the length gives length 0.
    const Case cases[] = {
        {"1:8:3 of 8", {8}, {{1, 8, 3}}, {3}, {}},
        {"1:7:3 of 8", {8}, {{1, 7, 3}}, {2}, {}},
        {"5: of 5", {5}, {{5, {}, 1}}, {0}, {}},
        {"0-dim", {}, {}, {}, {}},
        {"too few items", {2, 3}, {{}}, {}, {ErrorKind::InvalidIndex, "slice has 1 items but array has 2 dims"}},
        {"too many items", {2}, {{}, {}, {}}, {}, {ErrorKind::InvalidIndex, "slice has 3 items but array has 1 dims"}},
        {"first failing dim", {4, 4}, {{0, 9, 1}, {{}, {}, 0}}, {}, {ErrorKind::InvalidIndex, "slice end 9 is out of bounds for dim with size 4"}},
        {"nine items", {2}, std::vector<DimSlice>(9), {}, {ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayStorageAny in = plain_of(iota_ref(c.in));
        auto s = slice(in, c.items);
        // An empty message in the expected pair marks a case that must succeed.
        if (c.error.second.empty()) {
            ASSERT_TRUE(s.has_value()) << s.error().message();
            EXPECT_EQ(dim_dyn(s->shape()), c.shape);
        } else {
            EXPECT_EQ(error_of(s), c.error);
            // A refused slice leaves the test's handle as the input's only owner.
            EXPECT_EQ(in.use_count(), 1);
        }
    }
}

TEST(Slice, SelectsEveryStepthPosition) {
    auto s = slice(plain_of(iota_ref({8})), {{1, 8, 3}});
    ASSERT_TRUE(s.has_value());
    ReadContext ctx;
    auto got = s->read_data(Ranges{{0, 3}}.span(), ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    // Positions 0..2 of the 1:8:3 slice are inputs 1, 4 and 7, whose iota values are the same
    // numbers.
    EXPECT_EQ(doubles(*got, DimDyn{3}.span()), (D{1, 4, 7}));
}

TEST(Slice, UnitStepsForwardTheShiftedRequest) {
    auto log = std::make_shared<RecordLog>();
    ArrayStorageAny in = plain_of(iota_ref({4, 5}));
    // The plain input's own memory, used to show that the result is a view into it.
    const auto* base = dynamic_cast<const Plain&>(in.storage()).data();
    // Rows [1, 4) and columns from -3 to the end of 5, which is [2, 5), all with step 1.
    auto s = slice(recorded(in, log), {{1, 4, 1}, {-3, {}, 1}});
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->all_steps_one());
    ReadContext ctx;
    auto got = s->read_data(Ranges{{1, 3}, {0, 2}}.span(), ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    // The request is shifted by each dim's start: rows 1..3 plus 1 and columns 0..2 plus 2.
    EXPECT_EQ(log->reads.back().ranges, (Ranges{{2, 4}, {2, 4}}));
    EXPECT_EQ(got->form(), StridedBuf::Form::View);
    // Element (2, 2) of a 5-column double array lies 12 elements, or 96 bytes, past the base.
    EXPECT_EQ(got->data().data(), base + (2 * 5 + 2) * 8);
    EXPECT_EQ(got->strides(), (ByteStrides{40, 8}));

    std::vector<double> mem(4, -1);
    // A column-major 2 by 2 destination: output (i, j) goes to mem[i + 2j].
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{8, 16});
    got = s->read_data(Ranges{{1, 3}, {0, 2}}.span(), ctx, &out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(log->reads.back().out_data, reinterpret_cast<std::byte*>(mem.data()));
    EXPECT_EQ(log->reads.back().out_strides, (ByteStrides{8, 16}));
    // Input (r, c) holds 5r + c, so output (0, 0) is (2, 2) = 12, (1, 0) is 17, (0, 1) is 13 and
    // (1, 1) is 18.
    EXPECT_EQ(mem, (D{12, 17, 13, 18}));
}

TEST(Slice, SteppedSliceOfACheapInputIsAView) {
    for (bool scalar : {false, true}) {
        SCOPED_TRACE(scalar ? "Scalar" : "Plain");
        auto log = std::make_shared<RecordLog>();
        ArrayStorageAny in = plain_of(iota_ref({5, 8}));
        if (scalar) {
            auto sc = Scalar<double>::make(DimDyn{5, 8}.span(), {}, 7.0);
            ASSERT_TRUE(sc.has_value());
            in = ArrayStorageAny::make(std::move(*sc));
        }
        auto s = slice(recorded(in, log), {{{}, {}, 2}, {1, 8, 3}});  // rows 0, 2, 4; columns 1, 4, 7
        ASSERT_TRUE(s.has_value());
        ReadContext ctx;
        auto got = s->read_data(Ranges{{1, 3}, {1, 3}}.span(), ctx, nullptr);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(log->reads.size(), 1u);
        // Output rows [1, 3) are input rows 2 and 4, and output columns [1, 3) are input columns 4
        // and 7. One read therefore covers [2, 5) by [4, 8), and the view skips the rows and
        // columns in between.
        EXPECT_EQ(log->reads[0].ranges, (Ranges{{2, 5}, {4, 8}}));
        EXPECT_EQ(got->form(), StridedBuf::Form::View);
        if (scalar) {
            // A scalar input has zero strides, and they stay zero after stepping.
            EXPECT_EQ(got->strides(), (ByteStrides{0, 0}));
            EXPECT_EQ(doubles(*got, DimDyn{2, 2}.span()), (D{7, 7, 7, 7}));
        } else {
            EXPECT_EQ(got->data().data(), dynamic_cast<const Plain&>(in.storage()).data() + (2 * 8 + 4) * 8);
            // Strides grow by the steps: 2 rows of 8 doubles is 128 bytes and 3 columns is 24. The
            // values are 8r + c at (2, 4), (2, 7), (4, 4) and (4, 7).
            EXPECT_EQ(got->strides(), (ByteStrides{128, 24}));
            EXPECT_EQ(doubles(*got, DimDyn{2, 2}.span()), (D{20, 23, 36, 39}));
        }
    }
}

TEST(Slice, SteppedSliceOtherwiseReadsEachStepPositionIntoTheDestination) {
    Rng rng(11);
    const Ref r = iota_ref({5, 8});
    struct Case {
        const char* name;
        bool compact;
        bool with_out;
    };
    for (const Case& c : {Case{"compact input", true, false}, Case{"caller's buffer", false, true},
                          Case{"compact into caller's buffer", true, true}}) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<RecordLog>();
        // Rows take step 2 and columns take 1:7 with step 1.
        auto s = slice(recorded(c.compact ? compact_of(r, rng) : plain_of(r), log), {{{}, {}, 2}, {1, 7, 1}});
        ASSERT_TRUE(s.has_value());
        ReadContext ctx;
        std::vector<double> mem(2 * 6, -1);
        StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{8, 16});
        auto got = s->read_data(Ranges{{1, 3}, {0, 6}}.span(), ctx, c.with_out ? &out : nullptr);
        ASSERT_TRUE(got.has_value());
        // Output rows 1 and 2 are input rows 2 and 4, and columns [0, 6) are input columns 1..6,
        // so the values run 8r + c from 17 to 22 and from 33 to 38.
        EXPECT_EQ(doubles(*got, DimDyn{2, 6}.span()), (D{17, 18, 19, 20, 21, 22, 33, 34, 35, 36, 37, 38}));
        ASSERT_EQ(log->reads.size(), 2u);  // one per selected row, each covering the unit-step dim
        EXPECT_EQ(log->reads[0].ranges, (Ranges{{2, 3}, {1, 7}}));
        EXPECT_EQ(log->reads[1].ranges, (Ranges{{4, 5}, {1, 7}}));
        EXPECT_TRUE(log->reads[1].has_out);
        // The second row's read starts one output row stride after the first, so each row lands in
        // its own row of the result.
        EXPECT_EQ(log->reads[1].out_data - log->reads[0].out_data, got->strides()[0]);
        if (c.with_out) { EXPECT_EQ(got->data().data(), reinterpret_cast<std::byte*>(mem.data())); }

        log->reads.clear();
        // An empty row range reads nothing, with or without a buffer.
        auto empty = s->read_data(Ranges{{1, 1}, {0, 6}}.span(), ctx, c.with_out ? &out : nullptr);
        ASSERT_TRUE(empty.has_value());
        EXPECT_TRUE(log->reads.empty());
    }
}

TEST(Slice, BlockHintShrinksWithTheDim) {
    ArrayStorageAny in = hinted(plain_of(iota_ref({10, 10, 10, 10})),
                                hints_of({4, 4, 4, 4}, {true, false, true, false}, {1, 2, 3, 4}, {3, 2, 1, 0}),
                                ArraySpec::CHEAP_READ);
    // Unchanged, shrunk below the hint, empty, and shorter but still above the hint.
    auto s = slice(in, {{}, {0, 2, 1}, {3, 3, 1}, {{}, {}, 2}});
    ASSERT_TRUE(s.has_value());
    // Hint 4 stays on the untouched dim and on the step-2 dim of length 5, drops to 2 on the
    // length-2 dim, and drops to 1, not 0, on the empty dim. The other hint fields and the order
    // are unchanged, and the flags are cleared.
    EXPECT_EQ(s->spec().dynamic(), hints_of({4, 2, 1, 4}, {true, false, true, false}, {1, 2, 3, 4}, {3, 2, 1, 0}));
    EXPECT_EQ(s->spec().flags(), 0);
}

TEST(Slice, FailedSteppedReadLeavesNothingOnLoan) {
    Rng rng(2);
    auto log = std::make_shared<RecordLog>();
    // fail_at 1 fails the second logged read. Rows 0, 2 and 4 would need three reads, so the slice
    // stops after one row.
    log->fail_at = 1;
    auto s = slice(recorded(compact_of(iota_ref({6, 4}), rng), log), {{{}, {}, 2}, {}});
    ASSERT_TRUE(s.has_value());
    ReadContext ctx;
    const std::size_t before = loans_now();
    EXPECT_EQ(error_of(s->read_data(Ranges{{0, 3}, {0, 4}}.span(), ctx, nullptr)),
              (KindMessage{ErrorKind::CodecError, "recorded failure"}));
    EXPECT_EQ(log->reads.size(), 2u);
    // Buffers pooled for the row already read must be returned after the error.
    EXPECT_EQ(loans_now(), before);
}

// Reads of random slices must match the dense reference used by the shared property helper for
// Op::Slice.
TEST(SliceProperty, ReadsMatchTheDenseReference) { property_check(Op::Slice, 0x511ce); }
