// Detaching the calling thread from the interpreter while core work runs (compaction, reads,
// file I/O).  Within the scope no Python object may be touched; a C++ exception leaving the scope
// re-attaches first, so the boundary can raise it as a Python exception.
#pragma once

#include "util/python.hpp"

#include <utility>

namespace vek::py {

class ReleaseGil {
public:
    ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { PyEval_RestoreThread(state_); }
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
