// Concatenate: several arrays joined end to end along one existing dim.  All inputs share the
// number of dims, the dtype and every length but the joined one; input k covers output positions
// [ends[k - 1], ends[k]) of the dim.
//
// A read is never forwarded: every input that overlaps the requested range reads its part
// straight into one destination.  When the destination is row-major and no requested extent
// before the dim exceeds 1, each part is one unbroken run and its input sees a buffer of exactly
// that size with row-major strides.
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

namespace shape_ops {

// The joins' shared refusals: InvalidShapeOperation "cannot stack arrays of different shapes: {}
// != {}" and UnsupportedDtype "cannot stack arrays of different dtypes: {} != {}".
VEK_COLD Error join_shape_fail(std::span<const uint64_t> expected, std::span<const uint64_t> got);
VEK_COLD Error join_dtype_fail(const Dtype& expected, const Dtype& got);

// The index of the first entry of the ascending `ends` greater than `pos` (ends.size() if none):
// a linear scan for short lists, bisection for long ones.
std::size_t first_end_after(std::span<const uint64_t> ends, uint64_t pos);

}  // namespace shape_ops

class Concatenate final : public ArrayStorage {
public:
    // Checks, first failure wins: InvalidShapeOperation "cannot concatenate zero arrays", "concat
    // dim {} out of bounds for arrays with ndim {}", "cannot stack arrays of different shapes: {}
    // != {}" (the shape accumulated so far, then the input's); UnsupportedDtype "cannot stack
    // arrays of different dtypes: {} != {}"; InvalidShapeOperation "concat overflow: shape[{}]
    // ({}) + {} exceeds u64" (the dim, the length so far, the input's) and the shared
    // shape-overflow error.  Every input is released before an error is returned.
    static Result<Concatenate> make(std::vector<Array<ArrayStorageAny>> inputs, std::size_t dim);

    std::span<const Array<ArrayStorageAny>> inputs() const noexcept { return inputs_; }
    // One cumulative end per input along the dim.
    std::span<const uint64_t> ends() const noexcept { return ends_; }
    std::size_t dim() const noexcept { return dim_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return inputs_.front().storage().dtype(); }
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override;

private:
    Concatenate(std::vector<Array<ArrayStorageAny>> inputs, std::vector<uint64_t> ends, DimDyn shape,
                ArraySpecDynamic hints, uint8_t dim) noexcept
        : inputs_(std::move(inputs)), ends_(std::move(ends)), shape_(shape), hints_(std::move(hints)), dim_(dim) {}

    std::vector<Array<ArrayStorageAny>> inputs_;
    std::vector<uint64_t> ends_;
    DimDyn shape_;
    ArraySpecDynamic hints_;
    uint8_t dim_;
};

}  // namespace vek
