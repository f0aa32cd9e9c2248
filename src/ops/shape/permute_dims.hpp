// PermuteDims: an array with its dims reordered (output dim i is input dim dims[i]), read
// without a copy.
//
// The bounds of a request are checked by the input's own read of the permuted ranges, so an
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

class PermuteDims final : public ArrayStorage {
public:
    // `dims` holds one input dim per output dim.  Fails with InvalidShapeOperation when its
    // length is not the input's ndim, or for the first entry out of bounds or seen before.
    static Result<PermuteDims> make(ArrayStorageAny inner, std::span<const std::size_t> dims);

    const ArrayStorageAny& inner() const noexcept { return inner_; }
    const DimIndices& dims() const noexcept { return dims_; }
    // inverse()[dims()[i]] == i.
    const DimIndices& inverse() const noexcept { return inverse_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return inner_.dtype(); }
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override { return ArrayStorageInfo("PermuteDims", inner_); }

private:
    PermuteDims(ArrayStorageAny inner, DimDyn shape, ArraySpecDynamic hints, DimIndices dims, DimIndices inverse)
        : inner_(std::move(inner)), shape_(shape), hints_(std::move(hints)), dims_(dims), inverse_(inverse) {}

    ArrayStorageAny inner_;
    DimDyn shape_;
    ArraySpecDynamic hints_;
    DimIndices dims_;
    DimIndices inverse_;
};

}  // namespace vek
