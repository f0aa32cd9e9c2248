/*
 * Supplies the allocation routines behind RawAlignedBytes and RuntimeAlign. It does aligned, sized
 * allocation through the non-throwing operator new and turns refusal into alloc_failure. It also
 * checks that an alignment is a power of two, and grows a buffer amortized by copying its old
 * bytes into a fresh block before freeing the old one.
 */
#include "util/aligned_vec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace vek {

namespace util::raw {
void capacity_overflow() { panic("capacity overflow"); }
}  // namespace util::raw

namespace {

VEK_COLD [[noreturn]] void not_power_of_two(std::size_t value) {
    panic(fmt::format("alignment ({}) is not a power of two.", value));
}

std::byte* alloc_bytes(std::size_t cap, RuntimeAlign align) {
    // The nothrow form returns null on refusal, which is turned into alloc_failure carrying the
    // requested size.
    void* p = ::operator new(cap, std::align_val_t{align.value()}, std::nothrow);
    if (p == nullptr) [[unlikely]]
        alloc_failure(cap);
    return static_cast<std::byte*>(p);
}

}  // namespace

RuntimeAlign::RuntimeAlign(std::size_t value) : v_(value) {
    if (!std::has_single_bit(value)) [[unlikely]]
        not_power_of_two(value);
}

RawAlignedBytes RawAlignedBytes::allocate(std::size_t cap, RuntimeAlign align) {
    if (cap > util::raw::max_capacity(align.value())) [[unlikely]]
        util::raw::capacity_overflow();
    RawAlignedBytes r(align);
    // Capacity 0 keeps the sentinel pointer and allocates nothing.
    if (cap != 0) {
        r.ptr_ = alloc_bytes(cap, align);
        r.cap_ = cap;
    }
    return r;
}

void RawAlignedBytes::free() noexcept {
    // Only real allocations are deleted, with the same size and alignment they were made with.
    if (cap_ != 0) ::operator delete(ptr_, cap_, std::align_val_t{align_.value()});
}

void RawAlignedBytes::grow_amortized(std::size_t len, std::size_t additional) {
    std::size_t new_cap;
    if (cap_ != 0) {
        std::size_t required;
        if (__builtin_add_overflow(len, additional, &required)) [[unlikely]]
            util::raw::capacity_overflow();
        // cap_ <= 2^63 - align, so doubling cannot wrap.
        new_cap = std::max({cap_ * 2, required, std::size_t{8}});
    } else {
        new_cap = std::max(additional, std::size_t{8});
    }
    if (new_cap > util::raw::max_capacity(align_.value())) [[unlikely]]
        util::raw::capacity_overflow();
    // Allocating before freeing means a failure leaves the old buffer intact.
    std::byte* p = alloc_bytes(new_cap, align_);
    if (cap_ != 0) {
        // Copies the whole old capacity, not just len, since the bytes in use are not tracked
        // here.
        std::memcpy(p, ptr_, cap_);
        free();
    }
    ptr_ = p;
    cap_ = new_cap;
}

}  // namespace vek
