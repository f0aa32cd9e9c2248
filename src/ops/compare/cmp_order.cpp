// Less and LessEqual over the 12 real element types, and Greater and GreaterEqual, which hold
// their operands reversed and run the same loops.
#include "ops/compare/cmp_loops.hpp"

namespace vek {

VEK_CMP_ORDERED_TYPES(VEK_OP2_INSTANTIATE, LessKind)
VEK_CMP_ORDERED_TYPES(VEK_OP2_INSTANTIATE, LessEqualKind)
VEK_CMP_ORDERED_TYPES(VEK_CMP_INSTANTIATE_NODE, GreaterKind)
VEK_CMP_ORDERED_TYPES(VEK_CMP_INSTANTIATE_NODE, GreaterEqualKind)

}  // namespace vek
