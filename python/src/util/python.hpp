// The one way binding code includes the interpreter's headers: Python.h must come before any
// standard header, and sizes in argument formats are Py_ssize_t.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
