/*
 * Builds the cold InvalidArgument errors that EncoderParams returns when a level or filter list is
 * refused.
 */
#include "codec/params.hpp"

namespace vek {

Error level_out_of_range_fail(int32_t level) {
    // The level is reported as passed in, before any narrowing to int8_t.
    return Error(ErrorKind::InvalidArgument, fmt::format("compression level {} is out of the supported range", level));
}

Error too_many_filters_fail() {
    return Error(ErrorKind::InvalidArgument, fmt::format("At most {} filters are supported", FILTERS_MAX));
}

}  // namespace vek
