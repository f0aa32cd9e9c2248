// Comparison nodes, element-wise maximum and minimum, and approximate equality: named kinds of
// the two-input node (ops/binary/op2.hpp) over two inputs of one element type and one shape.
//
//   node              kernel            output   element types
//   Equal, NotEqual   Equal/NotEqual    bool     all 14
//   Less, LessEqual   Less/LessEqual    bool     the 12 real types (bool and integers included)
//   Greater           LessKernel        bool     the 12 real types; operands stored reversed
//   GreaterEqual      LessEqualKernel   bool     the 12 real types; operands stored reversed
//   Maximum, Minimum  Maximum/Minimum   T        the 12 real types
//   ApproxEq          ApproxEqKernel<T> bool     f16, f32, f64, Complex<f32>, Complex<f64>
//
// greater(a, b) is evaluated as less(b, a): the node holds b first and reports a's shape, spec and
// child first, exactly as less(a, b) would.  Build nodes with the make_* functions below, which
// take the user's operand order for every kind.  Element rules: ops/compare/cmp_elem.hpp; loops: the
// family files cmp_*.cpp, one explicit instance per kind and type.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "element_type.hpp"
#include "error.hpp"
#include "ops/compare/cmp_elem.hpp"
#include "ops/into_type.hpp"
#include "ops/binary/op2.hpp"

namespace vek {

// ---- element types ----

// The ordered types: everything but complex.
template <class T>
concept OrderedElement = Element<T> && !cmp_elem::is_complex<T>;

template <class T>
concept ApproxElement = std::same_as<T, f16> || std::same_as<T, f32> || std::same_as<T, f64> ||
                        std::same_as<T, Complex<f32>> || std::same_as<T, Complex<f64>>;

// ---- kernels ----

#define VEK_CMP_KERNEL(KernelName, OutputType)                                                           \
    struct KernelName {                                                                                  \
        template <class TA, class TB>                                                                    \
        using Output = OutputType;                                                                       \
        template <bool IC, bool OC, class TA, class TB>                                                  \
        static void inner_loop(const KernelName&, const Operand& a, const Operand& b, PtrMutNoalias out, \
                               int64_t out_stride, uint64_t count);                                      \
    }

VEK_CMP_KERNEL(EqualKernel, Bool);
VEK_CMP_KERNEL(NotEqualKernel, Bool);
VEK_CMP_KERNEL(LessKernel, Bool);
VEK_CMP_KERNEL(LessEqualKernel, Bool);
VEK_CMP_KERNEL(MaximumKernel, TA);
VEK_CMP_KERNEL(MinimumKernel, TA);
#undef VEK_CMP_KERNEL

// The two tolerances of approximate equality, kept exactly as given (negative, infinite and NaN
// values included: the rule says what each does).  For f16, f32 and f64 both are of T.
template <class T>
struct ApproxEqKernel {
    T rtol{};
    T atol{};

    template <class TA, class TB>
    using Output = Bool;
    template <bool IC, bool OC, class TA, class TB>
    static void inner_loop(const ApproxEqKernel&, const Operand& a, const Operand& b, PtrMutNoalias out,
                           int64_t out_stride, uint64_t count);
};

// For complex T each part has its own absolute tolerance (atol.real() for the real parts,
// atol.imag() for the imaginary parts); rtol is shared.
template <class R>
struct ApproxEqKernel<Complex<R>> {
    Complex<R> atol{};
    R rtol{};

    template <class TA, class TB>
    using Output = Bool;
    template <bool IC, bool OC, class TA, class TB>
    static void inner_loop(const ApproxEqKernel&, const Operand& a, const Operand& b, PtrMutNoalias out,
                           int64_t out_stride, uint64_t count);
};

// ---- kinds ----

#define VEK_CMP_KIND(KindName, KernelName, Name, Swapped) \
    struct KindName {                                     \
        using Kernel = KernelName;                        \
        static constexpr std::string_view NAME = Name;    \
        static constexpr bool SWAPPED = Swapped;          \
    }

VEK_CMP_KIND(EqualKind, EqualKernel, "Equal", false);
VEK_CMP_KIND(NotEqualKind, NotEqualKernel, "NotEqual", false);
VEK_CMP_KIND(LessKind, LessKernel, "Less", false);
VEK_CMP_KIND(LessEqualKind, LessEqualKernel, "LessEqual", false);
VEK_CMP_KIND(GreaterKind, LessKernel, "Greater", true);
VEK_CMP_KIND(GreaterEqualKind, LessEqualKernel, "GreaterEqual", true);
VEK_CMP_KIND(MaximumKind, MaximumKernel, "Maximum", false);
VEK_CMP_KIND(MinimumKind, MinimumKernel, "Minimum", false);
#undef VEK_CMP_KIND

template <class T>
struct ApproxEqKind {
    using Kernel = ApproxEqKernel<T>;
    static constexpr std::string_view NAME = "ApproxEq";
    static constexpr bool SWAPPED = false;
};

// ---- node types ----

template <Element T>
using Equal = Op2Kind<EqualKind, T, T>;
template <Element T>
using NotEqual = Op2Kind<NotEqualKind, T, T>;
template <OrderedElement T>
using Less = Op2Kind<LessKind, T, T>;
template <OrderedElement T>
using LessEqual = Op2Kind<LessEqualKind, T, T>;
template <OrderedElement T>
using Greater = Op2Kind<GreaterKind, T, T>;
template <OrderedElement T>
using GreaterEqual = Op2Kind<GreaterEqualKind, T, T>;
template <OrderedElement T>
using Maximum = Op2Kind<MaximumKind, T, T>;
template <OrderedElement T>
using Minimum = Op2Kind<MinimumKind, T, T>;
template <ApproxElement T>
using ApproxEq = Op2Kind<ApproxEqKind<T>, T, T>;

// ---- builders, in the user's operand order ----
//
// Each takes over both views and fails only with "Op2 shape mismatch between `a` {} and `b` {}"
// (a's shape first, for greater and greater_equal too), having released both.

template <Element T>
Result<Equal<T>> make_equal(IntoType<T> a, IntoType<T> b) {
    return Equal<T>::make(std::move(a), std::move(b));
}
template <Element T>
Result<NotEqual<T>> make_not_equal(IntoType<T> a, IntoType<T> b) {
    return NotEqual<T>::make(std::move(a), std::move(b));
}
template <OrderedElement T>
Result<Less<T>> make_less(IntoType<T> a, IntoType<T> b) {
    return Less<T>::make(std::move(a), std::move(b));
}
template <OrderedElement T>
Result<LessEqual<T>> make_less_equal(IntoType<T> a, IntoType<T> b) {
    return LessEqual<T>::make(std::move(a), std::move(b));
}
// a > b, held as b < a.
template <OrderedElement T>
Result<Greater<T>> make_greater(IntoType<T> a, IntoType<T> b) {
    return Greater<T>::make(std::move(b), std::move(a));
}
// a >= b, held as b <= a.
template <OrderedElement T>
Result<GreaterEqual<T>> make_greater_equal(IntoType<T> a, IntoType<T> b) {
    return GreaterEqual<T>::make(std::move(b), std::move(a));
}
template <OrderedElement T>
Result<Maximum<T>> make_maximum(IntoType<T> a, IntoType<T> b) {
    return Maximum<T>::make(std::move(a), std::move(b));
}
template <OrderedElement T>
Result<Minimum<T>> make_minimum(IntoType<T> a, IntoType<T> b) {
    return Minimum<T>::make(std::move(a), std::move(b));
}
template <ApproxElement T>
Result<ApproxEq<T>> make_approx_eq(IntoType<T> a, IntoType<T> b, ApproxEqKernel<T> tolerances) {
    return ApproxEq<T>::make(std::move(a), std::move(b), std::move(tolerances));
}

// ---- instances ----

#define VEK_CMP_ORDERED_TYPES(X, Kind)                                                                   \
    X(Kind, int8_t, int8_t) X(Kind, int16_t, int16_t) X(Kind, int32_t, int32_t) X(Kind, int64_t, int64_t) \
    X(Kind, uint8_t, uint8_t) X(Kind, uint16_t, uint16_t) X(Kind, uint32_t, uint32_t)                    \
    X(Kind, uint64_t, uint64_t) X(Kind, f16, f16) X(Kind, f32, f32) X(Kind, f64, f64) X(Kind, Bool, Bool)
#define VEK_CMP_ALL_TYPES(X, Kind) \
    VEK_CMP_ORDERED_TYPES(X, Kind) X(Kind, Complex<f32>, Complex<f32>) X(Kind, Complex<f64>, Complex<f64>)
#define VEK_CMP_APPROX_TYPES(X)                                                                          \
    X(ApproxEqKind<f16>, f16, f16) X(ApproxEqKind<f32>, f32, f32) X(ApproxEqKind<f64>, f64, f64)         \
    X(ApproxEqKind<Complex<f32>>, Complex<f32>, Complex<f32>)                                             \
    X(ApproxEqKind<Complex<f64>>, Complex<f64>, Complex<f64>)
#define VEK_CMP_INSTANCES(X)                                                                             \
    VEK_CMP_ALL_TYPES(X, EqualKind) VEK_CMP_ALL_TYPES(X, NotEqualKind) VEK_CMP_ORDERED_TYPES(X, LessKind) \
    VEK_CMP_ORDERED_TYPES(X, LessEqualKind) VEK_CMP_ORDERED_TYPES(X, GreaterKind)                        \
    VEK_CMP_ORDERED_TYPES(X, GreaterEqualKind) VEK_CMP_ORDERED_TYPES(X, MaximumKind)                     \
    VEK_CMP_ORDERED_TYPES(X, MinimumKind) VEK_CMP_APPROX_TYPES(X)

#define VEK_CMP_EXTERN_KIND(Kind, TA, TB) extern template class Op2Kind<Kind, TA, TB>;
VEK_CMP_INSTANCES(VEK_CMP_EXTERN_KIND)
#undef VEK_CMP_EXTERN_KIND

}  // namespace vek
