// 128-bit vector lanes for the contiguous lane passes (GCC vector extensions).
//
// A contiguous lane pass keeps 128 bytes of lanes: eight vectors, vector k holding lanes
// k*L .. k*L + L - 1 (L lanes per vector).  Every lane takes the same steps in the same order
// as in the scalar lane loop, and the halving tree runs on the lanes as scalars afterwards, so
// the result is lane_loop's to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ops/reduction/fold.hpp"

namespace vek::reduction::simd {

typedef float v4f32 __attribute__((vector_size(16)));
typedef double v2f64 __attribute__((vector_size(16)));
typedef int16_t v8i16 __attribute__((vector_size(16)));
typedef int32_t v4i32 __attribute__((vector_size(16)));
typedef int64_t v2i64 __attribute__((vector_size(16)));

// Vector and same-width integer vector of a float lane type.
template <class T>
struct VecOf;
template <>
struct VecOf<float> {
    using V = v4f32;
    using I = v4i32;
};
template <>
struct VecOf<double> {
    using V = v2f64;
    using I = v2i64;
};

typedef uint16_t v8u16 __attribute__((vector_size(16)));
typedef uint32_t v4u32 __attribute__((vector_size(16)));

template <class V>
inline V loadv(const std::byte* p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}

template <class V, class X>
inline V splat(X x) {
    V v;
    for (std::size_t i = 0; i < sizeof(V) / sizeof(v[0]); ++i) v[i] = x;
    return v;
}

// Streams far larger than the caches read about a sixth faster with the lines requested this
// far ahead of the loads.
inline constexpr std::ptrdiff_t PREFETCH_AHEAD = 2048;

// The contiguous lane pass of a kernel whose lanes start as the raw elements (INIT_IS_COPY),
// with Ops::V a vector of State lanes and Ops::vstep(lanes, elements) the lane step on a vector.
template <class Ops>
typename Ops::State vector_lane_pass(const std::byte* base, uint64_t start, uint64_t len) {
    using S = typename Ops::State;
    using V = typename Ops::V;
    constexpr std::size_t L = sizeof(V) / sizeof(S);
    constexpr uint64_t N = Ops::N_CONTIGUOUS;
    constexpr std::size_t K = N / L;
    static_assert(Ops::INIT_IS_COPY && sizeof(typename Ops::Elem) == sizeof(S) && K * L == N);
    const std::byte* p = base + start * sizeof(S);
    V v[K];
    for (std::size_t k = 0; k < K; ++k) v[k] = loadv<V>(p + k * sizeof(V));
    const uint64_t groups = len / N;
    for (uint64_t g = 1; g < groups; ++g) {
        p += N * sizeof(S);
        __builtin_prefetch(p + PREFETCH_AHEAD);
        __builtin_prefetch(p + PREFETCH_AHEAD + 64);
        for (std::size_t k = 0; k < K; ++k) v[k] = Ops::vstep(v[k], loadv<V>(p + k * sizeof(V)));
    }
    S lanes[N];
    std::memcpy(lanes, v, sizeof(lanes));
    return merge_lanes<Ops, N>(lanes);
}

// fold(s_i, x_i) for adjacent states and elements, four vectors at a time (INIT_IS_COPY: a
// starting run copies).
template <class Ops, bool Start>
void vector_cells_pass(const std::byte* input, std::byte* states, uint64_t len) {
    using S = typename Ops::State;
    using V = typename Ops::V;
    static_assert(Ops::INIT_IS_COPY && sizeof(typename Ops::Elem) == sizeof(S));
    if constexpr (Start) {
        std::memcpy(states, input, len * sizeof(S));
    } else {
        constexpr std::size_t L = sizeof(V) / sizeof(S);
        uint64_t i = 0;
        for (; i + 4 * L <= len; i += 4 * L) {
            const std::byte* x = input + i * sizeof(S);
            std::byte* s = states + i * sizeof(S);
            __builtin_prefetch(x + PREFETCH_AHEAD);
            for (std::size_t k = 0; k < 4; ++k) {
                const V r = Ops::vstep(loadv<V>(s + k * sizeof(V)), loadv<V>(x + k * sizeof(V)));
                std::memcpy(s + k * sizeof(V), &r, sizeof(V));
            }
        }
        for (; i < len; ++i) {
            std::byte* s = states + i * sizeof(S);
            store<S>(s, Ops::fold(load<S>(s), load<S>(input + i * sizeof(S))));
        }
    }
}

#if defined(__SSE2__)
// The float operations of the extremum passes as SSE2 intrinsics: GCC 12 lowers a select under
// the masks of a generic 64-bit float compare element by element, through general registers.
template <class T>
struct Sse;
template <>
struct Sse<float> {
    using V = __m128;
    static V load(const std::byte* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
    static void store(std::byte* p, V v) { _mm_storeu_ps(reinterpret_cast<float*>(p), v); }
    static V max(V a, V b) { return _mm_max_ps(a, b); }  // a > b ? a : b, per lane
    static V min(V a, V b) { return _mm_min_ps(a, b); }  // a < b ? a : b
    static V unordered(V a, V b) { return _mm_cmpunord_ps(a, b); }
    static V bit_and(V a, V b) { return _mm_and_ps(a, b); }
    static V bit_or(V a, V b) { return _mm_or_ps(a, b); }
    static V select(V m, V a, V b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    static V from_bits(uint32_t b) { return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(b))); }
};
template <>
struct Sse<double> {
    using V = __m128d;
    static V load(const std::byte* p) { return _mm_loadu_pd(reinterpret_cast<const double*>(p)); }
    static void store(std::byte* p, V v) { _mm_storeu_pd(reinterpret_cast<double*>(p), v); }
    static V max(V a, V b) { return _mm_max_pd(a, b); }
    static V min(V a, V b) { return _mm_min_pd(a, b); }
    static V unordered(V a, V b) { return _mm_cmpunord_pd(a, b); }
    static V bit_and(V a, V b) { return _mm_and_pd(a, b); }
    static V bit_or(V a, V b) { return _mm_or_pd(a, b); }
    static V select(V m, V a, V b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
    static V from_bits(uint64_t b) { return _mm_castsi128_pd(_mm_set1_epi64x(static_cast<int64_t>(b))); }
};
#endif

// ---- f16 on four lanes: the bits of f16::to_f32 and f16::from_f32 (see f16_lanes.hpp) ----

// Widens four f16 patterns, each in the low half of its u32, exactly; NaNs made quiet.
inline v4f32 f16_widen(v4u32 h) {
    const v4u32 sign = (h & 0x8000u) << 16;
    const v4u32 em = (h & 0x7FFFu) << 13;
    const v4u32 exp = em & 0x0F800000u;
    const v4u32 normal = em + (112u << 23);
    const v4u32 quiet = (v4u32)((em & 0x007FE000u) != 0) & 0x00400000u;
    const v4u32 inf_nan = (em + (224u << 23)) | quiet;
    // A subnormal f * 2^-24 is (1 + f / 1024) * 2^-14 minus 2^-14, exactly.
    const v4u32 sub = (v4u32)((v4f32)(em + (113u << 23)) - (v4f32)splat<v4u32>(113u << 23));
    const v4u32 r = exp == 0 ? sub : (exp == 0x0F800000u ? inf_nan : normal);
    return (v4f32)(r | sign);
}

// Narrows four f32 values to f16 patterns in the low halves: nearest, ties to even; infinity
// from 65520 up; NaNs keep their top ten fraction bits, made quiet.
inline v4u32 f16_narrow(v4f32 x) {
    const v4u32 f = (v4u32)x;
    const v4u32 sign = (f >> 16) & 0x8000u;
    // Below 2^31, so signed compares order it as unsigned ones would.
    const v4i32 a = (v4i32)(f & 0x7FFFFFFFu);
    const v4u32 au = (v4u32)a;
    const v4u32 normal = (au - (112u << 23) + 0x0FFFu + ((au >> 13) & 1u)) >> 13;
    const v4u32 sub = (v4u32)((v4f32)a + 0.5f) - 0x3F000000u;
    const v4u32 nan = 0x7E00u | ((au >> 13) & 0x03FFu);
    v4u32 r = a < (113 << 23) ? sub : normal;
    r = a >= 0x47800000 ? splat<v4u32>(0x7C00u) : r;
    r = a > 0x7F800000 ? nan : r;
    return r | sign;
}

}  // namespace vek::reduction::simd
