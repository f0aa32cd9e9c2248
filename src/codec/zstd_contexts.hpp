// zstd contexts lent by a small per-thread cache.
//
// Making a zstd context costs tens of microseconds (a large allocation whose pages the first
// frame then faults in), more than reading a small region or compressing a small array.  So an
// encoder or a read context borrows one from the cache of the thread it runs on and gives it back
// when done, to the cache of the thread it is on then.
//
// Invariants:
// - A lent context carries no state of an earlier borrower: parameters and dictionary are reset
//   when it comes back, so the borrower configures it as it would a fresh one.  Frames made or
//   read with a reused context are byte for byte those of a fresh one.
// - A context is held by one borrower at a time; the cache keeps a few per thread and frees the
//   rest.  A thread's cache is freed when the thread ends; a context given back after that (by
//   an object destroyed late in the thread's exit) is freed at once.
// - A context zstd cannot make (memory ran out) throws AllocFailure, as any refused allocation.
#pragma once

#include <memory>

#include <zstd.h>

namespace vek::zstd_contexts {

struct GiveBackCCtx {
    void operator()(ZSTD_CCtx* c) const noexcept;
};
struct GiveBackDCtx {
    void operator()(ZSTD_DCtx* d) const noexcept;
};

// A borrowed context: goes back to the cache of the thread that drops it.
using CCtxLease = std::unique_ptr<ZSTD_CCtx, GiveBackCCtx>;
using DCtxLease = std::unique_ptr<ZSTD_DCtx, GiveBackDCtx>;

// A compression context with default parameters and no dictionary.
CCtxLease borrow_cctx();
// A decompression context with default parameters and no dictionary.
DCtxLease borrow_dctx();

// Contexts this thread's cache holds now (for tests).
std::size_t cached_cctx_count() noexcept;
std::size_t cached_dctx_count() noexcept;

}  // namespace vek::zstd_contexts
