// Cast loops: Integer and bool conversions, signed sources.
#include "ops/cast/cast_loop.hpp"

VEK_CAST_PAIRS_INT_SIGNED(VEK_CAST_INSTANTIATE_STAGE)
