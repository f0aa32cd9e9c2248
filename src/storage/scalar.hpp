// A constant array: one value of element type T broadcast to a shape, held without a buffer.
//
// A read without a destination returns a view of the value with every stride 0, whatever the
// region; with one it fills the destination, directly when it is dense row-major and aligned,
// otherwise through the strided copy.  Immutable after construction.
#pragma once

#include <span>

#include "dimension.hpp"
#include "element_type.hpp"
#include "error.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"

namespace vek {

template <Element T>
class Scalar final : public ArrayStorage {
public:
    using Type = T;

    // Fails with "Too many dimensions: {} (max={})" above NDIM_MAX dims, or with the spec's
    // error.  Unless `params` name fixed block dims, the whole block shape is chosen
    // automatically.  The spec carries CHEAP_READ and cost 0.
    static Result<Scalar> make(std::span<const uint64_t> shape, ArrayParams params, T value);

    const T& value() const noexcept { return value_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return static_dtype<T>(); }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Scalar"); }

private:
    Scalar(ArraySpecOwned spec, T value, DimDyn shape) : spec_(std::move(spec)), value_(value), shape_(shape) {}

    ArraySpecOwned spec_;
    T value_;
    DimDyn shape_;
};

namespace storage::detail {
// The parameter defaults that Scalar and Plain share: unless fixed block dims are named, no dim
// is fixed, and a block shape of 1 per dim stands in for a missing one.
void leaf_param_defaults(ArrayParams& params, std::size_t ndim);
}  // namespace storage::detail

extern template class Scalar<int8_t>;
extern template class Scalar<int16_t>;
extern template class Scalar<int32_t>;
extern template class Scalar<int64_t>;
extern template class Scalar<uint8_t>;
extern template class Scalar<uint16_t>;
extern template class Scalar<uint32_t>;
extern template class Scalar<uint64_t>;
extern template class Scalar<f16>;
extern template class Scalar<f32>;
extern template class Scalar<f64>;
extern template class Scalar<Complex<f32>>;
extern template class Scalar<Complex<f64>>;
extern template class Scalar<Bool>;

}  // namespace vek
