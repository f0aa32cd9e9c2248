/*
 * Tests the helpers under the shape ops one by one, on small hand-built shapes and byte strides:
 * request checks, walking positions, row-major element strides, sub-views and byte offsets, and
 * copying regions that may overlap. Each test calls a free function directly. It then checks
 * either the returned Status (error kind and exact message) or the bytes left in a plain vector of
 * doubles. The copy test also checks that the ReadContext pool has nothing on loan afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/shape_ops/frame.hpp"

using namespace vek;
using namespace vek::shape_ops;

namespace {

// Element type for copy_region; each element is 8 bytes, matching the doubles in the test vectors.
const Dtype& F64 = Dtype::scalar(ScalarKind::F64);

// Views a double vector as writable bytes, eight per element, so 12 doubles give a 96-byte span.
std::span<std::byte> bytes_of(std::vector<double>& v) {
    return {reinterpret_cast<std::byte*>(v.data()), v.size() * sizeof(double)};
}

}  // namespace

// The cases fix the order of the checks. The first case has both a wrong range count and a bad
// buffer, and it reports the count. The second has a reversed range and a bad buffer, and it
// reports the range.
TEST(ShapeFrame, RequestChecksRunCountThenRangesThenBuffer) {
    const DimDyn shape{3, 4};
    std::vector<double> mem(12);
    // One stride for a two-dimensional shape, so this buffer fails the buffer check wherever that
    // check is reached.
    StridedBuf bad_ndim = StridedBuf::slice(bytes_of(mem), ByteStrides{8});
    // The strides fit (a row is 4 doubles, 32 bytes), so only being a read-only view can fail.
    StridedBuf read_only = StridedBuf::view(bytes_of(mem), ByteStrides{32, 8});
    struct Case {
        const char* name;
        Ranges ranges;
        const StridedBuf* out;
        ErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {"count before ranges", Ranges{{0, 9}}, &bad_ndim, ErrorKind::InvalidIndex,
         "Index has different number of dimensions 1 than shape 2"},
        {"range before buffer", Ranges{{0, 3}, {3, 2}}, &bad_ndim, ErrorKind::InvalidIndex,
         "Index range 3..2 out of bounds for shape dimension 1 with size 4"},
        {"end past length", Ranges{{0, 4}, {0, 4}}, nullptr, ErrorKind::InvalidIndex,
         "Index range 0..4 out of bounds for shape dimension 0 with size 3"},
        {"buffer ndim", Ranges{{0, 3}, {4, 4}}, &bad_ndim, ErrorKind::InvalidArgument,
         "out buffer has 1 strides but array has 2 dimensions"},
        {"read-only buffer", Ranges{{3, 3}, {0, 4}}, &read_only, ErrorKind::InvalidArgument,
         "out buffer must be a writable destination, not a read-only view"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status s = check_request(shape.span(), c.ranges.span(), c.out);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), c.kind);
        EXPECT_EQ(s.error().message(), c.message);
    }
    // Empty ranges that sit exactly at the end of each dimension (3..3, 4..4) are in bounds, and a
    // null destination is accepted.
    EXPECT_TRUE(check_request(shape.span(), Ranges{{3, 3}, {4, 4}}.span(), nullptr).has_value());
    // A zero-dimensional shape with no ranges is a valid request.
    EXPECT_TRUE(check_request(std::span<const uint64_t>{}, std::span<const Range>{}, nullptr).has_value());
}

// Only the flagged dimensions advance, and the last walked dimension changes fastest. The unwalked
// middle dimension stays at 0. Here that gives 2 x 3 = 6 positions.
TEST(ShapeFrame, WalkVisitsWalkedDimsRowMajorAndStopsAtTheFirstError) {
    const DimDyn extents{2, 5, 3};
    const bool walked[] = {true, false, true};
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    Status s = walk_positions(extents.span(), walked, [&](const DimDyn& p) -> Status {
        EXPECT_EQ(p[1], 0u);
        seen.emplace_back(p[0], p[2]);
        return {};
    });
    ASSERT_TRUE(s.has_value());
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(seen, want);

    int calls = 0;
    s = walk_positions(extents.span(), walked, [&](const DimDyn&) -> Status {
        // The walk returns the callback's first error as it is and makes no further calls.
        if (++calls == 2) return std::unexpected(Error(ErrorKind::Io, "stop"));
        return {};
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "stop");
    EXPECT_EQ(calls, 2);

    calls = 0;
    const DimDyn empty{2, 0};
    const bool both[] = {true, true};
    // A walked dimension of extent 0 means no positions at all, so the callback is never called.
    EXPECT_TRUE(walk_positions(empty.span(), both, [&](const DimDyn&) -> Status { return ++calls, Status{}; }));
    EXPECT_EQ(calls, 0);
    // With no dimensions there is exactly one position, the empty one.
    EXPECT_TRUE(walk_positions(std::span<const uint64_t>{}, std::span<const bool>{}, [&](const DimDyn& p) -> Status {
        EXPECT_EQ(p.size(), 0u);
        ++calls;
        return {};
    }));
    EXPECT_EQ(calls, 1);
}

TEST(ShapeFrame, ElementStridesAreRowMajor) {
    // Each stride is the product of the later extents: for {2, 3, 4} that is 3*4 = 12, then 4,
    // then 1.
    EXPECT_EQ(element_strides(DimDyn{2, 3, 4}.span()), (DimDyn{12, 4, 1}));
    EXPECT_EQ(element_strides(DimDyn{5}.span()), (DimDyn{1}));
    EXPECT_EQ(element_strides(DimDyn{}.span()), (DimDyn{}));
    // A leading zero extent does not affect the strides, because only the later extents enter each
    // product.
    EXPECT_EQ(element_strides(DimDyn{0, 3}.span()), (DimDyn{3, 1}));
}

TEST(ShapeFrame, SubViewStaysInsideItsBuffer) {
    std::vector<double> mem(6);
    StridedBuf dst = StridedBuf::slice(bytes_of(mem), ByteStrides{24, 8});
    // The 48-byte buffer cut at offset 16 keeps the remaining 32 bytes and stays writable.
    StridedBuf v = sub_view(dst, 16, ByteStrides{8});
    EXPECT_EQ(v.data().data(), bytes_of(mem).data() + 16);
    EXPECT_EQ(v.data().size(), 32u);
    EXPECT_FALSE(v.is_read_only());
    // An offset equal to the buffer length is allowed and gives an empty view. One byte past the
    // end, or a negative offset, panics.
    EXPECT_EQ(sub_view(dst, 48, ByteStrides{}).data().size(), 0u);
    EXPECT_THROW(sub_view(dst, 49, ByteStrides{}), Panic);
    EXPECT_THROW(sub_view(dst, -8, ByteStrides{}), Panic);
    // 2*24 + 1*8 = 56 bytes.
    EXPECT_EQ(byte_offset(DimDyn{2, 1}.span(), ByteStrides{24, 8}.span()), 56);
}

TEST(ShapeFrame, CopyIntoOverlappingMemoryGoesThroughATemporary) {
    // A shifted window copied onto itself: an element-by-element forward copy would smear
    // element 0 over the whole row.
    std::vector<double> mem = {0, 1, 2, 3, 4};
    ReadContext ctx;
    std::span<const std::byte> all = bytes_of(mem);
    // Five 8-byte elements at stride 8 cover all 40 bytes, so they overlap the whole span.
    ASSERT_TRUE(region_overlaps(all.data(), DimDyn{5}.span(), ByteStrides{8}.span(), 8, all));
    EXPECT_FALSE(region_overlaps(all.data(), DimDyn{0}.span(), ByteStrides{8}.span(), 8, all));
    // Two elements cover bytes 0..16, which end where subspan(16) starts, so they do not overlap
    // it.
    EXPECT_FALSE(region_overlaps(all.data(), DimDyn{2}.span(), ByteStrides{8}.span(), 8, all.subspan(16)));
    StridedBuf shifted = StridedBuf::slice(bytes_of(mem).subspan(8), ByteStrides{8});
    // The source is the first four elements and the destination is the same memory shifted by one
    // element. The expected result {0,0,1,2,3} shows that every source value was read before it
    // was overwritten.
    copy_region(shifted, all.first(32), ByteStrides{8}.span(), DimDyn{4}.span(), F64, ctx);
    EXPECT_EQ(mem, (std::vector<double>{0, 0, 1, 2, 3}));
#if VEK_COUNT_LOANS
    // The temporary used for the overlapping copy is back in the pool.
    EXPECT_EQ(ctx.pool.loans(), 0u);
#endif
}
