// Cast loops: f16 sources.
#include "ops/cast/cast_loop.hpp"

VEK_CAST_PAIRS_F16_SOURCE(VEK_CAST_INSTANTIATE_STAGE)
