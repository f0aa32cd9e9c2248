/*
 * Checks the dims a reduction names against the input shape and derives the output geometry. Each
 * dim is flagged as reduced, with out-of-range or duplicate dims rejected and, on request, empty
 * reduced dims too. The input's block shape, weights, fixed-dim bitmap and read order then drop
 * every reduced dim, and the read order is renumbered to output dims.
 */
#include "ops/reduction/reduction.hpp"

namespace vek {

namespace {

VEK_COLD Error dim_out_of_bounds_fail(uint64_t dim, std::size_t ndim) {
    return Error(ErrorKind::InvalidArgument, fmt::format("dim {} out of bounds for array of ndim {}", dim, ndim));
}

VEK_COLD Error duplicate_dim_fail(uint64_t dim) {
    return Error(ErrorKind::InvalidArgument, fmt::format("duplicate dim {}", dim));
}

VEK_COLD Error empty_dim_fail() {
    return Error(ErrorKind::InvalidArgument, "reduction on empty dimension not supported");
}

}  // namespace

Result<ReductionGeometry> reduction_geometry(std::span<const uint64_t> shape, const ArraySpecDynamic& hints,
                                             std::span<const uint64_t> dims, bool reject_empty) {
    const std::size_t ndim = shape.size();
    if (ndim > NDIM_MAX) [[unlikely]]
        panic_assert("ndim <= NDIM_MAX");
    ReducedDims reduced;
    // One false flag per input dim, so every later reduced[d] with d < ndim is in range.
    for (std::size_t i = 0; i < ndim; ++i) reduced.push(false);
    for (uint64_t d : dims) {
        if (d >= ndim) return std::unexpected(dim_out_of_bounds_fail(d, ndim));
        // A dim seen earlier already set its flag, so a repeat such as dims {2, 2} fails on the
        // second one.
        if (reduced[d]) return std::unexpected(duplicate_dim_fail(d));
        reduced[d] = true;
    }
    // This runs only after every dim has been checked, so a bad or duplicate dim is reported in
    // preference to an empty one.
    if (reject_empty)
        for (std::size_t i = 0; i < ndim; ++i)
            if (reduced[i] && shape[i] == 0) return std::unexpected(empty_dim_fail());

    // Elements folded into each output element; a hint, so it wraps like the shape arithmetic.
    uint64_t n = 1;
    for (std::size_t i = 0; i < ndim; ++i)
        if (reduced[i]) n *= shape[i];

    ReductionGeometry g;
    g.reduced = reduced;
    BlockShape block_shape;
    ScaleWeights weights;
    for (std::size_t i = 0; i < ndim; ++i) {
        if (reduced[i]) continue;
        g.out_shape.push(shape[i]);
        block_shape.push(hints.block_shape[i]);
        weights.push(hints.weights[i]);
    }
    const DimBitmap& fixed = hints.block_shape_fixed_dims;
    VEK_ASSERT(fixed.len() <= ndim);
    DimBitmap out_fixed;
    // The fixed bitmap may be shorter than ndim, so out_fixed covers only the kept dims among its
    // first fixed.len() entries.
    for (std::size_t i = 0; i < fixed.len(); ++i)
        if (!reduced[i]) out_fixed.push(fixed.get(i));
    DimOrder order;
    for (uint8_t d : hints.read_layout_order) {
        VEK_ASSERT(d < ndim);
        if (reduced[d]) continue;
        uint8_t below = 0;
        // Renumbering subtracts the reduced dims below d: with ndim 4 and dim 1 reduced, input dim
        // 3 becomes output dim 2.
        for (uint8_t j = 0; j < d; ++j) below += reduced[j] ? 1 : 0;
        order.push(static_cast<uint8_t>(d - below));
    }
    // Cost grows with n plus 4: folding 10 elements with a hint cost of 2 gives 28.
    const auto cost = static_cast<float>(static_cast<double>(n + 4) * static_cast<double>(hints.cost));
    g.out_spec = ArraySpecDynamic(block_shape, out_fixed, weights, order, cost);
    return g;
}

}  // namespace vek
