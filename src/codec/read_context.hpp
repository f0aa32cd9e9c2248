// The state every read carries: a scratch buffer pool and one zstd decompression context.
// One read at a time, on one thread; buffers drawn from the pool go back before the context dies.
#pragma once

#include <memory>

#include <zstd.h>

#include "util/buf_pool.hpp"

namespace vek {

class ReadContext {
public:
    ReadContext();
    ReadContext(ReadContext&&) noexcept = default;
    ReadContext& operator=(ReadContext&&) noexcept = default;

    BufferPool pool;

    ZSTD_DCtx* dctx() { return dctx_.get(); }

private:
    struct FreeDCtx {
        void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
    };
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx_;
};

}  // namespace vek
