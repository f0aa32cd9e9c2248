// Owned byte allocations at an alignment known only at run time.
//
// Invariants:
// - A RawAlignedBytes of capacity 0 owns no memory; its pointer is the alignment value itself,
//   a non-null address that is suitably aligned.
// - A non-zero capacity never exceeds 2^63 - alignment, so capacity rounded up to the alignment
//   always fits in a signed 64-bit size.  Larger requests stop with "capacity overflow" before
//   anything is allocated.
// - Bytes are never zeroed: not when allocated, not when grown.
// - Memory the platform refuses throws AllocFailure with the capacity asked for, leaving the
//   bytes as they were; no error value reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "error.hpp"

namespace vek {

namespace util::raw {
// Stops with "capacity overflow".
[[noreturn]] VEK_COLD void capacity_overflow();
// The largest byte capacity that may be allocated at `align` (a power of two).
constexpr std::size_t max_capacity(std::size_t align) { return (std::size_t{1} << 63) - align; }
}  // namespace util::raw

// What an AllocFailure says a scratch buffer (an AlignedVec's, a pool's) was for.
inline constexpr const char* SCRATCH_ALLOC = "a scratch buffer";

// A power of two chosen at run time.  Has no upper limit of its own.
class RuntimeAlign {
public:
    // Stops with "alignment (<value>) is not a power of two." for 0 and non-powers of two.
    explicit RuntimeAlign(std::size_t value);
    constexpr std::size_t value() const { return v_; }
    friend constexpr bool operator==(RuntimeAlign, RuntimeAlign) = default;

private:
    std::size_t v_;
};

class RawAlignedBytes {
public:
    explicit RawAlignedBytes(RuntimeAlign align) noexcept
        : ptr_(reinterpret_cast<std::byte*>(align.value())), cap_(0), align_(align) {}
    RawAlignedBytes(RawAlignedBytes&& o) noexcept : ptr_(o.ptr_), cap_(o.cap_), align_(o.align_) { o.release(); }
    RawAlignedBytes& operator=(RawAlignedBytes&& o) noexcept {
        if (this != &o) {
            free();
            ptr_ = o.ptr_;
            cap_ = o.cap_;
            align_ = o.align_;
            o.release();
        }
        return *this;
    }
    RawAlignedBytes(const RawAlignedBytes&) = delete;
    RawAlignedBytes& operator=(const RawAlignedBytes&) = delete;
    ~RawAlignedBytes() { free(); }

    // Exactly `cap` uninitialised bytes; nothing is allocated for 0.  Stops with "capacity
    // overflow" when cap exceeds 2^63 - alignment.
    static RawAlignedBytes allocate(std::size_t cap, RuntimeAlign align);

    // Takes ownership of memory that allocate() (or an earlier release()) produced with exactly
    // this capacity and alignment.
    static RawAlignedBytes from_raw_parts(std::byte* ptr, std::size_t cap, RuntimeAlign align) noexcept {
        RawAlignedBytes r(align);
        r.ptr_ = ptr;
        r.cap_ = cap;
        return r;
    }
    // Gives up ownership: the caller frees the memory later through from_raw_parts.
    std::byte* release() noexcept {
        std::byte* p = ptr_;
        cap_ = 0;
        ptr_ = reinterpret_cast<std::byte*>(align_.value());
        return p;
    }

    // Makes room for len + additional bytes, len being the bytes in use: at least doubles a
    // non-empty buffer, allocates at least 8 bytes, keeps the old bytes.  Always reallocates.
    void grow_amortized(std::size_t len, std::size_t additional);
    // grow_amortized only when the capacity is short of len + additional.
    void reserve(std::size_t len, std::size_t additional) {
        if (len > cap_ || cap_ - len < additional) grow_amortized(len, additional);
    }

    std::byte* data() noexcept { return ptr_; }
    const std::byte* data() const noexcept { return ptr_; }
    std::size_t capacity() const noexcept { return cap_; }
    RuntimeAlign alignment() const noexcept { return align_; }

private:
    void free() noexcept;

    std::byte* ptr_;
    std::size_t cap_;
    RuntimeAlign align_;
};

// A growable aligned byte vector whose contents are rewritten whole after every resize.
class AlignedVec {
public:
    explicit AlignedVec(RuntimeAlign align) noexcept : raw_(align) {}
    explicit AlignedVec(std::size_t align) : raw_(RuntimeAlign(align)) {}

    // Length becomes n; the contents are undefined afterwards (callers overwrite them all).
    void resize_for_overwrite(std::size_t n) {
        len_ = 0;
        if (raw_.capacity() < n) allocating_for(SCRATCH_ALLOC, [&] { raw_.grow_amortized(0, n); });
        len_ = n;
    }

    std::byte* data() noexcept { return raw_.data(); }
    const std::byte* data() const noexcept { return raw_.data(); }
    std::size_t size() const noexcept { return len_; }
    std::size_t capacity() const noexcept { return raw_.capacity(); }
    RuntimeAlign alignment() const noexcept { return raw_.alignment(); }
    std::span<std::byte> span() noexcept { return {raw_.data(), len_}; }
    std::span<const std::byte> span() const noexcept { return {raw_.data(), len_}; }

private:
    RawAlignedBytes raw_;
    std::size_t len_ = 0;
};

}  // namespace vek
