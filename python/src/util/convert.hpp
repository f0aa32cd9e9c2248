// Conversions of one Python object to a C++ value: the per-argument converters of the parser
// (args.hpp) and of any code that reads Python values.  Each returns the value or fails with the
// Python error set.  Integers follow the index protocol (int, bool, NumPy integer scalars);
// bool (a Python bool or a NumPy bool scalar, never an integer), str and dict are strict type
// checks whose TypeError names the expected type.
#pragma once

#include "util/python.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/errors.hpp"
#include "util/pyref.hpp"

namespace vek::py {

PyResult<int32_t> to_i32(PyObject* obj);
PyResult<int64_t> to_i64(PyObject* obj);
PyResult<uint64_t> to_u64(PyObject* obj);
PyResult<double> to_f64(PyObject* obj);
PyResult<bool> to_bool(PyObject* obj);

// TypeError "expected {expected}, got {qualified type name of obj}".
VEK_COLD Raised raise_wrong_type(std::string_view expected, PyObject* obj);

// The items of a list, tuple or other sequence, in order.  A str is refused (TypeError "Can't
// extract `str` to `Vec`"), although it is a sequence: a string is never meant as a list of
// its characters.
PyResult<std::vector<PyRef>> to_item_list(PyObject* obj);

// A borrowed str with its UTF-8 text (valid while the object lives).
struct Str {
    PyObject* obj = nullptr;
    std::string_view text;
};
PyResult<Str> to_str(PyObject* obj);

// A borrowed dict (or instance of a dict subclass).
struct Dict {
    PyObject* obj = nullptr;
};
PyResult<Dict> to_dict(PyObject* obj);

// FromPy<T>::convert(obj) -> PyResult<T>: the converter the parser uses for a target of type T.
template <class T>
struct FromPy;

template <>
struct FromPy<PyObject*> {
    static PyResult<PyObject*> convert(PyObject* obj) { return obj; }
};
template <>
struct FromPy<int32_t> {
    static PyResult<int32_t> convert(PyObject* obj) { return to_i32(obj); }
};
template <>
struct FromPy<int64_t> {
    static PyResult<int64_t> convert(PyObject* obj) { return to_i64(obj); }
};
template <>
struct FromPy<uint64_t> {
    static PyResult<uint64_t> convert(PyObject* obj) { return to_u64(obj); }
};
template <>
struct FromPy<double> {
    static PyResult<double> convert(PyObject* obj) { return to_f64(obj); }
};
template <>
struct FromPy<bool> {
    static PyResult<bool> convert(PyObject* obj) { return to_bool(obj); }
};
template <>
struct FromPy<Str> {
    static PyResult<Str> convert(PyObject* obj) { return to_str(obj); }
};
template <>
struct FromPy<Dict> {
    static PyResult<Dict> convert(PyObject* obj) { return to_dict(obj); }
};
// None is absent; anything else converts as T.
template <class T>
struct FromPy<std::optional<T>> {
    static PyResult<std::optional<T>> convert(PyObject* obj) {
        // Built in place: GCC 12 warns of the unset payload when an empty optional is moved.
        if (obj == Py_None) return PyResult<std::optional<T>>(std::in_place);
        return std::optional<T>(VEK_PY_TRY(FromPy<T>::convert(obj)));
    }
};

}  // namespace vek::py
