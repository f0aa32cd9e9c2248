// Codec settings of one compaction: the zstd level and the filter chain run before it.
// Plain values: copied into ArrayParams and into every spec built from them.
#pragma once

#include <cstdint>
#include <span>

#include "error.hpp"
#include "util/arrayvec.hpp"

namespace vek {

enum class Filter : uint8_t {
    ByteShuffle = 0,
    BitShuffle = 1,
};

inline constexpr std::size_t FILTERS_MAX = 4;
using Filters = ArrayVec<Filter, FILTERS_MAX>;

VEK_COLD Error level_out_of_range_fail(int32_t level);
VEK_COLD Error too_many_filters_fail();

struct EncoderParams {
    int8_t level = 3;
    Filters filters{Filter::ByteShuffle};

    // Refusals leave the record as it was.
    Status set_level(int32_t new_level) {
        if (new_level < INT8_MIN || new_level > INT8_MAX) [[unlikely]]
            return std::unexpected(level_out_of_range_fail(new_level));
        level = static_cast<int8_t>(new_level);
        return {};
    }

    Status set_filters(std::span<const Filter> list) {
        if (list.size() > FILTERS_MAX) [[unlikely]]
            return std::unexpected(too_many_filters_fail());
        filters = Filters{};  // fresh list: the bytes past the count stay 0
        filters.extend(list);
        return {};
    }

    friend bool operator==(const EncoderParams&, const EncoderParams&) = default;
};

}  // namespace vek
