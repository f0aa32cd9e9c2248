/*
 * Exercises the Plain storage, which wraps caller-owned memory described by a shape, byte strides
 * and dtype, and holds a KeepAlive reference that must be released exactly once. Construction
 * tests check the memory order derived from the strides, the block shape and the rejected inputs.
 * Reading tests check zero-copy views, the order of request checks, copies into destinations of
 * any layout, and copies where the destination overlaps the source. FakeOwner counts releases, so
 * each test can see when the reference is dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <vector>

#include "codec/read_context.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"

using namespace vek;

namespace {

using U64s = std::vector<uint64_t>;
using I64s = std::vector<int64_t>;

// Builds a Ranges from a brace list of begin..end pairs, so each case's region fits on one line.
Ranges rs(std::initializer_list<Range> r) { return Ranges(r); }
// Turns ByteStrides into a plain vector so EXPECT_EQ can compare and print it.
I64s vec(const ByteStrides& s) { return I64s(s.begin(), s.end()); }
// Every Plain in this file except the block-shape test uses 8-byte doubles, so the byte offsets
// below are multiples of 8.
const Dtype& F64 = Dtype::scalar(ScalarKind::F64);

// A stand-in for the Python layer's reference: counts its releases.
struct FakeOwner {
    // Atomic because release is a noexcept callback that a handle may run from wherever it is
    // destroyed.
    std::atomic<int> releases{0};
    static void release(void* self) noexcept { static_cast<FakeOwner*>(self)->releases.fetch_add(1); }
    // The owner must outlive every handle built from this reference, because release writes into
    // it.
    KeepAlive ref() { return KeepAlive(this, &FakeOwner::release); }
};

// Plain takes raw bytes, so the double vector is viewed as std::byte without copying.
const std::byte* ptr(const std::vector<double>& v) { return reinterpret_cast<const std::byte*>(v.data()); }

// With value equal to index, a read-back value tells which element, and so which byte offset, was
// read.
std::vector<double> iota(std::size_t n) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 0.0);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// construction

TEST(Plain, MemoryOrderFollowsTheStrides) {
    struct Case {
        const char* name;
        U64s shape;
        U64s strides;
        DimOrder order;
    };
    // An order lists dims from the largest stride to the smallest, with zero-stride dims first and
    // ties kept in index order. For example, transpose strides {8, 40} put dim 1 first because 40
    // > 8, giving {1, 0}.
    const Case cases[] = {
        {"C order", {4, 5}, {40, 8}, {0, 1}},
        {"transpose", {4, 5}, {8, 40}, {1, 0}},
        {"equal strides keep dim order", {3, 3}, {8, 8}, {0, 1}},
        {"broadcast outer dim", {5, 3}, {0, 8}, {0, 1}},
        {"broadcast inner dim goes first", {3, 5}, {8, 0}, {1, 0}},
        {"extent-1 dim inserted before its successor", {1, 6}, {48, 8}, {0, 1}},
        {"extent-1 dim before a higher index", {2, 1, 3}, {8, 999, 16}, {1, 2, 0}},
        {"Fortran order", {2, 3, 4}, {8, 16, 48}, {2, 1, 0}},
        {"broadcast dims first, in index order", {3, 2, 4}, {0, 8, 0}, {0, 2, 1}},
        {"empty dim", {0, 4}, {32, 8}, {0, 1}},
        {"0-d", {}, {}, {}},
    };
    // Each case gets a fresh owner and 64 doubles (512 bytes), more than the largest span here,
    // which is 192 bytes for the Fortran case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOwner owner;
        std::vector<double> mem(64);
        auto p = Plain::make(owner.ref(), ptr(mem), c.shape, c.strides, F64, {});
        ASSERT_TRUE(p.has_value()) << p.error().message();
        const ArraySpec spec = p->spec();
        EXPECT_EQ(spec.dynamic().read_layout_order, c.order);
        EXPECT_EQ(spec.dynamic().scale_order, c.order);  // zero weights: the same order
        // Plain is expected to carry exactly the CHEAP_READ flag and no other.
        EXPECT_EQ(spec.flags(), ArraySpec::CHEAP_READ);
        EXPECT_EQ(spec.dynamic().cost, 1.0f);
        EXPECT_EQ(p->info().name(), "Plain");
        EXPECT_TRUE(p->info().children().empty());
        // Plain exposes no compact form, so callers must go through read_data.
        EXPECT_TRUE(p->as_compact() == nullptr);
    }
}

// All strides are zero, so a single double backs the whole 1000x1000 array.
TEST(Plain, BlockShapeIsAutomaticUnlessFixedDimsAreNamed) {
    FakeOwner owner;
    std::vector<double> mem(1);
    ArrayParams params;
    const uint32_t bs[] = {64, 64};
    ASSERT_TRUE(params.set_block_shape(bs).has_value());
    const U64s shape{1000, 1000};
    const U64s zero{0, 0};
    // A block shape given without fixed dims is ignored: the result must equal what default params
    // choose for the same shape and dtype.
    auto automatic = Plain::make(owner.ref(), ptr(mem), shape, zero, Dtype::scalar(ScalarKind::F32), params);
    ASSERT_TRUE(automatic.has_value());
    EXPECT_EQ(automatic->spec().block_shape(),
              ArrayParams{}.into_spec(shape, Dtype::scalar(ScalarKind::F32), 0)->spec().block_shape());

    const bool fixed[] = {true, false};
    // Once dim 0 is marked fixed, the requested 64 is kept for dim 0.
    ASSERT_TRUE(params.set_block_shape_fixed_dims(fixed).has_value());
    auto pinned = Plain::make(owner.ref(), ptr(mem), shape, zero, Dtype::scalar(ScalarKind::F32), params);
    ASSERT_TRUE(pinned.has_value());
    EXPECT_EQ(pinned->spec().block_shape()[0], 64u);
}

// Every failure must still release the reference exactly once, so a rejected make never leaks the
// owner.
TEST(Plain, FailedConstructionReleasesTheReferenceFirst) {
    std::vector<double> mem(4);
    ArrayParams fixed_only;
    const bool flags[] = {true, false};
    ASSERT_TRUE(fixed_only.set_block_shape_fixed_dims(flags).has_value());
    struct Case {
        const char* name;
        U64s shape;
        U64s strides;
        ArrayParams params;
        ErrorKind kind;
        const char* message;
    };
    // The span cases check overflow: in the first, stride 2^62 times the two steps of dim 0
    // already reaches 2^63. In the last, a single stride of 2^63 is rejected even though extent 1
    // never steps by it.
    const Case cases[] = {
        {"nine dims", U64s(9, 1), U64s(9, 8), {}, ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
        {"stride count", {2, 3}, {8}, {}, ErrorKind::InvalidArgument,
         "Strides length 1 does not match number of dimensions 2"},
        {"spec", {10, 10}, {80, 8}, fixed_only, ErrorKind::InvalidArgument,
         "block_shape_fixed_dims is specified but block_shape is not specified"},
        {"span past 64 bits", {3, 2}, {1ull << 62, 8}, {}, ErrorKind::InvalidArgument,
         "Strides [4611686018427387904, 8] for shape [3, 2] span more bytes than fit in 64 bits"},
        {"stride past 63 bits", {1}, {1ull << 63}, {}, ErrorKind::InvalidArgument,
         "Strides [9223372036854775808] for shape [1] span more bytes than fit in 64 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOwner owner;
        auto p = Plain::make(owner.ref(), ptr(mem), c.shape, c.strides, F64, c.params);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(owner.releases.load(), 1);
        EXPECT_EQ(p.error().kind(), c.kind);
        EXPECT_EQ(p.error().message(), c.message);
    }
}

// The reference is shared by every copy of the handle and released only when the last one dies.
TEST(Plain, TheReferenceIsReleasedOnceWithTheLastHandle) {
    FakeOwner owner;
    std::vector<double> mem(4);
    {
        // Dereferencing the result assumes make succeeds for a dense 4-element vector.
        auto h = ArrayStorageAny::make(*Plain::make(owner.ref(), ptr(mem), U64s{4}, U64s{8}, F64, {}));
        const ArrayStorageAny clone = h;
        { ArrayStorageAny gone = std::move(h); }
        EXPECT_EQ(owner.releases.load(), 0);
    }
    EXPECT_EQ(owner.releases.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// reading

TEST(Plain, ViewsOfTheMemory) {
    FakeOwner owner;
    std::vector<double> mem = iota(12);
    // This is a 4x3 C-ordered array with a 24-byte row stride and an 8-byte column stride.
    const auto p = *Plain::make(owner.ref(), ptr(mem), U64s{4, 3}, U64s{24, 8}, F64, {});
    ReadContext ctx;
    struct Case {
        Ranges ranges;
        std::size_t offset;
        std::size_t len;
    };
    // Offset is begin0*24 + begin1*8, and length is (rows-1)*24 + (cols-1)*8 + 8. For rows 0..4
    // and cols 2..3 this gives offset 16 and length 3*24 + 0 + 8 = 80. An empty extent in either
    // dim gives length 0 at offset 0.
    const Case cases[] = {
        {rs({{2, 4}, {0, 3}}), 48, 48},  // 8 + 24 + 16
        {rs({{1, 2}, {1, 2}}), 32, 8},
        {rs({{0, 4}, {2, 3}}), 16, 80},
        {rs({{1, 3}, {3, 3}}), 0, 0},  // an empty extent: no bytes, at the data pointer
        {rs({{4, 4}, {0, 3}}), 0, 0},
    };
    for (const auto& c : cases) {
        auto v = p.read_data(c.ranges, ctx, nullptr);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->form(), StridedBuf::Form::View);
        EXPECT_EQ(v->data().data(), ptr(mem) + c.offset);
        EXPECT_EQ(v->data().size(), c.len);
        EXPECT_EQ(vec(v->strides()), (I64s{24, 8}));
    }
    // Views point into the caller's memory, so no read drew a buffer from the pool.
    EXPECT_EQ(ctx.pool.kept(Alignment::of(8)), 0u);

    // 0-d: one element at the data pointer.
    const auto z = *Plain::make(owner.ref(), ptr(mem) + 40, U64s{}, U64s{}, F64, {});
    // A 0-d read takes an empty Ranges and views the single element at the data pointer, which is
    // element 5 here.
    auto v = z.read_data({}, ctx, nullptr);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->data().data(), ptr(mem) + 40);
    EXPECT_EQ(v->data().size(), 8u);
}

// Each case is built to break several rules at once, so the reported error shows which check runs
// first: index rank, then per-dim bounds in index order, then out stride count, then writability.
TEST(Plain, RequestChecksInOrder) {
    FakeOwner owner;
    std::vector<double> mem = iota(12);
    // The trailing extent-1 dim lets the 2-stride destination fail only on its stride count in the
    // fourth case.
    const auto p = *Plain::make(owner.ref(), ptr(mem), U64s{4, 3, 1}, U64s{24, 8, 8}, F64, {});
    ReadContext ctx;
    std::vector<double> dst(12, -1.0);
    auto two_dims = StridedBuf::slice(std::as_writable_bytes(std::span(dst)), ByteStrides{24, 8});
    auto read_only = StridedBuf::view(std::as_bytes(std::span(dst)), ByteStrides{24, 8, 8});
    struct Case {
        Ranges ranges;
        StridedBuf* out;
        ErrorKind kind;
        const char* message;
    };
    // In the third case, dim 2's 0..2 is also out of bounds, but dim 1's reversed 2..1 is reported
    // because dims are checked in order.
    const Case cases[] = {
        {rs({{0, 4}, {0, 3}}), &two_dims, ErrorKind::InvalidIndex,
         "Index has different number of dimensions 2 than shape 3"},
        {rs({{0, 5}, {0, 3}, {0, 1}}), &two_dims, ErrorKind::InvalidIndex,
         "Index range 0..5 out of bounds for shape dimension 0 with size 4"},
        {rs({{0, 4}, {2, 1}, {0, 2}}), nullptr, ErrorKind::InvalidIndex,
         "Index range 2..1 out of bounds for shape dimension 1 with size 3"},
        {rs({{0, 4}, {0, 3}, {0, 1}}), &two_dims, ErrorKind::InvalidArgument,
         "out buffer has 2 strides but array has 3 dimensions"},
        {rs({{0, 4}, {0, 3}, {0, 1}}), &read_only, ErrorKind::InvalidArgument,
         "out buffer must be a writable destination, not a read-only view"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = p.read_data(c.ranges, ctx, c.out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // No failed request wrote into the destination.
    EXPECT_EQ(dst, std::vector<double>(12, -1.0));
}

TEST(Plain, CopiesIntoTheDestinationsLayout) {
    FakeOwner owner;
    // A Fortran-ordered 3x4 array: element (i, j) = 10 i + j.
    std::vector<double> mem(12);
    // Element (i, j) lives at index i + 3j, which matches strides {8, 24}.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) mem[static_cast<std::size_t>(i + 3 * j)] = 10.0 * i + j;
    const auto p = *Plain::make(owner.ref(), ptr(mem), U64s{3, 4}, U64s{8, 24}, F64, {});
    ReadContext ctx;

    std::vector<double> dst(6, -1.0);
    auto out = StridedBuf::slice(std::as_writable_bytes(std::span(dst)), ByteStrides{24, 8});
    // Rows 1..3 and cols 1..4 give a 2x3 region, written in dst's row-major strides regardless of
    // the source's column-major layout. The result is a Slice over dst's own bytes.
    auto r = p.read_data(rs({{1, 3}, {1, 4}}), ctx, &out);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->form(), StridedBuf::Form::Slice);
    EXPECT_EQ(r->data().data(), out.data().data());
    EXPECT_EQ(vec(r->strides()), (I64s{24, 8}));
    EXPECT_EQ(dst, (std::vector<double>{11, 12, 13, 21, 22, 23}));

    // A fresh pooled destination laid out by materialize_out_buf.
    {
        // With shape {2, 3}, 8-byte elements and order {1, 0}, dim 0 is innermost: strides are {8,
        // 16}, so values land column by column as 11, 21, 12, …
        StridedBuf fresh = materialize_out_buf(nullptr, ctx, U64s{2, 3}, 8, Alignment::of(8), DimOrder{1, 0});
        auto f = p.read_data(rs({{1, 3}, {1, 4}}), ctx, &fresh);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->form(), StridedBuf::Form::Slice);
        EXPECT_EQ(f->data().data(), fresh.data().data());
        EXPECT_EQ(vec(f->strides()), (I64s{8, 16}));
        const double* d = reinterpret_cast<const double*>(fresh.data().data());
        EXPECT_EQ((std::vector<double>(d, d + 6)), (std::vector<double>{11, 21, 12, 22, 13, 23}));
    }

    // An empty region writes nothing and still returns the destination.
    std::vector<double> untouched(6, -1.0);
    auto out2 = StridedBuf::slice(std::as_writable_bytes(std::span(untouched)), ByteStrides{24, 8});
    // Rows 2..2 make the region empty. The call still succeeds and leaves the -1 marker
    // everywhere.
    ASSERT_TRUE(p.read_data(rs({{2, 2}, {0, 4}}), ctx, &out2).has_value());
    EXPECT_EQ(untouched, std::vector<double>(6, -1.0));
    EXPECT_EQ(ctx.pool.kept(Alignment::of(8)), 1u);  // the fresh destination only: no temporary
}

// Plain keeps a pointer and no snapshot, so a write made after make is visible to the next read.
TEST(Plain, ReadsSeeTheMemoryAsItIsNow) {
    FakeOwner owner;
    std::vector<double> mem = iota(4);
    const auto p = *Plain::make(owner.ref(), ptr(mem), U64s{4}, U64s{8}, F64, {});
    ReadContext ctx;
    std::vector<double> dst(4);
    auto out = StridedBuf::slice(std::as_writable_bytes(std::span(dst)), ByteStrides{8});
    mem[2] = 99.0;
    ASSERT_TRUE(p.read_data(rs({{0, 4}}), ctx, &out).has_value());
    EXPECT_EQ(dst, (std::vector<double>{0, 1, 99, 3}));
}

TEST(Plain, DestinationSharingTheSourceMemoryCopiesThroughATemporary) {
    struct Case {
        const char* name;
        U64s shape;
        U64s src_strides;
        std::size_t src_offset;  // elements
        I64s dst_strides;
        std::size_t dst_offset;
        Ranges ranges;
    };
    // Each case points source and destination into the same 16 doubles. Copying element by element
    // in place would read values already overwritten, so Plain must copy through a temporary.
    const Case cases[] = {
        // A 4x4 array read back into itself through its transpose.
        {"transpose into itself", {4, 4}, {8, 32}, 0, {32, 8}, 0, rs({{0, 4}, {0, 4}})},
        // Rows shifted by one: every element moves onto its neighbour's place.
        {"shifted by one row", {3, 4}, {32, 8}, 4, {32, 8}, 0, rs({{0, 3}, {0, 4}})},
        {"shifted the other way", {3, 4}, {32, 8}, 0, {32, 8}, 4, rs({{0, 3}, {0, 4}})},
        {"reversed through a column-major window", {2, 6}, {48, 8}, 0, {8, 16}, 2, rs({{0, 2}, {0, 6}})},
    };
    // The expected values come from before, the untouched copy, so any element read after being
    // overwritten shows up as a mismatch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOwner owner;
        std::vector<double> mem = iota(16);
        const std::vector<double> before = mem;
        const auto p = *Plain::make(owner.ref(), ptr(mem) + 8 * c.src_offset, c.shape, c.src_strides, F64, {});
        auto dst_bytes = std::as_writable_bytes(std::span(mem)).subspan(8 * c.dst_offset);
        auto out = StridedBuf::slice(dst_bytes, ByteStrides::from_range(c.dst_strides));
        ReadContext ctx;
        auto r = p.read_data(c.ranges, ctx, &out);
        ASSERT_TRUE(r.has_value());
        // What a copy from an untouched source would give.
        for (uint64_t i = 0; i < c.shape[0]; ++i)
            for (uint64_t j = 0; j < c.shape[1]; ++j) {
                // These are byte offsets of element (i, j) in the source and the destination,
                // divided by 8 below to index doubles.
                const std::size_t s = c.src_offset * 8 + i * c.src_strides[0] + j * c.src_strides[1];
                const std::size_t d = c.dst_offset * 8 + i * static_cast<uint64_t>(c.dst_strides[0]) +
                                      j * static_cast<uint64_t>(c.dst_strides[1]);
                EXPECT_EQ(mem[d / 8], before[s / 8]) << i << "," << j;
            }
        EXPECT_EQ(ctx.pool.kept(Alignment::of(8)), 1u);  // the temporary came from the pool
#if VEK_COUNT_LOANS
        EXPECT_EQ(ctx.pool.loans(), 0u);  // and is back
#endif
    }
}

// Source elements sit at even indices and destination elements at the odd index just after, so the
// strided byte spans interleave.
TEST(Plain, InterleavedButDisjointRegionsStillReadCorrectly) {
    // Even columns read into the odd columns of the same memory: the byte ranges overlap
    // although no element is shared.
    FakeOwner owner;
    std::vector<double> mem = iota(16);
    const auto p = *Plain::make(owner.ref(), ptr(mem), U64s{4, 2}, U64s{32, 16}, F64, {});
    auto out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)).subspan(8), ByteStrides{32, 16});
    ReadContext ctx;
    ASSERT_TRUE(p.read_data(rs({{0, 4}, {0, 2}}), ctx, &out).has_value());
    // Odd slots must hold the even value before them, and even slots must keep their original
    // values.
    for (std::size_t k = 0; k < 16; k += 2) {
        EXPECT_EQ(mem[k], static_cast<double>(k));
        EXPECT_EQ(mem[k + 1], static_cast<double>(k));
    }
}
