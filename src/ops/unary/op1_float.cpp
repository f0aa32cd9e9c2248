// f32 and f64 loops of Neg, Abs, Square, Sign, Floor, Ceil, Round and Sqrt.
//
// Neg and Abs touch the sign bit alone, so NaN payloads and signalling NaNs pass through; Sign
// builds the one NaN of its own (the positive quiet NaN with no payload); everything else is the
// platform's IEEE operation in the default environment, except that the roundings make a
// signalling NaN quiet whatever the C library's floor would do.
#include <bit>
#include <cmath>
#include <cstdint>

#include "ops/unary/float_round.hpp"
#include "ops/unary/op1.hpp"
#include "ops/unary/op1_loops.hpp"

namespace vek {

using float_round::Bits;
using float_round::bits_of;
using float_round::F32OrF64;

template <F32OrF64 T>
struct Op1Elem<NegKernel, T> {
    [[gnu::always_inline]] static T apply(const NegKernel&, T x) {
        return std::bit_cast<T>(bits_of(x) ^ Bits<T>::SIGN);
    }
};
template <F32OrF64 T>
struct Op1Elem<AbsKernel, T> {
    [[gnu::always_inline]] static T apply(const AbsKernel&, T x) {
        return std::bit_cast<T>(bits_of(x) & ~Bits<T>::SIGN);
    }
};
template <F32OrF64 T>
struct Op1Elem<SquareKernel, T> {
    [[gnu::always_inline]] static T apply(const SquareKernel&, T x) { return x * x; }
};
// 1.0 with x's sign (zeros and infinities included); the canonical quiet NaN for every NaN.
template <F32OrF64 T>
struct Op1Elem<SignKernel, T> {
    [[gnu::always_inline]] static T apply(const SignKernel&, T x) {
        const typename Bits<T>::U one = (bits_of(x) & Bits<T>::SIGN) | Bits<T>::ONE;
        return std::bit_cast<T>(x == x ? one : Bits<T>::QUIET_NAN);
    }
};
template <F32OrF64 T>
struct Op1Elem<FloorKernel, T> {
    [[gnu::always_inline]] static T apply(const FloorKernel&, T x) {
        return float_round::floor(x);
    }
};
template <F32OrF64 T>
struct Op1Elem<CeilKernel, T> {
    [[gnu::always_inline]] static T apply(const CeilKernel&, T x) {
        return float_round::ceil(x);
    }
};
// Halfway cases away from zero, directly (floor(x + 0.5) would round 0.49999997f up).
template <F32OrF64 T>
struct Op1Elem<RoundKernel, T> {
    [[gnu::always_inline]] static T apply(const RoundKernel&, T x) {
        return float_round::round(x);
    }
};
template <F32OrF64 T>
struct Op1Elem<SqrtKernel, T> {
    [[gnu::always_inline]] static T apply(const SqrtKernel&, T x) { return std::sqrt(x); }
};

#define VEK_OP1_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_OP1_ARITH_KERNELS(VEK_OP1_INSTANTIATE_STAGE, f32)
VEK_OP1_ARITH_KERNELS(VEK_OP1_INSTANTIATE_STAGE, f64)

}  // namespace vek
