// Broadcast: an array stretched along its length-1 dims to a larger shape of the same rank,
// read without a copy (stride 0 on the stretched dims).  Into a caller's buffer the repetition
// is materialised by one strided copy.
//
// Two forms share the code: over a handle, and over an InsertDim held by value (operand
// broadcasting adds the missing leading dims and stretches them in one node).
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "dimension.hpp"
#include "error.hpp"
#include "ops/shape/frame.hpp"
#include "ops/shape/insert_dim.hpp"
#include "storage/any.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"

namespace vek {

template <class In>
class Broadcast final : public ArrayStorage {
    static_assert(std::is_same_v<In, ArrayStorageAny> || std::is_same_v<In, InsertDim>);

public:
    using Input = In;
    using Flags = ArrayVec<bool, NDIM_MAX>;

    // Fails with InvalidShapeOperation when `shape` has another number of dims than the input,
    // when its byte size overflows u64, or for the first dim whose input length is neither 1
    // nor the target length.
    static Result<Broadcast> make(In inner, std::span<const uint64_t> shape);

    const In& inner() const noexcept { return inner_; }
    // Entry d: dim d repeats the input's single element.
    const Flags& broadcast_flags() const noexcept { return flags_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return inner_.dtype(); }
    ArraySpec spec() const override { return ArraySpec(inner_.spec().shared(), hints_, 0); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Broadcast", inner_); }

private:
    Broadcast(In inner, DimDyn shape, ArraySpecDynamic hints, Flags flags)
        : inner_(std::move(inner)), shape_(shape), hints_(std::move(hints)), flags_(flags) {}

    In inner_;
    DimDyn shape_;
    ArraySpecDynamic hints_;
    Flags flags_;
};

extern template class Broadcast<ArrayStorageAny>;
extern template class Broadcast<InsertDim>;

}  // namespace vek
