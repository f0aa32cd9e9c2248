// The vector passes of the f16 sum and mean against the scalar step they stand for: every
// instruction set the machine has, over every f16 state and a sample of inputs holding every
// special class (the sum), and over every f16 input and a sample of f32 states (the mean).
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "ops/reduction/f16_sum.hpp"

using namespace vek;
using namespace vek::reduction;

namespace {

uint16_t add16(uint16_t a, uint16_t b) {
    return f16::from_f32(f16::from_bits(a).to_f32() + f16::from_bits(b).to_f32()).bits;
}

bool is_nan(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0; }

// The step's bits; of two NaNs either one may come out (made quiet): the compiler may swap
// the operands of an addition, and x86 returns the first NaN.
bool same_step(uint16_t got, uint16_t s, uint16_t x) {
    if (is_nan(s) && is_nan(x)) return got == (s | 0x0200) || got == (x | 0x0200);
    return got == add16(s, x);
}

std::vector<f16_sum::Isa> isas() {
    std::vector<f16_sum::Isa> out;
    for (f16_sum::Isa isa : {f16_sum::Isa::Baseline, f16_sum::Isa::F16c})
        if (f16_sum::supported(isa)) out.push_back(isa);
    return out;
}

// Zeros, subnormals, the largest finite values, infinities, signalling and quiet NaNs with
// payloads, and values whose sums overflow or tie, with a stride through the rest.
std::vector<uint16_t> sample_inputs() {
    std::vector<uint16_t> x = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x7BFF, 0xFBFF, 0x7BFE, 0x7C00,
                               0xFC00, 0x7C01, 0xFD55, 0x7E00, 0x7FFF, 0x3C00, 0x3C01, 0x4000, 0x1400, 0x6800};
#ifdef NDEBUG
    constexpr uint32_t STRIDE = 251;
#else
    constexpr uint32_t STRIDE = 2039;
#endif
    for (uint32_t v = 0; v < 0x10000; v += STRIDE) x.push_back(static_cast<uint16_t>(v));
    return x;
}

const std::byte* bytes(const std::vector<uint16_t>& v) { return reinterpret_cast<const std::byte*>(v.data()); }
std::byte* bytes(std::vector<uint16_t>& v) { return reinterpret_cast<std::byte*>(v.data()); }
std::byte* bytes(std::vector<uint32_t>& v) { return reinterpret_cast<std::byte*>(v.data()); }

// The mean's step: an f32 state plus an f16 element widened exactly.
uint32_t add_wide(uint32_t s, uint16_t x) {
    return std::bit_cast<uint32_t>(std::bit_cast<float>(s) + f16::from_bits(x).to_f32());
}

bool is_nan32(uint32_t v) { return (v & 0x7F800000u) == 0x7F800000u && (v & 0x007FFFFFu) != 0; }

bool same_wide_step(uint32_t got, uint32_t s, uint16_t x) {
    if (is_nan32(s) && is_nan(x)) return got == (s | 0x00400000u) || got == add_wide(0x80000000u, x);
    return got == add_wide(s, x);
}

// Zeros, subnormals, values an f16 element cannot move, the largest finite values (whose sums
// overflow), infinities and NaNs with payloads, as f32 patterns.
const std::vector<uint32_t> WIDE_STATES = {0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x33800000,
                                           0x3F800000, 0xBF800001, 0x477FE000, 0x4B800000, 0x4F000000, 0xCB7FFFFF,
                                           0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7F812345, 0xFFC00001};

}  // namespace

TEST(ReductionF16Sum, CellsAddEveryStateToTheBit) {
    // Every f16 state meets every sampled input: the operands of every step a sum can take.
    std::vector<uint16_t> states(0x10000);
    for (uint32_t s = 0; s < 0x10000; ++s) states[s] = static_cast<uint16_t>(s);
    for (f16_sum::Isa isa : isas()) {
        SCOPED_TRACE(static_cast<int>(isa));
        const f16_sum::Passes& passes = f16_sum::passes(isa);
        for (uint16_t x : sample_inputs()) {
            const std::vector<uint16_t> input(states.size(), x);
            std::vector<uint16_t> got = states;
            passes.cells(bytes(input), bytes(got), got.size(), false);
            for (uint32_t s = 0; s < 0x10000; ++s)
                ASSERT_TRUE(same_step(got[s], static_cast<uint16_t>(s), x)) << "state " << s << " input " << x;
        }
        // Starting cells take -0.0 + x, whatever the states held; every length leaves the
        // elements past it alone.
        std::vector<uint16_t> got(states.size(), 0x1234);
        passes.cells(bytes(states), bytes(got), states.size() - 3, true);
        for (uint32_t x = 0; x + 3 < 0x10000; ++x) ASSERT_EQ(got[x], add16(0x8000, static_cast<uint16_t>(x))) << x;
        for (uint32_t x = 0x10000 - 3; x < 0x10000; ++x) EXPECT_EQ(got[x], 0x1234);
        for (uint64_t len = 0; len <= 17; ++len) {
            std::vector<uint16_t> s(20, 0x3C00), in(20, 0x4000);
            passes.cells(bytes(in), bytes(s), len, false);
            for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(s[i], i < len ? 0x4200 : 0x3C00) << len << " " << i;
        }
    }
}

TEST(ReductionF16Sum, LanesFoldEveryGroupInOrder) {
    std::mt19937 rng(7);
    const std::vector<uint16_t> special = sample_inputs();
    for (uint64_t groups : {1, 2, 3, 32}) {
        // Mostly moderate values, so the lanes neither saturate nor turn NaN at once.
        std::vector<uint16_t> x(groups * f16_sum::LANES);
        for (uint16_t& v : x) {
            const uint32_t r = rng();
            v = r % 16 == 0 ? special[r / 16 % special.size()] : static_cast<uint16_t>(0x2000 + r % 0x2800 + (r & 0x8000));
        }
        std::vector<uint16_t> want(f16_sum::LANES);
        for (uint64_t j = 0; j < f16_sum::LANES; ++j) {
            want[j] = add16(0x8000, x[j]);
            for (uint64_t g = 1; g < groups; ++g) want[j] = add16(want[j], x[g * f16_sum::LANES + j]);
        }
        for (f16_sum::Isa isa : isas()) {
            SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " groups " << groups);
            f16 lanes[f16_sum::LANES];
            f16_sum::passes(isa).lanes(bytes(x), groups, lanes);
            // A lane that met two NaNs may carry either payload.
            for (uint64_t j = 0; j < f16_sum::LANES; ++j) {
                if (is_nan(want[j]))
                    EXPECT_TRUE(is_nan(lanes[j].bits)) << "lane " << j;
                else
                    EXPECT_EQ(lanes[j].bits, want[j]) << "lane " << j;
            }
        }
    }
}

TEST(ReductionF16Mean, WideCellsAddEveryInputToTheBit) {
    // Every f16 input meets every sampled f32 state.
    std::vector<uint16_t> input(0x10000);
    for (uint32_t x = 0; x < 0x10000; ++x) input[x] = static_cast<uint16_t>(x);
    for (f16_sum::Isa isa : isas()) {
        SCOPED_TRACE(static_cast<int>(isa));
        const f16_sum::Passes& passes = f16_sum::passes(isa);
        for (uint32_t s : WIDE_STATES) {
            std::vector<uint32_t> got(input.size(), s);
            passes.wide_cells(bytes(input), bytes(got), got.size(), false);
            for (uint32_t x = 0; x < 0x10000; ++x)
                ASSERT_TRUE(same_wide_step(got[x], s, static_cast<uint16_t>(x))) << "state " << s << " input " << x;
        }
        // Starting cells take -0.0 + x, whatever the states held; every length leaves the
        // elements past it alone.
        std::vector<uint32_t> got(input.size(), 0x12345678);
        passes.wide_cells(bytes(input), bytes(got), input.size() - 3, true);
        for (uint32_t x = 0; x + 3 < 0x10000; ++x) ASSERT_EQ(got[x], add_wide(0x80000000u, static_cast<uint16_t>(x))) << x;
        for (uint32_t x = 0x10000 - 3; x < 0x10000; ++x) EXPECT_EQ(got[x], 0x12345678u);
        for (uint64_t len = 0; len <= 17; ++len) {
            std::vector<uint32_t> st(20, 0x3F800000);  // 1.0f
            std::vector<uint16_t> in(20, 0x4000);      // 2.0
            passes.wide_cells(bytes(in), bytes(st), len, false);
            for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(st[i], i < len ? 0x40400000u : 0x3F800000u) << len << " " << i;
        }
    }
}

TEST(ReductionF16Mean, WideLanesFoldEveryGroupInOrderWithoutRounding) {
    std::mt19937 rng(11);
    const std::vector<uint16_t> special = sample_inputs();
    for (uint64_t groups : {1, 2, 3, 64}) {
        // Mostly large moderate values: the f32 lanes pass 65504, where f16 lanes would overflow.
        std::vector<uint16_t> x(groups * f16_sum::WIDE_LANES);
        for (uint16_t& v : x) {
            const uint32_t r = rng();
            v = r % 16 == 0 ? special[r / 16 % special.size()] : static_cast<uint16_t>(0x5000 + r % 0x2800 + (r & 0x8000));
        }
        std::vector<uint32_t> want(f16_sum::WIDE_LANES);
        for (uint64_t j = 0; j < f16_sum::WIDE_LANES; ++j) {
            want[j] = add_wide(0x80000000u, x[j]);
            for (uint64_t g = 1; g < groups; ++g) want[j] = add_wide(want[j], x[g * f16_sum::WIDE_LANES + j]);
        }
        for (f16_sum::Isa isa : isas()) {
            SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " groups " << groups);
            f32 lanes[f16_sum::WIDE_LANES];
            f16_sum::passes(isa).wide_lanes(bytes(x), groups, lanes);
            // A lane that met two NaNs may carry either payload.
            for (uint64_t j = 0; j < f16_sum::WIDE_LANES; ++j) {
                const uint32_t got = std::bit_cast<uint32_t>(lanes[j]);
                if (is_nan32(want[j]))
                    EXPECT_TRUE(is_nan32(got)) << "lane " << j;
                else
                    EXPECT_EQ(got, want[j]) << "lane " << j;
            }
        }
    }
}

// Negative zeros sum to -0.0 only when the states start at -0.0 (from +0.0 they sum to +0.0); any
// other value in a lane hides the start.
TEST(ReductionF16Sum, NegativeZerosSumToNegativeZeroInEveryPass) {
    const std::vector<uint16_t> zeros(3 * f16_sum::LANES, 0x8000);
    const auto f16_bits = [](std::span<const f16> v) {
        std::vector<uint16_t> out;
        for (f16 h : v) out.push_back(h.bits);
        return out;
    };
    const auto f32_bits = [](std::span<const f32> v) {
        std::vector<uint32_t> out;
        for (f32 x : v) out.push_back(std::bit_cast<uint32_t>(x));
        return out;
    };
    for (f16_sum::Isa isa : isas()) {
        const f16_sum::Passes& passes = f16_sum::passes(isa);
        for (uint64_t groups : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " groups " << groups);
            f16 lanes[f16_sum::LANES];
            passes.lanes(bytes(zeros), groups, lanes);
            EXPECT_EQ(f16_bits(lanes), std::vector<uint16_t>(f16_sum::LANES, 0x8000)) << "lanes";
            f32 wide[f16_sum::WIDE_LANES];
            passes.wide_lanes(bytes(zeros), groups, wide);
            EXPECT_EQ(f32_bits(wide), std::vector<uint32_t>(f16_sum::WIDE_LANES, 0x80000000u)) << "wide_lanes";
        }
        SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa));
        // Two whole vectors and a tail; the states held something else before the start.
        std::vector<uint16_t> cells(21, 0x1234);
        passes.cells(bytes(zeros), bytes(cells), cells.size(), true);
        EXPECT_EQ(cells, std::vector<uint16_t>(cells.size(), 0x8000)) << "cells";
        std::vector<uint32_t> wide_cells(21, 0x12345678);
        passes.wide_cells(bytes(zeros), bytes(wide_cells), wide_cells.size(), true);
        EXPECT_EQ(wide_cells, std::vector<uint32_t>(wide_cells.size(), 0x80000000u)) << "wide_cells";
    }
}

TEST(ReductionF16Sum, BestIsASupportedSet) {
    const f16_sum::Passes& best = f16_sum::best();
    bool found = false;
    for (f16_sum::Isa isa : isas()) found = found || &f16_sum::passes(isa) == &best;
    EXPECT_TRUE(found);
    if (f16_sum::supported(f16_sum::Isa::F16c)) {
        EXPECT_EQ(&best, &f16_sum::passes(f16_sum::Isa::F16c));
    }
}
