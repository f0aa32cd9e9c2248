// PyRef: one owned (strong) reference to a Python object, released when the PyRef dies.
//
// Invariant: a PyRef that holds an object is only copied, assigned or destroyed by a thread that
// holds the interpreter lock.  Objects that may be dropped anywhere go through keep_alive
// (release_pool.hpp) instead.  The one exception is a thread cut off by interpreter exit, which
// never holds the lock again: its PyRefs let go without releasing.
#pragma once

#include "util/python.hpp"

#include <utility>

#include "util/gil.hpp"

namespace vek::py {

class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference; a null pointer gives an empty PyRef.
    static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
    // Adds a reference to a borrowed object.
    static PyRef borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return PyRef(obj);
    }

    PyRef(const PyRef& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~PyRef() {
        // Frames of a thread ended by interpreter exit unwind without the lock (gil.hpp): the
        // reference is left to the dying process.
        if (obj_ && !cut_off_by_exit()) Py_DECREF(obj_);
    }

    PyObject* get() const noexcept { return obj_; }
    // Hands the reference to the caller (for returning a new reference to the interpreter).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace vek::py
