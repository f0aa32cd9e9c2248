// The read entry of every reduction node: the node's members, its kind's constants and three
// callbacks bound to the node, handed to the driver once.  Included only by the files that
// instantiate nodes, next to the header that defines their kernels' ReductionCallbacks.
#pragma once

#include "ops/reduction/driver.hpp"
#include "ops/reduction/reduction.hpp"
#include "storage/read_shared.hpp"

namespace vek {

template <Element T, class K>
Result<StridedBuf> ReductionOp<T, K>::read_data(std::span<const Range> ranges, ReadContext& ctx,
                                                StridedBuf* out) const {
    using Callbacks = ReductionCallbacks<T, K>;
    auto tile = [this](const reduction::ReduceTileArgs& a) { Callbacks::tile(kernel_, a); };
    auto finalize = [this](const reduction::Finalize1DArgs& a) { Callbacks::finalize(kernel_, a); };
    auto fill = [this](std::byte* p, uint64_t len, int64_t stride) { Callbacks::fill(kernel_, p, len, stride); };
    auto read = [&](StridedBuf* o) {
        return reduction::read_data_impl(input_, out_shape_.span(), static_dtype<Out>(), Traits::STATE_SIZE,
                                         Traits::STATE_ALIGN, reduced_.span(), Traits::NEEDS_FINALIZE, tile, finalize,
                                         fill, ranges, ctx, o, out_spec_.read_layout_order.span());
    };
    // A region asked for again in one call (a chain that takes this reduction into each region of
    // its next step) is computed once more at most (see storage/result_cache.hpp).
    if (out == nullptr) return read_kept_result(this, ranges, static_dtype<Out>(), ctx, read);
    return read(out);
}

}  // namespace vek
