// A growable byte list on malloc/realloc, for outputs of unknown final size (compressed blocks,
// sections read from a stream).
//
// Invariants:
// - Bytes are never value-initialised: new room holds whatever the allocator left there.
// - A list below MAP_MIN bytes of room lives in a malloc block grown by realloc.  From MAP_MIN on
//   (where supported) it lives in an anonymous mapping of its own, whole pages, grown by mremap:
//   pages move instead of being copied, and the mapping keeps its huge-page advice, given to all
//   of it.  (realloc cannot promise either: once part of a block is advised, glibc can no longer
//   remap it and copies it into fresh, unadvised memory.)  Amortised doubling bounds the calls.
// - A mapped list stays mapped until it is emptied by shrink_to_fit or destroyed; its capacity
//   is the mapping's length.
// - Capacity 0 owns no memory and data() is null; otherwise data() is malloc-aligned.
// - size() <= capacity() <= PTRDIFF_MAX: larger requests stop with "capacity overflow" before
//   anything changes.
// - Room the platform refuses throws AllocFailure with the bytes asked of it (the whole new
//   allocation), leaving the list as it was; no error value reports it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>

namespace vek {

class ByteVec {
public:
    ByteVec() noexcept = default;
    // A copy of `bytes`, exactly as long.
    explicit ByteVec(std::span<const std::byte> bytes) { append(bytes); }
    // A copy of any contiguous run of bytes (a std::vector<std::byte>, for one); implicit so
    // that such a run passes where a ByteVec is taken.
    template <std::ranges::contiguous_range R>
        requires std::ranges::sized_range<R> && std::same_as<std::ranges::range_value_t<R>, std::byte> &&
                 (!std::same_as<std::remove_cvref_t<R>, ByteVec>)
    ByteVec(const R& bytes)  // NOLINT: implicit by design
        : ByteVec(std::span<const std::byte>(std::ranges::data(bytes), std::ranges::size(bytes))) {}

    ByteVec(ByteVec&& o) noexcept
        : ptr_(std::exchange(o.ptr_, nullptr)),
          len_(std::exchange(o.len_, 0)),
          cap_(std::exchange(o.cap_, 0)),
          mapped_(std::exchange(o.mapped_, false)),
          huge_(std::exchange(o.huge_, false)) {}
    ByteVec& operator=(ByteVec&& o) noexcept {
        if (this != &o) {
            release();
            ptr_ = std::exchange(o.ptr_, nullptr);
            len_ = std::exchange(o.len_, 0);
            cap_ = std::exchange(o.cap_, 0);
            mapped_ = std::exchange(o.mapped_, false);
            huge_ = std::exchange(o.huge_, false);
        }
        return *this;
    }
    ByteVec(const ByteVec&) = delete;
    ByteVec& operator=(const ByteVec&) = delete;
    ~ByteVec() { release(); }

    std::byte* data() noexcept { return ptr_; }
    const std::byte* data() const noexcept { return ptr_; }
    std::size_t size() const noexcept { return len_; }
    std::size_t capacity() const noexcept { return cap_; }
    bool empty() const noexcept { return len_ == 0; }
    std::span<std::byte> span() noexcept { return {ptr_, len_}; }
    std::span<const std::byte> span() const noexcept { return {ptr_, len_}; }

    // Appends a copy of `bytes`, which must not lie inside this list.
    void append(std::span<const std::byte> bytes) {
        if (bytes.empty()) return;
        if (cap_ - len_ < bytes.size()) grow(bytes.size());
        std::memcpy(ptr_ + len_, bytes.data(), bytes.size());
        len_ += bytes.size();
    }

    // Room for n more bytes past the length, uninitialised: for a writer that fills it in place
    // and then takes what it wrote with commit().  Grows as append does.
    std::span<std::byte> spare(std::size_t n) {
        if (cap_ - len_ < n) grow(n);
        return {ptr_ + len_, n};
    }
    // Adds the first n bytes of the room past the length to the list; stops when n exceeds it.
    void commit(std::size_t n);

    // Length becomes n; bytes past the old length are uninitialised.  Grows as append does.
    void resize_for_overwrite(std::size_t n) {
        if (n > cap_) grow(n - len_);
        len_ = n;
    }

    // Room for at least n bytes in all, allocated exactly (a mapping: in whole pages) when it is
    // short.
    void reserve(std::size_t n);
    // Asks the platform to back the allocation with huge pages where it can: a hint for a large
    // list about to be filled, whose first touches then fault in a few hundred times fewer pages.
    // A list that grows into a mapping has all of it advised.
    void advise_huge_pages() noexcept;
    // Gives back the room past the length (keeps it if the allocator cannot).  A mapped list is
    // cut back in place, to the end of the page that holds its last byte.
    void shrink_to_fit() noexcept;
    void clear() noexcept { len_ = 0; }

    // The room from which a list lives in a mapping of its own: past the sizes an allocator
    // serves from its heap.
    static constexpr std::size_t MAP_MIN = std::size_t{32} << 20;

private:
    // Room for len_ + additional bytes (additional > cap_ - len_): at least doubles.
    void grow(std::size_t additional);
    // Reallocates to exactly cap bytes (a mapping: cap rounded up to whole pages), cap > capacity().
    void grow_to(std::size_t cap);
    void grow_mapped(std::size_t cap);
    void release() noexcept;

    std::byte* ptr_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
    bool mapped_ = false;  // ptr_ is a mapping of cap_ bytes, else a malloc block
    bool huge_ = false;    // huge pages were asked for
};

}  // namespace vek
