/*
 * Tests CPU cache-size detection: the text parsers parse_size and parse_level, read_trimmed's
 * bounded UTF-8 reading of attribute files, and detect_cache_sizes over fake trees of indexN
 * directories built in temporary directories. The tree cases fix the rules: level 1 counts only
 * for Data or Unified types, levels 2 and 3 take any type or none, and malformed entries are
 * skipped. Missing levels fall back to DEFAULTS, then each level is raised to at least the one
 * before it. cache_sizes() is checked to be computed once, shared across threads and equal to
 * detection on the real directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/cpu_cache.hpp"

using namespace vek;
namespace fs = std::filesystem;
namespace sysfs = util::cpu_cache::sysfs;

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;
// The fallback sizes: 32 KiB, 256 KiB and 1 MiB.
const CacheSizes DEFAULTS{32768, 262144, 1048576};

// A fresh directory under the test temp dir, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::path(testing::TempDir()) / "vek_cache_XXXXXX").string();
        // mkdtemp rewrites the template in place, hence the writable string buffer.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps cleanup from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& p, std::string_view text) {
    std::ofstream f(p, std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// One "indexN" directory; a missing optional leaves that file out.
struct Entry {
    std::string name;
    std::optional<std::string> size, level, type;
};

void make_entries(const fs::path& dir, const std::vector<Entry>& entries) {
    for (const auto& e : entries) {
        fs::path d = dir / e.name;
        fs::create_directory(d);
        if (e.size) write_file(d / "size", *e.size);
        if (e.level) write_file(d / "level", *e.level);
        if (e.type) write_file(d / "type", *e.type);
    }
}

// Doubled braces print literal braces around the three sizes.
std::string show(const CacheSizes& s) { return fmt::format("{{{}, {}, {}}}", s.l1, s.l2, s.l3); }

}  // namespace

TEST(CacheSizeText, Parse) {
    // K, M and G are 1024-based and case-insensitive. A leading + and leading zeros are allowed;
    // outer white space is trimmed. Overflow is checked after applying the unit:
    // 18014398509481983K = (2^54 - 1) * 1024 = 2^64 - 1024 fits, while 17179869184G = 2^34 * 2^30
    // = 2^64 does not.
    const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
        {"1M", MiB},
        {"1m", MiB},
        {"512", 512},
        {"+32K", 32 * KiB},
        {"48k", 48 * KiB},
        {"2G", 2048 * MiB},
        {"2g", 2048 * MiB},
        {"0", 0},
        {"0K", 0},
        {"007K", 7 * KiB},
        {" \t32K\n", 32 * KiB},
        {"18446744073709551615", UINT64_MAX},
        {"18014398509481983K", UINT64_MAX - 1023},
        {"18446744073709551616", std::nullopt},  // does not fit in 64 bits
        {"18014398509481984K", std::nullopt},    // 2^64 after the unit
        {"17179869184G", std::nullopt},
        {"99999999999999999999999999999999M", std::nullopt},
        {"32 K", std::nullopt},
        {"K", std::nullopt},
        {"+K", std::nullopt},
        {"-1K", std::nullopt},
        {"-0", std::nullopt},
        {"1.5M", std::nullopt},
        {"32KB", std::nullopt},
        {"32T", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
        {"3\xd9\xa3", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_EQ(sysfs::parse_size(text), expected);
    }
}

TEST(CacheLevelText, Parse) {
    // Levels must fit in a uint8_t, so 0..255 are accepted and 256 is refused.
    const std::pair<std::string_view, std::optional<uint8_t>> cases[] = {
        {"1", 1}, {"+2", 2}, {"02", 2}, {"255", 255}, {"0", 0},
        {"256", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"-1", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"2K", std::nullopt}, {"1 2", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_EQ(sysfs::parse_level(text), expected);
    }
}

TEST(CacheReadTrimmed, TextsAndFailures) {
    TempDir tmp;
    // Trimming removes ASCII and Unicode white space at both ends only. The first long case totals
    // exactly MAX_TEXT bytes and is accepted; the second is MAX_TEXT + 2 and is refused.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  32K \n", "32K"},
        {"", ""},
        {"\n\t \r\v\f", ""},
        {"Data\n", "Data"},
        {"\xe3\x80\x80 Unified\xc2\xa0\xe2\x80\xa9", "Unified"},  // Unicode white space at both ends
        {"in \xc2\xa0 side", "in \xc2\xa0 side"},
        {"32K\xff", std::nullopt},          // not UTF-8
        {"\xc0\xaf", std::nullopt},         // overlong
        {"\xed\xa0\x80", std::nullopt},     // surrogate
        {"\xe3\x80", std::nullopt},         // cut short
        {std::string(sysfs::MAX_TEXT - 3, ' ') + "1K\n", "1K"},
        {std::string(sysfs::MAX_TEXT, ' ') + "1K", std::nullopt},  // no attribute is that long
    };
    int i = 0;
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(i);
        fs::path p = tmp.path() / fmt::format("f{}", i++);
        write_file(p, content);
        EXPECT_EQ(sysfs::read_trimmed(p), expected);
    }
    EXPECT_EQ(sysfs::read_trimmed(tmp.path() / "missing"), std::nullopt);
    // A path that cannot be read as a file, missing or a directory, gives nullopt.
    EXPECT_EQ(sysfs::read_trimmed(tmp.path()), std::nullopt);  // a directory

    // Neither an endless device nor a FIFO without a writer may hang or exhaust memory.
    fs::create_symlink("/dev/zero", tmp.path() / "zero");
    EXPECT_EQ(sysfs::read_trimmed(tmp.path() / "zero"), std::nullopt);
    // Opening a FIFO for reading blocks until a writer appears.
    ASSERT_EQ(mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(sysfs::read_trimmed(tmp.path() / "fifo"), std::nullopt);
}

struct TreeCase {
    const char* what;
    std::vector<Entry> entries;
    CacheSizes expected;
};

TEST(CacheDetect, FixtureTrees) {
    // In the typical tree, the level-1 Instruction entry is ignored, and the trailing newlines of
    // index3 are trimmed before parsing.
    const TreeCase cases[] = {
        {"typical",
         {{"index0", "48K", "1", "Data"},
          {"index1", "32K", "1", "Instruction"},
          {"index2", "2048K", "2", "Unified"},
          {"index3", "32768K\n", "3\n", "Unified\n"}},
         {49152, 2097152, 33554432}},
        {"no entries", {}, DEFAULTS},
        {"unified level 1", {{"index0", "64K", "1", "Unified"}}, {64 * KiB, 262144, 1048576}},
        {"level-1 type is case-sensitive", {{"index0", "64K", "1", "data"}}, DEFAULTS},
        {"level 1 needs a type", {{"index0", "64K", "1", std::nullopt}}, DEFAULTS},
        {"levels 2 and 3 take any type, or none",
         {{"index2", "4M", "2", std::nullopt}, {"index3", "8M", "3", "Instruction"}},
         {32768, 4 * MiB, 8 * MiB}},
        {"large level 1 raises level 2", {{"index0", "512K", "1", "Data"}}, {524288, 524288, 1048576}},
        {"small level 2 is raised to level 1", {{"index2", "16K", "2", "Unified"}}, {32768, 32768, 1048576}},
        {"level 3 raised by level 2", {{"index2", "4M", "2", "Unified"}}, {32768, 4 * MiB, 4 * MiB}},
        {"zero is taken as it is", {{"index0", "0K", "1", "Data"}}, {0, 262144, 1048576}},
        {"levels written with + and 0", {{"index2", "1M", "+2", ""}, {"index3", "2M", "03", ""}}, {32768, MiB, 2 * MiB}},
        {"other levels are ignored",
         {{"index4", "1G", "4", "Unified"}, {"index0", "1G", "0", "Data"}, {"index5", "1G", "256", "Unified"}},
         DEFAULTS},
        {"unreadable or malformed files skip the entry",
         {{"index0", std::nullopt, "1", "Data"},
          {"index1", "64K", std::nullopt, "Data"},
          {"index2", "32KB", "2", "Unified"},
          {"index3", "8M", "three", "Unified"},
          {"index4", "8M\xff", "3", "Unified"},
          {"index5", "", "2", "Unified"}},
         DEFAULTS},
        {"only index entries count",
         {{"cache0", "1M", "2", "Unified"}, {"Index1", "1M", "2", "Unified"}, {"xindex2", "1M", "2", "Unified"},
          {std::string("index\xff"), "1M", "2", "Unified"}},
         DEFAULTS},
        {"index name needs nothing after it", {{"index", "1M", "2", "Unified"}}, {32768, MiB, MiB}},
        {"huge sizes", {{"index3", "18446744073709551615", "3", "Unified"}}, {32768, 262144, UINT64_MAX}},
        {"huge level 1 carries through", {{"index0", "16777215G", "1", "Data"}},
         {16777215ull << 30, 16777215ull << 30, 16777215ull << 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own directory, so no entries leak from one case to the next.
        TempDir tmp;
        make_entries(tmp.path(), c.entries);
        CacheSizes got = detect_cache_sizes(tmp.path());
        EXPECT_EQ(got, c.expected) << "got " << show(got);
    }
}

TEST(CacheDetect, OddDirectoryContents) {
    TempDir tmp;
    EXPECT_EQ(detect_cache_sizes(tmp.path() / "missing"), DEFAULTS);
    write_file(tmp.path() / "file", "x");
    // A path that is not a directory falls back to DEFAULTS like a missing one.
    EXPECT_EQ(detect_cache_sizes(tmp.path() / "file"), DEFAULTS);  // not a directory

    // An entry that is a file, attributes that are directories or endless devices.
    write_file(tmp.path() / "index0", "1M");
    fs::create_directories(tmp.path() / "index1" / "size");
    write_file(tmp.path() / "index1" / "level", "2");
    fs::create_directory(tmp.path() / "index2");
    fs::create_symlink("/dev/zero", tmp.path() / "index2" / "size");
    write_file(tmp.path() / "index2" / "level", "3");
    // A link to a good entry counts like the entry itself.
    make_entries(tmp.path() / "index1", {{"real", "4M", "2", "Unified"}});
    fs::create_directory_symlink(tmp.path() / "index1" / "real", tmp.path() / "index9");
    // index0 is a file, index1's size is a directory and index2's size is endless, so all three
    // are skipped. Only index9, linked to a 4M level-2 entry, counts, and level 3 is raised to
    // match it.
    EXPECT_EQ(detect_cache_sizes(tmp.path()), (CacheSizes{32768, 4 * MiB, 4 * MiB}));
}

TEST(CacheSizesOfProcess, DetectedOnceAndShared) {
    std::vector<const CacheSizes*> seen(8);
    std::vector<std::thread> threads;
    // Eight threads call cache_sizes() concurrently; all must get the same object.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &cache_sizes(); });
    for (auto& t : threads) t.join();
    for (const CacheSizes* p : seen) EXPECT_EQ(p, seen[0]);
    const CacheSizes& s = *seen[0];
    // The cached value matches a fresh detection and keeps l1 <= l2 <= l3.
    EXPECT_EQ(s, detect_cache_sizes(SYSFS_CACHE_DIR));
    EXPECT_LE(s.l1, s.l2);
    EXPECT_LE(s.l2, s.l3);
    // Without the system cache directory, detection falls back to DEFAULTS.
    if (!fs::exists(SYSFS_CACHE_DIR)) {
        EXPECT_EQ(s, DEFAULTS);
    }
}
