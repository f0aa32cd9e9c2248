// Scaling of a read-region shape toward a budget of elements: shrink the low-weight (outer)
// dims first while the region is too large, then grow the high-weight (inner) dims first by
// whole multiples while it is too small, never beyond the requested extents.
#pragma once

#include <cstdint>
#include <span>

namespace vek::util {

// `cur`, `region`, `shape` and `weights` have one entry per dim; `order` (at most 8 dim indices)
// lists the dims to scale, by ascending weight.  `cur` is changed in place; dims missing from
// `order` keep their start length.  Products saturate at 2^64 - 1 rather than wrap, so a
// region whose element count does not fit in 64 bits is still shrunk.
void scale_read_shape(std::span<uint64_t> cur, std::span<const uint64_t> region, std::span<const uint64_t> shape,
                      uint64_t min, uint64_t max, std::span<const uint16_t> weights, std::span<const uint8_t> order);

}  // namespace vek::util
