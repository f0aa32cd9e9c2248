/*
 * Streams a block table into an archive and reads one back. Writing reserves space first: start()
 * emits the table header, a zeroed section descriptor and padding to an 8-byte boundary, then
 * seeks past the table. write_compressed_block appends blocks there and records each block's
 * offset within the data section and its length. finalize() seeks back to fill in the table and
 * the descriptor, then returns to the end. write_content drives that sequence from an existing
 * table. Reading is one template, read_content, whose Sections policy either copies the two
 * sections into memory or maps them, so both paths run identical checks.
 */
#include "archive/block.hpp"

#include <cstring>
#include <limits>

#include "archive/dtype_proto.hpp"

namespace vek::archive {

namespace {

VEK_COLD Error dtype_not_writable_fail(const Error& cause) {
    return Error(ErrorKind::UnsupportedDtype,
                 fmt::format("dtype cannot be stored in an archive: {}", cause.message()));
}

VEK_COLD Error table_too_large_fail(uint64_t nblocks) {
    return Error(ErrorKind::InvalidArgument, fmt::format("block table of {} blocks is too large", nblocks));
}

VEK_COLD Error block_size_zero_archive_fail() { return Error(ErrorKind::InvalidArchive, "block_size must be > 0"); }

VEK_COLD Error nitems_multiple_fail(uint64_t nitems, uint64_t block_size) {
    return Error(ErrorKind::InvalidArchive,
                 fmt::format("nitems {} is not a multiple of block_size {}", nitems, block_size));
}

VEK_COLD Error entry_count_fail(uint64_t present, uint64_t expected, uint64_t nblocks) {
    return Error(ErrorKind::InvalidArchive,
                 fmt::format("block locations length {} does not match expected {} for {} blocks", present, expected,
                             nblocks));
}

VEK_COLD Error missing_dtype_fail() { return Error(ErrorKind::InvalidArchive, "missing dtype in header"); }

VEK_COLD Error block_size_mismatch_fail(uint64_t block_size, uint32_t expected, const BlockShape& block_shape) {
    return Error(ErrorKind::InvalidArchive,
                 fmt::format("array blocks have block size {} that does not match expected {} from block shape {}",
                             block_size, expected, block_shape));
}

VEK_COLD Error nitems_mismatch_fail(uint64_t nitems, uint64_t padded) {
    return Error(ErrorKind::InvalidArchive,
                 fmt::format("array blocks nitems {} does not match shape product {}", nitems, padded));
}

// Builds the header a writer emits. The codec is always Zstd, the filters keep their order, and
// the body is described by a section descriptor. Any filter other than ByteShuffle is written as
// BitShuffle.
schema::BlockTableHeader table_header(uint64_t nitems, uint32_t block_size, const DecoderCodecConfig& codec) {
    schema::BlockTableHeader h;
    h.dtype = dtype_to_proto(codec.dtype);
    h.nitems = nitems;
    h.block_size = block_size;
    h.codec = schema::Codec{schema::codec::Kind::Zstd};
    for (Filter f : codec.filters) {
        h.filters.push_back(schema::Filter{f == Filter::ByteShuffle ? schema::filter::Kind::ByteShuffle
                                                                    : schema::filter::Kind::BitShuffle});
    }
    h.body_description = schema::block_table_header::BodyDescription::SectionDescriptor;
    return h;
}

}  // namespace

// Wraps a failure at either step, decoding the bytes or converting the dtype back, as
// UnsupportedDtype. Callers run this before writing, so a refused dtype leaves the sink untouched.
Status check_dtype_writable(const Dtype& dtype) {
    // Read back exactly as a reader would meet it: inside a BlockTableHeader.
    schema::BlockTableHeader h;
    h.dtype = dtype_to_proto(dtype);
    std::vector<uint8_t> bytes;
    h.encode(bytes);
    auto decoded = schema::BlockTableHeader::decode(bytes);
    if (!decoded) return std::unexpected(dtype_not_writable_fail(Error(std::move(decoded).error())));
    auto back = dtype_from_proto(*decoded->dtype);
    if (!back) return std::unexpected(dtype_not_writable_fail(back.error()));
    return {};
}

// Two blocks share each BlockLocation2: block i is entry i >> 1, slot i & 1, so block 5 is entry
// 2, slot 1. Testing len > data_len - off only after off <= data_len means off + len never
// overflows. For example, with data_len 100 and off 90, len 10 passes and len 11 fails. A
// zero-length block at off == data_len is accepted. A slot of the last entry past nblocks is never
// examined.
Status check_block_locations(std::span<const BlockLocation2> locations, uint64_t nblocks, uint64_t data_len) {
    // The caller must pass at least block_entries(nblocks) entries; the loop indexes them without
    // further bounds checks.
    VEK_ASSERT(locations.size() >= block_entries(nblocks));
    for (uint64_t i = 0; i < nblocks; ++i) {
        const BlockLocation2& e = locations[i >> 1];
        const uint64_t off = e.offsets[i & 1];
        const uint64_t len = e.lens[i & 1];
        if (off > data_len || len > data_len - off) return std::unexpected(invalid_block_location_fail());
    }
    return {};
}

// ---- BlockArchiveWriter ----

Result<BlockArchiveWriter> BlockArchiveWriter::start(ArchiveWriter& writer, uint64_t nblocks, uint32_t block_size,
                                                     const DecoderCodecConfig& codec) {
    VEK_TRY(check_dtype_writable(codec.dtype));
    uint64_t nitems = 0;
    const uint64_t entries = block_entries(nblocks);
    uint64_t table_len = 0;
    // nitems = nblocks * block_size must fit 64 bits for the header, and the table's byte length
    // must fit 64 bits. The entry count must also be small enough to allocate as a vector. Failing
    // any of these refuses before the header is written.
    if (__builtin_mul_overflow(nblocks, uint64_t{block_size}, &nitems) ||
        __builtin_mul_overflow(entries, BLOCK_LOCATION2_LEN, &table_len) ||
        entries > std::numeric_limits<std::size_t>::max() / sizeof(BlockLocation2))
        return std::unexpected(table_too_large_fail(nblocks));

    VEK_TRY(writer.write_message(table_header(nitems, block_size, codec)));
    // Remembered so finalize() can overwrite the zeros written next. position() also confirms that
    // the sink really is where the writer's count says it is.
    const uint64_t descriptor_pos = VEK_TRY(writer.position());
    VEK_TRY(writer.write_zeros(SECTION_DESCRIPTOR_LEN));
    const uint64_t p = VEK_TRY(writer.position());
    // Pads the table start to a multiple of 8. For example, p = 45 gives pad 3 and table_pos 48; p
    // = 48 gives pad 0 because of the outer % 8.
    const uint64_t pad = (8 - p % 8) % 8;
    VEK_TRY(writer.write_zeros(pad));
    const uint64_t table_pos = p + pad;
    uint64_t data_pos = 0;
    // data_pos must fit in int64, the range seek_to accepts. The table bytes are skipped by
    // seeking rather than written, and finalize() fills them in.
    if (__builtin_add_overflow(table_pos, table_len, &data_pos) ||
        data_pos > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(table_too_large_fail(nblocks));
    VEK_TRY(writer.seek_to(data_pos));
    return BlockArchiveWriter(zeroed_block_locations(static_cast<std::size_t>(entries)), writer, descriptor_pos,
                              table_pos, data_pos);
}

Status BlockArchiveWriter::write_compressed_block(uint64_t index, std::span<const std::byte> bytes) {
    // Only an index whose entry exists is accepted, and anything else stops through panic_assert
    // instead of returning an error.
    if ((index >> 1) >= locations_.size()) [[unlikely]]
        panic_assert("index / 2 < self.locations.len()");
    // Lengths are stored in 32-bit slots, so a block of 2^32 bytes or more is refused before any
    // of it is written.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) [[unlikely]]
        return std::unexpected(compressed_block_too_long_fail(bytes.size()));
    VEK_TRY(writer_->write(bytes));
    BlockLocation2& e = locations_[index >> 1];
    // The offset is the running data_len_, relative to the data section's start. So the first
    // block written gets offset 0 whatever its index, and blocks lie in the order they were
    // written, not in index order.
    e.offsets[index & 1] = data_len_;
    e.lens[index & 1] = static_cast<uint32_t>(bytes.size());
    data_len_ += bytes.size();
    return {};
}

Status BlockArchiveWriter::finalize() && {
    uint64_t end = 0;
    // end is the absolute position where the last block finished; the sink returns there once the
    // table and descriptor are written.
    if (__builtin_add_overflow(data_pos_, data_len_, &end)) return std::unexpected(position_mismatch_fail(data_pos_, end));
    const uint64_t start = writer_->start();
    // seek_to checks first that the blocks ended where they should.
    VEK_TRY(writer_->seek_to(table_pos_));
    // Writes the locations in their in-memory layout into the space start() skipped.
    VEK_TRY(writer_->write(std::as_bytes(std::span<const BlockLocation2>(locations_))));
    // Table and data offsets are made relative to the archive's start, while table_pos_ and
    // data_pos_ are absolute. For example, with the archive at 100, table_pos_ 160 and data_pos_
    // 192, the descriptor holds table offset 60, table length 32 and data offset 92.
    const SectionDescriptor desc{
        table_pos_ - start,
        data_pos_ - table_pos_,
        data_pos_ - start,
        data_len_,
    };
    VEK_TRY(writer_->seek_to(descriptor_pos_));
    const auto desc_bytes = desc.encode();
    VEK_TRY(writer_->write(std::span<const uint8_t>(desc_bytes)));
    // Leaves the sink after the data, so anything written next follows the archive instead of
    // overwriting its table.
    VEK_TRY(writer_->seek_to(end));
    return {};
}

// ---- write_content ----

Status write_content(const BlockTableBorrowed& table, ArchiveWriter& writer, CancelHook* cancel) {
    // The table must hold whole blocks; a zero block size or a remainder stops here instead of
    // producing a wrong block count.
    if (table.block_size() == 0 || table.nitems() % table.block_size() != 0) [[unlikely]]
        panic_assert("self.nitems.is_multiple_of(self.block_size as u64)");
    const uint64_t nblocks = table.nitems() / table.block_size();
    const std::span<const std::byte> data = table.data();
    const std::span<const BlockLocation2> locations = table.locations();
    // Every location is checked up front, so a bad one refuses before the header is written rather
    // than partway through the blocks.
    VEK_TRY(check_block_locations(locations, nblocks, data.size()));

    auto builder = VEK_TRY(BlockArchiveWriter::start(writer, nblocks, table.block_size(), table.codec()));
    // Blocks are copied in index order, so the output's data section is contiguous even if the
    // source's blocks had gaps or another order.
    for (uint64_t i = 0; i < nblocks; ++i) {
        const BlockLocation2& e = locations[i >> 1];
        VEK_TRY(builder.write_compressed_block(i, data.subspan(e.offsets[i & 1], e.lens[i & 1])));
        // A cancellation returns here without finalize(), leaving a partial archive whose
        // descriptor is still zero.
        if (cancel != nullptr) VEK_TRY(cancel->poll());
    }
    return std::move(builder).finalize();
}

// ---- reading ----

namespace {

// Copies each section into owned memory: it checks bounds, seeks to the section and reads exactly
// len bytes into a fresh buffer.
struct OwnedSections {
    using Kind = block_data::Owned;
    static Result<Kind::Data> data(ArchiveReader& r, uint64_t offset, uint64_t len) {
        VEK_TRY(r.check_section_bounds(offset, len));
        Kind::Data out;
        VEK_TRY(r.seek_to(offset));
        VEK_TRY(allocating_for(COMPRESSED_BLOCKS_ALLOC, [&] { return r.read_into(out, len); }));
        return out;
    }
    static Result<Kind::Locations> locations(ArchiveReader& r, uint64_t offset, uint64_t len) {
        VEK_TRY(r.check_section_bounds(offset, len));
        // A table length that is not a multiple of sizeof(BlockLocation2) cannot hold whole
        // entries and is refused before anything is read.
        if (len % sizeof(BlockLocation2) != 0) return std::unexpected(section_size_fail());
        Kind::Locations out;
        VEK_TRY(r.seek_to(offset));
        VEK_TRY(allocating_for(BLOCK_LOCATIONS_ALLOC, [&] { return r.read_into(out, len); }));
        return out;
    }
};

// Maps sections instead of reading them. Section offsets are archive-relative, so adding
// archive_offset turns them into offsets within the map of the whole file. The reader is used only
// for its bounds check.
struct MmapSections {
    using Kind = block_data::Mmap;
    const MapPlace* place;

    Result<Kind::Data> data(ArchiveReader& r, uint64_t offset, uint64_t len) const {
        VEK_TRY(r.check_section_bounds(offset, len));
        return MappedSection<std::byte>::create(place->map, place->archive_offset + offset, len);
    }
    Result<Kind::Locations> locations(ArchiveReader& r, uint64_t offset, uint64_t len) const {
        VEK_TRY(r.check_section_bounds(offset, len));
        return MappedSection<BlockLocation2>::create(place->map, place->archive_offset + offset, len);
    }
};

template <class Sections>
Result<BlockTable<typename Sections::Kind>> read_content(ArchiveReader& reader, const ArchiveGrid& grid,
                                                         const Sections& sections, bool strict) {
    const auto header = VEK_TRY(reader.read_message<schema::BlockTableHeader>());
    Filters filters = VEK_TRY(check_block_table_header(header));
    const SectionDescriptor desc = VEK_TRY(reader.read_section_descriptor());

    // The data section first: an in-memory read then moves back to the table.
    auto data = VEK_TRY(sections.data(reader, desc.data_offset, desc.data_len));
    auto locations = VEK_TRY(sections.locations(reader, desc.table_offset, desc.table_len));
    const std::span<const BlockLocation2> entries = block_detail::as_span(locations);

    // Refused before the division and the modulo below, which would otherwise divide by zero.
    if (header.block_size == 0) return std::unexpected(block_size_zero_archive_fail());
    if (header.nitems % header.block_size != 0)
        return std::unexpected(nitems_multiple_fail(header.nitems, header.block_size));
    // For example, nitems 10 with block_size 4 was refused above; nitems 12 gives 3 blocks, and
    // the table must then have exactly block_entries(3) entries.
    const uint64_t nblocks = header.nitems / header.block_size;
    const uint64_t expected = block_entries(nblocks);
    if (entries.size() != expected) return std::unexpected(entry_count_fail(entries.size(), expected, nblocks));
    // Without strict, out-of-range locations pass here. The scan compares against the data
    // section's size in bytes.
    if (strict) VEK_TRY(check_block_locations(entries, nblocks, block_detail::as_span(data).size()));
    if (!header.dtype) return std::unexpected(missing_dtype_fail());
    Dtype dtype = VEK_TRY(dtype_from_proto(*header.dtype));

    // Against the array header; only now is block_size known to fit 32 bits.
    if (header.block_size != grid.block_size)
        return std::unexpected(block_size_mismatch_fail(header.block_size, grid.block_size, grid.block_shape));
    // nitems must equal the padded item count from the array header: whole blocks on every dim,
    // not the product of the logical shape.
    if (header.nitems != grid.padded_items) return std::unexpected(nitems_mismatch_fail(header.nitems, grid.padded_items));

    // The grid's block size equals the header's by now; this is the 32-bit form.
    return BlockTable<typename Sections::Kind>::create(std::move(data), std::move(locations), nblocks,
                                                       grid.block_size, DecoderCodecConfig{std::move(dtype), filters});
}

}  // namespace

Result<BlockTableOwned> read_content_owned(ArchiveReader& reader, const ArchiveGrid& grid, bool strict) {
    return read_content(reader, grid, OwnedSections{}, strict);
}

// The place is passed by address and is read only while read_content runs.
Result<BlockTableMmap> read_content_mmap(ArchiveReader& reader, const ArchiveGrid& grid, const MapPlace& place,
                                         bool strict) {
    return read_content(reader, grid, MmapSections{&place}, strict);
}

}  // namespace vek::archive
