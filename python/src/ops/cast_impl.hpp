// A lazy cast chosen by run-time element type: the bridge from a Dtype known only at run time to
// the typed Cast node of one (source, target) pair.
//
// Built for the 174 pairs the core casts: each of the 12 real kinds (bool included) to every
// kind, and each complex kind to the two complex kinds and bool.  Both sides must be plain
// dtypes; a dtype equal to the target is returned as it is, whatever it is (structs and inner
// shapes included).  Nothing is read: the conversion happens element by element when the
// result is read.
#pragma once

#include "util/python.hpp"

#include "dtype.hpp"
#include "storage/any.hpp"
#include "util/errors.hpp"

namespace vek::py {

// `array` cast to `dtype`: the handle itself when its dtype equals `dtype`, else a new handle
// over a Cast node.  Refuses every other pair with TypeError "Unsupported cast from {} to {}"
// (source, then target dtype, each in its display form), releasing `array`.
PyResult<ArrayStorageAny> cast_impl(ArrayStorageAny array, const Dtype& dtype);

}  // namespace vek::py
