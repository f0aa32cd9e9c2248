// The clamp element loops: three element functions over the 12 real element types.
#include "ops/clamp.hpp"

#include "ops/op1_loops.hpp"

namespace vek {

#define VEK_CLAMP_INSTANTIATE_STAGE(F, T) VEK_OP1_INSTANTIATE_LOOPS(::vek::Op1Stage<T, ::vek::F<T>>);
VEK_CLAMP_STAGES(VEK_CLAMP_INSTANTIATE_STAGE)
#undef VEK_CLAMP_INSTANTIATE_STAGE

}  // namespace vek
