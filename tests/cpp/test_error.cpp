/*
 * Checks that errors, shape checks and the bounded dimension containers report the exact kinds and
 * message texts expected. It covers how Error and ErrorKind format, how VEK_TRY passes errors
 * through Result and Status, the range and overflow checks on shapes, the eight-dimension limit in
 * DimDyn, and DimBitmap insertion and bounds. Panicking paths are observed through panic_text,
 * which returns a panic's message as a string so it can be compared verbatim.
 */
#include <gtest/gtest.h>

#include "dimension.hpp"
#include "error.hpp"
#include "util/bitmap.hpp"
#include "test_support.hpp"

using vek::testing_support::panic_text;

using namespace vek;

namespace {


TEST(Error, DisplayIsMessageAndDebugNamesKindFirst) {
    Error e(ErrorKind::InvalidIndex, "bad \"range\"\n");
    // Display prints the message as it is, while debug() escapes the quotes and the newline and
    // names the kind before the message.
    EXPECT_EQ(fmt::format("{}", e), "bad \"range\"\n");
    EXPECT_EQ(e.debug(), R"(Error { kind: InvalidIndex, message: "bad \"range\"\n" })");
    EXPECT_EQ(fmt::format("{}", ErrorKind::CodecError), "CodecError");
}

TEST(Error, IoPrefixesPlatformText) {
    // ENOENT gives kind Io and a message of "IO error: " followed by the platform's text for that
    // errno.
    Error e = Error::io_errno(ENOENT);
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.message(), "IO error: No such file or directory");
}

TEST(Error, TryPropagatesAndUnwraps) {
    auto inner = [](bool fail) -> Result<int> {
        if (fail) return make_error(ErrorKind::InvalidArgument, "nope");
        return 7;
    };
    // On success VEK_TRY yields the inner value, so 7 + 1 gives 8; on failure it returns the inner
    // error from outer with its message "nope" intact.
    auto outer = [&](bool fail) -> Result<int> { return VEK_TRY(inner(fail)) + 1; };
    auto status = [&](bool fail) -> Status {
        // check_ndim accepts 8 and rejects 9; VEK_TRY also works in a Status-returning lambda and
        // propagates the TooManyDimensions error.
        VEK_TRY(check_ndim(fail ? 9 : 8));
        return {};
    };
    EXPECT_EQ(outer(false).value(), 8);
    EXPECT_EQ(outer(true).error().message(), "nope");
    EXPECT_TRUE(status(false).has_value());
    EXPECT_EQ(status(true).error().kind(), ErrorKind::TooManyDimensions);
}

struct RangeCase {
    std::vector<uint64_t> shape;
    std::vector<Range> ranges;
    const char* message;  // nullptr: accepted
};

TEST(Checks, GetRange) {
    // Row by row: 3 ranges against 2 dims fail on the count; 2..6 passes the end of size 5 in dim
    // 1; 3..2 fails in dim 0 because start exceeds end; the empty ranges 4..4 and 5..5, which sit
    // exactly at each end, are accepted, as is a 0-d shape with no ranges.
    const RangeCase cases[] = {
        {{4, 5}, {{0, 4}, {2, 6}, {0, 1}}, "Index has different number of dimensions 3 than shape 2"},
        {{4, 5}, {{0, 4}, {2, 6}}, "Index range 2..6 out of bounds for shape dimension 1 with size 5"},
        {{4, 5}, {{3, 2}, {0, 9}}, "Index range 3..2 out of bounds for shape dimension 0 with size 4"},
        {{4, 5}, {{4, 4}, {5, 5}}, nullptr},
        {{}, {}, nullptr},
    };
    for (const auto& c : cases) {
        auto r = check_get_range(c.shape, c.ranges);
        if (!c.message) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidIndex);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(Checks, ShapeOverflowIsTestedAtEveryStep) {
    // big is 2^32, so big * big is 2^64, one past the u64 maximum. The trailing 0 would make the
    // full product 0, yet overflow is still reported, which shows each partial product is checked.
    const uint64_t big = 4294967296ull;
    for (auto shape : {std::vector<uint64_t>{big, big}, std::vector<uint64_t>{big, big, 0}}) {
        auto r = check_shape_overflow(shape, 1);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidShapeOperation);
        EXPECT_EQ(r.error().message().substr(0, 48), "shape has overflowed u64 product with itemsize 1");
    }
    EXPECT_EQ(check_shape_overflow(std::vector<uint64_t>{big, big}, 1).error().message(),
              "shape has overflowed u64 product with itemsize 1: [4294967296, 4294967296]");
    // 2^32 * 2 * 2^31 is 2^64, so the itemsize factor alone can push the product over.
    EXPECT_FALSE(check_shape_overflow(std::vector<uint64_t>{big, 2}, 1ull << 31).has_value());
    // 3 * 4 * 8 = 96; an empty shape has product 1, so only the itemsize 2 remains.
    EXPECT_EQ(check_shape_overflow(std::vector<uint64_t>{3, 4}, 8).value(), 96u);
    EXPECT_EQ(check_shape_overflow(std::vector<uint64_t>{}, 2).value(), 2u);
}

TEST(Dims, CountLimits) {
    std::vector<uint64_t> nine(9, 1), eight(8, 2);
    auto r = dim_dyn_checked(nine);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().debug(), R"x(Error { kind: TooManyDimensions, message: "Too many dimensions: 9 (max=8)" })x");
    EXPECT_EQ(dim_dyn_checked(eight)->size(), 8u);
    // The panicking variant gives the same text that dim_dyn_checked returns as an error, while
    // fixed-rank conversion and construction from a function each have their own message.
    EXPECT_EQ(panic_text([&] { dim_dyn(nine); }), "Too many dimensions: 9 (max=8)");
    EXPECT_EQ(panic_text([&] { to_dim<3>(eight); }), "ndim 8 does not match expected 3 for this dimension type");
    EXPECT_EQ(panic_text([] { dim_dyn_from_fn(9, [](size_t i) { return i; }); }), "assertion failed: ndim <= NDIM_MAX");

    DimDyn d = dim_dyn(eight);
    EXPECT_EQ(panic_text([&] { d.push(1); }), "assertion failed: self.len() < Self::CAPACITY");
    EXPECT_EQ(panic_text([&] { d.insert(0, 1); }), "assertion failed: len < self.capacity()");
    EXPECT_EQ(panic_text([&] { (void)DimDyn::from_range(nine); }), "ArrayVec: capacity exceeded in extend/from_iter");
    // Seven of the eight extents leave room for exactly one push.
    DimDyn seven = dim_dyn(std::span<const uint64_t>(eight).first(7));
    seven.push(3);
    EXPECT_EQ(seven.size(), 8u);
}

TEST(Dims, DebugFormAndEquality) {
    EXPECT_EQ(fmt::format("{}", DimDyn{}), "[]");
    EXPECT_EQ(fmt::format("{}", DimDyn{4, 5, 6}), "[4, 5, 6]");
    DimDyn a{1, 2}, b{1, 2, 3};
    EXPECT_NE(a, b);
    b.pop();
    EXPECT_EQ(a, b);
    DimDyn c{1, 3};
    c.insert(1, 9);
    EXPECT_EQ(c, (DimDyn{1, 9, 3}));
    EXPECT_EQ(to_dyn(to_dim<3>(c)), c);
}

TEST(Bitmap, InsertGetSetLimits) {
    // Bit i holds dim i, so {true, false, true} is 0b101; inserting false at 1 shifts bits 1 and
    // up to give 0b1001, and inserting at 4, equal to len, appends bit 4 to give 0b11001.
    auto b = DimBitmap::from_bools({true, false, true});
    b.insert(1, false);
    EXPECT_EQ(b.len(), 4u);
    EXPECT_EQ(b.bits(), 0b1001);
    b.insert(4, true);
    EXPECT_EQ(b.bits(), 0b11001);
    EXPECT_TRUE(DimBitmap::from_bools({false, false, true}).get(2));
    EXPECT_EQ(panic_text([] { (void)DimBitmap::from_bools({true, false, true}).get(3); }),
              "assertion failed: dim < self.len()");
    // Nine dims exceed NDIM_MAX of 8; a bitmap already holding 8 has no room for an insert.
    EXPECT_EQ(panic_text([] { DimBitmap(9); }), "assertion failed: len <= NDIM_MAX");
    EXPECT_EQ(panic_text([] { DimBitmap::from_bools({1, 1, 1, 1, 1, 1, 1, 1, 1}); }),
              "assertion failed: bitmap.len() < NDIM_MAX");
    auto full = DimBitmap(8);
    EXPECT_EQ(panic_text([&] { full.insert(0, true); }), "assertion failed: pos <= self.len() && self.len() < NDIM_MAX");
}

}  // namespace
