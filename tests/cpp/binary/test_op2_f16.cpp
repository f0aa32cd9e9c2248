// f16 Add, Sub, Mul and Div: both operands widened to f32, one f32 operation, rounded back to
// nearest-even.  NumPy's float16 arithmetic gives the same bits for non-NaN results.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "op2_fixture.hpp"

using namespace vek;
using namespace vek::test;

namespace {

constexpr std::size_t N = 301;

f16 h(uint16_t bits) { return f16::from_bits(bits); }

std::vector<f16> hs(std::initializer_list<uint16_t> bits) {
    std::vector<f16> v;
    for (uint16_t b : bits) v.push_back(h(b));
    return v;
}
std::vector<uint16_t> bits_of(const std::vector<f16>& v) {
    std::vector<uint16_t> b;
    for (f16 x : v) b.push_back(x.bits);
    return b;
}
bool is_nan(f16 x) { return (x.bits & 0x7C00u) == 0x7C00u && (x.bits & 0x03FFu) != 0; }

// The f16 nearest to d (ties to even), found from d's exponent and nearbyint rather than by
// bit manipulation of an f32.  d must not be a NaN.
uint16_t round_to_f16(f64 d) {
    const uint16_t sign = std::signbit(d) ? 0x8000u : 0u;
    const f64 a = std::fabs(d);
    if (a >= 65520.0) return sign | 0x7C00u;
    if (a == 0.0) return sign;
    int e = 0;
    std::frexp(a, &e);                     // a = m * 2^e, m in [0.5, 1)
    const int quantum = std::max(e - 1, -14) - 10;
    const f64 k = std::nearbyint(std::ldexp(a, -quantum));
    const f64 rounded = std::ldexp(k, quantum);  // exactly representable in f16
    return static_cast<uint16_t>(sign | f16::from_f32(static_cast<f32>(rounded)).bits);
}

// The f16 operands' exact values in f64; +, - and * are exact there, / is correctly rounded
// (53 >= 2 * 11 + 2), so one more rounding gives the correctly rounded f16 result.
f16 ref(char op, f16 a, f16 b) {
    const f64 x = a.to_f32(), y = b.to_f32();
    const f64 r = op == '+' ? x + y : op == '-' ? x - y : op == '*' ? x * y : x / y;
    if (std::isnan(r)) return h(0x7E00);
    return h(round_to_f16(r));
}

bool same_or_both_nan(const f16& x, const f16& y) { return x.bits == y.bits || (is_nan(x) && is_nan(y)); }

template <class K>
void check_kernel(char op, const std::vector<f16>& a, const std::vector<f16>& b) {
    SCOPED_TRACE(op);
    check_all_variants<K, f16, f16>(a, b, [op](f16 x, f16 y) { return ref(op, x, y); }, &same_or_both_nan);
}

}  // namespace

TEST(Op2F16, NumPyTable) {
    // a, b, then a + b, a - b, a * b, a / b as produced once with NumPy float16 arrays.
    const uint16_t table[][6] = {
    {0x3C00, 0x4C00, 0x4C40, 0xCB80, 0x4C00, 0x2C00},
    {0x4000, 0xBC00, 0x3C00, 0x4200, 0xC000, 0xC000},
    {0x7BFF, 0xC8F5, 0x7BFF, 0x7BFF, 0xFC00, 0xEE74},
    {0x4C00, 0x3C00, 0x4C40, 0x4B80, 0x4C00, 0x4C00},
    {0x4B80, 0x03FF, 0x4B80, 0x4B80, 0x137E, 0x7C00},
    {0x0001, 0xFC00, 0xFC00, 0x7C00, 0xFC00, 0x8000},
    {0x0003, 0x6400, 0x6400, 0xE400, 0x0A00, 0x0000},
    {0x03FF, 0x4B80, 0x4B80, 0xCB80, 0x137E, 0x0044},
    {0x0400, 0x8000, 0x0400, 0x0400, 0x8000, 0xFC00},
    {0x3555, 0x1234, 0x3558, 0x3552, 0x0C22, 0x5EE0},
    {0xBC00, 0x4000, 0x3C00, 0xC200, 0xC000, 0xB800},
    {0x8000, 0x0400, 0x0400, 0x8400, 0x8000, 0x8000},
    {0x0000, 0x5640, 0x5640, 0xD640, 0x0000, 0x0000},
    {0x7C00, 0x0200, 0x7C00, 0x7C00, 0x7C00, 0x7C00},
    {0xFC00, 0x0001, 0xFC00, 0xFC00, 0xFC00, 0xFC00},
    {0x5640, 0x0000, 0x5640, 0x5640, 0x0000, 0x7C00},
    {0x2E66, 0x8A3B, 0x2E63, 0x2E69, 0x813F, 0xE01C},
    {0xC8F5, 0x7BFF, 0x7BFF, 0xFBFF, 0xFC00, 0x88F6},
    {0x1234, 0x3555, 0x3558, 0xB552, 0x0C22, 0x18A7},
    {0x8A3B, 0x2E66, 0x2E63, 0xAE69, 0x813F, 0x97CA},
    {0x3800, 0x7800, 0x7800, 0xF800, 0x7400, 0x0100},
    {0x6400, 0x0003, 0x6400, 0x6400, 0x0A00, 0x7C00},
    {0x0200, 0x7C00, 0x7C00, 0xFC00, 0x7C00, 0x0000},
    {0x7800, 0x3800, 0x7800, 0x7800, 0x7400, 0x7C00},
    {0xD32D, 0x82CF, 0xD32D, 0xD32D, 0x190A, 0x7C00},
    {0xBA23, 0x4E26, 0x4DF5, 0xCE57, 0xCCB7, 0xA7FC},
    {0x7976, 0x2276, 0x7976, 0x7976, 0x6069, 0x7C00},
    {0x46D3, 0x1040, 0x46D3, 0x46D3, 0x1B40, 0x726C},
    {0x0020, 0x9273, 0x926F, 0x1277, 0x8000, 0x98F6},
    {0x97AE, 0x5D08, 0x5D08, 0xDD08, 0xB8D4, 0x8062},
    {0x22FF, 0xA0A4, 0x1CB6, 0x25D2, 0x880F, 0xBE08},
    {0x9609, 0xE2E9, 0xE2E9, 0x62E9, 0x3D37, 0x001C},
    {0x0E59, 0x4DE0, 0x4DE0, 0xCDE0, 0x20A9, 0x0115},
    {0xD291, 0x5233, 0xC1E0, 0xD662, 0xE917, 0xBC3D},
    {0xF6ED, 0x7009, 0xF4E8, 0xF879, 0xFC00, 0xC2DE},
    {0xACD4, 0x172D, 0xACB7, 0xACF1, 0x8855, 0xD162},
    {0xAE5D, 0x8F28, 0xAE64, 0xAE56, 0x02D9, 0x5B1D},
    {0x2A4A, 0xC383, 0xC36A, 0x439C, 0xB1E8, 0xA2B3},
    {0xED9B, 0x2600, 0xED9B, 0xED9B, 0xD834, 0xFC00},
    {0xE07D, 0x5F99, 0xD584, 0xE425, 0xFC00, 0xBCBA},
    };
    std::vector<f16> a, b;
    for (const auto& row : table) a.push_back(h(row[0])), b.push_back(h(row[1]));
    const std::vector<f16> sums = eval_node<Add<f16>>(a, b), diffs = eval_node<Sub<f16>>(a, b),
                           prods = eval_node<Mul<f16>>(a, b), quots = eval_node<Div<f16>>(a, b);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(sums[i].bits, table[i][2]) << i;
        EXPECT_EQ(diffs[i].bits, table[i][3]) << i;
        EXPECT_EQ(prods[i].bits, table[i][4]) << i;
        EXPECT_EQ(quots[i].bits, table[i][5]) << i;
    }
}

TEST(Op2F16, EdgeCases) {
    EXPECT_EQ(bits_of(eval_node<Add<f16>>(hs({0x7BFF, 0x7BFF, 0x7BFF, 0x8000, 0x8000, 0x0001}),
                                          hs({0x7BFF, 0x4C00, 0x4B80, 0x8000, 0x0000, 0x0001}))),
              (std::vector<uint16_t>{0x7C00, 0x7C00, 0x7BFF, 0x8000, 0x0000, 0x0002}));
    // 1 / 0, -1 / 0, 1 / -0
    EXPECT_EQ(bits_of(eval_node<Div<f16>>(hs({0x3C00, 0xBC00, 0x3C00}), hs({0x0000, 0x0000, 0x8000}))),
              (std::vector<uint16_t>{0x7C00, 0xFC00, 0xFC00}));
    // 0x0001 * 0.5 and 0x0003 * 0.5 are ties, to even.
    EXPECT_EQ(bits_of(eval_node<Mul<f16>>(hs({0x0001, 0x0003}), hs({0x3800, 0x3800}))),
              (std::vector<uint16_t>{0x0000, 0x0002}));
    // x - x is +0 for finite x.
    EXPECT_EQ(bits_of(eval_node<Sub<f16>>(hs({0x5640, 0xC8F5, 0x0003}), hs({0x5640, 0xC8F5, 0x0003}))),
              (std::vector<uint16_t>{0x0000, 0x0000, 0x0000}));
}

TEST(Op2F16, NaNs) {
    // One NaN operand: its sign and payload, quieted.
    EXPECT_EQ(bits_of(eval_node<Add<f16>>(hs({0x7C01, 0x3C00, 0xFD55}), hs({0x3C00, 0x7C01, 0x4000}))),
              (std::vector<uint16_t>{0x7E01, 0x7E01, 0xFF55}));
    // Invalid operations: a quiet NaN.
    const auto check_quiet = [](const std::vector<f16>& v) {
        for (f16 x : v) EXPECT_TRUE(is_nan(x) && (x.bits & 0x0200u) != 0) << std::hex << x.bits;
    };
    check_quiet(eval_node<Div<f16>>(hs({0x0000, 0x7C00}), hs({0x0000, 0x7C00})));
    check_quiet(eval_node<Sub<f16>>(hs({0x7C00}), hs({0x7C00})));
    check_quiet(eval_node<Mul<f16>>(hs({0x0000}), hs({0xFC00})));
}

TEST(Op2F16, EveryVariantIsCorrectlyRounded) {
    std::mt19937_64 rng(41);
    for (int round = 0; round < 8; ++round) {
        std::vector<f16> a(N), b(N);
        for (std::size_t i = 0; i < N; ++i) {
            a[i] = h(static_cast<uint16_t>(rng()));
            // Every third divisor near a's magnitude, so that sums cancel and quotients are near 1.
            b[i] = (i % 3 == 0) ? h(static_cast<uint16_t>(a[i].bits ^ (rng() & 0x80FF))) : h(static_cast<uint16_t>(rng()));
        }
        check_kernel<AddKernel>('+', a, b);
        check_kernel<SubKernel>('-', a, b);
        check_kernel<MulKernel>('*', a, b);
        check_kernel<DivKernel>('/', a, b);
    }
    // A constant operand at stride 0.
    std::vector<f16> a(N);
    for (std::size_t i = 0; i < N; ++i) a[i] = h(static_cast<uint16_t>(rng()));
    check_kernel<MulKernel>('*', a, std::vector<f16>(N, h(0x3555)));
    check_kernel<DivKernel>('/', a, std::vector<f16>(N, h(0x0003)));
}
