// What a node says of itself: its type name and its direct inputs, for printing lazy chains.
//
// Children are borrowed from the node, so an info never outlives the node that made it.  Up to
// two children live inline; three or more in an owned list.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vek {

class ArrayStorage;

class ArrayStorageInfo {
public:
    explicit ArrayStorageInfo(std::string_view name) noexcept : name_(name) {}
    ArrayStorageInfo(std::string_view name, const ArrayStorage& child) noexcept : name_(name), count_(1) {
        inline_[0] = &child;
    }
    ArrayStorageInfo(std::string_view name, const ArrayStorage& first, const ArrayStorage& second) noexcept
        : name_(name), count_(2) {
        inline_[0] = &first;
        inline_[1] = &second;
    }
    // Any number of children in input order; two or fewer move inline and the list is released.
    ArrayStorageInfo(std::string_view name, std::vector<const ArrayStorage*> children) : name_(name) {
        if (children.size() <= INLINE) {
            for (const ArrayStorage* c : children) inline_[count_++] = c;
        } else {
            heap_ = std::move(children);
        }
    }

    ArrayStorageInfo(ArrayStorageInfo&&) noexcept = default;
    ArrayStorageInfo& operator=(ArrayStorageInfo&&) noexcept = default;

    std::string_view name() const noexcept { return name_; }
    std::span<const ArrayStorage* const> children() const noexcept {
        if (!heap_.empty()) return {heap_.data(), heap_.size()};
        return {inline_, count_};
    }
    // True when the children live in an owned list rather than inline.
    bool children_on_heap() const noexcept { return !heap_.empty(); }

private:
    static constexpr std::size_t INLINE = 2;

    std::string_view name_;
    const ArrayStorage* inline_[INLINE] = {nullptr, nullptr};
    uint8_t count_ = 0;
    std::vector<const ArrayStorage*> heap_;
};

}  // namespace vek
