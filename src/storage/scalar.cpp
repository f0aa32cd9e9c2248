/*
 * Builds constant arrays and serves their reads. make checks the shape, fills in default block
 * parameters, and marks the spec as a cheap read with zero cost. read_data either returns a view
 * of the single stored value with every stride 0, or writes that value into a given destination.
 * The template is instantiated here for the element types listed at the end.
 */
#include "storage/scalar.hpp"

#include <cstring>

#include "util/nd_copy.hpp"
#include "util/row_major.hpp"

namespace vek {

void storage::detail::leaf_param_defaults(ArrayParams& params, std::size_t ndim) {
    // Named fixed dims mean the caller chose the block parameters, so nothing is touched, not even
    // a missing block shape.
    if (params.block_shape_fixed_dims.has_value()) return;
    params.block_shape_fixed_dims = DimBitmap(ndim);
    // With no block shape, every dim gets 1, e.g. ndim 3 gives {1, 1, 1}, and no dim is marked
    // fixed.
    if (!params.block_shape.has_value()) {
        BlockShape ones;
        for (std::size_t d = 0; d < ndim; ++d) ones.push(1);
        params.block_shape = ones;
    }
}

template <Element T>
Result<Scalar<T>> Scalar<T>::make(std::span<const uint64_t> shape, ArrayParams params, T value) {
    DimDyn dims = VEK_TRY(dim_dyn_checked(shape));
    storage::detail::leaf_param_defaults(params, dims.size());
    ArraySpecOwned spec = VEK_TRY(params.into_spec(dims.span(), static_dtype<T>(), ArraySpec::CHEAP_READ));
    // Nothing is computed per element, so a constant adds no cost to the chains that read it.
    spec.dynamic.cost = 0.0f;
    return Scalar(std::move(spec), value, dims);
}

template <Element T>
Result<StridedBuf> Scalar<T>::read_data(std::span<const Range> ranges, ReadContext& /*ctx*/, StridedBuf* out) const {
    VEK_TRY(check_get_range(shape_.span(), ranges));
    VEK_TRY(check_out_buf(out, shape_.size()));
    const auto value_bytes = std::as_bytes(std::span<const T, 1>(&value_, 1));
    ByteStrides zero;
    for (std::size_t d = 0; d < shape_.size(); ++d) zero.push(0);
    // All-zero strides make every index of any region land on the one stored value.
    if (out == nullptr) return StridedBuf::view(value_bytes, zero);

    const DimDyn extents = ranges_extent(ranges);
    std::span<std::byte> dst = out->data_mut();
    // Row-major strides may wrap for a region no buffer can hold; the size test below stops it.
    if (is_row_major(out->strides().span(), extents.span(), sizeof(T)) &&
        reinterpret_cast<uintptr_t>(dst.data()) % alignof(T) == 0) {
        // In the dense, aligned case a plain repeated fill of count elements replaces the strided
        // copy.
        uint64_t count = 1;
        for (uint64_t e : extents) count *= e;
        uint64_t bytes;
        if (__builtin_mul_overflow(count, uint64_t{sizeof(T)}, &bytes) || bytes > dst.size()) [[unlikely]]
            panic("Scalar fill: the out buffer is shorter than the region");
        nd_copy::fill_contiguous(value_bytes.data(), dst.data(), static_cast<std::size_t>(count), sizeof(T));
    } else {
        // The source is read with all-zero strides, so every destination position receives the
        // same value whatever the destination's strides.
        out->copy_from(value_bytes, zero.span(), extents.span(), static_dtype<T>());
    }
    // Returns the filled destination with its own strides, so callers see the layout they
    // supplied.
    return StridedBuf::slice(dst, out->strides());
}

template class Scalar<int8_t>;
template class Scalar<int16_t>;
template class Scalar<int32_t>;
template class Scalar<int64_t>;
template class Scalar<uint8_t>;
template class Scalar<uint16_t>;
template class Scalar<uint32_t>;
template class Scalar<uint64_t>;
template class Scalar<f16>;
template class Scalar<f32>;
template class Scalar<f64>;
template class Scalar<Complex<f32>>;
template class Scalar<Complex<f64>>;
template class Scalar<Bool>;

}  // namespace vek
