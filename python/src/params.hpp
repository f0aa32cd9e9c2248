// The `params` dictionary of the functions that create or store arrays, turned into the core's
// ArrayParams.  Unset keys stay unset: the compaction or the writer fills them later from the
// source's spec or chooses them automatically.
#pragma once

#include "util/python.hpp"

#include "storage/params.hpp"
#include "util/errors.hpp"

namespace vek::py {

// params null or None: every field unset.  Otherwise a dict (or subclass) with the keys
// block_shape, block_shape_fixed_dims, block_size, read_size, codec, compression_level and
// filters; a None value counts as absent.  Conversion errors of all known keys come before the
// refusal of unknown keys, and both before the checks of the values.
PyResult<ArrayParams> resolve_array_params(PyObject* params);

}  // namespace vek::py
