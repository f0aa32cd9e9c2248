#include "util/read_shape.hpp"

#include <algorithm>
#include <limits>

#include "dimension.hpp"
#include "error.hpp"
#include "util/saturating.hpp"

namespace vek::util {

namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// Product of every dim but `skip`, saturating: recomputed rather than derived as P / cur[d],
// which would be wrong once P has saturated.
uint64_t product_except(std::span<const uint64_t> cur, std::size_t skip) {
    uint64_t p = 1;
    for (std::size_t i = 0; i < cur.size(); ++i)
        if (i != skip) p = sat_mul(p, cur[i]);
    return p;
}

}  // namespace

void scale_read_shape(std::span<uint64_t> cur, std::span<const uint64_t> region, std::span<const uint64_t> shape,
                      uint64_t min, uint64_t max, std::span<const uint16_t> weights, std::span<const uint8_t> order) {
    const std::size_t n = cur.size();
    VEK_ASSERT(region.size() == n && shape.size() == n && weights.size() == n);
    VEK_ASSERT(order.size() <= NDIM_MAX);
    for (uint8_t d : order) VEK_ASSERT(d < n);

    for (uint8_t d : order) cur[d] = cur[d] == 0 ? 1 : std::min(cur[d], std::max<uint64_t>(region[d], 1));
    if (order.empty()) return;

    uint64_t p = product_except(cur, n);  // n is no dim: the whole product

    // Shrink, lowest weight first, while the region holds more than `max` elements.
    for (uint8_t d : order) {
        if (p <= max) break;
        const uint64_t others = std::max<uint64_t>(product_except(cur, d), 1);
        cur[d] = others > max ? 1 : std::min(max / others, cur[d]);
        p = sat_mul(product_except(cur, d), cur[d]);
    }

    // Grow, highest weight first, by whole multiples of the current length.
    const uint64_t twice_max = max > U64_MAX / 2 ? U64_MAX : 2 * max;
    for (std::size_t i = order.size(); i-- > 0;) {
        const uint8_t d = order[i];
        const uint64_t s = std::max<uint64_t>(region[d], 1);
        const uint64_t limit = weights[d] == 0 ? min : twice_max;
        const uint64_t v = cur[d];  // >= 1 after the clamp
        const uint64_t fit = s / v + (s % v != 0);
        const uint64_t f = std::max<uint64_t>(1, std::min(fit, limit / std::max<uint64_t>(p, 1)));
        cur[d] = std::min(s, sat_mul(f, v));
        p = sat_mul(product_except(cur, d), cur[d]);
    }

    // A read that spans the whole request along d may as well span the whole array.
    for (uint8_t d : order)
        if (cur[d] == region[d]) cur[d] = std::max<uint64_t>(shape[d], 1);
}

}  // namespace vek::util
