// Mean nodes over every element type.
#include "ops/reduction/node_impl.hpp"
#include "ops/reduction/sum_ops.hpp"

namespace vek {

#define VEK_REDUCTION_INSTANTIATE(T, K) template class ReductionOp<T, K>;
VEK_REDUCTION_INSTANCES_ALL(VEK_REDUCTION_INSTANTIATE, MeanKernel)
VEK_REDUCTION_INSTANTIATE(Bool, MeanKernel)

}  // namespace vek
