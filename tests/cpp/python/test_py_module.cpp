// The module's execution step, run in-process.
#include <gtest/gtest.h>

#include "embed.hpp"
#include "module.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;

namespace {

// module_exec answers -1 in each case here; with a null module and nothing pending, the error left
// is a SystemError saying none was set, and a non-module is refused with a TypeError naming its
// type.
TEST(ModuleExec, RefusesWhatIsNotAModule) {
    EXPECT_EQ(module_exec(nullptr), -1);
    PendingError e = take_error();
    EXPECT_EQ(e.type, "SystemError");
    EXPECT_EQ(e.message, "attempted to fetch exception but none was set");

    // An error already pending before the call is the one still pending after it; module_exec does
    // not replace it with its own.
    PyErr_SetString(PyExc_KeyError, "pending");
    EXPECT_EQ(module_exec(nullptr), -1);
    EXPECT_EQ(take_error().type, "KeyError");

    PyRef not_module = eval("{}");
    EXPECT_EQ(module_exec(not_module.get()), -1);
    e = take_error();
    EXPECT_EQ(e.type, "TypeError");
    EXPECT_EQ(e.message, "expected a module object, got dict");
}

TEST(ModuleExec, ExtendsAnExistingAllAndRefusesAForeignOne) {
    PyRef module = PyRef::steal(PyModule_New("scratch"));
    ASSERT_TRUE(module);
    // Binding the module under a name lets the Python snippets below refer to it as scratch.
    bind("scratch", module.get());
    exec("scratch.__all__ = ['before']");
    // An existing list named __all__ is extended in place, not replaced.
    ASSERT_EQ(module_exec(module.get()), 0);
    // The earlier entry stays first; the class, the functions and the two strings follow.
    EXPECT_EQ(repr(eval("scratch.__all__[:3] + scratch.__all__[-2:]").get()),
              "['before', 'Array', 'compact', '__version__', '_build_profile']");
    EXPECT_EQ(repr(eval("(scratch.__version__, scratch._build_profile)").get()), "('0.0.6', 'release')");

    PyRef other = PyRef::steal(PyModule_New("other"));
    bind("other", other.get());
    exec("other.__all__ = ('x',)");
    // A tuple __all__ is refused with -1 and a TypeError, not converted or overwritten.
    EXPECT_EQ(module_exec(other.get()), -1);
    PendingError e = take_error();
    EXPECT_EQ(e.type, "TypeError");
    EXPECT_EQ(e.message, "`__all__` must be a list, got tuple");
}

TEST(ModuleExec, ImportRunsTheStepOnce) {
    exec("import vek");
    EXPECT_EQ(repr(eval("vek.__all__[:2] + vek.__all__[-2:]").get()), "['Array', 'compact', '__version__', '_build_profile']");
    // A second run of the step would append the same names again, so the absence of duplicates
    // shows that import ran it once.
    EXPECT_EQ(eval("len(vek.__all__) == len(set(vek.__all__))").get(), Py_True);
    EXPECT_EQ(eval("vek.Panic").get(), panic_type());
}

}  // namespace
