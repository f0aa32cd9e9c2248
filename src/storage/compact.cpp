/*
 * Checks that a block table agrees with an array's shape and block shape, and reads a rectangular
 * region of a block-gridded array into a destination. check_table_matches derives the block size,
 * padded item count and entry count from the shapes and compares each with the table's, turning
 * the first mismatch into an InvalidArgument error built by a cold helper. read_compact_region
 * validates ranges and any caller buffer before it takes a destination. It then decodes a region
 * that is exactly one aligned whole block straight into a row-major destination, or copies that
 * block from the context's block cache. Every other region goes to read_data_slow_dispatch.
 */
#include "storage/compact.hpp"

#include <cstring>
#include <optional>

#include <fmt/ranges.h>

#include "util/row_major.hpp"

namespace vek {

// Kept outside the anonymous namespace and declared in the header, so other region readers can
// report the same InvalidBufferSize message with the window length, extents and byte strides.
Error out_buf_too_small_fail(std::size_t window_len, std::span<const uint64_t> extents,
                             std::span<const int64_t> strides) {
    return Error(ErrorKind::InvalidBufferSize,
                 fmt::format("out buffer of {} bytes does not hold a region of shape [{}] with byte strides [{}]",
                             window_len, fmt::join(extents, ", "), fmt::join(strides, ", ")));
}

namespace {

// A null `expected` means block_size_of produced no size for this block shape, which is reported
// as too many items; otherwise both sizes are printed.
VEK_COLD Error block_size_mismatch_fail(uint32_t got, std::optional<uint32_t> expected,
                                        std::span<const uint32_t> block_shape) {
    if (!expected)
        return Error(ErrorKind::InvalidArgument, fmt::format("block shape [{}] has too many items for a block",
                                                             fmt::join(block_shape, ", ")));
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("array blocks have block size {} that does not match expected {} from block shape [{}]",
                             got, *expected, fmt::join(block_shape, ", ")));
}

// As above: a null `expected` means padded_items_of produced no count for the shape and block
// shape together.
VEK_COLD Error nitems_mismatch_fail(uint64_t got, std::optional<uint64_t> expected, std::span<const uint64_t> shape,
                                    std::span<const uint32_t> block_shape) {
    if (!expected)
        return Error(ErrorKind::InvalidArgument,
                     fmt::format("array shape [{}] with block shape [{}] has too many items", fmt::join(shape, ", "),
                                 fmt::join(block_shape, ", ")));
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("array blocks nitems {} does not match shape product {}", got, *expected));
}

VEK_COLD Error entries_mismatch_fail(std::size_t got, uint64_t expected, uint64_t nblocks) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("block locations length {} does not match expected {} for {} blocks", got, expected,
                             nblocks));
}

}  // namespace

Status check_table_matches(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape,
                           uint32_t block_size, uint64_t nitems, std::size_t entries) {
    VEK_ASSERT(shape.size() == block_shape.size());
    // An optional compared with a plain value is unequal whenever it is empty, so a block shape
    // whose size could not be computed always lands in the mismatch branch.
    const std::optional<uint32_t> b = block_size_of(block_shape);
    if (b != block_size) [[unlikely]]
        return std::unexpected(block_size_mismatch_fail(block_size, b, block_shape));
    // For shape [5, 3] cut by block [2, 2] the grid is 3 by 2 blocks of 4 items, so the table must
    // hold 24 items, padding included.
    const std::optional<uint64_t> p = padded_items_of(shape, block_shape);
    if (p != nitems) [[unlikely]]
        return std::unexpected(nitems_mismatch_fail(nitems, p, shape, block_shape));
    const uint64_t nblocks = nitems / block_size;  // block_size >= 1: tables never hold 0
    // nitems equals the padded count, a multiple of block_size, so the division above is exact.
    if (entries != block_entries(nblocks)) [[unlikely]]
        return std::unexpected(entries_mismatch_fail(entries, block_entries(nblocks), nblocks));
    return {};
}

Result<StridedBuf> read_compact_region(const BlockGridRead& grid, std::span<const uint8_t> dim_order,
                                       std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) {
    const std::span<const uint64_t> shape = grid.shape;
    const std::size_t n = shape.size();
    // Ranges are checked first, then the out buffer, then the fit, so a failing read never touches
    // or takes a buffer.
    VEK_TRY(check_get_range(shape, ranges));
    VEK_TRY(check_out_buf(out, n));
    const DimDyn extents = ranges_extent(ranges);
    // Only a caller's window can be too small; a pooled destination is sized from the extents.
    if (out != nullptr) {
        const std::span<std::byte> window = out->data_mut();
        const bool fits =
            region_fits(window.size(), extents.span(), out->strides().span(), grid.itemsize, ReachOverflow::DoesNotFit);
        if (!fits) [[unlikely]]
            return std::unexpected(out_buf_too_small_fail(window.size(), extents.span(), out->strides().span()));
    }
    // The grid is built from a storage whose block shape was checked at construction, so a length
    // mismatch here panics instead of returning an error.
    if (grid.block_shape.size() != n) [[unlikely]]
        panic_assert("block_shape.len() == shape.len()");

    StridedBuf dst = materialize_out_buf(out, ctx, extents.span(), grid.itemsize, grid.alignment, dim_order);
    uint64_t count = 1;
    for (uint64_t e : extents) count *= e;  // the destination holds them all, so no overflow
    // An empty region reads no block and returns the destination as it was made.
    if (count == 0) return dst;

    // Exactly one whole block into a C-ordered destination decodes in place.
    const bool contiguous = is_row_major(dst.strides().span(), extents.span(), grid.itemsize);
    bool one_block = true;
    bool aligned = true;
    uint64_t index = 0;
    // For each dim this finds the block holding the range start, whether the range ends in that
    // same block, and whether both ends sit on block boundaries. It also folds the block
    // coordinates into a row-major block index. For example, with shape [10, 10], block [4, 4] (a
    // 3 by 3 grid) and ranges [4, 8) x [8, 10), the first blocks are 1 and 2 and the index is 1*3
    // + 2 = 5. The region lies in one block, but 10 is not a multiple of 4, so it is not aligned.
    for (std::size_t d = 0; d < n; ++d) {
        const uint64_t b = grid.block_shape[d];
        const uint64_t first = ranges[d].start / b;  // b >= 1: grid_len below stops on 0 first
        const uint64_t blocks = grid_len(shape[d], b);
        // The last block touched is ceil(end / b) - 1; it must equal the first block.
        one_block &= grid_len(ranges[d].end, b) == first + 1;
        aligned &= ranges[d].start % b == 0 && ranges[d].end % b == 0;
        // Horner form, index = index * blocks + first, so the last dim varies fastest.
        if (__builtin_mul_overflow(index, blocks, &index) || __builtin_add_overflow(index, first, &index))
            [[unlikely]]
            panic_assert("block index <= u64::MAX");
    }

    // Only when all three hold does the region equal one full block of B items in C order, which
    // matches a row-major destination byte for byte.
    if (one_block && aligned && contiguous) {
        const std::span<std::byte> window = dst.data_mut();
        const uint64_t bytes = count * grid.itemsize;
        // The window already holds the whole region, so bytes cannot exceed it; the check guards
        // the first() slice below.
        if (bytes > window.size()) [[unlikely]]
            panic_assert("block bytes <= destination window");
        const std::span<std::byte> into = window.first(static_cast<std::size_t>(bytes));
        // An earlier read of the call may have kept it (see storage/block_cache.hpp).
        if (grid.cache_owner != nullptr && ctx.blocks.active()) {
            if (const uint32_t e = ctx.blocks.find(grid.cache_owner, index); e != BlockCache::NONE) {
                std::memcpy(into.data(), ctx.blocks.bytes(e).data(), into.size());
                ctx.blocks.read_out(e, count, count);
                return dst;
            }
        }
        VEK_TRY(grid.read_block(index, into, BlockTarget::Destination));
        return dst;
    }
    // The block index is passed on only when the region lies in one block; otherwise the slow path
    // gets no index.
    VEK_TRY(read_data_slow_dispatch(grid, ranges, dst, ctx, one_block ? std::optional<uint64_t>(index) : std::nullopt));
    return dst;
}

}  // namespace vek
