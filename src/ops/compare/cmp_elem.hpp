// Element rules of the comparisons, extrema and clamps: one definition of "equal", "less" and
// "larger" per element type, shared by every loop that orders elements.
//
//   integers   as themselves, signed or unsigned by type
//   f32, f64   IEEE comparisons: NaN is unordered (every comparison with it is false), +0 == -0
//   f16        the same answers, decided on the 16-bit patterns without widening: a pattern whose
//              bits below the sign exceed 0x7C00 is NaN; otherwise sign-magnitude maps to a signed
//              key (both zeros to 0) and keys order like the values
//   complex    equality only, part by part
//   bool       bytes read as "non-zero is true" (buffers from outside may hold any byte), ordered
//              false < true; results are always the bytes 0 or 1
//
// Everything here is branch-free where it matters so that the dense loops vectorise.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "element_type.hpp"

namespace vek::cmp_elem {

inline constexpr uint16_t F16_MAGNITUDE = 0x7FFF;
inline constexpr uint16_t F16_INFINITY = 0x7C00;
// The quiet NaN that maximum and minimum produce.
inline constexpr uint16_t F16_CANONICAL_NAN = 0x7E00;
inline constexpr uint32_t F32_CANONICAL_NAN = 0x7FC00000u;
inline constexpr uint64_t F64_CANONICAL_NAN = 0x7FF8000000000000ull;

template <class T>
inline constexpr bool is_complex = false;
template <class R>
inline constexpr bool is_complex<Complex<R>> = true;

template <class T>
inline constexpr bool is_ieee_float = std::is_same_v<T, f32> || std::is_same_v<T, f64>;

// ---- f16 on its bit patterns ----

[[gnu::always_inline]] constexpr bool f16_is_nan(uint16_t h) { return (h & F16_MAGNITUDE) > F16_INFINITY; }
[[gnu::always_inline]] constexpr bool f16_is_inf(uint16_t h) { return (h & F16_MAGNITUDE) == F16_INFINITY; }

// Orders like the value for every non-NaN pattern; -0 and +0 both map to 0.
[[gnu::always_inline]] constexpr int32_t f16_key(uint16_t h) {
    const int32_t m = h & F16_MAGNITUDE;
    return (h & 0x8000u) != 0 ? -m : m;
}

[[gnu::always_inline]] constexpr bool f16_eq(uint16_t x, uint16_t y) {
    return !f16_is_nan(x) & !f16_is_nan(y) & ((x == y) | (((x | y) & F16_MAGNITUDE) == 0));
}
[[gnu::always_inline]] constexpr bool f16_lt(uint16_t x, uint16_t y) {
    return !f16_is_nan(x) & !f16_is_nan(y) & (f16_key(x) < f16_key(y));
}
[[gnu::always_inline]] constexpr bool f16_le(uint16_t x, uint16_t y) {
    return !f16_is_nan(x) & !f16_is_nan(y) & (f16_key(x) <= f16_key(y));
}

// ---- the rules ----

template <class T>
[[gnu::always_inline]] constexpr bool eq(T x, T y) {
    if constexpr (std::is_same_v<T, Bool>) {
        return x.value() == y.value();
    } else if constexpr (std::is_same_v<T, f16>) {
        return f16_eq(x.bits, y.bits);
    } else if constexpr (is_complex<T>) {
        return (x.real() == y.real()) & (x.imag() == y.imag());
    } else {
        return x == y;
    }
}

template <class T>
[[gnu::always_inline]] constexpr bool lt(T x, T y) {
    static_assert(!is_complex<T>, "complex numbers are not ordered");
    if constexpr (std::is_same_v<T, Bool>) {
        return !x.value() & y.value();
    } else if constexpr (std::is_same_v<T, f16>) {
        return f16_lt(x.bits, y.bits);
    } else {
        return x < y;
    }
}

template <class T>
[[gnu::always_inline]] constexpr bool le(T x, T y) {
    static_assert(!is_complex<T>, "complex numbers are not ordered");
    if constexpr (std::is_same_v<T, Bool>) {
        return !x.value() | y.value();
    } else if constexpr (std::is_same_v<T, f16>) {
        return f16_le(x.bits, y.bits);
    } else {
        return x <= y;
    }
}

template <class T>
[[gnu::always_inline]] constexpr T canonical_nan() {
    if constexpr (std::is_same_v<T, f16>)
        return f16::from_bits(F16_CANONICAL_NAN);
    else if constexpr (std::is_same_v<T, f32>)
        return std::bit_cast<f32>(F32_CANONICAL_NAN);
    else
        return std::bit_cast<f64>(F64_CANONICAL_NAN);
}

// The larger of x and y.  A NaN on either side gives the canonical quiet NaN; an f16 pair that
// compares equal gives x.  For an f32/f64 pair of +0 and -0 either zero may come back.
template <class T>
[[gnu::always_inline]] constexpr T max(T x, T y) {
    static_assert(!is_complex<T>, "complex numbers are not ordered");
    if constexpr (std::is_same_v<T, Bool>) {
        return Bool::from_bool(x.value() | y.value());
    } else if constexpr (std::is_same_v<T, f16>) {
        const bool nan = f16_is_nan(x.bits) | f16_is_nan(y.bits);
        const uint16_t r = f16_key(y.bits) > f16_key(x.bits) ? y.bits : x.bits;
        return f16::from_bits(nan ? F16_CANONICAL_NAN : r);
    } else if constexpr (is_ieee_float<T>) {
        const T r = y > x ? y : x;
        return (x != x) | (y != y) ? canonical_nan<T>() : r;
    } else {
        return y > x ? y : x;
    }
}

// The smaller of x and y; NaN and equal pairs as for max.
template <class T>
[[gnu::always_inline]] constexpr T min(T x, T y) {
    static_assert(!is_complex<T>, "complex numbers are not ordered");
    if constexpr (std::is_same_v<T, Bool>) {
        return Bool::from_bool(x.value() & y.value());
    } else if constexpr (std::is_same_v<T, f16>) {
        const bool nan = f16_is_nan(x.bits) | f16_is_nan(y.bits);
        const uint16_t r = f16_key(y.bits) < f16_key(x.bits) ? y.bits : x.bits;
        return f16::from_bits(nan ? F16_CANONICAL_NAN : r);
    } else if constexpr (is_ieee_float<T>) {
        const T r = y < x ? y : x;
        return (x != x) | (y != y) ? canonical_nan<T>() : r;
    } else {
        return y < x ? y : x;
    }
}

}  // namespace vek::cmp_elem
