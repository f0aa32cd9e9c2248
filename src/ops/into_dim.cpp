/*
 * Formats the InvalidShapeOperation error that IntoDim::make returns when a view's rank differs
 * from the requested fixed rank.
 */
#include "ops/into_dim.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vek {

Error into_dim_fail(std::span<const uint64_t> shape, std::size_t ndim) {
    return Error(ErrorKind::InvalidShapeOperation,
                 fmt::format("Cannot convert array with shape [{}] to dimension with ndim={}",
                             fmt::join(shape, ", "), ndim));
}

}  // namespace vek
