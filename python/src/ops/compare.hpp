// The comparison family: equal, not_equal, less, less_equal, greater, greater_equal, maximum,
// minimum, isclose, clamp and where.  The comparison implementations are shared by the module
// functions and the rich comparison slot of vek.Array; clamp by the module function and the method.
#pragma once

#include "util/python.hpp"

#include "storage/any.hpp"
#include "util/args.hpp"
#include "util/errors.hpp"
#include "util/pyref.hpp"

namespace vek::py {

// Each takes two borrowed objects (anything the operand conversion takes), `a` first, and
// returns a lazy bool array of the broadcast shape.  A Python int that the chosen integer row
// cannot hold is compared by its value: the result is then a bool constant of that shape.
PyResult<ArrayStorageAny> equal(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> not_equal(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> less(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> less_equal(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> greater(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> greater_equal(PyObject* a, PyObject* b);

// `array` limited to [min, max]; either limit may be null (absent).  Without limits the result
// is `array` itself when it is a vek.Array, else a new uncompressed vek.Array over it.
PyResult<PyRef> clamp(PyObject* array, PyObject* min, PyObject* max);

extern const Function EQUAL_FUNCTION;
extern const Function NOT_EQUAL_FUNCTION;
extern const Function LESS_FUNCTION;
extern const Function LESS_EQUAL_FUNCTION;
extern const Function GREATER_FUNCTION;
extern const Function GREATER_EQUAL_FUNCTION;
extern const Function MAXIMUM_FUNCTION;
extern const Function MINIMUM_FUNCTION;
extern const Function ISCLOSE_FUNCTION;
extern const Function CLAMP_FUNCTION;
extern const Function WHERE_FUNCTION;

// The vek.Array method clamp.
extern const Function CLAMP_METHOD;

// The rich comparison slot of vek.Array: the comparison of (self, other) for every operator;
// never NotImplemented, so an operand the comparison cannot take raises its error.
PyObject* array_richcompare(PyObject* self, PyObject* other, int op) noexcept;

}  // namespace vek::py
