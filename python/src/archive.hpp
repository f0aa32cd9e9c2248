// vek.read_array, vek.write_array and the method Array.write_to: .vek archives by file path or
// through a Python file-like object.
//
// Paths are worked on detached from the interpreter; a file-like object is driven through its
// own methods, so the interpreter lock stays held throughout.  Either way the archive code sees
// only a ByteReader or ByteWriter behind an 8192-byte buffer.
//
// Invariants:
// - A write by path that fails leaves no partial archive: the file is cut back to where the
//   write began, or removed when this call created it.
// - An exception from a file-like object's method that is not an Exception (KeyboardInterrupt,
//   SystemExit, ...) reaches the caller as it is; any other becomes an input/output error.
#pragma once

#include "util/python.hpp"

#include "util/args.hpp"
#include "util/errors.hpp"

namespace vek::py {

// The body of write_array and Array.write_to: `array` is anything the operand conversion takes,
// `params` null or a dict.
PyStatus write_array_impl(PyObject* array, PyObject* path_or_writer, bool append, PyObject* params);

extern const Function READ_ARRAY_FUNCTION;
extern const Function WRITE_ARRAY_FUNCTION;
// Array.write_to(path_or_writer, *, append=False, params=None)
extern const Function WRITE_TO_METHOD;

}  // namespace vek::py
