// Expected values of the comparison and extremum rules, and edge values per element type, shared
// by the comparison tests.
#pragma once

#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "op2_fixture.hpp"

namespace vek::test {

// True only for Complex<R>, through the partial specialization below.
template <class T>
inline constexpr bool is_complex = false;
template <class R>
inline constexpr bool is_complex<Complex<R>> = true;

// Complex types are not counted, so NaN handling and canonical NaNs apply only to these three.
template <class T>
inline constexpr bool is_float = std::is_same_v<T, f16> || std::is_same_v<T, f32> || std::is_same_v<T, f64>;

// The value of an element as C++ compares it: f16 widened exactly, bool as "non-zero is true".
template <class T>
auto value_of(T x) {
    if constexpr (std::is_same_v<T, f16>)
        return static_cast<f64>(std::bit_cast<f32>(f16_bits_to_f32_bits(x.bits)));
    else if constexpr (std::is_same_v<T, Bool>)
        return x.byte != 0;
    else
        return x;
}

// Integers, Bool and complex are never treated as NaN here.
template <class T>
bool is_nan(T x) {
    if constexpr (is_float<T>)
        return std::isnan(value_of(x));
    else
        return false;
}

// Each float type's expected NaN as a fixed bit pattern. An extremum with a NaN operand must match
// it exactly through same_bits.
template <class T>
T canonical_nan() {
    if constexpr (std::is_same_v<T, f16>)
        return f16::from_bits(0x7E00);
    else if constexpr (std::is_same_v<T, f32>)
        return std::bit_cast<f32>(0x7FC00000u);
    else
        return std::bit_cast<f64>(0x7FF8000000000000ull);
}

// Bool max is logical or. For floats any NaN operand gives the canonical NaN. Otherwise y wins
// only when strictly greater, so ties, such as 0 against -0, return x.
template <class T>
T max_expected(T x, T y) {
    if constexpr (std::is_same_v<T, Bool>) {
        return Bool::from_bool(value_of(x) || value_of(y));
    } else {
        if constexpr (is_float<T>) {
            if (is_nan(x) || is_nan(y)) return canonical_nan<T>();
        }
        return value_of(y) > value_of(x) ? y : x;
    }
}
// Bool min is logical and. Otherwise it mirrors max_expected: a NaN gives the canonical NaN, and y
// wins only when strictly less.
template <class T>
T min_expected(T x, T y) {
    if constexpr (std::is_same_v<T, Bool>) {
        return Bool::from_bool(value_of(x) && value_of(y));
    } else {
        if constexpr (is_float<T>) {
            if (is_nan(x) || is_nan(y)) return canonical_nan<T>();
        }
        return value_of(y) < value_of(x) ? y : x;
    }
}

// f32 and f64 may return either zero for a pair of zeros; everything else is bit-exact.
template <class T>
bool same_extremum(const T& got, const T& want) {
    if constexpr (std::is_same_v<T, f32> || std::is_same_v<T, f64>)
        if (got == 0 && want == 0) return true;
    return same_bits(got, want);
}

template <class T>
std::vector<T> int_edges() {
    using L = std::numeric_limits<T>;
    // The casts bring results back to T after integer promotion; for uint8_t, max / 3 = 85 and max
    // - 1 = 254. Signed types add -1, -2 and min / 3.
    std::vector<T> v{L::min(), static_cast<T>(L::min() + 1), 0, 1, static_cast<T>(L::max() - 1), L::max(),
                     static_cast<T>(L::max() / 3)};
    if constexpr (std::is_signed_v<T>) v.insert(v.end(), {T(-1), T(-2), static_cast<T>(L::min() / 3)});
    return v;
}

template <class F, class U>
std::vector<F> float_edges() {
    using L = std::numeric_limits<F>;
    constexpr int shift = sizeof(F) * 8 - 1;
    // sign is the top bit of U, which has the width of F. OR-ing it and 0x1234 into the quiet
    // NaN's bits gives a negative NaN with extra payload bits set.
    const U sign = U(1) << shift;
    const F neg_nan_payload = std::bit_cast<F>(static_cast<U>(std::bit_cast<U>(L::quiet_NaN()) | sign | 0x1234u));
    return {L::quiet_NaN(), neg_nan_payload, L::signaling_NaN(), F(0), -F(0), F(1), F(-1), F(0.5),
            L::infinity(), -L::infinity(), L::max(), L::lowest(), L::denorm_min(), -L::denorm_min(), L::min()};
}

// f16 edge cases given as exact bit patterns through from_bits, so no conversion can change them.
inline std::vector<f16> f16_specials() {
    std::vector<f16> v;
    for (uint16_t bits : {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x83FF, 0x0400, 0x3C00, 0xBC00, 0x3C01, 0xC000,
                          0x4000, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFE00, 0xFFFF, 0x7FFF, 0xFC01})
        v.push_back(f16::from_bits(bits));
    return v;
}

}  // namespace vek::test
