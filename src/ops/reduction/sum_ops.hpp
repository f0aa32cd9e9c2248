// Sum, product and mean kernels: the fold operations per element type and the nodes' callbacks.
//
// States: 64-bit integers for bool and the integer inputs (sign-extended for signed ones, all
// arithmetic wrapping), the element type for floats and complex numbers.  f16 is computed in f32
// and rounded back after every step.  Complex products are the textbook formula, without fused
// operations.  Sum and mean share their fold routines for f32, f64 and complex numbers; a mean
// over bool and the integers keeps a 128-bit sum instead, so that it never wraps, and divides in
// f64 at the end; a mean over f16 keeps an f32 sum, so that it does not overflow where its mean
// would not, and rounds to f16 once, after the division.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "element_type.hpp"
#include "ops/reduction/f16_sum.hpp"
#include "ops/reduction/fold.hpp"
#include "ops/reduction/kinds.hpp"
#include "ops/reduction/reduction.hpp"
#include "ops/reduction/simd.hpp"

namespace vek::reduction {

// A complex state or element as its two parts (std::complex's layout), with hand-written
// arithmetic.
template <class F>
struct Cx {
    F re;
    F im;
};

template <class F>
inline Cx<F> cx_add(Cx<F> a, Cx<F> b) {
    return {a.re + b.re, a.im + b.im};
}
template <class F>
inline Cx<F> cx_mul(Cx<F> a, Cx<F> b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline f16 f16_add(f16 a, f16 b) { return f16::from_f32(a.to_f32() + b.to_f32()); }
inline f16 f16_mul(f16 a, f16 b) { return f16::from_f32(a.to_f32() * b.to_f32()); }

// bool counts as 0 or 1 whatever its byte; the integers widen to 64 bits by their signedness.
template <class T>
inline uint64_t widen64(T x) {
    if constexpr (is_bool<T>)
        return x.byte != 0 ? 1 : 0;
    else if constexpr (is_signed_int<T>)
        return static_cast<uint64_t>(static_cast<int64_t>(x));
    else
        return static_cast<uint64_t>(x);
}

// Wrapping sums and products are associative and commutative: one pass in memory order gives
// what any lane layout would.
template <class T, bool Contiguous, bool Multiply>
uint64_t int_fold_pass(const std::byte* base, int64_t stride, uint64_t start, uint64_t len) {
    uint64_t acc = Multiply ? 1 : 0;
    if constexpr (Contiguous) {
        const std::byte* p = base + start * sizeof(T);
        for (uint64_t i = 0; i < len; ++i) {
            const uint64_t x = widen64(load<T>(p + i * sizeof(T)));
            acc = Multiply ? acc * x : acc + x;
        }
    } else {
        for (uint64_t i = 0; i < len; ++i) {
            const uint64_t x = widen64(load<T>(run_at(base, stride, start + i)));
            acc = Multiply ? acc * x : acc + x;
        }
    }
    return acc;
}

template <class T>
struct SumOps;
template <class T>
struct ProductOps;

// ---- bool and the integers: 64-bit wrapping lanes ----

template <class T>
    requires(is_int<T> || is_bool<T>)
struct SumOps<T> {
    using Elem = T;
    using State = uint64_t;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 16;
    static constexpr bool SPLIT = false;
    static constexpr bool INIT_IS_COPY = false;
    static State identity() { return 0; }
    static State init(T x) { return widen64(x); }
    static State fold(State s, T x) { return s + widen64(x); }
    static State lane_fold(State s, T x) { return s + widen64(x); }
    static State merge(State a, State b) { return a + b; }
    template <bool C>
    static State lane_pass(const std::byte* base, int64_t stride, uint64_t start, uint64_t len) {
        return int_fold_pass<T, C, false>(base, stride, start, len);
    }
};

template <class T>
    requires is_int<T>
struct ProductOps<T> {
    using Elem = T;
    using State = uint64_t;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 16;
    static constexpr bool SPLIT = false;
    static constexpr bool INIT_IS_COPY = false;
    static State identity() { return 1; }
    static State init(T x) { return widen64(x); }
    static State fold(State s, T x) { return s * widen64(x); }
    static State lane_fold(State s, T x) { return s * widen64(x); }
    static State merge(State a, State b) { return a * b; }
    template <bool C>
    static State lane_pass(const std::byte* base, int64_t stride, uint64_t start, uint64_t len) {
        return int_fold_pass<T, C, true>(base, stride, start, len);
    }
};

// ---- f32 and f64 ----

template <class T>
    requires(std::is_same_v<T, f32> || std::is_same_v<T, f64>)
struct SumOps<T> {
    using Elem = T;
    using State = T;
    using V = typename simd::VecOf<T>::V;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 128 / sizeof(T);
    static constexpr bool SPLIT = true;
    static constexpr bool INIT_IS_COPY = true;
    static State identity() { return -T(0); }
    static State init(T x) { return x; }
    static State fold(State s, T x) { return s + x; }
    static State lane_fold(State s, T x) { return s + x; }
    static State merge(State a, State b) { return a + b; }
    static V vstep(V a, V b) { return a + b; }
    template <bool C>
        requires C
    static State lane_pass(const std::byte* base, int64_t, uint64_t start, uint64_t len) {
        return simd::vector_lane_pass<SumOps>(base, start, len);
    }
    template <bool Start>
    static void multi_cell_pass(const std::byte* input, std::byte* states, uint64_t len) {
        simd::vector_cells_pass<SumOps, Start>(input, states, len);
    }
};

template <class T>
    requires(std::is_same_v<T, f32> || std::is_same_v<T, f64>)
struct ProductOps<T> {
    using Elem = T;
    using State = T;
    using V = typename simd::VecOf<T>::V;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 128 / sizeof(T);
    static constexpr bool SPLIT = false;
    static constexpr bool INIT_IS_COPY = true;
    static State identity() { return T(1); }
    static State init(T x) { return x; }
    static State fold(State s, T x) { return s * x; }
    static State lane_fold(State s, T x) { return s * x; }
    static State merge(State a, State b) { return a * b; }
    static V vstep(V a, V b) { return a * b; }
    template <bool C>
        requires C
    static State lane_pass(const std::byte* base, int64_t, uint64_t start, uint64_t len) {
        return simd::vector_lane_pass<ProductOps>(base, start, len);
    }
};

// ---- f16: every step in f32, rounded back ----

template <>
struct SumOps<f16> {
    using Elem = f16;
    using State = f16;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 64;
    static constexpr bool SPLIT = true;
    static constexpr bool INIT_IS_COPY = false;
    static State identity() { return f16::from_bits(0x8000); }
    // -0.0 + x: x itself, a NaN made quiet.
    static State init(f16 x) { return f16_add(identity(), x); }
    static State fold(State s, f16 x) { return f16_add(s, x); }
    static State lane_fold(State s, f16 x) { return f16_add(s, x); }
    static State merge(State a, State b) { return f16_add(a, b); }

    // Contiguous runs go through the vector passes of f16_sum.hpp, which give these very bits.
    template <bool C>
        requires C
    static State lane_pass(const std::byte* base, int64_t, uint64_t start, uint64_t len) {
        static_assert(N_CONTIGUOUS == f16_sum::LANES);
        const f16_sum::Passes& passes = f16_sum::best();
        State lanes[N_CONTIGUOUS];
        passes.lanes(base + start * sizeof(f16), len / N_CONTIGUOUS, lanes);
        // The halving tree, one level per pass: lane i += lane i + w/2.
        auto* bytes = reinterpret_cast<std::byte*>(lanes);
        for (uint64_t w = N_CONTIGUOUS; w > 1; w /= 2) passes.cells(bytes + w / 2 * sizeof(f16), bytes, w / 2, false);
        return lanes[0];
    }
    template <bool Start>
    static void multi_cell_pass(const std::byte* input, std::byte* states, uint64_t len) {
        f16_sum::best().cells(input, states, len, Start);
    }
};

template <>
struct ProductOps<f16> {
    using Elem = f16;
    using State = f16;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 64;
    static constexpr bool SPLIT = false;
    static constexpr bool INIT_IS_COPY = false;
    static State identity() { return f16::from_bits(0x3c00); }
    static State init(f16 x) { return f16_mul(identity(), x); }
    static State fold(State s, f16 x) { return f16_mul(s, x); }
    static State lane_fold(State s, f16 x) { return f16_mul(s, x); }
    static State merge(State a, State b) { return f16_mul(a, b); }
};

// ---- complex ----

template <class F>
struct SumOps<Complex<F>> {
    using Elem = Cx<F>;
    using State = Cx<F>;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 128 / sizeof(State);
    static constexpr bool SPLIT = true;
    static constexpr bool INIT_IS_COPY = false;
    static State identity() { return {-F(0), F(0)}; }
    // (-0.0, +0.0) + x: the real part unchanged, an imaginary -0.0 becomes +0.0.
    static State init(Elem x) { return {x.re, F(0) + x.im}; }
    static State fold(State s, Elem x) { return cx_add(s, x); }
    static State lane_fold(State s, Elem x) { return cx_add(s, x); }
    static State merge(State a, State b) { return cx_add(a, b); }
};

template <class F>
struct ProductOps<Complex<F>> {
    using Elem = Cx<F>;
    using State = Cx<F>;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 128 / sizeof(State);
    static constexpr bool SPLIT = false;
    static constexpr bool INIT_IS_COPY = false;
    static State identity() { return {F(1), F(0)}; }
    // (1 + 0i) * x by the full formula: an infinite part turns the other into NaN.
    static State init(Elem x) { return cx_mul(identity(), x); }
    static State fold(State s, Elem x) { return cx_mul(s, x); }
    static State lane_fold(State s, Elem x) { return cx_mul(s, x); }
    static State merge(State a, State b) { return cx_mul(a, b); }
};

// ---- mean over bool and the integers: an exact 128-bit sum ----

template <class T>
inline MeanWideState widen128(T x) {
    if constexpr (is_bool<T>)
        return x.byte != 0 ? 1 : 0;
    else if constexpr (is_signed_int<T>)
        return static_cast<MeanWideState>(static_cast<__int128>(static_cast<int64_t>(x)));
    else
        return static_cast<MeanWideState>(x);
}

template <class T>
struct MeanWideOps {
    using Elem = T;
    using State = MeanWideState;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 128 / sizeof(State);
    static constexpr bool SPLIT = false;
    static constexpr bool INIT_IS_COPY = false;
    static State init(T x) { return widen128(x); }
    static State fold(State s, T x) { return s + widen128(x); }
    static State lane_fold(State s, T x) { return s + widen128(x); }
    static State merge(State a, State b) { return a + b; }
    // Exact, so any order.  Elements of at most 32 bits are summed in 64 bits in chunks too short
    // to leave the range, then widened.
    template <bool C>
    static State lane_pass(const std::byte* base, int64_t stride, uint64_t start, uint64_t len) {
        if constexpr (sizeof(T) <= 4) {
            constexpr uint64_t CHUNK = uint64_t{1} << 31;
            State acc = 0;
            for (uint64_t done = 0; done < len;) {
                const uint64_t n = std::min(CHUNK, len - done);
                const uint64_t part = int_fold_pass<T, C, false>(base, stride, start + done, n);
                acc += is_signed_int<T> ? static_cast<State>(static_cast<__int128>(static_cast<int64_t>(part)))
                                        : static_cast<State>(part);
                done += n;
            }
            return acc;
        } else {
            const int64_t step = C ? static_cast<int64_t>(sizeof(T)) : stride;
            State acc = 0;
            for (uint64_t i = 0; i < len; ++i) acc += widen128(load<T>(run_at(base, step, start + i)));
            return acc;
        }
    }
};

// ---- mean over f16: an f32 sum, each element widened exactly ----

struct MeanF16Ops {
    using Elem = f16;
    using State = f32;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 128 / sizeof(State);
    static constexpr bool SPLIT = true;
    static constexpr bool INIT_IS_COPY = false;
    static State init(f16 x) { return -0.0f + x.to_f32(); }
    static State fold(State s, f16 x) { return s + x.to_f32(); }
    static State lane_fold(State s, f16 x) { return s + x.to_f32(); }
    static State merge(State a, State b) { return a + b; }

    // Contiguous runs go through the vector passes of f16_sum.hpp, which give these very bits.
    template <bool C>
        requires C
    static State lane_pass(const std::byte* base, int64_t, uint64_t start, uint64_t len) {
        static_assert(N_CONTIGUOUS == f16_sum::WIDE_LANES);
        State lanes[N_CONTIGUOUS];
        f16_sum::best().wide_lanes(base + start * sizeof(f16), len / N_CONTIGUOUS, lanes);
        return merge_lanes<MeanF16Ops, N_CONTIGUOUS>(lanes);
    }
    template <bool Start>
    static void multi_cell_pass(const std::byte* input, std::byte* states, uint64_t len) {
        f16_sum::best().wide_cells(input, states, len, Start);
    }
};

template <class T>
using MeanOps = std::conditional_t<is_int<T> || is_bool<T>, MeanWideOps<T>,
                                   std::conditional_t<std::is_same_v<T, f16>, MeanF16Ops, SumOps<T>>>;
static_assert(std::is_same_v<typename MeanOps<f16>::State, MeanState<f16>>);

// f64 to f16 with one rounding (to nearest, ties to even): narrowing to f32 first rounds to odd,
// which keeps the f32 -> f16 rounding from seeing a tie that the f64 value does not make.
inline f16 f16_from_f64(f64 x) {
    f32 y = static_cast<f32>(x);
    if (std::isfinite(y) && static_cast<f64>(y) != x) {
        uint32_t bits = std::bit_cast<uint32_t>(y);
        if (std::abs(static_cast<f64>(y)) > std::abs(x)) --bits;  // toward zero first
        y = std::bit_cast<f32>(bits | 1u);
    }
    return f16::from_f32(y);
}

// The mean of one state over `count` elements.
template <class T>
void mean_finalize(const Finalize1DArgs& a) {
    if (a.len == 0) return;
    if (a.count == 0) [[unlikely]]
        panic_assert("count > 0");
    for (uint64_t i = 0; i < a.len; ++i) {
        const std::byte* s = run_at(a.states, a.states_stride, i);
        std::byte* o = run_at(a.out, a.out_stride, i);
        if constexpr (is_int<T> || is_bool<T>) {
            const MeanWideState sum = load<MeanWideState>(s);
            const f64 v = is_signed_int<T> ? static_cast<f64>(static_cast<__int128>(sum)) : static_cast<f64>(sum);
            store<f64>(o, v / static_cast<f64>(a.count));
        } else if constexpr (std::is_same_v<T, f64> || std::is_same_v<T, f32>) {
            store<T>(o, load<T>(s) / static_cast<T>(a.count));
        } else if constexpr (std::is_same_v<T, f16>) {
            // The f32 sum and the count are exact in f64; their quotient is rounded to f16 once.
            store<f16>(o, f16_from_f64(static_cast<f64>(load<f32>(s)) / static_cast<f64>(a.count)));
        } else {
            // Division by (c + 0i) with the real divisor taken out first, so that the quotient of
            // a finite sum stays finite: (re + im*0) / c, (im - re*0) / c.  An infinite part still
            // turns the other part into NaN.
            using F = decltype(std::declval<T>().real());
            const Cx<F> v = load<Cx<F>>(s);
            const F c = static_cast<F>(a.count);
            store<Cx<F>>(o, Cx<F>{(v.re + v.im * F(0)) / c, (v.im - v.re * F(0)) / c});
        }
    }
}

}  // namespace vek::reduction

namespace vek {

template <Element T>
struct ReductionCallbacks<T, SumKernel> {
    using Ops = reduction::SumOps<T>;
    static void tile(const SumKernel&, const reduction::ReduceTileArgs& a) { reduction::fold_tile<T, Ops>(a); }
    static void finalize(const SumKernel&, const reduction::Finalize1DArgs& a) {
        reduction::finalize_copy<sizeof(typename Ops::State)>(a);
    }
    static void fill(const SumKernel&, std::byte* out, uint64_t len, int64_t stride) {
        reduction::fill_value(out, len, stride, Ops::identity());
    }
};

template <Element T>
struct ReductionCallbacks<T, ProductKernel> {
    using Ops = reduction::ProductOps<T>;
    static void tile(const ProductKernel&, const reduction::ReduceTileArgs& a) { reduction::fold_tile<T, Ops>(a); }
    static void finalize(const ProductKernel&, const reduction::Finalize1DArgs& a) {
        reduction::finalize_copy<sizeof(typename Ops::State)>(a);
    }
    static void fill(const ProductKernel&, std::byte* out, uint64_t len, int64_t stride) {
        reduction::fill_value(out, len, stride, Ops::identity());
    }
};

template <Element T>
struct ReductionCallbacks<T, MeanKernel> {
    using Ops = reduction::MeanOps<T>;
    static void tile(const MeanKernel&, const reduction::ReduceTileArgs& a) { reduction::fold_tile<T, Ops>(a); }
    static void finalize(const MeanKernel&, const reduction::Finalize1DArgs& a) { reduction::mean_finalize<T>(a); }
    static void fill(const MeanKernel&, std::byte* out, uint64_t len, int64_t stride) {
        reduction::fill_none(out, len, stride);
    }
};

}  // namespace vek
