/*
 * These tests check the Broadcast storage node. Reading without a destination yields a view in
 * which stretched dims have byte stride 0 and the input is read once at length 1. Reading into a
 * caller's buffer fills every row. Broadcasting to the input's own shape returns the input's
 * result itself. The tests also cover refusals and the order in which they are found, how the
 * input's layout hints change, a chain over InsertDim, and input read errors that leave no loan
 * open. The randomized property checks from shape_ops_steps cover plain broadcasting and
 * broadcasting over InsertDim.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using D = std::vector<double>;

// Takes the shape by value so that call sites can pass braced lists.
Result<Broadcast<ArrayStorageAny>> broadcast(ArrayStorageAny in, DimDyn shape) {
    return Broadcast<ArrayStorageAny>::make(std::move(in), shape.span());
}

}  // namespace

TEST(Broadcast, StretchedDimReadsAsStrideZeroWithoutACopy) {
    auto log = std::make_shared<RecordLog>();
    auto b = broadcast(recorded(plain_of(iota_ref({1, 3})), log), {2, 3});
    ASSERT_TRUE(b.has_value());
    // Only dim 0 goes from length 1 to 2, so only its flag is set.
    EXPECT_EQ(b->broadcast_flags(), (Broadcast<ArrayStorageAny>::Flags{true, false}));
    EXPECT_EQ(dim_dyn(b->shape()), (DimDyn{2, 3}));

    ReadContext ctx;
    auto got = b->read_data(Ranges{{0, 2}, {0, 3}}.span(), ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->strides(), (ByteStrides{0, 8}));
    EXPECT_EQ(doubles(*got, DimDyn{2, 3}.span()), (D{0, 1, 2, 0, 1, 2}));
    ASSERT_EQ(log->reads.size(), 1u);
    // The input is read only over its single row, range [0, 1), even though two output rows are
    // requested.
    EXPECT_EQ(log->reads[0].ranges, (Ranges{{0, 1}, {0, 3}}));
    EXPECT_FALSE(log->reads[0].has_out);

    // Into a caller's buffer both rows are real copies.
    std::vector<double> mem(6, -1);
    // The row stride is 24 bytes, that is, 3 doubles of 8 bytes each.
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{24, 8});
    got = b->read_data(Ranges{{0, 2}, {0, 3}}.span(), ctx, &out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data().data(), reinterpret_cast<std::byte*>(mem.data()));
    EXPECT_EQ(got->strides(), (ByteStrides{24, 8}));
    EXPECT_EQ(mem, (D{0, 1, 2, 0, 1, 2}));
    EXPECT_FALSE(log->reads[1].has_out);  // the input is read without it, then copied
}

TEST(Broadcast, ToItsOwnShapeReturnsTheInputsResult) {
    ArrayStorageAny in = plain_of(iota_ref({2, 3}));
    const auto& plain = dynamic_cast<const Plain&>(in.storage());
    auto b = broadcast(in, {2, 3});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->broadcast_flags(), (Broadcast<ArrayStorageAny>::Flags{false, false}));
    ReadContext ctx;
    auto got = b->read_data(Ranges{{1, 2}, {0, 3}}.span(), ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    // Row 1 of a [2, 3] double array starts 24 bytes in, so the result points into the input's own
    // memory rather than into a copy.
    EXPECT_EQ(got->data().data(), plain.data() + 24);
    EXPECT_EQ(got->strides(), (ByteStrides{24, 8}));
}

TEST(Broadcast, LengthOneStretchesToZero) {
    // A length-1 dim may stretch to length 0, and reading the empty region yields no values.
    auto b = broadcast(plain_of(iota_ref({1, 3})), {0, 3});
    ASSERT_TRUE(b.has_value());
    ReadContext ctx;
    auto got = b->read_data(Ranges{{0, 0}, {0, 3}}.span(), ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(doubles(*got, DimDyn{0, 3}.span()).empty());
}

TEST(Broadcast, ConstructionErrors) {
    struct Case {
        const char* name;
        DimDyn in;
        Dtype dtype;
        DimDyn target;
        std::string message;
    };
    const Dtype f64 = Dtype::scalar(ScalarKind::F64);
    // Within a case, the first dim that fails is reported. In "later dim", dim 0 (1 to 5) is
    // allowed and dim 1 (2 to 1) is refused. The second overflow fits in u64 as an element count
    // of 2^63, but overflows once multiplied by the 2-byte itemsize.
    const Case cases[] = {
        {"length 2 is not stretched", {2}, f64, {3}, "cannot broadcast dim 0 from length 2 to length 3"},
        {"later dim", {1, 2}, f64, {5, 1}, "cannot broadcast dim 1 from length 2 to length 1"},
        {"dim count", {2, 1}, f64, {2}, "broadcast new_shape has 1 dims but array has 2 dims"},
        // The overflow is found before the bad dim 0.
        {"byte size overflows", {2, 1}, f64, {3, uint64_t{1} << 62},
         "shape has overflowed u64 product with itemsize 8: [3, 4611686018427387904]"},
        {"overflow only with the itemsize", {1}, Dtype::scalar(ScalarKind::I16), {uint64_t{1} << 63},
         "shape has overflowed u64 product with itemsize 2: [9223372036854775808]"},
    };
    Rng rng(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayStorageAny in = plain_of(random_ref(c.in, c.dtype, rng));
        EXPECT_EQ(error_of(broadcast(in, c.target)), (KindMessage{ErrorKind::InvalidShapeOperation, c.message}));
        EXPECT_EQ(in.use_count(), 1);  // the constructor let go of its copy
    }
}

TEST(Broadcast, HintsPinStretchedDims) {
    ArrayStorageAny in = hinted(plain_of(iota_ref({1, 4, 1})),
                                hints_of({1, 4, 1}, {true, true, true}, {10, 20, 30}, {2, 0, 1}), ArraySpec::CHEAP_READ);
    auto b = broadcast(in, {5, 4, 1});
    ASSERT_TRUE(b.has_value());
    const ArraySpec spec = b->spec();
    // Only the stretched dim 0 changes: it loses its fixed flag and its weight becomes 65535. Dim
    // 2 stays at length 1, so it keeps its hint. The flag is dropped, while the shared part and
    // the dtype are the input's own.
    EXPECT_EQ(spec.dynamic(), hints_of({1, 4, 1}, {false, true, true}, {65535, 20, 30}, {2, 0, 1}));
    EXPECT_EQ(spec.flags(), 0);
    EXPECT_EQ(spec.shared().get(), in.spec().shared().get());
    EXPECT_EQ(b->dtype(), in.dtype());
}

TEST(Broadcast, OperandBroadcastGoesThroughInsertDim) {
    auto ins = InsertDim::make(plain_of(iota_ref({3})), std::size_t{0});
    ASSERT_TRUE(ins.has_value());
    EXPECT_EQ(dim_dyn(ins->shape()), (DimDyn{1, 3}));
    auto b = Broadcast<InsertDim>::make(std::move(*ins), DimDyn{2, 3}.span());
    ASSERT_TRUE(b.has_value());
    // The names run from the outermost node down to the leaf storage.
    EXPECT_EQ(chain_names(*b), (std::vector<std::string>{"Broadcast", "InsertDim", "Any", "Plain"}));
    ReadContext ctx;
    // Columns [1, 3) of iota [0, 1, 2] give 1 and 2 in each row, and the inserted-then-stretched
    // dim again has stride 0.
    auto got = b->read_data(Ranges{{0, 2}, {1, 3}}.span(), ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->strides(), (ByteStrides{0, 8}));
    EXPECT_EQ(doubles(*got, DimDyn{2, 2}.span()), (D{1, 2, 1, 2}));
}

TEST(Broadcast, InputErrorsPassThroughAndNothingStaysOnLoan) {
    Rng rng(3);
    auto log = std::make_shared<RecordLog>();
    // fail_at = 0 makes the first recorded read fail. Both loop passes, without and with a
    // destination, must return that error and leave the loan count where it was.
    log->fail_at = 0;
    auto b = broadcast(recorded(compact_of(iota_ref({1, 6}), rng), log), {4, 6});
    ASSERT_TRUE(b.has_value());
    ReadContext ctx;
    const std::size_t before = loans_now();
    std::vector<double> mem(24, -1);
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{48, 8});
    for (StridedBuf* o : {static_cast<StridedBuf*>(nullptr), &out}) {
        log->reads.clear();
        EXPECT_EQ(error_of(b->read_data(Ranges{{0, 4}, {0, 6}}.span(), ctx, o)),
                  (KindMessage{ErrorKind::CodecError, "recorded failure"}));
        EXPECT_EQ(loans_now(), before);
    }
    EXPECT_EQ(mem, D(24, -1));  // nothing is copied on an input error
}

// The seeds are fixed so that any failing round repeats exactly.
TEST(BroadcastProperty, ReadsMatchTheDenseReference) { property_check(Op::Broadcast, 0xb40ad); }

TEST(BroadcastProperty, OverInsertDimReadsMatchTheDenseReference) { property_check(Op::BroadcastInsert, 0x5eed); }
