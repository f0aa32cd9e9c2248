/*
 * Converts Python dim and shape arguments, an int or a tuple of ints, into vectors and
 * fixed-capacity lists of at most NDIM_MAX entries. It also resolves dim indices against an
 * array's dim count, so negative ones count from the end. The templates are instantiated here for
 * int32_t, int64_t and uint64_t only, matching the extern declarations in the header.
 */
#include "dims.hpp"

#include "util/pyref.hpp"

namespace vek::py {

namespace {

// Picks the converter at compile time; any T other than int32_t or int64_t falls to to_u64.
template <class T>
PyResult<T> to_int(PyObject* obj) {
    if constexpr (std::is_same_v<T, int32_t>)
        return to_i32(obj);
    else if constexpr (std::is_same_v<T, int64_t>)
        return to_i64(obj);
    else
        return to_u64(obj);
}

VEK_COLD Raised raise_too_many_dims(std::size_t n) {
    return raise(PyExc_ValueError, "Number of dimensions {} exceeds the maximum supported {}", n, NDIM_MAX);
}

VEK_COLD Raised raise_dim_out_of_bounds(int32_t dim, std::size_t ndim) {
    return raise(PyExc_ValueError, "dim {} is out of bounds for array of dimension {}", dim, ndim);
}

// -ndim <= dim < ndim, counted from the end when negative.
PyResult<std::size_t> resolve_dim(int32_t dim, std::size_t ndim) {
    // ndim is widened to int64_t before it is negated, so `-n` cannot wrap as an unsigned value.
    // Example: dim -1 with ndim 3 gives 2, while dim 3 or -4 raises; with ndim 0 every dim raises.
    const int64_t n = static_cast<int64_t>(ndim);
    if (dim < -n || dim >= n) [[unlikely]]
        return raise_dim_out_of_bounds(dim, ndim);
    return static_cast<std::size_t>(dim < 0 ? dim + n : dim);
}

}  // namespace

template <class T>
PyResult<ItemOrTuple<T>> extract_item_or_tuple(PyObject* obj) {
    ItemOrTuple<T> out;
    if (PyTuple_Check(obj)) {
        out.is_tuple = true;
        const Py_ssize_t n = PyTuple_GET_SIZE(obj);
        // Reserves at least 4 slots even for shorter tuples.
        out.values.reserve(static_cast<std::size_t>(n < 4 ? 4 : n));
        // Stops at the first bad item and keeps that item's own error from the converter; only the
        // non-tuple path below rewrites a TypeError.
        for (Py_ssize_t i = 0; i < n; ++i) out.values.push_back(VEK_PY_TRY(to_int<T>(PyTuple_GET_ITEM(obj, i))));
        return out;
    }
    auto v = to_int<T>(obj);
    if (!v) {
        // Only a TypeError is replaced by the combined message; any other exception from the
        // converter propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return raised();
        PyErr_Clear();
        return raise(PyExc_TypeError, "expected an int, or a tuple of ints, got {}", type_name(obj));
    }
    out.values.push_back(*v);
    return out;
}

template <class T>
PyResult<DimArray<T>> into_dim_array(const ItemOrTuple<T>& value) {
    // ArrayVec has fixed capacity NDIM_MAX, so the length is checked before any push.
    if (value.values.size() > NDIM_MAX) return raise_too_many_dims(value.values.size());
    DimArray<T> dims;
    for (T v : value.values) dims.push(v);
    return dims;
}

PyResult<DimIndexList> normalize_dims(std::span<const int32_t> dims, std::size_t ndim) {
    // Refuses an array whose own dim count is over the limit, even when the dim list is short.
    if (ndim > NDIM_MAX) return raise_too_many_dims(ndim);
    return normalize_dim_list(dims, ndim);
}

PyResult<DimIndexList> normalize_dim_list(std::span<const int32_t> dims, std::size_t ndim) {
    // Checked before pushing, because DimIndexList also holds at most NDIM_MAX entries.
    if (dims.size() > NDIM_MAX) return raise_too_many_dims(dims.size());
    DimIndexList out;
    for (int32_t d : dims) out.push(VEK_PY_TRY(resolve_dim(d, ndim)));
    return out;
}

PyResult<std::size_t> normalize_dim_optional(std::optional<int32_t> dim, std::size_t ndim) {
    if (dim) return resolve_dim(*dim, ndim);
    // An absent dim is accepted only for one-dim arrays: ndim 1 gives 0, while ndim 0 or 2 raises
    // ValueError.
    if (ndim != 1) return raise(PyExc_ValueError, "dim must be specified for arrays with ndim != 1");
    return std::size_t{0};
}

template PyResult<ItemOrTuple<int32_t>> extract_item_or_tuple<int32_t>(PyObject*);
template PyResult<ItemOrTuple<int64_t>> extract_item_or_tuple<int64_t>(PyObject*);
template PyResult<ItemOrTuple<uint64_t>> extract_item_or_tuple<uint64_t>(PyObject*);
template PyResult<DimArray<int32_t>> into_dim_array<int32_t>(const ItemOrTuple<int32_t>&);
template PyResult<DimArray<int64_t>> into_dim_array<int64_t>(const ItemOrTuple<int64_t>&);
template PyResult<DimArray<uint64_t>> into_dim_array<uint64_t>(const ItemOrTuple<uint64_t>&);

}  // namespace vek::py
