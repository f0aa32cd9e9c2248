/*
 * Implements the out-of-line parts of the proto3 wire layer: writing varints, the DecodeError
 * record and its text, the Reader cursor's primitive reads, and the typed field mergers that
 * schema decoders call once per field. Every Reader method moves the single pointer pos_ toward
 * end_ and fails instead of stepping past end_; open_delimited and close_delimited bracket a
 * nested part by counts of remaining bytes. Each field merger first checks the wire type, then
 * reads through the Reader. A failure starts in decode_fail and gains one path entry per enclosing
 * field as in_field passes it outward.
 */
#include "archive/schema/wire.hpp"

#include <fmt/format.h>

namespace vek::archive::schema::wire {

// The fallback covers a WireType holding a number outside the six enumerators, as skip_field's
// last line can print.
std::string_view wire_type_name(WireType wt) {
    switch (wt) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "Unknown";
}

// Seven bits per byte, lowest group first, with the high bit set on every byte but the last; 300
// (0x12C) becomes 0xAC 0x02.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// ---- DecodeError ----

DecodeError::DecodeError(std::string description) : rec_(std::make_unique<Record>()) {
    // The error holds only a pointer to its record, so a moved-from DecodeError has a null record
    // and must not be read.
    rec_->description = std::move(description);
}

// Appends, so entries pushed by in_field as the failure travels outward end up innermost first;
// the views must outlive the error.
void DecodeError::push(std::string_view message, std::string_view field) { rec_->path.emplace_back(message, field); }

// For a path [("Dtype", "shape")] and description "invalid varint" this yields "failed to decode
// Protobuf message: Dtype.shape: invalid varint".
std::string DecodeError::message() const {
    std::string s = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : rec_->path) {
        s += message;
        s += '.';
        s += field;
        s += ": ";
    }
    s += rec_->description;
    return s;
}

DecodeError::operator Error() const { return Error::io_message(message()); }

std::unexpected<DecodeError> decode_fail(std::string description) {
    return std::unexpected<DecodeError>(DecodeError(std::move(description)));
}

// ---- Reader ----

DecodeStatus Reader::varint(uint64_t& out) {
    uint64_t value = 0;
    // Capping the scan at the bytes left keeps a truncated varint from reading past end_.
    const std::size_t n = remaining() < MAX_VARINT_LEN ? remaining() : MAX_VARINT_LEN;
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b = pos_[i];
        value |= uint64_t{b & 0x7fu} << (7 * i);
        if (b < 0x80) {
            // The tenth byte holds bit 63 only; anything more would not fit in 64 bits.
            if (i == MAX_VARINT_LEN - 1 && b > 1) [[unlikely]]
                break;
            // The cursor moves only on success; a failed varint leaves pos_ where it was.
            pos_ += i + 1;
            out = value;
            return {};
        }
    }
    // Reached when no byte below 0x80 appears within the scanned bytes, or when the tenth byte is
    // above 1; nine 0x80 bytes then 0x01 still decode, to 1 << 63.
    return decode_fail("invalid varint");
}

DecodeStatus Reader::key(uint32_t& field, WireType& wt) {
    uint64_t k = 0;
    VEK_DECODE_TRY(varint(k));
    // Keys above 32 bits are refused, so the tag k >> 3 fits in 29 bits.
    if (k > UINT32_MAX) [[unlikely]]
        return decode_fail(fmt::format("invalid key value: {}", k));
    const uint64_t w = k & 7;
    if (w > 5) [[unlikely]]
        return decode_fail(fmt::format("invalid wire type value: {}", w));
    const auto tag = static_cast<uint32_t>(k >> 3);
    // Key 0x12 gives field 2 with wire type 2 (LengthDelimited); keys 0x00 to 0x07 carry tag 0 and
    // are refused.
    if (tag == 0) [[unlikely]]
        return decode_fail("invalid tag value: 0");
    field = tag;
    wt = static_cast<WireType>(w);
    return {};
}

DecodeStatus Reader::advance(uint64_t n) {
    // Compared as uint64 before moving, so a huge length read from the input never forms a pointer
    // past end_.
    if (n > remaining()) [[unlikely]]
        return decode_fail("buffer underflow");
    pos_ += n;
    return {};
}

DecodeStatus Reader::skip_field(WireType wt, uint32_t field, uint32_t depth) {
    // Each nested group costs one level, so deeply nested unknown groups fail here instead of
    // exhausting the native stack.
    if (depth == 0) [[unlikely]]
        return decode_fail("recursion limit reached");
    uint64_t len = 0;
    switch (wt) {
        case WireType::Varint: VEK_DECODE_TRY(varint(len)); return {};
        case WireType::SixtyFourBit: return advance(8);
        case WireType::ThirtyTwoBit: return advance(4);
        case WireType::LengthDelimited: VEK_DECODE_TRY(varint(len)); return advance(len);
        // Skips fields until an EndGroup key, which must carry the same field number as the
        // StartGroup.
        case WireType::StartGroup:
            for (;;) {
                uint32_t inner = 0;
                WireType inner_wt{};
                VEK_DECODE_TRY(key(inner, inner_wt));
                if (inner_wt == WireType::EndGroup) {
                    if (inner != field) [[unlikely]]
                        return decode_fail("unexpected end group tag");
                    return {};
                }
                VEK_DECODE_TRY(skip_field(inner_wt, inner, depth - 1));
            }
        // An EndGroup met outside any group.
        case WireType::EndGroup: return decode_fail("unexpected end group tag");
    }
    return decode_fail(fmt::format("invalid wire type value: {}", static_cast<unsigned>(wt)));
}

DecodeStatus Reader::open_delimited(std::size_t& limit) {
    uint64_t len = 0;
    VEK_DECODE_TRY(varint(len));
    if (len > remaining()) [[unlikely]]
        return decode_fail("buffer underflow");
    // The cursor is not moved; with 20 bytes left after the prefix and a length of 5, limit is 15
    // and the part's fields are read while more than 15 bytes remain.
    limit = remaining() - static_cast<std::size_t>(len);
    return {};
}

DecodeStatus Reader::close_delimited(std::size_t limit) const {
    // Fewer than limit bytes left means the last field of the part ran past its end.
    if (remaining() != limit) [[unlikely]]
        return decode_fail("delimited length exceeded");
    return {};
}

DecodeStatus Reader::bytes(std::span<const uint8_t>& out) {
    uint64_t len = 0;
    VEK_DECODE_TRY(varint(len));
    if (len > remaining()) [[unlikely]]
        return decode_fail("buffer underflow");
    // The span points into the input buffer and stays valid only as long as that buffer does.
    out = std::span<const uint8_t>(pos_, static_cast<std::size_t>(len));
    pos_ += len;
    return {};
}

// ---- fields ----

DecodeStatus check_wire_type(WireType expected, WireType actual) {
    if (expected != actual) [[unlikely]]
        return decode_fail(
            fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
    return {};
}

DecodeStatus merge_uint64(Reader& r, WireType wt, uint64_t& value) {
    VEK_DECODE_TRY(check_wire_type(WireType::Varint, wt));
    return r.varint(value);
}

DecodeStatus merge_uint32(Reader& r, WireType wt, uint32_t& value) {
    uint64_t v = 0;
    VEK_DECODE_TRY(merge_uint64(r, wt, v));
    // Keeps the low 32 bits, so larger numbers wrap rather than fail.
    value = static_cast<uint32_t>(v);
    return {};
}

DecodeStatus merge_int32(Reader& r, WireType wt, int32_t& value) {
    uint32_t v = 0;
    VEK_DECODE_TRY(merge_uint32(r, wt, v));
    // A negative int32 arrives as a ten-byte sign-extended varint; its low 32 bits restore it,
    // e.g. all-ones gives -1.
    value = static_cast<int32_t>(v);
    return {};
}

DecodeStatus merge_string(Reader& r, WireType wt, std::string& value) {
    VEK_DECODE_TRY(check_wire_type(WireType::LengthDelimited, wt));
    std::span<const uint8_t> b;
    VEK_DECODE_TRY(r.bytes(b));
    // The string is replaced only after the bytes pass the UTF-8 check; on failure it keeps its
    // old value.
    if (!is_utf8(b)) [[unlikely]]
        return decode_fail("invalid string value: data is not UTF-8 encoded");
    value.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
}

namespace {

template <class T>
DecodeStatus merge_repeated_varint(Reader& r, WireType wt, std::vector<T>& values) {
    uint64_t v = 0;
    if (wt == WireType::LengthDelimited) {
        std::size_t limit = 0;
        VEK_DECODE_TRY(r.open_delimited(limit));
        // A varint straddling the limit is read against the end of the input and then caught by
        // close_delimited; an empty packed run appends nothing.
        while (r.remaining() > limit) {
            VEK_DECODE_TRY(r.varint(v));
            values.push_back(static_cast<T>(v));
        }
        return r.close_delimited(limit);
    }
    VEK_DECODE_TRY(check_wire_type(WireType::Varint, wt));
    VEK_DECODE_TRY(r.varint(v));
    values.push_back(static_cast<T>(v));
    return {};
}

}  // namespace

DecodeStatus merge_repeated_uint64(Reader& r, WireType wt, std::vector<uint64_t>& values) {
    return merge_repeated_varint(r, wt, values);
}

DecodeStatus merge_repeated_uint32(Reader& r, WireType wt, std::vector<uint32_t>& values) {
    return merge_repeated_varint(r, wt, values);
}

bool is_utf8(std::span<const uint8_t> s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
        // Lead bytes 0xC0 and 0xC1 (always overlong), lone continuation bytes and 0xF5 to 0xFF all
        // fall to the final else.
        if (b >= 0xc2 && b <= 0xdf) {
            len = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            len = 3;
            if (b == 0xe0) lo = 0xa0;       // overlong
            else if (b == 0xed) hi = 0x9f;  // surrogates
        } else if (b >= 0xf0 && b <= 0xf4) {
            len = 4;
            if (b == 0xf0) lo = 0x90;       // overlong
            else if (b == 0xf4) hi = 0x8f;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        // Only the second byte has a narrowed range; ED A0 80 (a surrogate) fails here because
        // 0xA0 exceeds 0x9F.
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xc0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace vek::archive::schema::wire
