// Roll: one input shifted cyclically along one dim; shape, dtype and hints are the input's.
//
// Output position i of the dim shows input position (i - shift) mod n.  A read whose range of
// the dim does not cross the wrap point is the input's own read with shifted bounds (the
// caller's buffer, or none, passed on); a crossing read lets the input write its two pieces
// straight into one destination.  Roll never copies by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "storage/any.hpp"
#include "storage/core_trait.hpp"

namespace vek {

namespace shape_ops {

// The Euclidean remainder of `shift` by `n`, in [0, n); 0 when n is 0.  Exact for every n.
uint64_t roll_reduce_shift(int64_t shift, uint64_t n);

// Where a read of [b, e) of a dim of length n rolled by s (reduced) finds its data.
struct RollPlan {
    // A single input range when the request does not cross the wrap point.
    bool forwarded = false;
    Range input;       // forwarded: the input range
    Range head;        // crossing: input range written at output offset 0
    Range tail;        // crossing: input range written at output offset tail_at
    uint64_t tail_at = 0;
};
RollPlan roll_plan(Range request, uint64_t n, uint64_t s);

}  // namespace shape_ops

class Roll final : public ArrayStorage {
public:
    // InvalidShapeOperation "roll dim {} is out of bounds for array with ndim {}".  The input is
    // released before an error is returned.
    static Result<Roll> make(ArrayStorageAny input, int64_t shift, std::size_t dim);

    const ArrayStorageAny& input() const noexcept { return input_; }
    // The reduced shift, 0 <= shift < the dim's length (0 for an empty dim).
    uint64_t shift() const noexcept { return shift_; }
    std::size_t dim() const noexcept { return dim_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return input_.shape(); }
    const Dtype& dtype() const override { return input_.dtype(); }
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Roll", input_); }

private:
    Roll(ArrayStorageAny input, uint64_t shift, uint8_t dim) noexcept
        : input_(std::move(input)), shift_(shift), dim_(dim) {}

    ArrayStorageAny input_;
    uint64_t shift_;
    uint8_t dim_;
};

}  // namespace vek
