/*
 * Builds InsertDim nodes and reads through them. Both `make` overloads check the dim count and
 * then the gaps before calling `build`. `build` sorts the gaps, lays out the output shape with 1s
 * at the new dims, records where each input dim lands, and extends the input's hints with entries
 * for the new dims. `read_data` drops the new dims from the request. With a caller's buffer, it
 * hands the input a view of that buffer without the new dims' strides. Without one, it returns the
 * input's result with stride 0 on the new dims.
 */
#include "ops/shape/insert_dim.hpp"

#include <algorithm>

#include "codec/read_context.hpp"
#include "ops/shape/frame.hpp"

namespace vek {

namespace {

VEK_COLD Error gap_fail(std::size_t gap, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("dim {} out of bounds for array of ndim {} (gap indices must be in 0..={})", gap, ndim,
                             ndim));
}

}  // namespace

Result<InsertDim> InsertDim::make(ArrayStorageAny inner, std::span<const std::size_t> gaps) {
    const std::size_t n = inner.shape().size();
    // Comparing against `NDIM_MAX - n` keeps the test free of the sum `n + gaps.size()`, which
    // could overflow for a very long span when n is at most NDIM_MAX.
    if (gaps.size() > NDIM_MAX - n) [[unlikely]]
        return std::unexpected(check_dim_fail(n + gaps.size()));
    for (std::size_t g : gaps)
        if (g > n) [[unlikely]]
            return std::unexpected(gap_fail(g, n));
    return build(std::move(inner), gaps);
}

Result<InsertDim> InsertDim::make(ArrayStorageAny inner, std::size_t gap) {
    const std::size_t n = inner.shape().size();
    if (n >= NDIM_MAX) [[unlikely]]
        return std::unexpected(check_dim_fail(n + 1));
    if (gap > n) [[unlikely]]
        return std::unexpected(gap_fail(gap, n));
    // A one-element span over the parameter; it stays alive for the whole call to `build`.
    return build(std::move(inner), std::span<const std::size_t>(&gap, 1));
}

InsertDim InsertDim::build(ArrayStorageAny inner, std::span<const std::size_t> gaps) {
    const std::span<const uint64_t> in_shape = inner.shape();
    const std::size_t n = in_shape.size();
    const std::size_t k = gaps.size();
    VEK_ASSERT(n + k <= NDIM_MAX);

    ArrayVec<std::size_t, NDIM_MAX> sorted;
    for (std::size_t g : gaps) sorted.push(g);
    // Sorting lets each gap shift right by the number of new dims placed before it.
    std::sort(sorted.begin(), sorted.end());

    // The i-th sorted gap g becomes output dim g + i; the input dims fill the rest in order.
    bool is_new[NDIM_MAX] = {};
    DimIndices new_positions;
    for (std::size_t i = 0; i < k; ++i) {
        // Example: input shape {5, 7} with gaps {2, 0, 0} sorts to {0, 0, 2}. This gives new dims
        // 0, 1 and 4, output shape {1, 1, 5, 7, 1} and positions {2, 3}.
        is_new[sorted[i] + i] = true;
        new_positions.push(static_cast<uint8_t>(sorted[i] + i));
    }
    DimDyn shape;
    DimIndices positions;
    for (std::size_t o = 0, j = 0; o < n + k; ++o) {
        if (is_new[o]) {
            shape.push(1);
        } else {
            shape.push(in_shape[j++]);
            positions.push(static_cast<uint8_t>(o));
        }
    }

    const ArraySpecDynamic& in = inner.meta().spec.dynamic;
    VEK_ASSERT(in.block_shape.size() == n && in.weights.size() == n && in.block_shape_fixed_dims.len() == n);
    BlockShape block = in.block_shape;
    DimBitmap fixed = in.block_shape_fixed_dims;
    ScaleWeights weights = in.weights;
    // `new_positions` is ascending, so each insertion lands at its final output index. A new dim
    // gets block length 1, is not fixed and has weight 0.
    for (uint8_t p : new_positions) {
        block.insert(p, 1);
        fixed.insert(p, false);
        weights.insert(p, 0);
    }
    DimOrder order;
    // The input's layout order is renamed into output dim indices through `positions`.
    for (uint8_t e : in.read_layout_order) {
        VEK_ASSERT(e < n);
        order.push(positions[e]);
    }
    for (uint8_t p : new_positions) read_layout_order_insert_dont_care_dim(order, p);

    ArraySpecDynamic hints(block, fixed, weights, order, in.cost);
    return InsertDim(std::move(inner), shape, std::move(hints), positions);
}

ArraySpec InsertDim::spec() const {
    return shape_ops::spec_over(inner_, hints_, inner_.meta().spec.flags & ~ArraySpec::COMPACT);
}

Result<StridedBuf> InsertDim::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    // The buffer is checked before the ranges, the reverse of `check_request`, so when both are
    // wrong the buffer error wins.
    VEK_TRY(check_out_buf(out, shape_.size()));
    VEK_TRY(check_get_range(shape_.span(), ranges));

    const DimDyn extents = ranges_extent(ranges);
    if (shape_ops::any_empty(extents.span()))
        return shape_ops::destination(out, ctx, extents.span(), dtype(), hints_.read_layout_order.span());

    Ranges in_ranges;
    // Each new dim has length 1 and the empty request has already returned, so every new dim's
    // range here is [0, 1) and can be dropped.
    for (uint8_t p : positions_) in_ranges.push(ranges[p]);

    if (out != nullptr) {
        ByteStrides in_strides;
        for (uint8_t p : positions_) in_strides.push(out->strides()[p]);
        // Every new dim has extent 1, so its stride never moves the position. The view over the
        // same bytes with only the input dims' strides therefore addresses exactly the same
        // elements.
        StridedBuf view = shape_ops::sub_view(*out, 0, in_strides);
        VEK_TRY(inner_.read_data(in_ranges.span(), ctx, &view));
        return shape_ops::out_view(*out);
    }

    StridedBuf got = VEK_TRY(inner_.read_data(in_ranges.span(), ctx, nullptr));
    ByteStrides strides;
    for (std::size_t o = 0; o < shape_.size(); ++o) strides.push(0);
    // Example: positions {2, 3} and input strides {56, 8} give output strides {0, 0, 56, 8, 0}.
    for (std::size_t j = 0; j < positions_.size(); ++j) strides[positions_[j]] = got.strides()[j];
    return shape_ops::restride(std::move(got), strides);
}

}  // namespace vek
