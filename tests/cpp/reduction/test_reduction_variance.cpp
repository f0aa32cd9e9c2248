// Variance and standard-deviation kernels: bit-exact states against a reference written from the
// fold order (lanes of running moments, halving tree, split above 2048, sequential tail, block
// merges), the finalisation with ddof in every output type, and closeness to a two-pass variance.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ops/reduction/reduction.hpp"
#include "ops/reduction/variance_ops.hpp"
#include "reduction_fixture.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using C64 = Complex<f32>;
using C128 = Complex<f64>;

template <class T>
constexpr bool is_cx = std::is_same_v<T, C64> || std::is_same_v<T, C128>;

// ---- reference moments, from the rules ----

struct Ref {
    double re = 0, im = 0, m2 = 0;  // im stays 0 for real elements
    uint64_t count = 0;
};

struct X {
    double re, im;
};

template <class T>
X to_x(T v) {
    if constexpr (std::is_same_v<T, Bool>)
        return {v.byte != 0 ? 1.0 : 0.0, 0};
    else if constexpr (std::is_same_v<T, f16>)
        return {double(v.to_f32()), 0};
    else if constexpr (is_cx<T>)
        return {double(v.real()), double(v.imag())};
    else
        return {double(v), 0};
}

template <bool Cx>
Ref ref_update(Ref s, X x, double k) {
    const double dre = x.re - s.re;
    const double mre = s.re + dre / k;
    if constexpr (Cx) {
        const double dim = x.im - s.im;
        const double mim = s.im + dim / k;
        const double pre = dre * (x.re - mre), pim = dim * (x.im - mim);
        return {mre, mim, s.m2 + (pre + pim), s.count};
    } else {
        return {mre, 0, s.m2 + dre * (x.re - mre), s.count};
    }
}

template <bool Cx>
Ref ref_merge(Ref a, Ref b) {
    if (a.count == 0) return b;
    if (b.count == 0) return a;
    const uint64_t n = a.count + b.count;
    const double w = double(b.count) / double(n);
    const double c = (double(a.count) * double(b.count)) / double(n);
    const double dre = b.re - a.re;
    if constexpr (Cx) {
        const double dim = b.im - a.im;
        return {a.re + (dre * w - dim * 0.0), a.im + (dim * w + dre * 0.0), (a.m2 + b.m2) + c * (dre * dre + dim * dim),
                n};
    } else {
        return {a.re + w * dre, 0, (a.m2 + b.m2) + c * (dre * dre), n};
    }
}

template <bool Cx>
Ref ref_lanes(const std::vector<X>& x, std::size_t start, std::size_t len, std::size_t n) {
    std::vector<Ref> lanes(n);
    for (std::size_t g = 0; g < len / n; ++g)
        for (std::size_t j = 0; j < n; ++j) {
            lanes[j] = ref_update<Cx>(lanes[j], x[start + g * n + j], double(g + 1));
            lanes[j].count = g + 1;
        }
    for (std::size_t w = n; w > 1; w /= 2)
        for (std::size_t i = 0; i < w / 2; ++i) lanes[i] = ref_merge<Cx>(lanes[i], lanes[i + w / 2]);
    return lanes[0];
}

template <bool Cx>
Ref ref_pairwise(const std::vector<X>& x, std::size_t start, std::size_t len, std::size_t n) {
    if (len > 2048) {
        const std::size_t h = len / (2 * n) * n;
        const Ref left = ref_pairwise<Cx>(x, start, h, n);
        return ref_merge<Cx>(left, ref_pairwise<Cx>(x, start + h, len - h, n));
    }
    return ref_lanes<Cx>(x, start, len, n);
}

// One run folded into a fresh state with n lanes.
template <bool Cx>
Ref ref_run(const std::vector<X>& x, std::size_t n) {
    const std::size_t m = x.size() / n * n;
    Ref s = m > 0 ? ref_pairwise<Cx>(x, 0, m, n) : Ref{};
    for (std::size_t i = m; i < x.size(); ++i) {
        s = ref_update<Cx>(s, x[i], double(i + 1));
        s.count = i + 1;
    }
    return s;
}

template <class T>
std::vector<X> xs_of(const std::vector<T>& v) {
    std::vector<X> out;
    for (const T& e : v) out.push_back(to_x(e));
    return out;
}

template <class O>
O canonical_nan() {
    if constexpr (std::is_same_v<O, f16>)
        return f16::from_bits(0x7e00);
    else if constexpr (std::is_same_v<O, f32>)
        return std::bit_cast<f32>(0x7fc00000u);
    else
        return std::bit_cast<f64>(0x7ff8000000000000ull);
}

// Variance (or standard deviation) of a state over count elements, in output type O.
template <class O, bool Std>
O ref_final(double m2, uint64_t count, double ddof) {
    const double d = double(count) - ddof;
    if (d <= 0) return canonical_nan<O>();
    const double q = m2 / d;
    if constexpr (std::is_same_v<O, f64>) {
        return Std ? std::sqrt(q) : q;
    } else if constexpr (std::is_same_v<O, f32>) {
        return Std ? std::sqrt(float(q)) : float(q);
    } else {
        const f16 v = f16::from_f32(float(q));
        return Std ? f16::from_f32(std::sqrt(v.to_f32())) : v;
    }
}

template <class O>
auto raw(O v) {
    if constexpr (std::is_same_v<O, f16>)
        return v.bits;
    else
        return bits_of(v);
}

// ---- data ----

template <class T>
std::vector<T> random_values(std::size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-6, 6);
    auto real = [&] { return 3.0 + std::ldexp(mant(rng), expo(rng)); };  // an offset mean shows the order
    std::vector<T> v;
    for (std::size_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, Bool>)
            v.push_back(Bool{static_cast<uint8_t>(std::array<int, 4>{0, 1, 2, 255}[rng() % 4])});
        else if constexpr (std::is_same_v<T, f16>)
            v.push_back(f16::from_f32(float(real())));
        else if constexpr (std::is_same_v<T, f32> || std::is_same_v<T, f64>)
            v.push_back(T(real()));
        else if constexpr (is_cx<T>)
            v.emplace_back(typename T::value_type(real()), typename T::value_type(-real()));
        else
            v.push_back(static_cast<T>(rng()));  // full range; i64 and u64 beyond 2^53
    }
    return v;
}

const std::vector<std::size_t> RUN_LENGTHS = {1, 2, 7, 8, 9, 15, 16, 17, 33, 100, 2048, 2056, 2064, 2067, 4112, 5000, 20000};

template <class Node, class T>
typename Node::Out reduce_1d(const std::vector<T>& x, uint64_t gap, double ddof, ReadShape rs = {}) {
    ReadContext ctx;
    auto node = Node::make(typed<T>(mem_source(x, {x.size()}, Layout{{}, gap}, rs)), U64s{0}, ddof);
    EXPECT_TRUE(node.has_value());
    return read_all<typename Node::Out>(*node, ctx).at(0);
}

template <class T>
void check_runs() {
    using O = typename Variance<T>::Out;
    for (std::size_t len : RUN_LENGTHS) {
        const std::vector<T> x = random_values<T>(len, static_cast<uint32_t>(len * 31 + sizeof(T)));
        for (uint64_t gap : {1, 2}) {
            const Ref s = ref_run<is_cx<T>>(xs_of(x), gap == 1 ? 8 : 16);
            ASSERT_EQ(s.count, len);
            for (double ddof : {0.0, 1.0}) {
                SCOPED_TRACE(::testing::Message() << "len " << len << " gap " << gap << " ddof " << ddof);
                EXPECT_EQ(raw(reduce_1d<Variance<T>>(x, gap, ddof)), raw(ref_final<O, false>(s.m2, len, ddof)));
                EXPECT_EQ(raw(reduce_1d<StandardDeviation<T>>(x, gap, ddof)), raw(ref_final<O, true>(s.m2, len, ddof)));
            }
        }
    }
}

// The vector lane pass against the framework's scalar lane loop, every lane count.
template <class T>
void check_lane_pass() {
    using Ops = reduction::VarianceOps<T>;
    const std::vector<T> x = random_values<T>(2048, 77);
    const auto* base = reinterpret_cast<const std::byte*>(x.data());
    for (uint64_t len : {uint64_t{16}, uint64_t{48}, uint64_t{2048}}) {
        const auto a = Ops::template lane_pass<true>(base, 0, 0, len);
        const auto b = reduction::lane_loop<Ops, true>(base, 0, 0, len);
        const auto c = Ops::template lane_pass<false>(base, sizeof(T), 0, len);
        const auto d = reduction::lane_loop<Ops, false>(base, sizeof(T), 0, len);
        EXPECT_EQ(0, std::memcmp(&a, &b, sizeof(a))) << len;
        EXPECT_EQ(0, std::memcmp(&c, &d, sizeof(c))) << len;
    }
}

}  // namespace

TEST(ReductionVariance, RunsFollowTheFoldOrderToTheBit) {
    check_runs<f64>();
    check_runs<f32>();
    check_runs<f16>();
    check_runs<C64>();
    check_runs<C128>();
    check_runs<int8_t>();
    check_runs<uint16_t>();
    check_runs<int32_t>();
    check_runs<uint32_t>();
    check_runs<int64_t>();
    check_runs<uint64_t>();
    check_runs<Bool>();
}

TEST(ReductionVariance, VectorLanePassesEqualTheScalarLaneLoop) {
    check_lane_pass<f64>();
    check_lane_pass<f32>();
    check_lane_pass<f16>();
    check_lane_pass<C64>();
    check_lane_pass<C128>();
    check_lane_pass<int8_t>();
    check_lane_pass<uint8_t>();
    check_lane_pass<int16_t>();
    check_lane_pass<uint64_t>();
    check_lane_pass<int64_t>();
    check_lane_pass<Bool>();
}

TEST(ReductionVariance, MergeOfStates) {
    using S = reduction::VarianceState;
    using CS = reduction::VarianceStateComplex;
    auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; };
    // An empty operand contributes nothing, whatever its other fields hold.
    const S a{2.5, 5.0, 4}, junk{NAN, 7.0, 0};
    EXPECT_TRUE(same(S::merge(junk, a), a));
    EXPECT_TRUE(same(S::merge(a, junk), a));
    EXPECT_TRUE(same(S::merge(S{1, 1, 0}, junk), junk));
    // [1, 2] and [3, 4]: the moments of the four.
    const S m = S::merge(S{1.5, 0.5, 2}, S{3.5, 0.5, 2});
    EXPECT_TRUE(same(m, S{2.5, 5.0, 4}));
    // Complex: the mean moves by d * (w + 0i), so an infinite imaginary part of d makes the real
    // part of the mean NaN.
    const CS c = CS::merge(CS{1.0, 0.0, 0.0, 1}, CS{2.0, INFINITY, 0.0, 1});
    EXPECT_TRUE(std::isnan(c.mean_re));
    EXPECT_EQ(c.mean_im, INFINITY);
    EXPECT_EQ(c.count, 2u);
    const CS d = CS::merge(CS{1.0, 1.0, 0.0, 1}, CS{1.0, -1.0, 0.0, 1});
    EXPECT_TRUE(same(d, CS{1.0, 0.0, 2.0, 2}));
}

TEST(ReductionVariance, CloseToATwoPassVariance) {
    // np.var / np.std of x_i = ((37 i) mod 101) / 8 - 3, i < 1000, and of x + i y with
    // y_i = ((53 i) mod 97) / 4 - 7.
    std::vector<f64> x;
    std::vector<C128> c;
    for (int i = 0; i < 1000; ++i) {
        x.push_back(((i * 37) % 101) * 0.125 - 3.0);
        c.emplace_back(x.back(), ((i * 53) % 97) * 0.25 - 7.0);
    }
    for (uint64_t gap : {1, 3}) {
        EXPECT_NEAR(reduce_1d<Variance<f64>>(x, gap, 0.0), 13.3038421875, 1e-13);
        EXPECT_NEAR(reduce_1d<Variance<f64>>(x, gap, 1.0), 13.317159346846847, 1e-13);
        EXPECT_NEAR(reduce_1d<StandardDeviation<f64>>(x, gap, 1.0), 3.649268330343337, 1e-14);
        EXPECT_NEAR(reduce_1d<Variance<C128>>(c, gap, 0.0), 62.345481625, 1e-12);
        EXPECT_NEAR(reduce_1d<StandardDeviation<C128>>(c, gap, 2.0), 7.903823281801023, 1e-14);
    }

    // Random data of every float type against a two-pass variance in f64.
    for (std::size_t len : {std::size_t{5}, std::size_t{3000}, std::size_t{40000}}) {
        const std::vector<f32> y = random_values<f32>(len, 3);
        double mean = 0, m2 = 0;
        for (f32 v : y) mean += v;
        mean /= double(len);
        for (f32 v : y) m2 += (v - mean) * (v - mean);
        const double want = m2 / double(len - 1);
        EXPECT_NEAR(reduce_1d<Variance<f32>>(y, 1, 1.0), want, want * 1e-6);
        std::vector<f64> y64(y.begin(), y.end());
        EXPECT_NEAR(reduce_1d<Variance<f64>>(y64, 2, 1.0), want, want * 1e-12);
    }
}

TEST(ReductionVariance, FinalisationByDdofAndOutputType) {
    const std::vector<f32> x = {2, 4, 4, 4, 5, 5, 7, 9};  // m2 = 32 over 8 elements
    EXPECT_EQ(reduce_1d<Variance<f32>>(x, 1, 0.0), 4.0f);
    EXPECT_EQ(reduce_1d<StandardDeviation<f32>>(x, 1, 0.0), 2.0f);
    EXPECT_EQ(reduce_1d<Variance<f32>>(x, 2, 1.0), float(32.0 / 7.0));
    EXPECT_EQ(reduce_1d<Variance<f32>>(x, 1, -1.0), float(32.0 / 9.0));
    EXPECT_EQ(reduce_1d<StandardDeviation<f32>>(x, 1, 1.0), std::sqrt(float(32.0 / 7.0)));
    std::vector<f16> x16;
    for (f32 v : x) x16.push_back(f16::from_f32(v));
    EXPECT_EQ(reduce_1d<Variance<f16>>(x16, 1, 0.0).bits, 0x4400);  // 4.0
    EXPECT_EQ(reduce_1d<StandardDeviation<f16>>(x16, 1, 0.0).bits, 0x4000);
    EXPECT_EQ(reduce_1d<Variance<uint8_t>>(std::vector<uint8_t>{2, 4, 4, 4, 5, 5, 7, 9}, 1, 0.0), 4.0);

    // A divisor of zero or less: the canonical NaN whatever the data; a NaN ddof gives NaN too.
    for (double ddof : {8.0, 9.5, 1e300}) {
        EXPECT_EQ(bits_of(reduce_1d<Variance<f32>>(x, 1, ddof)), 0x7fc00000u);
        EXPECT_EQ(bits_of(reduce_1d<StandardDeviation<f64>>(std::vector<f64>(x.begin(), x.end()), 2, ddof)),
                  0x7ff8000000000000ull);
        EXPECT_EQ(reduce_1d<Variance<f16>>(x16, 1, ddof).bits, 0x7e00);
    }
    EXPECT_TRUE(std::isnan(reduce_1d<Variance<f64>>(std::vector<f64>{1.0, 2.0}, 1, NAN)));
    EXPECT_EQ(bits_of(reduce_1d<Variance<f64>>(std::vector<f64>{5.0}, 1, 0.5)), bits_of(0.0));

    // Complex variance is real: the sum of squared moduli of the deviations.
    const std::vector<C128> c = {C128(1, 1), C128(1, -1)};
    EXPECT_EQ(reduce_1d<Variance<C128>>(c, 1, 0.0), 1.0);
    EXPECT_EQ(reduce_1d<StandardDeviation<C128>>(c, 1, 0.0), 1.0);
    const std::vector<C64> c32 = {C64(1, 1), C64(1, -1)};
    EXPECT_EQ(reduce_1d<Variance<C64>>(c32, 2, 0.0), 1.0f);
    static_assert(std::is_same_v<Variance<C64>::Out, f32>);
}

TEST(ReductionVariance, F16RoundsThroughF32AndTakesTheRootOfTheRoundedVariance) {
    // Finalise crafted states: m2 over count 1 with ddof 0 is m2 itself.
    auto finalize = [](double m2, bool std_dev) {
        const reduction::VarianceState s{0.0, m2, 1};
        f16 out{0x1234};
        const reduction::Finalize1DArgs a{reinterpret_cast<const std::byte*>(&s), 24, reinterpret_cast<std::byte*>(&out), 2, 1, 1};
        if (std_dev)
            ReductionCallbacks<f16, StandardDeviationKernel>::finalize(StandardDeviationKernel{0.0}, a);
        else
            ReductionCallbacks<f16, VarianceKernel>::finalize(VarianceKernel{0.0}, a);
        return out.bits;
    };
    // 1 + 2^-11 + 2^-30 rounds to 1 + 2^-11 in f32, a tie that f16 rounds to even.
    EXPECT_EQ(finalize(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -30), false), 0x3c00);
    EXPECT_EQ(finalize(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -20), false), 0x3c01);
    // 65520 and up is +inf as f16, and so is its root, although 256 would fit.
    EXPECT_EQ(finalize(65520.0, false), 0x7c00);
    EXPECT_EQ(finalize(65520.0, true), 0x7c00);
    EXPECT_EQ(finalize(65504.0, true), f16::from_f32(std::sqrt(65504.0f)).bits);
    // The root of the rounded variance: 2.0009765625 (f16 2 + 2^-9) is the f16 of 2.001.
    EXPECT_EQ(finalize(2.001, true), f16::from_f32(std::sqrt(f16::from_f32(2.001f).to_f32())).bits);
}

TEST(ReductionVariance, SpecialValues) {
    // A constant run: mean exactly the value, m2 exactly +0; negative zeros give +0.
    for (std::size_t len : {std::size_t{3}, std::size_t{64}, std::size_t{3000}}) {
        EXPECT_EQ(bits_of(reduce_1d<Variance<f64>>(std::vector<f64>(len, 0.1), 1, 0.0)), bits_of(0.0));
        EXPECT_EQ(bits_of(reduce_1d<StandardDeviation<f32>>(std::vector<f32>(len, -0.0f), 2, 0.0)), bits_of(0.0f));
    }
    // An infinite element makes m2 NaN; a NaN too.
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{19}}) {
        std::vector<f64> y(20, 1.0);
        y[at] = INFINITY;
        EXPECT_TRUE(std::isnan(reduce_1d<Variance<f64>>(y, 1, 0.0))) << at;
        y[at] = NAN;
        EXPECT_TRUE(std::isnan(reduce_1d<StandardDeviation<f64>>(y, 2, 0.0))) << at;
    }
    EXPECT_TRUE(std::isnan(reduce_1d<Variance<f64>>(std::vector<f64>{INFINITY}, 1, 0.0)));
    EXPECT_TRUE(std::isnan(reduce_1d<Variance<C64>>(std::vector<C64>{C64(1, 0), C64(2, INFINITY)}, 1, 0.0)));

    // 64-bit integers are rounded to f64 first: 2^53 and 2^53 + 1 are equal, and u64 is unsigned.
    const int64_t p53 = int64_t{1} << 53;
    EXPECT_EQ(reduce_1d<Variance<int64_t>>(std::vector<int64_t>{p53, p53 + 1}, 1, 0.0), 0.0);
    EXPECT_EQ(reduce_1d<Variance<uint64_t>>(std::vector<uint64_t>{UINT64_MAX, 0}, 1, 0.0), std::ldexp(1.0, 126));
    EXPECT_EQ(reduce_1d<Variance<int64_t>>(std::vector<int64_t>{INT64_MIN, 0}, 1, 0.0), std::ldexp(1.0, 124));
    // Any non-zero bool byte is 1.
    EXPECT_EQ(reduce_1d<Variance<Bool>>(std::vector<Bool>{Bool{2}, Bool{0}, Bool{255}, Bool{0}}, 1, 0.0), 0.25);
}

TEST(ReductionVariance, BlocksAndRunsMergeInOrder) {
    const U64s shape = {5, 300};
    const std::vector<f64> x = random_values<f64>(1500, 11);
    const std::vector<X> xs = xs_of(x);
    ReadContext ctx;

    // Over dim 1 in blocks of 70 columns: each row's block runs merged in order.
    auto rows = Variance<f64>::make(typed<f64>(mem_source(x, shape, {}, ReadShape{{5, 70}})), U64s{1}, 0.0);
    const std::vector<f64> got = read_all<f64>(*rows, ctx);
    for (std::size_t r = 0; r < 5; ++r) {
        Ref acc;
        for (std::size_t c0 = 0; c0 < 300; c0 += 70) {
            const std::vector<X> run(xs.begin() + r * 300 + c0, xs.begin() + r * 300 + std::min<std::size_t>(c0 + 70, 300));
            acc = ref_merge<false>(acc, ref_run<false>(run, 8));
        }
        EXPECT_EQ(bits_of(got[r]), bits_of(ref_final<f64, false>(acc.m2, 300, 0.0))) << r;
    }

    // Over dim 0: every column is the element-by-element recurrence, contiguous or strided
    // states alike.
    std::vector<f64> want;
    for (std::size_t c = 0; c < 300; ++c) {
        Ref s;
        for (std::size_t r = 0; r < 5; ++r) {
            s = ref_update<false>(s, xs[r * 300 + c], double(r + 1));
            s.count = r + 1;
        }
        want.push_back(ref_final<f64, true>(s.m2, 5, 1.0));
    }
    for (const Layout& layout : {Layout{}, Layout{{}, 2}}) {
        for (const ReadShape& rs : {ReadShape{}, ReadShape{{2, 300}}, ReadShape{{3, 41}}}) {
            auto cols = StandardDeviation<f64>::make(typed<f64>(mem_source(x, shape, layout, rs)), U64s{0}, 1.0);
            const std::vector<f64> col = read_all<f64>(*cols, ctx);
            ASSERT_EQ(col.size(), want.size());
            for (std::size_t c = 0; c < 300; ++c) EXPECT_EQ(bits_of(col[c]), bits_of(want[c])) << c;
        }
    }

    // Over both dims of a dense array: one run of 1500; two one-state runs [1, 2] and [3, 4]
    // merge to the moments of the four.
    auto all = Variance<f64>::make(typed<f64>(mem_source(x, shape)), U64s{0, 1}, 0.0);
    EXPECT_EQ(bits_of(read_all<f64>(*all, ctx)[0]), bits_of(ref_final<f64, false>(ref_run<false>(xs, 8).m2, 1500, 0.0)));
    // Blocks of 37 along one dim: many merges of unequal counts.
    const std::vector<f64> y = random_values<f64>(2000, 12);
    const std::vector<X> ys = xs_of(y);
    Ref acc;
    for (std::size_t c0 = 0; c0 < 2000; c0 += 37) {
        const std::vector<X> run(ys.begin() + c0, ys.begin() + std::min<std::size_t>(c0 + 37, 2000));
        acc = ref_merge<false>(acc, ref_run<false>(run, 16));
    }
    for (double ddof : {0.0, 3.0})
        EXPECT_EQ(bits_of(reduce_1d<Variance<f64>>(y, 2, ddof, ReadShape{{37}})),
                  bits_of(ref_final<f64, false>(acc.m2, 2000, ddof)));
    // Two constant blocks of 3 and 2: m2 is the merge's c = (3 * 2) / 5 alone.
    EXPECT_EQ(bits_of(reduce_1d<Variance<f64>>(std::vector<f64>{0, 0, 0, 1, 1}, 1, 0.0, ReadShape{{3}})),
              bits_of((3.0 * 2.0) / 5.0 / 5.0));
    auto four = Variance<f64>::make(typed<f64>(mem_source(std::vector<f64>{1, 2, 3, 4}, {4}, {}, ReadShape{{2}})),
                                    U64s{0}, 0.0);
    EXPECT_EQ(read_all<f64>(*four, ctx)[0], 1.25);
}

TEST(ReductionVariance, LayoutsRegionsAndDims) {
    // Over several dims and layouts the result is close to a two-pass variance, and a read of a
    // sub-region gives the same elements as the whole read.
    const U64s shape = {6, 7, 9};
    const std::vector<f32> x = random_values<f32>(6 * 7 * 9, 5);
    ReadContext ctx;
    for (const Layout& layout : {Layout{}, Layout{{2, 0, 1}, 1}, Layout{{}, 3}}) {
        for (const U64s& dims : {U64s{0}, U64s{2}, U64s{0, 2}, U64s{2, 1, 0}}) {
            auto node = Variance<f32>::make(typed<f32>(mem_source(x, shape, layout, ReadShape{{4, 3, 5}})), dims, 1.0);
            ASSERT_TRUE(node.has_value());
            const std::vector<f32> got = read_all<f32>(*node, ctx);
            // Two-pass per output element.
            std::vector<bool> red(3, false);
            for (uint64_t d : dims) red[d] = true;
            std::vector<std::vector<double>> groups(got.size());
            for (uint64_t i = 0; i < 6; ++i)
                for (uint64_t j = 0; j < 7; ++j)
                    for (uint64_t k = 0; k < 9; ++k) {
                        uint64_t o = 0;
                        const uint64_t idx[3] = {i, j, k};
                        for (int d = 0; d < 3; ++d)
                            if (!red[d]) o = o * shape[d] + idx[d];
                        groups[o].push_back(x[(i * 7 + j) * 9 + k]);
                    }
            for (std::size_t o = 0; o < got.size(); ++o) {
                double mean = 0, m2 = 0;
                for (double v : groups[o]) mean += v;
                mean /= double(groups[o].size());
                for (double v : groups[o]) m2 += (v - mean) * (v - mean);
                const double want = m2 / double(groups[o].size() - 1);
                EXPECT_NEAR(got[o], want, want * 2e-6) << o;
            }
            if (node->shape().size() == 2) {
                Ranges part;
                part.push(Range{1, 3});
                part.push(Range{2, node->shape()[1]});
                const std::vector<f32> sub = read_all<f32>(*node, ctx, part);
                std::size_t n = 0;
                for (uint64_t a = 1; a < 3; ++a)
                    for (uint64_t b = 2; b < node->shape()[1]; ++b)
                        EXPECT_EQ(bits_of(sub[n++]), bits_of(got[a * node->shape()[1] + b]));
            }
        }
    }
    EXPECT_LOANS(ctx, 0u);
}

TEST(ReductionVariance, EmptyAndUnreducedDims) {
    // An empty reduced dim is refused; no reduced dim at all gives one element per state.
    auto empty = Variance<f32>::make(typed<f32>(mem_source(std::vector<f32>{}, {3, 0})), U64s{1}, 0.0);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(empty.error().message(), "reduction on empty dimension not supported");
    auto kept_empty = StandardDeviation<f32>::make(typed<f32>(mem_source(std::vector<f32>{}, {3, 0})), U64s{0}, 0.0);
    ASSERT_TRUE(kept_empty.has_value());
    EXPECT_EQ(kept_empty->shape().size(), 1u);

    ReadContext ctx;
    const std::vector<f64> y = {1.5, -2.0, INFINITY};
    auto none0 = Variance<f64>::make(typed<f64>(mem_source(y, {3})), U64s{}, 0.0);
    const std::vector<f64> v0 = read_all<f64>(*none0, ctx);
    EXPECT_EQ(v0[0], 0.0);
    EXPECT_EQ(v0[1], 0.0);
    EXPECT_TRUE(std::isnan(v0[2]));
    auto none1 = Variance<f64>::make(typed<f64>(mem_source(y, {3})), U64s{}, 1.0);
    for (f64 v : read_all<f64>(*none1, ctx)) EXPECT_EQ(bits_of(v), 0x7ff8000000000000ull);

    // The empty fill, by direct call: +0 for a negative ddof, the canonical NaN otherwise; a run
    // of length 0 writes nothing.
    f32 out[3] = {7, 7, 7};
    ReductionCallbacks<f32, VarianceKernel>::fill(VarianceKernel{-1.0}, reinterpret_cast<std::byte*>(out), 2, 8);
    EXPECT_EQ(bits_of(out[0]), bits_of(0.0f));
    EXPECT_EQ(out[1], 7.0f);
    EXPECT_EQ(bits_of(out[2]), bits_of(0.0f));
    ReductionCallbacks<f32, StandardDeviationKernel>::fill(StandardDeviationKernel{0.0}, reinterpret_cast<std::byte*>(out), 1, 4);
    EXPECT_EQ(bits_of(out[0]), 0x7fc00000u);
    ReductionCallbacks<f32, VarianceKernel>::fill(VarianceKernel{-1.0}, reinterpret_cast<std::byte*>(out + 1), 0, 4);
    EXPECT_EQ(out[1], 7.0f);
}
