// The unordered walk with a type-erased run callback for walks of three or more fused dims.
// Callers with heavy per-run bodies (the element-wise pipeline, selection, the reduction driver)
// keep their callback concrete for one and two fused dims, where a dense or row-strided region
// spends its time, and share one out-of-line walk per N for every higher rank instead of
// instantiating four walk bodies per callback type.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

#include "util/nd_iter_unordered.hpp"

namespace vek {

// A borrowed reference to any callable taking (const NdOffsets<N>&, uint64_t, const NdOffsets<N>&).
template <std::size_t N>
class NdRunFnRef {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, NdRunFnRef>)
    NdRunFnRef(F& f)  // NOLINT: implicit on purpose, like a function reference
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, const NdOffsets<N>& off, uint64_t len, const NdOffsets<N>& inner) {
              (*static_cast<F*>(o))(off, len, inner);
          }) {}

    void operator()(const NdOffsets<N>& off, uint64_t len, const NdOffsets<N>& inner) const {
        call_(obj_, off, len, inner);
    }

private:
    void* obj_;
    void (*call_)(void*, const NdOffsets<N>&, uint64_t, const NdOffsets<N>&);
};

// The walk of `it` for any number of fused dims, through the erased callback.
template <std::size_t N>
void nd_iter_unordered_walk_dyn(const NdIterUnordered<N>& it, NdRunFnRef<N> f);

extern template void nd_iter_unordered_walk_dyn<1>(const NdIterUnordered<1>&, NdRunFnRef<1>);
extern template void nd_iter_unordered_walk_dyn<2>(const NdIterUnordered<2>&, NdRunFnRef<2>);
extern template void nd_iter_unordered_walk_dyn<3>(const NdIterUnordered<3>&, NdRunFnRef<3>);

// Same runs in the same order as it.for_each_run(f): concrete for one and two fused dims, erased
// above.
template <std::size_t N, class F>
void nd_iter_unordered_for_each_run_dyn(const NdIterUnordered<N>& it, F&& f) {
    switch (it.ndim()) {
        case 1: f(NdOffsets<N>{}, it.inner_len(), it.inner_strides()); return;
        case 2: nd_iter_unordered_nd_walk_impl<N, Dim<1>>(it.shape(), it.stride_spans(), f); return;
        default: nd_iter_unordered_walk_dyn<N>(it, NdRunFnRef<N>(f)); return;
    }
}

}  // namespace vek
