// f32 and f64 kernels: sign-bit operations that keep NaN payloads, Sign's own NaN, rounding
// rules (and the AVX2 build of the dense roundings against the baseline's), square root, and the
// transcendental kinds against the C math library; the four loops at block and step boundaries,
// directly and through nodes.
#include <gtest/gtest.h>
#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "op1_fixture.hpp"
#include "ops/unary/float_round.hpp"
#include "ops/unary/op1.hpp"

using namespace vek;
using namespace vek::op1test;

namespace {

// Unsigned integer as wide as T, used to read and write float bit patterns: uint32_t for a 4-byte
// T, uint64_t otherwise.
template <class T>
using UInt = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
// Only the top bit is set, 1 << 31 for f32 and 1 << 63 for f64, which is the IEEE sign bit.
template <class T>
constexpr UInt<T> SIGN = UInt<T>{1} << (8 * sizeof(T) - 1);
// Reinterprets the bits with no numeric conversion, so NaN payloads and signalling NaNs survive
// the round trip through from_bits and bits.
template <class T>
T from_bits(UInt<T> b) {
    return std::bit_cast<T>(b);
}
template <class T>
UInt<T> bits(T x) {
    return std::bit_cast<UInt<T>>(x);
}
// digits is 24 for f32 and 53 for f64, so QUIET is bit 22 or bit 51, the highest fraction bit; x
// != x holds only for NaN, so an infinity is never counted even though it has no fraction bits to
// test.
template <class T>
bool is_quiet_nan(T x) {
    constexpr UInt<T> QUIET = UInt<T>{1} << (std::numeric_limits<T>::digits - 2);
    return x != x && (bits(x) & QUIET) != 0;
}

// Edge values (NaNs with payloads, signalling NaNs, zeros, infinities, subnormals, halves), then
// random bit patterns and random moderate values.
template <class T>
std::vector<T> inputs(std::size_t n) {
    using L = std::numeric_limits<T>;
    // Infinity's pattern has every exponent bit set and a zero fraction; OR-ing fraction bits into
    // it gives the NaNs below, quiet when the quiet bit is included and signalling when only low
    // bits are.
    const UInt<T> exp_all = bits(L::infinity());
    const UInt<T> quiet = UInt<T>{1} << (L::digits - 2);
    // The list holds 46 values, so the first 60 inputs, which check_pair reuses for node reads,
    // contain all of them; 4194304.5 is 2^22 + 0.5, still exact in f32, and 2^64 overflows when
    // squared in f32. If n is smaller than the list, the whole list is still returned.
    std::vector<T> v = {T(0), -T(0), L::infinity(), -L::infinity(), from_bits<T>(exp_all | quiet),
                        from_bits<T>(exp_all | quiet | 0x12345), from_bits<T>(SIGN<T> | exp_all | quiet | 1),
                        from_bits<T>(exp_all | 1), from_bits<T>(SIGN<T> | exp_all | 0x12345), L::max(), L::lowest(),
                        L::min(), -L::min(), L::denorm_min(), -L::denorm_min(), T(0.5), T(-0.5), T(1.5), T(2.5),
                        T(-2.5), std::nextafter(T(0.5), T(0)), T(-0.4), T(4194304.5), T(3), T(-5), T(-0.1), T(1.1),
                        T(2.9), T(-1.1), T(-2.9), T(-1.7), T(1) / T(3), T(1e-30), T(18446744073709551616.0), T(-1),
                        T(4), T(9), T(16), T(0.9), T(-0.99), T(1e10), T(-745.5), T(710), T(-88), T(89)};
    // Seeded with sizeof(T), so f32 and f64 draw different sequences but every run repeats the
    // same values.
    std::mt19937_64 rng(sizeof(T));
    std::uniform_real_distribution<T> moderate(-20, 20);
    while (v.size() < n) v.push_back(v.size() % 3 == 0 ? from_bits<T>(static_cast<UInt<T>>(rng())) : moderate(rng));
    return v;
}

// NaN results of the IEEE operations carry the platform's payload: any quiet NaN will do.
struct SameOrQuietNan {
    // A NaN expectation accepts any quiet NaN, whatever its sign or payload, but never a
    // signalling NaN or a number; any other expectation goes to same_bits, so a zero of the wrong
    // sign fails.
    template <class T>
    bool operator()(const T& got, const T& want) const {
        if (want != want) return is_quiet_nan(got);
        return same_bits(got, want);
    }
};

// The scalar result each kind must produce; only the branch matching K is compiled.
template <class K, class T>
T reference(T x) {
    // Neg and Abs touch only the sign bit, so NaN payloads and signalling NaNs pass through
    // unchanged rather than being quieted.
    if constexpr (std::is_same_v<K, NegKernel>) return from_bits<T>(bits(x) ^ SIGN<T>);
    if constexpr (std::is_same_v<K, AbsKernel>) return from_bits<T>(bits(x) & ~SIGN<T>);
    if constexpr (std::is_same_v<K, SquareKernel>) return x * x;
    if constexpr (std::is_same_v<K, SignKernel>) {
        // Every NaN, of any sign or payload, quiet or signalling, maps to this one positive quiet
        // pattern; otherwise copysign gives 1 for +0 and -1 for -0, so Sign never returns zero.
        if (x != x) return from_bits<T>(sizeof(T) == 4 ? UInt<T>(0x7FC00000u) : UInt<T>(0x7FF8000000000000u));
        return std::copysign(T(1), x);
    }
    if constexpr (std::is_same_v<K, FloorKernel>) return std::floor(x);
    if constexpr (std::is_same_v<K, CeilKernel>) return std::ceil(x);
    if constexpr (std::is_same_v<K, RoundKernel>) return std::round(x);
    if constexpr (std::is_same_v<K, SqrtKernel>) return std::sqrt(x);
    // The C library's function of the kind and precision, called as the kernel must call it.
    constexpr bool F = std::is_same_v<T, f32>;
    // The two arms have types float and double, so the conditional's type is double; for f32 the
    // float result widens and narrows back exactly, and only the chosen arm is evaluated.
    if constexpr (std::is_same_v<K, ExpKernel>) return F ? ::expf(x) : ::exp(x);
    if constexpr (std::is_same_v<K, LnKernel>) return F ? ::logf(x) : ::log(x);
    if constexpr (std::is_same_v<K, SinKernel>) return F ? ::sinf(x) : ::sin(x);
    if constexpr (std::is_same_v<K, CosKernel>) return F ? ::cosf(x) : ::cos(x);
    if constexpr (std::is_same_v<K, TanKernel>) return F ? ::tanf(x) : ::tan(x);
    if constexpr (std::is_same_v<K, AsinKernel>) return F ? ::asinf(x) : ::asin(x);
    if constexpr (std::is_same_v<K, AcosKernel>) return F ? ::acosf(x) : ::acos(x);
    if constexpr (std::is_same_v<K, AtanKernel>) return F ? ::atanf(x) : ::atan(x);
}

// The kernels whose NaN results are the platform's own.
template <class K>
constexpr bool PLATFORM_NAN = !std::is_same_v<K, NegKernel> && !std::is_same_v<K, AbsKernel> &&
                              !std::is_same_v<K, SignKernel>;

// Checks one kind at one precision: the stage's loops over 300 inputs at each listed length, then
// reads through nodes.
template <class K, class T>
void check_pair() {
    SCOPED_TRACE(testing::Message() << K::NAME << " over " << (sizeof(T) == 4 ? "f32" : "f64"));
    const std::vector<T> in = inputs<T>(300);
    std::vector<T> want;
    for (T x : in) want.push_back(reference<K>(x));
    // Zero, lengths just below, at and above 4, 16 and 32, then 65 and the full 300, so the loops
    // meet empty input, short tails and both sides of each boundary.
    const std::vector<uint64_t> counts = {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 65, 300};
    auto build = [](IntoType<T> v) { return Op1Kind<IntoType<T>, K>::make(std::move(v)); };
    // The first 60 inputs cover the whole edge list, NaNs included, plus some random values.
    const std::vector<T> few(in.begin(), in.begin() + 60);
    const std::vector<T> few_want(want.begin(), want.begin() + 60);
    // For kinds whose NaN bits come from the platform, the loops accept any quiet NaN wherever the
    // reference gives a NaN.
    if constexpr (PLATFORM_NAN<K>) {
        check_stage_loops<Op1Stage<T, K>>(plain_stage<Op1Stage<T, K>>(), in, want, counts, SameOrQuietNan{});
        // Node reads compare bits: keep the NaN results out of them.
        std::vector<T> fin;
        std::vector<T> fin_want;
        // want[i] == want[i] fails only for a NaN, so fin keeps each input whose result is a
        // number, drawn from all 300 rather than only the first 60.
        for (std::size_t i = 0; i < in.size(); ++i)
            if (want[i] == want[i]) {
                fin.push_back(in[i]);
                fin_want.push_back(want[i]);
            }
        check_node_reads<T, T>(build, fin, fin_want);
    } else {
        // Neg, Abs and Sign give NaN bits the reference predicts exactly, so their NaN results
        // stay in both the loop check and the node reads.
        check_stage_loops<Op1Stage<T, K>>(plain_stage<Op1Stage<T, K>>(), in, want, counts);
        check_node_reads<T, T>(build, few, few_want);
    }
}

// Both precisions of one kind; the trace set in check_pair names the one that failed.
template <class K>
void check_kind() {
    check_pair<K, f32>();
    check_pair<K, f64>();
}

// Runs the kernel's inner loop once over the whole vector, without a node: the operand is built
// over an empty view and then pointed at in's storage, so in must stay alive for the call, and got
// is sized first because the loop writes through a raw pointer.
template <class K, class T>
std::vector<T> apply(const std::vector<T>& in) {
    std::vector<T> got(in.size());
    const K k{};
    Op1Stage<T, K> p{OperandTyped<T>(Operand::new_input(StridedBuf::view({}, {}), static_dtype<T>())), k};
    p.input.chunk_ptr = reinterpret_cast<const std::byte*>(in.data());
    Op1Stage<T, K>::template inner_loop<true, true>(p, PtrMutNoalias{reinterpret_cast<std::byte*>(got.data()), 0}, 0,
                                                   in.size());
    return got;
}
// Lets a test state inputs and expected outputs as raw patterns, so payload and quiet-bit changes
// show exactly in the comparison.
template <class K, class T>
std::vector<UInt<T>> apply_bits(const std::vector<UInt<T>>& in_bits) {
    std::vector<T> in;
    for (UInt<T> b : in_bits) in.push_back(from_bits<T>(b));
    std::vector<UInt<T>> out;
    for (T x : apply<K>(in)) out.push_back(bits(x));
    return out;
}

// Values compared bit for bit, so -0.0 differs from +0.0.
template <class T>
void expect_bits(const std::vector<T>& got, const std::vector<T>& want) {
    // ASSERT rather than EXPECT, so a size mismatch ends the check before the loop indexes past
    // the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(same_bits(got[i], want[i])) << "element " << i << ": got " << got[i] << " (" << hex(got[i])
                                                << "), want " << want[i] << " (" << hex(want[i]) << ")";
}

using V32 = std::vector<f32>;
using V64 = std::vector<f64>;
using B32 = std::vector<uint32_t>;
using B64 = std::vector<uint64_t>;
constexpr f32 INF32 = std::numeric_limits<f32>::infinity();
constexpr f64 INF64 = std::numeric_limits<f64>::infinity();

}  // namespace

// Neg flips only the top bit, turning 0x7FC12345 into 0xFFC12345, and Abs clears it; the
// signalling inputs stay signalling, their low payload bits intact.
TEST(Op1Float, SignBitOperationsKeepNanPayloads) {
    EXPECT_EQ((apply_bits<NegKernel, f32>)(B32{0x00000000, 0x7FC12345, 0x7F800001, 0xFF812345}),
              (B32{0x80000000, 0xFFC12345, 0xFF800001, 0x7F812345}));
    EXPECT_EQ((apply_bits<NegKernel, f64>)(B64{0, 0x7FF8000000012345, 0x7FF0000000000001}),
              (B64{0x8000000000000000, 0xFFF8000000012345, 0xFFF0000000000001}));
    EXPECT_EQ((apply_bits<AbsKernel, f32>)(B32{0x80000000, 0xFF800000, 0xFFC12345, 0xFF800001}),
              (B32{0x00000000, 0x7F800000, 0x7FC12345, 0x7F800001}));
    EXPECT_EQ((apply_bits<AbsKernel, f64>)(B64{0x8000000000000000, 0xFFF0000000000001}),
              (B64{0, 0x7FF0000000000001}));
}

// Zeros give 1 or -1 after their sign bit, and the smallest subnormal gives 1; B32(4, ...) and
// B64(3, ...) are count-and-value constructors, so every NaN input, whatever its sign, payload or
// quiet bit, must give that one pattern.
TEST(Op1Float, SignIsNeverZeroAndBuildsTheCanonicalNan) {
    expect_bits(apply<SignKernel>(V32{3.0f, -5.0f, -0.1f, 0.0f, -0.0f, INF32, -INF32, 1e-45f}),
                V32{1, -1, -1, 1, -1, 1, -1, 1});
    expect_bits(apply<SignKernel>(V64{3.0, -5.0, -0.1, 0.0, -0.0, INF64, -INF64, 5e-324}), V64{1, -1, -1, 1, -1, 1, -1, 1});
    EXPECT_EQ((apply_bits<SignKernel, f32>)(B32{0x7FC00001, 0xFFC00000, 0x7F800001, 0xFFFFFFFF}),
              (B32(4, 0x7FC00000)));
    EXPECT_EQ((apply_bits<SignKernel, f64>)(B64{0x7FF8000000000001, 0xFFF8000000000000, 0x7FF0000000000001}),
              (B64(3, 0x7FF8000000000000)));
}

// RoundKernel takes halves away from zero, 2.5 to 3 and -2.5 to -3, and keeps the sign of a
// negative value that rounds to zero, so -0.4 gives -0.0; the value just below 0.5 must give 0,
// whereas adding 0.5 and truncating would give 1.
TEST(Op1Float, Rounding) {
    const f32 below_half = std::nextafter(0.5f, 0.0f);
    expect_bits(apply<RoundKernel>(V32{1.4f, 1.6f, 2.5f, -0.5f, 0.5f, 1.5f, -2.5f, below_half, -0.4f}),
                V32{1, 2, 3, -1, 1, 2, -3, 0, -0.0f});
    expect_bits(apply<RoundKernel>(V64{1.4, 1.6, 2.5, -0.5, -2.5, std::nextafter(0.5, 0.0), -0.4}),
                V64{1, 2, 3, -1, -3, 0, -0.0});
    // From 2^23 (f32) and 2^52 (f64) up every value is integral and comes back unchanged.
    expect_bits(apply<RoundKernel>(V32{8388609.0f, -16777215.0f}), V32{8388609.0f, -16777215.0f});
    expect_bits(apply<RoundKernel>(V64{4503599627370497.0, -9007199254740991.0}),
                V64{4503599627370497.0, -9007199254740991.0});
    // Floor takes -0.5 to -1 and 0.5 to 0 and leaves -0.0 as it is; Ceil below takes -0.1 to -0.0,
    // keeping the sign.
    expect_bits(apply<FloorKernel>(V32{1.1f, 2.9f, -1.1f, -2.9f, -0.5f, 0.5f, -0.0f}), V32{1, 2, -2, -3, -1, 0, -0.0f});
    expect_bits(apply<FloorKernel>(V64{1.1, 2.9, -1.1, -2.9, -0.5, 0.5}), V64{1, 2, -2, -3, -1, 0});
    expect_bits(apply<CeilKernel>(V32{1.1f, 2.0f, -1.7f, -0.1f}), V32{2, 2, -1, -0.0f});
    expect_bits(apply<CeilKernel>(V64{1.1, 2.0, -1.7, -0.1}), V64{2, 2, -1, -0.0});
}

TEST(Op1Float, SquareAndSqrt) {
    // Square root of -0 is -0 under IEEE rules, while any negative number or -inf gives NaN.
    expect_bits(apply<SqrtKernel>(V32{4, 9, 16, -0.0f, INF32}), V32{2, 3, 4, -0.0f, INF32});
    expect_bits(apply<SqrtKernel>(V64{4, 9, 16, -0.0, INF64}), V64{2, 3, 4, -0.0, INF64});
    EXPECT_TRUE(std::isnan(apply<SqrtKernel>(V32{-1.0f})[0]));
    EXPECT_TRUE(std::isnan(apply<SqrtKernel>(V64{-INF64})[0]));
    // 2^64 squared is 2^128, past f32's range, so it becomes infinity; (1e-30)^2 lies below the
    // smallest f32 subnormal and becomes +0, and -0 squared is +0.
    expect_bits(apply<SquareKernel>(V32{1, -2, 3, 18446744073709551616.0f, -0.0f, 1e-30f}), V32{1, 4, 9, INF32, 0, 0});
    expect_bits(apply<SquareKernel>(V64{1, -2, 3, -0.0, 1e200}), V64{1, 4, 9, 0, INF64});
}

// ln of either zero is -inf and ln 1 is +0; e^100 overflows f32, while e^-200 and e^-inf underflow
// to +0.
TEST(Op1Float, TranscendentalSpecialValues) {
    constexpr f32 NaN32 = std::numeric_limits<f32>::quiet_NaN();
    expect_bits(apply<LnKernel>(V32{0.0f, -0.0f, INF32, 1.0f}), V32{-INF32, -INF32, INF32, 0.0f});
    expect_bits(apply<LnKernel>(V64{0.0, -0.0, INF64, 1.0}), V64{-INF64, -INF64, INF64, 0.0});
    expect_bits(apply<ExpKernel>(V32{100.0f, -200.0f, -INF32, 0.0f}), V32{INF32, 0.0f, 0.0f, 1.0f});
    expect_bits(apply<ExpKernel>(V64{1000.0, -1000.0, -INF64, -0.0}), V64{INF64, 0.0, 0.0, 1.0});
    for (f32 x : apply<LnKernel>(V32{-1.0f, NaN32})) EXPECT_TRUE(std::isnan(x));
    for (f32 x : apply<AsinKernel>(V32{1.5f, -2.0f, NaN32})) EXPECT_TRUE(std::isnan(x));
    for (f64 x : apply<AcosKernel>(V64{1.0000001, -2.0})) EXPECT_TRUE(std::isnan(x));
    for (f32 x : apply<SinKernel>(V32{INF32, -INF32})) EXPECT_TRUE(std::isnan(x));
    for (f64 x : apply<CosKernel>(V64{INF64})) EXPECT_TRUE(std::isnan(x));
    for (f64 x : apply<TanKernel>(V64{-INF64})) EXPECT_TRUE(std::isnan(x));
    for (f64 x : apply<ExpKernel>(V64{std::numeric_limits<f64>::quiet_NaN()})) EXPECT_TRUE(std::isnan(x));
    expect_bits(apply<SinKernel>(V32{-0.0f}), V32{-0.0f});
    // The expected atan(inf) is the C library's own value, so the kernel must give the library's
    // rounding of the quarter turn.
    expect_bits(apply<AtanKernel>(V64{-0.0, INF64}), V64{-0.0, ::atan(INF64)});
}

// Each kind at both precisions, through the loops and through nodes.
TEST(Op1Float, ArithmeticLoopsAndNodes) {
    check_kind<NegKernel>();
    check_kind<AbsKernel>();
    check_kind<SquareKernel>();
    check_kind<SignKernel>();
}

TEST(Op1Float, RoundingAndSqrtLoopsAndNodes) {
    check_kind<FloorKernel>();
    check_kind<CeilKernel>();
    check_kind<RoundKernel>();
    check_kind<SqrtKernel>();
}

// The references here are the C library calls, so these kinds must reproduce them exactly, apart
// from which quiet NaN the platform produces.
TEST(Op1Float, TranscendentalLoopsAndNodes) {
    check_kind<ExpKernel>();
    check_kind<LnKernel>();
    check_kind<SinKernel>();
    check_kind<CosKernel>();
    check_kind<TanKernel>();
    check_kind<AsinKernel>();
    check_kind<AcosKernel>();
    check_kind<AtanKernel>();
}

namespace {

// Random bit patterns, and the neighbours of integers, halves and the integral threshold.
template <class T>
std::vector<T> rounding_inputs() {
    std::vector<T> v;
    std::mt19937_64 rng(99);
    for (int i = 0; i < 400000; ++i) v.push_back(from_bits<T>(static_cast<UInt<T>>(rng())));
    // From top upward every value is integral: 2^23 for f32, 2^52 for f64.
    const T top = sizeof(T) == 4 ? T(8388608.0) : T(4503599627370496.0);
    for (T base : {T(0), T(0.5), T(1), T(1.5), T(2.5), T(1023.5), top / 2, top - T(0.5), top, top * 2, T(1e6) + T(0.5)})
        for (T s : {T(1), T(-1)}) {
            T x = base * s;
            // Steps 8 values down and then walks 17 values up, so the base itself is the ninth;
            // around 0 the walk crosses subnormals.
            for (int k = 0; k < 8; ++k) x = std::nextafter(x, T(-INFINITY));
            for (int k = 0; k < 17; ++k, x = std::nextafter(x, T(INFINITY))) v.push_back(x);
        }
    return v;
}

// Applies the kernel to every input in one call and compares each result with the library
// function; ASSERT stops at the first mismatch instead of reporting thousands from one systematic
// error.
template <class K, class T, class F>
void expect_matches_library(F library) {
    const std::vector<T> in = rounding_inputs<T>();
    const std::vector<T> got = apply<K>(in);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const T want = library(in[i]);
        ASSERT_TRUE(SameOrQuietNan{}(got[i], want)) << K::NAME << " of " << hex(in[i]) << ": got " << hex(got[i])
                                                    << ", want " << hex(want);
    }
}

}  // namespace

TEST(Op1Float, RoundingMatchesTheLibraryAndQuietsNans) {
    expect_matches_library<FloorKernel, f32>([](f32 x) { return std::floor(x); });
    expect_matches_library<CeilKernel, f32>([](f32 x) { return std::ceil(x); });
    expect_matches_library<RoundKernel, f32>([](f32 x) { return std::round(x); });
    expect_matches_library<FloorKernel, f64>([](f64 x) { return std::floor(x); });
    expect_matches_library<CeilKernel, f64>([](f64 x) { return std::ceil(x); });
    expect_matches_library<RoundKernel, f64>([](f64 x) { return std::round(x); });
    // A signalling NaN comes back quiet, its payload and sign kept.
    EXPECT_EQ((apply_bits<FloorKernel, f32>)(B32{0x7F800001, 0xFF812345}), (B32{0x7FC00001, 0xFFC12345}));
    EXPECT_EQ((apply_bits<CeilKernel, f64>)(B64{0x7FF0000000000001}), (B64{0x7FF8000000000001}));
}

namespace {

// Runs the baseline and AVX2 dense routines of one mode over the same input and compares bit
// patterns, so zero signs and NaN payloads must agree as well.
template <float_round::RoundMode M, class T>
void expect_builds_agree(const std::vector<T>& in) {
    std::vector<T> base(in.size()), avx2(in.size());
    const auto* src = reinterpret_cast<const std::byte*>(in.data());
    float_round::dense_baseline<M, T>(src, reinterpret_cast<std::byte*>(base.data()), in.size());
#if VEK_FLOAT_ROUND_AVX2
    float_round::dense_avx2<M, T>(src, reinterpret_cast<std::byte*>(avx2.data()), in.size());
#endif
    for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(bits(base[i]), bits(avx2[i])) << "mode " << int(M) << " of " << hex(in[i]);
}

// Four input sets: the f32 sweep, the f32 and f64 rounding neighbourhoods, and 20000 f64 edge and
// random values.
template <float_round::RoundMode M>
void expect_builds_agree_everywhere(const std::vector<f32>& sweep) {
    expect_builds_agree<M, f32>(sweep);
    expect_builds_agree<M, f32>(rounding_inputs<f32>());
    expect_builds_agree<M, f64>(rounding_inputs<f64>());
    expect_builds_agree<M, f64>(inputs<f64>(20000));
}

}  // namespace

// The dense roundings run an AVX2 build where the processor has one: it must give the
// baseline's bits, NaN payloads included.
TEST(Op1Float, Avx2RoundingGivesTheBaselinesBits) {
    // Skipped at run time on processors without AVX2.
    if (!float_round::avx2_supported()) GTEST_SKIP() << "no AVX2 here";
    // Every 4093rd f32 pattern, so each exponent and sign is met with many fractions.
    std::vector<f32> sweep;
    // b is 64-bit, so the loop can step past 0xFFFFFFFF and stop; from +0 with a stride of 4093
    // this gives 1,049,345 patterns.
    for (uint64_t b = 0; b <= 0xFFFFFFFFu; b += 4093) sweep.push_back(from_bits<f32>(static_cast<uint32_t>(b)));
    expect_builds_agree_everywhere<float_round::RoundMode::Floor>(sweep);
    expect_builds_agree_everywhere<float_round::RoundMode::Ceil>(sweep);
    expect_builds_agree_everywhere<float_round::RoundMode::Round>(sweep);
}
