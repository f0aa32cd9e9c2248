// The arithmetic operation functions: add, subtract, multiply, divide, floor_divide and power.
// Each implementation is shared by the module function, the vek.Array method and the number
// protocol slot of the same operation, so all three give identical results and errors.
#pragma once

#include "util/python.hpp"

#include "storage/any.hpp"
#include "util/args.hpp"
#include "util/errors.hpp"

namespace vek::py {

// Each takes two borrowed objects (anything the operand conversion takes), `a` first, and
// returns the lazy result.  divide has float and complex rows only; floor_divide integer rows
// only, truncating toward zero.
PyResult<ArrayStorageAny> add(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> subtract(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> multiply(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> divide(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> floor_divide(PyObject* a, PyObject* b);
// `a` raised to `b`; a scalar exponent of 2 squares, one of 0.5 takes the square root.
PyResult<ArrayStorageAny> power(PyObject* a, PyObject* b);

extern const Function ADD_FUNCTION;
extern const Function SUBTRACT_FUNCTION;
extern const Function MULTIPLY_FUNCTION;
extern const Function DIVIDE_FUNCTION;
extern const Function FLOOR_DIVIDE_FUNCTION;
extern const Function POWER_FUNCTION;

// The vek.Array methods add, subtract, multiply, divide and pow.
extern const Function ADD_METHOD;
extern const Function SUBTRACT_METHOD;
extern const Function MULTIPLY_METHOD;
extern const Function DIVIDE_METHOD;
extern const Function POW_METHOD;

// Number protocol slots of vek.Array (forward and reflected in one): the operation with the
// operands in the order written when either is a vek.Array, NotImplemented otherwise.
PyObject* nb_add(PyObject* a, PyObject* b) noexcept;
PyObject* nb_subtract(PyObject* a, PyObject* b) noexcept;
PyObject* nb_multiply(PyObject* a, PyObject* b) noexcept;
PyObject* nb_true_divide(PyObject* a, PyObject* b) noexcept;
PyObject* nb_floor_divide(PyObject* a, PyObject* b) noexcept;
// A modulo other than None is NotImplementedError "modulo argument to pow() is not supported".
PyObject* nb_power(PyObject* a, PyObject* b, PyObject* modulo) noexcept;

}  // namespace vek::py
