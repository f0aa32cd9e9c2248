// f16 kernels: every one of the 65536 input patterns against references built from an
// independent decoding and rounding (in double), the listed bit patterns, a small NumPy table,
// and the fused logarithm with a base.
#include <gtest/gtest.h>
#include <math.h>

#include <cmath>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "op1_fixture.hpp"
#include "ops/f16_lanes.hpp"
#include "ops/unary/op1.hpp"

using namespace vek;
using namespace vek::op1test;

namespace {

// With the sign cleared, a NaN is anything above 0x7C00: an all-ones exponent field with a nonzero
// fraction. 0x7C00 itself decodes to infinity.
bool is_nan(uint16_t h) { return (h & 0x7FFF) > 0x7C00; }

// The exact value of a non-NaN pattern.
double decode(uint16_t h) {
    // Splits the 5-bit exponent field from the 10-bit fraction. Exponent 0 means subnormal, f *
    // 2^-24; otherwise the implicit leading one gives (1024 + f) * 2^(e - 25). For 0x3C00, e = 15
    // and f = 0, giving 1024 * 2^-10 = 1.
    const int e = (h >> 10) & 31;
    const int f = h & 1023;
    const double v = e == 0 ? std::ldexp(f, -24) : e == 31 ? INFINITY : std::ldexp(1024 + f, e - 25);
    return (h & 0x8000) ? -v : v;
}

// The nearest f16 (ties to even) of a non-NaN value, with its sign.
uint16_t narrow(double x) {
    // Encodes the magnitude and ORs the sign back, so negative zero and negative results keep
    // their sign bit.
    const uint16_t s = std::signbit(x) ? 0x8000 : 0;
    const double a = std::fabs(x);
    // 65520 is halfway between the largest finite f16, 65504, and 65536; the tie goes to the even
    // neighbour, which is infinity.
    if (a >= 65520.0) return s | 0x7C00;
    // Below the smallest normal, 2^-14, values are multiples of 2^-24. rint in the default mode
    // rounds ties to even, and a result of 1024 lands exactly on 0x0400, the smallest normal.
    if (a < 0x1p-14) return static_cast<uint16_t>(s | static_cast<uint16_t>(std::rint(a * 0x1p24)));
    int e = 0;
    std::frexp(a, &e);  // a in [2^(e-1), 2^e)
    // m is the rounded 11-bit significand. If rounding carries it to 2048, adding m - 1024 = 1024
    // raises the exponent field by one with a zero fraction, which is the correct encoding. For a
    // = 1, frexp gives e = 1 and m = 1024, so the result is 15 << 10 = 0x3C00.
    const double m = std::rint(std::ldexp(a, 11 - e));  // 1024..2048
    return static_cast<uint16_t>(s | (((e - 1 + 15) << 10) + static_cast<int>(m - 1024)));
}

using Ref = uint16_t (*)(uint16_t);

// Builds kernel K's expected bits for one pattern without using the f16 type. Neg flips the sign
// even of a NaN, while Abs and Sign handle NaN inputs themselves. Every other kernel returns an
// input NaN with its quiet bit 0x0200 set, keeping sign and payload.
template <class K>
uint16_t reference(uint16_t h) {
    const double d = decode(h);
    // Every f16 value is exact in float, so w is the exact widening of the input.
    const float w = static_cast<float>(d);
    const uint16_t quieted = h | 0x0200;
    if constexpr (std::is_same_v<K, NegKernel>) return h ^ 0x8000;
    if constexpr (std::is_same_v<K, AbsKernel>) return is_nan(h) ? quieted & 0x7FFF : h & 0x7FFF;
    if constexpr (std::is_same_v<K, SignKernel>) return is_nan(h) ? 0x7E00 : ((h & 0x8000) | 0x3C00);
    if (is_nan(h)) return quieted;
    // Two 11-bit significands multiply to at most 22 bits, so w * w is exact in float and narrow
    // applies the only rounding.
    if constexpr (std::is_same_v<K, SquareKernel>) return narrow(w * w);
    if constexpr (std::is_same_v<K, FloorKernel>) return narrow(std::floor(d));
    if constexpr (std::is_same_v<K, CeilKernel>) return narrow(std::ceil(d));
    if constexpr (std::is_same_v<K, RoundKernel>) return narrow(std::round(d));
    // A negative nonzero input gives the fixed NaN 0x7E00; -0 does not compare below 0, so its
    // square root stays -0.
    if constexpr (std::is_same_v<K, SqrtKernel>) return d < 0 ? 0x7E00 : narrow(std::sqrt(d));
    // The f32 function of the kind on the exactly widened value; a NaN result stands for "some
    // quiet NaN".
    float r = 0;
    if constexpr (std::is_same_v<K, ExpKernel>) r = ::expf(w);
    if constexpr (std::is_same_v<K, LnKernel>) r = ::logf(w);
    if constexpr (std::is_same_v<K, SinKernel>) r = ::sinf(w);
    if constexpr (std::is_same_v<K, CosKernel>) r = ::cosf(w);
    if constexpr (std::is_same_v<K, TanKernel>) r = ::tanf(w);
    if constexpr (std::is_same_v<K, AsinKernel>) r = ::asinf(w);
    if constexpr (std::is_same_v<K, AcosKernel>) r = ::acosf(w);
    if constexpr (std::is_same_v<K, AtanKernel>) r = ::atanf(w);
    return std::isnan(r) ? 0x7E00 : narrow(r);
}

// Transcendental results: bits exact, except that a NaN may be any quiet NaN.
struct F16Eq {
    // Set only for the transcendental kernels; every other kernel must reproduce NaN payload and
    // sign bit for bit.
    bool any_nan = false;
    bool operator()(f16 got, f16 want) const {
        if (any_nan && is_nan(want.bits)) return is_nan(got.bits) && (got.bits & 0x0200) != 0;
        return got.bits == want.bits;
    }
};

// Kernels whose reference comes from the C library's f32 functions and which therefore get F16Eq's
// NaN allowance.
template <class K>
constexpr bool TRANSCENDENTAL =
    std::is_same_v<K, ExpKernel> || std::is_same_v<K, LnKernel> || std::is_same_v<K, SinKernel> ||
    std::is_same_v<K, CosKernel> || std::is_same_v<K, TanKernel> || std::is_same_v<K, AsinKernel> ||
    std::is_same_v<K, AcosKernel> || std::is_same_v<K, AtanKernel>;

// All 65536 bit patterns in order: both zeros, subnormals, normals, infinities and every NaN
// payload.
std::vector<f16> all_patterns() {
    std::vector<f16> v;
    for (uint32_t h = 0; h < 65536; ++h) v.push_back(f16::from_bits(static_cast<uint16_t>(h)));
    return v;
}

template <class K>
void check_every_pattern() {
    SCOPED_TRACE(K::NAME);
    const std::vector<f16> in = all_patterns();
    std::vector<f16> want;
    // Expected outputs come from the reference one pattern at a time; the listed counts passed
    // alongside include 0 and the full 65536.
    for (f16 h : in) want.push_back(f16::from_bits(reference<K>(h.bits)));
    check_stage_loops<Op1Stage<f16, K>>(plain_stage<Op1Stage<f16, K>>(), in, want,
                                        {0, 1, 3, 4, 7, 8, 9, 63, 64, 65, 77, 127, 65536}, F16Eq{TRANSCENDENTAL<K>});
}

template <class K>
std::vector<uint16_t> apply(const std::vector<uint16_t>& in) {
    // Runs kernel K directly over raw bits, without the node layer. The stage's input operand
    // wraps an empty view, its chunk pointer is then aimed at in's data, and inner_loop writes
    // elements 0 up to in.size() into got. Results come back as plain bit patterns for comparison.
    std::vector<uint16_t> got(in.size());
    const K k{};
    Op1Stage<f16, K> p{OperandTyped<f16>(Operand::new_input(StridedBuf::view({}, {}), static_dtype<f16>())), k};
    p.input.chunk_ptr = reinterpret_cast<const std::byte*>(in.data());
    Op1Stage<f16, K>::template inner_loop<true, true>(p, PtrMutNoalias{reinterpret_cast<std::byte*>(got.data()), 0},
                                                     0, in.size());
    return got;
}

using H = std::vector<uint16_t>;

}  // namespace

TEST(Op1F16, ArithmeticOnEveryPattern) {
    check_every_pattern<NegKernel>();
    check_every_pattern<AbsKernel>();
    check_every_pattern<SquareKernel>();
    check_every_pattern<SignKernel>();
}

TEST(Op1F16, RoundingAndSqrtOnEveryPattern) {
    check_every_pattern<FloorKernel>();
    check_every_pattern<CeilKernel>();
    check_every_pattern<RoundKernel>();
    check_every_pattern<SqrtKernel>();
}

TEST(Op1F16, TranscendentalOnEveryPattern) {
    check_every_pattern<ExpKernel>();
    check_every_pattern<LnKernel>();
    check_every_pattern<SinKernel>();
    check_every_pattern<CosKernel>();
    check_every_pattern<TanKernel>();
    check_every_pattern<AsinKernel>();
    check_every_pattern<AcosKernel>();
    check_every_pattern<AtanKernel>();
}

TEST(Op1F16, ListedPatterns) {
    // Neg flips only the sign bit, even of infinities and NaNs.
    EXPECT_EQ(apply<NegKernel>(H{0x0000, 0x8000, 0x7C00, 0x7C01, 0xFFFF}), (H{0x8000, 0x0000, 0xFC00, 0xFC01, 0x7FFF}));
    // Abs clears the sign of a NaN and sets its quiet bit.
    EXPECT_EQ(apply<AbsKernel>(H{0x8000, 0xFBFF, 0x7C01, 0xFE00, 0xFFFF}), (H{0x0000, 0x7BFF, 0x7E01, 0x7E00, 0x7FFF}));
    EXPECT_EQ(apply<SquareKernel>(
                  H{0x3E00, 0xC100, 0x5BFF, 0x5C00, 0xDC00, 0x7BFF, 0xFC00, 0x8000, 0x0001, 0x09A9, 0x7C01, 0xFE00}),
              (H{0x4080, 0x4640, 0x7BFE, 0x7C00, 0x7C00, 0x7C00, 0x7C00, 0x0000, 0x0000, 0x0001, 0x7E01, 0xFE00}));
    // Sign keeps the sign of zeros and subnormals, giving plus or minus 1, and maps every NaN to
    // 0x7E00.
    EXPECT_EQ(apply<SignKernel>(H{0x0000, 0x8000, 0x0001, 0x8001, 0xFC00, 0x7C00, 0xFE00, 0x7C01, 0xFFFF}),
              (H{0x3C00, 0xBC00, 0x3C00, 0xBC00, 0xBC00, 0x3C00, 0x7E00, 0x7E00, 0x7E00}));
    EXPECT_EQ(apply<FloorKernel>(H{0x3800, 0xB800, 0x8001, 0x0001, 0x8000, 0x4100, 0xC100, 0x63FF, 0xE3FF, 0xFC00}),
              (H{0x0000, 0xBC00, 0xBC00, 0x0000, 0x8000, 0x4000, 0xC200, 0x63FE, 0xE400, 0xFC00}));
    EXPECT_EQ(apply<CeilKernel>(H{0x3800, 0xB800, 0x0001, 0x8001, 0x4100, 0xC100, 0x63FF, 0xE3FF}),
              (H{0x3C00, 0x8000, 0x3C00, 0x8000, 0x4200, 0xC000, 0x6400, 0xE3FE}));
    EXPECT_EQ(apply<RoundKernel>(H{0x3800, 0xB800, 0x37FF, 0xB7FF, 0x3E00, 0x4100, 0xC100, 0x63FF, 0xE3FF, 0x3BFF}),
              (H{0x3C00, 0xBC00, 0x0000, 0x8000, 0x4000, 0x4200, 0xC200, 0x6400, 0xE400, 0x3C00}));
    EXPECT_EQ(apply<SqrtKernel>(
                  H{0x4000, 0x3800, 0x0001, 0x03FF, 0x7BFF, 0x7C00, 0x8000, 0xBC00, 0x8001, 0xFC00, 0x7C01, 0xFE00}),
              (H{0x3DA8, 0x39A8, 0x0C00, 0x1FFF, 0x5BFF, 0x7C00, 0x8000, 0x7E00, 0x7E00, 0x7E00, 0x7E01, 0xFE00}));
    // Floor, ceil, round and sqrt keep a NaN's sign and payload and only set its quiet bit, so the
    // already quiet 0xFFFF passes through unchanged.
    const H nans = {0x7E00, 0x7C01, 0xFFFF};
    for (const H& got : {apply<FloorKernel>(nans), apply<CeilKernel>(nans), apply<RoundKernel>(nans), apply<SqrtKernel>(nans)})
        EXPECT_EQ(got, (H{0x7E00, 0x7E01, 0xFFFF}));

    EXPECT_EQ(apply<ExpKernel>(H{0x0000, 0x8000, 0x498B, 0x498C, 0xCC40, 0xCC80}),
              (H{0x3C00, 0x3C00, 0x7BF7, 0x7C00, 0x0001, 0x0000}));
    EXPECT_EQ(apply<LnKernel>(H{0x0001, 0x3C00, 0x0000, 0x8000}), (H{0xCC29, 0x0000, 0xFC00, 0xFC00}));
    EXPECT_EQ(apply<AcosKernel>(H{0x0000, 0xBC00}), (H{0x3E48, 0x4248}));
    EXPECT_EQ(apply<AtanKernel>(H{0x7C00, 0x8000}), (H{0x3E48, 0x8000}));
    EXPECT_EQ(apply<SinKernel>(H{0x8000}), H{0x8000});
    EXPECT_EQ(apply<TanKernel>(H{0x8000}), H{0x8000});
    EXPECT_EQ(apply<AsinKernel>(H{0x8000}), H{0x8000});
    // Exp of a signalling or quiet NaN of either sign must give some quiet NaN.
    for (uint16_t r : apply<ExpKernel>(H{0x7C01, 0xFC01, 0x7E00})) EXPECT_TRUE(is_nan(r) && (r & 0x0200));
}

// Produced once with NumPy 2.4 (float16 inputs, np.square, np.sqrt, np.floor, np.ceil, np.exp,
// np.log, np.sin, np.cos, np.tan, np.arcsin, np.arccos, np.arctan; results viewed as uint16).
// NaN entries are checked only as NaN: NumPy's square roots and logarithms of negative numbers
// are negative NaNs, where Sqrt gives 0x7E00 and the others give the C library's NaN.
TEST(Op1F16, AgreesWithNumPy) {
    struct Row {
        uint16_t in;
        // One input and its twelve expected outputs, in the column order of the table header.
        std::array<uint16_t, 12> out;
    };
    // clang-format off
    const std::vector<Row> rows = {
    //   in       square  sqrt    floor   ceil    exp     log     sin     cos     tan     arcsin  arccos  arctan
        {0x0001, {0x0000, 0x0C00, 0x0000, 0x3C00, 0x3C00, 0xCC29, 0x0001, 0x3C00, 0x0001, 0x0001, 0x3E48, 0x0001}},
        {0x03FF, {0x0000, 0x1FFF, 0x0000, 0x3C00, 0x3C00, 0xC8DA, 0x03FF, 0x3C00, 0x03FF, 0x03FF, 0x3E48, 0x03FF}},
        {0x0400, {0x0000, 0x2000, 0x0000, 0x3C00, 0x3C00, 0xC8DA, 0x0400, 0x3C00, 0x0400, 0x0400, 0x3E48, 0x0400}},
        {0x3555, {0x2F1C, 0x389E, 0x0000, 0x3C00, 0x3D95, 0xBC65, 0x353C, 0x3B8F, 0x358A, 0x3570, 0x3CED, 0x3526}},
        {0x3800, {0x3400, 0x39A8, 0x0000, 0x3C00, 0x3E98, 0xB98C, 0x37AC, 0x3B05, 0x385F, 0x3830, 0x3C30, 0x376B}},
        {0x3BFF, {0x3BFE, 0x3BFF, 0x0000, 0x3C00, 0x416F, 0x9000, 0x3ABB, 0x3853, 0x3E39, 0x3E28, 0x2800, 0x3A48}},
        {0x3C00, {0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x4170, 0x0000, 0x3ABB, 0x3853, 0x3E3B, 0x3E48, 0x0000, 0x3A48}},
        {0x3C01, {0x3C02, 0x3C00, 0x3C00, 0x4000, 0x4171, 0x13FF, 0x3ABC, 0x3851, 0x3E3E, 0xFE00, 0xFE00, 0x3A49}},
        {0x3E00, {0x4080, 0x3CE6, 0x3C00, 0x4000, 0x447B, 0x367D, 0x3BFB, 0x2C87, 0x4B0D, 0xFE00, 0xFE00, 0x3BDD}},
        {0x4000, {0x4400, 0x3DA8, 0x4000, 0x4000, 0x4764, 0x398C, 0x3B46, 0xB6A9, 0xC05F, 0xFE00, 0xFE00, 0x3C6E}},
        {0x4100, {0x4640, 0x3E53, 0x4000, 0x4200, 0x4A17, 0x3B55, 0x38CA, 0xBA69, 0xB9FA, 0xFE00, 0xFE00, 0x3CC3}},
        {0x4248, {0x48EF, 0x3F17, 0x4200, 0x4400, 0x4DC8, 0x3C94, 0x13ED, 0xBC00, 0x93ED, 0xFE00, 0xFE00, 0x3D0D}},
        {0x4900, {0x5640, 0x4253, 0x4900, 0x4900, 0x7561, 0x409B, 0xB85A, 0xBAB6, 0x3930, 0xFE00, 0xFE00, 0x3DE2}},
        {0x498B, {0x57AE, 0x42A9, 0x4980, 0x4A00, 0x7BF7, 0x40D0, 0xBBF8, 0x2DC6, 0xC985, 0xFE00, 0xFE00, 0x3DEC}},
        {0x498C, {0x57B1, 0x42A9, 0x4980, 0x4A00, 0x7C00, 0x40D0, 0xBBF6, 0x2E46, 0xC914, 0xFE00, 0xFE00, 0x3DEC}},
        {0x5BFF, {0x7BFE, 0x4BFF, 0x5BF8, 0x5C00, 0x7C00, 0x458B, 0xBBE4, 0xB140, 0x4603, 0xFE00, 0xFE00, 0x3E44}},
        {0x63FF, {0x7C00, 0x4FFF, 0x63FE, 0x6400, 0x7C00, 0x46EE, 0xB8E6, 0x3A53, 0xBA33, 0xFE00, 0xFE00, 0x3E47}},
        {0x7BFF, {0x7C00, 0x5BFF, 0x7BFF, 0x7BFF, 0x7C00, 0x498C, 0x3BCE, 0xB30F, 0xC46C, 0xFE00, 0xFE00, 0x3E48}},
        {0x8001, {0x0000, 0xFE00, 0xBC00, 0x8000, 0x3C00, 0xFE00, 0x8001, 0x3C00, 0x8001, 0x8001, 0x3E48, 0x8001}},
        {0xB7FF, {0x33FE, 0xFE00, 0xBC00, 0x8000, 0x38DA, 0xFE00, 0xB7AB, 0x3B06, 0xB85E, 0xB830, 0x4030, 0xB76A}},
        {0xB800, {0x3400, 0xFE00, 0xBC00, 0x8000, 0x38DA, 0xFE00, 0xB7AC, 0x3B05, 0xB85F, 0xB830, 0x4030, 0xB76B}},
        {0xBC00, {0x3C00, 0xFE00, 0xBC00, 0xBC00, 0x35E3, 0xFE00, 0xBABB, 0x3853, 0xBE3B, 0xBE48, 0x4248, 0xBA48}},
        {0xC100, {0x4640, 0xFE00, 0xC200, 0xC000, 0x2D41, 0xFE00, 0xB8CA, 0xBA69, 0x39FA, 0xFE00, 0xFE00, 0xBCC3}},
        {0xCC00, {0x5C00, 0xFE00, 0xCC00, 0xCC00, 0x0002, 0xFE00, 0x349B, 0xBBA9, 0xB4CF, 0xFE00, 0xFE00, 0xBE09}},
        {0xE3FF, {0x7C00, 0xFE00, 0xE400, 0xE3FE, 0x0000, 0xFE00, 0x38E6, 0x3A53, 0x3A33, 0xFE00, 0xFE00, 0xBE47}},
    };
    // clang-format on
    H in;
    for (const Row& r : rows) in.push_back(r.in);
    // Each kernel runs once over the whole input column, paired with its name for failure
    // messages, in the same order as the table's columns.
    const std::array<std::pair<const char*, H>, 12> got = {{
        {"square", apply<SquareKernel>(in)}, {"sqrt", apply<SqrtKernel>(in)}, {"floor", apply<FloorKernel>(in)},
        {"ceil", apply<CeilKernel>(in)},     {"exp", apply<ExpKernel>(in)},   {"log", apply<LnKernel>(in)},
        {"sin", apply<SinKernel>(in)},       {"cos", apply<CosKernel>(in)},   {"tan", apply<TanKernel>(in)},
        {"arcsin", apply<AsinKernel>(in)},   {"arccos", apply<AcosKernel>(in)}, {"arctan", apply<AtanKernel>(in)},
    }};
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t f = 0; f < got.size(); ++f) {
            const uint16_t want = rows[i].out[f];
            const uint16_t g = got[f].second[i];
            // The NaN's sign and payload are not compared, only that the result is a NaN.
            if (is_nan(want))
                EXPECT_TRUE(is_nan(g)) << got[f].first << " of " << hex(rows[i].in);
            else
                EXPECT_EQ(g, want) << got[f].first << " of " << hex(rows[i].in) << ": got " << hex(g);
        }
}

TEST(Op1F16, NodesReadThroughEveryLayout) {
    std::vector<f16> in;
    std::vector<f16> want;
    // Every 331st pattern gives 198 inputs from 0 to 65207, a spread sample that keeps the layout
    // checks small.
    for (uint32_t h = 0; h < 65536; h += 331) {
        in.push_back(f16::from_bits(static_cast<uint16_t>(h)));
        want.push_back(f16::from_bits(reference<SqrtKernel>(static_cast<uint16_t>(h))));
    }
    check_node_reads<f16, f16>([](IntoType<f16> v) { return Sqrt<IntoType<f16>>::make(std::move(v)); }, in, want);
    // The same inputs are reused for Sign, with want cleared and rebuilt from Sign's reference.
    want.clear();
    for (f16 h : in) want.push_back(f16::from_bits(reference<SignKernel>(h.bits)));
    check_node_reads<f16, f16>([](IntoType<f16> v) { return Sign<IntoType<f16>>::make(std::move(v)); }, in, want);
}

// The select-only conversions of the loops equal the element type's on every f16 pattern and on
// f32 patterns covering every exponent with the rounding-relevant low bits varied.
TEST(Op1F16, LaneConversionsMatchTheElementType) {
    for (uint32_t h = 0; h < 65536; ++h) {
        const f16 v = f16::from_bits(static_cast<uint16_t>(h));
        // Float bits are compared, not values, so NaN payloads and the sign of zero must agree
        // too.
        ASSERT_EQ(std::bit_cast<uint32_t>(f16_lanes::widen(v)), std::bit_cast<uint32_t>(v.to_f32())) << hex(v.bits);
    }
    std::mt19937 rng(3);
    // Every upper half of an f32 pattern is paired with chosen lower halves. For normal f16
    // results the conversion drops 13 fraction bits, so 0x1000 is exactly half a step, 0x0FFF and
    // 0x1001 sit just below and above it, and 0x2000 is the lowest kept bit deciding ties to even.
    // 0x3000 combines that bit with an exact half. One random lower half per upper half adds
    // variety.
    for (uint32_t high = 0; high < 65536; ++high)
        for (uint32_t low : {0u, 1u, 0x0FFFu, 0x1000u, 0x1001u, 0x1FFFu, 0x2000u, 0x3000u, 0xEFFFu, 0xFFFFu,
                             static_cast<uint32_t>(rng()) & 0xFFFFu}) {
            const uint32_t b = (high << 16) | low;
            const f32 x = std::bit_cast<f32>(b);
            // ASSERT stops at the first mismatch instead of reporting hundreds of thousands of
            // failures.
            ASSERT_EQ(f16_lanes::narrow(x).bits, f16::from_f32(x).bits) << hex(b);
        }
}
