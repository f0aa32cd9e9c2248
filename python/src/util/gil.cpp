#include "util/gil.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "util/exit_revoke.hpp"
#include "util/pyref.hpp"
#include "util/release_pool.hpp"

namespace vek::py {

namespace {

// Detached calls in flight, on every thread, and on this one.
std::atomic<int> g_detached{0};
thread_local constinit int t_detached = 0;
std::atomic<bool> g_exit_wait_registered{false};
// The main thread, which finalizes the interpreter.  Learnt once, attached: _PyOS_IsMainThread
// needs an attached thread, and cut_off_by_exit is asked detached too.
std::atomic<unsigned long> g_main_thread{0};

// A cut-off call stops at its next poll, between blocks; a single block's work bounds the wait.
// A call blocked elsewhere (a file lock another process holds) is not waited for past this.
constexpr auto EXIT_WAIT_MAX = std::chrono::seconds(5);
// Past the wait, revoking a call's work waits for at most one system call of it.
constexpr auto REVOKE_WAIT_MAX = std::chrono::seconds(1);

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// A forked child has only the thread that forked, which is its main thread: no other thread's
// call is in flight there, and locks they held stay held for good.  No write in progress at the
// fork is the child's to take back or go on with, not even the forking thread's own.  So the
// child forgets them, taking no lock.
void after_fork_in_child() noexcept {
    g_detached.store(t_detached, std::memory_order_relaxed);
    g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    forget_parents_work_after_fork();
    reset_releases_after_fork();
}

}  // namespace

void wait_for_detached() noexcept {
    const auto deadline = std::chrono::steady_clock::now() + EXIT_WAIT_MAX;
    while (g_detached.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A call still inside a long block would finish it after the process has moved on: take back
    // what it wrote (exit_revoke.hpp).
    revoke_at_exit(std::chrono::steady_clock::now() + REVOKE_WAIT_MAX);
    g_exit_wait_registered.store(false, std::memory_order_relaxed);
}

bool cut_off_by_exit() noexcept {
    return interpreter_finalizing() && PyThread_get_thread_ident() != g_main_thread.load(std::memory_order_relaxed);
}

void park_thread() noexcept {
    for (;;) ::pause();
}

void attach_thread(PyThreadState* state) noexcept {
    if (cut_off_by_exit()) park_thread();
    // Finalization may begin while this thread waits for the lock; the interpreter then ends
    // the thread by unwinding it.  Catching that unwind and never finishing the handler stops
    // it here, before it reaches a frame of ours.
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}

int watch_interpreter_exit() {
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    if (!threading) return -1;
    PyRef main = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main) return -1;
    PyRef ident = PyRef::steal(PyObject_GetAttrString(main.get(), "ident"));
    if (!ident) return -1;
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    g_main_thread.store(id, std::memory_order_relaxed);
    rearm_revocation();
    static const int fork_handler = ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
    if (fork_handler != 0) {
        errno = fork_handler;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    if (!g_exit_wait_registered.exchange(true, std::memory_order_relaxed) && Py_AtExit(wait_for_detached) != 0)
        g_exit_wait_registered.store(false, std::memory_order_relaxed);
    return 0;
}

ReleaseGil::ReleaseGil() noexcept : state_(PyEval_SaveThread()) {
    ++t_detached;
    g_detached.fetch_add(1, std::memory_order_relaxed);
}

ReleaseGil::~ReleaseGil() {
    --t_detached;
    g_detached.fetch_sub(1, std::memory_order_release);
    attach_thread(state_);
}

}  // namespace vek::py
