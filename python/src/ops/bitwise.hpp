// The bitwise and logical operation functions: and, or, xor, shifts and rotations of two
// operands; not, bit counts, bit reversal and byte swap of one; and the logical and, or, xor and
// not, which cast every operand to bool and build the bool instances of the bitwise nodes.
// The implementations below are shared by the module functions and the vek.Array operators
// (&, |, ^, <<, >>, ~), so both give identical results and errors.
#pragma once

#include "util/python.hpp"

#include "storage/any.hpp"
#include "util/args.hpp"
#include "util/errors.hpp"

namespace vek::py {

// Two borrowed objects (anything the operand conversion takes), `a` first; for the shifts `b`
// is the count.  bool and the integer kinds only.
PyResult<ArrayStorageAny> bitwise_and(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> bitwise_or(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> bitwise_xor(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> bitwise_left_shift(PyObject* a, PyObject* b);
PyResult<ArrayStorageAny> bitwise_right_shift(PyObject* a, PyObject* b);
// One borrowed object of bool or an integer kind, never promoted.
PyResult<ArrayStorageAny> bitwise_not(PyObject* array);

extern const Function BITWISE_AND_FUNCTION;
extern const Function BITWISE_LEFT_SHIFT_FUNCTION;
extern const Function BITWISE_NOT_FUNCTION;
extern const Function BITWISE_OR_FUNCTION;
extern const Function BITWISE_RIGHT_SHIFT_FUNCTION;
extern const Function BITWISE_ROTATE_LEFT_FUNCTION;
extern const Function BITWISE_ROTATE_RIGHT_FUNCTION;
extern const Function BITWISE_XOR_FUNCTION;
extern const Function COUNT_ONES_FUNCTION;
extern const Function COUNT_ZEROS_FUNCTION;
extern const Function LEADING_ZEROS_FUNCTION;
extern const Function LOGICAL_AND_FUNCTION;
extern const Function LOGICAL_NOT_FUNCTION;
extern const Function LOGICAL_OR_FUNCTION;
extern const Function LOGICAL_XOR_FUNCTION;
extern const Function REVERSE_BITS_FUNCTION;
extern const Function SWAP_BYTES_FUNCTION;
extern const Function TRAILING_ZEROS_FUNCTION;

// Number protocol slots of vek.Array: &, |, ^, <<, >> (forward and reflected in one, the
// operands in the order written) and ~.
PyObject* nb_and(PyObject* a, PyObject* b) noexcept;
PyObject* nb_or(PyObject* a, PyObject* b) noexcept;
PyObject* nb_xor(PyObject* a, PyObject* b) noexcept;
PyObject* nb_lshift(PyObject* a, PyObject* b) noexcept;
PyObject* nb_rshift(PyObject* a, PyObject* b) noexcept;
PyObject* nb_invert(PyObject* a) noexcept;

}  // namespace vek::py
