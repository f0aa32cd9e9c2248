/*
 * Keeps region reads in a memo for the life of one scope. ReadScope records the entry count when
 * it opens and pops back to it when it closes, and the outermost scope also sets the root. keeps()
 * works out once per outermost scope the sorted set of nodes that the root reaches by several
 * paths. read_shared checks that set, answers repeats through find(), and otherwise reads without
 * a destination and records the result with keep().
 */
#include "storage/read_memo.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include "codec/read_context.hpp"
#include "storage/buf.hpp"
#include "storage/core_trait.hpp"
#include "storage/info.hpp"
#include "storage/read_shared.hpp"

namespace vek {

// One kept region: the node and ranges it was read for, and the buffer that later views point
// into.
struct ReadMemo::Entry {
    const ArrayStorage* node;
    Ranges ranges;
    StridedBuf buf;
};

ReadMemo::ReadMemo() noexcept = default;
ReadMemo::ReadMemo(ReadMemo&&) noexcept = default;
ReadMemo& ReadMemo::operator=(ReadMemo&&) noexcept = default;
ReadMemo::~ReadMemo() = default;

std::size_t ReadMemo::size() const noexcept { return entries_.size(); }

namespace {

// Regions match only with the same dim count and identical start and end in every dim.
bool same_ranges(std::span<const Range> a, std::span<const Range> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t d = 0; d < a.size(); ++d)
        if (a[d].start != b[d].start || a[d].end != b[d].end) return false;
    return true;
}

}  // namespace

std::vector<const ArrayStorage*> nodes_reached_twice(const ArrayStorage& root) {
    std::unordered_set<const ArrayStorage*> seen, shared;
    std::vector<const ArrayStorage*> todo{&root}, below;
    while (!todo.empty()) {
        const ArrayStorage* node = todo.back();
        todo.pop_back();
        // Example: for t + t the root lists t twice. The first pop expands t, and the second finds
        // it seen and marks t and its whole subtree as shared.
        if (!seen.insert(node).second) {
            // A second path: this node and everything under it are read more than once.
            below.push_back(node);
            while (!below.empty()) {
                const ArrayStorage* m = below.back();
                below.pop_back();
                // An already marked node has had its children queued, so the walk stops there.
                if (!shared.insert(m).second) continue;
                const ArrayStorageInfo info = m->info();
                for (const ArrayStorage* c : info.children()) below.push_back(c);
            }
            continue;
        }
        const ArrayStorageInfo info = node->info();
        for (const ArrayStorage* c : info.children()) todo.push_back(c);
    }
    std::vector<const ArrayStorage*> out(shared.begin(), shared.end());
    // Sorted by pointer so that keeps() can binary-search it.
    std::sort(out.begin(), out.end(), std::less<>());
    return out;
}

bool ReadMemo::keeps(const ArrayStorage* node) {
    if (depth_ == 0) return false;
    // Computed at the first question within the outermost scope, and forgotten when that scope
    // closes.
    if (!shared_known_) {
        shared_ = nodes_reached_twice(*root_);
        shared_known_ = true;
    }
    return std::binary_search(shared_.begin(), shared_.end(), node, std::less<>());
}

const StridedBuf* ReadMemo::find(const ArrayStorage* node, std::span<const Range> ranges) noexcept {
    // Linear scan, matching by node identity and exact ranges.
    for (const Entry& e : entries_)
        if (e.node == node && same_ranges(e.ranges.span(), ranges)) {
            ++hits_;
            return &e.buf;
        }
    return nullptr;
}

const StridedBuf& ReadMemo::keep(const ArrayStorage* node, std::span<const Range> ranges, StridedBuf buf) {
    if (depth_ == 0) [[unlikely]]
        panic_assert("memo.active()");
    entries_.push_back(Entry{node, Ranges::from_range(ranges), std::move(buf)});
    ++kept_;
    return entries_.back().buf;
}

Result<StridedBuf> read_shared(const ArrayStorage& node, std::span<const Range> ranges, ReadContext& ctx,
                               StridedBuf* out, RegionReadRef read) {
    ReadMemo& memo = ctx.memo;
    // Reads with a destination, reads outside a scope and reads of a node reached by one path go
    // straight to the storage's own read.
    if (out != nullptr || !memo.active() || !memo.keeps(&node)) return read(out);
    if (const StridedBuf* kept = memo.find(&node, ranges)) return StridedBuf::view(kept->data(), kept->strides());
    // Read without a destination, so the kept bytes are not the caller's buffer; on error VEK_TRY
    // returns before anything is kept.
    StridedBuf got = VEK_TRY(read(nullptr));
    const StridedBuf& kept = memo.keep(&node, ranges, std::move(got));
    return StridedBuf::view(kept.data(), kept.strides());
}

ReadScope::ReadScope(ReadContext& ctx, const ArrayStorage& root) noexcept
    : memo_(ctx.memo), mark_(ctx.memo.entries_.size()) {
    // Only the outermost scope sets the root and forgets the shared set; nested scopes reuse both.
    if (memo_.depth_++ == 0) {
        memo_.root_ = &root;
        memo_.shared_known_ = false;
    }
}

ReadScope::~ReadScope() {
    // Later entries first, as they were made.
    while (memo_.entries_.size() > mark_) memo_.entries_.pop_back();
    // When the last scope closes, the root and shared set are dropped, so the next outermost scope
    // recomputes them for its own root.
    if (--memo_.depth_ == 0) {
        memo_.root_ = nullptr;
        memo_.shared_known_ = false;
        memo_.shared_.clear();
    }
}

}  // namespace vek
