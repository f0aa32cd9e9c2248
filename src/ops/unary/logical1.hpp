// The float predicates: IsNan, IsFinite and IsInfinite over f16, f32 and f64, each a bool array.
// They test the element's bits (the sign never matters; quiet and signalling NaNs alike are NaN;
// subnormals and zeros are finite) and never widen f16.
#pragma once

#include <string_view>

#include "ops/unary/op1.hpp"

namespace vek {

#define VEK_LOGICAL1_KERNEL(Kernel, Name)                                    \
    struct Kernel {                                                          \
        static constexpr std::string_view NAME = Name;                       \
        template <class In>                                                  \
        static constexpr bool ACCEPTS = op1_detail::real_float<In>;          \
        template <class In>                                                  \
        using Output = Bool;                                                 \
    }
VEK_LOGICAL1_KERNEL(IsNanKernel, "IsNan");
VEK_LOGICAL1_KERNEL(IsFiniteKernel, "IsFinite");
VEK_LOGICAL1_KERNEL(IsInfiniteKernel, "IsInfinite");
#undef VEK_LOGICAL1_KERNEL

// Built with Op1::make over the typed view and wrapped (IsNan<S>(op)), or with make(view).
template <class S>
using IsNan = Op1Kind<S, IsNanKernel>;
template <class S>
using IsFinite = Op1Kind<S, IsFiniteKernel>;
template <class S>
using IsInfinite = Op1Kind<S, IsInfiniteKernel>;

#define VEK_LOGICAL1_STAGES(X)                                                                         \
    X(IsNanKernel, f16) X(IsNanKernel, f32) X(IsNanKernel, f64) X(IsFiniteKernel, f16)                 \
    X(IsFiniteKernel, f32) X(IsFiniteKernel, f64) X(IsInfiniteKernel, f16) X(IsInfiniteKernel, f32)    \
    X(IsInfiniteKernel, f64)

VEK_LOGICAL1_STAGES(VEK_OP1_EXTERN_STAGE)

}  // namespace vek
