// CountOnes, CountZeros, LeadingZeros and TrailingZeros: u32 counts, one body per operation and
// width for both signednesses, all built on a lane-wise population count.
#include "ops/bitwise/bitwise.hpp"
#include "ops/bitwise/bitwise_loops.hpp"

namespace vek {

template <class In>
struct Op1Loop<CountOnesKernel, In> : BitwiseOp1Loop<bitwise_detail::CountOnesOp> {};
template <class In>
struct Op1Loop<CountZerosKernel, In> : BitwiseOp1Loop<bitwise_detail::CountZerosOp> {};
template <class In>
struct Op1Loop<LeadingZerosKernel, In> : BitwiseOp1Loop<bitwise_detail::LeadingZerosOp> {};
template <class In>
struct Op1Loop<TrailingZerosKernel, In> : BitwiseOp1Loop<bitwise_detail::TrailingZerosOp> {};

#define VEK_BITWISE_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_BITWISE_OP1_INTS(VEK_BITWISE_INSTANTIATE_STAGE, CountOnesKernel)
VEK_BITWISE_OP1_INTS(VEK_BITWISE_INSTANTIATE_STAGE, CountZerosKernel)
VEK_BITWISE_OP1_INTS(VEK_BITWISE_INSTANTIATE_STAGE, LeadingZerosKernel)
VEK_BITWISE_OP1_INTS(VEK_BITWISE_INSTANTIATE_STAGE, TrailingZerosKernel)
#undef VEK_BITWISE_INSTANTIATE_STAGE

}  // namespace vek
