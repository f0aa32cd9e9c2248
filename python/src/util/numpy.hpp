// NumPy's C API for the binding sources.  Every source includes it through this header, so all
// share one API table (PY_ARRAY_UNIQUE_SYMBOL), which numpy.cpp owns.  The table is imported on
// first use, not at module import: call ensure_numpy() before the first NumPy call.
#pragma once

#include "util/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL vek_numpy_api
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#ifndef VEK_NUMPY_OWN_API_TABLE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "util/errors.hpp"

namespace vek::py {

// Imports NumPy's C-API table once per process; later calls cost one atomic load.
PyStatus ensure_numpy();

}  // namespace vek::py
