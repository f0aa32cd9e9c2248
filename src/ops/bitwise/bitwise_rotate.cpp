// Rotations of the W-bit pattern by a u32 count modulo W; one body per width and direction.
#include "ops/bitwise/bitwise.hpp"
#include "ops/bitwise/bitwise_loops.hpp"

namespace vek {

VEK_BITWISE_OP2_LOOP(BitwiseRotateLeftKernel, count_body, RotateLeftOp, bitwise_detail::Bits<TA>, uint32_t)
VEK_BITWISE_OP2_LOOP(BitwiseRotateRightKernel, count_body, RotateRightOp, bitwise_detail::Bits<TA>, uint32_t)

VEK_BITWISE_ROTATE(VEK_OP2_INSTANTIATE, BitwiseRotateLeftKind)
VEK_BITWISE_ROTATE(VEK_OP2_INSTANTIATE, BitwiseRotateRightKind)

}  // namespace vek
