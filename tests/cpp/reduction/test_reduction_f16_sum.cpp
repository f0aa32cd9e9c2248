// The vector passes of the f16 sum against the scalar step they stand for: every instruction set
// the machine has, over every f16 state and a sample of inputs holding every special class.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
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

TEST(ReductionF16Sum, BestIsASupportedSet) {
    const f16_sum::Passes& best = f16_sum::best();
    bool found = false;
    for (f16_sum::Isa isa : isas()) found = found || &f16_sum::passes(isa) == &best;
    EXPECT_TRUE(found);
    if (f16_sum::supported(f16_sum::Isa::F16c)) {
        EXPECT_EQ(&best, &f16_sum::passes(f16_sum::Isa::F16c));
    }
}
