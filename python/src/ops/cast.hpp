// vek.cast: a lazy view of an array in another dtype; and the dtype argument of vek.asarray and
// vek.compact, which cast the same way.  vek.dtype_sub_field: a lazy view of one struct field.
#pragma once

#include "util/python.hpp"

#include "util/args.hpp"
#include "util/errors.hpp"
#include "util/pyref.hpp"

namespace vek::py {

// `array` (a vek.Array object, borrowed) cast to the dtype that `dtype` describes (anything
// numpy.dtype() takes; None is TypeError): a new vek.Array over the cast storage (the same
// storage when the dtype already matches) whose `dtype` is the descriptor made from `dtype`.
// NumPy's and the dtype conversion's exceptions pass through; an unsupported pair is TypeError
// "Unsupported cast from {} to {}".
PyResult<PyRef> cast_array_to(PyObject* array, PyObject* dtype);

// The implementation of vek.cast and of the method Array.cast: `array` is anything the operand
// conversion takes and is converted before `dtype` is looked at.
PyResult<PyRef> cast(PyObject* array, PyObject* dtype);

extern const Function CAST_FUNCTION;
// vek.dtype_sub_field(array, sub_field): the named field of a structured array.
extern const Function DTYPE_SUB_FIELD_FUNCTION;

// The vek.Array method cast(dtype).
extern const Function CAST_METHOD;

}  // namespace vek::py
