/*
 * Out-of-line helpers shared by the shape storages: the read-request check, bounds-checked
 * writable sub-views of a destination, wrapping byte offsets, creation of the destination buffer
 * and row-major element strides.
 */
#include "ops/shape/frame.hpp"

#include "codec/read_context.hpp"
#include "util/row_major.hpp"

namespace vek::shape_ops {

Status check_request(std::span<const uint64_t> shape, std::span<const Range> ranges, const StridedBuf* out) {
    VEK_TRY(check_get_range(shape, ranges));
    // Ranges are checked before the buffer, so when both are wrong the range error is the one
    // reported.
    VEK_TRY(check_out_buf(out, shape.size()));
    return {};
}

StridedBuf sub_view(StridedBuf& dst, int64_t offset, const ByteStrides& strides) {
    std::span<std::byte> bytes = dst.data_mut();
    // An offset equal to the byte length is allowed and gives an empty tail view.
    if (offset < 0 || static_cast<uint64_t>(offset) > bytes.size()) [[unlikely]]
        panic_assert("offset <= dst.len()");
    return StridedBuf::slice(bytes.subspan(static_cast<std::size_t>(offset)), strides);
}

StridedBuf exact_sub_view(StridedBuf& dst, int64_t offset, uint64_t len, const ByteStrides& strides) {
    std::span<std::byte> bytes = dst.data_mut();
    // `offset` is checked first, so `bytes.size() - offset` cannot wrap and the length test cannot
    // overflow.
    if (offset < 0 || static_cast<uint64_t>(offset) > bytes.size() ||
        len > bytes.size() - static_cast<uint64_t>(offset)) [[unlikely]]
        panic_assert("offset + len <= dst.len()");
    return StridedBuf::slice(bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(len)), strides);
}

int64_t byte_offset(std::span<const uint64_t> index, std::span<const int64_t> strides) {
    VEK_ASSERT(index.size() == strides.size());
    uint64_t off = 0;
    // Negative strides wrap in unsigned arithmetic. Example: index 2 with stride -8 adds 2^64 -
    // 16, which converts back to -16.
    for (std::size_t d = 0; d < index.size(); ++d) off += index[d] * static_cast<uint64_t>(strides[d]);
    return static_cast<int64_t>(off);
}

StridedBuf destination(StridedBuf* out, ReadContext& ctx, std::span<const uint64_t> extents, const Dtype& dtype,
                       std::span<const uint8_t> order) {
    return materialize_out_buf(out, ctx, extents, dtype.itemsize(), dtype.alignment(), order);
}

DimDyn element_strides(std::span<const uint64_t> shape) {
    DimDyn s = dim_dyn(shape);
    // Example: shape {2, 3, 4} gives element strides {12, 4, 1}.
    fill_row_major_strides(s.span(), shape, 1);
    return s;
}

}  // namespace vek::shape_ops
