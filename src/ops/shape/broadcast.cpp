/*
 * Builds a node that stretches length-1 dimensions of an inner array to a requested shape of the
 * same rank. make checks each dimension, records the stretched ones in flags, and adjusts the
 * inner spec's hints for them. read_data asks the inner node only for index 0 along stretched
 * dimensions and then gives those dimensions byte stride 0, so one element repeats across the
 * requested range.
 */
#include "ops/shape/broadcast.hpp"

#include "codec/read_context.hpp"

namespace vek {

namespace {

VEK_COLD Error ndim_fail(std::size_t target, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("broadcast new_shape has {} dims but array has {} dims", target, ndim));
}

VEK_COLD Error dim_fail(std::size_t dim, uint64_t from, uint64_t to) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("cannot broadcast dim {} from length {} to length {}", dim, from, to));
}

}  // namespace

template <class In>
Result<Broadcast<In>> Broadcast<In>::make(In inner, std::span<const uint64_t> shape) {
    const std::span<const uint64_t> in_shape = inner.shape();
    const std::size_t n = in_shape.size();
    if (shape.size() != n) [[unlikely]]
        return std::unexpected(ndim_fail(shape.size(), n));
    VEK_TRY(check_shape_overflow(shape, inner.dtype().itemsize()));
    Flags flags;
    for (std::size_t d = 0; d < n; ++d) {
        // A matching length is kept as is; only length 1 may stretch. For example, 1→5 is flagged,
        // while 3→5 fails.
        if (in_shape[d] == shape[d]) {
            flags.push(false);
        } else if (in_shape[d] != 1) [[unlikely]] {
            return std::unexpected(dim_fail(d, in_shape[d], shape[d]));
        } else {
            flags.push(true);
        }
    }

    const ArraySpecDynamic& in = inner.spec().dynamic();
    VEK_ASSERT(in.weights.size() == n && in.block_shape_fixed_dims.len() == n);
    ScaleWeights weights = in.weights;
    DimBitmap fixed = in.block_shape_fixed_dims;
    for (std::size_t d = 0; d < n; ++d) {
        if (!flags[d]) continue;
        // Stretched dimensions get the maximum weight and lose their fixed block-shape bit.
        weights[d] = UINT16_MAX;
        fixed.set(d, false);
    }
    ArraySpecDynamic hints(in.block_shape, fixed, weights, in.read_layout_order, in.cost);
    return Broadcast(std::move(inner), dim_dyn(shape), std::move(hints), flags);
}

template <class In>
Result<StridedBuf> Broadcast<In>::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    VEK_TRY(shape_ops::check_request(shape_.span(), ranges, out));

    const std::size_t n = shape_.size();
    Ranges in_ranges;
    // The inner node is asked only for index 0 along stretched dimensions.
    for (std::size_t d = 0; d < n; ++d) in_ranges.push(flags_[d] ? Range{0, 1} : ranges[d]);
    // The InsertDim form calls the held node's read directly (no virtual dispatch).
    StridedBuf got = VEK_TRY(inner_.In::read_data(in_ranges.span(), ctx, nullptr));
    ByteStrides strides;
    // With stride 0, a requested range of 4 reads the same bytes 4 times.
    for (std::size_t d = 0; d < n; ++d) strides.push(flags_[d] ? 0 : got.strides()[d]);

    // Without an output buffer, the result is the inner buffer restrided, with no copy.
    if (out == nullptr) return shape_ops::restride(std::move(got), strides);

    const DimDyn extents = ranges_extent(ranges);
    StridedBuf dst = shape_ops::out_view(*out);
    copy_region(dst, got.data(), strides.span(), extents.span(), dtype(), ctx);
    return dst;
}

template class Broadcast<ArrayStorageAny>;
template class Broadcast<InsertDim>;

}  // namespace vek
