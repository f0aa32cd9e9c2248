// The AVX2 build of the dense floor, ceil and round loops over f32 and f64: the same rules as
// the baseline (float_round.hpp), with the packed round instruction doing the rounding.  Only
// called when the processor has AVX2.
#include "ops/unary/float_round.hpp"

#if VEK_FLOAT_ROUND_AVX2

#include <cstddef>
#include <cstdint>
#include <cstring>

// Everything below is compiled for AVX2 and, but for the entry points, has internal linkage, so
// none of it can stand in for baseline code.  Only builtins are called: an inline library
// function instantiated here could be chosen for baseline callers.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace vek::float_round {

namespace {

template <class T>
[[gnu::always_inline]] inline T floor_of(T x) {
    if constexpr (sizeof(T) == 4) return __builtin_floorf(x);
    else return __builtin_floor(x);
}
template <class T>
[[gnu::always_inline]] inline T ceil_of(T x) {
    if constexpr (sizeof(T) == 4) return __builtin_ceilf(x);
    else return __builtin_ceil(x);
}
template <class T>
[[gnu::always_inline]] inline T trunc_of(T x) {
    if constexpr (sizeof(T) == 4) return __builtin_truncf(x);
    else return __builtin_trunc(x);
}
template <class T>
[[gnu::always_inline]] inline T copysign_of(T x, T sign) {
    if constexpr (sizeof(T) == 4) return __builtin_copysignf(x, sign);
    else return __builtin_copysign(x, sign);
}

template <class T>
[[gnu::always_inline]] inline T abs_of(T x) {
    if constexpr (sizeof(T) == 4) return __builtin_fabsf(x);
    else return __builtin_fabs(x);
}

// The round instructions make a NaN quiet and keep zeros' signs, as the baseline does.  Round
// works on the magnitude, where a - trunc(a) is exact and the step is 0 or 1 (an infinity gives
// NaN there, no step, and stays), then takes x's sign back, so -0.4 gives -0.0.
template <RoundMode M, class T>
[[gnu::always_inline]] inline T apply(T x) {
    if constexpr (M == RoundMode::Floor) {
        return floor_of(x);
    } else if constexpr (M == RoundMode::Ceil) {
        return ceil_of(x);
    } else {
        const T a = abs_of(x);
        const T t = trunc_of(a);
        const T step = a - t >= T(0.5) ? T(1) : T(0);
        return copysign_of(t + step, x);
    }
}

}  // namespace

template <RoundMode M, F32OrF64 T>
void dense_avx2(const std::byte* in, std::byte* out, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
        T x;
        std::memcpy(&x, in + k * sizeof(T), sizeof(T));
        const T r = apply<M>(x);
        std::memcpy(out + k * sizeof(T), &r, sizeof(T));
    }
}

template void dense_avx2<RoundMode::Floor, f32>(const std::byte*, std::byte*, uint64_t);
template void dense_avx2<RoundMode::Ceil, f32>(const std::byte*, std::byte*, uint64_t);
template void dense_avx2<RoundMode::Round, f32>(const std::byte*, std::byte*, uint64_t);
template void dense_avx2<RoundMode::Floor, f64>(const std::byte*, std::byte*, uint64_t);
template void dense_avx2<RoundMode::Ceil, f64>(const std::byte*, std::byte*, uint64_t);
template void dense_avx2<RoundMode::Round, f64>(const std::byte*, std::byte*, uint64_t);

}  // namespace vek::float_round

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // VEK_FLOAT_ROUND_AVX2
