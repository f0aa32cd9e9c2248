// Not, ReverseBits and SwapBytes: one body per width for both signednesses; Not over bool has
// its own body (0 for any non-zero byte, else 1); a one-byte SwapBytes is a copy.
#include "ops/bitwise/bitwise.hpp"
#include "ops/bitwise/bitwise_loops.hpp"

namespace vek {

template <class In>
struct Op1Loop<NotKernel, In> : BitwiseOp1Loop<bitwise_detail::NotOp> {};
template <class In>
struct Op1Loop<ReverseBitsKernel, In> : BitwiseOp1Loop<bitwise_detail::ReverseBitsOp> {};
template <class In>
    requires(sizeof(In) > 1)
struct Op1Loop<SwapBytesKernel, In> : BitwiseOp1Loop<bitwise_detail::SwapBytesOp> {};
template <class In>
    requires(sizeof(In) == 1)
struct Op1Loop<SwapBytesKernel, In> : BitwiseOp1Loop<bitwise_detail::CopyOp> {};

#define VEK_BITWISE_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_BITWISE_OP1_INTS(VEK_BITWISE_INSTANTIATE_STAGE, NotKernel)
VEK_BITWISE_INSTANTIATE_STAGE(NotKernel, Bool)
VEK_BITWISE_OP1_INTS(VEK_BITWISE_INSTANTIATE_STAGE, ReverseBitsKernel)
VEK_BITWISE_OP1_INTS(VEK_BITWISE_INSTANTIATE_STAGE, SwapBytesKernel)
#undef VEK_BITWISE_INSTANTIATE_STAGE

}  // namespace vek
