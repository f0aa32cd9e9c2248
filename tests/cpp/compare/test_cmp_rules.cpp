// Element rules and loops of Equal, NotEqual, Less, LessEqual, Maximum and Minimum, called
// directly in all four variants (dense, strided, negative and zero strides).
//
// The comparisons agree with NumPy's np.equal, np.not_equal, np.less and np.less_equal for every
// type here (IEEE for floats, f16 included; complex equality part by part), so the expected values
// are the C++ comparisons of the values widened exactly (f16 through its own f32 widening, which
// the kernels never use).  np.maximum and np.minimum agree for integers, bool and non-NaN floats;
// for a NaN these kernels deliberately return the canonical quiet NaN, not an input's payload.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "cmp_fixture.hpp"
#include "ops/compare/cmp.hpp"

using namespace vek;
using namespace vek::test;

namespace {

Bool b(bool v) { return Bool::from_bool(v); }

// Every kernel over a[i], b[i] in every loop variant; then each b value alone at stride 0.
template <class T>
void check_kernels(const std::vector<T>& a, const std::vector<T>& bv) {
    check_all_variants<EqualKernel, T, T>(a, bv, [](T x, T y) { return b(value_of(x) == value_of(y)); });
    check_all_variants<NotEqualKernel, T, T>(a, bv, [](T x, T y) { return b(!(value_of(x) == value_of(y))); });
    if constexpr (!is_complex<T>) {
        check_all_variants<LessKernel, T, T>(a, bv, [](T x, T y) { return b(value_of(x) < value_of(y)); });
        check_all_variants<LessEqualKernel, T, T>(a, bv, [](T x, T y) { return b(value_of(x) <= value_of(y)); });
        check_all_variants<MaximumKernel, T, T>(a, bv, &max_expected<T>, &same_extremum<T>);
        check_all_variants<MinimumKernel, T, T>(a, bv, &min_expected<T>, &same_extremum<T>);
    }
}

// All ordered pairs of `values`, then every value against a constant second operand.
template <class T>
void check_pairs(const std::vector<T>& values) {
    std::vector<T> a, bv;
    for (const T& x : values)
        for (const T& y : values) {
            a.push_back(x);
            bv.push_back(y);
        }
    check_kernels(a, bv);
    for (const T& y : values) check_kernels(values, std::vector<T>(values.size(), y));
}

}  // namespace

TEST(CmpRules, EveryTypeOverItsEdgeValues) {
    check_pairs(int_edges<int8_t>());
    check_pairs(int_edges<int16_t>());
    check_pairs(int_edges<int32_t>());
    check_pairs(int_edges<int64_t>());
    check_pairs(int_edges<uint8_t>());
    check_pairs(int_edges<uint16_t>());
    check_pairs(int_edges<uint32_t>());
    check_pairs(int_edges<uint64_t>());
    check_pairs(float_edges<f32, uint32_t>());
    check_pairs(float_edges<f64, uint64_t>());
    check_pairs(f16_specials());
    check_pairs(std::vector<Bool>{Bool{0}, Bool{1}});
    const f32 nan32 = std::numeric_limits<f32>::quiet_NaN();
    const f64 inf64 = std::numeric_limits<f64>::infinity();
    check_pairs(std::vector<Complex<f32>>{{1, 2}, {1, 3}, {2, 2}, {nan32, 0}, {0, 0}, {0.0f, -0.0f}, {-0.0f, 0.0f},
                                          {1, nan32}, {nan32, nan32}});
    check_pairs(std::vector<Complex<f64>>{{1, 2}, {1, 3}, {inf64, 1}, {inf64, -1}, {-inf64, 1}, {0.0, -0.0},
                                          {-0.0, 0.0}, {std::nan(""), 1}});
}

TEST(CmpRules, F16EveryPatternAgainstItsWidenedValue) {
    // The kernels decide on the patterns; IEEE comparison of the exact f32 widenings is the oracle.
    std::vector<f16> all(65536);
    for (uint32_t i = 0; i < 65536; ++i) all[i] = f16::from_bits(static_cast<uint16_t>(i));
    for (const f16& y : f16_specials()) {
        SCOPED_TRACE(bits_hex(y));
        check_kernels(all, std::vector<f16>(all.size(), y));
    }
    // Random pairs over the whole range.
    std::mt19937 rng(7);
    std::vector<f16> a(20000), c(20000);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = f16::from_bits(static_cast<uint16_t>(rng()));
        c[i] = f16::from_bits(static_cast<uint16_t>(rng()));
    }
    check_kernels(a, c);
}

TEST(CmpRules, SignednessDecidesTheOrderOfTheSameBytes) {
    // 0xC8 is -56 as i8 and 200 as u8; 0xFFFF is -1 as i16 and 65535 as u16.
    auto less_i8 = run_loop<LessKernel, int8_t, int8_t, true, true>({}, {int8_t(-56)}, 1, {int8_t(100)}, 1, 1);
    auto less_u8 = run_loop<LessKernel, uint8_t, uint8_t, true, true>({}, {uint8_t(200)}, 1, {uint8_t(100)}, 1, 1);
    EXPECT_EQ(less_i8[0].byte, 1);
    EXPECT_EQ(less_u8[0].byte, 0);
    auto max_i16 = run_loop<MaximumKernel, int16_t, int16_t, false, false>({}, {int16_t(-1)}, 1, {int16_t(0)}, 1, 1);
    auto max_u16 =
        run_loop<MaximumKernel, uint16_t, uint16_t, false, false>({}, {uint16_t(0xFFFF)}, 1, {uint16_t(0)}, 1, 1);
    EXPECT_EQ(max_i16[0], 0);
    EXPECT_EQ(max_u16[0], 0xFFFF);
}

TEST(CmpRules, ExtremaOfANaNAreTheCanonicalQuietNaN) {
    const f32 nan_f32[] = {std::bit_cast<f32>(0xFFC12345u), std::bit_cast<f32>(0x7F800001u),
                           std::bit_cast<f32>(0x7FC00000u)};
    for (f32 nan : nan_f32)
        for (f32 other : {1.0f, nan, -std::numeric_limits<f32>::infinity()}) {
            for (auto [x, y] : {std::pair{nan, other}, std::pair{other, nan}}) {
                const auto mx = run_loop<MaximumKernel, f32, f32, true, true>({}, {x}, 1, {y}, 1, 1);
                const auto mn = run_loop<MinimumKernel, f32, f32, false, true>({}, {x}, 2, {y}, 0, 1);
                EXPECT_EQ(std::bit_cast<uint32_t>(mx[0]), 0x7FC00000u);
                EXPECT_EQ(std::bit_cast<uint32_t>(mn[0]), 0x7FC00000u);
            }
        }
    const f64 nan64 = std::bit_cast<f64>(0xFFF0000000000001ull);
    const auto mx = run_loop<MaximumKernel, f64, f64, true, false>({}, {nan64}, 1, {-INFINITY}, 1, 3);
    EXPECT_EQ(std::bit_cast<uint64_t>(mx[0]), 0x7FF8000000000000ull);
    for (uint16_t nan : {0x7C01, 0x7E00, 0xFE00, 0xFFFF}) {
        const auto m1 = run_loop<MaximumKernel, f16, f16, true, true>({}, {f16{nan}}, 1, {f16{0x3C00}}, 1, 1);
        const auto m2 = run_loop<MinimumKernel, f16, f16, true, true>({}, {f16{0x3C00}}, 1, {f16{nan}}, 1, 1);
        EXPECT_EQ(m1[0].bits, 0x7E00);
        EXPECT_EQ(m2[0].bits, 0x7E00);
    }
}

TEST(CmpRules, F16EqualPairsGiveTheFirstOperand) {
    struct Case {
        uint16_t x, y, max, min;
    };
    const Case cases[] = {
        {0x0000, 0x8000, 0x0000, 0x0000},
        {0x8000, 0x0000, 0x8000, 0x8000},
        {0x8001, 0x8000, 0x8000, 0x8001},  // smallest negative subnormal against -0
        {0xC000, 0xBC00, 0xBC00, 0xC000},  // -2 against -1
        {0x7C00, 0x3C00, 0x7C00, 0x3C00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((run_loop<MaximumKernel, f16, f16, true, true>({}, {f16{c.x}}, 1, {f16{c.y}}, 1, 1)[0].bits), c.max);
        EXPECT_EQ((run_loop<MinimumKernel, f16, f16, true, true>({}, {f16{c.x}}, 1, {f16{c.y}}, 1, 1)[0].bits), c.min);
    }
}

TEST(CmpRules, BoolBytesOtherThanOneReadAsTrueAndResultsAreZeroOrOne) {
    // Bool buffers from outside may hold any byte; every kernel reads non-zero as true and writes
    // only 0 or 1.
    const std::vector<Bool> values{Bool{0}, Bool{1}, Bool{2}, Bool{0x80}, Bool{0xFF}};
    check_pairs(values);
}

TEST(CmpRules, AnEmptyChunkWritesNothing) {
    std::byte out[8];
    std::memset(out, 0xCD, sizeof out);
    const std::vector<std::byte> in(16);
    Operand oa = Operand::new_input(StridedBuf::view(in, ByteStrides{8}), static_dtype<f64>());
    Operand ob = Operand::new_input(StridedBuf::view(in, ByteStrides{8}), static_dtype<f64>());
    oa.chunk_ptr = ob.chunk_ptr = in.data();
    oa.chunk_stride = ob.chunk_stride = 8;
    EqualKernel::inner_loop<true, true, f64, f64>({}, oa, ob, PtrMutNoalias{out, 0}, 1, 0);
    LessKernel::inner_loop<false, false, f64, f64>({}, oa, ob, PtrMutNoalias{out, 0}, 1, 0);
    MaximumKernel::inner_loop<false, true, f64, f64>({}, oa, ob, PtrMutNoalias{out, 0}, 8, 0);
    for (std::byte x : out) EXPECT_EQ(x, std::byte{0xCD});
}
