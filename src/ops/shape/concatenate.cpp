/*
 * Builds Concatenate nodes and reads through them. `make` checks the inputs in a fixed order (not
 * empty, dim in range, same other lengths, same dtype, no length or byte-size overflow) while
 * summing the joined lengths into `ends`. It then merges the inputs' hints, weighting each input
 * by its length along the dim. `read_data` finds the first input that overlaps the requested range
 * with `first_end_after`. Each overlapping input then reads its slice straight into one shared
 * destination, at the byte offset where its first position lands.
 */
#include "ops/shape/concatenate.hpp"

#include <algorithm>

#include "codec/read_context.hpp"
#include "ops/shape/frame.hpp"
#include "util/row_major.hpp"

namespace vek {

namespace {

VEK_COLD Error zero_arrays_fail() {
    return Error(ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays");
}

VEK_COLD Error concat_dim_fail(std::size_t dim, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("concat dim {} out of bounds for arrays with ndim {}", dim, ndim));
}

VEK_COLD Error length_overflow_fail(std::size_t dim, uint64_t so_far, uint64_t len) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("concat overflow: shape[{}] ({}) + {} exceeds u64", dim, so_far, len));
}

// Shorter lists are scanned; longer ones bisected.
constexpr std::size_t LINEAR_SCAN_MAX = 32;

}  // namespace

namespace shape_ops {

VEK_COLD Error join_shape_fail(std::span<const uint64_t> expected, std::span<const uint64_t> got) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("cannot stack arrays of different shapes: {} != {}", dim_dyn(expected), dim_dyn(got)));
}

VEK_COLD Error join_dtype_fail(const Dtype& expected, const Dtype& got) {
    return Error(ErrorKind::UnsupportedDtype, fmt::format("cannot stack arrays of different dtypes: {} != {}", expected, got));
}

// Example: with ends {3, 7, 10} and pos 3, ends[0] = 3 is not greater, so the result is 1, and
// input 1 owns position 3. A zero-length input repeats the previous end, and the `<=` test steps
// over it.
std::size_t first_end_after(std::span<const uint64_t> ends, uint64_t pos) {
    if (ends.size() <= LINEAR_SCAN_MAX) {
        std::size_t k = 0;
        while (k < ends.size() && ends[k] <= pos) ++k;
        return k;
    }
    // On ascending input, upper_bound returns the same first-greater index as the scan.
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), pos) - ends.begin());
}

}  // namespace shape_ops

Result<Concatenate> Concatenate::make(std::vector<Array<ArrayStorageAny>> inputs, std::size_t dim) {
    // The message is built while the inputs are alive; they go before it is returned.
    auto fail = [&inputs](Error e) -> Result<Concatenate> {
        inputs.clear();
        return std::unexpected(std::move(e));
    };
    if (inputs.empty()) [[unlikely]]
        return fail(zero_arrays_fail());
    const ArrayStorageAny& first = inputs.front().storage();
    const std::size_t ndim = first.shape().size();
    if (dim >= ndim) [[unlikely]]
        return fail(concat_dim_fail(dim, ndim));

    DimDyn shape = dim_dyn(first.shape());
    // The joined length restarts at 0 so the loop below can accumulate it. The comparison skips
    // this dim, so the 0 never causes a mismatch.
    shape[dim] = 0;
    std::vector<uint64_t> ends;
    ends.reserve(inputs.size());
    for (const Array<ArrayStorageAny>& input : inputs) {
        const std::span<const uint64_t> s = input.storage().shape();
        bool same = s.size() == ndim;
        // Each input is compared against the first input's lengths, except along the joined dim.
        // The first input matches itself, and a different number of dims fails at once.
        for (std::size_t d = 0; same && d < ndim; ++d) same = d == dim || s[d] == shape[d];
        if (!same) [[unlikely]]
            return fail(shape_ops::join_shape_fail(shape.span(), s));
        if (!(input.storage().dtype() == first.dtype())) [[unlikely]]
            return fail(shape_ops::join_dtype_fail(first.dtype(), input.storage().dtype()));
        uint64_t end;
        // Example: joined lengths 3, 4 and 3 give ends {3, 7, 10} and shape[dim] = 10.
        if (__builtin_add_overflow(shape[dim], s[dim], &end)) [[unlikely]]
            return fail(length_overflow_fail(dim, shape[dim], s[dim]));
        shape[dim] = end;
        ends.push_back(end);
    }
    // Only the error is kept. This rejects a joined shape whose byte size at the dtype's itemsize
    // would overflow.
    if (auto size = check_shape_overflow(shape.span(), first.dtype().itemsize()); !size.has_value()) [[unlikely]]
        return fail(std::move(size).error());

    // Each input counts in proportion to its share of the joined dim.
    std::vector<HintInput> select;
    std::vector<BlockLayoutInput> layout;
    std::vector<double> shares;
    select.reserve(inputs.size());
    layout.reserve(inputs.size());
    shares.reserve(inputs.size());
    for (const Array<ArrayStorageAny>& input : inputs) {
        const ArraySpecDynamic& h = input.storage().meta().spec.dynamic;
        select.emplace_back(h);
        layout.emplace_back(h);
        shares.push_back(static_cast<double>(input.storage().shape()[dim]));
    }
    const LayoutHints merged = combine_select_hints(select, shares);
    const BlockLayout block = combine_block_layout(layout);
    ArraySpecDynamic hints(block.block_shape, block.block_shape_fixed_dims, merged.weights, merged.read_layout_order,
                           merged.cost);
    // The inputs move into the node, so the `fail` lambda can no longer clear them after this
    // point.
    return Concatenate(std::move(inputs), std::move(ends), shape, std::move(hints), static_cast<uint8_t>(dim));
}

// The shared part of the spec comes from the first input alone.
ArraySpec Concatenate::spec() const { return shape_ops::spec_over(inputs_.front().storage(), hints_, 0); }

ArrayStorageInfo Concatenate::info() const {
    std::vector<const ArrayStorage*> children;
    children.reserve(inputs_.size());
    for (const Array<ArrayStorageAny>& input : inputs_) children.push_back(&input.storage());
    return ArrayStorageInfo("Concatenate", std::move(children));
}

Result<StridedBuf> Concatenate::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    VEK_TRY(shape_ops::check_request(shape_.span(), ranges, out));
    const DimDyn extents = ranges_extent(ranges);
    StridedBuf dst = shape_ops::destination(out, ctx, extents.span(), dtype(), hints_.read_layout_order.span());
    // An empty request returns the destination without reading any input.
    if (shape_ops::any_empty(extents.span())) return dst;

    const uint16_t itemsize = dtype().itemsize();
    const ByteStrides strides = dst.strides();
    // `dst.ndim() == shape_.size()` makes sure `strides` has an entry for every dim before it is
    // checked as row-major.
    bool contiguous = dst.ndim() == shape_.size() && is_row_major(strides.span(), extents.span(), itemsize);
    for (std::size_t d = 0; contiguous && d < dim_; ++d) contiguous = extents[d] <= 1;

    // Worked example: ends {3, 7, 10}, range [5, 9) on the dim. first_end_after gives 1. Input 1
    // (start 3) reads [2, 4) at offset 0, with part length 2. Input 2 (start 7) reads [0, 2) at
    // offset 2 * step. The loop then ends.
    const auto step = static_cast<uint64_t>(strides[dim_]);
    const uint64_t b = ranges[dim_].start;
    const uint64_t e = ranges[dim_].end;
    // `in` keeps the request's ranges on every other dim. Only the joined dim is rewritten for
    // each input, shifted into that input's own coordinates.
    Ranges in = Ranges::from_range(ranges);
    DimDyn part = extents;
    for (std::size_t k = shape_ops::first_end_after(ends_, b); k < inputs_.size(); ++k) {
        const uint64_t start = k == 0 ? 0 : ends_[k - 1];
        // Because `ends` is ascending, every later input also starts at or after the end of the
        // request.
        if (start >= e) break;
        const uint64_t lo = std::max(b, start);
        const uint64_t hi = std::min(e, ends_[k]);
        in[dim_] = Range{lo - start, hi - start};
        const auto at = static_cast<int64_t>((lo - b) * step);
        part[dim_] = hi - lo;
        // Otherwise the view uses the destination's own strides and is bounded only by the end of
        // `dst`.
        StridedBuf view = contiguous ? shape_ops::exact_sub_view(dst, at, shape_size(part.span()) * itemsize,
                                                                 row_major_strides(part.span(), itemsize))
                                     : shape_ops::sub_view(dst, at, strides);
        // The first input error is returned at once; parts already written by earlier inputs stay
        // in the destination.
        VEK_TRY(inputs_[k].storage().read_data(in, ctx, &view));
    }
    return dst;
}

}  // namespace vek
