// Bitwise and logical element-wise nodes over bool and the eight integer types.
//
//   two inputs (Op2Kind, element types as parameters)
//     And<T>, Or<T>, Xor<T>                       T = bool or an integer type; out T
//     BitwiseShiftLeft<T>, BitwiseShiftRight<T>   value T, count T; out T
//     BitwiseRotateLeft<T>, BitwiseRotateRight<T> value T, count u32; out T
//   one input (Op1Kind, the input view as parameter: Not<IntoType<T>>)
//     Not<S>                                      bool or an integer type; out T
//     ReverseBits<S>, SwapBytes<S>                integer types; out T
//     CountOnes<S>, CountZeros<S>, LeadingZeros<S>, TrailingZeros<S>
//                                                 integer types; out u32
//
// The logical operations are the bool instances of And, Or, Xor and Not over operands cast to
// bool; they have no nodes of their own.
//
// Element rules:
// - integers are their two's-complement bit patterns, so a signed and an unsigned type of one
//   width give the same bits (except the right shift, which is arithmetic for signed types) and
//   share one set of compiled loops;
// - a shift count is reduced to count AND (W - 1) on its bit pattern (W the bit width): counts of
//   W or more, and negative counts, shift by that remainder, never out completely;
// - a rotation count is a u32 taken modulo W;
// - bool bytes are read as "non-zero is true" and written as 0 or 1, so a foreign bool byte
//   (2, 0xFF) behaves as true everywhere, Not included.
//
// Nodes compute nothing when built and never fail to evaluate; the loops are compiled and
// instantiated in the family files bitwise*.cpp and only declared here.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "element_type.hpp"
#include "ops/into_type.hpp"
#include "ops/unary/op1.hpp"
#include "ops/binary/op2.hpp"
#include "storage/elementwise_pipeline.hpp"
#include "storage/operand.hpp"

namespace vek {

// The eight integer element types.
template <class T>
concept BitwiseInt = std::same_as<T, int8_t> || std::same_as<T, uint8_t> || std::same_as<T, int16_t> ||
                     std::same_as<T, uint16_t> || std::same_as<T, int32_t> || std::same_as<T, uint32_t> ||
                     std::same_as<T, int64_t> || std::same_as<T, uint64_t>;
// The integer types and bool: the types of And, Or, Xor and Not.
template <class T>
concept BitwiseLogicElement = BitwiseInt<T> || std::same_as<T, Bool>;

// ---- two-input kernels and kinds ----

#define VEK_BITWISE_OP2_KERNEL(KernelName)                                                               \
    struct KernelName {                                                                                  \
        template <class TA, class TB>                                                                    \
        using Output = TA;                                                                               \
        template <bool IC, bool OC, class TA, class TB>                                                  \
        static void inner_loop(const KernelName&, const Operand& a, const Operand& b, PtrMutNoalias out, \
                               int64_t out_stride, uint64_t count);                                      \
    }

VEK_BITWISE_OP2_KERNEL(AndKernel);
VEK_BITWISE_OP2_KERNEL(OrKernel);
VEK_BITWISE_OP2_KERNEL(XorKernel);
VEK_BITWISE_OP2_KERNEL(BitwiseShiftLeftKernel);
VEK_BITWISE_OP2_KERNEL(BitwiseShiftRightKernel);
VEK_BITWISE_OP2_KERNEL(BitwiseRotateLeftKernel);
VEK_BITWISE_OP2_KERNEL(BitwiseRotateRightKernel);
#undef VEK_BITWISE_OP2_KERNEL

#define VEK_BITWISE_OP2_KIND(KindName, KernelName, Name) \
    struct KindName {                                    \
        using Kernel = KernelName;                       \
        static constexpr std::string_view NAME = Name;   \
        static constexpr bool SWAPPED = false;           \
    }

VEK_BITWISE_OP2_KIND(AndKind, AndKernel, "And");
VEK_BITWISE_OP2_KIND(OrKind, OrKernel, "Or");
VEK_BITWISE_OP2_KIND(XorKind, XorKernel, "Xor");
VEK_BITWISE_OP2_KIND(BitwiseShiftLeftKind, BitwiseShiftLeftKernel, "BitwiseShiftLeft");
VEK_BITWISE_OP2_KIND(BitwiseShiftRightKind, BitwiseShiftRightKernel, "BitwiseShiftRight");
VEK_BITWISE_OP2_KIND(BitwiseRotateLeftKind, BitwiseRotateLeftKernel, "BitwiseRotateLeft");
VEK_BITWISE_OP2_KIND(BitwiseRotateRightKind, BitwiseRotateRightKernel, "BitwiseRotateRight");
#undef VEK_BITWISE_OP2_KIND

// And<T>::make(IntoType<T> a, IntoType<T> b) -> Result<And<T>>, likewise Or, Xor and the shifts
// (b holds the counts); BitwiseRotateLeft<T>::make(IntoType<T> value, IntoType<uint32_t> count).
// make fails only with the shape mismatch of Op2 ("Op2 shape mismatch between `a` {} and `b` {}").
template <BitwiseLogicElement T>
using And = Op2Kind<AndKind, T, T>;
template <BitwiseLogicElement T>
using Or = Op2Kind<OrKind, T, T>;
template <BitwiseLogicElement T>
using Xor = Op2Kind<XorKind, T, T>;
template <BitwiseInt T>
using BitwiseShiftLeft = Op2Kind<BitwiseShiftLeftKind, T, T>;
template <BitwiseInt T>
using BitwiseShiftRight = Op2Kind<BitwiseShiftRightKind, T, T>;
template <BitwiseInt T>
using BitwiseRotateLeft = Op2Kind<BitwiseRotateLeftKind, T, uint32_t>;
template <BitwiseInt T>
using BitwiseRotateRight = Op2Kind<BitwiseRotateRightKind, T, uint32_t>;

// ---- one-input kernels ----

#define VEK_BITWISE_OP1_KERNEL(KernelName, Name, Accepts, Out) \
    struct KernelName {                                        \
        static constexpr std::string_view NAME = Name;         \
        template <class In>                                    \
        static constexpr bool ACCEPTS = Accepts<In>;           \
        template <class In>                                    \
        using Output = Out;                                    \
    }

VEK_BITWISE_OP1_KERNEL(NotKernel, "Not", BitwiseLogicElement, In);
VEK_BITWISE_OP1_KERNEL(ReverseBitsKernel, "ReverseBits", BitwiseInt, In);
VEK_BITWISE_OP1_KERNEL(SwapBytesKernel, "SwapBytes", BitwiseInt, In);
VEK_BITWISE_OP1_KERNEL(CountOnesKernel, "CountOnes", BitwiseInt, uint32_t);
VEK_BITWISE_OP1_KERNEL(CountZerosKernel, "CountZeros", BitwiseInt, uint32_t);
VEK_BITWISE_OP1_KERNEL(LeadingZerosKernel, "LeadingZeros", BitwiseInt, uint32_t);
VEK_BITWISE_OP1_KERNEL(TrailingZerosKernel, "TrailingZeros", BitwiseInt, uint32_t);
#undef VEK_BITWISE_OP1_KERNEL

// Not<IntoType<T>>::make(IntoType<T> input) -> Result<Not<IntoType<T>>>, likewise the others.
// make never fails.
template <class S>
using Not = Op1Kind<S, NotKernel>;
template <class S>
using ReverseBits = Op1Kind<S, ReverseBitsKernel>;
template <class S>
using SwapBytes = Op1Kind<S, SwapBytesKernel>;
template <class S>
using CountOnes = Op1Kind<S, CountOnesKernel>;
template <class S>
using CountZeros = Op1Kind<S, CountZerosKernel>;
template <class S>
using LeadingZeros = Op1Kind<S, LeadingZerosKernel>;
template <class S>
using TrailingZeros = Op1Kind<S, TrailingZerosKernel>;

// ---- compiled instances ----

// X(Kind, TA, TB) for every two-input node type.
#define VEK_BITWISE_INTS(X, Kind)                                                                         \
    X(Kind, int8_t, int8_t) X(Kind, uint8_t, uint8_t) X(Kind, int16_t, int16_t) X(Kind, uint16_t, uint16_t) \
    X(Kind, int32_t, int32_t) X(Kind, uint32_t, uint32_t) X(Kind, int64_t, int64_t)                        \
    X(Kind, uint64_t, uint64_t)
#define VEK_BITWISE_LOGIC(X, Kind) VEK_BITWISE_INTS(X, Kind) X(Kind, Bool, Bool)
#define VEK_BITWISE_ROTATE(X, Kind)                                                                         \
    X(Kind, int8_t, uint32_t) X(Kind, uint8_t, uint32_t) X(Kind, int16_t, uint32_t) X(Kind, uint16_t, uint32_t) \
    X(Kind, int32_t, uint32_t) X(Kind, uint32_t, uint32_t) X(Kind, int64_t, uint32_t)                        \
    X(Kind, uint64_t, uint32_t)
#define VEK_BITWISE_OP2_INSTANCES(X)                                                       \
    VEK_BITWISE_LOGIC(X, AndKind) VEK_BITWISE_LOGIC(X, OrKind) VEK_BITWISE_LOGIC(X, XorKind) \
    VEK_BITWISE_INTS(X, BitwiseShiftLeftKind) VEK_BITWISE_INTS(X, BitwiseShiftRightKind)    \
    VEK_BITWISE_ROTATE(X, BitwiseRotateLeftKind) VEK_BITWISE_ROTATE(X, BitwiseRotateRightKind)

#define VEK_BITWISE_EXTERN_OP2(Kind, TA, TB) extern template class Op2Kind<Kind, TA, TB>;
VEK_BITWISE_OP2_INSTANCES(VEK_BITWISE_EXTERN_OP2)
#undef VEK_BITWISE_EXTERN_OP2

// X(Kernel, T) for every one-input stage.
#define VEK_BITWISE_OP1_INTS(X, K)                                                                   \
    X(K, int8_t) X(K, uint8_t) X(K, int16_t) X(K, uint16_t) X(K, int32_t) X(K, uint32_t) X(K, int64_t) \
    X(K, uint64_t)
#define VEK_BITWISE_OP1_STAGES(X)                                                                      \
    VEK_BITWISE_OP1_INTS(X, NotKernel) X(NotKernel, Bool) VEK_BITWISE_OP1_INTS(X, ReverseBitsKernel)   \
    VEK_BITWISE_OP1_INTS(X, SwapBytesKernel) VEK_BITWISE_OP1_INTS(X, CountOnesKernel)                  \
    VEK_BITWISE_OP1_INTS(X, CountZerosKernel) VEK_BITWISE_OP1_INTS(X, LeadingZerosKernel)              \
    VEK_BITWISE_OP1_INTS(X, TrailingZerosKernel)

#define VEK_BITWISE_EXTERN_OP1(K, T) VEK_OP1_EXTERN_LOOPS(::vek::Op1Stage<T, ::vek::K>);
VEK_BITWISE_OP1_STAGES(VEK_BITWISE_EXTERN_OP1)
#undef VEK_BITWISE_EXTERN_OP1

}  // namespace vek
