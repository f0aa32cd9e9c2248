// Add, Sub, Mul and Div over f16: widened to f32, one f32 operation, rounded back.
#include "ops/binary/op2_loops.hpp"

namespace vek {

VEK_OP2_INSTANTIATE(AddKind, f16, f16)
VEK_OP2_INSTANTIATE(SubKind, f16, f16)
VEK_OP2_INSTANTIATE(MulKind, f16, f16)
VEK_OP2_INSTANTIATE(DivKind, f16, f16)

}  // namespace vek
