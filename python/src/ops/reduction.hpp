// The reduction functions: sum, mean, product, max, min, all, any, var, std, argmax and argmin.
// Each implementation is shared by the module function and the vek.Array method of the same
// operation (the method for products is `prod`), so both give identical results and errors.
#pragma once

#include "util/python.hpp"

#include <cstdint>
#include <optional>

#include "dims.hpp"
#include "storage/any.hpp"
#include "util/args.hpp"
#include "util/errors.hpp"

namespace vek::py {

// The `dim` of the multi-dim reductions: absent for every dim, else one dim or a tuple of dims,
// negative ones counted from the end.
using ReduceDimArg = std::optional<ItemOrTuple<int32_t>>;

// Each takes the array argument (anything the operand conversion takes; a scalar becomes a 0-d
// array of its 64-bit kind) and returns the lazy result.  With keepdim the reduced dims stay as
// dims of length 1.
PyResult<ArrayStorageAny> sum(PyObject* array, const ReduceDimArg& dim, bool keepdim);
PyResult<ArrayStorageAny> mean(PyObject* array, const ReduceDimArg& dim, bool keepdim);
PyResult<ArrayStorageAny> product(PyObject* array, const ReduceDimArg& dim, bool keepdim);
PyResult<ArrayStorageAny> max(PyObject* array, const ReduceDimArg& dim, bool keepdim);
PyResult<ArrayStorageAny> min(PyObject* array, const ReduceDimArg& dim, bool keepdim);
PyResult<ArrayStorageAny> all(PyObject* array, const ReduceDimArg& dim, bool keepdim);
PyResult<ArrayStorageAny> any(PyObject* array, const ReduceDimArg& dim, bool keepdim);
// `ddof` is stored unchanged; it divides the squared deviations by (count - ddof) when read.
// std_dev is the implementation of `std`.
PyResult<ArrayStorageAny> var(PyObject* array, const ReduceDimArg& dim, bool keepdim, double ddof);
PyResult<ArrayStorageAny> std_dev(PyObject* array, const ReduceDimArg& dim, bool keepdim, double ddof);
// One dim, or none for a one-dim array; u64 positions along it.
PyResult<ArrayStorageAny> argmax(PyObject* array, std::optional<int32_t> dim, bool keepdim);
PyResult<ArrayStorageAny> argmin(PyObject* array, std::optional<int32_t> dim, bool keepdim);

extern const Function SUM_FUNCTION;
extern const Function MEAN_FUNCTION;
extern const Function PRODUCT_FUNCTION;
extern const Function MAX_FUNCTION;
extern const Function MIN_FUNCTION;
extern const Function ALL_FUNCTION;
extern const Function ANY_FUNCTION;
extern const Function VAR_FUNCTION;
extern const Function STD_FUNCTION;
extern const Function ARGMAX_FUNCTION;
extern const Function ARGMIN_FUNCTION;

// The vek.Array methods sum, mean, prod, max, min, all, any, var, std, argmax and argmin.
extern const Function SUM_METHOD;
extern const Function MEAN_METHOD;
extern const Function PROD_METHOD;
extern const Function MAX_METHOD;
extern const Function MIN_METHOD;
extern const Function ALL_METHOD;
extern const Function ANY_METHOD;
extern const Function VAR_METHOD;
extern const Function STD_METHOD;
extern const Function ARGMAX_METHOD;
extern const Function ARGMIN_METHOD;

}  // namespace vek::py
