// Saturating size arithmetic, for budgets and estimates that only need to know "too large": a
// product that does not fit in 64 bits stays at 2^64 - 1 instead of wrapping to a small value.
#pragma once

#include <cstdint>
#include <limits>

namespace vek {

// a * b, or 2^64 - 1 when that does not fit.
constexpr uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace vek
