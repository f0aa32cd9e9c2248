/*
 * Tests the strided byte buffer in its three forms: a read-only view, a writable slice, and a
 * pooled buffer with an offset. It also tests the functions around that buffer. check_out_buf
 * validates a caller's destination. materialize_out_buf either reborrows that destination or draws
 * a pooled buffer laid out in a given dimension order. copy_from writes a strided source region
 * through the buffer's own strides, and region_byte_extent and region_fits compute the byte span a
 * shape and strides reach. Panics are checked by exact message through panic_text, and loan counts
 * only where VEK_COUNT_LOANS is set.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include <fmt/ranges.h>

#include "codec/read_context.hpp"
#include "storage/buf.hpp"
#include "test_support.hpp"

using vek::testing_support::panic_text;

using namespace vek;

namespace {

using U64s = std::vector<uint64_t>;
using I64s = std::vector<int64_t>;


// Shorthands that turn a list of signed byte strides into ByteStrides and back, so expected
// strides can be compared as plain vectors.
ByteStrides bs(const I64s& v) { return ByteStrides::from_range(v); }
I64s vec(const ByteStrides& s) { return I64s(s.begin(), s.end()); }

// Byte views over a vector of doubles: the const overload yields read-only bytes for sources and
// views, the other writable bytes for slices.
std::span<const std::byte> bytes_of(const std::vector<double>& v) { return std::as_bytes(std::span(v)); }
std::span<std::byte> bytes_of(std::vector<double>& v) { return std::as_writable_bytes(std::span(v)); }

// Reads the double at a multi-index by summing index times stride over the buffer's own strides.
// This checks where copy_from placed an element instead of assuming a row-major layout. For
// strides {8, 24}, index {1, 2} lands at byte 8 + 48 = 56.
double at(const StridedBuf& b, const U64s& idx) {
    int64_t off = 0;
    for (std::size_t d = 0; d < idx.size(); ++d) off += static_cast<int64_t>(idx[d]) * b.strides()[d];
    double x;
    std::memcpy(&x, b.data().data() + off, sizeof x);
    return x;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// check_out_buf

TEST(CheckOutBuf, NdimFirstThenWritability) {
    std::vector<double> mem(16);
    BufferPool pool;
    struct Case {
        const char* name;
        StridedBuf buf;
        std::size_t ndim;
        const char* error;  // nullptr: accepted
    };
    // The first two rows show that the dimension count is checked before writability. A view with
    // 3 strides for 2 dimensions reports the stride count, and only a view with the right count is
    // refused as read-only. Slices and pooled buffers of the right count pass, including a 0-d
    // slice with no strides.
    Case cases[] = {
        {"view of wrong ndim reports the strides", StridedBuf::view(bytes_of(mem), bs({8, 8, 8})), 2,
         "out buffer has 3 strides but array has 2 dimensions"},
        {"view of right ndim is refused as read-only", StridedBuf::view(bytes_of(mem), bs({8, 8})), 2,
         "out buffer must be a writable destination, not a read-only view"},
        {"slice of wrong ndim", StridedBuf::slice(bytes_of(mem), bs({8})), 0,
         "out buffer has 1 strides but array has 0 dimensions"},
        {"slice", StridedBuf::slice(bytes_of(mem), bs({32, 8})), 2, nullptr},
        {"0-d slice", StridedBuf::slice(bytes_of(mem), bs({})), 0, nullptr},
        {"pooled", StridedBuf::pooled(pool.get(64, Alignment::of(8)), 8, bs({8})), 1, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three overloads (a dimension count, a shape of c.ndim threes, shape plus count) must
        // agree, so each case runs through each and expects the same outcome and message.
        for (const Status& r : {check_out_buf(&c.buf, c.ndim), check_out_buf(&c.buf, U64s(c.ndim, 3)),
                                check_out_buf(&c.buf, U64s(c.ndim, 3), c.ndim)}) {
            if (c.error == nullptr) {
                EXPECT_TRUE(r.has_value());
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
                EXPECT_EQ(r.error().message(), c.error);
            }
        }
    }
    // A null destination is accepted for any dimension count.
    for (std::size_t ndim : {0, 3, 8}) EXPECT_TRUE(check_out_buf(nullptr, ndim).has_value());
}

// ---------------------------------------------------------------------------------------------
// StridedBuf forms

TEST(StridedBuf, FormsExposeTheirBytes) {
    std::vector<double> mem(4);
    // A view over four doubles exposes exactly their 32 bytes from the same address and reports
    // itself read-only; the slice below exposes the same span through data_mut.
    const auto view = StridedBuf::view(bytes_of(mem), bs({8}));
    EXPECT_EQ(view.data().data(), bytes_of(mem).data());
    EXPECT_EQ(view.data().size(), 32u);
    EXPECT_TRUE(view.is_read_only());

    auto slice = StridedBuf::slice(bytes_of(mem), bs({8}));
    EXPECT_EQ(slice.data_mut().data(), bytes_of(mem).data());
    EXPECT_EQ(slice.data_mut().size(), 32u);

    BufferPool pool;
    PoolBuf pb = pool.get(100, Alignment::of(8));
    std::byte* base = pb.data();
    // The pool may hand out more than the 100 bytes asked for, so the pooled span is checked
    // against the actual capacity: it starts 24 bytes in and runs to the end, cap - 24 bytes.
    const std::size_t cap = pb.size();
    auto pooled = StridedBuf::pooled(std::move(pb), 24, bs({8}));
    EXPECT_EQ(pooled.data().data(), base + 24);
    EXPECT_EQ(pooled.data().size(), cap - 24);
    EXPECT_EQ(pooled.data_mut().data(), base + 24);
}

TEST(StridedBuf, Stops) {
    std::vector<double> mem(4);
    auto view = StridedBuf::view(bytes_of(mem), bs({8}));
    // data_mut on a view panics instead of returning bytes, and a pooled form whose offset exceeds
    // the buffer's length (17 into a buffer the check finds shorter) fails its assertion.
    EXPECT_EQ(panic_text([&] { view.data_mut(); }), "data_mut on a read-only StridedBuf view");
    BufferPool pool;
    EXPECT_EQ(panic_text([&] { StridedBuf::pooled(pool.get(16, Alignment::of(8)), 17, bs({})); }),
              "assertion failed: offset <= buf.len()");
}

TEST(StridedBuf, PooledFormReturnsItsBufferWhenReleased) {
    BufferPool pool;
    {
        auto b = StridedBuf::pooled(pool.get(64, Alignment::of(8)), 0, bs({8}));
        // Moving hands ownership over without returning the buffer, so the pool keeps nothing and
        // one loan stays out until the moved-to object dies at the end of the block.
        StridedBuf moved = std::move(b);
        EXPECT_EQ(pool.kept(Alignment::of(8)), 0u);
#if VEK_COUNT_LOANS
        EXPECT_EQ(pool.loans(), 1u);
#endif
    }
    // Destroying the last owner returns the buffer: the pool now keeps one for this alignment and
    // no loan remains.
    EXPECT_EQ(pool.kept(Alignment::of(8)), 1u);
#if VEK_COUNT_LOANS
    EXPECT_EQ(pool.loans(), 0u);
#endif
}

// ---------------------------------------------------------------------------------------------
// materialize_out_buf

TEST(MaterializeOutBuf, PooledLayoutFollowsTheOrder) {
    struct Case {
        U64s shape;
        uint16_t itemsize;
        std::vector<uint8_t> order;
        I64s strides;
        std::size_t bytes;
    };
    // order lists dimensions from outermost to innermost, and strides grow from itemsize at the
    // innermost one. For shape {2, 3, 4} and order {2, 0, 1}, dim 1 gets 8, dim 0 gets 8 * 3 = 24
    // and dim 2 gets 24 * 2 = 48. The running product carries a zero extent outward, so {3, 0, 2}
    // gives strides {0, 8, 4} and 0 bytes.
    const Case cases[] = {
        {{2, 3, 4}, 8, {0, 1, 2}, {96, 32, 8}, 192},
        {{2, 3, 4}, 8, {2, 0, 1}, {24, 8, 48}, 192},
        {{4, 5}, 2, {1, 0}, {2, 8}, 40},
        {{4, 5}, 4, {1}, {4, 4}, 80},  // an unnamed dim keeps stride itemsize
        {{}, 16, {}, {}, 16},           // 0-d: one element
        {{3, 0, 2}, 4, {0, 1, 2}, {0, 8, 4}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "shape " << c.shape.size() << " order " << c.order.size());
        ReadContext ctx;
        {
            // With no destination the buffer is drawn from ctx's pool at offset 0, and the test
            // expects it 128-byte aligned even though only 8 is asked for.
            StridedBuf b = materialize_out_buf(nullptr, ctx, c.shape, c.itemsize, Alignment::of(8), c.order);
            EXPECT_EQ(b.form(), StridedBuf::Form::Pooled);
            EXPECT_EQ(b.offset(), 0u);
            EXPECT_EQ(vec(b.strides()), c.strides);
            EXPECT_EQ(b.data().size(), c.bytes);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data().data()) % 128, 0u);
        }
#if VEK_COUNT_LOANS
        // The buffer was dropped with the inner block, so every loan must be back.
        EXPECT_EQ(ctx.pool.loans(), 0u);
#endif
    }
}

TEST(MaterializeOutBuf, ReusedBufferIsLentWhole) {
    BufferPool pool;
    { auto big = materialize_out_buf(nullptr, pool, U64s{100}, 8, Alignment::of(8), std::vector<uint8_t>{0}); }
    auto small = materialize_out_buf(nullptr, pool, U64s{3}, 8, Alignment::of(8), std::vector<uint8_t>{0});
    // A reused buffer is lent whole: data() spans all 800 bytes while the strides describe only 3
    // elements.
    EXPECT_EQ(small.data().size(), 800u);
    EXPECT_EQ(vec(small.strides()), (I64s{8}));
}

TEST(MaterializeOutBuf, DestinationIsReborrowedUnchanged) {
    BufferPool pool;
    std::vector<double> mem(12, 1.5);
    // Strides that differ from what the order would give stay as they are.
    auto slice = StridedBuf::slice(bytes_of(mem), bs({8, 24}));
    // A supplied destination is reborrowed as a Slice over its own bytes with its own strides,
    // even though order {0, 1} over {3, 4} would give {32, 8}.
    auto r = materialize_out_buf(&slice, pool, U64s{3, 4}, 8, Alignment::of(8), std::vector<uint8_t>{0, 1});
    EXPECT_EQ(r.form(), StridedBuf::Form::Slice);
    EXPECT_EQ(r.data().data(), bytes_of(mem).data());
    EXPECT_EQ(r.data().size(), 96u);
    EXPECT_EQ(vec(r.strides()), (I64s{8, 24}));

    PoolBuf pb = pool.get(64, Alignment::of(8));
    std::byte* base = pb.data();
    const std::size_t cap = pb.size();
    auto pooled = StridedBuf::pooled(std::move(pb), 16, bs({16}));
    // A pooled destination is reborrowed too: the result is a Slice starting at its 16-byte offset
    // and spanning cap - 16 bytes, with nothing new drawn from the pool.
    auto p = materialize_out_buf(&pooled, pool, U64s{2}, 8, Alignment::of(8), std::vector<uint8_t>{0});
    EXPECT_EQ(p.form(), StridedBuf::Form::Slice);
    EXPECT_EQ(p.data().data(), base + 16);
    EXPECT_EQ(p.data().size(), cap - 16);
    EXPECT_EQ(vec(p.strides()), (I64s{16}));
#if VEK_COUNT_LOANS
    EXPECT_EQ(pool.loans(), 1u);  // only the destination itself; nothing was drawn
#endif
}

TEST(MaterializeOutBuf, Stops) {
    BufferPool pool;
    EXPECT_EQ(panic_text([&] {
                  // Order {0, 2} names a dimension a 2-d shape lacks.
                  materialize_out_buf(nullptr, pool, U64s{2, 3}, 8, Alignment::of(8), std::vector<uint8_t>{0, 2});
              }),
              "assertion failed: d < shape.size()");
    EXPECT_EQ(panic_text([&] {
                  // 2^40 * 2^40 elements of 8 bytes overflow the byte count, which panics as a
                  // capacity overflow.
                  materialize_out_buf(nullptr, pool, U64s{1ull << 40, 1ull << 40}, 8, Alignment::of(8),
                                      std::vector<uint8_t>{0, 1});
              }),
              "capacity overflow");
    std::vector<double> mem(2);
    auto view = StridedBuf::view(bytes_of(mem), bs({8}));
    EXPECT_EQ(panic_text([&] {
                  // A read-only view as destination panics when its bytes are taken for writing.
                  materialize_out_buf(&view, pool, U64s{2}, 8, Alignment::of(8), std::vector<uint8_t>{0});
              }),
              "data_mut on a read-only StridedBuf view");
#if VEK_COUNT_LOANS
    // None of the failed calls leaves a loan out.
    EXPECT_EQ(pool.loans(), 0u);
#endif
}

// ---------------------------------------------------------------------------------------------
// copy_from

TEST(CopyFrom, FollowsTheDestinationStrides) {
    // A 3x4 row-major source copied into a column-major destination.
    std::vector<double> src(12);
    std::iota(src.begin(), src.end(), 0.0);
    std::vector<double> dst(12, -1.0);
    // The destination places element (i, j) at byte 8i + 24j, while the source keeps it at 32i +
    // 8j. at() reads through the destination strides, so each element must equal its row-major
    // index i * 4 + j.
    auto out = StridedBuf::slice(bytes_of(dst), bs({8, 24}));
    out.copy_from(bytes_of(src), I64s{32, 8}, U64s{3, 4}, Dtype::scalar(ScalarKind::F64));
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 4; ++j) EXPECT_EQ(at(out, {i, j}), static_cast<double>(i * 4 + j));
}

TEST(CopyFrom, ZeroStrideSourceFillsEveryElement) {
    const std::vector<double> one{2.5};
    std::vector<double> dst(6, 0.0);
    auto out = StridedBuf::slice(bytes_of(dst), bs({16, 8}));
    // Zero source strides reread the single 2.5 for every one of the 3 x 2 destination elements.
    out.copy_from(bytes_of(one), I64s{0, 0}, U64s{3, 2}, Dtype::scalar(ScalarKind::F64));
    EXPECT_EQ(dst, std::vector<double>(6, 2.5));
}

TEST(CopyFrom, EmptyRegionWritesNothing) {
    BufferPool pool;
    // A zero extent makes the pooled buffer zero bytes long, so copy_from must write nothing even
    // though the source holds three doubles.
    auto out = materialize_out_buf(nullptr, pool, U64s{0, 3}, 8, Alignment::of(8), std::vector<uint8_t>{0, 1});
    const std::vector<double> src(3, 7.0);
    out.copy_from(bytes_of(src), I64s{24, 8}, U64s{0, 3}, Dtype::scalar(ScalarKind::F64));
    EXPECT_EQ(out.data().size(), 0u);
}

TEST(CopyFrom, RefusesRegionsOutsideTheBytes) {
    const auto& f64 = Dtype::scalar(ScalarKind::F64);
    std::vector<double> src(6, 1.0);
    std::vector<double> dst(6, 0.0);
    // The last element of a 2 x 3 region with strides {24, 8} ends at 24 + 2 * 8 + 8 = 48 bytes,
    // but the destination holds only 40.
    auto out = StridedBuf::slice(bytes_of(dst).first(40), bs({24, 8}));  // one element short
    EXPECT_EQ(panic_text([&] { out.copy_from(bytes_of(src), I64s{24, 8}, U64s{2, 3}, f64); }),
              "strided copy: the destination bytes do not hold every element of the region");
    auto full = StridedBuf::slice(bytes_of(dst), bs({24, 8}));
    // Source bounds are checked the same way: 47 bytes are one short.
    EXPECT_EQ(panic_text([&] { full.copy_from(bytes_of(src).first(47), I64s{24, 8}, U64s{2, 3}, f64); }),
              "strided copy: the source bytes do not hold every element of the region");
    // Stride -24 reaches 24 bytes below the source start.
    EXPECT_EQ(panic_text([&] { full.copy_from(bytes_of(src), I64s{-24, 8}, U64s{2, 3}, f64); }),
              "strided copy: the source bytes do not hold every element of the region");
    // The refused copies left every destination element untouched.
    EXPECT_EQ(dst, std::vector<double>(6, 0.0));
    auto view = StridedBuf::view(bytes_of(dst), bs({24, 8}));
    // A view is refused for writing with the same panic data_mut gives.
    EXPECT_EQ(panic_text([&] { view.copy_from(bytes_of(src), I64s{24, 8}, U64s{2, 3}, f64); }),
              "data_mut on a read-only StridedBuf view");
}

TEST(RegionByteExtent, Cases) {
    struct Case {
        U64s shape;
        I64s strides;
        uint64_t itemsize;
        int64_t begin, end;
    };
    // begin is the lowest byte reached and end is one past the last byte of the highest element.
    // With strides {-32, 8} over {3, 4}, the first dimension reaches down to 2 * -32 = -64, and
    // the second up to 3 * 8, which plus 8 bytes of item gives 32. A 0-d region covers one item,
    // and any zero extent gives an empty 0..0.
    const Case cases[] = {
        {{}, {}, 8, 0, 8},
        {{3, 4}, {32, 8}, 8, 0, 96},
        {{3, 4}, {8, 24}, 8, 0, 96},
        {{3, 4}, {-32, 8}, 8, -64, 32},
        {{5, 3}, {0, 8}, 8, 0, 24},
        {{2, 0}, {8, 8}, 8, 0, 0},
        {{UINT64_MAX}, {0}, 2, 0, 2},  // a repeated dim of any extent adds nothing
    };
    for (const auto& c : cases) {
        const ByteExtent e = region_byte_extent(c.shape, c.strides, c.itemsize);
        EXPECT_EQ(e.begin, c.begin);
        EXPECT_EQ(e.end, c.end);
    }
    // 2^62 * 8 bytes along the first dimension exceed 64 bits, which panics instead of wrapping.
    EXPECT_EQ(panic_text([] { region_byte_extent(U64s{1ull << 62, 4}, I64s{8, 1}, 1); }),
              "strided region spans more bytes than fit in 64 bits");
}

TEST(RegionFits, WindowCases) {
    struct Case {
        std::size_t window;
        std::vector<uint64_t> extents;
        std::vector<int64_t> strides;
        uint64_t itemsize;
        bool fits;
    };
    // A region fits when no element reaches below offset 0 or past the window. An extent of 1
    // takes no step, so huge strides on such a dimension still fit in 4 bytes, and a 0-d region
    // needs exactly itemsize bytes.
    const Case cases[] = {
        {16, {4}, {4}, 4, true},
        {15, {4}, {4}, 4, false},
        {28, {4}, {8}, 4, true},  // last element ends at 3 * 8 + 4
        {27, {4}, {8}, 4, false},
        {0, {0, 5}, {4, 4}, 4, true},        // empty box
        {4, {1, 1}, {-100, 1000}, 4, true},  // extent 1 never steps
        {100, {2}, {-4}, 4, false},          // negative stride reaches below the start
        {100, {3, 2}, {0, 4}, 4, true},      // repeated dim
        {SIZE_MAX, {3}, {INT64_MAX}, 4, false},  // reach overflows
        {4, {}, {}, 4, true},                    // 0-d
        {3, {}, {}, 4, false},
    };
    // ReachOverflow::DoesNotFit turns an overflowing reach into false instead of a panic, which
    // the INT64_MAX row relies on.
    for (const Case& c : cases)
        EXPECT_EQ(region_fits(c.window, c.extents, c.strides, c.itemsize, ReachOverflow::DoesNotFit), c.fits)
            << c.window << " " << fmt::format("{} {}", fmt::join(c.extents, ","), fmt::join(c.strides, ","));
    // Without DoesNotFit an overflowing reach stops, as region_byte_extent does.
    EXPECT_EQ(panic_text([] { region_fits(SIZE_MAX, U64s{3}, I64s{INT64_MAX}, 4); }),
              "strided region spans more bytes than fit in 64 bits");
    // The default mode still answers normally when nothing overflows.
    EXPECT_TRUE(region_fits(16, U64s{4}, I64s{4}, 4));
}
