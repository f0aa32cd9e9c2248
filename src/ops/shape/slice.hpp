// Slice: a sub-region of an array, per dim a half-open range taken with a step of 1 or more.
//
// Unit steps forward the shifted request to the input untouched.  Larger steps are a strided
// view of one covering read when the input is cheap to read and no destination is given;
// otherwise one input read per combination of positions of the stepped dims, each written
// straight into the destination.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "dimension.hpp"
#include "error.hpp"
#include "storage/any.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"
#include "util/arrayvec.hpp"

namespace vek {

// One dim of a slice resolved against its length: 0 <= start <= end <= length, step >= 1.
struct ResolvedSlice {
    uint64_t start = 0;
    uint64_t end = 0;
    int64_t step = 1;
    friend bool operator==(const ResolvedSlice&, const ResolvedSlice&) = default;
};

// One dim of a slice request.  A negative start or end counts from the end of the dim.
struct DimSlice {
    std::optional<int64_t> start;  // absent: 0
    std::optional<int64_t> end;    // absent: the dim's length
    int64_t step = 1;

    // Checks start, end, their order and the step, in that order (InvalidIndex).
    Result<ResolvedSlice> resolve(uint64_t length) const;
};

// One item per input dim, in dim order.
class SliceSpec {
public:
    using Items = ArrayVec<DimSlice, NDIM_MAX>;

    // Fails with TooManyDimensions for more than NDIM_MAX items.
    static Result<SliceSpec> make(std::span<const DimSlice> items);

    const Items& items() const noexcept { return items_; }

private:
    explicit SliceSpec(Items items) : items_(items) {}
    Items items_;
};

class Slice final : public ArrayStorage {
public:
    using Selection = ArrayVec<ResolvedSlice, NDIM_MAX>;

    // Fails with InvalidIndex when the spec has another number of items than the input has
    // dims, or with the first dim's resolve error.
    static Result<Slice> make(ArrayStorageAny inner, const SliceSpec& spec);

    const ArrayStorageAny& inner() const noexcept { return inner_; }
    const Selection& selection() const noexcept { return selection_; }
    bool all_steps_one() const noexcept { return all_steps_one_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return inner_.dtype(); }
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Slice", inner_); }

private:
    Slice(ArrayStorageAny inner, Selection selection, DimDyn shape, ArraySpecDynamic hints, bool all_steps_one)
        : inner_(std::move(inner)),
          selection_(selection),
          shape_(shape),
          hints_(std::move(hints)),
          all_steps_one_(all_steps_one) {}

    ArrayStorageAny inner_;
    Selection selection_;
    DimDyn shape_;
    ArraySpecDynamic hints_;
    bool all_steps_one_;
};

}  // namespace vek
