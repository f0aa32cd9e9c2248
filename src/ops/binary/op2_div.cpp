// Div over the eight integer types (truncating, with the two stops) and f32, f64.
#include "ops/binary/op2_loops.hpp"

namespace vek {

VEK_OP2_INSTANTIATE(DivKind, int8_t, int8_t)
VEK_OP2_INSTANTIATE(DivKind, int16_t, int16_t)
VEK_OP2_INSTANTIATE(DivKind, int32_t, int32_t)
VEK_OP2_INSTANTIATE(DivKind, int64_t, int64_t)
VEK_OP2_INSTANTIATE(DivKind, uint8_t, uint8_t)
VEK_OP2_INSTANTIATE(DivKind, uint16_t, uint16_t)
VEK_OP2_INSTANTIATE(DivKind, uint32_t, uint32_t)
VEK_OP2_INSTANTIATE(DivKind, uint64_t, uint64_t)
VEK_OP2_INSTANTIATE(DivKind, f32, f32)
VEK_OP2_INSTANTIATE(DivKind, f64, f64)

}  // namespace vek
