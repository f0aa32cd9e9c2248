// The `params` dictionary: accepted values and the builder they give, and every refusal with its
// exception type and text.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "embed.hpp"
#include "params.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;

namespace {

// Builds a space-separated summary of only the fields that are set, or "unset" when none are.
// Fixed dims print as a bit string and filters as one letter each, B for byte-shuffle and b for
// any other. For example, block_shape [64, 32] with block_size 4096 gives "block_shape=64,32
// block_size=4096".
std::string describe(const ArrayParams& p) {
    std::string out;
    // A space goes before every item but the first, so the summary has no leading or trailing
    // blank.
    auto add = [&](std::string item) {
        if (!out.empty()) out += " ";
        out += item;
    };
    if (p.block_shape) add(fmt::format("block_shape={}", fmt::join(p.block_shape->span(), ",")));
    if (p.block_shape_fixed_dims) {
        std::string bits;
        // For example, dims [True, False, True] print as "101".
        for (std::size_t i = 0; i < p.block_shape_fixed_dims->len(); ++i)
            bits += p.block_shape_fixed_dims->get(i) ? '1' : '0';
        add("fixed=" + bits);
    }
    if (p.block_size) add(fmt::format("block_size={}", *p.block_size));
    if (p.read_size) add(fmt::format("read_size={}..{}", p.read_size->min, p.read_size->max));
    // Per the table, any of codec, compression_level or filters fills this in, with the others
    // defaulting to level 3 and a single byte-shuffle filter.
    if (p.codec) {
        std::string filters;
        for (Filter f : p.codec->filters) filters += f == Filter::ByteShuffle ? "B" : "b";
        add(fmt::format("level={} filters={}", p.codec->level, filters));
    }
    return out.empty() ? "unset" : out;
}

// With message null the params must be accepted and expect is the builder's description; otherwise
// expect is the exception type name.
struct Case {
    const char* params;
    const char* expect;  // the builder's description, or the exception type
    const char* message = nullptr;
    const char* cause = nullptr;  // "Type: text" of the chained cause
};

void check(const Case& c) {
    SCOPED_TRACE(c.params);
    PyRef obj = eval(c.params);
    ASSERT_TRUE(obj);
    // Resolves the evaluated object; on success the result is compared by its description, and on
    // failure by the exception's type, message and optionally its cause.
    auto r = resolve_array_params(obj.get());
    if (!c.message) {
        ASSERT_TRUE(r) << take_error().message;  // NOLINT
        EXPECT_EQ(describe(*r), c.expect);
        return;
    }
    ASSERT_FALSE(r);
    // The cause is read before take_error clears the indicator.
    std::string cause;
    // PyErr_Fetch takes the error out of the indicator, and normalizing turns the value into an
    // exception instance that PyException_GetCause can read. GetCause returns a new reference,
    // hence the Py_DECREF. PyErr_Restore hands the fetched references back, so take_error still
    // sees the same error.
    if (c.cause) {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyObject* cz = value ? PyException_GetCause(value) : nullptr;
        if (cz) {
            // The cause is written as its type name and its repr, for example "OverflowError:
            // OverflowError(...)".
            cause = std::string(Py_TYPE(cz)->tp_name) + ": " + repr(cz);
            Py_DECREF(cz);
        }
        PyErr_Restore(type, value, tb);
    }
    PendingError e = take_error();
    EXPECT_EQ(e.type, c.expect);
    EXPECT_EQ(e.message, c.message);
    if (c.cause) {
        EXPECT_EQ(cause, c.cause);
    }
}

// None, an empty dict, and a key set to None all leave everything unset. NumPy integers and bools
// count as block_shape entries, and a dict subclass is accepted. A single read_size n gives n..n,
// (0,) is raised to 1..1, and in (8, 2) the max is raised to 8.
TEST(ArrayParamsFromPython, AcceptedValues) {
    const Case cases[] = {
        {"None", "unset"},
        {"{}", "unset"},
        {"{'block_shape': None}", "unset"},
        {"{'block_shape': [64, 32], 'block_size': 4096}", "block_shape=64,32 block_size=4096"},
        {"{'block_shape': (np.uint16(3), True, 0)}", "block_shape=3,1,0"},
        {"{'block_shape': [2**32 - 1]}", "block_shape=4294967295"},
        {"{'block_shape': [8], 'block_shape_fixed_dims': [True, np.bool_(False), np.True_]}", "block_shape=8 fixed=101"},
        {"{'block_size': 0}", "block_size=0"},
        {"{'read_size': 100}", "read_size=100..100"},
        {"{'read_size': (0,)}", "read_size=1..1"},
        {"{'read_size': (8, 2)}", "read_size=8..8"},
        {"{'read_size': (2, 8)}", "read_size=2..8"},
        {"{'codec': 'zstd'}", "level=3 filters=B"},
        {"{'codec': 'zstd', 'compression_level': 9}", "level=9 filters=B"},
        {"{'compression_level': 1}", "level=1 filters=B"},
        {"{'compression_level': 127}", "level=127 filters=B"},
        {"{'compression_level': -128}", "level=-128 filters=B"},
        {"{'filters': []}", "level=3 filters="},
        {"{'filters': ['bit-shuffle', 'byte-shuffle']}", "level=3 filters=bB"},
        {"{'filters': ('byte-shuffle', 'byte-shuffle')}", "level=3 filters=BB"},
        {"type('D', (dict,), {})(block_size=5)", "block_size=5"},
    };
    for (const auto& c : cases) check(c);
}

// A value that fails to convert gives a TypeError naming the key, its target type and the inner
// error, which is also chained as the cause. Compression levels are accepted only from -128 to
// 127, with 128 refused only after it converts to i32. At most 4 filters and 8 dimensions are
// allowed, and unknown keys are listed in sorted order. A conversion failure is reported ahead of
// unknown keys, as the 'block_size': 'x' case shows.
TEST(ArrayParamsFromPython, Refusals) {
    const Case cases[] = {
        {"[1]", "TypeError", "expected dict, got list"},
        {"{1: 2}", "TypeError", "expected str, got int"},
        {"{'block_shape': 'ab'}", "TypeError", "block_shape must be of type Vec<u32>: TypeError: Can't extract `str` to `Vec`",
         "TypeError: TypeError(\"Can't extract `str` to `Vec`\")"},
        {"{'block_shape': [-1]}", "TypeError",
         "block_shape must be of type Vec<u32>: OverflowError: can't convert negative int to unsigned",
         "OverflowError: OverflowError(\"can't convert negative int to unsigned\")"},
        {"{'block_shape': [2**32]}", "TypeError",
         "block_shape must be of type Vec<u32>: OverflowError: Python int too large to convert to C unsigned int"},
        {"{'block_shape': 5}", "TypeError", "block_shape must be of type Vec<u32>: TypeError: expected a sequence, got int"},
        {"{'block_shape': [1.5]}", "TypeError",
         "block_shape must be of type Vec<u32>: TypeError: 'float' object cannot be interpreted as an integer"},
        {"{'block_shape_fixed_dims': [1]}", "TypeError",
         "block_shape_fixed_dims must be of type Vec<bool>: TypeError: expected bool, got int"},
        {"{'block_shape_fixed_dims': 'x'}", "TypeError",
         "block_shape_fixed_dims must be of type Vec<bool>: TypeError: Can't extract `str` to `Vec`"},
        {"{'block_size': -1}", "TypeError", "block_size must be of type u64: OverflowError: can't convert negative int to unsigned"},
        {"{'block_size': 'x', 'zz': 1}", "TypeError",
         "block_size must be of type u64: TypeError: 'str' object cannot be interpreted as an integer"},
        {"{'read_size': [1, 2]}", "TypeError",
         "read_size must be of type ItemOrTuple<u64>: TypeError: expected an int, or a tuple of ints, got list"},
        {"{'read_size': ()}", "ValueError", "read_size must be a scalar or a 2-element tuple, got 0 elements"},
        {"{'read_size': (1, 2, 3)}", "ValueError", "read_size must be a scalar or a 2-element tuple, got 3 elements"},
        {"{'codec': 'ZSTD'}", "ValueError", "Unsupported codec: ZSTD"},
        {"{'codec': 3}", "TypeError", "codec must be of type String: TypeError: expected str, got int"},
        {"{'compression_level': 128}", "RuntimeError", "compression level 128 is out of the supported range"},
        {"{'compression_level': 2**31}", "TypeError",
         "compression_level must be of type i32: OverflowError: Python int too large to convert to C int"},
        {"{'filters': ['lz4']}", "ValueError", "Unsupported filter: lz4"},
        {"{'filters': ['byte-shuffle'] * 5}", "RuntimeError", "At most 4 filters are supported"},
        {"{'filters': [1]}", "TypeError", "filters must be of type Vec<String>: TypeError: expected str, got int"},
        {"{'zz': 1, 'aa': 2, 'block_size': 3}", "TypeError", "Unexpected array params kwargs: aa, zz"},
        {"{'block_shape': [1] * 9}", "ValueError", "Too many dimensions: 9 (max=8)"},
        {"{'block_shape_fixed_dims': [True] * 9}", "ValueError", "Too many dimensions: 9 (max=8)"},
        // A known key that fails to convert is reported before the value checks of earlier keys.
        {"{'read_size': (), 'filters': 3}", "TypeError",
         "filters must be of type Vec<String>: TypeError: expected a sequence, got int"},
    };
    for (const auto& c : cases) check(c);
}

// When str() of the inner exception itself raises, the message names the inner type and
// substitutes "<exception str() failed>" instead of failing again. BadErr is looked up only when
// __index__ runs, so defining it second works.
TEST(ArrayParamsFromPython, UnprintableCauseIsNamed) {
    exec("class BadIndex:\n"
         "    def __index__(self):\n"
         "        raise BadErr()\n"
         "class BadErr(Exception):\n"
         "    def __str__(self):\n"
         "        raise RuntimeError('no text')\n");
    check({"{'block_size': BadIndex()}", "TypeError", "block_size must be of type u64: BadErr: <exception str() failed>"});
}

TEST(ArrayParamsFromPython, TheDictionaryIsLeftAsItWas) {
    exec("p = {'block_shape': [4, 4], 'codec': 'zstd'}\nbefore = dict(p)");
    PyRef p = eval("p");
    ASSERT_TRUE(resolve_array_params(p.get()));
    // Both calls must succeed on the same dict; the comparison below then checks that neither
    // removed a key nor altered a value, including the block_shape list.
    ASSERT_TRUE(resolve_array_params(p.get()));
    PyRef same = eval("p == before and p['block_shape'] == [4, 4]");
    EXPECT_EQ(same.get(), Py_True);
}

}  // namespace
