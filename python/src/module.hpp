// The module `vek`: its execution step and the helpers that add an item to it.  Adding an item
// appends its name to `__all__`, so the registration order in module.cpp is the order users see.
#pragma once

#include "util/python.hpp"

#include <span>

#include "util/args.hpp"
#include "util/errors.hpp"

namespace vek {

// Runs once per module object, on the importing thread: registers the class, the functions and
// the attributes.  0 on success; -1 with the Python error set.
int module_exec(PyObject* module) noexcept;

// A str attribute of the module.
struct ModuleString {
    const char* name;
    const char* value;
    const char* doc;  // for the interface description; a str has no doc of its own
};

// What module_exec registers, in its order (the class first): the interface description of the
// module is generated from these and from the class's type spec.
const char* module_doc();
std::span<const py::Function* const> module_functions();
std::span<const ModuleString> module_strings();

}  // namespace vek

namespace vek::py {

// Creates the function bound to the module and adds it under its __name__.
PyStatus add_function(PyObject* module, const Function& function);
// Adds obj (borrowed) under name.
PyStatus add_object(PyObject* module, const char* name, PyObject* obj);

}  // namespace vek::py
