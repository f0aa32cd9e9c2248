// Walk of one shape shared by N strided byte buffers (N = 1, 2 or 3) in memory order, one inner
// run at a time.  Callers never see index order:
//   - dims of extent 1 are dropped;
//   - the rest are ordered by descending byte stride (outermost first) as the flagged buffers
//     see them, by a stable insertion sort; a dim whose stride is 0 in every flagged buffer
//     neither moves on its own nor blocks others; ties keep the caller's order;
//   - neighbours laid out contiguously in every buffer are fused into one dim;
//   - the last fused dim is the inner run; the outer fused dims are visited in row-major order,
//     each from index 0 upward (a negative stride is walked as it is, never reversed).
// Invariants of a built walk: at least one fused dim; every fused extent is >= 2 except the single
// dim of the degenerate results ([0] for an empty shape, [1] for a single element, both with
// every buffer's stride equal to its item size).  Strides are kept as unsigned 64-bit values
// (two's complement for negative ones) and every offset computation wraps.
// Nothing here allocates; the walk never touches the buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "dimension.hpp"
#include "error.hpp"
#include "util/iter/nd.hpp"
#include "util/iter/strides.hpp"

namespace vek {

// Item size and alignment of one buffer's elements.  64-bit so that no caller's item size is
// truncated; a buffer of bool conditions or position indices is (1, 1).
struct ItemLayout {
    uint64_t itemsize = 1;
    uint64_t alignment = 1;
};

template <std::size_t N>
using NdOffsets = std::array<uint64_t, N>;

// Visits every combination of the outer fused dims (all but the last) in row-major order and calls
// f(offsets, len, inner_strides) once per combination, offsets[a] = sum of index * stride in array
// a.  D is the outer dim-list type: Dim<1..3> or DimDyn.
template <std::size_t N, class D, class F>
void nd_iter_unordered_nd_walk_impl(std::span<const uint64_t> shape,
                                    const std::array<std::span<const uint64_t>, N>& strides, F&& f) {
    VEK_ASSERT(!shape.empty());
    const std::size_t r = shape.size() - 1;
    for (std::size_t a = 0; a < N; ++a) VEK_ASSERT(r < strides[a].size());
    const uint64_t len = shape[r];
    NdOffsets<N> inner;
    for (std::size_t a = 0; a < N; ++a) inner[a] = strides[a][r];
    const auto outer_span = shape.first(r);

    if constexpr (std::is_same_v<D, DimDyn>) {
        const DimDyn outer = dim_dyn_from_fn(r, [&](std::size_t k) { return outer_span[k]; });
        for (uint64_t e : outer)
            if (e == 0) return;
        using Ext = NdIterExtStridesOffsetMulti<DimDyn, uint64_t, N>;
        std::array<DimDyn, N> outer_strides;
        for (std::size_t a = 0; a < N; ++a) outer_strides[a] = dim_dyn(strides[a].first(r));
        auto walk = NdIter<DimDyn, Ext>::new_with_begin(iter_detail::DimList<DimDyn>::filled(r, uint64_t{0}), outer,
                                                        Ext(outer_strides, NdOffsets<N>{}));
        for (;;) {
            f(walk.ext().offsets(), len, std::as_const(inner));
            walk.advance();
            if (walk.done()) return;
        }
    } else {
        constexpr std::size_t K = std::tuple_size_v<D>;
        const D outer = to_dim<K>(outer_span);
        for (uint64_t e : outer)
            if (e == 0) return;
        // Per dim: the step, and what a wrap back to index 0 takes off again.
        std::array<std::array<uint64_t, K>, N> step, back;
        for (std::size_t a = 0; a < N; ++a)
            for (std::size_t k = 0; k < K; ++k) {
                step[a][k] = strides[a][k];
                back[a][k] = (outer[k] - 1) * strides[a][k];
            }
        std::array<uint64_t, K> idx{};
        NdOffsets<N> off{};
        for (;;) {
            // The last outer dim as a counted loop; it overshoots by one step before the wrap.
            for (uint64_t i = 0; i < outer[K - 1]; ++i) {
                f(std::as_const(off), len, std::as_const(inner));
                for (std::size_t a = 0; a < N; ++a) off[a] += step[a][K - 1];
            }
            for (std::size_t a = 0; a < N; ++a) off[a] -= back[a][K - 1] + step[a][K - 1];
            std::size_t k = K - 1;
            for (;;) {
                if (k == 0) return;
                --k;
                if (++idx[k] < outer[k]) {
                    for (std::size_t a = 0; a < N; ++a) off[a] += step[a][k];
                    break;
                }
                idx[k] = 0;
                for (std::size_t a = 0; a < N; ++a) off[a] -= back[a][k];
            }
        }
    }
}

template <std::size_t N>
class NdIterUnordered {
    static_assert(N >= 1 && N <= 3);

public:
    // strides[a] holds buffer a's byte stride per dim of `shape` (a shorter or longer list stops
    // the program).  order_by[a]: buffer a takes part in ordering the dims; fusion looks at every
    // buffer regardless.
    static NdIterUnordered new_with(std::span<const uint64_t> shape,
                                    const std::array<std::span<const int64_t>, N>& strides,
                                    const std::array<ItemLayout, N>& item_layouts,
                                    const std::array<bool, N>& order_by);

    std::size_t ndim() const { return ndim_; }
    std::span<const uint64_t> shape() const { return {shape_, ndim_}; }
    std::span<const uint64_t> strides(std::size_t a) const { return {strides_[a], ndim_}; }
    bool aligned(std::size_t a) const { return aligned_[a]; }
    bool inner_contiguous(std::size_t a) const { return inner_contiguous_[a]; }
    uint64_t inner_len() const { return shape_[ndim_ - 1]; }
    NdOffsets<N> inner_strides() const {
        NdOffsets<N> s;
        for (std::size_t a = 0; a < N; ++a) s[a] = strides_[a][ndim_ - 1];
        return s;
    }

    // Calls f(const NdOffsets<N>& offsets, uint64_t len, const NdOffsets<N>& inner_strides) once
    // per run.  Element k of a run (0 <= k < len) is at offsets[a] + k * inner_strides[a] of
    // buffer a.  A single fused dim gives exactly one call, also with len 0 for the empty shape.
    template <class F>
    void for_each_run(F&& f) const {
        switch (ndim_) {
            case 1: f(NdOffsets<N>{}, shape_[0], inner_strides()); return;
            case 2: nd_iter_unordered_nd_walk_impl<N, Dim<1>>(shape(), stride_spans(), f); return;
            case 3: nd_iter_unordered_nd_walk_impl<N, Dim<2>>(shape(), stride_spans(), f); return;
            case 4: nd_iter_unordered_nd_walk_impl<N, Dim<3>>(shape(), stride_spans(), f); return;
            default: nd_iter_unordered_nd_walk_impl<N, DimDyn>(shape(), stride_spans(), f); return;
        }
    }

    std::array<std::span<const uint64_t>, N> stride_spans() const {
        std::array<std::span<const uint64_t>, N> s;
        for (std::size_t a = 0; a < N; ++a) s[a] = strides(a);
        return s;
    }

private:
    NdIterUnordered() = default;

    // Only the first ndim_ entries are meaningful; left uninitialised beyond that, since the walk
    // is built per request on hot paths.
    uint8_t ndim_;
    uint64_t shape_[NDIM_MAX];
    uint64_t strides_[N][NDIM_MAX];
    std::array<bool, N> aligned_;
    std::array<bool, N> inner_contiguous_;
};

extern template class NdIterUnordered<1>;
extern template class NdIterUnordered<2>;
extern template class NdIterUnordered<3>;

}  // namespace vek
