// The block table of an archive: streaming it out (BlockArchiveWriter, write_content) and reading
// it back into memory or from a map (read_content).
//
// Writing: the table header, the zeroed section descriptor and the padding go out first, the
// table's space is skipped, blocks are appended as they come, and finalize() fills in the table
// and the descriptor.  Until finalize() the archive is unreadable (its descriptor is zero).
//
// Reading runs the table part of the archive checks in their fixed order (header, descriptor,
// sections, counts, the strict location scan, dtype, then the comparison with the array
// header's grid) and builds the table only once all of them pass.  Under minimal validation the
// locations are not scanned; the table's own block reads refuse a location outside the data.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "archive/common.hpp"
#include "codec/codec.hpp"
#include "codec/read_context.hpp"
#include "error.hpp"
#include "storage/block.hpp"
#include "util/mmap.hpp"

namespace vek::archive {

// Refuses, before anything is written, a dtype whose archive message the reader could not
// decode or convert back (struct dtypes nested beyond the decoder's depth limit).
Status check_dtype_writable(const Dtype& dtype);

// InvalidArchive "invalid block location: an (offset, len) pair is out of bounds" unless every
// used slot of the first nblocks blocks lies inside `data_len` bytes.
Status check_block_locations(std::span<const BlockLocation2> locations, uint64_t nblocks, uint64_t data_len);

class BlockArchiveWriter {
public:
    // Writes the BlockTableHeader, the zeroed descriptor and the padding, and moves the sink
    // past the table's space.
    static Result<BlockArchiveWriter> start(ArchiveWriter& writer, uint64_t nblocks, uint32_t block_size,
                                            const DecoderCodecConfig& codec);

    BlockArchiveWriter(BlockArchiveWriter&&) noexcept = default;
    BlockArchiveWriter& operator=(BlockArchiveWriter&&) noexcept = default;

    // Appends one compressed block; any index order, each index once.  An index without a
    // table entry stops; a block of 2^32 bytes or more is InvalidArgument.
    Status write_compressed_block(uint64_t index, std::span<const std::byte> bytes);
    // Writes the table and the descriptor and leaves the sink at the archive's end.
    Status finalize() &&;

    uint64_t table_position() const { return table_pos_; }
    uint64_t data_position() const { return data_pos_; }

private:
    BlockArchiveWriter(std::vector<BlockLocation2> locations, ArchiveWriter& writer, uint64_t descriptor_pos,
                       uint64_t table_pos, uint64_t data_pos)
        : locations_(std::move(locations)),
          writer_(&writer),
          descriptor_pos_(descriptor_pos),
          table_pos_(table_pos),
          data_pos_(data_pos) {}

    std::vector<BlockLocation2> locations_;
    ArchiveWriter* writer_;
    uint64_t descriptor_pos_;
    uint64_t table_pos_;  // absolute, a multiple of 8
    uint64_t data_pos_;   // absolute
    uint64_t data_len_ = 0;
};

static_assert(BlockTableBuilder<BlockArchiveWriter>);

// Copies a table's compressed blocks into the archive in block-index order, without gaps.
// Every source location is checked before anything is written.  `cancel`, when given, is polled
// after every block.
Status write_content(const BlockTableBorrowed& table, ArchiveWriter& writer, CancelHook* cancel = nullptr);

// Where a memory-mapped archive lies: the map of the whole file and the archive's offset in it.
struct MapPlace {
    std::shared_ptr<const Mmap> map;
    uint64_t archive_offset = 0;
};

// Reads the table part of an archive (the reader stands right after the ArrayHeader) and checks
// it against the array header's grid.
Result<BlockTableOwned> read_content_owned(ArchiveReader& reader, const ArchiveGrid& grid, bool strict);
Result<BlockTableMmap> read_content_mmap(ArchiveReader& reader, const ArchiveGrid& grid, const MapPlace& place,
                                         bool strict);

}  // namespace vek::archive
