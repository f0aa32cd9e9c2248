// Basic index parsing against hand-worked cases, with NumPy as the oracle for accepted ones.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "embed.hpp"
#include "index.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;

namespace {

// One row of the table: a case is accepted when `message` is null, and then `expect` holds the
// resolved ranges as `describe` prints them; otherwise the parse must fail, with `expect` naming
// the exception type and `message` holding its exact text.
struct IndexCase {
    const char* index;  // a Python expression; null for no index at all
    // The dims of the array being indexed; an empty list is a 0-d array, where only the
    // whole-array indices resolve, to the empty description.
    DimDyn shape;
    const char* expect;  // "2..3! 0..5" (ranges, '!' marks a removed dim), or the exception type
    // Null marks an accepted case; when set, it is compared against the pending error's message
    // character for character.
    const char* message = nullptr;
};

// Prints each dim's range as `fmt` formats a `Range`, separated by single spaces, with a '!' after
// a dim the index removes. For example `(0, slice(1, 3))` on shape {2, 4} prints "0..1! 1..3", and
// a 0-d result prints the empty string.
std::string describe(const BasicIndex& idx) {
    std::string out;
    // The flag for dim d is read alongside its range; the test checks separately that both have
    // one entry per dim of the shape.
    for (std::size_t d = 0; d < idx.ranges.size(); ++d) {
        if (d) out += ' ';
        out += fmt::format("{}{}", idx.ranges[d], idx.removed.get(d) ? "!" : "");
    }
    return out;
}

// Each case is evaluated as a Python expression in the embedded interpreter, and the resulting
// object is parsed against the case's shape. The expressions use `np`, so the interpreter's
// namespace must already provide it.
TEST(BasicIndex, ResolvesOrRefuses) {
    // The table below stores `c_str()` pointers into these strings, so they are declared first and
    // outlive the table.
    const std::string too_many_9 = "too many indices for array: array is 2-dimensional, but 9 were indexed";
    const std::string too_many_8d_9 = "too many indices for array: array is 8-dimensional, but 9 were indexed";
    const std::string not_an_index = "only integers, slices (`:`), and ellipsis (`...`) are valid indices";
    // The cases are grouped by kind. Within a group, the failing cases also fix which error wins
    // when an index has several faults, for example a count that is too high being reported before
    // a bad item type.
    const IndexCase cases[] = {
        // Whole array.
        {nullptr, {3, 4}, "0..3 0..4"},
        {"()", {3, 4}, "0..3 0..4"},
        {"...", {3, 4}, "0..3 0..4"},
        {"()", {}, ""},
        {"...", {}, ""},
        // Integers.
        {"-1", {5}, "4..5!"},
        {"0", {5}, "0..1!"},
        {"True", {5}, "1..2!"},
        {"(True, False)", {2, 4}, "1..2! 0..1!"},
        {"slice(True, None)", {5}, "1..5"},
        {"np.int8(2)", {5}, "2..3!"},
        {"(0, slice(1, 3))", {2, 4}, "0..1! 1..3"},
        {"5", {5}, "IndexError", "index 5 is out of bounds for dim 0 with size 5"},
        {"-6", {5}, "IndexError", "index -6 is out of bounds for dim 0 with size 5"},
        {"(0, 7)", {2, 4}, "IndexError", "index 7 is out of bounds for dim 1 with size 4"},
        {"0", {}, "IndexError", "too many indices for array: array is 0-dimensional, but 1 were indexed"},
        // Slices.
        {"slice(1, 1)", {5}, "1..1"},
        {"slice(-2, None)", {5}, "3..5"},
        {"slice(None, -1)", {5}, "0..4"},
        {"slice(0, 10**20)", {5}, "0..5"},
        {"slice(None, None, 1)", {5}, "0..5"},
        // A start must name an element, even of an empty range.
        {"slice(5, 5)", {5}, "IndexError", "slice start 5 is out of bounds for dim 0 with size 5"},
        {"slice(5, None)", {5}, "IndexError", "slice start 5 is out of bounds for dim 0 with size 5"},
        {"slice(5, 10**20)", {5}, "IndexError", "slice start 5 is out of bounds for dim 0 with size 5"},
        {"slice(None)", {0}, "IndexError", "slice start 0 is out of bounds for dim 0 with size 0"},
        {"slice(0, 0)", {0}, "IndexError", "slice start 0 is out of bounds for dim 0 with size 0"},
        {"slice(-0, -0)", {0}, "IndexError", "slice start 0 is out of bounds for dim 0 with size 0"},
        {"...", {0}, "0..0"},
        {"()", {2, 0}, "0..2 0..0"},
        {"1", {2, 0}, "1..2! 0..0"},
        {"slice(5, 6)", {5}, "IndexError", "slice start 5 is out of bounds for dim 0 with size 5"},
        {"slice(5, 4)", {5}, "IndexError", "slice start 5 is out of bounds for dim 0 with size 5"},
        {"slice(5, -1)", {5}, "IndexError", "slice start 5 is out of bounds for dim 0 with size 5"},
        {"slice(6, 6)", {5}, "IndexError", "slice start 6 is out of bounds for dim 0 with size 5"},
        {"slice(0, 1)", {0}, "IndexError", "slice start 0 is out of bounds for dim 0 with size 0"},
        {"slice(-1, None)", {0}, "IndexError", "slice start -1 is out of bounds for dim 0 with size 0"},
        {"slice(-6, None)", {5}, "IndexError", "slice start -6 is out of bounds for dim 0 with size 5"},
        {"slice(0, 6)", {5}, "IndexError", "slice stop 6 is out of bounds for dim 0 with size 5"},
        {"slice(0, -6)", {5}, "IndexError", "slice stop -6 is out of bounds for dim 0 with size 5"},
        {"slice(3, -3)", {5}, "IndexError", "slice start 3 must be <= stop -3 for dim 0"},
        {"(0, slice(3, None))", {1, 3}, "IndexError", "slice start 3 is out of bounds for dim 1 with size 3"},
        {"(0, slice(4, None))", {1, 3}, "IndexError", "slice start 4 is out of bounds for dim 1 with size 3"},
        {"slice(-10**20, None)", {5}, "IndexError",
         "slice start -9223372036854775808 is out of bounds for dim 0 with size 5"},
        {"slice(None, None, 2)", {5}, "ValueError", "slice step must be 1"},
        {"slice(None, None, -1)", {5}, "ValueError", "slice step must be 1"},
        {"slice(None, None, 0)", {5}, "ValueError", "slice step cannot be zero"},
        {"slice('a', None)", {5}, "TypeError",
         "slice indices must be integers or None or have an __index__ method"},
        // Ellipsis.
        {"(..., 0)", {2, 3, 4}, "0..2 0..3 0..1!"},
        {"(0, ..., 0)", {2, 3}, "0..1! 0..1!"},
        {"(slice(1, 2), ...)", {2, 3, 4}, "1..2 0..3 0..4"},
        {"(..., ...)", {2, 3}, "IndexError", "an index can only have a single ellipsis ('...')"},
        // Item types.
        {"None", {5}, "TypeError", "only integers, slices (`:`), and ellipsis (`...`) are valid indices"},
        {"(0, None)", {5, 5}, "TypeError", "only integers, slices (`:`), and ellipsis (`...`) are valid indices"},
        {"1.0", {5}, "TypeError", "only integers, slices (`:`), and ellipsis (`...`) are valid indices"},
        {"[0]", {5}, "TypeError", "only integers, slices (`:`), and ellipsis (`...`) are valid indices"},
        {"2**64", {5}, "TypeError", "only integers, slices (`:`), and ellipsis (`...`) are valid indices"},
        // A NumPy bool has no __index__.
        {"np.True_", {5}, "TypeError", "only integers, slices (`:`), and ellipsis (`...`) are valid indices"},
        {"(1, np.False_)", {2, 4}, "TypeError", "only integers, slices (`:`), and ellipsis (`...`) are valid indices"},
        // Counts, and the order in which failures are found.
        {"(0,) * 9", {2, 3}, "IndexError", too_many_9.c_str()},
        // More than 8 items are refused first, an ellipsis among them or not.
        {"(...,) + (1,) * 8", {2, 2, 2, 2, 2, 2, 2, 2}, "IndexError", too_many_8d_9.c_str()},
        {"(1,) * 8 + (...,)", {2, 2, 2, 2, 2, 2, 2, 2}, "IndexError", too_many_8d_9.c_str()},
        {"(0,) * 4 + (...,) + (slice(1, 2),) * 4", {2, 2, 2, 2, 2, 2, 2, 2}, "IndexError", too_many_8d_9.c_str()},
        {"(0,) * 9 + (...,)", {2, 2, 2, 2, 2, 2, 2, 2}, "IndexError",
         "too many indices for array: array is 8-dimensional, but 10 were indexed"},
        {"(..., ..., None) + (9,) * 6", {2, 3}, "IndexError", too_many_9.c_str()},
        {"(...,) + (1,) * 7", {2, 2, 2, 2, 2, 2, 2, 2}, "0..2 1..2! 1..2! 1..2! 1..2! 1..2! 1..2! 1..2!"},
        {"(0, 0, 0)", {2, 3}, "IndexError", "too many indices for array: array is 2-dimensional, but 3 were indexed"},
        {"(0, 0, ...)", {2, 3}, "0..1! 0..1!"},
        {"(9, 'x')", {2, 3}, "TypeError", "only integers, slices (`:`), and ellipsis (`...`) are valid indices"},
        {"(..., ..., 'x')", {2, 3}, "TypeError", "only integers, slices (`:`), and ellipsis (`...`) are valid indices"},
        {"(0, 0, ..., ...)", {2}, "IndexError", "an index can only have a single ellipsis ('...')"},
        {"(9, slice(None, None, 2))", {2, 3}, "IndexError", "index 9 is out of bounds for dim 0 with size 2"},
        // A tuple subclass is a tuple.
        {"type('T', (tuple,), {})((1, 2))", {2, 3}, "1..2! 2..3!"},
        // Dims longer than the signed 64-bit range.
        {"-1", {18446744073709551615ull}, "18446744073709551614..18446744073709551615!"},
        {"slice(-2, None)", {18446744073709551615ull}, "18446744073709551613..18446744073709551615"},
        {"2**63 - 1", {18446744073709551615ull}, "9223372036854775807..9223372036854775808!"},
        {"-2**63", {18446744073709551615ull}, "9223372036854775807..9223372036854775808!"},
        {"2**63 - 1", {9223372036854775807ull}, "IndexError",
         "index 9223372036854775807 is out of bounds for dim 0 with size 9223372036854775807"},
        // An integer past that range is no index there either: far positions count from the end.
        {"2**63", {18446744073709551615ull}, "TypeError", not_an_index.c_str()},
        {"np.uint64(2**64 - 2)", {18446744073709551615ull}, "TypeError", not_an_index.c_str()},
        {"-2**63 - 1", {18446744073709551615ull}, "TypeError", not_an_index.c_str()},
        {"(1, 2**63)", {2, 18446744073709551615ull}, "TypeError", not_an_index.c_str()},
        {"2**64", {18446744073709551615ull}, "TypeError", not_an_index.c_str()},
        {"(2**63, 0)", {2, 18446744073709551615ull}, "TypeError", not_an_index.c_str()},
        // A dim of exactly the signed maximum: the clamped bound would be its end.
        {"slice(2**63, None)", {9223372036854775807ull}, "IndexError",
         "slice start 9223372036854775808 is out of bounds for dim 0 with size 9223372036854775807"},
        {"slice(2**64, 2**64)", {9223372036854775807ull}, "IndexError",
         "slice start 18446744073709551616 is out of bounds for dim 0 with size 9223372036854775807"},
        {"slice(2**63 - 1, None)", {9223372036854775807ull}, "IndexError",
         "slice start 9223372036854775807 is out of bounds for dim 0 with size 9223372036854775807"},
        {"slice(2**63 - 2, None)", {9223372036854775807ull}, "9223372036854775806..9223372036854775807"},
        {"slice(2**63 - 2, 2**64)", {9223372036854775807ull}, "9223372036854775806..9223372036854775807"},
    };
    // Each case is independent: a failure stops only at the first bad assertion, and the trace
    // names which expression it was.
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.index ? c.index : "<no index>");
        // With no expression, an empty `PyRef` passes a null object, which stands for indexing
        // with no index at all.
        PyRef index = c.index ? eval(c.index) : PyRef();
        // A failed eval would otherwise yield a null object and be mistaken for the no-index case.
        ASSERT_TRUE(!c.index || index);
        // The result is empty on refusal, leaving an error pending for `take_error`.
        auto r = parse_basic_index(index.get(), c.shape.span());
        if (!c.message) {
            // On an unexpected refusal, the pending error's message is printed to show why.
            ASSERT_TRUE(r) << take_error().message;
            EXPECT_EQ(describe(*r), c.expect);
            // Trailing dims the index leaves out still get a full range, so the result always has
            // one entry per dim of the shape; `(..., 0)` on {2, 3, 4} gives three ranges.
            EXPECT_EQ(r->ranges.size(), c.shape.size());
            EXPECT_EQ(r->removed.len(), c.shape.size());
            continue;
        }
        // A refusal must come with no result at all.
        ASSERT_FALSE(r);
        // Both the exception type name and the message are checked, for example "IndexError" with
        // "index 5 is out of bounds for dim 0 with size 5".
        PendingError e = take_error();
        EXPECT_EQ(e.type, c.expect);
        EXPECT_EQ(e.message, c.message);
    }
}

// Every combination of in-bounds items on a small 3-d shape selects what NumPy selects.
TEST(BasicIndex, AcceptedIndicesMatchNumpy) {
    // Builds every tuple of zero to three items drawn from eight in-bounds items, keeping at most
    // one Ellipsis. That makes 1 + 8 + 63 + 490 = 562 tuples, the empty tuple among them, and none
    // of them has more items than the array's three dims.
    exec(
        "import itertools\n"
        "a = np.arange(2 * 3 * 4).reshape(2, 3, 4)\n"
        "items = [0, -1, 1, slice(None), slice(1, None), slice(-2, -1), slice(0, 0), Ellipsis]\n"
        "indices = [t for n in range(4) for t in itertools.product(items, repeat=n)\n"
        "           if sum(x is Ellipsis for x in t) <= 1 and len([x for x in t if x is not Ellipsis]) <= 3]\n");
    // The list owns the tuples, and this reference keeps them alive for the loop.
    PyRef indices = eval("indices");
    // Must match the shape given to `a` in the Python setup above.
    const DimDyn shape{2, 3, 4};
    std::size_t accepted = 0;
    // The unchecked list macros are used because `indices` was just built as a list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(indices.get()); ++i) {
        // A borrowed reference, valid only while `indices` holds the list.
        PyObject* index = PyList_GET_ITEM(indices.get(), i);
        SCOPED_TRACE(repr(index));
        // Every generated tuple is in bounds for {2, 3, 4}, so each one must be accepted.
        auto r = parse_basic_index(index, shape.span());
        ASSERT_TRUE(r) << take_error().message;
        ++accepted;
        // Read the selection through NumPy with the resolved ranges and compare.
        std::string expr = "a[";
        // Exactly three dims, since an accepted result has one range per dim of the shape.
        for (std::size_t d = 0; d < 3; ++d) {
            const Range rg = r->ranges[d];
            // A removed dim becomes a plain integer, so NumPy drops that axis too; a kept dim
            // becomes a start:end slice. The index `(0,)` becomes "a[0,0:3,0:4,]", and Python
            // accepts the trailing comma.
            expr += r->removed.get(d) ? fmt::format("{},", rg.start) : fmt::format("{}:{},", rg.start, rg.end);
        }
        expr += "]";
        // Binds the original object, so `a[index]` is NumPy's own reading of the same index.
        bind("index", index);
        // Compares both the elements and the shape. Python's `and` yields the shape comparison's
        // `True` only when the elements also match.
        PyRef same = eval(fmt::format("np.array_equal({}, a[index]) and {}.shape == a[index].shape", expr, expr));
        // Compared by identity with the `True` singleton, so `False` or any other object fails.
        EXPECT_EQ(same.get(), Py_True) << expr;
    }
    // Guards against the comprehension silently producing few or no indices; it produces 562.
    EXPECT_GT(accepted, 100u);
}

}  // namespace
