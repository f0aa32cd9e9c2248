/*
 * Builds the contents of the vek module during its execution step. The Array class, each entry of
 * MODULE_FUNCTIONS and each entry of MODULE_STRINGS goes through add_named, which appends the name
 * to `__all__` before setting the attribute, so the order of these tables is the order of
 * `__all__`. exec_steps stops at the first failing step and leaves the Python error set;
 * module_exec runs it inside py::guard and turns its status into 0 or -1. The Panic type is set as
 * a plain attribute, so it stays out of `__all__`. The interpreter-exit watch is registered after
 * everything else. module_doc, module_functions and module_strings expose these same tables for
 * the generated interface description.
 */
#include "module.hpp"

#include <array>

#include "archive.hpp"
#include "array_class.hpp"
#include "compact.hpp"
#include "ops/as_array.hpp"
#include "ops/binary.hpp"
#include "ops/bitwise.hpp"
#include "ops/cast.hpp"
#include "ops/compare.hpp"
#include "ops/reduction.hpp"
#include "ops/shape.hpp"
#include "ops/unary.hpp"
#include "util/gil.hpp"
#include "util/pyref.hpp"

#ifndef VEK_VERSION
#error "VEK_VERSION must be defined by the build"
#endif

namespace vek {

namespace {

// The module docstring. The export table also hands it to the module definition, so editing it
// changes both help(vek) and the generated description.
constexpr const char MODULE_DOC[] =
    "Block-compressed, lazily evaluated n-dimensional arrays for use beside NumPy.\n"
    "\n"
    "vek keeps array data cut into equal n-dimensional blocks, each byte-shuffled and\n"
    "zstd-compressed on its own, in memory or in .vek archive files, and records operations\n"
    "(arithmetic, comparisons, casts, shape changes, reductions) as lazy nodes instead of\n"
    "computing them.  Nothing is computed until data is requested: indexing, numpy(), item(),\n"
    "compact() or writing to a file reads only the blocks a region needs, chunk by chunk.\n"
    "\n"
    "Quick start:\n"
    "\n"
    "    import numpy as np, vek\n"
    "    a = vek.compact(np.arange(1_000_000, dtype=np.float32).reshape(1000, 1000))\n"
    "    b = (a * 2 + 1).sum(dim=0)      # lazy: nothing computed yet\n"
    "    b.numpy()                        # computes, reading block by block\n"
    "\n"
    "Use it for arrays that are large next to memory but compress well, for pipelines that read\n"
    "small regions of large arrays, and for writing computed results straight to compressed\n"
    "files.  Arrays have at most 8 dims and NumPy's bool, integer, float and complex dtypes;\n"
    "indexing supports integers, slices of step 1 and one ellipsis.";

// Module functions in registration order (the order of `__all__`).
const py::Function* const MODULE_FUNCTIONS[] = {
    &py::COMPACT_FUNCTION,
    &py::READ_ARRAY_FUNCTION,
    &py::WRITE_ARRAY_FUNCTION,
    &py::ASARRAY_FUNCTION,
    &py::CAST_FUNCTION,
    &py::ADD_FUNCTION,
    &py::DIVIDE_FUNCTION,
    &py::FLOOR_DIVIDE_FUNCTION,
    &py::MULTIPLY_FUNCTION,
    &py::POWER_FUNCTION,
    &py::SUBTRACT_FUNCTION,
    &py::BITWISE_AND_FUNCTION,
    &py::BITWISE_LEFT_SHIFT_FUNCTION,
    &py::BITWISE_NOT_FUNCTION,
    &py::BITWISE_OR_FUNCTION,
    &py::BITWISE_RIGHT_SHIFT_FUNCTION,
    &py::BITWISE_ROTATE_LEFT_FUNCTION,
    &py::BITWISE_ROTATE_RIGHT_FUNCTION,
    &py::BITWISE_XOR_FUNCTION,
    &py::COUNT_ONES_FUNCTION,
    &py::COUNT_ZEROS_FUNCTION,
    &py::LEADING_ZEROS_FUNCTION,
    &py::LOGICAL_AND_FUNCTION,
    &py::LOGICAL_NOT_FUNCTION,
    &py::LOGICAL_OR_FUNCTION,
    &py::LOGICAL_XOR_FUNCTION,
    &py::REVERSE_BITS_FUNCTION,
    &py::SWAP_BYTES_FUNCTION,
    &py::TRAILING_ZEROS_FUNCTION,
    &py::WHERE_FUNCTION,
    &py::EQUAL_FUNCTION,
    &py::GREATER_FUNCTION,
    &py::GREATER_EQUAL_FUNCTION,
    &py::ISCLOSE_FUNCTION,
    &py::LESS_FUNCTION,
    &py::LESS_EQUAL_FUNCTION,
    &py::MAXIMUM_FUNCTION,
    &py::MINIMUM_FUNCTION,
    &py::NOT_EQUAL_FUNCTION,
    &py::BROADCAST_FUNCTION,
    &py::CONCATENATE_FUNCTION,
    &py::FLATTEN_FUNCTION,
    &py::FLIP_FUNCTION,
    &py::INSERT_DIM_FUNCTION,
    &py::PERMUTE_DIMS_FUNCTION,
    &py::REMOVE_DIM_FUNCTION,
    &py::REPEAT_FUNCTION,
    &py::RESHAPE_FUNCTION,
    &py::ROLL_FUNCTION,
    &py::SLICE_FUNCTION,
    &py::SQUEEZE_FUNCTION,
    &py::STACK_FUNCTION,
    &py::SWAPDIMS_FUNCTION,
    &py::TILE_FUNCTION,
    &py::UNSQUEEZE_FUNCTION,
    &py::ABSOLUTE_FUNCTION,
    &py::ACOS_FUNCTION,
    &py::ASIN_FUNCTION,
    &py::ATAN_FUNCTION,
    &py::CEIL_FUNCTION,
    &py::COS_FUNCTION,
    &py::EXP_FUNCTION,
    &py::FLOOR_FUNCTION,
    &py::LOG_FUNCTION,
    &py::NEGATIVE_FUNCTION,
    &py::ROUND_FUNCTION,
    &py::SIGN_FUNCTION,
    &py::SIN_FUNCTION,
    &py::SQRT_FUNCTION,
    &py::SQUARE_FUNCTION,
    &py::TAN_FUNCTION,
    &py::IS_FINITE_FUNCTION,
    &py::IS_INFINITE_FUNCTION,
    &py::IS_NAN_FUNCTION,
    &py::ALL_FUNCTION,
    &py::ANY_FUNCTION,
    &py::ARGMAX_FUNCTION,
    &py::ARGMIN_FUNCTION,
    &py::CLAMP_FUNCTION,
    &py::MAX_FUNCTION,
    &py::MEAN_FUNCTION,
    &py::MIN_FUNCTION,
    &py::PRODUCT_FUNCTION,
    &py::STD_FUNCTION,
    &py::SUM_FUNCTION,
    &py::VAR_FUNCTION,
    &py::DTYPE_SUB_FIELD_FUNCTION,
    &py::IMAG_FUNCTION,
    &py::REAL_FUNCTION,
};

// The doc text is joined with VEK_VERSION at compile time by literal concatenation, so VEK_VERSION
// must be a string literal.
constexpr ModuleString MODULE_STRINGS[] = {
    {"__version__", VEK_VERSION, "The version of vek, a str such as \"" VEK_VERSION "\"."},
    {"_build_profile", "release", "The build profile of the compiled library: \"release\"."},
};

// The new str is owned by text and released on return. add_object does not consume it, so the
// attribute and the `__all__` entry each hold their own reference.
py::PyStatus add_string(PyObject* module, const char* name, const char* value) {
    py::PyRef text = py::PyRef::steal(PyUnicode_FromString(value));
    if (!text) return py::raised();
    return py::add_object(module, name, text.get());
}

py::PyStatus exec_steps(PyObject* module) {
    // A null module counts as a failure that was passed in. A pending error is kept as it is; when
    // none is set, a SystemError is raised, so -1 never leaves without an exception.
    if (!module) {
        if (!PyErr_Occurred()) return py::raise(PyExc_SystemError, "attempted to fetch exception but none was set");
        return py::raised();
    }
    // Only real module objects are accepted, since add_function reads the module's name with
    // PyModule_GetNameObject.
    if (!PyModule_Check(module))
        return py::raise(PyExc_TypeError, "expected a module object, got {}", py::type_qualname(module));
    // `__all__` follows this order: the class, the functions, then the two strings.
    PyTypeObject* array_type = py::array_type();
    // Adding the class first makes "Array" the first entry of `__all__`.
    if (!array_type) return py::raised();
    VEK_PY_TRY(py::add_object(module, "Array", reinterpret_cast<PyObject*>(array_type)));
    // VEK_PY_TRY stops at the first failing add. Items added before it stay on the module and in
    // `__all__`.
    for (const py::Function* f : MODULE_FUNCTIONS) VEK_PY_TRY(py::add_function(module, *f));
    for (const ModuleString& s : MODULE_STRINGS) VEK_PY_TRY(add_string(module, s.name, s.value));
    // The panic exception is reachable for `except vek.Panic`, but is not part of `__all__`.
    PyObject* panic = py::panic_type();
    if (!panic) return py::raised();
    // Set directly rather than through add_object, so no name is appended to `__all__`.
    if (PyObject_SetAttrString(module, "Panic", panic) < 0) return py::raised();
    // A failure here still returns -1, after every attribute has already been added.
    if (py::watch_interpreter_exit() < 0) return py::raised();
    return {};
}

}  // namespace

// These return views of the same static tables that exec_steps walks, so the description cannot
// list items or an order that differ from the live module.
const char* module_doc() { return MODULE_DOC; }
std::span<const py::Function* const> module_functions() { return MODULE_FUNCTIONS; }
std::span<const ModuleString> module_strings() { return MODULE_STRINGS; }

// The step runs inside py::guard. Its true or false status becomes the 0 or -1 a module exec slot
// must return.
int module_exec(PyObject* module) noexcept {
    return py::guard([&]() -> int { return exec_steps(module) ? 0 : -1; });
}

}  // namespace vek

namespace vek::py {

namespace {

// Only AttributeError counts as a missing `__all__`. In that case an empty list is created and
// stored on the module, so the first add creates `__all__`. Any other lookup error passes through.
// A present `__all__` that is not a list is refused with TypeError rather than replaced, because
// PyList_Append needs a list.
PyResult<PyRef> module_all(PyObject* module) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return raised();
        return all;
    }
    if (!PyList_Check(all.get()))
        return raise(PyExc_TypeError, "`__all__` must be a list, got {}", type_qualname(all.get()));
    return all;
}

// `__all__` is fetched again for each item. Adding the same name twice lists it twice in
// `__all__`, and the second object replaces the first as the attribute.
PyStatus add_named(PyObject* module, PyObject* name, PyObject* obj) {
    PyRef all = VEK_PY_TRY(module_all(module));
    if (PyList_Append(all.get(), name) < 0) return raised();
    if (PyObject_SetAttr(module, name, obj) < 0) return raised();
    return {};
}

}  // namespace

// The function is bound to the module as its self and gets the module's name as its module. Its
// registered name is read back from the created object's `__name__`, so the name users see is
// whatever the Function definition gives.
PyStatus add_function(PyObject* module, const Function& function) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return raised();
    // PyModule_GetNameObject returned a new reference. owned_name releases it on every return,
    // after PyCFunction_NewEx has taken its own.
    PyRef owned_name = PyRef::steal(module_name);
    PyRef fn = PyRef::steal(PyCFunction_NewEx(function.def(), module, module_name));
    if (!fn) return raised();
    PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return raised();
    // A str is required because the name is used both as a `__all__` entry and as the attribute
    // name for PyObject_SetAttr.
    if (!PyUnicode_Check(name.get()))
        return raise(PyExc_TypeError, "function name must be a str, got {}", type_qualname(name.get()));
    return add_named(module, name.get(), fn.get());
}

// The C string becomes a new str key that is released after add_named. obj is only borrowed.
PyStatus add_object(PyObject* module, const char* name, PyObject* obj) {
    PyRef key = PyRef::steal(PyUnicode_FromString(name));
    if (!key) return raised();
    return add_named(module, key.get(), obj);
}

}  // namespace vek::py
