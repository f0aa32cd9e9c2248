// A non-owning view of a shared handle: answers every storage operation by forwarding to the
// handle (shape, dtype and spec from its cached meta).  It never touches the handle's reference
// count, so the handle must outlive the view.  Reading through a view is reading the handle.
#pragma once

#include <span>

#include "storage/any.hpp"
#include "storage/core_trait.hpp"

namespace vek {

class View final : public ArrayStorage {
public:
    explicit View(const ArrayStorageAny& handle) noexcept : handle_(&handle) {}
    View(const View&) noexcept = default;
    View& operator=(const View&) noexcept = default;

    const ArrayStorageAny& handle() const noexcept { return *handle_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        return handle_->read_data(ranges, ctx, out);
    }
    std::span<const uint64_t> shape() const override { return handle_->shape(); }
    const Dtype& dtype() const override { return handle_->dtype(); }
    ArraySpec spec() const override { return handle_->spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("View", *handle_); }
    CompactBorrowedPtr as_compact() const override { return handle_->as_compact(); }

private:
    const ArrayStorageAny* handle_;
};

}  // namespace vek
