/*
 * Keeps decoded blocks for the length of one scope, keyed by owner address and block index in
 * index_, which maps each key to a slot of entries_. Each owner in owners_ has its own doubly
 * linked recency list, threaded through the slots' newer/older indices. keep evicts that owner's
 * oldest blocks until the new one fits its budget, takes a buffer from pool_, fills a free or new
 * slot and links it as newest. find moves a hit to the newest end, and read_out or drop unlinks a
 * slot and recycles it through free_. BlockCacheScope counts nesting in depth_, and only the
 * outermost close runs clear().
 */
#include "storage/block_cache.hpp"

#include <algorithm>
#include <utility>

#include "codec/read_context.hpp"
#include "error.hpp"
#include "util/saturating.hpp"

namespace vek {

BlockCache::BlockCache() noexcept = default;
BlockCache::BlockCache(BlockCache&&) noexcept = default;
BlockCache& BlockCache::operator=(BlockCache&&) noexcept = default;
BlockCache::~BlockCache() = default;

std::size_t BlockCache::KeyHash::operator()(const Key& k) const noexcept {
    // Mixes the owner address with the multiplied block index, then folds the high bits down and
    // multiplies again, so keys of one owner with neighbouring indices spread over the buckets.
    uint64_t h = reinterpret_cast<std::uintptr_t>(k.owner) ^ (k.index * 0x9E3779B97F4A7C15ull);
    h ^= h >> 29;
    return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull);
}

uint32_t BlockCache::find(const void* owner, uint64_t index) {
    // Outside a scope and between evictions the map is empty, so this test returns before any
    // hashing is done.
    if (live_ == 0) return NONE;
    const auto it = index_.find(Key{owner, index});
    if (it == index_.end()) return NONE;
    ++hits_;
    // Unlinking and then pushing moves the entry to the newest end of its owner's list. The oldest
    // end is what keep evicts first.
    unlink(it->second);
    push_newest(it->second);
    return it->second;
}

// Linear search over the owners seen in this scope. Positions are stable until clear, because
// owners are never removed mid-scope, so the index stored in each Entry stays valid.
uint32_t BlockCache::owner_of(const void* owner) {
    for (std::size_t i = 0; i < owners_.size(); ++i)
        if (owners_[i].key == owner) return static_cast<uint32_t>(i);
    owners_.push_back(Owner{owner});
    return static_cast<uint32_t>(owners_.size() - 1);
}

uint32_t BlockCache::keep(const void* owner, uint64_t index, uint64_t bytes, Alignment align, uint64_t budget) {
    // A block larger than the budget could not fit even after evicting every other block of the
    // owner, so it is refused before anything is evicted.
    if (depth_ == 0 || bytes > budget) return NONE;
    // Example with budget 120, the owner holding blocks of 40 (oldest) and 60, and keep asked for
    // 50: 150 > 120 drops the 40, then 110 <= 120 stops the loop.
    const uint32_t o = owner_of(owner);
    while (owners_[o].held + bytes > budget) drop(owners_[o].oldest);  // held > 0, so there is one

    uint32_t e;
    // A freed slot is reused before entries_ grows. Its newer/older links were reset to NONE by
    // unlink during drop.
    if (!free_.empty()) {
        e = free_.back();
        free_.pop_back();
    } else {
        // NONE marks "no entry" in every link and return value, so a slot index must stay below
        // it.
        if (entries_.size() >= NONE) [[unlikely]]
            panic_assert("block cache entries < u32::MAX");
        e = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back();
    }
    // The buffer first: should it fail, nothing has changed but the evictions.
    PoolBuf buf = pool_.get(static_cast<std::size_t>(bytes), align);
    // The map insert comes after the buffer is taken. On a duplicate key the slot goes back to
    // free_ before the stop.
    const auto [it, inserted] = index_.emplace(Key{owner, index}, e);
    if (!inserted) [[unlikely]] {
        free_.push_back(e);
        panic_assert("the block is not kept yet");
    }
    Entry& en = entries_[e];
    en.key = Key{owner, index};
    en.buf = std::move(buf);
    en.bytes = bytes;
    en.read_out = 0;
    en.owner = o;
    push_newest(e);
    owners_[o].held += bytes;
    held_ += bytes;
    ++live_;
    ++kept_;
    // The peak is tracked per owner, not over held_, and is reset only when the outermost scope
    // opens.
    peak_ = std::max(peak_, owners_[o].held);
    return e;
}

std::size_t BlockCache::spare_buffers() const {
    // Sums the buffers the pool keeps at alignment 128 and at each class alignment the pool
    // reports.
    std::size_t n = pool_.kept(Alignment::of(128));
    for (const uint16_t a : pool_.class_alignments()) n += pool_.kept(Alignment::of(a));
    return n;
}

std::span<std::byte> BlockCache::bytes(uint32_t entry) noexcept {
    Entry& en = entries_[entry];
    return {en.buf.data(), static_cast<std::size_t>(en.bytes)};
}

void BlockCache::read_out(uint32_t entry, uint64_t count, uint64_t valid) noexcept {
    Entry& en = entries_[entry];
    // Counts add up across calls. For example, with valid 64, reading 40 and then 24 drops the
    // block on the second call.
    en.read_out += count;
    if (en.read_out >= valid) drop(entry);
}

void BlockCache::drop(uint32_t entry) noexcept {
    Entry& en = entries_[entry];
    // Unlinking must come before en.owner is reset below, because it finds the owner's list
    // through that field.
    unlink(entry);
    index_.erase(en.key);
    owners_[en.owner].held -= en.bytes;
    held_ -= en.bytes;
    --live_;
    en.buf = PoolBuf();  // back to the pool now: the next block kept takes it again
    en.owner = NONE;
    free_.push_back(entry);
}

void BlockCache::unlink(uint32_t entry) noexcept {
    Entry& en = entries_[entry];
    Owner& o = owners_[en.owner];
    // A slot with no newer neighbour is the owner's newest, so the head moves to its older one.
    // The same holds at the oldest end.
    if (en.newer != NONE) entries_[en.newer].older = en.older;
    else o.newest = en.older;
    if (en.older != NONE) entries_[en.older].newer = en.newer;
    else o.oldest = en.newer;
    en.newer = en.older = NONE;
}

void BlockCache::push_newest(uint32_t entry) noexcept {
    Entry& en = entries_[entry];
    Owner& o = owners_[en.owner];
    // The slot becomes the head. An owner whose list was empty also gets it as its oldest.
    en.older = o.newest;
    en.newer = NONE;
    if (o.newest != NONE) entries_[o.newest].newer = entry;
    o.newest = entry;
    if (o.oldest == NONE) o.oldest = entry;
}

void BlockCache::clear() noexcept {
    // Entries are cleared before pool_ is replaced, so their buffers return to the old pool and
    // are freed with it. hits_ and kept_ survive the clear.
    index_.clear();
    entries_.clear();  // every buffer back to the pool, which then frees them
    pool_ = BufferPool();
    free_.clear();
    owners_.clear();
    live_ = 0;
    held_ = 0;
}

BlockCacheScope::BlockCacheScope(ReadContext& ctx) noexcept : ctx_(ctx) {
    // The post-increment reads the old depth, so only the outermost open resets the per-call peak.
    if (ctx_.blocks.depth_++ == 0) ctx_.blocks.peak_ = 0;
}

BlockCacheScope::~BlockCacheScope() {
    // Only the close that brings depth back to 0 empties the block and result caches. Inner scopes
    // change nothing.
    if (--ctx_.blocks.depth_ == 0) {
        ctx_.blocks.clear();
        ctx_.results.clear();
    }
}

uint64_t block_cache_budget(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape,
                            uint64_t block_bytes, uint64_t read_max) {
    // Dim 0 is skipped: one row is a single block along it, times the ceiling of blocks along each
    // later dim. A block extent of 0 counts as 1.
    uint64_t row = block_bytes;
    for (std::size_t d = 1; d < shape.size() && d < block_shape.size(); ++d) {
        const uint64_t s = shape[d], b = std::max<uint64_t>(block_shape[d], 1);
        row = sat_mul(row, s / b + (s % b != 0));
    }
    // Example: shape {100,50,30}, blocks {10,16,8}, 1000 bytes a block, read_max 500. The row is
    // 1000*4*4 = 16000, so min(32000, 500*32 = 16000) = 16000, and max(2000, 16000) gives 16000.
    return std::max(sat_mul(block_bytes, 2), std::min(sat_mul(row, 2), sat_mul(read_max, BLOCK_CACHE_READS)));
}

}  // namespace vek
