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
    grow_to(std::min(std::max({cap_ * 2, required, MIN_CAPACITY}), MAX_CAPACITY));
}

void ByteVec::reserve(std::size_t n) {
    if (n <= cap_) return;
    if (n > MAX_CAPACITY) [[unlikely]]
        util::raw::capacity_overflow();
    grow_to(n);
}

void ByteVec::commit(std::size_t n) {
    if (n > cap_ - len_) [[unlikely]]
        panic_assert("n <= capacity - len");
    len_ += n;
}

void ByteVec::shrink_to_fit() noexcept {
    if (len_ == cap_) return;
    if (len_ == 0) {
        release();
        ptr_ = nullptr;
        cap_ = 0;
        return;
    }
    // A failed shrink keeps the larger block, which is just as good.
    if (void* p = std::realloc(ptr_, len_)) {
        ptr_ = static_cast<std::byte*>(p);
        cap_ = len_;
    }
}

void ByteVec::grow_to(std::size_t cap) {
    // realloc keeps the old block when it fails.
    void* p = std::realloc(ptr_, cap);
    if (p == nullptr) [[unlikely]]
        throw std::bad_alloc();
    ptr_ = static_cast<std::byte*>(p);
    cap_ = cap;
}

void ByteVec::release() noexcept { std::free(ptr_); }

}  // namespace vek
