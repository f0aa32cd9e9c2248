// The element-wise pipeline: one stage (one output, one or two inputs) evaluated over a region.
//
// A stage record (the node's pipeline: its input operands, then a reference to its kernel)
// presents its innermost input operands and four element loops; everything that depends on the
// element type lives there.  The engine itself is type-erased: two bodies (two and three
// operands, output first) move bytes, pointers and byte strides.
//
// One evaluation:
//   destination   the caller's buffer, used with its own strides whatever they are; or a pooled
//                 buffer laid out to suit the inputs (their memory order when it is larger than
//                 4096 bytes and every input agrees; stride 0, and no memory, along dims where
//                 every input is constant)
//   walk          dims constant in every operand are walked once; the rest are ordered and
//                 fused by NdIterUnordered, and the last fused dim is the inner run
//   chunks        every inner run is cut into chunks of at most 8192 elements; each chunk is one
//                 element-loop call, with the (inputs_contiguous, output_contiguous) pair fixed
//                 for the whole evaluation
//   staging       a broadcast input (inner stride 0) is copied into a contiguous pooled buffer
//                 when the run is at least 64 long and that lets the all-contiguous loop run;
//                 the copy is made once and reused while its source element stays the same
//
// Invariants:
// - Element loops never see an output chunk that aliases an input: a caller's destination that
//   shares bytes with an input is evaluated into a pooled buffer and copied over.
// - Every element an operand's strides address lies inside its bytes; a request that breaks
//   this (a destination too short for the region) stops before anything is written.
// - Staging buffers go back to the pool on every exit, a stop unwinding from a loop included.
// - to_buf reports no error: every failure of a stage happens while its inputs are read.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "element_type.hpp"
#include "storage/buf.hpp"
#include "storage/operand.hpp"
#include "util/bitmap.hpp"
#include "util/buf_pool.hpp"
#include "util/nd_copy.hpp"

namespace vek {

// Largest element count of one element-loop call, for every element type.
inline constexpr uint64_t PIPELINE_CHUNK_LEN = 8192;
// A fresh destination follows the inputs' memory order only above this many bytes.
inline constexpr uint64_t PIPELINE_LAYOUT_THRESHOLD_BYTES = 4096;
// Broadcast inputs are staged only for inner runs at least this long.
inline constexpr uint64_t PIPELINE_BROADCAST_STAGING_MIN_RUN = 64;
// Non-contiguous inputs are staged only when at least this many inputs (and half of them) are
// contiguous; no one- or two-input stage reaches it.
inline constexpr std::size_t PIPELINE_COPY_IN_STAGING_MIN_CONTIGUOUS = 4;

// Passed with every element-loop call; fixed for a whole evaluation.
//   inputs_contiguous: every input's chunk stride equals its item size (contiguous along the
//                      run, or staged);
//   output_contiguous: the output's chunk stride equals its item size.
struct InnerLoopFlags {
    bool inputs_contiguous = false;
    bool output_contiguous = false;
    friend constexpr bool operator==(InnerLoopFlags, InnerLoopFlags) = default;
};

// The output chunk of an element-loop call: its first element, and the bytes from there to the
// end of its last element ((count - 1) * stride + item size, for a non-negative stride).  No
// input of the call aliases it.
struct PtrMutNoalias {
    std::byte* ptr = nullptr;
    uint64_t span = 0;
};

// ---- the stage interface ----

// What the engine needs of a stage record P:
//   P::Output                      the output element type;
//   p.input_operands()             its innermost input operands in input order, as
//                                  std::array<Operand*, 1> or std::array<Operand*, 2> (a nested
//                                  stage presents its inner stage's operands);
//   P::inner_loop<IC, OC>(p, out, out_stride, count)
//                                  the four element loops, one per InnerLoopFlags pair.
// Element loop contract: 1 <= count <= 8192; input i's element k is at its chunk_ptr +
// k * chunk_stride (k * item size when IC), output element k at out.ptr + k * out_stride
// (k * sizeof(Output) when OC); strides are signed, 0 included.  A loop reads exactly count
// elements of every input, writes exactly count outputs and nothing else, reads its kernel
// parameters through the record, allocates nothing, keeps no state and reports no failure (the
// integer-division stops are the only way out).  The four loops compute identical values.
template <class A>
concept PipelineInputList = std::same_as<A, std::array<Operand*, 1>> || std::same_as<A, std::array<Operand*, 2>>;

template <class P>
concept ElementwisePipelineImpl = requires(P& p, const P& cp, PtrMutNoalias out, int64_t stride, uint64_t count) {
    requires Element<typename P::Output>;
    { p.input_operands() } -> PipelineInputList;
    P::template inner_loop<false, false>(cp, out, stride, count);
    P::template inner_loop<false, true>(cp, out, stride, count);
    P::template inner_loop<true, false>(cp, out, stride, count);
    P::template inner_loop<true, true>(cp, out, stride, count);
};

// The per-stage dispatch: picks one of the record's four element loops by the flags alone and
// passes the record and the other arguments on unchanged.
template <class P>
class PipelineDispatch {
public:
    explicit PipelineDispatch(const P& pipeline) noexcept : pipeline_(pipeline) {}

    void operator()(PtrMutNoalias out, int64_t out_stride, uint64_t count, InnerLoopFlags flags) const {
        if (flags.inputs_contiguous) {
            if (flags.output_contiguous) return P::template inner_loop<true, true>(pipeline_, out, out_stride, count);
            return P::template inner_loop<true, false>(pipeline_, out, out_stride, count);
        }
        if (flags.output_contiguous) return P::template inner_loop<false, true>(pipeline_, out, out_stride, count);
        return P::template inner_loop<false, false>(pipeline_, out, out_stride, count);
    }

    const P& pipeline() const noexcept { return pipeline_; }

private:
    const P& pipeline_;
};

// A borrowed, type-erased dispatch: the engine's only link to the typed code.  The object it
// refers to must outlive it.
class PipelineDispatchRef {
public:
    template <class D>
        requires(!std::same_as<std::remove_cvref_t<D>, PipelineDispatchRef>)
    explicit PipelineDispatchRef(const D& dispatch) noexcept
        : obj_(&dispatch), call_([](const void* o, PtrMutNoalias out, int64_t s, uint64_t n, InnerLoopFlags f) {
              (*static_cast<const D*>(o))(out, s, n, f);
          }) {}

    void operator()(PtrMutNoalias out, int64_t out_stride, uint64_t count, InnerLoopFlags flags) const {
        call_(obj_, out, out_stride, count, flags);
    }

private:
    const void* obj_;
    void (*call_)(const void*, PtrMutNoalias, int64_t, uint64_t, InnerLoopFlags);
};

// ---- the engine's steps ----

// Layout of a fresh destination: one byte stride per dim, and the dims along which the output
// varies (extent below 2, or some input's stride not 0); every other dim has stride 0.
struct OutputLayout {
    ByteStrides strides;
    DimBitmap varying;
};

// Dense in the inputs' common memory order when the output is larger than 4096 bytes and has at
// least 2 dims, else row-major; item size innermost.  Every input must have one stride per dim.
OutputLayout pick_output_layout(std::span<const Operand* const> inputs, std::span<const uint64_t> extents,
                                uint16_t itemsize);

// The destination of one evaluation: the caller's `out` as a mutable slice with its own strides
// (a read-only view stops with "data_mut on a read-only StridedBuf view"), or a pooled buffer of
// item size x product of the varying extents laid out by pick_output_layout.
StridedBuf materialize_pipeline_out_buf(std::span<const Range> ranges, std::span<const Operand* const> inputs,
                                        const Dtype& dtype, BufferPool& pool, StridedBuf* out);

// Fills need[a] for operands a (0 is the output, never marked) from their inner byte strides and
// contiguity flags and the full inner extent.  Strided inputs are marked only when at least 4
// inputs, and at least half of them, are contiguous; broadcast inputs (stride 0) when the run is
// at least 64 long, the output is contiguous and every other input is contiguous or marked.
void compute_need_staging(std::span<bool> need, std::span<const int64_t> inner_strides,
                          std::span<const bool> contiguous, uint64_t inner_extent);

// Scratch of one staged input for one evaluation: a pooled buffer of chunk_len elements and the
// strided copy for its element layout.  It remembers the run it holds, so a broadcast element
// is copied in once and reused while the source stays the same.
class Staging {
public:
    static Staging make(BufferPool& pool, const Dtype& dtype, uint64_t chunk_len);

    Staging(Staging&&) noexcept = default;
    Staging& operator=(Staging&&) noexcept = default;

    // The buffer holding `count` elements read from `base` at byte stride `stride` (0: one
    // element repeated), copied in unless it already holds them.  count <= chunk_len.
    const std::byte* stage(const std::byte* base, uint64_t count, int64_t stride);

    const PoolBuf& buffer() const noexcept { return buf_; }

private:
    Staging(PoolBuf buf, NdCopier copier, const Dtype& dtype, uint64_t chunk_len)
        : buf_(std::move(buf)), copier_(copier), dtype_(&dtype), chunk_len_(chunk_len) {}

    static constexpr uint64_t EVERY_COUNT = ~uint64_t{0};

    PoolBuf buf_;
    NdCopier copier_;
    const Dtype* dtype_;
    uint64_t chunk_len_;
    // The run copied in last: its source, element count (EVERY_COUNT for a repeated element)
    // and stride.
    const std::byte* last_src_ = nullptr;
    uint64_t last_count_ = 0;
    int64_t last_stride_ = 0;
    bool has_last_ = false;
};

// The walk of one evaluation over N operands (output first): chunk pointers and strides are
// written into every operand before each dispatch call.  Stops with "assertion failed: ndim <=
// NDIM_MAX" on more than 8 ranges, and when an operand's strides do not match the ranges or its
// bytes do not hold its region.
template <std::size_t N>
void to_buf_type_erased(const std::array<Operand*, N>& operands, std::span<const Range> ranges, BufferPool& pool,
                        PipelineDispatchRef dispatch);

// The type-erased body of to_buf: destination, output operand, walk; returns the destination.
template <std::size_t N>
StridedBuf run_elementwise_stage(const std::array<Operand*, N - 1>& inputs, const Dtype& out_dtype,
                                 std::span<const Range> ranges, BufferPool& pool, StridedBuf* out,
                                 PipelineDispatchRef dispatch);

extern template void to_buf_type_erased<2>(const std::array<Operand*, 2>&, std::span<const Range>, BufferPool&,
                                           PipelineDispatchRef);
extern template void to_buf_type_erased<3>(const std::array<Operand*, 3>&, std::span<const Range>, BufferPool&,
                                           PipelineDispatchRef);
extern template StridedBuf run_elementwise_stage<2>(const std::array<Operand*, 1>&, const Dtype&,
                                                    std::span<const Range>, BufferPool&, StridedBuf*,
                                                    PipelineDispatchRef);
extern template StridedBuf run_elementwise_stage<3>(const std::array<Operand*, 2>&, const Dtype&,
                                                    std::span<const Range>, BufferPool&, StridedBuf*,
                                                    PipelineDispatchRef);

// ---- evaluation entry points ----

// The typed body of every stage's to_buf: output element type T, N operands (output included).
template <Element T, std::size_t N, class P>
StridedBuf to_buf_impl(P& pipeline, std::span<const Range> ranges, BufferPool& pool, StridedBuf* out) {
    static_assert(N == 2 || N == 3);
    const std::array<Operand*, N - 1> inputs = pipeline.input_operands();
    const PipelineDispatch<P> dispatch(pipeline);
    return run_elementwise_stage<N>(inputs, static_dtype<T>(), ranges, pool, out, PipelineDispatchRef(dispatch));
}

// Evaluates the stage over `ranges` into `out` (checked by the node with check_out_buf) or into
// a pooled buffer, and returns the destination.  Cannot fail.
template <ElementwisePipelineImpl P>
StridedBuf to_buf(P& pipeline, std::span<const Range> ranges, BufferPool& pool, StridedBuf* out) {
    constexpr std::size_t N = std::tuple_size_v<decltype(pipeline.input_operands())> + 1;
    return to_buf_impl<typename P::Output, N>(pipeline, ranges, pool, out);
}
template <ElementwisePipelineImpl P>
StridedBuf to_buf(P& pipeline, std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) {
    return to_buf(pipeline, ranges, ctx.pool, out);
}

// ---- loop shapes shared by the kernel families ----
//
// Kernels whose element work is a plain function of the input values build their four loops
// from these: the all-contiguous variant works in blocks of 128 bytes of the widest operand
// (which the compiler vectorises), the others four elements per iteration, then the rest one
// by one.  Element bytes are moved with memcpy: buffers may be misaligned.
namespace elementwise {

template <class T>
[[gnu::always_inline]] inline T load(const std::byte* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T>
[[gnu::always_inline]] inline void store(std::byte* p, const T& v) noexcept {
    std::memcpy(p, &v, sizeof(T));
}

template <class... Ts>
inline constexpr uint64_t DENSE_BLOCK_LEN = std::max<uint64_t>(128 / std::max({sizeof(Ts)...}), 1);

// out[k] = f(in[k]) for k < count.
template <bool IC, bool OC, class TOut, class TIn, class F>
inline void unary_loop(const Operand& in, PtrMutNoalias out, int64_t out_stride, uint64_t count, F&& f) {
    const std::byte* const ip = in.chunk_ptr;
    std::byte* const op = out.ptr;
    if constexpr (IC && OC) {
        constexpr uint64_t B = DENSE_BLOCK_LEN<TIn, TOut>;
        uint64_t k = 0;
        for (; count - k >= B; k += B)
            for (uint64_t i = k; i < k + B; ++i) store<TOut>(op + i * sizeof(TOut), f(load<TIn>(ip + i * sizeof(TIn))));
        for (; k < count; ++k) store<TOut>(op + k * sizeof(TOut), f(load<TIn>(ip + k * sizeof(TIn))));
    } else {
        const int64_t is = IC ? static_cast<int64_t>(sizeof(TIn)) : in.chunk_stride;
        const int64_t os = OC ? static_cast<int64_t>(sizeof(TOut)) : out_stride;
        auto in_at = [&](uint64_t k) { return ip + static_cast<int64_t>(k) * is; };
        auto out_at = [&](uint64_t k) { return op + static_cast<int64_t>(k) * os; };
        uint64_t k = 0;
        for (; count - k >= 4; k += 4) {
            const TOut r0 = f(load<TIn>(in_at(k)));
            const TOut r1 = f(load<TIn>(in_at(k + 1)));
            const TOut r2 = f(load<TIn>(in_at(k + 2)));
            const TOut r3 = f(load<TIn>(in_at(k + 3)));
            store<TOut>(out_at(k), r0);
            store<TOut>(out_at(k + 1), r1);
            store<TOut>(out_at(k + 2), r2);
            store<TOut>(out_at(k + 3), r3);
        }
        for (; k < count; ++k) store<TOut>(out_at(k), f(load<TIn>(in_at(k))));
    }
}

// out[k] = f(a[k], b[k]) for k < count.
template <bool IC, bool OC, class TOut, class TA, class TB, class F>
inline void binary_loop(const Operand& a, const Operand& b, PtrMutNoalias out, int64_t out_stride, uint64_t count,
                        F&& f) {
    const std::byte* const ap = a.chunk_ptr;
    const std::byte* const bp = b.chunk_ptr;
    std::byte* const op = out.ptr;
    if constexpr (IC && OC) {
        constexpr uint64_t B = DENSE_BLOCK_LEN<TA, TB, TOut>;
        uint64_t k = 0;
        for (; count - k >= B; k += B)
            for (uint64_t i = k; i < k + B; ++i)
                store<TOut>(op + i * sizeof(TOut), f(load<TA>(ap + i * sizeof(TA)), load<TB>(bp + i * sizeof(TB))));
        for (; k < count; ++k)
            store<TOut>(op + k * sizeof(TOut), f(load<TA>(ap + k * sizeof(TA)), load<TB>(bp + k * sizeof(TB))));
    } else {
        const int64_t as = IC ? static_cast<int64_t>(sizeof(TA)) : a.chunk_stride;
        const int64_t bs = IC ? static_cast<int64_t>(sizeof(TB)) : b.chunk_stride;
        const int64_t os = OC ? static_cast<int64_t>(sizeof(TOut)) : out_stride;
        auto a_at = [&](uint64_t k) { return ap + static_cast<int64_t>(k) * as; };
        auto b_at = [&](uint64_t k) { return bp + static_cast<int64_t>(k) * bs; };
        auto out_at = [&](uint64_t k) { return op + static_cast<int64_t>(k) * os; };
        uint64_t k = 0;
        for (; count - k >= 4; k += 4) {
            const TOut r0 = f(load<TA>(a_at(k)), load<TB>(b_at(k)));
            const TOut r1 = f(load<TA>(a_at(k + 1)), load<TB>(b_at(k + 1)));
            const TOut r2 = f(load<TA>(a_at(k + 2)), load<TB>(b_at(k + 2)));
            const TOut r3 = f(load<TA>(a_at(k + 3)), load<TB>(b_at(k + 3)));
            store<TOut>(out_at(k), r0);
            store<TOut>(out_at(k + 1), r1);
            store<TOut>(out_at(k + 2), r2);
            store<TOut>(out_at(k + 3), r3);
        }
        for (; k < count; ++k) store<TOut>(out_at(k), f(load<TA>(a_at(k)), load<TB>(b_at(k))));
    }
}

}  // namespace elementwise

}  // namespace vek
