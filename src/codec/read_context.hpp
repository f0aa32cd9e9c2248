// The state every read carries: a scratch buffer pool and one zstd decompression context, and
// the caller's cancellation hook while a call runs.
// One read at a time, on one thread; buffers drawn from the pool go back before the context dies.
#pragma once

#include <memory>

#include <zstd.h>

#include "error.hpp"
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
    ReadContext();
    ReadContext(ReadContext&&) noexcept = default;
    ReadContext& operator=(ReadContext&&) noexcept = default;

    BufferPool pool;
    // Set by the caller for one call, null otherwise; not owned.
    CancelHook* cancel = nullptr;

    Status poll_cancel() { return cancel != nullptr ? cancel->poll() : Status{}; }

    ZSTD_DCtx* dctx() { return dctx_.get(); }

private:
    struct FreeDCtx {
        void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
    };
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx_;
};

}  // namespace vek
