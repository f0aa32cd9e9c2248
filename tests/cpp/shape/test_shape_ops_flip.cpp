/*
 * Tests the Flip shape operation, which reverses an array along a chosen set of dims. The tests
 * check the values it reads, that it reads the mirrored region from its input once per request,
 * and how it handles zero-dim inputs. They also cover rejection of duplicate or out-of-range dims,
 * output buffers that alias the input's memory, and input read failures, which must leave the
 * output untouched. A seeded property check compares reads against a dense reference.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using D = std::vector<double>;

// [[1, 2, 3], [4, 5, 6]]
Ref one_to_six() {
    // Each element takes 8 bytes, so element k is at byte offset k*8; this overwrites the iota
    // values with 1..6 as doubles in row-major order.
    Ref r = iota_ref({2, 3});
    for (std::size_t k = 0; k < 6; ++k) {
        const double v = static_cast<double>(k + 1);
        std::memcpy(r.bytes.data() + k * 8, &v, 8);
    }
    return r;
}

}  // namespace

TEST(Flip, ReversesTheChosenDims) {
    struct Case {
        Sizes dims;
        D values;
    };
    // The order of the listed dims does not matter: {1, 0} reverses everything. An empty list
    // leaves the order unchanged but still yields a flip.
    const Case cases[] = {
        {{0}, {4, 5, 6, 1, 2, 3}},
        {{1}, {3, 2, 1, 6, 5, 4}},
        {{1, 0}, {6, 5, 4, 3, 2, 1}},
        {{}, {1, 2, 3, 4, 5, 6}},
    };
    ReadContext ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(list(c.dims));
        ArrayStorageAny in = plain_of(one_to_six());
        auto f = Flip::make(in, c.dims);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(dim_dyn(f->shape()), (DimDyn{2, 3}));
        // The flip shares its input's dynamic spec object itself rather than holding an equal
        // copy, so the addresses match.
        EXPECT_EQ(&f->spec().dynamic(), &in.spec().dynamic());
        auto got = f->read_data(Ranges{{0, 2}, {0, 3}}.span(), ctx, nullptr);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->form(), StridedBuf::Form::Pooled);  // always a copy
        EXPECT_EQ(doubles(*got, DimDyn{2, 3}.span()), c.values);
    }
}

TEST(Flip, ReadsTheMirroredRegionOnce) {
    auto log = std::make_shared<RecordLog>();
    const Sizes dims = {0};
    auto f = Flip::make(recorded(plain_of(iota_ref({5})), log), dims);
    ASSERT_TRUE(f.has_value());
    ReadContext ctx;
    // Along a length-5 dim, request [1, 3) mirrors to [5-3, 5-1) = [2, 4). The iota values 2 and 3
    // then come back reversed as 3, 2.
    auto got = f->read_data(Ranges{{1, 3}}.span(), ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(log->reads.size(), 1u);
    EXPECT_EQ(log->reads[0].ranges, (Ranges{{2, 4}}));
    EXPECT_FALSE(log->reads[0].has_out);
    EXPECT_EQ(doubles(*got, DimDyn{1 * 2}.span()), (D{3, 2}));

    // An empty request still reads the (empty) mirrored region, then copies nothing.
    std::vector<double> mem(1, -1);
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{8});
    // The empty request [5, 5) mirrors to [0, 0). The result still points at the caller's buffer,
    // and the -1 sentinel proves nothing was written.
    got = f->read_data(Ranges{{5, 5}}.span(), ctx, &out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data().data(), reinterpret_cast<std::byte*>(mem.data()));
    ASSERT_EQ(log->reads.size(), 2u);
    EXPECT_EQ(log->reads[1].ranges, (Ranges{{0, 0}}));
    EXPECT_EQ(mem, D{-1});
}

TEST(Flip, ZeroDimInputReadsItsElement) {
    // A zero-dim input takes no flip dims and an empty range list, and yields its single iota
    // element, 0.
    auto f = Flip::make(plain_of(iota_ref({})), Sizes{});
    ASSERT_TRUE(f.has_value());
    ReadContext ctx;
    auto got = f->read_data(std::span<const Range>{}, ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(doubles(*got, DimDyn{}.span()), D{0});
}

TEST(Flip, ConstructionErrors) {
    struct Case {
        Sizes dims;
        std::string message;
    };
    // Dims are checked in order, so the out-of-bounds 2 in {2, 0, 0} is reported before the later
    // duplicate 0.
    const Case cases[] = {
        {{0, 0}, "duplicate dim 0 in flip"},
        {{2}, "flip dim 2 is out of bounds for array with ndim 2"},
        {{2, 0, 0}, "flip dim 2 is out of bounds for array with ndim 2"},
        {{1, 0, 1}, "duplicate dim 1 in flip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(list(c.dims));
        ArrayStorageAny in = plain_of(iota_ref({2, 3}));
        EXPECT_EQ(error_of(Flip::make(in, c.dims)), (KindMessage{ErrorKind::InvalidShapeOperation, c.message}));
        // A failed make leaves no extra reference to the input behind.
        EXPECT_EQ(in.use_count(), 1);
    }
}

TEST(Flip, FlippingAnArrayIntoItsOwnMemoryKeepsEveryElement) {
    // The caller's buffer is the input's own memory: reversed elements must not overwrite
    // ones not yet read.
    const Ref r = iota_ref({3, 4});
    auto mem = std::make_shared<std::vector<double>>(values_of(r));
    const U64s strides = {32, 8};
    auto plain = Plain::make(mem, reinterpret_cast<const std::byte*>(mem->data()), r.shape.span(), strides, r.dtype, {});
    ASSERT_TRUE(plain.has_value());
    const Sizes both = {0, 1};
    auto f = Flip::make(ArrayStorageAny::make(std::move(*plain)), both);
    ASSERT_TRUE(f.has_value());
    ReadContext ctx;
    // The output uses the input's own memory and its strides, 32 bytes per row of four doubles. A
    // full reversal must still turn 0..11 into 11..0.
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(*mem)), ByteStrides{32, 8});
    auto got = f->read_data(Ranges{{0, 3}, {0, 4}}.span(), ctx, &out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*mem, (D{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
#if VEK_COUNT_LOANS
    // When loan counting is compiled in, no pool loans remain after the read.
    EXPECT_EQ(ctx.pool.loans(), 0u);
#endif
}

TEST(Flip, FailedInputReadWritesNothing) {
    Rng rng(4);
    auto log = std::make_shared<RecordLog>();
    // Index 0 makes the first recorded input read fail.
    log->fail_at = 0;
    auto f = Flip::make(recorded(compact_of(iota_ref({4, 4}), rng), log), Sizes{1});
    ASSERT_TRUE(f.has_value());
    ReadContext ctx;
    const std::size_t before = loans_now();
    std::vector<double> mem(16, -1);
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{32, 8});
    EXPECT_EQ(error_of(f->read_data(Ranges{{0, 4}, {0, 4}}.span(), ctx, &out)),
              (KindMessage{ErrorKind::CodecError, "recorded failure"}));
    // On failure the sentinel values stay intact, and every loan taken during the read is
    // returned.
    EXPECT_EQ(mem, D(16, -1));
    EXPECT_EQ(loans_now(), before);
}

// Uses a fixed seed so that failures can be reproduced.
TEST(FlipProperty, ReadsMatchTheDenseReference) { property_check(Op::Flip, 0xf11b); }
