// Block tables, their builders, block-grid arithmetic and the multi-block region read.
//
// A block table is the flat index of one array's compressed blocks: the compressed bytes, one
// (offset, length) per block, the elements per block and the decoder settings.  It knows no
// shapes: a block is named by its row-major index on the block grid, which only the storages
// and writers know.
//
// Invariants:
// - BlockLocation2 has the byte layout of a table entry in an archive file (little-endian host),
//   so a mapped table is used in place.  Block i is entry i / 2, slot i & 1.
// - block_size > 0 and nitems = nblocks * block_size without overflow (checked by create).
// - No read ever touches bytes outside the table's data or locations, whatever they hold: a
//   location outside the data is an InvalidArchive error (archives opened with minimal
//   validation can carry one), a block index without an entry a Panic.
// - A compressed length is 32 bits: builders refuse a longer block instead of truncating it.
// - A MappedSection lies inside its map (checked when made) and holds one reference on it.
// - The region read writes only inside the destination's byte window: the window is checked
//   against the region before anything is decoded.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "alignment.hpp"
#include "codec/codec.hpp"
#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "storage/buf.hpp"
#include "util/byte_vec.hpp"
#include "util/mmap.hpp"

namespace vek {

static_assert(std::endian::native == std::endian::little, "block tables are used in place from little-endian files");

// One table entry: blocks 2k and 2k + 1.
struct BlockLocation2 {
    uint64_t offsets[2];
    uint32_t lens[2];
    friend bool operator==(const BlockLocation2&, const BlockLocation2&) = default;
};
static_assert(sizeof(BlockLocation2) == 24 && alignof(BlockLocation2) == 8);

// Table entries for nblocks blocks: ceil(nblocks / 2).
constexpr uint64_t block_entries(uint64_t nblocks) { return nblocks / 2 + (nblocks & 1); }

// ---- block grid ----

// Blocks along a dim of `len` elements cut in blocks of `block_len`: ceil(len / block_len).
// Stops with "attempt to divide by zero" for a block length of 0.
uint64_t grid_len(uint64_t len, uint64_t block_len);
// Elements per block, the product of the block lengths in 32 bits; nullopt when it does not fit.
std::optional<uint32_t> block_size_of(std::span<const uint32_t> block_shape);
// Element slots of the padded grid, the product of ceil(s_i / b_i) * b_i; nullopt on 64-bit
// overflow (every product is tested, so an overflow before a zero dim still counts).
std::optional<uint64_t> padded_items_of(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape);
// Blocks of the grid, the product of ceil(s_i / b_i); nullopt on 64-bit overflow.
std::optional<uint64_t> block_count_of(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape);

// ---- mapped sections ----

VEK_COLD Error section_size_fail();
VEK_COLD Error section_outside_map_fail(uint64_t offset, uint64_t len, std::size_t map_len);
VEK_COLD Error section_alignment_fail();

// A run of T inside a shared read-only map, keeping the map alive.
template <class T>
class MappedSection {
public:
    // Bytes [offset, offset + byte_len) of the map as items of T.  InvalidArchive, in this order:
    // "section size is not a multiple of item size"; a section reaching past the map; "data
    // section offset is not properly aligned" when the first byte is not aligned for T.
    static Result<MappedSection> create(std::shared_ptr<const Mmap> map, uint64_t offset, uint64_t byte_len) {
        if (byte_len % sizeof(T) != 0) [[unlikely]]
            return std::unexpected(section_size_fail());
        uint64_t end;
        if (map == nullptr || __builtin_add_overflow(offset, byte_len, &end) || end > map->size()) [[unlikely]]
            return std::unexpected(section_outside_map_fail(offset, byte_len, map ? map->size() : 0));
        const std::byte* p = map->data() + offset;
        if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) != 0) [[unlikely]]
            return std::unexpected(section_alignment_fail());
        return MappedSection(std::move(map), reinterpret_cast<const T*>(p), byte_len / sizeof(T));
    }

    std::span<const T> span() const noexcept { return {ptr_, count_}; }
    std::size_t size() const noexcept { return count_; }
    const std::shared_ptr<const Mmap>& map() const noexcept { return map_; }

private:
    MappedSection(std::shared_ptr<const Mmap> map, const T* ptr, std::size_t count)
        : map_(std::move(map)), ptr_(ptr), count_(count) {}

    std::shared_ptr<const Mmap> map_;
    const T* ptr_;
    std::size_t count_;
};

// ---- block tables ----

// Where a table's bytes and entries live.
namespace block_data {
struct Owned {
    using Data = ByteVec;
    using Locations = std::vector<BlockLocation2>;
};
struct Mmap {
    using Data = MappedSection<std::byte>;
    using Locations = MappedSection<BlockLocation2>;
};
// A view of another table; must not outlive it.
struct Borrowed {
    using Data = std::span<const std::byte>;
    using Locations = std::span<const BlockLocation2>;
};
}  // namespace block_data

namespace block_detail {
template <class T>
std::span<const T> as_span(const std::vector<T>& v) { return {v.data(), v.size()}; }
inline std::span<const std::byte> as_span(const ByteVec& v) { return v.span(); }
template <class T>
std::span<const T> as_span(const MappedSection<T>& s) { return s.span(); }
template <class T>
std::span<const T> as_span(std::span<const T> s) { return s; }

// The kind-independent read of block `index` (see BlockTable::read_block).
Status read_block(std::span<const std::byte> data, std::span<const BlockLocation2> locations, uint32_t block_size,
                  const DecoderCodecConfig& codec, uint64_t index, std::span<std::byte> buf, ReadContext& ctx);
// The compressed bytes of block `index`, or InvalidArchive when its location lies outside the
// data.  Stops when the table has no entry for it.
Result<std::span<const std::byte>> block_bytes(std::span<const std::byte> data,
                                                std::span<const BlockLocation2> locations, uint64_t index);
}  // namespace block_detail

VEK_COLD Error block_size_zero_fail();
VEK_COLD Error table_items_overflow_fail(uint64_t nblocks, uint32_t block_size);

template <class K>
class BlockTable {
public:
    using Kind = K;
    using Data = typename K::Data;
    using Locations = typename K::Locations;

    // InvalidArgument "block_size must be > 0"; nblocks * block_size must fit 64 bits.  The
    // entry count and the locations are not examined here (reads check each location).
    static Result<BlockTable> create(Data data, Locations locations, uint64_t nblocks, uint32_t block_size,
                                     DecoderCodecConfig codec) {
        if (block_size == 0) [[unlikely]]
            return std::unexpected(block_size_zero_fail());
        uint64_t nitems;
        if (__builtin_mul_overflow(nblocks, uint64_t{block_size}, &nitems)) [[unlikely]]
            return std::unexpected(table_items_overflow_fail(nblocks, block_size));
        return BlockTable(std::move(data), std::move(locations), nitems, block_size, std::move(codec));
    }

    BlockTable(BlockTable&&) noexcept = default;
    BlockTable& operator=(BlockTable&&) noexcept = default;

    std::span<const std::byte> data() const { return block_detail::as_span(data_); }
    std::span<const BlockLocation2> locations() const { return block_detail::as_span(locations_); }
    const Data& data_storage() const { return data_; }
    const Locations& locations_storage() const { return locations_; }
    uint64_t nitems() const { return nitems_; }
    uint32_t block_size() const { return block_size_; }
    uint64_t nblocks() const { return nitems_ / block_size_; }
    const Dtype& element_type() const { return codec_.dtype; }
    const DecoderCodecConfig& codec() const { return codec_; }

    // A non-owning view with copies of the settings; adds no reference on a map.
    BlockTable<block_data::Borrowed> as_ref() const {
        return BlockTable<block_data::Borrowed>(data(), locations(), nitems_, block_size_, codec_);
    }

    // The compressed bytes of block `index`: InvalidArchive "invalid block location: an (offset,
    // len) pair is out of bounds" when they lie outside the data; stops when the table has no
    // entry for the index.
    Result<std::span<const std::byte>> block_bytes(uint64_t index) const {
        return block_detail::block_bytes(data(), locations(), index);
    }

    // Decodes block `index` into `buf`, which must hold exactly block_size * itemsize bytes
    // (InvalidBufferSize "Buffer size does not match block size: got {}, expected {}" before
    // anything is read).  Location errors as block_bytes; decoder errors unchanged.
    Status read_block(uint64_t index, std::span<std::byte> buf, ReadContext& ctx) const {
        return block_detail::read_block(data(), locations(), block_size_, codec_, index, buf, ctx);
    }

private:
    template <class>
    friend class BlockTable;

    BlockTable(Data data, Locations locations, uint64_t nitems, uint32_t block_size, DecoderCodecConfig codec)
        : data_(std::move(data)),
          locations_(std::move(locations)),
          nitems_(nitems),
          block_size_(block_size),
          codec_(std::move(codec)) {}

    Data data_;
    Locations locations_;
    uint64_t nitems_;
    uint32_t block_size_;
    DecoderCodecConfig codec_;  // its dtype is the table's element type
};

using BlockTableOwned = BlockTable<block_data::Owned>;
using BlockTableMmap = BlockTable<block_data::Mmap>;
using BlockTableBorrowed = BlockTable<block_data::Borrowed>;

// ---- builders ----

// A sink of compressed blocks: write_compressed_block once per block index (any order), then
// std::move(builder).finalize() after the last one.
template <class B>
concept BlockTableBuilder = requires(B& b, uint64_t index, std::span<const std::byte> bytes) {
    { b.write_compressed_block(index, bytes) } -> std::same_as<Status>;
    std::move(b).finalize();
};

VEK_COLD Error compressed_block_too_long_fail(std::size_t len);

// What an AllocFailure says a block table's memory was for.
inline constexpr const char* COMPRESSED_BLOCKS_ALLOC = "the compressed blocks";
inline constexpr const char* BLOCK_LOCATIONS_ALLOC = "the block locations";

// `count` zeroed table entries; memory the platform refuses throws AllocFailure for
// BLOCK_LOCATIONS_ALLOC.
std::vector<BlockLocation2> zeroed_block_locations(std::size_t count);

// The in-memory builder: blocks appended to one byte list, in arrival order.  The list is sized
// at start for every block at its compression bound (up to a cap; past it, it grows by remapping,
// without copying), so it never regrows on the way; it gives back its spare room at finalize.
// An encoder may compress straight into it: block_room() lends the room for the next block and
// commit_block() records what was written there.
class OwnedBlockTableBuilder {
public:
    // Zeroed entries for nblocks blocks; stops with "capacity overflow" when they cannot exist.
    // Memory the platform refuses throws AllocFailure for BLOCK_LOCATIONS_ALLOC or
    // COMPRESSED_BLOCKS_ALLOC.
    static OwnedBlockTableBuilder start(uint64_t nblocks, uint32_t block_size, DecoderCodecConfig codec);

    OwnedBlockTableBuilder(OwnedBlockTableBuilder&&) noexcept = default;
    OwnedBlockTableBuilder& operator=(OwnedBlockTableBuilder&&) noexcept = default;

    // Appends the block and records its location.  A block longer than 2^32 - 1 bytes is refused
    // with InvalidArgument before anything changes; an index that is not below nblocks stops.
    Status write_compressed_block(uint64_t index, std::span<const std::byte> bytes);

    // Writable room for one more block of at most `bound` bytes at the end of the data; valid
    // until the next call on the builder.  Room the platform refuses throws AllocFailure for
    // COMPRESSED_BLOCKS_ALLOC, the blocks so far kept.
    std::span<std::byte> block_room(std::size_t bound);
    // Records the first `len` bytes of the room block_room() lent as block `index`; refuses and
    // stops as write_compressed_block does.
    Status commit_block(uint64_t index, std::size_t len);

    // The finished table (kind Owned).
    Result<BlockTableOwned> finalize() &&;

    uint64_t nblocks() const { return nblocks_; }
    uint32_t block_size() const { return block_size_; }
    std::span<const std::byte> data() const { return {data_.data(), data_.size()}; }
    std::size_t data_capacity() const { return data_.capacity(); }
    std::span<const BlockLocation2> locations() const { return {locations_.data(), locations_.size()}; }

private:
    OwnedBlockTableBuilder(std::vector<BlockLocation2> locations, uint64_t nblocks, uint32_t block_size,
                           DecoderCodecConfig codec)
        : locations_(std::move(locations)), codec_(std::move(codec)), nblocks_(nblocks), block_size_(block_size) {}

    ByteVec data_;
    std::vector<BlockLocation2> locations_;
    DecoderCodecConfig codec_;
    uint64_t nblocks_;
    uint32_t block_size_;
};

static_assert(BlockTableBuilder<OwnedBlockTableBuilder>);

// ---- multi-block region read ----

// Where a block is being decoded: straight into the read's destination, or into its scratch.
enum class BlockTarget : uint8_t { Destination = 0, Scratch = 1 };

// A borrowed block reader: decodes block `index` into exactly one block's bytes.  The target
// tells where those bytes are (for observers; a table reader ignores it).
class BlockReaderRef {
public:
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, BlockReaderRef> &&
                 std::is_invocable_r_v<Status, F&, uint64_t, std::span<std::byte>, BlockTarget>)
    BlockReaderRef(F& f) noexcept  // NOLINT: implicit by design
        : obj_(&f), fn_([](void* o, uint64_t i, std::span<std::byte> b, BlockTarget t) -> Status {
              return (*static_cast<F*>(o))(i, b, t);
          }) {}

    Status operator()(uint64_t index, std::span<std::byte> block, BlockTarget target) const {
        return fn_(obj_, index, block, target);
    }

private:
    void* obj_;
    Status (*fn_)(void*, uint64_t, std::span<std::byte>, BlockTarget);
};

// The block grid of one array and the reader of its blocks.
struct BlockGridRead {
    std::span<const uint64_t> shape;
    std::span<const uint32_t> block_shape;  // one length per dim, each at least 1
    uint16_t itemsize;
    Alignment alignment;
    BlockReaderRef read_block;
    // The storage the blocks belong to, under which the read context's block cache keeps them
    // while a call has it open (see storage/block_cache.hpp); null: blocks are never kept.
    const void* cache_owner = nullptr;
    // The most bytes of this storage's blocks the cache may keep.
    uint64_t cache_budget = 0;
};

// Reads the region `ranges` into `dst` block by block, every overlapping block exactly once, in
// row-major block order.  With `one_block` set the region lies inside that one block, which is
// decoded into the scratch and copied out; otherwise whole blocks that land contiguously in C
// order in `dst` are decoded in place and the rest go through one pooled block-sized scratch
// (returned on every path).  The first block error ends the walk; earlier blocks stay written.
// While the context's block cache is open and the grid names an owner, a block the cache holds
// is not decoded again, and a block the region takes only part of is decoded into the cache
// instead of the scratch, for the later reads of the call.
//
// D is Dim<1..4> (for exactly that rank) or DimDyn (0 to 8 dims).  Stops on a broken caller
// contract: a read-only dst, ranks that disagree, fewer ranges than dims, a range with start >
// end or past the shape, a block length of 0, a block that does not fit 32 bits, a dst window
// that does not hold the region, a one_block region that leaves that block.
template <class D>
Status read_data_slow(const BlockGridRead& grid, std::span<const Range> ranges, StridedBuf& dst, ReadContext& ctx,
                      std::optional<uint64_t> one_block);

extern template Status read_data_slow<Dim<1>>(const BlockGridRead&, std::span<const Range>, StridedBuf&, ReadContext&,
                                              std::optional<uint64_t>);
extern template Status read_data_slow<Dim<2>>(const BlockGridRead&, std::span<const Range>, StridedBuf&, ReadContext&,
                                              std::optional<uint64_t>);
extern template Status read_data_slow<Dim<3>>(const BlockGridRead&, std::span<const Range>, StridedBuf&, ReadContext&,
                                              std::optional<uint64_t>);
extern template Status read_data_slow<Dim<4>>(const BlockGridRead&, std::span<const Range>, StridedBuf&, ReadContext&,
                                              std::optional<uint64_t>);
extern template Status read_data_slow<DimDyn>(const BlockGridRead&, std::span<const Range>, StridedBuf&, ReadContext&,
                                              std::optional<uint64_t>);

// The instance for ranges.size() dims: fixed rank for 1 to 4, dynamic otherwise.
Status read_data_slow_dispatch(const BlockGridRead& grid, std::span<const Range> ranges, StridedBuf& dst,
                               ReadContext& ctx, std::optional<uint64_t> one_block);

}  // namespace vek
