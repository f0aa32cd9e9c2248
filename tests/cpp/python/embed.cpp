/*
 * Runs the tests inside one embedded Python interpreter. A gtest global environment registers
 * `vek` as a built-in module, starts the interpreter and fills one shared dict with the builtins
 * and NumPy before any test runs. eval, exec and bind all work on that dict, and a Python failure
 * in them becomes a test failure carrying the text from take_error. take_error fetches, normalizes
 * and clears the pending exception, keeping the type name after its last dot and the string forms
 * of any `__notes__`. wait_child polls a forked child against a deadline, so a hang is killed
 * instead of blocking the run.
 */
#include "embed.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <thread>

extern "C" PyObject* PyInit_vek(void);

namespace vek::py::testing {

namespace {

// Null until Interpreter::SetUp runs; run and bind use it as both globals and locals.
PyObject* g_namespace = nullptr;

std::string str_of(PyObject* obj) {
    PyRef s = PyRef::steal(PyObject_Str(obj));
    const char* text = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return text;
}

std::string describe_and_clear() {
    PendingError e = take_error();
    return e.type + ": " + e.message;
}

PyRef run(std::string_view code, int mode) {
    PyRef r = PyRef::steal(PyRun_String(std::string(code).c_str(), mode, g_namespace, g_namespace));
    if (!r) ADD_FAILURE() << "Python failed on `" << code << "`: " << describe_and_clear();
    return r;
}

class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        // The inittab entry must be added before Py_InitializeEx to take effect; the 0 argument
        // skips installing Python's signal handlers.
        if (PyImport_AppendInittab("vek", PyInit_vek) < 0) std::abort();
        Py_InitializeEx(0);
        g_namespace = PyDict_New();
        PyDict_SetItemString(g_namespace, "__builtins__", PyEval_GetBuiltins());
        exec("import numpy as np");
    }
};

}  // namespace

PyRef eval(std::string_view expr) { return run(expr, Py_eval_input); }

void exec(std::string_view code) { run(code, Py_file_input); }

void bind(const char* name, PyObject* obj) {
    if (PyDict_SetItemString(g_namespace, name, obj) < 0) ADD_FAILURE() << describe_and_clear();
}

PendingError take_error() {
    PendingError out;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return out;
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
    out.type = reinterpret_cast<PyTypeObject*>(t.get())->tp_name;
    // A type named "pkg.Err" becomes "Err", so tests compare bare class names.
    if (auto dot = out.type.rfind('.'); dot != std::string::npos) out.type = out.type.substr(dot + 1);
    out.message = v ? str_of(v.get()) : "";
    if (v) {
        PyRef notes = PyRef::steal(PyObject_GetAttrString(v.get(), "__notes__"));
        // A missing `__notes__` attribute leaves an AttributeError set, which is cleared so that
        // no error stays pending.
        if (!notes) PyErr_Clear();
        else if (PyList_Check(notes.get())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes.get()); ++i)
                out.notes.push_back(str_of(PyList_GET_ITEM(notes.get(), i)));
        }
    }
    return out;
}

std::string repr(PyObject* obj) {
    PyRef s = PyRef::steal(PyObject_Repr(obj));
    const char* text = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return text;
}

int wait_child(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A child ended by signal 9 reports 137; -2 means waitpid itself failed.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

}  // namespace vek::py::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new vek::py::testing::Interpreter);
    return RUN_ALL_TESTS();
}
