/*
 * Turns a Python argument into an operation operand and gets storage back out of it. A vek.Array
 * is kept as its Python object, and Python bools, ints, floats and complexes become weak scalars.
 * NumPy scalars and 0-d arrays of a plain dtype become scalars with their own precision. Any other
 * object goes through numpy.asarray and becomes Plain storage over NumPy's memory in native byte
 * order. Dispatch then reads rank_precision to pick a row, calls cast to reach the row's kind, and
 * calls into_array for storage, where a scalar becomes a constant of its shape.
 */
#include "ops/common/operand.hpp"

#include "util/numpy.hpp"

#include <cstddef>

#include "array_class.hpp"
#include "numpy_dtype.hpp"
#include "ops/cast_impl.hpp"
#include "ops/common/dtype_promote.hpp"
#include "element_type.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"
#include "util/convert.hpp"
#include "util/once.hpp"
#include "util/release_pool.hpp"

namespace vek::py::operand {

namespace {

// numpy.generic and numpy.asarray, looked up once.
struct NumpyItems {
    PyRef generic;
    PyRef asarray;
};
// Filled by numpy_items on the first call that needs NumPy; from_any_with_params reaches it only
// after the vek.Array check.
OnceCell<NumpyItems> NUMPY_ITEMS;

PyResult<const NumpyItems*> numpy_items() {
    return NUMPY_ITEMS.get_or_init([]() -> PyResult<NumpyItems> {
        PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
        if (!numpy) return raised();
        NumpyItems items;
        items.generic = PyRef::steal(PyObject_GetAttrString(numpy.get(), "generic"));
        if (!items.generic) return raised();
        items.asarray = PyRef::steal(PyObject_GetAttrString(numpy.get(), "asarray"));
        if (!items.asarray) return raised();
        return items;
    });
}

VEK_COLD Raised raise_not_scalar() { return raise(PyExc_TypeError, "expected a scalar value"); }

ScalarOperand weak(Scalar s, ArrayParams&& params) {
    return ScalarOperand{std::move(params), s, DimDyn{}, PRECISION_WEAK};
}

// An int that fits i64 becomes Int. A larger positive one becomes UInt, so 2**63 overflows long
// long (overflow 1) and comes back as UInt 9223372036854775808. A value below the i64 range
// (overflow -1) skips the unsigned attempt and gets the OverflowError.
PyResult<Scalar> int_scalar(PyObject* obj) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // A result of -1 is also a valid value, so only a set error marks failure.
    if (v == -1 && PyErr_Occurred()) return raised();
    if (overflow == 0) return Scalar::from_int(v);
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Scalar::from_uint(u);
        // An error other than the unsigned overflow passes through unchanged; the overflow itself
        // is cleared and replaced by the message below.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return raised();
        PyErr_Clear();
    }
    return raise(PyExc_OverflowError, "Integer value is too large to fit in 64 bits");
}

PyResult<double> float_attr(PyObject* obj, const char* name) {
    PyRef v = PyRef::steal(PyObject_GetAttrString(obj, name));
    if (!v) return raised();
    const double d = PyFloat_AsDouble(v.get());
    if (d == -1.0 && PyErr_Occurred()) return raised();
    return d;
}

// The value of a 0-d array of a plain dtype, read through its item() method.
PyResult<ScalarOperand> zero_d_scalar(PyObject* arr, ScalarKind kind, ArrayParams&& params) {
    // item() gives a Python number, which is read by the dtype's kind.
    PyRef item = PyRef::steal(PyObject_CallMethod(arr, "item", nullptr));
    if (!item) return raised();
    PyObject* v = item.get();
    const auto exact = [&](Scalar s, uint8_t precision) { return ScalarOperand{std::move(params), s, DimDyn{}, precision}; };
    switch (kind) {
        case ScalarKind::I8:
        case ScalarKind::I16:
        case ScalarKind::I32:
        case ScalarKind::I64: {
            const long long x = PyLong_AsLongLong(v);
            if (x == -1 && PyErr_Occurred()) return raised();
            // The precision is the offset from I8, which assumes I8..I64 are consecutive in
            // ScalarKind, as kind_rank_precision maps them (I8→0 … I64→3).
            return exact(Scalar::from_int(x), static_cast<uint8_t>(static_cast<int>(kind) - static_cast<int>(ScalarKind::I8)));
        }
        case ScalarKind::U8:
        case ScalarKind::U16:
        case ScalarKind::U32:
        case ScalarKind::U64: {
            const unsigned long long x = PyLong_AsUnsignedLongLong(v);
            if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
            return exact(Scalar::from_uint(x), static_cast<uint8_t>(static_cast<int>(kind) - static_cast<int>(ScalarKind::U8)));
        }
        case ScalarKind::F16:
        case ScalarKind::F32:
        case ScalarKind::F64: {
            double x = PyFloat_AsDouble(v);
            if (x == -1.0 && PyErr_Occurred()) return raised();
            // F16 and F32 values are held as the f64 of a float-rounded value, the same form
            // cast_scalar uses for narrowed kinds.
            if (kind != ScalarKind::F64) x = static_cast<double>(static_cast<float>(x));
            // F16 is precision 1, not 0, matching kind_rank_precision.
            const uint8_t p = kind == ScalarKind::F16 ? 1 : kind == ScalarKind::F32 ? 2 : 3;
            return exact(Scalar::from_float(x), p);
        }
        case ScalarKind::ComplexF32:
        case ScalarKind::ComplexF64: {
            double re = VEK_PY_TRY(float_attr(v, "real"));
            double im = VEK_PY_TRY(float_attr(v, "imag"));
            if (kind == ScalarKind::ComplexF32) {
                re = static_cast<double>(static_cast<float>(re));
                im = static_cast<double>(static_cast<float>(im));
            }
            return exact(Scalar::from_complex(re, im), kind == ScalarKind::ComplexF32 ? 2 : 3);
        }
        case ScalarKind::Bool: {
            const int b = PyObject_IsTrue(v);
            if (b < 0) return raised();
            // A NumPy bool counts as weak; bool has only precision 0, so it matches the same rows
            // either way.
            return exact(Scalar::from_bool(b != 0), PRECISION_WEAK);
        }
    }
    panic("unknown scalar kind");
}

// NumPy memory in non-native byte order, copied to native order in the same memory layout.
PyResult<PyRef> to_native_order(PyRef arr) {
    // An array already in native order is returned as it is, without a copy.
    auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
    if (VEK_PY_TRY(dtype::descr_is_native(PyArray_DESCR(a)))) return arr;
    PyRef native = VEK_PY_TRY(dtype::descr_native(PyArray_DESCR(a)));
    // An array that is only Fortran-contiguous stays in Fortran order. One that is both C- and
    // F-contiguous (such as a 1-d array) takes C order.
    const int fortran = PyArray_IS_F_CONTIGUOUS(a) && !PyArray_IS_C_CONTIGUOUS(a);
    // PyArray_CastToType steals the descriptor.
    PyRef copy = PyRef::steal(PyArray_CastToType(a, reinterpret_cast<PyArray_Descr*>(native.release()), fortran));
    if (!copy) return raised();
    return copy;
}

PyResult<Operand> numpy_path(PyObject* obj, ArrayParams&& params, bool scalar_only, const NumpyItems& items) {
    PyRef arr;
    if (PyArray_Check(obj)) {
        arr = PyRef::borrow(obj);
    } else {
        arr = PyRef::steal(PyObject_CallOneArg(items.asarray.get(), obj));
        if (!arr) return raised();
        // Guards against asarray returning something other than an ndarray before the PyArray_*
        // macros touch it.
        if (!PyArray_Check(arr.get())) return raise_wrong_type("numpy.ndarray from numpy.asarray", arr.get());
    }
    // The byte order is made native before the dtype is read, so dtype_from_numpy sees the native
    // descriptor.
    arr = VEK_PY_TRY(to_native_order(std::move(arr)));
    auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
    Dtype dtype = VEK_PY_TRY(dtype::dtype_from_numpy(PyArray_DESCR(a)));

    const int ndim = PyArray_NDIM(a);
    // A 0-d array of a plain dtype becomes an exact-precision scalar. numpy.float32(1) therefore
    // dispatches as f32, not as a weak float.
    if (ndim == 0 && dtype.is_plain()) {
        ScalarOperand s = VEK_PY_TRY(zero_d_scalar(arr.get(), *dtype.scalar_kind(), std::move(params)));
        return Operand::from_scalar(std::move(s));
    }
    // With scalar_only, only NumPy scalars get here: one of a structured dtype is no number.
    if (scalar_only) return raise_not_scalar();
    // shape and strides below are fixed buffers of NDIM_MAX entries, so a larger ndim must stop
    // here.
    if (ndim > static_cast<int>(NDIM_MAX))
        return raise(PyExc_ValueError, "Number of dimensions {} exceeds the maximum supported {}", ndim, NDIM_MAX);
    uint64_t shape[NDIM_MAX];
    uint64_t strides[NDIM_MAX];
    // Strides are NumPy's byte strides, taken as they are.
    for (int d = 0; d < ndim; ++d) {
        const npy_intp s = PyArray_STRIDE(a, d);
        // On every dim, even one never stepped along: x.copy() is the remedy that always helps.
        if (s < 0) return raise(PyExc_ValueError, "Negative strides are not supported");
        shape[d] = static_cast<uint64_t>(PyArray_DIM(a, d));
        strides[d] = static_cast<uint64_t>(s);
    }
    const auto n = static_cast<std::size_t>(ndim);
    // No element is copied here: Plain gets NumPy's data pointer, shape and byte strides.
    auto plain = Plain::make(keep_alive(arr.get()), static_cast<const std::byte*>(PyArray_DATA(a)),
                             std::span<const uint64_t>(shape, n), std::span<const uint64_t>(strides, n),
                             std::move(dtype), std::move(params));
    if (!plain) return raise_error(plain.error());
    return Operand::from_storage(ArrayStorageAny::make(std::move(*plain)));
}

template <Element T>
PyResult<ArrayStorageAny> constant(std::span<const uint64_t> shape, ArrayParams&& params, T value) {
    auto s = vek::Scalar<T>::make(shape, std::move(params), value);
    if (!s) return raise_error(s.error());
    return ArrayStorageAny::make(std::move(*s));
}

// The kind of constant storage a scalar operand becomes: by rank and precision, weak scalars at
// 64 bits.
ScalarKind constant_kind(Scalar::Tag tag, uint8_t precision) {
    // A weak or 64-bit scalar takes the 64-bit kind of its rank. A Float of precision 2 gives F32,
    // and precision 0 or 1 gives F16.
    const bool wide = precision == PRECISION_WEAK || precision >= 3;
    switch (tag) {
        case Scalar::Tag::Bool: return ScalarKind::Bool;
        case Scalar::Tag::UInt:
            return wide ? ScalarKind::U64 : precision == 0 ? ScalarKind::U8 : precision == 1 ? ScalarKind::U16 : ScalarKind::U32;
        case Scalar::Tag::Int:
            return wide ? ScalarKind::I64 : precision == 0 ? ScalarKind::I8 : precision == 1 ? ScalarKind::I16 : ScalarKind::I32;
        case Scalar::Tag::Float:
            return wide ? ScalarKind::F64 : precision == 2 ? ScalarKind::F32 : ScalarKind::F16;
        case Scalar::Tag::Complex: return wide ? ScalarKind::ComplexF64 : ScalarKind::ComplexF32;
    }
    panic("unknown scalar tag");
}

// The value is narrowed with static_cast to the constant's kind. A weak Int 5 becomes an i64
// constant of op.shape, while an Int of precision 0 becomes i8.
PyResult<ArrayStorageAny> scalar_storage(ScalarOperand&& op) {
    const Scalar& s = op.scalar;
    const std::span<const uint64_t> shape = op.shape.span();
    ArrayParams& p = op.params;
    switch (constant_kind(s.tag(), op.precision)) {
        case ScalarKind::I8: return constant<int8_t>(shape, std::move(p), static_cast<int8_t>(s.as_int()));
        case ScalarKind::I16: return constant<int16_t>(shape, std::move(p), static_cast<int16_t>(s.as_int()));
        case ScalarKind::I32: return constant<int32_t>(shape, std::move(p), static_cast<int32_t>(s.as_int()));
        case ScalarKind::I64: return constant<int64_t>(shape, std::move(p), s.as_int());
        case ScalarKind::U8: return constant<uint8_t>(shape, std::move(p), static_cast<uint8_t>(s.as_uint()));
        case ScalarKind::U16: return constant<uint16_t>(shape, std::move(p), static_cast<uint16_t>(s.as_uint()));
        case ScalarKind::U32: return constant<uint32_t>(shape, std::move(p), static_cast<uint32_t>(s.as_uint()));
        case ScalarKind::U64: return constant<uint64_t>(shape, std::move(p), s.as_uint());
        case ScalarKind::F16:
            return constant<f16>(shape, std::move(p), f16::from_f32(static_cast<float>(s.as_float())));
        case ScalarKind::F32: return constant<f32>(shape, std::move(p), static_cast<float>(s.as_float()));
        case ScalarKind::F64: return constant<f64>(shape, std::move(p), s.as_float());
        case ScalarKind::ComplexF32:
            return constant<Complex<f32>>(shape, std::move(p),
                                          Complex<f32>(static_cast<float>(s.real()), static_cast<float>(s.imag())));
        case ScalarKind::ComplexF64: return constant<Complex<f64>>(shape, std::move(p), Complex<f64>(s.real(), s.imag()));
        case ScalarKind::Bool: return constant<Bool>(shape, std::move(p), Bool::from_bool(s.as_bool()));
    }
    panic("unknown scalar kind");
}

// A non-plain dtype gets RANK_NONE, which find_row rejects before searching any row.
std::pair<uint8_t, uint8_t> dtype_rank_precision(const Dtype& dtype) {
    if (!dtype.is_plain()) return {RANK_NONE, 0};
    const auto k = static_cast<uint8_t>(*dtype.scalar_kind());
    switch (*dtype.scalar_kind()) {
        case ScalarKind::I8:
        case ScalarKind::I16:
        case ScalarKind::I32:
        case ScalarKind::I64: return {RANK_INT, static_cast<uint8_t>(k - static_cast<uint8_t>(ScalarKind::I8))};
        case ScalarKind::U8:
        case ScalarKind::U16:
        case ScalarKind::U32:
        case ScalarKind::U64: return {RANK_UINT, static_cast<uint8_t>(k - static_cast<uint8_t>(ScalarKind::U8))};
        case ScalarKind::F16: return {RANK_FLOAT, 1};
        case ScalarKind::F32: return {RANK_FLOAT, 2};
        case ScalarKind::F64: return {RANK_FLOAT, 3};
        case ScalarKind::ComplexF32: return {RANK_COMPLEX, 2};
        case ScalarKind::ComplexF64: return {RANK_COMPLEX, 3};
        case ScalarKind::Bool: return {RANK_BOOL, 0};
    }
    return {RANK_NONE, 0};
}

}  // namespace

// scalar_only skips the vek.Array branch and makes anything but a NumPy scalar, a 0-d NumPy array
// or a Python number fail with "expected a scalar value".
PyResult<Scalar> Scalar::from_any(PyObject* obj) {
    Operand op = VEK_PY_TRY(Operand::from_any_with_params(obj, ArrayParams{}, true));
    const auto* s = std::get_if<ScalarOperand>(&op.value());
    if (!s) return raise_not_scalar();
    return s->scalar;
}

PyResult<Operand> Operand::from_any_with_params(PyObject* obj, ArrayParams params, bool scalar_only) {
    // vek.Arrays are handled before numpy_items, so they need no NumPy import.
    if (!scalar_only && is_array(obj)) return Operand::from_py_array(PyRef::borrow(obj));
    const NumpyItems* items = VEK_PY_TRY(numpy_items());
    // NumPy scalars are tested before the Python types because numpy.float64 subclasses float and
    // numpy.complex128 subclasses complex. Without this order they would take the weak path
    // instead of keeping their precision.
    const int is_generic = PyObject_IsInstance(obj, items->generic.get());
    if (is_generic < 0) return raised();
    if (!is_generic) {
        // Bool is tested before int because Python's bool subclasses int.
        if (PyBool_Check(obj)) return Operand::from_scalar(weak(Scalar::from_bool(obj == Py_True), std::move(params)));
        if (PyLong_Check(obj)) return Operand::from_scalar(weak(VEK_PY_TRY(int_scalar(obj)), std::move(params)));
        if (PyFloat_Check(obj)) return Operand::from_scalar(weak(Scalar::from_float(PyFloat_AS_DOUBLE(obj)), std::move(params)));
        if (PyComplex_Check(obj)) {
            const Py_complex c = PyComplex_AsCComplex(obj);
            // -1.0 is also a valid real part, so only a set error marks failure.
            if (c.real == -1.0 && PyErr_Occurred()) return raised();
            return Operand::from_scalar(weak(Scalar::from_complex(c.real, c.imag), std::move(params)));
        }
        // With scalar_only, other objects fail here without going through numpy.asarray.
        if (scalar_only) return raise_not_scalar();
    }
    // Runs before numpy_path makes its PyArray_* calls.
    VEK_PY_TRY(ensure_numpy());
    return numpy_path(obj, std::move(params), scalar_only, *items);
}

std::pair<uint8_t, uint8_t> Operand::rank_precision() const {
    // The Scalar tag's numeric value is used as the rank code, so Tag and the RANK_* constants
    // must stay in the same order.
    if (const auto* s = std::get_if<ScalarOperand>(&value_)) return {static_cast<uint8_t>(s->scalar.tag()), s->precision};
    if (const auto* a = std::get_if<PyArrayOperand>(&value_)) return dtype_rank_precision(array_storage(a->array.get()).dtype());
    return dtype_rank_precision(std::get<ArrayStorageAny>(value_).dtype());
}

PyResult<ArrayStorageAny> Operand::into_array() && {
    if (auto* s = std::get_if<ScalarOperand>(&value_)) return scalar_storage(std::move(*s));
    // A vek.Array gives a handle to its existing storage.
    if (auto* a = std::get_if<PyArrayOperand>(&value_)) return ArrayStorageAny(array_storage(a->array.get()));
    return std::move(std::get<ArrayStorageAny>(value_));
}

PyResult<PyRef> Operand::into_py_array() && {
    // An existing vek.Array object is returned itself; anything else is wrapped in a new
    // vek.Array.
    if (auto* a = std::get_if<PyArrayOperand>(&value_)) return std::move(a->array);
    ArrayStorageAny storage = VEK_PY_TRY(std::move(*this).into_array());
    return new_array(std::move(storage));
}

// A scalar is converted by value and takes the kind's precision, so a weak int 300 cast to U8
// becomes UInt 44 with precision 0. Arrays get a lazy cast through cast_impl.
PyResult<Operand> Operand::cast(ScalarKind kind) && {
    const Dtype& target = Dtype::scalar(kind);
    if (auto* s = std::get_if<ScalarOperand>(&value_)) {
        s->scalar = VEK_PY_TRY(cast_scalar(s->scalar, kind));
        s->precision = kind_rank_precision(kind).second;
        return std::move(*this);
    }
    if (auto* a = std::get_if<PyArrayOperand>(&value_)) {
        // A vek.Array already of the target dtype stays as it is. Storage operands always go
        // through cast_impl.
        if (array_storage(a->array.get()).dtype() == target) return std::move(*this);
    }
    ArrayStorageAny storage = VEK_PY_TRY(std::move(*this).into_array());
    return Operand::from_storage(VEK_PY_TRY(cast_impl(std::move(storage), target)));
}

}  // namespace vek::py::operand
