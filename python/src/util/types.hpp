// Heap types for the module's classes.  A class is built from a slot table and frozen: its
// attributes cannot be set or deleted afterwards, by Python code or by another module.
#pragma once

#include "util/python.hpp"

#include "util/errors.hpp"
#include "util/pyref.hpp"

namespace vek::py {

// PyType_FromSpec with the immutable-type flag added to spec.flags.
PyResult<PyRef> new_frozen_type(PyType_Spec& spec);

}  // namespace vek::py
