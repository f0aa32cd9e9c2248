/*
 * Defines the Python type vek.Array, a thin object around an ArrayStorageAny, with its special
 * methods, read-only properties and method table. The type is built once on first use of
 * array_type, and instances come only from new_array, which constructs the C++ members in
 * Python-allocated memory; array_dealloc destroys them by hand. Each object also carries a small
 * cache behind a mutex that records failures: the NumPy dtype object, filled once and then shared,
 * and one parked ReadContext. read_ctx lends that context out for a read, and the ContextGuard
 * destructor puts it back.
 */
#include "array_class.hpp"

#include "util/numpy.hpp"

#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "archive.hpp"
#include "compact.hpp"
#include "numpy_dtype.hpp"
#include "ops/binary.hpp"
#include "ops/bitwise.hpp"
#include "ops/cast.hpp"
#include "ops/common/operand.hpp"
#include "ops/compare.hpp"
#include "ops/reduction.hpp"
#include "ops/shape.hpp"
#include "ops/unary.hpp"
#include "read.hpp"
#include "util/args.hpp"
#include "util/once.hpp"
#include "util/types.hpp"

namespace vek::py {

namespace {

// Per-array state kept between calls. numpy_dtype is set at construction or filled by
// array_numpy_dtype. read_ctx is empty while a read has borrowed the context, and holds it again
// once the ContextGuard destructor returns it.
struct ArrayCache {
    PyRef numpy_dtype;
    std::optional<ReadContext> read_ctx;
};

// A mutex that remembers a thread that failed while holding it.
struct CacheMutex {
    std::mutex mutex;
    // Set by CacheLock's destructor when an exception leaves a locked scope. Nothing here clears
    // it, so once set, every later cache access on this array is refused.
    bool poisoned = false;
    ArrayCache cache;
};

// RAII lock on a CacheMutex. The destructor body runs before lock_ is destroyed, so the poisoned
// flag is written while the mutex is still held.
class CacheLock {
public:
    // Stores the current count of uncaught exceptions rather than testing for any. A lock taken
    // inside a destructor that runs during unwinding is therefore poisoned only if a new exception
    // escapes its own scope.
    explicit CacheLock(CacheMutex& m) : m_(m), lock_(m.mutex), exceptions_(std::uncaught_exceptions()) {}
    ~CacheLock() {
        if (std::uncaught_exceptions() > exceptions_) m_.poisoned = true;
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    // Reports failures from earlier holders; a failure in this holder's own scope is only recorded
    // when the lock is destroyed.
    bool poisoned() const { return m_.poisoned; }
    ArrayCache& cache() { return m_.cache; }

private:
    CacheMutex& m_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

// tp_alloc returns memory on which no C++ constructor has run. new_array therefore constructs
// storage and cache with placement new, and array_dealloc runs their destructors explicitly.
struct ArrayObject {
    PyObject_HEAD
    ArrayStorageAny storage;
    CacheMutex cache;
};

// There is no type check; callers must pass an object of this type.
ArrayObject* as_object(PyObject* obj) { return reinterpret_cast<ArrayObject*>(obj); }

// ---- special methods ----

void array_dealloc(PyObject* self) {
    // The type is read before tp_free because self's memory is gone afterwards. The reference each
    // heap-type instance holds on its type is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    ArrayObject* a = as_object(self);
    // Destroys the members in the reverse of new_array's construction order.
    a->cache.~CacheMutex();
    a->storage.~ArrayStorageAny();
    type->tp_free(self);
    Py_DECREF(type);
}

// The lazy chain: "Add<Compact, Scalar>".  Single-child wrappers that only pass data through are
// not shown; after eight names every further child is "...".
void format_storage(const ArrayStorage& storage, std::string& out, int& written) {
    // `written` counts names across the whole recursion, not only within this node. For example,
    // Add over Compact and Scalar gives "Add<Compact, Scalar>" with written ending at 3.
    ArrayStorageInfo info = storage.info();
    auto children = info.children();
    const std::string_view name = info.name();
    // A wrapper is skipped only when it has exactly one child; with none or several, its name is
    // printed like any other.
    if (children.size() == 1 &&
        (name == "Any" || name == "View" || name == "IntoDim" || name == "IntoType")) {
        format_storage(*children[0], out, written);
        return;
    }
    out += name;
    ++written;
    if (children.empty()) return;
    out += '<';
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Once eight names are out (written > 7), this node's remaining children collapse into one
        // "..." and the loop stops. A node whose first child is cut prints "<...>".
        if (written > 7) {
            out += i == 0 ? "..." : ", ...";
            break;
        }
        if (i > 0) out += ", ";
        format_storage(*children[i], out, written);
    }
    out += '>';
}

// Also used for str(). Every dim gets a trailing comma: shape [3, 4] gives "(3, 4,)" and a 0-d
// array gives "()".
PyObject* array_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        const ArrayStorageAny& st = as_object(self)->storage;
        std::string shape;
        for (std::size_t d = 0; d < st.meta().shape.size(); ++d) {
            if (d > 0) shape += ' ';
            shape += fmt::format("{},", st.meta().shape[d]);
        }
        std::string storage;
        int written = 0;
        format_storage(st, storage, written);
        const std::string text =
            fmt::format("Array(shape=({}), dtype={}, storage={})", shape, st.meta().dtype, storage);
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// mp_length must return Py_ssize_t, so -1 with an exception set is the failure signal.
Py_ssize_t array_len(PyObject* self) {
    return guard([&]() -> Py_ssize_t {
        const DimDyn& shape = as_object(self)->storage.meta().shape;
        if (shape.size() == 0) {
            raise(PyExc_ValueError, "zero-dimensional array has no length");
            return -1;
        }
        // A dim may exceed PY_SSIZE_T_MAX (shape entries are uint64_t); len() then raises rather
        // than wrapping to a negative value.
        if (shape[0] > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
            raise(PyExc_OverflowError,
                  "length {} of array of shape [{}] does not fit in Python's index size (Py_ssize_t); use "
                  "a.shape[0]",
                  shape[0], fmt::join(shape.span(), ", "));
            return -1;
        }
        return static_cast<Py_ssize_t>(shape[0]);
    });
}

// Always fails, so `if a:`, `not a` and `a and b` raise instead of choosing a branch.
int array_bool(PyObject*) {
    return guard([&]() -> int {
        raise(PyExc_ValueError,
              "the truth value of a vek.Array is ambiguous; use .any() or .all(), and .item() to get a Python bool");
        return -1;
    });
}

// Unary + returns the same object with a new reference and reads nothing. scalar_kind() is
// dereferenced only when is_plain() is true, thanks to the short-circuit of ||.
PyObject* array_pos(PyObject* self) {
    return guard([&]() -> PyObject* {
        const Dtype& dtype = as_object(self)->storage.meta().dtype;
        if (!dtype.is_plain() || *dtype.scalar_kind() == ScalarKind::Bool) {
            raise(PyExc_RuntimeError, "Op positive does not support operands with dtypes [{}]", dtype);
            return nullptr;
        }
        return Py_NewRef(self);
    });
}

// a[index] goes through the same path as numpy(index) with no `out`, so indexing yields NumPy data
// rather than a vek.Array.
PyObject* array_subscript(PyObject* self, PyObject* index) {
    return guard([&]() -> PyObject* {
        auto r = array_numpy(self, index, nullptr);
        return r ? r->release() : nullptr;
    });
}

// ---- properties ----

PyObject* get_shape(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        const DimDyn& shape = as_object(self)->storage.meta().shape;
        // On an early return, t drops the partly filled tuple. PyTuple_SET_ITEM steals each n, so
        // n is not released separately.
        PyRef t = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
        if (!t) return nullptr;
        for (std::size_t d = 0; d < shape.size(); ++d) {
            PyObject* n = PyLong_FromUnsignedLongLong(shape[d]);
            if (!n) return nullptr;
            PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(d), n);
        }
        return t.release();
    });
}

PyObject* get_ndim(PyObject* self, void*) {
    return PyLong_FromSize_t(as_object(self)->storage.meta().shape.size());
}

// Computed from the shape only, without reading data. An empty shape gives 1.
PyObject* get_size(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        const DimDyn& shape = as_object(self)->storage.meta().shape;
        uint64_t size = 1;
        bool overflow = false;
        // After the first overflow, the || short-circuits and size is no longer updated. For
        // example, shape (2**32, 2**32) overflows and falls through to the Python-int path, giving
        // 2**64.
        for (uint64_t n : shape) overflow = overflow || __builtin_mul_overflow(size, n, &size);
        if (!overflow) return PyLong_FromUnsignedLongLong(size);
        // Beyond 64 bits: multiply as Python ints.
        PyRef acc = PyRef::steal(PyLong_FromLong(1));
        for (uint64_t n : shape) {
            PyRef f = PyRef::steal(PyLong_FromUnsignedLongLong(n));
            // acc is checked at the top of each pass, so a failed multiply is caught on the next
            // pass. After the last pass a null acc is returned as null with the error set.
            if (!acc || !f) return nullptr;
            acc = PyRef::steal(PyNumber_Multiply(acc.get(), f.get()));
        }
        return acc.release();
    });
}

PyObject* get_dtype(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        // Goes through the cache, so repeated accesses return one object.
        auto r = array_numpy_dtype(self);
        return r ? r->release() : nullptr;
    });
}

// The all-null entry ends the table, as CPython requires.
PyGetSetDef ARRAY_GETSET[] = {
    {"shape", get_shape, nullptr, "The dim lengths as a tuple of ints; () for a 0-d array.", nullptr},
    {"ndim", get_ndim, nullptr, "The number of dims, 0 to 8.", nullptr},
    {"size", get_size, nullptr, "The number of elements: the product of the dim lengths (1 for a 0-d array).",
     nullptr},
    {"dtype", get_dtype, nullptr,
     "The element type as a numpy.dtype (the same object on every access). Nothing is read.", nullptr},
    {"real", get_real, nullptr,
     "The real parts of a complex array, as vek.real(self): a new lazy f32 or f64 vek.Array.", nullptr},
    {"imag", get_imag, nullptr,
     "The imaginary parts of a complex array, as vek.imag(self): a new lazy f32 or f64 vek.Array.", nullptr},
    {"T", array_transpose, nullptr, "The array with every dim reversed: the same as vek.permute_dims(self).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- methods ----

PyResult<PyObject*> to_ndarray_arg(PyObject* obj) {
    // None becomes nullptr, meaning "allocate the result".
    if (obj == Py_None) return static_cast<PyObject*>(nullptr);
    // PyArray_Check reads NumPy's C API, so ensure_numpy runs first.
    VEK_PY_TRY(ensure_numpy());
    if (!PyArray_Check(obj)) return raise_wrong_type("numpy.ndarray", obj);
    return obj;
}

constexpr Param NUMPY_PARAMS[] = {
    {"index", "typing.Any | None", ParamKind::PositionalOrKeyword, "None"},
    {"out", "numpy.typing.NDArray[typing.Any] | None", ParamKind::KeywordOnly, "None"},
};
constexpr Signature NUMPY_SIG{"numpy", NUMPY_PARAMS, "Array", "numpy.typing.NDArray[typing.Any]"};

PyObject* numpy_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* index = Py_None;
        PyObject* out = nullptr;
        if (!parse_args(NUMPY_SIG, args, nargs, kwnames, index, with(out, to_ndarray_arg))) return nullptr;
        // nullptr selects the whole array, whether index was omitted or passed as None.
        auto r = array_numpy(self, index == Py_None ? nullptr : index, out);
        return r ? r->release() : nullptr;
    });
}
const Function NUMPY_METHOD(NUMPY_SIG, numpy_method,
                            "Reads the array, or the region that `index` selects, into NumPy memory.\n"
                            "\n"
                            "index: None for the whole array, or integers, slices of step 1 and at most one\n"
                            "ellipsis (a tuple of them for several dims), as in `a[index]`; integers remove their\n"
                            "dim. Bounds are checked strictly: nothing is clamped, and a slice must start inside\n"
                            "its dim (a[5:5] on a dim of 5 and a[:] on an empty dim are refused; a[...] and\n"
                            "numpy() read an array with an empty dim whole).\n"
                            "out: None to allocate a new array (laid out in the order the storage reads fastest),\n"
                            "or a writeable NumPy array of the result's shape and dtype to fill; it may be\n"
                            "transposed or strided, but not broadcast or negatively strided. It is returned.\n"
                            "\n"
                            "Only the compressed blocks that overlap the region are decoded. The interpreter lock\n"
                            "is released while reading, except for small reads of in-memory data; Ctrl-C stops a\n"
                            "long read between regions. A lazy chain nested deeper than the thread's stack can\n"
                            "evaluate raises RecursionError (compact a part of it first). A result with a dim\n"
                            "longer than 2**63 - 1 (a lazy array may have one) is ValueError: NumPy cannot hold it.\n"
                            "\n"
                            "    a.numpy()               # all of it\n"
                            "    a.numpy((0, slice(2, 5)))\n"
                            "    a.numpy(out=np.empty(a.shape, a.dtype, order='F'))");

constexpr Signature ITEM_SIG{"item", {}, "Array", "typing.Any"};

PyObject* item_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        if (!parse_args(ITEM_SIG, args, nargs, kwnames)) return nullptr;
        // Only a 0-d array is accepted, so the NumPy array read below holds exactly one element.
        const std::size_t ndim = as_object(self)->storage.meta().shape.size();
        if (ndim != 0) {
            raise(PyExc_ValueError, "item() requires a zero-dimensional array, got an array with ndim {}", ndim);
            return nullptr;
        }
        auto arr = array_numpy(self, nullptr, nullptr);
        if (!arr) return nullptr;
        // ndarray.item() turns that element into the matching Python scalar.
        return PyObject_CallMethod(arr->get(), "item", nullptr);
    });
}
const Function ITEM_METHOD(ITEM_SIG, item_method,
                           "The value of a 0-d array as a Python scalar (bool, int, float or complex).\n"
                           "\n"
                           "ValueError for an array with dims; index it down to one element first, e.g.\n"
                           "`a[0, 1]` returns a 0-d NumPy array, or use `vek.asarray(...)` of a scalar.");

constexpr Param PLAIN_PARAMS[] = {{"index", "typing.Any | None", ParamKind::PositionalOrKeyword, "None"}};
constexpr Signature PLAIN_SIG{"plain", PLAIN_PARAMS, "Array"};

PyObject* plain_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* index = Py_None;
        if (!parse_args(PLAIN_SIG, args, nargs, kwnames, index)) return nullptr;
        // The region is read eagerly here, before any vek.Array is built.
        auto arr = array_numpy(self, index == Py_None ? nullptr : index, nullptr);
        if (!arr) return nullptr;
        // The NumPy array just read becomes the operand, with default ArrayParams; into_py_array
        // then turns it into the new vek.Array.
        auto op = operand::Operand::from_any_with_params(arr->get(), ArrayParams{}, false);
        if (!op) return nullptr;
        auto r = std::move(*op).into_py_array();
        return r ? r->release() : nullptr;
    });
}
const Function PLAIN_METHOD(PLAIN_SIG, plain_method,
                            "Reads the array, or the region `index` selects, into a new uncompressed vek.Array.\n"
                            "\n"
                            "The data is read once into NumPy memory, which the result wraps; a 0-d result is a\n"
                            "constant. Use it to end a lazy chain whose result is small and read often.");

constexpr Param COMPACT_METHOD_PARAMS[] = {{"params", "builtins.dict | None", ParamKind::KeywordOnly, "None"}};
constexpr Signature COMPACT_METHOD_SIG{"compact", COMPACT_METHOD_PARAMS, "Array"};

PyObject* compact_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::optional<Dict> params;
        if (!parse_args(COMPACT_METHOD_SIG, args, nargs, kwnames, params)) return nullptr;
        // No params reaches compact_impl as a null dict.
        auto r = compact_impl(self, nullptr, params ? params->obj : nullptr);
        return r ? r->release() : nullptr;
    });
}
const Function COMPACT_METHOD(COMPACT_METHOD_SIG, compact_method,
                              "Computes the array and compresses it into blocks held in memory: a new vek.Array.\n"
                              "\n"
                              "The same as `vek.compact(self, params=params)`; see there for `params`. The data is\n"
                              "always recompressed, also when the array is compact already.");

constexpr const char ARRAY_DOC[] =
    "An n-dimensional array kept block-compressed or computed lazily.\n"
    "\n"
    "Instances come from vek's functions (vek.compact, vek.asarray, ...), never from calling the\n"
    "class. Shape and dtype are known without reading anything; data is read with numpy(),\n"
    "indexing (a[0, 2:5] returns a NumPy array), item() and plain(). str() and repr() show the\n"
    "lazy chain of storages, such as Array(shape=(1000, 1000,), dtype=f32, storage=Compact).";

// Filled by the first array_type call. is_array reads it without initializing it.
OnceCell<PyRef> ARRAY_TYPE;

PyType_Spec& type_spec() {
    // Static, so methods.data() remains valid for as long as the type exists: Py_tp_methods keeps
    // that pointer.
    static std::vector<PyMethodDef> methods =
        method_table({
            &NUMPY_METHOD,
            &ITEM_METHOD,
            &PLAIN_METHOD,
            &COMPACT_METHOD,
            &WRITE_TO_METHOD,
            &ADD_METHOD,
            &SUBTRACT_METHOD,
            &MULTIPLY_METHOD,
            &DIVIDE_METHOD,
            &POW_METHOD,
            &ABS_METHOD,
            &NEGATIVE_METHOD,
            &SQUARE_METHOD,
            &SQRT_METHOD,
            &SIGN_METHOD,
            &FLOOR_METHOD,
            &CEIL_METHOD,
            &ROUND_METHOD,
            &EXP_METHOD,
            &LOG_METHOD,
            &SIN_METHOD,
            &COS_METHOD,
            &TAN_METHOD,
            &ASIN_METHOD,
            &ACOS_METHOD,
            &ATAN_METHOD,
            &IS_NAN_METHOD,
            &IS_FINITE_METHOD,
            &IS_INFINITE_METHOD,
            &CLAMP_METHOD,
            &CAST_METHOD,
            &INSERT_DIM_METHOD,
            &UNSQUEEZE_METHOD,
            &REMOVE_DIM_METHOD,
            &SQUEEZE_METHOD,
            &PERMUTE_DIMS_METHOD,
            &SWAPDIMS_METHOD,
            &FLIP_METHOD,
            &ROLL_METHOD,
            &TILE_METHOD,
            &REPEAT_METHOD,
            &RESHAPE_METHOD,
            &FLATTEN_METHOD,
            &BROADCAST_METHOD,
            &SLICE_METHOD,
            &ALL_METHOD,
            &ANY_METHOD,
            &ARGMAX_METHOD,
            &ARGMIN_METHOD,
            &MAX_METHOD,
            &MEAN_METHOD,
            &MIN_METHOD,
            &PROD_METHOD,
            &STD_METHOD,
            &SUM_METHOD,
            &VAR_METHOD,
        });
    // Static for the same reason: the spec refers to this array. PyObject_HashNotImplemented makes
    // hash(a) raise TypeError, so an Array cannot be a dict key or set member.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(ARRAY_DOC)},
        {Py_tp_dealloc, reinterpret_cast<void*>(array_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(array_repr)},
        {Py_tp_str, reinterpret_cast<void*>(array_repr)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_tp_richcompare, reinterpret_cast<void*>(array_richcompare)},
        {Py_tp_methods, methods.data()},
        {Py_tp_getset, ARRAY_GETSET},
        {Py_mp_subscript, reinterpret_cast<void*>(array_subscript)},
        {Py_mp_length, reinterpret_cast<void*>(array_len)},
        {Py_nb_bool, reinterpret_cast<void*>(array_bool)},
        {Py_nb_positive, reinterpret_cast<void*>(array_pos)},
        {Py_nb_add, reinterpret_cast<void*>(nb_add)},
        {Py_nb_subtract, reinterpret_cast<void*>(nb_subtract)},
        {Py_nb_multiply, reinterpret_cast<void*>(nb_multiply)},
        {Py_nb_true_divide, reinterpret_cast<void*>(nb_true_divide)},
        {Py_nb_floor_divide, reinterpret_cast<void*>(nb_floor_divide)},
        {Py_nb_power, reinterpret_cast<void*>(nb_power)},
        {Py_nb_negative, reinterpret_cast<void*>(nb_negative)},
        {Py_nb_absolute, reinterpret_cast<void*>(nb_absolute)},
        {Py_nb_and, reinterpret_cast<void*>(nb_and)},
        {Py_nb_or, reinterpret_cast<void*>(nb_or)},
        {Py_nb_xor, reinterpret_cast<void*>(nb_xor)},
        {Py_nb_lshift, reinterpret_cast<void*>(nb_lshift)},
        {Py_nb_rshift, reinterpret_cast<void*>(nb_rshift)},
        {Py_nb_invert, reinterpret_cast<void*>(nb_invert)},
        {0, nullptr},
    };
    // Py_TPFLAGS_DISALLOW_INSTANTIATION makes vek.Array(...) raise TypeError; new_array allocates
    // through tp_alloc directly. Without Py_TPFLAGS_BASETYPE the class also cannot be subclassed.
    static PyType_Spec spec = {
        "vek.Array",
        static_cast<int>(sizeof(ArrayObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return spec;
}

PyResult<PyRef> make_type() {
    PyRef type = VEK_PY_TRY(new_frozen_type(type_spec()));
    // NumPy defers to the class's reflected operators instead of treating an Array as an object.
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
    // With __array_ufunc__ set to None, NumPy's binary operators return NotImplemented for an
    // Array operand. For example, ndarray + Array then reaches this type's nb_add.
    if (PyDict_SetItemString(dict, "__array_ufunc__", Py_None) < 0) return raised();
    // tp_dict was written directly, so the type's attribute cache has to be invalidated.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
    return type;
}

}  // namespace

PyType_Spec& array_type_spec() { return type_spec(); }

PyTypeObject* array_type() {
    // get_or_init runs make_type once. Null is returned when creation failed.
    auto r = ARRAY_TYPE.get_or_init(make_type);
    return r ? reinterpret_cast<PyTypeObject*>((*r)->get()) : nullptr;
}

// An exact type match; subclasses cannot exist. Before the type is created no instance can exist
// either, so false is then correct.
bool is_array(PyObject* obj) noexcept {
    const PyRef* t = ARRAY_TYPE.get();
    return t && Py_IS_TYPE(obj, reinterpret_cast<PyTypeObject*>(t->get()));
}

// Like as_object, this does no type check; callers must have checked is_array first.
const ArrayStorageAny& array_storage(PyObject* array) noexcept { return as_object(array)->storage; }

// numpy_dtype may be empty; array_numpy_dtype then fills it on first use.
PyResult<PyRef> new_array(ArrayStorageAny storage, PyRef numpy_dtype) {
    PyTypeObject* type = array_type();
    if (!type) return raised();
    // When allocation fails, `storage` is destroyed normally as a by-value parameter.
    PyRef obj = PyRef::steal(type->tp_alloc(type, 0));
    if (!obj) return raised();
    ArrayObject* a = as_object(obj.get());
    ::new (&a->storage) ArrayStorageAny(std::move(storage));
    ::new (&a->cache) CacheMutex();
    a->cache.cache.numpy_dtype = std::move(numpy_dtype);
    return obj;
}

Raised raise_cache_lock_failed() { return raise(PyExc_RuntimeError, "Failed to acquire cache lock"); }

// A double-checked fill: a cache hit is served under the lock, and a miss is converted outside it
// and then stored by whichever thread relocks first. The loser's object is dropped and the stored
// one returned, so every caller sees the same dtype object.
PyResult<PyRef> array_numpy_dtype(PyObject* array) {
    ArrayObject* a = as_object(array);
    {
        CacheLock lock(a->cache);
        if (lock.poisoned()) return raise_cache_lock_failed();
        if (lock.cache().numpy_dtype) return lock.cache().numpy_dtype;
    }
    // The conversion may run Python code (and let other threads in): never under the mutex.
    PyRef made = VEK_PY_TRY(dtype::dtype_to_numpy(a->storage.meta().dtype));
    PyRef result;
    {
        CacheLock lock(a->cache);
        if (lock.poisoned()) return raise_cache_lock_failed();
        // Another thread may have stored a dtype while this one converted; the first stored value
        // is kept.
        if (!lock.cache().numpy_dtype) lock.cache().numpy_dtype = made;
        result = lock.cache().numpy_dtype;
    }
    return result;
}

// Used for error messages, so failures while fetching or printing the dtype are cleared and "?" is
// shown instead. The shape follows tuple syntax: (3, 4), the 1-d (5,), and () for 0-d.
std::string array_phrase(PyObject* array) {
    const std::span<const uint64_t> shape = array_storage(array).meta().shape.span();
    std::string dtype = "?";
    PyResult<PyRef> descr = array_numpy_dtype(array);
    PyRef text = descr ? PyRef::steal(PyObject_Str(descr->get())) : PyRef();
    if (const char* t = text ? PyUnicode_AsUTF8(text.get()) : nullptr)
        dtype = t;
    else
        PyErr_Clear();
    return fmt::format("an array with shape ({}{}) and data type {}", fmt::join(shape, ", "),
                       shape.size() == 1 ? "," : "", dtype);
}

// Moves the parked context out, so two reads of one array never share a ReadContext. A concurrent
// second read finds the slot empty and gets a fresh context. When the cache is poisoned it returns
// nullopt without setting a Python error.
std::optional<ContextGuard> read_ctx(PyObject* array) {
    ArrayObject* a = as_object(array);
    std::optional<ReadContext> ctx;
    {
        CacheLock lock(a->cache);
        if (lock.poisoned()) return std::nullopt;
        ctx = std::move(lock.cache().read_ctx);
        // A moved-from std::optional stays engaged, so the slot must be emptied explicitly to mark
        // the context as lent out.
        lock.cache().read_ctx.reset();
    }
    if (!ctx) ctx.emplace();
    return ContextGuard(array, std::move(ctx));
}

// Does nothing for a guard with no owner or no context.
ContextGuard::~ContextGuard() {
    if (!owner_ || !ctx_) return;
    ctx_->cancel = nullptr;  // a hook lives for one call only
    // The zstd context goes back to this thread's cache between reads: an idle array then holds
    // only its scratch buffers, and the next read here borrows a context again at no cost.
    ctx_->release_dctx();
    std::optional<ReadContext> replaced;  // freed after the mutex is released
    ArrayObject* a = as_object(owner_);
    CacheLock lock(a->cache);
    // With the cache poisoned, the context is dropped rather than parked; it is still destroyed
    // after the mutex is released.
    if (lock.poisoned()) {
        replaced = std::move(ctx_);
        return;
    }
    // If another read parked its context meanwhile, that one is displaced and freed, so at most
    // one context is kept per array.
    replaced = std::move(lock.cache().read_ctx);
    lock.cache().read_ctx = std::move(ctx_);
}

}  // namespace vek::py
