// Floor, ceil and round-half-away-from-zero of f32 and f64 without library calls, and the bit
// layouts they rest on.  Shared by the f32/f64 and the f16 loops (internal).
#pragma once

#include <bit>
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

// The three roundings without library calls, branch-free so that the loops vectorise.  Below
// 2^23 (f32) or 2^52 (f64) a value converts exactly to an integer and back (truncation); from
// there up every value is integral and passes unchanged, and a NaN comes back quiet (x + 0).  A
// zero result carries x's sign; so does every other result, so the sign bit is ORed in.
template <F32OrF64 T, class Step>
[[gnu::always_inline]] inline T round_integral(T x, Step step) {
    using I = std::conditional_t<sizeof(T) == 4, int32_t, int64_t>;
    constexpr T INTEGRAL_FROM = sizeof(T) == 4 ? T(8388608.0) : T(4503599627370496.0);
    const typename Bits<T>::U sign = bits_of(x) & Bits<T>::SIGN;
    const T a = std::bit_cast<T>(bits_of(x) ^ sign);
    const bool small = a < INTEGRAL_FROM;  // false for NaN
    const T xs = small ? x : T(0);
    const T t = static_cast<T>(static_cast<I>(xs));
    const T r = std::bit_cast<T>(bits_of(step(xs, t)) | sign);
    return small ? r : x + T(0);
}

template <F32OrF64 T>
[[gnu::always_inline]] inline T floor(T x) {
    return round_integral(x, [](T v, T t) { return t > v ? t - T(1) : t; });
}
template <F32OrF64 T>
[[gnu::always_inline]] inline T ceil(T x) {
    return round_integral(x, [](T v, T t) { return t < v ? t + T(1) : t; });
}
// v - t is the exact fractional part.
template <F32OrF64 T>
[[gnu::always_inline]] inline T round(T x) {
    return round_integral(x, [](T v, T t) {
        const T d = v - t;
        return d >= T(0.5) ? t + T(1) : (d <= T(-0.5) ? t - T(1) : t);
    });
}

}  // namespace vek::float_round
