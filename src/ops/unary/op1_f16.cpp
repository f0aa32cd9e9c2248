// f16 loops of Neg, Abs, Square, Sign, Floor, Ceil, Round and Sqrt.
//
// Neg flips bit 15 alone.  The others are defined as widen to f32 (exact; NaNs become quiet),
// the f32 operation, narrow to f16 (nearest, ties to even); where that composition has a closed
// form on the bits (Abs, Sign) the bits are computed directly.  No half-precision hardware
// arithmetic is assumed, and results never depend on the platform's default NaN.
#include <cmath>
#include <cstdint>

#include "element_type.hpp"
#include "ops/f16_lanes.hpp"
#include "ops/unary/float_round.hpp"
#include "ops/unary/op1.hpp"
#include "ops/unary/op1_loops.hpp"

namespace vek {

namespace {

[[gnu::always_inline]] inline bool is_nan_bits(uint16_t h) { return (h & 0x7FFFu) > 0x7C00u; }

template <class F>
[[gnu::always_inline]] inline f16 via_f32(f16 h, F f) {
    return f16_lanes::narrow(f(f16_lanes::widen(h)));
}

}  // namespace

template <>
struct Op1Elem<NegKernel, f16> {
    [[gnu::always_inline]] static f16 apply(const NegKernel&, f16 h) {
        return f16::from_bits(static_cast<uint16_t>(h.bits ^ 0x8000u));
    }
};
// narrow(|widen(h)|): the sign cleared, a NaN made quiet.
template <>
struct Op1Elem<AbsKernel, f16> {
    [[gnu::always_inline]] static f16 apply(const AbsKernel&, f16 h) {
        const uint16_t quiet = is_nan_bits(h.bits) ? 0x0200u : 0u;
        return f16::from_bits(static_cast<uint16_t>((h.bits | quiet) & 0x7FFFu));
    }
};
template <>
struct Op1Elem<SquareKernel, f16> {
    [[gnu::always_inline]] static f16 apply(const SquareKernel&, f16 h) {
        return via_f32(h, [](f32 x) { return x * x; });
    }
};
// narrow(copysign(1, widen(h))), and 0x7E00 for every NaN.
template <>
struct Op1Elem<SignKernel, f16> {
    [[gnu::always_inline]] static f16 apply(const SignKernel&, f16 h) {
        const uint16_t one = static_cast<uint16_t>((h.bits & 0x8000u) | 0x3C00u);
        return f16::from_bits(is_nan_bits(h.bits) ? uint16_t{0x7E00} : one);
    }
};
template <>
struct Op1Elem<FloorKernel, f16> {
    [[gnu::always_inline]] static f16 apply(const FloorKernel&, f16 h) {
        return via_f32(h, [](f32 x) { return float_round::floor(x); });
    }
};
template <>
struct Op1Elem<CeilKernel, f16> {
    [[gnu::always_inline]] static f16 apply(const CeilKernel&, f16 h) {
        return via_f32(h, [](f32 x) { return float_round::ceil(x); });
    }
};
template <>
struct Op1Elem<RoundKernel, f16> {
    [[gnu::always_inline]] static f16 apply(const RoundKernel&, f16 h) {
        return via_f32(h, [](f32 x) { return float_round::round(x); });
    }
};
// The square root of a negative non-zero number is the positive quiet NaN 0x7E00, whatever NaN
// the platform's f32 square root makes (x86 makes a negative one).
template <>
struct Op1Elem<SqrtKernel, f16> {
    [[gnu::always_inline]] static f16 apply(const SqrtKernel&, f16 h) {
        const f16 r = via_f32(h, [](f32 x) { return std::sqrt(x); });
        const bool negative = h.bits > 0x8000u && h.bits <= 0xFC00u;
        return negative ? f16::from_bits(0x7E00) : r;
    }
};

#define VEK_OP1_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_OP1_ARITH_KERNELS(VEK_OP1_INSTANTIATE_STAGE, f16)

}  // namespace vek
