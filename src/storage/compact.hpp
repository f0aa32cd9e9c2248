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
#include "error.hpp"
#include "storage/block.hpp"
#include "storage/buf.hpp"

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

}  // namespace vek
