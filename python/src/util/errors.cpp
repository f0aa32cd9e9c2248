/*
 * Implements the error helpers declared in errors.hpp. Messages are decoded as UTF-8 with
 * "replace", so invalid bytes never stop an error from being set. The vek.Panic type is created
 * once through a OnceCell and reused; if either the type or the message cannot be made, the
 * process aborts instead of returning without an exception. fetch_exception, restore_exception and
 * add_note each have two paths: the single-object API on 3.12 and later, and the
 * type/value/traceback triple, normalised, on earlier versions.
 */
#include "util/errors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "util/once.hpp"

namespace vek::py {

namespace {

constexpr const char PANIC_DOC[] =
    "Raised when vek meets an internal failure or a fatal condition while computing, such as an\n"
    "integer division by zero in a lazy chain.  It derives from BaseException, not Exception, so\n"
    "`except Exception` does not swallow it.  Its text is the failure's message.";

OnceCell<PyRef> g_panic_type;

[[noreturn]] void abort_uncaught_panic() {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
}

std::string type_attr_text(PyObject* obj, PyObject* (*get)(PyTypeObject*)) {
    // get returns a new reference. On any failure the error is cleared and "?" returned, so naming
    // a type never leaves an error pending.
    PyRef name = PyRef::steal(get(Py_TYPE(obj)));
    if (name) {
        Py_ssize_t len = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &len))
            return std::string(s, static_cast<std::size_t>(len));
    }
    PyErr_Clear();
    return "?";
}

}  // namespace

Raised raise_text(PyObject* type, std::string_view message) {
    // If decoding itself fails, its own error stays pending, so returning raised() still holds.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
    return raised();
}

Raised raise_error(const vek::Error& error) {
    switch (error.kind()) {
        case ErrorKind::StackExhausted: return raise_text(PyExc_RecursionError, error.message());
        case ErrorKind::Cancelled: return raise_text(PyExc_KeyboardInterrupt, error.message());
        default: return raise_text(PyExc_RuntimeError, error.message());
    }
}

std::string size_text(uint64_t bytes) {
    // NumPy picks the unit from the bit length, moves up one when the rounded figure would read
    // 1024, and keeps three significant digits below 1000 units.
    static constexpr const char* UNITS[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Worked values: 0 bytes has bits=0, so unit=max(-1,1)/10=0, giving "0 bytes". 1000 has
    // bits=10, so unit=9/10=0, giving "1000 bytes". 1024 has bits=11, so unit=1 and n=1.0, giving
    // "1.00 KiB".
    const int bits = 64 - std::countl_zero(bytes);
    std::size_t unit = static_cast<std::size_t>(std::max(bits - 1, 1) / 10);
    double n = std::ldexp(static_cast<double>(bytes), -10 * static_cast<int>(unit));
    // For 1048575 bytes: bits=20 gives unit=1, and n≈1023.999 rounds to 1024. The unit moves up to
    // MiB with n≈1.0, which prints "1.00 MiB".
    if (std::nearbyint(n) == 1024.0) {
        ++unit;
        n /= 1024.0;
    }
    char text[64];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f %s", n, UNITS[unit]);
    else if (std::nearbyint(n) < 1000.0)
        std::snprintf(text, sizeof text, "%#.3g %s", n, UNITS[unit]);
    else
        std::snprintf(text, sizeof text, "%#.0f %s", n, UNITS[unit]);
    return text;
}

Raised raise_no_memory(const std::bad_alloc& failure, std::string_view during) noexcept {
    // The function is noexcept, but building the message may allocate and throw. The fallback sets
    // a fixed message instead.
    try {
        std::string text = "Unable to allocate ";
        const auto* sized = dynamic_cast<const AllocFailure*>(&failure);
        if (sized != nullptr) {
            text += sized->bytes() == AllocFailure::SIZE_UNKNOWN ? "memory" : size_text(sized->bytes());
            if (sized->what_for() != nullptr) {
                text += " for ";
                text += sized->what_for();
            }
        } else {
            text += "memory";
        }
        if (!during.empty()) {
            text += " while ";
            text += during;
        }
        return raise_text(PyExc_MemoryError, text);
    } catch (const std::exception&) {
        PyErr_SetString(PyExc_MemoryError, "Unable to allocate memory");
        return raised();
    }
}

PyRef fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // No exception is pending, so the result is empty.
    if (!type) return PyRef();
    PyErr_NormalizeException(&type, &value, &tb);
    // The traceback is attached to the value so the single object returned carries it.
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    // The triple is rebuilt from the object alone. PyErr_Restore steals the new references to its
    // type and to the traceback returned by PyException_GetTraceback.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

PyObject* panic_type() {
    auto cell = g_panic_type.get_or_init([]() -> PyResult<PyRef> {
        PyRef type = PyRef::steal(PyErr_NewExceptionWithDoc("vek.Panic", PANIC_DOC, PyExc_BaseException, nullptr));
        if (!type) return raised();
        return type;
    });
    // If creation failed, the cell is empty and null is returned with the creation error set.
    return cell ? (*cell)->get() : nullptr;
}

Raised raise_panic(std::string_view message) {
    PyObject* type = panic_type();
    if (!type) abort_uncaught_panic();
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) abort_uncaught_panic();
    PyErr_SetObject(type, text.get());
    return raised();
}

void add_note(std::string_view note) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
    // Taking the exception out lets add_note be called with no exception pending. The original is
    // put back whether or not the call succeeded.
    if (!exc) return;
    const auto len = static_cast<Py_ssize_t>(note.size());
    PyRef result = PyRef::steal(PyObject_CallMethod(exc, "add_note", "s#", note.data(), len));
    // If add_note is missing or fails, its error is dropped and the original exception is restored
    // unchanged.
    if (!result) PyErr_Clear();
    PyErr_SetRaisedException(exc);
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        if (tb) PyException_SetTraceback(value, tb);
        const auto len = static_cast<Py_ssize_t>(note.size());
        PyRef result = PyRef::steal(PyObject_CallMethod(value, "add_note", "s#", note.data(), len));
        if (!result) PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
#endif
}

std::string type_name(PyObject* obj) { return type_attr_text(obj, PyType_GetName); }

std::string type_qualname(PyObject* obj) { return type_attr_text(obj, PyType_GetQualName); }

}  // namespace vek::py
