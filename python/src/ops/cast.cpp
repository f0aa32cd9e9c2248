/*
 * Binds vek.cast, the Array.cast method and vek.dtype_sub_field to Python. Each entry point parses
 * its arguments against a fixed Signature inside guard and calls a helper that returns PyResult.
 * On success it releases the owned reference to the caller; on failure it returns null. cast first
 * turns any operand into a vek.Array object. cast_array_to then resolves the dtype through a NumPy
 * descriptor, maps that descriptor to a vek Dtype, and wraps the lazily cast storage with the
 * descriptor attached. dtype_sub_field converts the operand straight to storage and wraps a
 * SubDtype view of the named field.
 */
#include "cast.hpp"

#include <string_view>

#include "array_class.hpp"
#include "numpy_dtype.hpp"
#include "ops/cast_impl.hpp"
#include "ops/cast/sub_dtype.hpp"
#include "ops/common/operand.hpp"
#include "storage/params.hpp"

namespace vek::py {

namespace {

constexpr Param CAST_PARAMS[] = {{"array", "typing.Any"}, {"dtype", "typing.Any"}};
constexpr Signature CAST_SIG{"cast", CAST_PARAMS};

// The first parameter is unused. When parse_args fails, null is returned before cast is called.
PyObject* cast_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* array = nullptr;
        PyObject* dtype = nullptr;
        if (!parse_args(CAST_SIG, args, nargs, kwnames, array, dtype)) return nullptr;
        PyResult<PyRef> r = cast(array, dtype);
        return r ? r->release() : nullptr;
    });
}

constexpr Param CAST_METHOD_PARAMS[] = {{"dtype", "typing.Any"}};
constexpr Signature CAST_METHOD_SIG{"cast", CAST_METHOD_PARAMS, "Array"};

// `self` takes the place of the `array` argument, so a.cast(d) runs exactly the path of
// vek.cast(a, d), operand conversion included.
PyObject* cast_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* dtype = nullptr;
        if (!parse_args(CAST_METHOD_SIG, args, nargs, kwnames, dtype)) return nullptr;
        PyResult<PyRef> r = cast(self, dtype);
        return r ? r->release() : nullptr;
    });
}

constexpr Param SUB_FIELD_PARAMS[] = {{"array", "typing.Any"}, {"sub_field", "builtins.str"}};
constexpr Signature SUB_FIELD_SIG{"dtype_sub_field", SUB_FIELD_PARAMS};

// Unlike cast, this path stops at storage rather than a Python array, and new_array receives only
// the field view's storage, with no NumPy descriptor.
PyResult<PyRef> dtype_sub_field(PyObject* array, std::string_view name) {
    operand::Operand op = VEK_PY_TRY(operand::Operand::from_any_with_params(array, ArrayParams{}, false));
    ArrayStorageAny storage = VEK_PY_TRY(std::move(op).into_array());
    Result<SubDtype> view = SubDtype::make(std::move(storage), name);
    // SubDtype::make refuses an unknown field name or a dtype with an inner shape; that Result
    // error becomes the Python exception through raise_error.
    if (!view) return raise_error(view.error());
    return new_array(ArrayStorageAny::make(std::move(*view)));
}

PyObject* dtype_sub_field_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* array = nullptr;
        Str sub_field;
        if (!parse_args(SUB_FIELD_SIG, args, nargs, kwnames, array, sub_field)) return nullptr;
        PyResult<PyRef> r = dtype_sub_field(array, sub_field.text);
        return r ? r->release() : nullptr;
    });
}

}  // namespace

// `array` must already be a vek.Array object, since its storage is read with array_storage. The
// descriptor is built first, and the same descriptor is handed to new_array, so the result's dtype
// is the one NumPy made from the argument: "int16" gives dtype('int16'). When the Dtype already
// matches, cast_impl returns the same handle, so the result shares storage.
PyResult<PyRef> cast_array_to(PyObject* array, PyObject* dtype) {
    PyRef descr = VEK_PY_TRY(dtype::numpy_descr_from_any(dtype));
    Dtype target = VEK_PY_TRY(dtype::dtype_from_numpy(dtype::as_descr(descr)));
    ArrayStorageAny storage = VEK_PY_TRY(cast_impl(array_storage(array), target));
    return new_array(std::move(storage), std::move(descr));
}

// The operand is converted before `dtype` is looked at, so a bad `array` is reported even when
// `dtype` is also bad. `working` owns the converted array and keeps it alive while cast_array_to
// borrows it.
PyResult<PyRef> cast(PyObject* array, PyObject* dtype) {
    operand::Operand op = VEK_PY_TRY(operand::Operand::from_any_with_params(array, ArrayParams{}, false));
    PyRef working = VEK_PY_TRY(std::move(op).into_py_array());
    return cast_array_to(working.get(), dtype);
}

// In the example, 1.7 truncates toward zero to 1, -2.5 truncates to -2, and NaN gives 0.
const Function CAST_FUNCTION(
    CAST_SIG, cast_py,
    "`array` viewed lazily in another dtype: a new vek.Array whose elements are converted when read.\n"
    "\n"
    "array: a vek.Array, a NumPy array or scalar, a Python scalar or a nested sequence.\n"
    "dtype: anything numpy.dtype() takes (np.float32, \"int16\", bool, a dtype object). The\n"
    "result's `dtype` is the NumPy dtype made from it.\n"
    "\n"
    "Every real dtype (bool, integers, floats) casts to every dtype; complex casts only to\n"
    "complex and to bool. Integers wrap to the narrower width; floats truncate toward zero into\n"
    "integers and saturate at the integer's limits, NaN giving 0; to bool, every non-zero value\n"
    "(NaN included) is True. Casting to the array's own dtype adds no work: the result shares the\n"
    "array's storage. Structured dtypes cast only to themselves.\n"
    "\n"
    "Errors: TypeError \"dtype must be a dtype-like object, not None\"; NumPy's exception for a\n"
    "dtype it does not know; ValueError for dtypes vek cannot hold; TypeError \"Unsupported cast\n"
    "from {} to {}\" for complex to a real dtype and for other pairs with a structured dtype.\n"
    "\n"
    "    vek.cast(vek.asarray([1.7, -2.5, np.nan]), np.int32).numpy()   # [1, -2, 0]");

const Function CAST_METHOD(CAST_METHOD_SIG, cast_method, "The same as vek.cast(self, dtype).");

const Function DTYPE_SUB_FIELD_FUNCTION(
    SUB_FIELD_SIG, dtype_sub_field_py,
    "One field of a structured array, as an array of its own: a new lazy vek.Array.\n"
    "\n"
    "array: a vek.Array or NumPy array of a structured dtype (anything else has no fields).\n"
    "sub_field: the field's name, matched exactly. The result has the array's shape and the\n"
    "field's dtype (a scalar dtype, a nested struct or a dtype with an inner shape); its elements\n"
    "are read out of the parent's elements when it is read, nothing is copied before.\n"
    "\n"
    "Errors: RuntimeError \"dtype {} does not have a field named '{}'\"; RuntimeError \"Can only\n"
    "take sub-field of a struct dtype with non-custom shape, but got dtype {}\" for a dtype with an\n"
    "inner shape; TypeError for a sub_field that is not a str.\n"
    "\n"
    "    p = np.zeros(3, [(\"x\", np.int32), (\"y\", np.float64)])\n"
    "    vek.dtype_sub_field(p, \"y\").dtype   # dtype('float64')");

}  // namespace vek::py
