#include "util/types.hpp"

namespace vek::py {

// Changes the caller's spec itself: the flag stays set in it after the call.
PyResult<PyRef> new_frozen_type(PyType_Spec& spec) {
    spec.flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyRef type = PyRef::steal(PyType_FromSpec(&spec));
    if (!type) return raised();
    return type;
}

}  // namespace vek::py
