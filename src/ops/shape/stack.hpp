// Stack: several arrays of one shape and dtype joined along a new dim inserted at `dim`; output
// position (p[0], ..., p[dim - 1], k, p[dim], ...) shows position p of input k.
//
// A read is never forwarded: every input whose index lies in the requested range of the new dim
// reads its region straight into its slot of one destination.  When the destination is row-major
// and every stored length before the new dim is at most 1, each slot is one unbroken run and its
// input sees a buffer of exactly that size with row-major strides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "array.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "storage/any.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"

namespace vek {

class Stack final : public ArrayStorage {
public:
    // Checks, first failure wins: InvalidShapeOperation "cannot stack zero arrays"; per input
    // after the first, InvalidShapeOperation "cannot stack arrays of different shapes: {} != {}",
    // then UnsupportedDtype "cannot stack arrays of different dtypes: {} != {}"; then
    // InvalidShapeOperation "dim out of bounds: dim {} >= array ndim {}" (dim may equal ndim);
    // TooManyDimensions "Too many dimensions: {} (max={})" for inputs of 8 dims; the shared
    // shape-overflow error.  Every input is released before an error is returned.
    static Result<Stack> make(std::vector<Array<ArrayStorageAny>> inputs, std::size_t dim);

    std::span<const Array<ArrayStorageAny>> inputs() const noexcept { return inputs_; }
    // The position of the new dim in the output.
    std::size_t dim() const noexcept { return dim_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return inputs_.front().storage().dtype(); }
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override;

private:
    Stack(std::vector<Array<ArrayStorageAny>> inputs, DimDyn shape, ArraySpecDynamic hints, uint8_t dim) noexcept
        : inputs_(std::move(inputs)), shape_(shape), hints_(std::move(hints)), dim_(dim) {}

    std::vector<Array<ArrayStorageAny>> inputs_;
    DimDyn shape_;
    ArraySpecDynamic hints_;
    uint8_t dim_;
};

}  // namespace vek
