/*
 * Converts the archive's header messages (FileMetadata, ArrayHeader, Dtype with its struct fields,
 * Codec, Filter, BlockTableHeader) to and from their wire bytes. Encoding is two walks over the
 * same message: body_len sizes a body and put_body writes it, so each pair must agree field by
 * field, because a nested message's length prefix comes from body_len before put_body writes it.
 * Decoding goes through wire::decode_message and wire::merge_message, which call merge_field once
 * for each field met; each overload matches field numbers to members and skips unknown ones. The
 * public members at the end route every top-level message through the same three templates.
 */
#include "archive/schema/vek_v1.hpp"

namespace vek::archive::schema {

using wire::DecodeStatus;
using wire::in_field;
using wire::Reader;
using wire::WireType;

// Gives the enumerator's name, or an empty view for any other number.
std::string_view archive_type_name(ArchiveType t) {
    switch (t) {
        case ArchiveType::Unspecified: return "Unspecified";
        case ArchiveType::BlockTable: return "BlockTable";
        case ArchiveType::ArrayV1: return "ArrayV1";
    }
    // Reached by a value that names no enumerator, which merge_enum can store, since it keeps any
    // int32 read from the wire.
    return {};
}

namespace {

// ---- encoding ----
// body_len / put_body give a message's encoding without key and length; the field helpers give
// a whole field and write nothing for a zero scalar, an empty list or an absent message.

std::size_t len_varint_field(uint32_t field, uint64_t v) {
    // A zero contributes nothing, just as put_varint_field writes nothing for it; the two must
    // match or a parent's length prefix is wrong.
    return v == 0 ? 0 : wire::key_len(field) + wire::varint_len(v);
}

void put_varint_field(std::vector<uint8_t>& out, uint32_t field, uint64_t v) {
    if (v == 0) return;
    wire::put_key(out, field, WireType::Varint);
    wire::put_varint(out, v);
}

// Enums go out sign-extended to 64 bits, so a negative number takes ten bytes.
template <class E>
uint64_t enum_bits(E e) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(e)));
}

template <class T>
std::size_t packed_body_len(const std::vector<T>& values) {
    // A packed body is the values' varints with no keys, e.g. {3, 300} costs 1 + 2 = 3 bytes.
    std::size_t n = 0;
    for (T v : values) n += wire::varint_len(v);
    return n;
}

std::size_t len_delimited_field(uint32_t field, std::size_t body) {
    // The key, the varint of the body length, then the body, e.g. a 200-byte body costs
    // key_len(field) + 2 + 200.
    return wire::key_len(field) + wire::varint_len(body) + body;
}

template <class T>
std::size_t len_packed_field(uint32_t field, const std::vector<T>& values) {
    // An empty list is left out entirely, not written as a zero-length field.
    return values.empty() ? 0 : len_delimited_field(field, packed_body_len(values));
}

template <class T>
void put_packed_field(std::vector<uint8_t>& out, uint32_t field, const std::vector<T>& values) {
    if (values.empty()) return;
    wire::put_key(out, field, WireType::LengthDelimited);
    wire::put_varint(out, packed_body_len(values));
    // The values are written after a prefix taken from packed_body_len, so both must encode each
    // value the same way.
    for (T v : values) wire::put_varint(out, v);
}

// A present member message with no content: the key plus a zero length byte, so the field number
// alone carries the choice.
void put_empty_field(std::vector<uint8_t>& out, uint32_t field) {
    wire::put_key(out, field, WireType::LengthDelimited);
    out.push_back(0);
}

// Declared ahead because Dtype, DtypeStruct and Field refer to one another, and the templates
// below call these overloads.
std::size_t body_len(const FileMetadata& m);
std::size_t body_len(const ArrayHeader& m);
std::size_t body_len(const DtypeScalar& m);
std::size_t body_len(const DtypeStruct& m);
std::size_t body_len(const dtype_struct::Field& m);
std::size_t body_len(const Dtype& m);
std::size_t body_len(const Codec& m);
std::size_t body_len(const Filter& m);
std::size_t body_len(const BlockTableHeader& m);
void put_body(const FileMetadata& m, std::vector<uint8_t>& out);
void put_body(const ArrayHeader& m, std::vector<uint8_t>& out);
void put_body(const DtypeScalar& m, std::vector<uint8_t>& out);
void put_body(const DtypeStruct& m, std::vector<uint8_t>& out);
void put_body(const dtype_struct::Field& m, std::vector<uint8_t>& out);
void put_body(const Dtype& m, std::vector<uint8_t>& out);
void put_body(const Codec& m, std::vector<uint8_t>& out);
void put_body(const Filter& m, std::vector<uint8_t>& out);
void put_body(const BlockTableHeader& m, std::vector<uint8_t>& out);

template <class M>
std::size_t len_message_field(uint32_t field, const M& m) {
    // Unlike the scalar helpers, a message field is counted even when its body is empty; callers
    // test for absence themselves.
    return len_delimited_field(field, body_len(m));
}

template <class M>
void put_message_field(std::vector<uint8_t>& out, uint32_t field, const M& m) {
    // body_len is run again at this point, so as put_body descends, each nesting level sizes its
    // subtree anew.
    wire::put_key(out, field, WireType::LengthDelimited);
    wire::put_varint(out, body_len(m));
    put_body(m, out);
}

std::size_t body_len(const FileMetadata& m) {
    return len_varint_field(1, enum_bits(m.archive_type)) + len_varint_field(2, m.lib_version_semver);
}

void put_body(const FileMetadata& m, std::vector<uint8_t>& out) {
    put_varint_field(out, 1, enum_bits(m.archive_type));
    put_varint_field(out, 2, m.lib_version_semver);
}

std::size_t body_len(const ArrayHeader& m) {
    return len_packed_field(1, m.shape) + len_packed_field(2, m.block_shape);
}

void put_body(const ArrayHeader& m, std::vector<uint8_t>& out) {
    put_packed_field(out, 1, m.shape);
    put_packed_field(out, 2, m.block_shape);
}

std::size_t body_len(const DtypeScalar& m) {
    return len_varint_field(1, enum_bits(m.kind)) + len_varint_field(2, enum_bits(m.endianness));
}

void put_body(const DtypeScalar& m, std::vector<uint8_t>& out) {
    put_varint_field(out, 1, enum_bits(m.kind));
    put_varint_field(out, 2, enum_bits(m.endianness));
}

std::size_t body_len(const DtypeStruct& m) {
    std::size_t n = 0;
    // Each struct field is its own field-1 entry, repeated rather than packed.
    for (const auto& f : m.fields) n += len_message_field(1, f);
    return n;
}

void put_body(const DtypeStruct& m, std::vector<uint8_t>& out) {
    for (const auto& f : m.fields) put_message_field(out, 1, f);
}

std::size_t body_len(const dtype_struct::Field& m) {
    // The name goes out as its raw bytes, left out when empty.
    std::size_t n = m.name.empty() ? 0 : len_delimited_field(1, m.name.size());
    n += len_varint_field(2, m.offset);
    if (m.dtype) n += len_message_field(3, *m.dtype);
    return n;
}

void put_body(const dtype_struct::Field& m, std::vector<uint8_t>& out) {
    if (!m.name.empty()) {
        wire::put_key(out, 1, WireType::LengthDelimited);
        wire::put_varint(out, m.name.size());
        out.insert(out.end(), m.name.begin(), m.name.end());
    }
    put_varint_field(out, 2, m.offset);
    if (m.dtype) put_message_field(out, 3, *m.dtype);
}

std::size_t body_len(const Dtype& m) {
    std::size_t n = 0;
    // The kind oneof is field 1 for a scalar and field 2 for a struct; when the kind is absent,
    // neither is written.
    if (m.kind) {
        if (const auto* s = std::get_if<DtypeScalar>(&*m.kind)) n += len_message_field(1, *s);
        else n += len_message_field(2, std::get<DtypeStruct>(*m.kind));
    }
    return n + len_packed_field(3, m.shape) + len_varint_field(4, m.itemsize) + len_varint_field(5, m.alignment);
}

void put_body(const Dtype& m, std::vector<uint8_t>& out) {
    if (m.kind) {
        if (const auto* s = std::get_if<DtypeScalar>(&*m.kind)) put_message_field(out, 1, *s);
        else put_message_field(out, 2, std::get<DtypeStruct>(*m.kind));
    }
    put_packed_field(out, 3, m.shape);
    put_varint_field(out, 4, m.itemsize);
    put_varint_field(out, 5, m.alignment);
}

// The kind's value is used as the field number of an empty member; decoding reads only field 1, as
// Zstd, so a round trip needs that enumerator to equal 1.
std::size_t body_len(const Codec& m) { return m.kind ? len_delimited_field(static_cast<uint32_t>(*m.kind), 0) : 0; }

void put_body(const Codec& m, std::vector<uint8_t>& out) {
    if (m.kind) put_empty_field(out, static_cast<uint32_t>(*m.kind));
}

// Decoding reads field 1 as ByteShuffle and field 2 as BitShuffle, so these enumerator values must
// equal those field numbers for a round trip.
std::size_t body_len(const Filter& m) { return m.kind ? len_delimited_field(static_cast<uint32_t>(*m.kind), 0) : 0; }

void put_body(const Filter& m, std::vector<uint8_t>& out) {
    if (m.kind) put_empty_field(out, static_cast<uint32_t>(*m.kind));
}

std::size_t body_len(const BlockTableHeader& m) {
    std::size_t n = 0;
    if (m.dtype) n += len_message_field(1, *m.dtype);
    n += len_varint_field(2, m.nitems) + len_varint_field(3, m.block_size);
    if (m.codec) n += len_message_field(4, *m.codec);
    for (const auto& f : m.filters) n += len_message_field(5, f);
    // The body description is an empty member whose field number is the enum value; decoding knows
    // only field 7, as SectionDescriptor.
    if (m.body_description) n += len_delimited_field(static_cast<uint32_t>(*m.body_description), 0);
    return n;
}

void put_body(const BlockTableHeader& m, std::vector<uint8_t>& out) {
    if (m.dtype) put_message_field(out, 1, *m.dtype);
    put_varint_field(out, 2, m.nitems);
    put_varint_field(out, 3, m.block_size);
    if (m.codec) put_message_field(out, 4, *m.codec);
    for (const auto& f : m.filters) put_message_field(out, 5, f);
    if (m.body_description) put_empty_field(out, static_cast<uint32_t>(*m.body_description));
}

// ---- decoding ----
// merge_field(msg, reader, field, wire_type, depth) decodes one field into msg; a failure inside
// a known field gets that field added to its path on the way out.

DecodeStatus merge_field(FileMetadata& m, Reader& r, uint32_t field, WireType wt, uint32_t depth);
DecodeStatus merge_field(ArrayHeader& m, Reader& r, uint32_t field, WireType wt, uint32_t depth);
DecodeStatus merge_field(DtypeScalar& m, Reader& r, uint32_t field, WireType wt, uint32_t depth);
DecodeStatus merge_field(DtypeStruct& m, Reader& r, uint32_t field, WireType wt, uint32_t depth);
DecodeStatus merge_field(dtype_struct::Field& m, Reader& r, uint32_t field, WireType wt, uint32_t depth);
DecodeStatus merge_field(Dtype& m, Reader& r, uint32_t field, WireType wt, uint32_t depth);
DecodeStatus merge_field(Codec& m, Reader& r, uint32_t field, WireType wt, uint32_t depth);
DecodeStatus merge_field(Filter& m, Reader& r, uint32_t field, WireType wt, uint32_t depth);
DecodeStatus merge_field(BlockTableHeader& m, Reader& r, uint32_t field, WireType wt, uint32_t depth);

// An overload set cannot be passed as a value, so this functor lets the wire templates reach the
// right merge_field for any message type.
struct MergeField {
    template <class M>
    DecodeStatus operator()(M& m, Reader& r, uint32_t field, WireType wt, uint32_t depth) const {
        return merge_field(m, r, field, wt, depth);
    }
};

template <class M>
DecodeStatus merge_nested(Reader& r, WireType wt, uint32_t depth, M& m) {
    // Hands the current depth to wire::merge_message, which reads the length-delimited body and
    // calls merge_field for each field inside it.
    return wire::merge_message(r, wt, depth, m, MergeField{});
}

// An empty member message: nothing to keep, but its content must still be well-formed.
DecodeStatus merge_empty(Reader& r, WireType wt, uint32_t depth) {
    // Every field inside is skipped, but it is still parsed, so a malformed empty member fails
    // instead of being ignored.
    struct Empty {} empty;
    return wire::merge_message(r, wt, depth, empty, [](Empty&, Reader& r, uint32_t field, WireType wt, uint32_t depth) {
        return r.skip_field(wt, field, depth);
    });
}

template <class E>
DecodeStatus merge_enum(Reader& r, WireType wt, E& value) {
    // Starts from the current value and stores whatever int32 arrives; whether it names a kind is
    // checked later, e.g. convert_scalar's 1..14 test.
    int32_t v = static_cast<int32_t>(value);
    VEK_DECODE_TRY(wire::merge_int32(r, wt, v));
    value = static_cast<E>(v);
    return {};
}

// A oneof member that is a message: the same member merges, another one is replaced.
template <class Member, class Variant>
Member& oneof_member(std::optional<Variant>& kind) {
    // A struct arriving after a scalar replaces it with an empty DtypeStruct and the scalar's
    // contents are dropped; a repeated scalar field merges into the scalar already there.
    if (!kind || !std::holds_alternative<Member>(*kind)) kind.emplace(std::in_place_type<Member>);
    return std::get<Member>(*kind);
}

template <class Kind>
DecodeStatus merge_empty_member(Reader& r, WireType wt, uint32_t depth, std::optional<Kind>& kind, Kind member) {
    // The kind is set only after the member parses, so failing input leaves the previous kind in
    // place.
    VEK_DECODE_TRY(merge_empty(r, wt, depth));
    kind = member;
    return {};
}

DecodeStatus merge_field(FileMetadata& m, Reader& r, uint32_t field, WireType wt, uint32_t depth) {
    switch (field) {
        case 1: return in_field(merge_enum(r, wt, m.archive_type), "FileMetadata", "archive_type");
        case 2: return in_field(wire::merge_uint64(r, wt, m.lib_version_semver), "FileMetadata", "lib_version_semver");
        // Unknown field numbers are skipped rather than rejected.
        default: return r.skip_field(wt, field, depth);
    }
}

DecodeStatus merge_field(ArrayHeader& m, Reader& r, uint32_t field, WireType wt, uint32_t depth) {
    switch (field) {
        case 1: return in_field(wire::merge_repeated_uint64(r, wt, m.shape), "ArrayHeader", "shape");
        case 2: return in_field(wire::merge_repeated_uint64(r, wt, m.block_shape), "ArrayHeader", "block_shape");
        default: return r.skip_field(wt, field, depth);
    }
}

DecodeStatus merge_field(DtypeScalar& m, Reader& r, uint32_t field, WireType wt, uint32_t depth) {
    switch (field) {
        case 1: return in_field(merge_enum(r, wt, m.kind), "DtypeScalar", "kind");
        case 2: return in_field(merge_enum(r, wt, m.endianness), "DtypeScalar", "endianness");
        default: return r.skip_field(wt, field, depth);
    }
}

DecodeStatus merge_field(DtypeStruct& m, Reader& r, uint32_t field, WireType wt, uint32_t depth) {
    if (field != 1) return r.skip_field(wt, field, depth);
    // Grows by one entry per field present in the input, never by a count read from it.
    m.fields.emplace_back();
    // On failure the partly filled entry stays in fields, but the whole decode then returns the
    // error.
    return in_field(merge_nested(r, wt, depth, m.fields.back()), "DtypeStruct", "fields");
}

DecodeStatus merge_field(dtype_struct::Field& m, Reader& r, uint32_t field, WireType wt, uint32_t depth) {
    switch (field) {
        case 1: return in_field(wire::merge_string(r, wt, m.name), "Field", "name");
        case 2: return in_field(wire::merge_uint32(r, wt, m.offset), "Field", "offset");
        case 3:
            // A second dtype occurrence merges into the first instead of replacing it.
            if (!m.dtype) m.dtype.emplace();
            return in_field(merge_nested(r, wt, depth, *m.dtype), "Field", "dtype");
        default: return r.skip_field(wt, field, depth);
    }
}

DecodeStatus merge_field(Dtype& m, Reader& r, uint32_t field, WireType wt, uint32_t depth) {
    switch (field) {
        // Both oneof cases report the same path, Dtype.kind.
        case 1: return in_field(merge_nested(r, wt, depth, oneof_member<DtypeScalar>(m.kind)), "Dtype", "kind");
        case 2: return in_field(merge_nested(r, wt, depth, oneof_member<DtypeStruct>(m.kind)), "Dtype", "kind");
        case 3: return in_field(wire::merge_repeated_uint32(r, wt, m.shape), "Dtype", "shape");
        case 4: return in_field(wire::merge_uint32(r, wt, m.itemsize), "Dtype", "itemsize");
        case 5: return in_field(wire::merge_uint32(r, wt, m.alignment), "Dtype", "alignment");
        default: return r.skip_field(wt, field, depth);
    }
}

DecodeStatus merge_field(Codec& m, Reader& r, uint32_t field, WireType wt, uint32_t depth) {
    // Only field 1 names a codec; any other field number is skipped and leaves kind unset.
    if (field != 1) return r.skip_field(wt, field, depth);
    return in_field(merge_empty_member(r, wt, depth, m.kind, codec::Kind::Zstd), "Codec", "kind");
}

DecodeStatus merge_field(Filter& m, Reader& r, uint32_t field, WireType wt, uint32_t depth) {
    switch (field) {
        case 1: return in_field(merge_empty_member(r, wt, depth, m.kind, filter::Kind::ByteShuffle), "Filter", "kind");
        case 2: return in_field(merge_empty_member(r, wt, depth, m.kind, filter::Kind::BitShuffle), "Filter", "kind");
        default: return r.skip_field(wt, field, depth);
    }
}

DecodeStatus merge_field(BlockTableHeader& m, Reader& r, uint32_t field, WireType wt, uint32_t depth) {
    using block_table_header::BodyDescription;
    switch (field) {
        case 1:
            if (!m.dtype) m.dtype.emplace();
            return in_field(merge_nested(r, wt, depth, *m.dtype), "BlockTableHeader", "dtype");
        case 2: return in_field(wire::merge_uint64(r, wt, m.nitems), "BlockTableHeader", "nitems");
        case 3: return in_field(wire::merge_uint64(r, wt, m.block_size), "BlockTableHeader", "block_size");
        case 4:
            if (!m.codec) m.codec.emplace();
            return in_field(merge_nested(r, wt, depth, *m.codec), "BlockTableHeader", "codec");
        case 5:
            // One filter is appended for each occurrence, so the filters keep the order of the
            // input.
            m.filters.emplace_back();
            return in_field(merge_nested(r, wt, depth, m.filters.back()), "BlockTableHeader", "filters");
        case 7:
            return in_field(
                merge_empty_member(r, wt, depth, m.body_description, BodyDescription::SectionDescriptor),
                "BlockTableHeader", "body_description");
        // Field 6 and any other unlisted number are skipped.
        default: return r.skip_field(wt, field, depth);
    }
}

// ---- the public entry points, the same for every top-level message ----

template <class M>
void encode_to(const M& m, std::vector<uint8_t>& out) {
    // Appends after whatever out already holds; the reserve makes room for the whole body in one
    // allocation.
    out.reserve(out.size() + body_len(m));
    put_body(m, out);
}

template <class M>
void encode_length_delimited_to(const M& m, std::vector<uint8_t>& out) {
    // The varint body length followed by the body, the framing ArchiveWriter::write_message writes
    // after each message.
    const std::size_t n = body_len(m);
    out.reserve(out.size() + wire::varint_len(n) + n);
    wire::put_varint(out, n);
    put_body(m, out);
}

template <class M>
DecodeResult<M> decode_from(std::span<const uint8_t> data) {
    // The top-level message has no key or length of its own: data is its whole body.
    return wire::decode_message<M>(data, MergeField{});
}

}  // namespace

// Only the body: the length prefix that encode_length_delimited adds is not counted.
std::size_t FileMetadata::encoded_len() const { return body_len(*this); }
void FileMetadata::encode(std::vector<uint8_t>& out) const { encode_to(*this, out); }
void FileMetadata::encode_length_delimited(std::vector<uint8_t>& out) const { encode_length_delimited_to(*this, out); }
DecodeResult<FileMetadata> FileMetadata::decode(std::span<const uint8_t> data) { return decode_from<FileMetadata>(data); }

std::size_t ArrayHeader::encoded_len() const { return body_len(*this); }
void ArrayHeader::encode(std::vector<uint8_t>& out) const { encode_to(*this, out); }
void ArrayHeader::encode_length_delimited(std::vector<uint8_t>& out) const { encode_length_delimited_to(*this, out); }
DecodeResult<ArrayHeader> ArrayHeader::decode(std::span<const uint8_t> data) { return decode_from<ArrayHeader>(data); }

std::size_t Dtype::encoded_len() const { return body_len(*this); }
void Dtype::encode(std::vector<uint8_t>& out) const { encode_to(*this, out); }
void Dtype::encode_length_delimited(std::vector<uint8_t>& out) const { encode_length_delimited_to(*this, out); }
DecodeResult<Dtype> Dtype::decode(std::span<const uint8_t> data) { return decode_from<Dtype>(data); }

std::size_t BlockTableHeader::encoded_len() const { return body_len(*this); }
void BlockTableHeader::encode(std::vector<uint8_t>& out) const { encode_to(*this, out); }
void BlockTableHeader::encode_length_delimited(std::vector<uint8_t>& out) const {
    encode_length_delimited_to(*this, out);
}
DecodeResult<BlockTableHeader> BlockTableHeader::decode(std::span<const uint8_t> data) {
    return decode_from<BlockTableHeader>(data);
}

}  // namespace vek::archive::schema
