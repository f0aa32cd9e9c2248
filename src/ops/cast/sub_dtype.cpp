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
    // Region against region: the parent's bytes run on past the field, and a test against them
    // (as copy_region makes) would see overlaps that are not there.
    const AddrRange from = region_addr_range(src.data(), extents.span(), parent.strides().span(), dtype_.itemsize());
    const AddrRange into =
        region_addr_range(dst.data().data(), extents.span(), dst.strides().span(), dtype_.itemsize());
    if (overlaps(from, into)) {
        // The destination shares memory with the input (a NumPy array read into a view of
        // itself): the strided copy needs disjoint sides, so go through a dense temporary.
        const StridedBuf tmp = row_major_copy(src, parent.strides().span(), extents.span(), dtype_, ctx);
        dst.copy_from(tmp.data(), tmp.strides().span(), extents.span(), dtype_);
        return dst;
    }
    dst.copy_from(src, parent.strides().span(), extents.span(), dtype_);
    return dst;
}

}  // namespace vek
