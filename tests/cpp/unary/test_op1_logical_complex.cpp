// Float predicates (bool out), complex parts and the complex loops of Abs, Neg and Square.
#include <gtest/gtest.h>
#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "op1_fixture.hpp"
#include "ops/unary/complex.hpp"
#include "ops/unary/logical1.hpp"
#include "ops/unary/op1.hpp"

using namespace vek;
using namespace vek::op1test;

namespace {

// ---- predicates ----

// Classification by value, independent of the kernels' bit tests.
double value_of_f16(uint16_t h) {
    // Decodes a half-precision bit pattern arithmetically. The 5-bit exponent field e and 10-bit
    // fraction f give f·2^-24 when e is 0, infinity or NaN when e is 31, and otherwise
    // (1024+f)·2^(e-25). For example e=15, f=0 gives 1024·2^-10 = 1. The top bit then negates the
    // result.
    const int e = (h >> 10) & 31;
    const int f = h & 1023;
    const double v = e == 0 ? std::ldexp(f, -24) : e == 31 ? (f ? NAN : INFINITY) : std::ldexp(1024 + f, e - 25);
    return (h & 0x8000) ? -v : v;
}
// Widens any tested element type to double, so one classifier serves all three widths; f16 goes
// through the bit decoder rather than a conversion.
template <class T>
double value_of(T x) {
    if constexpr (std::is_same_v<T, f16>)
        return value_of_f16(x.bits);
    else
        return static_cast<double>(x);
}

// Reference verdict for each predicate kernel, from the standard library's classification of the
// decoded value; a kernel type outside these three returns nothing.
template <class K>
bool classify(double v) {
    if constexpr (std::is_same_v<K, IsNanKernel>) return std::isnan(v);
    if constexpr (std::is_same_v<K, IsFiniteKernel>) return std::isfinite(v);
    if constexpr (std::is_same_v<K, IsInfiniteKernel>) return std::isinf(v);
}

// Builds the predicate inputs. For f16 it is every one of the 65536 bit patterns. For f32 and f64
// it is a fixed set of edge patterns plus random patterns up to 5000 elements.
template <class T>
std::vector<T> predicate_inputs() {
    std::vector<T> v;
    if constexpr (std::is_same_v<T, f16>) {
        for (uint32_t h = 0; h < 65536; ++h) v.push_back(f16::from_bits(static_cast<uint16_t>(h)));
    } else {
        using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        using L = std::numeric_limits<T>;
        // The infinity pattern is the all-ones exponent mask, so OR-ing it into any pattern yields
        // an infinity or a NaN, and OR-ing in 1 yields a NaN with the smallest payload.
        const U inf = std::bit_cast<U>(L::infinity());
        const U sign = U{1} << (8 * sizeof(T) - 1);
        for (U b : {U{0}, sign, inf, inf | sign, inf | 1, inf | sign | 1, inf | (inf >> 1), std::bit_cast<U>(L::max()),
                    std::bit_cast<U>(L::max()) | sign, U{1}, U{1} | sign, inf - 1})
            v.push_back(std::bit_cast<T>(b));
        // The fixed seed makes every run draw the same 5000 inputs.
        std::mt19937_64 rng(5);
        while (v.size() < 5000) {
            U b = static_cast<U>(rng());
            // The size is checked before each push, so every fourth random pattern gets the full
            // exponent. Its fraction decides infinity or NaN, which keeps both categories well
            // represented among the random draws.
            if (v.size() % 4 == 0) b |= inf;  // many infinities and NaNs
            v.push_back(std::bit_cast<T>(b));
        }
    }
    return v;
}

// Checks one predicate kernel at one width. The expected bools come from the value-based
// classifier, then the stage loops and the node reads are checked against them.
template <class K, class T>
void check_predicate() {
    SCOPED_TRACE(testing::Message() << K::NAME << " over " << sizeof(T) * 8 << "-bit floats");
    const std::vector<T> in = predicate_inputs<T>();
    std::vector<Bool> want;
    for (T x : in) want.push_back(Bool::from_bool(classify<K>(value_of(x))));
    // The lengths straddle 4, 16, 32 and 64 and end with the full input, so short, boundary and
    // long runs are all compared.
    check_stage_loops<Op1Stage<T, K>>(plain_stage<Op1Stage<T, K>>(), in, want,
                                      {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200, in.size()});
    // Node reads use only the first 50 inputs and their verdicts, which is a much smaller check
    // than the loop one.
    const std::vector<T> few(in.begin(), in.begin() + 50);
    const std::vector<Bool> few_want(want.begin(), want.begin() + 50);
    check_node_reads<T, Bool>([](IntoType<T> v) { return Op1Kind<IntoType<T>, K>::make(std::move(v)); }, few,
                              few_want);
}

template <class K>
void check_predicate_kind() {
    check_predicate<K, f16>();
    check_predicate<K, f32>();
    check_predicate<K, f64>();
}

// Runs a predicate's inner loop directly over a vector and returns the raw output bytes.
template <class K, class T>
std::vector<uint8_t> apply_predicate(const std::vector<T>& in) {
    // Each output byte starts as 0xEE, so an element the loop skips shows up as neither 0 nor 1.
    std::vector<uint8_t> got(in.size(), 0xEE);
    const K k{};
    // The stage is built over an empty view, and the next line points its chunk pointer at the
    // vector's data, so the loop reads the caller's elements.
    Op1Stage<T, K> p{OperandTyped<T>(Operand::new_input(StridedBuf::view({}, {}), static_dtype<T>())), k};
    p.input.chunk_ptr = reinterpret_cast<const std::byte*>(in.data());
    Op1Stage<T, K>::template inner_loop<true, true>(p, PtrMutNoalias{reinterpret_cast<std::byte*>(got.data()), 0}, 0,
                                                   in.size());
    return got;
}

// ---- complex ----

template <class T>
using C = Complex<T>;
template <class T>
using UInt = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

// Assembles a complex value from raw bit patterns for the real and imaginary parts. std::bit_cast
// only compiles if Complex<T> has the same size as two of the unsigned words.
template <class T>
C<T> from_parts(UInt<T> re, UInt<T> im) {
    struct P {
        UInt<T> re, im;
    };
    return std::bit_cast<C<T>>(P{re, im});
}

// Builds 400 complex inputs. The list starts with hand-picked edge cases: signed zeros, infinities
// beside NaNs, huge and subnormal parts, and values whose squares have zero parts. It then adds a
// NaN pair and random values.
template <class T>
std::vector<C<T>> complex_inputs() {
    using L = std::numeric_limits<T>;
    const T inf = L::infinity();
    const T nan = L::quiet_NaN();
    const UInt<T> snan = std::bit_cast<UInt<T>>(inf) | 1;
    std::vector<C<T>> v = {{3, 4}, {-0.0, -0.0}, {0.0, -0.0}, {inf, nan}, {-inf, nan}, {nan, 1}, {inf, 0}, {0, inf},
                           {T(1e30), T(1e30)}, {L::max(), L::max()}, {L::denorm_min(), -L::denorm_min()}, {-3, 0},
                           {-3, -0.0}, {1, 1}, {1, -1}};
    v.push_back(from_parts<T>(snan, snan | (UInt<T>{1} << (8 * sizeof(T) - 1))));
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<T> d(-1e3, 1e3);
    // Every fifth element (whenever the size is a multiple of 5) is two random bit patterns, which
    // reach NaNs and infinities. The rest are uniform values in [-1000, 1000).
    while (v.size() < 400)
        v.push_back(v.size() % 5 == 0 ? from_parts<T>(static_cast<UInt<T>>(rng()), static_cast<UInt<T>>(rng()))
                                      : C<T>(d(rng), d(rng)));
    return v;
}

// Bits exact, except that a NaN component may be any NaN (the platform's for created NaNs, and
// either operand's when both parts are NaN).
struct ComplexEq {
    // Recurses from a complex value into its two parts, so each part is judged on its own.
    template <class V>
    bool operator()(const V& got, const V& want) const {
        if constexpr (std::is_floating_point_v<V>) {
            // want != want holds only for a NaN. In that case any NaN in got passes; otherwise the
            // bits must match exactly, which also tells -0 from +0.
            return want != want ? got != got : same_bits(got, want);
        } else {
            return (*this)(got.real(), want.real()) && (*this)(got.imag(), want.imag());
        }
    }
};

template <class V>
bool has_nan(const V& v) {
    if constexpr (std::is_floating_point_v<V>)
        return v != v;
    else
        return v.real() != v.real() || v.imag() != v.imag();
}

// Checks one complex kernel: reference results come from ref, the stage loops are compared using
// eq, and the node reads are compared on the NaN-free subset only.
template <class K, class T, class Out, class Ref, class Eq = SameBits>
void check_complex(Ref ref, Eq eq = {}) {
    SCOPED_TRACE(testing::Message() << K::NAME << " over Complex<f" << sizeof(T) * 8 << ">");
    const std::vector<C<T>> in = complex_inputs<T>();
    std::vector<Out> want;
    for (const C<T>& z : in) want.push_back(ref(z));
    check_stage_loops<Op1Stage<C<T>, K>>(plain_stage<Op1Stage<C<T>, K>>(), in, want,
                                         {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 21, 33, 400}, eq);
    // Node reads compare bits: keep NaN results out of them.
    std::vector<C<T>> fin;
    std::vector<Out> fin_want;
    // Keeps the inputs whose expected result has no NaN in any part, paired with their results.
    for (std::size_t i = 0; i < in.size(); ++i)
        if (!has_nan(want[i])) {
            fin.push_back(in[i]);
            fin_want.push_back(want[i]);
        }
    check_node_reads<C<T>, Out>([](IntoType<C<T>> v) { return Op1Kind<IntoType<C<T>>, K>::make(std::move(v)); },
                                fin, fin_want);
}

// Same direct inner-loop run as apply_predicate, for complex input; the output element type comes
// from the kernel via op1_output_t.
template <class K, class T>
auto apply_complex(const std::vector<C<T>>& in) {
    using Out = op1_output_t<K, C<T>>;
    std::vector<Out> got(in.size());
    const K k{};
    Op1Stage<C<T>, K> p{OperandTyped<C<T>>(Operand::new_input(StridedBuf::view({}, {}), static_dtype<C<T>>())), k};
    p.input.chunk_ptr = reinterpret_cast<const std::byte*>(in.data());
    Op1Stage<C<T>, K>::template inner_loop<true, true>(p, PtrMutNoalias{reinterpret_cast<std::byte*>(got.data()), 0},
                                                      0, in.size());
    return got;
}

// Bitwise equality of both parts; the message prints both values when they differ.
template <class T>
void expect_complex_bits(const C<T>& got, const C<T>& want) {
    EXPECT_TRUE(same_bits(got.real(), want.real()) && same_bits(got.imag(), want.imag()))
        << "got (" << got.real() << ", " << got.imag() << "), want (" << want.real() << ", " << want.imag() << ")";
}

}  // namespace

// Fixed patterns with their expected output bytes. Each pattern is counted by exactly one of the
// three predicates, so every column of the three expectations sums to 1.
TEST(Op1Predicates, ListedPatterns) {
    const std::vector<f16> h = {f16::from_bits(0x7C00), f16::from_bits(0xFC00), f16::from_bits(0x7C01),
                                f16::from_bits(0x7E00), f16::from_bits(0xFE00), f16::from_bits(0x7BFF),
                                f16::from_bits(0x0001), f16::from_bits(0x8000)};
    using B = std::vector<uint8_t>;
    EXPECT_EQ((apply_predicate<IsNanKernel, f16>(h)), (B{0, 0, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ((apply_predicate<IsFiniteKernel, f16>(h)), (B{0, 0, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ((apply_predicate<IsInfiniteKernel, f16>(h)), (B{1, 1, 0, 0, 0, 0, 0, 0}));
    using L = std::numeric_limits<f64>;
    // The f64 cases include a NaN with the sign bit set, which must still count as NaN.
    const std::vector<f64> d = {L::infinity(), -L::infinity(), -L::quiet_NaN(), L::max(), L::denorm_min()};
    EXPECT_EQ((apply_predicate<IsNanKernel, f64>(d)), (B{0, 0, 1, 0, 0}));
    EXPECT_EQ((apply_predicate<IsFiniteKernel, f64>(d)), (B{0, 0, 0, 1, 1}));
    EXPECT_EQ((apply_predicate<IsInfiniteKernel, f64>(d)), (B{1, 1, 0, 0, 0}));
}

TEST(Op1Predicates, LoopsAndNodes) {
    check_predicate_kind<IsNanKernel>();
    check_predicate_kind<IsFiniteKernel>();
    check_predicate_kind<IsInfiniteKernel>();
}

// Real and Imaginary must copy part bits unchanged, including NaN payloads and a negative zero's
// sign.
TEST(Op1Complex, PartsCopyTheComponentBits) {
    const uint32_t snan = 0x7F800001;
    // The first value has the NaN pattern 0x7F800001 as its real part and negative zero as its
    // imaginary part; the second reverses the roles with a different NaN payload.
    const std::vector<C<f32>> z = {from_parts<f32>(snan, 0x80000000), from_parts<f32>(0x80000000, 0xFF812345)};
    const auto re = apply_complex<RealKernel<f32>, f32>(z);
    const auto im = apply_complex<ImaginaryKernel<f32>, f32>(z);
    EXPECT_EQ(std::bit_cast<uint32_t>(re[0]), snan);
    EXPECT_EQ(std::bit_cast<uint32_t>(im[0]), 0x80000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(re[1]), 0x80000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(im[1]), 0xFF812345u);
    const auto re64 = apply_complex<RealKernel<f64>, f64>({from_parts<f64>(0x7FF0000000000001, 1)});
    EXPECT_EQ(std::bit_cast<uint64_t>(re64[0]), 0x7FF0000000000001u);

    check_complex<RealKernel<f32>, f32, f32>([](const C<f32>& v) { return v.real(); });
    check_complex<ImaginaryKernel<f32>, f32, f32>([](const C<f32>& v) { return v.imag(); });
    check_complex<RealKernel<f64>, f64, f64>([](const C<f64>& v) { return v.real(); });
    check_complex<ImaginaryKernel<f64>, f64, f64>([](const C<f64>& v) { return v.imag(); });
}

// The library's hypot gives infinity whenever either part is infinite, even with a NaN beside it,
// which is why a[2] and a[3] are infinite while a[4] is NaN.
TEST(Op1Complex, AbsIsTheLibraryHypot) {
    using L = std::numeric_limits<f64>;
    const auto a = apply_complex<AbsKernel, f64>(
        {{3, 4}, {-0.0, -0.0}, {L::infinity(), L::quiet_NaN()}, {-L::infinity(), L::quiet_NaN()}, {L::quiet_NaN(), 1},
         {1e300, 1e300}});
    EXPECT_EQ(a[0], 5.0);
    EXPECT_TRUE(same_bits(a[1], 0.0));
    EXPECT_EQ(a[2], L::infinity());
    EXPECT_EQ(a[3], L::infinity());
    EXPECT_TRUE(std::isnan(a[4]));
    // Squaring 1e300 would overflow, but the result, about 1.414e300, is finite; a value near it
    // shows that the intermediate square did not overflow.
    EXPECT_NEAR(a[5], 1.4142135623730951e300, 1e285);
    EXPECT_EQ((apply_complex<AbsKernel, f32>({{3, 4}})[0]), 5.0f);

    check_complex<AbsKernel, f32, f32>([](const C<f32>& v) { return ::hypotf(v.real(), v.imag()); });
    check_complex<AbsKernel, f64, f64>([](const C<f64>& v) { return ::hypot(v.real(), v.imag()); });
}

// Negation flips only the two sign bits. The NaN parts keep their payloads, so the result must
// match the input bits with only the top bit changed in each part.
TEST(Op1Complex, NegFlipsBothSignBits) {
    const auto n = apply_complex<NegKernel, f32>({{0.0f, -0.0f}, from_parts<f32>(0x7F800001, 0xFF800002)});
    expect_complex_bits(n[0], C<f32>(-0.0f, 0.0f));
    expect_complex_bits(n[1], from_parts<f32>(0xFF800001, 0x7F800002));
    // Reference negation done on the bits: each part is XOR-ed with the top-bit mask of its width.
    auto flip = [](auto v) {
        using T = typename decltype(v)::value_type;
        constexpr UInt<T> S = UInt<T>{1} << (8 * sizeof(T) - 1);
        return from_parts<T>(std::bit_cast<UInt<T>>(v.real()) ^ S, std::bit_cast<UInt<T>>(v.imag()) ^ S);
    };
    check_complex<NegKernel, f32, C<f32>>(flip);
    check_complex<NegKernel, f64, C<f64>>(flip);
}

TEST(Op1Complex, SquareIsThePlainFormula) {
    using L32 = std::numeric_limits<f32>;
    const f32 inf = L32::infinity();
    // Square is (re·re − im·im, 2·re·im). For 3+4i that gives (9−16, 24) = −7+24i. For −3+0i the
    // product is −0 and −0+−0 stays −0, while −3−0i gives +0. An infinite part times zero gives a
    // NaN imaginary part.
    const auto s = apply_complex<SquareKernel, f32>(
        {{3, 4}, {1, 1}, {1, -1}, {-3, 0.0f}, {-3, -0.0f}, {inf, 0}, {0, inf}, {1 + 0x1p-12f, 1}});
    expect_complex_bits(s[0], C<f32>(-7, 24));
    expect_complex_bits(s[1], C<f32>(0, 2));
    expect_complex_bits(s[2], C<f32>(0, -2));
    expect_complex_bits(s[3], C<f32>(9, -0.0f));
    expect_complex_bits(s[4], C<f32>(9, 0));
    // For inf+0i, re·re is infinite and im·im is 0, so the real part is +inf; for 0+inf·i the real
    // part is 0 − inf = −inf.
    EXPECT_EQ(s[5].real(), inf);
    EXPECT_TRUE(std::isnan(s[5].imag()));
    EXPECT_EQ(s[6].real(), -inf);
    EXPECT_TRUE(std::isnan(s[6].imag()));
    // No fused multiply-add: re*re rounds before the subtraction.
    expect_complex_bits(s[7], C<f32>(0x1p-11f, 2 + 0x1p-11f));
    // For 1e200 in both parts, both squares overflow to infinity, so their difference is NaN while
    // 2·1e200² is +inf. For 1+2^-27 the exact square is 1+2^-26+2^-54. The 2^-54 term is a quarter
    // of an ulp at 1, so re·re rounds to 1+2^-26 and the real part is exactly 2^-26.
    const auto s64 = apply_complex<SquareKernel, f64>({{1e200, 1e200}, {1 + 0x1p-27, 1}});
    EXPECT_TRUE(std::isnan(s64[0].real()));
    EXPECT_EQ(s64[0].imag(), std::numeric_limits<f64>::infinity());
    EXPECT_EQ(s64[1].real(), 0x1p-26);

    // Reference square with each product rounded separately, so it matches the kernel only if the
    // kernel does not fuse multiply and subtract; for 1+2^-12 in f32 this gives 2^-11, not
    // 2^-11+2^-24.
    auto formula = [](auto v) {
        using T = typename decltype(v)::value_type;
        const T rr = v.real() * v.real();
        const T ii = v.imag() * v.imag();
        const T p = v.real() * v.imag();
        return C<T>(rr - ii, p + p);
    };
    // NaN results may carry any NaN bits, hence ComplexEq here instead of the bitwise default.
    check_complex<SquareKernel, f32, C<f32>>(formula, ComplexEq{});
    check_complex<SquareKernel, f64, C<f64>>(formula, ComplexEq{});
}
