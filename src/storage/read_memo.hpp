// Regions decoded or computed during one region read, kept so that a compact storage reached
// several times by one expression (a*a + b*b - 2*a*b) is decoded once per region, and a node with
// inputs reached several times (t + t) is computed once per region (see ArrayStorageAny).
//
// A ReadScope spans the read of one region of a root node, from the request until its result has
// been used.  While a scope is open, a compact storage (or a node with inputs, read through its
// handle) that the root reaches by more than one path keeps what it reads without a destination,
// and every later read of the same storage and region without a destination in the scope gets a
// read-only view of those bytes (a read into a destination reads as it always does).
//
// Invariants:
// - Entries are made and found only inside a scope; closing a scope releases the entries made in
//   it, and closing the outermost one empties the memo.  Nothing is kept between reads.
// - A view handed out stays valid while the scope that made its entry is open; nested scopes
//   release only their own entries, so a consumer in an outer scope never loses its bytes.
// - Storages never change and the root keeps every node alive, so an entry stays right for its
//   node and region for the whole scope.
// - Which nodes the root reaches more than once is worked out only when a node first asks (a
//   compact storage, or a handle reading a node with inputs), so a read of one leaf pays nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dimension.hpp"

namespace vek {

class ArrayStorage;
class ReadContext;
class StridedBuf;

class ReadMemo {
public:
    // Out of line: the entries hold read results, which this header leaves incomplete so that
    // every user of a read context need not see them.
    ReadMemo() noexcept;
    ReadMemo(ReadMemo&&) noexcept;
    ReadMemo& operator=(ReadMemo&&) noexcept;
    ~ReadMemo();

    // Inside a scope.
    bool active() const noexcept { return depth_ != 0; }
    // Whether `node` keeps its regions in this scope: the scope's root reaches it by more than one
    // path.  False outside a scope.
    bool keeps(const ArrayStorage* node);
    // The region kept for `node` and `ranges`, or null; a find counts as a hit.
    const StridedBuf* find(const ArrayStorage* node, std::span<const Range> ranges) noexcept;
    // Keeps `buf` (which must own its bytes or borrow memory that outlives the scope) as the
    // region of `node` and `ranges` until the innermost open scope closes.  Stops outside a scope.
    const StridedBuf& keep(const ArrayStorage* node, std::span<const Range> ranges, StridedBuf buf);
    // Entries kept now.
    std::size_t size() const noexcept;
    // Reads answered from the memo, and regions it kept, since the context was made (diagnostics).
    uint64_t hits() const noexcept { return hits_; }
    uint64_t kept_count() const noexcept { return kept_; }

private:
    friend class ReadScope;

    struct Entry;

    std::vector<Entry> entries_;
    std::vector<const ArrayStorage*> shared_;  // sorted; valid once shared_known_
    const ArrayStorage* root_ = nullptr;
    bool shared_known_ = false;
    uint32_t depth_ = 0;
    uint64_t hits_ = 0;
    uint64_t kept_ = 0;
};

// Opens a read scope on `ctx` for reads of `root`; the scope closes when this object dies.  A scope
// opened inside another keeps the outer root and only bounds the life of its own entries (a
// reduction opens one per input tile, so its kept tiles do not pile up).
class ReadScope {
public:
    ReadScope(ReadContext& ctx, const ArrayStorage& root) noexcept;
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    ~ReadScope();

private:
    ReadMemo& memo_;
    std::size_t mark_;
};

// The nodes that `root` reaches by more than one path (through its info() children), with every
// node below them, sorted.  Visits each node at most twice, so shared subtrees cost no more than
// their size.
std::vector<const ArrayStorage*> nodes_reached_twice(const ArrayStorage& root);

}  // namespace vek
