// Python errors at the binding layer.
//
// A binding function that fails leaves the interpreter's error indicator set and says so through
// its return value: nullptr or -1 at the C-API boundary, and PyResult<T> (std::expected with the
// empty PyErrorSet) inside.  Core errors become RuntimeError with the message as text; a core
// stop (vek::Panic) becomes the module's panic exception vek.Panic, a BaseException subclass that
// ordinary `except Exception` handlers do not swallow; an allocation failure becomes MemoryError
// with NumPy's wording.  Every C-API entry point runs its body in guard(), which raises escaping
// C++ exceptions and applies queued reference releases.
#pragma once

#include "util/python.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "util/gil.hpp"
#include "util/pyref.hpp"

namespace vek::py {

// The failure of a binding call: the Python error indicator is set and describes it.
struct PyErrorSet {};
template <class T>
using PyResult = std::expected<T, PyErrorSet>;
using PyStatus = PyResult<void>;
using Raised = std::unexpected<PyErrorSet>;

// For a failure whose Python error a callee already set.
inline Raised raised() { return Raised(PyErrorSet{}); }

VEK_COLD Raised raise_text(PyObject* type, std::string_view message);

template <class... A>
VEK_COLD Raised raise(PyObject* type, fmt::format_string<A...> format, A&&... args) {
    return raise_text(type, fmt::format(format, std::forward<A>(args)...));
}

// RuntimeError with the core error's message; RecursionError for a chain too deep for the
// thread's stack, KeyboardInterrupt for a call cancelled without an exception of its own.
VEK_COLD Raised raise_error(const vek::Error& error);

template <class T>
PyResult<T> or_raise(Result<T>&& result) {
    if (!result) [[unlikely]]
        return raise_error(result.error());
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// A byte count as NumPy's MemoryError writes it: "0 bytes", "1000 bytes", "1.00 KiB",
// "8.00 TiB", "1000. GiB"; binary units up to EiB.
std::string size_text(uint64_t bytes);

// MemoryError for an allocation failure, in NumPy's wording: "Unable to allocate 1.02 GiB for
// the compressed blocks while compacting an array with shape (134217728,) and data type float64".
// The size and what it was for come from an AllocFailure (a plain std::bad_alloc has neither:
// "Unable to allocate memory ..."); `during` names what the call was doing, left out when empty.
VEK_COLD Raised raise_no_memory(const std::bad_alloc& failure, std::string_view during = {}) noexcept;

// The same, with `during` made by describe() (a std::string) only now: called with the lock held,
// after the failed call has unwound.  A description that cannot be made is left out.
template <class D>
VEK_COLD Raised raise_no_memory_while(const std::bad_alloc& failure, D&& describe) noexcept {
    PyErr_Clear();  // whatever the failed call left pending gives way, and describe() runs clean
    std::string during;
    try {
        during = std::forward<D>(describe)();
    } catch (const std::exception&) {
        during.clear();
    }
    return raise_no_memory(failure, during);
}

// vek.Panic, created once per process (borrowed; null with an error set if it cannot be made).
PyObject* panic_type();
// Raises vek.Panic with the message as its only argument; when the exception cannot be made
// the process stops with "uncaught panic at ffi boundary".
VEK_COLD Raised raise_panic(std::string_view message);

// The pending exception, taken out of the indicator (empty when none is set), and setting it
// back as the pending one.
PyRef fetch_exception() noexcept;
void restore_exception(PyRef exc) noexcept;

// Adds a note to the pending exception (BaseException.add_note); if that fails the exception
// stays as it was, without the note.
VEK_COLD void add_note(std::string_view note);

// The __name__ (type_name) or __qualname__ (type_qualname) of an object's type; "?" if unreadable.
std::string type_name(PyObject* obj);
std::string type_qualname(PyObject* obj);

void drain_pending_releases() noexcept;  // release_pool.cpp

namespace detail {
template <class R>
constexpr R failure_value() {
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else {
        static_assert(std::is_integral_v<R> && std::is_signed_v<R>, "C-API slots fail with null or -1");
        return R(-1);
    }
}
}  // namespace detail

// Runs the body of a C-API entry point (the caller holds the interpreter lock) and returns its
// result.  A C++ exception escaping the body is raised as a Python exception and the entry's
// failure value (nullptr or -1) is returned instead.
template <class F>
auto guard(F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    drain_pending_releases();
    try {
        return std::forward<F>(body)();
    } catch (abi::__forced_unwind&) {
        // Python code the body ran asked for the lock while the interpreter finalized; the
        // unwind that ends the thread may not pass this noexcept frame (gil.hpp).
        park_thread();
    } catch (const vek::Panic& p) {
        raise_panic(p.message());
    } catch (const std::bad_alloc& e) {
        raise_no_memory(e);
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown C++ exception");
    }
    return detail::failure_value<R>();
}

namespace detail {
template <class T>
T take_py(PyResult<T>&& r) { return std::move(*r); }
inline void take_py(PyResult<void>&&) {}
}  // namespace detail

}  // namespace vek::py

// Unwraps a PyResult inside a function that returns a PyResult, returning the failure early.
#define VEK_PY_TRY(...)                                          \
    ({                                                           \
        auto vek_py_try_r_ = (__VA_ARGS__);                      \
        if (!vek_py_try_r_.has_value()) [[unlikely]]             \
            return ::vek::py::raised();                          \
        ::vek::py::detail::take_py(std::move(vek_py_try_r_));    \
    })
