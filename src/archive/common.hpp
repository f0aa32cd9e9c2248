// The .vek archive layout and the two ends that frame it: ArchiveReader (magic, the three
// length-prefixed messages, the section descriptor, bounded section reads) and ArchiveWriter
// (magic, messages, positions).  The block table and block data are block.hpp's business.
//
// One archive, from its first byte A:
//   "vek1" | varint+FileMetadata | varint+ArrayHeader | varint+BlockTableHeader
//   | 32-byte section descriptor | zeros to an absolute multiple of 8 | table | data
// Every offset stored inside is relative to A; only the table's 8-alignment is absolute.
//
// Archives are outside input.  The reader trusts no number in them:
// - every read stops at the archive length L and at what the source really holds;
// - nothing is allocated for a length before that length is known to be there (for a source
//   of unknown size, buffers grow as bytes arrive);
// - grid arithmetic runs on the full 64-bit header values with overflow checks, and values are
//   narrowed to 32 bits only once the checks have bounded them.
// The writer checks the sink: after every seek and before every position it reports, the sink's
// position must be the one the writer expects, so a sink that ignores seeks (a file opened for
// appending) fails instead of producing a broken archive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <algorithm>
#include <type_traits>
#include <span>
#include <vector>

#include "archive/schema/vek_v1.hpp"
#include "archive/stream.hpp"
#include "codec/params.hpp"
#include "dimension.hpp"
#include "error.hpp"
#include "storage/params.hpp"
#include "util/byte_vec.hpp"

namespace vek::archive {

inline constexpr std::array<uint8_t, 4> MAGIC = {'v', 'e', 'k', '1'};
// Version 0.0.6 of the writing library.
inline constexpr uint64_t LIB_VERSION_SEMVER = 393216;
inline constexpr uint64_t SECTION_DESCRIPTOR_LEN = 32;
// One table entry locates two blocks.
inline constexpr uint64_t BLOCK_LOCATION2_LEN = 24;
// A section offset must be below this.
inline constexpr uint64_t SECTION_OFFSET_LIMIT = uint64_t{1} << 63;

struct SectionDescriptor {
    uint64_t table_offset = 0;
    uint64_t table_len = 0;
    uint64_t data_offset = 0;
    uint64_t data_len = 0;

    std::array<uint8_t, SECTION_DESCRIPTOR_LEN> encode() const;
    static SectionDescriptor decode(std::span<const uint8_t, SECTION_DESCRIPTOR_LEN> bytes);
    friend bool operator==(const SectionDescriptor&, const SectionDescriptor&) = default;
};

// The block grid of an archive's ArrayHeader, checked (steps 7 to 11 of reading).
struct ArchiveGrid {
    DimDyn shape;
    BlockShape block_shape;
    uint32_t block_size = 1;   // B, the product of the block shape
    uint64_t padded_items = 1;  // P, the product of ceil(s / b) * b
    uint64_t nblocks = 1;       // the product of ceil(s / b)
};

// TooManyDimensions or InvalidArchive, in the reading order.
Result<ArchiveGrid> check_array_header(const schema::ArrayHeader& header);

// The codec, the filters and the body description of a BlockTableHeader (steps 13 to 16);
// returns the filter chain in encoding order.
Result<Filters> check_block_table_header(const schema::BlockTableHeader& header);

// ---- error builders shared by the reader and the writer ----
VEK_COLD Error section_bounds_fail();                 // "section is out of archive bounds"
VEK_COLD Error invalid_block_location_fail();         // "invalid block location: ..."
VEK_COLD Error position_mismatch_fail(uint64_t actual, uint64_t expected);

class ArchiveReader {
public:
    // Checks L >= 4 and the magic.  `src` stands at A.  `len` is the caller's archive length
    // (none: unbounded); `available` is how many bytes the source holds from A, when known.
    static Result<ArchiveReader> open(BufReader& src, std::optional<uint64_t> len, std::optional<uint64_t> available);

    ArchiveReader(ArchiveReader&&) noexcept = default;
    ArchiveReader& operator=(ArchiveReader&&) noexcept = default;

    // The FileMetadata, checked to be of type ArrayV1 (steps 4 and 5).
    Result<schema::FileMetadata> read_file_meta();
    // One length-prefixed message; every failure is Io.
    template <class M>
    Result<M> read_message() {
        VEK_TRY(read_framed());
        auto m = M::decode(std::span<const uint8_t>(buf_));
        if (!m) return std::unexpected(Error(std::move(m).error()));
        return std::move(*m);
    }
    // ArrayHeader with its grid checks (steps 6 to 11).
    Result<ArchiveGrid> read_array_header();
    Result<SectionDescriptor> read_section_descriptor();

    // The section lies inside the archive and inside what the source holds.
    Status check_section_bounds(uint64_t offset, uint64_t len) const;

    // Moves to `offset` bytes from A (already bounds-checked).
    Status seek_to(uint64_t offset);
    // Exactly dst.size() bytes through the limit.
    Status read_exact(std::span<std::byte> dst);
    // `nbytes` bytes into `out` (resized to hold them).  Allocates at once only what the
    // source is known to hold; otherwise grows with the bytes that arrive.  A ByteVec is not
    // zero-filled first.  Memory the platform refuses throws AllocFailure with the size asked.
    template <class T>
    Status read_into(std::vector<T>& out, uint64_t nbytes);
    Status read_into(ByteVec& out, uint64_t nbytes);

    uint64_t len() const { return len_; }
    // Bytes consumed since A.
    uint64_t position() const { return pos_; }

private:
    ArchiveReader(BufReader& src, uint64_t len, std::optional<uint64_t> available)
        : src_(&src), len_(len), available_(available) {}

    // How many more bytes may be read: up to L and, when known, up to the source's end.
    uint64_t remaining() const;
    // A read of at most dst.size() bytes, 0 at the limit or at the end of the source.
    Result<std::size_t> read_some(std::span<std::byte> dst);
    Status read_framed();
    template <class Buf>
    Status read_into_impl(Buf& out, uint64_t nbytes, std::size_t item);

    std::vector<uint8_t> buf_;
    BufReader* src_;
    uint64_t len_;                        // L
    uint64_t pos_ = 0;                    // bytes since A
    std::optional<uint64_t> available_;  // bytes the source holds from A
};

class ArchiveWriter {
public:
    // Flushes the sink, takes its position as A, writes the magic and the FileMetadata.
    static Result<ArchiveWriter> create(BufWriter& sink, schema::ArchiveType type);

    ArchiveWriter(ArchiveWriter&&) noexcept = default;
    ArchiveWriter& operator=(ArchiveWriter&&) noexcept = default;

    uint64_t start() const { return start_; }

    template <class M>
    Status write_message(const M& msg) {
        buf_.clear();
        msg.encode_length_delimited(buf_);
        return write(std::span<const uint8_t>(buf_));
    }
    Status write(std::span<const uint8_t> bytes);
    Status write(std::span<const std::byte> bytes);
    Status write_zeros(uint64_t n);
    // Flushes and returns the sink's position, which must be the expected one.
    Result<uint64_t> position();
    // Flushes and moves the sink to the absolute position `pos`.
    Status seek_to(uint64_t pos);
    Status flush() { return sink_->flush(); }

private:
    ArchiveWriter(BufWriter& sink, uint64_t start) : sink_(&sink), start_(start), pos_(start) {}

    std::vector<uint8_t> buf_;
    BufWriter* sink_;
    uint64_t start_;  // A
    uint64_t pos_;    // where the sink should stand after everything written so far
};

// ---- template definitions ----

namespace reader_detail {
template <class T>
void resize(std::vector<T>& v, std::size_t n) {
    allocating_for(nullptr, n * sizeof(T), [&] { v.resize(n); });
}
inline void resize(ByteVec& v, std::size_t n) { v.resize_for_overwrite(n); }
template <class T>
std::span<std::byte> bytes_of(std::vector<T>& v) { return std::as_writable_bytes(std::span<T>(v)); }
inline std::span<std::byte> bytes_of(ByteVec& v) { return v.span(); }
}  // namespace reader_detail

template <class Buf>
Status ArchiveReader::read_into_impl(Buf& out, uint64_t nbytes, std::size_t item) {
    VEK_ASSERT(nbytes % item == 0);
    out.clear();
    if (nbytes > remaining()) return std::unexpected(fill_whole_buffer_fail());
    const uint64_t count = nbytes / item;
    if (available_) {
        // The source holds these bytes: one allocation, one read.
        reader_detail::resize(out, static_cast<std::size_t>(count));
        return read_exact(reader_detail::bytes_of(out));
    }
    // Unknown size: a claimed length costs memory only as its bytes arrive.
    const uint64_t first_chunk = (uint64_t{1} << 16) / item + 1;
    uint64_t done = 0;
    while (done < count) {
        const uint64_t step = std::min(count - done, std::max<uint64_t>(done, first_chunk));
        reader_detail::resize(out, static_cast<std::size_t>(done + step));
        VEK_TRY(read_exact(reader_detail::bytes_of(out).subspan(done * item, step * item)));
        done += step;
    }
    return {};
}

template <class T>
Status ArchiveReader::read_into(std::vector<T>& out, uint64_t nbytes) {
    static_assert(std::is_trivially_copyable_v<T>);
    return read_into_impl(out, nbytes, sizeof(T));
}

inline Status ArchiveReader::read_into(ByteVec& out, uint64_t nbytes) { return read_into_impl(out, nbytes, 1); }

}  // namespace vek::archive
