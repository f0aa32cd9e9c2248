// Cast loops: Integer and bool sources to f32, f64 and the complex types.
#include "ops/cast/cast_loop.hpp"

VEK_CAST_PAIRS_INT_FLOAT(VEK_CAST_INSTANTIATE_STAGE)
