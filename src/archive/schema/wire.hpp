// proto3 wire format: varints, keys, length-delimited fields and the skipping of unknown fields.
//
// Decoding works on one cursor over the whole input.  A nested message or packed field only sets
// a limit on that cursor: its fields are read against the end of the input, and a field that
// runs past the limit is caught when the nested part closes ("delimited length exceeded").  So
// no read ever goes past the end of the input, whatever the length prefixes say.
//
// Depth: every nested message and every nested group costs one level of a budget that starts at
// RECURSION_LIMIT for the message being decoded.  A nested message, or an unknown field, met with
// no budget left fails with "recursion limit reached"; this bounds the native recursion too.
//
// Memory: nothing is reserved from a count or length read from the input; containers grow by the
// elements actually decoded, each of which took at least one input byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace vek::archive::schema::wire {

enum class WireType : uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType wt);

inline constexpr uint32_t RECURSION_LIMIT = 100;
inline constexpr std::size_t MAX_VARINT_LEN = 10;

// ---- encoding ----

constexpr std::size_t varint_len(uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

constexpr std::size_t key_len(uint32_t field) { return varint_len(uint64_t{field} << 3); }

void put_varint(std::vector<uint8_t>& out, uint64_t v);

inline void put_key(std::vector<uint8_t>& out, uint32_t field, WireType wt) {
    put_varint(out, (uint64_t{field} << 3) | static_cast<uint8_t>(wt));
}

// ---- decode errors ----

// The decoder's failure: a description plus the fields it occurred in, innermost first.  Its
// text is "failed to decode Protobuf message: " then "Message.field: " per enclosing field, then
// the description.  Converting it to an Error gives the Io error an archive reader reports.
class DecodeError {
public:
    explicit DecodeError(std::string description);
    DecodeError(DecodeError&&) noexcept = default;
    DecodeError& operator=(DecodeError&&) noexcept = default;

    // Message and field names are string literals of the schema.
    void push(std::string_view message, std::string_view field);

    const std::string& description() const { return rec_->description; }
    std::span<const std::pair<std::string_view, std::string_view>> path() const { return rec_->path; }
    std::string message() const;

    // Io: "IO error: failed to decode Protobuf message: ...".  Implicit so VEK_TRY can forward it.
    operator Error() const;  // NOLINT(google-explicit-constructor)

private:
    struct Record {
        std::string description;
        std::vector<std::pair<std::string_view, std::string_view>> path;
    };
    std::unique_ptr<Record> rec_;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;
using DecodeStatus = std::expected<void, DecodeError>;

VEK_COLD std::unexpected<DecodeError> decode_fail(std::string description);

// Adds (message, field) to a failure passing out of that field.
inline DecodeStatus in_field(DecodeStatus s, std::string_view message, std::string_view field) {
    if (!s.has_value()) [[unlikely]]
        s.error().push(message, field);
    return s;
}

#define VEK_DECODE_TRY(...)                                   \
    do {                                                      \
        auto vek_decode_s_ = (__VA_ARGS__);                   \
        if (!vek_decode_s_.has_value()) [[unlikely]]          \
            return std::unexpected(std::move(vek_decode_s_).error()); \
    } while (0)

// ---- decoding ----

class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : pos_(data.data()), end_(data.data() + data.size()) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
    bool has_remaining() const { return pos_ != end_; }

    // At most 10 bytes; the tenth may only carry bit 63.
    DecodeStatus varint(uint64_t& out);
    DecodeStatus key(uint32_t& field, WireType& wt);
    DecodeStatus skip_field(WireType wt, uint32_t field, uint32_t depth);

    // Reads a length prefix and returns, as a count of remaining bytes, where the delimited part
    // ends.  The part's fields are read while remaining() > limit.
    DecodeStatus open_delimited(std::size_t& limit);
    DecodeStatus close_delimited(std::size_t limit) const;

    // The payload of a length-delimited field (after its key).
    DecodeStatus bytes(std::span<const uint8_t>& out);

private:
    DecodeStatus advance(uint64_t n);

    const uint8_t* pos_;
    const uint8_t* end_;
};

DecodeStatus check_wire_type(WireType expected, WireType actual);

// Scalar fields: the last occurrence wins.  uint32 and enums keep the low 32 bits.
DecodeStatus merge_uint64(Reader& r, WireType wt, uint64_t& value);
DecodeStatus merge_uint32(Reader& r, WireType wt, uint32_t& value);
DecodeStatus merge_int32(Reader& r, WireType wt, int32_t& value);
// UTF-8 checked; replaces the value.
DecodeStatus merge_string(Reader& r, WireType wt, std::string& value);
// Packed (one length-delimited run) or unpacked (one varint); appends either way.
DecodeStatus merge_repeated_uint64(Reader& r, WireType wt, std::vector<uint64_t>& values);
DecodeStatus merge_repeated_uint32(Reader& r, WireType wt, std::vector<uint32_t>& values);

bool is_utf8(std::span<const uint8_t> s);

// A nested message: merges into msg, so a repeated occurrence extends the earlier one.
// merge_field(msg, reader, field, wire_type, depth) handles one field of M.
template <class M, class MergeField>
DecodeStatus merge_message(Reader& r, WireType wt, uint32_t depth, M& msg, MergeField&& merge_field) {
    VEK_DECODE_TRY(check_wire_type(WireType::LengthDelimited, wt));
    if (depth == 0) [[unlikely]]
        return decode_fail("recursion limit reached");
    std::size_t limit = 0;
    VEK_DECODE_TRY(r.open_delimited(limit));
    while (r.remaining() > limit) {
        uint32_t field = 0;
        WireType fwt{};
        VEK_DECODE_TRY(r.key(field, fwt));
        VEK_DECODE_TRY(merge_field(msg, r, field, fwt, depth - 1));
    }
    return r.close_delimited(limit);
}

// The top-level loop over a complete message.
template <class M, class MergeField>
DecodeResult<M> decode_message(std::span<const uint8_t> data, MergeField&& merge_field) {
    M msg{};
    Reader r(data);
    while (r.has_remaining()) {
        uint32_t field = 0;
        WireType wt{};
        VEK_DECODE_TRY(r.key(field, wt));
        VEK_DECODE_TRY(merge_field(msg, r, field, wt, RECURSION_LIMIT));
    }
    return msg;
}

}  // namespace vek::archive::schema::wire
