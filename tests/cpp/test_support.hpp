// Helpers shared by the C++ tests.
#pragma once

#include <cstdint>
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

}  // namespace vek::testing_support

// Expects exactly n buffers of ctx's pool on loan where loans are counted (Debug builds).
#if VEK_COUNT_LOANS
#define EXPECT_LOANS(ctx, n) EXPECT_EQ((ctx).pool.loans(), (n))
#else
#define EXPECT_LOANS(ctx, n) ((void)(ctx))
#endif
