// Pow: integer bases with unsigned exponents (wrapping), float bases with float exponents (the
// C library's powf and pow, as NumPy's float32 and float64 power) and with i32 exponents
// (repeated squaring in the base's precision, unlike NumPy, which would promote to float64).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "op2_fixture.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// Length of every randomly filled input vector in this file.
constexpr std::size_t N = 301;

// x^e modulo 2^w, left to right over the exponent's bits (the kernel goes right to left).
template <class T, class E>
T pow_ref(T x, E e) {
    using U = std::conditional_t<(sizeof(T) < 8), uint64_t, unsigned __int128>;
    // W is the width of T in bits; results are kept modulo 2^W.
    constexpr unsigned W = 8 * sizeof(T);
    // Keeps the low W bits. U is at least twice as wide as T (uint64_t for T up to 32 bits, 128
    // bits for 64-bit T), so acc * acc and acc * base, each taken of values below 2^W, never
    // overflow before the mask.
    const U mask = W == 64 ? U(~uint64_t{0}) : (U(1) << W) - 1;
    // The base enters as its unsigned bit pattern, so a negative base is multiplied as its
    // two's-complement value; for int8_t, -1 becomes 255, and 255^k modulo 256 is 255 or 1, which
    // casts back to -1 or 1.
    const U base = static_cast<U>(static_cast<std::make_unsigned_t<T>>(x));
    U acc = 1;
    // Square, then multiply in the base when the exponent bit is set, for every bit of E from the
    // top down. For a uint8_t exponent 5 (101b), bits 7 to 3 leave acc at 1, bit 2 gives base, bit
    // 1 gives base^2, bit 0 gives base^4 * base = base^5.
    for (int bit = 8 * static_cast<int>(sizeof(E)) - 1; bit >= 0; --bit) {
        acc = (acc * acc) & mask;
        if ((static_cast<uint64_t>(e) >> bit) & 1u) acc = (acc * base) & mask;
    }
    // The cast through the unsigned type turns the low W bits back into T; for signed T, C++20
    // makes this conversion modular.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(acc));
}

// Random bases and exponents checked against pow_ref in every loop variant. An even base to an
// exponent of at least W is 0 modulo 2^W, so about half the fully random pairs give 0.
template <class T, class E>
void check_int_pair(std::mt19937_64& rng) {
    SCOPED_TRACE(static_dtype<T>().debug());
    std::vector<T> x(N);
    std::vector<E> e(N);
    for (std::size_t i = 0; i < N; ++i) {
        // Every third base lies in -3..3 (a large pattern for unsigned T) and every fourth
        // exponent is below 70, so some results stay small or nonzero instead of wrapping away.
        x[i] = (i % 3 == 0) ? static_cast<T>(static_cast<int>(rng() % 7) - 3) : static_cast<T>(rng());
        e[i] = (i % 4 == 0) ? static_cast<E>(rng() % 70) : static_cast<E>(rng());
    }
    // Exponent 0 must give 1 for any base, including 0; the type's maximum sets every exponent
    // bit, so every square-and-multiply step runs.
    e[1] = 0;
    e[2] = std::numeric_limits<E>::max();
    check_all_variants<PowKernel, T, E>(x, e, &pow_ref<T, E>);
    // The same exponent, 5, in every element.
    check_all_variants<PowKernel, T, E>(x, std::vector<E>(N, E(5)), &pow_ref<T, E>);
}

// 0^0 is 1, 0^5 is 0, 5^0 is 1 and 7^1 is 7 for each base type.
template <class T, class E>
void check_zero_powers() {
    SCOPED_TRACE(static_dtype<T>().debug());
    EXPECT_EQ((eval_node<Pow<T, E>>(std::vector<T>{0, 0, 5, 7}, std::vector<E>{0, 5, 0, 1})),
              (std::vector<T>{1, 0, 1, 7}));
}

// bit_cast helpers; comparing bits tells -0 from +0 and shows NaN patterns exactly.
f32 f32_of(uint32_t bits) { return std::bit_cast<f32>(bits); }
uint32_t bits_of(f32 x) { return std::bit_cast<uint32_t>(x); }
uint64_t bits_of(f64 x) { return std::bit_cast<uint64_t>(x); }

}  // namespace

TEST(Op2Pow, IntegerEdgeCases) {
    check_zero_powers<int8_t, uint8_t>();
    check_zero_powers<uint8_t, uint8_t>();
    check_zero_powers<int16_t, uint16_t>();
    check_zero_powers<uint16_t, uint16_t>();
    check_zero_powers<int32_t, uint32_t>();
    check_zero_powers<uint32_t, uint32_t>();
    check_zero_powers<int64_t, uint32_t>();
    check_zero_powers<uint64_t, uint32_t>();

    // 2^7 = 128 wraps to -128, 2^8 = 256 to 0, 3^5 = 243 to 243 - 256 = -13, (-1)^255 is -1
    // because 255 is odd, and (-128)^2 = 16384 = 64 * 256 wraps to 0.
    EXPECT_EQ((eval_node<Pow<int8_t, uint8_t>>(std::vector<int8_t>{2, 2, 3, -1, -128},
                                               std::vector<uint8_t>{7, 8, 5, 255, 2})),
              (std::vector<int8_t>{-128, 0, -13, -1, 0}));
    // 255 is -1 modulo 256, so 255^2 is 1; 2^8 wraps to 0.
    EXPECT_EQ((eval_node<Pow<uint8_t, uint8_t>>(std::vector<uint8_t>{3, 2, 255}, std::vector<uint8_t>{5, 8, 2})),
              (std::vector<uint8_t>{243, 0, 1}));
    // 3^65535 modulo 2^16 by 65535 plain multiplications.
    uint16_t three_pow = 1;
    // The multiply runs in unsigned int and is cut back to 16 bits each step, giving 3^65535
    // modulo 2^16 without squaring.
    for (int i = 0; i < 65535; ++i) three_pow = static_cast<uint16_t>(three_pow * 3u);
    // 2^15 = 32768 wraps to -32768 and 2^16 to 0; -1 to the odd 65535 stays -1.
    EXPECT_EQ((eval_node<Pow<int16_t, uint16_t>>(std::vector<int16_t>{2, 2, -1, 3},
                                                 std::vector<uint16_t>{15, 16, 65535, 65535})),
              (std::vector<int16_t>{-32768, 0, -1, static_cast<int16_t>(three_pow)}));
    // 2^31 wraps to INT32_MIN and 2^32 to 0; 3^(2^32 - 1) comes from the reference itself.
    EXPECT_EQ((eval_node<Pow<int32_t, uint32_t>>(std::vector<int32_t>{2, 2, 3},
                                                 std::vector<uint32_t>{31, 32, 4294967295u})),
              (std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 0, pow_ref<int32_t, uint32_t>(3, 4294967295u)}));
    // 10^19 exceeds 2^63, so it wraps: 10^19 - 2^64 = 10000000000000000000 - 18446744073709551616
    // = -8446744073709551616.
    EXPECT_EQ((eval_node<Pow<int64_t, uint32_t>>(std::vector<int64_t>{2, 2, 10}, std::vector<uint32_t>{63, 64, 19})),
              (std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0, -8446744073709551616}));
    // 3^41, about 3.6e19, is above 2^64; the 128-bit product holds it exactly, and the cast takes
    // its low 64 bits as the expected wrap.
    unsigned __int128 exact = 1;
    for (int i = 0; i < 41; ++i) exact *= 3;
    EXPECT_EQ((eval_node<Pow<uint64_t, uint32_t>>(std::vector<uint64_t>{3}, std::vector<uint32_t>{41})),
              std::vector<uint64_t>{static_cast<uint64_t>(exact)});
}

// A fixed seed keeps runs repeatable; one generator is shared, so each type draws different
// values.
TEST(Op2Pow, IntegerLoopsMatchTheReferenceInEveryVariant) {
    std::mt19937_64 rng(31);
    check_int_pair<int8_t, uint8_t>(rng);
    check_int_pair<uint8_t, uint8_t>(rng);
    check_int_pair<int16_t, uint16_t>(rng);
    check_int_pair<uint16_t, uint16_t>(rng);
    check_int_pair<int32_t, uint32_t>(rng);
    check_int_pair<uint32_t, uint32_t>(rng);
    check_int_pair<int64_t, uint32_t>(rng);
    check_int_pair<uint64_t, uint32_t>(rng);
}

// Odd bases cycle because an odd number's order modulo 2^W divides 2^(W-2); so 3^(2^64 - 1) is 3's
// inverse modulo 2^64, 12297829382473034411, which times 3 is 2^65 + 1.
TEST(Op2Pow, IntegerBasesTakeAWholeU64Exponent) {
    std::mt19937_64 rng(37);
    check_int_pair<int8_t, uint64_t>(rng);
    check_int_pair<uint8_t, uint64_t>(rng);
    check_int_pair<int16_t, uint64_t>(rng);
    check_int_pair<uint16_t, uint64_t>(rng);
    check_int_pair<int32_t, uint64_t>(rng);
    check_int_pair<uint32_t, uint64_t>(rng);
    check_int_pair<int64_t, uint64_t>(rng);
    check_int_pair<uint64_t, uint64_t>(rng);
    // Exponents a 32-bit slot would cut to 0 or 1; odd bases cycle, even ones vanish.
    EXPECT_EQ((eval_node<Pow<uint64_t, uint64_t>>(std::vector<uint64_t>{3, 3, 2, 1},
                                                  std::vector<uint64_t>{~uint64_t{0}, uint64_t{1} << 32, 1ull << 63, 1ull << 63})),
              (std::vector<uint64_t>{12297829382473034411ull, pow_ref<uint64_t, uint64_t>(3, uint64_t{1} << 32), 0, 1}));
    // -1 to the even 2^63 is 1 and to 2^63 + 1 is -1; 3^(2^32) modulo 2^8 is 1 since 3's order
    // there divides 2^6.
    EXPECT_EQ((eval_node<Pow<int8_t, uint64_t>>(std::vector<int8_t>{-1, -1, 3}, std::vector<uint64_t>{1ull << 63, (1ull << 63) + 1, 1ull << 32})),
              (std::vector<int8_t>{1, -1, 1}));
}

TEST(Op2Pow, FloatBaseWithI32Exponent) {
    // INT32_MIN is even and can't be negated in int32_t: 1 and -1 to it give 1, and 2 to it gives
    // 0.
    const int32_t MIN = std::numeric_limits<int32_t>::min();
    const f32 inf = std::numeric_limits<f32>::infinity();
    // A negative exponent takes the reciprocal of the positive power: 2^127 is finite in f32, so
    // 2^-127 comes out as a subnormal, while 2^128 overflows to infinity and 1/inf gives 0. Zero
    // to a negative odd power keeps the zero's sign (-0 to -1 is -inf); an even power gives +inf.
    const auto r = eval_node<Pow<f32, int32_t>>(
        std::vector<f32>{2, 2, std::nanf(""), 0.0f, -0.0f, -0.0f, 1, -1, 2, -3, 0.5f, f32_of(0x7F800001u)},
        std::vector<int32_t>{-127, -128, 0, -1, -1, -2, MIN, MIN, MIN, 3, -4, 1});
    EXPECT_EQ(r[0], std::ldexp(1.0f, -127));  // a subnormal
    EXPECT_EQ(bits_of(r[1]), 0u);             // 2^128 overflows before the reciprocal
    EXPECT_EQ(r[2], 1.0f);
    EXPECT_EQ(r[3], inf);
    EXPECT_EQ(r[4], -inf);
    EXPECT_EQ(r[5], inf);
    EXPECT_EQ(r[6], 1.0f);
    EXPECT_EQ(r[7], 1.0f);
    EXPECT_EQ(bits_of(r[8]), 0u);
    EXPECT_EQ(r[9], -27.0f);
    EXPECT_EQ(r[10], 16.0f);
    EXPECT_EQ(bits_of(r[11]), 0x7F800001u);  // n = 1 passes x through untouched

    // The same limits in f64: 2^1023 is finite, 2^1024 overflows, so 2^-1024 reads as 0; 10^-2 is
    // 1.0/100.0, the exact power's reciprocal rounded once.
    const auto d = eval_node<Pow<f64, int32_t>>(std::vector<f64>{2, 2, 1.5, 10},
                                                std::vector<int32_t>{-1023, -1024, 2, -2});
    EXPECT_EQ(d[0], std::ldexp(1.0, -1023));
    EXPECT_EQ(bits_of(d[1]), 0u);
    EXPECT_EQ(d[2], 2.25);
    EXPECT_EQ(d[3], 1.0 / 100.0);
}

// Random bases -10..10 and exponents -15..15 checked in every variant.
TEST(Op2Pow, FloatBaseWithI32ExponentIsExactWhereProductsAre) {
    // Small integer bases to small powers: every product is exact, so the result is the exact
    // power (and its reciprocal rounded once for a negative exponent).
    std::mt19937_64 rng(32);
    std::vector<f64> x(N);
    std::vector<int32_t> n(N);
    for (std::size_t i = 0; i < N; ++i) {
        // At most 10^15 in magnitude, below 2^53, so every partial product is exact in f64.
        x[i] = static_cast<f64>(static_cast<int>(rng() % 21) - 10);
        n[i] = static_cast<int32_t>(rng() % 31) - 15;
    }
    auto exact = [](f64 b, int32_t e) {
        f64 p = 1;
        // Repeated multiplication by |e| steps; a zero base with a negative exponent gives 1/0,
        // infinity.
        for (int32_t k = 0; k < (e < 0 ? -e : e); ++k) p *= b;
        return e < 0 ? 1.0 / p : p;
    };
    check_all_variants<PowKernel, f64, int32_t>(x, n, exact);
    std::vector<f32> xf(N);
    // Integer division halves the exponents toward zero, giving -7..7, and 10^7 is below 2^24.
    for (std::size_t i = 0; i < N; ++i) xf[i] = static_cast<f32>(x[i]), n[i] = n[i] / 2;
    // |x| <= 10, |n| <= 7: powers below 2^24, exact in f32.
    check_all_variants<PowKernel, f32, int32_t>(xf, n, [&](f32 b, int32_t e) { return static_cast<f32>(exact(b, e)); });
}

TEST(Op2Pow, FloatBaseWithFloatExponentIsTheCLibrarys) {
    // -8 to 1/3 is NaN (a negative base, a non-integer exponent); NaN^0 and 1^NaN are both 1;
    // 2^0.5 must match powf bit for bit.
    const auto r = eval_node<Pow<f32, f32>>(std::vector<f32>{-8, std::nanf(""), 1, 2},
                                            std::vector<f32>{1.0f / 3.0f, 0, std::nanf(""), 0.5f});
    EXPECT_TRUE(std::isnan(r[0]));
    EXPECT_EQ(r[1], 1.0f);
    EXPECT_EQ(r[2], 1.0f);
    EXPECT_EQ(r[3], ::powf(2.0f, 0.5f));

    std::mt19937_64 rng(33);
    std::vector<f32> x(N), y(N);
    std::vector<f64> xd(N), yd(N);
    for (std::size_t i = 0; i < N; ++i) {
        // Every fifth base is a random bit pattern, which can be NaN, infinite or subnormal; the
        // others lie in -20..79.99. Every seventh f32 exponent is a random pattern, the rest in
        // -4..3.99; the f64 exponents are never random patterns.
        x[i] = (i % 5 == 0) ? f32_of(static_cast<uint32_t>(rng())) : static_cast<f32>(rng() % 10000) / 100.0f - 20.0f;
        y[i] = (i % 7 == 0) ? f32_of(static_cast<uint32_t>(rng())) : static_cast<f32>(rng() % 800) / 100.0f - 4.0f;
        xd[i] = (i % 5 == 0) ? std::bit_cast<f64>(rng()) : static_cast<f64>(rng() % 10000) / 100.0 - 20.0;
        yd[i] = static_cast<f64>(rng() % 8000) / 1000.0 - 4.0;
    }
    // Equal bits, or both NaN whatever the NaN bits; the unary plus turns each captureless lambda
    // into a function pointer.
    auto nan_ok32 = +[](const f32& a, const f32& b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); };
    auto nan_ok64 = +[](const f64& a, const f64& b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); };
    check_all_variants<PowKernel, f32, f32>(x, y, [](f32 a, f32 b) { return ::powf(a, b); }, nan_ok32);
    // The same exponent, 1.5, in every element, against the same x.
    check_all_variants<PowKernel, f32, f32>(x, std::vector<f32>(N, 1.5f), [](f32 a, f32 b) { return ::powf(a, b); },
                                            nan_ok32);
    check_all_variants<PowKernel, f64, f64>(xd, yd, [](f64 a, f64 b) { return ::pow(a, b); }, nan_ok64);
}
