// The element loops of one-input stages: included only by the .cpp files that compile a kernel
// family's loops and instantiate them with VEK_OP1_INSTANTIATE_LOOPS.
//
// Customisation, per kernel K and input element type In:
//   Op1Elem<K, In>::apply(k, x)    the element function; the default calls k(x), so a kernel
//                                  with an operator() needs nothing else
//   Op1Loop<K, In>::run<IC, OC>(p, out, out_stride, count)
//                                  the four loops of a stage p whose kernel is K over In; the
//                                  default reads the innermost operand, applies every nested
//                                  stage's element function in turn, and uses the shared loop
//                                  shapes (128-byte blocks when both sides are contiguous, four
//                                  elements per step otherwise)
// Specialisations live in the family's .cpp, before its instantiations; a pair is instantiated
// in exactly one file, and the public headers declare those instantiations extern.
#pragma once

#include <cstdint>

#include "ops/unary/op1.hpp"
#include "storage/elementwise_pipeline.hpp"

namespace vek {

template <class K, class In>
struct Op1Elem {
    [[gnu::always_inline]] static auto apply(const K& k, In x) { return k(x); }
};

namespace op1_detail {

// The value a stage produces from one element of its innermost operand.
template <class P>
[[gnu::always_inline]] inline auto eval(const P& p, typename P::Leaf x) {
    using Slot = typename P::Input;
    if constexpr (requires { typename Slot::Kernel; })
        return Op1Elem<typename P::Kernel, typename P::InType>::apply(p.kernel, eval(p.input, x));
    else
        return Op1Elem<typename P::Kernel, typename P::InType>::apply(p.kernel, x);
}

}  // namespace op1_detail

template <class K, class In>
struct Op1Loop {
    template <bool IC, bool OC, class P>
    static void run(const P& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        using Leaf = typename P::Leaf;
        elementwise::unary_loop<IC, OC, typename P::Output, Leaf>(
            p.operand(), out, out_stride, count, [&p](Leaf x) { return op1_detail::eval(p, x); });
    }
};

template <class In, class K, Element InT>
template <bool IC, bool OC>
void Op1Pipeline<In, K, InT>::inner_loop(const Op1Pipeline& p, PtrMutNoalias out, int64_t out_stride,
                                         uint64_t count) {
    Op1Loop<K, InT>::template run<IC, OC>(p, out, out_stride, count);
}

}  // namespace vek

// Explicit instantiation of the four loops of one stage type (in the kernel family's .cpp).
#define VEK_OP1_INSTANTIATE_LOOPS(...)                                                                             \
    template void __VA_ARGS__::inner_loop<false, false>(const __VA_ARGS__&, ::vek::PtrMutNoalias, int64_t, uint64_t); \
    template void __VA_ARGS__::inner_loop<false, true>(const __VA_ARGS__&, ::vek::PtrMutNoalias, int64_t, uint64_t);  \
    template void __VA_ARGS__::inner_loop<true, false>(const __VA_ARGS__&, ::vek::PtrMutNoalias, int64_t, uint64_t);  \
    template void __VA_ARGS__::inner_loop<true, true>(const __VA_ARGS__&, ::vek::PtrMutNoalias, int64_t, uint64_t)
