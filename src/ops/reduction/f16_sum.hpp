// The contiguous passes of the f16 sum and mean kernels, one set per instruction set.
//
// f16 addition is computed in f32 and rounded back to f16 after every step, so a scalar loop
// spends nearly all its time converting.  The mean keeps f32 sums instead (a sum of halves
// overflows long before their mean does) and only widens each element.  The baseline set
// converts on four-lane vectors with integer selects; the F16C set uses the CPU's conversion
// instructions.  Both give the bits of the scalar fold (f16 -> f32 exact with NaNs made quiet;
// f32 -> f16 to nearest, ties to even, infinity from 65520 up, NaNs keeping their top ten
// fraction bits), which tests check; the kernels pick the best set once, on first use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "element_type.hpp"

namespace vek::reduction::f16_sum {

// Lanes of one contiguous lane pass (128 bytes of f16 states, or of the mean's f32 states).
inline constexpr uint64_t LANES = 64;
inline constexpr uint64_t WIDE_LANES = 32;

enum class Isa : uint8_t {
    Baseline = 0,  // SSE2 on x86-64, always present
    F16c = 1,      // AVX and F16C
};

struct Passes {
    // Lane j starts as -0.0 + x_j and takes x_{64g + j} for g = 1 .. groups - 1 (groups >= 1);
    // the 64 lane states are written to `lanes`.
    void (*lanes)(const std::byte* input, uint64_t groups, f16* lanes);
    // State i becomes -0.0 + x_i when `start`, else state_i + x_i, for i < len.
    void (*cells)(const std::byte* input, std::byte* states, uint64_t len, bool start);
    // The same two passes over f32 states, nothing rounded to f16: lane j starts as
    // -0.0f + f32(x_j) and adds f32(x_{32g + j}); f32 state i (at `states` + 4i) becomes
    // -0.0f + f32(x_i) when `start`, else state_i + f32(x_i).
    void (*wide_lanes)(const std::byte* input, uint64_t groups, f32* lanes);
    void (*wide_cells)(const std::byte* input, std::byte* states, uint64_t len, bool start);
};

bool supported(Isa isa);
// Stops when the CPU lacks the set.
const Passes& passes(Isa isa);
const Passes& best();

}  // namespace vek::reduction::f16_sum
