// Reshape: the input's elements in row-major order under another shape of the same element
// count.
//
// A read pairs a leading run of output dims with input dims of equal element stride and length
// and reads those as whole ranges.  The other output dims address the remaining input dims by
// flat index: each run of consecutive flat indices that the destination holds in order is read
// as a few input boxes (a partial row, whole rows, a partial row, at each level), straight into
// the destination; only the output dims outside such runs are walked position by position.
#pragma once

#include <cstdint>
#include <span>

#include "dimension.hpp"
#include "error.hpp"
#include "storage/any.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"

namespace vek {

class Reshape final : public ArrayStorage {
public:
    // Fails with TooManyDimensions above NDIM_MAX dims, and with InvalidShapeOperation when the
    // element counts differ or the new shape's product overflows u64.
    static Result<Reshape> make(ArrayStorageAny inner, std::span<const uint64_t> shape);

    const ArrayStorageAny& inner() const noexcept { return inner_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return inner_.dtype(); }
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Reshape", inner_); }

private:
    Reshape(ArrayStorageAny inner, DimDyn shape, ArraySpecDynamic hints)
        : inner_(std::move(inner)), shape_(shape), hints_(std::move(hints)) {}

    ArrayStorageAny inner_;
    DimDyn shape_;
    ArraySpecDynamic hints_;
};

}  // namespace vek
