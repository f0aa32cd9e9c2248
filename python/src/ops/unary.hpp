// The one-input element-wise functions: arithmetic and rounding (absolute, negative, square,
// sqrt, sign, floor, ceil, round), exponential, logarithm and trigonometry (exp, log, sin, cos,
// tan, asin, acos, atan), the float predicates (is_nan, is_finite, is_infinite) and the complex
// parts (real, imag).  Each implementation is shared by the module function and the vek.Array
// member of the same operation (method, property or number slot), so all give identical results
// and errors.
#pragma once

#include "util/python.hpp"

#include <optional>

#include "storage/any.hpp"
#include "util/args.hpp"
#include "util/errors.hpp"

namespace vek::py {

// Each takes one borrowed object (anything the operand conversion takes) and returns the lazy
// result of the operand's shape.  A lone Python scalar is taken at 64 bits (sqrt(4) is f64).
PyResult<ArrayStorageAny> absolute(PyObject* array);
PyResult<ArrayStorageAny> negative(PyObject* array);
PyResult<ArrayStorageAny> square(PyObject* array);
PyResult<ArrayStorageAny> sqrt(PyObject* array);
PyResult<ArrayStorageAny> sign(PyObject* array);
PyResult<ArrayStorageAny> floor(PyObject* array);
PyResult<ArrayStorageAny> ceil(PyObject* array);
PyResult<ArrayStorageAny> round(PyObject* array);
PyResult<ArrayStorageAny> exp(PyObject* array);
// The natural logarithm, or with a base the logarithm ln(x) * (1 / ln(base)) in one pass; every
// base is taken (1, 0, negatives, infinities and NaN give what that formula gives).
PyResult<ArrayStorageAny> log(PyObject* array, std::optional<double> base);
PyResult<ArrayStorageAny> sin(PyObject* array);
PyResult<ArrayStorageAny> cos(PyObject* array);
PyResult<ArrayStorageAny> tan(PyObject* array);
PyResult<ArrayStorageAny> asin(PyObject* array);
PyResult<ArrayStorageAny> acos(PyObject* array);
PyResult<ArrayStorageAny> atan(PyObject* array);
PyResult<ArrayStorageAny> is_nan(PyObject* array);
PyResult<ArrayStorageAny> is_finite(PyObject* array);
PyResult<ArrayStorageAny> is_infinite(PyObject* array);
PyResult<ArrayStorageAny> real(PyObject* array);
PyResult<ArrayStorageAny> imag(PyObject* array);

extern const Function ABSOLUTE_FUNCTION;
extern const Function NEGATIVE_FUNCTION;
extern const Function SQUARE_FUNCTION;
extern const Function SQRT_FUNCTION;
extern const Function SIGN_FUNCTION;
extern const Function FLOOR_FUNCTION;
extern const Function CEIL_FUNCTION;
extern const Function ROUND_FUNCTION;
extern const Function EXP_FUNCTION;
extern const Function LOG_FUNCTION;
extern const Function SIN_FUNCTION;
extern const Function COS_FUNCTION;
extern const Function TAN_FUNCTION;
extern const Function ASIN_FUNCTION;
extern const Function ACOS_FUNCTION;
extern const Function ATAN_FUNCTION;
extern const Function IS_NAN_FUNCTION;
extern const Function IS_FINITE_FUNCTION;
extern const Function IS_INFINITE_FUNCTION;
extern const Function REAL_FUNCTION;
extern const Function IMAG_FUNCTION;

// The vek.Array methods abs (absolute), negative, square, sqrt, sign, floor, ceil, round, exp,
// log, sin, cos, tan, asin, acos, atan, is_nan, is_finite and is_infinite.
extern const Function ABS_METHOD;
extern const Function NEGATIVE_METHOD;
extern const Function SQUARE_METHOD;
extern const Function SQRT_METHOD;
extern const Function SIGN_METHOD;
extern const Function FLOOR_METHOD;
extern const Function CEIL_METHOD;
extern const Function ROUND_METHOD;
extern const Function EXP_METHOD;
extern const Function LOG_METHOD;
extern const Function SIN_METHOD;
extern const Function COS_METHOD;
extern const Function TAN_METHOD;
extern const Function ASIN_METHOD;
extern const Function ACOS_METHOD;
extern const Function ATAN_METHOD;
extern const Function IS_NAN_METHOD;
extern const Function IS_FINITE_METHOD;
extern const Function IS_INFINITE_METHOD;

// The read-only properties real and imag of vek.Array.
PyObject* get_real(PyObject* self, void*) noexcept;
PyObject* get_imag(PyObject* self, void*) noexcept;

// Number protocol slots: -a and abs(a).
PyObject* nb_negative(PyObject* a) noexcept;
PyObject* nb_absolute(PyObject* a) noexcept;

}  // namespace vek::py
