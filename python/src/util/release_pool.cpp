#include "util/release_pool.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "util/gil.hpp"

namespace vek::py {

namespace {

// Deliberately never destroyed: threads may still queue releases while the process exits.
struct PendingPool {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    std::atomic<bool> nonempty{false};
};

PendingPool& pool() {
    static PendingPool* p = new PendingPool;
    return *p;
}

}  // namespace

void release_anywhere(PyObject* obj) noexcept {
    if (!obj) return;
    // A thread cut off by interpreter exit can neither release nor hand over: nobody drains
    // the queue any more, and the lock check may answer wrongly once the interpreter is gone.
    if (cut_off_by_exit()) return;
    if (PyGILState_Check()) {
        Py_DECREF(obj);
        return;
    }
    PendingPool& p = pool();
    std::lock_guard lock(p.mutex);
    try {
        p.objects.push_back(obj);
    } catch (const std::bad_alloc&) {
        return;  // Out of memory with nowhere to queue: leaking the object is the safe choice.
    }
    p.nonempty.store(true, std::memory_order_release);
}

void drain_pending_releases() noexcept {
    PendingPool& p = pool();
    if (!p.nonempty.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(p.mutex);
        batch.swap(p.objects);
        p.nonempty.store(false, std::memory_order_relaxed);
    }
    for (PyObject* obj : batch) Py_DECREF(obj);
}

void reset_releases_after_fork() noexcept {
    PendingPool& p = pool();
    if (p.mutex.try_lock()) {
        p.mutex.unlock();
        return;
    }
    ::new (&p.mutex) std::mutex;
    ::new (&p.objects) std::vector<PyObject*>;
    p.nonempty.store(false, std::memory_order_relaxed);
}

std::shared_ptr<void> keep_alive(PyObject* obj) {
    Py_INCREF(obj);
    // If the control block cannot be allocated the deleter runs at once, balancing the incref.
    return std::shared_ptr<void>(obj, [](void* p) { release_anywhere(static_cast<PyObject*>(p)); });
}

}  // namespace vek::py
