/*
 * Keeps copies of reduction results for the rest of an open call, keyed by node address plus the
 * bytes of the requested ranges. read_kept_result drives it: the first request for a region
 * records the key with an empty buffer, and the second calls keep for pool memory that the caller
 * fills with a dense row-major copy. Later requests get a read-only view of that copy. clear drops
 * every key and, once something was kept, replaces the pool so the buffers are freed.
 */
#include "storage/result_cache.hpp"

#include <cstring>

#include "codec/read_context.hpp"
#include "dtype.hpp"
#include "storage/buf.hpp"
#include "storage/read_shared.hpp"
#include "util/row_major.hpp"

namespace vek {

ResultCache::ResultCache() noexcept = default;
ResultCache::ResultCache(ResultCache&&) noexcept = default;
ResultCache& ResultCache::operator=(ResultCache&&) noexcept = default;
ResultCache::~ResultCache() = default;

// The key is the pointer's bytes followed by the Range array's bytes, so a request matches only
// when the node and every range are bytewise equal; with no ranges the key is the pointer alone.
std::string ResultCache::key_of(const void* node, std::span<const Range> ranges) {
    std::string key(sizeof node + ranges.size_bytes(), '\0');
    std::memcpy(key.data(), &node, sizeof node);
    if (!ranges.empty()) std::memcpy(key.data() + sizeof node, ranges.data(), ranges.size_bytes());
    return key;
}

ResultCache::Request ResultCache::request(const void* node, std::span<const Range> ranges) {
    std::string key = key_of(node, ranges);
    // A hit reports seen; its span is empty until keep has given the key a buffer.
    if (const auto it = index_.find(key); it != index_.end()) return {it->second.span(), true};
    // Past RESULT_CACHE_KEYS, new regions are not recorded, so their later requests never count as
    // seen and are never kept.
    if (index_.size() < RESULT_CACHE_KEYS) index_.emplace(std::move(key), PoolBuf());
    return {};
}

std::span<std::byte> ResultCache::keep(const void* node, std::span<const Range> ranges, uint64_t bytes,
                                       Alignment align) {
    const auto it = index_.find(key_of(node, ranges));
    // Refuses unrecorded keys, keys already kept (non-zero capacity), zero sizes and anything past
    // the remaining budget; the test is written as a subtraction because held_ never exceeds
    // RESULT_CACHE_BYTES.
    if (it == index_.end() || it->second.capacity() != 0 || bytes == 0 || bytes > RESULT_CACHE_BYTES - held_)
        return {};
    it->second = pool_.get(static_cast<std::size_t>(bytes), align);
    held_ += bytes;
    ++kept_;
    return it->second.span().first(static_cast<std::size_t>(bytes));
}

void ResultCache::clear() noexcept {
    if (index_.empty()) return;
    index_.clear();  // every buffer back to the pool, which then frees them
    // Replacing the pool frees the buffers that index_.clear returned to it; with nothing kept it
    // holds none.
    if (kept_ != 0) pool_ = BufferPool();
    kept_ = 0;
    held_ = 0;
}

Result<StridedBuf> read_kept_result(const void* node, std::span<const Range> ranges, const Dtype& dtype,
                                    ReadContext& ctx, RegionReadRef read) {
    if (!ctx.blocks.active()) return read(nullptr);
    ResultCache& cache = ctx.results;
    ArrayVec<uint64_t, NDIM_MAX> extents;
    // For example, f32 with range lengths 2 and 3 gives 4 * 2 * 3 = 24 bytes and row-major strides
    // {12, 4}.
    uint64_t bytes = dtype.itemsize();
    for (const Range& r : ranges) {
        extents.push(r.len());
        // Saturates on overflow, so keep refuses such a region rather than sizing it wrong.
        if (__builtin_mul_overflow(bytes, r.len(), &bytes)) bytes = UINT64_MAX;
    }
    const ByteStrides strides = row_major_strides(extents.span(), dtype.itemsize());
    const ResultCache::Request seen = cache.request(node, ranges);
    if (!seen.kept.empty()) return StridedBuf::view(seen.kept.first(static_cast<std::size_t>(bytes)), strides);
    // On the first request the result is computed and not copied.
    if (!seen.seen) return read(nullptr);
    StridedBuf got = VEK_TRY(read(nullptr));
    const std::span<std::byte> room = cache.keep(node, ranges, bytes, dtype.alignment());
    // When the budget refuses, the fresh result goes out as it is.
    if (room.empty()) return got;
    StridedBuf copy = StridedBuf::slice(room, strides);
    // copy_from rewrites the result from its own strides into the dense row-major room.
    copy.copy_from(got.data(), got.strides().span(), extents.span(), dtype);
    return StridedBuf::view(room, strides);
}

}  // namespace vek
