#include "index.hpp"

#include <string>

#include "util/convert.hpp"
#include "util/pyref.hpp"

namespace vek::py {

namespace {

enum class ItemKind : uint8_t { Integer, Slice, Ellipsis };

using i128 = __int128;

struct RawIdxItem {
    ItemKind kind = ItemKind::Integer;
    i128 value = 0;             // Integer, in the signed 64-bit range
    PyObject* slice = nullptr;  // Slice (borrowed from the index)
};

constexpr i128 BEYOND = i128(UINT64_MAX) + 1;

// The exact value of an int, saturated to +-BEYOND; a failure (error set) for anything else.
PyResult<i128> exact_int(PyObject* obj) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return raised();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) return raised();
        return i128(v);
    }
    PyRef magnitude = overflow < 0 ? PyRef::steal(PyNumber_Negative(index.get())) : index;
    if (!magnitude) return raised();
    const unsigned long long u = PyLong_AsUnsignedLongLong(magnitude.get());
    i128 value = i128(u);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        value = BEYOND;
    }
    return overflow < 0 ? -value : value;
}

VEK_COLD Raised raise_too_many_indices(std::size_t ndim, std::size_t given) {
    return raise(PyExc_IndexError, "too many indices for array: array is {}-dimensional, but {} were indexed", ndim,
                 given);
}

// An integer outside the signed 64-bit range is no index, even on a dim longer than that range:
// its far positions are reached from the end.
PyResult<RawIdxItem> convert_item(PyObject* obj) {
    if (obj == Py_Ellipsis) return RawIdxItem{ItemKind::Ellipsis};
    if (Py_IS_TYPE(obj, &PySlice_Type)) return RawIdxItem{ItemKind::Slice, 0, obj};
    auto v = exact_int(obj);
    // KeyboardInterrupt and the like from __index__ go on as they are.
    if (!v && !PyErr_ExceptionMatches(PyExc_Exception)) return raised();
    if (!v || *v < INT64_MIN || *v > INT64_MAX) {
        PyErr_Clear();
        return raise(PyExc_TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices");
    }
    return RawIdxItem{ItemKind::Integer, *v};
}

std::string show(i128 v) {
    const bool neg = v < 0;
    unsigned __int128 m = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string digits;
    do {
        digits.insert(digits.begin(), char('0' + int(m % 10)));
        m /= 10;
    } while (m != 0);
    return neg ? "-" + digits : digits;
}

PyResult<Range> resolve_integer(i128 i, std::size_t d, uint64_t n) {
    const i128 pos = i < 0 ? i + i128(n) : i;
    if (pos < 0 || pos >= i128(n))
        return raise(PyExc_IndexError, "index {} is out of bounds for dim {} with size {}", show(i), d, n);
    return Range{static_cast<uint64_t>(pos), static_cast<uint64_t>(pos) + 1};
}

// A bound of a slice over a dim that reaches the signed 64-bit maximum, where clamping it to that
// range would name a real position (on a dim of exactly that length, the maximum is its end):
// its exact value, saturated just beyond every position.
PyResult<i128> exact_bound(PyObject* slice, const char* which) {
    PyRef bound = PyRef::steal(PyObject_GetAttrString(slice, which));
    if (!bound) return raised();
    return exact_int(bound.get());
}

PyResult<Range> resolve_slice(PyObject* slice, std::size_t d, uint64_t n) {
    Py_ssize_t start_unpacked = 0, stop_unpacked = 0, step = 0;
    if (PySlice_Unpack(slice, &start_unpacked, &stop_unpacked, &step) < 0) return raised();
    if (step != 1) return raise(PyExc_ValueError, "slice step must be 1");
    i128 start = start_unpacked;
    // An omitted stop, or one clamped from beyond the signed 64-bit range, is the dim's end.
    bool stop_is_end = stop_unpacked == PY_SSIZE_T_MAX;
    i128 stop = stop_unpacked;
    if (n >= uint64_t(INT64_MAX)) {
        // Positions reach the clamp: take the bounds as given.  A stop beyond every
        // position still means the dim's end, as a clamped one does on shorter dims.
        const auto* s = reinterpret_cast<const PySliceObject*>(slice);
        if (s->start != Py_None) start = VEK_PY_TRY(exact_bound(slice, "start"));
        stop_is_end = s->stop == Py_None;
        if (!stop_is_end) {
            stop = VEK_PY_TRY(exact_bound(slice, "stop"));
            stop_is_end = stop > i128(n);
        }
    }
    const i128 stop_given = stop_is_end ? i128(n) : stop;
    const i128 start_pos = start < 0 ? start + i128(n) : start;
    const i128 stop_pos = stop_given < 0 ? stop_given + i128(n) : stop_given;
    // The start must name an element, even of an empty range: a[5:5] on length 5 and a[:] on
    // length 0 are refused.
    if (start_pos < 0 || start_pos >= i128(n))
        return raise(PyExc_IndexError, "slice start {} is out of bounds for dim {} with size {}", show(start), d, n);
    auto shown_stop = [&]() { return show(stop_given); };
    if (stop_pos < 0 || stop_pos > i128(n))
        return raise(PyExc_IndexError, "slice stop {} is out of bounds for dim {} with size {}", shown_stop(), d, n);
    if (start_pos > stop_pos)
        return raise(PyExc_IndexError, "slice start {} must be <= stop {} for dim {}", show(start), shown_stop(), d);
    return Range{static_cast<uint64_t>(start_pos), static_cast<uint64_t>(stop_pos)};
}

}  // namespace

PyResult<BasicIndex> parse_basic_index(PyObject* index, std::span<const uint64_t> shape) {
    VEK_ASSERT(shape.size() <= NDIM_MAX);
    const std::size_t ndim = shape.size();

    ArrayVec<RawIdxItem, NDIM_MAX> items;
    if (index) {
        if (PyTuple_Check(index)) {
            // Counted before anything else, an ellipsis among them or not.
            const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(index));
            if (n > NDIM_MAX) return raise_too_many_indices(ndim, n);
            for (std::size_t i = 0; i < n; ++i)
                items.push(VEK_PY_TRY(convert_item(PyTuple_GET_ITEM(index, static_cast<Py_ssize_t>(i)))));
        } else {
            items.push(VEK_PY_TRY(convert_item(index)));
        }
    }

    std::size_t ellipses = 0;
    for (const RawIdxItem& item : items) ellipses += item.kind == ItemKind::Ellipsis;
    if (ellipses > 1) return raise(PyExc_IndexError, "an index can only have a single ellipsis ('...')");
    const std::size_t explicit_items = items.size() - ellipses;
    if (explicit_items > ndim) return raise_too_many_indices(ndim, explicit_items);

    BasicIndex out;
    auto keep_full = [&](std::size_t d) {
        out.ranges.push(Range{0, shape[d]});
        out.removed.push(false);
    };
    std::size_t d = 0;
    for (const RawIdxItem& item : items) {
        switch (item.kind) {
            case ItemKind::Integer:
                out.ranges.push(VEK_PY_TRY(resolve_integer(item.value, d, shape[d])));
                out.removed.push(true);
                ++d;
                break;
            case ItemKind::Slice:
                out.ranges.push(VEK_PY_TRY(resolve_slice(item.slice, d, shape[d])));
                out.removed.push(false);
                ++d;
                break;
            case ItemKind::Ellipsis:
                for (std::size_t k = 0; k < ndim - explicit_items; ++k) keep_full(d++);
                break;
        }
    }
    while (d < ndim) keep_full(d++);
    return out;
}

}  // namespace vek::py
