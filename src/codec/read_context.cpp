#include "codec/read_context.hpp"

#include <cstdio>
#include <cstdlib>

namespace vek {

ReadContext::ReadContext() : dctx_(ZSTD_createDCtx()) {
    // Like an exhausted allocation, a context zstd cannot set up is fatal.
    if (!dctx_ || ZSTD_isError(ZSTD_DCtx_loadDictionary(dctx_.get(), nullptr, 0))) {
        std::fputs("vek: failed to create a zstd decompression context\n", stderr);
        std::abort();
    }
}

}  // namespace vek
