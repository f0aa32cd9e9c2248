// Equal and NotEqual over all 14 element types.
#include "ops/compare/cmp_loops.hpp"

namespace vek {

VEK_CMP_ALL_TYPES(VEK_OP2_INSTANTIATE, EqualKind)
VEK_CMP_ALL_TYPES(VEK_OP2_INSTANTIATE, NotEqualKind)

}  // namespace vek
