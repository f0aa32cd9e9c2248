/*
 * Builds the two-input nodes' cold shape-mismatch error and their merged output spec, and raises
 * the integer-division stops as Panic, since element loops cannot return an error.
 */
#include "ops/binary/op2.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ops/binary/op2_loops.hpp"

namespace vek {

// Shapes [2, 3] and [3] give "... `a` [2, 3] and `b` [3]"; a 0-d shape joins to nothing, so it
// prints as "[]".
Error op2_shape_mismatch_fail(std::span<const uint64_t> first, std::span<const uint64_t> second) {
    return Error(ErrorKind::InvalidArgument, fmt::format("Op2 shape mismatch between `a` [{}] and `b` [{}]",
                                                         fmt::join(first, ", "), fmt::join(second, ", ")));
}

ArraySpecDynamic op2_output_hints(const ArraySpecDynamic& first, const ArraySpecDynamic& second) {
    const std::array<HintInput, 2> hint_inputs{HintInput(first), HintInput(second)};
    const LayoutHints hints = combine_elementwise_hints(hint_inputs);
    // The block layout is merged apart from the hints; the output spec takes its block shape and
    // fixed dims, and everything else from the hints.
    const std::array<BlockLayoutInput, 2> block_inputs{BlockLayoutInput(first), BlockLayoutInput(second)};
    const BlockLayout blocks = combine_block_layout(block_inputs);
    return ArraySpecDynamic(blocks.block_shape, blocks.block_shape_fixed_dims, hints.weights, hints.read_layout_order,
                            hints.cost);
}

namespace op2_detail {

void divide_by_zero() { panic("attempt to divide by zero"); }
void divide_overflow() { panic("attempt to divide with overflow"); }

}  // namespace op2_detail

}  // namespace vek
