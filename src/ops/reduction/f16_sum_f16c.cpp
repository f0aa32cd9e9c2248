// The F16C set of the f16 sum and mean passes: eight lanes per 256-bit register, converted by
// the CPU.
// Only called when the CPU has AVX and F16C.
#include "ops/reduction/f16_sum.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#pragma GCC push_options
#pragma GCC target("avx,f16c")

namespace vek::reduction::f16_sum {

namespace {

// Reads eight f16 values through an unaligned sixteen-byte load and converts them to eight exact
// f32 values.
__m256 widen(const std::byte* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
// Rounds to nearest with ties to even, matching the baseline f16_narrow bit for bit.
__m128i narrow(__m256 v) { return _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT); }
// Rounded to f16 and widened back: exactly the f16 state, held in f32.
__m256 rounded(__m256 v) { return _mm256_cvtph_ps(narrow(v)); }

}  // namespace

void lanes_f16c(const std::byte* p, uint64_t groups, f16* lanes) {
    // Eight 256-bit registers of eight lanes each cover the 64 lanes, so acc[k] holds lanes 8k ..
    // 8k + 7 in memory order.
    constexpr std::size_t K = LANES / 8;
    const __m256 zero = _mm256_set1_ps(-0.0f);
    __m256 acc[K];
    // Every addition is rounded back to f16, like step in the baseline set, so results match it
    // bit for bit.
    for (std::size_t k = 0; k < K; ++k) acc[k] = rounded(_mm256_add_ps(zero, widen(p + 16 * k)));
    for (uint64_t g = 1; g < groups; ++g) {
        p += LANES * sizeof(f16);
        for (std::size_t k = 0; k < K; ++k) acc[k] = rounded(_mm256_add_ps(acc[k], widen(p + 16 * k)));
    }
    // The states are already exact f16 values, so this final narrowing changes no bits.
    for (std::size_t k = 0; k < K; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 8 * k), narrow(acc[k]));
}

void cells_f16c(const std::byte* input, std::byte* states, uint64_t len, bool start) {
    uint64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        // When start is set, the states are not read; -0.0 + x keeps x unchanged, -0 included.
        const __m256 s = start ? _mm256_set1_ps(-0.0f) : widen(states + 2 * i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states + 2 * i), narrow(_mm256_add_ps(s, widen(input + 2 * i))));
    }
    if (i == len) return;
    // The tail of one to seven elements runs as one padded group of eight, and only its first len
    // - i states are copied back.
    std::byte x[16] = {}, s[16] = {};
    std::memcpy(x, input + 2 * i, 2 * (len - i));
    std::memcpy(s, states + 2 * i, 2 * (len - i));
    cells_f16c(x, s, 8, start);
    std::memcpy(states + 2 * i, s, 2 * (len - i));
}

void wide_lanes_f16c(const std::byte* p, uint64_t groups, f32* lanes) {
    // Four registers hold the mean's 32 f32 lanes, and the sums are never rounded to f16.
    constexpr std::size_t K = WIDE_LANES / 8;
    const __m256 zero = _mm256_set1_ps(-0.0f);
    __m256 acc[K];
    for (std::size_t k = 0; k < K; ++k) acc[k] = _mm256_add_ps(zero, widen(p + 16 * k));
    for (uint64_t g = 1; g < groups; ++g) {
        p += WIDE_LANES * sizeof(f16);
        for (std::size_t k = 0; k < K; ++k) acc[k] = _mm256_add_ps(acc[k], widen(p + 16 * k));
    }
    for (std::size_t k = 0; k < K; ++k) _mm256_storeu_ps(lanes + 8 * k, acc[k]);
}

void wide_cells_f16c(const std::byte* input, std::byte* states, uint64_t len, bool start) {
    uint64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        auto* s = reinterpret_cast<float*>(states + 4 * i);
        const __m256 prior = start ? _mm256_set1_ps(-0.0f) : _mm256_loadu_ps(s);
        _mm256_storeu_ps(s, _mm256_add_ps(prior, widen(input + 2 * i)));
    }
    if (i == len) return;
    std::byte x[16] = {};
    // These bytes are used as a float array by the recursive call, so they are aligned to four.
    alignas(4) std::byte s[32] = {};
    std::memcpy(x, input + 2 * i, 2 * (len - i));
    std::memcpy(s, states + 4 * i, 4 * (len - i));
    wide_cells_f16c(x, s, 8, start);
    std::memcpy(states + 4 * i, s, 4 * (len - i));
}

}  // namespace vek::reduction::f16_sum

#pragma GCC pop_options

#endif  // __x86_64__
