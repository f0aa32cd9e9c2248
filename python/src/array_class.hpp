// The Python class vek.Array: one shared storage handle plus a small per-object cache (the NumPy
// dtype object and one read context) behind a mutex.
//
// Invariants:
// - The storage handle is set when the object is made and never changes; shape, dtype and spec
//   questions are answered from its cached metadata.
// - The cache mutex is held only to take or store a value, never across a call into Python or a
//   read: the dtype object is converted first and stored afterwards (a dtype another thread
//   stored meanwhile wins), and a read context is taken out for the whole read and put back after.
// - Two reads of one object at once each get a context; the later return replaces the cached one.
#pragma once

#include "util/python.hpp"

#include "array.hpp"

#include <optional>
#include <utility>

#include "codec/read_context.hpp"
#include "storage/any.hpp"
#include "util/errors.hpp"
#include "util/pyref.hpp"

namespace vek::py {

// The spec the class is made from: its name, flags and slots (doc, methods, properties,
// operators).  Building it touches no Python object; the interface description reads it.
PyType_Spec& array_type_spec();

// The class object, created once per process on first use; null with an error set if it cannot
// be made.  Borrowed.
PyTypeObject* array_type();

// Whether obj is a vek.Array (the class cannot be subclassed).
bool is_array(PyObject* obj) noexcept;

// The storage handle of a vek.Array object.
const ArrayStorageAny& array_storage(PyObject* array) noexcept;

// A new vek.Array around `storage`, with an empty read-context slot and, when given, `numpy_dtype`
// already cached as its dtype object.
PyResult<PyRef> new_array(ArrayStorageAny storage, PyRef numpy_dtype = {});

// The NumPy dtype of the array (the same object on every call).
PyResult<PyRef> array_numpy_dtype(PyObject* array);

// A read context borrowed from an array's cache for the guard's lifetime; may be used and dropped
// without the interpreter lock.
class ContextGuard {
public:
    ContextGuard(ContextGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), ctx_(std::move(o.ctx_)) {}
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;
    ContextGuard& operator=(ContextGuard&&) = delete;
    ~ContextGuard();

    ReadContext& ctx() noexcept { return *ctx_; }

private:
    friend std::optional<ContextGuard> read_ctx(PyObject* array);
    ContextGuard(PyObject* owner, std::optional<ReadContext> ctx) noexcept : owner_(owner), ctx_(std::move(ctx)) {}

    PyObject* owner_;  // borrowed: the caller keeps the array alive while the guard lives
    std::optional<ReadContext> ctx_;
};

// The cached context, or a fresh one when another read holds it; nullopt when the cache's mutex is
// poisoned (raise_cache_lock_failed then, with the interpreter lock).  Touches no Python object, so
// it may run detached from the interpreter.
std::optional<ContextGuard> read_ctx(PyObject* array);
// RuntimeError "Failed to acquire cache lock".
VEK_COLD Raised raise_cache_lock_failed();

// "an array with shape (3, 4) and data type float64": the array named as NumPy names one in its
// messages (str() of the NumPy dtype).  Needs the interpreter lock; raises nothing.
std::string array_phrase(PyObject* array);

// numpy(index, out): the array or the region `index` selects (null: all of it) as a new NumPy
// array, or written into `out` (null: none), which is then returned.
PyResult<PyRef> array_numpy(PyObject* array, PyObject* index, PyObject* out);

}  // namespace vek::py
