#include "util/byte_vec.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "util/aligned_vec.hpp"

namespace vek {

namespace {

constexpr std::size_t MAX_CAPACITY = static_cast<std::size_t>(PTRDIFF_MAX);
constexpr std::size_t MIN_CAPACITY = 64;

}  // namespace

void ByteVec::grow(std::size_t additional) {
    std::size_t required;
    if (__builtin_add_overflow(len_, additional, &required) || required > MAX_CAPACITY) [[unlikely]]
        util::raw::capacity_overflow();
    // cap_ <= PTRDIFF_MAX, so doubling cannot wrap.
    set_capacity(std::min(std::max({cap_ * 2, required, MIN_CAPACITY}), MAX_CAPACITY));
}

void ByteVec::reserve(std::size_t n) {
    if (n <= cap_) return;
    if (n > MAX_CAPACITY) [[unlikely]]
        util::raw::capacity_overflow();
    set_capacity(n);
}

void ByteVec::shrink_to_fit() {
    if (len_ < cap_) set_capacity(len_);
}

void ByteVec::set_capacity(std::size_t cap) {
    if (cap == 0) {
        release();
        ptr_ = nullptr;
        cap_ = 0;
        return;
    }
    // realloc keeps the old block when it fails.
    void* p = std::realloc(ptr_, cap);
    if (p == nullptr) [[unlikely]]
        throw std::bad_alloc();
    ptr_ = static_cast<std::byte*>(p);
    cap_ = cap;
}

void ByteVec::release() noexcept { std::free(ptr_); }

}  // namespace vek
