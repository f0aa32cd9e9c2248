// Pow: integer bases with unsigned exponents, float bases with float or i32 exponents.
#include "ops/binary/op2_loops.hpp"

namespace vek {

VEK_OP2_POW_PAIRS(VEK_OP2_INSTANTIATE)

}  // namespace vek
