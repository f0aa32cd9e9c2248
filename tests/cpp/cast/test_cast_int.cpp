// Casts from integer and bool sources: to integers and bool (low bits, extension, "not zero"),
// to floats and complex numbers (one rounding, ties to even), and the 8-bit sources
// exhaustively to every target.  Integer and bool conversions agree with NumPy's astype.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "cast_fixture.hpp"

using namespace vek;
using namespace vek::casttest;

namespace {

template <class T>
using lim = std::numeric_limits<T>;

f64 p2(int e) { return std::ldexp(1.0, e); }

// What an integer v (8-bit source range) becomes in T, worked out from the value alone.
template <class T>
T from_small_int(int64_t v) {
    if constexpr (std::is_same_v<T, Bool>) {
        return bl(v != 0);
    } else if constexpr (std::is_same_v<T, f16>) {
        // Exact in f16 (|v| <= 255): the normal pattern of the value.
        if (v == 0) return h16(0);
        const uint64_t a = static_cast<uint64_t>(v < 0 ? -v : v);
        const int e = 63 - __builtin_clzll(a);
        const uint64_t frac = (a << (10 - e)) - 1024;
        return h16(static_cast<uint16_t>((v < 0 ? 0x8000 : 0) | ((e + 15) << 10) | frac));
    } else if constexpr (std::is_same_v<T, Complex<f32>> || std::is_same_v<T, Complex<f64>>) {
        return T(static_cast<typename T::value_type>(v), 0);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else {
        // The low bytes of the two's complement value.
        const uint64_t bits = static_cast<uint64_t>(v);
        T t;
        std::memcpy(&t, &bits, sizeof t);
        return t;
    }
}

template <class S, class... Ts>
void check_all_from_byte_source(const std::vector<S>& in, TypeList<Ts...>) {
    auto one = [&]<class T>() {
        std::vector<T> want;
        for (S x : in) {
            if constexpr (std::is_same_v<S, Bool>)
                want.push_back(from_small_int<T>(x.byte != 0));
            else
                want.push_back(from_small_int<T>(x));
        }
        check_cast<S, T>(in, want);
    };
    (one.template operator()<Ts>(), ...);
}

}  // namespace

TEST(CastInt, EveryByteValueToEveryTarget) {
    std::vector<int8_t> i8s;
    std::vector<uint8_t> u8s;
    for (int v = 0; v < 256; ++v) {
        i8s.push_back(static_cast<int8_t>(v));
        u8s.push_back(static_cast<uint8_t>(v));
    }
    check_all_from_byte_source(i8s, ElementTypes{});
    check_all_from_byte_source(u8s, ElementTypes{});
}

// Bytes other than 0 and 1 are read as true and never copied through: every bool the casts
// store is 0 or 1.
TEST(CastInt, BoolSourcesGiveZeroOrOne) {
    const std::vector<Bool> in = {Bool{0}, Bool{1}, Bool{2}, Bool{0x80}, Bool{0xFF}};
    check_all_from_byte_source(in, ElementTypes{});
}

TEST(CastInt, IntegersToIntegers) {
    // Same width: bits unchanged.
    check_cast<int8_t, uint8_t>({-1, -128, 127}, {255, 128, 127});
    check_cast<uint16_t, int16_t>({65535, 32768, 1}, {-1, -32768, 1});
    check_cast<uint32_t, int32_t>({4294967295u, 2147483648u}, {-1, lim<int32_t>::min()});
    check_cast<int64_t, uint64_t>({-1, lim<int64_t>::min()}, {lim<uint64_t>::max(), uint64_t{1} << 63});
    // Narrowing: the low bits, read in the target's signedness.
    check_cast<int32_t, uint8_t>({300, -1, 65536, 255}, {44, 255, 0, 255});
    check_cast<int32_t, int8_t>({300, -1, 128}, {44, -1, -128});
    check_cast<int32_t, uint16_t>({-1, 65536 + 7}, {65535, 7});
    check_cast<int32_t, int16_t>({65536, 32768}, {0, -32768});
    check_cast<int64_t, int32_t>({(int64_t{1} << 32) + 5, lim<int64_t>::min()}, {5, 0});
    check_cast<int64_t, uint8_t>({256}, {0});
    check_cast<int64_t, int8_t>({256, -129}, {0, 127});
    check_cast<uint16_t, int8_t>({511}, {-1});
    check_cast<uint64_t, int32_t>({lim<uint64_t>::max()}, {-1});
    check_cast<uint64_t, uint16_t>({lim<uint64_t>::max()}, {65535});
    check_cast<uint64_t, int8_t>({lim<uint64_t>::max()}, {-1});
    check_cast<uint64_t, int64_t>({lim<uint64_t>::max()}, {-1});
    // Widening: extended by the source's signedness, whatever the target's.
    check_cast<int16_t, uint32_t>({-1, -2}, {4294967295u, 4294967294u});
    check_cast<int16_t, int32_t>({-128, 32767}, {-128, 32767});
    check_cast<uint16_t, int32_t>({32768}, {32768});
    check_cast<int32_t, int64_t>({lim<int32_t>::min()}, {-(int64_t{1} << 31)});
    check_cast<int32_t, uint64_t>({lim<int32_t>::min()}, {lim<uint64_t>::max() - (uint64_t{1} << 31) + 1});
    check_cast<int32_t, uint32_t>({lim<int32_t>::min()}, {uint32_t{1} << 31});
    check_cast<uint32_t, int64_t>({4294967295u}, {4294967295});
    // Every bit counts toward "not zero".
    check_cast<int64_t, Bool>({int64_t{1} << 40, 0, -1, lim<int64_t>::min()},
                              {bl(true), bl(false), bl(true), bl(true)});
    check_cast<int16_t, Bool>({256, 0, -32768}, {bl(true), bl(false), bl(true)});
    check_cast<uint64_t, Bool>({lim<uint64_t>::max(), uint64_t{1} << 63, 0}, {bl(true), bl(true), bl(false)});
    check_cast<uint32_t, Bool>({0x100u, 0u}, {bl(true), bl(false)});
}

TEST(CastInt, IntegersToFloatsRoundOnceToEven) {
    // Exact while the value fits the significand.
    check_cast<int16_t, f32>({-32768, 32767, 0}, {-32768.0f, 32767.0f, 0.0f});
    check_cast<uint16_t, f32>({65535}, {65535.0f});
    check_cast<int32_t, f32>({1 << 24, (1 << 24) + 1, (1 << 24) + 3, lim<int32_t>::max(), lim<int32_t>::min(), 0},
                             {16777216.0f, 16777216.0f, 16777220.0f, 2147483648.0f, -2147483648.0f, 0.0f});
    check_cast<int32_t, f64>({(1 << 24) + 1, lim<int32_t>::max()}, {16777217.0, 2147483647.0});
    check_cast<uint32_t, f32>({4294967295u, 16777217u}, {4294967296.0f, 16777216.0f});
    check_cast<uint32_t, f64>({4294967295u}, {4294967295.0});
    const int64_t two53 = int64_t{1} << 53;
    // The f32 results of 2^60 + 2^36 + 1 and 2^63 + 2^39 + 1 show one rounding: rounding their f64
    // values (exact halfway points in f32) again would give 2^60 and 2^63.
    check_cast<int64_t, f32>(
        {lim<int64_t>::max(), lim<int64_t>::min(), two53 + 1, two53 + 3, (int64_t{1} << 60) + (int64_t{1} << 36) + 1},
        {f32(p2(63)), -f32(p2(63)), f32(p2(53)), f32(p2(53)), f32(p2(60) + p2(37))});
    check_cast<int64_t, f64>(
        {lim<int64_t>::max(), lim<int64_t>::min(), two53 + 1, two53 + 3, (int64_t{1} << 60) + (int64_t{1} << 36) + 1},
        {p2(63), -p2(63), p2(53), p2(53) + 4, p2(60) + p2(36)});
    const uint64_t u63 = uint64_t{1} << 63;
    check_cast<uint64_t, f32>({lim<uint64_t>::max(), u63, u63 + (uint64_t{1} << 39) + 1, 0},
                              {f32(p2(64)), f32(p2(63)), f32(p2(63) + p2(40)), 0.0f});
    check_cast<uint64_t, f64>({lim<uint64_t>::max(), u63, u63 + (uint64_t{1} << 39) + 1},
                              {p2(64), p2(63), p2(63) + p2(39)});
    // Zero is +0.0, never -0.0.
    check_cast<int8_t, f64>({0, -1}, {0.0, -1.0});
}

TEST(CastInt, IntegersToComplexHavePositiveZeroImaginaryParts) {
    check_cast<int8_t, Complex<f64>>({-1, 0}, {c64(-1.0, 0.0), c64(0.0, 0.0)});
    check_cast<int32_t, Complex<f32>>({-5, (1 << 24) + 1}, {c32(-5.0f, 0.0f), c32(16777216.0f, 0.0f)});
    // 64-bit integers round once into the f32 part, as to f32.
    check_cast<int64_t, Complex<f32>>({(int64_t{1} << 60) + (int64_t{1} << 36) + 1},
                                      {c32(f32(p2(60) + p2(37)), 0.0f)});
    check_cast<uint64_t, Complex<f64>>({lim<uint64_t>::max()}, {c64(p2(64), 0.0)});
    check_cast<Bool, Complex<f32>>({bl(true), bl(false)}, {c32(1.0f, 0.0f), c32(0.0f, 0.0f)});
}

TEST(CastInt, ThroughNodeReads) {
    check_cast_reads<int32_t, uint8_t>({300, -1, 7, 255, 256}, {44, 255, 7, 255, 0});
    check_cast_reads<int16_t, uint32_t>({-1, 5}, {4294967295u, 5});
    check_cast_reads<int64_t, f32>({(int64_t{1} << 24) + 1, -3}, {16777216.0f, -3.0f});
    check_cast_reads<uint64_t, Bool>({0, 1, uint64_t{1} << 63}, {bl(false), bl(true), bl(true)});
    check_cast_reads<Bool, int64_t>({bl(true), bl(false), Bool{7}}, {1, 0, 1});
}
