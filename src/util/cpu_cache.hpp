// Data cache sizes of the processor, read once per process from the sysfs description of the
// first CPU.  Nothing here reports an error: whatever cannot be read keeps its default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// Sizes in bytes.  After detection l1 <= l2 <= l3.
struct CacheSizes {
    uint64_t l1 = 32768;    // level-1 data (or unified) cache
    uint64_t l2 = 262144;   // level-2 cache
    uint64_t l3 = 1048576;  // level-3 cache
    friend bool operator==(const CacheSizes&, const CacheSizes&) = default;
};

inline constexpr const char* SYSFS_CACHE_DIR = "/sys/devices/system/cpu/cpu0/cache";

// The sizes of the process, detected from SYSFS_CACHE_DIR on the first call (thread-safe).
const CacheSizes& cache_sizes();

// Defaults, overwritten by what `cache_dir` (laid out like SYSFS_CACHE_DIR) says, then made
// monotonic: l2 = max(l1, l2), l3 = max(l2, l3).
CacheSizes detect_cache_sizes(const std::filesystem::path& cache_dir);
inline CacheSizes detect_cache_sizes() { return detect_cache_sizes(SYSFS_CACHE_DIR); }

namespace util::cpu_cache::sysfs {

// Overwrites the fields that the "index*" entries of `cache_dir` give valid values for.
void fill(CacheSizes& sizes, const std::filesystem::path& cache_dir);

// The file's text without leading and trailing white space; nothing when it cannot be opened
// or read, is not a regular file, is longer than MAX_TEXT bytes or is not valid UTF-8.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);
// A sysfs attribute is never longer than a page.
inline constexpr std::size_t MAX_TEXT = 65536;

// "<digits>" in bytes or "<digits>K|M|G" (either case), digits with an optional leading '+'.
std::optional<uint64_t> parse_size(std::string_view text);
// Decimal with an optional leading '+', at most 255.
std::optional<uint8_t> parse_level(std::string_view text);

}  // namespace util::cpu_cache::sysfs

}  // namespace vek
