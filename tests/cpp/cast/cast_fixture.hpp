// Shared checks of the cast tests.
//
//   check_cast<S, T>(in, want)        the four loops of the pair, called directly at counts that
//                                     reach the groups of four, the blocks, both kinds of dense
//                                     rest, and input strides 1, 3, -2 and 0; every output bit
//                                     for bit, no stray writes
//   check_cast_reads<S, T>(in, want)  reads of Cast nodes in the layouts that reach the four
//                                     loops through the pipeline, and a broadcast input
// Expected values come from the caller, one per input, compared bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "op1_fixture.hpp"
#include "ops/cast/cast.hpp"

namespace vek::casttest {

using op1test::hex;
using op1test::same_bits;

inline f32 f32_of(uint32_t bits) { return std::bit_cast<f32>(bits); }
inline f64 f64_of(uint64_t bits) { return std::bit_cast<f64>(bits); }
inline f16 h16(uint16_t bits) { return f16::from_bits(bits); }
inline Bool bl(bool b) { return Bool::from_bool(b); }
inline Complex<f32> c32(f32 re, f32 im) { return Complex<f32>(re, im); }
inline Complex<f64> c64(f64 re, f64 im) { return Complex<f64>(re, im); }

// The block length of the dense loop of a pair.
template <class S, class T>
inline constexpr uint64_t block_len = 128 / std::max(sizeof(S), sizeof(T));

template <class S, class T>
void check_cast(const std::vector<S>& in, const std::vector<T>& want) {
    SCOPED_TRACE(fmt::format("{} -> {}", static_dtype<S>(), static_dtype<T>()));
    ASSERT_EQ(in.size(), want.size());
    ASSERT_FALSE(in.empty());
    constexpr uint64_t L = block_len<S, T>;
    // Cycled to more than two blocks, so every value lands in a block, a dense rest and a group.
    const uint64_t n = std::max<uint64_t>(2 * L + 11, in.size());
    std::vector<S> ins;
    std::vector<T> wants;
    for (uint64_t k = 0; k < n; ++k) {
        ins.push_back(in[k % in.size()]);
        wants.push_back(want[k % in.size()]);
    }
    // A rest of 7 elements goes one by one, a rest of 8 through a partial block.
    const std::vector<uint64_t> counts = {0, 1, 3, 4, 5, 7, 8, 9, L - 1, L, L + 1, L + 7, L + 8, n};
    op1test::check_stage_loops<CastStage<S, T>>(op1test::plain_stage<CastStage<S, T>>(), ins, wants, counts);
}

template <class S, class T>
void check_cast_reads(const std::vector<S>& in, const std::vector<T>& want) {
    SCOPED_TRACE(fmt::format("reads {} -> {}", static_dtype<S>(), static_dtype<T>()));
    op1test::check_node_reads<S, T>([](IntoType<S> v) { return Cast<IntoType<S>, T>::make(std::move(v)); }, in,
                                    want);
}

}  // namespace vek::casttest
