// Detaching the calling thread from the interpreter while core work runs (compaction, reads,
// file I/O).  Within the scope no Python object may be touched; a C++ exception leaving the scope
// re-attaches first, so the boundary can raise it as a Python exception.
//
// Interpreter exit.  A daemon thread still inside a detached call when the interpreter finalizes
// must never attach again: the interpreter state it would return to is being torn down, and on
// several Python versions asking for the lock ends the thread with a forced unwind, which our
// frames (destructors that touch Python objects, noexcept entry points) cannot survive.  So from
// then on such a call is cut off: its cancel polls answer Cancelled, so it stops between blocks
// and undoes what it started (a path write removes its bytes) like any failed call, and the thread
// then parks for good instead of attaching.  The finalizing thread waits, briefly, for the cut-off
// calls to finish undoing before the process exits, and then takes back the work of those still
// running (exit_revoke.hpp).
#pragma once

#include "util/python.hpp"

#include <utility>

namespace vek::py {

// True once the interpreter finalizes, on every thread but the main one (which runs the
// finalization and must keep working until it returns).  Any thread, attached or not.
bool cut_off_by_exit() noexcept;

// Never returns: the thread waits, detached, until the process ends.
[[noreturn]] void park_thread() noexcept;

// PyEval_RestoreThread, except that a thread cut off by interpreter exit parks instead.
void attach_thread(PyThreadState* state) noexcept;

// Learns which thread is the main one and makes interpreter exit wait for cut-off calls to
// finish undoing their work; a forked child forgets the calls of its parent's other threads and
// every write in progress at the fork.  Run by the module's execution step, attached; 0, or -1
// with the Python error set.
int watch_interpreter_exit();

// Interpreter exit's last step, after the interpreter is gone (no Python API): waits, within a
// bound, for cut-off calls to stop, then takes back the work of those still running.  Registered
// by watch_interpreter_exit().
void wait_for_detached() noexcept;

class ReleaseGil {
public:
    ReleaseGil() noexcept;
    ~ReleaseGil();
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Runs f detached from the interpreter and returns its result.
template <class F>
decltype(auto) without_gil(F&& f) {
    ReleaseGil released;
    return std::forward<F>(f)();
}

}  // namespace vek::py
