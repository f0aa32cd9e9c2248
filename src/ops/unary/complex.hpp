// The parts of complex arrays: Real and Imaginary over Complex<f32> and Complex<f64>, giving the
// component type.  The component's bytes are copied unchanged (NaN payloads, signalling NaNs and
// minus zero pass through).  The complex loops of Neg, Abs and Square are compiled here too.
#pragma once

#include <string_view>
#include <type_traits>

#include "ops/unary/op1.hpp"

namespace vek {

template <class T>
    requires(std::is_same_v<T, f32> || std::is_same_v<T, f64>)
struct RealKernel {
    static constexpr std::string_view NAME = "Real";
    template <class In>
    static constexpr bool ACCEPTS = std::is_same_v<In, Complex<T>>;
    template <class In>
    using Output = T;
};
template <class T>
    requires(std::is_same_v<T, f32> || std::is_same_v<T, f64>)
struct ImaginaryKernel {
    static constexpr std::string_view NAME = "Imaginary";
    template <class In>
    static constexpr bool ACCEPTS = std::is_same_v<In, Complex<T>>;
    template <class In>
    using Output = T;
};

// Real<IntoType<Complex<f32>>, f32>, ...: built with Op1::make over the view and wrapped, or with
// make(view).
template <class S, class T>
using Real = Op1Kind<S, RealKernel<T>>;
template <class S, class T>
using Imaginary = Op1Kind<S, ImaginaryKernel<T>>;

#define VEK_COMPLEX_PART_STAGES(X)                                                                        \
    X(RealKernel<f32>, Complex<f32>) X(RealKernel<f64>, Complex<f64>) X(ImaginaryKernel<f32>, Complex<f32>) \
    X(ImaginaryKernel<f64>, Complex<f64>)

VEK_COMPLEX_PART_STAGES(VEK_OP1_EXTERN_STAGE)

}  // namespace vek
