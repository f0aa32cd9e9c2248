// Compile-time element types: the 14 scalar element types, their tags and traits.
//
//   Ty<T>              tag of typed storages, views and kernels over element type T
//   TypeDyn            tag of storages whose element type is a run-time Dtype
//   ScalarElement<T>   KIND and the one static Dtype of each of the 14 types
//
// Element storage: integers and f32/f64 as themselves; f16 as its IEEE binary16 bit pattern;
// complex numbers as std::complex (real part first); bool as one byte (Bool).  Element bytes
// come from outside (NumPy buffers, archives), so they are never loaded as C++ bool.
#pragma once

#include <bit>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "dtype.hpp"

namespace vek {

using f32 = float;
using f64 = double;
template <class T>
using Complex = std::complex<T>;

// ---- half precision ----

// Exact widening of an f16 pattern to the equal f32 pattern.  A NaN keeps its sign and its ten
// fraction bits (as the top f32 fraction bits) and comes out quiet.
constexpr uint32_t f16_bits_to_f32_bits(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1Fu;
    const uint32_t frac = h & 0x03FFu;
    if (exp == 0) {
        if (frac == 0) return sign;
        // Subnormal: normalise on the highest set bit p of the fraction (value frac * 2^-24).
        const uint32_t p = static_cast<uint32_t>(std::bit_width(frac)) - 1;
        return sign | ((p + 103) << 23) | ((frac - (1u << p)) << (23 - p));
    }
    if (exp == 31) {
        if (frac == 0) return sign | 0x7F800000u;
        return sign | 0x7FC00000u | (frac << 13);
    }
    return sign | ((exp + 112) << 23) | (frac << 13);
}

// Narrowing of an f32 pattern to f16: round to nearest, ties to even, with the sign of the
// input in every case.  Overflow (from 65520 up) gives infinity, magnitudes up to 2^-25 give
// zero, and a NaN keeps its top ten fraction bits with the quiet bit forced on.
constexpr uint16_t f32_bits_to_f16_bits(uint32_t x) {
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t exp = (x >> 23) & 0xFFu;
    const uint32_t frac = x & 0x007FFFFFu;
    if (exp == 255) {
        if (frac != 0) return static_cast<uint16_t>(sign | 0x7E00u | (frac >> 13));
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (exp >= 143) return static_cast<uint16_t>(sign | 0x7C00u);
    if (exp >= 113) {
        // Normal result; round up past the half unless it is an exact tie on an even result.
        // A carry out of the fraction raises the exponent, up to infinity.
        const uint32_t round = ((frac & 0x1000u) != 0 && (frac & 0x2FFFu) != 0) ? 1u : 0u;
        return static_cast<uint16_t>(sign | (((exp - 112) << 10) + (frac >> 13) + round));
    }
    if (exp >= 102) {
        // Subnormal result (multiples of 2^-24); a carry may reach the smallest normal 0x0400.
        const uint32_t mant = frac | 0x00800000u;
        const uint32_t shift = 126 - exp;  // 14..24
        const uint32_t half = 1u << (shift - 1);
        const uint32_t round = ((mant & half) != 0 && (mant & ((half - 1) | (half << 1))) != 0) ? 1u : 0u;
        return static_cast<uint16_t>(sign | ((mant >> shift) + round));
    }
    return static_cast<uint16_t>(sign);
}

// IEEE binary16 value held as its bit pattern.  Arithmetic goes through f32.  No operator==:
// bit equality and IEEE equality differ (NaN, signed zeros), so callers say which they mean.
struct f16 {
    uint16_t bits = 0;

    static constexpr f16 from_bits(uint16_t b) { return f16{b}; }
    static constexpr f16 from_f32(float x) { return f16{f32_bits_to_f16_bits(std::bit_cast<uint32_t>(x))}; }
    constexpr float to_f32() const { return std::bit_cast<float>(f16_bits_to_f32_bits(bits)); }
};

// ---- bool ----

// A one-byte boolean element.  Bytes from outside may hold any value: "non-zero is true".
// Stores always write 0 or 1.
struct Bool {
    uint8_t byte = 0;

    static constexpr Bool from_bool(bool b) { return Bool{static_cast<uint8_t>(b ? 1 : 0)}; }
    constexpr bool value() const { return byte != 0; }
    explicit constexpr operator bool() const { return byte != 0; }
    // Logical equality: any two non-zero bytes are both true.
    friend constexpr bool operator==(Bool a, Bool b) { return a.value() == b.value(); }
};

static_assert(sizeof(f16) == 2 && alignof(f16) == 2 && std::is_trivially_copyable_v<f16>);
static_assert(sizeof(Bool) == 1 && alignof(Bool) == 1 && std::is_trivially_copyable_v<Bool>);
static_assert(sizeof(Complex<f32>) == 8 && alignof(Complex<f32>) == 4);
static_assert(sizeof(Complex<f64>) == 16 && alignof(Complex<f64>) == 8);

// ---- traits ----

template <class T>
struct ScalarElement;  // defined for the 14 element types only

namespace detail {
template <ScalarKind K>
struct ScalarElementOfKind {
    static constexpr ScalarKind KIND = K;
    // The one static dtype of this type: natural size and alignment, no inner shape.
    static constexpr const Dtype& DTYPE = SCALAR_DTYPES[static_cast<std::size_t>(K)];
    static constexpr const Dtype& dtype() { return DTYPE; }
};
}  // namespace detail

template <> struct ScalarElement<int8_t> : detail::ScalarElementOfKind<ScalarKind::I8> {};
template <> struct ScalarElement<int16_t> : detail::ScalarElementOfKind<ScalarKind::I16> {};
template <> struct ScalarElement<int32_t> : detail::ScalarElementOfKind<ScalarKind::I32> {};
template <> struct ScalarElement<int64_t> : detail::ScalarElementOfKind<ScalarKind::I64> {};
template <> struct ScalarElement<uint8_t> : detail::ScalarElementOfKind<ScalarKind::U8> {};
template <> struct ScalarElement<uint16_t> : detail::ScalarElementOfKind<ScalarKind::U16> {};
template <> struct ScalarElement<uint32_t> : detail::ScalarElementOfKind<ScalarKind::U32> {};
template <> struct ScalarElement<uint64_t> : detail::ScalarElementOfKind<ScalarKind::U64> {};
template <> struct ScalarElement<f16> : detail::ScalarElementOfKind<ScalarKind::F16> {};
template <> struct ScalarElement<f32> : detail::ScalarElementOfKind<ScalarKind::F32> {};
template <> struct ScalarElement<f64> : detail::ScalarElementOfKind<ScalarKind::F64> {};
template <> struct ScalarElement<Complex<f32>> : detail::ScalarElementOfKind<ScalarKind::ComplexF32> {};
template <> struct ScalarElement<Complex<f64>> : detail::ScalarElementOfKind<ScalarKind::ComplexF64> {};
template <> struct ScalarElement<Bool> : detail::ScalarElementOfKind<ScalarKind::Bool> {};

template <class T>
concept Element = requires {
    { ScalarElement<T>::KIND } -> std::convertible_to<ScalarKind>;
};

template <Element T>
constexpr const Dtype& static_dtype() {
    return ScalarElement<T>::DTYPE;
}

template <Element T>
inline constexpr ScalarKind scalar_kind_of = ScalarElement<T>::KIND;

// The 14 element types in ScalarKind order.
template <class... Ts>
struct TypeList {};
using ElementTypes = TypeList<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, f16, f32,
                              f64, Complex<f32>, Complex<f64>, Bool>;

// The element type of a kind.
template <ScalarKind K>
using ElementOf = std::tuple_element_t<static_cast<std::size_t>(K),
                                       std::tuple<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                                                  uint64_t, f16, f32, f64, Complex<f32>, Complex<f64>, Bool>>;

// ---- tags ----

// Names element type T at compile time.
template <Element T>
struct Ty {
    using Type = T;
    static constexpr ScalarKind KIND = ScalarElement<T>::KIND;
};

// The element type is a run-time Dtype held by the storage.
struct TypeDyn {};

}  // namespace vek
