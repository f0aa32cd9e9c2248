// Reduction results read during one call, kept from their second request on.
//
// A chain that takes a reduction of each step into the next (x = x - mean(x, 0, keepdim=True),
// iterated) reads the reduction once per region of the next step, and each of those reads reads
// the whole previous step again, so time multiplies by the region count at every step.  The
// region memo (storage/read_memo.hpp) lives for one region and cannot help.  While a call has its
// block cache open (BlockCacheScope), a reduction asked for the same region a second time keeps a
// copy of its result for the rest of the call: each reduction is computed about twice per call.
//
// Invariants:
// - Requests are recorded and results kept only while a call is open; the close of its outermost
//   BlockCacheScope drops them all and frees their memory.
// - Kept results hold at most RESULT_CACHE_BYTES together, and at most RESULT_CACHE_KEYS requests
//   are recorded; past either, results are computed as before.
// - Nodes are keyed by address: the call's array holds every node it reaches until the call ends
//   and no read makes or frees one, so an address names one node for the whole call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "alignment.hpp"
#include "dimension.hpp"
#include "util/buf_pool.hpp"

namespace vek {

inline constexpr uint64_t RESULT_CACHE_BYTES = uint64_t{64} << 20;
inline constexpr std::size_t RESULT_CACHE_KEYS = std::size_t{1} << 16;

class ResultCache {
public:
    ResultCache() noexcept;
    ResultCache(ResultCache&&) noexcept;
    ResultCache& operator=(ResultCache&&) noexcept;
    ~ResultCache();

    struct Request {
        std::span<const std::byte> kept;  // the kept row-major bytes, or empty
        bool seen = false;                // the same request came before
    };
    // Looks up `node`'s region `ranges`, recording it when it is new.
    Request request(const void* node, std::span<const Range> ranges);
    // Room for a copy of `bytes` bytes of a result seen before and not kept yet, when it fits the
    // budget; else an empty span.
    std::span<std::byte> keep(const void* node, std::span<const Range> ranges, uint64_t bytes, Alignment align);
    // Requests recorded and results kept now, and their bytes.
    std::size_t requests() const noexcept { return index_.size(); }
    std::size_t kept() const noexcept { return kept_; }
    uint64_t held_bytes() const noexcept { return held_; }
    void clear() noexcept;

private:
    static std::string key_of(const void* node, std::span<const Range> ranges);

    BufferPool pool_;
    // Declared after the pool, whose buffers it holds.  A request seen once has no buffer; a kept
    // result has its copy.
    std::unordered_map<std::string, PoolBuf> index_;
    std::size_t kept_ = 0;
    uint64_t held_ = 0;
};

}  // namespace vek
