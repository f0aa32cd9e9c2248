// Helpers shared by the C++ tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codec/read_context.hpp"
#include "error.hpp"

namespace vek::testing_support {

// The text of the Panic that f throws, or "<no panic>".
template <class F>
std::string panic_text(F&& f) {
    try {
        f();
    } catch (const Panic& p) {
        return p.message();
    }
    return "<no panic>";
}

// Buffers of ctx's pool on loan; loans are counted only in Debug builds, 0 otherwise.
inline std::size_t loans(const ReadContext& ctx) {
#if VEK_COUNT_LOANS
    return ctx.pool.loans();
#else
    (void)ctx;
    return 0;
#endif
}

// A cancellation hook that lets `allowed` polls pass and refuses every one after them.
class CancelAfter final : public CancelHook {
public:
    explicit CancelAfter(std::size_t allowed) : allowed_(allowed) {}
    Status poll() override {
        if (++polls_ <= allowed_) return {};
        return std::unexpected(Error(ErrorKind::Cancelled, "cancelled"));
    }
    std::size_t polls() const { return polls_; }

private:
    std::size_t allowed_;
    std::size_t polls_ = 0;
};

// Bytes from lower-case hex digits; anything else (blanks, separators) is skipped.
inline std::vector<uint8_t> hex(std::string_view s) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// Large test data: byte i of a stream is noise_bytes()[i % NOISE_LEN], random bytes whose period
// is no multiple of a page or a block, so bytes that land a page or a block off show.  Filled and
// compared a run at a time, fast even in an unoptimised test build.
inline constexpr std::size_t NOISE_LEN = 1'000'003;
inline std::span<const std::byte> noise_bytes() {
    static const std::vector<std::byte> bytes = [] {
        std::mt19937 rng(9);
        std::vector<std::byte> v(NOISE_LEN);
        for (std::byte& b : v) b = std::byte(static_cast<uint8_t>(rng()));
        return v;
    }();
    return bytes;
}
// Calls f(offset into span, offset into the noise, run length) over bytes first.. of the stream.
template <class F>
void noise_runs(std::size_t len, std::size_t first, F&& f) {
    for (std::size_t k = 0; k < len;) {
        const std::size_t at = (first + k) % NOISE_LEN, n = std::min(len - k, NOISE_LEN - at);
        if (!f(k, at, n)) return;
        k += n;
    }
}
// Writes bytes first.. of the stream into dst.
inline void fill_noise(std::span<std::byte> dst, std::size_t first = 0) {
    noise_runs(dst.size(), first, [&](std::size_t k, std::size_t at, std::size_t n) {
        std::memcpy(dst.data() + k, noise_bytes().data() + at, n);
        return true;
    });
}
// Whether src holds bytes first.. of the stream.
inline bool holds_noise(std::span<const std::byte> src, std::size_t first = 0) {
    bool same = true;
    noise_runs(src.size(), first, [&](std::size_t k, std::size_t at, std::size_t n) {
        return same = std::memcmp(src.data() + k, noise_bytes().data() + at, n) == 0;
    });
    return same;
}

// The mapping of this process that holds address p, as /proc/self/smaps describes it; nullopt
// when none does (or the file cannot be read).
struct Mapping {
    uintptr_t begin = 0, end = 0;
    std::string vm_flags;  // two-letter flags separated by blanks, e.g. "rd wr mr mw me ac hg"
    bool has_flag(std::string_view f) const {
        return (" " + vm_flags + " ").find(" " + std::string(f) + " ") != std::string::npos;
    }
};
inline std::optional<Mapping> mapping_of(const void* p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    Mapping m;
    while (std::getline(smaps, line)) {
        uintptr_t b, e;
        char dash;
        std::istringstream head(line);
        if ((head >> std::hex >> b >> dash >> e) && dash == '-') {
            inside = b <= a && a < e;
            m = Mapping{b, e, {}};
        } else if (inside && line.starts_with("VmFlags:")) {
            m.vm_flags = line.substr(8);
            while (!m.vm_flags.empty() && m.vm_flags.front() == ' ') m.vm_flags.erase(0, 1);
            while (!m.vm_flags.empty() && m.vm_flags.back() == ' ') m.vm_flags.pop_back();
            return m;
        }
    }
    return std::nullopt;
}

}  // namespace vek::testing_support

// Expects exactly n buffers of ctx's pool on loan where loans are counted (Debug builds).
#if VEK_COUNT_LOANS
#define EXPECT_LOANS(ctx, n) EXPECT_EQ((ctx).pool.loans(), (n))
#else
#define EXPECT_LOANS(ctx, n) ((void)(ctx))
#endif
