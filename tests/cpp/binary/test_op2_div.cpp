// Div: integer division truncating toward zero with its two stops, and f32, f64 IEEE division.
//
// Integer division deliberately differs from NumPy's floor_divide for signed operands with a
// negative quotient (-7 // 2 is -3 here, -4 in NumPy), and a zero divisor or MIN / -1 stops the
// read instead of giving 0 with a warning; unsigned results and float division agree with NumPy.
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

// 301 is odd, so no power-of-two block length divides it evenly.
constexpr std::size_t N = 301;
// The exact stop messages; panic_text results are compared as whole strings.
constexpr const char* ZERO = "attempt to divide by zero";
constexpr const char* OVERFLOW = "attempt to divide with overflow";

// Truncating quotient from magnitudes and signs, in 64-bit unsigned arithmetic.
template <class T>
T trunc_div_ref(T a, T b) {
    // Unsigned division already truncates; widening to 64 bits changes no value.
    if constexpr (std::is_unsigned_v<T>) {
        return static_cast<T>(static_cast<uint64_t>(a) / static_cast<uint64_t>(b));
    } else {
        const bool neg = (a < 0) != (b < 0);
        // Magnitudes are taken in uint64_t so that MIN has one: for int64_t, 0 - 2^63 modulo 2^64
        // is 2^63, which int64_t cannot hold.
        const uint64_t ma = a < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(a)) : static_cast<uint64_t>(a);
        const uint64_t mb = b < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(b)) : static_cast<uint64_t>(b);
        const uint64_t q = ma / mb;
        // The sign is put back modulo 2^64 and the cast keeps the low bits. Example for int8 -7 /
        // 2: ma 7, mb 2, q 3, neg true, 0 - 3 wraps to 2^64 - 3, whose low byte reads as -3.
        return static_cast<T>(neg ? 0 - q : q);
    }
}

template <class T>
void check_int_division(std::mt19937_64& rng) {
    SCOPED_TRACE(static_dtype<T>().debug());
    using L = std::numeric_limits<T>;
    std::vector<T> a(N), b(N);
    for (std::size_t i = 0; i < N; ++i) {
        // Every seventh dividend is MIN and every eleventh that is not also a seventh is MAX.
        a[i] = (i % 7 == 0) ? L::min() : (i % 11 == 0) ? L::max() : static_cast<T>(rng());
        // Every fifth divisor is 0 to 8; for signed types every thirteenth is then replaced by -2
        // to -5.
        T d = (i % 5 == 0) ? static_cast<T>(rng() % 9) : static_cast<T>(rng());
        if (std::is_signed_v<T> && i % 13 == 0) d = static_cast<T>(-static_cast<int>(rng() % 4) - 2);
        // A zero divisor or MIN / -1 would stop the read, so either becomes 3 here; stops are
        // checked by check_faults.
        if (d == 0 || (std::is_signed_v<T> && a[i] == L::min() && d == T(-1))) d = T(3);
        b[i] = d;
    }
    check_all_variants<DivKernel, T, T>(a, b, &trunc_div_ref<T>);
    // The same dividends over a divisor of 7 in every element.
    check_all_variants<DivKernel, T, T>(a, std::vector<T>(N, T(7)), &trunc_div_ref<T>);
}

// The stop message (or "<no panic>") of each of the four variants over a and b.
template <class T>
std::vector<std::string> variant_stops(const std::vector<T>& a, const std::vector<T>& b) {
    const DivKernel k;
    // panic_text gives each call's stop message or "<no panic>", one entry per combination of the
    // two bool template arguments.
    return {
        panic_text([&] { run_loop<DivKernel, T, T, true, true>(k, a, 1, b, 1, 1); }),
        panic_text([&] { run_loop<DivKernel, T, T, false, true>(k, a, 2, b, 3, 1); }),
        panic_text([&] { run_loop<DivKernel, T, T, true, false>(k, a, 1, b, 1, 2); }),
        panic_text([&] { run_loop<DivKernel, T, T, false, false>(k, a, -1, b, -2, 3); }),
    };
}

template <class T>
void check_faults() {
    SCOPED_TRACE(static_dtype<T>().debug());
    using L = std::numeric_limits<T>;
    const std::vector<std::string> zero4(4, ZERO), overflow4(4, OVERFLOW), none4(4, "<no panic>");
    // Lengths 1, 6 and N with the fault first, in the middle and last; for length 1 all three
    // positions are 0.
    for (std::size_t len : {std::size_t{1}, std::size_t{6}, N}) {
        for (std::size_t at : {std::size_t{0}, len / 2, len - 1}) {
            std::vector<T> a(len, T(9)), b(len, T(2));
            // A single zero among 9 / 2 elements must stop all four variants with the zero
            // message.
            b[at] = 0;
            EXPECT_EQ(variant_stops(a, b), zero4) << len << " " << at;
            if constexpr (std::is_signed_v<T>) {
                // Overwriting the zero with -1 and the dividend with MIN leaves only the overflow
                // fault.
                b[at] = T(-1);
                a[at] = L::min();
                EXPECT_EQ(variant_stops(a, b), overflow4) << len << " " << at;
                // (MIN + 1) / -1 is MAX, which fits, so no variant may stop.
                a[at] = static_cast<T>(L::min() + 1);
                EXPECT_EQ(variant_stops(a, b), none4);
            } else {
                b[at] = L::max();  // the all-ones pattern is no -1 for an unsigned type
                // MAX / MAX is 1, so no stop.
                a[at] = L::max();
                EXPECT_EQ(variant_stops(a, b), none4);
            }
        }
    }
}

f32 f32_of(uint32_t bits) { return std::bit_cast<f32>(bits); }
uint32_t bits_of(f32 x) { return std::bit_cast<uint32_t>(x); }
uint64_t bits_of(f64 x) { return std::bit_cast<uint64_t>(x); }

}  // namespace

TEST(Op2Div, IntegerDivisionTruncatesTowardZero) {
    // -7 / 2 and 7 / -2 give -3 where floor would give -4; -7 / -2 gives 3 and 0 / -5 gives 0.
    EXPECT_EQ(eval_node<Div<int32_t>>(std::vector<int32_t>{-7, 7, -7, 7, 0}, std::vector<int32_t>{2, -2, -2, 2, -5}),
              (std::vector<int32_t>{-3, -3, 3, 3, 0}));
    // -128 / 1 and -127 / -1 both fit in int8, so neither is an overflow.
    EXPECT_EQ(eval_node<Div<int8_t>>(std::vector<int8_t>{-128, -127}, std::vector<int8_t>{1, -1}),
              (std::vector<int8_t>{-128, 127}));
    EXPECT_EQ(eval_node<Div<uint64_t>>(std::vector<uint64_t>{18446744073709551615u}, std::vector<uint64_t>{2}),
              std::vector<uint64_t>{9223372036854775807u});
    // 255 / 2 truncates to 127.
    EXPECT_EQ(eval_node<Div<uint8_t>>(std::vector<uint8_t>{255, 255}, std::vector<uint8_t>{2, 255}),
              (std::vector<uint8_t>{127, 1}));
}

TEST(Op2Div, IntegerLoopsMatchTheReferenceInEveryVariant) {
    std::mt19937_64 rng(21);
    check_int_division<int8_t>(rng);
    check_int_division<int16_t>(rng);
    check_int_division<int32_t>(rng);
    check_int_division<int64_t>(rng);
    check_int_division<uint8_t>(rng);
    check_int_division<uint16_t>(rng);
    check_int_division<uint32_t>(rng);
    check_int_division<uint64_t>(rng);
}

TEST(Op2Div, ZeroDivisorAndOverflowStopEveryVariant) {
    check_faults<int8_t>();
    check_faults<int16_t>();
    check_faults<int32_t>();
    check_faults<int64_t>();
    check_faults<uint8_t>();
    check_faults<uint16_t>();
    check_faults<uint32_t>();
    check_faults<uint64_t>();
}

TEST(Op2Div, TheLowestFaultingElementDecides) {
    std::vector<int32_t> a(N, 100), b(N, 3);
    a[2] = std::numeric_limits<int32_t>::min();
    b[2] = -1;
    b[5] = 0;
    // The overflow at index 2 precedes the zero divisor at 5, so all four variants report the
    // overflow; swapping the positions swaps the message.
    EXPECT_EQ(variant_stops(a, b), std::vector<std::string>(4, OVERFLOW));
    std::vector<int32_t> a2(N, 100), b2(N, 3);
    b2[2] = 0;
    a2[5] = std::numeric_limits<int32_t>::min();
    b2[5] = -1;
    EXPECT_EQ(variant_stops(a2, b2), std::vector<std::string>(4, ZERO));
}

TEST(Op2Div, AStopEndsTheReadAndLeavesNodeAndContextUsable) {
    // A broadcast zero divisor: building succeeds, the read stops at once.
    auto a = dense_array<int16_t>({4, 100}, std::vector<int16_t>(400, 5));
    // A scalar zero broadcast over the array's shape; making the node performs no division, so it
    // succeeds.
    ArrayStorageAny zero = scalar_handle<int16_t>({4, 100}, 0);
    auto node = Div<int16_t>::make(a.view(), *IntoType<int16_t>::make(zero));
    ASSERT_TRUE(node.has_value());
    ReadContext ctx;
    const Ranges r = full_ranges(node->shape());
    // The second read of the same node must stop the same way, so the first stop left nothing that
    // changes it, and the context's loans are back to zero after each stop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(panic_text([&] { (void)node->read_data(r, ctx, nullptr); }), ZERO);
        EXPECT_EQ(loans(ctx), 0u);
    }
    // The same context serves another read.
    auto ok = Div<int16_t>::make(a.view(), a.view());
    // 5 / 5 over all 400 elements, read with the context that saw both stops.
    EXPECT_EQ(read_values<int16_t>(*ok, ctx), std::vector<int16_t>(400, 1));
}

TEST(Op2Div, OnlyTheRequestedRegionIsChecked) {
    std::vector<int64_t> divisors(20, 4);
    divisors[17] = 0;
    auto a = dense_array<int64_t>({20}, std::vector<int64_t>(20, -9));
    auto b = dense_array<int64_t>({20}, divisors);
    auto node = Div<int64_t>::make(a.view(), b.view());
    ReadContext ctx;
    // Indices 0 to 16 leave out the zero at 17, so this read succeeds; -9 / 4 truncates to -2,
    // where floor would give -3.
    const Range head[1] = {{0, 17}};
    EXPECT_EQ(read_values<int64_t>(*node, ctx, head), std::vector<int64_t>(17, -2));
    // Indices 10 to 19 include 17, so the read stops although most of the region is valid.
    const Range tail[1] = {{10, 20}};
    EXPECT_EQ(panic_text([&] { (void)read_values<int64_t>(*node, ctx, tail); }), ZERO);
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(Op2Div, ChunksBeforeTheFaultKeepTheirResultsInACallersBuffer) {
    constexpr std::size_t LEN = 10000;  // chunks of 8192 and 1808
    std::vector<uint32_t> divisors(LEN, 2);
    // The zero at 9000 lies in the second chunk, after the first 8192 elements.
    divisors[9000] = 0;
    auto a = dense_array<uint32_t>({LEN}, std::vector<uint32_t>(LEN, 10));
    auto b = dense_array<uint32_t>({LEN}, divisors);
    auto node = Div<uint32_t>::make(a.view(), b.view());
    Dest dest({LEN}, {1}, sizeof(uint32_t));
    StridedBuf out = dest.buf();
    ReadContext ctx;
    const Ranges r = full_ranges(node->shape());
    EXPECT_EQ(panic_text([&] { (void)node->read_data(r, ctx, &out); }), ZERO);
    // 10 / 2 is 5 in each element of the finished first chunk; elements from 8192 on are not
    // checked.
    for (std::size_t i = 0; i < 8192; ++i)
        ASSERT_EQ(load<uint32_t>(dest.mem.data() + dest.offset + 4 * i), 5u) << i;
    // No destination byte outside the array's own region is written, even though the read stopped.
    EXPECT_TRUE(dest.untouched_outside());
}

TEST(Op2Div, FloatDivisionFollowsIeee) {
    const f32 inf = std::numeric_limits<f32>::infinity();
    const auto q = eval_node<Div<f32>>(std::vector<f32>{1, -1, 1, 0, inf, 1, -1, 1},
                                       std::vector<f32>{0, 0, -0.0f, 0, inf, inf, inf, 3});
    // 1 / 0 and -1 / 0 are signed infinities, and 1 / -0 is -inf: the zero's sign counts.
    EXPECT_EQ(q[0], inf);
    EXPECT_EQ(q[1], -inf);
    EXPECT_EQ(q[2], -inf);
    for (int i : {3, 4}) {
        // 0 / 0 and inf / inf are invalid; each gives a NaN with the f32 quiet bit (bit 22) set.
        EXPECT_TRUE(std::isnan(q[i]));
        EXPECT_NE(bits_of(q[i]) & 0x00400000u, 0u);
    }
    // 1 / inf is +0 and -1 / inf is -0, told apart only by bits.
    EXPECT_EQ(bits_of(q[5]), 0u);
    EXPECT_EQ(bits_of(q[6]), 0x80000000u);
    // The f32 quotient must equal 1/3 computed in f64 and rounded once.
    EXPECT_EQ(q[7], static_cast<f32>(1.0 / 3.0));

    const f64 nan_divisor = std::bit_cast<f64>(uint64_t{0xFFF0000000000042u});
    const auto d = eval_node<Div<f64>>(std::vector<f64>{1, 5}, std::vector<f64>{3, nan_divisor});
    EXPECT_EQ(d[0], 0.3333333333333333);
    // A signalling f64 NaN divisor: the result keeps its sign and payload with bit 51 set.
    EXPECT_EQ(bits_of(d[1]), 0xFFF8000000000042u);
}

TEST(Op2Div, F32IsOneRoundingOfTheExactQuotient) {
    // As for the other operations, the f64 quotient rounded once to f32 is correctly rounded.
    std::mt19937_64 rng(22);
    for (int round = 0; round < 4; ++round) {
        std::vector<f32> a(N), b(N);
        for (std::size_t i = 0; i < N; ++i) {
            a[i] = f32_of(static_cast<uint32_t>(rng()));
            // Every fourth divisor has a zero exponent field, so it is +0 or a positive subnormal,
            // giving infinities, NaNs and very large quotients.
            b[i] = (i % 4 == 0) ? f32_of(static_cast<uint32_t>(rng() % 0x00800000u)) : f32_of(static_cast<uint32_t>(rng()));
        }
        check_all_variants<DivKernel, f32, f32>(
            a, b, [](f32 x, f32 y) { return static_cast<f32>(static_cast<f64>(x) / static_cast<f64>(y)); },
            +[](const f32& x, const f32& y) { return same_bits(x, y) || (std::isnan(x) && std::isnan(y)); });
    }
    std::vector<f64> a(N), b(N);
    for (std::size_t i = 0; i < N; ++i) a[i] = std::bit_cast<f64>(rng()), b[i] = std::bit_cast<f64>(rng());
    // The f64 reference is plain x / y, so every variant must match one IEEE division bit for bit
    // outside NaNs.
    check_all_variants<DivKernel, f64, f64>(
        a, b, [](f64 x, f64 y) { return x / y; },
        +[](const f64& x, const f64& y) { return same_bits(x, y) || (std::isnan(x) && std::isnan(y)); });
}
