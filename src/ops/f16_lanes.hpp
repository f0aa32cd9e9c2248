// f16 <-> f32 conversions written with selects only, so loops over them vectorise.  They give
// exactly the bits of f16::to_f32 and f16::from_f32 (element_type.hpp) for every input: exact
// widening with NaNs made quiet; narrowing to nearest, ties to even, from 65520 up to infinity,
// NaNs kept with the quiet bit set.  Both rely on f32 addition in the default rounding mode.
// Internal to the unary loops.
#pragma once

#include <bit>
#include <cstdint>

#include "element_type.hpp"

namespace vek::f16_lanes {

[[gnu::always_inline]] inline f32 widen(f16 h) {
    const uint32_t sign = static_cast<uint32_t>(h.bits & 0x8000u) << 16;
    const uint32_t em = static_cast<uint32_t>(h.bits & 0x7FFFu) << 13;  // exponent and fraction, f32 places
    const uint32_t exp = em & 0x0F800000u;
    const uint32_t normal = em + (112u << 23);
    const uint32_t quiet = (em & 0x007FE000u) != 0 ? 0x00400000u : 0u;
    const uint32_t inf_nan = (em + (224u << 23)) | quiet;
    // A subnormal f * 2^-24 is (1 + f / 1024) * 2^-14 minus 2^-14, exactly.
    const f32 sub = std::bit_cast<f32>(em + (113u << 23)) - std::bit_cast<f32>(113u << 23);
    const uint32_t r = exp == 0 ? std::bit_cast<uint32_t>(sub) : (exp == 0x0F800000u ? inf_nan : normal);
    return std::bit_cast<f32>(r | sign);
}

[[gnu::always_inline]] inline f16 narrow(f32 x) {
    const uint32_t f = std::bit_cast<uint32_t>(x);
    const uint32_t sign = (f >> 16) & 0x8000u;
    const uint32_t a = f & 0x7FFFFFFFu;
    // Normal results: rebias, round to nearest even on the 13 dropped bits; a carry raises the
    // exponent (up to infinity from 65520 on).
    const uint32_t normal = (a - (112u << 23) + 0x0FFFu + ((a >> 13) & 1u)) >> 13;
    // Below 2^-14: adding 0.5 rounds to a multiple of 2^-24 (0.5's unit in the last place).
    const uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<f32>(a) + 0.5f) - 0x3F000000u;
    const uint32_t nan = 0x7E00u | ((a >> 13) & 0x03FFu);
    uint32_t r = a < (113u << 23) ? sub : normal;
    r = a >= 0x47800000u ? 0x7C00u : r;
    r = a > 0x7F800000u ? nan : r;
    return f16::from_bits(static_cast<uint16_t>(r | sign));
}

}  // namespace vek::f16_lanes
