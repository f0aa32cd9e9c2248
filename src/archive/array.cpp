/*
 * Reads a compact array from an archive stream, a file section or a descriptor, and writes one as
 * an archive. Reading opens the headers (file meta, then the array header's grid), reads the block
 * table into owned memory or a memory map, and make_storage wraps it with the archive's block
 * shape. Writing sends compact storage's table out as it is; any other storage is compacted
 * through a builder whose factory writes the array header once the block shape is chosen.
 */
#include "archive/array.hpp"

#include <limits>

#include "archive/schema/vek_v1.hpp"
#include "storage/core_trait.hpp"

namespace vek::archive {

namespace {

// The archive's headers, up to and including the array header's grid (steps 1 to 11).
Result<std::pair<ArchiveReader, ArchiveGrid>> open_headers(BufReader& src, std::optional<uint64_t> len,
                                                           std::optional<uint64_t> available) {
    // The three header steps run in this order; the grid they end with carries the shape and block
    // shape that the content read and make_storage rely on.
    auto reader = VEK_TRY(ArchiveReader::open(src, len, available));
    VEK_TRY(reader.read_file_meta());
    ArchiveGrid grid = VEK_TRY(reader.read_array_header());
    return std::pair<ArchiveReader, ArchiveGrid>(std::move(reader), std::move(grid));
}

// Bytes the file holds from `offset` on.
uint64_t available_from(uint64_t file_size, uint64_t offset) { return file_size > offset ? file_size - offset : 0; }

Status seek_file(BufReader& buf, uint64_t offset) {
    // The cast to int64_t comes only after this check: an offset of 2^63 or more would otherwise
    // become a negative seek.
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(Error::io_message("invalid seek to a negative or overflowing position"));
    VEK_TRY(buf.seek(static_cast<int64_t>(offset), Whence::Start));
    return {};
}

}  // namespace

Result<ArchiveTable<block_data::Owned>> read_table(BufReader& src, std::optional<uint64_t> len, bool strict) {
    // Empty when the source cannot tell how much it has left; the reader then has no bound but
    // len.
    const std::optional<uint64_t> available = VEK_TRY(src.remaining_in_source());
    auto [reader, grid] = VEK_TRY(open_headers(src, len, available));
    auto table = VEK_TRY(read_content_owned(reader, grid, strict));
    return ArchiveTable<block_data::Owned>{std::move(grid), std::move(table)};
}

namespace {

Result<ArchiveTable<block_data::Owned>> read_table_open(FileReader& file, uint64_t offset, uint64_t len,
                                                        bool strict) {
    BufReader buf(file);
    VEK_TRY(seek_file(buf, offset));
    std::optional<uint64_t> available;
    // Without a size (not a regular file) no bound is passed. With one, available_from clamps at
    // zero: a 100-byte file read from offset 120 gives 0 rather than a wrapped-around count.
    if (file.size()) available = available_from(*file.size(), offset);
    auto [reader, grid] = VEK_TRY(open_headers(buf, len, available));
    auto table = VEK_TRY(read_content_owned(reader, grid, strict));
    return ArchiveTable<block_data::Owned>{std::move(grid), std::move(table)};
}

Result<ArchiveTable<block_data::Mmap>> read_table_open_mmap(FileReader& file, uint64_t offset, uint64_t len,
                                                            bool strict) {
    // Mapping needs a known size, which a pipe or socket reader lacks.
    if (!file.size()) return std::unexpected(Error::io_message("memory mapping needs a regular file"));
    // An empty file maps nothing; the reader then fails on its length or its magic.
    MapPlace place{VEK_TRY(Mmap::map_fd(file.fd())), offset};
    // The map, not the file as it may be now, bounds every section.
    const uint64_t available = available_from(place.map->size(), offset);
    // Headers are still parsed through buffered reads of the file; only the block contents are
    // taken from the map at place's offset.
    BufReader buf(file);
    VEK_TRY(seek_file(buf, offset));
    auto [reader, grid] = VEK_TRY(open_headers(buf, len, available));
    auto table = VEK_TRY(read_content_mmap(reader, grid, place, strict));
    return ArchiveTable<block_data::Mmap>{std::move(grid), std::move(table)};
}

}  // namespace

Result<ArchiveTable<block_data::Owned>> read_table_file(const std::string& path, uint64_t offset, uint64_t len,
                                                        bool strict) {
    auto file = VEK_TRY(FileReader::open(path));
    return read_table_open(file, offset, len, strict);
}

Result<ArchiveTable<block_data::Mmap>> read_table_file_mmap(const std::string& path, uint64_t offset, uint64_t len,
                                                            bool strict) {
    auto file = VEK_TRY(FileReader::open(path));
    return read_table_open_mmap(file, offset, len, strict);
}

// ---- arrays ----

namespace {

template <class K>
Result<ArrayBlockTableStorageBase<K>> make_storage(ArchiveTable<K> opened, ArrayParams params) {
    const ArchiveGrid& grid = opened.grid;
    // Refuses a shape whose element count times itemsize overflows, before any storage is built
    // from it.
    VEK_TRY(check_shape_overflow(grid.shape.span(), opened.table.element_type().itemsize()));
    params.block_shape = grid.block_shape;
    params.block_shape_fixed_dims = DimBitmap::from_raw(0xFF, static_cast<uint8_t>(grid.shape.size()));
    // With every dim fixed, tune keeps the archive's block shape as given or refuses it.
    return ArrayBlockTableStorageBase<K>::create(std::move(opened.table), grid.shape, params);
}

}  // namespace

Result<Array<Compact>> read_from_file_section(const std::string& path, uint64_t offset, uint64_t len,
                                              ArrayParams params, bool strict) {
    auto opened = VEK_TRY(read_table_file(path, offset, len, strict));
    return Array<Compact>(VEK_TRY(make_storage(std::move(opened), std::move(params))));
}

Result<Array<CompactMmap>> read_from_file_mmap(const std::string& path, uint64_t offset, uint64_t len,
                                               ArrayParams params, bool strict) {
    auto opened = VEK_TRY(read_table_file_mmap(path, offset, len, strict));
    return Array<CompactMmap>(VEK_TRY(make_storage(std::move(opened), std::move(params))));
}

Result<Array<Compact>> read_from_fd_section(int fd, uint64_t offset, uint64_t len, ArrayParams params,
                                            bool strict) {
    auto file = VEK_TRY(FileReader::from_fd(fd));
    auto opened = VEK_TRY(read_table_open(file, offset, len, strict));
    return Array<Compact>(VEK_TRY(make_storage(std::move(opened), std::move(params))));
}

Result<Array<CompactMmap>> read_from_fd_mmap(int fd, uint64_t offset, uint64_t len, ArrayParams params,
                                             bool strict) {
    auto file = VEK_TRY(FileReader::from_fd(fd));
    auto opened = VEK_TRY(read_table_open_mmap(file, offset, len, strict));
    return Array<CompactMmap>(VEK_TRY(make_storage(std::move(opened), std::move(params))));
}

// Returns bare storage rather than an Array, for callers that wrap it themselves.
Result<Compact> read_from(BufReader& src, std::optional<uint64_t> len, ArrayParams params, bool strict) {
    auto opened = VEK_TRY(read_table(src, len, strict));
    return make_storage(std::move(opened), std::move(params));
}

namespace {

schema::ArrayHeader array_header_of(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape) {
    schema::ArrayHeader h;
    h.shape.assign(shape.begin(), shape.end());
    h.block_shape.assign(block_shape.begin(), block_shape.end());
    return h;
}

}  // namespace

Status write_to_with(const Array<ArrayStorageAny>& array, BufWriter& sink, ArrayParams params, ReadContext& ctx) {
    const ArrayStorageAny& storage = array.storage();
    // Checked before anything is written, so a dtype the archive cannot hold leaves the sink
    // untouched.
    VEK_TRY(check_dtype_writable(storage.dtype()));
    const DimDyn shape = storage.meta().shape;

    if (CompactBorrowedPtr compact = storage.as_compact()) {
        const BlockTableBorrowed& table = compact->table;
        // The block count below is nitems / block_size: 1000 items in blocks of 100 give 10
        // blocks; a remainder or a zero block size breaks that rule.
        if (table.block_size() == 0 || table.nitems() % table.block_size() != 0) [[unlikely]]
            panic_assert("self.nitems.is_multiple_of(self.block_size as u64)");
        // Block locations are checked against the data size before the archive header goes out, so
        // a bad table fails with nothing written.
        VEK_TRY(check_block_locations(table.locations(), table.nitems() / table.block_size(), table.data().size()));
        auto writer = VEK_TRY(ArchiveWriter::create(sink, schema::ArchiveType::ArrayV1));
        VEK_TRY(writer.write_message(array_header_of(shape.span(), compact->block_shape().span())));
        VEK_TRY(write_content(table, writer, ctx.cancel));
        return sink.flush();
    }

    auto writer = VEK_TRY(ArchiveWriter::create(sink, schema::ArchiveType::ArrayV1));
    // Called by the builder once it has chosen the block count, block shape and codec; writing the
    // array header here puts it before the first block.
    auto factory = [&writer, &shape](uint64_t nblocks, std::span<const uint32_t> block_shape,
                                     DecoderCodecConfig codec) -> Result<BlockArchiveWriter> {
        VEK_TRY(writer.write_message(array_header_of(shape.span(), block_shape)));
        // The driver refuses blocks of 2^32 elements or more before it calls this.
        uint64_t block_size = 1;
        for (uint32_t b : block_shape) block_size *= b;
        VEK_ASSERT(block_size <= UINT32_MAX);
        return BlockArchiveWriter::start(writer, nblocks, static_cast<uint32_t>(block_size), codec);
    };
    VEK_TRY(compact_into_builder_dyn(array, params, ctx, factory));
    // The flush's result is the call's result: buffered bytes still unwritten surface as its
    // error.
    return sink.flush();
}

}  // namespace vek::archive
