/*
 * Joins equally shaped inputs of one dtype along a new dim. make validates the inputs, inserts the
 * input count into the shape at dim, and merges the inputs' layout hints before widening them by
 * the new dim. read_data allocates or takes one destination. For each index j in the requested
 * range of the new dim, input r.start + j reads the same request, with the new dim removed, into
 * the slot j strides along that dim.
 */
#include "ops/shape/stack.hpp"

#include <algorithm>

#include "codec/read_context.hpp"
#include "ops/shape/concatenate.hpp"
#include "ops/shape/frame.hpp"
#include "util/row_major.hpp"

namespace vek {

namespace {

VEK_COLD Error zero_arrays_fail() { return Error(ErrorKind::InvalidShapeOperation, "cannot stack zero arrays"); }

VEK_COLD Error stack_dim_fail(std::size_t dim, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation, fmt::format("dim out of bounds: dim {} >= array ndim {}", dim, ndim));
}

// `list` without its entry at `pos`.
template <class V>
V without(const V& list, std::size_t pos) {
    V out = list;
    out.remove(pos);
    return out;
}

}  // namespace

Result<Stack> Stack::make(std::vector<Array<ArrayStorageAny>> inputs, std::size_t dim) {
    // The message is built while the inputs are alive; they go before it is returned.
    auto fail = [&inputs](Error e) -> Result<Stack> {
        inputs.clear();
        return std::unexpected(std::move(e));
    };
    if (inputs.empty()) [[unlikely]]
        return fail(zero_arrays_fail());
    const ArrayStorageAny& first = inputs.front().storage();
    const std::span<const uint64_t> first_shape = first.shape();
    for (std::size_t k = 1; k < inputs.size(); ++k) {
        const ArrayStorageAny& input = inputs[k].storage();
        const std::span<const uint64_t> s = input.shape();
        // std::equal over both ranges also fails when the ndims differ.
        if (!std::equal(s.begin(), s.end(), first_shape.begin(), first_shape.end())) [[unlikely]]
            return fail(shape_ops::join_shape_fail(first_shape, s));
        if (!(input.dtype() == first.dtype())) [[unlikely]]
            return fail(shape_ops::join_dtype_fail(first.dtype(), input.dtype()));
    }
    const std::size_t ndim = first_shape.size();
    if (dim > ndim) [[unlikely]]
        return fail(stack_dim_fail(dim, ndim));
    // The output has ndim + 1 dims, which must not exceed NDIM_MAX.
    if (ndim >= NDIM_MAX) [[unlikely]]
        return fail(check_dim_fail(ndim + 1));

    DimDyn shape = dim_dyn(first_shape);
    shape.insert(dim, static_cast<uint64_t>(inputs.size()));
    // Rejects a stacked shape whose total size with this itemsize overflows.
    if (auto size = check_shape_overflow(shape.span(), first.dtype().itemsize()); !size.has_value()) [[unlikely]]
        return fail(std::move(size).error());

    // Merge the inputs' hints over their dims, then make room for the new one: block length 1,
    // no weight, not fixed, and a don't-care place in the order.
    std::vector<HintInput> select;
    std::vector<BlockLayoutInput> layout;
    select.reserve(inputs.size());
    layout.reserve(inputs.size());
    for (const Array<ArrayStorageAny>& input : inputs) {
        const ArraySpecDynamic& h = input.storage().meta().spec.dynamic;
        select.emplace_back(h);
        layout.emplace_back(h);
    }
    // Every input counts equally when their select hints are merged.
    const std::vector<double> shares(inputs.size(), 1.0);
    BlockLayout block = combine_block_layout(layout);
    block.block_shape.insert(dim, 1);
    LayoutHints merged = combine_select_hints(select, shares);
    merged.weights.insert(dim, 0);
    // The merged order names input dims, so those at or after dim move up by one: with dim 1, an
    // order [2, 0, 1] becomes [3, 0, 2] before the new dim is placed as don't-care.
    for (uint8_t& d : merged.read_layout_order)
        if (d >= dim) ++d;
    read_layout_order_insert_dont_care_dim(merged.read_layout_order, static_cast<uint8_t>(dim));
    block.block_shape_fixed_dims.insert(dim, false);
    ArraySpecDynamic hints(block.block_shape, block.block_shape_fixed_dims, merged.weights, merged.read_layout_order,
                           merged.cost);
    return Stack(std::move(inputs), shape, std::move(hints), static_cast<uint8_t>(dim));
}

ArraySpec Stack::spec() const { return shape_ops::spec_over(inputs_.front().storage(), hints_, 0); }

ArrayStorageInfo Stack::info() const {
    std::vector<const ArrayStorage*> children;
    children.reserve(inputs_.size());
    for (const Array<ArrayStorageAny>& input : inputs_) children.push_back(&input.storage());
    return ArrayStorageInfo("Stack", std::move(children));
}

Result<StridedBuf> Stack::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    VEK_TRY(shape_ops::check_request(shape_.span(), ranges, out));
    const DimDyn extents = ranges_extent(ranges);
    StridedBuf dst = shape_ops::destination(out, ctx, extents.span(), dtype(), hints_.read_layout_order.span());
    if (shape_ops::any_empty(extents.span())) return dst;

    const uint16_t itemsize = dtype().itemsize();
    const ByteStrides strides = dst.strides();
    bool contiguous = dst.ndim() == shape_.size() && is_row_major(strides.span(), extents.span(), itemsize);
    // Slots are unbroken runs only when every output length before the new dim is at most 1: for
    // shape (1, 3, 4, 5) stacked at dim 1, the slot of one input is 20 contiguous items.
    for (std::size_t d = 0; contiguous && d < dim_; ++d) contiguous = shape_[d] <= 1;

    const Ranges in = without(Ranges::from_range(ranges), dim_);
    const DimDyn slot = without(extents, dim_);
    // A contiguous slot gets the packed row-major strides of its own extents; otherwise the slot
    // keeps the destination's strides with the new dim dropped.
    const ByteStrides slot_strides = contiguous ? row_major_strides(slot.span(), itemsize)
                                                : without(strides, dim_);
    const uint64_t slot_bytes = shape_size(slot.span()) * itemsize;
    const auto step = static_cast<uint64_t>(strides[dim_]);
    const Range r = ranges[dim_];
    // step is the byte stride of the new dim, so input r.start + j lands j slots from the
    // destination's start.
    for (uint64_t j = 0; j < r.len(); ++j) {
        const auto at = static_cast<int64_t>(j * step);
        StridedBuf view = contiguous ? shape_ops::exact_sub_view(dst, at, slot_bytes, slot_strides)
                                     : shape_ops::sub_view(dst, at, slot_strides);
        VEK_TRY(inputs_[r.start + j].storage().read_data(in, ctx, &view));
    }
    return dst;
}

}  // namespace vek
