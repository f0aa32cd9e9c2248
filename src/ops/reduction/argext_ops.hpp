// Arg-max and arg-min kernels: per output element the position and the value of the element
// selected so far, and the node callbacks.
//
// Selection: the first NaN if there is one, else the first maximum (minimum).  Two rules give it:
//   replace(v, x)  an element x replaces the held value v when v is not NaN and x is NaN or
//                  strictly better; an equal value never replaces (-0.0 equals +0.0)
//   join(a, b)     a NaN before a number, then the better value, then the smaller position
//                  (unsigned), then a
// The value is kept bit for bit (a bool as 0 or 1); f16 is compared on its bits in IEEE order.
//
// A one-state run of n elements: its first floor(n/16)*16 elements go through one 16-lane search
// (lane j takes elements j, j+16, ... by replace; the lanes are joined by halving, lane i with
// lane i + w/2), never split, then the rest by replace one by one; a run that does not start its
// state is joined into it, the stored state first.  Element k of a run has the position
// index_base + k * index_stride (wrapping).  A multi-state run sets its states (position 0) or
// applies replace once per state.  A contiguous one-state run whose positions grow goes through
// the contiguous search (argext_search.hpp) instead, which selects the same element.
//
// The contiguous searches over 8-, 16- and 32-bit elements, f16 and f64 keep the lanes in
// 128-bit vectors with a same-width counter of the group that last replaced each lane.  A counter
// that would overflow ends a chunk: the next chunk starts fresh lanes, and each lane of it is
// taken over by replace(lane so far, lane of the chunk), which is exactly what the one long lane
// would have held.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>
#include <cstdint>
#include <type_traits>

#include "element_type.hpp"
#include "ops/reduction/argext_search.hpp"
#include "ops/reduction/fold.hpp"
#include "ops/reduction/kinds.hpp"
#include "ops/reduction/reduction.hpp"
#include "ops/reduction/simd.hpp"

namespace vek::reduction {

template <class T>
struct ArgState {
    uint64_t index;
    T value;
};

inline constexpr uint64_t ARG_LANES = 16;
inline constexpr std::size_t ARG_VALUE_OFFSET = 8;

// An element as the kernels hold it: bool as 0 or 1.
template <class T>
inline T arg_load(const std::byte* p) {
    T x = load<T>(p);
    if constexpr (is_bool<T>) x.byte = x.byte != 0 ? 1 : 0;
    return x;
}

template <class T, bool IsMax>
struct ArgOps {
    using State = ArgState<T>;
    static_assert(sizeof(State) == 16 && alignof(State) == 8 && offsetof(State, value) == ARG_VALUE_OFFSET);

    static bool is_nan(T x) {
        if constexpr (std::is_same_v<T, f16>)
            return (x.bits & 0x7fff) > 0x7c00;
        else if constexpr (std::is_same_v<T, f32> || std::is_same_v<T, f64>)
            return x != x;
        else
            return false;
    }
    // IEEE order of the bits: the magnitude, negated for a set sign bit (both zeros give 0).
    static int32_t f16_key(uint16_t b) {
        const int32_t mag = b & 0x7fff;
        return (b & 0x8000) != 0 ? -mag : mag;
    }
    // a > b for values that are not NaN.
    static bool greater(T a, T b) {
        if constexpr (std::is_same_v<T, f16>)
            return f16_key(a.bits) > f16_key(b.bits);
        else if constexpr (is_bool<T>)
            return a.byte > b.byte;
        else
            return a > b;
    }
    static bool better(T x, T v) { return IsMax ? greater(x, v) : greater(v, x); }
    static bool replace(T v, T x) { return !is_nan(v) && (is_nan(x) || better(x, v)); }
    static State join(const State& a, const State& b) {
        const bool an = is_nan(a.value), bn = is_nan(b.value);
        if (an != bn) return an ? a : b;
        if (!an) {
            if (better(b.value, a.value)) return b;
            if (better(a.value, b.value)) return a;
        }
        return b.index < a.index ? b : a;
    }
};

// ---- the 16-lane search ----

// Lanes held in 128-bit vectors of the element's width: V the values, M the same-width signed
// integers of masks and group counters.
template <class T>
struct ArgVec;

template <class T>
    requires(is_int<T> && sizeof(T) <= 4)
struct ArgVec<T> {
    typedef T V __attribute__((vector_size(16)));
    typedef std::make_signed_t<T> M __attribute__((vector_size(16)));
    static V load(const std::byte* p) { return simd::loadv<V>(p); }
    template <bool IsMax>
    static M replace(V v, V x) {
        return IsMax ? M(x > v) : M(x < v);
    }
    static T lane(V v, std::size_t i) { return v[i]; }
};

template <class T>
    requires(std::is_same_v<T, f32> || std::is_same_v<T, f64>)
struct ArgVec<T> {
    using V = typename simd::VecOf<T>::V;
    using M = typename simd::VecOf<T>::I;
    static V load(const std::byte* p) { return simd::loadv<V>(p); }
    template <bool IsMax>
    static M replace(V v, V x) {
        const M better = IsMax ? M(x > v) : M(x < v);
        return M(v == v) & (M(x != x) | better);
    }
    static T lane(V v, std::size_t i) { return v[i]; }
};

template <>
struct ArgVec<f16> {
    using V = simd::v8i16;
    using M = simd::v8i16;
    static V load(const std::byte* p) { return simd::loadv<V>(p); }
    template <bool IsMax>
    static M replace(V v, V x) {
        const V mag_mask = simd::splat<V>(int16_t{0x7fff});
        const V inf = simd::splat<V>(int16_t{0x7c00});
        const V mv = v & mag_mask, mx = x & mag_mask;
        const V sv = v >> 15, sx = x >> 15;
        const V kv = (mv ^ sv) - sv, kx = (mx ^ sx) - sx;
        const M better = IsMax ? M(kx > kv) : M(kx < kv);
        return ~M(mv > inf) & (M(mx > inf) | better);
    }
    static f16 lane(V v, std::size_t i) { return f16::from_bits(static_cast<uint16_t>(v[i])); }
};

template <>
struct ArgVec<Bool> {
    typedef uint8_t V __attribute__((vector_size(16)));
    typedef int8_t M __attribute__((vector_size(16)));
    static V load(const std::byte* p) {
        const V raw = simd::loadv<V>(p);
        return std::bit_cast<V>(M(raw != simd::splat<V>(uint8_t{0}))) & simd::splat<V>(uint8_t{1});
    }
    template <bool IsMax>
    static M replace(V v, V x) {
        return IsMax ? M(x > v) : M(x < v);
    }
    static Bool lane(V v, std::size_t i) { return Bool{v[i]}; }
};

template <class T>
concept HasArgVec = requires { typename ArgVec<T>::V; };

// Lane j ends with value v[j] taken from element e[j] (counted from p) of the groups at p.
template <class T, bool IsMax>
void arg_lanes_scalar(const std::byte* p, int64_t step, uint64_t groups, T* v, uint64_t* e) {
    using O = ArgOps<T, IsMax>;
    for (uint64_t j = 0; j < ARG_LANES; ++j) {
        v[j] = arg_load<T>(run_at(p, step, j));
        e[j] = j;
    }
    for (uint64_t g = 1; g < groups; ++g) {
        for (uint64_t j = 0; j < ARG_LANES; ++j) {
            const uint64_t i = g * ARG_LANES + j;
            const T x = arg_load<T>(run_at(p, step, i));
            if (O::replace(v[j], x)) {
                v[j] = x;
                e[j] = i;
            }
        }
    }
}

template <class T, bool IsMax>
void arg_lanes_vector(const std::byte* p, uint64_t groups, T* v, uint64_t* e) {
    using O = ArgOps<T, IsMax>;
    using A = ArgVec<T>;
    using V = typename A::V;
    using M = typename A::M;
    using Lane = std::remove_cvref_t<decltype(std::declval<M>()[0])>;
    using Count = std::make_unsigned_t<Lane>;
    constexpr std::size_t L = 16 / sizeof(T);  // lanes per vector
    constexpr std::size_t K = ARG_LANES / L;   // vectors
    constexpr uint64_t GROUP_BYTES = ARG_LANES * sizeof(T);
    // Groups per chunk: every group number of a chunk (0 .. CHUNK - 1) fits the counter.
    constexpr uint64_t CHUNK = sizeof(Count) >= 8 ? UINT64_MAX : uint64_t{1} << (8 * sizeof(Count));
    auto select = [](M m, V a, V b) { return std::bit_cast<V>((m & std::bit_cast<M>(a)) | (~m & std::bit_cast<M>(b))); };

    for (uint64_t c0 = 0; c0 < groups;) {
        const uint64_t cg = std::min(CHUNK, groups - c0);
        const std::byte* q = p + c0 * GROUP_BYTES;
        V best[K];
        M at[K];
        for (std::size_t k = 0; k < K; ++k) {
            best[k] = A::load(q + k * 16);
            at[k] = M{};
        }
        for (uint64_t g = 1; g < cg; ++g) {
            q += GROUP_BYTES;
            const M gs = simd::splat<M>(static_cast<Lane>(static_cast<Count>(g)));
            for (std::size_t k = 0; k < K; ++k) {
                const V x = A::load(q + k * 16);
                const M m = A::template replace<IsMax>(best[k], x);
                best[k] = select(m, x, best[k]);
                at[k] = (m & gs) | (~m & at[k]);
            }
        }
        for (std::size_t j = 0; j < ARG_LANES; ++j) {
            const T x = A::lane(best[j / L], j % L);
            const uint64_t g = c0 + static_cast<Count>(at[j / L][j % L]);
            if (c0 == 0 || O::replace(v[j], x)) {
                v[j] = x;
                e[j] = g * ARG_LANES + j;
            }
        }
        c0 += cg;
    }
}

// The search over elements start .. start + 16*floor(n/16) - 1 of a run.
template <class T, bool IsMax, bool Contiguous>
ArgState<T> arg_lane_loop(const FoldInnerLoopArgs& a, uint64_t start, uint64_t n) {
    using O = ArgOps<T, IsMax>;
    const int64_t step = Contiguous ? static_cast<int64_t>(sizeof(T)) : a.input_stride;
    const std::byte* p = run_at(a.input_ptr, step, start);
    const uint64_t groups = n / ARG_LANES;
    T v[ARG_LANES];
    uint64_t e[ARG_LANES];
    if constexpr (Contiguous && HasArgVec<T>)
        arg_lanes_vector<T, IsMax>(p, groups, v, e);
    else
        arg_lanes_scalar<T, IsMax>(p, step, groups, v, e);
    ArgState<T> lanes[ARG_LANES];
    for (uint64_t j = 0; j < ARG_LANES; ++j) lanes[j] = {a.index_base + (start + e[j]) * a.index_stride, v[j]};
    for (uint64_t w = ARG_LANES; w > 1; w /= 2)
        for (uint64_t i = 0; i < w / 2; ++i) lanes[i] = O::join(lanes[i], lanes[i + w / 2]);
    return lanes[0];
}

// n a positive multiple of 16: one lane loop from element 0, never split.
template <class T, bool IsMax, bool Contiguous>
ArgState<T> arg_fold_pairwise(const FoldInnerLoopArgs& a, uint64_t n) {
    return arg_lane_loop<T, IsMax, Contiguous>(a, 0, n);
}

// ---- cell folds ----

// The contiguous search selects the first NaN, else the first extreme, by offset; that is the
// lanes' choice exactly when positions grow along the run without wrapping.
inline bool arg_search_fits(const FoldInnerLoopArgs& a) {
    uint64_t span, last;
    return a.index_stride != 0 && !__builtin_mul_overflow(a.len - 1, a.index_stride, &span) &&
           !__builtin_add_overflow(a.index_base, span, &last);
}

template <class T, bool IsMax, bool Contiguous>
void arg_fold_one_cell(const FoldInnerLoopArgs& a) {
    using O = ArgOps<T, IsMax>;
    const uint64_t n = a.len;
    if (n == 0) [[unlikely]]
        panic_assert("len > 0");
    const int64_t step = Contiguous ? static_cast<int64_t>(sizeof(T)) : a.input_stride;
    ArgState<T> best;
    uint64_t k;
    if (Contiguous && arg_search_fits(a)) {
        const uint64_t at = IsMax ? arg_search::best().max[arg_search::slot_of<T>](a.input_ptr, n)
                                  : arg_search::best().min[arg_search::slot_of<T>](a.input_ptr, n);
        best = {a.index_base + at * a.index_stride, arg_load<T>(a.input_ptr + at * sizeof(T))};
        k = n;
    } else if (n >= ARG_LANES) {
        k = n / ARG_LANES * ARG_LANES;
        best = arg_fold_pairwise<T, IsMax, Contiguous>(a, k);
    } else {
        best = {a.index_base, arg_load<T>(a.input_ptr)};
        k = 1;
    }
    for (; k < n; ++k) {
        const T x = arg_load<T>(run_at(a.input_ptr, step, k));
        if (O::replace(best.value, x)) best = {a.index_base + k * a.index_stride, x};
    }
    if (a.index_base != 0) best = O::join(load<ArgState<T>>(a.states_ptr), best);
    store<ArgState<T>>(a.states_ptr, best);
}

// Element k into state k, all at one position; Start sets the states, else replace.
template <class T, bool IsMax, bool Start>
void arg_fold_multi_cell_strided(const std::byte* input, int64_t input_stride, std::byte* states, int64_t states_stride,
                                 uint64_t position, uint64_t len) {
    using O = ArgOps<T, IsMax>;
    for (uint64_t k = 0; k < len; ++k) {
        const T x = arg_load<T>(run_at(input, input_stride, k));
        std::byte* s = run_at(states, states_stride, k);
        if constexpr (Start) {
            store<ArgState<T>>(s, ArgState<T>{position, x});
        } else if (O::replace(load<T>(s + ARG_VALUE_OFFSET), x)) {
            store<uint64_t>(s, position);
            store<T>(s + ARG_VALUE_OFFSET, x);
        }
    }
}

template <class T, bool IsMax, bool Start>
void arg_fold_multi_cell_contiguous(const std::byte* input, std::byte* states, uint64_t position, uint64_t len) {
    arg_fold_multi_cell_strided<T, IsMax, Start>(input, static_cast<int64_t>(sizeof(T)), states,
                                                 static_cast<int64_t>(sizeof(ArgState<T>)), position, len);
}

template <class T, bool IsMax, bool Contiguous, bool Start>
void arg_fold_multi_cell(const FoldInnerLoopArgs& a) {
    if constexpr (Contiguous)
        arg_fold_multi_cell_contiguous<T, IsMax, Start>(a.input_ptr, a.states_ptr, a.index_base, a.len);
    else
        arg_fold_multi_cell_strided<T, IsMax, Start>(a.input_ptr, a.input_stride, a.states_ptr, a.states_stride,
                                                     a.index_base, a.len);
}

template <class T, bool IsMax>
void arg_reduce_run(const FoldInnerLoopArgs& a, FoldInnerLoopFlags flags) {
    if (flags.one_cell) {
        if (flags.contiguous)
            arg_fold_one_cell<T, IsMax, true>(a);
        else
            arg_fold_one_cell<T, IsMax, false>(a);
    } else if (flags.contiguous) {
        if (a.index_base == 0)
            arg_fold_multi_cell<T, IsMax, true, true>(a);
        else
            arg_fold_multi_cell<T, IsMax, true, false>(a);
    } else {
        if (a.index_base == 0)
            arg_fold_multi_cell<T, IsMax, false, true>(a);
        else
            arg_fold_multi_cell<T, IsMax, false, false>(a);
    }
}

template <class T, bool IsMax>
void arg_fold_tile(const ReduceTileArgs& args) {
    auto per_run = [](const FoldInnerLoopArgs& a, FoldInnerLoopFlags f) { arg_reduce_run<T, IsMax>(a, f); };
    reduce_tile_impl(args, sizeof(T), alignof(T), sizeof(ArgState<T>), alignof(ArgState<T>), per_run);
}

// The output is the state's index.
inline void arg_finalize(const Finalize1DArgs& a) {
    for (uint64_t i = 0; i < a.len; ++i)
        store<uint64_t>(run_at(a.out, a.out_stride, i), load<uint64_t>(run_at(a.states, a.states_stride, i)));
}

}  // namespace vek::reduction

namespace vek {

template <Element T>
struct ReductionCallbacks<T, ArgMaxKernel> {
    static void tile(const ArgMaxKernel&, const reduction::ReduceTileArgs& a) { reduction::arg_fold_tile<T, true>(a); }
    static void finalize(const ArgMaxKernel&, const reduction::Finalize1DArgs& a) { reduction::arg_finalize(a); }
    static void fill(const ArgMaxKernel&, std::byte* out, uint64_t len, int64_t stride) {
        reduction::fill_none(out, len, stride);
    }
};

template <Element T>
struct ReductionCallbacks<T, ArgMinKernel> {
    static void tile(const ArgMinKernel&, const reduction::ReduceTileArgs& a) { reduction::arg_fold_tile<T, false>(a); }
    static void finalize(const ArgMinKernel&, const reduction::Finalize1DArgs& a) { reduction::arg_finalize(a); }
    static void fill(const ArgMinKernel&, std::byte* out, uint64_t len, int64_t stride) {
        reduction::fill_none(out, len, stride);
    }
};

}  // namespace vek
