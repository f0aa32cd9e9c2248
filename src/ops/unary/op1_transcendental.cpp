// f32 and f64 loops of Exp, Ln, Sin, Cos, Tan, Asin, Acos and Atan, and of the logarithm with a
// base: one C math library call per element, its result stored as returned (errno and the
// floating-point flags are never read).
#include <math.h>

#include <cstdint>

#include "ops/map.hpp"
#include "ops/unary/op1.hpp"
#include "ops/unary/op1_loops.hpp"

namespace vek {

f64 inv_ln_base_of(f64 base) noexcept { return 1.0 / ::log(base); }

#define VEK_OP1_LIBM(K, F32_FN, F64_FN)                                                      \
    template <>                                                                              \
    struct Op1Elem<K, f32> {                                                                 \
        [[gnu::always_inline]] static f32 apply(const K&, f32 x) { return ::F32_FN(x); }    \
    };                                                                                       \
    template <>                                                                              \
    struct Op1Elem<K, f64> {                                                                 \
        [[gnu::always_inline]] static f64 apply(const K&, f64 x) { return ::F64_FN(x); }    \
    };
VEK_OP1_LIBM(ExpKernel, expf, exp)
VEK_OP1_LIBM(LnKernel, logf, log)
VEK_OP1_LIBM(SinKernel, sinf, sin)
VEK_OP1_LIBM(CosKernel, cosf, cos)
VEK_OP1_LIBM(TanKernel, tanf, tan)
VEK_OP1_LIBM(AsinKernel, asinf, asin)
VEK_OP1_LIBM(AcosKernel, acosf, acos)
VEK_OP1_LIBM(AtanKernel, atanf, atan)
#undef VEK_OP1_LIBM

#define VEK_OP1_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_OP1_TRANSCENDENTAL_KERNELS(VEK_OP1_INSTANTIATE_STAGE, f32)
VEK_OP1_TRANSCENDENTAL_KERNELS(VEK_OP1_INSTANTIATE_STAGE, f64)
VEK_OP1_INSTANTIATE_LOOPS(LogBaseStage<f32>);
VEK_OP1_INSTANTIATE_LOOPS(LogBaseStage<f64>);

}  // namespace vek
