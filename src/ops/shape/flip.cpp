#include "ops/shape/flip.hpp"

#include "codec/read_context.hpp"
#include "ops/shape/frame.hpp"
#include "util/nd_copy.hpp"

namespace vek {

namespace {

VEK_COLD Error bounds_fail(std::size_t dim, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("flip dim {} is out of bounds for array with ndim {}", dim, ndim));
}

VEK_COLD Error duplicate_fail(std::size_t dim) {
    return Error(ErrorKind::InvalidShapeOperation, fmt::format("duplicate dim {} in flip", dim));
}

}  // namespace

Result<Flip> Flip::make(ArrayStorageAny inner, std::span<const std::size_t> dims) {
    const std::size_t n = inner.shape().size();
    Flags flipped;
    for (std::size_t d = 0; d < n; ++d) flipped.push(false);
    for (std::size_t d : dims) {
        if (d >= n) [[unlikely]]
            return std::unexpected(bounds_fail(d, n));
        if (flipped[d]) [[unlikely]]
            return std::unexpected(duplicate_fail(d));
        flipped[d] = true;
    }
    return Flip(std::move(inner), flipped);
}

ArraySpec Flip::spec() const { return shape_ops::spec_over(inner_, inner_.meta().spec.dynamic, 0); }

Result<StridedBuf> Flip::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    const std::span<const uint64_t> shape = inner_.shape();
    VEK_TRY(shape_ops::check_request(shape, ranges, out));
    const std::size_t n = shape.size();

    const DimDyn extents = ranges_extent(ranges);
    Ranges mirrored;
    for (std::size_t d = 0; d < n; ++d)
        mirrored.push(flipped_[d] ? Range{shape[d] - ranges[d].end, shape[d] - ranges[d].start} : ranges[d]);
    StridedBuf src = VEK_TRY(inner_.read_data(mirrored.span(), ctx, nullptr));

    const Dtype& dt = dtype();
    StridedBuf dst = shape_ops::destination(out, ctx, extents.span(), dt, inner_.meta().spec.dynamic.read_layout_order.span());
    if (shape_ops::any_empty(extents.span())) return dst;

    std::span<std::byte> dst_bytes = dst.data_mut();
    // The copy below goes straight to the copier, so it checks both sides as copy_from would.
    if (!region_fits(src.data().size(), extents.span(), src.strides().span(), dt.itemsize())) [[unlikely]]
        strided_copy_outside_fail("source");
    if (!region_fits(dst_bytes.size(), extents.span(), dst.strides().span(), dt.itemsize())) [[unlikely]]
        strided_copy_outside_fail("destination");

    // The input may be the caller's own memory (an array flipped into itself): copy it aside
    // first, or reversed elements would overwrite ones not yet read.
    StridedBuf tmp = StridedBuf::view({}, {});
    const StridedBuf* from = &src;
    if (region_overlaps(dst_bytes.data(), extents.span(), dst.strides().span(), dt.itemsize(), src.data())) {
        tmp = row_major_copy(src.data(), src.strides().span(), extents.span(), dt, ctx);
        from = &tmp;
    }

    // Element 0 of the reversed source is the last element of the mirrored region along every
    // flipped dim, and those dims walk down.
    ByteStrides strides = from->strides();
    uint64_t base = 0;
    for (std::size_t d = 0; d < n; ++d) {
        if (!flipped_[d]) continue;
        base += (extents[d] - 1) * static_cast<uint64_t>(strides[d]);
        strides[d] = static_cast<int64_t>(0 - static_cast<uint64_t>(strides[d]));  // wrapping: extent-1 dims
    }
    const std::span<const std::byte> from_bytes = from->data();
    const NdCopier copier(dt.itemsize(), dt.alignment());
    copier.copy(NdCopyRequest{
        .src = from_bytes.subspan(static_cast<std::size_t>(base)),
        .dst = dst_bytes,
        .shape = extents.span(),
        .src_strides = strides.span(),
        .dst_strides = dst.strides().span(),
        .itemsize = dt.itemsize(),
    });
    return dst;
}

}  // namespace vek
