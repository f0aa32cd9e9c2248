/*
 * Evaluates one element-wise stage, which has one output and one or two inputs, over a strided
 * region. run_elementwise_stage writes either into the caller's buffer or into a pooled buffer
 * whose layout pick_output_layout chooses to follow the inputs' shared memory order. When the
 * caller's buffer overlaps an input, it evaluates into a temporary buffer first and then copies.
 * to_buf_type_erased collapses dims that are constant in every operand and walks the region in
 * runs from NdIterUnordered. It cuts each run into chunks and copies selected input chunks into
 * Staging buffers. Before each dispatch call it points each operand's chunk_ptr and chunk_stride
 * at the current chunk. compute_need_staging decides which inputs are staged.
 */
#include "storage/elementwise_pipeline.hpp"

#include <limits>

#include "util/aligned_vec.hpp"
#include "util/nd_iter_unordered.hpp"

namespace vek {

namespace {

using Order = ArrayVec<uint8_t, NDIM_MAX>;

void check_ndim_max(std::size_t ndim) {
    if (ndim > NDIM_MAX) [[unlikely]]
        panic_assert("ndim <= NDIM_MAX");
}

void check_operand_ndim(const Operand& op, std::size_t ndim) {
    if (op.ndim() != ndim) [[unlikely]]
        panic_assert("operand.ndim() == ranges.len()");
}

// Each extent is end - start; a reversed range panics rather than wrapping to a huge extent.
DimDyn region_extents(std::span<const Range> ranges) {
    check_ndim_max(ranges.size());
    DimDyn e;
    for (const Range& r : ranges) {
        if (r.start > r.end) [[unlikely]]
            panic_assert("range.start <= range.end");
        e.push(r.end - r.start);
    }
    return e;
}

// One input's memory order: dims by decreasing stride (as unsigned), dims of extent below 2 or
// stride 0 outermost, equal keys in increasing dim index.
Order input_dim_order(std::span<const int64_t> strides, std::span<const uint64_t> extents) {
    // Dims that cannot change an address sort as the largest key, so they go outermost. For
    // example, strides [8, 80, 0] over extents [10, 4, 5] give the order [2, 1, 0].
    auto key = [&](uint8_t d) {
        if (extents[d] < 2 || strides[d] == 0) return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(strides[d]);
    };
    Order order;
    for (std::size_t d = 0; d < extents.size(); ++d) order.push(static_cast<uint8_t>(d));
    // Insertion sort by decreasing key; the strict < keeps equal keys in dim order.
    for (std::size_t k = 1; k < order.size(); ++k) {
        const uint8_t c = order[k];
        std::size_t j = k;
        for (; j > 0 && key(order[j - 1]) < key(c); --j) order[j] = order[j - 1];
        order[j] = c;
    }
    return order;
}

[[noreturn]] VEK_COLD void region_outside_fail(bool output) {
    panic(fmt::format("element-wise stage: the {} bytes do not hold every element of the region",
                      output ? "destination" : "input"));
}

// Every element the strides address over `extents` lies inside the operand's bytes.
void check_covers(const Operand& op, std::span<const uint64_t> extents) {
    if (!region_fits(op.bytes().size(), extents, op.strides(), op.dtype().itemsize())) [[unlikely]]
        region_outside_fail(op.is_output());
}

// Whether the caller's destination shares bytes with the region of any input.
bool output_aliases_inputs(const StridedBuf& dst, std::span<const Operand* const> inputs,
                           std::span<const uint64_t> extents, uint64_t out_itemsize) {
    // An empty region addresses no byte, so it cannot alias anything.
    for (uint64_t e : extents)
        if (e == 0) return false;
    if (dst.ndim() != extents.size()) [[unlikely]]
        panic_assert("operand.ndim() == ranges.len()");
    const AddrRange out = region_addr_range(dst.data().data(), extents, dst.strides().span(), out_itemsize);
    for (const Operand* in : inputs) {
        check_operand_ndim(*in, extents.size());
        if (overlaps(out, region_addr_range(in->bytes().data(), extents, in->strides(), in->dtype().itemsize())))
            return true;
    }
    return false;
}

// Turns an address computed as an integer back into a pointer.
inline const std::byte* at(uintptr_t a) { return reinterpret_cast<const std::byte*>(a); }

}  // namespace

OutputLayout pick_output_layout(std::span<const Operand* const> inputs, std::span<const uint64_t> extents,
                                uint16_t itemsize) {
    const std::size_t n = extents.size();
    check_ndim_max(n);

    // The total byte size of the region; an overflowing product counts as large.
    uint64_t total = itemsize;
    bool huge = false;
    for (uint64_t e : extents) huge |= __builtin_mul_overflow(total, e, &total);
    // Input orders are consulted only for regions of two or more dims above the threshold; smaller
    // regions always get row-major order.
    const bool large = n >= 2 && (huge || total > PIPELINE_LAYOUT_THRESHOLD_BYTES);

    // A dim is varying if its extent is below 2 or any input has a nonzero stride there. A dim
    // that is constant in every input gets output stride 0 and takes no bytes.
    DimBitmap varying(n);
    for (std::size_t d = 0; d < n; ++d)
        if (extents[d] < 2) varying.set(d, true);

    Order recorded;
    bool have_order = false;
    bool agree = true;
    for (const Operand* in : inputs) {
        check_operand_ndim(*in, n);
        const std::span<const int64_t> strides = in->strides();
        for (std::size_t d = 0; d < n; ++d)
            if (strides[d] != 0) varying.set(d, true);
        // An order is kept only if every input yields the same one; the first disagreement falls
        // back to row-major.
        if (large && agree) {
            const Order order = input_dim_order(strides, extents);
            if (!have_order) {
                recorded = order;
                have_order = true;
            } else if (!std::equal(order.begin(), order.end(), recorded.begin(), recorded.end())) {
                agree = false;
            }
        }
    }
    Order order;
    if (have_order && agree) {
        order = recorded;
    } else {
        for (std::size_t d = 0; d < n; ++d) order.push(static_cast<uint8_t>(d));
    }

    // Dense in `order`, innermost last.  Unsigned arithmetic: with an empty extent the outer
    // strides may wrap, and no element is ever addressed through them.
    OutputLayout layout{ByteStrides{}, varying};
    for (std::size_t d = 0; d < n; ++d) layout.strides.push(0);
    uint64_t next = itemsize;
    // Strides are built from the innermost position outward, and `next` grows only by varying
    // inner extents. For example, with extents [3, 4], input strides [0, 8], itemsize 4 and order
    // [0, 1], dim 1 gets stride 4 and dim 0, which is constant, gets stride 0.
    for (std::size_t i = n; i-- > 0;) {
        const uint8_t d = order[i];
        if (i + 1 < n) {
            const uint8_t inner = order[i + 1];
            if (varying.get(inner)) next *= extents[inner];
        }
        layout.strides[d] = varying.get(d) ? static_cast<int64_t>(next) : 0;
    }
    return layout;
}

StridedBuf materialize_pipeline_out_buf(std::span<const Range> ranges, std::span<const Operand* const> inputs,
                                        const Dtype& dtype, BufferPool& pool, StridedBuf* out) {
    check_ndim_max(ranges.size());
    // A caller's buffer keeps its own strides; no layout is picked for it.
    if (out != nullptr) return StridedBuf::slice(out->data_mut(), out->strides());

    const DimDyn extents = region_extents(ranges);
    OutputLayout layout = pick_output_layout(inputs, extents.span(), dtype.itemsize());
    uint64_t bytes = dtype.itemsize();
    bool empty = false;
    // A region with an empty dim takes zero bytes, whatever the other extents are.
    for (std::size_t d = 0; d < extents.size(); ++d) empty |= extents[d] == 0;
    if (empty) {
        bytes = 0;
    } else {
        // Only varying dims multiply the size, matching the zero strides given to constant dims.
        // In the example above the buffer is 4 * 4 = 16 bytes.
        for (std::size_t d = 0; d < extents.size(); ++d)
            if (layout.varying.get(d) && __builtin_mul_overflow(bytes, extents[d], &bytes)) [[unlikely]]
                util::raw::capacity_overflow();
    }
    if (bytes > SIZE_MAX) [[unlikely]]
        util::raw::capacity_overflow();
    return StridedBuf::pooled(pool.get(static_cast<std::size_t>(bytes), dtype.alignment()), 0, layout.strides);
}

// Slot 0 is the output and slots 1 onward are inputs. If enough inputs are contiguous along the
// inner run (at least the minimum and at least half), the other inputs are staged. If the run is
// long and the output is contiguous, broadcast inputs (stride 0) are staged too. This happens only
// once every non-broadcast input is contiguous or staged, so the kernel then sees every input
// dense.
void compute_need_staging(std::span<bool> need, std::span<const int64_t> inner_strides,
                          std::span<const bool> contiguous, uint64_t inner_extent) {
    const std::size_t n_ops = need.size();
    VEK_ASSERT(n_ops >= 1 && inner_strides.size() == n_ops && contiguous.size() == n_ops);
    const std::size_t n = n_ops - 1;
    std::fill(need.begin(), need.end(), false);

    std::size_t c = 0;
    for (std::size_t a = 1; a < n_ops; ++a) c += contiguous[a] ? 1 : 0;
    if (c >= PIPELINE_COPY_IN_STAGING_MIN_CONTIGUOUS && c >= n / 2)
        for (std::size_t a = 1; a < n_ops; ++a) need[a] = !contiguous[a];

    if (inner_extent >= PIPELINE_BROADCAST_STAGING_MIN_RUN && contiguous[0]) {
        bool others_dense = true;
        for (std::size_t a = 1; a < n_ops; ++a)
            if (inner_strides[a] != 0) others_dense &= contiguous[a] || need[a];
        if (others_dense)
            for (std::size_t a = 1; a < n_ops; ++a)
                if (inner_strides[a] == 0) need[a] = true;
    }
}

// The buffer holds chunk_len items, which is enough for any single stage() call.
Staging Staging::make(BufferPool& pool, const Dtype& dtype, uint64_t chunk_len) {
    uint64_t bytes;
    if (__builtin_mul_overflow(chunk_len, uint64_t{dtype.itemsize()}, &bytes) || bytes > SIZE_MAX) [[unlikely]]
        util::raw::capacity_overflow();
    PoolBuf buf = pool.get(static_cast<std::size_t>(bytes), dtype.alignment());
    return Staging(std::move(buf), NdCopier(dtype.itemsize(), dtype.alignment()), dtype, chunk_len);
}

const std::byte* Staging::stage(const std::byte* base, uint64_t count, int64_t stride) {
    if (count > chunk_len_) [[unlikely]]
        panic_assert("count <= staging.chunk_len");
    // A repeat of the previous source, stride and a count no larger than before reuses the earlier
    // copy. A broadcast copy records EVERY_COUNT, so it serves any count.
    if (has_last_ && last_src_ == base && last_stride_ == stride && last_count_ >= count) return buf_.data();
    const std::size_t w = dtype_->itemsize();
    has_last_ = true;
    last_src_ = base;
    last_stride_ = stride;
    last_count_ = stride == 0 ? EVERY_COUNT : count;
    if (stride == 0) {
        nd_copy::fill_contiguous(base, buf_.data(), static_cast<std::size_t>(count), w);
    } else {
        // The copier addresses the source through its pointer and strides only.
        const uint64_t src_len = stride > 0 ? (count - 1) * static_cast<uint64_t>(stride) + w : w;
        const uint64_t shape[1] = {count};
        const int64_t src_strides[1] = {stride};
        const int64_t dst_strides[1] = {static_cast<int64_t>(w)};
        copier_.copy(NdCopyRequest{
            .src = {base, static_cast<std::size_t>(src_len)},
            .dst = buf_.span(),
            .shape = shape,
            .src_strides = src_strides,
            .dst_strides = dst_strides,
            .itemsize = w,
        });
    }
    return buf_.data();
}

template <std::size_t N>
void to_buf_type_erased(const std::array<Operand*, N>& operands, std::span<const Range> ranges, BufferPool& pool,
                        PipelineDispatchRef dispatch) {
    static_assert(N == 2 || N == 3);
    const std::size_t ndim = ranges.size();
    check_ndim_max(ndim);
    std::array<std::span<const int64_t>, N> strides;
    for (std::size_t a = 0; a < N; ++a) {
        check_operand_ndim(*operands[a], ndim);
        strides[a] = operands[a]->strides();
    }

    // A dim constant in every operand is walked once.
    const DimDyn region = region_extents(ranges);
    // Dims with stride 0 in every operand shrink to extent 1, since every step along them produces
    // the same result. Empty extents stay 0 so that the early return below still fires.
    DimDyn walk;
    for (std::size_t d = 0; d < ndim; ++d) {
        bool constant = true;
        for (std::size_t a = 0; a < N; ++a) constant &= strides[a][d] == 0;
        walk.push(constant && region[d] != 0 ? 1 : region[d]);
    }
    for (uint64_t e : walk)
        if (e == 0) return;
    // Coverage is checked over the collapsed extents, which are the only elements the walk will
    // address.
    for (std::size_t a = 0; a < N; ++a) check_covers(*operands[a], walk.span());

    std::array<ItemLayout, N> layouts;
    std::array<bool, N> order_by;
    for (std::size_t a = 0; a < N; ++a) {
        layouts[a] = ItemLayout{operands[a]->dtype().itemsize(), operands[a]->dtype().alignment()};
        order_by[a] = true;
    }
    const auto it = NdIterUnordered<N>::new_with(walk.span(), strides, layouts, order_by);
    const uint64_t inner = it.inner_len();
    // Chunks never exceed PIPELINE_CHUNK_LEN, which bounds the staging buffers made below.
    const uint64_t chunk = std::min(inner, PIPELINE_CHUNK_LEN);

    std::array<int64_t, N> inner_strides;
    std::array<bool, N> contiguous;
    for (std::size_t a = 0; a < N; ++a) {
        inner_strides[a] = static_cast<int64_t>(it.inner_strides()[a]);
        contiguous[a] = it.inner_contiguous(a);
    }
    std::array<bool, N> need{};
    compute_need_staging(need, inner_strides, contiguous, inner);

    std::array<std::optional<Staging>, N> staging;
    for (std::size_t a = 1; a < N; ++a)
        if (need[a]) staging[a].emplace(Staging::make(pool, operands[a]->dtype(), chunk));

    InnerLoopFlags flags{true, contiguous[0]};
    for (std::size_t a = 1; a < N; ++a) flags.inputs_contiguous &= contiguous[a] || need[a];

    // Base addresses are kept as integers so that offsets and negative strides can be added with
    // unsigned wraparound.
    std::array<uintptr_t, N> data;
    data[0] = reinterpret_cast<uintptr_t>(operands[0]->bytes_mut().data());
    for (std::size_t a = 1; a < N; ++a) data[a] = reinterpret_cast<uintptr_t>(operands[a]->bytes().data());
    const uint64_t out_itemsize = operands[0]->dtype().itemsize();

    // Offsets and strides wrap as unsigned values: negative strides are two's complement.
    auto run = [&](const NdOffsets<N>& off, uint64_t len, const NdOffsets<N>& t) {
        if (chunk == 0) [[unlikely]]
            panic_assert("step != 0");
        for (uint64_t j = 0; j < len; j += chunk) {
            const uint64_t count = std::min(len - j, chunk);
            const uintptr_t out_base = data[0] + off[0] + j * t[0];
            operands[0]->chunk_ptr = at(out_base);
            operands[0]->chunk_stride = static_cast<int64_t>(t[0]);
            for (std::size_t a = 1; a < N; ++a) {
                const std::byte* base = at(data[a] + off[a] + j * t[a]);
                if (staging[a].has_value()) {
                    // A staged input is read from its dense copy, so its stride becomes the
                    // itemsize.
                    operands[a]->chunk_ptr = staging[a]->stage(base, count, static_cast<int64_t>(t[a]));
                    operands[a]->chunk_stride = static_cast<int64_t>(layouts[a].itemsize);
                } else {
                    operands[a]->chunk_ptr = base;
                    operands[a]->chunk_stride = static_cast<int64_t>(t[a]);
                }
            }
            // The output span covers exactly the chunk's elements; for example, 4 items at stride
            // 8 with itemsize 8 cover 3 * 8 + 8 = 32 bytes.
            const PtrMutNoalias out{reinterpret_cast<std::byte*>(out_base), (count - 1) * t[0] + out_itemsize};
            dispatch(out, static_cast<int64_t>(t[0]), count, flags);
        }
    };
    it.for_each_run(run);
}

template <std::size_t N>
StridedBuf run_elementwise_stage(const std::array<Operand*, N - 1>& inputs, const Dtype& out_dtype,
                                 std::span<const Range> ranges, BufferPool& pool, StridedBuf* out,
                                 PipelineDispatchRef dispatch) {
    std::array<const Operand*, N - 1> in;
    for (std::size_t a = 0; a + 1 < N; ++a) in[a] = inputs[a];

    auto evaluate = [&](StridedBuf& dst) {
        Operand out_op = Operand::new_output(dst, out_dtype);
        std::array<Operand*, N> ops;
        ops[0] = &out_op;
        // The output operand goes in slot 0, as compute_need_staging and the staging loop expect.
        for (std::size_t a = 1; a < N; ++a) ops[a] = inputs[a - 1];
        to_buf_type_erased<N>(ops, ranges, pool, dispatch);
    };

    StridedBuf dst = materialize_pipeline_out_buf(ranges, in, out_dtype, pool, out);
    if (out != nullptr) {
        const DimDyn extents = region_extents(ranges);
        // Only a caller's buffer is checked for overlap with the inputs.
        if (output_aliases_inputs(dst, in, extents.span(), out_dtype.itemsize())) {
            // Element loops must never write over what they read: evaluate apart, then copy.
            StridedBuf tmp = materialize_pipeline_out_buf(ranges, in, out_dtype, pool, nullptr);
            evaluate(tmp);
            dst.copy_from(tmp.data(), tmp.strides().span(), extents.span(), out_dtype);
            return dst;
        }
    }
    evaluate(dst);
    return dst;
}

// Explicit instantiations for stages with one input (N = 2) and with two inputs (N = 3).
template void to_buf_type_erased<2>(const std::array<Operand*, 2>&, std::span<const Range>, BufferPool&,
                                    PipelineDispatchRef);
template void to_buf_type_erased<3>(const std::array<Operand*, 3>&, std::span<const Range>, BufferPool&,
                                    PipelineDispatchRef);
template StridedBuf run_elementwise_stage<2>(const std::array<Operand*, 1>&, const Dtype&, std::span<const Range>,
                                             BufferPool&, StridedBuf*, PipelineDispatchRef);
template StridedBuf run_elementwise_stage<3>(const std::array<Operand*, 2>&, const Dtype&, std::span<const Range>,
                                             BufferPool&, StridedBuf*, PipelineDispatchRef);

}  // namespace vek
