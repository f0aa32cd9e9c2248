// NumPy dtype descriptors <-> the core Dtype.
//
// Element types map by NumPy kind character and item size; a structured descriptor maps field by
// field, in name order, and must follow the packed or the naturally aligned layout.  The core
// Dtype has no byte order: element data is kept in native (little-endian) order, so a
// non-native descriptor maps to the Dtype of its native equivalent, and every descriptor made
// here is native.  Code that hands NumPy memory to the core asks descr_is_native first and
// converts what is not (descr_native gives the dtype to convert to).
//
// Descriptors can come from anywhere, nested to any depth: every walk refuses struct nesting
// deeper than DTYPE_NESTING_MAX levels instead of recursing without bound.
//
// Every function runs with the interpreter lock held, keeps no state and holds no lock of ours.
#pragma once

#include "util/numpy.hpp"

#include "dtype.hpp"
#include "util/errors.hpp"
#include "util/pyref.hpp"

namespace vek::py::dtype {

// Struct levels a conversion walks at most (the outermost struct is level 1).
inline constexpr int DTYPE_NESTING_MAX = 64;

// A new native NumPy dtype for `dtype`: NumPy's builtin descriptor of a scalar kind, a struct
// built from names/offsets/formats/itemsize (numpy.dtype(..., align=True) for the aligned
// layout), then the inner shape as a sub-array.  ValueError when NumPy's item size or alignment
// differ from the Dtype's; NumPy's own exceptions pass through.
PyResult<PyRef> dtype_to_numpy(const Dtype& dtype);

// The core Dtype of a descriptor (borrowed), refusing what the core cannot hold with ValueError.
// A non-native descriptor gives the Dtype of its native equivalent.
PyResult<Dtype> dtype_from_numpy(PyArray_Descr* descr);

// A new reference to the native descriptor of any dtype-like object (what numpy.dtype(obj)
// accepts), refusing None with TypeError.  A non-native dtype argument gives its native
// equivalent, so arrays described by the result hold the bytes the core produces.
PyResult<PyRef> numpy_descr_from_any(PyObject* obj);

// Whether every part of a descriptor (itself, its sub-array base, its fields at every level) is
// in native byte order or has none.
PyResult<bool> descr_is_native(PyArray_Descr* descr);

// A new reference to the native equivalent of a descriptor: the descriptor itself when it is
// native, else a copy with every part in native order.
PyResult<PyRef> descr_native(PyArray_Descr* descr);

inline PyArray_Descr* as_descr(const PyRef& ref) { return reinterpret_cast<PyArray_Descr*>(ref.get()); }

}  // namespace vek::py::dtype
