// Repeat: every element of one dim repeated in place `repeats` times; (a, b, c) reads as
// (a, a, b, b, c, c) for repeats = 2.  Output position i of the dim shows input position
// i / repeats.
//
// A read fetches the covering input range once, without a destination, and writes it with at
// most three strided copies: a partial first group, the run of whole groups, a partial last
// group.  Each copy walks one extra dim of source stride 0 right after the repeated dim, which
// is why the input may have at most NDIM_MAX - 1 dims.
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
#include "util/arrayvec.hpp"

namespace vek {

namespace shape_ops {

// The output shape of Repeat and Tile ("repeat" or "tile" in the messages): `shape` with
// shape[dim] x repeats at the dim.  InvalidShapeOperation when the input has NDIM_MAX dims, the
// dim is out of bounds, the new length leaves u64, or the shape's byte size does.
Result<DimDyn> multiplied_shape(const char* op, std::span<const uint64_t> shape, std::size_t dim, uint64_t repeats,
                                uint16_t itemsize);

// One strided copy of a Repeat read: groups [g0, g1) counted from the first covering input
// position, and positions [r0, r1) within each of those groups.
struct RepeatPiece {
    uint64_t g0 = 0;
    uint64_t g1 = 0;
    uint64_t r0 = 0;
    uint64_t r1 = 0;
    friend constexpr bool operator==(const RepeatPiece&, const RepeatPiece&) = default;
};
using RepeatPieces = ArrayVec<RepeatPiece, 3>;

// The pieces of the output range [b, e) (b < e) for `repeats` >= 1, in output order.
RepeatPieces repeat_pieces(uint64_t b, uint64_t e, uint64_t repeats);

// `bytes` from `offset` on (a source position inside a read result).  Stops when the offset lies
// outside the bytes.
std::span<const std::byte> bytes_from(std::span<const std::byte> bytes, int64_t offset);

// The source of a read's copies: `src` (a region of `src_extents`) itself, or a row-major pooled
// copy of it when its bytes overlap the destination's region of `dst_extents` (an input read
// back into its own memory), so that no copy reads an element an earlier copy overwrote.
StridedBuf detach_source(StridedBuf src, std::span<const uint64_t> src_extents, StridedBuf& dst,
                         std::span<const uint64_t> dst_extents, const Dtype& dtype, ReadContext& ctx);

}  // namespace shape_ops

class Repeat final : public ArrayStorage {
public:
    // InvalidShapeOperation, first failure wins: "repeat requires ndim < NDIM_MAX ({}); got {} (one
    // extra dim is used internally during reads)", "repeat dim {} is out of bounds for array with
    // ndim {}", "repeat overflow: shape[{}] ({}) * repeats ({}) exceeds u64", then the shared
    // shape-overflow error.  The input is released before an error is returned.
    static Result<Repeat> make(ArrayStorageAny input, uint64_t repeats, std::size_t dim);

    const ArrayStorageAny& input() const noexcept { return input_; }
    uint64_t repeats() const noexcept { return repeats_; }
    std::size_t dim() const noexcept { return dim_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return input_.dtype(); }
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Repeat", input_); }

private:
    Repeat(ArrayStorageAny input, uint64_t repeats, DimDyn shape, ArraySpecDynamic hints, uint8_t dim) noexcept
        : input_(std::move(input)), repeats_(repeats), shape_(shape), hints_(std::move(hints)), dim_(dim) {}

    ArrayStorageAny input_;
    uint64_t repeats_;
    DimDyn shape_;
    ArraySpecDynamic hints_;
    uint8_t dim_;
};

}  // namespace vek
