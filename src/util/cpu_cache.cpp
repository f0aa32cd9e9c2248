/*
 * Fills CacheSizes from a sysfs-style cache directory. fill lists the "index*" entries and reads
 * each one's size, level and type files through read_trimmed, which opens without blocking,
 * accepts only regular files up to MAX_TEXT bytes of valid UTF-8, and trims Unicode white space
 * from both ends. parse_size and parse_level turn that text into numbers, and each entry whose
 * size and level both parse overwrites one field. detect_cache_sizes then makes the three sizes
 * non-decreasing, and cache_sizes keeps the first result in a function-local static.
 */
#include "util/cpu_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

namespace util::cpu_cache::sysfs {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not well formed.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // cont checks the index against the size, so a sequence cut off at the end of the string gives
    // 0 instead of reading past it; byte(i) itself needs i < s.size(), which every caller ensures.
    auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char c1 = byte(i + 1);
        // E0 followed by 80..9F would encode a code point below U+0800 that two bytes already
        // cover.
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char c1 = byte(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// An empty string counts as valid.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// n must be the length utf8_seq_len returned for position i; any n other than 1, 2 or 3 is decoded
// as four bytes.
uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    auto b = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1: return b(0);
        // Example: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
        case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

// The Unicode White_Space property.
bool is_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trims white space from both ends of valid UTF-8.
std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t n = utf8_seq_len(s, b);
        if (n == 0 || !is_space(decode(s, b, n))) break;
        b += n;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Steps back over continuation bytes to the lead byte of the last sequence, never below b.
        // Example: "a" then E3 80 80 has e = 4, start goes to 1, n = 3, and the sequence decodes
        // to 0x3000, a space, so e becomes 1.
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t n = e - start;
        // A stray continuation byte makes the length differ from e - start, and the trim stops
        // there.
        if (utf8_seq_len(s, start) != n || !is_space(decode(s, start, n))) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::optional<uint64_t> parse_unsigned(std::string_view t, uint64_t max) {
    // One leading '+' is taken; "+" alone is then empty and fails, and '-' or any other sign fails
    // as a non-digit.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char ch : t) {
        if (ch < '0' || ch > '9') return std::nullopt;
        // Each step checks for overflow, so a number past UINT64_MAX fails instead of wrapping.
        if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(ch - '0'), &v))
            return std::nullopt;
    }
    if (v > max) return std::nullopt;
    return v;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
    // Non-blocking open: a FIFO planted in place of an attribute must not hang detection.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // Fd closes the descriptor on every return below.
    if (fd.get() < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        // The limit is checked before appending, so a file of MAX_TEXT + 1 bytes fails.
        if (text.size() + static_cast<std::size_t>(n) > MAX_TEXT) return std::nullopt;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    if (!valid_utf8(text)) return std::nullopt;
    return std::string(trim(text));
}

std::optional<uint64_t> parse_size(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    uint64_t unit;
    // Example: "32K" leaves number "32" with unit 1024, giving 32768. "K" alone leaves an empty
    // number, which fails, and "32 K" leaves "32 ", whose space fails as well.
    std::string_view number = text.substr(0, text.size() - 1);
    switch (text.back()) {
        case 'K': case 'k': unit = uint64_t{1} << 10; break;
        case 'M': case 'm': unit = uint64_t{1} << 20; break;
        case 'G': case 'g': unit = uint64_t{1} << 30; break;
        default:
            if (text.back() < '0' || text.back() > '9') return std::nullopt;
            unit = 1;
            number = text;
    }
    auto n = parse_unsigned(number, UINT64_MAX);
    uint64_t size;
    if (!n || __builtin_mul_overflow(*n, unit, &size)) return std::nullopt;
    return size;
}

std::optional<uint8_t> parse_level(std::string_view text) {
    // No trimming here; read_trimmed has already trimmed the text.
    auto v = parse_unsigned(text, 255);
    if (!v) return std::nullopt;
    return static_cast<uint8_t>(*v);
}

void fill(CacheSizes& sizes, const std::filesystem::path& cache_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A failed step ends the listing (the iterator cannot go on past it); what was read stands.
    for (fs::directory_iterator it(cache_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        const std::string name = entry.filename().native();
        if (!valid_utf8(name) || !name.starts_with("index")) continue;

        auto size_text = read_trimmed(entry / "size");
        if (!size_text) continue;
        auto size = parse_size(*size_text);
        if (!size) continue;

        auto level_text = read_trimmed(entry / "level");
        if (!level_text) continue;
        auto level = parse_level(*level_text);
        if (!level) continue;

        // A missing type file reads as empty, which rules out level 1 but not levels 2 and 3.
        std::string type = read_trimmed(entry / "type").value_or(std::string());
        // Entries of the same level overwrite each other in listing order, and a level-1 cache of
        // any type other than Data or Unified, such as an instruction cache, is skipped.
        switch (*level) {
            case 1:
                if (type == "Data" || type == "Unified") sizes.l1 = *size;
                break;
            case 2: sizes.l2 = *size; break;
            case 3: sizes.l3 = *size; break;
            default: break;
        }
    }
}

}  // namespace util::cpu_cache::sysfs

CacheSizes detect_cache_sizes(const std::filesystem::path& cache_dir) {
    CacheSizes s;
    util::cpu_cache::sysfs::fill(s, cache_dir);
    // l2 is raised first so that l3 is compared with the raised value. Example: with l1 read as
    // 512K and the defaults kept, l2 becomes 512K and l3 stays 1M.
    s.l2 = std::max(s.l1, s.l2);
    s.l3 = std::max(s.l2, s.l3);
    return s;
}

const CacheSizes& cache_sizes() {
    // A magic static: concurrent first callers wait for one detection, and a detection that
    // threw (out of memory) is retried by the next caller.
    static const CacheSizes sizes = detect_cache_sizes();
    return sizes;
}

}  // namespace vek
