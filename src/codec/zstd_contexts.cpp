#include "codec/zstd_contexts.hpp"

#include <array>
#include <cstddef>

#include "error.hpp"

namespace vek::zstd_contexts {

namespace {

// Enough for a compaction (one encoder) beside the reads of a few arrays at once; a thread that
// holds more at a time frees the surplus when they come back.
constexpr std::size_t MAX_CCTX = 2;
constexpr std::size_t MAX_DCTX = 4;

template <class C, std::size_t N, std::size_t (*FREE)(C*)>
struct Stack {
    std::array<C*, N> items{};
    std::size_t count = 0;

    C* pop() noexcept { return count == 0 ? nullptr : items[--count]; }
    // False when full: the caller frees the context.
    bool push(C* c) noexcept {
        if (count == N) return false;
        items[count++] = c;
        return true;
    }
    void free_all() noexcept {
        while (count != 0) FREE(items[--count]);
    }
};

// Trivially destructible, so it stays readable while and after the cache below is destroyed.
thread_local bool t_cache_gone = false;

struct ThreadCache {
    Stack<ZSTD_CCtx, MAX_CCTX, &ZSTD_freeCCtx> cctx;
    Stack<ZSTD_DCtx, MAX_DCTX, &ZSTD_freeDCtx> dctx;

    ~ThreadCache() {
        t_cache_gone = true;
        cctx.free_all();
        dctx.free_all();
    }
};
thread_local ThreadCache t_cache;

// Null once this thread's cache has been destroyed.
ThreadCache* cache() noexcept { return t_cache_gone ? nullptr : &t_cache; }

// One kind of context: its stack in a thread's cache, and zstd's calls for it.
template <class C>
struct Kind;
template <>
struct Kind<ZSTD_CCtx> {
    static auto& stack(ThreadCache& tc) { return tc.cctx; }
    static ZSTD_CCtx* create() { return ZSTD_createCCtx(); }
    static std::size_t reset(ZSTD_CCtx* c) { return ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters); }
    static void destroy(ZSTD_CCtx* c) { ZSTD_freeCCtx(c); }
    static constexpr const char* WHAT = "a zstd compression context";
};
template <>
struct Kind<ZSTD_DCtx> {
    static auto& stack(ThreadCache& tc) { return tc.dctx; }
    static ZSTD_DCtx* create() { return ZSTD_createDCtx(); }
    static std::size_t reset(ZSTD_DCtx* d) { return ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters); }
    static void destroy(ZSTD_DCtx* d) { ZSTD_freeDCtx(d); }
    static constexpr const char* WHAT = "a zstd decompression context";
};

template <class C>
C* take() {
    ThreadCache* tc = cache();
    C* c = tc != nullptr ? Kind<C>::stack(*tc).pop() : nullptr;
    if (c == nullptr) c = Kind<C>::create();
    // zstd fails to create one only when memory runs out, without saying how much it asked for.
    if (c == nullptr) [[unlikely]]
        alloc_failure(AllocFailure::SIZE_UNKNOWN, Kind<C>::WHAT);
    return c;
}

template <class C>
void give_back(C* c) noexcept {
    if (c == nullptr) return;
    ThreadCache* tc = cache();
    // One-shot calls leave no stream open, so a full reset cannot fail.
    if (tc == nullptr || ZSTD_isError(Kind<C>::reset(c)) || !Kind<C>::stack(*tc).push(c)) Kind<C>::destroy(c);
}

}  // namespace

void GiveBackCCtx::operator()(ZSTD_CCtx* c) const noexcept { give_back(c); }
void GiveBackDCtx::operator()(ZSTD_DCtx* d) const noexcept { give_back(d); }

CCtxLease borrow_cctx() { return CCtxLease(take<ZSTD_CCtx>()); }
DCtxLease borrow_dctx() { return DCtxLease(take<ZSTD_DCtx>()); }

std::size_t cached_cctx_count() noexcept {
    const ThreadCache* tc = cache();
    return tc != nullptr ? tc->cctx.count : 0;
}

std::size_t cached_dctx_count() noexcept {
    const ThreadCache* tc = cache();
    return tc != nullptr ? tc->dctx.count : 0;
}

}  // namespace vek::zstd_contexts
