// Maximum, minimum, all and any kernels: canonical NaNs, signed zeros and ties, f16 order on the
// bits, integer and bool results, against a reference of the lane order written from the rules.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ops/reduction/reduction.hpp"
#include "reduction_fixture.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// Builds a 1-d source with the given gap, reduces its only dim, and returns the single result. In
// check_float_runs, gap 1 is compared against the type's contiguous lane count and gap 2 against
// 16 lanes.
template <class Node, class T>
typename Node::Out reduce_1d(const std::vector<T>& x, uint64_t gap = 1) {
    ReadContext ctx;
    auto node = Node::make(typed<T>(mem_source(x, {x.size()}, Layout{{}, gap})), U64s{0});
    EXPECT_TRUE(node.has_value());
    return read_all<typename Node::Out>(*node, ctx).at(0);
}

f32 f32b(uint32_t b) { return std::bit_cast<f32>(b); }
f64 f64b(uint64_t b) { return std::bit_cast<f64>(b); }
f16 h(uint16_t b) { return f16::from_bits(b); }

// ---- reference rules ----

template <class T>
bool is_nan(T x) {
    // For f16, clearing the sign leaves a NaN exactly when the pattern is above the infinity
    // pattern 0x7c00; for other types only NaN compares unequal to itself.
    if constexpr (std::is_same_v<T, f16>)
        return (x.bits & 0x7fff) > 0x7c00;
    else
        return x != x;
}

// The one NaN pattern each float type's reductions are expected to produce whenever a NaN meets a
// combine.
template <class T>
T canonical_nan() {
    if constexpr (std::is_same_v<T, f16>)
        return h(0x7e00);
    else if constexpr (std::is_same_v<T, f32>)
        return f32b(0x7fc00000u);
    else
        return f64b(0x7ff8000000000000ull);
}

// IEEE order of two f16 values that are not NaN, by value.
double f16_value(f16 x) { return x.to_f32(); }

// Step and merge: f32/f64 keep a when strictly better, else b; f16 takes b when strictly better.
template <class T, bool IsMax>
T combine(T a, T b) {
    // Any NaN makes the result canonical. A tie goes to a for f16, which takes b only when it is
    // strictly better, and to b, the later value, for f32 and f64; so max(+0, -0) is -0 for f32
    // but +0 for f16.
    if (is_nan(a) || is_nan(b)) return canonical_nan<T>();
    if constexpr (std::is_same_v<T, f16>) {
        const bool b_better = IsMax ? f16_value(b) > f16_value(a) : f16_value(b) < f16_value(a);
        return b_better ? b : a;
    } else {
        const bool a_better = IsMax ? a > b : a < b;
        return a_better ? a : b;
    }
}

// The lane step: f16 as combine; f32/f64 the IEEE maximum (minimum) with +0 above -0.
template <class T, bool IsMax>
T lane_step(T a, T b) {
    if constexpr (std::is_same_v<T, f16>) {
        return combine<T, IsMax>(a, b);
    } else {
        if (is_nan(a) || is_nan(b)) return canonical_nan<T>();
        // Zeros of both signs compare equal, so the sign is set by rule: a maximum is negative
        // only if both inputs are, and a minimum is negative if either is. Either order of +0 and
        // -0 gives +0 for a maximum.
        if (a == b && a == 0) {
            const bool a_neg = std::signbit(a), b_neg = std::signbit(b);
            const bool neg = IsMax ? (a_neg && b_neg) : (a_neg || b_neg);
            return neg ? -T(0) : T(0);
        }
        return IsMax ? (a > b ? a : b) : (a < b ? a : b);
    }
}

// Models n lanes. For 70 elements and n 32, m is 64: the lanes start as x[0..32), take x[32..64)
// by lane_step, then halve by combine (lane j with lane j + 16, and so on) down to lane 0, and
// x[64..70) is folded in one at a time. When x is shorter than n, m is 0 and the fold runs from
// x[0]. The halving needs a power-of-two n and x must be non-empty.
template <class T, bool IsMax>
T ref_extremum(const std::vector<T>& x, std::size_t n) {
    const std::size_t m = x.size() / n * n;
    T acc;
    std::size_t i;
    if (m > 0) {
        std::vector<T> lanes(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
        for (std::size_t g = 1; g < m / n; ++g)
            for (std::size_t j = 0; j < n; ++j) lanes[j] = lane_step<T, IsMax>(lanes[j], x[g * n + j]);
        for (std::size_t w = n; w > 1; w /= 2)
            for (std::size_t j = 0; j < w / 2; ++j) lanes[j] = combine<T, IsMax>(lanes[j], lanes[j + w / 2]);
        acc = lanes[0];
        i = m;
    } else {
        acc = x[0];
        i = 1;
    }
    for (; i < x.size(); ++i) acc = combine<T, IsMax>(acc, x[i]);
    return acc;
}

// Results are compared as raw bits because NaN never equals itself and +0 equals -0.
template <class T>
auto raw(T v) {
    if constexpr (std::is_same_v<T, f16>)
        return v.bits;
    else
        return bits_of(v);
}

// Values that exercise the rules: zeros of both signs, infinities, NaNs of any sign and payload.
// sign > 0 keeps every value >= +-0 and sign < 0 every value <= +-0, so that the zeros are the
// extreme and their signs show.
template <class T>
std::vector<T> tricky_values(std::size_t n, uint32_t seed, bool with_nan, int sign = 0) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 15);
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    std::vector<T> v;
    for (std::size_t i = 0; i < n; ++i) {
        // k 0 to 3 choose the signed zeros and infinities, k 4 a NaN when with_nan is set, and any
        // other k a rounded value in [-4, 4], so ties are frequent.
        const int k = pick(rng);
        float f = std::round(d(rng));  // small integers: many ties
        if (k == 0) f = 0.0f;
        if (k == 1) f = -0.0f;
        if (k == 2) f = INFINITY;
        if (k == 3) f = -INFINITY;
        if (sign != 0) f = sign > 0 ? std::fabs(f) : -std::fabs(f);
        // With a sign set, k 5 or more also becomes a zero whose sign follows k's parity, so zeros
        // are the extreme value in most groups and their signs decide the result.
        if (sign != 0 && k >= 5) f = k % 2 == 0 ? 0.0f : -0.0f;
        if constexpr (std::is_same_v<T, f16>) {
            // The NaN payloads change with i and include negative signs, so the canonical NaN
            // cannot come from copying an input.
            v.push_back(k == 4 && with_nan ? h(static_cast<uint16_t>(0xfc01 + i % 7)) : f16::from_f32(f));
        } else if constexpr (std::is_same_v<T, f32>) {
            v.push_back(k == 4 && with_nan ? f32b(0xff800001u + static_cast<uint32_t>(i)) : f);
        } else {
            v.push_back(k == 4 && with_nan ? f64b(0x7ff0000000000001ull + i) : static_cast<f64>(f));
        }
    }
    return v;
}

template <class T>
void check_float_runs(std::size_t n_contiguous) {
    // The lengths sit around multiples of 16, 32 and 64 so that the lane groups, the tree and the
    // sequential tail are all covered for each lane count. The four modes are plain values, values
    // with NaNs, values of one sign (non-negative) and values of the other sign (non-positive).
    for (std::size_t len : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 500, 3000}) {
        for (int mode = 0; mode < 4; ++mode) {
            const bool with_nan = mode == 1;
            const int sign = mode == 2 ? 1 : mode == 3 ? -1 : 0;
            const std::vector<T> x = tricky_values<T>(len, static_cast<uint32_t>(len * 4 + mode), with_nan, sign);
            for (uint64_t gap : {1, 2}) {
                SCOPED_TRACE(::testing::Message() << "len " << len << " gap " << gap << " mode " << mode);
                const std::size_t n = gap == 1 ? n_contiguous : 16;
                EXPECT_EQ(raw(reduce_1d<Max<T>>(x, gap)), raw(ref_extremum<T, true>(x, n)));
                EXPECT_EQ(raw(reduce_1d<Min<T>>(x, gap)), raw(ref_extremum<T, false>(x, n)));
            }
        }
    }
}

}  // namespace

TEST(ReductionExtrema, FloatRunsFollowTheRulesToTheBit) {
    // The contiguous lane counts tested are 32 for f32, 16 for f64 and 64 for f16.
    check_float_runs<f32>(32);
    check_float_runs<f64>(16);
    check_float_runs<f16>(64);
}

TEST(ReductionExtrema, AnyNanGivesTheCanonicalNan) {
    EXPECT_EQ(bits_of(reduce_1d<Max<f32>>(std::vector<f32>{1.0f, f32b(0x7f812345u), 3.0f})), 0x7fc00000u);
    EXPECT_EQ(bits_of(reduce_1d<Max<f32>>(std::vector<f32>{f32b(0xffc00001u), 2.0f})), 0x7fc00000u);
    EXPECT_EQ(bits_of(reduce_1d<Min<f64>>(std::vector<f64>{-INFINITY, NAN})), 0x7ff8000000000000ull);
    // One NaN anywhere in the data, here a negative f16 NaN, turns the result into the canonical
    // NaN.
    EXPECT_EQ(reduce_1d<Max<f16>>(std::vector<f16>{h(0x3c00), h(0xfd01)}).bits, 0x7e00);
    // One NaN in a later group of the lanes, against infinities, in both layouts.
    for (std::size_t at : {std::size_t{0}, std::size_t{100}, std::size_t{255}}) {
        // Placing the NaN at index 0, 100 or 255 puts it in the first group of lanes, in a later
        // one, or in the last element.
        std::vector<f32> x32(256, INFINITY);
        std::vector<f64> x64(256, -INFINITY);
        std::vector<f16> x16(256, h(0x7c00));
        x32[at] = f32b(0xff800001u);  // a negative signalling NaN
        x64[at] = f64b(0xfff0000000000123ull);
        x16[at] = h(0xfc01);
        for (uint64_t gap : {1, 2}) {
            EXPECT_EQ(bits_of(reduce_1d<Max<f32>>(x32, gap)), 0x7fc00000u);
            EXPECT_EQ(bits_of(reduce_1d<Min<f32>>(x32, gap)), 0x7fc00000u);
            EXPECT_EQ(bits_of(reduce_1d<Max<f64>>(x64, gap)), 0x7ff8000000000000ull);
            EXPECT_EQ(bits_of(reduce_1d<Min<f64>>(x64, gap)), 0x7ff8000000000000ull);
            EXPECT_EQ(reduce_1d<Max<f16>>(x16, gap).bits, 0x7e00);
            EXPECT_EQ(reduce_1d<Min<f16>>(x16, gap).bits, 0x7e00);
        }
    }
    // A single element is kept as it is, payload and sign included.
    EXPECT_EQ(bits_of(reduce_1d<Max<f32>>(std::vector<f32>{f32b(0xffc12345u)})), 0xffc12345u);
    EXPECT_EQ(bits_of(reduce_1d<Min<f64>>(std::vector<f64>{-0.0})), bits_of(-0.0));
}

TEST(ReductionExtrema, SignedZerosAndTies) {
    struct Case {
        std::vector<uint32_t> f32_bits;  // elements, as f32 bits
        uint64_t gap;
        bool is_max;
        uint32_t f32_result;
        uint16_t f16_result;
    };
    const uint32_t P = 0x00000000u, N = 0x80000000u, M1 = 0xbf800000u, ONE = 0x3f800000u;
    // Builds len copies of fill with the listed indices overwritten, so only the chosen pair of
    // zeros can be the extreme.
    auto run = [](std::size_t len, uint32_t fill, std::vector<std::pair<std::size_t, uint32_t>> at) {
        std::vector<uint32_t> v(len, fill);
        for (auto [i, b] : at) v[i] = b;
        return v;
    };
    // For the first case, combine(+0, -0) for a maximum gives -0 for f32, the later value on a
    // tie, and +0 for f16, the earlier one.
    const std::vector<Case> cases = {
        // Sequential (shorter than the lanes): a tie gives the later zero for f32, the earlier for f16.
        {{P, N}, 1, true, N, 0x0000},
        {{P, N}, 1, false, N, 0x0000},
        // Strided lanes of 16: elements 0 and 8 meet in the first merge of the tree.
        {run(16, M1, {{0, P}, {8, N}}), 2, true, N, 0x0000},
        {run(16, M1, {{0, N}, {8, P}}), 2, true, P, 0x8000},
        {run(16, ONE, {{0, N}, {8, P}}), 2, false, P, 0x8000},
        // Elements 0 and 16 meet in a lane step: f32 takes +0 for a maximum in either order.
        {run(32, M1, {{0, P}, {16, N}}), 2, true, P, 0x0000},
        {run(32, M1, {{0, N}, {16, P}}), 2, true, P, 0x8000},
        {run(32, ONE, {{0, P}, {16, N}}), 2, false, N, 0x0000},
        // Contiguous lanes (32 for f32, 64 for f16): elements 0 and 64 share lane 0 in both.
        {run(128, M1, {{0, P}, {64, N}}), 1, true, P, 0x0000},
        {run(128, M1, {{0, N}, {64, P}}), 1, true, P, 0x8000},
        {run(128, ONE, {{0, P}, {64, N}}), 1, false, N, 0x0000},
        {run(128, ONE, {{0, N}, {64, P}}), 1, false, N, 0x8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "len " << c.f32_bits.size() << " max " << c.is_max);
        std::vector<f32> x32;
        std::vector<f16> x16;
        for (uint32_t b : c.f32_bits) {
            x32.push_back(f32b(b));
            x16.push_back(f16::from_f32(f32b(b)));
        }
        const f32 r32 = c.is_max ? reduce_1d<Max<f32>>(x32, c.gap) : reduce_1d<Min<f32>>(x32, c.gap);
        const f16 r16 = c.is_max ? reduce_1d<Max<f16>>(x16, c.gap) : reduce_1d<Min<f16>>(x16, c.gap);
        EXPECT_EQ(bits_of(r32), c.f32_result);
        EXPECT_EQ(r16.bits, c.f16_result);
    }
    // f16 compares by value: -2 < 1, -2 < -1.
    EXPECT_EQ(reduce_1d<Max<f16>>(std::vector<f16>{h(0xc000), h(0x3c00)}).bits, 0x3c00);
    EXPECT_EQ(reduce_1d<Min<f16>>(std::vector<f16>{h(0xbc00), h(0xc000)}).bits, 0xc000);
    EXPECT_EQ(reduce_1d<Max<f16>>(std::vector<f16>(70, h(0xfc00))).bits, 0xfc00);
    // The minimum must be the negative value 0x8001 even though +inf is the first element, so a
    // maximum-bits start is not taken as the answer.
    EXPECT_EQ(reduce_1d<Min<f16>>(std::vector<f16>{h(0x7c00), h(0x0001), h(0x8001)}).bits, 0x8001);
}

// Reducing dim 0 of a (rows, cols) array: each row is one run over adjacent states, and a state
// takes row r by the step, row after row (a tie keeps the later element for f32/f64).
template <class T>
void check_multi_state_runs() {
    for (std::size_t cols : {1, 3, 4, 7, 8, 33}) {
        for (int mode = 0; mode < 4; ++mode) {
            const std::size_t rows = 9;
            const int sign = mode == 2 ? 1 : mode == 3 ? -1 : 0;
            const std::vector<T> x = tricky_values<T>(rows * cols, static_cast<uint32_t>(cols * 4 + mode), mode == 1, sign);
            for (bool is_max : {true, false}) {
                SCOPED_TRACE(::testing::Message() << "cols " << cols << " mode " << mode << " max " << is_max);
                ReadContext ctx;
                auto src = mem_source(x, {rows, cols});
                std::vector<T> got;
                if (is_max)
                    got = read_all<T>(*Max<T>::make(typed<T>(src), U64s{0}), ctx);
                else
                    got = read_all<T>(*Min<T>::make(typed<T>(src), U64s{0}), ctx);
                // The reference steps each column's state through rows 0..8 in order with combine,
                // so f32 and f64 ties keep the later row, as the driver must do.
                for (std::size_t c = 0; c < cols; ++c) {
                    T want = x[c];
                    for (std::size_t r = 1; r < rows; ++r)
                        want = is_max ? combine<T, true>(want, x[r * cols + c]) : combine<T, false>(want, x[r * cols + c]);
                    EXPECT_EQ(raw(got.at(c)), raw(want)) << "col " << c;
                }
            }
        }
    }
}

TEST(ReductionExtrema, MultiStateRunsStepEveryStateInOrder) {
    check_multi_state_runs<f32>();
    check_multi_state_runs<f64>();
    check_multi_state_runs<f16>();
}

TEST(ReductionExtrema, IntegersCompareBySignedness) {
    // int8 compares signed and uint8 unsigned: 255 is the largest uint8, and with gap 2 the byte
    // 0x80 is 128 as uint8 and so beats 0x7f.
    EXPECT_EQ(reduce_1d<Max<int8_t>>(std::vector<int8_t>{-1, 1}), 1);
    EXPECT_EQ(reduce_1d<Max<uint8_t>>(std::vector<uint8_t>{255, 1}), 255);
    EXPECT_EQ(reduce_1d<Min<int64_t>>(std::vector<int64_t>{INT64_MIN, 0}), INT64_MIN);
    std::vector<int8_t> i8(16, 0);
    i8[0] = -128;
    i8[1] = 127;
    EXPECT_EQ(reduce_1d<Max<int8_t>>(i8, 2), 127);
    std::vector<uint8_t> u8(16, 0);
    u8[0] = 0x80;
    u8[1] = 0x7f;
    EXPECT_EQ(reduce_1d<Max<uint8_t>>(u8, 2), 0x80);
    std::vector<uint64_t> u64(16, 5);
    u64[3] = uint64_t{1} << 63;
    // 1 << 63 is a large unsigned value, not a negative one, so the minimum stays 5.
    EXPECT_EQ(reduce_1d<Min<uint64_t>>(u64, 2), 5u);

    // Random data over 2-d layouts and dims: the plain loop's result.
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> d(-32768, 32767);
    const U64s shape = {13, 150};
    std::vector<int16_t> x(13 * 150);
    for (int16_t& v : x) v = static_cast<int16_t>(d(rng));
    ReadContext ctx;
    for (const Layout& layout : {Layout{}, Layout{{1, 0}, 1}, Layout{{}, 3}}) {
        ArrayStorageAny src = mem_source(x, shape, layout, ReadShape{{4, 64}});
        const std::vector<int16_t> row_max = read_all<int16_t>(*Max<int16_t>::make(typed<int16_t>(src), U64s{1}), ctx);
        const std::vector<int16_t> col_min = read_all<int16_t>(*Min<int16_t>::make(typed<int16_t>(src), U64s{0}), ctx);
        for (std::size_t r = 0; r < 13; ++r)
            EXPECT_EQ(row_max[r], *std::max_element(x.begin() + r * 150, x.begin() + (r + 1) * 150));
        for (std::size_t c = 0; c < 150; ++c) {
            int16_t m = x[c];
            for (std::size_t r = 1; r < 13; ++r) m = std::min(m, x[r * 150 + c]);
            EXPECT_EQ(col_min[c], m);
        }
    }
}

TEST(ReductionExtrema, BoolMaxIsAnyAndMinIsAll) {
    std::mt19937 rng(4);
    const U64s shape = {9, 300};
    for (int density : {0, 1, 50, 299, 300}) {
        std::vector<Bool> x(9 * 300);
        for (std::size_t i = 0; i < x.size(); ++i) {
            // density out of 300 sets the chance that an element is true; 0 and 300 give all-false
            // and all-true data. True elements get a random non-zero byte.
            const bool set = static_cast<int>(rng() % 300) < density;
            x[i] = Bool{static_cast<uint8_t>(set ? 1 + rng() % 255 : 0)};  // any non-zero byte is true
        }
        ReadContext ctx;
        for (const Layout& layout : {Layout{}, Layout{{1, 0}, 1}, Layout{{}, 2}}) {
            ArrayStorageAny src = mem_source(x, shape, layout, ReadShape{{3, 200}});
            for (const U64s& dims : {U64s{0}, U64s{1}, U64s{0, 1}}) {
                const auto any = read_all<uint8_t>(*Any<Bool>::make(typed<Bool>(src), dims), ctx);
                const auto all = read_all<uint8_t>(*All<Bool>::make(typed<Bool>(src), dims), ctx);
                // Max over bools must equal Any and Min must equal All, for every layout and every
                // set of reduced dims.
                EXPECT_EQ(read_all<uint8_t>(*Max<Bool>::make(typed<Bool>(src), dims), ctx), any);
                EXPECT_EQ(read_all<uint8_t>(*Min<Bool>::make(typed<Bool>(src), dims), ctx), all);
                // Against a plain loop over the truth values.
                const std::vector<bool> reduced = {dims[0] == 0 || dims.size() == 2, dims.back() == 1};
                std::vector<uint8_t> want_any, want_all;
                const std::size_t rows = reduced[0] ? 1 : 9, cols = reduced[1] ? 1 : 300;
                for (std::size_t r = 0; r < rows; ++r)
                    for (std::size_t c = 0; c < cols; ++c) {
                        bool a = false, l = true;
                        for (std::size_t i = 0; i < 9; ++i)
                            for (std::size_t j = 0; j < 300; ++j) {
                                if ((!reduced[0] && i != r) || (!reduced[1] && j != c)) continue;
                                const bool v = x[i * 300 + j].byte != 0;
                                a = a || v;
                                l = l && v;
                            }
                        want_any.push_back(a);
                        want_all.push_back(l);
                    }
                // The expected values are pushed as 0 or 1 while true inputs use bytes up to 255,
                // so Any and All must return 0 or 1.
                EXPECT_EQ(any, want_any);
                EXPECT_EQ(all, want_all);
            }
        }
    }
    std::vector<Bool> first_false(256, Bool{1});
    first_false[0] = Bool{0};
    // A single false at index 0 among 256 trues must make All false, and a lone true at the last
    // of 32 elements, read with gap 2, must make Any true.
    EXPECT_EQ(reduce_1d<All<Bool>>(first_false).byte, 0);
    std::vector<Bool> last_true(32, Bool{0});
    last_true[31] = Bool{1};
    EXPECT_EQ(reduce_1d<Any<Bool>>(last_true, 2).byte, 1);
}
