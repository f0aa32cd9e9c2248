// Instruction sets the all-contiguous loops of the bit counts have builds for.
//
// The bit-count nodes pick the best set the CPU supports once, on first use.  Every build writes
// exactly the counts of the baseline; the explicit-set entry point exists so that tests and
// benchmarks can hold each set the machine supports against the others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vek {

enum class CountIsa : uint8_t {
    Baseline = 0,  // 128-bit vectors: SSE2 on x86-64, always present
    Avx2 = 1,
};
inline constexpr CountIsa COUNT_ISAS[] = {CountIsa::Baseline, CountIsa::Avx2};

enum class CountOp : uint8_t { Ones = 0, Zeros = 1, LeadingZeros = 2, TrailingZeros = 3 };
inline constexpr CountOp COUNT_OPS[] = {CountOp::Ones, CountOp::Zeros, CountOp::LeadingZeros, CountOp::TrailingZeros};

bool count_isa_supported(CountIsa isa);
CountIsa count_isa_best();
const char* count_isa_name(CountIsa isa);

// out[i] = the count of element i, for `count` elements at `in` (1, 2, 4 or 8 bytes each, the
// signed and unsigned type of a width alike) and `count` u32 at `out`; neither needs alignment,
// and the two must not overlap.
using CountDenseFn = void (*)(const std::byte* in, std::byte* out, uint64_t count);

// The loop of `op` over elements of `width` bytes built for `isa`.  Stops when the CPU lacks
// the set or the width is not 1, 2, 4 or 8.
CountDenseFn count_dense_kernel(CountIsa isa, CountOp op, std::size_t width);

namespace bitwise_detail {

// One set's loops, by op (in CountOp order) and then by width 1, 2, 4, 8.
using CountDenseTable = std::array<std::array<CountDenseFn, 4>, 4>;
#if defined(__x86_64__)
#define VEK_BITWISE_COUNT_AVX2 1
const CountDenseTable& count_dense_avx2();
#endif

}  // namespace bitwise_detail

}  // namespace vek
