// Cast loops: Integer, f32 and f64 sources to f16.
#include "ops/cast/cast_loop.hpp"

VEK_CAST_PAIRS_F16_TARGET(VEK_CAST_INSTANTIATE_STAGE)
