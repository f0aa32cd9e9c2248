// And, Or and Xor: one body per operation and width, shared by the signed and unsigned types;
// the bool bodies read any non-zero byte as true and write 0 or 1.
#include "ops/bitwise/bitwise.hpp"

#include "ops/bitwise/bitwise_loops.hpp"

namespace vek {

VEK_BITWISE_OP2_LOOP(AndKernel, binary_body, AndOp, bitwise_detail::Bits<TA>, bitwise_detail::Bits<TB>)
VEK_BITWISE_OP2_LOOP(OrKernel, binary_body, OrOp, bitwise_detail::Bits<TA>, bitwise_detail::Bits<TB>)
VEK_BITWISE_OP2_LOOP(XorKernel, binary_body, XorOp, bitwise_detail::Bits<TA>, bitwise_detail::Bits<TB>)

VEK_BITWISE_LOGIC(VEK_OP2_INSTANTIATE, AndKind)
VEK_BITWISE_LOGIC(VEK_OP2_INSTANTIATE, OrKind)
VEK_BITWISE_LOGIC(VEK_OP2_INSTANTIATE, XorKind)

}  // namespace vek
