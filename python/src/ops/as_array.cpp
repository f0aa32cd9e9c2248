/*
 * Implements vek.asarray. The arguments are parsed against ASARRAY_SIG, and the optional params
 * dict is resolved into array settings. The value then becomes an operand carrying those settings
 * and is turned into a Python array. A `dtype` other than None finally wraps that array in a lazy
 * cast built from it.
 */
#include "ops/as_array.hpp"

#include <optional>

#include "cast.hpp"
#include "ops/common/operand.hpp"
#include "params.hpp"

namespace vek::py {

namespace {

// `value` is the one positional parameter. `dtype` and `params` are keyword-only with a default of
// None, so when they are not passed they keep the initial values that asarray_py gives them.
constexpr Param ASARRAY_PARAMS[] = {
    {"value", "typing.Any"},
    {"dtype", "typing.Any | None", ParamKind::KeywordOnly, "None"},
    {"params", "builtins.dict | None", ParamKind::KeywordOnly, "None"},
};
constexpr Signature ASARRAY_SIG{"asarray", ASARRAY_PARAMS};

PyObject* asarray_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* value = nullptr;
        PyObject* dtype = Py_None;
        std::optional<Dict> params;
        // parse_args fills `value`, `dtype` and `params` in the order of ASARRAY_PARAMS; a false
        // return ends the call with nullptr.
        if (!parse_args(ASARRAY_SIG, args, nargs, kwnames, value, dtype, params)) return nullptr;
        // A missing params dict is resolved from a null object. The resolved settings are then
        // moved into the operand, so arrays made from the result inherit them.
        auto resolved = resolve_array_params(params ? params->obj : nullptr);
        if (!resolved) return nullptr;
        auto op = operand::Operand::from_any_with_params(value, std::move(*resolved), false);
        if (!op) return nullptr;
        auto r = std::move(*op).into_py_array();
        if (!r) return nullptr;
        // With no dtype, the array's reference goes to the caller as it is. With a dtype, the cast
        // is built from that array and only the cast's reference is returned.
        if (dtype == Py_None) return r->release();
        auto cast = cast_array_to(r->get(), dtype);
        return cast ? cast->release() : nullptr;
    });
}

}  // namespace

const Function ASARRAY_FUNCTION(
    ASARRAY_SIG, asarray_py,
    "`value` as a vek.Array, without compressing or copying it.\n"
    "\n"
    "A vek.Array is returned as it is (and `params` is ignored). A NumPy array is wrapped in\n"
    "place: the result reads its memory, so later changes to it show through. Anything else that\n"
    "numpy.asarray takes (nested sequences) is converted by NumPy first, and a Python or NumPy\n"
    "scalar becomes a 0-d constant. NumPy memory in non-native byte order is copied to native\n"
    "order.\n"
    "\n"
    "dtype: None, or anything numpy.dtype() takes: the result is then a lazy cast of the array\n"
    "to that dtype (see vek.cast), whose `dtype` is the NumPy dtype made from it.\n"
    "params: None or a dict of layout and codec settings (see vek.compact) that arrays compacted\n"
    "or written from the result inherit.\n"
    "\n"
    "Errors: ValueError for more than 8 dims, negative strides (reversed views) or a zero-sized\n"
    "dtype; ValueError for dtypes vek cannot hold (strings, objects, datetimes); TypeError\n"
    "\"Unsupported cast from {} to {}\" for a `dtype` the array cannot be cast to.\n"
    "\n"
    "    vek.asarray([[1, 2], [3, 4]])\n"
    "    vek.asarray(np.float32(2.5)).item()    # 2.5\n"
    "    vek.asarray([1, 2], dtype=np.float32)");

}  // namespace vek::py
