// Add, Sub and Mul over the eight integer types (wrapping) and f32, f64 (one IEEE operation).
#include "ops/binary/op2_loops.hpp"

namespace vek {

#define VEK_OP2_INT_FLOAT(X, Kind)                                                                       \
    X(Kind, int8_t, int8_t) X(Kind, int16_t, int16_t) X(Kind, int32_t, int32_t) X(Kind, int64_t, int64_t) \
    X(Kind, uint8_t, uint8_t) X(Kind, uint16_t, uint16_t) X(Kind, uint32_t, uint32_t)                    \
    X(Kind, uint64_t, uint64_t) X(Kind, f32, f32) X(Kind, f64, f64)

VEK_OP2_INT_FLOAT(VEK_OP2_INSTANTIATE, AddKind)
VEK_OP2_INT_FLOAT(VEK_OP2_INSTANTIATE, SubKind)
VEK_OP2_INT_FLOAT(VEK_OP2_INSTANTIATE, MulKind)

}  // namespace vek
