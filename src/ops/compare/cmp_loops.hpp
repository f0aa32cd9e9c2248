// The element loops of the comparison, extremum and approximate-equality kernels.  Included only
// by the family files cmp_*.cpp, each of which instantiates its own kinds and types.
//
// Every variant applies one element function (ops/compare/cmp_elem.hpp) through the shared loop shapes,
// so the four variants give the same bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ops/compare/cmp.hpp"
#include "ops/binary/op2_loops.hpp"

namespace vek::cmp_detail {

// |x - y| <= max(atol, rtol * max(|x|, |y|)), after the equality and infinity shortcuts; every
// step rounded to F.  The maximum with atol is IEEE maxNum (a NaN on one side yields the other),
// and d <= maxNum(atol, p) is exactly (d <= atol) | (d <= p): no NaN case needs a branch.
template <class F>
[[gnu::always_inline]] inline bool approx_eq_real(F x, F y, F rtol, F atol) {
    constexpr F inf = std::numeric_limits<F>::infinity();
    const F ax = std::fabs(x), ay = std::fabs(y);
    const F d = std::fabs(x - y);
    const F m = ay > ax ? ay : ax;
    const F p = rtol * m;
    const bool close = (d <= atol) | (d <= p);
    const bool finite = (ax != inf) & (ay != inf);
    return (x == y) | (finite & close);
}

// The same three steps on half-precision values: the difference and the product are computed in
// f32 (from exact widenings) and rounded to f16 before they are compared.
[[gnu::always_inline]] inline bool approx_eq_f16(f16 x, f16 y, f16 rtol, f16 atol) {
    using namespace cmp_elem;
    const uint16_t ax = x.bits & F16_MAGNITUDE, ay = y.bits & F16_MAGNITUDE;
    const uint16_t d = f16::from_f32(x.to_f32() - y.to_f32()).bits & F16_MAGNITUDE;
    const uint16_t m = f16_lt(ax, ay) ? ay : ax;
    const uint16_t p = f16::from_f32(rtol.to_f32() * f16::from_bits(m).to_f32()).bits;
    const bool close = f16_le(d, atol.bits) | f16_le(d, p);
    const bool any_inf = f16_is_inf(x.bits) | f16_is_inf(y.bits);
    return f16_eq(x.bits, y.bits) | (!any_inf & close);
}

template <class T>
[[gnu::always_inline]] inline bool approx_eq(const ApproxEqKernel<T>& k, T x, T y) {
    if constexpr (std::is_same_v<T, f16>) {
        return approx_eq_f16(x, y, k.rtol, k.atol);
    } else if constexpr (cmp_elem::is_complex<T>) {
        return approx_eq_real(x.real(), y.real(), k.rtol, k.atol.real()) &
               approx_eq_real(x.imag(), y.imag(), k.rtol, k.atol.imag());
    } else {
        return approx_eq_real(x, y, k.rtol, k.atol);
    }
}

}  // namespace vek::cmp_detail

namespace vek {

#define VEK_CMP_BOOL_LOOP(KernelName, expr)                                                                    \
    template <bool IC, bool OC, class TA, class TB>                                                            \
    void KernelName::inner_loop(const KernelName&, const Operand& a, const Operand& b, PtrMutNoalias out,      \
                                int64_t out_stride, uint64_t count) {                                          \
        elementwise::binary_loop<IC, OC, Bool, TA, TB>(a, b, out, out_stride, count,                           \
                                                       [](TA x, TB y) { return Bool::from_bool(expr); });      \
    }

VEK_CMP_BOOL_LOOP(EqualKernel, cmp_elem::eq<TA>(x, y))
VEK_CMP_BOOL_LOOP(NotEqualKernel, !cmp_elem::eq<TA>(x, y))
VEK_CMP_BOOL_LOOP(LessKernel, cmp_elem::lt<TA>(x, y))
VEK_CMP_BOOL_LOOP(LessEqualKernel, cmp_elem::le<TA>(x, y))
#undef VEK_CMP_BOOL_LOOP

template <bool IC, bool OC, class TA, class TB>
void MaximumKernel::inner_loop(const MaximumKernel&, const Operand& a, const Operand& b, PtrMutNoalias out,
                               int64_t out_stride, uint64_t count) {
    elementwise::binary_loop<IC, OC, TA, TA, TB>(a, b, out, out_stride, count,
                                                 [](TA x, TB y) { return cmp_elem::max<TA>(x, y); });
}

template <bool IC, bool OC, class TA, class TB>
void MinimumKernel::inner_loop(const MinimumKernel&, const Operand& a, const Operand& b, PtrMutNoalias out,
                               int64_t out_stride, uint64_t count) {
    elementwise::binary_loop<IC, OC, TA, TA, TB>(a, b, out, out_stride, count,
                                                 [](TA x, TB y) { return cmp_elem::min<TA>(x, y); });
}

template <class T>
template <bool IC, bool OC, class TA, class TB>
void ApproxEqKernel<T>::inner_loop(const ApproxEqKernel& k, const Operand& a, const Operand& b, PtrMutNoalias out,
                                   int64_t out_stride, uint64_t count) {
    // A copy of the tolerances: stores through the output bytes could alias the record, which
    // would force a reload per element and keep the loop scalar.
    elementwise::binary_loop<IC, OC, Bool, TA, TB>(
        a, b, out, out_stride, count, [k](TA x, TB y) { return Bool::from_bool(cmp_detail::approx_eq<T>(k, x, y)); });
}

template <class R>
template <bool IC, bool OC, class TA, class TB>
void ApproxEqKernel<Complex<R>>::inner_loop(const ApproxEqKernel& k, const Operand& a, const Operand& b,
                                            PtrMutNoalias out, int64_t out_stride, uint64_t count) {
    elementwise::binary_loop<IC, OC, Bool, TA, TB>(a, b, out, out_stride, count, [k](TA x, TB y) {
        return Bool::from_bool(cmp_detail::approx_eq<Complex<R>>(k, x, y));
    });
}

// A kind whose kernel another kind already instantiates (greater from less): the node only.
#define VEK_CMP_INSTANTIATE_NODE(Kind, TA, TB) template class Op2Kind<Kind, TA, TB>;

}  // namespace vek
