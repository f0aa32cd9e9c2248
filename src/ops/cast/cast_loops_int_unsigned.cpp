// Cast loops: Integer and bool conversions, unsigned and bool sources (bool to f16 included).
#include "ops/cast/cast_loop.hpp"

VEK_CAST_PAIRS_INT_UNSIGNED(VEK_CAST_INSTANTIATE_STAGE)
