#include "ops/cast/sub_dtype.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "dimension.hpp"

namespace vek {

Error sub_dtype_shape_fail(const Dtype& dtype) {
    return Error(
        ErrorKind::UnsupportedDtype,
        fmt::format("Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}", dtype));
}

Error sub_dtype_no_field_fail(const Dtype& dtype, std::string_view name) {
    return Error(ErrorKind::UnsupportedDtype, fmt::format("dtype {} does not have a field named '{}'", dtype, name));
}

Result<SubDtype> SubDtype::make(ArrayStorageAny input, std::string_view name) {
    // The messages show the input's dtype, so each error is built before the input goes.
    auto fail = [&input](Error e) -> Result<SubDtype> {
        { ArrayStorageAny released = std::move(input); }
        return std::unexpected(std::move(e));
    };
    const Dtype& parent = input.meta().dtype;
    if (!parent.shape().empty()) return fail(sub_dtype_shape_fail(parent));
    const DtypeField* field = nullptr;
    for (const DtypeField& f : parent.fields()) {
        if (f.name == name) {
            field = &f;
            break;
        }
    }
    if (field == nullptr) return fail(sub_dtype_no_field_fail(parent, name));
    if (Status s = check_dtype_size_nonzero(field->dtype); !s.has_value()) return fail(std::move(s).error());
    // The layout rules of struct dtypes keep every field inside its element; reads rely on it.
    VEK_ASSERT(static_cast<uint32_t>(field->offset) + field->dtype.itemsize() <= parent.itemsize());
    Dtype dtype = field->dtype;
    const uint16_t offset = field->offset;
    return SubDtype(std::move(input), std::move(dtype), offset);
}

namespace {

// Byte ranges [a0, a1) and [b0, b1), compared as addresses.
bool overlaps(uintptr_t a0, uintptr_t a1, uintptr_t b0, uintptr_t b1) { return a0 < b1 && b0 < a1; }

// The bytes from the lowest to one past the highest byte a region touches.
std::pair<uintptr_t, uintptr_t> touched(const std::byte* base, std::span<const uint64_t> extents,
                                        std::span<const int64_t> strides, uint64_t itemsize) {
    const ByteExtent e = region_byte_extent(extents, strides, itemsize);
    const auto p = reinterpret_cast<uintptr_t>(base);
    return {p + static_cast<uintptr_t>(e.begin), p + static_cast<uintptr_t>(e.end)};
}

}  // namespace

Result<StridedBuf> SubDtype::read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    const std::size_t ndim = input_.shape().size();
    if (ranges.size() != ndim) [[unlikely]]
        return std::unexpected(get_range_fail_ndim(ndim, ranges.size()));
    VEK_TRY(check_out_buf(out, ndim));

    // The caller's destination holds fields, not parent elements: the input reads on its own.
    StridedBuf parent = VEK_TRY(input_.read_data(ranges, ctx, nullptr));
    const DimDyn extents = ranges_extent(ranges);
    bool empty = false;
    for (uint64_t e : extents) empty = empty || e == 0;

    if (out == nullptr) {
        if (!empty) parent.advance_start(offset_);
        return parent;
    }
    StridedBuf dst = StridedBuf::slice(out->data_mut(), out->strides());
    if (empty) return dst;

    const std::span<const std::byte> src = parent.data().subspan(offset_);
    const auto [s0, s1] = touched(src.data(), extents.span(), parent.strides().span(), dtype_.itemsize());
    const auto [d0, d1] = touched(dst.data().data(), extents.span(), dst.strides().span(), dtype_.itemsize());
    if (overlaps(s0, s1, d0, d1)) {
        // The destination shares memory with the input (a NumPy array read into a view of
        // itself): the strided copy needs disjoint sides, so go through a dense temporary.
        DimOrder c_order;
        for (std::size_t d = 0; d < ndim; ++d) c_order.push(static_cast<uint8_t>(d));
        StridedBuf tmp = materialize_out_buf(nullptr, ctx, extents.span(), dtype_.itemsize(), dtype_.alignment(),
                                             c_order.span());
        tmp.copy_from(src, parent.strides().span(), extents.span(), dtype_);
        dst.copy_from(tmp.data(), tmp.strides().span(), extents.span(), dtype_);
        return dst;
    }
    dst.copy_from(src, parent.strides().span(), extents.span(), dtype_);
    return dst;
}

}  // namespace vek
