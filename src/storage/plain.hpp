// Strided memory that another owner keeps alive (a NumPy array), read in place.
//
// Invariants:
// - The storage holds a type-erased strong reference to the owner; the core never looks
//   inside it, and releasing it is the one step that may involve Python (the release function
//   the Python layer supplies decides whether to drop the reference at once or queue it).
// - One stride per dim, each non-negative; 0 marks a broadcast dim.  No byte of the memory is
//   ever written through the storage, and no snapshot is taken: every read sees the memory as
//   it is at that moment.
// - A destination may share memory with the source (an array read back into itself through a
//   transposing view); such reads copy through a pooled temporary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"
#include "util/arrayvec.hpp"

namespace vek {

// A strong reference to an object owned elsewhere, type-erased: the deleter the owner's layer
// supplies drops the reference (the Python layer's py::keep_alive makes one that is safe to drop
// on any thread).  It runs exactly once, when the last holder lets go.
using KeepAlive = std::shared_ptr<void>;

using PlainStrides = ArrayVec<uint64_t, NDIM_MAX>;

class Plain final : public ArrayStorage {
public:
    // Wraps the memory at `data` without copying.  `array` keeps it alive; it, `dtype` and
    // `params` are consumed, and released before an error is returned.  Fails with "Too many
    // dimensions: {} (max={})", "Strides length {} does not match number of dimensions {}",
    // "Strides {} for shape {} span more bytes than fit in 64 bits", or the spec's error.
    static Result<Plain> make(KeepAlive array, const std::byte* data, std::span<const uint64_t> shape,
                              std::span<const uint64_t> strides, Dtype dtype, ArrayParams params);

    const std::byte* data() const noexcept { return data_; }
    const PlainStrides& strides() const noexcept { return strides_; }
    const KeepAlive& keep_alive() const noexcept { return array_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return dtype_; }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Plain"); }

    Plain(Plain&&) noexcept = default;
    Plain& operator=(Plain&&) noexcept = default;

private:
    Plain(Dtype dtype, KeepAlive array, ArraySpecOwned spec, const std::byte* data, DimDyn shape,
          PlainStrides strides) noexcept
        : dtype_(std::move(dtype)),
          array_(std::move(array)),
          spec_(std::move(spec)),
          data_(data),
          shape_(shape),
          strides_(strides) {}

    Dtype dtype_;
    KeepAlive array_;
    ArraySpecOwned spec_;
    const std::byte* data_;
    DimDyn shape_;
    PlainStrides strides_;
};

// The memory order of a strided layout, outermost first: broadcast dims (extent >= 2, stride 0)
// in increasing index, then the other dims of extent >= 2 by decreasing stride (ties: lower
// index first), with the dims of extent 0 or 1 inserted before the first higher index.
DimOrder plain_read_layout_order(std::span<const uint64_t> shape, std::span<const uint64_t> strides);

}  // namespace vek
