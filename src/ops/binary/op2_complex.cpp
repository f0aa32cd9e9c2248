// Add, Sub, Mul and Div over Complex<f32> and Complex<f64>, in the parts' own precision.
#include "ops/binary/op2_loops.hpp"

namespace vek {

VEK_OP2_INSTANTIATE(AddKind, Complex<f32>, Complex<f32>)
VEK_OP2_INSTANTIATE(SubKind, Complex<f32>, Complex<f32>)
VEK_OP2_INSTANTIATE(MulKind, Complex<f32>, Complex<f32>)
VEK_OP2_INSTANTIATE(DivKind, Complex<f32>, Complex<f32>)
VEK_OP2_INSTANTIATE(AddKind, Complex<f64>, Complex<f64>)
VEK_OP2_INSTANTIATE(SubKind, Complex<f64>, Complex<f64>)
VEK_OP2_INSTANTIATE(MulKind, Complex<f64>, Complex<f64>)
VEK_OP2_INSTANTIATE(DivKind, Complex<f64>, Complex<f64>)

}  // namespace vek
