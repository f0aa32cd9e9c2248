// f16 loops of Exp, Ln, Sin, Cos, Tan, Asin, Acos and Atan, and of the logarithm with a base:
// each element widened exactly to f32, passed to the C library's f32 function, the result
// narrowed to f16.  The logarithm with a base narrows ln(x) to f16 before it multiplies by the
// f16 factor (in f32) and narrows again.
#include <math.h>

#include <cstdint>

#include "element_type.hpp"
#include "ops/f16_lanes.hpp"
#include "ops/unary/op1.hpp"
#include "ops/unary/op1_loops.hpp"

namespace vek {

#define VEK_OP1_LIBM_F16(K, F32_FN)                                                                  \
    template <>                                                                                      \
    struct Op1Elem<K, f16> {                                                                         \
        [[gnu::always_inline]] static f16 apply(const K&, f16 h) { return f16_lanes::narrow(::F32_FN(f16_lanes::widen(h))); } \
    };
VEK_OP1_LIBM_F16(ExpKernel, expf)
VEK_OP1_LIBM_F16(LnKernel, logf)
VEK_OP1_LIBM_F16(SinKernel, sinf)
VEK_OP1_LIBM_F16(CosKernel, cosf)
VEK_OP1_LIBM_F16(TanKernel, tanf)
VEK_OP1_LIBM_F16(AsinKernel, asinf)
VEK_OP1_LIBM_F16(AcosKernel, acosf)
VEK_OP1_LIBM_F16(AtanKernel, atanf)
#undef VEK_OP1_LIBM_F16

#define VEK_OP1_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_OP1_TRANSCENDENTAL_KERNELS(VEK_OP1_INSTANTIATE_STAGE, f16)
VEK_OP1_INSTANTIATE_LOOPS(LogBaseStage<f16>);

}  // namespace vek
