// Helper of check_schema_protobuf.py, which compares our archive-schema codec with Google's
// protobuf runtime.  Every message is shown as JSON in one canonical form: every field present,
// an absent message or oneof as null, a oneof as {"member": value} (an empty member as its name),
// enums as numbers.
//
//   schema_dump dump     one line per case: {"case", "type", "hex", "value"}
//   schema_dump decode   reads lines "<Type> <hex>" from stdin and answers each with
//                        {"value", "hex"} (the value re-encoded) or {"error"}
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/schema/vek_v1.hpp"

using namespace vek::archive::schema;
using Bytes = std::vector<uint8_t>;

namespace {

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += static_cast<char>(c);  // UTF-8 passes through
        }
    }
    return out + "\"";
}

template <class T>
std::string json_list(const std::vector<T>& v) {
    std::string out = "[";
    // Joins the elements with ", " using fmt's default formatting, so integer shapes come out as
    // plain numbers; an empty vector gives [].
    for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", v[i]);
    return out + "]";
}

// Declared ahead because a struct field's JSON needs a Dtype's JSON, and a Dtype's JSON needs its
// fields' JSON.
std::string json(const Dtype& d);

std::string json(const dtype_struct::Field& f) {
    return fmt::format(R"({{"name": {}, "offset": {}, "dtype": {}}})", json_string(f.name), f.offset,
                       f.dtype ? json(*f.dtype) : "null");
}

std::string json(const Dtype& d) {
    std::string kind = "null";
    // An absent kind stays null; anything that is not a scalar is read as a struct.
    if (d.kind) {
        if (const auto* s = std::get_if<DtypeScalar>(&*d.kind)) {
            // Enums are cast to int32 so that unknown values, such as the -5 of "odd enums", print
            // as their numbers.
            kind = fmt::format(R"({{"scalar": {{"kind": {}, "endianness": {}}}}})", static_cast<int32_t>(s->kind),
                               static_cast<int32_t>(s->endianness));
        } else {
            std::string fields = "[";
            const auto& st = std::get<DtypeStruct>(*d.kind);
            for (std::size_t i = 0; i < st.fields.size(); ++i) fields += (i ? ", " : "") + json(st.fields[i]);
            // The list is opened above but closed only by the "]" in this format string.
            kind = fmt::format(R"({{"struct": {{"fields": {}]}}}})", fields);
        }
    }
    return fmt::format(R"({{"kind": {}, "shape": {}, "itemsize": {}, "alignment": {}}})", kind, json_list(d.shape),
                       d.itemsize, d.alignment);
}

std::string json(const FileMetadata& m) {
    return fmt::format(R"({{"archive_type": {}, "lib_version_semver": {}}})", static_cast<int32_t>(m.archive_type),
                       m.lib_version_semver);
}

std::string json(const ArrayHeader& m) {
    return fmt::format(R"({{"shape": {}, "block_shape": {}}})", json_list(m.shape), json_list(m.block_shape));
}

std::string json(const Filter& f) {
    // An absent kind is null; any set value other than ByteShuffle, including one cast from an
    // unknown number, shows as bit_shuffle.
    if (!f.kind) return R"({"kind": null})";
    return *f.kind == filter::Kind::ByteShuffle ? R"({"kind": "byte_shuffle"})" : R"({"kind": "bit_shuffle"})";
}

std::string json(const BlockTableHeader& m) {
    std::string codec = "null";
    // An absent codec is null; a present codec shows {"kind": "zstd"} when its kind is set,
    // whatever the value, and {"kind": null} when not.
    if (m.codec) codec = m.codec->kind ? R"({"kind": "zstd"})" : R"({"kind": null})";
    std::string filters = "[";
    for (std::size_t i = 0; i < m.filters.size(); ++i) filters += (i ? ", " : "") + json(m.filters[i]);
    // As with the struct fields, the filters list is closed by the "]" in the format string.
    return fmt::format(
        R"({{"dtype": {}, "nitems": {}, "block_size": {}, "codec": {}, "filters": {}], "body_description": {}}})",
        m.dtype ? json(*m.dtype) : "null", m.nitems, m.block_size, codec, filters,
        m.body_description ? R"("section_descriptor")" : "null");
}

// Two lowercase hex digits per byte; an empty buffer gives an empty string.
std::string to_hex(const Bytes& b) {
    std::string s;
    for (uint8_t x : b) s += fmt::format("{:02x}", x);
    return s;
}

// Accepts only lowercase digits and an even length, and appends to `out` without clearing it. A
// failure can leave some bytes already pushed. "0aff" gives {0x0a, 0xff}, and an empty string
// succeeds with no bytes.
bool from_hex(std::string_view s, Bytes& out) {
    if (s.size() % 2) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// ---- the messages the writer produces, and some it never does ----

Dtype scalar(DtypeScalarKind kind, uint32_t size, std::vector<uint32_t> shape = {}) {
    // The item size is the element size times the product of the shape, with 1 for no shape. An
    // f64 with shape {2} gets itemsize 16 and alignment 8.
    uint32_t n = 1;
    for (uint32_t d : shape) n *= d;
    return Dtype{DtypeScalar{kind, DtypeEndianness::Little}, std::move(shape), size * n, size};
}

Dtype structure(std::vector<dtype_struct::Field> fields, uint32_t itemsize, uint32_t alignment,
                std::vector<uint32_t> shape = {}) {
    // Item size and alignment are taken as given, not derived from the fields.
    return Dtype{DtypeStruct{std::move(fields)}, std::move(shape), itemsize, alignment};
}

BlockTableHeader block_table(Dtype dtype, uint64_t nitems, uint64_t block_size, std::vector<Filter> filters) {
    // Every header built here has a Zstd codec and a section-descriptor body; only the dtype,
    // counts and filters vary.
    return BlockTableHeader{std::move(dtype), nitems, block_size, Codec{codec::Kind::Zstd}, std::move(filters),
                            block_table_header::BodyDescription::SectionDescriptor};
}

template <class M>
void emit(const char* name, const char* type, const M& m) {
    // Encodes the message and prints one JSON line. The case name is escaped, but the type name is
    // inserted as is.
    Bytes b;
    m.encode(b);
    fmt::print(R"({{"case": {}, "type": "{}", "hex": "{}", "value": {}}})"
               "\n",
               json_string(name), type, to_hex(b), json(m));
}

void dump() {
    emit("written", "FileMetadata", FileMetadata{ArchiveType::ArrayV1, 393216});
    emit("all zero", "FileMetadata", FileMetadata{});
    // Enum values outside the named ones check that unknown numbers survive encoding; -1 also
    // tests a negative enum.
    emit("unknown type", "FileMetadata", FileMetadata{static_cast<ArchiveType>(7), 1});
    emit("negative type, max version", "FileMetadata", FileMetadata{static_cast<ArchiveType>(-1), UINT64_MAX});

    emit("0-dim", "ArrayHeader", ArrayHeader{});
    emit("2-dim", "ArrayHeader", ArrayHeader{{10, 300}, {5, 128}});
    emit("zero dim", "ArrayHeader", ArrayHeader{{0, 7}, {1, 7}});
    // Shape entries reach 2^35 and UINT64_MAX, and block entries reach 2^31 and the largest 32-bit
    // value.
    emit("8 dims", "ArrayHeader",
         ArrayHeader{{1, 2, 3, 1u << 20, 1ull << 35, 127, 128, UINT64_MAX}, {1, 2, 3, 4, 1u << 31, 127, 128, 4294967295}});

    const struct {
        const char* name;
        DtypeScalarKind kind;
        uint32_t size;
    } kinds[] = {
        {"i8", DtypeScalarKind::I8, 1},      {"i16", DtypeScalarKind::I16, 2},         {"i32", DtypeScalarKind::I32, 4},
        {"i64", DtypeScalarKind::I64, 8},    {"u8", DtypeScalarKind::U8, 1},           {"u16", DtypeScalarKind::U16, 2},
        {"u32", DtypeScalarKind::U32, 4},    {"u64", DtypeScalarKind::U64, 8},         {"f16", DtypeScalarKind::F16, 2},
        {"f32", DtypeScalarKind::F32, 4},    {"f64", DtypeScalarKind::F64, 8},
        {"c64", DtypeScalarKind::ComplexF32, 8}, {"c128", DtypeScalarKind::ComplexF64, 16},
        {"bool", DtypeScalarKind::Bool, 1},
    };
    // Each scalar kind is emitted twice: as a bare Dtype, and inside a header of 2560 items in
    // blocks of 256 with one byte-shuffle filter.
    for (const auto& k : kinds) {
        emit(k.name, "Dtype", scalar(k.kind, k.size));
        emit(k.name, "BlockTableHeader", block_table(scalar(k.kind, k.size), 2560, 256, {Filter{filter::Kind::ByteShuffle}}));
    }
    // The record nests a struct with shape {3} and includes a non-ASCII name and a 200-byte name.
    // A 200-byte length needs more than one varint byte.
    const Dtype rec = structure(
        {{"a", 0, scalar(DtypeScalarKind::I32, 4)},
         {"b", 8, scalar(DtypeScalarKind::F64, 8, {2})},
         {"größe ✓ 名前", 24, structure({{"x", 0, scalar(DtypeScalarKind::U8, 1)}, {"y", 1, scalar(DtypeScalarKind::U8, 1)}}, 2, 1, {3})},
         {std::string(200, 'n'), 30, scalar(DtypeScalarKind::Bool, 1, {1, 2, 3, 4})}},
        64, 8, {2});
    // Item size 2 × 65535 = 131070.
    emit("shaped f16", "Dtype", scalar(DtypeScalarKind::F16, 2, {65535}));
    emit("struct", "Dtype", rec);
    emit("struct", "BlockTableHeader",
         block_table(rec, 1ull << 40, 4096,
                     {Filter{filter::Kind::BitShuffle}, Filter{filter::Kind::ByteShuffle}, Filter{filter::Kind::BitShuffle},
                      Filter{filter::Kind::ByteShuffle}}));
    emit("no blocks", "BlockTableHeader", block_table(scalar(DtypeScalarKind::Bool, 1), 0, 1, {}));
    // Both counts are 2^32 + 1 = 4294967297, one past the 32-bit range.
    emit("block size past 32 bits", "BlockTableHeader",
         block_table(scalar(DtypeScalarKind::U8, 1), (1ull << 32) + 1, (1ull << 32) + 1, {}));
    // Combines a struct field with no dtype, a field whose dtype has no kind, and a codec and a
    // filter that are both empty.
    emit("kindless dtype, absent field dtype, unknown enums", "BlockTableHeader",
         BlockTableHeader{Dtype{DtypeStruct{{dtype_struct::Field{"", 0, std::nullopt}, dtype_struct::Field{"z", 9, Dtype{}}}},
                                {},
                                0,
                                0},
                          0, 0, Codec{}, {Filter{}},
                          block_table_header::BodyDescription::SectionDescriptor});
    emit("odd enums", "Dtype",
         Dtype{DtypeScalar{static_cast<DtypeScalarKind>(-5), static_cast<DtypeEndianness>(3)}, {UINT32_MAX}, UINT32_MAX,
               UINT32_MAX});
    // Everything absent or zero, so the JSON shows nulls and zeros throughout.
    emit("nothing set", "BlockTableHeader", BlockTableHeader{});
}

template <class M>
std::string decode_line(const Bytes& b) {
    // On a decode error only the error's message is printed. On success the re-encoded hex lets
    // the caller compare the round trip with its input.
    auto m = M::decode(b);
    if (!m) return fmt::format(R"({{"error": {}}})", json_string(m.error().message()));
    Bytes again;
    m->encode(again);
    return fmt::format(R"({{"value": {}, "hex": "{}"}})", json(*m), to_hex(again));
}

int decode() {
    std::string line;
    while (std::getline(std::cin, line)) {
        // The type is everything before the first space and the hex is everything after it. A line
        // ending in a space decodes an empty buffer.
        const auto space = line.find(' ');
        Bytes b;
        if (space == std::string::npos || !from_hex(std::string_view(line).substr(space + 1), b)) {
            fmt::print(stderr, "bad input line: {}\n", line);
            // A malformed line ends the whole run with status 2; answers already printed stay on
            // stdout.
            return 2;
        }
        const std::string type = line.substr(0, space);
        std::string out;
        if (type == "FileMetadata") out = decode_line<FileMetadata>(b);
        else if (type == "ArrayHeader") out = decode_line<ArrayHeader>(b);
        else if (type == "Dtype") out = decode_line<Dtype>(b);
        else if (type == "BlockTableHeader") out = decode_line<BlockTableHeader>(b);
        else {
            fmt::print(stderr, "unknown message type: {}\n", type);
            return 2;
        }
        fmt::print("{}\n", out);
    }
    // Flushes buffered answers before the process returns.
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument selects the mode; any other argument count falls through to the usage
    // message.
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode == "dump") {
        dump();
        return 0;
    }
    if (mode == "decode") return decode();
    fmt::print(stderr, "usage: schema_dump dump | decode\n");
    return 2;
}
