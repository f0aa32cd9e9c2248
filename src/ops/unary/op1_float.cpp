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

// ---- the dense rounding loops, baseline and AVX2 ----

namespace float_round {

namespace {

template <class K>
struct ModeOf;
template <>
struct ModeOf<FloorKernel> {
    static constexpr RoundMode MODE = RoundMode::Floor;
};
template <>
struct ModeOf<CeilKernel> {
    static constexpr RoundMode MODE = RoundMode::Ceil;
};
template <>
struct ModeOf<RoundKernel> {
    static constexpr RoundMode MODE = RoundMode::Round;
};

template <RoundMode M>
using KernelOf = std::conditional_t<M == RoundMode::Floor, FloorKernel,
                                    std::conditional_t<M == RoundMode::Ceil, CeilKernel, RoundKernel>>;

}  // namespace

bool avx2_supported() {
#if VEK_FLOAT_ROUND_AVX2
    // Also true only when the OS saves the upper register halves.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
#else
    return false;
#endif
}

template <RoundMode M, F32OrF64 T>
void dense_baseline(const std::byte* in, std::byte* out, uint64_t n) {
    using K = KernelOf<M>;
    auto step = [&](uint64_t k) {
        elementwise::store<T>(out + k * sizeof(T), Op1Elem<K, T>::apply(K{}, elementwise::load<T>(in + k * sizeof(T))));
    };
    // The shape of the shared dense loop: 128-byte blocks, then the rest.
    constexpr uint64_t B = elementwise::DENSE_BLOCK_LEN<T>;
    uint64_t k = 0;
    for (; n - k >= B; k += B)
        for (uint64_t i = k; i < k + B; ++i) step(i);
    for (; k < n; ++k) step(k);
}

template void dense_baseline<RoundMode::Floor, f32>(const std::byte*, std::byte*, uint64_t);
template void dense_baseline<RoundMode::Ceil, f32>(const std::byte*, std::byte*, uint64_t);
template void dense_baseline<RoundMode::Round, f32>(const std::byte*, std::byte*, uint64_t);
template void dense_baseline<RoundMode::Floor, f64>(const std::byte*, std::byte*, uint64_t);
template void dense_baseline<RoundMode::Ceil, f64>(const std::byte*, std::byte*, uint64_t);
template void dense_baseline<RoundMode::Round, f64>(const std::byte*, std::byte*, uint64_t);

}  // namespace float_round

// The roundings' dense variant takes the AVX2 build where the processor has it; the strided
// variants stay as they are (they are bound by their gathers, not by the rounding).
template <class K, F32OrF64 T>
    requires requires { float_round::ModeOf<K>::MODE; }
struct Op1Loop<K, T> {
    template <bool IC, bool OC, class P>
    static void run(const P& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        constexpr float_round::RoundMode M = float_round::ModeOf<K>::MODE;
        if constexpr (IC && OC) {
#if VEK_FLOAT_ROUND_AVX2
            if (float_round::avx2_supported())
                return float_round::dense_avx2<M, T>(p.operand().chunk_ptr, out.ptr, count);
#endif
            return float_round::dense_baseline<M, T>(p.operand().chunk_ptr, out.ptr, count);
        } else {
            elementwise::unary_loop<IC, OC, T, T>(p.operand(), out, out_stride, count,
                                                  [](T x) { return Op1Elem<K, T>::apply(K{}, x); });
        }
    }
};

#define VEK_OP1_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_OP1_ARITH_KERNELS(VEK_OP1_INSTANTIATE_STAGE, f32)
VEK_OP1_ARITH_KERNELS(VEK_OP1_INSTANTIATE_STAGE, f64)

}  // namespace vek
