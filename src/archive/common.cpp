/*
 * Provides the archive's byte-level plumbing: error messages, the four-field section descriptor,
 * the checks that turn decoded headers into a validated grid and filter list, a bounded reader and
 * a position-tracking writer. ArchiveReader keeps its own position, the caller's archive length
 * and, when known, the source's size, and refuses any read or section past the smaller of the two.
 * ArchiveWriter records the sink's position when it is created and keeps a running count of bytes
 * written. position() and seek_to compare that count with the sink before anything moves on, so a
 * misplaced write surfaces as an I/O error.
 */
#include "archive/common.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/ranges.h>

namespace vek::archive {

// ---- messages ----

Error section_bounds_fail() { return Error(ErrorKind::InvalidArchive, "section is out of archive bounds"); }

Error invalid_block_location_fail() {
    return Error(ErrorKind::InvalidArchive, "invalid block location: an (offset, len) pair is out of bounds");
}

Error position_mismatch_fail(uint64_t actual, uint64_t expected) {
    return Error::io_message(
        fmt::format("stream position {} does not match the expected position {}", actual, expected));
}

namespace {

VEK_COLD Error too_short_fail(uint64_t len) {
    return Error(ErrorKind::InvalidArchive, fmt::format("vek file too short: length={}", len));
}

VEK_COLD Error magic_fail(std::span<const uint8_t, 4> magic) {
    return Error(ErrorKind::InvalidArchive,
                 fmt::format("invalid vek file: invalid header magic [{}]", fmt::join(magic, ", ")));
}

// An enum value with no name is shown by its integer instead.
VEK_COLD Error file_type_fail(schema::ArchiveType actual) {
    const std::string_view name = schema::archive_type_name(actual);
    const std::string shown = name.empty()
                                  ? fmt::format("Err(UnknownEnumValue({}))", static_cast<int32_t>(actual))
                                  : fmt::format("Ok({})", name);
    return Error(ErrorKind::InvalidArchive, fmt::format("unexpected vek file type: expected ArrayV1, actual {}", shown));
}

std::string list(std::span<const uint64_t> values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

VEK_COLD Error block_ndim_fail(std::size_t block_ndim, std::size_t ndim) {
    return Error(ErrorKind::InvalidArchive,
                 fmt::format("array block_shape has different ndim {} than shape {}", block_ndim, ndim));
}

VEK_COLD Error invalid_block_shape_fail(std::span<const uint64_t> block_shape, std::span<const uint64_t> shape) {
    return Error(ErrorKind::InvalidArchive,
                 fmt::format("invalid block shape {} for array shape {}", list(block_shape), list(shape)));
}

VEK_COLD Error too_many_items_fail(std::span<const uint64_t> shape, std::span<const uint64_t> block_shape) {
    return Error(ErrorKind::InvalidArchive,
                 fmt::format("array shape {} with block shape {} has too many items", list(shape), list(block_shape)));
}

VEK_COLD Error block_too_many_items_fail(std::span<const uint64_t> block_shape) {
    return Error(ErrorKind::InvalidArchive,
                 fmt::format("block shape {} has too many items for a block", list(block_shape)));
}

VEK_COLD Error eof_fail(bool started) {
    return Error::io_message(started ? "unexpected end of file" : "unexpected end of file while reading message");
}

VEK_COLD Error unknown_codec_fail() { return Error(ErrorKind::InvalidArchive, "unknown or missing codec in header"); }
VEK_COLD Error too_many_filters_fail_() { return Error(ErrorKind::InvalidArchive, "too many filters in header"); }
VEK_COLD Error unknown_filter_fail() { return Error(ErrorKind::InvalidArchive, "unknown filter in header"); }
VEK_COLD Error body_description_fail() {
    return Error(ErrorKind::InvalidArchive, "missing or unknown body description in header");
}

// Little-endian: p[0] is the least significant byte, so the bytes 01 00 00 00 00 00 00 00 load as
// 1.
uint64_t load_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Writes the same little-endian layout that load_u64 reads.
void store_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- descriptor ----

std::array<uint8_t, SECTION_DESCRIPTOR_LEN> SectionDescriptor::encode() const {
    // Writes the four fields little-endian at byte offsets 0, 8, 16 and 24, in the order table
    // offset, table length, data offset, data length.
    std::array<uint8_t, SECTION_DESCRIPTOR_LEN> out{};
    store_u64(out.data(), table_offset);
    store_u64(out.data() + 8, table_len);
    store_u64(out.data() + 16, data_offset);
    store_u64(out.data() + 24, data_len);
    return out;
}

SectionDescriptor SectionDescriptor::decode(std::span<const uint8_t, SECTION_DESCRIPTOR_LEN> b) {
    return {load_u64(b.data()), load_u64(b.data() + 8), load_u64(b.data() + 16), load_u64(b.data() + 24)};
}

// ---- header checks ----

Result<ArchiveGrid> check_array_header(const schema::ArrayHeader& header) {
    const std::span<const uint64_t> s(header.shape);
    const std::span<const uint64_t> b(header.block_shape);
    VEK_TRY(check_ndim(s.size()));
    if (b.size() != s.size()) return std::unexpected(block_ndim_fail(b.size(), s.size()));
    for (std::size_t d = 0; d < s.size(); ++d) {
        // Each block dim must lie between 1 and its shape dim. A zero-length shape dim still
        // allows a block dim of 1.
        if (b[d] == 0 || b[d] > std::max<uint64_t>(s[d], 1)) return std::unexpected(invalid_block_shape_fail(b, s));
    }

    // P and nblocks: a zero-length dim makes both 0, whatever the other dims hold.
    const bool empty = std::find(s.begin(), s.end(), uint64_t{0}) != s.end();
    uint64_t padded = 1;
    uint64_t nblocks = 1;
    if (empty) {
        padded = nblocks = 0;
    } else {
        for (std::size_t d = 0; d < s.size(); ++d) {
            // g is the number of blocks along d, rounded up, and g * b[d] is the padded extent.
            // For example, shape [10, 5] with block [4, 5] gives g = 3 and extent 12, then g = 1
            // and extent 5, so padded is 60 and nblocks is 3.
            const uint64_t g = s[d] / b[d] + (s[d] % b[d] != 0);
            uint64_t gb = 0;
            if (__builtin_mul_overflow(g, b[d], &gb) || __builtin_mul_overflow(padded, gb, &padded))
                return std::unexpected(too_many_items_fail(s, b));
            nblocks *= g;  // g <= g * b, so this product is bounded by padded
        }
    }

    // block_size is the product of the block dims and must fit 32 bits. It is computed for empty
    // arrays too, whose zero dims force block dim 1.
    uint64_t block_size = 1;
    for (uint64_t x : b) {
        if (__builtin_mul_overflow(block_size, x, &block_size) || block_size > std::numeric_limits<uint32_t>::max())
            return std::unexpected(block_too_many_items_fail(b));
    }

    // Every block length is at most B < 2^32 now.
    ArchiveGrid grid;
    grid.shape = dim_dyn(s);
    for (uint64_t x : b) grid.block_shape.push(static_cast<uint32_t>(x));
    grid.block_size = static_cast<uint32_t>(block_size);
    grid.padded_items = padded;
    grid.nblocks = nblocks;
    return grid;
}

Result<Filters> check_block_table_header(const schema::BlockTableHeader& header) {
    // Only Zstd is accepted, with at most FILTERS_MAX filters, each of a known kind and kept in
    // order.
    if (!header.codec || header.codec->kind != schema::codec::Kind::Zstd) return std::unexpected(unknown_codec_fail());
    if (header.filters.size() > FILTERS_MAX) return std::unexpected(too_many_filters_fail_());
    Filters filters;
    for (const schema::Filter& f : header.filters) {
        if (!f.kind) return std::unexpected(unknown_filter_fail());
        switch (*f.kind) {
            case schema::filter::Kind::ByteShuffle: filters.push(Filter::ByteShuffle); break;
            case schema::filter::Kind::BitShuffle: filters.push(Filter::BitShuffle); break;
            default: return std::unexpected(unknown_filter_fail());
        }
    }
    // The body description only has to be present; its value is not compared here.
    if (!header.body_description) return std::unexpected(body_description_fail());
    return filters;
}

// ---- ArchiveReader ----

Result<ArchiveReader> ArchiveReader::open(BufReader& src, std::optional<uint64_t> len,
                                          std::optional<uint64_t> available) {
    // Without len the limit is the largest uint64, so only `available` bounds the reads.
    const uint64_t l = len.value_or(std::numeric_limits<uint64_t>::max());
    // An archive length shorter than the magic is refused before any byte is read.
    if (l < MAGIC.size()) return std::unexpected(too_short_fail(l));
    ArchiveReader r(src, l, available);
    std::array<uint8_t, 4> magic{};
    VEK_TRY(r.read_exact(std::as_writable_bytes(std::span(magic))));
    if (magic != MAGIC) return std::unexpected(magic_fail(magic));
    return r;
}

// The end is the smaller of len_ and available_; a position already at or past it gives 0 instead
// of wrapping.
uint64_t ArchiveReader::remaining() const {
    uint64_t end = len_;
    if (available_) end = std::min(end, *available_);
    return end > pos_ ? end - pos_ : 0;
}

Result<std::size_t> ArchiveReader::read_some(std::span<std::byte> dst) {
    const uint64_t rem = remaining();
    if (rem == 0 || dst.empty()) return std::size_t{0};
    // Trims the request so the source is never asked for bytes past the archive's end.
    if (dst.size() > rem) dst = dst.first(static_cast<std::size_t>(rem));
    const std::size_t n = VEK_TRY(src_->read(dst));
    pos_ += n;
    return n;
}

Status ArchiveReader::read_exact(std::span<std::byte> dst) {
    if (dst.size() > remaining()) {
        // The bytes are not there: fail as the short read would, without reading.
        return std::unexpected(fill_whole_buffer_fail());
    }
    while (!dst.empty()) {
        const std::size_t n = VEK_TRY(read_some(dst));
        // A source that returns 0 before dst is full counts as a short read.
        if (n == 0) return std::unexpected(fill_whole_buffer_fail());
        dst = dst.subspan(n);
    }
    return {};
}

Status ArchiveReader::read_framed() {
    // The prefix is read a byte at a time and may be of any length; a value past 64 bits
    // saturates instead of wrapping.
    uint64_t value = 0;
    unsigned shift = 0;
    bool started = false;
    for (;;) {
        std::byte b{};
        const std::size_t n = VEK_TRY(read_some(std::span(&b, 1)));
        if (n == 0) return std::unexpected(eof_fail(started));
        started = true;
        // An unsigned LEB128 length: the low 7 bits carry data and the high bit means another byte
        // follows. For example, 0x96 0x01 gives 0x16 | 1 << 7 = 150.
        const uint64_t group = static_cast<uint64_t>(b) & 0x7f;
        if (group != 0) {
            // A nonzero group that would lose bits when shifted sets the value to the maximum, so
            // an overlong prefix yields a huge length rather than a small wrapped one.
            if (shift >= 64 || (group << shift) >> shift != group)
                value = std::numeric_limits<uint64_t>::max();
            else
                value |= group << shift;
        }
        if ((static_cast<uint8_t>(b) & 0x80) == 0) break;
        // shift stops growing at 64, so a long run of continuation bytes cannot overflow it.
        if (shift < 64) shift += 7;
    }
    // buf_ then holds the message body, whose length came from the prefix.
    return read_into(buf_, value);
}

Result<schema::FileMetadata> ArchiveReader::read_file_meta() {
    auto meta = VEK_TRY(read_message<schema::FileMetadata>());
    // Only ArrayV1 archives are accepted; any other type is named in the error.
    if (meta.archive_type != schema::ArchiveType::ArrayV1) return std::unexpected(file_type_fail(meta.archive_type));
    return meta;
}

Result<ArchiveGrid> ArchiveReader::read_array_header() {
    auto header = VEK_TRY(read_message<schema::ArrayHeader>());
    return check_array_header(header);
}

Result<SectionDescriptor> ArchiveReader::read_section_descriptor() {
    std::array<uint8_t, SECTION_DESCRIPTOR_LEN> bytes{};
    VEK_TRY(read_exact(std::as_writable_bytes(std::span(bytes))));
    return SectionDescriptor::decode(bytes);
}

Status ArchiveReader::check_section_bounds(uint64_t offset, uint64_t len) const {
    uint64_t end = 0;
    // Offsets must stay below SECTION_OFFSET_LIMIT so seek_to can take a signed difference. offset
    // + len must not overflow, and the section's end must not pass the declared length.
    if (offset >= SECTION_OFFSET_LIMIT || __builtin_add_overflow(offset, len, &end) || end > len_)
        return std::unexpected(section_bounds_fail());
    // A file shorter than the declared length holds no section past its end.
    if (available_ && end > *available_) return std::unexpected(section_bounds_fail());
    return {};
}

Status ArchiveReader::seek_to(uint64_t offset) {
    // No seek happens when the reader already stands at the offset, so the source moves only when
    // it has to.
    if (offset == pos_) return {};
    // Both positions are below 2^63: offsets are bounds-checked and pos_ counts bytes read.
    VEK_ASSERT(offset < SECTION_OFFSET_LIMIT && pos_ < SECTION_OFFSET_LIMIT);
    // A relative seek: moving from pos_ 100 to offset 40 gives diff -60.
    const int64_t diff = static_cast<int64_t>(offset) - static_cast<int64_t>(pos_);
    VEK_TRY(src_->seek_relative(diff));
    pos_ = offset;
    return {};
}

// ---- ArchiveWriter ----

Result<ArchiveWriter> ArchiveWriter::create(BufWriter& sink, schema::ArchiveType type) {
    // The sink's absolute start, which finalize() subtracts to make the descriptor's offsets
    // archive-relative.
    const uint64_t start = VEK_TRY(sink.position());
    ArchiveWriter w(sink, start);
    VEK_TRY(w.write(std::span<const uint8_t>(MAGIC)));
    // Writes the magic, then the file metadata carrying the archive type and the library version.
    VEK_TRY(w.write_message(schema::FileMetadata{type, LIB_VERSION_SEMVER}));
    return w;
}

Status ArchiveWriter::write(std::span<const std::byte> bytes) {
    uint64_t end = 0;
    if (__builtin_add_overflow(pos_, bytes.size(), &end)) return std::unexpected(position_mismatch_fail(pos_, pos_));
    // pos_ advances only after the sink has accepted every byte.
    VEK_TRY(sink_->write_all(bytes));
    pos_ = end;
    return {};
}

Status ArchiveWriter::write(std::span<const uint8_t> bytes) { return write(std::as_bytes(bytes)); }

Status ArchiveWriter::write_zeros(uint64_t n) {
    VEK_TRY(sink_->write_zeros(static_cast<std::size_t>(n)));
    pos_ += n;
    return {};
}

Result<uint64_t> ArchiveWriter::position() {
    const uint64_t actual = VEK_TRY(sink_->position());
    // Compares the sink's real position with the tracked one; any difference is an I/O error that
    // names both.
    if (actual != pos_) return std::unexpected(position_mismatch_fail(actual, pos_));
    return actual;
}

Status ArchiveWriter::seek_to(uint64_t pos) {
    // Positions above the int64 range are refused, because the sink seeks by a signed offset.
    if (pos > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(position_mismatch_fail(pos_, pos));
    // Every write so far must have landed where it was meant to before the sink moves on.
    VEK_TRY(position());
    const uint64_t actual = VEK_TRY(sink_->seek(static_cast<int64_t>(pos), Whence::Start));
    // A sink that lands anywhere else after seeking is refused, and pos_ keeps its old value.
    if (actual != pos) return std::unexpected(position_mismatch_fail(actual, pos));
    pos_ = pos;
    return {};
}

}  // namespace vek::archive
