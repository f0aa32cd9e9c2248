// Complex loops: Real and Imaginary (component bytes copied), Abs (the C library's hypot of the
// real and the imaginary part), Neg (both sign bits flipped) and Square (the plain formula in the
// element's precision, no fused multiply-add, no overflow scaling).
#include <math.h>

#include <cstdint>
#include <type_traits>

#include "ops/unary/complex.hpp"
#include "ops/unary/op1.hpp"
#include "ops/unary/op1_loops.hpp"

namespace vek {

namespace {

template <class T>
using BitsOf = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

// An element as two separate components (the layout of Complex<C>): loaded and stored as two
// scalars, which the loops vectorise, where a whole std::complex moves through integer registers.
template <class C>
struct Pair {
    C re;
    C im;
};

// The element function of kernel K over Complex<T>, on component pairs: In and Out are the
// representations loaded and stored.
template <class K, class T>
struct ComplexOp;

template <class T>
struct ComplexOp<RealKernel<T>, T> {
    using In = Pair<BitsOf<T>>;
    using Out = BitsOf<T>;
    [[gnu::always_inline]] static Out apply(In z) { return z.re; }
};
template <class T>
struct ComplexOp<ImaginaryKernel<T>, T> {
    using In = Pair<BitsOf<T>>;
    using Out = BitsOf<T>;
    [[gnu::always_inline]] static Out apply(In z) { return z.im; }
};
template <class T>
struct ComplexOp<AbsKernel, T> {
    using In = Pair<T>;
    using Out = T;
    [[gnu::always_inline]] static Out apply(In z) {
        if constexpr (std::is_same_v<T, f32>)
            return ::hypotf(z.re, z.im);
        else
            return ::hypot(z.re, z.im);
    }
};
template <class T>
struct ComplexOp<NegKernel, T> {
    using In = Pair<BitsOf<T>>;
    using Out = In;
    [[gnu::always_inline]] static Out apply(In z) {
        constexpr BitsOf<T> SIGN = BitsOf<T>{1} << (8 * sizeof(T) - 1);
        return {static_cast<BitsOf<T>>(z.re ^ SIGN), static_cast<BitsOf<T>>(z.im ^ SIGN)};
    }
};
// (re*re - im*im, p + p) with p = re*im, every operation rounded on its own.
template <class T>
struct ComplexOp<SquareKernel, T> {
    using In = Pair<T>;
    using Out = In;
    [[gnu::always_inline]] static Out apply(In z) {
        const T rr = z.re * z.re;
        const T ii = z.im * z.im;
        const T p = z.re * z.im;
        return {rr - ii, p + p};
    }
};

template <class K, class T>
concept ComplexKernel = requires { typename ComplexOp<K, T>::In; };

}  // namespace

// The loop shapes of elementwise::unary_loop, with every component loaded and stored on its own.
template <class V>
[[gnu::always_inline]] inline V load_repr(const std::byte* p) {
    if constexpr (requires { V::re; }) {
        using C = decltype(V::re);
        return V{elementwise::load<C>(p), elementwise::load<C>(p + sizeof(C))};
    } else {
        return elementwise::load<V>(p);
    }
}
template <class V>
[[gnu::always_inline]] inline void store_repr(std::byte* p, const V& v) {
    if constexpr (requires { V::re; }) {
        elementwise::store(p, v.re);
        elementwise::store(p + sizeof(v.re), v.im);
    } else {
        elementwise::store(p, v);
    }
}

template <class K, class T>
    requires ComplexKernel<K, T>
struct Op1Loop<K, Complex<T>> {
    template <bool IC, bool OC, class P>
    static void run(const P& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        using Op = ComplexOp<K, T>;
        using In = typename Op::In;
        using Out = typename Op::Out;
        static_assert(sizeof(In) == sizeof(Complex<T>) && sizeof(Out) == sizeof(typename P::Output));
        const Operand& in = p.operand();
        const std::byte* const ip = in.chunk_ptr;
        std::byte* const op = out.ptr;
        if constexpr (IC && OC) {
            constexpr uint64_t B = 128 / sizeof(In);
            auto step = [&](uint64_t k) { store_repr(op + k * sizeof(Out), Op::apply(load_repr<In>(ip + k * sizeof(In)))); };
            uint64_t k = 0;
            for (; count - k >= B; k += B)
                for (uint64_t i = k; i < k + B; ++i) step(i);
            for (; k < count; ++k) step(k);
        } else {
            const int64_t is = IC ? static_cast<int64_t>(sizeof(In)) : in.chunk_stride;
            const int64_t os = OC ? static_cast<int64_t>(sizeof(Out)) : out_stride;
            auto step = [&](uint64_t k) {
                const int64_t i = static_cast<int64_t>(k);
                store_repr(op + i * os, Op::apply(load_repr<In>(ip + i * is)));
            };
            uint64_t k = 0;
            for (; count - k >= 4; k += 4) {
                step(k);
                step(k + 1);
                step(k + 2);
                step(k + 3);
            }
            for (; k < count; ++k) step(k);
        }
    }
};

#define VEK_OP1_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_COMPLEX_PART_STAGES(VEK_OP1_INSTANTIATE_STAGE)
VEK_OP1_COMPLEX_STAGES(VEK_OP1_INSTANTIATE_STAGE)

}  // namespace vek
