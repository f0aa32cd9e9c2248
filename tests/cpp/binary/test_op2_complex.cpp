// Complex Add, Sub, Mul and Div: textbook formulas in the parts' own precision, every product
// rounded, no scaling and no recovery of infinities.  Division deliberately differs from
// NumPy's (which scales the divisor), so NumPy is no oracle here: where every step of the
// Complex<f32> formulas is one rounding of an exact f64 value, the reference computes exactly
// that.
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

using C32 = Complex<f32>;
using C64 = Complex<f64>;

constexpr std::size_t N = 131;  // 8 blocks of 16 Complex<f32>, 16 of 8 Complex<f64>, and tails

f32 r32(f64 x) { return static_cast<f32>(x); }

// Each step of the formulas in f64 (exact for a product of two f32, correctly rounded for a sum)
// and rounded to f32 once.
C32 ref32(char op, C32 a, C32 b) {
    const f64 p = a.real(), q = a.imag(), u = b.real(), v = b.imag();
    switch (op) {
        case '+': return {r32(p + u), r32(q + v)};
        case '-': return {r32(p - u), r32(q - v)};
        case '*': {
            const f64 pu = r32(p * u), qv = r32(q * v), qu = r32(q * u), pv = r32(p * v);
            return {r32(pu - qv), r32(qu + pv)};
        }
        default: {
            const f64 n = r32(static_cast<f64>(r32(u * u)) + r32(v * v));
            const f64 re = r32(static_cast<f64>(r32(p * u)) + r32(q * v));
            const f64 im = r32(static_cast<f64>(r32(q * u)) - r32(p * v));
            return {r32(re / n), r32(im / n)};
        }
    }
}

bool part_same(f64 x, f64 y) { return (std::isnan(x) && std::isnan(y)) || std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); }
bool same_c32(const C32& x, const C32& y) { return part_same(x.real(), y.real()) && part_same(x.imag(), y.imag()); }
bool same_c64(const C64& x, const C64& y) { return part_same(x.real(), y.real()) && part_same(x.imag(), y.imag()); }

template <class C>
C one(const std::vector<C>& a, const std::vector<C>& b, char op) {
    std::vector<C> r;
    switch (op) {
        case '+': r = eval_node<Add<C>>(a, b); break;
        case '-': r = eval_node<Sub<C>>(a, b); break;
        case '*': r = eval_node<Mul<C>>(a, b); break;
        default: r = eval_node<Div<C>>(a, b); break;
    }
    return r.at(0);
}
template <class C>
C apply(C a, char op, C b) {
    return one<C>(std::vector<C>{a}, std::vector<C>{b}, op);
}

template <class C>
void expect_parts(C got, f64 re, f64 im) {
    EXPECT_TRUE(part_same(got.real(), re)) << got.real() << " vs " << re;
    EXPECT_TRUE(part_same(got.imag(), im)) << got.imag() << " vs " << im;
}

}  // namespace

TEST(Op2Complex, TextbookValues) {
    const f64 inf = std::numeric_limits<f64>::infinity(), nan = std::nan("");
    expect_parts(apply(C64(1, 2), '*', C64(3, 4)), -5, 10);
    expect_parts(apply(C32(1, 2), '*', C32(3, 4)), -5, 10);
    expect_parts(apply(C64(1, 2), '/', C64(3, 4)), 11.0 / 25.0, 2.0 / 25.0);
    expect_parts(apply(C32(1, 2), '/', C32(3, 4)), 11.0f / 25.0f, 2.0f / 25.0f);
    // No recovery of infinities: inf * 0 makes the imaginary part NaN.
    expect_parts(apply(C64(inf, 0), '*', C64(1, 0)), inf, nan);
    expect_parts(apply(C32(inf, 0), '*', C32(1, 0)), inf, nan);
    // A zero divisor gives NaNs, never infinities; an infinite one gives NaNs, not zeros.
    expect_parts(apply(C64(5, -3), '/', C64(0, 0)), nan, nan);
    expect_parts(apply(C32(5, -3), '/', C32(0, 0)), nan, nan);
    expect_parts(apply(C64(1, 1), '/', C64(inf, 0)), nan, nan);
    // No scaling: n overflows or underflows.
    expect_parts(apply(C64(1, 0), '/', C64(1e200, 0)), 0, 0);
    expect_parts(apply(C64(1e200, 0), '/', C64(1e200, 0)), nan, 0);
    expect_parts(apply(C64(1e-200, 0), '/', C64(1e-200, 0)), nan, nan);
    expect_parts(apply(C32(1, 0), '/', C32(1e20f, 0)), 0, 0);
    // The parts of a sum or difference stay apart.
    expect_parts(apply(C64(nan, 1), '+', C64(1, 1)), nan, 2);
    expect_parts(apply(C32(nan, 1), '-', C32(1, 1)), nan, 0);
    expect_parts(apply(C64(2, inf), '-', C64(1, inf)), 1, nan);
}

TEST(Op2Complex, Complex32MatchesStepwiseRoundingInEveryVariant) {
    std::mt19937_64 rng(51);
    auto value = [&]() -> f32 {
        switch (rng() % 5) {
            case 0: return std::bit_cast<f32>(static_cast<uint32_t>(rng()));
            case 1: return 0.0f;
            default: return static_cast<f32>(static_cast<int>(rng() % 20001) - 10000) / 64.0f;
        }
    };
    for (int round = 0; round < 6; ++round) {
        std::vector<C32> a(N), b(N);
        for (std::size_t i = 0; i < N; ++i) a[i] = C32(value(), value()), b[i] = C32(value(), value());
        for (char op : {'+', '-', '*', '/'}) {
            SCOPED_TRACE(op);
            auto want = [op](C32 x, C32 y) { return ref32(op, x, y); };
            if (op == '+') check_all_variants<AddKernel, C32, C32>(a, b, want, &same_c32);
            if (op == '-') check_all_variants<SubKernel, C32, C32>(a, b, want, &same_c32);
            if (op == '*') check_all_variants<MulKernel, C32, C32>(a, b, want, &same_c32);
            if (op == '/') check_all_variants<DivKernel, C32, C32>(a, b, want, &same_c32);
        }
    }
    // A constant divisor at stride 0.
    std::vector<C32> a(N);
    for (std::size_t i = 0; i < N; ++i) a[i] = C32(value(), value());
    check_all_variants<DivKernel, C32, C32>(a, std::vector<C32>(N, C32(3.5f, -1.25f)),
                                            [](C32 x, C32 y) { return ref32('/', x, y); }, &same_c32);
}

TEST(Op2Complex, Complex64GivesTheSameValuesInEveryVariant) {
    // The formulas written out step by step in f64: the loops must follow them in every variant
    // (no fused multiply-add, no reciprocal, no scaling).
    std::mt19937_64 rng(52);
    std::vector<C64> a(N), b(N);
    for (std::size_t i = 0; i < N; ++i) {
        a[i] = C64(static_cast<f64>(rng() % 1000) / 7.0 - 70.0, static_cast<f64>(rng() % 999) / 3.0);
        b[i] = C64(static_cast<f64>(rng() % 1001) / 11.0 - 40.0, (i % 9 == 0) ? 0.0 : static_cast<f64>(rng() % 97) / 13.0);
    }
    check_all_variants<MulKernel, C64, C64>(
        a, b,
        [](C64 x, C64 y) {
            volatile f64 pu = x.real() * y.real(), qv = x.imag() * y.imag(), qu = x.imag() * y.real(),
                         pv = x.real() * y.imag();
            return C64(pu - qv, qu + pv);
        },
        &same_c64);
    check_all_variants<DivKernel, C64, C64>(
        a, b,
        [](C64 x, C64 y) {
            volatile f64 uu = y.real() * y.real(), vv = y.imag() * y.imag();
            volatile f64 n = uu + vv;
            volatile f64 pu = x.real() * y.real(), qv = x.imag() * y.imag(), qu = x.imag() * y.real(),
                         pv = x.real() * y.imag();
            volatile f64 re = pu + qv, im = qu - pv;
            return C64(re / n, im / n);
        },
        &same_c64);
    check_all_variants<AddKernel, C64, C64>(a, b, [](C64 x, C64 y) { return C64(x.real() + y.real(), x.imag() + y.imag()); },
                                            &same_c64);
    check_all_variants<SubKernel, C64, C64>(a, b, [](C64 x, C64 y) { return C64(x.real() - y.real(), x.imag() - y.imag()); },
                                            &same_c64);
}
