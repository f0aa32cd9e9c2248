// vek.compact and the method Array.compact: any array-like computed and compressed into blocks
// held in memory.
#pragma once

#include "util/python.hpp"

#include "util/args.hpp"
#include "util/errors.hpp"
#include "util/pyref.hpp"

namespace vek::py {

// The body of both: `array` is anything the operand conversion takes; `dtype` null (keep the
// element type) or a dtype-like object to cast to first; `params` null or a dict.  The
// compression runs detached from the interpreter.
PyResult<PyRef> compact_impl(PyObject* array, PyObject* dtype, PyObject* params);

extern const Function COMPACT_FUNCTION;

}  // namespace vek::py
