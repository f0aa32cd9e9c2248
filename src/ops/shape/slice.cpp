/*
 * Resolves a slice spec against the input's lengths into one (start, end, step) per dim and reads
 * through it, so output position i of a dim shows input position start + i * step. make also
 * derives the output shape and trims the block hints to it. read_data takes one of three paths.
 * With unit steps it forwards the request shifted by start. With a cheap input and no given buffer
 * it reads the covering range once and restrides it. Otherwise each combination of positions of
 * the stepped dims is a separate input read into a sub-view of one destination.
 */
#include "ops/shape/slice.hpp"

#include "codec/read_context.hpp"
#include "ops/shape/frame.hpp"

namespace vek {

namespace {

VEK_COLD Error bound_fail(const char* which, int64_t value, uint64_t length) {
    return Error(ErrorKind::InvalidIndex,
                 fmt::format("slice {} {} is out of bounds for dim with size {}", which, value, length));
}

VEK_COLD Error order_fail(uint64_t start, uint64_t end) {
    return Error(ErrorKind::InvalidIndex, fmt::format("slice start {} must be <= end {}", start, end));
}

VEK_COLD Error step_fail(int64_t step) {
    return Error(ErrorKind::InvalidIndex, fmt::format("slice step {} is not supported (must be >= 1)", step));
}

VEK_COLD Error items_fail(std::size_t items, std::size_t ndim) {
    return Error(ErrorKind::InvalidIndex, fmt::format("slice has {} items but array has {} dims", items, ndim));
}

// A position counted from the end when negative, tested against 0..=length.
Result<uint64_t> normalise(const char* which, int64_t value, uint64_t length) {
    // Widening to __int128 keeps value + length from overflowing: value -3 on length 10 gives 7,
    // value -11 gives -1 and fails, and value 10 is accepted because an end may equal the length.
    const __int128 v = value < 0 ? static_cast<__int128>(value) + length : static_cast<__int128>(value);
    if (v < 0 || v > static_cast<__int128>(length)) [[unlikely]]
        return std::unexpected(bound_fail(which, value, length));
    return static_cast<uint64_t>(v);
}

// ceil(span / step) with step >= 1.
uint64_t stepped_len(uint64_t span, int64_t step) {
    const auto st = static_cast<uint64_t>(step);
    // Span 7, step 3: 2 + 1 = 3 positions (0, 3, 6); span 0 gives 0.
    return span / st + (span % st != 0);
}

}  // namespace

Result<ResolvedSlice> DimSlice::resolve(uint64_t length) const {
    const uint64_t s = start ? VEK_TRY(normalise("start", *start, length)) : 0;
    const uint64_t e = end ? VEK_TRY(normalise("end", *end, length)) : length;
    // Order is checked on normalised positions, so start -2 and end 3 on length 10 compare 8 with
    // 3 and fail.
    if (s > e) [[unlikely]]
        return std::unexpected(order_fail(s, e));
    if (step < 1) [[unlikely]]
        return std::unexpected(step_fail(step));
    return ResolvedSlice{s, e, step};
}

Result<SliceSpec> SliceSpec::make(std::span<const DimSlice> items) {
    VEK_TRY(check_ndim(items.size()));
    Items v;
    for (const DimSlice& it : items) v.push(it);
    return SliceSpec(v);
}

Result<Slice> Slice::make(ArrayStorageAny inner, const SliceSpec& spec) {
    const std::span<const uint64_t> in_shape = inner.shape();
    const std::size_t n = in_shape.size();
    if (spec.items().size() != n) [[unlikely]]
        return std::unexpected(items_fail(spec.items().size(), n));

    Selection sel;
    DimDyn shape;
    bool all_one = true;
    for (std::size_t d = 0; d < n; ++d) {
        const ResolvedSlice r = VEK_TRY(spec.items()[d].resolve(in_shape[d]));
        sel.push(r);
        all_one = all_one && r.step == 1;
        shape.push(stepped_len(r.end - r.start, r.step));
    }

    const ArraySpecDynamic& in = inner.meta().spec.dynamic;
    VEK_ASSERT(in.block_shape.size() == n);
    BlockShape block = in.block_shape;
    for (std::size_t d = 0; d < n; ++d) {
        // A dim the slice leaves whole keeps its block length; a shorter one caps it at the new
        // length, or at 1 for an empty dim: block 64 on an output length of 10 becomes 10.
        if (shape[d] == in_shape[d]) continue;
        if (shape[d] < block[d]) block[d] = static_cast<uint32_t>(std::max<uint64_t>(shape[d], 1));
    }
    ArraySpecDynamic hints(block, in.block_shape_fixed_dims, in.weights, in.read_layout_order, in.cost);
    return Slice(std::move(inner), sel, shape, std::move(hints), all_one);
}

ArraySpec Slice::spec() const { return shape_ops::spec_over(inner_, hints_, 0); }

Result<StridedBuf> Slice::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    VEK_TRY(shape_ops::check_request(shape_.span(), ranges, out));
    const std::size_t n = shape_.size();

    if (all_steps_one_) {
        Ranges in_ranges;
        for (std::size_t d = 0; d < n; ++d)
            in_ranges.push(Range{selection_[d].start + ranges[d].start, selection_[d].start + ranges[d].end});
        return inner_.read_data(in_ranges.span(), ctx, out);
    }

    // Positions below stay inside [start, end): the request lies within the output shape.
    const DimDyn extents = ranges_extent(ranges);
    const bool empty = shape_ops::any_empty(extents.span());
    if (out == nullptr && !empty && (inner_.meta().spec.flags & ArraySpec::CHEAP_READ) != 0) {
        Ranges cover;
        for (std::size_t d = 0; d < n; ++d) {
            const auto step = static_cast<uint64_t>(selection_[d].step);
            // first and last are the input positions of the first and last requested output
            // elements, and cover reads everything between them. Start 2, step 3, request [1, 4):
            // first 5, last 11, cover [5, 12), of which 5, 8 and 11 are used.
            const uint64_t first = selection_[d].start + ranges[d].start * step;
            const uint64_t last = selection_[d].start + (ranges[d].end - 1) * step;
            cover.push(Range{first, last + 1});
        }
        StridedBuf got = VEK_TRY(inner_.read_data(cover.span(), ctx, nullptr));
        // Wrapping: a stride that does not fit belongs to a dim of extent 1 and is never used.
        ByteStrides strides;
        for (std::size_t d = 0; d < n; ++d)
            strides.push(static_cast<int64_t>(static_cast<uint64_t>(got.strides()[d]) *
                                              static_cast<uint64_t>(selection_[d].step)));
        return shape_ops::restride(std::move(got), strides);
    }

    StridedBuf dst = shape_ops::destination(out, ctx, extents.span(), dtype(), hints_.read_layout_order.span());
    if (empty) return dst;

    bool stepped[NDIM_MAX];
    Ranges in_ranges;
    for (std::size_t d = 0; d < n; ++d) {
        stepped[d] = selection_[d].step != 1;
        in_ranges.push(Range{selection_[d].start + ranges[d].start, selection_[d].start + ranges[d].end});
    }
    const ByteStrides& dst_strides = dst.strides();
    // Unstepped dims stay whole ranges. For each position p only the stepped dims are narrowed to
    // one element, and the view is moved by their byte offset in the destination.
    VEK_TRY(shape_ops::walk_positions(extents.span(), std::span<const bool>(stepped, n), [&](const DimDyn& p) -> Status {
        uint64_t offset = 0;
        for (std::size_t d = 0; d < n; ++d) {
            if (!stepped[d]) continue;
            const uint64_t pos =
                selection_[d].start + (ranges[d].start + p[d]) * static_cast<uint64_t>(selection_[d].step);
            in_ranges[d] = Range{pos, pos + 1};
            offset += p[d] * static_cast<uint64_t>(dst_strides[d]);
        }
        StridedBuf view = shape_ops::sub_view(dst, static_cast<int64_t>(offset), dst_strides);
        VEK_TRY(inner_.read_data(in_ranges.span(), ctx, &view));
        return {};
    }));
    return dst;
}

}  // namespace vek
