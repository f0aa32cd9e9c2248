/*
 * Builds and reads Plain storages over borrowed strided memory. make checks the dimension count,
 * the stride count and the byte reach of the strides, then tunes the params into a CHEAP_READ spec
 * and replaces its memory-order hint with one derived from the strides. read_data turns a
 * requested region into the exact byte span it touches. It then either returns that span as a view
 * with the array's own strides or copies it into a destination.
 */
#include "storage/plain.hpp"

#include <cstdint>

#include "codec/read_context.hpp"
#include "storage/scalar.hpp"

namespace vek {

namespace {

VEK_COLD Error strides_len_fail(std::size_t nstrides, std::size_t ndim) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("Strides length {} does not match number of dimensions {}", nstrides, ndim));
}

VEK_COLD Error strides_span_fail(std::span<const uint64_t> strides, std::span<const uint64_t> shape) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("Strides {} for shape {} span more bytes than fit in 64 bits",
                             PlainStrides::from_range(strides), dim_dyn(shape)));
}

// itemsize + sum of stride * (extent - 1) fits in 64 signed bits, so every read can address its
// region with signed strides and a byte length.  Empty arrays address nothing.
bool span_fits(std::span<const uint64_t> shape, std::span<const uint64_t> strides, uint64_t itemsize) {
    // A stride above INT64_MAX could not be cast to the signed strides that read_data hands out.
    for (uint64_t s : strides)
        if (s > static_cast<uint64_t>(INT64_MAX)) return false;
    // Any zero extent addresses no element, so the sum is skipped; it must come first because
    // extent - 1 would wrap to 2^64 - 1.
    for (uint64_t n : shape)
        if (n == 0) return true;
    // Example: shape {3, 4}, strides {32, 8}, itemsize 8 gives 8 + 32*2 + 8*3 = 96, the offset one
    // past the last byte read.
    uint64_t end = itemsize;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        uint64_t reach;
        // An overflow of unsigned 64 bits already exceeds the signed limit checked below.
        if (__builtin_mul_overflow(strides[d], shape[d] - 1, &reach) || __builtin_add_overflow(end, reach, &end))
            return false;
    }
    return end <= static_cast<uint64_t>(INT64_MAX);
}

}  // namespace

DimOrder plain_read_layout_order(std::span<const uint64_t> shape, std::span<const uint64_t> strides) {
    VEK_ASSERT(shape.size() == strides.size() && shape.size() <= NDIM_MAX);
    // Example: shape {4, 1, 3}, strides {0, 24, 8}. Only dim 2 passes this filter, dim 0 is put in
    // front as a broadcast dim, and dim 1 goes before the first entry above it, giving {0, 1, 2}.
    DimOrder order;
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (shape[d] >= 2 && strides[d] != 0) order.push(static_cast<uint8_t>(d));
    // Stable insertion sort on (stride descending, dim ascending).
    for (std::size_t i = 1; i < order.size(); ++i) {
        const uint8_t d = order[i];
        std::size_t j = i;
        // Shifting only past strictly smaller strides keeps equal strides in ascending dim order,
        // the order in which the filter pushed them.
        for (; j > 0 && strides[order[j - 1]] < strides[d]; --j) order[j] = order[j - 1];
        order[j] = d;
    }
    // Walking dims downward while inserting at the front leaves the broadcast dims in increasing
    // index.
    for (std::size_t d = shape.size(); d-- > 0;)
        if (shape[d] >= 2 && strides[d] == 0) order.insert(0, static_cast<uint8_t>(d));
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (shape[d] <= 1) read_layout_order_insert_dont_care_dim(order, static_cast<uint8_t>(d));
    return order;
}

Result<Plain> Plain::make(KeepAlive array, const std::byte* data, std::span<const uint64_t> shape,
                          std::span<const uint64_t> strides, Dtype dtype, ArrayParams params) {
    // Whatever fails, the reference goes before the error is returned.
    auto fail = [&array](Error e) -> Result<Plain> {
        array.reset();
        return std::unexpected(std::move(e));
    };
    // The dimension count is checked before dim_dyn builds the fixed-capacity dims.
    if (Status s = check_ndim(shape.size()); !s.has_value()) return fail(std::move(s).error());
    const DimDyn dims = dim_dyn(shape);
    if (strides.size() != shape.size()) [[unlikely]]
        return fail(strides_len_fail(strides.size(), shape.size()));
    // read_data casts each stride to int64_t and sums byte offsets without overflow checks,
    // relying on this check.
    if (!span_fits(shape, strides, dtype.itemsize())) [[unlikely]]
        return fail(strides_span_fail(strides, shape));
    const PlainStrides byte_strides = PlainStrides::from_range(strides);

    storage::detail::leaf_param_defaults(params, dims.size());
    Result<ArraySpecOwned> spec = params.into_spec(dims.span(), dtype, ArraySpec::CHEAP_READ);
    if (!spec.has_value()) return fail(std::move(spec).error());
    // Replaces the memory-order hint in the spec with the order these strides give.
    spec->dynamic.set_read_layout_order(plain_read_layout_order(shape, strides));
    return Plain(std::move(dtype), std::move(array), std::move(*spec), data, dims, byte_strides);
}

Result<StridedBuf> Plain::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    VEK_TRY(check_get_range(shape_.span(), ranges));
    VEK_TRY(check_out_buf(out, shape_.size()));

    const std::size_t ndim = shape_.size();
    const DimDyn extents = ranges_extent(ranges);
    ByteStrides strides;
    for (uint64_t s : strides_) strides.push(static_cast<int64_t>(s));  // each fits: checked when built

    // The exact span from the region's first element to the end of its last.
    std::span<const std::byte> src(data_, 0);
    // A zero extent leaves src empty at data_, so no length is computed from extent - 1.
    bool empty = false;
    for (uint64_t e : extents) empty = empty || e == 0;
    if (!empty) {
        // Example: ranges [1, 3) and [0, 2) over strides {32, 8}, itemsize 8 give begin = 32 and
        // len = 8 + 32*1 + 8*1 = 48.
        uint64_t begin = 0;
        uint64_t len = dtype_.itemsize();
        for (std::size_t d = 0; d < ndim; ++d) {
            begin += ranges[d].start * strides_[d];
            len += strides_[d] * (extents[d] - 1);
        }
        src = std::span<const std::byte>(data_ + begin, len);
    }
    // Without a destination the result borrows the array's memory with its own strides, and no
    // bytes are copied.
    if (out == nullptr) return StridedBuf::view(src, strides);

    StridedBuf dst = materialize_out_buf(out, ctx, extents.span(), dtype_.itemsize(), dtype_.alignment(), {});
    // The caller's buffer may be a view of this very array.
    copy_region(dst, src, strides.span(), extents.span(), dtype_, ctx);
    return dst;
}

}  // namespace vek
