// Cast loops: f32, f64 and complex sources, and f16 to bool.
#include "ops/cast/cast_loop.hpp"

VEK_CAST_PAIRS_FLOAT(VEK_CAST_INSTANTIATE_STAGE)
