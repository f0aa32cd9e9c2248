// Layout hints: derivation of a lazy node's hints from its inputs'.  Pure functions over at
// most 8 dims; malformed hints are broken invariants and stop.
#include <cfloat>
#include <cmath>

#include "storage/params.hpp"

namespace vek {

// Returns the given dims ordered by ascending weight, and each dim must index into weights.
// Example: weights [5, 0, 5] and dims [2, 0, 1] give [0, 2, 1]; dim 2 stays ahead of dim 1 because
// their weights tie and the strict comparison moves an entry only past heavier ones.
DimOrder scale_order_from_weights(std::span<const ScaleWeight> weights, std::span<const uint8_t> dims) {
    DimOrder out;
    for (uint8_t d : dims) {
        VEK_ASSERT(d < weights.size());
        out.push(d);
    }
    // Insertion sort: stable, and at most 8 entries.
    for (std::size_t i = 1; i < out.size(); ++i) {
        const uint8_t x = out[i];
        std::size_t j = i;
        while (j > 0 && weights[out[j - 1]] > weights[x]) {
            out[j] = out[j - 1];
            --j;
        }
        out[j] = x;
    }
    return out;
}

ArraySpecDynamic::ArraySpecDynamic(const BlockShape& block_shape, DimBitmap block_shape_fixed_dims,
                                   const ScaleWeights& weights, const DimOrder& read_layout_order, float cost)
    : block_shape(block_shape),
      cost(cost),
      block_shape_fixed_dims(block_shape_fixed_dims),
      weights(weights),
      scale_order(scale_order_from_weights(weights.span(), read_layout_order.span())),
      read_layout_order(read_layout_order) {}

// scale_order is rebuilt from the new order so that the two stay consistent.
void ArraySpecDynamic::set_read_layout_order(const DimOrder& order) {
    scale_order = scale_order_from_weights(weights.span(), order.span());
    read_layout_order = order;
}

// Quantises a fraction to a 16-bit weight. Zero or below maps to 0 and 1 or above maps to 65535,
// while anything between rounds into 1..65535, so a tiny positive fraction keeps a nonzero weight.
// Example: 0.5 gives round(32767.5) = 32768.
ScaleWeight q(double h) {
    if (!(h > 0.0)) return 0;  // NaN included: no preference
    if (h >= 1.0) return 65535;
    const double r = std::round(h * 65535.0);
    return static_cast<ScaleWeight>(std::clamp(r, 1.0, 65535.0));
}

void ArraySpecDynamic::add_elementwise_cost(float c) {
    const float old_cost = cost;
    const float new_cost = old_cost + c;
    cost = new_cost;
    // Each nonzero weight is scaled by old/new cost and zero weights stay 0; a non-positive new
    // cost zeroes them all. Example: cost 1 plus c = 1 gives ratio 0.5, which turns 65535 into
    // 32768. scale_order is rebuilt because the weights moved.
    const double ratio = new_cost > 0.0f ? static_cast<double>(old_cost / new_cost) : 0.0;
    for (ScaleWeight& w : weights)
        if (w != 0) w = q(ratio * w / 65535.0);
    scale_order = scale_order_from_weights(weights.span(), read_layout_order.span());
}

namespace {

std::size_t merge_ndim(std::size_t n) {
    if (n > NDIM_MAX) [[unlikely]]
        panic_assert("ndim <= NDIM_MAX");
    return n;
}

}  // namespace

DimOrder max_cost_layout_order(std::span<const HintInput> inputs) {
    VEK_ASSERT(!inputs.empty());
    std::size_t best = 0;
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        const float c = inputs[i].cost;
        const float b = inputs[best].cost;
        if (std::isnan(c) || std::isnan(b)) [[unlikely]]
            panic_assert("!cost.is_nan()");
        // Strict comparison keeps the earliest input among equal costs. A NaN cost stops only when
        // there is a second input to compare it with.
        if (c > b) best = i;
    }
    return DimOrder::from_range(inputs[best].read_layout_order);
}

LayoutHints combine_elementwise_hints(std::span<const HintInput> inputs) {
    VEK_ASSERT(!inputs.empty());
    const std::size_t n = merge_ndim(inputs[0].weights.size());
    double total = 0.0;
    for (const HintInput& in : inputs) total += static_cast<double>(in.cost);
    // Each output weight is the cost-weighted sum of the inputs' weight fractions divided by
    // total, which carries 1 more than the input costs. Example: two inputs of cost 1 with weights
    // 65535 and 0 give 1/3, so q yields 21845 and the cost is 3.
    total += 1.0;

    LayoutHints out;
    for (std::size_t d = 0; d < n; ++d) {
        double sum = 0.0;
        for (const HintInput& in : inputs) {
            VEK_ASSERT(in.weights.size() >= n);
            sum += (in.weights[d] / 65535.0) * static_cast<double>(in.cost);
        }
        out.weights.push(q(sum / total));
    }
    out.read_layout_order = max_cost_layout_order(inputs);
    out.cost = static_cast<float>(total);
    return out;
}

LayoutHints combine_select_hints(std::span<const HintInput> inputs, std::span<const double> shares) {
    VEK_ASSERT(!inputs.empty());
    VEK_ASSERT(shares.size() >= inputs.size());
    const std::size_t n = merge_ndim(inputs[0].weights.size());
    double s = 0.0;
    for (double x : shares) s += x;
    // Shares are normalised by the sum of every share, including any past the inputs. The floor at
    // DBL_MIN keeps the divisions finite.
    if (!(s >= DBL_MIN)) s = DBL_MIN;  // also replaces a NaN sum

    double total = 0.0;
    // Example: shares [3, 1] and costs [2, 2] give total 0.75 * 2 + 0.25 * 2 + 1 = 3.
    for (std::size_t i = 0; i < inputs.size(); ++i) total += (shares[i] / s) * static_cast<double>(inputs[i].cost);
    total += 1.0;

    LayoutHints out;
    for (std::size_t d = 0; d < n; ++d) {
        double sum = 0.0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            VEK_ASSERT(inputs[i].weights.size() >= n);
            sum += (shares[i] / s) * static_cast<double>(inputs[i].cost) * (inputs[i].weights[d] / 65535.0);
        }
        out.weights.push(q(sum / total));
    }
    out.read_layout_order = max_cost_layout_order(inputs);
    out.cost = static_cast<float>(total);
    return out;
}

BlockLayout combine_block_layout(std::span<const BlockLayoutInput> inputs) {
    VEK_ASSERT(!inputs.empty());
    const std::size_t n = merge_ndim(inputs[0].block_shape.size());
    BlockLayout out;
    out.block_shape_fixed_dims = DimBitmap(n);
    for (std::size_t d = 0; d < n; ++d) {
        uint32_t largest = 0;
        for (const BlockLayoutInput& in : inputs) {
            VEK_ASSERT(in.block_shape.size() >= n);
            largest = std::max(largest, in.block_shape[d]);
        }
        bool all_equal = true;
        bool any_fixed = false;
        for (const BlockLayoutInput& in : inputs) {
            all_equal = all_equal && in.block_shape[d] == largest;
            any_fixed = in.block_shape_fixed_dims.get(d) || any_fixed;
        }
        out.block_shape.push(largest);
        // A dim stays fixed only when every input has the largest length and at least one input
        // fixes it. Example: lengths 4 and 8 give 8, which is not fixed even if both inputs fix
        // their lengths.
        out.block_shape_fixed_dims.set(d, all_equal && any_fixed);
    }
    return out;
}

// Inserts dim after the leading entries that are not greater than it. Example: order [0, 3, 1] and
// dim 2 give [0, 2, 3, 1].
void read_layout_order_insert_dont_care_dim(DimOrder& order, uint8_t dim) {
    std::size_t p = 0;
    while (p < order.size() && order[p] <= dim) ++p;
    order.insert(p, dim);
}

}  // namespace vek
