// Releasing Python references from any thread.
//
// Core objects (a NumPy-backed storage, for one) may hold a Python object and be dropped by a
// thread that is detached from the interpreter, or was never attached.  Such a drop must not
// touch the reference count: it is queued here, and the next binding entry that holds the
// interpreter lock (guard() in errors.hpp) applies it.  A thread that holds the lock releases at
// once.  No lock of ours is held while a reference is released, since that can run Python code.
#pragma once

#include "util/python.hpp"

#include <memory>

namespace vek::py {

// Gives up one strong reference to obj (null is ignored), from any thread.
void release_anywhere(PyObject* obj) noexcept;

// Applies the queued releases; the caller holds the interpreter lock.
void drain_pending_releases() noexcept;

// In a forked child: a queue left locked by a thread that did not come along is started anew
// (its entries leak).  Blocks on nothing.
void reset_releases_after_fork() noexcept;

// A type-erased owner of one new strong reference to obj, safe to drop on any thread.  The
// caller holds the interpreter lock.
std::shared_ptr<void> keep_alive(PyObject* obj);

}  // namespace vek::py
