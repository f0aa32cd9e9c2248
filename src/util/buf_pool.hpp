// A pool of aligned scratch buffers, lent out as PoolBuf and taken back when a PoolBuf dies.
//
// Invariants:
// - Alignments up to 128 share the default class, served at 128; each larger alignment has a
//   class of its own.  Classes are kept in ascending alignment and never removed.
// - Each class is a stack: the buffer released last is lent first.  Only the top is looked at;
//   a top that is too small is freed after its replacement has been allocated.
// - Every released buffer is kept (capacity 0 included) until the pool dies, unless the list
//   cannot grow to take it back; then it is freed.  A class therefore never holds more buffers
//   than were ever on loan from it at once.
// - A pool and every buffer it lent are used by one thread at a time.  The pool must outlive
//   its loans; moving a pool is allowed at any time (its state lives on the heap, where the
//   loans point).
// - With VEK_COUNT_LOANS (Debug builds) every pool counts its loans, a process-wide counter
//   sums them, and a pool that dies with buffers on loan aborts the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "alignment.hpp"
#include "util/aligned_vec.hpp"

namespace vek {

class BufferPool;

namespace util::buf_pool {
struct PoolState;
}

#if VEK_COUNT_LOANS
namespace util {
// Buffers on loan from every pool of the process.
std::size_t pool_loans_outstanding();
}  // namespace util
#endif

// A buffer on loan.  Its usable bytes are [0, capacity); the capacity may exceed the length
// asked for, because a reused buffer is lent whole.  Contents are undefined when lent.
class PoolBuf {
public:
    // Empty: owns nothing, releases nothing.
    PoolBuf() noexcept = default;
    PoolBuf(PoolBuf&& o) noexcept
        : ptr_(o.ptr_), cap_(std::exchange(o.cap_, 0)), align_(o.align_), pool_(std::exchange(o.pool_, nullptr)) {}
    PoolBuf& operator=(PoolBuf&& o) noexcept {
        if (this != &o) {
            give_back();
            ptr_ = o.ptr_;
            cap_ = std::exchange(o.cap_, 0);
            align_ = o.align_;
            pool_ = std::exchange(o.pool_, nullptr);
        }
        return *this;
    }
    PoolBuf(const PoolBuf&) = delete;
    PoolBuf& operator=(const PoolBuf&) = delete;
    ~PoolBuf() { give_back(); }

    std::byte* data() noexcept { return ptr_; }
    const std::byte* data() const noexcept { return ptr_; }
    // The capacity: every byte of it may be used.
    std::size_t size() const noexcept { return cap_; }
    std::size_t capacity() const noexcept { return cap_; }
    Alignment alignment() const noexcept { return align_; }
    std::span<std::byte> span() noexcept { return {ptr_, cap_}; }
    std::span<const std::byte> span() const noexcept { return {ptr_, cap_}; }

private:
    friend class BufferPool;
    PoolBuf(std::byte* ptr, std::size_t cap, Alignment align, util::buf_pool::PoolState* pool) noexcept
        : ptr_(ptr), cap_(cap), align_(align), pool_(pool) {}
    void give_back() noexcept;

    std::byte* ptr_ = nullptr;
    std::size_t cap_ = 0;
    Alignment align_ = Alignment::of(128);
    util::buf_pool::PoolState* pool_ = nullptr;
};

class BufferPool {
public:
    // Empty; nothing is allocated until the first request.
    BufferPool() noexcept;
    BufferPool(BufferPool&&) noexcept;
    BufferPool& operator=(BufferPool&&) noexcept;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    ~BufferPool();

    // A buffer of at least len bytes at max(align, 128).  Stops with "capacity overflow" when
    // len exceeds 2^63 minus the class alignment; len 0 allocates nothing.  A buffer the
    // platform refuses throws AllocFailure for SCRATCH_ALLOC, the pool as it was.
    PoolBuf get(std::size_t len, Alignment align);

    // Buffers kept (not on loan) by the class that serves align; 0 for a class not made yet.
    std::size_t kept(Alignment align) const noexcept;
    // The alignments of the classes above 128, in list order.
    std::vector<uint16_t> class_alignments() const;

#if VEK_COUNT_LOANS
    // Buffers of this pool on loan right now.
    std::size_t loans() const noexcept;
#endif

private:
    std::unique_ptr<util::buf_pool::PoolState> state_;
};

}  // namespace vek
