// AVX2 builds of the bit counts' all-contiguous loops: the shared element functions over
// 256-bit registers, which halve the instructions of the lane-wise population count.  Only
// called when the CPU has AVX2.
#include "ops/bitwise/bitwise_count_isa.hpp"

#if VEK_BITWISE_COUNT_AVX2

#include <cstdint>

// Everything below, the shared element functions included, is compiled for AVX2 and has
// internal linkage (apart from the table's accessor), so none of it can stand in for baseline
// code.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "ops/bitwise/bitwise_count_ops.hpp"

namespace vek::bitwise_detail {

const CountDenseTable& count_dense_avx2() { return COUNT_DENSE_TABLE; }

}  // namespace vek::bitwise_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // VEK_BITWISE_COUNT_AVX2
