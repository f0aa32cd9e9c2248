// Basic index parsing: the index of numpy(index), a[index] and slice(array, index) as one
// half-open range per dim and the dims an integer selected.  Accepted: integers, slices of step
// 1 and at most one ellipsis, at most 8 items; every bound is checked strictly (nothing is
// clamped, except a slice stop beyond the signed 64-bit range, read as the dim's length).
#pragma once

#include "util/python.hpp"

#include <cstdint>
#include <span>

#include "dimension.hpp"
#include "util/bitmap.hpp"
#include "util/errors.hpp"

namespace vek::py {

struct BasicIndex {
    Ranges ranges;      // per dim: 0 <= start <= end <= length
    DimBitmap removed;  // per dim: selected by an integer (its range has length 1)
};

// index null means no index: the whole array.  Any other object, None included, is parsed.
PyResult<BasicIndex> parse_basic_index(PyObject* index, std::span<const uint64_t> shape);

}  // namespace vek::py
