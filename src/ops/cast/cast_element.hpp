// Per-element conversions between element types: the value rules of every cast.
//
// 174 (source, target) pairs exist: the 12 real types (bool, the eight integers, f16, f32, f64)
// to all 14 types, and Complex<f32> and Complex<f64> to the two complex types and bool.  Rules:
//   integer -> integer   the low bits of the source, or its extension by the source's signedness
//   any -> bool          "not zero": NaN is true, -0.0 false; a complex value when either part is
//   bool -> number       0 or 1 (a bool byte is read as "non-zero is true", so only 0 and 1 are
//                        ever stored, bool -> bool included)
//   integer -> float     one rounding to nearest, ties to even; 64-bit integers go to f32
//                        directly, never through f64 (that would round twice)
//   float -> integer     truncation toward zero, then saturation at the target's limits; NaN
//                        gives 0.  C++'s own conversion is undefined out of range, so the limits
//                        are tested first
//   f32 <-> f64          exact widening; narrowing rounds to nearest, ties to even, overflowing
//                        to infinity; a NaN keeps its sign and the top of its payload and comes
//                        out quiet.  Identity pairs copy bits (signalling NaNs included)
//   -> f16               to f32 first, then the software narrowing (element_type.hpp), so f64
//                        and the 32- and 64-bit integers round twice
//   f16 ->               the exact software widening to f32 first, then the f32 rule; f16 -> f16
//                        therefore sets the quiet bit of a NaN and changes nothing else
//   real -> complex      the value converted to the part type, imaginary part +0.0
// Every rule is a pure function of the source bits; nothing depends on the floating-point
// environment beyond its default rounding.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "element_type.hpp"

namespace vek {

namespace cast_detail {

template <class T>
inline constexpr bool is_int_v = std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                                 std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                                 std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                                 std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;
template <class T>
inline constexpr bool is_float_v = std::is_same_v<T, f32> || std::is_same_v<T, f64>;
template <class T>
inline constexpr bool is_complex_v = std::is_same_v<T, Complex<f32>> || std::is_same_v<T, Complex<f64>>;
template <class T>
inline constexpr bool is_real_v = is_int_v<T> || is_float_v<T> || std::is_same_v<T, f16> || std::is_same_v<T, Bool>;

template <class T>
struct PartOf;
template <class F>
struct PartOf<Complex<F>> {
    using type = F;
};
template <class T>
using part_t = typename PartOf<T>::type;

}  // namespace cast_detail

// The pairs a cast exists for.
template <class S, class T>
inline constexpr bool is_cast_pair_v =
    Element<S> && Element<T> &&
    (cast_detail::is_real_v<S> || cast_detail::is_complex_v<T> || std::is_same_v<T, Bool>);

// Pairs whose conversion keeps every byte: integers of one width (either signedness), and f32,
// f64 and the complex types to themselves.
template <class S, class T>
inline constexpr bool is_byte_copy_cast_v =
    (cast_detail::is_int_v<S> && cast_detail::is_int_v<T> && sizeof(S) == sizeof(T)) ||
    (std::is_same_v<S, T> && (cast_detail::is_float_v<S> || cast_detail::is_complex_v<S>));

namespace cast_detail {

// f64 -> f32, rounded to nearest with ties to even.  The x86-64 and AArch64 conversion
// instructions already give a NaN its sign, its top 23 payload bits and the quiet bit; other
// targets build that NaN here.
[[gnu::always_inline]] inline f32 f64_to_f32(f64 x) {
#if !defined(__x86_64__) && !defined(__aarch64__)
    if (x != x) {
        const uint64_t b = std::bit_cast<uint64_t>(x);
        return std::bit_cast<f32>(static_cast<uint32_t>((b >> 32) & 0x80000000u) | 0x7FC00000u |
                                  static_cast<uint32_t>((b >> 29) & 0x007FFFFFu));
    }
#endif
    return static_cast<f32>(x);
}

// f32 -> f64, exact; a NaN comes out quiet with its payload on top (the same instruction rule).
[[gnu::always_inline]] inline f64 f32_to_f64(f32 x) {
#if !defined(__x86_64__) && !defined(__aarch64__)
    if (x != x) {
        const uint64_t b = std::bit_cast<uint32_t>(x);
        return std::bit_cast<f64>(((b & 0x80000000u) << 32) | 0x7FF8000000000000u | ((b & 0x007FFFFFu) << 29));
    }
#endif
    return static_cast<f64>(x);
}

template <class To, class From>
[[gnu::always_inline]] inline To float_to_float(From x) {
    if constexpr (std::is_same_v<To, From>) return x;
    else if constexpr (std::is_same_v<To, f64>) return f32_to_f64(x);
    else return f64_to_f32(x);
}

// Truncation toward zero, saturated to I's range; NaN gives 0.  Every bound is a power of two
// and so exact in F: a value strictly inside (-2^(N-1), 2^(N-1)) (signed) or (-1, 2^N) (unsigned)
// truncates into the range, everything else saturates.  Written as selects around one in-range
// conversion, so that blocks of it vectorise.
template <class I, class F>
[[gnu::always_inline]] inline I float_to_int(F x) {
    constexpr int BITS = static_cast<int>(sizeof(I) * 8);
    constexpr F HALF_RANGE = static_cast<F>(uint64_t{1} << (BITS - 1));
    constexpr F HI = std::is_signed_v<I> ? HALF_RANGE : HALF_RANGE * F(2);
    constexpr F LO = std::is_signed_v<I> ? -HALF_RANGE : F(-1);
    const bool high = x >= HI;
    const bool low = !(x > LO);  // NaN included
    const F inside = (high | low) ? F(0) : x;
    I r = static_cast<I>(inside);
    r = high ? std::numeric_limits<I>::max() : r;
    if constexpr (std::is_signed_v<I>) {
        const bool nan = x != x;
        r = (low & !nan) ? std::numeric_limits<I>::min() : r;
        r = nan ? I(0) : r;
    } else {
        r = low ? I(0) : r;
    }
    return r;
}

// The f32 value a source becomes on its way to f16.
template <class S>
[[gnu::always_inline]] inline f32 to_f32_for_f16(S x) {
    if constexpr (std::is_same_v<S, f64>) return f64_to_f32(x);
    else return static_cast<f32>(x);  // f32 itself, or one rounding of an integer
}

// f16 -> f16: a NaN gets its quiet bit; every other pattern comes back as it was (the widening
// is exact and the narrowing of an f16 value never rounds).
[[gnu::always_inline]] constexpr f16 f16_requiet(f16 x) {
    const bool nan = (x.bits & 0x7C00u) == 0x7C00u && (x.bits & 0x03FFu) != 0;
    return f16::from_bits(static_cast<uint16_t>(nan ? (x.bits | 0x0200u) : x.bits));
}

}  // namespace cast_detail

// The conversion of one element of S to T.
template <Element T, Element S>
    requires is_cast_pair_v<S, T>
[[gnu::always_inline]] inline T cast_element(S x) {
    using namespace cast_detail;
    if constexpr (std::is_same_v<S, Bool>) {
        const bool b = x.byte != 0;
        if constexpr (std::is_same_v<T, Bool>) return Bool::from_bool(b);
        else if constexpr (std::is_same_v<T, f16>) return f16::from_bits(b ? 0x3C00 : 0x0000);
        else if constexpr (is_complex_v<T>) return T(part_t<T>(b ? 1 : 0), part_t<T>(0));
        else return static_cast<T>(b ? 1 : 0);
    } else if constexpr (std::is_same_v<S, f16>) {
        if constexpr (std::is_same_v<T, f16>) return f16_requiet(x);
        else if constexpr (std::is_same_v<T, Bool>) return Bool::from_bool((x.bits & 0x7FFFu) != 0);
        else return cast_element<T>(x.to_f32());
    } else if constexpr (is_complex_v<S>) {
        if constexpr (std::is_same_v<T, Bool>) return Bool::from_bool((x.real() != 0) | (x.imag() != 0));
        else return T(float_to_float<part_t<T>>(x.real()), float_to_float<part_t<T>>(x.imag()));
    } else if constexpr (std::is_same_v<T, Bool>) {
        return Bool::from_bool(x != 0);
    } else if constexpr (std::is_same_v<T, f16>) {
        return f16::from_f32(to_f32_for_f16(x));
    } else if constexpr (is_complex_v<T>) {
        return T(cast_element<part_t<T>>(x), part_t<T>(0));
    } else if constexpr (is_float_v<S> && is_float_v<T>) {
        return float_to_float<T>(x);
    } else if constexpr (is_float_v<S>) {
        return float_to_int<T>(x);
    } else {
        // Integer to integer (C++ conversions wrap modulo 2^N and extend by the source's sign)
        // or integer to float (one rounding, default mode).
        return static_cast<T>(x);
    }
}

// ---- half-precision conversions, four lanes at a time ----
//
// The same results as f16_bits_to_f32_bits and f32_bits_to_f16_bits, computed for four lanes
// with GCC vector extensions: every case for every lane, then a per-lane select.  The dense cast
// loops run them over their blocks; tests hold them to the scalar forms on every f16 pattern and
// across every f32 exponent.
namespace cast_simd {

using u32x4 = uint32_t __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));
using f32x4 = float __attribute__((vector_size(16)));
using u16x4 = uint16_t __attribute__((vector_size(8)));

// f16 -> f32 bits (each lane holds a pattern in its low 16 bits).  A subnormal m * 2^-24 is the
// exact integer-to-float conversion of m with 24 taken off the exponent.
[[gnu::always_inline]] inline u32x4 widen_f16x4(u32x4 h) {
    const i32x4 em = reinterpret_cast<i32x4>(h & 0x7FFF);  // exponent and fraction
    const u32x4 sign = (h & 0x8000) << 16;
    const u32x4 shifted = reinterpret_cast<u32x4>(em) << 13;
    const u32x4 normal = shifted + 0x38000000;
    const u32x4 special = shifted | 0x7F800000 | (reinterpret_cast<u32x4>(em > 0x7C00) & 0x00400000);
    const u32x4 sub = reinterpret_cast<u32x4>(__builtin_convertvector(em, f32x4)) - (24u << 23);
    u32x4 r = em >= 0x7C00 ? special : normal;
    r = em < 0x0400 ? sub : r;
    r = em == 0 ? u32x4{} : r;
    return r | sign;
}

// f32 bits -> f16 bits (in the low 16 bits of each lane).  Normal results round by adding 0x0FFF
// plus the lowest kept bit before the shift; a carry out of the fraction raises the exponent, up
// to infinity.  A subnormal result is |x| + 0.5 in f32: the sum's ulp is 2^-24, so the addition
// rounds |x| to a multiple of 2^-24 (ties to even), and the sum's low bits are that multiple.
[[gnu::always_inline]] inline u32x4 narrow_f32x4(u32x4 x) {
    const u32x4 sign = (x >> 16) & 0x8000;
    const u32x4 a = x & 0x7FFFFFFF;
    const i32x4 sa = reinterpret_cast<i32x4>(a);
    const u32x4 normal = (a - 0x38000000 + 0x0FFF + ((a >> 13) & 1)) >> 13;
    const u32x4 sub = reinterpret_cast<u32x4>(reinterpret_cast<f32x4>(a) + 0.5f) - 0x3F000000;
    const u32x4 nan = 0x7E00 | ((a >> 13) & 0x03FF);
    u32x4 r = sa < 0x38800000 ? sub : normal;
    r = sa >= 0x47800000 ? u32x4{} + 0x7C00 : r;
    r = sa > 0x7F800000 ? nan : r;
    return sign | r;
}

// n f16 -> f32, n a multiple of 4.
[[gnu::always_inline]] inline void widen_f16(const f16* in, f32* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 4) {
        u16x4 h;
        std::memcpy(&h, in + i, sizeof h);
        const u32x4 r = widen_f16x4(__builtin_convertvector(h, u32x4));
        std::memcpy(out + i, &r, sizeof r);
    }
}

// n f32 -> f16, n a multiple of 4.
[[gnu::always_inline]] inline void narrow_to_f16(const f32* in, f16* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 4) {
        u32x4 x;
        std::memcpy(&x, in + i, sizeof x);
        const u16x4 r = __builtin_convertvector(narrow_f32x4(x), u16x4);
        std::memcpy(static_cast<void*>(out + i), &r, sizeof r);
    }
}

}  // namespace cast_simd

}  // namespace vek
