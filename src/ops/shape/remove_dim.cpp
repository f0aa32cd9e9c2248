/*
 * Drops listed length-1 dims from an input array as a view, mapping ranges and strides back onto
 * the input. make validates the list, records the kept input dims in ascending order with their
 * lengths, and filters the input's hints to them. read_data pins each dropped dim to its single
 * position. It then either lets the input write into the caller's buffer through mapped strides,
 * or keeps only the kept strides of the input's own result.
 */
#include "ops/shape/remove_dim.hpp"

#include "codec/read_context.hpp"
#include "ops/shape/frame.hpp"

namespace vek {

namespace {

VEK_COLD Error dim_bounds_fail(std::size_t dim, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("dim {} out of bounds for array of ndim {} (dim indices must be in 0..{})", dim, ndim,
                             ndim));
}

VEK_COLD Error duplicate_fail(std::size_t dim) {
    return Error(ErrorKind::InvalidShapeOperation, fmt::format("duplicate dim {}", dim));
}

VEK_COLD Error size_fail(std::size_t dim, uint64_t length) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("cannot remove dim {} with size {} (only size-1 dims can be removed)", dim, length));
}

}  // namespace

Result<RemoveDim> RemoveDim::make(ArrayStorageAny inner, std::span<const std::size_t> dims) {
    const std::span<const uint64_t> in_shape = inner.shape();
    const std::size_t n = in_shape.size();
    bool removed[NDIM_MAX] = {};
    // An empty list passes and keeps every dim.
    for (std::size_t d : dims) {
        if (d >= n) [[unlikely]]
            return std::unexpected(dim_bounds_fail(d, n));
        if (removed[d]) [[unlikely]]
            return std::unexpected(duplicate_fail(d));
        if (in_shape[d] != 1) [[unlikely]]
            return std::unexpected(size_fail(d, in_shape[d]));
        removed[d] = true;
    }

    DimIndices kept;
    DimDyn shape;
    for (std::size_t d = 0; d < n; ++d) {
        if (removed[d]) continue;
        kept.push(static_cast<uint8_t>(d));
        shape.push(in_shape[d]);
    }

    const ArraySpecDynamic& in = inner.meta().spec.dynamic;
    VEK_ASSERT(in.block_shape.size() == n && in.weights.size() == n && in.block_shape_fixed_dims.len() == n);
    BlockShape block;
    DimBitmap fixed;
    ScaleWeights weights;
    for (uint8_t d : kept) {
        block.push(in.block_shape[d]);
        fixed.push(in.block_shape_fixed_dims.get(d));
        weights.push(in.weights[d]);
    }
    DimOrder order;
    for (uint8_t e : in.read_layout_order) {
        VEK_ASSERT(e < n);
        if (removed[e]) continue;
        uint8_t below = 0;
        // The output index of e is e minus the dropped dims below it, so with dim 1 of 4 dropped,
        // e = 3 becomes 2.
        for (uint8_t d = 0; d < e; ++d) below = static_cast<uint8_t>(below + removed[d]);
        order.push(static_cast<uint8_t>(e - below));
    }

    ArraySpecDynamic hints(block, fixed, weights, order, in.cost);
    return RemoveDim(std::move(inner), shape, std::move(hints), kept);
}

ArraySpec RemoveDim::spec() const {
    // The input's flags pass through with the COMPACT bit cleared.
    return shape_ops::spec_over(inner_, hints_, inner_.meta().spec.flags & ~ArraySpec::COMPACT);
}

Result<StridedBuf> RemoveDim::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    VEK_TRY(check_out_buf(out, shape_.size()));
    if (ranges.size() != shape_.size()) [[unlikely]]
        return std::unexpected(get_range_fail_ndim(shape_.size(), ranges.size()));

    const std::size_t n = inner_.shape().size();
    Ranges in_ranges;
    // Dropped dims have length 1, so Range{0, 1} is their only position.
    for (std::size_t j = 0; j < n; ++j) in_ranges.push(Range{0, 1});
    for (std::size_t k = 0; k < kept_.size(); ++k) in_ranges[kept_[k]] = ranges[k];

    if (out != nullptr) {
        ByteStrides in_strides;
        // A dropped dim spans one position, so its stride is never stepped and 0 serves.
        for (std::size_t j = 0; j < n; ++j) in_strides.push(0);
        for (std::size_t k = 0; k < kept_.size(); ++k) in_strides[kept_[k]] = out->strides()[k];
        StridedBuf view = shape_ops::sub_view(*out, 0, in_strides);
        VEK_TRY(inner_.read_data(in_ranges.span(), ctx, &view));
        return shape_ops::out_view(*out);
    }

    StridedBuf got = VEK_TRY(inner_.read_data(in_ranges.span(), ctx, nullptr));
    ByteStrides strides;
    // The kept strides alone describe the result, so the dropped dims vanish without moving bytes.
    for (uint8_t j : kept_) strides.push(got.strides()[j]);
    return shape_ops::restride(std::move(got), strides);
}

}  // namespace vek
