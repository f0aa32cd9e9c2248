/*
 * Implements the converters declared in convert.hpp. Each returns its value, or raised() with the
 * Python error already set. The integer converters go through PyNumber_Index first, so any object
 * with __index__ is accepted. They then read the int with the matching PyLong call and tell a real
 * -1 from a failure by PyErr_Occurred. to_bool accepts a Python bool directly and, after loading
 * NumPy, a NumPy bool scalar.
 */
#include "util/convert.hpp"

#include <algorithm>
#include <climits>

#include "util/numpy.hpp"
#include "util/pyref.hpp"

namespace vek::py {

PyResult<int64_t> to_i64(PyObject* obj) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return raised();
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) return raised();
    return static_cast<int64_t>(v);
}

PyResult<int32_t> to_i32(PyObject* obj) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return raised();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return raised();
    // The overflow flag covers values beyond long long, and the range test covers the rest. For
    // example, 2**31 fits long long but fails here with OverflowError.
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX)
        return raise(PyExc_OverflowError, "Python int too large to convert to C int");
    return static_cast<int32_t>(v);
}

PyResult<uint64_t> to_u64(PyObject* obj) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return raised();
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // A negative int makes PyLong_AsUnsignedLongLong raise OverflowError and return this all-ones
    // value.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
    return static_cast<uint64_t>(v);
}

PyResult<double> to_f64(PyObject* obj) {
    // PyFloat_AsDouble accepts floats and objects providing __float__.
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return raised();
    return v;
}

Raised raise_wrong_type(std::string_view expected, PyObject* obj) {
    return raise(PyExc_TypeError, "expected {}, got {}", expected, type_qualname(obj));
}

PyResult<std::vector<PyRef>> to_item_list(PyObject* obj) {
    if (PyUnicode_Check(obj)) return raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj)) return raise_wrong_type("a sequence", obj);
    const Py_ssize_t n = PySequence_Size(obj);
    // A failing __len__ leaves its own error set.
    if (n < 0) return raised();
    std::vector<PyRef> items;
    // __len__ may claim any count; the items themselves decide how far the list grows.
    items.reserve(std::min(static_cast<std::size_t>(n), std::size_t{64}));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
        if (!item) return raised();
        items.push_back(std::move(item));
    }
    return items;
}

PyResult<bool> to_bool(PyObject* obj) {
    // Identity with Py_True suffices because Python has exactly one True object.
    if (PyBool_Check(obj)) return obj == Py_True;
    // NumPy's C API is loaded only for inputs that are not Python bools.
    VEK_PY_TRY(ensure_numpy());
    if (!PyObject_TypeCheck(obj, &PyBoolArrType_Type)) return raise_wrong_type("bool", obj);
    const int v = PyObject_IsTrue(obj);
    if (v < 0) return raised();
    return v != 0;
}

PyResult<Str> to_str(PyObject* obj) {
    if (!PyUnicode_Check(obj)) return raise_wrong_type("str", obj);
    Py_ssize_t len = 0;
    // s points into the str object's own UTF-8 buffer, so Str's text is only valid while obj
    // lives.
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!s) return raised();
    return Str{obj, std::string_view(s, static_cast<std::size_t>(len))};
}

PyResult<Dict> to_dict(PyObject* obj) {
    if (!PyDict_Check(obj)) return raise_wrong_type("dict", obj);
    return Dict{obj};
}

}  // namespace vek::py
