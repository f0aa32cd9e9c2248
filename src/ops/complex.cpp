// Complex loops: Real and Imaginary (component bytes copied), Abs (the C library's hypot of the
// real and the imaginary part), Neg (both sign bits flipped) and Square (the plain formula in the
// element's precision, no fused multiply-add, no overflow scaling).
#include <math.h>

#include <bit>
#include <cstdint>

#include "ops/complex.hpp"
#include "ops/op1.hpp"
#include "ops/op1_loops.hpp"

namespace vek {

namespace {

template <class T>
using BitsOf = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

// The two components as stored, without any float operation.
template <class T>
struct Parts {
    BitsOf<T> re;
    BitsOf<T> im;
};
template <class T>
[[gnu::always_inline]] inline Parts<T> parts(const Complex<T>& z) {
    return std::bit_cast<Parts<T>>(z);
}

}  // namespace

template <class T>
struct Op1Elem<RealKernel<T>, Complex<T>> {
    [[gnu::always_inline]] static T apply(const RealKernel<T>&, const Complex<T>& z) {
        return std::bit_cast<T>(parts(z).re);
    }
};
template <class T>
struct Op1Elem<ImaginaryKernel<T>, Complex<T>> {
    [[gnu::always_inline]] static T apply(const ImaginaryKernel<T>&, const Complex<T>& z) {
        return std::bit_cast<T>(parts(z).im);
    }
};

template <>
struct Op1Elem<AbsKernel, Complex<f32>> {
    [[gnu::always_inline]] static f32 apply(const AbsKernel&, const Complex<f32>& z) {
        return ::hypotf(z.real(), z.imag());
    }
};
template <>
struct Op1Elem<AbsKernel, Complex<f64>> {
    [[gnu::always_inline]] static f64 apply(const AbsKernel&, const Complex<f64>& z) {
        return ::hypot(z.real(), z.imag());
    }
};

template <class T>
struct Op1Elem<NegKernel, Complex<T>> {
    [[gnu::always_inline]] static Complex<T> apply(const NegKernel&, const Complex<T>& z) {
        constexpr BitsOf<T> SIGN = BitsOf<T>{1} << (8 * sizeof(T) - 1);
        Parts<T> p = parts(z);
        p.re ^= SIGN;
        p.im ^= SIGN;
        return std::bit_cast<Complex<T>>(p);
    }
};

// (re*re - im*im, p + p) with p = re*im, every operation rounded on its own.
template <class T>
struct Op1Elem<SquareKernel, Complex<T>> {
    [[gnu::always_inline]] static Complex<T> apply(const SquareKernel&, const Complex<T>& z) {
        const T re = z.real();
        const T im = z.imag();
        const T rr = re * re;
        const T ii = im * im;
        const T p = re * im;
        return Complex<T>(rr - ii, p + p);
    }
};

#define VEK_OP1_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_COMPLEX_PART_STAGES(VEK_OP1_INSTANTIATE_STAGE)
VEK_OP1_COMPLEX_STAGES(VEK_OP1_INSTANTIATE_STAGE)

}  // namespace vek
