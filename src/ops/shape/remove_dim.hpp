// RemoveDim: an array with some length-1 dims dropped, read without a copy.
//
// The bounds of a request are checked by the input's own read of the mapped ranges, so an
// out-of-range request names the input's dim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dimension.hpp"
#include "error.hpp"
#include "ops/shape/insert_dim.hpp"
#include "storage/any.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"

namespace vek {

class RemoveDim final : public ArrayStorage {
public:
    // Drops the input dims listed in `dims` (any order).  Fails with InvalidShapeOperation for
    // the first listed dim that is out of bounds, already listed, or not of length 1; a list
    // longer than the input's dims always holds one of those.
    static Result<RemoveDim> make(ArrayStorageAny inner, std::span<const std::size_t> dims);

    const ArrayStorageAny& inner() const noexcept { return inner_; }
    // Entry k: the input dim that output dim k shows, ascending.
    const DimIndices& kept() const noexcept { return kept_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return inner_.dtype(); }
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override { return ArrayStorageInfo("RemoveDim", inner_); }

private:
    RemoveDim(ArrayStorageAny inner, DimDyn shape, ArraySpecDynamic hints, DimIndices kept)
        : inner_(std::move(inner)), shape_(shape), hints_(std::move(hints)), kept_(kept) {}

    ArrayStorageAny inner_;
    DimDyn shape_;
    ArraySpecDynamic hints_;
    DimIndices kept_;
};

}  // namespace vek
