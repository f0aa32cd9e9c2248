// Blocks of compact storages decoded during one call (a read into NumPy, a compaction or archive
// write, a reduction), kept so that a block which several pieces of the call overlap is decoded
// once.
//
// A call cuts its request into pieces on a grid anchored at its own array's origin.  Through a
// slice, roll or reshape that grid does not line up with a compact leaf's blocks, so neighbouring
// pieces overlap the same blocks; each piece is its own region read, so the region memo
// (storage/read_memo.hpp) cannot help.  While a BlockCacheScope is open, the multi-block region
// read keeps every block it decodes but reads out only in part, and later reads of the same call
// take it from here.
//
// Invariants:
// - Entries are made and found only inside a scope; closing the outermost scope drops them all and
//   frees their memory.  Nothing is kept between calls: the buffers come from the cache's own pool,
//   not the read context's, which an idle array keeps.
// - Per owner (one compact storage) the kept blocks hold at most the owner's budget: keeping one
//   more evicts the owner's least recently used blocks first, and a block larger than the budget
//   is not kept.  A call thus holds at most the budgets of the compact leaves it reaches.
// - A block is dropped once as many of its elements have been read out as it holds inside the
//   array: a walk of disjoint pieces has no further use for it.
// - Owners are keyed by address.  The call's array holds every storage it reaches until the call
//   ends, and no read makes or frees a storage (archive-backed ones are made when the archive is
//   opened), so an address names one storage, whose blocks never change, for the whole call.
// - A cache that keeps nothing costs a read one test per block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "alignment.hpp"
#include "util/buf_pool.hpp"

namespace vek {

class ReadContext;

class BlockCache {
public:
    static constexpr uint32_t NONE = UINT32_MAX;

    BlockCache() noexcept;
    BlockCache(BlockCache&&) noexcept;
    BlockCache& operator=(BlockCache&&) noexcept;
    ~BlockCache();

    // Inside a scope.
    bool active() const noexcept { return depth_ != 0; }
    // Holds no block now.
    bool empty() const noexcept { return live_ == 0; }

    // The entry of block `index` of `owner`, or NONE.  A find counts as a hit and makes the block
    // the owner's most recently used.
    uint32_t find(const void* owner, uint64_t index);
    // A new entry for block `index` of `owner` (which must not have one), with room for `bytes`
    // bytes at `align`, to decode the block into; the owner's least recently used blocks are
    // evicted while its kept bytes would pass `budget`.  NONE outside a scope or when `bytes` alone
    // passes `budget`.
    uint32_t keep(const void* owner, uint64_t index, uint64_t bytes, Alignment align, uint64_t budget);
    // The block bytes of an entry; valid until the entry is dropped or evicted.
    std::span<std::byte> bytes(uint32_t entry) noexcept;
    // Counts `count` elements read out of the entry's block, which holds `valid` elements inside
    // the array; drops the entry once that many have been.
    void read_out(uint32_t entry, uint64_t count, uint64_t valid) noexcept;
    // Drops an entry at once (its decode failed).
    void drop(uint32_t entry) noexcept;

    // Blocks kept now, and their bytes.
    std::size_t size() const noexcept { return live_; }
    uint64_t held_bytes() const noexcept { return held_; }
    // The most bytes kept at once for any one owner since the outermost scope last opened.
    uint64_t peak_bytes() const noexcept { return peak_; }
    // Reads answered from the cache, and blocks kept, since the context was made (diagnostics).
    uint64_t hits() const noexcept { return hits_; }
    uint64_t kept_count() const noexcept { return kept_; }
    // Buffers of dropped entries held for the next block of the call; none between calls.
    std::size_t spare_buffers() const;

private:
    friend class BlockCacheScope;

    struct Key {
        const void* owner;
        uint64_t index;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Entry {
        Key key;
        PoolBuf buf;
        uint64_t bytes = 0;
        uint64_t read_out = 0;
        uint32_t owner = NONE;             // in owners_
        uint32_t newer = NONE, older = NONE;  // the owner's recency list
    };
    struct Owner {
        const void* key;
        uint64_t held = 0;
        uint32_t newest = NONE, oldest = NONE;
    };

    uint32_t owner_of(const void* owner);
    void unlink(uint32_t entry) noexcept;
    void push_newest(uint32_t entry) noexcept;
    void clear() noexcept;

    // Declared before the entries, whose buffers it lends.
    BufferPool pool_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> free_;  // unused slots of entries_
    std::vector<Owner> owners_;
    std::unordered_map<Key, uint32_t, KeyHash> index_;
    std::size_t live_ = 0;
    uint64_t held_ = 0;
    uint64_t peak_ = 0;
    uint32_t depth_ = 0;
    uint64_t hits_ = 0;
    uint64_t kept_ = 0;
};

// Opens the block cache and the result cache of `ctx` for one call; they close when this object
// dies.  A scope opened inside another changes nothing: the entries live until the outermost one
// closes.
class BlockCacheScope {
public:
    explicit BlockCacheScope(ReadContext& ctx) noexcept;
    BlockCacheScope(const BlockCacheScope&) = delete;
    BlockCacheScope& operator=(const BlockCacheScope&) = delete;
    ~BlockCacheScope();

private:
    ReadContext& ctx_;
};

// How many bytes of decoded blocks one compact storage may keep during a call: two block rows (the
// blocks of two steps along the first dim: pieces cut across that dim share one row, and a piece's
// ragged edges may leave part of another), at most BLOCK_CACHE_READS of its largest read regions
// (`read_max` bytes each), and at least two blocks of `block_bytes`.
inline constexpr uint64_t BLOCK_CACHE_READS = 32;
uint64_t block_cache_budget(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape,
                            uint64_t block_bytes, uint64_t read_max);

}  // namespace vek
