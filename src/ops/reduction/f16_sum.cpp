/*
 * Carries out the f16 sum and mean passes declared in f16_sum.hpp and chooses which set of them
 * runs. Each pass exists twice: a baseline version on four-lane vectors here, and an F16C version
 * defined in f16_sum_f16c.cpp. Each set is gathered into a Passes table. supported reports whether
 * the running CPU offers a set, passes returns a set's table after checking that, and best makes
 * the choice once, on its first call, preferring F16C.
 */
#include "ops/reduction/f16_sum.hpp"

#include <cstring>

#include "error.hpp"
#include "ops/reduction/simd.hpp"

namespace vek::reduction::f16_sum {

#if defined(__x86_64__)
// These are defined in f16_sum_f16c.cpp and compiled there for AVX and F16C, so they are reached
// only through the F16C table, which passes returns only after supported has approved it.
void lanes_f16c(const std::byte* input, uint64_t groups, f16* lanes);
void cells_f16c(const std::byte* input, std::byte* states, uint64_t len, bool start);
void wide_lanes_f16c(const std::byte* input, uint64_t groups, f32* lanes);
void wide_cells_f16c(const std::byte* input, std::byte* states, uint64_t len, bool start);
#endif

namespace {

using simd::v4f32;
using simd::v4u32;
using simd::v8u16;

// States plus the f16 patterns x, rounded to f16 and widened back exactly.
v4f32 step(v4f32 s, v4u32 x) { return simd::f16_widen(simd::f16_narrow(s + simd::f16_widen(x))); }

// Sixteen bytes are eight elements: the even ones in the low halves of four u32 words, the odd
// ones in the high halves.  Vector k of `even` holds lanes 8k, 8k + 2, 8k + 4, 8k + 6.
void lanes_baseline(const std::byte* p, uint64_t groups, f16* lanes) {
    // Eight sixteen-byte loads cover the 64 lanes, and each load is split into four even and four
    // odd f32 accumulators.
    constexpr std::size_t K = LANES / 8;
    // The start is -0.0 because -0.0 + x gives x for every x, -0 included, whereas +0.0 + -0 would
    // give +0.
    const v4f32 zero = simd::splat<v4f32>(-0.0f);
    v4f32 even[K], odd[K];
    for (std::size_t k = 0; k < K; ++k) {
        const v4u32 w = simd::loadv<v4u32>(p + 16 * k);
        // The low half of each word holds the even element's pattern. step rounds every sum to
        // f16, so each lane always holds an exact f16 value, just as the scalar fold does.
        even[k] = step(zero, w & 0xFFFFu);
        odd[k] = step(zero, w >> 16);
    }
    // Group 0 has already seeded the lanes, so the loop starts at group 1; the seeding loads run
    // regardless, which is why groups must be at least 1.
    for (uint64_t g = 1; g < groups; ++g) {
        p += LANES * sizeof(f16);
        for (std::size_t k = 0; k < K; ++k) {
            const v4u32 w = simd::loadv<v4u32>(p + 16 * k);
            even[k] = step(even[k], w & 0xFFFFu);
            odd[k] = step(odd[k], w >> 16);
        }
    }
    for (std::size_t k = 0; k < K; ++k) {
        // Narrowing states that are already rounded is exact, and shifting the odd results back
        // into the high halves restores memory order, so lanes[8k + m] is lane 8k + m.
        const v4u32 w = simd::f16_narrow(even[k]) | (simd::f16_narrow(odd[k]) << 16);
        std::memcpy(static_cast<void*>(lanes + 8 * k), &w, sizeof(w));
    }
}

void cells_baseline(const std::byte* input, std::byte* states, uint64_t len, bool start) {
    uint64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const v4u32 w = simd::loadv<v4u32>(input + 2 * i);
        v4f32 se = simd::splat<v4f32>(-0.0f), so = se;
        // When start is set, the old states are never read, because each state becomes -0.0 + x_i.
        if (!start) {
            const v4u32 s = simd::loadv<v4u32>(states + 2 * i);
            se = simd::f16_widen(s & 0xFFFFu);
            so = simd::f16_widen(s >> 16);
        }
        const v4u32 out = simd::f16_narrow(se + simd::f16_widen(w & 0xFFFFu)) |
                          (simd::f16_narrow(so + simd::f16_widen(w >> 16)) << 16);
        std::memcpy(states + 2 * i, &out, sizeof(out));
    }
    if (i == len) return;
    // The tail through the same vectors, padded with zeros.
    uint16_t x[8] = {}, s[8] = {};
    // A tail of one to seven elements goes into zero-padded copies and runs as a single full group
    // through the recursive call. The padding lanes are discarded, and only len - i states are
    // copied back.
    std::memcpy(x, input + 2 * i, 2 * (len - i));
    std::memcpy(s, states + 2 * i, 2 * (len - i));
    cells_baseline(reinterpret_cast<const std::byte*>(x), reinterpret_cast<std::byte*>(s), 8, start);
    std::memcpy(states + 2 * i, s, 2 * (len - i));
}

// Elements 0 .. 3 and 4 .. 7 of a sixteen-byte load, widened in order.
v4f32 widen_low(v8u16 w) {
    const v8u16 zero = {};
    // Interleaving with zero lanes places each f16 pattern in the low half of a u32 word, the same
    // layout that w & 0xFFFFu gives in step.
    return simd::f16_widen((v4u32)__builtin_shufflevector(w, zero, 0, 8, 1, 8, 2, 8, 3, 8));
}
v4f32 widen_high(v8u16 w) {
    const v8u16 zero = {};
    return simd::f16_widen((v4u32)__builtin_shufflevector(w, zero, 4, 8, 5, 8, 6, 8, 7, 8));
}

// Vector k holds lanes 4k .. 4k + 3.
void wide_lanes_baseline(const std::byte* p, uint64_t groups, f32* lanes) {
    constexpr std::size_t K = WIDE_LANES / 4;
    const v4f32 zero = simd::splat<v4f32>(-0.0f);
    v4f32 acc[K];
    for (std::size_t k = 0; k < K; k += 2) {
        // k advances by two because one sixteen-byte load of eight elements feeds accumulators k
        // and k + 1, at byte offset 8k.
        const v8u16 w = simd::loadv<v8u16>(p + 8 * k);
        acc[k] = zero + widen_low(w);
        acc[k + 1] = zero + widen_high(w);
    }
    for (uint64_t g = 1; g < groups; ++g) {
        p += WIDE_LANES * sizeof(f16);
        for (std::size_t k = 0; k < K; k += 2) {
            const v8u16 w = simd::loadv<v8u16>(p + 8 * k);
            acc[k] = acc[k] + widen_low(w);
            acc[k + 1] = acc[k + 1] + widen_high(w);
        }
    }
    // The wide passes never round, and acc[k] holds lanes 4k .. 4k + 3, so a plain copy writes the
    // 32 lanes in order.
    std::memcpy(lanes, acc, sizeof(acc));
}

void wide_cells_baseline(const std::byte* input, std::byte* states, uint64_t len, bool start) {
    const v4f32 zero = simd::splat<v4f32>(-0.0f);
    uint64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const v8u16 w = simd::loadv<v8u16>(input + 2 * i);
        std::byte* s = states + 4 * i;
        // The f32 states take four bytes per element, so state i is at states + 4i, while input i
        // is at input + 2i.
        const v4f32 lo = (start ? zero : simd::loadv<v4f32>(s)) + widen_low(w);
        const v4f32 hi = (start ? zero : simd::loadv<v4f32>(s + 16)) + widen_high(w);
        std::memcpy(s, &lo, sizeof(lo));
        std::memcpy(s + 16, &hi, sizeof(hi));
    }
    if (i == len) return;
    uint16_t x[8] = {};
    f32 s[8] = {};
    std::memcpy(x, input + 2 * i, 2 * (len - i));
    std::memcpy(s, states + 4 * i, 4 * (len - i));
    wide_cells_baseline(reinterpret_cast<const std::byte*>(x), reinterpret_cast<std::byte*>(s), 8, start);
    std::memcpy(states + 4 * i, s, 4 * (len - i));
}

constexpr Passes BASELINE = {lanes_baseline, cells_baseline, wide_lanes_baseline, wide_cells_baseline};
#if defined(__x86_64__)
constexpr Passes F16C = {lanes_f16c, cells_f16c, wide_lanes_f16c, wide_cells_f16c};
#endif

}  // namespace

bool supported(Isa isa) {
    switch (isa) {
        case Isa::Baseline: return true;
        case Isa::F16c:
#if defined(__x86_64__)
            // Also true only when the OS saves the upper register halves.
            return __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
#else
            return false;
#endif
    }
    // This line is reached only for a value outside the enum.
    return false;
}

const Passes& passes(Isa isa) {
    VEK_ASSERT(supported(isa));
#if defined(__x86_64__)
    if (isa == Isa::F16c) return F16C;
#endif
    return BASELINE;
}

const Passes& best() {
    // The reference is a function-local static, initialised once on the first call, so every later
    // call returns the same table.
    static const Passes& chosen = passes(supported(Isa::F16c) ? Isa::F16c : Isa::Baseline);
    return chosen;
}

}  // namespace vek::reduction::f16_sum
