// CountOnes, CountZeros, LeadingZeros and TrailingZeros: u32 counts, one body per operation and
// width for both signednesses, all built on a lane-wise population count.  The all-contiguous
// variant runs the loop of the best instruction set the CPU has (bitwise_count_isa.hpp).
#include "ops/bitwise/bitwise.hpp"

#include "ops/bitwise/bitwise_count_isa.hpp"
#include "ops/bitwise/bitwise_count_ops.hpp"
#include "ops/bitwise/bitwise_loops.hpp"
#include "error.hpp"

namespace vek {

bool count_isa_supported(CountIsa isa) {
    switch (isa) {
        case CountIsa::Baseline: return true;
        case CountIsa::Avx2:
#if VEK_BITWISE_COUNT_AVX2
            // Also true only when the OS saves the upper register halves.
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

CountIsa count_isa_best() {
    static const CountIsa best = count_isa_supported(CountIsa::Avx2) ? CountIsa::Avx2 : CountIsa::Baseline;
    return best;
}

const char* count_isa_name(CountIsa isa) {
    switch (isa) {
        case CountIsa::Baseline: return "baseline";
        case CountIsa::Avx2: return "avx2";
    }
    return "unknown";
}

CountDenseFn count_dense_kernel(CountIsa isa, CountOp op, std::size_t width) {
    VEK_ASSERT(count_isa_supported(isa));
    VEK_ASSERT(width == 1 || width == 2 || width == 4 || width == 8);
    const std::size_t w = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
    const bitwise_detail::CountDenseTable* table = &bitwise_detail::COUNT_DENSE_TABLE;
#if VEK_BITWISE_COUNT_AVX2
    if (isa == CountIsa::Avx2) table = &bitwise_detail::count_dense_avx2();
#endif
    return (*table)[static_cast<std::size_t>(op)][w];
}

namespace {

// The four loops of a count: the strided variants element by element here, the all-contiguous
// one through the best build's loop, looked up once per operation and width.
template <CountOp OP, class F>
struct CountLoop {
    template <bool IC, bool OC, class P>
    static void run(const P& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        using In = typename P::InType;
        static_assert(std::is_same_v<typename P::Input, OperandTyped<In>>,
                      "bitwise stages read their input operand directly");
        using U = bitwise_detail::Bits<In>;
        if constexpr (IC && OC) {
            static const CountDenseFn dense = count_dense_kernel(count_isa_best(), OP, sizeof(U));
            dense(p.operand().chunk_ptr, out.ptr, count);
        } else {
            bitwise_detail::unary_body<IC, OC, uint32_t, U, F>(p.operand(), out, out_stride, count);
        }
    }
};

}  // namespace

template <class In>
struct Op1Loop<CountOnesKernel, In> : CountLoop<CountOp::Ones, bitwise_detail::CountOnesOp> {};
template <class In>
struct Op1Loop<CountZerosKernel, In> : CountLoop<CountOp::Zeros, bitwise_detail::CountZerosOp> {};
template <class In>
struct Op1Loop<LeadingZerosKernel, In> : CountLoop<CountOp::LeadingZeros, bitwise_detail::LeadingZerosOp> {};
template <class In>
struct Op1Loop<TrailingZerosKernel, In> : CountLoop<CountOp::TrailingZeros, bitwise_detail::TrailingZerosOp> {};

#define VEK_BITWISE_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_BITWISE_OP1_INTS(VEK_BITWISE_INSTANTIATE_STAGE, CountOnesKernel)
VEK_BITWISE_OP1_INTS(VEK_BITWISE_INSTANTIATE_STAGE, CountZerosKernel)
VEK_BITWISE_OP1_INTS(VEK_BITWISE_INSTANTIATE_STAGE, LeadingZerosKernel)
VEK_BITWISE_OP1_INTS(VEK_BITWISE_INSTANTIATE_STAGE, TrailingZerosKernel)
#undef VEK_BITWISE_INSTANTIATE_STAGE

}  // namespace vek
