// Half-precision casts: every f16 pattern to every target, the narrowing to f16 from integers,
// f32 and f64 (f64 rounds twice, through f32), and the branch-free block forms held to the
// scalar conversions.
//
// NumPy's astype agrees on the narrowing of integers and f32 to f16 and on the widening of
// every non-NaN pattern.  It rounds f64 to f16 once, so the double-rounding cases below
// deliberately differ from it (NumPy gives 0x3C01 and 0x7BFF for the first two); NaN payloads,
// quieting and the integer saturation follow the rules here, not NumPy's platform-dependent ones.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "cast_fixture.hpp"

using namespace vek;
using namespace vek::casttest;

namespace {

// Short alias for the numeric_limits of a type.
template <class T>
using lim = std::numeric_limits<T>;

// ---- what an f16 pattern becomes, from its bits alone ----

struct HalfParts {
    // Sign bit of the pattern.
    bool neg;
    // The five exponent bits, 0 to 31.
    uint32_t exp;
    // The ten fraction bits, 0 to 1023.
    uint32_t frac;
    // Exponent 31 with a non-zero fraction is NaN; with a zero fraction it is infinity.
    bool is_nan() const { return exp == 31 && frac != 0; }
    bool is_inf() const { return exp == 31 && frac == 0; }
    // The exact value of a finite pattern.
    f64 value() const {
        // Subnormals are frac times 2^-24; normals add the implicit 1024 and scale by 2^(exp-25):
        // 0x3E00 has exp 15 and frac 512, so (512+1024) times 2^-10 is 1.5.
        const f64 mag = exp == 0 ? std::ldexp(f64(frac), -24) : std::ldexp(f64(frac + 1024), int(exp) - 25);
        return neg ? -mag : mag;
    }
};
// Splits the bits: 0x3E00 gives neg false, exp 15, frac 0x200.
HalfParts parts(uint16_t h) { return {(h & 0x8000) != 0, (h >> 10) & 0x1Fu, h & 0x3FFu}; }

template <class I>
I int_oracle(uint16_t h) {
    const HalfParts p = parts(h);
    // NaN gives 0 for every integer target; infinities saturate to the target's extreme of the
    // same sign.
    if (p.is_nan()) return 0;
    if (p.is_inf()) return p.neg ? lim<I>::min() : lim<I>::max();
    // Truncates toward zero, then clamps: 0xD808 is -129, which gives -128 for int8_t, 0 for
    // uint8_t and -129 for int16_t.
    const f64 t = std::trunc(p.value());
    if (t < f64(lim<I>::min())) return lim<I>::min();
    if (t > f64(lim<I>::max())) return lim<I>::max();
    return static_cast<I>(t);
}
uint32_t f32_oracle(uint16_t h) {
    const HalfParts p = parts(h);
    const uint32_t sign = p.neg ? 0x80000000u : 0;
    // A NaN keeps its sign and moves its ten-bit payload up 13 places into the 23-bit fraction
    // with the quiet bit set: 0x7C01 becomes 0x7FC02000.
    if (p.is_nan()) return sign | 0x7FC00000u | (p.frac << 13);
    if (p.is_inf()) return sign | 0x7F800000u;
    return std::bit_cast<uint32_t>(static_cast<f32>(p.value()));  // exact
}
uint64_t f64_oracle(uint16_t h) {
    const HalfParts p = parts(h);
    const uint64_t sign = p.neg ? uint64_t{1} << 63 : 0;
    // As for f32, with the payload moved up 42 places into the 52-bit fraction: 0x7C01 becomes
    // 0x7FF8040000000000.
    if (p.is_nan()) return sign | 0x7FF8000000000000u | (uint64_t{p.frac} << 42);
    if (p.is_inf()) return sign | 0x7FF0000000000000u;
    return std::bit_cast<uint64_t>(p.value());
}

template <class T>
T oracle(uint16_t h) {
    // f16 to f16 keeps the pattern but sets the quiet bit 0x200 on NaN; Bool is false only for the
    // two zeros, since the mask drops the sign.
    if constexpr (std::is_same_v<T, f16>) return h16(parts(h).is_nan() ? uint16_t(h | 0x200) : h);
    else if constexpr (std::is_same_v<T, Bool>) return bl((h & 0x7FFF) != 0);
    else if constexpr (std::is_same_v<T, f32>) return f32_of(f32_oracle(h));
    else if constexpr (std::is_same_v<T, f64>) return f64_of(f64_oracle(h));
    else if constexpr (std::is_same_v<T, Complex<f32>>) return c32(f32_of(f32_oracle(h)), 0.0f);
    else if constexpr (std::is_same_v<T, Complex<f64>>) return c64(f64_of(f64_oracle(h)), 0.0);
    else return int_oracle<T>(h);
}

// All 65536 patterns in order, so element k holds pattern k.
std::vector<f16> every_pattern() {
    std::vector<f16> v;
    for (uint32_t h = 0; h < 0x10000; ++h) v.push_back(h16(static_cast<uint16_t>(h)));
    return v;
}

// All 65536 patterns through the dense loop (blocks and partial blocks) and a strided loop.
template <class T>
void check_every_pattern() {
    SCOPED_TRACE(fmt::format("f16 -> {}", static_dtype<T>()));
    const std::vector<f16> in = every_pattern();
    std::vector<T> got(in.size());
    // The stage is built over an empty view; the loops below read through chunk_ptr, which each
    // call sets directly.
    CastStage<f16, T> p{OperandTyped<f16>(Operand::new_input(StridedBuf::view({}, {}), static_dtype<f16>())),
                        CastKernel<T>{}};
    p.input.chunk_ptr = reinterpret_cast<const std::byte*>(in.data());
    // 65536 = 8 x 8192, but a count off the block length leaves a partial block at the end.
    CastStage<f16, T>::template inner_loop<true, true>(p, PtrMutNoalias{reinterpret_cast<std::byte*>(got.data()), 0},
                                                      0, 8191);
    // The second call resumes at element 8191 and converts the remaining 57345.
    p.input.chunk_ptr = reinterpret_cast<const std::byte*>(in.data() + 8191);
    CastStage<f16, T>::template inner_loop<true, true>(
        p, PtrMutNoalias{reinterpret_cast<std::byte*>(got.data() + 8191), 0}, 0, in.size() - 8191);
    std::vector<T> strided(in.size());
    p.input.chunk_ptr = reinterpret_cast<const std::byte*>(in.data());
    // A stride of one f16 makes the strided loop walk the same contiguous input.
    p.input.chunk_stride = sizeof(f16);
    CastStage<f16, T>::template inner_loop<false, false>(
        p, PtrMutNoalias{reinterpret_cast<std::byte*>(strided.data()), 0}, sizeof(T), in.size());
    // At most five mismatches are reported, so a broken conversion does not flood the log.
    int bad = 0;
    for (std::size_t k = 0; k < in.size() && bad < 5; ++k) {
        // Since element k holds pattern k, the oracle is given the index itself.
        const T want = oracle<T>(static_cast<uint16_t>(k));
        if (!same_bits(got[k], want) || !same_bits(strided[k], want)) {
            ++bad;
            ADD_FAILURE() << "pattern " << hex(in[k]) << ": dense " << hex(got[k]) << ", strided " << hex(strided[k])
                          << ", want " << hex(want);
        }
    }
}

// Runs check_every_pattern once for each type in the list, through a fold expression.
template <class... Ts>
void check_every_pattern_to(TypeList<Ts...>) {
    (check_every_pattern<Ts>(), ...);
}

}  // namespace

TEST(CastF16Source, EveryPatternToEveryTarget) { check_every_pattern_to(ElementTypes{}); }

TEST(CastF16Source, TellingValues) {
    // One f16 pattern per row, with the expected f32 and f64 bits and the expected value for each
    // integer type.
    struct Row {
        uint16_t h;
        uint32_t f32;
        uint64_t f64;
        int8_t i8;
        uint8_t u8;
        int16_t i16;
        uint16_t u16;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
    };
    const int32_t I32MAX = lim<int32_t>::max(), I32MIN = lim<int32_t>::min();
    const int64_t I64MAX = lim<int64_t>::max(), I64MIN = lim<int64_t>::min();
    // 0x5800 is 128, so int8_t saturates to 127 while uint8_t keeps 128; 0x7800 is 32768, one past
    // the int16_t maximum; 0xF801 is -1025 times 2^5, that is -32800.
    const std::vector<Row> rows = {
        {0x0000, 0x00000000, 0x0000000000000000, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x8000, 0x80000000, 0x8000000000000000, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x0001, 0x33800000, 0x3E70000000000000, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x03FF, 0x387FC000, 0x3F0FF80000000000, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x3E00, 0x3FC00000, 0x3FF8000000000000, 1, 1, 1, 1, 1, 1, 1, 1},
        {0xBC00, 0xBF800000, 0xBFF0000000000000, -1, 0, -1, 0, -1, 0, -1, 0},
        {0xBE00, 0xBFC00000, 0xBFF8000000000000, -1, 0, -1, 0, -1, 0, -1, 0},
        {0x57F8, 0x42FF0000, 0x405FE00000000000, 127, 127, 127, 127, 127, 127, 127, 127},
        {0x5800, 0x43000000, 0x4060000000000000, 127, 128, 128, 128, 128, 128, 128, 128},
        {0xD804, 0xC3008000, 0xC060100000000000, -128, 0, -128, 0, -128, 0, -128, 0},
        {0xD808, 0xC3010000, 0xC060200000000000, -128, 0, -129, 0, -129, 0, -129, 0},
        {0x5BFC, 0x437F8000, 0x406FF00000000000, 127, 255, 255, 255, 255, 255, 255, 255},
        {0x5C00, 0x43800000, 0x4070000000000000, 127, 255, 256, 256, 256, 256, 256, 256},
        {0x7800, 0x47000000, 0x40E0000000000000, 127, 255, 32767, 32768, 32768, 32768, 32768, 32768},
        {0xF801, 0xC7002000, 0xC0E0040000000000, -128, 0, -32768, 0, -32800, 0, -32800, 0},
        {0x7BFF, 0x477FE000, 0x40EFFC0000000000, 127, 255, 32767, 65504, 65504, 65504, 65504, 65504},
        {0xFBFF, 0xC77FE000, 0xC0EFFC0000000000, -128, 0, -32768, 0, -65504, 0, -65504, 0},
        {0x7C00, 0x7F800000, 0x7FF0000000000000, 127, 255, 32767, 65535, I32MAX, lim<uint32_t>::max(), I64MAX,
         lim<uint64_t>::max()},
        {0xFC00, 0xFF800000, 0xFFF0000000000000, -128, 0, -32768, 0, I32MIN, 0, I64MIN, 0},
        {0x7C01, 0x7FC02000, 0x7FF8040000000000, 0, 0, 0, 0, 0, 0, 0, 0},
        {0xFC01, 0xFFC02000, 0xFFF8040000000000, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x7DFF, 0x7FFFE000, 0x7FFFFC0000000000, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x7E00, 0x7FC00000, 0x7FF8000000000000, 0, 0, 0, 0, 0, 0, 0, 0},
        {0xFFFF, 0xFFFFE000, 0xFFFFFC0000000000, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    std::vector<f16> in;
    // Builds one column from a pointer to a Row member, taking the element type from that member.
    auto column = [&](auto field) {
        std::vector<std::remove_cvref_t<decltype(rows[0].*field)>> v;
        for (const Row& r : rows) v.push_back(r.*field);
        return v;
    };
    for (const Row& r : rows) in.push_back(h16(r.h));
    std::vector<f32> f32s;
    std::vector<f64> f64s;
    std::vector<Complex<f32>> c32s;
    std::vector<Complex<f64>> c64s;
    std::vector<f16> f16s;
    for (const Row& r : rows) {
        f32s.push_back(f32_of(r.f32));
        f64s.push_back(f64_of(r.f64));
        c32s.push_back(c32(f32_of(r.f32), 0.0f));
        c64s.push_back(c64(f64_of(r.f64), 0.0));
        // A NaN comes back with its quiet bit set; everything else unchanged.
        f16s.push_back(h16((r.h & 0x7C00) == 0x7C00 && (r.h & 0x3FF) ? uint16_t(r.h | 0x200) : r.h));
    }
    check_cast<f16, f32>(in, f32s);
    check_cast<f16, f64>(in, f64s);
    check_cast<f16, Complex<f32>>(in, c32s);
    check_cast<f16, Complex<f64>>(in, c64s);
    check_cast<f16, f16>(in, f16s);
    check_cast<f16, int8_t>(in, column(&Row::i8));
    check_cast<f16, uint8_t>(in, column(&Row::u8));
    check_cast<f16, int16_t>(in, column(&Row::i16));
    check_cast<f16, uint16_t>(in, column(&Row::u16));
    check_cast<f16, int32_t>(in, column(&Row::i32));
    check_cast<f16, uint32_t>(in, column(&Row::u32));
    check_cast<f16, int64_t>(in, column(&Row::i64));
    check_cast<f16, uint64_t>(in, column(&Row::u64));
    // Node reads are checked for one integer and one float target.
    check_cast_reads<f16, int16_t>(in, column(&Row::i16));
    check_cast_reads<f16, f64>(in, f64s);
}

// f16 to f16 is not a byte copy: exactly the 1022 signalling NaNs change, gaining the quiet bit.
TEST(CastF16Source, IdentityQuietsOnlySignallingNans) {
    const std::vector<f16> in = every_pattern();
    std::vector<f16> got(in.size());
    CastStage<f16, f16> p{OperandTyped<f16>(Operand::new_input(StridedBuf::view({}, {}), static_dtype<f16>())),
                          CastKernel<f16>{}};
    p.input.chunk_ptr = reinterpret_cast<const std::byte*>(in.data());
    // One dense call over all 65536 patterns.
    CastStage<f16, f16>::inner_loop<true, true>(p, PtrMutNoalias{reinterpret_cast<std::byte*>(got.data()), 0}, 0,
                                               in.size());
    int changed = 0;
    for (std::size_t k = 0; k < in.size(); ++k) {
        if (got[k].bits == in[k].bits) continue;
        ++changed;
        EXPECT_EQ(got[k].bits, in[k].bits | 0x200);
        // A changed pattern must have every exponent bit set and the quiet bit clear.
        EXPECT_EQ(in[k].bits & 0x7E00, 0x7C00);
    }
    // Per sign, the fractions 0x001 to 0x1FF are non-zero with the quiet bit clear: 511 each, 1022
    // in all.
    EXPECT_EQ(changed, 1022);
    // Signalling NaNs of both signs gain the quiet bit; the subnormal, the largest finite value
    // and negative infinity pass unchanged.
    check_cast<f16, f16>({h16(0x7C01), h16(0xFC01), h16(0x7DFF), h16(0x0001), h16(0x7BFF), h16(0xFC00)},
                         {h16(0x7E01), h16(0xFE01), h16(0x7FFF), h16(0x0001), h16(0x7BFF), h16(0xFC00)});
}

TEST(CastF16Target, FromF32) {
    const std::vector<f32> in = {65504.0f,
                                 65519.0f,
                                 f32_of(0x477FEFFF),  // 65519.99609375, the largest f32 below 65520
                                 65520.0f,
                                 65536.0f,
                                 -65520.0f,
                                 std::ldexp(1.0f, -24),
                                 std::ldexp(1.0f, -25),
                                 -std::ldexp(1.0f, -25),
                                 f32_of(0x33000001),
                                 f32_of(0x32FFFFFF),
                                 1e-8f,
                                 3e-8f,
                                 f32_of(0x387FF000),  // midpoint of the largest subnormal and 2^-14
                                 std::ldexp(1.0f, -14),
                                 0.1f,
                                 2049.0f,
                                 2047.5f,
                                 -0.0f,
                                 f32_of(1),
                                 lim<f32>::infinity(),
                                 -lim<f32>::infinity(),
                                 f32_of(0x7FC00000),
                                 f32_of(0x7F800001),
                                 f32_of(0xFFBFFFFF),
                                 f32_of(0x7FA00000),
                                 f32_of(0x7F802000)};
    // 65504 is the largest finite f16 (0x7BFF); 65519 rounds down to it while 65520, the midpoint
    // to 2^16, ties to even and overflows to infinity; 2^-25, half the smallest subnormal, ties to
    // zero.
    const std::vector<uint16_t> want = {0x7BFF, 0x7BFF, 0x7BFF, 0x7C00, 0x7C00, 0xFC00, 0x0001, 0x0000, 0x8000,
                                        0x0001, 0x0000, 0x0000, 0x0001, 0x0400, 0x0400, 0x2E66, 0x6800, 0x6800,
                                        0x8000, 0x0000, 0x7C00, 0xFC00, 0x7E00, 0x7E00, 0xFFFF, 0x7F00, 0x7E01};
    std::vector<f16> w;
    for (uint16_t b : want) w.push_back(h16(b));
    check_cast<f32, f16>(in, w);
    check_cast_reads<f32, f16>(in, w);
}

TEST(CastF16Target, FromIntegers) {
    // Builds f16 values from bit patterns.
    auto hs = [](std::initializer_list<uint16_t> b) {
        std::vector<f16> v;
        for (uint16_t x : b) v.push_back(h16(x));
        return v;
    };
    // Ties go to even: 2049 -> 2048, 4097 and 4098 -> 4096, 4102 -> 4104.
    const std::vector<int32_t> i32s = {2049, 2051, 4097, 4098, 4099, 4102, 65519, 65520, -65520, 0, -1,
                                       lim<int32_t>::max(), lim<int32_t>::min()};
    // 65519 and 65520 straddle the same overflow midpoint as in FromF32, and the int32_t extremes
    // saturate to the infinities.
    const std::vector<f16> i32_want =
        hs({0x6800, 0x6802, 0x6C00, 0x6C00, 0x6C01, 0x6C02, 0x7BFF, 0x7C00, 0xFC00, 0x0000, 0xBC00, 0x7C00, 0xFC00});
    check_cast<int32_t, f16>(i32s, i32_want);
    // The int64_t cases repeat the int32_t ones and add the int64_t extremes, which also become
    // infinities.
    std::vector<int64_t> i64s(i32s.begin(), i32s.end());
    i64s.push_back(lim<int64_t>::max());
    i64s.push_back(lim<int64_t>::min());
    std::vector<f16> i64_want = i32_want;
    i64_want.push_back(h16(0x7C00));
    i64_want.push_back(h16(0xFC00));
    check_cast<int64_t, f16>(i64s, i64_want);
    // f16 values just below 32768 are 16 apart, so 32767 rounds up to 32768 (0x7800); -32768 is
    // exact.
    check_cast<int16_t, f16>({-32768, 32767, 2049, -1}, hs({0xF800, 0x7800, 0x6800, 0xBC00}));
    // 65535 lies past the midpoint 65520 and becomes infinity; 32769 rounds down to 32768, where
    // values are 32 apart.
    check_cast<uint16_t, f16>({65535, 65519, 65520, 32769}, hs({0x7C00, 0x7BFF, 0x7C00, 0x7800}));
    check_cast<uint32_t, f16>({lim<uint32_t>::max(), 65519, 0}, hs({0x7C00, 0x7BFF, 0x0000}));
    check_cast<uint64_t, f16>({lim<uint64_t>::max(), 2051}, hs({0x7C00, 0x6802}));
    // Both 8-bit extremes are exact in f16: 127 is 0x57F0, -128 is 0xD800.
    check_cast<int8_t, f16>({-128, 127}, hs({0xD800, 0x57F0}));
    check_cast<uint8_t, f16>({255}, hs({0x5BF8}));
    // true becomes 1.0 (0x3C00) and false becomes zero.
    check_cast<Bool, f16>({bl(true), bl(false)}, hs({0x3C00, 0x0000}));
    check_cast_reads<uint16_t, f16>({65535, 2049}, hs({0x7C00, 0x6800}));
}

TEST(CastF16Target, FromF64RoundsTwiceThroughF32) {
    const std::vector<f64> in = {
        f64_of(0x3FF0020000001000),  // 1 + 2^-11 + 2^-40: rounds to the f16 midpoint in f32, then to even 1.0
        65519.998046875,             // rounds to 65520.0 in f32, which overflows
        std::nextafter(65519.998046875, 0.0),
        65520.0,
        std::ldexp(1.0, -25) + std::ldexp(1.0, -49),  // rounds to 2^-25 in f32, then to zero
        std::nextafter(std::ldexp(1.0, -25) + std::ldexp(1.0, -49), 1.0),
        3.4028235677973366e38,
        1e300,
        -1e300,
        -0.0,
        -1e-300,
        f64_of(0x7FF0000000000001),
        f64_of(0x7FF4000000000000),
        f64_of(0xFFF8000000000000),
        f64_of(0x7FFFFFFFFFFFFFFF),
    };
    // Overflow in either rounding step gives infinity with the input's sign, and -1e-300
    // underflows to negative zero (0x8000).
    const std::vector<uint16_t> want = {0x3C00, 0x7C00, 0x7BFF, 0x7C00, 0x0000, 0x0001, 0x7C00, 0x7C00,
                                        0xFC00, 0x8000, 0x8000, 0x7E00, 0x7F00, 0xFE00, 0x7FFF};
    std::vector<f16> w;
    for (uint16_t b : want) w.push_back(h16(b));
    check_cast<f64, f16>(in, w);
}

// The dense blocks use four-lane forms of the two conversions; they must equal the scalar ones.
TEST(CastF16LaneForms, WideningEqualsTheScalarFormOnEveryPattern) {
    const std::vector<f16> in = every_pattern();
    std::vector<f32> out(in.size());
    // Converts every pattern with the lane form in one call; 65536 is a multiple of four.
    cast_simd::widen_f16(in.data(), out.data(), in.size());
    // Stops at the first pattern whose bits differ from the scalar conversion.
    for (uint32_t h = 0; h < 0x10000; ++h)
        ASSERT_EQ(std::bit_cast<uint32_t>(out[h]), f16_bits_to_f32_bits(static_cast<uint16_t>(h))) << "pattern " << h;
}

TEST(CastF16LaneForms, NarrowingEqualsTheScalarFormAcrossEveryExponent) {
    // Rounding reads the kept bits' lowest bit, the half bit and everything below it: every
    // combination of the low 14 fraction bits under several upper fractions, for every sign and
    // every exponent near the normal and subnormal results; then random fractions for the
    // exponents of subnormal results, whose half bit moves up the fraction.
    std::vector<uint32_t> xs;
    // Upper fraction bits under the swept low bits: none, all ones, and two alternating patterns.
    const uint32_t uppers[] = {0, 0x7FC000, 0x2A8000, 0x554000};
    // se is the nine high bits, sign and exponent, so its 512 values cover both signs of all 256
    // exponents.
    for (uint32_t se = 0; se < 512; ++se) {
        const uint32_t e = se & 0xFF;
        // Exponents 100 to 145 get all 16384 low 14-bit combinations; every other exponent gets
        // five telling low patterns.
        const bool rounding_exponent = e >= 100 && e <= 145;
        for (uint32_t up : uppers) {
            if (rounding_exponent) {
                for (uint32_t lo = 0; lo < 0x4000; ++lo) xs.push_back((se << 23) | up | lo);
            } else {
                for (uint32_t lo : {0u, 1u, 0x1000u, 0x2000u, 0x3FFFu}) xs.push_back((se << 23) | up | lo);
            }
        }
    }
    // A fixed seed gives the same random fractions on every run.
    std::mt19937 rng(7);
    // Exponents 98 to 114, each with 20000 random fractions and random signs.
    for (uint32_t e = 98; e <= 114; ++e)
        for (int i = 0; i < 20000; ++i) xs.push_back((rng() & 0x80000000u) | (e << 23) | (rng() & 0x7FFFFFu));
    while (xs.size() % 4 != 0) xs.push_back(0);
    std::vector<f32> in;
    for (uint32_t x : xs) in.push_back(f32_of(x));
    std::vector<f16> out(in.size());
    cast_simd::narrow_to_f16(in.data(), out.data(), in.size());
    // Each result is held to f32_bits_to_f16_bits of the same input bits.
    for (std::size_t k = 0; k < xs.size(); ++k)
        ASSERT_EQ(out[k].bits, f32_bits_to_f16_bits(xs[k])) << "f32 bits " << std::hex << xs[k];
}
