/*
 * Tests the protobuf-style schema messages (FileMetadata, ArrayHeader, Dtype, BlockTableHeader)
 * through their encode, encode_length_delimited, decode and encoded_len. Helpers build raw wire
 * bytes from keys, varints and length-delimited bodies, and junk() adds unknown fields of every
 * wire type. The tests pin golden encodings, round trips, exact error texts with their field
 * paths, merge and last-value rules, unknown-field skipping, the 100-level nesting limit, and
 * random damage that must either fail or round-trip. The global operator new and delete are
 * replaced so a test can arm a probe and read back the largest single allocation made during a
 * decode. The probe is shared process-wide state, so it must be reset and armed right around the
 * measured call and disarmed after.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "archive/schema/vek_v1.hpp"
#include "archive/schema/wire.hpp"
#include "test_support.hpp"

using namespace vek;
using namespace vek::archive::schema;
using Bytes = std::vector<uint8_t>;

// ---- allocation probe: the largest single allocation while armed ----

namespace {
// Only allocations made while this is true are measured, so gtest's own allocations around a case
// stay out of the figure.
std::atomic<bool> g_probe_armed{false};
// Largest request seen while armed; it only ever grows, so each case must reset it to 0 first.
std::atomic<std::size_t> g_probe_largest{0};
}  // namespace

namespace {
// The CAS loop raises the maximum only when n is larger; a failed compare_exchange_weak reloads
// prev, so the loop stops once any stored value is already at least n. malloc gets 1 for a
// zero-byte request because operator new must return a distinct non-null pointer even then.
void* probed_alloc(std::size_t n) noexcept {
    if (g_probe_armed.load(std::memory_order_relaxed)) {
        std::size_t prev = g_probe_largest.load(std::memory_order_relaxed);
        while (n > prev && !g_probe_largest.compare_exchange_weak(prev, n)) {
        }
    }
    return std::malloc(n ? n : 1);
}
// The plain forms of operator new must throw bad_alloc rather than return null, unlike the nothrow
// forms that call probed_alloc directly.
void* probed_alloc_or_throw(std::size_t n) {
    if (void* p = probed_alloc(n)) return p;
    throw std::bad_alloc();
}
}  // namespace

// Every unaligned form, so that memory from one of them never reaches another allocator's delete.
void* operator new(std::size_t n) { return probed_alloc_or_throw(n); }
void* operator new[](std::size_t n) { return probed_alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return probed_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return probed_alloc(n); }
// Every replaced new form gets its memory from malloc, so every delete form, sized ones included,
// hands it straight to free and ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// ---- byte helpers ----

using vek::testing_support::hex;

// Lowercase two-digit bytes joined by single spaces with no trailing space, e.g. {0x0a, 0xff}
// gives "0a ff"; an empty buffer gives "".
std::string to_hex(const Bytes& b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02x}", i ? " " : "", b[i]);
    return s;
}

// Appends the parts in the order given, so a message's fields come out exactly as listed.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes varint(uint64_t v) {
    Bytes out;
    wire::put_varint(out, v);
    return out;
}

Bytes key(uint32_t field, wire::WireType wt) {
    Bytes out;
    wire::put_key(out, field, wt);
    return out;
}

// A varint field is its key followed by the value; ldfield prefixes the body with its byte count
// as a varint.
Bytes vfield(uint32_t field, uint64_t v) { return cat({key(field, wire::WireType::Varint), varint(v)}); }
Bytes ldfield(uint32_t field, const Bytes& body) {
    return cat({key(field, wire::WireType::LengthDelimited), varint(body.size()), body});
}

// One unknown field of every wire type under number f, a nested group included.
Bytes junk(uint32_t f) {
    using wire::WireType;
    // The group body holds a group of its own (number 3) between fields of other types, so
    // skipping f's group must track nesting and the fixed-width payloads, not just look for the
    // next end tag.
    const Bytes group_body = cat({vfield(1, 1), ldfield(2, hex("ff ff")), key(3, WireType::StartGroup),
                                  vfield(4, 300), key(3, WireType::EndGroup), key(5, WireType::ThirtyTwoBit),
                                  hex("01 02 03 04")});
    return cat({vfield(f, 150), key(f, WireType::SixtyFourBit), hex("01 02 03 04 05 06 07 08"),
                ldfield(f, hex("aa bb cc")), key(f, WireType::StartGroup), group_body, key(f, WireType::EndGroup),
                key(f, WireType::ThirtyTwoBit), hex("01 02 03 04")});
}

template <class M>
Bytes encode_ld(const M& m) {
    // Unlike encode below, this writes the message's length as a varint before the body.
    Bytes out;
    m.encode_length_delimited(out);
    return out;
}

template <class M>
Bytes encode(const M& m) {
    Bytes out;
    m.encode(out);
    return out;
}

// ---- message builders ----

Dtype scalar(DtypeScalarKind kind, uint32_t size, std::vector<uint32_t> shape = {}) {
    // Item size is size times the product of the shape, with an empty shape counting as 1; e.g.
    // F64 with shape {2} gives item size 16 and alignment 8.
    uint32_t n = 1;
    for (uint32_t d : shape) n *= d;
    return Dtype{DtypeScalar{kind, DtypeEndianness::Little}, std::move(shape), size * n, size};
}

Dtype structure(std::vector<dtype_struct::Field> fields, uint32_t itemsize, uint32_t alignment) {
    return Dtype{DtypeStruct{std::move(fields)}, {}, itemsize, alignment};
}

Filter byte_shuffle() { return Filter{filter::Kind::ByteShuffle}; }
Filter bit_shuffle() { return Filter{filter::Kind::BitShuffle}; }

BlockTableHeader block_table(Dtype dtype, uint64_t nitems, uint64_t block_size, std::vector<Filter> filters) {
    // The codec is always Zstd and the body description always SectionDescriptor, so cases differ
    // only in dtype, counts and filters.
    return BlockTableHeader{std::move(dtype), nitems, block_size, Codec{codec::Kind::Zstd}, std::move(filters),
                            block_table_header::BodyDescription::SectionDescriptor};
}

// Struct dtypes nested n deep, innermost `leaf`: the decoder sees 3 message levels per struct.
Dtype nested_struct(int n, Dtype leaf) {
    // Each wrap is a one-field struct named "f" at offset 0 with item size and alignment 1, so
    // only the depth varies.
    Dtype d = std::move(leaf);
    for (int i = 0; i < n; ++i) d = structure({dtype_struct::Field{"f", 0, std::move(d)}}, 1, 1);
    return d;
}

// Decodes as the named message; returns the error text or "ok".
std::string decode_text(std::string_view type, const Bytes& b) {
    // Tests compare these strings whole, so a mismatch shows the full error text; an unrecognised
    // type name yields "unknown type".
    auto text = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().message(); };
    if (type == "FileMetadata") return text(FileMetadata::decode(b));
    if (type == "ArrayHeader") return text(ArrayHeader::decode(b));
    if (type == "Dtype") return text(Dtype::decode(b));
    if (type == "BlockTableHeader") return text(BlockTableHeader::decode(b));
    return "unknown type";
}

// Every decode error message starts with this prefix, which the damage test also checks for.
const std::string F = "failed to decode Protobuf message: ";

// ---- golden bytes ----

TEST(SchemaEncode, GoldenBytes) {
    const Dtype f32 = scalar(DtypeScalarKind::F32, 4);
    const Dtype boolean = scalar(DtypeScalarKind::Bool, 1);
    // struct {a: i32 at 0, b: f64[2] at 8}
    const Dtype rec = structure({{"a", 0, scalar(DtypeScalarKind::I32, 4)},
                                 {"b", 8, scalar(DtypeScalarKind::F64, 8, {2})}},
                                24, 8);
    // Expected bytes are kept as hex text, so a mismatch prints both sides readably.
    struct Case {
        const char* what;
        Bytes bytes;
        const char* expected;
    };
    const Case cases[] = {
        {"file metadata as written", encode_ld(FileMetadata{ArchiveType::ArrayV1, 393216}), "06 08 02 10 80 80 18"},
        {"file metadata all zero", encode_ld(FileMetadata{}), "00"},
        {"negative enum takes ten bytes", encode_ld(FileMetadata{static_cast<ArchiveType>(-1), 0}),
         "0b 08 ff ff ff ff ff ff ff ff ff 01"},
        {"0-dim array header", encode_ld(ArrayHeader{}), "00"},
        {"array header", encode_ld(ArrayHeader{{10, 300}, {5, 128}}), "0a 0a 03 0a ac 02 12 03 05 80 01"},
        {"array header with extreme values", encode_ld(ArrayHeader{{0, UINT64_MAX}, {1}}),
         "10 0a 0b 00 ff ff ff ff ff ff ff ff ff 01 12 01 01"},
        {"f32 dtype", encode(f32), "0a 04 08 0a 10 01 20 04 28 04"},
        {"bool dtype", encode(boolean), "0a 04 08 0e 10 01 20 01 28 01"},
        {"struct dtype", encode(rec),
         "12 27 0a 0f 0a 01 61 1a 0a 0a 04 08 03 10 01 20 04 28 04 0a 14 0a 01 62 10 08 1a 0d 0a 04 08 0b 10 01 "
         "1a 01 02 20 10 28 08 20 18 28 08"},
        {"block table header: 10 blocks of 256 f32, byte-shuffle",
         encode_ld(block_table(f32, 2560, 256, {byte_shuffle()})),
         "1c 0a 0a 0a 04 08 0a 10 01 20 04 28 04 10 80 14 18 80 02 22 02 0a 00 2a 02 0a 00 3a 00"},
        {"block table header: no blocks, two filters, nitems omitted",
         encode_ld(block_table(boolean, 0, 1, {bit_shuffle(), byte_shuffle()})),
         "1c 0a 0a 0a 04 08 0e 10 01 20 01 28 01 18 01 22 02 0a 00 2a 02 12 00 2a 02 0a 00 3a 00"},
        {"block table header: present but empty messages", encode_ld(BlockTableHeader{Dtype{}, 0, 0, Codec{}, {Filter{}}, {}}),
         "06 0a 00 22 00 2a 00"},
        {"block table header: nothing set", encode_ld(BlockTableHeader{}), "00"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.expected) << c.what;
}

// Four magic bytes followed by the length-delimited metadata give the 11 bytes checked here.
TEST(SchemaEncode, ArchiveStartsWithElevenFixedBytes) {
    Bytes out = {'v', 'e', 'k', '1'};
    FileMetadata{ArchiveType::ArrayV1, 393216}.encode_length_delimited(out);
    EXPECT_EQ(to_hex(out), "76 65 6b 31 06 08 02 10 80 80 18");
    // A message past 127 bytes gets a two-byte prefix that agrees with encoded_len.
    const BlockTableHeader h =
        block_table(structure({{std::string(300, 'x'), 0, scalar(DtypeScalarKind::U8, 1)}}, 1, 1), 1, 1, {});
    Bytes ld = encode_ld(h);
    // encoded_len counts only the body, not the length prefix that encode_length_delimited adds.
    EXPECT_EQ(h.encoded_len(), ld.size() - 2);
    EXPECT_EQ(to_hex(Bytes(ld.begin(), ld.begin() + 2)), to_hex(varint(h.encoded_len())));
}


template <class M>
void expect_round_trip(const M& m, const char* what) {
    // Uses the unprefixed encode, since decode takes a bare body; encoded_len must match that
    // body's size exactly.
    const Bytes b = encode(m);
    auto d = M::decode(b);
    // ASSERT only returns from this helper, so the other round trips in the calling test still
    // run.
    ASSERT_TRUE(d.has_value()) << what << ": " << d.error().message();
    EXPECT_TRUE(*d == m) << what;
    EXPECT_EQ(m.encoded_len(), b.size()) << what;
}

TEST(SchemaEncode, DecodeGivesBackWhatWasEncoded) {
    expect_round_trip(FileMetadata{ArchiveType::ArrayV1, 393216}, "written metadata");
    expect_round_trip(FileMetadata{static_cast<ArchiveType>(-7), UINT64_MAX}, "negative enum, max u64");
    expect_round_trip(ArrayHeader{{3, 0, UINT64_MAX}, {1, 1, 1u << 31}}, "array header");
    expect_round_trip(Dtype{}, "dtype without kind");
    // Enum numbers outside the named values and odd sizes must survive decoding unchanged rather
    // than be rejected or reset.
    expect_round_trip(Dtype{DtypeScalar{static_cast<DtypeScalarKind>(99), static_cast<DtypeEndianness>(-1)},
                            {UINT32_MAX, 0, 1},
                            UINT32_MAX,
                            3},
                      "unknown enum numbers and odd values are kept");
    // Covers an empty name with an absent dtype, a non-ASCII name at the largest offset, and five
    // levels of nested structs.
    expect_round_trip(structure({{"", 0, std::nullopt},
                                 {"名前 é", UINT32_MAX, nested_struct(5, scalar(DtypeScalarKind::ComplexF64, 16, {2, 2}))}},
                                100, 16),
                      "struct with absent dtype and nested structs");
    expect_round_trip(block_table(scalar(DtypeScalarKind::I64, 8), 1ull << 40, 4096, {Filter{}, bit_shuffle()}),
                      "block table header");
    // Absent optional members must decode back as absent, not as empty present messages.
    expect_round_trip(BlockTableHeader{std::nullopt, 1, 0, Codec{}, {}, std::nullopt}, "sparse block table header");
}

// ---- decode failures ----

struct DecodeCase {
    const char* type;
    Bytes input;
    // Error texts list the innermost Type.field first and each enclosing field after it, joined by
    // ": ".
    std::string expected;  // "ok" or the whole error text
};

TEST(SchemaDecode, MalformedInputsGiveExactErrors) {
    const std::string fm_underflow = F + "buffer underflow";
    const DecodeCase cases[] = {
        // keys
        {"FileMetadata", hex("80"), F + "invalid varint"},
        {"FileMetadata", hex("80 80 80 80 10"), F + "invalid key value: 4294967296"},
        {"FileMetadata", hex("0e"), F + "invalid wire type value: 6"},
        {"FileMetadata", hex("0f"), F + "invalid wire type value: 7"},
        {"FileMetadata", hex("00"), F + "invalid tag value: 0"},
        {"FileMetadata", hex("02 00"), F + "invalid tag value: 0"},
        {"FileMetadata", hex("fa ff ff ff 0f 00"), "ok"},  // largest field number, unknown
        // varints
        {"FileMetadata", hex("08"), F + "FileMetadata.archive_type: invalid varint"},
        {"FileMetadata", hex("10 ff ff ff ff ff ff ff ff ff ff 01"), F + "FileMetadata.lib_version_semver: invalid varint"},
        {"FileMetadata", hex("10 ff ff ff ff ff ff ff ff ff 02"), F + "FileMetadata.lib_version_semver: invalid varint"},
        {"FileMetadata", hex("10 ff ff ff ff ff ff ff ff ff 01"), "ok"},
        // wire types of known fields
        {"FileMetadata", hex("0a 00"), F + "FileMetadata.archive_type: invalid wire type: LengthDelimited (expected Varint)"},
        {"FileMetadata", hex("13 14"), F + "FileMetadata.lib_version_semver: invalid wire type: StartGroup (expected Varint)"},
        {"FileMetadata", hex("0c"), F + "FileMetadata.archive_type: invalid wire type: EndGroup (expected Varint)"},
        {"ArrayHeader", hex("09 01 02 03 04 05 06 07 08"),
         F + "ArrayHeader.shape: invalid wire type: SixtyFourBit (expected Varint)"},
        {"ArrayHeader", hex("15 00 00 00 00"), F + "ArrayHeader.block_shape: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"BlockTableHeader", hex("08 01"), F + "BlockTableHeader.dtype: invalid wire type: Varint (expected LengthDelimited)"},
        {"BlockTableHeader", hex("11 00 00 00 00 00 00 00 00"),
         F + "BlockTableHeader.nitems: invalid wire type: SixtyFourBit (expected Varint)"},
        {"BlockTableHeader", hex("38 00"),
         F + "BlockTableHeader.body_description: invalid wire type: Varint (expected LengthDelimited)"},
        {"BlockTableHeader", hex("0a 02 2a 00"),
         F + "Dtype.alignment: BlockTableHeader.dtype: invalid wire type: LengthDelimited (expected Varint)"},
        {"BlockTableHeader", hex("0a 04 0a 02 0a 00"),
         F + "DtypeScalar.kind: Dtype.kind: BlockTableHeader.dtype: invalid wire type: LengthDelimited (expected Varint)"},
        {"BlockTableHeader", hex("0a 05 12 03 0a 01 15"),
         F + "Field.offset: DtypeStruct.fields: Dtype.kind: BlockTableHeader.dtype: invalid wire type: ThirtyTwoBit "
             "(expected Varint)"},
        {"BlockTableHeader", hex("0a 01 0c"),
         F + "Dtype.kind: BlockTableHeader.dtype: invalid wire type: EndGroup (expected LengthDelimited)"},
        // lengths
        {"FileMetadata", hex("1a 05 00"), fm_underflow},
        {"FileMetadata", hex("1a ff ff ff ff ff ff ff ff ff 01"), fm_underflow},
        {"FileMetadata", hex("1d 00 00"), fm_underflow},
        {"FileMetadata", hex("19 00"), fm_underflow},
        {"ArrayHeader", hex("0a"), F + "ArrayHeader.shape: invalid varint"},
        {"ArrayHeader", hex("08"), F + "ArrayHeader.shape: invalid varint"},
        {"ArrayHeader", hex("0a 05 01"), F + "ArrayHeader.shape: buffer underflow"},
        {"ArrayHeader", hex("0a 01 96 01"), F + "ArrayHeader.shape: delimited length exceeded"},
        {"ArrayHeader", hex("12 01 80"), F + "ArrayHeader.block_shape: invalid varint"},
        {"BlockTableHeader", hex("0a 05 08"), F + "BlockTableHeader.dtype: buffer underflow"},
        {"BlockTableHeader", hex("0a 01 20 04"), F + "BlockTableHeader.dtype: delimited length exceeded"},
        {"BlockTableHeader", hex("0a 04 1a 01 80 01"), F + "Dtype.shape: BlockTableHeader.dtype: delimited length exceeded"},
        {"BlockTableHeader", hex("22 02 0a 05"), F + "Codec.kind: BlockTableHeader.codec: buffer underflow"},
        {"BlockTableHeader", hex("2a 02 12 01"), F + "Filter.kind: BlockTableHeader.filters: buffer underflow"},
        {"BlockTableHeader", hex("3a 01 80"), F + "BlockTableHeader.body_description: invalid varint"},
        // unknown fields and groups: errors inside them carry only the enclosing fields
        {"FileMetadata", hex("1c"), F + "unexpected end group tag"},
        {"FileMetadata", hex("1b 24"), F + "unexpected end group tag"},
        {"FileMetadata", hex("1b"), F + "invalid varint"},
        {"FileMetadata", hex("1b 08"), F + "invalid varint"},
        {"FileMetadata", hex("1b 0b 08 01 0c 1c 08 02"), "ok"},
        {"BlockTableHeader", hex("0a 02 30 80"), F + "BlockTableHeader.dtype: invalid varint"},
        {"BlockTableHeader", hex("0a 01 34"), F + "BlockTableHeader.dtype: unexpected end group tag"},
        {"BlockTableHeader", hex("22 03 0a 01 0c"), F + "Codec.kind: BlockTableHeader.codec: unexpected end group tag"},
        // strings
        {"BlockTableHeader", hex("0a 07 12 05 0a 03 0a 01 ff"),
         F + "Field.name: DtypeStruct.fields: Dtype.kind: BlockTableHeader.dtype: invalid string value: data is not "
             "UTF-8 encoded"},
        {"Dtype", hex("12 08 0a 06 0a 04 f0 9d 84 9e"), "ok"},
        {"Dtype", hex("12 07 0a 05 0a 03 ed a0 80"),
         F + "Field.name: DtypeStruct.fields: Dtype.kind: invalid string value: data is not UTF-8 encoded"},
        // present but empty, or absent: decoding accepts them all, the reader decides
        {"FileMetadata", {}, "ok"},
        {"BlockTableHeader", hex("22 00 2a 00 30 01 45 00 00 00 00"), "ok"},
        {"BlockTableHeader", hex("18 81 80 80 80 10"), "ok"},
    };
    // Printing the input as hex on failure shows which row failed, since many rows share a type.
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.type, c.input), c.expected) << c.type << " " << to_hex(c.input);
}

TEST(SchemaDecode, DecodeErrorBecomesIoError) {
    auto r = BlockTableHeader::decode(hex("0a 02 2a 00"));
    ASSERT_FALSE(r.has_value());
    // The error keeps its bare description and its path apart; path[0] is the innermost entry
    // (type "Dtype") and the last holds the outer field name.
    EXPECT_EQ(r.error().description(), "invalid wire type: LengthDelimited (expected Varint)");
    ASSERT_EQ(r.error().path().size(), 2u);
    EXPECT_EQ(r.error().path()[0].first, "Dtype");
    EXPECT_EQ(r.error().path()[1].second, "dtype");
    // Converting to Error gives kind Io, and the message gains an "IO error: " prefix before the
    // usual text.
    Error e = r.error();
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.message(), "IO error: " + F +
                               "Dtype.alignment: BlockTableHeader.dtype: invalid wire type: LengthDelimited (expected Varint)");
    // And through VEK_TRY in a function returning a Result.
    auto read = [](const Bytes& b) -> Result<uint64_t> { return VEK_TRY(BlockTableHeader::decode(b)).block_size; };
    EXPECT_EQ(read(hex("18 05")).value(), 5u);
    EXPECT_EQ(read(hex("18")).error().message(), "IO error: " + F + "BlockTableHeader.block_size: invalid varint");
}

// ---- what decoding keeps ----

TEST(SchemaDecode, RepeatedAndMergedFields) {
    // These helpers call value(), so every input below must decode successfully.
    auto bth = [](std::string_view h) { return BlockTableHeader::decode(hex(h)).value(); };
    auto dtype = [](std::string_view h) { return Dtype::decode(hex(h)).value(); };
    auto fm = [](std::string_view h) { return FileMetadata::decode(hex(h)).value(); };

    // Packed and unpacked entries mix and append in order.
    EXPECT_EQ(ArrayHeader::decode(hex("08 03 0a 02 04 05 08 06 12 00 0a 00")).value(), (ArrayHeader{{3, 4, 5, 6}, {}}));
    EXPECT_EQ(dtype("18 85 80 80 80 10 1a 02 07 08 18 09").shape, (std::vector<uint32_t>{5, 7, 8, 9}));
    // A scalar field keeps its last value; uint32 and enums take the low 32 bits.
    EXPECT_EQ(bth("10 01 10 02").nitems, 2u);
    EXPECT_EQ(dtype("20 85 80 80 80 10").itemsize, 5u);
    EXPECT_EQ(fm("08 ff ff ff ff 0f").archive_type, static_cast<ArchiveType>(-1));
    EXPECT_EQ(fm("08 ff ff ff ff ff ff ff ff ff 01").archive_type, static_cast<ArchiveType>(-1));
    EXPECT_EQ(fm("08 80 80 80 80 10").archive_type, ArchiveType::Unspecified);
    EXPECT_EQ(fm("08 07 08 01").archive_type, ArchiveType::BlockTable);
    EXPECT_EQ(bth("18 81 80 80 80 10").block_size, (1ull << 32) + 1);  // kept whole
    // A message field that occurs twice merges.
    EXPECT_EQ(bth("0a 02 20 04 0a 02 28 04").dtype, (Dtype{std::nullopt, {}, 4, 4}));
    EXPECT_EQ(dtype("12 04 0a 02 10 01 12 02 0a 00"),
              structure({{"", 1, std::nullopt}, {"", 0, std::nullopt}}, 0, 0));
    // In a oneof the same member merges and another member replaces.
    EXPECT_EQ(dtype("0a 02 08 05 0a 02 10 01").kind, dtype::Kind(DtypeScalar{DtypeScalarKind::U8, DtypeEndianness::Little}));
    EXPECT_EQ(dtype("0a 02 08 05 12 00").kind, dtype::Kind(DtypeStruct{}));
    EXPECT_EQ(dtype("12 02 0a 00 0a 02 08 05").kind, dtype::Kind(DtypeScalar{DtypeScalarKind::U8, {}}));
    EXPECT_EQ(bth("2a 04 0a 00 12 00").filters, (std::vector<Filter>{bit_shuffle()}));
    // A string keeps its last value; a nested message field merges.
    EXPECT_EQ(dtype("12 12 0a 10 0a 01 61 0a 01 62 10 03 1a 02 20 01 1a 02 28 01"),
              structure({{"b", 3, Dtype{std::nullopt, {}, 1, 1}}}, 0, 0));
    // Empty members: present, absent, or present with only unknown fields.
    EXPECT_EQ(bth("22 00").codec, Codec{});
    EXPECT_EQ(bth("22 02 10 00").codec, Codec{});
    EXPECT_EQ(bth("22 04 0a 00 0a 00").codec, Codec{codec::Kind::Zstd});
    EXPECT_EQ(bth("2a 00").filters, std::vector<Filter>{Filter{}});
    // Absent and present-but-empty are told apart for body_description; repeating it still just
    // marks it present.
    EXPECT_FALSE(bth("").body_description.has_value());
    EXPECT_TRUE(bth("3a 00 3a 00").body_description.has_value());
}

TEST(SchemaDecode, UnknownFieldsOfEveryWireTypeAreSkippedAtEveryLevel) {
    // The reference message; the noisy bytes below must decode to exactly this.
    const BlockTableHeader clean =
        block_table(structure({{"x", 4, scalar(DtypeScalarKind::F32, 4, {2, 3})}}, 28, 4), 8, 4,
                    {byte_shuffle(), bit_shuffle()});
    // Junk goes before, between and after known fields at each nesting level, with field numbers
    // from 1 up to 536870911, the largest protobuf allows.
    const Bytes scalar_b = cat({junk(3), vfield(1, 10), junk(1000), vfield(2, 1)});
    const Bytes leaf = cat({ldfield(1, scalar_b), junk(6), vfield(3, 2), ldfield(3, hex("03")), vfield(4, 24), junk(9),
                            vfield(5, 4)});
    const Bytes field = cat({junk(4), ldfield(1, {'x'}), vfield(2, 4), ldfield(3, leaf), junk(5)});
    const Bytes dstruct = cat({junk(2), ldfield(1, field), junk(3)});
    const Bytes dtype = cat({junk(6), ldfield(2, dstruct), vfield(4, 28), vfield(5, 4), junk(536870911)});
    // The codec and filter bodies wrap member messages that contain only unknown fields, and they
    // must still decode to the values block_table builds.
    const Bytes codec = cat({junk(2), ldfield(1, junk(1)), junk(3)});
    const Bytes filter1 = cat({junk(3), ldfield(1, junk(2))});
    const Bytes filter2 = cat({ldfield(2, junk(1)), junk(4)});
    const Bytes noisy = cat({ldfield(1, dtype), junk(6), vfield(2, 8), junk(8), vfield(3, 4), ldfield(4, codec),
                             ldfield(5, filter1), ldfield(5, filter2), junk(6), ldfield(7, junk(1)), junk(100)});
    auto d = BlockTableHeader::decode(noisy);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_TRUE(*d == clean);
    // Skipped fields leave nothing behind: re-encoding gives the clean bytes.
    EXPECT_EQ(to_hex(encode(*d)), to_hex(encode(clean)));

    auto fm = FileMetadata::decode(cat({junk(3), vfield(1, 2), junk(4), vfield(2, 393216), junk(5)}));
    ASSERT_TRUE(fm.has_value()) << fm.error().message();
    EXPECT_EQ(*fm, (FileMetadata{ArchiveType::ArrayV1, 393216}));
    // The two unpacked block_shape entries are split by junk and still append in order.
    auto ah = ArrayHeader::decode(cat({junk(3), ldfield(1, hex("02 03")), junk(4), vfield(2, 1), junk(15), vfield(2, 3)}));
    ASSERT_TRUE(ah.has_value()) << ah.error().message();
    EXPECT_EQ(*ah, (ArrayHeader{{2, 3}, {1, 3}}));
}

// ---- depth ----

// Dtype{struct{fields: [Field{dtype: inner}]}}: three message levels per wrap.
Bytes wrap_struct(Bytes inner_dtype, int times) {
    // Field 2 of Dtype, field 1 of DtypeStruct and field 3 of Field, as the error paths name them:
    // three message levels per wrap.
    for (int i = 0; i < times; ++i) inner_dtype = ldfield(2, ldfield(1, ldfield(3, inner_dtype)));
    return inner_dtype;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SchemaDecode, NestingDepthIsLimitedTo100Levels) {
    // The innermost Dtype of 33 wraps inside BlockTableHeader.dtype sits at level 100.
    const std::string path = repeat("Field.dtype: DtypeStruct.fields: Dtype.kind: ", 33) + "BlockTableHeader.dtype: ";
    const struct {
        const char* what;
        Bytes leaf;
        int wraps;
        std::string expected;
    } cases[] = {
        {"plain fields at level 100", vfield(4, 1), 33, "ok"},
        {"a message at level 101", ldfield(1, {}), 33, F + "Dtype.kind: " + path + "recursion limit reached"},
        {"an unknown field at level 100", vfield(6, 1), 33, F + path + "recursion limit reached"},
        {"a message at level 98", ldfield(1, {}), 32, "ok"},
    };
    for (const auto& c : cases) {
        const Bytes input = ldfield(1, wrap_struct(c.leaf, c.wraps));
        EXPECT_EQ(decode_text("BlockTableHeader", input), c.expected) << c.what;
        // Accepted inputs were built from known fields only, so re-encoding must reproduce them
        // byte for byte.
        if (c.expected == "ok") {
            EXPECT_EQ(to_hex(encode(BlockTableHeader::decode(input).value())), to_hex(input));
        }
    }
}

TEST(SchemaDecode, NestedGroupsShareTheDepthBudget) {
    // n start-group keys and then n end-group keys nest n groups deep, so unknown groups use the
    // same depth budget as messages.
    auto groups = [](int n) {  // field 7, unknown in both messages used
        Bytes b;
        for (int i = 0; i < n; ++i) b.push_back(0x3b);
        for (int i = 0; i < n; ++i) b.push_back(0x3c);
        return b;
    };
    // 100 nested groups pass at top level and 101 fail; inside BlockTableHeader.dtype the limits
    // drop by one, to 99 and 100.
    EXPECT_EQ(decode_text("FileMetadata", groups(100)), "ok");
    EXPECT_EQ(decode_text("FileMetadata", groups(101)), F + "recursion limit reached");
    // Inside a nested message one level of the budget is already spent.
    EXPECT_EQ(decode_text("BlockTableHeader", ldfield(1, groups(99))), "ok");
    EXPECT_EQ(decode_text("BlockTableHeader", ldfield(1, groups(100))), F + "BlockTableHeader.dtype: recursion limit reached");
}

// ---- memory ----

TEST(SchemaDecode, AllocationFollowsTheInputNotItsClaims) {
    // The cases claim lengths far past their input, hold 1000 packed entries or 500 empty filters,
    // or nest 33 wraps deep; the test fails if the decoder sizes any allocation from a claimed
    // length rather than from the bytes actually present.
    const Bytes packed_1000 = cat({ldfield(1, Bytes(1000, 0x01))});
    Bytes filters_500;
    for (int i = 0; i < 500; ++i) filters_500 = cat({filters_500, hex("2a 00")});
    const struct {
        const char* type;
        Bytes input;
    } cases[] = {
        {"ArrayHeader", hex("0a ff ff ff ff ff ff ff ff 7f")},
        {"ArrayHeader", cat({hex("0a 05 01 02 03"), varint(1ull << 40)})},
        {"ArrayHeader", packed_1000},
        {"Dtype", ldfield(2, ldfield(1, cat({key(1, wire::WireType::LengthDelimited), varint(1ull << 62)})))},
        {"BlockTableHeader", filters_500},
        {"BlockTableHeader", ldfield(1, wrap_struct(vfield(4, 1), 33))},
    };
    for (const auto& c : cases) {
        g_probe_largest = 0;
        // Armed only around decode_text, so the error string it builds counts as well, which the
        // 256-byte allowance has to cover.
        g_probe_armed = true;
        const std::string result = decode_text(c.type, c.input);
        g_probe_armed = false;
        // The largest allocation may grow by at most 16 bytes per input byte, plus 256.
        EXPECT_LE(g_probe_largest.load(), 256 + 16 * c.input.size()) << c.type << " " << result;
    }
}

// Damaged headers: every decode either fails with a decode error or yields a message whose
// encoding decodes to itself.  Under the sanitizer build this also shows no read strays.
TEST(SchemaDecode, DamagedHeadersFailCleanlyOrRoundTrip) {
    const Bytes seeds[] = {
        encode(block_table(structure({{"a", 0, scalar(DtypeScalarKind::I32, 4)},
                                      {"é", 8, nested_struct(3, scalar(DtypeScalarKind::F64, 8, {2}))}},
                                     24, 8),
                           2560, 256, {byte_shuffle(), bit_shuffle()})),
        encode(ArrayHeader{{10, 300, 1ull << 40}, {5, 128, 1}}),
        encode(FileMetadata{ArchiveType::ArrayV1, 393216}),
        cat({junk(6), ldfield(1, cat({junk(9), ldfield(1, junk(3))}))}),
    };
    // A fixed seed makes every run damage the same inputs, so a failure can be reproduced.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    // An xorshift step; the result is reduced modulo bound, so next(n) lies in 0..n-1.
    auto next = [&state](uint64_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % bound;
    };
    int decoded = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        Bytes b = seeds[next(std::size(seeds))];
        // One to four edits per input; a truncation can empty the buffer, which ends the edits
        // early.
        for (uint64_t edits = 1 + next(4); edits > 0 && !b.empty(); --edits) {
            const std::size_t at = next(b.size());
            // Edits: set a byte to a random value, flip one bit, truncate at the position, or
            // insert a random byte there.
            switch (next(4)) {
                case 0: b[at] = static_cast<uint8_t>(next(256)); break;
                case 1: b[at] ^= static_cast<uint8_t>(1u << next(8)); break;
                case 2: b.resize(at); break;
                default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(next(256)));
            }
        }
        // M comes from the result's value_type, so one lambda handles all four message types.
        auto check = [&](auto r) {
            using M = typename decltype(r)::value_type;
            if (!r.has_value()) {
                // rfind at position 0 is a starts-with test for the decode error prefix.
                EXPECT_EQ(r.error().message().rfind(F, 0), 0u) << to_hex(b);
                return;
            }
            ++decoded;
            auto again = M::decode(encode(*r));
            ASSERT_TRUE(again.has_value()) << to_hex(b) << ": " << again.error().message();
            EXPECT_TRUE(*again == *r) << to_hex(b);
        };
        // Each damaged buffer goes to all four decoders, whatever seed it came from.
        check(BlockTableHeader::decode(b));
        check(ArrayHeader::decode(b));
        check(FileMetadata::decode(b));
        check(Dtype::decode(b));
    }
    EXPECT_GT(decoded, 1000);  // the damage leaves enough inputs decodable to test the round trip
}

// ---- small pieces ----

TEST(SchemaWire, Utf8Validation) {
    // The valid rows span one- to four-byte sequences; each invalid row breaks a different UTF-8
    // rule, truncated sequences included.
    const struct {
        const char* bytes;
        bool valid;
    } cases[] = {
        {"", true},           {"61 62 63", true},    {"c3 a9", true},       {"e2 82 ac", true},
        {"f0 9d 84 9e", true}, {"f4 8f bf bf", true}, {"ed 9f bf", true},    {"ee 80 80", true},
        {"c0 80", false},      {"c1 bf", false},      {"e0 80 80", false},   {"ed a0 80", false},
        {"f0 80 80 80", false}, {"f4 90 80 80", false}, {"f5 80 80 80", false}, {"80", false},
        {"e2 82", false},      {"e2 28 a1", false},   {"ff", false},         {"61 c3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wire::is_utf8(hex(c.bytes)), c.valid) << c.bytes;
}

TEST(SchemaWire, VarintLengthsAtTheBoundaries) {
    // The values sit on either side of each point where a varint gains a byte, e.g. 127 takes one
    // byte and 128 takes two, up to the ten-byte maximum.
    for (uint64_t v : {0ull, 127ull, 128ull, 16383ull, 16384ull, (1ull << 63) - 1, 1ull << 63, ~0ull}) {
        const Bytes b = varint(v);
        EXPECT_EQ(b.size(), wire::varint_len(v)) << v;
        wire::Reader r(b);
        uint64_t back = 0;
        ASSERT_TRUE(r.varint(back).has_value()) << v;
        EXPECT_EQ(back, v);
        // The reader must consume exactly the bytes written, with nothing left over.
        EXPECT_FALSE(r.has_remaining());
    }
}

TEST(SchemaNames, ArchiveTypePrintsItsValueName) {
    EXPECT_EQ(fmt::format("{}", ArchiveType::Unspecified), "Unspecified");
    EXPECT_EQ(fmt::format("{}", ArchiveType::BlockTable), "BlockTable");
    EXPECT_EQ(fmt::format("{}", ArchiveType::ArrayV1), "ArrayV1");
    // An unnamed value has an empty name, while formatting prints its number instead, negative
    // values included.
    EXPECT_EQ(archive_type_name(static_cast<ArchiveType>(7)), "");
    EXPECT_EQ(fmt::format("{}", static_cast<ArchiveType>(7)), "7");
    EXPECT_EQ(fmt::format("{}", static_cast<ArchiveType>(-3)), "-3");
    EXPECT_EQ(wire::wire_type_name(wire::WireType::ThirtyTwoBit), "ThirtyTwoBit");
}

}  // namespace
