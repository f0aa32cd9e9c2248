// Strided read results and the checks around a caller's destination.
//
// A StridedBuf is a run of element bytes plus one signed byte stride per dim; element
// (i0, ..., in-1) lies at byte offset i0*stride0 + ... + in-1*striden-1 from the start of the
// data bytes.  It stores no extents: those travel beside it (the request's ranges).
//
// Invariants:
// - Three forms: a read-only view and a mutable slice borrow their bytes (the owner keeps them
//   alive, releasing the buffer changes nothing); the pooled form owns a PoolBuf and its bytes
//   run from `offset` to the end of that buffer, so they may be longer than the region.
// - A pooled StridedBuf goes back to its pool when released, so it must die before the
//   ReadContext that lent it.  StridedBufs are moved, never copied.
// - Inside a read_data: check the ranges, then check_out_buf, then materialize_out_buf and
//   write (or return a view).  Nothing is written before the checks pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "alignment.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "util/addr_range.hpp"
#include "util/arrayvec.hpp"
#include "util/buf_pool.hpp"

namespace vek {

class ReadContext;

using ByteStrides = ArrayVec<int64_t, NDIM_MAX>;

class StridedBuf {
public:
    enum class Form : uint8_t { View = 0, Slice = 1, Pooled = 2 };

    static StridedBuf view(std::span<const std::byte> bytes, const ByteStrides& strides) noexcept {
        StridedBuf b(Form::View, strides);
        b.ptr_ = const_cast<std::byte*>(bytes.data());  // never written through: data_mut refuses views
        b.len_ = bytes.size();
        return b;
    }
    static StridedBuf slice(std::span<std::byte> bytes, const ByteStrides& strides) noexcept {
        StridedBuf b(Form::Slice, strides);
        b.ptr_ = bytes.data();
        b.len_ = bytes.size();
        return b;
    }
    // Stops when offset lies beyond the buffer.
    static StridedBuf pooled(PoolBuf buf, uint64_t offset, const ByteStrides& strides);

    StridedBuf(StridedBuf&&) noexcept = default;
    StridedBuf& operator=(StridedBuf&&) noexcept = default;
    StridedBuf(const StridedBuf&) = delete;
    StridedBuf& operator=(const StridedBuf&) = delete;

    Form form() const noexcept { return form_; }
    bool is_read_only() const noexcept { return form_ == Form::View; }
    std::size_t ndim() const noexcept { return strides_.size(); }
    const ByteStrides& strides() const noexcept { return strides_; }
    // Pooled form only: the window start inside the pooled buffer.
    uint64_t offset() const noexcept { return offset_; }
    // Re-describes the same bytes under other dims (views that only rewrite strides).
    void set_strides(const ByteStrides& strides) noexcept { strides_ = strides; }

    // The data bytes, for every form.
    std::span<const std::byte> data() const {
        if (form_ == Form::Pooled) return pooled_window();
        return {ptr_, len_};
    }
    // The data bytes, writable.  Stops on a read-only view: callers check their destination
    // with check_out_buf first, so reaching it is a broken invariant.
    std::span<std::byte> data_mut();
    // Moves the data start `bytes` forward, form and strides unchanged (a pooled buffer stays
    // owned, its window starts later).  Stops when `bytes` exceeds the data length.
    void advance_start(uint64_t bytes);

    // Copies a region of `shape` from strided source bytes into this buffer at its own strides.
    // Source strides may be 0 (one element repeated) or negative.  Writes nothing when an extent
    // is 0.  Stops when either side's bytes do not hold every element of the region.  Source and
    // destination elements must not share memory; a caller that cannot rule it out uses
    // copy_region.
    void copy_from(std::span<const std::byte> src, std::span<const int64_t> src_strides,
                   std::span<const uint64_t> shape, const Dtype& dtype);

private:
    StridedBuf(Form form, const ByteStrides& strides) noexcept : strides_(strides), form_(form) {}
    std::span<std::byte> pooled_window() const;

    PoolBuf pool_;             // Pooled form only
    std::byte* ptr_ = nullptr;  // View and Slice forms
    std::size_t len_ = 0;
    uint64_t offset_ = 0;
    ByteStrides strides_;
    Form form_;
};

// ---- destination checks ----

VEK_COLD Error out_buf_ndim_fail(std::size_t out_ndim, std::size_t ndim);
VEK_COLD Error out_buf_read_only_fail();

// Accepts no destination; refuses one with another ndim ("out buffer has {} strides but array
// has {} dimensions"), then a read-only view.  The destination's byte size is not examined.
inline Status check_out_buf(const StridedBuf* out, std::size_t ndim) {
    if (out == nullptr) return {};
    if (out->ndim() != ndim) [[unlikely]]
        return std::unexpected(out_buf_ndim_fail(out->ndim(), ndim));
    if (out->is_read_only()) [[unlikely]]
        return std::unexpected(out_buf_read_only_fail());
    return {};
}
// The same check against a node's shape (its length is the ndim).
inline Status check_out_buf(const StridedBuf* out, std::span<const uint64_t> shape) {
    return check_out_buf(out, shape.size());
}
inline Status check_out_buf(const StridedBuf* out, std::span<const uint64_t> /*shape*/, std::size_t ndim) {
    return check_out_buf(out, ndim);
}

// The writable destination of a read.  With `out`: a mutable slice over its writable bytes (a
// pooled destination from its offset on) with its strides unchanged; nothing is allocated or
// written.  Without: a buffer of itemsize * product(shape) bytes (itemsize for a 0-d region)
// from `pool` at `alignment`, dense in `order` (outermost first, last entry innermost); dims
// that `order` leaves out keep stride itemsize.  Contents are undefined.  Stops when an order
// entry is not a dim of `shape`, and with "capacity overflow" when the byte size does not fit.
StridedBuf materialize_out_buf(StridedBuf* out, BufferPool& pool, std::span<const uint64_t> shape, uint16_t itemsize,
                               Alignment alignment, std::span<const uint8_t> order);
StridedBuf materialize_out_buf(StridedBuf* out, ReadContext& ctx, std::span<const uint64_t> shape, uint16_t itemsize,
                               Alignment alignment, std::span<const uint8_t> order);

// ---- region geometry (shared by the copies, the buffer checks and the overlap tests) ----

// Byte offsets, relative to element 0, of the lowest and one past the highest byte that a region
// of `shape` at `strides` touches.  {0, 0} when an extent is 0.  Stops when they do not fit in
// 64 signed bits.
struct ByteExtent {
    int64_t begin = 0;
    int64_t end = 0;
};
ByteExtent region_byte_extent(std::span<const uint64_t> shape, std::span<const int64_t> strides, uint64_t itemsize);

// What a fits test makes of a region whose byte offsets do not fit in 64 signed bits.
enum class ReachOverflow : uint8_t {
    Stop,        // stops as region_byte_extent does: no buffer a read made can be that large
    DoesNotFit,  // the region does not fit: a caller's buffer refused with an error
};

// True when every element of a region of `shape` at `strides`, element 0 at the start of `len`
// bytes, lies inside those bytes.  An empty region always fits; a negative stride on a dim of
// extent above 1 reaches below the start, so never does.
bool region_fits(std::size_t len, std::span<const uint64_t> shape, std::span<const int64_t> strides, uint64_t itemsize,
                 ReachOverflow on_overflow = ReachOverflow::Stop);

// The addresses that a region touches when its element 0 lies at `element0`; empty for an empty
// region.  Stops as region_byte_extent does.
AddrRange region_addr_range(const std::byte* element0, std::span<const uint64_t> shape,
                            std::span<const int64_t> strides, uint64_t itemsize);

// True when the bytes that a region of `extents` touches under `strides` from `data` overlap
// the bytes of `other`.  An empty region overlaps nothing.
bool region_overlaps(const std::byte* data, std::span<const uint64_t> extents, std::span<const int64_t> strides,
                     uint64_t itemsize, std::span<const std::byte> other);

// ---- copies that may meet their own source ----

// The stop of a strided copy whose source or destination (`side`) bytes miss an element.
[[noreturn]] VEK_COLD void strided_copy_outside_fail(const char* side);

// A pooled row-major copy of the region of `extents` that `src` holds under `src_strides`: the
// way around a destination that shares memory with its source.
StridedBuf row_major_copy(std::span<const std::byte> src, std::span<const int64_t> src_strides,
                          std::span<const uint64_t> extents, const Dtype& dtype, ReadContext& ctx);

// Copies the region of `extents` from src's bytes under `src_strides` (0 repeats an element,
// negative walks down) into dst at dst's strides.  Nothing is copied when an extent is 0.  When
// the source bytes overlap the destination region (an input read back into its own memory) the
// copy goes through row_major_copy, so no element is read after it was overwritten.
void copy_region(StridedBuf& dst, std::span<const std::byte> src, std::span<const int64_t> src_strides,
                 std::span<const uint64_t> extents, const Dtype& dtype, ReadContext& ctx);

}  // namespace vek
