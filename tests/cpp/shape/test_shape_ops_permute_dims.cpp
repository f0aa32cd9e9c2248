/*
 * Tests PermuteDims. Output dim i is input dim dims[i], and reads pass through to the input with
 * the ranges put back in input order. A result read from the input has its strides permuted, with
 * no copy. A caller's buffer goes to the input with its strides put in input order, so the input
 * writes straight into it. The tests also cover construction errors, permuted hints, range errors
 * reported by the input, and a random property check.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

TEST(PermuteDims, ReorderedStridesWithoutACopy) {
    auto log = std::make_shared<RecordLog>();
    ArrayStorageAny in = recorded(plain_of(iota_ref({2, 3, 4})), log);
    // {2, 0, 1} on [2, 3, 4] gives shape [4, 2, 3]. The inverse maps each input dim to its output
    // position: input dim 0 is at output 1, dim 1 at 2, dim 2 at 0.
    const Sizes dims = {2, 0, 1};
    auto p = PermuteDims::make(in, dims);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(dim_dyn(p->shape()), (DimDyn{4, 2, 3}));
    EXPECT_EQ(p->inverse(), (DimIndices{1, 2, 0}));

    ReadContext ctx;
    auto direct = in.read_data(Ranges{{0, 2}, {0, 3}, {0, 4}}.span(), ctx, nullptr);
    ASSERT_TRUE(direct.has_value());
    const ByteStrides& s = direct->strides();
    auto got = p->read_data(Ranges{{0, 4}, {0, 2}, {0, 3}}.span(), ctx, nullptr);
    ASSERT_TRUE(got.has_value());
    // Same data pointer as a direct read of the input, so nothing was copied.
    EXPECT_EQ(got->data().data(), direct->data().data());
    EXPECT_EQ(got->strides(), (ByteStrides{s[2], s[0], s[1]}));

    // A caller's buffer in the view's order: the input writes into it with permuted strides.
    std::vector<double> mem(3 * 2 * 1, -1);
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{48, 24, 8});
    // Output dim 0 is input dim 2, so the request 3..4 there becomes the input's last range.
    got = p->read_data(Ranges{{3, 4}, {0, 2}, {0, 3}}.span(), ctx, &out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data().data(), reinterpret_cast<std::byte*>(mem.data()));
    EXPECT_EQ(log->reads.back().ranges, (Ranges{{0, 2}, {0, 3}, {3, 4}}));
    // The caller's strides, ordered for the output, are put back in input order: {24, 8, 48}.
    EXPECT_EQ(log->reads.back().out_strides, (ByteStrides{24, 8, 48}));
    // Input (i, j, 3) holds 12i + 4j + 3. Stored at index 3i + j, that gives 3, 7, 11, 15, 19, 23.
    EXPECT_EQ(mem, (std::vector<double>{3, 7, 11, 15, 19, 23}));
}

TEST(PermuteDims, ConstructionErrors) {
    struct Case {
        Sizes dims;
        std::string message;
    };
    // A length mismatch is reported first. In {1, 1, 7} the duplicate at the second entry is
    // reported, not the out-of-bounds 7.
    const Case cases[] = {
        {{0, 1}, "dims length 2 does not match array ndim 3"},
        {{0, 3, 1}, "dim 3 out of bounds for array of ndim 3"},
        {{1, 1, 0}, "duplicate dim 1 in dims [1, 1, 0]"},
        {{1, 1, 7}, "duplicate dim 1 in dims [1, 1, 7]"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8}, "dims length 9 does not match array ndim 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(list(c.dims));
        ArrayStorageAny in = plain_of(iota_ref({2, 3, 4}));
        EXPECT_EQ(error_of(PermuteDims::make(in, c.dims)), (KindMessage{ErrorKind::InvalidShapeOperation, c.message}));
        EXPECT_EQ(in.use_count(), 1);
    }
}

TEST(PermuteDims, HintsFollowThePermutation) {
    ArrayStorageAny in = hinted(plain_of(iota_ref({2, 3, 4})),
                                hints_of({1, 2, 3}, {true, false, false}, {4, 5, 6}, {0, 1, 2}), ArraySpec::CHEAP_READ);
    const Sizes dims = {2, 0, 1};
    auto p = PermuteDims::make(in, dims);
    ASSERT_TRUE(p.has_value());
    // Each hint entry moves with its dim. Each read-order entry is replaced by that dim's output
    // position, so {0, 1, 2} becomes {1, 2, 0}.
    EXPECT_EQ(p->spec().dynamic(), hints_of({3, 1, 2}, {false, true, false}, {6, 4, 5}, {1, 2, 0}));
    // PermuteDims passes on no flags, not even CHEAP_READ.
    EXPECT_EQ(p->spec().flags(), 0);
}

TEST(PermuteDims, RangeBeyondADimIsReportedByTheInput) {
    const Sizes dims = {2, 0, 1};
    auto p = PermuteDims::make(plain_of(iota_ref({2, 3, 4})), dims);
    ASSERT_TRUE(p.has_value());
    ReadContext ctx;
    // Output dim 0 is input dim 2, of size 4, so the error names dim 2.
    EXPECT_EQ(error_of(p->read_data(Ranges{{0, 5}, {0, 2}, {0, 3}}.span(), ctx, nullptr)),
              (KindMessage{ErrorKind::InvalidIndex, "Index range 0..5 out of bounds for shape dimension 2 with size 4"}));
}

// Random PermuteDims reads checked against a dense reference, with a fixed seed.
TEST(PermuteDimsProperty, ReadsMatchTheDenseReference) { property_check(Op::PermuteDims, 0x9e57); }
