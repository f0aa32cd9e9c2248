// The element functions of the bit counts and their all-contiguous loop, written once and
// compiled once per instruction set: bitwise_count.cpp includes this header as it is,
// bitwise_count_avx2.cpp under a target pragma.  Everything here has internal linkage and works
// on raw bytes, so that no function or template instance compiled for AVX2 can be merged into
// baseline code.
//
// Every function takes the element's unsigned pattern type U (the signed type of a width shares
// it) and returns a u32 from 0 to the width W.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ops/bitwise/bitwise_count_isa.hpp"

namespace vek::bitwise_detail {
namespace {

template <class U>
inline constexpr uint32_t COUNT_WIDTH = 8 * sizeof(U);

// Population count in lanes: bits summed in pairs, nibbles, bytes, then the bytes folded.  The
// processor's popcount instruction is not in the baseline instruction set, and this form
// vectorises.  Every step is cut back to U, so that 8- and 16-bit elements are counted in lanes
// of their own width (their fields never carry past it) and only the result is widened.
template <class U>
[[gnu::always_inline]] inline uint32_t popcount(U x) {
    constexpr U ALL = static_cast<U>(~U{0});
    U w = x;
    w = static_cast<U>(w - ((w >> 1) & (ALL / 3)));
    w = static_cast<U>((w & (ALL / 5)) + ((w >> 2) & (ALL / 5)));
    w = static_cast<U>((w + (w >> 4)) & (ALL / 17));
    if constexpr (sizeof(U) > 1) w = static_cast<U>(w + (w >> 8));
    if constexpr (sizeof(U) > 2) w = static_cast<U>(w + (w >> 16));
    if constexpr (sizeof(U) > 4) w = static_cast<U>(w + (w >> 32));
    return static_cast<uint32_t>(w & 0x7F);
}

// Every bit below the highest set bit set as well.
template <class U>
[[gnu::always_inline]] inline U smear_right(U x) {
    U w = x;
    w = static_cast<U>(w | (w >> 1));
    w = static_cast<U>(w | (w >> 2));
    w = static_cast<U>(w | (w >> 4));
    if constexpr (sizeof(U) > 1) w = static_cast<U>(w | (w >> 8));
    if constexpr (sizeof(U) > 2) w = static_cast<U>(w | (w >> 16));
    if constexpr (sizeof(U) > 4) w = static_cast<U>(w | (w >> 32));
    return w;
}

struct CountOnesOp {
    template <class U>
    [[gnu::always_inline]] uint32_t operator()(U x) const {
        return popcount(x);
    }
};
struct CountZerosOp {
    template <class U>
    [[gnu::always_inline]] uint32_t operator()(U x) const {
        return popcount(static_cast<U>(~x));
    }
};
// W for 0: nothing is smeared.
struct LeadingZerosOp {
    template <class U>
    [[gnu::always_inline]] uint32_t operator()(U x) const {
        return COUNT_WIDTH<U> - popcount(smear_right(x));
    }
};
// The zeros below the lowest set bit become the only ones of (x - 1) AND NOT x; W for 0.
struct TrailingZerosOp {
    template <class U>
    [[gnu::always_inline]] uint32_t operator()(U x) const {
        return popcount(static_cast<U>(static_cast<U>(x - 1) & static_cast<U>(~x)));
    }
};

// out[i] = F(in[i]) for i < count: `count` patterns U at `in`, `count` u32 at `out`, neither
// aligned, not overlapping.
template <class F, class U>
void count_dense(const std::byte* in, std::byte* out, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        U x;
        std::memcpy(&x, in + i * sizeof(U), sizeof(U));
        const uint32_t r = F{}(x);
        std::memcpy(out + i * sizeof(uint32_t), &r, sizeof(uint32_t));
    }
}

template <class F>
constexpr std::array<CountDenseFn, 4> count_dense_by_width() {
    return {count_dense<F, uint8_t>, count_dense<F, uint16_t>, count_dense<F, uint32_t>, count_dense<F, uint64_t>};
}

// This build's loops.
constexpr CountDenseTable COUNT_DENSE_TABLE = {count_dense_by_width<CountOnesOp>(), count_dense_by_width<CountZerosOp>(),
                                               count_dense_by_width<LeadingZerosOp>(),
                                               count_dense_by_width<TrailingZerosOp>()};

}  // namespace
}  // namespace vek::bitwise_detail
