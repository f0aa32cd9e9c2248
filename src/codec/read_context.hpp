// The state every read carries: a scratch buffer pool, one zstd decompression context, the
// memo of regions decoded during the current region read (see storage/read_memo.hpp), the blocks
// decoded and the reduction results read twice during the current call (see storage/block_cache.hpp,
// storage/result_cache.hpp) and the caller's cancellation hook
// while a call runs.
// One read at a time, on one thread; buffers drawn from the pool go back before the context dies.
//
// The decompression context is borrowed from the thread's context cache the first time a block
// is decoded, not when the read context is made: most reads of small or NumPy-backed arrays
// decode nothing.  It goes back to the cache when the read context dies or lends it back.
#pragma once

#include <zstd.h>

#include "codec/zstd_contexts.hpp"
#include "error.hpp"
#include "storage/block_cache.hpp"
#include "storage/read_memo.hpp"
#include "storage/result_cache.hpp"
#include "util/buf_pool.hpp"

namespace vek {

// Asked by long calls (compaction, archive writes, piecewise and reduction reads) between
// blocks whether to go on.  An error ends the call, which returns it unchanged after releasing
// what it holds.  The caller supplies it; the core never blocks or waits on it.
class CancelHook {
public:
    virtual Status poll() = 0;

protected:
    ~CancelHook() = default;
};

class ReadContext {
public:
    ReadContext() noexcept = default;
    ReadContext(ReadContext&&) noexcept = default;
    ReadContext& operator=(ReadContext&&) noexcept = default;

    BufferPool pool;
    // Declared after the pool: its kept buffers go back to the pool before the pool dies.
    ReadMemo memo;
    // Open only while a call runs (see BlockCacheScope); its buffers are its own.
    BlockCache blocks;
    // Open with the block cache (see storage/result_cache.hpp); its buffers are its own.
    ResultCache results;
    // Set by the caller for one call, null otherwise; not owned.
    CancelHook* cancel = nullptr;

    Status poll_cancel() { return cancel != nullptr ? cancel->poll() : Status{}; }

    // The context's decompression context, with no dictionary; borrowed on first use.
    ZSTD_DCtx* dctx();
    // Whether a decompression context is held now.
    bool holds_dctx() const noexcept { return dctx_ != nullptr; }
    // Gives the decompression context back to this thread's cache (a later decode borrows one
    // again); for a context kept idle between reads.
    void release_dctx() noexcept { dctx_.reset(); }

private:
    zstd_contexts::DCtxLease dctx_;
};

}  // namespace vek
