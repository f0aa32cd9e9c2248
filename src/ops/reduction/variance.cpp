// Variance and StandardDeviation nodes over every element type.
#include "ops/reduction/node_impl.hpp"
#include "ops/reduction/variance_ops.hpp"

namespace vek {

#define VEK_REDUCTION_INSTANTIATE(T, K) template class ReductionOp<T, K>;
VEK_REDUCTION_INSTANCES_ALL(VEK_REDUCTION_INSTANTIATE, VarianceKernel)
VEK_REDUCTION_INSTANTIATE(Bool, VarianceKernel)
VEK_REDUCTION_INSTANCES_ALL(VEK_REDUCTION_INSTANTIATE, StandardDeviationKernel)
VEK_REDUCTION_INSTANTIATE(Bool, StandardDeviationKernel)

}  // namespace vek
