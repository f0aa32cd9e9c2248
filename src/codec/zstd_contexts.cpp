#include "codec/zstd_contexts.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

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

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "vek: failed to create a zstd %s context\n", what);
    std::abort();
}

}  // namespace

void GiveBackCCtx::operator()(ZSTD_CCtx* c) const noexcept {
    if (c == nullptr) return;
    ThreadCache* tc = cache();
    // One-shot calls leave no stream open, so a full reset cannot fail.
    if (tc == nullptr || ZSTD_isError(ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters)) || !tc->cctx.push(c))
        ZSTD_freeCCtx(c);
}

void GiveBackDCtx::operator()(ZSTD_DCtx* d) const noexcept {
    if (d == nullptr) return;
    ThreadCache* tc = cache();
    if (tc == nullptr || ZSTD_isError(ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters)) || !tc->dctx.push(d))
        ZSTD_freeDCtx(d);
}

CCtxLease borrow_cctx() {
    ThreadCache* tc = cache();
    ZSTD_CCtx* c = tc != nullptr ? tc->cctx.pop() : nullptr;
    if (c == nullptr) c = ZSTD_createCCtx();
    if (c == nullptr) [[unlikely]]
        fatal("compression");
    return CCtxLease(c);
}

DCtxLease borrow_dctx() {
    ThreadCache* tc = cache();
    ZSTD_DCtx* d = tc != nullptr ? tc->dctx.pop() : nullptr;
    if (d == nullptr) d = ZSTD_createDCtx();
    if (d == nullptr) [[unlikely]]
        fatal("decompression");
    return DCtxLease(d);
}

std::size_t cached_cctx_count() noexcept {
    const ThreadCache* tc = cache();
    return tc != nullptr ? tc->cctx.count : 0;
}

std::size_t cached_dctx_count() noexcept {
    const ThreadCache* tc = cache();
    return tc != nullptr ? tc->dctx.count : 0;
}

}  // namespace vek::zstd_contexts
