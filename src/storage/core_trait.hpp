// The one interface through which every array source and lazy node is read.
//
// Invariants:
// - A node is complete after construction and never changes: shape, dtype and spec answer the
//   same for its whole life, and the references they return live as long as the node.
// - Reads keep no state in the node; everything lives in the ReadContext and the returned
//   buffers.  So one node may be read from several threads at once, each with its own context.
// - read_data, in this order: validate the ranges where they are interpreted (leaves and
//   range-mapping nodes: count, then each range), check_out_buf, then write into
//   materialize_out_buf's buffer or return a view.  Errors of inputs pass through unchanged, and
//   nothing is written to a destination before the checks pass.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "storage/buf.hpp"
#include "storage/info.hpp"
#include "storage/params.hpp"

namespace vek {

class ReadContext;
// The block-table view of a compact storage; defined with the compact storages.
class CompactBorrowed;
// An owned CompactBorrowed, or null.  The deleter travels with the pointer, so code below the
// compact storages can pass one on and release it without seeing the type.
using CompactBorrowedPtr = std::unique_ptr<CompactBorrowed, void (*)(CompactBorrowed*)>;
inline CompactBorrowedPtr no_compact() noexcept { return CompactBorrowedPtr(nullptr, nullptr); }

class ArrayStorage {
public:
    virtual ~ArrayStorage() = default;

    // The region [start, end) per dim.  `out`, when given, has the array's ndim and receives the
    // region at its own strides; the result then is a mutable slice over the same memory.
    // Without it the result is a view of memory the node holds, an input's buffer passed up, or
    // a buffer from ctx's pool.
    virtual Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx,
                                         StridedBuf* out) const = 0;
    virtual std::span<const uint64_t> shape() const = 0;
    virtual const Dtype& dtype() const = 0;
    virtual ArraySpec spec() const = 0;
    virtual ArrayStorageInfo info() const = 0;
    // The block-table view of a block-compressed storage (and of the handles and views that
    // wrap one); null for every other storage.
    virtual CompactBorrowedPtr as_compact() const { return no_compact(); }

protected:
    ArrayStorage() = default;
    ArrayStorage(const ArrayStorage&) = default;
    ArrayStorage(ArrayStorage&&) = default;
    ArrayStorage& operator=(const ArrayStorage&) = default;
    ArrayStorage& operator=(ArrayStorage&&) = default;
};

}  // namespace vek
