/*
 * Cyclic shift of one input along one dim, computed without copying. make checks the dim and
 * reduces the shift once into [0, n), which keeps every bound roll_plan computes inside [0, n].
 * read_data asks roll_plan where the requested range of the rolled dim lives. A range that does
 * not cross the wrap point becomes one shifted input range, passed straight to the input with the
 * caller's buffer. A crossing range becomes two pieces that the input writes into sub-views of one
 * destination: the head at offset 0 and the tail tail_at elements further along the dim.
 */
#include "ops/shape/roll.hpp"

#include "codec/read_context.hpp"
#include "ops/shape/frame.hpp"

namespace vek {

namespace {

VEK_COLD Error roll_dim_fail(std::size_t dim, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("roll dim {} is out of bounds for array with ndim {}", dim, ndim));
}

}  // namespace

namespace shape_ops {

uint64_t roll_reduce_shift(int64_t shift, uint64_t n) {
    if (n == 0) return 0;
    if (n > static_cast<uint64_t>(INT64_MAX)) {
        // |shift| < n: a non-negative shift is its own remainder, a negative one wraps once.
        return shift >= 0 ? static_cast<uint64_t>(shift) : n + static_cast<uint64_t>(shift);
    }
    // C++ % truncates toward zero, so a negative shift leaves a negative remainder, and adding n
    // once brings it into range: shift -7 with n 5 gives r -2 and the result 3.
    const int64_t r = shift % static_cast<int64_t>(n);
    return r < 0 ? static_cast<uint64_t>(r) + n : static_cast<uint64_t>(r);
}

// Output i shows input (i - s) mod n. Example n 10, s 3, request [1, 6): the request crosses s, so
// outputs 1..2 come from head [8, 10) and outputs 3..5 come from tail [0, 3), written from offset
// 2.
RollPlan roll_plan(Range request, uint64_t n, uint64_t s) {
    const uint64_t b = request.start;
    const uint64_t e = request.end;
    RollPlan p;
    if (s <= b) {
        p.forwarded = true;
        p.input = Range{b - s, e - s};
    } else if (e <= s) {
        p.forwarded = true;
        p.input = Range{b + n - s, e + n - s};
    } else {
        p.head = Range{b + n - s, n};
        p.tail = Range{0, e - s};
        p.tail_at = s - b;
    }
    return p;
}

}  // namespace shape_ops

Result<Roll> Roll::make(ArrayStorageAny input, int64_t shift, std::size_t dim) {
    const std::span<const uint64_t> shape = input.shape();
    if (dim >= shape.size()) [[unlikely]] {
        Error e = roll_dim_fail(dim, shape.size());
        { ArrayStorageAny released = std::move(input); }
        return std::unexpected(std::move(e));
    }
    const uint64_t s = shape_ops::roll_reduce_shift(shift, shape[dim]);
    return Roll(std::move(input), s, static_cast<uint8_t>(dim));
}

ArraySpec Roll::spec() const {
    const ArraySpecOwned& in = input_.meta().spec;
    return ArraySpec(in.shared, in.dynamic, 0);
}

Result<StridedBuf> Roll::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    const std::span<const uint64_t> shape = input_.shape();
    VEK_TRY(shape_ops::check_request(shape, ranges, out));
    const shape_ops::RollPlan plan = shape_ops::roll_plan(ranges[dim_], shape[dim_], shift_);
    Ranges in = Ranges::from_range(ranges);
    if (plan.forwarded) {
        in[dim_] = plan.input;
        return input_.read_data(in, ctx, out);
    }

    const DimDyn extents = ranges_extent(ranges);
    StridedBuf dst = shape_ops::destination(out, ctx, extents.span(), dtype(),
                                            input_.meta().spec.dynamic.read_layout_order.span());
    if (shape_ops::any_empty(extents.span())) return dst;
    const ByteStrides strides = dst.strides();
    const auto d = static_cast<uint64_t>(strides[dim_]);
    in[dim_] = plan.head;
    {
        StridedBuf view = shape_ops::sub_view(dst, 0, strides);
        VEK_TRY(input_.read_data(in, ctx, &view));
    }
    in[dim_] = plan.tail;
    {
        StridedBuf view = shape_ops::sub_view(dst, static_cast<int64_t>(plan.tail_at * d), strides);
        VEK_TRY(input_.read_data(in, ctx, &view));
    }
    return dst;
}

}  // namespace vek
