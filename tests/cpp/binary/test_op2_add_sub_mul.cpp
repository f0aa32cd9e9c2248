// Add, Sub and Mul over the integer types (wrapping) and f32, f64 (one IEEE operation).
// NumPy agrees on all of these: its integer add, subtract and multiply wrap, and its float32
// and float64 arithmetic is one IEEE operation in the array's precision.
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

// Counted in elements, so a 128-byte block holds 128 int8 but only 16 of an 8-byte type: 301 is
// two int8 blocks and a tail of 45, or 18 blocks of 16 and a tail of 13.
constexpr std::size_t N = 301;  // several 128-byte blocks and a tail for every width

template <class T>
std::vector<T> random_ints(std::mt19937_64& rng, std::size_t n) {
    using L = std::numeric_limits<T>;
    // Values at and next to the type's limits, where wrapping happens; for an unsigned T, T(-1)
    // converts to the maximum and so repeats L::max().
    const T edges[] = {T(0), T(1), T(-1), L::min(), L::max(), T(L::max() - 1), T(L::min() + 1), T(2)};
    std::vector<T> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = (rng() % 4 == 0) ? edges[rng() % std::size(edges)] : static_cast<T>(rng());
    return v;
}

// Wrapping reference: every value widened to 64 bits (sign-extended for signed types), the
// operation done modulo 2^64, the low w bits kept.
template <class T>
T wrap_ref(char op, T a, T b) {
    // Working in uint64_t keeps the arithmetic wrapping by definition, instead of in T promoted to
    // int, where an int16 or uint16 product can overflow a signed int. The low w bits of a sum,
    // difference or product depend only on the low w bits of the operands, so zero-extending
    // unsigned values gives the same result. Example for int8: 127 + 1 is 128 in uint64_t, whose
    // low byte reads back as -128.
    const uint64_t x = static_cast<uint64_t>(static_cast<int64_t>(a));
    const uint64_t y = static_cast<uint64_t>(static_cast<int64_t>(b));
    const uint64_t r = op == '+' ? x + y : op == '-' ? x - y : x * y;
    return static_cast<T>(r);
}
template <>
uint64_t wrap_ref<uint64_t>(char op, uint64_t x, uint64_t y) {
    return op == '+' ? x + y : op == '-' ? x - y : x * y;
}

template <class T>
void check_int_type(std::mt19937_64& rng) {
    // Names the dtype in any failure, since the same checks run for all eight integer types.
    SCOPED_TRACE(static_dtype<T>().debug());
    const auto a = random_ints<T>(rng, N), b = random_ints<T>(rng, N);
    check_all_variants<AddKernel, T, T>(a, b, [](T x, T y) { return wrap_ref<T>('+', x, y); });
    check_all_variants<SubKernel, T, T>(a, b, [](T x, T y) { return wrap_ref<T>('-', x, y); });
    check_all_variants<MulKernel, T, T>(a, b, [](T x, T y) { return wrap_ref<T>('*', x, y); });
    // A right operand of 7 in every element, checked for Mul and Sub beside the random pairs.
    const std::vector<T> seven(N, T(7));
    check_all_variants<MulKernel, T, T>(a, seven, [](T x, T y) { return wrap_ref<T>('*', x, y); });
    check_all_variants<SubKernel, T, T>(a, seven, [](T x, T y) { return wrap_ref<T>('-', x, y); });
}

template <class S>
void check_signed_unsigned_agree(std::mt19937_64& rng) {
    using U = std::make_unsigned_t<S>;
    const auto a = random_ints<S>(rng, N), b = random_ints<S>(rng, N);
    std::vector<U> ua(N), ub(N);
    // Conversion to the unsigned type is modulo 2^w, so ua and ub hold exactly the bit patterns of
    // a and b.
    for (std::size_t i = 0; i < N; ++i) ua[i] = static_cast<U>(a[i]), ub[i] = static_cast<U>(b[i]);
    const auto si = eval_node<Mul<S>>(a, b);
    const auto ui = eval_node<Mul<U>>(ua, ub);
    const auto sa = eval_node<Add<S>>(a, b);
    const auto uadd = eval_node<Add<U>>(ua, ub);
    for (std::size_t i = 0; i < N; ++i) {
        // Two's-complement wrapping gives the same low w bits whether the operands are read as
        // signed or unsigned, so the signed result cast to U must equal the unsigned result.
        EXPECT_EQ(static_cast<U>(si[i]), ui[i]) << i;
        EXPECT_EQ(static_cast<U>(sa[i]), uadd[i]) << i;
    }
}

// Bit equality tells -0 from +0 and checks every non-NaN result exactly; any NaN matches any NaN,
// so NaN payloads are not compared here.
bool same_or_both_nan_f32(const f32& x, const f32& y) { return same_bits(x, y) || (std::isnan(x) && std::isnan(y)); }

f32 f32_of(uint32_t bits) { return std::bit_cast<f32>(bits); }
uint32_t bits_of(f32 x) { return std::bit_cast<uint32_t>(x); }
uint64_t bits_of(f64 x) { return std::bit_cast<uint64_t>(x); }

// f32 operands with every class of value: random patterns (NaNs, infinities, subnormals
// included), small integers and values near each other so that sums cancel.
std::vector<f32> random_f32(std::mt19937_64& rng, std::size_t n) {
    std::vector<f32> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (rng() % 4) {
            // Any 32-bit pattern, so NaNs, infinities and subnormals all occur.
            case 0: v[i] = f32_of(static_cast<uint32_t>(rng())); break;
            // Integers from -1000 to 1000, exact in f32.
            case 1: v[i] = static_cast<f32>(static_cast<int>(rng() % 2001) - 1000); break;
            // A pattern below 2^24 has an exponent field of 0 or 1, giving subnormals and the
            // smallest normals, with a random sign bit.
            case 2: v[i] = f32_of(static_cast<uint32_t>(rng() % 0x00FFFFFFu) | ((rng() & 1) << 31)); break;
            // Values just above 1 spaced by multiples of 1e-7, so the difference of two of them
            // cancels most of the significand.
            default: v[i] = 1.0f + static_cast<f32>(rng() % 1000) * 1e-7f; break;
        }
    }
    return v;
}

}  // namespace

TEST(Op2AddSubMul, IntegerEdgeCasesWrap) {
    EXPECT_EQ(eval_node<Add<int8_t>>(std::vector<int8_t>{127}, std::vector<int8_t>{1}), std::vector<int8_t>{-128});
    EXPECT_EQ(eval_node<Sub<int8_t>>(std::vector<int8_t>{-128}, std::vector<int8_t>{1}), std::vector<int8_t>{127});
    // -128 * -1 is 128, which wraps back to -128; 16 * 16 is 256, whose low byte is 0.
    EXPECT_EQ(eval_node<Mul<int8_t>>(std::vector<int8_t>{-128, 16}, std::vector<int8_t>{-1, 16}),
              (std::vector<int8_t>{-128, 0}));
    EXPECT_EQ(eval_node<Add<uint8_t>>(std::vector<uint8_t>{255}, std::vector<uint8_t>{1}), std::vector<uint8_t>{0});
    EXPECT_EQ(eval_node<Sub<uint8_t>>(std::vector<uint8_t>{0}, std::vector<uint8_t>{1}), std::vector<uint8_t>{255});
    // 16 * 17 is 272, which is 256 + 16, so the low byte is 16.
    EXPECT_EQ(eval_node<Mul<uint8_t>>(std::vector<uint8_t>{16}, std::vector<uint8_t>{17}), std::vector<uint8_t>{16});
    EXPECT_EQ(eval_node<Add<int16_t>>(std::vector<int16_t>{32767}, std::vector<int16_t>{1}),
              std::vector<int16_t>{-32768});
    EXPECT_EQ(eval_node<Mul<int16_t>>(std::vector<int16_t>{256, -32768}, std::vector<int16_t>{256, -1}),
              (std::vector<int16_t>{0, -32768}));
    // u16 * u16 would overflow int after promotion: must still wrap, never be undefined.
    EXPECT_EQ(eval_node<Mul<uint16_t>>(std::vector<uint16_t>{65535}, std::vector<uint16_t>{65535}),
              std::vector<uint16_t>{1});
    // 65536 * 65536 is 2^32, whose low 32 bits are all zero.
    EXPECT_EQ(eval_node<Mul<uint32_t>>(std::vector<uint32_t>{65536}, std::vector<uint32_t>{65536}),
              std::vector<uint32_t>{0});
    EXPECT_EQ(eval_node<Add<int64_t>>(std::vector<int64_t>{std::numeric_limits<int64_t>::max()},
                                      std::vector<int64_t>{1}),
              std::vector<int64_t>{std::numeric_limits<int64_t>::min()});
    // 0 - 1 wraps to 2^64 - 1.
    EXPECT_EQ(eval_node<Sub<uint64_t>>(std::vector<uint64_t>{0}, std::vector<uint64_t>{1}),
              std::vector<uint64_t>{18446744073709551615u});
    // MIN * -1 is 2^63, which wraps back to MIN, as in the int8 case.
    EXPECT_EQ(eval_node<Mul<int64_t>>(std::vector<int64_t>{std::numeric_limits<int64_t>::min()},
                                      std::vector<int64_t>{-1}),
              std::vector<int64_t>{std::numeric_limits<int64_t>::min()});
}

TEST(Op2AddSubMul, IntegerLoopsMatchWrappingReferenceInEveryVariant) {
    // A fixed seed gives the same inputs on every run; the one engine is shared, so each type
    // draws different values.
    std::mt19937_64 rng(11);
    check_int_type<int8_t>(rng);
    check_int_type<int16_t>(rng);
    check_int_type<int32_t>(rng);
    check_int_type<int64_t>(rng);
    check_int_type<uint8_t>(rng);
    check_int_type<uint16_t>(rng);
    check_int_type<uint32_t>(rng);
    check_int_type<uint64_t>(rng);
}

TEST(Op2AddSubMul, SignedAndUnsignedGiveTheSameBits) {
    std::mt19937_64 rng(12);
    check_signed_unsigned_agree<int8_t>(rng);
    check_signed_unsigned_agree<int16_t>(rng);
    check_signed_unsigned_agree<int32_t>(rng);
    check_signed_unsigned_agree<int64_t>(rng);
}

TEST(Op2AddSubMul, F32IsOneRoundingOfTheExactResult) {
    // The f64 result of f32 operands, rounded once to f32, is the correctly rounded f32 result
    // (53 >= 2 * 24 + 2), so this reference does not share the kernel's arithmetic.
    std::mt19937_64 rng(13);
    for (int round = 0; round < 4; ++round) {
        const auto a = random_f32(rng, N), b = random_f32(rng, N);
        // ref(op) builds the reference for one operation: each f32 operand widens to f64 exactly,
        // and the cast rounds the f64 result once to f32.
        auto ref = [](char op) {
            return [op](f32 x, f32 y) {
                const f64 dx = x, dy = y;
                return static_cast<f32>(op == '+' ? dx + dy : op == '-' ? dx - dy : dx * dy);
            };
        };
        // The reference's NaNs need not match the kernel's payloads, so the NaN-tolerant
        // comparison is passed.
        check_all_variants<AddKernel, f32, f32>(a, b, ref('+'), &same_or_both_nan_f32);
        check_all_variants<SubKernel, f32, f32>(a, b, ref('-'), &same_or_both_nan_f32);
        check_all_variants<MulKernel, f32, f32>(a, b, ref('*'), &same_or_both_nan_f32);
    }
}

TEST(Op2AddSubMul, F32EdgeCases) {
    // The smallest positive subnormal: significand bit pattern 1 with a zero exponent field.
    const f32 tiny = f32_of(1);  // 2^-149
    const auto sums = eval_node<Add<f32>>(std::vector<f32>{16777216.0f, 3.4028235e38f, -0.0f, -0.0f},
                                          std::vector<f32>{1.0f, 3.4028235e38f, -0.0f, 0.0f});
    // 2^24 + 1 needs 25 significant bits; it lies halfway between 2^24 and 2^24 + 2 and rounds to
    // even, back to 2^24.
    EXPECT_EQ(sums[0], 16777216.0f);  // rounded to f32, not kept wider
    // Twice the largest finite f32 overflows to infinity under round to nearest.
    EXPECT_EQ(sums[1], std::numeric_limits<f32>::infinity());
    // -0 + -0 is -0 but -0 + +0 is +0; bits are compared because -0 == +0.
    EXPECT_EQ(bits_of(sums[2]), 0x80000000u);
    EXPECT_EQ(bits_of(sums[3]), 0x00000000u);
    const auto prods = eval_node<Mul<f32>>(std::vector<f32>{tiny, f32_of(3)}, std::vector<f32>{0.5f, 0.5f});
    // 2^-149 * 0.5 is 2^-150, exactly halfway between 0 and the smallest subnormal; the even
    // neighbour is 0.
    EXPECT_EQ(bits_of(prods[0]), 0u);  // a tie, to even
    EXPECT_EQ(bits_of(prods[1]), 2u);  // 1.5 units, a tie, to even
    const auto diffs = eval_node<Sub<f32>>(std::vector<f32>{5.5f, -3.25f}, std::vector<f32>{5.5f, -3.25f});
    // x - x is +0 in round to nearest, even when x is negative.
    EXPECT_EQ(bits_of(diffs[0]), 0u);
    EXPECT_EQ(bits_of(diffs[1]), 0u);
}

TEST(Op2AddSubMul, F64EdgeCases) {
    const f64 inf = std::numeric_limits<f64>::infinity();
    const auto sums = eval_node<Add<f64>>(std::vector<f64>{0.1, -0.0, -0.0, 1e308}, std::vector<f64>{0.2, -0.0, 0.0, 1e308});
    EXPECT_EQ(sums[0], 0.30000000000000004);
    EXPECT_EQ(bits_of(sums[1]), 0x8000000000000000u);
    EXPECT_EQ(bits_of(sums[2]), 0u);
    // 1e308 + 1e308 exceeds the largest finite double and becomes infinity.
    EXPECT_EQ(sums[3], inf);
    const auto diffs = eval_node<Sub<f64>>(std::vector<f64>{inf, 7.25}, std::vector<f64>{inf, 7.25});
    EXPECT_TRUE(std::isnan(diffs[0]));
    // inf - inf is invalid; bit 51 is the quiet bit of an f64 NaN.
    EXPECT_NE(bits_of(diffs[0]) & (uint64_t{1} << 51), 0u);  // quiet
    EXPECT_EQ(bits_of(diffs[1]), 0u);
    const auto prods = eval_node<Mul<f64>>(std::vector<f64>{0.0, -2.0}, std::vector<f64>{inf, 0.0});
    EXPECT_TRUE(std::isnan(prods[0]));
    EXPECT_NE(bits_of(prods[0]) & (uint64_t{1} << 51), 0u);
    // -2 * 0 is -0, told from +0 only by its bits.
    EXPECT_EQ(bits_of(prods[1]), 0x8000000000000000u);
}

TEST(Op2AddSubMul, OneNaNOperandKeepsItsSignAndPayloadQuieted) {
    // A signalling NaN (quiet bit clear) in either place, with either sign.
    const std::vector<f32> nan_a(N, f32_of(0x7F800001u)), one(N, 1.0f), nan_b(N, f32_of(0xFF800005u));
    // 0x7F800001 with the f32 quiet bit (bit 22) set is 0x7FC00001: same sign, same payload.
    check_all_variants<AddKernel, f32, f32>(nan_a, one, [](f32, f32) { return f32_of(0x7FC00001u); });
    // The NaN as right operand: 0xFF800005 quieted is 0xFFC00005, the sign bit still set.
    check_all_variants<MulKernel, f32, f32>(one, nan_b, [](f32, f32) { return f32_of(0xFFC00005u); });
    // Subtracting a NaN must not flip its sign: one - nan_b keeps nan_b's sign bit.
    check_all_variants<SubKernel, f32, f32>(one, nan_b, [](f32, f32) { return f32_of(0xFFC00005u); });
    const std::vector<f64> dnan(N, std::bit_cast<f64>(uint64_t{0xFFF0000000000123u})), two(N, 2.0);
    // For f64 the quiet bit is bit 51, so 0xFFF0000000000123 becomes 0xFFF8000000000123, with the
    // NaN in either operand position.
    check_all_variants<SubKernel, f64, f64>(dnan, two, [](f64, f64) {
        return std::bit_cast<f64>(uint64_t{0xFFF8000000000123u});
    });
    check_all_variants<AddKernel, f64, f64>(two, dnan, [](f64, f64) {
        return std::bit_cast<f64>(uint64_t{0xFFF8000000000123u});
    });
}

TEST(Op2AddSubMul, TwoNaNOperandsGiveOneOfTheirNaNsInEveryVariant) {
    // Which of two NaNs survives is the processor's (and the optimiser may commute an add), but
    // every variant must return one of the two payloads, never a fresh NaN.
    const std::vector<f32> a(N, f32_of(0x7FC00011u)), b(N, f32_of(0xFFC00022u));
    const AddKernel k;
    // One call for each combination of the two bool template arguments, each with its own integer
    // arguments.
    const std::vector<f32> outs[] = {
        run_loop<AddKernel, f32, f32, true, true>(k, a, 1, b, 1, 1),
        run_loop<AddKernel, f32, f32, false, true>(k, a, 2, b, 3, 1),
        run_loop<AddKernel, f32, f32, true, false>(k, a, 1, b, 1, 2),
        run_loop<AddKernel, f32, f32, false, false>(k, a, 0, b, 0, 2),
    };
    for (const auto& out : outs)
        for (std::size_t i = 0; i < N; ++i) {
            const uint32_t bits = bits_of(out[i]);
            // ASSERT ends the test at the first bad element, so one broken variant reports once
            // rather than N times.
            ASSERT_TRUE(bits == 0x7FC00011u || bits == 0xFFC00022u) << std::hex << bits << " at " << std::dec << i;
        }
}

TEST(Op2AddSubMul, F64LoopsGiveTheSameBitsInEveryVariant) {
    std::mt19937_64 rng(14);
    std::vector<f64> a(N), b(N);
    for (std::size_t i = 0; i < N; ++i) {
        a[i] = std::bit_cast<f64>(rng());
        // a is any 64-bit pattern; every third b is one too, the rest are multiples of 0.1 from
        // -5.0 to 4.9, so many pairs are finite.
        b[i] = (i % 3 == 0) ? std::bit_cast<f64>(rng()) : static_cast<f64>(static_cast<int>(rng() % 100) - 50) * 0.1;
    }
    auto same = [](const f64& x, const f64& y) { return same_bits(x, y) || (std::isnan(x) && std::isnan(y)); };
    // Unary plus turns the captureless lambda into a plain function pointer, like
    // &same_or_both_nan_f32 above; the reference is one f64 operation, so a variant that computes
    // anything else differs in bits.
    check_all_variants<AddKernel, f64, f64>(a, b, [](f64 x, f64 y) { return x + y; }, +same);
    check_all_variants<SubKernel, f64, f64>(a, b, [](f64 x, f64 y) { return x - y; }, +same);
    check_all_variants<MulKernel, f64, f64>(a, b, [](f64 x, f64 y) { return x * y; }, +same);
}
