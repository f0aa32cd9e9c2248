// Floor, ceil and round-half-away-from-zero of f32 and f64 that always return quiet NaNs, and the
// bit layouts they rest on.  Shared by the f32/f64 and the f16 loops (internal).
//
// The dense loops of the three over f32 and f64 also exist in an AVX2 build (packed round
// instructions; the baseline has none for f64 and needs a dozen operations per f32), chosen
// at run time when the processor has AVX2.  Both builds give the same bits for every input.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "element_type.hpp"

namespace vek::float_round {

template <class T>
struct Bits;
template <>
struct Bits<f32> {
    using U = uint32_t;
    static constexpr U SIGN = 0x80000000u;
    static constexpr U ONE = 0x3F800000u;
    static constexpr U QUIET_NAN = 0x7FC00000u;
};
template <>
struct Bits<f64> {
    using U = uint64_t;
    static constexpr U SIGN = 0x8000000000000000u;
    static constexpr U ONE = 0x3FF0000000000000u;
    static constexpr U QUIET_NAN = 0x7FF8000000000000u;
};

template <class T>
concept F32OrF64 = std::is_same_v<T, f32> || std::is_same_v<T, f64>;

template <class T>
[[gnu::always_inline]] inline typename Bits<T>::U bits_of(T x) {
    return std::bit_cast<typename Bits<T>::U>(x);
}

// f32: below 2^23 a value converts exactly to an i32 and back (truncation), and the rounding
// steps from there are plain selects (the loop files are compiled with -fno-trapping-math, which
// lets the compiler if-convert them into vector code; values are the same either way).  From 2^23
// up every value is integral and passes unchanged.  The result carries x's sign, zeros included.
// f64: no packed f64 <-> i64 conversion exists in the baseline instruction set, and the C
// library's floor, ceil and round are exact and fast, so they serve.
// A NaN comes back quiet in both (x + 0), whatever the library does with a signalling one.
template <class Step>
[[gnu::always_inline]] inline f32 round_f32(f32 x, Step step) {
    const uint32_t sign = bits_of(x) & Bits<f32>::SIGN;
    const f32 a = std::bit_cast<f32>(bits_of(x) ^ sign);
    const bool small = a < 8388608.0f;  // false for NaN
    const f32 xs = small ? x : 0.0f;
    const f32 t = static_cast<f32>(static_cast<int32_t>(xs));
    const f32 r = std::bit_cast<f32>(bits_of(step(xs, t)) | sign);
    return small ? r : x + 0.0f;
}
[[gnu::always_inline]] inline f64 quiet(f64 x, f64 r) { return x != x ? x + 0.0 : r; }

[[gnu::always_inline]] inline f32 floor(f32 x) {
    return round_f32(x, [](f32 v, f32 t) { return t > v ? t - 1.0f : t; });
}
[[gnu::always_inline]] inline f32 ceil(f32 x) {
    return round_f32(x, [](f32 v, f32 t) { return t < v ? t + 1.0f : t; });
}
// Halfway cases away from zero; v - t is the exact fractional part.
[[gnu::always_inline]] inline f32 round(f32 x) {
    return round_f32(x, [](f32 v, f32 t) {
        const f32 d = v - t;
        return d >= 0.5f ? t + 1.0f : (d <= -0.5f ? t - 1.0f : t);
    });
}
[[gnu::always_inline]] inline f64 floor(f64 x) { return quiet(x, std::floor(x)); }
[[gnu::always_inline]] inline f64 ceil(f64 x) { return quiet(x, std::ceil(x)); }
[[gnu::always_inline]] inline f64 round(f64 x) { return quiet(x, std::round(x)); }

enum class RoundMode : uint8_t { Floor, Ceil, Round };

// out[k] = the rounding of in[k] for k < n, over consecutive (possibly misaligned) elements of
// f32 or f64; the input and output ranges do not overlap.
template <RoundMode M, F32OrF64 T>
void dense_baseline(const std::byte* in, std::byte* out, uint64_t n);
#if defined(__x86_64__)
#define VEK_FLOAT_ROUND_AVX2 1
template <RoundMode M, F32OrF64 T>
void dense_avx2(const std::byte* in, std::byte* out, uint64_t n);
#endif
// Whether dense_avx2 may run here (checked once).
bool avx2_supported();

}  // namespace vek::float_round
