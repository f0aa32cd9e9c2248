// ApproxEq over f16, f32, f64, Complex<f32> and Complex<f64>.
#include "ops/compare/cmp_loops.hpp"

namespace vek {

VEK_CMP_APPROX_TYPES(VEK_OP2_INSTANTIATE)

}  // namespace vek
