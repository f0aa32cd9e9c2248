// Errors of the core: one move-only handle to a heap record, returned through std::expected.
//
// Ordinary bad input never throws: every fallible function returns Result<T> (or Status) and
// the message is formatted only on the failure path, in a cold out-of-line builder.  Broken
// invariants (and the few stops the design keeps, such as integer division by zero in a
// read) throw vek::Panic, which the Python boundary turns into its own exception.  Memory the
// platform refuses throws std::bad_alloc: an AllocFailure where the allocating code knows the
// size, which the Python boundary turns into a MemoryError that names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace vek {

#define VEK_COLD [[gnu::cold, gnu::noinline]]

enum class ErrorKind : uint8_t {
    InvalidIndex = 0,
    InvalidBufferSize = 1,
    TooManyDimensions = 2,
    InvalidShapeOperation = 3,
    UnsupportedDtype = 4,
    InvalidArgument = 5,
    Io = 6,
    InvalidArchive = 7,
    CodecError = 8,
    // Not input faults: a read stopped because the thread's stack could not hold a deeper
    // chain, and a long call stopped because its caller's cancellation hook asked it to.
    StackExhausted = 9,
    Cancelled = 10,
};

std::string_view error_kind_name(ErrorKind kind);

class Error {
public:
    Error(ErrorKind kind, std::string message);
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;

    // The platform error's own text follows "IO error: ".
    static Error io(const std::error_code& ec);
    static Error io_errno(int errnum);
    static Error io_message(std::string_view platform_text);

    ErrorKind kind() const { return rec_->kind; }
    const std::string& message() const { return rec_->message; }

    // "Error { kind: InvalidIndex, message: \"...\" }"
    std::string debug() const;

private:
    struct Record {
        std::string message;
        ErrorKind kind;
    };
    std::unique_ptr<Record> rec_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> make_error(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error(kind, std::move(message)));
}

// Quotes a string as a debug form: double quotes, with \" \\ \n \r \t and \u{..} escapes.
std::string debug_quote(std::string_view s);

// A stop: a broken invariant, or one of the few conditions the design treats as fatal for the
// current call.  Unwinding releases pooled buffers on the way out.
class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// An allocation the platform refused: its size in bytes and, where the allocating code can
// tell, what it was for (a static phrase such as "the compressed blocks"; null otherwise).  A
// std::bad_alloc, so whoever handles any allocation failure handles this one.  Copying it
// cannot fail, and neither can making it.
class AllocFailure : public std::bad_alloc {
public:
    // For an allocator that does not tell how much it asked for (zstd's own memory).
    static constexpr std::size_t SIZE_UNKNOWN = SIZE_MAX;

    explicit AllocFailure(std::size_t bytes, const char* what_for = nullptr) noexcept;
    std::size_t bytes() const noexcept { return bytes_; }
    const char* what_for() const noexcept { return what_for_; }
    // "failed to allocate 1073741824 bytes for the compressed blocks"
    const char* what() const noexcept override { return text_; }

private:
    std::size_t bytes_;
    const char* what_for_;
    char text_[112];
};

[[noreturn]] VEK_COLD void alloc_failure(std::size_t bytes, const char* what_for = nullptr);

// Runs f; an AllocFailure escaping it is thrown again as one for `what_for`, of the same size.
template <class F>
decltype(auto) allocating_for(const char* what_for, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const AllocFailure& e) {
        alloc_failure(e.bytes(), what_for);
    }
}

// The same for f that allocates through a standard container too: its plain std::bad_alloc
// becomes an AllocFailure of `bytes_asked`, the size the caller asked for.
template <class F>
decltype(auto) allocating_for(const char* what_for, std::size_t bytes_asked, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const AllocFailure& e) {
        alloc_failure(e.bytes(), what_for);
    } catch (const std::bad_alloc&) {
        alloc_failure(bytes_asked, what_for);
    }
}

[[noreturn]] VEK_COLD void panic(std::string message);
[[noreturn]] VEK_COLD void panic_assert(const char* condition);  // "assertion failed: <cond>"

#define VEK_ASSERT(cond)                                  \
    do {                                                  \
        if (!(cond)) [[unlikely]]                         \
            ::vek::panic_assert(#cond);                   \
    } while (0)

namespace detail {
template <class T, class E>
T take(std::expected<T, E>&& r) { return std::move(*r); }
template <class E>
void take(std::expected<void, E>&&) {}
}  // namespace detail

// Unwraps a Result inside a function that itself returns a Result (or Status), returning the
// error early.  Also takes an expected whose error type converts to Error.  GCC 12's std::expected has no and_then, hence the statement expression.
#define VEK_TRY(...)                                                            \
    ({                                                                          \
        auto vek_try_r_ = (__VA_ARGS__);                                        \
        if (!vek_try_r_.has_value()) [[unlikely]]                               \
            return std::unexpected<::vek::Error>(std::move(vek_try_r_).error()); \
        ::vek::detail::take(std::move(vek_try_r_));                             \
    })

}  // namespace vek

template <>
struct fmt::formatter<vek::Error> : fmt::formatter<std::string_view> {
    auto format(const vek::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};

template <>
struct fmt::formatter<vek::ErrorKind> : fmt::formatter<std::string_view> {
    auto format(vek::ErrorKind k, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vek::error_kind_name(k), ctx);
    }
};
