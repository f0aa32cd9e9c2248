// ArgMax and ArgMin nodes over bool, the integers and the real floats.
#include "ops/reduction/argext_ops.hpp"
#include "ops/reduction/node_impl.hpp"

namespace vek {

#define VEK_REDUCTION_INSTANTIATE(T, K) template class ReductionOp<T, K>;
VEK_REDUCTION_INSTANCES_ORDERED(VEK_REDUCTION_INSTANTIATE, ArgMaxKernel)
VEK_REDUCTION_INSTANCES_ORDERED(VEK_REDUCTION_INSTANTIATE, ArgMinKernel)

}  // namespace vek
