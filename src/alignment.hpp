// Byte alignment of a dtype or a pooled buffer: a power of two from 1 to 32768.
#pragma once

#include <bit>
#include <cstdint>

#include <fmt/format.h>

#include "error.hpp"

namespace vek {

VEK_COLD Error alignment_fail(uint64_t value);

class Alignment {
public:
    constexpr Alignment() = default;
    static Result<Alignment> from(uint64_t value) {
        if (value == 0 || !std::has_single_bit(value) || value > 32768) [[unlikely]]
            return std::unexpected(alignment_fail(value));
        return Alignment(static_cast<uint16_t>(value));
    }
    // For values that are powers of two by construction (static dtypes, max(a, 128)).
    static constexpr Alignment of(uint16_t value) { return Alignment(value); }

    constexpr uint16_t value() const { return v_; }
    constexpr operator uint16_t() const { return v_; }
    friend constexpr bool operator==(Alignment, Alignment) = default;
    friend constexpr auto operator<=>(Alignment, Alignment) = default;

private:
    constexpr explicit Alignment(uint16_t v) : v_(v) {}
    uint16_t v_ = 1;
};

}  // namespace vek

template <>
struct fmt::formatter<vek::Alignment> : fmt::formatter<uint16_t> {
    auto format(vek::Alignment a, fmt::format_context& ctx) const {
        return fmt::formatter<uint16_t>::format(a.value(), ctx);
    }
};
