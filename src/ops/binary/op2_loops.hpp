// The element arithmetic and the loop bodies of the arithmetic kernels.  Included only by the
// family files op2_*.cpp, each of which instantiates its own types explicitly.
//
// One function per operation and element type; all four loop variants call the same function
// with a first, so they give the same bits.  Integer work is done in an unsigned type at least
// as wide as int (signed overflow and the promotion of narrow types to int would be undefined),
// and the result is narrowed modulo 2^w.  No fused multiply-add anywhere (-ffp-contract=off).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ops/binary/op2.hpp"

namespace vek::op2_detail {

template <class T>
inline constexpr bool is_complex_v = false;
template <class R>
inline constexpr bool is_complex_v<Complex<R>> = true;

// The unsigned type in which w-bit integer arithmetic wraps correctly.
template <class T>
using Wrap = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

[[noreturn]] VEK_COLD void divide_by_zero();
[[noreturn]] VEK_COLD void divide_overflow();

template <class T>
[[gnu::always_inline]] inline T add(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(static_cast<Wrap<T>>(a) + static_cast<Wrap<T>>(b));
    } else if constexpr (std::is_same_v<T, f16>) {
        return f16::from_f32(a.to_f32() + b.to_f32());
    } else if constexpr (is_complex_v<T>) {
        return T(a.real() + b.real(), a.imag() + b.imag());
    } else {
        return a + b;
    }
}

template <class T>
[[gnu::always_inline]] inline T sub(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(static_cast<Wrap<T>>(a) - static_cast<Wrap<T>>(b));
    } else if constexpr (std::is_same_v<T, f16>) {
        return f16::from_f32(a.to_f32() - b.to_f32());
    } else if constexpr (is_complex_v<T>) {
        return T(a.real() - b.real(), a.imag() - b.imag());
    } else {
        return a - b;
    }
}

template <class T>
[[gnu::always_inline]] inline T mul(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(static_cast<Wrap<T>>(a) * static_cast<Wrap<T>>(b));
    } else if constexpr (std::is_same_v<T, f16>) {
        return f16::from_f32(a.to_f32() * b.to_f32());
    } else if constexpr (is_complex_v<T>) {
        // Never std::complex's operator*: it recovers infinities after the fact.
        const auto p = a.real(), q = a.imag(), u = b.real(), v = b.imag();
        const auto pu = p * u, qv = q * v, qu = q * u, pv = p * v;
        return T(pu - qv, qu + pv);
    } else {
        return a * b;
    }
}

template <class T>
[[gnu::always_inline]] inline T div(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        // Both tests come before the division: the processor must never see either case.
        if (b == 0) [[unlikely]]
            divide_by_zero();
        if constexpr (std::is_signed_v<T>) {
            if (a == std::numeric_limits<T>::min() && b == T(-1)) [[unlikely]]
                divide_overflow();
        }
        return static_cast<T>(a / b);
    } else if constexpr (std::is_same_v<T, f16>) {
        return f16::from_f32(a.to_f32() / b.to_f32());
    } else if constexpr (is_complex_v<T>) {
        // Textbook quotient: no scaling, no special cases, two true divisions by n.
        const auto p = a.real(), q = a.imag(), u = b.real(), v = b.imag();
        const auto uu = u * u, vv = v * v;
        const auto n = uu + vv;
        const auto pu = p * u, qv = q * v, qu = q * u, pv = p * v;
        const auto re = pu + qv, im = qu - pv;
        return T(re / n, im / n);
    } else {
        return a / b;
    }
}

// x^e modulo 2^w by square-and-multiply over the bits of the unsigned exponent.
template <class T, class E>
[[gnu::always_inline]] inline T int_pow(T x, E e_in) {
    static_assert(std::is_integral_v<T> && std::is_unsigned_v<E>);
    using U = Wrap<T>;
    using UE = std::conditional_t<(sizeof(E) < sizeof(unsigned)), unsigned, E>;
    UE e = e_in;
    if (e == 0) return T(1);
    U base = static_cast<U>(x);
    U acc = 1;
    for (;;) {
        if ((e & 1u) != 0) {
            acc = static_cast<U>(acc * base);
            if (e == 1) break;
        }
        e >>= 1;
        base = static_cast<U>(base * base);
    }
    return static_cast<T>(acc);
}

// x^n by repeated squaring in F's precision, each product rounded; a negative n takes the
// reciprocal of the positive power at the end.
template <class F>
[[gnu::always_inline]] inline F float_powi(F x, int32_t n) {
    uint32_t m = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    F r = (m & 1u) != 0 ? x : F(1);
    m >>= 1;
    while (m != 0) {
        x = x * x;
        if ((m & 1u) != 0) r = r * x;
        m >>= 1;
    }
    return n < 0 ? F(1) / r : r;
}

template <class TA, class TB>
[[gnu::always_inline]] inline TA pow(TA a, TB b) {
    if constexpr (std::is_integral_v<TA>) {
        return int_pow(a, b);
    } else if constexpr (std::is_same_v<TB, int32_t>) {
        return float_powi(a, b);
    } else if constexpr (std::is_same_v<TA, f32>) {
        return ::powf(a, b);
    } else {
        return ::pow(a, b);
    }
}

}  // namespace vek::op2_detail

namespace vek {

#define VEK_OP2_ARITH_LOOP(KernelName, fn)                                                                  \
    template <bool IC, bool OC, class TA, class TB>                                                         \
    void KernelName::inner_loop(const KernelName&, const Operand& a, const Operand& b, PtrMutNoalias out,   \
                                int64_t out_stride, uint64_t count) {                                       \
        elementwise::binary_loop<IC, OC, TA, TA, TB>(a, b, out, out_stride, count,                          \
                                                     [](TA x, TB y) { return op2_detail::fn<TA>(x, y); }); \
    }

VEK_OP2_ARITH_LOOP(AddKernel, add)
VEK_OP2_ARITH_LOOP(SubKernel, sub)
VEK_OP2_ARITH_LOOP(MulKernel, mul)
VEK_OP2_ARITH_LOOP(DivKernel, div)
#undef VEK_OP2_ARITH_LOOP

template <bool IC, bool OC, class TA, class TB>
void PowKernel::inner_loop(const PowKernel&, const Operand& a, const Operand& b, PtrMutNoalias out,
                           int64_t out_stride, uint64_t count) {
    elementwise::binary_loop<IC, OC, TA, TA, TB>(a, b, out, out_stride, count,
                                                 [](TA x, TB y) { return op2_detail::pow<TA, TB>(x, y); });
}

// Explicit instances of one (Kind, TA, TB): the node and its four loops.
#define VEK_OP2_INSTANTIATE_LOOP(Kind, TA, TB, IC, OC)                                                      \
    template void Kind::Kernel::inner_loop<IC, OC, TA, TB>(const Kind::Kernel&, const Operand&, const Operand&, \
                                                           PtrMutNoalias, int64_t, uint64_t);
#define VEK_OP2_INSTANTIATE(Kind, TA, TB)                   \
    VEK_OP2_INSTANTIATE_LOOP(Kind, TA, TB, false, false)    \
    VEK_OP2_INSTANTIATE_LOOP(Kind, TA, TB, false, true)     \
    VEK_OP2_INSTANTIATE_LOOP(Kind, TA, TB, true, false)     \
    VEK_OP2_INSTANTIATE_LOOP(Kind, TA, TB, true, true)      \
    template class Op2Kind<Kind, TA, TB>;

}  // namespace vek
