// Dtype <-> the archive's element-type message (schema::Dtype).
//
// Writing never fails.  Reading treats the message as outside input: every number is checked
// against the range Dtype can hold before it is narrowed, and every defect is an Error, almost
// always InvalidArchive.  Nested struct dtypes are converted recursively, at most
// DTYPE_NESTING_MAX levels deep, so a crafted message cannot exhaust the stack here nor in the
// recursive equality, copy and destruction of the Dtype it yields.
//
// Conversions are free functions rather than Dtype members so that dtype.hpp stays free of the
// archive schema.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "archive/schema/vek_v1.hpp"
#include "dtype.hpp"
#include "error.hpp"

namespace vek {

// Levels of dtype a message may nest: the top dtype is level 1, its fields' dtypes level 2, ...
// Well above what the wire decoder's recursion limit lets through.
inline constexpr std::size_t DTYPE_NESTING_MAX = 100;

// The message of a dtype: scalar kind + 1 and little-endian, or the struct's fields; the inner
// shape, item size and alignment widened to 32 bits.
archive::schema::Dtype dtype_to_proto(const Dtype& dtype);

// One Field message per struct field, in order, each with its dtype present.
std::vector<archive::schema::dtype_struct::Field> dtype_to_proto_fields(std::span<const DtypeField> fields);

// The dtype a message describes.  The message is only read; on failure nothing is kept.
Result<Dtype> dtype_from_proto(const archive::schema::Dtype& proto);

}  // namespace vek
