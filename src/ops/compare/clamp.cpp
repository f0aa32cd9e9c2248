// The clamp element loops: three element functions over the 12 real element types.
#include "ops/compare/clamp.hpp"

#include <type_traits>

#include "ops/unary/op1_loops.hpp"

namespace vek {

namespace clamp_detail {
// The loops apply the element function to a local copy of it: stores through the output bytes
// could alias the node's limits, which would force a reload per element and keep the loop scalar.
struct ClampLoop {
    template <bool IC, bool OC, class P>
    static void run(const P& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        using T = typename P::InType;
        static_assert(std::is_same_v<typename P::Input, OperandTyped<T>>, "a clamp reads its input view directly");
        const typename P::Kernel f = p.kernel;
        elementwise::unary_loop<IC, OC, T, T>(p.operand(), out, out_stride, count, [f](T x) { return f(x); });
    }
};
}  // namespace clamp_detail

template <class T>
struct Op1Loop<ClampMin<T>, T> : clamp_detail::ClampLoop {};
template <class T>
struct Op1Loop<ClampMax<T>, T> : clamp_detail::ClampLoop {};
// With min <= max (every node the Python layer builds) an element below min is also below max,
// so the lower test may look at the upper result instead of x: the same element for every input,
// NaN and signed zeros included, and two min/max instructions where the compiler has them.
template <class T>
struct Op1Loop<ClampMinMax<T>, T> {
    template <bool IC, bool OC, class P>
    static void run(const P& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        const ClampMinMax<T> f = p.kernel;
        if (!cmp_elem::le(f.min, f.max)) return clamp_detail::ClampLoop::run<IC, OC>(p, out, out_stride, count);
        const T lo = f.min, hi = f.max;
        elementwise::unary_loop<IC, OC, T, T>(p.operand(), out, out_stride, count, [lo, hi](T x) {
            const T t = cmp_elem::lt(hi, x) ? hi : x;
            return clamp_detail::stored(cmp_elem::lt(t, lo) ? lo : t);
        });
    }
};

#define VEK_CLAMP_INSTANTIATE_STAGE(F, T) VEK_OP1_INSTANTIATE_LOOPS(::vek::Op1Stage<T, ::vek::F<T>>);
VEK_CLAMP_STAGES(VEK_CLAMP_INSTANTIATE_STAGE)
#undef VEK_CLAMP_INSTANTIATE_STAGE

}  // namespace vek
