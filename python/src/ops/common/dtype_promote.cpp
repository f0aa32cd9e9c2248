#include "ops/common/dtype_promote.hpp"

#include <type_traits>

#include "element_type.hpp"
#include "ops/cast/cast_element.hpp"

namespace vek::py {

namespace {

using operand::Scalar;

// An element value back in the scalar representation of its rank.
template <Element T>
Scalar from_element(T v) {
    if constexpr (std::is_same_v<T, Bool>) return Scalar::from_bool(v.value());
    else if constexpr (std::is_same_v<T, f16>) return Scalar::from_float(static_cast<double>(v.to_f32()));
    else if constexpr (std::is_same_v<T, f32> || std::is_same_v<T, f64>) return Scalar::from_float(static_cast<double>(v));
    else if constexpr (std::is_same_v<T, Complex<f32>>) {
        // GCC 12 at -O2 and above folds (double)(float)x through a std::complex<float> built
        // from narrowed parts, dropping the rounding; the empty asm makes the floats real.
#if defined(__x86_64__)
        f32 re = v.real(), im = v.imag();
        asm("" : "+x"(re), "+x"(im));
#else
        volatile f32 re = v.real(), im = v.imag();
#endif
        return Scalar::from_complex(static_cast<double>(re), static_cast<double>(im));
    } else if constexpr (std::is_same_v<T, Complex<f64>>)
        return Scalar::from_complex(v.real(), v.imag());
    else if constexpr (std::is_signed_v<T>) return Scalar::from_int(static_cast<int64_t>(v));
    else return Scalar::from_uint(static_cast<uint64_t>(v));
}

// The element conversions of the lazy cast, applied to the scalar's own representation (bool,
// u64, i64, f64 or Complex<f64>), so a scalar and an array of the same value convert alike.
template <Element T>
PyResult<Scalar> convert(const Scalar& s) {
    switch (s.tag()) {
        case Scalar::Tag::Bool: return from_element(cast_element<T>(Bool::from_bool(s.as_bool())));
        case Scalar::Tag::UInt: return from_element(cast_element<T>(s.as_uint()));
        case Scalar::Tag::Int: return from_element(cast_element<T>(s.as_int()));
        case Scalar::Tag::Float: return from_element(cast_element<T>(s.as_float()));
        case Scalar::Tag::Complex:
            if constexpr (is_cast_pair_v<Complex<f64>, T>) {
                return from_element(cast_element<T>(Complex<f64>(s.real(), s.imag())));
            } else {
                return raise(PyExc_TypeError, "Unsupported cast from {} to {}", Dtype::scalar(ScalarKind::ComplexF64),
                             static_dtype<T>());
            }
    }
    panic("unknown scalar tag");
}

}  // namespace

PyResult<Scalar> cast_scalar(const Scalar& s, ScalarKind kind) {
    switch (kind) {
        case ScalarKind::I8: return convert<int8_t>(s);
        case ScalarKind::I16: return convert<int16_t>(s);
        case ScalarKind::I32: return convert<int32_t>(s);
        case ScalarKind::I64: return convert<int64_t>(s);
        case ScalarKind::U8: return convert<uint8_t>(s);
        case ScalarKind::U16: return convert<uint16_t>(s);
        case ScalarKind::U32: return convert<uint32_t>(s);
        case ScalarKind::U64: return convert<uint64_t>(s);
        case ScalarKind::F16: return convert<f16>(s);
        case ScalarKind::F32: return convert<f32>(s);
        case ScalarKind::F64: return convert<f64>(s);
        case ScalarKind::ComplexF32: return convert<Complex<f32>>(s);
        case ScalarKind::ComplexF64: return convert<Complex<f64>>(s);
        case ScalarKind::Bool: return convert<Bool>(s);
    }
    panic("unknown scalar kind");
}

}  // namespace vek::py
