#include "util/buf_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#if VEK_COUNT_LOANS
#include <atomic>
#endif

namespace vek {

namespace util::buf_pool {

using FreeList = std::vector<RawAlignedBytes>;

struct PoolState {
    FreeList default_list;  // alignments up to 128, all kept at 128
    std::vector<std::pair<Alignment, FreeList>> classes;  // ascending alignment, above 128
#if VEK_COUNT_LOANS
    std::size_t loans = 0;
#endif
};

namespace {

constexpr uint16_t DEFAULT_ALIGN = 128;

struct Class {
    FreeList& list;
    uint16_t align;
};

// The class serving align, made on first use.
Class get_pool(PoolState& s, Alignment align) {
    if (align.value() <= DEFAULT_ALIGN) return {s.default_list, DEFAULT_ALIGN};
    auto it = std::find_if(s.classes.begin(), s.classes.end(), [&](const auto& c) { return c.first >= align; });
    if (it == s.classes.end() || it->first != align) it = s.classes.emplace(it, align, FreeList{});
    return {it->second, align.value()};
}

const FreeList* find_pool(const PoolState& s, Alignment align) {
    if (align.value() <= DEFAULT_ALIGN) return &s.default_list;
    for (const auto& c : s.classes)
        if (c.first == align) return &c.second;
    return nullptr;
}

#if VEK_COUNT_LOANS
std::atomic<std::size_t> g_loans{0};
#endif

}  // namespace
}  // namespace util::buf_pool

#if VEK_COUNT_LOANS
std::size_t util::pool_loans_outstanding() { return util::buf_pool::g_loans.load(std::memory_order_relaxed); }
#endif

using util::buf_pool::PoolState;

void PoolBuf::give_back() noexcept {
    if (pool_ == nullptr) return;
    auto cls = util::buf_pool::get_pool(*pool_, align_);
    try {
        cls.list.push_back(RawAlignedBytes::from_raw_parts(ptr_, cap_, RuntimeAlign(cls.align)));
    } catch (const std::bad_alloc&) {
        // No room to keep it (a buffer often comes back while an allocation failure unwinds):
        // the buffer was freed with the argument instead.
    }
#if VEK_COUNT_LOANS
    --pool_->loans;
    util::buf_pool::g_loans.fetch_sub(1, std::memory_order_relaxed);
#endif
    pool_ = nullptr;
    cap_ = 0;
}

namespace {

// Drops a pool's state; lending from a dead pool would leave its loans dangling.
void destroy_state(std::unique_ptr<PoolState>& state) noexcept {
#if VEK_COUNT_LOANS
    if (state && state->loans != 0) {
        std::fprintf(stderr, "BufferPool destroyed while %zu buffer(s) are on loan\n", state->loans);
        std::abort();
    }
#endif
    state.reset();
}

}  // namespace

BufferPool::BufferPool() noexcept = default;
BufferPool::BufferPool(BufferPool&&) noexcept = default;

BufferPool& BufferPool::operator=(BufferPool&& o) noexcept {
    if (this != &o) {
        destroy_state(state_);
        state_ = std::move(o.state_);
    }
    return *this;
}

BufferPool::~BufferPool() { destroy_state(state_); }

PoolBuf BufferPool::get(std::size_t len, Alignment align) {
    if (!state_) state_ = std::make_unique<PoolState>();
    auto cls = util::buf_pool::get_pool(*state_, align);
    std::byte* ptr;
    std::size_t cap;
    if (!cls.list.empty() && cls.list.back().capacity() >= len) {
        cap = cls.list.back().capacity();
        ptr = cls.list.back().release();
        cls.list.pop_back();
    } else {
        // Stops with "capacity overflow" past 2^63 - alignment, before allocating.
        RawAlignedBytes fresh =
            allocating_for(SCRATCH_ALLOC, [&] { return RawAlignedBytes::allocate(len, RuntimeAlign(cls.align)); });
        // The too-small top goes only once its replacement exists, so a failed allocation
        // leaves the pool as it was.
        if (!cls.list.empty()) cls.list.pop_back();
        cap = len;
        ptr = fresh.release();
    }
#if VEK_COUNT_LOANS
    ++state_->loans;
    util::buf_pool::g_loans.fetch_add(1, std::memory_order_relaxed);
#endif
    return PoolBuf(ptr, cap, Alignment::of(cls.align), state_.get());
}

std::size_t BufferPool::kept(Alignment align) const noexcept {
    if (!state_) return 0;
    const auto* list = util::buf_pool::find_pool(*state_, align);
    return list ? list->size() : 0;
}

std::vector<uint16_t> BufferPool::class_alignments() const {
    std::vector<uint16_t> out;
    if (state_)
        for (const auto& c : state_->classes) out.push_back(c.first.value());
    return out;
}

#if VEK_COUNT_LOANS
std::size_t BufferPool::loans() const noexcept { return state_ ? state_->loans : 0; }
#endif

}  // namespace vek
