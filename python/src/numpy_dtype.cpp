/*
 * Converts between vek's Dtype and NumPy array descriptors, and rewrites descriptors into native
 * byte order. Toward NumPy, to_numpy_at maps scalar kinds through NUMPY_TYPE_OF_KIND and builds
 * structs through struct_to_numpy from a names, offsets, formats and itemsize dict. It then wraps
 * any sub-array shape and checks itemsize and alignment against the Dtype. From NumPy,
 * from_numpy_at reads the sub-array shape, itemsize and alignment, then dispatches to
 * struct_from_numpy or scalar_from_numpy. Each public entry calls ensure_numpy first and starts at
 * nesting level 1; recursion adds one per struct field and stops past DTYPE_NESTING_MAX.
 */
#include "numpy_dtype.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/convert.hpp"

namespace vek::py::dtype {

namespace {

// Sub-array dims, item sizes and field offsets must each fit the 16 bits they are cast to below.
constexpr uint64_t U16_MAX = std::numeric_limits<uint16_t>::max();
// Alignments above this, or not a power of two, are refused in from_numpy_at.
constexpr int64_t ALIGNMENT_MAX = 32768;

// NumPy's builtin type numbers of the 14 kinds, in ScalarKind order.  The 64-bit integers are
// C long on LP64 (7 and 8); NPY_INT64 names whichever C type holds them on the platform.
constexpr int NUMPY_TYPE_OF_KIND[SCALAR_KIND_COUNT] = {
    NPY_INT8, NPY_INT16, NPY_INT32, NPY_INT64,  NPY_UINT8,  NPY_UINT16,  NPY_UINT32,
    NPY_UINT64, NPY_HALF, NPY_FLOAT, NPY_DOUBLE, NPY_CFLOAT, NPY_CDOUBLE, NPY_BOOL,
};

// Copies the repr's UTF-8 text using its length, so embedded NUL characters are kept.
PyResult<std::string> repr_text(PyObject* obj) {
    PyRef r = PyRef::steal(PyObject_Repr(obj));
    if (!r) return raised();
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(r.get(), &len);
    if (!s) return raised();
    return std::string(s, static_cast<std::size_t>(len));
}

VEK_COLD Raised raise_nesting() {
    return raise(PyExc_ValueError, "Unsupported struct dtype: fields nested deeper than {} levels",
                 DTYPE_NESTING_MAX);
}

// ValueError "{prefix}{repr(descr)}"; the repr's own failure passes through instead.
VEK_COLD Raised raise_with_repr(std::string_view prefix, PyArray_Descr* descr) {
    auto text = repr_text(reinterpret_cast<PyObject*>(descr));
    if (!text) return raised();
    return raise(PyExc_ValueError, "{}{}", prefix, *text);
}

// Reports NumPy's pair first and the Dtype's second, as in "(12, 4) != (16, 8)".
VEK_COLD Raised raise_mismatch(npy_intp np_size, npy_intp np_align, const Dtype& d) {
    return raise(PyExc_ValueError, "numpy dtype itemsize or alignment mismatch: ({}, {}) != ({}, {})", np_size,
                 np_align, d.itemsize(), d.alignment());
}

// ---- Dtype -> NumPy ----

PyResult<PyRef> struct_to_numpy(const Dtype& d, int level);

// A scalar kind maps straight through the table. Any other Dtype is built by struct_to_numpy at
// the same level, which is where the depth is checked.
PyResult<PyRef> to_numpy_at(const Dtype& d, int level) {
    PyRef base;
    if (std::optional<ScalarKind> k = d.scalar_kind()) {
        base = PyRef::steal(reinterpret_cast<PyObject*>(
            PyArray_DescrFromType(NUMPY_TYPE_OF_KIND[static_cast<std::size_t>(*k)])));
        if (!base) return raised();
    } else {
        base = VEK_PY_TRY(struct_to_numpy(d, level));
    }

    PyRef result = std::move(base);
    // A shaped Dtype is wrapped in NumPy's (base, shape) form. For example, float32 with shape (2,
    // 3) becomes a sub-array descriptor of itemsize 24.
    if (!d.shape().empty()) {
        PyRef dims = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(d.shape().size())));
        if (!dims) return raised();
        for (std::size_t i = 0; i < d.shape().size(); ++i) {
            // PyTuple_SET_ITEM steals dim. On an early return, dims releases the partly filled
            // tuple.
            PyObject* dim = PyLong_FromLong(d.shape()[i]);
            if (!dim) return raised();
            PyTuple_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(i), dim);
        }
        PyRef pair = PyRef::steal(PyTuple_Pack(2, result.get(), dims.get()));
        if (!pair) return raised();
        PyArray_Descr* sub = nullptr;
        if (!PyArray_DescrConverter(pair.get(), &sub)) return raised();
        result = PyRef::steal(reinterpret_cast<PyObject*>(sub));
    }

    // Checked after any wrapping, so the comparison uses the whole item's size and alignment. A
    // descriptor whose layout differs from the Dtype's is refused with ValueError.
    const npy_intp size = PyDataType_ELSIZE(as_descr(result));
    const npy_intp align = PyDataType_ALIGNMENT(as_descr(result));
    if (size != d.itemsize() || align != d.alignment().value()) [[unlikely]]
        return raise_mismatch(size, align, d);
    return result;
}

// The level is checked before any field recursion, so a chain of nested structs fails with
// raise_nesting.
PyResult<PyRef> struct_to_numpy(const Dtype& d, int level) {
    if (level > DTYPE_NESTING_MAX) [[unlikely]]
        return raise_nesting();
    const auto fields = d.fields();
    const auto n = static_cast<Py_ssize_t>(fields.size());
    PyRef names = PyRef::steal(PyList_New(n));
    PyRef offsets = PyRef::steal(PyList_New(n));
    PyRef formats = PyRef::steal(PyList_New(n));
    if (!names || !offsets || !formats) return raised();
    for (Py_ssize_t i = 0; i < n; ++i) {
        const DtypeField& f = fields[static_cast<std::size_t>(i)];
        // Names from archives are bytes; one that is not UTF-8 fails here with UnicodeDecodeError.
        PyObject* name = PyUnicode_DecodeUTF8(f.name.data(), static_cast<Py_ssize_t>(f.name.size()), nullptr);
        if (!name) return raised();
        PyList_SET_ITEM(names.get(), i, name);
        PyObject* offset = PyLong_FromLong(f.offset);
        if (!offset) return raised();
        PyList_SET_ITEM(offsets.get(), i, offset);
        PyRef format = VEK_PY_TRY(to_numpy_at(f.dtype, level + 1));
        // release() hands the reference to the list slot, which PyList_SET_ITEM steals.
        PyList_SET_ITEM(formats.get(), i, format.release());
    }
    // base_itemsize is used rather than itemsize, because to_numpy_at applies any sub-array shape
    // after this returns.
    PyRef itemsize = PyRef::steal(PyLong_FromLong(d.base_itemsize()));
    if (!itemsize) return raised();
    PyRef spec = PyRef::steal(PyDict_New());
    if (!spec) return raised();
    if (PyDict_SetItemString(spec.get(), "names", names.get()) < 0 ||
        PyDict_SetItemString(spec.get(), "offsets", offsets.get()) < 0 ||
        PyDict_SetItemString(spec.get(), "formats", formats.get()) < 0 ||
        PyDict_SetItemString(spec.get(), "itemsize", itemsize.get()) < 0)
        return raised();

    // An aligned layout is built by calling numpy.dtype(spec, align=True). A packed one goes
    // straight through PyArray_DescrConverter.
    if (*d.aligned_layout()) {
        // Looked up on every call: numpy.dtype is what the user's NumPy says it is now.
        PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
        if (!numpy) return raised();
        PyRef ctor = PyRef::steal(PyObject_GetAttrString(numpy.get(), "dtype"));
        if (!ctor) return raised();
        PyRef args = PyRef::steal(PyTuple_Pack(1, spec.get()));
        PyRef kwargs = PyRef::steal(PyDict_New());
        if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "align", Py_True) < 0) return raised();
        PyRef out = PyRef::steal(PyObject_Call(ctor.get(), args.get(), kwargs.get()));
        if (!out) return raised();
        // A result that is not a descriptor is reported through panic, not as a Python exception.
        if (!PyArray_DescrCheck(out.get())) [[unlikely]]
            panic(fmt::format("numpy.dtype returned a {} instead of a dtype", type_name(out.get())));
        return out;
    }
    PyArray_Descr* out = nullptr;
    if (!PyArray_DescrConverter(spec.get(), &out)) return raised();
    return PyRef::steal(reinterpret_cast<PyObject*>(out));
}

// ---- NumPy -> Dtype ----

// The shape of a sub-array descriptor: NumPy keeps a tuple (an int in old pickles).
PyResult<DtypeShape> subarray_dims(PyArray_Descr* descr, PyArray_ArrayDescr* sub) {
    PyObject* shape = sub->shape;
    PyRef one;
    // An int shape such as 3 becomes (3,), so one tuple path handles both forms.
    if (PyLong_Check(shape)) {
        one = PyRef::steal(PyTuple_Pack(1, shape));
        if (!one) return raised();
        shape = one.get();
    }
    if (!PyTuple_Check(shape)) [[unlikely]]
        return raise_with_repr("Unsupported dtype: ", descr);
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape);
    // Each dim must also pass to_u64 and be at most U16_MAX. A shape of (70000,) is refused.
    if (static_cast<std::size_t>(ndim) > DTYPE_SHAPE_MAX)
        return raise(PyExc_ValueError, "Unsupported dtype: too many dimensions: {}", ndim);
    DtypeShape dims;
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        const uint64_t dim = VEK_PY_TRY(to_u64(PyTuple_GET_ITEM(shape, i)));
        if (dim > U16_MAX)
            return raise(PyExc_ValueError, "Unsupported dtype: sub-array dimension {} exceeds the maximum supported {}",
                         dim, U16_MAX);
        dims.push_back(static_cast<uint16_t>(dim));
    }
    return dims;
}

PyResult<Dtype> from_numpy_at(PyArray_Descr* descr, int level);

// itemsize and alignment describe the whole descriptor, sub-array included, while the fields come
// from base. Dtype::new_struct checks them together, and its error text is passed on as
// ValueError.
PyResult<Dtype> struct_from_numpy(PyArray_Descr* descr, PyArray_Descr* base, const DtypeShape& dims,
                                  uint16_t itemsize, uint16_t alignment, int level) {
    PyObject* names = PyDataType_NAMES(base);
    PyObject* fields = PyDataType_FIELDS(base);
    if (!names || !PyTuple_Check(names) || !fields) [[unlikely]]
        return raise_with_repr("Unsupported struct dtype: ", descr);
    if (level > DTYPE_NESTING_MAX) [[unlikely]]
        return raise_nesting();
    // The names tuple owns the strings whose UTF-8 text the field list borrows.
    PyRef keep_names = PyRef::borrow(names);
    // fields is borrowed from base. It is held across the loop, which runs Python code through
    // PyObject_GetItem and the recursion.
    PyRef keep_fields = PyRef::borrow(fields);
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    std::vector<DtypeField> list;
    list.reserve(static_cast<std::size_t>(n));
    // Fields are collected in the order of the names tuple, not sorted by offset.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(names, i);
        PyRef info = PyRef::steal(PyObject_GetItem(fields, key));
        if (!info) return raised();
        // (descriptor, offset[, title]) in every NumPy; anything else is a broken descriptor.
        if (!PyTuple_Check(info.get()) || PyTuple_GET_SIZE(info.get()) < 2 ||
            !PyArray_DescrCheck(PyTuple_GET_ITEM(info.get(), 0)) || !PyLong_Check(PyTuple_GET_ITEM(info.get(), 1)))
            [[unlikely]]
            return raise_with_repr("Unsupported struct dtype: ", descr);
        const Str name = VEK_PY_TRY(to_str(key));
        const long long offset = PyLong_AsLongLong(PyTuple_GET_ITEM(info.get(), 1));
        if (offset == -1 && PyErr_Occurred()) return raised();
        if (offset < 0) [[unlikely]]  // NumPy refuses these; no layout admits one
            return raise(PyExc_ValueError, "Unsupported struct dtype: field offsets are not in a valid packed or "
                                           "aligned layout");
        // The largest accepted offset is 65535; 65536 is refused.
        if (static_cast<uint64_t>(offset) > U16_MAX)
            return raise(PyExc_ValueError,
                         "Unsupported struct dtype: field '{}' offset {} exceeds the maximum supported {}", name.text,
                         offset, U16_MAX);
        auto* field_descr = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(info.get(), 0));
        Dtype field = VEK_PY_TRY(from_numpy_at(field_descr, level + 1));
        list.push_back(DtypeField{name.text, static_cast<uint16_t>(offset), std::move(field)});
    }
    Result<Dtype> built = Dtype::new_struct(list, dims, itemsize, alignment);
    if (!built) return raise(PyExc_ValueError, "Unsupported struct dtype: {}", built.error().message());
    return std::move(*built);
}

// Maps NumPy's kind character and item size to a ScalarKind. Other kinds, such as datetimes,
// strings, objects or voids without fields, fall through to the repr error.
PyResult<ScalarKind> kind_from_numpy(PyArray_Descr* descr, PyArray_Descr* base) {
    const npy_intp size = PyDataType_ELSIZE(base);
    switch (base->kind) {
        case 'b':
            if (size == 1) return ScalarKind::Bool;
            return raise(PyExc_ValueError, "Unsupported bool itemsize: {}", size);
        case 'i':
            switch (size) {
                case 1: return ScalarKind::I8;
                case 2: return ScalarKind::I16;
                case 4: return ScalarKind::I32;
                case 8: return ScalarKind::I64;
            }
            return raise(PyExc_ValueError, "Unsupported signed integer itemsize: {}", size);
        case 'u':
            switch (size) {
                case 1: return ScalarKind::U8;
                case 2: return ScalarKind::U16;
                case 4: return ScalarKind::U32;
                case 8: return ScalarKind::U64;
            }
            return raise(PyExc_ValueError, "Unsupported unsigned integer itemsize: {}", size);
        case 'f':
            switch (size) {
                case 2: return ScalarKind::F16;
                case 4: return ScalarKind::F32;
                case 8: return ScalarKind::F64;
            }
            return raise(PyExc_ValueError, "Unsupported float itemsize: {}", size);
        case 'c':
            // A complex item holds both parts: 8 bytes is two float32 values and 16 bytes is two
            // float64 values.
            if (size == 8) return ScalarKind::ComplexF32;
            if (size == 16) return ScalarKind::ComplexF64;
            return raise(PyExc_ValueError, "Unsupported complex itemsize: {}", size);
    }
    return raise_with_repr("Unsupported dtype: ", descr);
}

PyResult<Dtype> scalar_from_numpy(PyArray_Descr* descr, PyArray_Descr* base, const DtypeShape& dims) {
    // set_shape applies the sub-array dims; its own limits come back as ValueError.
    Dtype out = Dtype::scalar(VEK_PY_TRY(kind_from_numpy(descr, base)));
    if (Status s = out.set_shape(dims); !s)
        return raise(PyExc_ValueError, "Unsupported dtype shape: {}", s.error().message());
    return out;
}

// The descriptor's itemsize and alignment cover the whole item. For a sub-array of two int32 they
// are 8 and 4, while base is the plain int32 descriptor.
PyResult<Dtype> from_numpy_at(PyArray_Descr* descr, int level) {
    PyArray_ArrayDescr* sub = PyDataType_SUBARRAY(descr);
    DtypeShape dims;
    if (sub) dims = VEK_PY_TRY(subarray_dims(descr, sub));

    const npy_intp itemsize = PyDataType_ELSIZE(descr);
    if (itemsize < 0 || static_cast<uint64_t>(itemsize) > U16_MAX)
        return raise(PyExc_ValueError, "Unsupported dtype: itemsize {} exceeds the maximum supported {}", itemsize,
                     U16_MAX);
    const npy_intp alignment = PyDataType_ALIGNMENT(descr);
    // has_single_bit accepts 1, 2, 4 and so on up to 32768. It refuses 0, negatives, and values
    // such as 12.
    if (alignment <= 0 || alignment > ALIGNMENT_MAX || !std::has_single_bit(static_cast<uint64_t>(alignment)))
        return raise(PyExc_ValueError, "Unsupported dtype: invalid alignment {}", alignment);

    // With no sub-array, or one without a base, the descriptor itself is classified.
    PyArray_Descr* base = (sub && sub->base) ? sub->base : descr;
    Dtype out = VEK_PY_TRY(PyDataType_HASFIELDS(base)
                               ? struct_from_numpy(descr, base, dims, static_cast<uint16_t>(itemsize),
                                                   static_cast<uint16_t>(alignment), level)
                               : scalar_from_numpy(descr, base, dims));
    // Consumers divide by the item size (element counts, strides, field views).
    if (Status s = check_dtype_size_nonzero(out); !s) [[unlikely]]
        return raise_text(PyExc_ValueError, s.error().message());
    return out;
}

// ---- byte order ----

PyResult<bool> is_native_at(PyArray_Descr* descr, int level) {
    // Sub-array bases are flattened by NumPy; a chain made some other way is walked, not recursed.
    for (;;) {
        // PyArray_ISNBO treats '|' and '=' as native. An explicitly swapped order anywhere on the
        // chain answers false at once.
        if (!PyArray_ISNBO(descr->byteorder)) return false;
        PyArray_ArrayDescr* sub = PyDataType_SUBARRAY(descr);
        if (!sub || !sub->base) break;
        descr = sub->base;
    }
    // Scalars and sub-arrays of scalars end here. Only structs go on to the field walk, which
    // counts toward the nesting limit.
    if (!PyDataType_HASFIELDS(descr)) return true;
    if (level > DTYPE_NESTING_MAX) [[unlikely]]
        return raise_nesting();
    PyObject* fields = PyDataType_FIELDS(descr);
    // A struct with no fields dict has nothing more to check and is taken as native.
    if (!fields || !PyDict_Check(fields)) return true;
    PyRef keep = PyRef::borrow(fields);
    Py_ssize_t pos = 0;
    PyObject *key, *info;
    // Title entries repeat a field's descriptor; checking it twice is harmless.
    while (PyDict_Next(fields, &pos, &key, &info)) {
        // Entries that are not tuples starting with a descriptor are skipped rather than refused.
        if (!PyTuple_Check(info) || PyTuple_GET_SIZE(info) < 1 || !PyArray_DescrCheck(PyTuple_GET_ITEM(info, 0)))
            continue;
        const bool native =
            VEK_PY_TRY(is_native_at(reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(info, 0)), level + 1));
        if (!native) return false;
    }
    return true;
}

}  // namespace

// Starting at level 1 lets structs nest up to DTYPE_NESTING_MAX deep before raise_nesting.
PyResult<PyRef> dtype_to_numpy(const Dtype& dtype) {
    VEK_PY_TRY(ensure_numpy());
    return to_numpy_at(dtype, 1);
}

PyResult<Dtype> dtype_from_numpy(PyArray_Descr* descr) {
    VEK_PY_TRY(ensure_numpy());
    return from_numpy_at(descr, 1);
}

// None is refused up front, because PyArray_DescrConverter would turn it into the default float64
// descriptor.
PyResult<PyRef> numpy_descr_from_any(PyObject* obj) {
    if (obj == Py_None) return raise(PyExc_TypeError, "dtype must be a dtype-like object, not None");
    VEK_PY_TRY(ensure_numpy());
    PyArray_Descr* descr = nullptr;
    if (!PyArray_DescrConverter(obj, &descr)) return raised();
    // owned keeps the converted descriptor alive while descr_native checks it. A spec such as
    // '>i4' comes back as its native-order copy.
    PyRef owned = PyRef::steal(reinterpret_cast<PyObject*>(descr));
    return descr_native(descr);
}

PyResult<bool> descr_is_native(PyArray_Descr* descr) {
    VEK_PY_TRY(ensure_numpy());
    return is_native_at(descr, 1);
}

PyResult<PyRef> descr_native(PyArray_Descr* descr) {
    // A descriptor that is already native is returned as is. Otherwise NumPy builds a copy with
    // the byte order set to native throughout.
    if (VEK_PY_TRY(descr_is_native(descr))) return PyRef::borrow(reinterpret_cast<PyObject*>(descr));
    // The walk above bounded the depth NumPy's own recursion meets here.
    PyArray_Descr* native = PyArray_DescrNewByteorder(descr, NPY_NATIVE);
    if (!native) return raised();
    return PyRef::steal(reinterpret_cast<PyObject*>(native));
}

}  // namespace vek::py::dtype
