// The read entry of every reduction node: the node's members, its kind's constants and three
// callbacks bound to the node, handed to the driver once.  Included only by the files that
// instantiate nodes, next to the header that defines their kernels' ReductionCallbacks.
#pragma once

#include "ops/reduction/driver.hpp"
#include "ops/reduction/reduction.hpp"

namespace vek {

template <Element T, class K>
Result<StridedBuf> ReductionOp<T, K>::read_data(std::span<const Range> ranges, ReadContext& ctx,
                                                StridedBuf* out) const {
    using Callbacks = ReductionCallbacks<T, K>;
    auto tile = [this](const reduction::ReduceTileArgs& a) { Callbacks::tile(kernel_, a); };
    auto finalize = [this](const reduction::Finalize1DArgs& a) { Callbacks::finalize(kernel_, a); };
    auto fill = [this](std::byte* p, uint64_t len, int64_t stride) { Callbacks::fill(kernel_, p, len, stride); };
    return reduction::read_data_impl(input_, out_shape_.span(), static_dtype<Out>(), Traits::STATE_SIZE,
                                     Traits::STATE_ALIGN, reduced_.span(), Traits::NEEDS_FINALIZE, tile, finalize,
                                     fill, ranges, ctx, out, out_spec_.read_layout_order.span());
}

}  // namespace vek
