/*
 * Repeats one dim of an input end to end, so output position i of the dim shows input position i
 * mod n. make delegates the shape and overflow checks to multiplied_shape and adapts the block
 * hints. read_data picks a path from where the requested range of the tiled dim starts within a
 * period and how long it is. A range inside one period is forwarded. A range of at most one period
 * that wraps becomes two input reads into one destination. A longer range reads one period once
 * and copies it into a head, whole periods and a tail.
 */
#include "ops/shape/tile.hpp"

#include <algorithm>

#include "codec/read_context.hpp"
#include "ops/shape/frame.hpp"
#include "ops/shape/repeat.hpp"

namespace vek {

Result<Tile> Tile::make(ArrayStorageAny input, uint64_t repeats, std::size_t dim) {
    Result<DimDyn> shape = shape_ops::multiplied_shape("tile", input.shape(), dim, repeats, input.dtype().itemsize());
    if (!shape.has_value()) [[unlikely]] {
        { ArrayStorageAny released = std::move(input); }
        return std::unexpected(std::move(shape).error());
    }

    // Periods are read whole and independently: the dim is no longer a good block boundary.
    const ArraySpecDynamic& in = input.meta().spec.dynamic;
    BlockShape block = in.block_shape;
    const uint64_t by_length = std::min<uint64_t>((*shape)[dim], UINT32_MAX);
    // The block length of the tiled dim is capped by the output length, then by UINT32_MAX, and
    // kept at least 1: block 64 on an output length of 30 becomes 30.
    block[dim] = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(block[dim], by_length)));
    DimBitmap fixed = in.block_shape_fixed_dims;
    fixed.set(dim, false);
    ScaleWeights weights = in.weights;
    weights[dim] = 65535;
    ArraySpecDynamic hints(block, fixed, weights, in.read_layout_order, in.cost);
    return Tile(std::move(input), repeats, *shape, std::move(hints), static_cast<uint8_t>(dim));
}

ArraySpec Tile::spec() const { return shape_ops::spec_over(input_, hints_, 0); }

Result<StridedBuf> Tile::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    VEK_TRY(shape_ops::check_request(shape_.span(), ranges, out));
    const DimDyn extents = ranges_extent(ranges);
    const std::span<const uint8_t> order = hints_.read_layout_order.span();
    // Returning here also keeps the b % n below from dividing by zero.
    if (shape_ops::any_empty(extents.span())) return shape_ops::destination(out, ctx, extents.span(), dtype(), order);

    // A non-empty read implies n >= 1 and repeats >= 1.
    const uint64_t n = input_.shape()[dim_];
    const uint64_t b = ranges[dim_].start;
    const uint64_t m = ranges[dim_].len();
    // off is where the request starts inside a period: n 4 and b 6 give off 2.
    const uint64_t off = b % n;
    Ranges in = Ranges::from_range(ranges);
    if (off + m <= n) {
        in[dim_] = Range{off, off + m};
        return input_.read_data(in, ctx, out);
    }

    StridedBuf dst = shape_ops::destination(out, ctx, extents.span(), dtype(), order);
    const ByteStrides strides = dst.strides();
    const auto d = static_cast<uint64_t>(strides[dim_]);
    const uint64_t head = n - off;
    // Example n 4, off 2, m 3: head [2, 4) fills offsets 0..1 and tail [0, 1) lands at offset 2.
    if (m <= n) {
        in[dim_] = Range{off, n};
        {
            StridedBuf view = shape_ops::sub_view(dst, 0, strides);
            VEK_TRY(input_.read_data(in, ctx, &view));
        }
        in[dim_] = Range{0, off + m - n};
        {
            StridedBuf view = shape_ops::sub_view(dst, static_cast<int64_t>(head * d), strides);
            VEK_TRY(input_.read_data(in, ctx, &view));
        }
        return dst;
    }

    // One period, fetched once, then head, whole periods and tail.
    in[dim_] = Range{0, n};
    StridedBuf read = VEK_TRY(input_.read_data(in, ctx, nullptr));
    const DimDyn src_extents = ranges_extent(in.span());
    const StridedBuf src =
        shape_ops::detach_source(std::move(read), src_extents.span(), dst, extents.span(), dtype(), ctx);
    const std::span<const std::byte> src_bytes = src.data();
    const auto s = static_cast<uint64_t>(src.strides()[dim_]);
    // Example n 4, off 2, m 11: head 2, whole 2, tail 1.
    const uint64_t whole = (m - head) / n;
    const uint64_t tail = m - head - whole * n;

    DimDyn part = extents;
    part[dim_] = head;
    {
        StridedBuf view = shape_ops::sub_view(dst, 0, strides);
        copy_region(view, shape_ops::bytes_from(src_bytes, static_cast<int64_t>(off * s)),
                               src.strides().span(), part.span(), dtype(), ctx);
    }
    // The tiled dim becomes a count of periods with source stride 0, so every period reads the
    // same source, and with destination stride d * n. The inserted dim walks the n items of a
    // period.
    if (whole >= 1) {
        const std::size_t extra = dim_ + 1u;
        DimDyn periods = extents;
        periods[dim_] = whole;
        periods.insert(extra, n);
        ByteStrides src_strides = src.strides();
        src_strides[dim_] = 0;
        src_strides.insert(extra, static_cast<int64_t>(s));
        ByteStrides dst_strides = strides;
        dst_strides[dim_] = static_cast<int64_t>(d * n);
        dst_strides.insert(extra, static_cast<int64_t>(d));
        StridedBuf view = shape_ops::sub_view(dst, static_cast<int64_t>(head * d), dst_strides);
        copy_region(view, src_bytes, src_strides.span(), periods.span(), dtype(), ctx);
    }
    if (tail > 0) {
        part[dim_] = tail;
        // The tail starts at the beginning of the period and lands after head plus whole periods
        // in the destination.
        StridedBuf view = shape_ops::sub_view(dst, static_cast<int64_t>((head + whole * n) * d), strides);
        copy_region(view, src_bytes, src.strides().span(), part.span(), dtype(), ctx);
    }
    return dst;
}

}  // namespace vek
