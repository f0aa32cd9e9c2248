#include "util/byte_vec.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include "util/aligned_vec.hpp"

// Lists of MAP_MIN bytes and more live in mappings of their own where the platform can grow one
// without copying it; elsewhere every list stays a malloc block.
#if defined(__linux__) && defined(MREMAP_MAYMOVE)
#define VEK_BYTE_VEC_MAPS 1
#else
#define VEK_BYTE_VEC_MAPS 0
#endif

namespace vek {

namespace {

constexpr std::size_t MAX_CAPACITY = static_cast<std::size_t>(PTRDIFF_MAX);
constexpr std::size_t MIN_CAPACITY = 64;

std::size_t page_size() noexcept {
    static const std::size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

// Only a hint: a platform that refuses it faults ordinary pages in as before.
void advise_huge(void* begin, std::size_t len) noexcept {
#ifdef MADV_HUGEPAGE
    if (len != 0) (void)madvise(begin, len, MADV_HUGEPAGE);
#else
    (void)begin, (void)len;
#endif
}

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
    huge_ = true;
    if (cap_ == 0) return;
    if (mapped_) {
        advise_huge(ptr_, cap_);
        return;
    }
    // Whole pages inside the malloc block only.
    const std::uintptr_t p = page_size();
    const auto begin = (reinterpret_cast<std::uintptr_t>(ptr_) + p - 1) / p * p;
    const auto end = (reinterpret_cast<std::uintptr_t>(ptr_) + cap_) / p * p;
    if (end > begin) advise_huge(reinterpret_cast<void*>(begin), end - begin);
}

void ByteVec::shrink_to_fit() noexcept {
    if (len_ == cap_) return;
    if (len_ == 0) {
        release();
        ptr_ = nullptr;
        cap_ = 0;
        mapped_ = false;
        return;
    }
    if (mapped_) {
#if VEK_BYTE_VEC_MAPS
        // Cuts the mapping back in place: the bytes and the pages that hold them stay.
        const std::size_t keep = (len_ + page_size() - 1) / page_size() * page_size();
        if (keep < cap_ && munmap(ptr_ + keep, cap_ - keep) == 0) cap_ = keep;
#endif
        return;
    }
    // A failed shrink keeps the larger block, which is just as good.
    if (void* p = std::realloc(ptr_, len_)) {
        ptr_ = static_cast<std::byte*>(p);
        cap_ = len_;
    }
}

void ByteVec::grow_to(std::size_t cap) {
#if VEK_BYTE_VEC_MAPS
    if (mapped_ || cap >= MAP_MIN) {
        grow_mapped(cap);
        return;
    }
#endif
    // realloc keeps the old block when it fails.
    void* p = std::realloc(ptr_, cap);
    if (p == nullptr) [[unlikely]]
        alloc_failure(cap);
    ptr_ = static_cast<std::byte*>(p);
    cap_ = cap;
}

#if VEK_BYTE_VEC_MAPS
void ByteVec::grow_mapped(std::size_t cap) {
    // cap <= PTRDIFF_MAX: rounding up to a page cannot wrap.
    const std::size_t len = (cap + page_size() - 1) / page_size() * page_size();
    void* p;
    if (mapped_) {
        // Moves page table entries, not bytes, and keeps the mapping's flags (its huge-page
        // advice among them) over all of its new length; a failure leaves the old mapping whole.
        p = mremap(ptr_, cap_, len, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) [[unlikely]]
            alloc_failure(len);
    } else {
        p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) [[unlikely]]
            alloc_failure(len);
        // Advised before the copy, so that the copy already lands on huge pages.
        if (huge_) advise_huge(p, len);
        // Fewer than MAP_MIN bytes: the only copy a list makes on its way to a mapping.
        if (len_ != 0) std::memcpy(p, ptr_, len_);
        std::free(ptr_);
    }
    ptr_ = static_cast<std::byte*>(p);
    cap_ = len;
    mapped_ = true;
}
#endif

void ByteVec::release() noexcept {
#if VEK_BYTE_VEC_MAPS
    if (mapped_) {
        (void)munmap(ptr_, cap_);
        return;
    }
#endif
    std::free(ptr_);
}

}  // namespace vek
