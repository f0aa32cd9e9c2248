// Instruction sets the shuffle filters have kernels for.
//
// The filters pick the best one the CPU supports once, on first use. Every kernel set writes
// exactly the bytes of the baseline; the explicit-set entry points exist so that tests and
// benchmarks can hold each set the machine supports against the others.
#pragma once

#include <cstdint>

namespace vek {

enum class ShuffleIsa : uint8_t {
    Baseline = 0,  // 128-bit vectors: SSE2 on x86-64, always present
    Avx2 = 1,
};

inline constexpr ShuffleIsa kShuffleIsas[] = {ShuffleIsa::Baseline, ShuffleIsa::Avx2};

bool shuffle_isa_supported(ShuffleIsa isa);
ShuffleIsa shuffle_isa_best();
const char* shuffle_isa_name(ShuffleIsa isa);

}  // namespace vek
