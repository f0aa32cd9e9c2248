// The members of vek.Array that are not py::Functions: the methods the interpreter makes from
// the class's type slots (`__add__` and `__radd__` from the number slot of +, `__lt__` ... from
// rich comparison) and the properties of its getset table.  The interface description takes
// from here what the slot list and the getset table cannot say: a slot member's signature, as
// the interpreter gives it, with its return annotation and doc, and a property's return
// annotation.  Every slot the class may use is described here already, so wiring a slot or a
// property into array_class.cpp is all it takes; one that is not described fails the build.
#pragma once

#include "util/python.hpp"

#include <span>

#include "util/args.hpp"

namespace vek::py {

struct SlotMember {
    int slot;       // Py_nb_add
    Signature sig;  // owner "Array"; the parameters after self, positional-only as the interpreter has them
    const char* doc;
};

struct PropertyMember {
    const char* name;
    const char* returns;  // the return annotation
};

// Every member that the type slots below make, in slot order.
std::span<const SlotMember> slot_members();
// Slots that make no member: the doc, the lifecycle hooks, the method and getset tables, and
// the hash slot, which is always PyObject_HashNotImplemented (`__hash__` is None).
bool slot_without_member(int slot);
std::span<const PropertyMember> property_members();

}  // namespace vek::py
