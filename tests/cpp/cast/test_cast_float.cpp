// Casts from f32, f64 and the complex types, and f16 to bool.
//
// Float to integer truncates toward zero, saturates at the target's limits and gives 0 for NaN.
// NumPy leaves out-of-range and NaN conversions to the platform (x86 gives the integer minimum),
// so these deliberately differ from its astype there; in-range truncation agrees with it, as do
// the bool, f32 <-> f64 and complex conversions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cast_fixture.hpp"

using namespace vek;
using namespace vek::casttest;

namespace {

template <class T>
using lim = std::numeric_limits<T>;

f64 p2(int e) { return std::ldexp(1.0, e); }

const f32 F32_NAN_Q = f32_of(0x7FC00000);
const f32 F32_NAN_NEG_PAYLOAD = f32_of(0xFFBFFFFF);  // negative, signalling
const f32 F32_SNAN = f32_of(0x7F800001);
const f64 F64_NAN_Q = f64_of(0x7FF8000000000000);
const f64 F64_SNAN = f64_of(0x7FF0000000000001);
const f64 F64_NAN_NEG_PAYLOAD = f64_of(0xFFF0F0F0F0F0F0F0);
const f32 F32_INF = lim<f32>::infinity();
const f64 F64_INF = lim<f64>::infinity();

// The same inputs to one integer target from f32 and f64 (where the value is exact in both).
template <class I>
void check_int_target(const std::vector<f64>& in, const std::vector<I>& want) {
    check_cast<f64, I>(in, want);
    std::vector<f32> in32;
    for (f64 x : in) in32.push_back(static_cast<f32>(x));
    check_cast<f32, I>(in32, want);
}

}  // namespace

TEST(CastFloat, ToIntegersTruncateThenSaturate) {
    const std::vector<f64> in = {2.7,   -2.7,  300.0, F64_INF, -F64_INF, -128.9, -129.0, 127.9, 256.0,
                                 0.9999, -0.9999, -0.0, 65535.9, -1.5,   p2(-1074 + 100)};
    check_int_target<int8_t>(in, {2, -2, 127, 127, -128, -128, -128, 127, 127, 0, 0, 0, 127, -1, 0});
    check_int_target<uint8_t>(in, {2, 0, 255, 255, 0, 0, 0, 127, 255, 0, 0, 0, 255, 0, 0});
    check_int_target<int16_t>(in, {2, -2, 300, 32767, -32768, -128, -129, 127, 256, 0, 0, 0, 32767, -1, 0});
    check_int_target<uint16_t>(in, {2, 0, 300, 65535, 0, 0, 0, 127, 256, 0, 0, 0, 65535, 0, 0});
    check_int_target<int32_t>(in, {2, -2, 300, lim<int32_t>::max(), lim<int32_t>::min(), -128, -129, 127, 256, 0, 0,
                                   0, 65535, -1, 0});
    check_int_target<uint32_t>(in, {2, 0, 300, lim<uint32_t>::max(), 0, 0, 0, 127, 256, 0, 0, 0, 65535, 0, 0});
    check_int_target<int64_t>(in, {2, -2, 300, lim<int64_t>::max(), lim<int64_t>::min(), -128, -129, 127, 256, 0, 0,
                                   0, 65535, -1, 0});
    check_int_target<uint64_t>(in, {2, 0, 300, lim<uint64_t>::max(), 0, 0, 0, 127, 256, 0, 0, 0, 65535, 0, 0});
    // The smallest subnormals truncate to 0.
    check_cast<f64, int64_t>({f64_of(1), f64_of(0x8000000000000001)}, {0, 0});
    check_cast<f32, int8_t>({f32_of(1), f32_of(0x80000001)}, {0, 0});
}

TEST(CastFloat, NanGivesZeroInEveryIntegerType) {
    const std::vector<f64> nan64 = {F64_NAN_Q, -F64_NAN_Q, F64_SNAN, F64_NAN_NEG_PAYLOAD};
    const std::vector<f32> nan32 = {F32_NAN_Q, F32_SNAN, F32_NAN_NEG_PAYLOAD, -F32_NAN_Q};
    auto zero = [&]<class I>() {
        check_cast<f64, I>(nan64, std::vector<I>(nan64.size(), 0));
        check_cast<f32, I>(nan32, std::vector<I>(nan32.size(), 0));
    };
    zero.operator()<int8_t>();
    zero.operator()<int16_t>();
    zero.operator()<int32_t>();
    zero.operator()<int64_t>();
    zero.operator()<uint8_t>();
    zero.operator()<uint16_t>();
    zero.operator()<uint32_t>();
    zero.operator()<uint64_t>();
}

TEST(CastFloat, SaturationBoundariesOfTheWideTargets) {
    // 32-bit targets: from f64 the last values inside truncate; from f32 the neighbours of 2^31
    // and 2^32 are 128 and 256 apart.
    check_cast<f64, int32_t>({2147483647.9, 2147483648.0, -2147483648.9, -2147483649.0, 1e20, -1e20},
                             {2147483647, lim<int32_t>::max(), lim<int32_t>::min(), lim<int32_t>::min(),
                              lim<int32_t>::max(), lim<int32_t>::min()});
    check_cast<f32, int32_t>({2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f, 3e9f},
                             {2147483520, lim<int32_t>::max(), lim<int32_t>::min(), lim<int32_t>::min(),
                              lim<int32_t>::max()});
    check_cast<f64, uint32_t>({4294967295.9, 4294967296.0, -0.5, -1.0, -1e20},
                              {4294967295u, lim<uint32_t>::max(), 0, 0, 0});
    check_cast<f32, uint32_t>({4294967040.0f, 4294967296.0f}, {4294967040u, lim<uint32_t>::max()});
    // 64-bit targets: their maxima are not representable; 2^63 and 2^64 saturate, -2^63 is exact.
    check_cast<f64, int64_t>({p2(63), -p2(63), 9223372036854774784.0, 1e20, -1e20},
                             {lim<int64_t>::max(), lim<int64_t>::min(), 9223372036854774784, lim<int64_t>::max(),
                              lim<int64_t>::min()});
    check_cast<f64, uint64_t>({p2(64), p2(63), 18446744073709549568.0, -p2(63), 1e20},
                              {lim<uint64_t>::max(), uint64_t{1} << 63, 18446744073709549568u, 0,
                               lim<uint64_t>::max()});
    check_cast<f32, int64_t>({f32(p2(63)), -f32(p2(63)), 9223371487098961920.0f},
                             {lim<int64_t>::max(), lim<int64_t>::min(), 9223371487098961920});
    check_cast<f32, uint64_t>({f32(p2(64)), 18446742974197923840.0f, f32(p2(63))},
                              {lim<uint64_t>::max(), 18446742974197923840u, uint64_t{1} << 63});
}

TEST(CastFloat, ToBoolIsNotZero) {
    check_cast<f64, Bool>({0.0, -0.0, F64_NAN_Q, F64_SNAN, 0.9999, f64_of(1), -F64_INF},
                          {bl(false), bl(false), bl(true), bl(true), bl(true), bl(true), bl(true)});
    check_cast<f32, Bool>({0.0f, -0.0f, F32_NAN_Q, f32_of(1), -1.0f},
                          {bl(false), bl(false), bl(true), bl(true), bl(true)});
    check_cast<Complex<f64>, Bool>(
        {c64(F64_NAN_Q, 0.0), c64(0.0, F64_NAN_Q), c64(-0.0, 0.0), c64(0.0, 1e-300), c64(-0.0, -0.0), c64(2.0, 0.0)},
        {bl(true), bl(true), bl(false), bl(true), bl(false), bl(true)});
    check_cast<Complex<f32>, Bool>({c32(0.0f, F32_NAN_Q), c32(0.0f, -0.0f), c32(0.0f, f32_of(1))},
                                   {bl(true), bl(false), bl(true)});
    check_cast<f16, Bool>({h16(0x0000), h16(0x8000), h16(0x0001), h16(0x3C00), h16(0x7C00), h16(0xFC00), h16(0x7E00),
                           h16(0xFE00), h16(0x7C01), h16(0x8001)},
                          {bl(false), bl(false), bl(true), bl(true), bl(true), bl(true), bl(true), bl(true), bl(true),
                           bl(true)});
}

TEST(CastFloat, BetweenF32AndF64) {
    // Narrowing: ties to even, overflow to infinity, underflow to a signed zero.
    check_cast<f64, f32>({1e300, -1e300, f64_of(1), f64_of(0x8000000000000001), 1.0 + p2(-24), 1.0 + 3 * p2(-24),
                          300.7, 3.4028235677973366e38, 3.4028234663852886e38, p2(-149), p2(-150), p2(-150) + p2(-170)},
                         {F32_INF, -F32_INF, 0.0f, -0.0f, 1.0f, f32(1.0 + p2(-22)), 300.70001220703125f, F32_INF,
                          lim<f32>::max(), f32_of(1), 0.0f, f32_of(1)});
    // Widening is exact, subnormals included.
    check_cast<f32, f64>({300.7f, f32_of(1), f32_of(0x807FFFFF), -0.0f, F32_INF},
                         {300.70001220703125, p2(-149), -(p2(-126) - p2(-149)), -0.0, F64_INF});
    // A NaN keeps its sign and the top of its payload and comes out quiet.
    check_cast<f32, f64>({F32_SNAN, F32_NAN_NEG_PAYLOAD, F32_NAN_Q},
                         {f64_of(0x7FF8000020000000), f64_of(0xFFFFFFFFE0000000), F64_NAN_Q});
    check_cast<f64, f32>({F64_SNAN, F64_NAN_Q, F64_NAN_NEG_PAYLOAD, f64_of(0x7FF4000020000000)},
                         {f32_of(0x7FC00000), f32_of(0x7FC00000), f32_of(0xFFC78787), f32_of(0x7FE00001)});
    // Identities copy bits, signalling NaNs included.
    check_cast<f32, f32>({F32_SNAN, F32_NAN_NEG_PAYLOAD, -0.0f}, {F32_SNAN, F32_NAN_NEG_PAYLOAD, -0.0f});
    check_cast<f64, f64>({F64_SNAN, F64_NAN_NEG_PAYLOAD}, {F64_SNAN, F64_NAN_NEG_PAYLOAD});
}

TEST(CastFloat, ToAndBetweenComplexTypes) {
    // Same part type: the real part's bits unchanged, the imaginary part +0.0.
    check_cast<f32, Complex<f32>>({1.5f, -0.0f, F32_SNAN}, {c32(1.5f, 0.0f), c32(-0.0f, 0.0f), c32(F32_SNAN, 0.0f)});
    check_cast<f64, Complex<f64>>({-0.0, F64_SNAN}, {c64(-0.0, 0.0), c64(F64_SNAN, 0.0)});
    // Other part type: converted as between f32 and f64.
    check_cast<f32, Complex<f64>>({300.7f, F32_SNAN},
                                  {c64(300.70001220703125, 0.0), c64(f64_of(0x7FF8000020000000), 0.0)});
    check_cast<f64, Complex<f32>>({1e300, F64_SNAN}, {c32(F32_INF, 0.0f), c32(f32_of(0x7FC00000), 0.0f)});
    // Complex to complex: each part on its own.
    check_cast<Complex<f64>, Complex<f32>>({c64(0.0, 1e300), c64(1e300, -1e300), c64(1.0 + p2(-24), F64_SNAN)},
                                           {c32(0.0f, F32_INF), c32(F32_INF, -F32_INF), c32(1.0f, f32_of(0x7FC00000))});
    check_cast<Complex<f32>, Complex<f64>>({c32(f32_of(1), F32_SNAN)}, {c64(p2(-149), f64_of(0x7FF8000020000000))});
    check_cast<Complex<f32>, Complex<f32>>({c32(F32_SNAN, -0.0f)}, {c32(F32_SNAN, -0.0f)});
    check_cast<Complex<f64>, Complex<f64>>({c64(F64_SNAN, -0.0)}, {c64(F64_SNAN, -0.0)});
}

TEST(CastFloat, ThroughNodeReads) {
    check_cast_reads<f32, int8_t>({2.7f, -2.7f, F32_NAN_Q, F32_INF, -F32_INF, 300.0f}, {2, -2, 0, 127, -128, 127});
    check_cast_reads<f32, uint8_t>({2.7f, -2.7f, F32_NAN_Q, F32_INF, -F32_INF, 300.0f}, {2, 0, 0, 255, 0, 255});
    check_cast_reads<f64, Bool>({0.0, -0.0, F64_NAN_Q}, {bl(false), bl(false), bl(true)});
    check_cast_reads<Complex<f32>, Bool>({c32(0.0f, F32_NAN_Q), c32(0.0f, 0.0f)}, {bl(true), bl(false)});
    check_cast_reads<f32, Complex<f32>>({1.5f}, {c32(1.5f, 0.0f)});
    check_cast_reads<Complex<f64>, Complex<f32>>({c64(0.0, 1e300)}, {c32(0.0f, F32_INF)});
    check_cast_reads<f64, f32>({1e300, 300.7}, {F32_INF, 300.70001220703125f});
}
