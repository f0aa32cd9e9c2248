/*
 * Implements the Where node and its select loops. make checks that x and y share a dtype and that
 * all three shapes match, then merges the inputs' layout hints. read_data reads the condition and
 * y, then reads x into the destination. If a caller's destination overlaps the condition or y, x
 * goes into a pooled scratch buffer instead. It then walks the region in runs with an unordered
 * n-d iterator. For each run, where_select copies y's bytes over x's wherever the condition byte
 * is zero. where_loop_kind picks the loop once per read, from item size and alignment.
 */
#include "ops/compare/where_op.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/nd_iter_unordered.hpp"

namespace vek {

namespace {

VEK_COLD Error dtype_mismatch_fail(const Dtype& x, const Dtype& y) {
    return Error(ErrorKind::UnsupportedDtype, fmt::format("x and y arrays must have the same dtype, got {} and {}", x, y));
}

VEK_COLD Error shape_mismatch_fail(std::span<const uint64_t> c, std::span<const uint64_t> x,
                                   std::span<const uint64_t> y) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("condition, x, and y arrays must have the same shape, got [{}], [{}], and [{}]",
                             fmt::join(c, ", "), fmt::join(x, ", "), fmt::join(y, ", ")));
}

// Never returns; `what` names the operand in the panic message.
[[noreturn]] VEK_COLD void region_outside_fail(const char* what) {
    panic(fmt::format("where: the {} bytes do not hold every element of the region", what));
}

// The addresses a region of `buf` touches (empty for an empty region); stops unless every
// element the strides address lies inside the buffer's bytes.
AddrRange checked_region(const StridedBuf& buf, std::span<const uint64_t> extents, uint64_t itemsize,
                         const char* what) {
    // Strides are paired with extents one to one, so a count mismatch panics before any address is
    // computed.
    if (buf.ndim() != extents.size()) [[unlikely]]
        panic_assert("buf.ndim() == ranges.len()");
    const std::span<const std::byte> bytes = buf.data();
    // The select loops do raw pointer arithmetic without bounds checks; this test is what keeps
    // every addressed element inside the buffer's bytes.
    if (!region_fits(bytes.size(), extents, buf.strides().span(), itemsize)) [[unlikely]]
        region_outside_fail(what);
    return region_addr_range(bytes.data(), extents, buf.strides().span(), itemsize);
}

// ---- loops ----

// 16-byte lanes of the contiguous select.  A group's condition bytes become lane masks (all ones
// where the byte is non-zero) and are widened to the element size by interleaving each mask lane
// with itself, which baseline SSE2 does with one unpack per step.
using V8 = uint8_t __attribute__((vector_size(16)));
using V16 = uint16_t __attribute__((vector_size(16)));
using V32 = uint32_t __attribute__((vector_size(16)));
using V64 = uint64_t __attribute__((vector_size(16)));

// Lanes of `width` bytes, each repeated: the low half of v's lanes into lo, the high half into hi.
template <std::size_t WIDTH>
[[gnu::always_inline]] inline void widen(V8 v, V8& lo, V8& hi) {
    // Indices 0,16,1,17… take lane i from both copies of v, so each mask byte appears twice:
    // [a,b,…] becomes [a,a,b,b,…]. The first eight source lanes go to lo and the last eight to hi.
    if constexpr (WIDTH == 1) {
        lo = __builtin_shuffle(v, v, V8{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
        hi = __builtin_shuffle(v, v, V8{8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31});
    } else if constexpr (WIDTH == 2) {
        // The same interleave on 16-bit lanes: each 2-byte mask becomes 4 bytes.
        const auto w = std::bit_cast<V16>(v);
        lo = std::bit_cast<V8>(__builtin_shuffle(w, w, V16{0, 8, 1, 9, 2, 10, 3, 11}));
        hi = std::bit_cast<V8>(__builtin_shuffle(w, w, V16{4, 12, 5, 13, 6, 14, 7, 15}));
    } else if constexpr (WIDTH == 4) {
        const auto w = std::bit_cast<V32>(v);
        lo = std::bit_cast<V8>(__builtin_shuffle(w, w, V32{0, 4, 1, 5}));
        hi = std::bit_cast<V8>(__builtin_shuffle(w, w, V32{2, 6, 3, 7}));
    } else {
        // Only reached for SIZE 16, the last doubling from 8 to 16 bytes.
        static_assert(WIDTH == 8);
        const auto w = std::bit_cast<V64>(v);
        lo = std::bit_cast<V8>(__builtin_shuffle(w, w, V64{0, 2}));
        hi = std::bit_cast<V8>(__builtin_shuffle(w, w, V64{1, 3}));
    }
}

// The masks of N elements of SIZE bytes from their condition bytes (the first N of c): N * SIZE /
// 16 vectors, element order.
template <std::size_t SIZE, std::size_t N, std::size_t WIDTH = 1, std::size_t COUNT = 1>
[[gnu::always_inline]] inline void masks_of(V8 (&m)[N * SIZE / 16]) {
    // Each level doubles the mask width until it equals SIZE. Example SIZE=4, N=16: m[0] holds 16
    // one-byte masks; WIDTH 1 gives NEXT=2 vectors of 2-byte masks; WIDTH 2 gives NEXT=4 vectors
    // of 4-byte masks, which matches VECTORS.
    if constexpr (WIDTH < SIZE) {
        // NEXT is at least 1. For SIZE=16, N=4, the first level computes 4*2/16=0, and only lo,
        // the lanes holding the four conditions, is kept.
        constexpr std::size_t NEXT = N * WIDTH * 2 / 16 > 1 ? N * WIDTH * 2 / 16 : 1;
        // Runs i downward because writing m[2i] and m[2i+1] would otherwise overwrite m[i+1]
        // before it is widened.
        for (std::size_t i = COUNT; i-- > 0;) {
            V8 lo, hi;
            widen<WIDTH>(m[i], lo, hi);
            m[2 * i] = lo;
            // Keeps writes inside the array on levels where the masks do not yet fill two vectors;
            // the hi half then holds only the zero lanes past N.
            if (2 * i + 1 < NEXT) m[2 * i + 1] = hi;
        }
        masks_of<SIZE, N, WIDTH * 2, NEXT>(m);
    }
}

// Elements of SIZE bytes (a power of two up to 16), grouped N at a time when contiguous: the group
// of out (holding x) and of y is blended under per-element lane masks and stored whole.
template <std::size_t SIZE, std::size_t N>
void select_sized(bool contiguous, const WhereRun& r) {
    // A group fills whole 16-byte vectors and its condition bytes fit in one V8.
    static_assert(N * SIZE % 16 == 0 && N <= 16);
    if (r.itemsize != SIZE) [[unlikely]]
        panic_assert("itemsize == size_of::<T>()");
    const auto out = reinterpret_cast<uintptr_t>(r.out);
    const auto y = reinterpret_cast<uintptr_t>(r.y);
    const auto cond = reinterpret_cast<uintptr_t>(r.cond);
    // The scalar step: out keeps x unless the condition byte is zero.
    auto one = [](uintptr_t o, uintptr_t yp, uintptr_t c) {
        if (*reinterpret_cast<const uint8_t*>(c) == 0)
            std::memcpy(reinterpret_cast<std::byte*>(o), reinterpret_cast<const std::byte*>(yp), SIZE);
    };
    uint64_t k = 0;
    if (contiguous) {
        constexpr std::size_t VECTORS = N * SIZE / 16;
        // Written as count - k >= N so the test cannot overflow; only full groups are taken here,
        // and the tail goes through `one`.
        for (; r.count - k >= N; k += N) {
            V8 c{};
            // Exactly N condition bytes are loaded; lanes past N stay zero.
            std::memcpy(&c, reinterpret_cast<const std::byte*>(cond + k), N);
            V8 m[VECTORS];
            // Lanes become all ones where the byte is non-zero, so any non-zero condition counts
            // as true.
            m[0] = std::bit_cast<V8>(c != V8{});
            masks_of<SIZE, N>(m);
            for (std::size_t j = 0; j < VECTORS; ++j) {
                V8 o, yv;
                std::memcpy(&o, reinterpret_cast<const std::byte*>(out + k * SIZE + 16 * j), 16);
                std::memcpy(&yv, reinterpret_cast<const std::byte*>(y + k * SIZE + 16 * j), 16);
                // Keeps out's x bytes under ones and takes y's bytes under zeros. All 16 bytes are
                // stored even when every condition is true; x is then rewritten unchanged.
                o = (o & m[j]) | (yv & ~m[j]);
                std::memcpy(reinterpret_cast<std::byte*>(out + k * SIZE + 16 * j), &o, 16);
            }
        }
        for (; k < r.count; ++k) one(out + k * SIZE, y + k * SIZE, cond + k);
        return;
    }
    // Unsigned wrapping offsets: negative strides are two's complement.
    const auto os = static_cast<uint64_t>(r.out_stride), ys = static_cast<uint64_t>(r.y_stride),
               cs = static_cast<uint64_t>(r.cond_stride);
    for (; k < r.count; ++k) one(out + k * os, y + k * ys, cond + k * cs);
}

// Handles any item size; the strides are always read.
void select_generic(const WhereRun& r) {
    const auto out = reinterpret_cast<uintptr_t>(r.out);
    const auto y = reinterpret_cast<uintptr_t>(r.y);
    const auto cond = reinterpret_cast<uintptr_t>(r.cond);
    const auto os = static_cast<uint64_t>(r.out_stride), ys = static_cast<uint64_t>(r.y_stride),
               cs = static_cast<uint64_t>(r.cond_stride);
    for (uint64_t k = 0; k < r.count; ++k)
        if (*reinterpret_cast<const uint8_t*>(cond + k * cs) == 0)
            std::memcpy(reinterpret_cast<std::byte*>(out + k * os), reinterpret_cast<const std::byte*>(y + k * ys),
                        r.itemsize);
}

}  // namespace

// Example: itemsize 8 with alignment 4 gives Bytes8, but with alignment 2 it gives Generic;
// itemsize 3 is always Generic.
WhereLoopKind where_loop_kind(uint64_t itemsize, uint64_t alignment) {
    switch (itemsize) {
        case 1: return alignment == 1 ? WhereLoopKind::Bytes1 : WhereLoopKind::Generic;
        case 2: return alignment == 2 ? WhereLoopKind::Bytes2 : WhereLoopKind::Generic;
        case 4: return alignment == 2 || alignment == 4 ? WhereLoopKind::Bytes4 : WhereLoopKind::Generic;
        case 8: return alignment == 4 || alignment == 8 ? WhereLoopKind::Bytes8 : WhereLoopKind::Generic;
        case 16: return alignment == 8 || alignment == 16 ? WhereLoopKind::Bytes16 : WhereLoopKind::Generic;
        default: return WhereLoopKind::Generic;
    }
}

// Each group covers N*SIZE bytes: 16 for Bytes1, 32 for Bytes2, and 64 for the rest.
void where_select(WhereLoopKind kind, bool contiguous, const WhereRun& run) {
    switch (kind) {
        case WhereLoopKind::Bytes1: return select_sized<1, 16>(contiguous, run);
        case WhereLoopKind::Bytes2: return select_sized<2, 16>(contiguous, run);
        case WhereLoopKind::Bytes4: return select_sized<4, 16>(contiguous, run);
        case WhereLoopKind::Bytes8: return select_sized<8, 8>(contiguous, run);
        case WhereLoopKind::Bytes16: return select_sized<16, 4>(contiguous, run);
        case WhereLoopKind::Generic: return select_generic(run);
    }
}

// ---- the node ----

Where::Where(IntoType<Bool> condition, ArrayStorageAny x, ArrayStorageAny y, ArraySpecDynamic hints) noexcept
    : condition_(std::move(condition)), x_(std::move(x)), y_(std::move(y)), hints_(std::move(hints)) {}

// The dtype is checked before the shapes, and shapes must match exactly, with no broadcasting. The
// handles move into the node only on success.
Result<Where> Where::make(IntoType<Bool> condition, ArrayStorageAny x, ArrayStorageAny y) {
    const AnyMeta& cm = condition.handle().meta();
    const AnyMeta& xm = x.meta();
    const AnyMeta& ym = y.meta();
    if (!(xm.dtype == ym.dtype)) [[unlikely]]
        return std::unexpected(dtype_mismatch_fail(xm.dtype, ym.dtype));
    const std::span<const uint64_t> cs = cm.shape.span(), xs = xm.shape.span(), ys = ym.shape.span();
    if (!std::ranges::equal(xs, cs) || !std::ranges::equal(ys, cs)) [[unlikely]]
        return std::unexpected(shape_mismatch_fail(cs, xs, ys));

    const std::array<HintInput, 3> hint_inputs{HintInput(cm.spec.dynamic), HintInput(xm.spec.dynamic),
                                               HintInput(ym.spec.dynamic)};
    const LayoutHints merged = combine_elementwise_hints(hint_inputs);
    const std::array<BlockLayoutInput, 3> block_inputs{BlockLayoutInput(cm.spec.dynamic),
                                                       BlockLayoutInput(xm.spec.dynamic),
                                                       BlockLayoutInput(ym.spec.dynamic)};
    const BlockLayout blocks = combine_block_layout(block_inputs);
    // read_layout_order from the merged hints later orders the buffers read_data allocates.
    ArraySpecDynamic hints(blocks.block_shape, blocks.block_shape_fixed_dims, merged.weights,
                           merged.read_layout_order, merged.cost);
    return Where(std::move(condition), std::move(x), std::move(y), std::move(hints));
}

ArrayStorageInfo Where::info() const {
    // The inputs are listed as condition, x, y.
    return ArrayStorageInfo("Where", std::vector<const ArrayStorage*>{&condition_, &x_, &y_});
}

Result<StridedBuf> Where::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    const std::span<const uint64_t> shape = this->shape();
    // The range count is checked before the destination buffer.
    if (ranges.size() != shape.size()) [[unlikely]]
        return std::unexpected(get_range_fail_ndim(shape.size(), ranges.size()));
    VEK_TRY(check_out_buf(out, shape.size()));

    // The inputs have validated the ranges by the time these reads succeed.
    const StridedBuf cond = VEK_TRY(condition_.read_data(ranges, ctx, nullptr));
    // A null destination lets the condition and y return their own buffers; these must not be
    // written.
    const StridedBuf ybuf = VEK_TRY(y_.read_data(ranges, ctx, nullptr));

    const Dtype& dtype = x_.meta().dtype;
    const uint64_t itemsize = dtype.itemsize();
    const DimDyn extents = ranges_extent(ranges);
    const std::span<const uint64_t> ext = extents.span();
    const std::span<const uint8_t> order = hints_.read_layout_order.span();

    // Condition items are one byte each. These address ranges feed the overlap test below.
    const AddrRange cond_bytes = checked_region(cond, ext, 1, "condition");
    const AddrRange y_bytes = checked_region(ybuf, ext, itemsize, "y");

    StridedBuf result = materialize_out_buf(out, ctx, ext, dtype.itemsize(), dtype.alignment(), order);
    bool through_scratch = false;
    if (out != nullptr) {
        const AddrRange out_bytes = checked_region(result, ext, itemsize, "destination");
        // Overlap is only tested for a caller's destination; a buffer materialized here is not
        // tested.
        through_scratch = overlaps(out_bytes, cond_bytes) || overlaps(out_bytes, y_bytes);
    }
    // x lands in the output; with a destination that overlaps the condition or y, in scratch.
    std::optional<StridedBuf> scratch;
    // Scratch uses the same extents, item layout and order as the result.
    if (through_scratch) scratch.emplace(materialize_out_buf(nullptr, ctx, ext, dtype.itemsize(), dtype.alignment(), order));
    StridedBuf& dst = through_scratch ? *scratch : result;
    {
        // x is read into dst; only its effect on dst is used after the block.
        const StridedBuf x_result = VEK_TRY(x_.read_data(ranges, ctx, &dst));
    }
    (void)checked_region(dst, ext, itemsize, "destination");

    // With zero-byte items there is nothing to copy, so the walk is skipped.
    if (itemsize != 0) {
        // Operand order is dst, y, cond, matching indices 0, 1 and 2 of off and t below.
        const auto it = NdIterUnordered<3>::new_with(
            ext, {dst.strides().span(), ybuf.strides().span(), cond.strides().span()},
            {ItemLayout{itemsize, dtype.alignment().value()}, ItemLayout{itemsize, dtype.alignment().value()},
             ItemLayout{1, 1}},
            {true, true, true});
        // The grouped form is used only when all three inner runs are contiguous; otherwise the
        // strided scalar path runs.
        const bool contiguous = it.inner_contiguous(0) && it.inner_contiguous(1) && it.inner_contiguous(2);
        const WhereLoopKind kind = where_loop_kind(itemsize, dtype.alignment().value());
        std::byte* const out_base = dst.data_mut().data();
        const std::byte* const y_base = ybuf.data().data();
        const std::byte* const cond_base = cond.data().data();
        it.for_each_run([&](const NdOffsets<3>& off, uint64_t len, const NdOffsets<3>& t) {
            const WhereRun run{
                reinterpret_cast<std::byte*>(reinterpret_cast<uintptr_t>(out_base) + off[0]),
                reinterpret_cast<const std::byte*>(reinterpret_cast<uintptr_t>(y_base) + off[1]),
                reinterpret_cast<const std::byte*>(reinterpret_cast<uintptr_t>(cond_base) + off[2]),
                len,
                static_cast<int64_t>(t[0]),
                static_cast<int64_t>(t[1]),
                static_cast<int64_t>(t[2]),
                itemsize,
            };
            where_select(kind, contiguous, run);
        });
    }
    // The copy into the caller's buffer happens only after the selection has finished reading the
    // condition and y, so the overlapping bytes are read before they are overwritten.
    if (through_scratch) result.copy_from(scratch->data(), scratch->strides().span(), ext, dtype);
    return result;
}

}  // namespace vek
