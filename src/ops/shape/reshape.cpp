#include "ops/shape/reshape.hpp"

#include <algorithm>

#include "codec/read_context.hpp"
#include "ops/shape/frame.hpp"

namespace vek {

namespace {

VEK_COLD Error reshape_fail(std::span<const uint64_t> from, std::span<const uint64_t> to) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("cannot reshape array of shape {} into shape {}", dim_dyn(from), dim_dyn(to)));
}

constexpr int8_t UNPAIRED = -1;

}  // namespace

Result<Reshape> Reshape::make(ArrayStorageAny inner, std::span<const uint64_t> shape) {
    const DimDyn out_shape = VEK_TRY(dim_dyn_checked(shape));
    const std::span<const uint64_t> in_shape = inner.shape();

    // Wrapping: the element count of an existing array fits (and only the hints below would
    // see a wrapped stride of an empty one).
    uint64_t in_count = 1;
    for (uint64_t x : in_shape) in_count *= x;
    uint64_t out_count = 1;
    for (uint64_t x : shape)
        if (__builtin_mul_overflow(out_count, x, &out_count)) [[unlikely]]
            return std::unexpected(reshape_fail(in_shape, shape));
    if (out_count != in_count) [[unlikely]]
        return std::unexpected(reshape_fail(in_shape, shape));

    const DimDyn t = shape_ops::element_strides(in_shape);
    const DimDyn s = shape_ops::element_strides(shape);
    const std::size_t n_in = in_shape.size();
    const std::size_t n_out = shape.size();

    // Hint pairing: by stride alone; the cursor stays on a match so the next output dim may find
    // the same input dim again.
    int8_t pair[NDIM_MAX];
    std::size_t c = 0;
    for (std::size_t k = 0; k < n_out; ++k) {
        pair[k] = UNPAIRED;
        for (std::size_t j = c; j < n_in; ++j) {
            if (t[j] == s[k]) {
                pair[k] = static_cast<int8_t>(j);
                c = j;
                break;
            }
        }
        if (pair[k] == UNPAIRED) c = n_in;
    }

    const ArraySpecDynamic& in = inner.meta().spec.dynamic;
    VEK_ASSERT(in.block_shape.size() == n_in && in.weights.size() == n_in && in.block_shape_fixed_dims.len() == n_in);
    BlockShape block;
    DimBitmap fixed(n_out);
    ScaleWeights weights;
    bool bijective = n_out == n_in;
    bool used[NDIM_MAX] = {};
    for (std::size_t k = 0; k < n_out; ++k) {
        if (pair[k] == UNPAIRED) {
            block.push(1);
            weights.push(0);
            bijective = false;
            continue;
        }
        const std::size_t j = static_cast<std::size_t>(pair[k]);
        const uint64_t len = std::min<uint64_t>(shape[k], UINT32_MAX);
        block.push(std::max<uint32_t>(std::min<uint32_t>(static_cast<uint32_t>(len), in.block_shape[j]), 1));
        fixed.set(k, in.block_shape_fixed_dims.get(j) && in_shape[j] == shape[k]);
        weights.push(in.weights[j]);
        if (used[j]) bijective = false;
        used[j] = true;
    }
    DimOrder order;
    if (bijective) {
        int8_t paired_with[NDIM_MAX];
        for (std::size_t k = 0; k < n_out; ++k) paired_with[static_cast<std::size_t>(pair[k])] = static_cast<int8_t>(k);
        for (uint8_t e : in.read_layout_order) {
            VEK_ASSERT(e < n_in);
            order.push(static_cast<uint8_t>(paired_with[e]));
        }
    } else {
        for (std::size_t k = 0; k < n_out; ++k) order.push(static_cast<uint8_t>(k));
    }

    ArraySpecDynamic hints(block, fixed, weights, order, in.cost);
    return Reshape(std::move(inner), out_shape, std::move(hints));
}

ArraySpec Reshape::spec() const { return shape_ops::spec_over(inner_, hints_, 0); }

Result<StridedBuf> Reshape::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    VEK_TRY(shape_ops::check_request(shape_.span(), ranges, out));

    const DimDyn extents = ranges_extent(ranges);
    StridedBuf dst = shape_ops::destination(out, ctx, extents.span(), dtype(), hints_.read_layout_order.span());
    if (shape_ops::any_empty(extents.span())) return dst;

    const std::span<const uint64_t> in_shape = inner_.shape();
    const std::size_t n_in = in_shape.size();
    const std::size_t n_out = shape_.size();
    // No length is 0 here: the region holds an element, so both shapes do.
    const DimDyn t = shape_ops::element_strides(in_shape);
    const DimDyn s = shape_ops::element_strides(shape_.span());

    // Read pairing: strides and lengths must match, the cursor moves on; the paired dims form a
    // leading run and any input dim skipped over has length 1.  The paired dims are read as whole
    // ranges; the output dims after them (from `first_unpaired` on) address the "tail" of the
    // input, the input dims after the last paired one, by flat index.
    int8_t out_of_in[NDIM_MAX];  // input dim -> the output dim it is paired with
    std::fill(out_of_in, out_of_in + NDIM_MAX, UNPAIRED);
    std::size_t c = 0;
    std::size_t first_unpaired = n_out;
    for (std::size_t k = 0; k < n_out; ++k) {
        std::size_t j = c;
        while (j < n_in && !(t[j] == s[k] && in_shape[j] >= shape_[k])) ++j;
        if (j == n_in) {
            first_unpaired = k;
            break;
        }
        out_of_in[j] = static_cast<int8_t>(k);
        c = j + 1;
    }
    const std::size_t tail = c;  // input dims [tail, n_in) are addressed by flat index

    // The innermost output dims whose destination bytes follow their flat index linearly, all
    // but the first of them requested whole, form one run of consecutive flat indices.  Each
    // run is read as a few boxes of the input (a partial row, whole rows, a partial row, at each
    // level), not element by element.
    const ByteStrides& dst_strides = dst.strides();
    std::size_t run = n_out;
    int64_t unit = 0;  // destination bytes per flat index inside a run
    if (first_unpaired < n_out) {
        run = n_out - 1;
        unit = dst_strides[run];
        auto linear = [&](std::size_t k) {
            return extents[k] == 1 || static_cast<__int128>(dst_strides[k]) == static_cast<__int128>(unit) * s[k];
        };
        while (run > first_unpaired && ranges[run].start == 0 && ranges[run].end == shape_[run] && linear(run - 1))
            --run;
    }
    bool walked[NDIM_MAX];
    for (std::size_t k = 0; k < n_out; ++k) walked[k] = k >= first_unpaired && k < run;

    ByteStrides view_strides;
    Ranges in_ranges;
    for (std::size_t j = 0; j < n_in; ++j) {
        const int8_t k = out_of_in[j];
        if (k != UNPAIRED) {
            view_strides.push(dst_strides[static_cast<std::size_t>(k)]);
            in_ranges.push(ranges[static_cast<std::size_t>(k)]);
        } else {
            view_strides.push(j >= tail ? static_cast<int64_t>(static_cast<uint64_t>(unit) * t[j]) : 0);
            in_ranges.push(Range{0, 1});
        }
    }

    VEK_TRY(shape_ops::walk_positions(
        extents.span(), std::span<const bool>(walked, n_out), [&](const DimDyn& p) -> Status {
            uint64_t f = 0;
            uint64_t offset = 0;
            for (std::size_t k = first_unpaired; k < run; ++k) {
                f += (ranges[k].start + p[k]) * s[k];
                offset += p[k] * static_cast<uint64_t>(dst_strides[k]);
            }
            if (run == n_out || tail == n_in) {  // no tail, or one of a single element
                StridedBuf view = shape_ops::sub_view(dst, static_cast<int64_t>(offset), view_strides);
                VEK_TRY(inner_.read_data(in_ranges.span(), ctx, &view));
                return {};
            }
            const uint64_t lo = f + ranges[run].start * s[run];
            const uint64_t hi = lo + extents[run] * s[run];
            for (uint64_t at = lo; at < hi;) {
                // The outermost tail dim at whose unit `at` is aligned and of which a whole unit
                // fits: the box takes as many of its positions as fit, every inner dim whole.
                std::size_t a = tail;
                while (a + 1 < n_in && (at % t[a] != 0 || t[a] > hi - at)) ++a;
                const uint64_t pos = (at / t[a]) % in_shape[a];
                const uint64_t count = std::min((hi - at) / t[a], in_shape[a] - pos);
                for (std::size_t j = tail; j < n_in; ++j) {
                    if (j < a) {
                        const uint64_t r = (at / t[j]) % in_shape[j];
                        in_ranges[j] = Range{r, r + 1};
                    } else if (j == a) {
                        in_ranges[j] = Range{pos, pos + count};
                    } else {
                        in_ranges[j] = Range{0, in_shape[j]};
                    }
                }
                const uint64_t box_offset = offset + (at - lo) * static_cast<uint64_t>(unit);
                StridedBuf view = shape_ops::sub_view(dst, static_cast<int64_t>(box_offset), view_strides);
                VEK_TRY(inner_.read_data(in_ranges.span(), ctx, &view));
                at += count * t[a];
            }
            return {};
        }));
    return dst;
}

}  // namespace vek
