// Variance and standard-deviation kernels: running moments per output element, folded by the
// generic framework of fold.hpp, and the finalisation into a variance or its square root.
//
// A state holds the count, the running mean and m2, the sum of squared deviations from that mean
// (complex inputs: the mean's two parts and the sum of squared moduli).  Every element is
// converted to f64 first (i64 and u64 rounded to nearest), and all arithmetic is f64, each
// operation rounded on its own in the order below; the results are fixed to the bit.
//   update(s, x, k)  delta = x - mean; mean' = mean + delta / k; m2' = m2 + delta * (x - mean')
//   merge(a, b)      a of the earlier elements: n = a.count + b.count, w = b.count / n,
//                    c = (a.count * b.count) / n, d = b.mean - a.mean,
//                    mean = a.mean + w * d, m2 = (a.m2 + b.m2) + c * (d * d)
// Lanes: 16 strided, 8 contiguous; lane passes above 2048 elements are halved (fold.hpp).  The
// vector passes below run two lanes (or two states) per 128-bit vector with the scalar steps.
// Finalisation: q = m2 / (count - ddof), the canonical NaN when that divisor is <= 0; f32
// output rounds q once, f16 output rounds it to f32 and then to f16; the standard deviation is
// the square root of that rounded variance, in the output's precision.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "element_type.hpp"
#include "ops/reduction/fold.hpp"
#include "ops/reduction/kinds.hpp"
#include "ops/reduction/reduction.hpp"
#include "ops/reduction/simd.hpp"

namespace vek::reduction {

struct VarianceState {
    f64 mean;
    f64 m2;
    uint64_t count;

    // One more element x, the k-th of the state; the caller keeps `count`.
    static VarianceState update(VarianceState s, f64 x, f64 k) {
        const f64 delta = x - s.mean;
        const f64 mean = s.mean + delta / k;
        return {mean, s.m2 + delta * (x - mean), s.count};
    }

    // a holds the earlier elements; an empty operand contributes nothing.
    static VarianceState merge(const VarianceState& a, const VarianceState& b) {
        if (a.count == 0) return b;
        if (b.count == 0) return a;
        const uint64_t n = a.count + b.count;
        const f64 fa = static_cast<f64>(a.count), fb = static_cast<f64>(b.count), fn = static_cast<f64>(n);
        const f64 w = fb / fn;
        const f64 c = (fa * fb) / fn;
        const f64 d = b.mean - a.mean;
        return {a.mean + w * d, (a.m2 + b.m2) + c * (d * d), n};
    }
};

struct VarianceStateComplex {
    f64 mean_re;
    f64 mean_im;
    f64 m2;
    uint64_t count;

    static VarianceStateComplex update(VarianceStateComplex s, f64 re, f64 im, f64 k) {
        const f64 dre = re - s.mean_re;
        const f64 dim = im - s.mean_im;
        const f64 mre = s.mean_re + dre / k;
        const f64 mim = s.mean_im + dim / k;
        const f64 p = dre * (re - mre) + dim * (im - mim);
        return {mre, mim, s.m2 + p, s.count};
    }

    // The mean moves by d * (w + 0i) by the full product rule, so an infinite or NaN part of d
    // turns the other part of the mean into NaN.
    static VarianceStateComplex merge(const VarianceStateComplex& a, const VarianceStateComplex& b) {
        if (a.count == 0) return b;
        if (b.count == 0) return a;
        const uint64_t n = a.count + b.count;
        const f64 fa = static_cast<f64>(a.count), fb = static_cast<f64>(b.count), fn = static_cast<f64>(n);
        const f64 w = fb / fn;
        const f64 c = (fa * fb) / fn;
        const f64 dre = b.mean_re - a.mean_re;
        const f64 dim = b.mean_im - a.mean_im;
        const f64 zero = 0.0;
        return {a.mean_re + (dre * w - dim * zero), a.mean_im + (dim * w + dre * zero),
                (a.m2 + b.m2) + c * (dre * dre + dim * dim), n};
    }
};

static_assert(sizeof(VarianceState) == 24 && alignof(VarianceState) == 8);
static_assert(sizeof(VarianceStateComplex) == 32 && alignof(VarianceStateComplex) == 8);

// An element as the f64 the moments are computed on.
template <class T>
inline f64 variance_value(T x) {
    if constexpr (is_bool<T>)
        return x.byte != 0 ? 1.0 : 0.0;
    else if constexpr (std::is_same_v<T, f16>)
        return static_cast<f64>(x.to_f32());
    else
        return static_cast<f64>(x);
}

template <class T>
struct VarianceOps;

// ---- real elements ----

template <class T>
    requires(!is_complex<T>)
struct VarianceOps<T> {
    using Elem = T;
    using State = VarianceState;
    using V = simd::v2f64;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 8;
    static constexpr bool SPLIT = true;
    static constexpr bool INIT_IS_COPY = false;

    static State init(T x) {
        State s = State::update(State{0.0, 0.0, 0}, variance_value(x), 1.0);
        s.count = 1;
        return s;
    }
    static State fold(State s, T x) {
        s.count += 1;
        return State::update(s, variance_value(x), static_cast<f64>(s.count));
    }
    static State lane_fold(State s, T x) { return fold(s, x); }
    static State merge(const State& a, const State& b) { return State::merge(a, b); }

    // The lane pass with the lanes' means and m2 in vectors: lane j is element j%2 of vector
    // j/2, and every lane runs update() with the shared count.
    template <bool C>
    static State lane_pass(const std::byte* base, int64_t stride, uint64_t start, uint64_t len) {
        constexpr uint64_t N = C ? N_CONTIGUOUS : N_STRIDED;
        constexpr std::size_t K = N / 2;
        const int64_t step = C ? static_cast<int64_t>(sizeof(T)) : stride;
        const std::byte* p = run_at(base, step, start);
        V mean[K] = {}, m2[K] = {};
        const uint64_t groups = len / N;
        for (uint64_t g = 0; g < groups; ++g) {
            f64 xs[N];
            for (uint64_t j = 0; j < N; ++j) xs[j] = variance_value(load<T>(run_at(p, step, g * N + j)));
            const V k = simd::splat<V>(static_cast<f64>(g + 1));
            for (std::size_t v = 0; v < K; ++v) {
                const V x = simd::loadv<V>(reinterpret_cast<const std::byte*>(xs + 2 * v));
                const V delta = x - mean[v];
                mean[v] = mean[v] + delta / k;
                m2[v] = m2[v] + delta * (x - mean[v]);
            }
        }
        State lanes[N];
        for (uint64_t j = 0; j < N; ++j) lanes[j] = {mean[j / 2][j % 2], m2[j / 2][j % 2], groups};
        return merge_lanes<VarianceOps, N>(lanes);
    }

    // Adjacent states, two per step; each state sees exactly the scalar update.
    template <bool Start>
    static void multi_cell_pass(const std::byte* input, std::byte* states, uint64_t len) {
        if constexpr (Start) {
            for (uint64_t i = 0; i < len; ++i) store<State>(states + i * sizeof(State), init(load<T>(input + i * sizeof(T))));
        } else {
            uint64_t i = 0;
            for (; i + 2 <= len; i += 2) {
                std::byte* s = states + i * sizeof(State);
                State a = load<State>(s), b = load<State>(s + sizeof(State));
                a.count += 1;
                b.count += 1;
                const V x = {variance_value(load<T>(input + i * sizeof(T))),
                             variance_value(load<T>(input + (i + 1) * sizeof(T)))};
                const V k = {static_cast<f64>(a.count), static_cast<f64>(b.count)};
                const V mean0 = {a.mean, b.mean};
                const V delta = x - mean0;
                const V mean = mean0 + delta / k;
                const V m2 = V{a.m2, b.m2} + delta * (x - mean);
                store<State>(s, State{mean[0], m2[0], a.count});
                store<State>(s + sizeof(State), State{mean[1], m2[1], b.count});
            }
            for (; i < len; ++i) {
                std::byte* s = states + i * sizeof(State);
                store<State>(s, fold(load<State>(s), load<T>(input + i * sizeof(T))));
            }
        }
    }
};

// ---- complex elements ----

template <class T>
    requires is_complex<T>
struct VarianceOps<T> {
    using Elem = T;
    using State = VarianceStateComplex;
    using V = simd::v2f64;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 8;
    static constexpr bool SPLIT = true;
    static constexpr bool INIT_IS_COPY = false;

    static State init(T x) {
        State s = State::update(State{0.0, 0.0, 0.0, 0}, static_cast<f64>(x.real()), static_cast<f64>(x.imag()), 1.0);
        s.count = 1;
        return s;
    }
    static State fold(State s, T x) {
        s.count += 1;
        return State::update(s, static_cast<f64>(x.real()), static_cast<f64>(x.imag()), static_cast<f64>(s.count));
    }
    static State lane_fold(State s, T x) { return fold(s, x); }
    static State merge(const State& a, const State& b) { return State::merge(a, b); }

    template <bool C>
    static State lane_pass(const std::byte* base, int64_t stride, uint64_t start, uint64_t len) {
        constexpr uint64_t N = C ? N_CONTIGUOUS : N_STRIDED;
        constexpr std::size_t K = N / 2;
        const int64_t step = C ? static_cast<int64_t>(sizeof(T)) : stride;
        const std::byte* p = run_at(base, step, start);
        V mre[K] = {}, mim[K] = {}, m2[K] = {};
        const uint64_t groups = len / N;
        for (uint64_t g = 0; g < groups; ++g) {
            f64 re[N], im[N];
            for (uint64_t j = 0; j < N; ++j) {
                const T x = load<T>(run_at(p, step, g * N + j));
                re[j] = static_cast<f64>(x.real());
                im[j] = static_cast<f64>(x.imag());
            }
            const V k = simd::splat<V>(static_cast<f64>(g + 1));
            for (std::size_t v = 0; v < K; ++v) {
                const V xr = simd::loadv<V>(reinterpret_cast<const std::byte*>(re + 2 * v));
                const V xi = simd::loadv<V>(reinterpret_cast<const std::byte*>(im + 2 * v));
                const V dre = xr - mre[v];
                const V dim = xi - mim[v];
                mre[v] = mre[v] + dre / k;
                mim[v] = mim[v] + dim / k;
                m2[v] = m2[v] + (dre * (xr - mre[v]) + dim * (xi - mim[v]));
            }
        }
        State lanes[N];
        for (uint64_t j = 0; j < N; ++j) lanes[j] = {mre[j / 2][j % 2], mim[j / 2][j % 2], m2[j / 2][j % 2], groups};
        return merge_lanes<VarianceOps, N>(lanes);
    }
};

inline constexpr uint16_t VAR_F16_NAN = 0x7e00;
inline constexpr uint32_t VAR_F32_NAN = 0x7fc00000u;
inline constexpr uint64_t VAR_F64_NAN = 0x7ff8000000000000ull;

template <class O>
inline O variance_nan() {
    if constexpr (std::is_same_v<O, f16>)
        return f16::from_bits(VAR_F16_NAN);
    else if constexpr (std::is_same_v<O, f32>)
        return std::bit_cast<f32>(VAR_F32_NAN);
    else
        return std::bit_cast<f64>(VAR_F64_NAN);
}

// The output element of a quotient q = m2 / d: the variance rounded to the output type, or the
// square root of that rounded variance.
template <class O, bool Std>
inline O variance_element(f64 q) {
    if constexpr (std::is_same_v<O, f64>) {
        return Std ? std::sqrt(q) : q;
    } else if constexpr (std::is_same_v<O, f32>) {
        const f32 v = static_cast<f32>(q);
        return Std ? std::sqrt(v) : v;
    } else {
        const f16 v = f16::from_f32(static_cast<f32>(q));
        return Std ? f16::from_f32(std::sqrt(v.to_f32())) : v;
    }
}

template <class T, bool Std>
void variance_finalize(f64 ddof, const Finalize1DArgs& a) {
    using O = VarianceOut<T>;
    using S = typename VarianceOps<T>::State;
    if (a.len == 0) return;
    const f64 d = static_cast<f64>(a.count) - ddof;
    if (d <= 0.0) {
        fill_value(a.out, a.len, a.out_stride, variance_nan<O>());
        return;
    }
    for (uint64_t i = 0; i < a.len; ++i) {
        const f64 m2 = load<S>(run_at(a.states, a.states_stride, i)).m2;
        store<O>(run_at(a.out, a.out_stride, i), variance_element<O, Std>(m2 / d));
    }
}

// The value of a reduction over no elements: 0 / (0 - ddof) when that divisor is positive (+0),
// else NaN.  The constructors refuse empty reduced dims, so it is written only by direct calls.
template <class T, bool Std>
void variance_fill(f64 ddof, std::byte* out, uint64_t len, int64_t stride) {
    using O = VarianceOut<T>;
    if (len == 0) return;
    const f64 v = 0.0 - ddof;
    const O value = v > 0.0 ? variance_element<O, Std>(0.0 / v) : variance_nan<O>();
    fill_value(out, len, stride, value);
}

}  // namespace vek::reduction

namespace vek {

template <Element T>
struct ReductionCallbacks<T, VarianceKernel> {
    using Ops = reduction::VarianceOps<T>;
    static void tile(const VarianceKernel&, const reduction::ReduceTileArgs& a) { reduction::fold_tile<T, Ops>(a); }
    static void finalize(const VarianceKernel& k, const reduction::Finalize1DArgs& a) {
        reduction::variance_finalize<T, false>(k.ddof, a);
    }
    static void fill(const VarianceKernel& k, std::byte* out, uint64_t len, int64_t stride) {
        reduction::variance_fill<T, false>(k.ddof, out, len, stride);
    }
};

template <Element T>
struct ReductionCallbacks<T, StandardDeviationKernel> {
    using Ops = reduction::VarianceOps<T>;
    static void tile(const StandardDeviationKernel&, const reduction::ReduceTileArgs& a) {
        reduction::fold_tile<T, Ops>(a);
    }
    static void finalize(const StandardDeviationKernel& k, const reduction::Finalize1DArgs& a) {
        reduction::variance_finalize<T, true>(k.ddof, a);
    }
    static void fill(const StandardDeviationKernel& k, std::byte* out, uint64_t len, int64_t stride) {
        reduction::variance_fill<T, true>(k.ddof, out, len, stride);
    }
};

}  // namespace vek
