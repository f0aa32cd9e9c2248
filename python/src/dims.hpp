// Dim arguments: one integer or a tuple of integers naming dims (or shape extents), turned into
// fixed-capacity lists of at most NDIM_MAX entries and resolved against an array's dim count,
// negative dims counting from the end.  Failures raise the Python exception and return Raised.
#pragma once

#include "util/python.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dimension.hpp"
#include "util/arrayvec.hpp"
#include "util/convert.hpp"
#include "util/errors.hpp"

namespace vek::py {

// One integer (is_tuple false, one value) or the items of a tuple, in order.
template <class T>
struct ItemOrTuple {
    bool is_tuple = false;
    std::vector<T> values;
};

// int32_t: the `dim` arguments; int64_t: `shape` arguments; uint64_t: the `read_size` key.
template <class T>
PyResult<ItemOrTuple<T>> extract_item_or_tuple(PyObject* obj);

template <class T>
using DimArray = ArrayVec<T, NDIM_MAX>;

// ValueError "Number of dimensions {n} exceeds the maximum supported 8" for more than 8 values.
template <class T>
PyResult<DimArray<T>> into_dim_array(const ItemOrTuple<T>& value);

// Dims resolved to 0..ndim-1, in the order given; duplicates are kept.
using DimIndexList = ArrayVec<std::size_t, NDIM_MAX>;

// Refuses ndim > 8, then resolves every dim.
PyResult<DimIndexList> normalize_dims(std::span<const int32_t> dims, std::size_t ndim);
// Resolves every dim; a list of more than 8 dims is refused first.
PyResult<DimIndexList> normalize_dim_list(std::span<const int32_t> dims, std::size_t ndim);
// A given dim resolves as above; an absent one means dim 0 of a one-dim array.
PyResult<std::size_t> normalize_dim_optional(std::optional<int32_t> dim, std::size_t ndim);

template <class T>
struct FromPy<ItemOrTuple<T>> {
    static PyResult<ItemOrTuple<T>> convert(PyObject* obj) { return extract_item_or_tuple<T>(obj); }
};

extern template PyResult<ItemOrTuple<int32_t>> extract_item_or_tuple<int32_t>(PyObject*);
extern template PyResult<ItemOrTuple<int64_t>> extract_item_or_tuple<int64_t>(PyObject*);
extern template PyResult<ItemOrTuple<uint64_t>> extract_item_or_tuple<uint64_t>(PyObject*);
extern template PyResult<DimArray<int32_t>> into_dim_array<int32_t>(const ItemOrTuple<int32_t>&);
extern template PyResult<DimArray<int64_t>> into_dim_array<int64_t>(const ItemOrTuple<int64_t>&);
extern template PyResult<DimArray<uint64_t>> into_dim_array<uint64_t>(const ItemOrTuple<uint64_t>&);

}  // namespace vek::py
