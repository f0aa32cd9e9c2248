// Sum, product and mean kernels: bit-exact float results against a reference that follows the
// fold order (lanes, halving tree, split above 2048, tail, block merges), integer wrapping, and
// the mean's finalisation (an f16 mean sums in f32).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "ops/reduction/reduction.hpp"
#include "ops/reduction/sum_ops.hpp"
#include "reduction_fixture.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using C64 = Complex<f32>;
using C128 = Complex<f64>;

// ---- the reference fold order ----

template <class S, class X>
struct RefKernel {
    std::function<S(X)> init;
    std::function<S(S, X)> fold;  // also the lane step
    std::function<S(S, S)> merge;
    bool split;
};

template <class S, class X>
S ref_lanes(const RefKernel<S, X>& k, const std::vector<X>& x, std::size_t start, std::size_t len, std::size_t n) {
    std::vector<S> lanes;
    for (std::size_t j = 0; j < n; ++j) lanes.push_back(k.init(x[start + j]));
    for (std::size_t g = 1; g < len / n; ++g)
        for (std::size_t j = 0; j < n; ++j) lanes[j] = k.fold(lanes[j], x[start + g * n + j]);
    for (std::size_t w = n; w > 1; w /= 2)
        for (std::size_t i = 0; i < w / 2; ++i) lanes[i] = k.merge(lanes[i], lanes[i + w / 2]);
    return lanes[0];
}

template <class S, class X>
S ref_pairwise(const RefKernel<S, X>& k, const std::vector<X>& x, std::size_t start, std::size_t len, std::size_t n) {
    if (k.split && len > 2048) {
        const std::size_t h = len / (2 * n) * n;
        const S left = ref_pairwise(k, x, start, h, n);
        return k.merge(left, ref_pairwise(k, x, start + h, len - h, n));
    }
    return ref_lanes(k, x, start, len, n);
}

// One run folded into a fresh state.
template <class S, class X>
S ref_run(const RefKernel<S, X>& k, const std::vector<X>& x, std::size_t n) {
    const std::size_t m = x.size() / n * n;
    S acc = m > 0 ? ref_pairwise(k, x, 0, m, n) : k.init(x[0]);
    for (std::size_t i = m > 0 ? m : 1; i < x.size(); ++i) acc = k.fold(acc, x[i]);
    return acc;
}

f16 h16(float v) { return f16::from_f32(v); }
f16 add16(f16 a, f16 b) { return h16(a.to_f32() + b.to_f32()); }
f16 mul16(f16 a, f16 b) { return h16(a.to_f32() * b.to_f32()); }

template <class F>
Complex<F> cadd(Complex<F> a, Complex<F> b) {
    return {a.real() + b.real(), a.imag() + b.imag()};
}
template <class F>
Complex<F> cmul(Complex<F> a, Complex<F> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

template <class T>
RefKernel<T, T> ref_sum() {
    if constexpr (std::is_same_v<T, f16>)
        return {[](f16 x) { return add16(f16::from_bits(0x8000), x); }, add16, add16, true};
    else if constexpr (std::is_same_v<T, C64> || std::is_same_v<T, C128>)
        return {[](T x) { return T(x.real(), 0.0f + x.imag()); }, cadd<typename T::value_type>,
                cadd<typename T::value_type>, true};
    else
        return {[](T x) { return x; }, [](T a, T b) { return a + b; }, [](T a, T b) { return a + b; }, true};
}

template <class T>
RefKernel<T, T> ref_product() {
    if constexpr (std::is_same_v<T, f16>)
        return {[](f16 x) { return mul16(f16::from_bits(0x3c00), x); }, mul16, mul16, false};
    else if constexpr (std::is_same_v<T, C64> || std::is_same_v<T, C128>)
        return {[](T x) { return cmul(T(1, 0), x); }, cmul<typename T::value_type>, cmul<typename T::value_type>, false};
    else
        return {[](T x) { return x; }, [](T a, T b) { return a * b; }, [](T a, T b) { return a * b; }, false};
}

template <class T>
auto raw(T v) {
    if constexpr (std::is_same_v<T, f16>)
        return v.bits;
    else if constexpr (std::is_same_v<T, C64> || std::is_same_v<T, C128>)
        return std::pair(bits_of(v.real()), bits_of(v.imag()));
    else
        return bits_of(v);
}

template <class T>
std::vector<T> random_floats(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-8, 8);
    std::vector<T> v;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::ldexp(mant(rng), expo(rng));
        if constexpr (std::is_same_v<T, f16>)
            v.push_back(h16(static_cast<float>(a)));
        else if constexpr (std::is_same_v<T, C64>)
            v.emplace_back(static_cast<float>(a), static_cast<float>(std::ldexp(mant(rng), expo(rng))));
        else if constexpr (std::is_same_v<T, C128>)
            v.emplace_back(a, std::ldexp(mant(rng), expo(rng)));
        else
            v.push_back(static_cast<T>(a));
    }
    return v;
}

double to_double(f16 v) { return v.to_f32(); }
double to_double(f32 v) { return v; }
double to_double(f64 v) { return v; }

const std::vector<std::size_t> RUN_LENGTHS = {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 2048, 2049, 2064, 2080, 4096, 5001, 40000};

// Reduces a 1-d array in one block, contiguous (gap 1) or strided (gap 2).
template <class Node, class T>
auto reduce_1d(const std::vector<T>& x, uint64_t gap) {
    ReadContext ctx;
    auto node = Node::make(typed<T>(mem_source(x, {x.size()}, Layout{{}, gap})), U64s{0});
    EXPECT_TRUE(node.has_value());
    return read_all<typename Node::Out>(*node, ctx).at(0);
}

template <class T>
void check_sum_runs(std::size_t n_contiguous) {
    for (std::size_t len : RUN_LENGTHS) {
        const std::vector<T> x = random_floats<T>(len, static_cast<uint32_t>(len));
        for (uint64_t gap : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "len " << len << " gap " << gap);
            const T got = reduce_1d<Sum<T>>(x, gap);
            const T want = ref_run(ref_sum<T>(), x, gap == 1 ? n_contiguous : 16);
            EXPECT_EQ(raw(got), raw(want));
            if constexpr (!std::is_same_v<T, C64> && !std::is_same_v<T, C128>) {
                double exact = 0, mag = 0;
                for (T v : x) {
                    exact += to_double(v);
                    mag += std::abs(to_double(v));
                }
                const double eps = std::is_same_v<T, f16> ? 1e-3 : std::is_same_v<T, f32> ? 1e-6 : 1e-15;
                EXPECT_NEAR(to_double(got), exact, 8 * eps * mag * std::max(1.0, std::log2(double(len))) + 1e-300);
            }
        }
    }
}

}  // namespace

TEST(ReductionSum, FloatRunsFollowTheLaneOrderToTheBit) {
    check_sum_runs<f32>(32);
    check_sum_runs<f64>(16);
    check_sum_runs<f16>(64);
    check_sum_runs<C64>(16);
    check_sum_runs<C128>(8);
}

TEST(ReductionSum, LanesAreCombinedByHalving) {
    // Strided lanes 0..15: 1e8 in lane 0 meets -1e8 from lane 8 first, so the ones survive.
    std::vector<f32> x(16, 1.0f);
    x[0] = 1e8f;
    x[8] = -1e8f;
    EXPECT_EQ(reduce_1d<Sum<f32>>(x, 2), 14.0f);
    f32 seq = x[0];
    for (std::size_t i = 1; i < x.size(); ++i) seq += x[i];
    EXPECT_EQ(seq, 7.0f);

    // Contiguous f64, 16 lanes.  A run of 2048 is one lane pass: 1e17 and -1e17 (both lane 0)
    // cancel before 3 arrives in the same lane.
    std::vector<f64> y(2048, 0.0);
    y[0] = 1e17;
    y[1024] = -1e17;
    y[2032] = 3.0;
    EXPECT_EQ(reduce_1d<Sum<f64>>(y, 1), 3.0);
    // A run of 2064 is two lane passes, over 1024 and 1040 elements: lane 15 of the right pass
    // absorbs 3 into -1e17 before the halves meet.
    std::vector<f64> z(2064, 0.0);
    z[1023] = 1e17;
    z[1039] = -1e17;
    z[1055] = 3.0;
    EXPECT_EQ(reduce_1d<Sum<f64>>(z, 1), 0.0);
}

TEST(ReductionSum, BlocksMergeIntoTheStateInOrder) {
    // (5, 300) f32 reduced over dim 1 in blocks of 70 columns: each row is the merge of its runs.
    const U64s shape = {5, 300};
    const std::vector<f32> x = random_floats<f32>(1500, 11);
    ReadContext ctx;
    auto rows = Sum<f32>::make(typed<f32>(mem_source(x, shape, {}, ReadShape{{5, 70}})), U64s{1});
    const std::vector<f32> got = read_all<f32>(*rows, ctx);
    for (std::size_t r = 0; r < 5; ++r) {
        f32 acc = 0;
        for (std::size_t c0 = 0; c0 < 300; c0 += 70) {
            const std::vector<f32> run(x.begin() + r * 300 + c0, x.begin() + r * 300 + std::min<std::size_t>(c0 + 70, 300));
            const f32 part = ref_run(ref_sum<f32>(), run, 32);
            acc = c0 == 0 ? part : acc + part;
        }
        EXPECT_EQ(bits_of(got[r]), bits_of(acc)) << r;
    }

    // Over dim 0 every column is folded element by element, whatever the blocks.
    auto cols = Sum<f32>::make(typed<f32>(mem_source(x, shape, {}, ReadShape{{2, 300}})), U64s{0});
    const std::vector<f32> col_sums = read_all<f32>(*cols, ctx);
    for (std::size_t c = 0; c < 300; ++c) {
        f32 acc = x[c];
        for (std::size_t r = 1; r < 5; ++r) acc += x[r * 300 + c];
        EXPECT_EQ(bits_of(col_sums[c]), bits_of(acc)) << c;
    }

    // Over both dims of a dense array: one run of 1500.
    auto all = Sum<f32>::make(typed<f32>(mem_source(x, shape)), U64s{0, 1});
    EXPECT_EQ(bits_of(read_all<f32>(*all, ctx)[0]), bits_of(ref_run(ref_sum<f32>(), x, 32)));
}

TEST(ReductionSum, ProductsFollowTheLaneOrderWithoutSplitting) {
    for (std::size_t len : {std::size_t{1}, std::size_t{33}, std::size_t{3000}}) {
        std::vector<f32> x32;
        std::vector<f64> x64;
        std::vector<f16> x16;
        std::vector<C128> xc;
        std::mt19937 rng(static_cast<uint32_t>(len));
        std::uniform_real_distribution<double> d(0.999, 1.001);
        for (std::size_t i = 0; i < len; ++i) {
            x32.push_back(static_cast<f32>(d(rng)));
            x64.push_back(d(rng));
            x16.push_back(h16(static_cast<float>(d(rng))));
            xc.emplace_back(d(rng), d(rng) - 1.0);
        }
        for (uint64_t gap : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "len " << len << " gap " << gap);
            EXPECT_EQ(raw(reduce_1d<Product<f32>>(x32, gap)), raw(ref_run(ref_product<f32>(), x32, gap == 1 ? 32 : 16)));
            EXPECT_EQ(raw(reduce_1d<Product<f64>>(x64, gap)), raw(ref_run(ref_product<f64>(), x64, 16)));
            EXPECT_EQ(raw(reduce_1d<Product<f16>>(x16, gap)), raw(ref_run(ref_product<f16>(), x16, gap == 1 ? 64 : 16)));
            EXPECT_EQ(raw(reduce_1d<Product<C128>>(xc, gap)), raw(ref_run(ref_product<C128>(), xc, gap == 1 ? 8 : 16)));
        }
    }
}

TEST(ReductionSum, IntegersWidenAndWrap) {
    EXPECT_EQ(reduce_1d<Sum<int8_t>>(std::vector<int8_t>{100, 100}, 1), 200);
    EXPECT_EQ(reduce_1d<Sum<int8_t>>(std::vector<int8_t>(16, 127), 1), 2032);
    EXPECT_EQ(reduce_1d<Sum<int8_t>>(std::vector<int8_t>(16, -128), 2), -2048);
    EXPECT_EQ(reduce_1d<Sum<uint64_t>>(std::vector<uint64_t>{UINT64_MAX, 1}, 1), 0u);
    std::vector<uint64_t> halves(16, 0);
    halves[0] = halves[1] = uint64_t{1} << 63;
    EXPECT_EQ(reduce_1d<Sum<uint64_t>>(halves, 1), 0u);
    EXPECT_EQ(reduce_1d<Sum<Bool>>(std::vector<Bool>{Bool{1}, Bool{0}, Bool{1}}, 1), 2u);
    EXPECT_EQ(reduce_1d<Sum<Bool>>(std::vector<Bool>(16, Bool{1}), 2), 16u);
    EXPECT_EQ(reduce_1d<Sum<Bool>>(std::vector<Bool>{Bool{2}, Bool{255}, Bool{0}}, 1), 2u);  // non-zero is true
    EXPECT_EQ(reduce_1d<Product<int64_t>>(std::vector<int64_t>{int64_t{1} << 62, 4}, 1), 0);
    EXPECT_EQ(reduce_1d<Product<uint8_t>>(std::vector<uint8_t>{16, 16}, 1), 256u);
    std::vector<int32_t> p32(16, 1);
    p32[0] = p32[1] = 65536;
    EXPECT_EQ(reduce_1d<Product<int32_t>>(p32, 2), int64_t{1} << 32);
    std::vector<int64_t> p64(16, 1);
    p64[0] = p64[1] = int64_t{1} << 32;
    EXPECT_EQ(reduce_1d<Product<int64_t>>(p64, 1), 0);

    // Random i16 over every layout: exact modulo 2^64 against a plain loop.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-32768, 32767);
    std::vector<int16_t> x(5000);
    for (int16_t& v : x) v = static_cast<int16_t>(d(rng));
    int64_t want = 0;
    uint64_t want_prod = 1;
    for (int16_t v : x) {
        want += v;
        want_prod *= static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    for (uint64_t gap : {1, 3}) {
        EXPECT_EQ(reduce_1d<Sum<int16_t>>(x, gap), want);
        EXPECT_EQ(static_cast<uint64_t>(reduce_1d<Product<int16_t>>(x, gap)), want_prod);
    }
}

TEST(ReductionSum, ReducedDimOfLengthOneKeepsTheValue) {
    EXPECT_EQ(bits_of(reduce_1d<Sum<f64>>(std::vector<f64>{-0.0}, 1)), bits_of(-0.0));
    const f32 payload_nan = std::bit_cast<f32>(0xffc12345u);
    EXPECT_EQ(bits_of(reduce_1d<Sum<f32>>(std::vector<f32>{payload_nan}, 1)), 0xffc12345u);
    const C128 s = reduce_1d<Sum<C128>>(std::vector<C128>{C128(1.0, -0.0)}, 1);
    EXPECT_EQ(raw(s), raw(C128(1.0, 0.0)));
    const C128 p = reduce_1d<Product<C128>>(std::vector<C128>{C128(2.0, INFINITY)}, 1);
    EXPECT_TRUE(std::isnan(p.real()));
    EXPECT_EQ(p.imag(), INFINITY);
    EXPECT_EQ(reduce_1d<Sum<f16>>(std::vector<f16>{f16::from_bits(0xfd01)}, 1).bits, 0xff01);  // made quiet
}

TEST(ReductionMean, IntegerMeansDivideTheExactSum) {
    EXPECT_EQ(reduce_1d<Mean<int64_t>>(std::vector<int64_t>{INT64_MAX, 1}, 1), 4611686018427387904.0);
    EXPECT_EQ(reduce_1d<Mean<uint64_t>>(std::vector<uint64_t>{UINT64_MAX, UINT64_MAX}, 1), 18446744073709551616.0);
    EXPECT_EQ(reduce_1d<Mean<uint64_t>>(std::vector<uint64_t>{UINT64_MAX}, 2), 18446744073709551616.0);
    EXPECT_EQ(reduce_1d<Mean<uint8_t>>(std::vector<uint8_t>{255, 255}, 1), 255.0);
    EXPECT_EQ(reduce_1d<Mean<Bool>>(std::vector<Bool>{Bool{1}, Bool{0}, Bool{0}, Bool{0}}, 1), 0.25);
    EXPECT_EQ(reduce_1d<Mean<int8_t>>(std::vector<int8_t>{-1, -2}, 1), -1.5);
    std::vector<int32_t> big(100, INT32_MIN);
    EXPECT_EQ(reduce_1d<Mean<int32_t>>(big, 2), static_cast<f64>(INT32_MIN));
}

TEST(ReductionMean, FloatMeansDivideTheSumByTheCount) {
    for (std::size_t len : {std::size_t{3}, std::size_t{100}, std::size_t{2049}}) {
        const std::vector<f32> x = random_floats<f32>(len, 21);
        EXPECT_EQ(bits_of(reduce_1d<Mean<f32>>(x, 1)), bits_of(reduce_1d<Sum<f32>>(x, 1) / static_cast<f32>(len)));
        const std::vector<f64> y = random_floats<f64>(len, 22);
        EXPECT_EQ(bits_of(reduce_1d<Mean<f64>>(y, 2)), bits_of(reduce_1d<Sum<f64>>(y, 2) / static_cast<f64>(len)));
    }
    // f16: an f32 sum, so a mean stays finite where the f16 sum of the same values overflows.
    // Rows: element, count, layout gap, whether the f16 sum overflows, the mean's bits.
    const struct {
        f32 value;
        std::size_t count;
        uint64_t gap;
        bool sum_overflows;
        uint16_t mean;
    } f16_rows[] = {
        {100.0f, 1000, 1, true, 0x5640},     // 100
        {100.0f, 1000, 2, true, 0x5640},
        {-60000.0f, 3, 1, true, 0xfb53},     // -60000
        {65504.0f, 5000, 1, true, 0x7bff},   // the largest f16 is its own mean
        {0.25f, 70000, 1, false, 0x3400},    // the count is past f16's range
        {1.0f, 2049, 2, false, 0x3c00},      // 2049 is no f16, but the mean divides by it exactly
    };
    for (const auto& r : f16_rows) {
        SCOPED_TRACE(::testing::Message() << r.value << " x " << r.count << " gap " << r.gap);
        const std::vector<f16> x(r.count, h16(r.value));
        EXPECT_EQ((reduce_1d<Sum<f16>>(x, r.gap).bits & 0x7fff) == 0x7c00, r.sum_overflows);
        EXPECT_EQ(reduce_1d<Mean<f16>>(x, r.gap).bits, r.mean);
    }
    // A mean beyond f16 (an infinite element) is infinite; +inf with -inf is NaN.
    EXPECT_EQ(reduce_1d<Mean<f16>>(std::vector<f16>{h16(1.0f), h16(INFINITY), h16(2.0f)}, 1).bits, 0x7c00);
    EXPECT_EQ(reduce_1d<Mean<f16>>(std::vector<f16>{h16(-INFINITY), h16(1.0f)}, 2).bits, 0xfc00);
    EXPECT_EQ(reduce_1d<Mean<f16>>(std::vector<f16>{h16(-INFINITY), h16(INFINITY)}, 1).bits & 0x7e00, 0x7e00);

    // Complex: each part divided by the count, so a finite mean stays finite.
    const C64 c = reduce_1d<Mean<C64>>(std::vector<C64>{C64(3e38f, 0), C64(0, 0)}, 1);
    EXPECT_EQ(c.real(), 1.5e38f);
    EXPECT_EQ(c.imag(), 0.0f);
    const C128 d = reduce_1d<Mean<C128>>(std::vector<C128>{C128(1.0, 4.0), C128(2.0, -1.0), C128(0.5, 0.0)}, 2);
    EXPECT_EQ(d.real(), (1.0 + 2.0 + 0.5) / 3.0);
    EXPECT_EQ(d.imag(), (4.0 + -1.0 + 0.0) / 3.0);
    const C128 inf = reduce_1d<Mean<C128>>(std::vector<C128>{C128(1.0, INFINITY)}, 1);
    EXPECT_TRUE(std::isnan(inf.real()));
    EXPECT_EQ(inf.imag(), INFINITY);
}

namespace {

// The f16 nearest to q, ties to even, found from the f16 grid itself: the largest f16 magnitude
// not above |q| and the exact midpoint to the next one (65520 past the largest finite value).
uint16_t nearest_f16(double q) {
    if (std::isnan(q)) return 0x7e00;
    const uint16_t sign = std::signbit(q) ? 0x8000 : 0;
    const double a = std::abs(q);
    uint16_t lo = 0, hi = 0x7c00;  // f16(lo) <= a < f16(hi) once the search ends, unless a >= inf
    if (a >= 65520.0) return sign | 0x7c00;
    while (hi - lo > 1) {
        const uint16_t mid = static_cast<uint16_t>((lo + hi) / 2);
        (f16::from_bits(mid).to_f32() <= a ? lo : hi) = mid;
    }
    const double below = f16::from_bits(lo).to_f32();
    const double above = hi == 0x7c00 ? 65536.0 : f16::from_bits(hi).to_f32();
    const double midpoint = (below + above) / 2;  // exact: 12 significant bits
    const bool up = a > midpoint || (a == midpoint && (lo & 1) != 0);
    return sign | (up ? hi : lo);
}

// f16 values whose sums pass 65504 after a few elements.
std::vector<f16> large_f16(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> v(-2000.0f, 60000.0f);
    std::vector<f16> x;
    for (std::size_t i = 0; i < n; ++i) x.push_back(h16(v(rng)));
    return x;
}

std::vector<f32> widened(const std::vector<f16>& x) {
    std::vector<f32> out;
    for (f16 v : x) out.push_back(v.to_f32());
    return out;
}

}  // namespace

TEST(ReductionMean, F16RoundsTheQuotientOnce) {
    // Quotients just off an f16 midpoint that rounding to f32 first would put on it, and values
    // across the range.
    std::vector<double> qs = {0.0, -0.0, 1.0, 2049.0, 2049.0 + 0x1p-20, 2049.0 - 0x1p-20, -2049.0 - 0x1p-20,
                              65519.0, 65519.999, 65520.0, 1e300, 0x1p-25, 0x1p-25 + 0x1p-60, 0x1p-26, INFINITY};
    std::mt19937_64 rng(3);
    for (int i = 0; i < 20000; ++i) {
        const uint16_t h = static_cast<uint16_t>(rng() % 0x7bff);
        const double mid = (static_cast<double>(f16::from_bits(h).to_f32()) + f16::from_bits(h + 1).to_f32()) / 2;
        const double off = std::ldexp(static_cast<double>(rng() % 1000) - 500, -40);
        qs.push_back(mid * (1 + off));
        qs.push_back(-mid);
        qs.push_back(std::ldexp(static_cast<double>(rng() >> 11) * 0x1p-53, static_cast<int>(rng() % 48) - 30));
    }
    for (double q : qs) EXPECT_EQ(reduction::f16_from_f64(q).bits, nearest_f16(q)) << std::hexfloat << q;
    EXPECT_EQ(reduction::f16_from_f64(NAN).bits & 0x7e00, 0x7e00);
}

TEST(ReductionMean, F16SumsInF32OverEveryLayout) {
    // The state of an f16 mean is the f32 sum of the widened elements, folded in the very order
    // of an f32 sum over them: runs of every length, strided and contiguous, and blocks of every
    // reduced dim merged into f32 states.  The mean is that sum / count, rounded to f16 once.
    for (std::size_t len : RUN_LENGTHS) {
        const std::vector<f16> x = large_f16(len, static_cast<uint32_t>(len) + 7);
        const std::vector<f32> wide = widened(x);
        for (uint64_t gap : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "len " << len << " gap " << gap);
            const f32 sum = reduce_1d<Sum<f32>>(wide, gap);
            EXPECT_EQ(reduce_1d<Mean<f16>>(x, gap).bits, nearest_f16(static_cast<double>(sum) / len));
        }
    }
    const U64s shape = {7, 9, 11};
    const std::vector<f16> x = large_f16(7 * 9 * 11, 41);
    const std::vector<f32> wide = widened(x);
    ReadContext ctx;
    for (const Layout& layout : {Layout{}, Layout{{2, 0, 1}, 1}, Layout{{}, 2}}) {
        for (const ReadShape& rs : {ReadShape{}, ReadShape{{3, 4, 5}}, ReadShape{{1, 1, 2}}}) {
            for (const U64s& dims : {U64s{0}, U64s{1}, U64s{2}, U64s{0, 2}, U64s{1, 2, 0}}) {
                const std::vector<f32> sums =
                    read_all<f32>(*Sum<f32>::make(typed<f32>(mem_source(wide, shape, layout, rs)), dims), ctx);
                const std::vector<f16> means =
                    read_all<f16>(*Mean<f16>::make(typed<f16>(mem_source(x, shape, layout, rs)), dims), ctx);
                uint64_t count = 1;
                for (uint64_t d : dims) count *= shape[d];
                ASSERT_EQ(sums.size(), means.size());
                for (std::size_t i = 0; i < sums.size(); ++i)
                    ASSERT_EQ(means[i].bits, nearest_f16(static_cast<double>(sums[i]) / count)) << i;
            }
        }
    }
}

TEST(ReductionMean, SharesTheSumsFoldOverEveryLayout) {
    // Mean and Sum of one float input fold to the same state; the mean is that state / count.
    const U64s shape = {7, 9, 11};
    const std::vector<f32> x = random_floats<f32>(7 * 9 * 11, 31);
    ReadContext ctx;
    for (const Layout& layout : {Layout{}, Layout{{2, 0, 1}, 1}, Layout{{}, 2}}) {
        for (const U64s& dims : {U64s{0}, U64s{1}, U64s{2}, U64s{0, 2}, U64s{1, 2, 0}}) {
            ArrayStorageAny src = mem_source(x, shape, layout, ReadShape{{3, 4, 5}});
            const std::vector<f32> sums = read_all<f32>(*Sum<f32>::make(typed<f32>(src), dims), ctx);
            const std::vector<f32> means = read_all<f32>(*Mean<f32>::make(typed<f32>(src), dims), ctx);
            uint64_t count = 1;
            for (uint64_t d : dims) count *= shape[d];
            ASSERT_EQ(sums.size(), means.size());
            for (std::size_t i = 0; i < sums.size(); ++i)
                EXPECT_EQ(bits_of(means[i]), bits_of(sums[i] / static_cast<f32>(count)));
        }
    }
}
