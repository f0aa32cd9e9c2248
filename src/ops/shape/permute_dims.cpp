/*
 * Reorders an input array's dims as a view, relabelling shapes, hints, ranges and strides rather
 * than moving elements. make validates the permutation and stores it with its inverse, reordering
 * the input's shape and layout hints. read_data maps each requested output range back to its input
 * dim. It then either lets the input write into the caller's buffer through reordered strides, or
 * reorders the strides of the input's own result.
 */
#include "ops/shape/permute_dims.hpp"

#include <fmt/ranges.h>

#include "codec/read_context.hpp"
#include "ops/shape/frame.hpp"

namespace vek {

namespace {

VEK_COLD Error length_fail(std::size_t len, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("dims length {} does not match array ndim {}", len, ndim));
}

VEK_COLD Error bounds_fail(std::size_t dim, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation, fmt::format("dim {} out of bounds for array of ndim {}", dim, ndim));
}

VEK_COLD Error duplicate_fail(std::size_t dim, std::span<const std::size_t> dims) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("duplicate dim {} in dims [{}]", dim, fmt::join(dims, ", ")));
}

}  // namespace

Result<PermuteDims> PermuteDims::make(ArrayStorageAny inner, std::span<const std::size_t> dims) {
    const std::span<const uint64_t> in_shape = inner.shape();
    const std::size_t n = in_shape.size();
    if (dims.size() != n) [[unlikely]]
        return std::unexpected(length_fail(dims.size(), n));
    // Every entry is checked below n before it indexes this array, so a list of length n that
    // passes both checks names each input dim exactly once.
    bool seen[NDIM_MAX] = {};
    for (std::size_t d : dims) {
        if (d >= n) [[unlikely]]
            return std::unexpected(bounds_fail(d, n));
        if (seen[d]) [[unlikely]]
            return std::unexpected(duplicate_fail(d, dims));
        seen[d] = true;
    }

    DimIndices perm;
    DimIndices inverse;
    DimDyn shape;
    for (std::size_t i = 0; i < n; ++i) {
        perm.push(static_cast<uint8_t>(dims[i]));
        inverse.push(0);
        shape.push(in_shape[dims[i]]);
    }
    // For dims = [2, 0, 1], inverse becomes [1, 2, 0] and the shape (in[2], in[0], in[1]).
    for (std::size_t i = 0; i < n; ++i) inverse[perm[i]] = static_cast<uint8_t>(i);

    const ArraySpecDynamic& in = inner.meta().spec.dynamic;
    VEK_ASSERT(in.block_shape.size() == n && in.weights.size() == n && in.block_shape_fixed_dims.len() == n);
    BlockShape block;
    DimBitmap fixed;
    ScaleWeights weights;
    for (uint8_t d : perm) {
        block.push(in.block_shape[d]);
        fixed.push(in.block_shape_fixed_dims.get(d));
        weights.push(in.weights[d]);
    }
    DimOrder order;
    // The order lists input dims, so each is renamed to the output dim showing it.
    for (uint8_t e : in.read_layout_order) {
        VEK_ASSERT(e < n);
        order.push(inverse[e]);
    }

    ArraySpecDynamic hints(block, fixed, weights, order, in.cost);
    return PermuteDims(std::move(inner), shape, std::move(hints), perm, inverse);
}

ArraySpec PermuteDims::spec() const { return shape_ops::spec_over(inner_, hints_, 0); }

Result<StridedBuf> PermuteDims::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    if (ranges.size() != shape_.size()) [[unlikely]]
        return std::unexpected(get_range_fail_ndim(shape_.size(), ranges.size()));
    VEK_TRY(check_out_buf(out, shape_.size()));

    Ranges in_ranges;
    // Entry j of inverse_ is the output dim showing input dim j, so input dim j receives that
    // dim's range.
    for (uint8_t i : inverse_) in_ranges.push(ranges[i]);

    if (out != nullptr) {
        ByteStrides in_strides;
        // The input's dim j is written at the caller's stride for its output dim, so elements land
        // already permuted.
        for (uint8_t i : inverse_) in_strides.push(out->strides()[i]);
        StridedBuf view = shape_ops::sub_view(*out, 0, in_strides);
        VEK_TRY(inner_.read_data(in_ranges.span(), ctx, &view));
        return shape_ops::out_view(*out);
    }

    StridedBuf got = VEK_TRY(inner_.read_data(in_ranges.span(), ctx, nullptr));
    ByteStrides strides;
    // Output dim i takes the stride of input dim dims_[i] in the input's own result.
    for (uint8_t j : dims_) strides.push(got.strides()[j]);
    return shape_ops::restride(std::move(got), strides);
}

}  // namespace vek
