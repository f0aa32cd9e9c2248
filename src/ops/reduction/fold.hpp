// The fold framework: how a run of input elements enters the states.  Generic over a kernel's
// fold operations ("Ops"); one instance per element type and kernel.
//
// Ops supplies
//   Elem, State                 element and state types (trivially copyable; loaded by memcpy,
//                               since element bytes may be misaligned)
//   N_STRIDED, N_CONTIGUOUS     lane counts of the lane pass, per run layout
//   SPLIT                       lane passes longer than PAIRWISE_SPLIT_LEN are halved
//   INIT_IS_COPY                init(x) is x's bytes unchanged (Elem and State alike)
//   init(x)                     the state after exactly one element
//   fold(s, x), lane_fold(l, x) one more element into an accumulator, a lane
//   merge(a, b)                 two partial results, a being the earlier one
//   lane_pass<C>(base, stride, start, len)
//                               optional: a faster lane pass for layout C with the very result
//                               of lane_loop (for integer kernels any order gives it)
//   multi_cell_pass<Start>(input, states, len)
//                               optional: a faster fold of adjacent elements into adjacent
//                               states, each state receiving the very steps of the plain loop
//
// Order of work, which fixes float results:
//   one-state run of n   the first floor(n/N)*N elements through fold_pairwise, then the rest
//                        folded one by one; merged into the state unless the run starts it
//   fold_pairwise        split above 2048 elements at floor(len/2N)*N (left merged with right),
//                        else one lane pass
//   lane pass            lane j = init(x_j), lane j = lane_fold(lane j, x_{gN+j}) per further
//                        group g, then the halving tree: lane i = merge(lane i, lane i + w/2)
//   multi-state run      element i into state i, set (init) by a run at position 0, else folded
// Nothing here allocates or fails; the driver guarantees every address lies in its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "error.hpp"
#include "ops/reduction/driver.hpp"

namespace vek::reduction {

inline constexpr uint64_t PAIRWISE_SPLIT_LEN = 2048;

template <class T>
inline T load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
inline void store(std::byte* p, const T& v) {
    std::memcpy(p, &v, sizeof(T));
}

// Element i of a run; offsets wrap like the walk's.
inline const std::byte* run_at(const std::byte* base, int64_t stride, uint64_t i) {
    return base + static_cast<int64_t>(static_cast<uint64_t>(stride) * i);
}
inline std::byte* run_at(std::byte* base, int64_t stride, uint64_t i) {
    return base + static_cast<int64_t>(static_cast<uint64_t>(stride) * i);
}

template <class Ops, bool Contiguous>
inline constexpr uint64_t lane_count = Contiguous ? Ops::N_CONTIGUOUS : Ops::N_STRIDED;

template <class Ops, bool Contiguous>
concept HasLanePass = requires(const std::byte* p) {
    { Ops::template lane_pass<Contiguous>(p, int64_t{}, uint64_t{}, uint64_t{}) };
};

template <class Ops, bool Start>
concept HasMultiCellPass = requires(const std::byte* in, std::byte* st) {
    { Ops::template multi_cell_pass<Start>(in, st, uint64_t{}) };
};

// The halving tree over N lanes, N a power of two.
template <class Ops, std::size_t N>
typename Ops::State merge_lanes(typename Ops::State* lanes) {
    static_assert(N >= 1 && (N & (N - 1)) == 0);
    for (std::size_t w = N; w > 1; w /= 2)
        for (std::size_t i = 0; i < w / 2; ++i) lanes[i] = Ops::merge(lanes[i], lanes[i + w / 2]);
    return lanes[0];
}

// The lane pass over elements start .. start + len - 1, len a positive multiple of N.
template <class Ops, bool Contiguous>
typename Ops::State lane_loop(const std::byte* base, int64_t stride, uint64_t start, uint64_t len) {
    using T = typename Ops::Elem;
    using S = typename Ops::State;
    constexpr uint64_t N = lane_count<Ops, Contiguous>;
    const int64_t step = Contiguous ? static_cast<int64_t>(sizeof(T)) : stride;
    const std::byte* p = run_at(base, step, start);
    S lanes[N];
    for (uint64_t j = 0; j < N; ++j) lanes[j] = Ops::init(load<T>(run_at(p, step, j)));
    const uint64_t groups = len / N;
    for (uint64_t g = 1; g < groups; ++g) {
        const std::byte* q = run_at(p, step, g * N);
        for (uint64_t j = 0; j < N; ++j) lanes[j] = Ops::lane_fold(lanes[j], load<T>(run_at(q, step, j)));
    }
    return merge_lanes<Ops, N>(lanes);
}

template <class Ops, bool Contiguous>
typename Ops::State fold_pairwise(const std::byte* base, int64_t stride, uint64_t start, uint64_t len) {
    constexpr uint64_t N = lane_count<Ops, Contiguous>;
    if constexpr (Ops::SPLIT) {
        if (len > PAIRWISE_SPLIT_LEN) {
            const uint64_t h = len / (2 * N) * N;
            const typename Ops::State left = fold_pairwise<Ops, Contiguous>(base, stride, start, h);
            const typename Ops::State right = fold_pairwise<Ops, Contiguous>(base, stride, start + h, len - h);
            return Ops::merge(left, right);
        }
    }
    if constexpr (HasLanePass<Ops, Contiguous>)
        return Ops::template lane_pass<Contiguous>(base, stride, start, len);
    else
        return lane_loop<Ops, Contiguous>(base, stride, start, len);
}

template <class Ops, bool Contiguous>
void fold_one_cell(const FoldInnerLoopArgs& a) {
    using T = typename Ops::Elem;
    using S = typename Ops::State;
    constexpr uint64_t N = lane_count<Ops, Contiguous>;
    const uint64_t n = a.len;
    if (n == 0) [[unlikely]]
        panic_assert("len > 0");
    const int64_t step = Contiguous ? static_cast<int64_t>(sizeof(T)) : a.input_stride;
    const uint64_t m = n / N * N;
    S acc;
    uint64_t i;
    if (m > 0) {
        acc = fold_pairwise<Ops, Contiguous>(a.input_ptr, step, 0, m);
        i = m;
    } else {
        acc = Ops::init(load<T>(a.input_ptr));
        i = 1;
    }
    for (; i < n; ++i) acc = Ops::fold(acc, load<T>(run_at(a.input_ptr, step, i)));
    if (a.index_base != 0) acc = Ops::merge(load<S>(a.states_ptr), acc);
    store<S>(a.states_ptr, acc);
}

template <class Ops, bool Start>
void fold_multi_cell_contiguous(const std::byte* input, std::byte* states, uint64_t len) {
    using T = typename Ops::Elem;
    using S = typename Ops::State;
    if constexpr (Start && Ops::INIT_IS_COPY) {
        static_assert(sizeof(T) == sizeof(S));
        std::memcpy(states, input, len * sizeof(T));
    } else if constexpr (HasMultiCellPass<Ops, Start>) {
        Ops::template multi_cell_pass<Start>(input, states, len);
    } else {
        for (uint64_t i = 0; i < len; ++i) {
            const T x = load<T>(input + i * sizeof(T));
            std::byte* s = states + i * sizeof(S);
            if constexpr (Start)
                store<S>(s, Ops::init(x));
            else
                store<S>(s, Ops::fold(load<S>(s), x));
        }
    }
}

template <class Ops, bool Contiguous, bool Start>
void fold_multi_cell(const FoldInnerLoopArgs& a) {
    using T = typename Ops::Elem;
    using S = typename Ops::State;
    if constexpr (Contiguous) {
        fold_multi_cell_contiguous<Ops, Start>(a.input_ptr, a.states_ptr, a.len);
    } else {
        for (uint64_t i = 0; i < a.len; ++i) {
            const T x = load<T>(run_at(a.input_ptr, a.input_stride, i));
            std::byte* s = run_at(a.states_ptr, a.states_stride, i);
            if constexpr (Start)
                store<S>(s, Ops::init(x));
            else
                store<S>(s, Ops::fold(load<S>(s), x));
        }
    }
}

// The per-run entry: one of six routines by the flags and whether the run starts its states.
template <class Ops>
void reduce_tile(const FoldInnerLoopArgs& a, FoldInnerLoopFlags flags) {
    if (flags.one_cell) {
        if (flags.contiguous)
            fold_one_cell<Ops, true>(a);
        else
            fold_one_cell<Ops, false>(a);
    } else if (flags.contiguous) {
        if (a.index_base == 0)
            fold_multi_cell<Ops, true, true>(a);
        else
            fold_multi_cell<Ops, true, false>(a);
    } else {
        if (a.index_base == 0)
            fold_multi_cell<Ops, false, true>(a);
        else
            fold_multi_cell<Ops, false, false>(a);
    }
}

// The tile callback body of a node over element type T folded by Ops.
template <class T, class Ops>
void fold_tile(const ReduceTileArgs& args) {
    using S = typename Ops::State;
    static_assert(sizeof(typename Ops::Elem) == sizeof(T));
    auto per_run = [](const FoldInnerLoopArgs& a, FoldInnerLoopFlags f) { reduce_tile<Ops>(a, f); };
    reduce_tile_impl(args, sizeof(T), alignof(T), sizeof(S), alignof(S), per_run);
}

// ---- finalize and fill helpers shared by the kernel families ----

// Each state copied bit for bit into its output element.
template <std::size_t Size>
void finalize_copy(const Finalize1DArgs& a) {
    if (a.states == a.out && a.states_stride == a.out_stride) return;
    if (a.states_stride == static_cast<int64_t>(Size) && a.out_stride == static_cast<int64_t>(Size)) {
        std::memmove(a.out, a.states, a.len * Size);
        return;
    }
    for (uint64_t i = 0; i < a.len; ++i)
        std::memmove(run_at(a.out, a.out_stride, i), run_at(a.states, a.states_stride, i), Size);
}

template <class S>
void fill_value(std::byte* out, uint64_t len, int64_t stride, const S& value) {
    for (uint64_t i = 0; i < len; ++i) store<S>(run_at(out, stride, i), value);
}

// The fill of a kind without an empty value: its constructor refuses empty reduced dims.
inline void fill_none(std::byte*, uint64_t len, int64_t) {
    if (len != 0) [[unlikely]]
        panic("internal error: entered unreachable code: empty reduction of a kind without an empty value");
}

}  // namespace vek::reduction
