// The 174 (source, target) pairs of the cast loops, as lists for explicit instantiation.
//
// Each list calls X(S, T) once per pair of its family; the families are instantiated in their own
// translation units (cast_loops_*.cpp) so that they compile in parallel.  A test checks that the
// union of the lists is exactly the pairs of is_cast_pair_v, each once.
#pragma once

// Integer and bool sources to integer and bool targets, and bool to f16: 82 pairs.
#define VEK_CAST_PAIRS_INT_FROM(X, S) \
    X(S, int8_t)                      \
    X(S, int16_t)                     \
    X(S, int32_t)                     \
    X(S, int64_t)                     \
    X(S, uint8_t)                     \
    X(S, uint16_t)                    \
    X(S, uint32_t)                    \
    X(S, uint64_t)                    \
    X(S, ::vek::Bool)
#define VEK_CAST_PAIRS_INT_SIGNED(X)     \
    VEK_CAST_PAIRS_INT_FROM(X, int8_t)   \
    VEK_CAST_PAIRS_INT_FROM(X, int16_t)  \
    VEK_CAST_PAIRS_INT_FROM(X, int32_t)  \
    VEK_CAST_PAIRS_INT_FROM(X, int64_t)
#define VEK_CAST_PAIRS_INT_UNSIGNED(X)    \
    VEK_CAST_PAIRS_INT_FROM(X, uint8_t)   \
    VEK_CAST_PAIRS_INT_FROM(X, uint16_t)  \
    VEK_CAST_PAIRS_INT_FROM(X, uint32_t)  \
    VEK_CAST_PAIRS_INT_FROM(X, uint64_t)  \
    VEK_CAST_PAIRS_INT_FROM(X, ::vek::Bool) \
    X(::vek::Bool, ::vek::f16)

// Integer and bool sources to f32, f64 and the complex types: 36 pairs.
#define VEK_CAST_PAIRS_INT_FLOAT_FROM(X, S) \
    X(S, ::vek::f32)                        \
    X(S, ::vek::f64)                        \
    X(S, ::vek::Complex<::vek::f32>)        \
    X(S, ::vek::Complex<::vek::f64>)
#define VEK_CAST_PAIRS_INT_FLOAT(X)               \
    VEK_CAST_PAIRS_INT_FLOAT_FROM(X, int8_t)      \
    VEK_CAST_PAIRS_INT_FLOAT_FROM(X, int16_t)     \
    VEK_CAST_PAIRS_INT_FLOAT_FROM(X, int32_t)     \
    VEK_CAST_PAIRS_INT_FLOAT_FROM(X, int64_t)     \
    VEK_CAST_PAIRS_INT_FLOAT_FROM(X, uint8_t)     \
    VEK_CAST_PAIRS_INT_FLOAT_FROM(X, uint16_t)    \
    VEK_CAST_PAIRS_INT_FLOAT_FROM(X, uint32_t)    \
    VEK_CAST_PAIRS_INT_FLOAT_FROM(X, uint64_t)    \
    VEK_CAST_PAIRS_INT_FLOAT_FROM(X, ::vek::Bool)

// f32, f64 and complex sources (f16 targets excluded), and f16 to bool: 33 pairs.
#define VEK_CAST_PAIRS_FLOAT_FROM(X, S) \
    VEK_CAST_PAIRS_INT_FROM(X, S)       \
    VEK_CAST_PAIRS_INT_FLOAT_FROM(X, S)
#define VEK_CAST_PAIRS_FLOAT(X)                                \
    VEK_CAST_PAIRS_FLOAT_FROM(X, ::vek::f32)                   \
    VEK_CAST_PAIRS_FLOAT_FROM(X, ::vek::f64)                   \
    X(::vek::Complex<::vek::f32>, ::vek::Complex<::vek::f32>)  \
    X(::vek::Complex<::vek::f32>, ::vek::Complex<::vek::f64>)  \
    X(::vek::Complex<::vek::f32>, ::vek::Bool)                 \
    X(::vek::Complex<::vek::f64>, ::vek::Complex<::vek::f32>)  \
    X(::vek::Complex<::vek::f64>, ::vek::Complex<::vek::f64>)  \
    X(::vek::Complex<::vek::f64>, ::vek::Bool)                 \
    X(::vek::f16, ::vek::Bool)

// f16 sources except to bool: 13 pairs.
#define VEK_CAST_PAIRS_F16_SOURCE(X)                \
    X(::vek::f16, int8_t)                           \
    X(::vek::f16, int16_t)                          \
    X(::vek::f16, int32_t)                          \
    X(::vek::f16, int64_t)                          \
    X(::vek::f16, uint8_t)                          \
    X(::vek::f16, uint16_t)                         \
    X(::vek::f16, uint32_t)                         \
    X(::vek::f16, uint64_t)                         \
    X(::vek::f16, ::vek::f16)                       \
    VEK_CAST_PAIRS_INT_FLOAT_FROM(X, ::vek::f16)

// Integer, f32 and f64 sources to f16: 10 pairs.
#define VEK_CAST_PAIRS_F16_TARGET(X) \
    X(int8_t, ::vek::f16)            \
    X(int16_t, ::vek::f16)           \
    X(int32_t, ::vek::f16)           \
    X(int64_t, ::vek::f16)           \
    X(uint8_t, ::vek::f16)           \
    X(uint16_t, ::vek::f16)          \
    X(uint32_t, ::vek::f16)          \
    X(uint64_t, ::vek::f16)          \
    X(::vek::f32, ::vek::f16)        \
    X(::vek::f64, ::vek::f16)

#define VEK_CAST_PAIRS(X)          \
    VEK_CAST_PAIRS_INT_SIGNED(X)   \
    VEK_CAST_PAIRS_INT_UNSIGNED(X) \
    VEK_CAST_PAIRS_INT_FLOAT(X)    \
    VEK_CAST_PAIRS_FLOAT(X)        \
    VEK_CAST_PAIRS_F16_SOURCE(X)   \
    VEK_CAST_PAIRS_F16_TARGET(X)
