/*
 * Tests the vek archive format through three ways in: a temp file read into memory, the same file
 * memory-mapped, and the bytes after an offset read as a stream of unknown size. Parts and
 * assemble rebuild an archive by hand: magic, three length-prefixed messages, a 32-byte section
 * descriptor, zero padding to an 8-aligned absolute position, 24-byte location entries holding two
 * blocks each, then the block data. The tests compare that with the writer byte for byte, mutate
 * one part at a time to hit each reader check, and bound allocations when sizes claimed by the
 * input are huge. They also cover sinks that do not move, the buffered reader's seeks, and whole
 * Array writes. A probe that replaces global operator new and watches malloc records the largest
 * single allocation while armed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "archive/array.hpp"
#include "archive/block.hpp"
#include "archive/common.hpp"
#include "archive/dtype_proto.hpp"
#include "archive/stream.hpp"
#include "archive_fixture.hpp"
#include "array.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"
#include "test_support.hpp"

using namespace vek;
using namespace vek::archive;
using namespace vek::archive::testing;
using Bytes = std::vector<uint8_t>;

// ---- allocation probe: the largest single allocation while armed ----
// Byte lists that grow by realloc bypass operator new, so malloc and realloc are watched too:
// through the allocator hook under AddressSanitizer (which owns those symbols), else by
// forwarding glibc's entry points.

namespace {
// Set only while an AllocProbe is alive; probe_note ignores sizes otherwise.
std::atomic<bool> g_probe_armed{false};
// The largest allocation size seen since the last AllocProbe was made.
std::atomic<std::size_t> g_probe_largest{0};

// Raises g_probe_largest to n when n is larger. Relaxed ordering is enough because only the
// maximum matters, not its order against other memory.
void probe_note(std::size_t n) noexcept {
    if (g_probe_armed.load(std::memory_order_relaxed)) {
        std::size_t prev = g_probe_largest.load(std::memory_order_relaxed);
        // compare_exchange_weak reloads prev when it fails, so the loop ends once another thread
        // stored something at least n, or this store succeeds.
        while (n > prev && !g_probe_largest.compare_exchange_weak(prev, n)) {
        }
    }
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own declaration (GCC installs no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                        void (*)(const volatile void*));
namespace {
// The sanitizer calls this on each malloc, so realloc-grown byte lists are seen too.
void probe_hook(const volatile void*, std::size_t n) { probe_note(n); }
void probe_free_hook(const volatile void*) {}  // the runtime takes both hooks or neither
// Holds whether the sanitizer accepted the hooks; AllocProbe fails the test when it is false,
// since sizes would then go unseen.
const bool g_probe_watches_malloc = __sanitizer_install_malloc_and_free_hooks(probe_hook, probe_free_hook) != 0;
}  // namespace
#else
// Without the sanitizer, malloc and realloc are defined here and forward to glibc's internal entry
// points after noting the size.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* malloc(std::size_t n) noexcept {
    probe_note(n);
    return __libc_malloc(n);
}
extern "C" void* realloc(void* p, std::size_t n) noexcept {
    probe_note(n);
    return __libc_realloc(p, n);
}
namespace {
const bool g_probe_watches_malloc = true;
}  // namespace
#endif

namespace {
// A zero-byte new still needs a unique non-null pointer, and malloc(0) may return null, so at
// least 1 byte is asked for.
void* probed_alloc(std::size_t n) noexcept {
    probe_note(n);
    return std::malloc(n ? n : 1);
}
// Plain operator new must throw rather than return null.
void* probed_alloc_or_throw(std::size_t n) {
    if (void* p = probed_alloc(n)) return p;
    throw std::bad_alloc();
}

// Arms the probe and clears the maximum on construction and disarms it on destruction, so
// largest() covers only the allocations made inside the probe's scope.
struct AllocProbe {
    AllocProbe() {
        EXPECT_TRUE(g_probe_watches_malloc);
        g_probe_largest = 0;
        g_probe_armed = true;
    }
    ~AllocProbe() { g_probe_armed = false; }
    std::size_t largest() const { return g_probe_largest.load(); }
};
}  // namespace

// Every C++ allocation goes through malloc here, which is why each delete form below releases with
// free.
void* operator new(std::size_t n) { return probed_alloc_or_throw(n); }
void* operator new[](std::size_t n) { return probed_alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return probed_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return probed_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// ---- bytes and files ----

using vek::testing_support::hex;

// Concatenates byte lists in order.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Encodes m with its length prefix, the way each message sits in an archive.
template <class M>
Bytes framed(const M& m) {
    Bytes out;
    m.encode_length_delimited(out);
    return out;
}

// A uniquely named file under /tmp, removed on destruction. mkstemp creates it and the descriptor
// is closed at once, because writes go by path.
class TempFile {
public:
    explicit TempFile(const Bytes& content = {}) {
        char tmpl[] = "/tmp/vek_archive_test_XXXXXX";
        int fd = ::mkstemp(tmpl);
        if (fd < 0) throw std::runtime_error("mkstemp");
        ::close(fd);
        path_ = tmpl;
        write(content);
    }
    ~TempFile() { std::remove(path_.c_str()); }
    // Truncates before writing, so the file holds exactly `content`.
    void write(const Bytes& content) const {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A source that does not know its size, as a Python file-like object.
class UnsizedReader final : public ByteReader {
public:
    // Exposes only read and seek over memory, so the readers must treat it as a source of unknown
    // size.
    explicit UnsizedReader(const Bytes& b) : inner_(std::span<const uint8_t>(b)) {}
    Result<std::size_t> read(std::span<std::byte> dst) override { return inner_.read(dst); }
    Result<uint64_t> seek(int64_t o, Whence w) override { return inner_.seek(o, w); }

private:
    MemoryReader inner_;
};

// ---- the three ways in ----

enum class Mode { File, Mmap, Stream };
// Names the mode for failure messages.
const char* mode_name(Mode m) { return m == Mode::File ? "file" : m == Mode::Mmap ? "mmap" : "stream"; }
constexpr Mode ALL_MODES[] = {Mode::File, Mode::Mmap, Mode::Stream};

// Every block of an opened table, decoded.
template <class K>
Result<std::vector<std::vector<std::byte>>> decode_all(const BlockTable<K>& t) {
    // Reads every block into a buffer of block_size * itemsize bytes, stopping at the first
    // failing block.
    ReadContext ctx;
    std::vector<std::vector<std::byte>> out;
    for (uint64_t i = 0; i < t.nblocks(); ++i) {
        std::vector<std::byte> buf(uint64_t{t.block_size()} * t.element_type().itemsize());
        VEK_TRY(t.read_block(i, buf, ctx));
        out.push_back(std::move(buf));
    }
    return out;
}

// What an opened archive exposes to the checks: grid, dtype, filters and the decoded bytes of
// every block.
struct Opened {
    ArchiveGrid grid;
    Dtype dtype;
    Filters filters;
    std::vector<std::vector<std::byte>> blocks;
};

// A failure to decode a block of an opened archive is told apart from a failure to open it by
// the prefix "block read: ".
template <class K>
Result<Opened> opened(Result<ArchiveTable<K>> r) {
    // An open error is returned unchanged, while a decode error gets the "block read: " prefix
    // that lets the tests tell the two apart.
    if (!r) return std::unexpected(std::move(r).error());
    auto decoded = decode_all(r->table);
    if (!decoded)
        return std::unexpected(Error(decoded.error().kind(), "block read: " + decoded.error().message()));
    auto blocks = std::move(*decoded);
    return Opened{r->grid, r->table.codec().dtype, r->table.codec().filters, std::move(blocks)};
}

// Opens the archive at `offset` of `file` with the caller's length `len`; the stream mode reads
// the bytes from `offset` on through a source of unknown size.
Result<Opened> open_archive(Mode mode, const Bytes& file, uint64_t offset, std::optional<uint64_t> len,
                            bool strict = true) {
    // The offset is clamped to the file size, so an offset past the end hands the stream an empty
    // source.
    if (mode == Mode::Stream) {
        Bytes rest(file.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, file.size())), file.end());
        UnsizedReader src(rest);
        BufReader buf(src);
        return opened(read_table(buf, len, strict));
    }
    TempFile f(file);
    // Without a length, the archive is taken to run to the end of the file.
    const uint64_t l = len.value_or(file.size() - offset);
    if (mode == Mode::File) return opened(read_table_file(f.path(), offset, l, strict));
    return opened(read_table_file_mmap(f.path(), offset, l, strict));
}

// Asserts the archive opened, then checks shape, block shape, dtype, filters and the raw block
// bytes against the sample.
void expect_sample(const Result<Opened>& r, const Sample& s, const std::string& what) {
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error().message();
    EXPECT_EQ(r->grid.shape, dim_dyn(s.shape)) << what;
    EXPECT_EQ(std::vector<uint32_t>(r->grid.block_shape.begin(), r->grid.block_shape.end()), s.block) << what;
    EXPECT_EQ(r->dtype, s.dtype) << what;
    EXPECT_EQ(r->filters, s.filters) << what;
    EXPECT_EQ(r->blocks, raw_blocks(s)) << what;
}

// Asserts the open failed with exactly this kind and message.
void expect_error(const Result<Opened>& r, ErrorKind kind, const std::string& message, const std::string& what) {
    ASSERT_FALSE(r.has_value()) << what << ": expected \"" << message << "\"";
    EXPECT_EQ(r.error().kind(), kind) << what << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), message) << what;
}

// ---- an archive assembled by hand from its parts ----

struct Parts {
    Bytes magic{'v', 'e', 'k', '1'};
    // FileMetadata with the ArrayV1 type, as the writer emits it.
    schema::FileMetadata meta{schema::ArchiveType::ArrayV1, 393216};
    schema::ArrayHeader array;
    schema::BlockTableHeader header;
    std::optional<SectionDescriptor> descriptor;  // none: the layout's own
    // Adds to the zero padding after the descriptor, which moves the table off 8-alignment when
    // not a multiple of 8.
    uint64_t extra_pad = 0;                       // bytes beyond the 8-alignment before the table
    std::vector<BlockLocation2> entries;
    // Concatenated block payloads; entry offsets count from its start.
    Bytes data;
    // Raw message bytes (with their prefix) in place of the encoded messages.
    std::optional<Bytes> meta_raw, array_raw, header_raw;
};

// The archive's bytes when it starts at absolute position `start`.
Bytes assemble(const Parts& p, uint64_t start = 0) {
    // Uses the raw bytes when given, so a case can put undecodable or oversized prefixes in place
    // of a message.
    Bytes out = cat({p.magic, p.meta_raw.value_or(framed(p.meta)), p.array_raw.value_or(framed(p.array)),
                     p.header_raw.value_or(framed(p.header))});
    // Absolute position just past the 32-byte descriptor. Padding aligns this absolute position,
    // not the offset within the archive.
    const uint64_t after_desc = start + out.size() + 32;
    // Rounds up to a multiple of 8, then adds extra_pad. A 49-byte head at start 0 ends its
    // descriptor at 81, so the table sits at 88. At start 3 the descriptor ends at 84, the table
    // is again at absolute 88, and the descriptor records 85.
    const uint64_t table_abs = after_desc + (8 - after_desc % 8) % 8 + p.extra_pad;
    SectionDescriptor d;
    d.table_offset = table_abs - start;
    // Each entry takes 24 bytes and holds two blocks, and the data section follows the table
    // directly.
    d.table_len = p.entries.size() * 24;
    d.data_offset = d.table_offset + d.table_len;
    d.data_len = p.data.size();
    // An overriding descriptor is written as given, while the table and data still go where the
    // computed layout puts them.
    const auto desc = p.descriptor.value_or(d).encode();
    out.insert(out.end(), desc.begin(), desc.end());
    // Zero-fills from the end of the descriptor to the table.
    out.resize(table_abs - start, 0);
    // The entries are copied as raw memory, 24 bytes each.
    const auto* e = reinterpret_cast<const uint8_t*>(p.entries.data());
    out.insert(out.end(), e, e + p.entries.size() * 24);
    out.insert(out.end(), p.data.begin(), p.data.end());
    return out;
}

// The parts of a sample's archive with its blocks in index order.
Parts sample_parts(const Sample& s) {
    // nitems is the padded count: the number of blocks times the elements per block.
    Parts p;
    p.array = array_header(s);
    const uint64_t nb = grid_blocks(s);
    p.header.dtype = dtype_to_proto(s.dtype);
    p.header.nitems = nb * block_elems(s);
    p.header.block_size = block_elems(s);
    p.header.codec = schema::Codec{schema::codec::Kind::Zstd};
    for (Filter f : s.filters)
        p.header.filters.push_back(schema::Filter{f == Filter::ByteShuffle ? schema::filter::Kind::ByteShuffle
                                                                           : schema::filter::Kind::BitShuffle});
    p.header.body_description = schema::block_table_header::BodyDescription::SectionDescriptor;
    // Blocks are laid out in index order. Block i goes to entry i / 2, slot i % 2, at the data's
    // current length, so block 3 lands in entry 1, slot 1. An odd count leaves the last entry's
    // second slot as constructed.
    p.entries.assign(block_entries(nb), BlockLocation2{});
    uint64_t i = 0;
    for (const auto& b : encoded_blocks(s)) {
        p.entries[i / 2].offsets[i % 2] = p.data.size();
        p.entries[i / 2].lens[i % 2] = static_cast<uint32_t>(b.size());
        p.data.insert(p.data.end(), reinterpret_cast<const uint8_t*>(b.data()),
                      reinterpret_cast<const uint8_t*>(b.data()) + b.size());
        ++i;
    }
    return p;
}

// The mutation base: 3 blocks (an odd count) of a [5, 3] f32 array in blocks of [2, 3].
const Sample& base_sample() {
    // [5, 3] in blocks of [2, 3] needs ceil(5 / 2) = 3 blocks of 6 elements, an odd count that
    // leaves a half-used last entry.
    static const Sample s = make_sample({5, 3}, {2, 3});
    return s;
}

// The descriptor of the base archive as assembled at 0.
const SectionDescriptor& base_desc() {
    // Decodes the 32 descriptor bytes after the magic (4), the framed metadata (7), the framed
    // array header (9) and the framed table header, the sizes these helpers take for the base
    // sample.
    static const SectionDescriptor d = [] {
        const Bytes b = assemble(sample_parts(base_sample()));
        const std::size_t at = 4 + 7 + 9 + framed(sample_parts(base_sample()).header).size();
        return SectionDescriptor::decode(std::span<const uint8_t, 32>(b.data() + at, 32));
    }();
    return d;
}

// Where the base archive's descriptor ends.
std::size_t base_desc_end() { return 4 + 7 + 9 + framed(sample_parts(base_sample()).header).size() + 32; }

}  // namespace

// ======================= layout =======================

TEST(ArchiveLayout, WriterProducesTheDocumentedBytes) {
    // Ten blocks of 256 f32 elements, one byte-shuffle filter; fake block payloads keep the
    // expected bytes independent of the zstd version.
    Sample s = make_sample({2560}, {256});
    // Blocks of i + 1 bytes, each byte equal to i: 1 + 2 + ... + 10 = 55 data bytes.
    std::vector<std::vector<std::byte>> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(std::vector<std::byte>(static_cast<std::size_t>(i + 1), std::byte(i)));
    MemoryWriter mem;
    BufWriter buf(mem);
    ASSERT_TRUE(write_sample(buf, s, {}, blocks).has_value());
    const Bytes& out = mem.bytes();

    // Reproduced bytes of the three framed messages, compared as a whole.
    const Bytes head = cat({
        hex("76 65 6b 31 06 08 02 10 80 80 18"),                 // magic, FileMetadata
        hex("08 0a 02 80 14 12 02 80 02"),                       // ArrayHeader [2560] / [256]
        hex("1c 0a 0a 0a 04 08 0a 10 01 20 04 28 04 10 80 14 18 80 02 22 02 0a 00 2a 02 0a 00 3a 00"),
    });
    ASSERT_GE(out.size(), head.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    // 49 header bytes + 32 descriptor bytes = 81: padded to 88; 5 entries; 55 data bytes.
    Bytes desc(out.begin() + 49, out.begin() + 81);
    // The table sits at 88 and holds 5 entries * 24 = 120 bytes, and the data starts at 88 + 120 =
    // 208 with 55 bytes.
    EXPECT_EQ(SectionDescriptor::decode(std::span<const uint8_t, 32>(desc.data(), 32)),
              (SectionDescriptor{88, 120, 208, 55}));
    // The 7 padding bytes between the descriptor and the table are zero.
    EXPECT_EQ(Bytes(out.begin() + 81, out.begin() + 88), Bytes(7, 0));
    EXPECT_EQ(out.size(), 208u + 55u);
    // Entry 1 holds blocks 2 and 3: offsets 3 and 6, lengths 3 and 4.
    EXPECT_EQ(Bytes(out.begin() + 88 + 24, out.begin() + 88 + 48),
              hex("03 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 03 00 00 00 04 00 00 00"));
    // The data starts with block 0 (one byte 00) and block 1 (two bytes 01).
    EXPECT_EQ(Bytes(out.begin() + 208, out.begin() + 211), hex("00 01 01"));

    // A bool array's header carries the bool dtype message.
    const Bytes bool_archive = sample_bytes(make_sample({3}, {3}, Dtype::scalar(ScalarKind::Bool)));
    // Found anywhere in the archive, since only the dtype message matters here.
    const Bytes bool_dtype = hex("0a 0a 0a 04 08 0e 10 01 20 01 28 01");
    EXPECT_NE(std::search(bool_archive.begin(), bool_archive.end(), bool_dtype.begin(), bool_dtype.end()),
              bool_archive.end());
}

// Writing after 0, 3, 5 or 8 filler bytes must equal assembling at that absolute start, so the
// padding the writer adds follows the absolute position.
TEST(ArchiveLayout, HandAssembledPartsMatchTheWriterAtAnyStart) {
    for (const Sample& s : {base_sample(), make_sample({}, {}), make_sample({4, 0, 3}, {2, 1, 3}),
                            make_sample({7, 9}, {3, 4}, Dtype::scalar(ScalarKind::Bool))}) {
        for (uint64_t start : {0, 3, 5, 8}) {
            const Bytes written = sample_bytes(s, Bytes(start, 0xee));
            EXPECT_EQ(Bytes(written.begin() + static_cast<std::ptrdiff_t>(start), written.end()),
                      assemble(sample_parts(s), start))
                << "shape ndim " << s.shape.size() << " at " << start;
        }
    }
}

TEST(ArchiveLayout, ZeroDimAndEmptyArchives) {
    // 0-d: the ArrayHeader is the single byte 00; one block, one entry whose slot 1 is zero.
    const Sample scalar = make_sample({}, {});
    const Parts p0 = sample_parts(scalar);
    EXPECT_EQ(framed(p0.array), hex("00"));
    EXPECT_EQ(p0.header.nitems, 1u);
    EXPECT_EQ(p0.header.block_size, 1u);
    ASSERT_EQ(p0.entries.size(), 1u);
    EXPECT_EQ(p0.entries[0].offsets[1], 0u);
    EXPECT_EQ(p0.entries[0].lens[1], 0u);

    // A zero-length dim: no blocks, no entries, no data, nitems 0 (omitted on the wire).
    const Sample empty = make_sample({4, 0, 3}, {2, 1, 3});
    const Bytes bytes = sample_bytes(empty);
    const Parts pe = sample_parts(empty);
    EXPECT_TRUE(pe.entries.empty());
    EXPECT_TRUE(pe.data.empty());
    EXPECT_EQ(framed(pe.header).size(), 1u + 12 + 2 + 4 + 4 + 2);
    for (Mode m : ALL_MODES) expect_sample(open_archive(m, bytes, 0, std::nullopt), empty, mode_name(m));
}

// ======================= round trips =======================

TEST(ArchiveRoundTrip, EveryModeAtEveryOffset) {
    // Covers 0-d, zero-length dims, one block, partial edge blocks, odd and even block counts, six
    // dims, a complex dtype and bool.
    const std::vector<Sample> samples = {
        base_sample(),
        make_sample({}, {}),
        make_sample({4, 0, 3}, {2, 1, 3}),
        make_sample({0}, {1}),
        make_sample({9}, {2}),                       // 5 blocks
        make_sample({3, 5, 7}, {2, 5, 3}),           // 2 x 1 x 3 = 6 blocks
        make_sample({2, 2, 2, 2, 2, 3}, {1, 2, 1, 2, 1, 2}),
        make_sample({6, 4}, {4, 4}, Dtype::scalar(ScalarKind::ComplexF64)),
        make_sample({13}, {13}, Dtype::scalar(ScalarKind::Bool)),
    };
    for (const Sample& s : samples) {
        for (uint64_t offset : {0, 3, 8, 13}) {
            // `offset` filler bytes come before the archive, so every reader must honour a nonzero
            // start.
            const Bytes file = sample_bytes(s, Bytes(offset, 0x5a));
            for (Mode m : ALL_MODES) {
                const std::string what = fmt::format("{} ndim {} offset {}", mode_name(m), s.shape.size(), offset);
                // Each mode is opened both with the exact length and, for the stream, with no
                // length at all.
                expect_sample(open_archive(m, file, offset, file.size() - offset), s, what);
                // A source of unknown size needs no length.
                if (m == Mode::Stream) expect_sample(open_archive(m, file, offset, std::nullopt), s, what + " unbounded");
            }
        }
    }
}

TEST(ArchiveRoundTrip, StructDtypes) {
    // The inner struct is 8 bytes with alignment 4. The outer struct holds a u16 and a [2] array
    // of the inner struct at byte 4, 24 bytes in all.
    const DtypeField inner_fields[] = {{"re", 0, Dtype::scalar(ScalarKind::F32)},
                                       {"flag", 4, Dtype::scalar(ScalarKind::Bool)}};
    auto inner = Dtype::new_struct(inner_fields, {}, 8, 4);
    ASSERT_TRUE(inner.has_value()) << inner.error().message();
    const DtypeField outer_fields[] = {{"id", 0, Dtype::scalar(ScalarKind::U16)}, {"v", 4, *inner}};
    const uint16_t inner_shape[] = {2};
    auto outer = Dtype::new_struct(outer_fields, inner_shape, 24, 4);
    ASSERT_TRUE(outer.has_value()) << outer.error().message();
    const Sample s = make_sample({5, 4}, {2, 3}, *outer);
    const Bytes file = sample_bytes(s, Bytes(7, 1));
    for (Mode m : ALL_MODES) expect_sample(open_archive(m, file, 7, file.size() - 7), s, mode_name(m));
}

TEST(ArchiveRoundTrip, TwoArchivesInOneFile) {
    const Sample a = make_sample({10, 3}, {4, 2});
    const Sample b = make_sample({7}, {3}, Dtype::scalar(ScalarKind::I16));
    // Written one after another into one sink that already held 3 bytes.
    MemoryWriter mem(Bytes(3, 0x33));
    BufWriter buf(mem);
    ASSERT_TRUE(write_sample(buf, a).has_value());
    // The sink size after the first write, prefix included: the absolute start of the second
    // archive.
    const uint64_t second = mem.bytes().size();
    ASSERT_TRUE(write_sample(buf, b).has_value());
    const Bytes file = mem.take();
    // Both archives match hand assembly at their absolute starts, so the second one's padding
    // follows its own position in the file.
    EXPECT_EQ(Bytes(file.begin() + 3, file.begin() + static_cast<std::ptrdiff_t>(second)), assemble(sample_parts(a), 3));
    EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(second), file.end()), assemble(sample_parts(b), second));
    for (Mode m : ALL_MODES) {
        expect_sample(open_archive(m, file, 3, second - 3), a, std::string(mode_name(m)) + " first");
        expect_sample(open_archive(m, file, second, file.size() - second), b, std::string(mode_name(m)) + " second");
        // The combined length still gives the first array; the second's bytes are not looked at.
        expect_sample(open_archive(m, file, 3, file.size() - 3), a, std::string(mode_name(m)) + " combined");
    }
}

TEST(ArchiveRoundTrip, BlocksInAnyOrderAndGapsInTheData) {
    // [9, 4] in blocks of [2, 4] gives ceil(9 / 2) = 5 blocks.
    const Sample s = make_sample({9, 4}, {2, 4});  // 5 blocks
    MemoryWriter mem;
    BufWriter buf(mem);
    // Blocks are stored in the order 3, 0, 4, 2, 1, so the reader must go by the locations, not by
    // data order.
    ASSERT_TRUE(write_sample(buf, s, {3, 0, 4, 2, 1}).has_value());
    const Bytes file = mem.take();
    for (Mode m : ALL_MODES) expect_sample(open_archive(m, file, 0, std::nullopt), s, mode_name(m));

    // Sections in the other order, with a gap between them, read the same.
    Parts p = sample_parts(s);
    Bytes a = assemble(p);
    // Where the assembled table starts: the end minus the data and 24 bytes per entry.
    const uint64_t table_off = a.size() - p.data.size() - p.entries.size() * 24;
    Bytes table(a.begin() + static_cast<std::ptrdiff_t>(table_off), a.end() - static_cast<std::ptrdiff_t>(p.data.size()));
    a.resize(table_off);
    const uint64_t data_off = a.size();
    a.insert(a.end(), p.data.begin(), p.data.end());
    // Rounds up to a multiple of 8 so the moved table stays aligned for mapping, then adds a
    // 16-byte gap of 0xcc that neither section covers.
    a.resize((a.size() + 7) / 8 * 8 + 16, 0xcc);
    const uint64_t moved_table = a.size();
    a.insert(a.end(), table.begin(), table.end());
    p.descriptor = SectionDescriptor{moved_table, table.size(), data_off, p.data.size()};
    // Reassembling with the new descriptor changes only the descriptor bytes. The head up to
    // table_off comes from it, and the moved sections come from `a`.
    const Bytes b = assemble(p);
    Bytes moved(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(table_off));
    moved.insert(moved.end(), a.begin() + static_cast<std::ptrdiff_t>(table_off), a.end());
    for (Mode m : ALL_MODES) expect_sample(open_archive(m, moved, 0, std::nullopt), s, std::string(mode_name(m)) + " moved");
}

TEST(ArchiveRoundTrip, CopyingATableKeepsBlocksAndDropsGaps) {
    const Sample s = make_sample({9, 4}, {2, 4});
    MemoryWriter mem;
    BufWriter buf(mem);
    // The source stores its blocks in the order 4, 1, 3, 0, 2.
    ASSERT_TRUE(write_sample(buf, s, {4, 1, 3, 0, 2}).has_value());
    TempFile f(mem.bytes());
    auto src = read_table_file(f.path(), 0, mem.bytes().size(), true);
    ASSERT_TRUE(src.has_value()) << src.error().message();

    MemoryWriter out(Bytes(5, 0));
    BufWriter obuf(out);
    auto w = ArchiveWriter::create(obuf, schema::ArchiveType::ArrayV1);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write_message(array_header(s)).has_value());
    // Copying the opened table must put the blocks back in index order with no gaps, matching hand
    // assembly at absolute 5.
    ASSERT_TRUE(write_content(src->table.as_ref(), *w).has_value());
    ASSERT_TRUE(obuf.flush().has_value());
    // Block-index order, no gaps: exactly the hand-assembled archive.
    EXPECT_EQ(Bytes(out.bytes().begin() + 5, out.bytes().end()), assemble(sample_parts(s), 5));
}

// ======================= reading checks =======================

namespace {

// One reader check to trigger: an edit to the parts, an optional edit to the assembled bytes and
// the declared length, and the exact error expected.
struct Mutation {
    std::string name;
    std::function<void(Parts&)> parts;
    ErrorKind kind;
    std::string message;
    bool strict_only = false;                           // minimal validation opens it
    // Runs after assembly, to cut the bytes or change the length handed to the reader.
    std::function<void(Bytes&, uint64_t&)> bytes = {};  // edits the assembled bytes and the length
};

// All mutations start from the base: [5, 3] f32 in [2, 3] blocks, which gives 3 blocks, 2 entries,
// block_size 6 and nitems 3 * 6 = 18. Hence 19 is not a multiple of 6, 24 is not 18, and one or
// three entries are not 2. A table length of 47 is not a whole number of 24-byte entries. 2^40 *
// 2^30 overflows the padded count, and 65536 * 65536 = 2^32 elements is too many for a block.
std::vector<Mutation> mutations() {
    using K = ErrorKind;
    using schema::ArchiveType;
    // Every "IO error: " message comes from a read that ran out of bytes or failed to decode.
    auto io = [](std::string s) { return "IO error: " + s; };
    // The prefix shared by messages about undecodable protobuf messages.
    const std::string decode = "failed to decode Protobuf message: ";
    // Descriptor mutations keep the base values except the field under test, so only that field
    // trips a check. Lengths of 2^32 + 1 and block sizes of 2^32 + 6 must be refused as they are,
    // since cutting them to 32 bits would give 1 and 6.
    const SectionDescriptor d = base_desc();
    return {
        {"length 3", {}, K::InvalidArchive, "vek file too short: length=3", false,
         [](Bytes&, uint64_t& len) { len = 3; }},
        {"magic cut short", {}, K::Io, io("failed to fill whole buffer"), false,
         [](Bytes& b, uint64_t& len) { b.resize(2), len = 4; }},
        {"foreign magic", [](Parts& p) { p.magic = {'P', 'K', 3, 4}; }, K::InvalidArchive,
         "invalid vek file: invalid header magic [80, 75, 3, 4]"},
        {"ends before the metadata", {}, K::Io, io("unexpected end of file while reading message"), false,
         [](Bytes&, uint64_t& len) { len = 4; }},
        {"ends inside the metadata prefix", [](Parts& p) { p.meta_raw = hex("86 00"); }, K::Io,
         io("unexpected end of file"), false, [](Bytes&, uint64_t& len) { len = 5; }},
        {"metadata longer than the archive", [](Parts& p) { p.meta_raw = hex("ff ff 03"); }, K::Io,
         io("failed to fill whole buffer")},
        {"metadata prefix past 64 bits", [](Parts& p) { p.meta_raw = hex("ff ff ff ff ff ff ff ff ff ff ff 7f"); },
         K::Io, io("failed to fill whole buffer")},
        {"metadata undecodable", [](Parts& p) { p.meta_raw = hex("02 08 80"); }, K::Io,
         io(decode + "FileMetadata.archive_type: invalid varint")},
        {"type unspecified", [](Parts& p) { p.meta.archive_type = ArchiveType::Unspecified; }, K::InvalidArchive,
         "unexpected vek file type: expected ArrayV1, actual Ok(Unspecified)"},
        {"type block table", [](Parts& p) { p.meta.archive_type = ArchiveType::BlockTable; }, K::InvalidArchive,
         "unexpected vek file type: expected ArrayV1, actual Ok(BlockTable)"},
        {"type 7", [](Parts& p) { p.meta.archive_type = static_cast<ArchiveType>(7); }, K::InvalidArchive,
         "unexpected vek file type: expected ArrayV1, actual Err(UnknownEnumValue(7))"},
        {"array header undecodable", [](Parts& p) { p.array_raw = hex("02 0a 05"); }, K::Io,
         io(decode + "ArrayHeader.shape: buffer underflow")},
        {"nine dims",
         [](Parts& p) { p.array.shape.assign(9, 1), p.array.block_shape.assign(9, 1); },
         K::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
        {"block ndim", [](Parts& p) { p.array.block_shape = {2}; }, K::InvalidArchive,
         "array block_shape has different ndim 1 than shape 2"},
        {"block length 0", [](Parts& p) { p.array.block_shape = {0, 3}; }, K::InvalidArchive,
         "invalid block shape [0, 3] for array shape [5, 3]"},
        {"block longer than the dim", [](Parts& p) { p.array.block_shape = {2, 4}; }, K::InvalidArchive,
         "invalid block shape [2, 4] for array shape [5, 3]"},
        {"block 2 on a dim of 0", [](Parts& p) { p.array.shape = {5, 0}, p.array.block_shape = {2, 2}; },
         K::InvalidArchive, "invalid block shape [2, 2] for array shape [5, 0]"},
        {"padded count overflows",
         [](Parts& p) { p.array.shape = {UINT64_MAX}, p.array.block_shape = {uint64_t{1} << 63}; },
         K::InvalidArchive, "array shape [18446744073709551615] with block shape [9223372036854775808] has too many items"},
        {"padded count overflows across dims",
         [](Parts& p) { p.array.shape = {uint64_t{1} << 40, uint64_t{1} << 30}, p.array.block_shape = {1, 1}; },
         K::InvalidArchive, "array shape [1099511627776, 1073741824] with block shape [1, 1] has too many items"},
        {"block of 2^32 elements",
         [](Parts& p) { p.array.shape = {65536, 65536}, p.array.block_shape = {65536, 65536}; },
         K::InvalidArchive, "block shape [65536, 65536] has too many items for a block"},
        {"block length of 2^32 + 1 is not narrowed",
         [](Parts& p) { p.array.shape = {(uint64_t{1} << 32) + 1}, p.array.block_shape = {(uint64_t{1} << 32) + 1}; },
         K::InvalidArchive, "block shape [4294967297] has too many items for a block"},
        {"table header undecodable", [](Parts& p) { p.header_raw = hex("02 10 80"); }, K::Io,
         io(decode + "BlockTableHeader.nitems: invalid varint")},
        {"codec missing", [](Parts& p) { p.header.codec.reset(); }, K::InvalidArchive,
         "unknown or missing codec in header"},
        {"codec empty", [](Parts& p) { p.header.codec = schema::Codec{}; }, K::InvalidArchive,
         "unknown or missing codec in header"},
        {"five filters", [](Parts& p) { p.header.filters.assign(5, p.header.filters[0]); }, K::InvalidArchive,
         "too many filters in header"},
        {"unknown filter", [](Parts& p) { p.header.filters.push_back(schema::Filter{}); }, K::InvalidArchive,
         "unknown filter in header"},
        {"body description missing", [](Parts& p) { p.header.body_description.reset(); }, K::InvalidArchive,
         "missing or unknown body description in header"},
        {"ends inside the descriptor", {}, K::Io, io("failed to fill whole buffer"), false,
         [](Bytes&, uint64_t& len) { len = base_desc_end() - 1; }},
        {"data offset 2^63", [d](Parts& p) { p.descriptor = SectionDescriptor{d.table_offset, d.table_len, uint64_t{1} << 63, 0}; },
         K::InvalidArchive, "section is out of archive bounds"},
        {"data past the length", {}, K::InvalidArchive, "section is out of archive bounds", false,
         [](Bytes&, uint64_t& len) { len -= 1; }},
        {"data offset plus length wraps",
         [d](Parts& p) { p.descriptor = SectionDescriptor{d.table_offset, d.table_len, d.data_offset, UINT64_MAX - 100}; }, K::InvalidArchive,
         "section is out of archive bounds"},
        {"table past the length", [d](Parts& p) { p.descriptor = SectionDescriptor{uint64_t{1} << 40, d.table_len, d.data_offset, d.data_len}; },
         K::InvalidArchive, "section is out of archive bounds"},
        {"table not whole entries", [d](Parts& p) { p.descriptor = SectionDescriptor{d.table_offset, 47, d.data_offset, d.data_len}; },
         K::InvalidArchive, "section size is not a multiple of item size"},
        {"block size 0", [](Parts& p) { p.header.block_size = 0; }, K::InvalidArchive, "block_size must be > 0"},
        {"nitems not a multiple", [](Parts& p) { p.header.nitems = 19; }, K::InvalidArchive,
         "nitems 19 is not a multiple of block_size 6"},
        {"one entry for three blocks", [](Parts& p) { p.entries.resize(1); }, K::InvalidArchive,
         "block locations length 1 does not match expected 2 for 3 blocks"},
        {"three entries for three blocks", [](Parts& p) { p.entries.push_back({}); }, K::InvalidArchive,
         "block locations length 3 does not match expected 2 for 3 blocks"},
        {"block offset past the data", [](Parts& p) { p.entries[1].offsets[0] = p.data.size() + 1; },
         K::InvalidArchive, "invalid block location: an (offset, len) pair is out of bounds", true},
        {"block length past the data", [](Parts& p) { p.entries[0].lens[1] = static_cast<uint32_t>(p.data.size()); },
         K::InvalidArchive, "invalid block location: an (offset, len) pair is out of bounds", true},
        {"dtype missing", [](Parts& p) { p.header.dtype.reset(); }, K::InvalidArchive, "missing dtype in header"},
        {"dtype kind missing", [](Parts& p) { p.header.dtype->kind.reset(); }, K::InvalidArchive,
         "dtype kind is missing (not a scalar or struct)"},
        {"block size not the block shape's", [](Parts& p) { p.header.block_size = 3, p.header.nitems = 9; },
         K::InvalidArchive, "array blocks have block size 3 that does not match expected 6 from block shape [2, 3]"},
        {"block size 2^32 + 6 is not narrowed",
         [](Parts& p) { p.header.block_size = (uint64_t{1} << 32) + 6, p.header.nitems = 3 * p.header.block_size; },
         K::InvalidArchive,
         "array blocks have block size 4294967302 that does not match expected 6 from block shape [2, 3]"},
        {"nitems not the padded count", [](Parts& p) { p.header.nitems = 24; }, K::InvalidArchive,
         "array blocks nitems 24 does not match shape product 18"},
    };
}

}  // namespace

// Each mutation is opened in every mode with strict and with minimal validation. strict_only cases
// open under minimal validation and fail only when their bad block is read.
TEST(ArchiveChecks, EachMutationFailsItsCheckInEveryMode) {
    const Parts base = sample_parts(base_sample());
    const Bytes valid = assemble(base);
    // The base table sits at the descriptor's end rounded up to 8, which the descriptor mutations
    // take as given.
    EXPECT_EQ(base_desc().table_offset, (base_desc_end() + 7) / 8 * 8);

    for (const Mutation& mu : mutations()) {
        Parts p = base;
        if (mu.parts) mu.parts(p);
        Bytes bytes = assemble(p);
        uint64_t len = bytes.size();
        // Edits to the bytes come after assembly, so a case can cut the file or lie about its
        // length without changing the descriptor.
        if (mu.bytes) mu.bytes(bytes, len);
        for (Mode m : ALL_MODES) {
            for (bool strict : {true, false}) {
                const std::string what = fmt::format("{} [{}, {}]", mu.name, mode_name(m), strict ? "strict" : "minimal");
                auto r = open_archive(m, bytes, 0, len, strict);
                if (mu.strict_only && !strict) {
                    // Opens; only the block whose location is bad fails, when it is read.
                    ASSERT_FALSE(r.has_value()) << what;
                    EXPECT_EQ(r.error().message(),
                              "block read: invalid block location: an (offset, len) pair is out of bounds")
                        << what;
                    continue;
                }
                expect_error(r, mu.kind, mu.message, what);
            }
        }
    }
    // The unmutated archive opens in every mode, so each failure above comes from its mutation.
    for (Mode m : ALL_MODES) expect_sample(open_archive(m, valid, 0, valid.size()), base_sample(), mode_name(m));
}

TEST(ArchiveChecks, MinimalValidationOpensWithoutScanningAndRefusesOnlyTheBadBlock) {
    Parts p = sample_parts(base_sample());
    // Entry 1, slot 0 holds block 2, now pointing one byte past the data.
    p.entries[1].offsets[0] = p.data.size() + 1;  // block 2
    const Bytes bytes = assemble(p);
    TempFile f(bytes);
    auto owned = read_table_file(f.path(), 0, bytes.size(), false);
    auto mapped = read_table_file_mmap(f.path(), 0, bytes.size(), false);
    ASSERT_TRUE(owned.has_value()) << owned.error().message();
    ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
    const auto raw = raw_blocks(base_sample());
    ReadContext ctx;
    // One block of 6 f32 elements.
    std::vector<std::byte> buf(6 * 4);
    // Blocks 0 and 1 still decode in both the owned and the mapped table, and only block 2 is
    // refused, on read.
    for (uint64_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(owned->table.read_block(i, buf, ctx).has_value());
        EXPECT_EQ(buf, raw[i]);
        ASSERT_TRUE(mapped->table.read_block(i, buf, ctx).has_value());
        EXPECT_EQ(buf, raw[i]);
    }
    auto bad = owned->table.read_block(2, buf, ctx);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArchive);
    EXPECT_FALSE(mapped->table.read_block(2, buf, ctx).has_value());

    // A location exactly at the end of the data with length 0 is valid in strict mode too.
    Parts q = sample_parts(base_sample());
    // This slot holds none of the three blocks; an offset equal to the data's length with length 0
    // still counts as in bounds.
    q.entries[1].offsets[1] = q.data.size();
    EXPECT_TRUE(open_archive(Mode::File, assemble(q), 0, std::nullopt, true).has_value());
}

TEST(ArchiveChecks, MappedTableMustBeEightAligned) {
    Parts p = sample_parts(base_sample());
    // Moves the table to 4 past an 8-aligned position.
    p.extra_pad = 4;
    const Bytes bytes = assemble(p);
    // Only the mapped reader requires alignment, since it views the table in place.
    expect_error(open_archive(Mode::Mmap, bytes, 0, std::nullopt), ErrorKind::InvalidArchive,
                 "data section offset is not properly aligned", "mmap");
    // Read into memory, alignment does not matter.
    expect_sample(open_archive(Mode::File, bytes, 0, std::nullopt), base_sample(), "file");
    expect_sample(open_archive(Mode::Stream, bytes, 0, std::nullopt), base_sample(), "stream");
    // An archive written at an odd offset maps fine: the writer aligns the absolute position.
    const Bytes odd = sample_bytes(base_sample(), Bytes(3, 0));
    expect_sample(open_archive(Mode::Mmap, odd, 3, std::nullopt), base_sample(), "odd offset");
}

// ======================= outside input: sizes =======================

TEST(ArchiveBounds, SectionsAreHeldToTheFileNotJustTheDeclaredLength) {
    // The caller declares more than the file has; the data section claims bytes past the end.
    Parts p = sample_parts(base_sample());
    // The unmutated archive, for the control at the end.
    const Bytes valid = assemble(p);
    const SectionDescriptor& d = base_desc();
    // The data section claims 2^40 more bytes than exist, and the caller declares 2^50. The
    // readers must refuse by the real file size and never allocate anything that large; the probe
    // allows under 1 MiB.
    p.descriptor = SectionDescriptor{d.table_offset, d.table_len, d.data_offset, d.data_len + (uint64_t{1} << 40)};
    const Bytes bytes = assemble(p);
    for (Mode m : {Mode::File, Mode::Mmap}) {
        // A fresh probe for each mode, so each maximum covers one open.
        AllocProbe probe;
        expect_error(open_archive(m, bytes, 0, uint64_t{1} << 50), ErrorKind::InvalidArchive,
                     "section is out of archive bounds", mode_name(m));
        EXPECT_LT(probe.largest(), std::size_t{1} << 20) << mode_name(m);
    }
    // A length past the file is otherwise harmless.
    for (Mode m : {Mode::File, Mode::Mmap})
        expect_sample(open_archive(m, valid, 0, valid.size() + 1000), base_sample(), mode_name(m));
}

// A stream has no size to check against, so each oversized claim must fail only when the bytes run
// out, allocating no more than arrives. Each case stays under 1 MiB.
TEST(ArchiveBounds, StreamsOfUnknownSizeAllocateOnlyWhatArrives) {
    struct Case {
        std::string name;
        std::function<void(Parts&)> mutate;
    };
    const std::vector<Case> cases = {
        {"metadata of 2^40 bytes", [](Parts& p) { p.meta_raw = hex("80 80 80 80 80 20"); }},
        {"data section of 2^40 bytes",
         [](Parts& p) {
             const SectionDescriptor& d = base_desc();
             p.descriptor = SectionDescriptor{d.table_offset, d.table_len, d.data_offset, uint64_t{1} << 40};
         }},
        {"table of 2^40 bytes",
         [](Parts& p) {
             const SectionDescriptor& d = base_desc();
             // 24 << 36 is 2^36 whole 24-byte entries, so the size-multiple check passes and the
             // read itself must fail.
             p.descriptor = SectionDescriptor{d.table_offset, uint64_t{24} << 36, d.data_offset, d.data_len};
         }},
    };
    for (const Case& c : cases) {
        Parts p = sample_parts(base_sample());
        c.mutate(p);
        const Bytes bytes = assemble(p);
        AllocProbe probe;
        expect_error(open_archive(Mode::Stream, bytes, 0, std::nullopt), ErrorKind::Io,
                     "IO error: failed to fill whole buffer", c.name);
        EXPECT_LT(probe.largest(), std::size_t{1} << 20) << c.name;
    }
}

// Length 0 is refused as too short before any mapping is tried, while a length of 100 over an
// empty file fails on the read.
TEST(ArchiveBounds, EmptyFileIsTooShortNotAMapFailure) {
    for (Mode m : ALL_MODES) {
        expect_error(open_archive(m, {}, 0, 0), ErrorKind::InvalidArchive, "vek file too short: length=0", mode_name(m));
        expect_error(open_archive(m, {}, 0, 100), ErrorKind::Io, "IO error: failed to fill whole buffer", mode_name(m));
    }
    // An offset beyond the file: nothing there to read.
    const Bytes bytes = sample_bytes(base_sample());
    // The stream gets an empty source, since open_archive clamps the offset.
    for (Mode m : ALL_MODES)
        expect_error(open_archive(m, bytes, bytes.size() + 10, 100), ErrorKind::Io,
                     "IO error: failed to fill whole buffer", mode_name(m));
}

// ======================= writing faults =======================

namespace {

// Accepts nothing.
class StuckWriter final : public ByteWriter {
public:
    // Accepts 0 bytes of every write and reports any seek as done.
    Result<std::size_t> write(std::span<const std::byte>) override { return std::size_t{0}; }
    Result<uint64_t> seek(int64_t o, Whence) override { return static_cast<uint64_t>(o); }
};

// Forwards to a memory sink but ignores every seek, like a file opened for appending.
class AppendingWriter final : public ByteWriter {
public:
    Result<std::size_t> write(std::span<const std::byte> src) override { return mem.write(src); }
    // Only the position query (Current, 0) is real; any other seek claims success and moves
    // nothing.
    Result<uint64_t> seek(int64_t o, Whence w) override {
        if (w == Whence::Current && o == 0) return mem.tell();
        return static_cast<uint64_t>(o);  // claims to have moved
    }
    MemoryWriter mem;
};

}  // namespace

// A sink that accepts nothing must fail with the write error, and one that ignores seeks must fail
// once the writer sees a position it did not expect.
TEST(ArchiveWriterFaults, SinksThatDoNotMoveOrAcceptFailWithIo) {
    {
        StuckWriter stuck;
        BufWriter buf(stuck);
        auto r = write_sample(buf, base_sample());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
        EXPECT_EQ(r.error().message(), "IO error: failed to write whole buffer");
    }
    {
        AppendingWriter appending;
        BufWriter buf(appending);
        auto r = write_sample(buf, base_sample());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
        EXPECT_EQ(r.error().message().rfind("IO error: stream position ", 0), 0u) << r.error().message();
    }
    {
        // A real file opened for appending: the kernel ignores the seeks.
        TempFile f(Bytes(5, 1));
        // With O_APPEND the kernel writes at the end whatever the file position, so the writer's
        // seeks have no effect.
        const int fd = ::open(f.path().c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        FileWriter w = FileWriter::from_fd(fd);
        BufWriter buf(w);
        // Positions the writer at the end first, so only the ignored seeks during the write can
        // fail it.
        ASSERT_TRUE(buf.seek(0, Whence::End).has_value());
        auto r = write_sample(buf, base_sample());
        ::close(fd);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    }
    {
        // The same file opened at its end without append mode works, and reads back at 5.
        TempFile f(Bytes(5, 1));
        // Opening at the end without append mode lets the seeks take effect.
        auto w = FileWriter::open_end(f.path());
        ASSERT_TRUE(w.has_value());
        BufWriter buf(*w);
        ASSERT_TRUE(write_sample(buf, base_sample()).has_value());
        // The 5 prefix bytes come first, so the archive is read from 5, mapped, which also checks
        // its alignment.
        auto t = opened(read_table_file_mmap(f.path(), 5, std::filesystem::file_size(f.path()) - 5, true));
        expect_sample(t, base_sample(), "file at 5");
    }
}

TEST(ArchiveWriterFaults, DtypeTheReaderCouldNotDecodeIsRefusedUpFront) {
    // Each struct level costs the wire decoder three levels of nesting.
    schema::Dtype msg;
    msg.kind = schema::DtypeScalar{schema::DtypeScalarKind::U8, schema::DtypeEndianness::Little};
    msg.itemsize = msg.alignment = 1;
    auto nest = [](schema::Dtype inner) {
        schema::Dtype outer;
        schema::DtypeStruct st;
        st.fields.push_back(schema::dtype_struct::Field{"f", 0, std::move(inner)});
        outer.kind = std::move(st);
        outer.itemsize = outer.alignment = 1;
        return outer;
    };
    // 40 levels of struct nesting, more than the decoder's recursion limit allows per the comment
    // above.
    for (int i = 0; i < 40; ++i) msg = nest(std::move(msg));
    // The library builds the nested dtype, so only archive writing must refuse it.
    auto deep = dtype_from_proto(msg);
    ASSERT_TRUE(deep.has_value()) << deep.error().message();

    // The refusal carries the decoder's own error, prefixed to say the dtype cannot be stored.
    auto r = check_dtype_writable(*deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedDtype);
    const std::string prefix = "dtype cannot be stored in an archive: IO error: failed to decode Protobuf message: ";
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("recursion limit reached"), std::string::npos) << r.error().message();
    EXPECT_TRUE(check_dtype_writable(Dtype::scalar(ScalarKind::F32)).has_value());

    Sample s = make_sample({4}, {2}, *deep);
    MemoryWriter mem;
    BufWriter buf(mem);
    auto w = write_sample(buf, s);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), ErrorKind::UnsupportedDtype);
    ASSERT_TRUE(buf.flush().has_value());
    // The write stops before the table header, so the sink holds only the bytes written ahead of
    // it.
    EXPECT_EQ(mem.bytes().size(), 11u + 7);  // magic, metadata, array header; no table header
}

TEST(ArchiveWriterFaults, CopyRefusesLocationsOutsideTheSourceData) {
    Parts p = sample_parts(base_sample());
    p.entries[1].offsets[0] = p.data.size() + 1;
    TempFile f(assemble(p));
    // Minimal validation opens the source despite its bad block 2.
    auto src = read_table_file(f.path(), 0, assemble(p).size(), false);
    ASSERT_TRUE(src.has_value()) << src.error().message();
    MemoryWriter out;
    BufWriter obuf(out);
    auto w = ArchiveWriter::create(obuf, schema::ArchiveType::ArrayV1);
    ASSERT_TRUE(w.has_value());
    // Flushed here so that `before` counts everything create wrote.
    ASSERT_TRUE(obuf.flush().has_value());
    const std::size_t before = out.bytes().size();
    auto r = write_content(src->table.as_ref(), *w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArchive);
    EXPECT_EQ(r.error().message(), "invalid block location: an (offset, len) pair is out of bounds");
    ASSERT_TRUE(obuf.flush().has_value());
    EXPECT_EQ(out.bytes().size(), before);  // no table header, no block
}

// ======================= streams =======================

TEST(ArchiveStreams, BufferedReaderSeeksInsideItsBufferWithoutTheSource) {
    // Counts the seeks that reach the source.
    struct CountingReader final : ByteReader {
        explicit CountingReader(const Bytes& b) : inner(std::span<const uint8_t>(b)) {}
        Result<std::size_t> read(std::span<std::byte> d) override { return inner.read(d); }
        Result<uint64_t> seek(int64_t o, Whence w) override {
            ++seeks;
            return inner.seek(o, w);
        }
        MemoryReader inner;
        int seeks = 0;
    };
    // Byte i holds i * 7 mod 256, so a read value tells where the reader stands.
    Bytes data(20000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    CountingReader src(data);
    BufReader buf(src);
    std::byte b[4];
    // 4 bytes are read, then +100 and -50 leave the position at 54. The byte read there is 54 * 7,
    // and the source has seen no seek.
    ASSERT_TRUE(buf.read_exact(b).has_value());
    ASSERT_TRUE(buf.seek_relative(100).has_value());
    ASSERT_TRUE(buf.seek_relative(-50).has_value());
    ASSERT_TRUE(buf.read_exact(std::span(b, 1)).has_value());
    EXPECT_EQ(static_cast<uint8_t>(b[0]), static_cast<uint8_t>(54 * 7));
    EXPECT_EQ(src.seeks, 0);
    // From 55, +15000 reaches 15055, past what the buffer holds, so the source is seeked once.
    ASSERT_TRUE(buf.seek_relative(15000).has_value());
    ASSERT_TRUE(buf.read_exact(std::span(b, 1)).has_value());
    EXPECT_EQ(static_cast<uint8_t>(b[0]), static_cast<uint8_t>(15055 * 7));
    EXPECT_EQ(src.seeks, 1);
    // After that read the position is 15056, and -15000 gives 56.
    ASSERT_TRUE(buf.seek_relative(-15000).has_value());
    ASSERT_TRUE(buf.read_exact(std::span(b, 1)).has_value());
    EXPECT_EQ(static_cast<uint8_t>(b[0]), static_cast<uint8_t>(56 * 7));
}

// ======================= arrays =======================

namespace {

// A Plain storage over a sample's values (C order).
Array<ArrayStorageAny> plain_of(const Sample& s, ArrayParams params = {}) {
    // Builds C-order strides from the last dim: [5, 3] f32 gets {12, 4}.
    auto mem = std::make_shared<std::vector<std::byte>>(s.values);
    std::vector<uint64_t> strides(s.shape.size());
    uint64_t st = s.dtype.itemsize();
    for (std::size_t d = s.shape.size(); d-- > 0;) {
        strides[d] = st;
        st *= s.shape[d];
    }
    auto p = Plain::make(mem, mem->data(), s.shape, strides, s.dtype, std::move(params));
    if (!p) panic("plain_of: " + p.error().message());
    return Array<ArrayStorageAny>(ArrayStorageAny::make(std::move(*p)));
}

// Every element of a storage in C order, read in one piece.
Result<std::vector<std::byte>> read_all(const ArrayStorage& st) {
    // Reads the whole storage in one request, then copies itemsize bytes per element by the
    // buffer's strides in C order.
    const std::span<const uint64_t> shape = st.shape();
    Ranges all;
    for (uint64_t x : shape) all.push(Range{0, x});
    ReadContext ctx;
    StridedBuf buf = VEK_TRY(st.read_data(all.span(), ctx, nullptr));
    const std::size_t z = st.dtype().itemsize();
    std::vector<std::byte> out;
    const std::span<const std::byte> bytes = buf.data();
    std::vector<uint64_t> idx(shape.size(), 0);
    // Any zero-length dim gives no elements. A 0-d array has no dims, so the loop copies its one
    // element and stops at d == 0.
    for (uint64_t x : shape)
        if (x == 0) return out;
    for (;;) {
        int64_t off = 0;
        for (std::size_t d = 0; d < idx.size(); ++d) off += static_cast<int64_t>(idx[d]) * buf.strides()[d];
        out.insert(out.end(), bytes.begin() + off, bytes.begin() + off + static_cast<int64_t>(z));
        std::size_t d = idx.size();
        for (;;) {
            if (d == 0) return out;
            --d;
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
        }
    }
}

// Reads the archive at `offset` of `file` every way and checks the values and the block shape.
void expect_array_every_way(const Bytes& file, uint64_t offset, uint64_t len, const Sample& s,
                            const BlockShape& block_shape, const ArrayParams& params = {}) {
    // Checks four ways in: a section read into memory, a mapped file, and a stream with and
    // without the length.
    TempFile f(file);
    // The block shape is passed in separately because the stream result and the file results reach
    // it differently.
    auto check = [&](const ArrayStorage& st, const BlockShape& got, const char* what) {
        EXPECT_EQ(std::vector<uint64_t>(st.shape().begin(), st.shape().end()), s.shape) << what;
        EXPECT_EQ(st.dtype(), s.dtype) << what;
        EXPECT_EQ(got, block_shape) << what;
        auto values = read_all(st);
        ASSERT_TRUE(values.has_value()) << what << ": " << values.error().message();
        EXPECT_EQ(*values, s.values) << what;
    };
    auto owned = read_from_file_section(f.path(), offset, len, params, true);
    ASSERT_TRUE(owned.has_value()) << owned.error().message();
    check(owned->storage(), owned->storage().block_shape(), "file");
    auto mapped = read_from_file_mmap(f.path(), offset, len, params, true);
    ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
    check(mapped->storage(), mapped->storage().block_shape(), "mmap");
    for (bool with_len : {true, false}) {
        Bytes rest(file.begin() + static_cast<std::ptrdiff_t>(offset), file.end());
        UnsizedReader src(rest);
        BufReader buf(src);
        auto streamed = read_from(buf, with_len ? std::optional<uint64_t>(len) : std::nullopt, params, true);
        ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
        check(*streamed, streamed->block_shape(), with_len ? "stream" : "stream without length");
    }
}

// Converts the fixture's block list to a BlockShape for comparison.
BlockShape block_shape_of(const std::vector<uint32_t>& b) {
    BlockShape out;
    for (uint32_t x : b) out.push(x);
    return out;
}

}  // namespace

TEST(ArchiveArrays, AnyArrayWritesAndReadsBackEveryWay) {
    // A 16-byte struct with alignment 8: an f64 at 0 and a u8 at 8.
    const DtypeField fields[] = {{"a", 0, Dtype::scalar(ScalarKind::F64)}, {"b", 8, Dtype::scalar(ScalarKind::U8)}};
    const std::vector<Sample> samples = {
        make_sample({5, 3}, {2, 3}),
        make_sample({}, {}),
        make_sample({4, 0, 3}, {2, 1, 3}),
        make_sample({7, 6, 5}, {3, 6, 2}, Dtype::scalar(ScalarKind::I16)),
        make_sample({6, 5}, {4, 2}, *Dtype::new_struct(fields, {}, 16, 8)),
    };
    for (const Sample& s : samples) {
        ArrayParams params;
        ASSERT_TRUE(params.set_block_shape(s.block).has_value());
        const Array<ArrayStorageAny> src = plain_of(s, params);
        ReadContext ctx;
        MemoryWriter mem(Bytes(5, 0xab));
        BufWriter buf(mem);
        // Writing a Plain array compresses it region by region, and every way of reading it back
        // must give the values and the block shape set in params.
        ASSERT_TRUE(write_to_with(src, buf, params, ctx).has_value());
        const Bytes file = mem.take();
        // The compaction driver writes the same blocks the fixture cuts, region by region.
        expect_array_every_way(file, 5, file.size() - 5, s, block_shape_of(s.block));

        // A compact array is copied block for block; the archive is the fixture's exactly.
        auto compact = compact_with(src, params, ctx);
        ASSERT_TRUE(compact.has_value()) << compact.error().message();
        const Array<ArrayStorageAny> c(ArrayStorageAny::make(std::move(*compact).into_storage()));
        MemoryWriter mem2(Bytes(5, 0xab));
        BufWriter buf2(mem2);
        ASSERT_TRUE(write_to_with(c, buf2, ArrayParams{}, ctx).has_value());
        EXPECT_EQ(Bytes(mem2.bytes().begin() + 5, mem2.bytes().end()), assemble(sample_parts(s), 5));
    }
}

// Both a Plain source, which is compressed on the way, and a compact copy are written with a
// CancelAfter(2) hook. Each must fail as cancelled after three polls, and what reached the sink
// must not open.
TEST(ArchiveArrays, CancellationStopsAWriteAfterABlock) {
    // Five blocks, compressed on the way or copied from a compact array: the hook is asked after
    // each, and the archive stays unfinished.
    const Sample s = make_sample({9, 4}, {2, 4});
    ArrayParams params;
    ASSERT_TRUE(params.set_block_shape(s.block).has_value());
    const Array<ArrayStorageAny> plain = plain_of(s, params);
    ReadContext ctx;
    auto compact = compact_with(plain, params, ctx);
    ASSERT_TRUE(compact.has_value()) << compact.error().message();
    const Array<ArrayStorageAny> copied(ArrayStorageAny::make(std::move(*compact).into_storage()));
    for (const Array<ArrayStorageAny>* src : {&plain, &copied}) {
        testing_support::CancelAfter cancel(2);
        ctx.cancel = &cancel;
        MemoryWriter mem;
        BufWriter buf(mem);
        auto r = write_to_with(*src, buf, params, ctx);
        // Cleared before any assertion, because the hook dies with this iteration while ctx lives
        // on.
        ctx.cancel = nullptr;
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
        EXPECT_EQ(cancel.polls(), 3u);
        ASSERT_TRUE(buf.flush().has_value());
        EXPECT_FALSE(open_archive(Mode::File, mem.bytes(), 0, std::nullopt).has_value());
    }
}

TEST(ArchiveArrays, TwoArraysAppendedToOneFileReadBackByOffsetAndLength) {
    const Sample a = make_sample({9, 4}, {2, 4});
    const Sample b = make_sample({3}, {3}, Dtype::scalar(ScalarKind::U64));
    // The file starts with 3 bytes, so the first array begins at absolute 3.
    TempFile f(Bytes(3, 7));
    ReadContext ctx;
    uint64_t ends[2] = {};
    for (int i = 0; i < 2; ++i) {
        const Sample& s = i == 0 ? a : b;
        // Each write reopens the file at its end, and ends[i] records the position once that array
        // is written.
        auto w = FileWriter::open_end(f.path());
        ASSERT_TRUE(w.has_value());
        BufWriter buf(*w);
        ArrayParams params;
        ASSERT_TRUE(params.set_block_shape(s.block).has_value());
        ASSERT_TRUE(write_to_with(plain_of(s), buf, params, ctx).has_value());
        ends[i] = *w->seek(0, Whence::Current);
    }
    std::ifstream in(f.path(), std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), ends[1]);
    expect_array_every_way(file, 3, ends[0] - 3, a, block_shape_of(a.block));
    expect_array_every_way(file, ends[0], ends[1] - ends[0], b, block_shape_of(b.block));
    // A length covering both arrays still reads the first one.
    expect_array_every_way(file, 3, ends[1] - 3, a, block_shape_of(a.block));
}

// These tries set a 1x1 block shape with both dims free and a block size of 16, a block size of 4,
// and a block covering the whole array. The reader must keep the archive's [4, 5] whatever params
// it is given.
TEST(ArchiveArrays, CallerParamsCannotRetuneTheBlockShape) {
    const Sample s = make_sample({12, 10}, {4, 5});
    const Bytes file = sample_bytes(s);
    // Free dims and a tiny block budget would give another block shape if they were honoured.
    std::vector<ArrayParams> tries(3);
    ASSERT_TRUE(tries[0].set_block_shape(std::vector<uint32_t>{1, 1}).has_value());
    const bool free_dims[] = {false, false};
    ASSERT_TRUE(tries[0].set_block_shape_fixed_dims(free_dims).has_value());
    tries[0].block_size = 16;
    tries[1].block_size = 4;
    ASSERT_TRUE(tries[2].set_block_shape(std::vector<uint32_t>{12, 10}).has_value());
    for (const ArrayParams& p : tries) expect_array_every_way(file, 0, file.size(), s, block_shape_of(s.block), p);
}

TEST(ArchiveArrays, RefusalsBeforeAnythingIsWritten) {
    // A compact array read with minimal validation whose block 2 lies past its data.
    Parts p = sample_parts(base_sample());
    p.entries[1].offsets[0] = p.data.size() + 1;
    TempFile f(assemble(p));
    // Minimal validation opens this archive despite its bad block 2.
    auto bad = read_from_file_section(f.path(), 0, assemble(p).size(), {}, false);
    ASSERT_TRUE(bad.has_value()) << bad.error().message();
    const Array<ArrayStorageAny> a(ArrayStorageAny::make(std::move(*bad).into_storage()));
    ReadContext ctx;
    MemoryWriter mem;
    BufWriter buf(mem);
    // The bad location is found before the sink gets any byte.
    auto r = write_to_with(a, buf, {}, ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArchive);
    EXPECT_EQ(r.error().message(), "invalid block location: an (offset, len) pair is out of bounds");
    ASSERT_TRUE(buf.flush().has_value());
    EXPECT_TRUE(mem.bytes().empty());

    // A dtype nested deeper than the reader decodes.
    schema::Dtype msg;
    msg.kind = schema::DtypeScalar{schema::DtypeScalarKind::U8, schema::DtypeEndianness::Little};
    msg.itemsize = msg.alignment = 1;
    // The same 40-level nesting, built inline.
    for (int i = 0; i < 40; ++i) {
        schema::Dtype outer;
        schema::DtypeStruct st;
        st.fields.push_back(schema::dtype_struct::Field{"f", 0, std::move(msg)});
        outer.kind = std::move(st);
        outer.itemsize = outer.alignment = 1;
        msg = std::move(outer);
    }
    auto deep = dtype_from_proto(msg);
    ASSERT_TRUE(deep.has_value());
    // The dtype is refused before any byte reaches the sink, which the empty sink after the flush
    // confirms.
    auto w = write_to_with(plain_of(make_sample({4}, {2}, *deep)), buf, {}, ctx);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), ErrorKind::UnsupportedDtype);
    ASSERT_TRUE(buf.flush().has_value());
    EXPECT_TRUE(mem.bytes().empty());
}
