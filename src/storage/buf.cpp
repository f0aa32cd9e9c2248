#include "storage/buf.hpp"

#include "codec/read_context.hpp"
#include "util/aligned_vec.hpp"
#include "util/nd_copy.hpp"

namespace vek {

StridedBuf StridedBuf::pooled(PoolBuf buf, uint64_t offset, const ByteStrides& strides) {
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
    auto& buf = const_cast<PoolBuf&>(pool_);
    return buf.span().subspan(offset_);
}

std::span<std::byte> StridedBuf::data_mut() {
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
    if (form_ == Form::Pooled) {
        offset_ += bytes;
    } else {
        ptr_ += bytes;
        len_ -= bytes;
    }
}

namespace {

[[noreturn]] VEK_COLD void region_outside_fail(const char* side) {
    panic(fmt::format("strided copy: the {} bytes do not hold every element of the region", side));
}

// True when every element of the region lies inside `bytes`.
bool covers(std::span<const std::byte> bytes, std::span<const uint64_t> shape, std::span<const int64_t> strides,
            uint64_t itemsize) {
    const ByteExtent e = region_byte_extent(shape, strides, itemsize);
    return e.begin >= 0 && static_cast<uint64_t>(e.end) <= bytes.size();
}

}  // namespace

ByteExtent region_byte_extent(std::span<const uint64_t> shape, std::span<const int64_t> strides, uint64_t itemsize) {
    VEK_ASSERT(shape.size() == strides.size());
    for (uint64_t n : shape)
        if (n == 0) return {};
    int64_t lo = 0;
    int64_t hi = 0;
    bool ok = itemsize <= static_cast<uint64_t>(INT64_MAX);
    for (std::size_t d = 0; d < shape.size() && ok; ++d) {
        if (strides[d] == 0) continue;  // a repeated dim adds no bytes, whatever its extent
        int64_t reach;                  // stride * (extent - 1)
        if (shape[d] - 1 > static_cast<uint64_t>(INT64_MAX) ||
            __builtin_mul_overflow(strides[d], static_cast<int64_t>(shape[d] - 1), &reach)) {
            ok = false;
            break;
        }
        ok = reach < 0 ? !__builtin_add_overflow(lo, reach, &lo) : !__builtin_add_overflow(hi, reach, &hi);
    }
    if (ok) ok = !__builtin_add_overflow(hi, static_cast<int64_t>(itemsize), &hi);
    if (!ok) [[unlikely]]
        panic("strided region spans more bytes than fit in 64 bits");
    return {lo, hi};
}

void StridedBuf::copy_from(std::span<const std::byte> src, std::span<const int64_t> src_strides,
                           std::span<const uint64_t> shape, const Dtype& dtype) {
    std::span<std::byte> dst = data_mut();
    VEK_ASSERT(src_strides.size() == shape.size());
    VEK_ASSERT(strides_.size() == shape.size());
    if (!covers(dst, shape, strides_.span(), dtype.itemsize())) [[unlikely]]
        region_outside_fail("destination");
    if (!covers(src, shape, src_strides, dtype.itemsize())) [[unlikely]]
        region_outside_fail("source");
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
    if (out != nullptr) return StridedBuf::slice(out->data_mut(), out->strides());

    if (shape.size() > NDIM_MAX) [[unlikely]]
        panic_assert("ndim <= NDIM_MAX");
    uint64_t bytes = itemsize;
    for (uint64_t n : shape)
        if (__builtin_mul_overflow(bytes, n, &bytes)) [[unlikely]]
            util::raw::capacity_overflow();

    // Unsigned arithmetic: with an empty extent the outer strides may wrap, and no element is
    // ever addressed through them.
    ByteStrides strides;
    for (std::size_t d = 0; d < shape.size(); ++d) strides.push(itemsize);
    uint64_t next = itemsize;
    for (std::size_t i = order.size(); i-- > 0;) {
        const std::size_t d = order[i];
        VEK_ASSERT(d < shape.size());
        if (i + 1 < order.size()) next *= shape[order[i + 1]];
        strides[d] = static_cast<int64_t>(next);
    }
    if (bytes > SIZE_MAX) [[unlikely]]
        util::raw::capacity_overflow();
    return StridedBuf::pooled(pool.get(static_cast<std::size_t>(bytes), alignment), 0, strides);
}

StridedBuf materialize_out_buf(StridedBuf* out, ReadContext& ctx, std::span<const uint64_t> shape, uint16_t itemsize,
                               Alignment alignment, std::span<const uint8_t> order) {
    return materialize_out_buf(out, ctx.pool, shape, itemsize, alignment, order);
}

}  // namespace vek
