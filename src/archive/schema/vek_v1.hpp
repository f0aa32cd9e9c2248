// The messages of the archive schema vek.v1 (written out in vek/v1.proto beside this file): the
// file metadata, array header and block-table header at the head of every .vek archive.
//
// Plain structs, encoded and decoded as proto3 by wire.hpp.  Encoding writes fields in ascending
// number and omits zero scalars, empty lists and absent messages; a present message is written
// even when empty.  Decoding skips unknown fields of every wire type, accepts packed and unpacked
// repeated numbers alike, keeps the last of a repeated scalar, merges a repeated message and keeps
// every 32-bit enum number, known or not: which values are acceptable is the reader's business.
//
// A oneof whose members are all empty messages is held as an optional enumeration of the member
// (its numbers are the field numbers); whatever such an empty member carries is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "archive/schema/wire.hpp"

namespace vek::archive::schema {

using wire::DecodeError;
using wire::DecodeResult;

// Enumerations are open: any 32-bit number may be stored.
enum class ArchiveType : int32_t {
    Unspecified = 0,
    BlockTable = 1,
    ArrayV1 = 2,
};

// The value name ("ArrayV1"); empty for a number the enumeration does not define.
std::string_view archive_type_name(ArchiveType t);

// 0 unspecified, otherwise the ScalarKind number plus 1.
enum class DtypeScalarKind : int32_t {
    Unspecified = 0,
    I8 = 1,
    I16 = 2,
    I32 = 3,
    I64 = 4,
    U8 = 5,
    U16 = 6,
    U32 = 7,
    U64 = 8,
    F16 = 9,
    F32 = 10,
    F64 = 11,
    ComplexF32 = 12,
    ComplexF64 = 13,
    Bool = 14,
};

enum class DtypeEndianness : int32_t {
    Unspecified = 0,
    Little = 1,
    Big = 2,
};

struct FileMetadata {
    ArchiveType archive_type = ArchiveType::Unspecified;
    uint64_t lib_version_semver = 0;

    bool operator==(const FileMetadata&) const = default;

    std::size_t encoded_len() const;
    void encode(std::vector<uint8_t>& out) const;  // appends
    // Appends the varint of the encoded length, then the encoding.
    void encode_length_delimited(std::vector<uint8_t>& out) const;
    static DecodeResult<FileMetadata> decode(std::span<const uint8_t> data);
};

struct ArrayHeader {
    std::vector<uint64_t> shape;
    std::vector<uint64_t> block_shape;

    bool operator==(const ArrayHeader&) const = default;

    std::size_t encoded_len() const;
    void encode(std::vector<uint8_t>& out) const;
    void encode_length_delimited(std::vector<uint8_t>& out) const;
    static DecodeResult<ArrayHeader> decode(std::span<const uint8_t> data);
};

struct DtypeScalar {
    DtypeScalarKind kind = DtypeScalarKind::Unspecified;
    DtypeEndianness endianness = DtypeEndianness::Unspecified;

    bool operator==(const DtypeScalar&) const = default;
};

namespace dtype_struct {
struct Field;
}

struct DtypeStruct {
    std::vector<dtype_struct::Field> fields;

    bool operator==(const DtypeStruct& other) const;
};

namespace dtype {
using Kind = std::variant<DtypeScalar, DtypeStruct>;
}

struct Dtype {
    std::optional<dtype::Kind> kind;  // absent is told apart from both members
    std::vector<uint32_t> shape;
    uint32_t itemsize = 0;
    uint32_t alignment = 0;

    bool operator==(const Dtype&) const = default;

    std::size_t encoded_len() const;
    void encode(std::vector<uint8_t>& out) const;
    void encode_length_delimited(std::vector<uint8_t>& out) const;
    static DecodeResult<Dtype> decode(std::span<const uint8_t> data);
};

namespace dtype_struct {
struct Field {
    std::string name;  // valid UTF-8 when decoded
    uint32_t offset = 0;
    std::optional<Dtype> dtype;

    bool operator==(const Field&) const = default;
};
}  // namespace dtype_struct

inline bool DtypeStruct::operator==(const DtypeStruct& other) const { return fields == other.fields; }

namespace codec {
enum class Kind : uint8_t { Zstd = 1 };
}

struct Codec {
    std::optional<codec::Kind> kind;  // absent: no member, or only unknown fields

    bool operator==(const Codec&) const = default;
};

namespace filter {
enum class Kind : uint8_t { ByteShuffle = 1, BitShuffle = 2 };
}

// The archive's form of a filter, beside the codec's own Filter enumeration.
struct Filter {
    std::optional<filter::Kind> kind;

    bool operator==(const Filter&) const = default;
};

namespace block_table_header {
// Says that the section descriptor, the block table and the block data follow the header.
enum class BodyDescription : uint8_t { SectionDescriptor = 7 };
}  // namespace block_table_header

struct BlockTableHeader {
    std::optional<Dtype> dtype;
    uint64_t nitems = 0;
    uint64_t block_size = 0;
    std::optional<Codec> codec;
    std::vector<Filter> filters;  // in the order applied when encoding
    std::optional<block_table_header::BodyDescription> body_description;

    bool operator==(const BlockTableHeader&) const = default;

    std::size_t encoded_len() const;
    void encode(std::vector<uint8_t>& out) const;
    void encode_length_delimited(std::vector<uint8_t>& out) const;
    static DecodeResult<BlockTableHeader> decode(std::span<const uint8_t> data);
};

}  // namespace vek::archive::schema

// Prints the value name, or the number when the enumeration does not define it.
template <>
struct fmt::formatter<vek::archive::schema::ArchiveType> : fmt::formatter<std::string_view> {
    auto format(vek::archive::schema::ArchiveType t, fmt::format_context& ctx) const {
        std::string_view name = vek::archive::schema::archive_type_name(t);
        if (name.empty()) return fmt::format_to(ctx.out(), "{}", static_cast<int32_t>(t));
        return fmt::formatter<std::string_view>::format(name, ctx);
    }
};
