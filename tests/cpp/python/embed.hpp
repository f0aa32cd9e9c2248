// An interpreter embedded in the test process, started once before the tests (the test thread
// holds its lock throughout), with `vek` importable from the objects under test.
#pragma once

#include "util/python.hpp"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/pyref.hpp"

namespace vek::py::testing {

// Evaluates an expression (or runs statements) in one shared namespace; a Python failure fails
// the test.  The namespace holds `np` (NumPy).
PyRef eval(std::string_view expr);
void exec(std::string_view code);
// Binds name in the shared namespace.
void bind(const char* name, PyObject* obj);

struct PendingError {
    std::string type;  // the exception's class __name__; empty when no error was pending
    std::string message;
    std::vector<std::string> notes;
};
// Takes (and clears) the pending exception.
PendingError take_error();

std::string repr(PyObject* obj);

// A forked child's exit status (128 + the signal when a signal ended it), or -1 when it had not
// ended within `bound`: it is killed then, so that a hang fails the test instead of stopping it.
int wait_child(pid_t pid, std::chrono::milliseconds bound);

}  // namespace vek::py::testing
