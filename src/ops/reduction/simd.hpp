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
        for (std::size_t k = 0; k < K; ++k) v[k] = Ops::vstep(v[k], loadv<V>(p + k * sizeof(V)));
    }
    S lanes[N];
    std::memcpy(lanes, v, sizeof(lanes));
    return merge_lanes<Ops, N>(lanes);
}

}  // namespace vek::reduction::simd
