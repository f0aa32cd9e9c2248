#include "util/errors.hpp"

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

PyRef fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return PyRef();
    PyErr_NormalizeException(&type, &value, &tb);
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
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

PyObject* panic_type() {
    auto cell = g_panic_type.get_or_init([]() -> PyResult<PyRef> {
        PyRef type = PyRef::steal(PyErr_NewExceptionWithDoc("vek.Panic", PANIC_DOC, PyExc_BaseException, nullptr));
        if (!type) return raised();
        return type;
    });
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
    if (!exc) return;
    const auto len = static_cast<Py_ssize_t>(note.size());
    PyRef result = PyRef::steal(PyObject_CallMethod(exc, "add_note", "s#", note.data(), len));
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
