// Row-major (C order) strides: the last dim fastest, each earlier dim's stride the next one's
// stride times the next one's length.  Products wrap modulo 2^64; only a shape whose size does not
// fit in 64 bits wraps, and no buffer holds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dimension.hpp"
#include "error.hpp"
#include "util/arrayvec.hpp"

namespace vek {

// Writes the row-major strides of `shape` into `strides` (one per dim), the last dim's being
// `inner`: the itemsize for byte strides, 1 for element strides.
template <class T>
void fill_row_major_strides(std::span<T> strides, std::span<const uint64_t> shape, uint64_t inner) {
    VEK_ASSERT(strides.size() == shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
        strides[d] = static_cast<T>(inner);
        inner *= shape[d];
    }
}

// The row-major byte strides of `shape` at `itemsize`.
inline ArrayVec<int64_t, NDIM_MAX> row_major_strides(std::span<const uint64_t> shape, uint64_t itemsize) {
    ArrayVec<int64_t, NDIM_MAX> strides;
    for (std::size_t d = 0; d < shape.size(); ++d) strides.push(0);
    fill_row_major_strides(strides.span(), shape, itemsize);
    return strides;
}

// True when `strides` are the row-major byte strides of `shape` at `itemsize` (one per dim).
inline bool is_row_major(std::span<const int64_t> strides, std::span<const uint64_t> shape, uint64_t itemsize) {
    if (strides.size() != shape.size()) return false;
    uint64_t next = itemsize;
    for (std::size_t d = shape.size(); d-- > 0;) {
        if (strides[d] != static_cast<int64_t>(next)) return false;
        next *= shape[d];
    }
    return true;
}

}  // namespace vek
