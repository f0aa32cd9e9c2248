// Compact storages: an array kept as a block table of equal n-d blocks, read region by region.
//
// Block grid: shape s, block shape b (1 <= b_i <= max(s_i, 1)); g_i = ceil(s_i / b_i) blocks per
// dim, named by their row-major index (last dim fastest).  A block holds B = prod b_i elements
// in C order of the full block shape; edge blocks are padded and the padding is never read out.
//
// Invariants (checked when a storage is made): the table's element type is the dtype; the spec's
// block shape has one length per dim; block_size = B (fits 32 bits); nitems = prod(g_i * b_i);
// the table has an entry for every block.  A storage never changes after construction, so any
// number of reads may run at once, each with its own ReadContext.
#pragma once

#include <cstdint>
#include <span>

#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "storage/block.hpp"
#include "storage/buf.hpp"
#include "storage/core_trait.hpp"
#include "storage/info.hpp"
#include "storage/params.hpp"
#include "storage/read_shared.hpp"

namespace vek {

// The region read of a compact storage, given where its blocks come from:
//   1. the range count, then each range (InvalidIndex), then check_out_buf (InvalidArgument),
//      then whether `out`'s window holds the region under its strides (InvalidBufferSize), all
//      before a buffer is taken;
//   2. the destination: `out`'s window, or a pooled buffer laid out in `dim_order`;
//   3. an empty region returns at once; a region that is exactly one whole block read into a
//      C-ordered destination decodes that block straight into it; everything else is
//      read_data_slow, with the block index when the region lies in one block.
// On a block error a pooled destination goes back to the pool and `out` keeps what was written.
Result<StridedBuf> read_compact_region(const BlockGridRead& grid, std::span<const uint8_t> dim_order,
                                       std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out);

VEK_COLD Error out_buf_too_small_fail(std::size_t window_len, std::span<const uint64_t> extents,
                                      std::span<const int64_t> strides);

// A compact storage's table lent to an archive writer, with copies of its spec and shape.  It
// borrows the storage and must not outlive it.
class CompactBorrowed {
public:
    CompactBorrowed(BlockTableBorrowed table, ArraySpecOwned spec, DimDyn shape)
        : table(std::move(table)), spec(std::move(spec)), shape(shape) {}

    const BlockShape& block_shape() const { return spec.dynamic.block_shape; }

    BlockTableBorrowed table;
    ArraySpecOwned spec;
    DimDyn shape;
};

// Checks that `table` is the block table of an array of `shape` cut by `block_shape`:
// block_size = the block size (which must fit 32 bits), nitems = the padded item count, one
// entry per two blocks.  InvalidArgument otherwise.
Status check_table_matches(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape,
                           uint32_t block_size, uint64_t nitems, std::size_t entries);

// The block-compressed storage over a table of kind K (block_data::Owned or block_data::Mmap).
template <class K>
class ArrayBlockTableStorageBase final : public ArrayStorage {
public:
    // Resolves the spec from `params` for this shape and the table's dtype (flag byte COMPACT,
    // per-element cost 8), then checks that the table fits the shape and the spec's block shape.
    // The caller passes params whose block shape is the table's.  Errors of into_spec unchanged.
    static Result<ArrayBlockTableStorageBase> create(BlockTable<K> table, DimDyn shape, const ArrayParams& params) {
        ArraySpecOwned spec = VEK_TRY(params.into_spec(shape.span(), table.element_type(), ArraySpec::COMPACT));
        spec.dynamic.cost = 8.0f;
        VEK_TRY(check_table_matches(shape.span(), spec.dynamic.block_shape.span(), table.block_size(), table.nitems(),
                                    table.locations().size()));
        return ArrayBlockTableStorageBase(std::move(table), std::move(spec), shape);
    }

    ArrayBlockTableStorageBase(ArrayBlockTableStorageBase&&) noexcept = default;
    ArrayBlockTableStorageBase& operator=(ArrayBlockTableStorageBase&&) noexcept = default;

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        auto reader = [this, &ctx](uint64_t index, std::span<std::byte> block, BlockTarget) {
            return table_.read_block(index, block, ctx);
        };
        const Dtype& dtype = table_.element_type();
        const std::span<const uint32_t> block_shape = spec_.dynamic.block_shape.span();
        // Blocks that several reads of one call overlap are decoded once (see storage/block_cache.hpp).
        const uint64_t budget =
            ctx.blocks.active() ? block_cache_budget(shape_.span(), block_shape,
                                                     uint64_t{table_.block_size()} * dtype.itemsize(),
                                                     spec_.shared->read_size.max)
                                : 0;
        const BlockGridRead grid{shape_.span(), block_shape, dtype.itemsize(), dtype.alignment(), reader, this, budget};
        // A storage reached twice by one read decodes each region once (see storage/read_shared.hpp).
        auto decode = [&](StridedBuf* o) {
            return read_compact_region(grid, spec_.dynamic.read_layout_order.span(), ranges, ctx, o);
        };
        return read_shared(*this, ranges, ctx, out, decode);
    }
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return table_.element_type(); }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Compact"); }
    CompactBorrowedPtr as_compact() const override {
        return CompactBorrowedPtr(new CompactBorrowed(table_.as_ref(), spec_, shape_),
                                  [](CompactBorrowed* p) { delete p; });
    }

    const BlockTable<K>& table() const { return table_; }
    const BlockShape& block_shape() const { return spec_.dynamic.block_shape; }

private:
    ArrayBlockTableStorageBase(BlockTable<K> table, ArraySpecOwned spec, DimDyn shape)
        : table_(std::move(table)), spec_(std::move(spec)), shape_(shape) {}

    BlockTable<K> table_;
    ArraySpecOwned spec_;
    DimDyn shape_;
};

using Compact = ArrayBlockTableStorageBase<block_data::Owned>;
using CompactMmap = ArrayBlockTableStorageBase<block_data::Mmap>;

}  // namespace vek
