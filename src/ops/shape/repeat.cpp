/*
 * Implements Repeat, which shows each position of one dim repeats times in a row, with shape_ops
 * helpers for its reads. make checks the grown shape through multiplied_shape and widens the block
 * hint. read_data reads the input range covering the request into a buffer of its own and detaches
 * it from the destination when they overlap. It then fills the destination with the strided copies
 * that repeat_pieces lays out.
 */
#include "ops/shape/repeat.hpp"

#include <algorithm>

#include "codec/read_context.hpp"
#include "ops/shape/frame.hpp"

namespace vek {

namespace {

VEK_COLD Error ndim_fail(const char* op, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("{} requires ndim < NDIM_MAX ({}); got {} (one extra dim is used internally during reads)",
                             op, NDIM_MAX, ndim));
}

VEK_COLD Error dim_fail(const char* op, std::size_t dim, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("{} dim {} is out of bounds for array with ndim {}", op, dim, ndim));
}

VEK_COLD Error length_overflow_fail(const char* op, std::size_t dim, uint64_t n, uint64_t repeats) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("{} overflow: shape[{}] ({}) * repeats ({}) exceeds u64", op, dim, n, repeats));
}

}  // namespace

namespace shape_ops {

Result<DimDyn> multiplied_shape(const char* op, std::span<const uint64_t> shape, std::size_t dim, uint64_t repeats,
                                uint16_t itemsize) {
    const std::size_t ndim = shape.size();
    if (ndim >= NDIM_MAX) [[unlikely]]
        return std::unexpected(ndim_fail(op, ndim));
    if (dim >= ndim) [[unlikely]]
        return std::unexpected(dim_fail(op, dim, ndim));
    uint64_t len;
    if (__builtin_mul_overflow(shape[dim], repeats, &len)) [[unlikely]]
        return std::unexpected(length_overflow_fail(op, dim, shape[dim], repeats));
    DimDyn out = dim_dyn(shape);
    out[dim] = len;
    VEK_TRY(check_shape_overflow(out.span(), itemsize));
    return out;
}

RepeatPieces repeat_pieces(uint64_t b, uint64_t e, uint64_t repeats) {
    VEK_ASSERT(b < e && repeats > 0);
    const uint64_t p = repeats;
    // w is the first input position covered and x one past the last (e / p rounded up); first is
    // b's place in group w, and last is the number of positions covered in the final group, from 1
    // to p.
    const uint64_t w = b / p;
    const uint64_t x = e / p + (e % p != 0);
    const uint64_t groups = x - w;
    const uint64_t first = b - p * w;
    const uint64_t last = e - p * (x - 1);
    RepeatPieces pieces;
    // b = 5, e = 7, p = 4 gives one group and the piece {0, 1, 1, 3}: output positions 5 and 6.
    if (groups == 1) {
        pieces.push({0, 1, first, last});
        return pieces;
    }
    // b = 3, e = 10, p = 4 gives first = 3, last = 2 and the pieces {0, 1, 3, 4}, {1, 2, 0, 4},
    // {2, 3, 0, 2}, covering 1 + 4 + 2 = 7 positions.
    if (first > 0) pieces.push({0, 1, first, p});
    const uint64_t g0 = first > 0 ? 1 : 0;
    const uint64_t g1 = groups - (last < p ? 1 : 0);
    if (g1 > g0) pieces.push({g0, g1, 0, p});
    if (last < p) pieces.push({groups - 1, groups, 0, last});
    return pieces;
}

std::span<const std::byte> bytes_from(std::span<const std::byte> bytes, int64_t offset) {
    // An offset equal to the size gives an empty span; a negative or larger one panics rather than
    // returning an error.
    if (offset < 0 || static_cast<uint64_t>(offset) > bytes.size()) [[unlikely]]
        panic_assert("offset <= src.len()");
    return bytes.subspan(static_cast<std::size_t>(offset));
}

StridedBuf detach_source(StridedBuf src, std::span<const uint64_t> src_extents, StridedBuf& dst,
                         std::span<const uint64_t> dst_extents, const Dtype& dtype, ReadContext& ctx) {
    if (!region_overlaps(dst.data_mut().data(), dst_extents, dst.strides().span(), dtype.itemsize(), src.data()))
        return src;
    return row_major_copy(src.data(), src.strides().span(), src_extents, dtype, ctx);
}

}  // namespace shape_ops

Result<Repeat> Repeat::make(ArrayStorageAny input, uint64_t repeats, std::size_t dim) {
    Result<DimDyn> shape = shape_ops::multiplied_shape("repeat", input.shape(), dim, repeats, input.dtype().itemsize());
    if (!shape.has_value()) [[unlikely]] {
        { ArrayStorageAny released = std::move(input); }
        return std::unexpected(std::move(shape).error());
    }

    // The block hint grows with the repetition, within u32 and the new length, and never drops to 0.
    const ArraySpecDynamic& in = input.meta().spec.dynamic;
    constexpr uint64_t CAP = UINT32_MAX;
    BlockShape block = in.block_shape;
    const uint64_t by_length = std::min<uint64_t>((*shape)[dim], CAP);
    // repeats is capped before the multiply so the product fits u64; for hint 64, repeats 3 and
    // new length 150, by_hint is 192 and the block becomes 150.
    const uint64_t by_hint = std::min<uint64_t>(uint64_t{block[dim]} * std::min(repeats, CAP), CAP);
    block[dim] = static_cast<uint32_t>(std::max<uint64_t>(1, std::min(by_length, by_hint)));
    ArraySpecDynamic hints(block, in.block_shape_fixed_dims, in.weights, in.read_layout_order, in.cost);
    return Repeat(std::move(input), repeats, *shape, std::move(hints), static_cast<uint8_t>(dim));
}

ArraySpec Repeat::spec() const { return shape_ops::spec_over(input_, hints_, 0); }

Result<StridedBuf> Repeat::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    VEK_TRY(shape_ops::check_request(shape_.span(), ranges, out));
    const DimDyn extents = ranges_extent(ranges);
    const std::span<const uint8_t> order = hints_.read_layout_order.span();
    if (shape_ops::any_empty(extents.span())) return shape_ops::destination(out, ctx, extents.span(), dtype(), order);

    const uint64_t p = repeats_;
    const uint64_t b = ranges[dim_].start;
    const uint64_t e = ranges[dim_].end;
    // Input positions [w, x) cover output [b, e): b = 3, e = 10, p = 4 reads input 0 to 3.
    const uint64_t w = b / p;
    const uint64_t x = e / p + (e % p != 0);
    Ranges in = Ranges::from_range(ranges);
    in[dim_] = Range{w, x};
    // Read without a destination, since along dim_ it holds x - w positions, not e - b.
    StridedBuf read = VEK_TRY(input_.read_data(in, ctx, nullptr));
    StridedBuf dst = shape_ops::destination(out, ctx, extents.span(), dtype(), order);
    const DimDyn src_extents = ranges_extent(in.span());
    const StridedBuf src =
        shape_ops::detach_source(std::move(read), src_extents.span(), dst, extents.span(), dtype(), ctx);

    // Every piece walks the extra dim (position within a group) right after the repeated dim.
    const std::size_t extra = dim_ + 1u;
    const auto s = static_cast<uint64_t>(src.strides()[dim_]);
    const auto d = static_cast<uint64_t>(dst.strides()[dim_]);
    ByteStrides src_strides = src.strides();
    src_strides.insert(extra, 0);
    ByteStrides dst_strides = dst.strides();
    // The dim now steps a whole group of p outputs and the inserted dim steps one output, while
    // the inserted dim's source stride 0 rereads one element.
    dst_strides[dim_] = static_cast<int64_t>(p * d);
    dst_strides.insert(extra, static_cast<int64_t>(d));
    for (const shape_ops::RepeatPiece& piece : shape_ops::repeat_pieces(b, e, p)) {
        DimDyn piece_extents = extents;
        piece_extents[dim_] = piece.g1 - piece.g0;
        piece_extents.insert(extra, piece.r1 - piece.r0);
        // Destination byte offset of the piece's first output, counted from b: for {1, 2, 0, 4}
        // with b = 3, p = 4, w = 0 it is (4 + 0 - 3) * d.
        const auto at = static_cast<int64_t>((p * (w + piece.g0) + piece.r0 - b) * d);
        StridedBuf view = shape_ops::sub_view(dst, at, dst_strides);
        copy_region(view, shape_ops::bytes_from(src.data(), static_cast<int64_t>(piece.g0 * s)),
                               src_strides.span(), piece_extents.span(), dtype(), ctx);
    }
    return dst;
}

}  // namespace vek
