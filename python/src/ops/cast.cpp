#include "cast.hpp"

#include "array_class.hpp"
#include "numpy_dtype.hpp"
#include "ops/cast_impl.hpp"
#include "ops/common/operand.hpp"
#include "storage/params.hpp"

namespace vek::py {

namespace {

constexpr Param CAST_PARAMS[] = {{"array", "typing.Any"}, {"dtype", "typing.Any"}};
constexpr Signature CAST_SIG{"cast", CAST_PARAMS};

PyObject* cast_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* array = nullptr;
        PyObject* dtype = nullptr;
        if (!parse_args(CAST_SIG, args, nargs, kwnames, array, dtype)) return nullptr;
        PyResult<PyRef> r = cast(array, dtype);
        return r ? r->release() : nullptr;
    });
}

}  // namespace

PyResult<PyRef> cast_array_to(PyObject* array, PyObject* dtype) {
    PyRef descr = VEK_PY_TRY(dtype::numpy_descr_from_any(dtype));
    Dtype target = VEK_PY_TRY(dtype::dtype_from_numpy(dtype::as_descr(descr)));
    ArrayStorageAny storage = VEK_PY_TRY(cast_impl(array_storage(array), target));
    return new_array(std::move(storage), std::move(descr));
}

PyResult<PyRef> cast(PyObject* array, PyObject* dtype) {
    operand::Operand op = VEK_PY_TRY(operand::Operand::from_any_with_params(array, ArrayParams{}, false));
    PyRef working = VEK_PY_TRY(std::move(op).into_py_array());
    return cast_array_to(working.get(), dtype);
}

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

}  // namespace vek::py
