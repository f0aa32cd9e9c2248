#include "util/byte_vec.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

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

void ByteVec::advise_huge_pages() noexcept {
#ifdef MADV_HUGEPAGE
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || cap_ == 0) return;
    const auto p = static_cast<std::uintptr_t>(page);
    const auto begin = (reinterpret_cast<std::uintptr_t>(ptr_) + p - 1) / p * p;
    const auto end = (reinterpret_cast<std::uintptr_t>(ptr_) + cap_) / p * p;
    // Only a hint: a platform that refuses it faults ordinary pages in as before.
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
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
