// Reading a vek.Array, or a rectangular region of it, into NumPy memory.
#pragma once

#include "util/python.hpp"

#include <cstdint>
#include <span>

#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "storage/any.hpp"
#include "storage/buf.hpp"
#include "util/errors.hpp"
#include "util/pyref.hpp"

namespace vek::py {

// An uninitialised NumPy array of `shape` whose memory follows `order` (outermost dim first; an
// empty or identity order is C order).  The descriptor reference is consumed.
PyResult<PyRef> numpy_empty_ordered(PyRef descr, std::span<const uint64_t> shape, std::span<const uint8_t> order);

// Reads `ranges` of `storage` into `dest` (one stride per dim of the storage): in one read_data
// call when the data sits in plain memory or the region fits the spec's read budget, otherwise
// piece by piece.
Status to_ndarray_impl(const ArrayStorageAny& storage, std::span<const Range> ranges, StridedBuf& dest,
                       ReadContext& ctx);

}  // namespace vek::py
