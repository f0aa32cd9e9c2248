#include "storage/block.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/iter/block.hpp"
#include "util/iter/nd.hpp"
#include "util/iter/strides.hpp"
#include "util/nd_copy.hpp"
#include "util/row_major.hpp"

namespace vek {

// ---- block grid ----

uint64_t grid_len(uint64_t len, uint64_t block_len) {
    if (block_len == 0) [[unlikely]]
        panic("attempt to divide by zero");
    return len / block_len + (len % block_len != 0);
}

std::optional<uint32_t> block_size_of(std::span<const uint32_t> block_shape) {
    uint32_t n = 1;
    for (uint32_t b : block_shape)
        if (__builtin_mul_overflow(n, b, &n)) return std::nullopt;
    return n;
}

std::optional<uint64_t> padded_items_of(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape) {
    VEK_ASSERT(shape.size() == block_shape.size());
    uint64_t n = 1;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        uint64_t padded;
        if (__builtin_mul_overflow(grid_len(shape[d], block_shape[d]), uint64_t{block_shape[d]}, &padded) ||
            __builtin_mul_overflow(n, padded, &n))
            return std::nullopt;
    }
    return n;
}

std::optional<uint64_t> block_count_of(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape) {
    VEK_ASSERT(shape.size() == block_shape.size());
    uint64_t n = 1;
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (__builtin_mul_overflow(n, grid_len(shape[d], block_shape[d]), &n)) return std::nullopt;
    return n;
}

// ---- mapped sections ----

Error section_size_fail() {
    return Error(ErrorKind::InvalidArchive, "section size is not a multiple of item size");
}

Error section_outside_map_fail(uint64_t offset, uint64_t len, std::size_t map_len) {
    return Error(ErrorKind::InvalidArchive,
                 fmt::format("section at offset {} of {} bytes lies outside the mapped file of {} bytes", offset, len,
                             map_len));
}

Error section_alignment_fail() {
    return Error(ErrorKind::InvalidArchive, "data section offset is not properly aligned");
}

// ---- block tables ----

Error block_size_zero_fail() { return Error(ErrorKind::InvalidArgument, "block_size must be > 0"); }

Error table_items_overflow_fail(uint64_t nblocks, uint32_t block_size) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("block table of {} blocks of {} items has too many items", nblocks, block_size));
}

namespace {

VEK_COLD Error buffer_size_fail(std::size_t got, uint64_t expected) {
    return Error(ErrorKind::InvalidBufferSize,
                 fmt::format("Buffer size does not match block size: got {}, expected {}", got, expected));
}

VEK_COLD Error location_out_of_bounds_fail() {
    return Error(ErrorKind::InvalidArchive, "invalid block location: an (offset, len) pair is out of bounds");
}

[[noreturn]] VEK_COLD void index_out_of_bounds(uint64_t len, uint64_t index) {
    panic(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

}  // namespace

namespace block_detail {

Result<std::span<const std::byte>> block_bytes(std::span<const std::byte> data,
                                                std::span<const BlockLocation2> locations, uint64_t index) {
    const uint64_t entry = index >> 1;
    if (entry >= locations.size()) [[unlikely]]
        index_out_of_bounds(locations.size(), entry);
    const BlockLocation2& loc = locations[entry];
    const uint64_t offset = loc.offsets[index & 1];
    const uint64_t len = loc.lens[index & 1];
    if (offset > data.size() || len > data.size() - offset) [[unlikely]]
        return std::unexpected(location_out_of_bounds_fail());
    return data.subspan(offset, len);
}

Status read_block(std::span<const std::byte> data, std::span<const BlockLocation2> locations, uint32_t block_size,
                  const DecoderCodecConfig& codec, uint64_t index, std::span<std::byte> buf, ReadContext& ctx) {
    const uint64_t expected = uint64_t{block_size} * codec.dtype.itemsize();
    if (buf.size() != expected) [[unlikely]]
        return std::unexpected(buffer_size_fail(buf.size(), expected));
    const std::span<const std::byte> src = VEK_TRY(block_bytes(data, locations, index));
    return Decoder(ctx, codec).decode(src, buf);
}

}  // namespace block_detail

// ---- builders ----

Error compressed_block_too_long_fail(std::size_t len) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("compressed block of {} bytes does not fit a 32-bit block length", len));
}

namespace {

// The most the in-memory builder reserves up front.  Untouched room costs address space only, but
// a strict overcommit policy counts it; past this the list grows by remapping, which copies nothing.
constexpr uint64_t BUILDER_RESERVE_MAX = uint64_t{256} << 20;
// Reservations from this size on are backed by huge pages where the platform allows: the table's
// memory is fresh, and faulting it in 4 KiB at a time costs about as much as compressing
// incompressible data.
constexpr uint64_t BUILDER_HUGE_PAGES_MIN = uint64_t{4} << 20;

}  // namespace

std::vector<BlockLocation2> zeroed_block_locations(std::size_t count) {
    return allocating_for(BLOCK_LOCATIONS_ALLOC, count * sizeof(BlockLocation2),
                          [&] { return std::vector<BlockLocation2>(count, BlockLocation2{}); });
}

OwnedBlockTableBuilder OwnedBlockTableBuilder::start(uint64_t nblocks, uint32_t block_size, DecoderCodecConfig codec) {
    const uint64_t entries = block_entries(nblocks);
    if (entries > std::vector<BlockLocation2>().max_size()) [[unlikely]]
        util::raw::capacity_overflow();
    OwnedBlockTableBuilder b(zeroed_block_locations(static_cast<std::size_t>(entries)), nblocks, block_size,
                             std::move(codec));

    // Every block at its bound: the data never has to regrow (and be copied) on the way.
    const uint64_t block_bytes = uint64_t{block_size} * b.codec_.dtype.itemsize();
    const std::size_t bound = Encoder::encode_bound(static_cast<std::size_t>(block_bytes));
    uint64_t reserve;
    if (ZSTD_isError(bound) || __builtin_mul_overflow(nblocks, uint64_t{bound}, &reserve)) reserve = UINT64_MAX;
    reserve = std::min(reserve, BUILDER_RESERVE_MAX);
    allocating_for(COMPRESSED_BLOCKS_ALLOC, [&] { b.data_.reserve(static_cast<std::size_t>(reserve)); });
    if (reserve >= BUILDER_HUGE_PAGES_MIN) b.data_.advise_huge_pages();
    return b;
}

std::span<std::byte> OwnedBlockTableBuilder::block_room(std::size_t bound) {
    return allocating_for(COMPRESSED_BLOCKS_ALLOC, [&] { return data_.spare(bound); });
}

Status OwnedBlockTableBuilder::write_compressed_block(uint64_t index, std::span<const std::byte> bytes) {
    if (index >= nblocks_) [[unlikely]]
        index_out_of_bounds(nblocks_, index);
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) [[unlikely]]
        return std::unexpected(compressed_block_too_long_fail(bytes.size()));
    const std::span<std::byte> room = block_room(bytes.size());
    if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
    return commit_block(index, bytes.size());
}

Status OwnedBlockTableBuilder::commit_block(uint64_t index, std::size_t len) {
    if (index >= nblocks_) [[unlikely]]
        index_out_of_bounds(nblocks_, index);
    if (len > std::numeric_limits<uint32_t>::max()) [[unlikely]]
        return std::unexpected(compressed_block_too_long_fail(len));
    BlockLocation2& loc = locations_[static_cast<std::size_t>(index >> 1)];
    const uint64_t offset = data_.size();
    data_.commit(len);
    loc.offsets[index & 1] = offset;
    loc.lens[index & 1] = static_cast<uint32_t>(len);
    return {};
}

Result<BlockTableOwned> OwnedBlockTableBuilder::finalize() && {
    data_.shrink_to_fit();
    return BlockTableOwned::create(std::move(data_), std::move(locations_), nblocks_, block_size_, std::move(codec_));
}

// ---- multi-block region read ----

namespace {

template <class D>
struct RankTraits;

template <std::size_t K>
struct RankTraits<Dim<K>> {
    static void check(std::size_t ndim) {
        if (ndim != K) [[unlikely]]
            assert_dim_fail(ndim, K);
    }
};

template <>
struct RankTraits<DimDyn> {
    static void check(std::size_t ndim) {
        if (ndim > NDIM_MAX) [[unlikely]]
            panic_assert("ndim <= NDIM_MAX");
    }
};

constexpr uint64_t STAGE_MAX_BYTES = uint64_t{64} << 20;

// Whether to stage a region in C order before it reaches the destination: the destination's
// fastest dim (smallest stride over the dims the region spans, broadcast dims aside) is not the
// region's last such dim, and block by block it would be written in runs shorter than a cache line
// (the blocks are thinner than a line along it while the region spans several of them).
bool stage_in_c_order(std::span<const uint64_t> extents, std::span<const int64_t> strides,
                      std::span<const uint64_t> block_shape, uint64_t itemsize) {
    constexpr uint64_t LINE = 64;
    std::size_t last = extents.size(), fastest = extents.size();
    for (std::size_t d = 0; d < extents.size(); ++d) {
        if (extents[d] < 2 || strides[d] == 0) continue;
        last = d;
        if (fastest == extents.size() || static_cast<uint64_t>(strides[d]) < static_cast<uint64_t>(strides[fastest]))
            fastest = d;
    }
    if (fastest == last) return false;
    return block_shape[fastest] * itemsize < LINE && extents[fastest] > block_shape[fastest];
}

[[noreturn]] VEK_COLD void window_too_small() {
    panic("assertion failed: the destination window holds the region");
}

// Copies a box from the scratch to the destination, both checked to hold it.
template <class D>
void copy_box(const NdCopier& copier, std::span<const std::byte> src, const DimListOf<D, int64_t>& src_strides,
              std::span<std::byte> dst, const DimListOf<D, int64_t>& dst_strides, const D& extents) {
    const std::span<const uint64_t> ext(extents.data(), extents.size());
    const std::span<const int64_t> ss(src_strides.data(), src_strides.size());
    const std::span<const int64_t> ds(dst_strides.data(), dst_strides.size());
    if (!region_fits(src.size(), ext, ss, copier.itemsize(), ReachOverflow::DoesNotFit) ||
        !region_fits(dst.size(), ext, ds, copier.itemsize(), ReachOverflow::DoesNotFit)) [[unlikely]]
        window_too_small();
    copier.copy(NdCopyRequest{
        .src = src,
        .dst = dst,
        .shape = ext,
        .src_strides = ss,
        .dst_strides = ds,
        .itemsize = copier.itemsize(),
    });
}

// Where a block's bytes come from for a copy out of it.
struct BlockSource {
    std::span<const std::byte> bytes;  // the whole block
    uint32_t entry;                    // the cache entry the copy is counted against, or BlockCache::NONE
};

// The bytes of block `index`: the call's block cache's when it holds them; else the block decoded
// into a new cache entry when the read takes only part of it (`partial`) and the cache keeps it,
// or into `scratch`.  A failed decode keeps nothing.
Result<BlockSource> block_source(const BlockGridRead& grid, BlockCache* cache, uint64_t index, bool partial,
                                 std::span<std::byte> scratch) {
    if (cache != nullptr) {
        if (const uint32_t e = cache->find(grid.cache_owner, index); e != BlockCache::NONE)
            return BlockSource{cache->bytes(e), e};
        if (partial) {
            const uint32_t e =
                cache->keep(grid.cache_owner, index, scratch.size(), grid.alignment, grid.cache_budget);
            if (e != BlockCache::NONE) {
                Status st = grid.read_block(index, cache->bytes(e), BlockTarget::Scratch);
                if (!st) [[unlikely]] {
                    cache->drop(e);
                    return std::unexpected(std::move(st).error());
                }
                return BlockSource{cache->bytes(e), e};
            }
        }
    }
    VEK_TRY(grid.read_block(index, scratch, BlockTarget::Scratch));
    return BlockSource{scratch, BlockCache::NONE};
}

}  // namespace

template <class D>
Status read_data_slow(const BlockGridRead& grid, std::span<const Range> ranges, StridedBuf& dst, ReadContext& ctx,
                      std::optional<uint64_t> one_block) {
    using Lists = iter_detail::DimList<D>;
    using Strides = DimListOf<D, int64_t>;

    // Set-up: the caller contract, then the copier and the scratch.
    const std::span<std::byte> window = dst.data_mut();
    const std::size_t n = grid.shape.size();
    RankTraits<D>::check(n);
    if (grid.block_shape.size() != n) [[unlikely]]
        panic_assert("shape.len() == block_shape.len()");
    if (dst.ndim() != n) [[unlikely]]
        panic_assert("dst.ndim() == shape.len()");
    if (ranges.size() < n) [[unlikely]]
        panic_assert("ranges.len() >= ndim");
    if (grid.itemsize == 0) [[unlikely]]
        panic_assert("itemsize > 0");

    const D zero = Lists::filled(n, uint64_t{0});
    D start = zero, end = zero, extents = zero, bshape = zero, gshape = zero;
    for (std::size_t d = 0; d < n; ++d) {
        if (ranges[d].start > ranges[d].end) [[unlikely]]
            panic_assert("begin[dim] <= end[dim]");
        if (ranges[d].end > grid.shape[d]) [[unlikely]]
            panic_assert("end[dim] <= shape[dim]");
        start[d] = ranges[d].start;
        end[d] = ranges[d].end;
        extents[d] = end[d] - start[d];
        bshape[d] = grid.block_shape[d];
        gshape[d] = grid_len(grid.shape[d], bshape[d]);  // stops on a block length of 0
    }
    const std::optional<uint32_t> bsize = block_size_of(grid.block_shape);
    if (!bsize) [[unlikely]]
        panic_assert("block_size(block_shape) <= u32::MAX");
    const uint64_t z = grid.itemsize;
    const uint64_t block_bytes = uint64_t{*bsize} * z;  // < 2^48

    Strides t = Lists::filled(n, int64_t{0});
    for (std::size_t d = 0; d < n; ++d) t[d] = dst.strides()[d];
    if (!region_fits(window.size(), std::span<const uint64_t>(extents.data(), n), std::span<const int64_t>(t.data(), n),
                     z, ReachOverflow::DoesNotFit)) [[unlikely]]
        window_too_small();

    // C-order byte strides of one decoded block.
    Strides u = Lists::filled(n, int64_t{0});
    fill_row_major_strides(std::span<int64_t>(u.data(), n), std::span<const uint64_t>(bshape.data(), n), z);

    const NdCopier copier(grid.itemsize, grid.alignment);
    // A destination laid out across the blocks' C order (an F-ordered array for row blocks): block
    // by block it would be written a few bytes per cache line and page.  The region is decoded into
    // a C-ordered staging buffer instead and moved over in one copy, which the strided copy does in
    // tiles.  Blocks not whole in the region go through the staged read's own scratch.  The staging
    // buffer is one more region in memory: a region past STAGE_MAX_BYTES (a read that was not cut
    // into read regions) goes block by block.
    ByteStrides c_strides;
    uint64_t region_bytes = z;
    for (std::size_t d = 0; d < n; ++d) c_strides.push(0);
    for (std::size_t d = n; d-- > 0;) {
        c_strides[d] = static_cast<int64_t>(region_bytes);
        if (__builtin_mul_overflow(region_bytes, extents[d], &region_bytes)) region_bytes = UINT64_MAX;
    }
    if (!one_block && region_bytes != 0 && region_bytes <= STAGE_MAX_BYTES &&
        stage_in_c_order(std::span<const uint64_t>(extents.data(), n), std::span<const int64_t>(t.data(), n),
                         std::span<const uint64_t>(bshape.data(), n), z)) {
        PoolBuf stage_buf = ctx.pool.get(static_cast<std::size_t>(region_bytes), grid.alignment);
        const std::span<std::byte> stage(stage_buf.data(), static_cast<std::size_t>(region_bytes));
        StridedBuf staged = StridedBuf::slice(stage, c_strides);
        VEK_TRY(read_data_slow<D>(grid, ranges, staged, ctx, std::nullopt));
        Strides cs = Lists::filled(n, int64_t{0});
        for (std::size_t d = 0; d < n; ++d) cs[d] = c_strides[d];
        copy_box<D>(copier, stage, cs, window, t, extents);
        return {};
    }

    PoolBuf scratch_buf = ctx.pool.get(static_cast<std::size_t>(block_bytes), grid.alignment);
    const std::span<std::byte> scratch(scratch_buf.data(), static_cast<std::size_t>(block_bytes));
    BlockCache* const cache = grid.cache_owner != nullptr && ctx.blocks.active() ? &ctx.blocks : nullptr;

    if (one_block) {
        uint64_t src_off = 0, count = 1, valid = 1;
        for (std::size_t d = 0; d < n; ++d) {
            if (start[d] % bshape[d] + extents[d] > bshape[d]) [[unlikely]]
                panic_assert("the region lies inside one block");
            src_off += (start[d] % bshape[d]) * static_cast<uint64_t>(u[d]);
            count *= extents[d];
            valid *= std::min(bshape[d], grid.shape[d] - start[d] / bshape[d] * bshape[d]);
        }
        const BlockSource src = VEK_TRY(block_source(grid, cache, *one_block, count != valid, scratch));
        copy_box<D>(copier, src.bytes.subspan(static_cast<std::size_t>(src_off)), u, window, t, extents);
        if (src.entry != BlockCache::NONE) cache->read_out(src.entry, count, valid);
        return {};
    }

    // Whole blocks land as one C-ordered run when the destination is C-contiguous over the
    // region and, from the first dim with a block length above 1 on, the region spans every
    // later dim's block length.
    bool direct = true;
    {
        uint64_t inner = z;
        for (std::size_t d = n; d-- > 0;) {
            if (extents[d] != 1 && t[d] != static_cast<int64_t>(inner)) direct = false;
            inner *= extents[d];
        }
        std::size_t k = 0;
        while (k < n && bshape[k] <= 1) ++k;
        for (std::size_t j = k + 1; j < n; ++j)
            if (extents[j] != bshape[j]) direct = false;
    }

    D first = zero, last = zero;
    for (std::size_t d = 0; d < n; ++d) {
        first[d] = start[d] / bshape[d];
        last[d] = start[d] == end[d] ? first[d] : grid_len(end[d], bshape[d]);
        if (last[d] == first[d]) return {};
    }

    // Row-major grid strides, for the running block index.
    DimListOf<D, uint64_t> h = Lists::filled(n, uint64_t{1});
    for (std::size_t d = n; d-- > 1;)
        if (__builtin_mul_overflow(h[d], gshape[d], &h[d - 1])) [[unlikely]]
            panic_assert("block count <= u64::MAX");

    auto it = NdIterBuilder<D>(first, last)
                  .with_block_offset_size_ext(std::span<const uint64_t>(start.data(), n),
                                              std::span<const uint64_t>(end.data(), n),
                                              std::span<const uint64_t>(bshape.data(), n))
                  .template with_strides_offset_ext<uint64_t>(h)
                  .build();
    for (; !it.done(); it.advance()) {
        const auto& pieces = it.ext().first;
        const D& c = it.index();
        const D& off = pieces.offset();
        const D& count = pieces.size();
        const uint64_t index = it.ext().second.offset();

        // Position of the piece's first element relative to the region's first element; inside
        // the checked window, so no term overflows.  The block holds `valid` elements inside the
        // array, of which the region takes `taken`.
        int64_t pos = 0;
        bool whole = true;
        uint64_t taken = 1, valid = 1;
        for (std::size_t d = 0; d < n; ++d) {
            pos += t[d] * static_cast<int64_t>(c[d] * bshape[d] + off[d] - start[d]);
            whole &= count[d] == bshape[d];
            taken *= count[d];
            valid *= std::min(bshape[d], grid.shape[d] - c[d] * bshape[d]);
        }
        if (pos < 0 || static_cast<uint64_t>(pos) > window.size()) [[unlikely]]
            window_too_small();
        const std::span<std::byte> at = window.subspan(static_cast<std::size_t>(pos));

        if (direct && whole) {
            if (at.size() < block_bytes) [[unlikely]]
                window_too_small();
            const std::span<std::byte> into = at.first(static_cast<std::size_t>(block_bytes));
            const uint32_t e = cache != nullptr ? cache->find(grid.cache_owner, index) : BlockCache::NONE;
            if (e != BlockCache::NONE) {
                std::memcpy(into.data(), cache->bytes(e).data(), into.size());
                cache->read_out(e, taken, valid);
                continue;
            }
            VEK_TRY(grid.read_block(index, into, BlockTarget::Destination));
            continue;
        }
        const BlockSource src = VEK_TRY(block_source(grid, cache, index, taken != valid, scratch));
        uint64_t src_off = 0;
        for (std::size_t d = 0; d < n; ++d) src_off += off[d] * static_cast<uint64_t>(u[d]);
        copy_box<D>(copier, src.bytes.subspan(static_cast<std::size_t>(src_off)), u, at, t, count);
        if (src.entry != BlockCache::NONE) cache->read_out(src.entry, taken, valid);
    }
    return {};
}

template Status read_data_slow<Dim<1>>(const BlockGridRead&, std::span<const Range>, StridedBuf&, ReadContext&,
                                       std::optional<uint64_t>);
template Status read_data_slow<Dim<2>>(const BlockGridRead&, std::span<const Range>, StridedBuf&, ReadContext&,
                                       std::optional<uint64_t>);
template Status read_data_slow<Dim<3>>(const BlockGridRead&, std::span<const Range>, StridedBuf&, ReadContext&,
                                       std::optional<uint64_t>);
template Status read_data_slow<Dim<4>>(const BlockGridRead&, std::span<const Range>, StridedBuf&, ReadContext&,
                                       std::optional<uint64_t>);
template Status read_data_slow<DimDyn>(const BlockGridRead&, std::span<const Range>, StridedBuf&, ReadContext&,
                                       std::optional<uint64_t>);

Status read_data_slow_dispatch(const BlockGridRead& grid, std::span<const Range> ranges, StridedBuf& dst,
                               ReadContext& ctx, std::optional<uint64_t> one_block) {
    switch (grid.shape.size()) {
        case 1: return read_data_slow<Dim<1>>(grid, ranges, dst, ctx, one_block);
        case 2: return read_data_slow<Dim<2>>(grid, ranges, dst, ctx, one_block);
        case 3: return read_data_slow<Dim<3>>(grid, ranges, dst, ctx, one_block);
        case 4: return read_data_slow<Dim<4>>(grid, ranges, dst, ctx, one_block);
        default: return read_data_slow<DimDyn>(grid, ranges, dst, ctx, one_block);
    }
}

}  // namespace vek
