#include "archive/array.hpp"

#include <limits>

namespace vek::archive {

namespace {

// The archive's headers, up to and including the array header's grid (steps 1 to 11).
Result<std::pair<ArchiveReader, ArchiveGrid>> open_headers(BufReader& src, std::optional<uint64_t> len,
                                                           std::optional<uint64_t> available) {
    auto reader = VEK_TRY(ArchiveReader::open(src, len, available));
    VEK_TRY(reader.read_file_meta());
    ArchiveGrid grid = VEK_TRY(reader.read_array_header());
    return std::pair<ArchiveReader, ArchiveGrid>(std::move(reader), std::move(grid));
}

// Bytes the file holds from `offset` on.
uint64_t available_from(uint64_t file_size, uint64_t offset) { return file_size > offset ? file_size - offset : 0; }

Status seek_file(BufReader& buf, uint64_t offset) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(Error::io_message("invalid seek to a negative or overflowing position"));
    VEK_TRY(buf.seek(static_cast<int64_t>(offset), Whence::Start));
    return {};
}

}  // namespace

Result<ArchiveTable<block_data::Owned>> read_table(BufReader& src, std::optional<uint64_t> len, bool strict) {
    const std::optional<uint64_t> available = VEK_TRY(src.remaining_in_source());
    auto [reader, grid] = VEK_TRY(open_headers(src, len, available));
    auto table = VEK_TRY(read_content_owned(reader, grid, strict));
    return ArchiveTable<block_data::Owned>{std::move(grid), std::move(table)};
}

Result<ArchiveTable<block_data::Owned>> read_table_file(const std::string& path, uint64_t offset, uint64_t len,
                                                        bool strict) {
    auto file = VEK_TRY(FileReader::open(path));
    BufReader buf(file);
    VEK_TRY(seek_file(buf, offset));
    std::optional<uint64_t> available;
    if (file.size()) available = available_from(*file.size(), offset);
    auto [reader, grid] = VEK_TRY(open_headers(buf, len, available));
    auto table = VEK_TRY(read_content_owned(reader, grid, strict));
    return ArchiveTable<block_data::Owned>{std::move(grid), std::move(table)};
}

Result<ArchiveTable<block_data::Mmap>> read_table_file_mmap(const std::string& path, uint64_t offset, uint64_t len,
                                                            bool strict) {
    auto file = VEK_TRY(FileReader::open(path));
    if (!file.size()) return std::unexpected(Error::io_message("memory mapping needs a regular file"));
    // An empty file maps nothing; the reader then fails on its length or its magic.
    MapPlace place{VEK_TRY(Mmap::map_fd(file.fd())), offset};
    // The map, not the file as it may be now, bounds every section.
    const uint64_t available = available_from(place.map->size(), offset);
    BufReader buf(file);
    VEK_TRY(seek_file(buf, offset));
    auto [reader, grid] = VEK_TRY(open_headers(buf, len, available));
    auto table = VEK_TRY(read_content_mmap(reader, grid, place, strict));
    return ArchiveTable<block_data::Mmap>{std::move(grid), std::move(table)};
}

}  // namespace vek::archive
