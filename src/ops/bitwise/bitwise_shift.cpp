// Shifts by count AND (W - 1).  The left shift sees only patterns (one body per width); the
// right shift fills with the sign bit or with zeros (one body per type).
#include "ops/bitwise/bitwise.hpp"
#include "ops/bitwise/bitwise_loops.hpp"

namespace vek {

VEK_BITWISE_OP2_LOOP(BitwiseShiftLeftKernel, count_body, ShiftLeftOp, bitwise_detail::Bits<TA>, bitwise_detail::Bits<TB>)
VEK_BITWISE_OP2_LOOP(BitwiseShiftRightKernel, count_body, ShiftRightOp, TA, TB)

VEK_BITWISE_INTS(VEK_OP2_INSTANTIATE, BitwiseShiftLeftKind)
VEK_BITWISE_INTS(VEK_OP2_INSTANTIATE, BitwiseShiftRightKind)

}  // namespace vek
