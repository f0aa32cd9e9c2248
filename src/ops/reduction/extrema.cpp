// Max and Min nodes over bool, the integers and the real floats; All and Any over bool.
#include "ops/reduction/extrema_ops.hpp"
#include "ops/reduction/node_impl.hpp"

namespace vek {

#define VEK_REDUCTION_INSTANTIATE(T, K) template class ReductionOp<T, K>;
VEK_REDUCTION_INSTANCES_ORDERED(VEK_REDUCTION_INSTANTIATE, MaxKernel)
VEK_REDUCTION_INSTANCES_ORDERED(VEK_REDUCTION_INSTANTIATE, MinKernel)
VEK_REDUCTION_INSTANTIATE(Bool, AllKernel)
VEK_REDUCTION_INSTANTIATE(Bool, AnyKernel)

}  // namespace vek
