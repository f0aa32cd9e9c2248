/*
 * Implements Error construction and its debug text, the error-kind names, string quoting, the text
 * of allocation failures, panics, and the shared builders for dimension, index, shape-overflow and
 * alignment failures. An Error keeps its kind and message in one heap Record. The builders that
 * return an Error serve Result paths, while panic, panic_assert, alloc_failure and assert_dim_fail
 * throw exceptions instead of returning.
 */
#include "error.hpp"

#include <cstdio>
#include <cstring>

#include <fmt/ranges.h>

#include "alignment.hpp"
#include "dimension.hpp"

namespace vek {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidIndex: return "InvalidIndex";
        case ErrorKind::InvalidBufferSize: return "InvalidBufferSize";
        case ErrorKind::TooManyDimensions: return "TooManyDimensions";
        case ErrorKind::InvalidShapeOperation: return "InvalidShapeOperation";
        case ErrorKind::UnsupportedDtype: return "UnsupportedDtype";
        case ErrorKind::InvalidArgument: return "InvalidArgument";
        case ErrorKind::Io: return "Io";
        case ErrorKind::InvalidArchive: return "InvalidArchive";
        case ErrorKind::CodecError: return "CodecError";
        case ErrorKind::StackExhausted: return "StackExhausted";
        case ErrorKind::Cancelled: return "Cancelled";
    }
    // Reached only for a value outside the listed enumerators.
    return "Unknown";
}

Error::Error(ErrorKind kind, std::string message)
    : rec_(std::make_unique<Record>(Record{std::move(message), kind})) {}

Error Error::io(const std::error_code& ec) { return io_message(ec.message()); }

// generic_category maps errno values, so the text is the platform's message for that errno,
// prefixed with "IO error: ".
Error Error::io_errno(int errnum) { return io(std::error_code(errnum, std::generic_category())); }

Error Error::io_message(std::string_view platform_text) {
    return Error(ErrorKind::Io, fmt::format("IO error: {}", platform_text));
}

std::string debug_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    // Reading bytes as unsigned char keeps the < 0x20 test right and lets bytes from 0x80 up pass
    // through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

std::string Error::debug() const {
    return fmt::format("Error {{ kind: {}, message: {} }}", error_kind_name(kind()), debug_quote(message()));
}

// The text is built at construction into the fixed buffer text_. snprintf cuts off any overflow
// instead of allocating, which keeps the constructor noexcept.
AllocFailure::AllocFailure(std::size_t bytes, const char* what_for) noexcept : bytes_(bytes), what_for_(what_for) {
    // SIZE_UNKNOWN leaves out the byte count, and a null what_for prints as "?".
    if (bytes == SIZE_UNKNOWN)
        std::snprintf(text_, sizeof text_, "failed to allocate memory for %s", what_for != nullptr ? what_for : "?");
    else if (what_for != nullptr)
        std::snprintf(text_, sizeof text_, "failed to allocate %zu bytes for %s", bytes, what_for);
    else
        std::snprintf(text_, sizeof text_, "failed to allocate %zu bytes", bytes);
}

void alloc_failure(std::size_t bytes, const char* what_for) { throw AllocFailure(bytes, what_for); }

void panic(std::string message) { throw Panic(std::move(message)); }

void panic_assert(const char* condition) { throw Panic(fmt::format("assertion failed: {}", condition)); }

namespace util::arrayvec {
void extend_panic() { panic("ArrayVec: capacity exceeded in extend/from_iter"); }
}  // namespace util::arrayvec

Error check_dim_fail(std::size_t count) {
    return Error(ErrorKind::TooManyDimensions, fmt::format("Too many dimensions: {} (max={})", count, NDIM_MAX));
}

// Same text as check_dim_fail, but it panics instead of returning an Error.
void assert_dim_fail(std::size_t count) { panic(fmt::format("Too many dimensions: {} (max={})", count, NDIM_MAX)); }

void assert_dim_fail(std::size_t count, std::size_t expected_rank) {
    panic(fmt::format("ndim {} does not match expected {} for this dimension type", count, expected_rank));
}

Error get_range_fail_ndim(std::size_t ndim_of_shape, std::size_t number_of_ranges) {
    // The ranges count is printed first, so the arguments appear in the reverse of their parameter
    // order.
    return Error(ErrorKind::InvalidIndex, fmt::format("Index has different number of dimensions {} than shape {}",
                                                      number_of_ranges, ndim_of_shape));
}

Error check_range_fail(std::size_t dim_index, Range range, uint64_t dim_length) {
    return Error(ErrorKind::InvalidIndex, fmt::format("Index range {} out of bounds for shape dimension {} with size {}",
                                                      range, dim_index, dim_length));
}

Error shape_overflow_fail(std::span<const uint64_t> shape, std::size_t itemsize) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("shape has overflowed u64 product with itemsize {}: [{}]", itemsize, fmt::join(shape, ", ")));
}

Error alignment_fail(uint64_t value) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("invalid alignment {}: must be a non-zero power of two, and less than or equal to 32768", value));
}

}  // namespace vek
