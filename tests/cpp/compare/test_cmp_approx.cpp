// Approximate equality: |x - y| <= max(atol, rtol * max(|x|, |y|)) after an equality shortcut
// and an infinity test, each step rounded to the element type.  This deliberately differs from
// np.isclose (atol + rtol * |y|, not symmetric), so the cases below follow the rule itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "op2_fixture.hpp"
#include "ops/compare/cmp.hpp"

using namespace vek;
using namespace vek::test;

namespace {

template <class T>
struct Pair {
    T x, y;
    bool close;
};

// Every pair in every loop variant, and again with x and y exchanged (the rule is symmetric).
template <class T>
void check_cases(const ApproxEqKernel<T>& k, const std::vector<Pair<T>>& pairs) {
    std::vector<T> xs, ys;
    for (const Pair<T>& p : pairs) {
        xs.push_back(p.x);
        ys.push_back(p.y);
    }
    // Looks the pair up by bits in either order, so each listed answer must hold both ways round.
    // A pair absent from the list fails the test.
    auto expect = [&](T x, T y) {
        for (const Pair<T>& p : pairs)
            if ((same_bits(p.x, x) && same_bits(p.y, y)) || (same_bits(p.x, y) && same_bits(p.y, x)))
                return Bool::from_bool(p.close);
        ADD_FAILURE() << "no case for " << bits_hex(x) << ", " << bits_hex(y);
        return Bool{};
    };
    using K = ApproxEqKernel<T>;
    check_all_variants<K, T, T>(xs, ys, expect, &same_bits<Bool>, k);
    // Swaps the input arrays, so every kernel variant also sees each pair as (y, x).
    check_all_variants<K, T, T>(ys, xs, expect, &same_bits<Bool>, k);
}

constexpr f32 NAN32 = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 INF32 = std::numeric_limits<f32>::infinity();
constexpr f64 NAN64 = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 INF64 = std::numeric_limits<f64>::infinity();

}  // namespace

TEST(ApproxEq, F32Cases) {
    // The next f32 above 1, one ulp away, which passes only with some nonzero tolerance.
    const f32 after1 = std::nextafter(1.0f, 2.0f);
    struct Case {
        const char* what;
        f32 rtol, atol;
        std::vector<Pair<f32>> pairs;
    };
    // Each kernel is built as {rtol, atol}. For "relative tolerance", 10 vs 10.5 differs by 0.5 ≤
    // 0.1 * 10.5 and passes, while 10 vs 11.2 differs by 1.2 > 1.12 and fails. For "difference
    // overflows", 3e38 - (-3e38) becomes infinite in f32 and exceeds 3e38, but passes once atol is
    // infinite.
    const Case cases[] = {
        {"absolute tolerance", 0, 0.02f, {{1, 1, true}, {2, 2.01f, true}, {3, 4, false}}},
        {"zero tolerances", 0, 0, {{NAN32, NAN32, false}, {1, 1, true}, {INF32, INF32, true}, {INF32, -INF32, false},
                                   {1, after1, false}}},
        {"relative tolerance", 0.1f, 0, {{10, 10.5f, true}, {10, 11.2f, false}, {-10, -10.9f, true}}},
        {"NaN atol is ignored", 0.1f, NAN32, {{10, 10.5f, true}, {10, 11.2f, false}}},
        {"-inf atol is ignored", 0.1f, -INF32, {{10, 10.5f, true}, {10, 11.2f, false}}},
        {"NaN rtol is ignored", NAN32, 0.6f, {{1, 1.5f, true}, {1, 1.7f, false}}},
        {"both NaN: only equality", NAN32, NAN32, {{1, 1, true}, {1, after1, false}, {0.0f, -0.0f, true}}},
        {"negative rtol loses to atol", -1, 1, {{1, 1.5f, true}, {1, 2.5f, false}}},
        {"negative tolerances: only equality", -1, -1, {{1, 1, true}, {1, after1, false}, {-0.0f, 0.0f, true}}},
        {"infinite atol", 0, INF32, {{1e30f, -1e30f, true}, {INF32, 1, false}, {NAN32, NAN32, false},
                                     {-INF32, -INF32, true}}},
        {"difference overflows", 1, 0, {{3e38f, -3e38f, false}}},
        {"difference overflows, infinite atol", 1, INF32, {{3e38f, -3e38f, true}}},
        {"zeros", -5, NAN32, {{0.0f, -0.0f, true}, {-0.0f, -0.0f, true}}},
        {"NaN against a value", 1e30f, INF32, {{NAN32, 1, false}, {-NAN32, 0, false}}},
    };
    // Each case runs under its own trace label, so a failure names the rule being tested.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check_cases<f32>({c.rtol, c.atol}, c.pairs);
    }
}

TEST(ApproxEq, F64Cases) {
    // With rtol 1e-9, a difference of 5 at 1e10 is within 10 and 20 is not, and 1e-300 vs 0
    // exceeds 1e-9 * 1e-300.
    check_cases<f64>({0, INF64}, {{1e30, -1e30, true}, {INF64, 1, false}, {NAN64, NAN64, false}});
    check_cases<f64>({1e-9, 0}, {{1e10, 1e10 + 5, true}, {1e10, 1e10 + 20, false}, {1e-300, 0, false}});
    check_cases<f64>({0.1, NAN64}, {{10, 10.5, true}, {10, 11.2, false}});
    // The scale is the larger magnitude: 1 vs 10 passes with rtol 0.9 in either order.
    check_cases<f64>({0.9, 0}, {{1, 10, true}, {-1, -10, true}, {1, 11, false}});
}

TEST(ApproxEq, F16RoundsTheDifferenceAndTheProduct) {
    auto h = [](f32 v) { return f16::from_f32(v); };
    // 4096 - 3 = 4093 rounds to 4092 in half precision; 4096 - 2 = 4094 is exact.
    check_cases<f16>({h(0), h(4092)}, {{h(4096), h(3), true}, {h(4096), h(2), false}});
    const f16 nan = f16::from_bits(0x7E00), inf = f16::from_bits(0x7C00), ninf = f16::from_bits(0xFC00);
    check_cases<f16>({h(0), h(0)}, {{nan, nan, false},
                                    {h(1), h(1), true},
                                    {inf, inf, true},
                                    {inf, ninf, false},
                                    {f16::from_bits(0x0000), f16::from_bits(0x8000), true},
                                    {f16::from_bits(0x7C01), f16::from_bits(0x7C01), false}});
    // With an infinite atol, 65504 - (-65504) overflows f16 to infinity and still passes, since
    // infinity ≤ infinity. inf vs 1 fails through the infinity test.
    check_cases<f16>({h(0), inf}, {{inf, h(1), false}, {h(65504), h(-65504), true}, {nan, h(1), false}});
    // rtol * m rounded to f16: 0.1 * 100 -> 10 (f16(0.1) = 0.0999755859375, product 9.99755859375
    // rounds to 10.0), so a difference of exactly 10 passes.
    check_cases<f16>({h(0.1f), h(0)}, {{h(100), h(90), true}, {h(100), h(89), false}});
    // NaN tolerances: a NaN rtol leaves atol, a NaN atol leaves rtol * m.
    check_cases<f16>({nan, h(1)}, {{h(10), h(11), true}, {h(10), h(11.5f), false}});
    // rtol 0.1 only: 10 vs 10.5 differs by 0.5, within 0.1 * 10.5, but 10 vs 12 differs by 2,
    // above 1.2.
    check_cases<f16>({h(0.1f), nan}, {{h(10), h(10.5f), true}, {h(10), h(12), false}});
}

// Here the first member gives one tolerance per part and the second is the shared rtol. With wide,
// the real parts differ by 0.01 ≤ 0.02 and the imaginary parts by 0.1 ≤ 0.2; narrow's 0.02 fails
// the imaginary part.
TEST(ApproxEq, ComplexTestsEachPartOnItsOwn) {
    const ApproxEqKernel<Complex<f32>> wide{{0.02f, 0.2f}, 0};
    const ApproxEqKernel<Complex<f32>> narrow{{0.02f, 0.02f}, 0};
    check_cases(wide, {{{1, 2}, {1.01f, 2.1f}, true}});
    check_cases(narrow, {{{1, 2}, {1.01f, 2.1f}, false}});
    const ApproxEqKernel<Complex<f64>> k{{0, 1}, 0};
    check_cases(k, {{{INF64, 0}, {INF64, 0.5}, true},
                    {{INF64, 0}, {-INF64, 0}, false},
                    {{1, NAN64}, {1, NAN64}, false},
                    {{NAN64, 0}, {NAN64, 0}, false},
                    {{INF64, 1}, {INF64, 1}, true},
                    {{1, 2}, {1, 2.9}, true},
                    {{1, 2}, {1, 3.1}, false}});
    // rtol is shared and each part is scaled by its own magnitudes, never by the modulus.
    const ApproxEqKernel<Complex<f64>> rel{{0, 0}, 0.1};
    // Real: 5 ≤ 0.1 * 105. Imaginary: 0.05 ≤ 0.1 * 1.05 passes, but 0.2 > 0.1 * 1.2 fails, though
    // a scale near the modulus, about 105, would pass it.
    check_cases(rel, {{{100, 1}, {105, 1.05}, true}, {{100, 1}, {105, 1.2}, false}});
}

// Seeded magnitudes from 1e-3 to 1e3 with random signs. Each y is x scaled by up to ±10%, so the
// differences fall on both sides of each kernel's tolerance.
TEST(ApproxEq, SymmetricOverRandomValues) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<f64> mag(-3, 3);
    std::vector<f64> xs, ys;
    for (int i = 0; i < 4000; ++i) {
        const f64 x = std::pow(10.0, mag(rng)) * (rng() % 2 ? 1 : -1);
        xs.push_back(x);
        ys.push_back(x * (1 + (mag(rng) / 30)));
    }
    ReadContext ctx;
    for (const ApproxEqKernel<f64> k : {ApproxEqKernel<f64>{0.05, 0}, ApproxEqKernel<f64>{0, 0.1},
                                        ApproxEqKernel<f64>{0.01, 0.01}}) {
        auto a = dense_array<f64>({xs.size()}, xs);
        auto c = dense_array<f64>({ys.size()}, ys);
        // The same kernel with the arrays in both orders; results must match element by element.
        const auto ab = read_values<Bool>(*make_approx_eq(a.view(), c.view(), k), ctx);
        const auto ba = read_values<Bool>(*make_approx_eq(c.view(), a.view(), k), ctx);
        int passes = 0;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            EXPECT_EQ(ab[i].byte, ba[i].byte) << xs[i] << " " << ys[i];
            passes += ab[i].byte;
        }
        // Both outcomes occur, so the symmetry is not that of a constant.
        EXPECT_GT(passes, 100);
        EXPECT_LT(passes, 3900);
    }
}

TEST(ApproxEq, Node) {
    const ApproxEqKernel<f32> k{0, 0.5f};
    auto a = dense_array<f32>({2, 3}, {0, 1, 2, 3, 4, 5});
    // b broadcast along dim 0 (stride 0).
    auto c = plain_array<f32>({2, 3}, {0, 1}, [](uint64_t i) { return static_cast<f32>(i % 3) + 0.25f; });
    auto node = make_approx_eq(a.view(), c.view(), k);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->info().name(), "ApproxEq");
    const ArrayStorageInfo info = node->info();
    ASSERT_EQ(info.children().size(), 2u);
    // The children are the inputs wrapped as IntoType<f32>, each over the very storage of a and of
    // c.
    EXPECT_EQ(&static_cast<const IntoType<f32>*>(info.children()[0])->handle().storage(), &a.handle.storage());
    EXPECT_EQ(&static_cast<const IntoType<f32>*>(info.children()[1])->handle().storage(), &c.handle.storage());
    EXPECT_EQ(&node->dtype(), &static_dtype<Bool>());
    EXPECT_EQ(node->op().kernel().atol, 0.5f);
    // The node's spec shares the shared part of the first input's spec.
    EXPECT_EQ(node->spec().shared().get(), a.handle.meta().spec.shared.get());

    ReadContext ctx;
    Dest dest({2, 3}, {1, 4}, 1);
    StridedBuf db = dest.buf();
    auto r = node->read_data(full_ranges(node->shape()), ctx, &db);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(dest.untouched_outside());
    // c's stride 0 gives both rows 0.25, 1.25, 2.25. Row 0 of a (0, 1, 2) differs by 0.25 ≤ 0.5
    // everywhere; row 1 (3, 4, 5) differs by 2.75.
    const uint8_t want[2][3] = {{1, 1, 1}, {0, 0, 0}};
    for (uint64_t i = 0; i < 2; ++i)
        for (uint64_t j = 0; j < 3; ++j) EXPECT_EQ(elem<Bool>(*r, {i, j}).byte, want[i][j]) << i << "," << j;

    auto d = dense_array<f32>({3}, {1, 2, 3});
    // A [3] input against [2, 3] is refused with a shape mismatch, not broadcast.
    auto bad = make_approx_eq(a.view(), d.view(), k);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Op2 shape mismatch between `a` [2, 3] and `b` [3]");
    EXPECT_LOANS(ctx, 0u);
}
