// The typed view of a type-erased handle for element type T: the input of every typed node.
//
// The handle's cached dtype is compared with T's static dtype once, when the view is made; the
// cached dtype never changes, so from then on the node relies on T statically.  The view owns
// the one handle reference it was made from and adds no work per read.
#pragma once

#include <span>
#include <utility>

#include "element_type.hpp"
#include "error.hpp"
#include "storage/any.hpp"
#include "storage/core_trait.hpp"

namespace vek {

template <Element T>
class IntoType final : public ArrayStorage {
public:
    using Type = T;

    // Takes over the handle.  On a dtype mismatch ("expected dtype {} but got {}", T's dtype
    // first) the handle's reference is released before the error is returned.
    static Result<IntoType> make(ArrayStorageAny handle) {
        if (Status s = check_dtype(handle.meta().dtype, static_dtype<T>()); !s.has_value()) {
            { ArrayStorageAny released = std::move(handle); }
            return std::unexpected(std::move(s).error());
        }
        return IntoType(std::move(handle));
    }

    const ArrayStorageAny& handle() const noexcept { return handle_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        return handle_.read_data(ranges, ctx, out);
    }
    std::span<const uint64_t> shape() const override { return handle_.shape(); }
    const Dtype& dtype() const override { return static_dtype<T>(); }
    ArraySpec spec() const override { return handle_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("IntoType", handle_); }
    CompactBorrowedPtr as_compact() const override { return handle_.storage().as_compact(); }

    Result<OperandTyped<T>> read_as_elementwise_pipeline(std::span<const Range> ranges, ReadContext& ctx) const {
        return handle_.template read_as_elementwise_pipeline<T>(ranges, ctx);
    }

private:
    explicit IntoType(ArrayStorageAny handle) noexcept : handle_(std::move(handle)) {}

    ArrayStorageAny handle_;
};

}  // namespace vek
