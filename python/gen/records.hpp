// The interface description records of the module: one JSON object per module, class, module
// function, class member and module attribute, generated from the description the module is
// registered from (the functions' Signatures, the registration list, the class's type spec)
// rather than written by hand, so the records cannot drift from what the module does.
//
// Record layout: a u32 little-endian byte count N, N bytes of compact UTF-8 JSON, zero bytes to
// a multiple of 4.  Keys of records, of `arguments` and of argument entries are in ascending
// order; expression nodes write `type` first (type_hint.hpp).  The module, the class and the
// module functions carry an `id` (a decimal string: a hash of the qualified name); members
// name their class and attributes their module as `parent`.
#pragma once

#include "util/python.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"
#include "util/args.hpp"

namespace vek::iface {

// What the records are made from.
struct ModuleDescription {
    const char* name;
    const char* doc;
    // The module's one class; added first, then the functions, then the strings.
    const PyType_Spec* cls;
    std::span<const py::Function* const> functions;
    std::span<const ModuleString> strings;
};

// The description of `vek` as module.cpp and array_class.cpp register it.
ModuleDescription vek_description();

struct Record {
    std::string symbol;  // the exported name of the data object
    std::string json;
};

// Every record, the module's first; or the first fault of the description (an annotation that
// does not parse, a slot or method that has no description, a name used twice), as a message.
std::expected<std::vector<Record>, std::string> build_records(const ModuleDescription& module);

// The record's bytes: length, JSON, zero padding.
std::string record_bytes(std::string_view json);

// A C++ source that defines each record as an exported read-only data object.
std::string records_source(std::span<const Record> records);

// The id of a qualified name ("vek", "vek.Array", "vek.add").
uint64_t record_id(std::string_view qualified_name);

}  // namespace vek::iface
