/*
 * Owns the NumPy API table and imports it once; a failed import leaves the cell empty, so a later
 * call tries again.
 */
#define VEK_NUMPY_OWN_API_TABLE
#include "util/numpy.hpp"

#include "util/once.hpp"

namespace vek::py {

namespace {
OnceCell<bool> g_numpy_imported;
}

PyStatus ensure_numpy() {
    auto r = g_numpy_imported.get_or_init([]() -> PyResult<bool> {
        if (_import_array() < 0) return raised();
        return true;
    });
    if (!r) return raised();
    return {};
}

}  // namespace vek::py
