// InsertDim: an array with length-1 dims added, read without a copy.
//
// Gap g names the place before input dim g (g = ndim: after the last dim); several new dims may
// share a gap.  A read without a destination returns the input's result with stride 0 on the
// new dims; with one, the input writes straight into the caller's memory.  An empty request
// does not read the input at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dimension.hpp"
#include "error.hpp"
#include "ops/shape/frame.hpp"
#include "storage/any.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"
#include "util/arrayvec.hpp"

namespace vek {

class InsertDim final : public ArrayStorage {
public:
    // One new dim per entry of `gaps` (any order, repeats allowed, each in 0..=ndim).  Fails
    // with TooManyDimensions when the result would have more than NDIM_MAX dims (checked before
    // any gap), or InvalidShapeOperation for the first gap beyond ndim.
    static Result<InsertDim> make(ArrayStorageAny inner, std::span<const std::size_t> gaps);
    // One new dim at `gap`.
    static Result<InsertDim> make(ArrayStorageAny inner, std::size_t gap);

    const ArrayStorageAny& inner() const noexcept { return inner_; }
    // Entry j: the output dim at which input dim j sits.
    const DimIndices& positions() const noexcept { return positions_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return inner_.dtype(); }
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override { return ArrayStorageInfo("InsertDim", inner_); }

private:
    // Every gap valid, the result within NDIM_MAX dims.
    static InsertDim build(ArrayStorageAny inner, std::span<const std::size_t> gaps);

    InsertDim(ArrayStorageAny inner, DimDyn shape, ArraySpecDynamic hints, DimIndices positions)
        : inner_(std::move(inner)), shape_(shape), hints_(std::move(hints)), positions_(positions) {}

    ArrayStorageAny inner_;
    DimDyn shape_;
    ArraySpecDynamic hints_;
    DimIndices positions_;
};

}  // namespace vek
