// The shape functions: views that add, drop, reorder, mirror, shift, repeat, reshape, select or
// join dims without reading or copying an element.  Each works on any dtype (struct dtypes and
// inner shapes included), keeps its input's dtype and NumPy dtype object, and returns the input
// object itself when its arguments describe no change.  The module functions, the vek.Array
// methods and the property T share one implementation per operation.
#pragma once

#include "util/python.hpp"

#include "util/args.hpp"

namespace vek::py {

extern const Function BROADCAST_FUNCTION;
extern const Function CONCATENATE_FUNCTION;
extern const Function FLATTEN_FUNCTION;
extern const Function FLIP_FUNCTION;
extern const Function INSERT_DIM_FUNCTION;
extern const Function PERMUTE_DIMS_FUNCTION;
extern const Function REMOVE_DIM_FUNCTION;
extern const Function REPEAT_FUNCTION;
extern const Function RESHAPE_FUNCTION;
extern const Function ROLL_FUNCTION;
extern const Function SLICE_FUNCTION;
extern const Function SQUEEZE_FUNCTION;
extern const Function STACK_FUNCTION;
extern const Function SWAPDIMS_FUNCTION;
extern const Function TILE_FUNCTION;
extern const Function UNSQUEEZE_FUNCTION;

// The vek.Array methods of the same names.
extern const Function BROADCAST_METHOD;
extern const Function FLATTEN_METHOD;
extern const Function FLIP_METHOD;
extern const Function INSERT_DIM_METHOD;
extern const Function PERMUTE_DIMS_METHOD;
extern const Function REMOVE_DIM_METHOD;
extern const Function REPEAT_METHOD;
extern const Function RESHAPE_METHOD;
extern const Function ROLL_METHOD;
extern const Function SLICE_METHOD;
extern const Function SQUEEZE_METHOD;
extern const Function SWAPDIMS_METHOD;
extern const Function TILE_METHOD;
extern const Function UNSQUEEZE_METHOD;

// The getter of the property vek.Array.T: every dim reversed.
PyObject* array_transpose(PyObject* self, void*) noexcept;

}  // namespace vek::py
