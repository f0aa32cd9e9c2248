// The argument parser, function definitions and text signatures, driven through real calls from
// Python code.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dims.hpp"
#include "embed.hpp"
#include "util/args.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;

namespace {

// Kinds run positional-only, then positional-or-keyword, then keyword-only, and every parameter
// after the first default also has one; MalformedDefinitionsStop shows that construction panics
// when either order breaks. Defaults are given as text, which is what the text signature shows.
constexpr Param PROBE_PARAMS[] = {
    {"a", nullptr, ParamKind::PositionalOnly},
    {"b"},
    {"c", nullptr, ParamKind::PositionalOrKeyword, "None"},
    {"flag", nullptr, ParamKind::KeywordOnly, "False"},
    {"scale", nullptr, ParamKind::KeywordOnly, "1.0"},
};
constexpr Signature PROBE_SIG{"probe", PROBE_PARAMS};

// Echoes what the parser handed over, so a call's text shows every target.
PyObject* probe_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // When parse_args returns false, a Python exception is already set, and the lambda returns
    // null so that it propagates.
    return guard([&]() -> PyObject* {
        PyObject* a = nullptr;
        int32_t b = 0;
        // Stays empty both when c is omitted and when it is None, since both calls echo "c=-".
        std::optional<ItemOrTuple<int32_t>> c;
        bool flag = false;
        // These starting values equal the declared defaults, so the echo is the same whether
        // parse_args writes a default or leaves an unmatched target as it is.
        double scale = 1.0;
        if (!parse_args(PROBE_SIG, args, nargs, kwnames, a, b, c, flag, scale)) return nullptr;
        // A lone int echoes as "i" plus its value, for example 3 gives "i3". A tuple echoes as "t"
        // plus its comma-joined values, so (0, -1) gives "t0,-1" and () gives "t".
        std::string c_text = c ? fmt::format("{}{}", c->is_tuple ? "t" : "i", fmt::join(c->values, ",")) : "-";
        std::string text = fmt::format("a={} b={} c={} flag={} scale={}", repr(a), b, c_text, flag, scale);
        return PyUnicode_FromString(text.c_str());
    });
}

// Built during static initialization, so a malformed PROBE_SIG would panic before any test runs.
const Function PROBE(PROBE_SIG, probe_py, "Echoes its arguments.");

// Neither parameter has a default, so calling needs() with no arguments reports both names.
constexpr Param NEEDS_PARAMS[] = {{"x", nullptr, ParamKind::KeywordOnly}, {"y", nullptr, ParamKind::KeywordOnly}};
constexpr Signature NEEDS_SIG{"needs", NEEDS_PARAMS};

// A custom converter: only even integers.
PyResult<int64_t> even(PyObject* obj) {
    // A failure from to_i64 returns at once. A raise here comes back from the parser with a note
    // naming the parameter, for example "3 is odd" with "while processing 'x'".
    int64_t v = VEK_PY_TRY(to_i64(obj));
    if (v % 2 != 0) return raise(PyExc_ValueError, "{} is odd", v);
    return v;
}

PyObject* needs_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        int64_t x = 0;
        PyObject* y = nullptr;
        // with(x, even) routes x through the custom converter. y is a raw object target that takes
        // anything, None included.
        if (!parse_args(NEEDS_SIG, args, nargs, kwnames, with(x, even), y)) return nullptr;
        return PyLong_FromLongLong(x);
    });
}

const Function NEEDS(NEEDS_SIG, needs_py, "Keyword-only arguments.");

class Args : public ::testing::Test {
protected:
    // Binds both functions once per suite into the shared namespace, so the case strings can call
    // them by name.
    static void SetUpTestSuite() {
        for (const Function* f : {&PROBE, &NEEDS}) {
            PyRef fn = PyRef::steal(PyCFunction_NewEx(f->def(), nullptr, nullptr));
            ASSERT_TRUE(fn);
            bind(f->name(), fn.get());
        }
    }
};

// A null message means the call must succeed and its str must equal result.
struct CallCase {
    const char* call;
    const char* result;  // the echoed text, or for a failure the exception type
    const char* message = nullptr;
    const char* note = nullptr;
};

TEST_F(Args, CallsAreMatchedAndConvertedOrRefused) {
    const CallCase cases[] = {
        {"probe(1, 2)", "a=1 b=2 c=- flag=false scale=1"},
        {"probe('x', b=True, c=(0, -1), flag=True, scale=2)", "a='x' b=1 c=t0,-1 flag=true scale=2"},
        {"probe(1, 2, 3)", "a=1 b=2 c=i3 flag=false scale=1"},
        {"probe(1, 2, None, scale=np.float32(0.5))", "a=1 b=2 c=- flag=false scale=0.5"},
        {"probe(1, np.int64(-7), ())", "a=1 b=-7 c=t flag=false scale=1"},
        {"probe(1, b=2, **{'c': 5})", "a=1 b=2 c=i5 flag=false scale=1"},
        // Matching arguments to parameters.
        {"probe()", "TypeError", "probe() missing 2 required positional arguments: 'a' and 'b'"},
        {"probe(1)", "TypeError", "probe() missing 1 required positional argument: 'b'"},
        {"probe(1, 2, 3, 4)", "TypeError", "probe() takes from 2 to 3 positional arguments but 4 were given"},
        {"probe(1, 2, zz=1)", "TypeError", "probe() got an unexpected keyword argument 'zz'"},
        {"probe(1, 2, b=3)", "TypeError", "probe() got multiple values for argument 'b'"},
        {"probe(a=1, b=2)", "TypeError",
         "probe() got some positional-only arguments passed as keyword arguments: 'a'"},
        {"needs(y=1)", "TypeError", "needs() missing 1 required keyword-only argument: 'x'"},
        {"needs()", "TypeError", "needs() missing 2 required keyword-only arguments: 'x' and 'y'"},
        {"needs(1)", "TypeError", "needs() takes 0 positional arguments but 1 was given"},
        // Conversions keep their own exception and name the parameter in a note.
        {"probe(1, 2**40)", "OverflowError", "Python int too large to convert to C int", "while processing 'b'"},
        {"probe(1, 2.5)", "TypeError", "'float' object cannot be interpreted as an integer", "while processing 'b'"},
        {"probe(1, 2, flag=1)", "TypeError", "expected bool, got int", "while processing 'flag'"},
        {"probe(1, 2, c=[0, 1])", "TypeError", "expected an int, or a tuple of ints, got list", "while processing 'c'"},
        {"probe(1, 2, scale='s')", "TypeError", "must be real number, not str", "while processing 'scale'"},
        // Parameter order decides which failure is reported.
        {"probe(1, 2.5, flag=1)", "TypeError", "'float' object cannot be interpreted as an integer",
         "while processing 'b'"},
        // Matching errors come before any conversion.
        {"probe(1, 2.5, zz=0)", "TypeError", "probe() got an unexpected keyword argument 'zz'"},
        {"needs(x=3, y=None)", "ValueError", "3 is odd", "while processing 'x'"},
        {"needs(x=4, y=None)", "4"},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.call);
        // PyRun_String is called directly instead of through eval(), so a failure stays pending
        // for take_error instead of failing the test.
        PyRef r = PyRef::steal(PyRun_String(c.call, Py_eval_input, eval("globals()").get(), nullptr));
        if (!c.message) {
            ASSERT_TRUE(r) << take_error().message;
            PyRef s = PyRef::steal(PyObject_Str(r.get()));
            EXPECT_EQ(PyUnicode_AsUTF8(s.get()), std::string(c.result));
            continue;
        }
        ASSERT_FALSE(r);
        PendingError e = take_error();
        EXPECT_EQ(e.type, c.result);
        EXPECT_EQ(e.message, c.message);
        // The note must be the only one. Cases without a note show that matching errors attach
        // none.
        if (c.note)
            EXPECT_EQ(e.notes, std::vector<std::string>{c.note});
        else
            EXPECT_TRUE(e.notes.empty());
    }
}

TEST_F(Args, NoteIsSkippedWhenTheExceptionRefusesIt) {
    // Stubborn's add_note raises, so the parser cannot attach "while processing 'b'". The test
    // expects the original exception, still with no notes, not a RuntimeError from the failed
    // note.
    exec(
        "class Stubborn(Exception):\n"
        "    def add_note(self, note):\n"
        "        raise RuntimeError('no notes')\n"
        "class Index:\n"
        "    def __index__(self):\n"
        "        raise Stubborn('bad index')\n");
    // Index() is passed as b, and its `__index__` raises during the int conversion.
    PyRef r = PyRef::steal(PyRun_String("probe(1, Index())", Py_eval_input, eval("globals()").get(), nullptr));
    ASSERT_FALSE(r);
    PendingError e = take_error();
    EXPECT_EQ(e.type, "Stubborn");
    EXPECT_EQ(e.message, "bad index");
    EXPECT_TRUE(e.notes.empty());
}

TEST_F(Args, DocstringsCarryTextSignatures) {
    // A `/` follows the positional-only parameter and a `*` precedes the keyword-only ones.
    EXPECT_EQ(repr(eval("probe.__text_signature__").get()), "'(a, /, b, c=None, *, flag=False, scale=1.0)'");
    EXPECT_EQ(repr(eval("str(__import__('inspect').signature(probe))").get()),
              "'(a, /, b, c=None, *, flag=False, scale=1.0)'");
    EXPECT_EQ(repr(eval("probe.__doc__").get()), "'Echoes its arguments.'");
    EXPECT_EQ(repr(eval("str(__import__('inspect').signature(needs))").get()), "'(*, x, y)'");

    static constexpr Param numpy_params[] = {{"index", nullptr, ParamKind::PositionalOrKeyword, "None"},
                                      {"out", nullptr, ParamKind::KeywordOnly, "None"}};
    // The third Signature field, a class name, adds the `$self` prefix. Without it the list starts
    // empty.
    EXPECT_EQ(text_signature(Signature{"numpy", numpy_params, "Array"}), "numpy($self, index=None, *, out=None)");
    EXPECT_EQ(text_signature(Signature{"flatten", {}, "Array"}), "flatten($self)");
    EXPECT_EQ(text_signature(Signature{"flatten", {}}), "flatten()");
}

TEST_F(Args, MethodMessagesNameTheClass) {
    static constexpr Param params[] = {{"index", nullptr, ParamKind::PositionalOrKeyword, "None"}};
    static constexpr Signature sig{"numpy", params, "Array"};
    PyRef one = PyRef::steal(PyLong_FromLong(1));
    PyObject* args[] = {one.get(), one.get()};
    PyObject* index = nullptr;
    // Two positional arguments meet one optional parameter, and the class name prefixes the
    // function name in the message.
    EXPECT_FALSE(parse_args(sig, args, 2, nullptr, index));
    EXPECT_EQ(take_error().message, "Array.numpy() takes from 0 to 1 positional arguments but 2 were given");
}

TEST_F(Args, MalformedDefinitionsStop) {
    static constexpr Param required_after_optional[] = {{"a", nullptr, ParamKind::PositionalOrKeyword, "None"}, {"b"}};
    static constexpr Param kinds_out_of_order[] = {{"a", nullptr, ParamKind::KeywordOnly, "None"}, {"b"}};
    static constexpr Signature bad1{"bad1", required_after_optional};
    static constexpr Signature bad2{"bad2", kinds_out_of_order};
    // One definition has a required parameter after a defaulted one, and the other puts
    // keyword-only before positional-or-keyword. Both make construction panic.
    EXPECT_THROW(Function(bad1, probe_py, ""), Panic);
    EXPECT_THROW(Function(bad2, probe_py, ""), Panic);

    PyObject* only = nullptr;
    // One target against PROBE_SIG's five parameters makes parse_args panic instead of returning
    // false.
    EXPECT_THROW((void)parse_args(PROBE_SIG, nullptr, 0, nullptr, only), Panic);
}

TEST_F(Args, MethodTableEndsWithEmptyEntry) {
    // One entry per function plus a trailing all-null entry, which ends the table for Python. The
    // flags match probe_py's fastcall-with-keywords form.
    auto table = method_table({&PROBE, &NEEDS});
    ASSERT_EQ(table.size(), 3u);
    EXPECT_STREQ(table[0].ml_name, "probe");
    EXPECT_EQ(table[1].ml_flags, METH_FASTCALL | METH_KEYWORDS);
    EXPECT_EQ(table[2].ml_name, nullptr);
}

}  // namespace
