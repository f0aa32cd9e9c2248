// Tile: the whole extent of one dim laid end to end `repeats` times; (a, b, c) reads as
// (a, b, c, a, b, c) for repeats = 2.  Output position i of the dim shows input position i mod n.
//
// A read inside one period is the input's own read with shifted bounds (the caller's buffer, or
// none, passed on).  A read that wraps once lets the input write its two pieces straight into
// one destination.  A longer read fetches one period once and writes it with at most three
// strided copies (head, whole periods over an extra dim of source stride 0, tail), which is why
// the input may have at most NDIM_MAX - 1 dims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "storage/any.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"

namespace vek {

class Tile final : public ArrayStorage {
public:
    // InvalidShapeOperation, first failure wins: "tile requires ndim < NDIM_MAX ({}); got {} (one
    // extra dim is used internally during reads)", "tile dim {} is out of bounds for array with
    // ndim {}", "tile overflow: shape[{}] ({}) * repeats ({}) exceeds u64", then the shared
    // shape-overflow error.  The input is released before an error is returned.
    static Result<Tile> make(ArrayStorageAny input, uint64_t repeats, std::size_t dim);

    const ArrayStorageAny& input() const noexcept { return input_; }
    uint64_t repeats() const noexcept { return repeats_; }
    std::size_t dim() const noexcept { return dim_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return input_.dtype(); }
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Tile", input_); }

private:
    Tile(ArrayStorageAny input, uint64_t repeats, DimDyn shape, ArraySpecDynamic hints, uint8_t dim) noexcept
        : input_(std::move(input)), repeats_(repeats), shape_(shape), hints_(std::move(hints)), dim_(dim) {}

    ArrayStorageAny input_;
    uint64_t repeats_;
    DimDyn shape_;
    ArraySpecDynamic hints_;
    uint8_t dim_;
};

}  // namespace vek
