#include "codec/read_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vek {

ZSTD_DCtx* ReadContext::dctx() {
    if (dctx_ == nullptr) [[unlikely]] {
        zstd_contexts::DCtxLease d = zstd_contexts::borrow_dctx();
        // Clearing the dictionary of a fresh context allocates nothing: failing here is a broken zstd.
        if (ZSTD_isError(ZSTD_DCtx_loadDictionary(d.get(), nullptr, 0))) {
            std::fputs("vek: failed to create a zstd decompression context\n", stderr);
            std::abort();
        }
        dctx_ = std::move(d);
    }
    return dctx_.get();
}

}  // namespace vek
