/*
 * Builds and checks strided buffers: a StridedBuf borrows bytes (view, slice) or owns a pooled
 * buffer from an offset, and describes elements by signed byte strides. checked_byte_extent gives
 * the lowest and past-the-end byte a region reaches. region_fits, region_addr_range and
 * region_overlaps are built on it. copy_from checks both sides with region_fits before NdCopier
 * runs. copy_region first tests whether source bytes meet the destination region, and if so copies
 * through a dense row-major temporary from the context pool. materialize_out_buf either wraps the
 * caller's destination or allocates a fresh buffer with dense strides for a dim order.
 */
#include "storage/buf.hpp"

#include <optional>

#include "codec/read_context.hpp"
#include "util/aligned_vec.hpp"
#include "util/nd_copy.hpp"

namespace vek {

StridedBuf StridedBuf::pooled(PoolBuf buf, uint64_t offset, const ByteStrides& strides) {
    // An offset equal to the buffer size is allowed and gives an empty window.
    if (offset > buf.size()) [[unlikely]]
        panic_assert("offset <= buf.len()");
    StridedBuf b(Form::Pooled, strides);
    b.pool_ = std::move(buf);
    b.offset_ = offset;
    return b;
}

std::span<std::byte> StridedBuf::pooled_window() const {
    // A moved-from PoolBuf has size 0, so the offset test also covers it.
    if (offset_ > pool_.size()) [[unlikely]]
        panic_assert("offset <= buf.len()");
    // The window is handed out writable from a const method. data() narrows it back to const, and
    // only data_mut passes it on writable.
    auto& buf = const_cast<PoolBuf&>(pool_);
    return buf.span().subspan(offset_);
}

std::span<std::byte> StridedBuf::data_mut() {
    // A view stops here, a slice returns its borrowed bytes, and a pooled buffer falls through to
    // its window.
    switch (form_) {
        case Form::View:
            panic("data_mut on a read-only StridedBuf view");
        case Form::Slice:
            return {ptr_, len_};
        case Form::Pooled:
            break;
    }
    return pooled_window();
}

void StridedBuf::advance_start(uint64_t bytes) {
    if (bytes > data().size()) [[unlikely]]
        panic_assert("bytes <= self.data().len()");
    // The pooled form keeps no length of its own: its window is recomputed from the offset. A
    // slice of 100 bytes advanced by 16 becomes ptr+16 with len 84.
    if (form_ == Form::Pooled) {
        offset_ += bytes;
    } else {
        ptr_ += bytes;
        len_ -= bytes;
    }
}

namespace {

// The byte extent, or nullopt when its offsets do not fit in 64 signed bits.
std::optional<ByteExtent> checked_byte_extent(std::span<const uint64_t> shape, std::span<const int64_t> strides,
                                              uint64_t itemsize) {
    VEK_ASSERT(shape.size() == strides.size());
    // A zero extent returns the empty extent before any overflow test, so huge strides on an empty
    // region never stop a read.
    for (uint64_t n : shape)
        if (n == 0) return ByteExtent{};
    if (itemsize > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    int64_t lo = 0;
    int64_t hi = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (strides[d] == 0) continue;  // a repeated dim adds no bytes, whatever its extent
        int64_t reach;                  // stride * (extent - 1)
        // A negative reach lowers the start and a positive one raises the end. Example: shape
        // {3,4}, strides {-32,8}, itemsize 8 gives lo = -64 and hi = 24.
        if (shape[d] - 1 > static_cast<uint64_t>(INT64_MAX) ||
            __builtin_mul_overflow(strides[d], static_cast<int64_t>(shape[d] - 1), &reach))
            return std::nullopt;
        if (reach < 0 ? __builtin_add_overflow(lo, reach, &lo) : __builtin_add_overflow(hi, reach, &hi))
            return std::nullopt;
    }
    // End is one past the last byte, so the example above ends at 32, giving {-64, 32}.
    if (__builtin_add_overflow(hi, static_cast<int64_t>(itemsize), &hi)) return std::nullopt;
    return ByteExtent{lo, hi};
}

}  // namespace

ByteExtent region_byte_extent(std::span<const uint64_t> shape, std::span<const int64_t> strides, uint64_t itemsize) {
    const std::optional<ByteExtent> e = checked_byte_extent(shape, strides, itemsize);
    if (!e) [[unlikely]]
        panic("strided region spans more bytes than fit in 64 bits");
    return *e;
}

bool region_fits(std::size_t len, std::span<const uint64_t> shape, std::span<const int64_t> strides, uint64_t itemsize,
                 ReachOverflow on_overflow) {
    ByteExtent e;
    // Stop turns an unrepresentable region into a panic, while DoesNotFit reports it as not
    // fitting.
    if (on_overflow == ReachOverflow::Stop) {
        e = region_byte_extent(shape, strides, itemsize);
    } else {
        const std::optional<ByteExtent> checked = checked_byte_extent(shape, strides, itemsize);
        if (!checked) return false;
        e = *checked;
    }
    // The end is at least itemsize, so the unsigned cast cannot wrap. The {-64,32} example never
    // fits, because its start is below 0.
    return e.begin >= 0 && static_cast<uint64_t>(e.end) <= len;
}

AddrRange region_addr_range(const std::byte* element0, std::span<const uint64_t> shape,
                            std::span<const int64_t> strides, uint64_t itemsize) {
    const ByteExtent e = region_byte_extent(shape, strides, itemsize);
    const auto base = reinterpret_cast<uintptr_t>(element0);
    // A negative begin converted to uintptr_t wraps, so the addition lands that many bytes below
    // element 0.
    return {base + static_cast<uintptr_t>(e.begin), base + static_cast<uintptr_t>(e.end)};
}

bool region_overlaps(const std::byte* data, std::span<const uint64_t> extents, std::span<const int64_t> strides,
                     uint64_t itemsize, std::span<const std::byte> other) {
    return overlaps(region_addr_range(data, extents, strides, itemsize), addr_range(other));
}

void strided_copy_outside_fail(const char* side) {
    panic(fmt::format("strided copy: the {} bytes do not hold every element of the region", side));
}

StridedBuf row_major_copy(std::span<const std::byte> src, std::span<const int64_t> src_strides,
                          std::span<const uint64_t> extents, const Dtype& dtype, ReadContext& ctx) {
    ArrayVec<uint8_t, NDIM_MAX> c_order;
    // Dims in natural order make the last dim innermost, giving a dense C layout in a fresh pooled
    // buffer, because no destination is passed.
    for (std::size_t d = 0; d < extents.size(); ++d) c_order.push(static_cast<uint8_t>(d));
    StridedBuf tmp = materialize_out_buf(nullptr, ctx, extents, dtype.itemsize(), dtype.alignment(), c_order.span());
    tmp.copy_from(src, src_strides, extents, dtype);
    return tmp;
}

void copy_region(StridedBuf& dst, std::span<const std::byte> src, std::span<const int64_t> src_strides,
                 std::span<const uint64_t> extents, const Dtype& dtype, ReadContext& ctx) {
    // Returns before dst.data_mut(), so an empty region never touches the destination, even a
    // view.
    for (uint64_t e : extents)
        if (e == 0) return;
    // Only the bytes the destination region reaches are compared, against the whole source span.
    if (!region_overlaps(dst.data_mut().data(), extents, dst.strides().span(), dtype.itemsize(), src)) {
        dst.copy_from(src, src_strides, extents, dtype);
        return;
    }
    // The temporary holds a separate copy of the source, so the second copy reads nothing it has
    // overwritten. It returns to the pool when this function ends.
    const StridedBuf tmp = row_major_copy(src, src_strides, extents, dtype, ctx);
    dst.copy_from(tmp.data(), tmp.strides().span(), extents, dtype);
}

void StridedBuf::copy_from(std::span<const std::byte> src, std::span<const int64_t> src_strides,
                           std::span<const uint64_t> shape, const Dtype& dtype) {
    // data_mut runs first, so a read-only view stops before the fits checks.
    std::span<std::byte> dst = data_mut();
    VEK_ASSERT(src_strides.size() == shape.size());
    VEK_ASSERT(strides_.size() == shape.size());
    if (!region_fits(dst.size(), shape, strides_.span(), dtype.itemsize())) [[unlikely]]
        strided_copy_outside_fail("destination");
    if (!region_fits(src.size(), shape, src_strides, dtype.itemsize())) [[unlikely]]
        strided_copy_outside_fail("source");
    const NdCopier copier(dtype.itemsize(), dtype.alignment());
    copier.copy(NdCopyRequest{
        .src = src,
        .dst = dst,
        .shape = shape,
        .src_strides = src_strides,
        .dst_strides = strides_.span(),
        .itemsize = dtype.itemsize(),
    });
}

Error out_buf_ndim_fail(std::size_t out_ndim, std::size_t ndim) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("out buffer has {} strides but array has {} dimensions", out_ndim, ndim));
}

Error out_buf_read_only_fail() {
    return Error(ErrorKind::InvalidArgument, "out buffer must be a writable destination, not a read-only view");
}

StridedBuf materialize_out_buf(StridedBuf* out, BufferPool& pool, std::span<const uint64_t> shape, uint16_t itemsize,
                               Alignment alignment, std::span<const uint8_t> order) {
    // With a destination, nothing is allocated: its bytes and strides are reused as a slice.
    if (out != nullptr) return StridedBuf::slice(out->data_mut(), out->strides());

    if (shape.size() > NDIM_MAX) [[unlikely]]
        panic_assert("ndim <= NDIM_MAX");
    // The element count times itemsize stops with capacity_overflow the moment any step overflows.
    uint64_t bytes = itemsize;
    for (uint64_t n : shape)
        if (__builtin_mul_overflow(bytes, n, &bytes)) [[unlikely]]
            util::raw::capacity_overflow();

    // Unsigned arithmetic: with an empty extent the outer strides may wrap, and no element is
    // ever addressed through them.
    ByteStrides strides;
    for (std::size_t d = 0; d < shape.size(); ++d) strides.push(itemsize);
    uint64_t next = itemsize;
    // Walks order from innermost outward, multiplying in the extent of the dim just inside. Shape
    // {2,3,4}, itemsize 8, order {0,1,2} gives strides {96,32,8} and 192 bytes.
    for (std::size_t i = order.size(); i-- > 0;) {
        const std::size_t d = order[i];
        VEK_ASSERT(d < shape.size());
        if (i + 1 < order.size()) next *= shape[order[i + 1]];
        strides[d] = static_cast<int64_t>(next);
    }
    // A 64-bit byte count can still exceed size_t where size_t is narrower.
    if (bytes > SIZE_MAX) [[unlikely]]
        util::raw::capacity_overflow();
    return StridedBuf::pooled(pool.get(static_cast<std::size_t>(bytes), alignment), 0, strides);
}

StridedBuf materialize_out_buf(StridedBuf* out, ReadContext& ctx, std::span<const uint64_t> shape, uint16_t itemsize,
                               Alignment alignment, std::span<const uint8_t> order) {
    // Draws from the read context's pool, so the buffer must be released before that context.
    return materialize_out_buf(out, ctx.pool, shape, itemsize, alignment, order);
}

}  // namespace vek
