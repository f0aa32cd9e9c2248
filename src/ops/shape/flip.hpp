// Flip: an array with its elements in reverse order along chosen dims; shape, dtype and hints
// are the input's.
//
// A read takes the mirrored region of the input once, without a destination, and copies it
// reversed into the destination in one strided copy (negative source strides on the flipped
// dims).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dimension.hpp"
#include "error.hpp"
#include "storage/any.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"
#include "util/arrayvec.hpp"

namespace vek {

class Flip final : public ArrayStorage {
public:
    using Flags = ArrayVec<bool, NDIM_MAX>;

    // Reverses the listed dims (any order; none is valid).  Fails with InvalidShapeOperation for
    // the first dim out of bounds or listed twice.
    static Result<Flip> make(ArrayStorageAny inner, std::span<const std::size_t> dims);

    const ArrayStorageAny& inner() const noexcept { return inner_; }
    // Entry d: dim d is reversed.
    const Flags& flipped() const noexcept { return flipped_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return inner_.shape(); }
    const Dtype& dtype() const override { return inner_.dtype(); }
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Flip", inner_); }

private:
    Flip(ArrayStorageAny inner, Flags flipped) : inner_(std::move(inner)), flipped_(flipped) {}

    ArrayStorageAny inner_;
    Flags flipped_;
};

}  // namespace vek
