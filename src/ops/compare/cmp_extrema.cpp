// Maximum and Minimum over the 12 real element types.
#include "ops/compare/cmp_loops.hpp"

namespace vek {

VEK_CMP_ORDERED_TYPES(VEK_OP2_INSTANTIATE, MaximumKind)
VEK_CMP_ORDERED_TYPES(VEK_OP2_INSTANTIATE, MinimumKind)

}  // namespace vek
