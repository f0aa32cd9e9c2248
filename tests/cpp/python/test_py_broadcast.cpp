// Operand broadcasting: the common shape against NumPy's rules, the views each operand gains,
// and the failures.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "array_class.hpp"
#include "embed.hpp"
#include "ops/common/broadcast.hpp"
#include "ops/common/operand.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;
using PyOperand = vek::py::operand::Operand;

namespace {

// Converts any Python object to an operand, using default ArrayParams and false as the third
// argument. On failure it records a gtest failure carrying the pending error's message, then
// aborts the process instead of returning, because every caller dereferences the result without
// checking.
PyOperand operand_of(PyObject* obj) {
    auto op = PyOperand::from_any_with_params(obj, ArrayParams{}, false);
    if (!op) {
        ADD_FAILURE() << take_error().message;
        std::abort();
    }
    return std::move(*op);
}

// Python's repr of a shape tuple: "()", "(3,)", "(2, 3)".
std::string tuple_text(std::span<const uint64_t> shape) {
    // A one-element shape needs Python's trailing comma: {5} gives "(5,)". The join below gives
    // "()" for {} and "(2, 3)" for {2, 3}, which is what str() of a NumPy shape tuple prints.
    if (shape.size() == 1) return fmt::format("({},)", shape[0]);
    return fmt::format("({})", fmt::join(shape, ", "));
}

// The common shape of the operands, or the error's text.
std::string broadcast_text(std::vector<PyOperand> ops) {
    // The count is read before ops is moved into broadcast_operands_dyn, so the output's size can
    // still be compared with it afterwards.
    const std::size_t n = ops.size();
    auto out = broadcast_operands_dyn(std::move(ops));
    // A failure consumes the pending error, which clears it for the next pair, and returns "Type:
    // message". That is the same text the NumPy oracle substitutes whenever NumPy raises
    // ValueError.
    if (!out) {
        PendingError e = take_error();
        return e.type + ": " + e.message;
    }
    // Every operand must come back, and each must have the first operand's shape; that shared
    // shape is the text the caller compares.
    EXPECT_EQ(out->size(), n);
    const std::string shape = tuple_text(operand_shape((*out)[0]));
    for (const PyOperand& op : *out) EXPECT_EQ(tuple_text(operand_shape(op)), shape);
    return shape;
}

TEST(Broadcast, CommonShapeFollowsNumPy) {
    // There are 85 shapes: the 0-d shape plus every shape of rank 1 to 3 with dims from 0 to 3,
    // that is 1 + 4 + 16 + 64. Each operand is a zero-stride broadcast of a single int8 zero, so
    // even a 3x3x3 operand holds one byte. expected[i][j] is NumPy's common shape as str, or the
    // RuntimeError text when NumPy refuses.
    exec("import itertools\n"
         "shapes = [()] + [s for r in (1, 2, 3) for s in itertools.product((0, 1, 2, 3), repeat=r)]\n"
         "def numpy_shape(*ss):\n"
         "    try:\n"
         "        return str(np.broadcast_shapes(*ss))\n"
         "    except ValueError:\n"
         "        return 'RuntimeError: operands could not be broadcast together'\n"
         "operands = [np.broadcast_to(np.zeros((), np.int8), s) for s in shapes]\n"
         "expected = [[numpy_shape(a, b) for b in shapes] for a in shapes]");
    PyRef operands = eval("operands");
    PyRef expected = eval("expected");
    const Py_ssize_t n = PyList_GET_SIZE(operands.get());
    // Guards the shape list above against a change in its ranges, since the loops index both lists
    // by the same i and j.
    ASSERT_EQ(n, 85);
    int mismatches = 0;
    // Both loops stop after ten mismatches, so a broken rule reports a handful of pairs instead of
    // up to 85 * 85 = 7225.
    for (Py_ssize_t i = 0; i < n && mismatches < 10; ++i) {
        for (Py_ssize_t j = 0; j < n && mismatches < 10; ++j) {
            std::vector<PyOperand> ops;
            ops.push_back(operand_of(PyList_GET_ITEM(operands.get(), i)));
            ops.push_back(operand_of(PyList_GET_ITEM(operands.get(), j)));
            const std::string got = broadcast_text(std::move(ops));
            // PyList_GET_ITEM returns borrowed references, so nothing here needs releasing while
            // operands and expected are alive.
            const char* want = PyUnicode_AsUTF8(PyList_GET_ITEM(PyList_GET_ITEM(expected.get(), i), j));
            if (got != want) {
                ++mismatches;
                ADD_FAILURE() << repr(PyList_GET_ITEM(operands.get(), i)) << " with "
                              << repr(PyList_GET_ITEM(operands.get(), j)) << ": got " << got << ", want " << want;
            }
        }
    }
}

TEST(Broadcast, SeveralOperandsCombineLeftToRight) {
    struct Case {
        std::vector<const char*> shapes;
        const char* expect;
    };
    // Operands fold left to right. (2, 1) with (1, 3) gives (2, 3), which then fails against (3,
    // 3) on the leading dim. Eight ones with (2,) and (3, 1) reach eight dims, which is still
    // within the limit. A lone operand keeps its own shape.
    const Case cases[] = {
        {{"(2, 1, 1)", "(3, 1)", "(4,)"}, "(2, 3, 4)"},
        {{"(1,)", "(5, 1)", "()"}, "(5, 1)"},
        {{"(2, 1)", "(1, 3)", "(3, 3)"}, "RuntimeError: operands could not be broadcast together"},
        {{"(8 * (1,))", "(2,)", "(3, 1)"}, "(1, 1, 1, 1, 1, 1, 3, 2)"},
        {{"(4,)"}, "(4,)"},
    };
    for (const Case& c : cases) {
        std::vector<PyOperand> ops;
        std::vector<std::string> shapes;
        for (const char* s : c.shapes) {
            // Each shape string is a Python expression spliced into np.zeros, which is why "(8 *
            // (1,))" yields eight ones.
            PyRef a = eval(fmt::format("np.zeros({}, np.float32)", s));
            ops.push_back(operand_of(a.get()));
            shapes.push_back(s);
        }
        // The trace joins the shape strings, so a failing case names its operands.
        SCOPED_TRACE(fmt::format("{}", fmt::join(shapes, " ")));
        EXPECT_EQ(broadcast_text(std::move(ops)), c.expect);
    }
}

// What each operand becomes: "same" (the operand as it was), "scalar <shape>", or the lazy chain
// of the array it now is.
std::string describe(PyOperand op, PyObject* original) {
    // A scalar operand is not wrapped; it reports the shape it was broadcast to.
    if (const auto* s = std::get_if<operand::ScalarOperand>(&op.value())) return "scalar " + tuple_text(s->shape.span());
    // An operand still holding a Python array reports only whether it is the very object passed
    // in, compared by identity.
    if (const auto* a = std::get_if<operand::PyArrayOperand>(&op.value()))
        return a->array.get() == original ? "same" : "another object";
    // Anything else is turned into a vek array, and its repr describes the lazy chain of views.
    auto obj = std::move(op).into_py_array();
    if (!obj) return "into_py_array failed";
    std::string text = repr(obj->get());
    // The repr ends in "storage=<chain>)". The offset skips the 8 characters of "storage=", and
    // the length drops them plus the closing parenthesis: "Array(shape=(2,), dtype=i8,
    // storage=Cast<Plain>)" yields "Cast<Plain>".
    const auto at = text.find("storage=");
    return text.substr(at + 8, text.size() - at - 9);
}

TEST(Broadcast, OperandsGainOnlyTheViewsTheyNeed) {
    exec("import vek");
    struct Case {
        const char* a;
        const char* b;
        const char* expect_a;
        const char* expect_b;
    };
    // (3) against (2, 3) needs a new leading dim and then a stretch of it, while against (1, 3)
    // the inserted dim alone suffices. With equal shapes a NumPy array keeps just its Plain
    // storage, and a vek array stays the same object. Scalars take the common shape, including a
    // zero-size (2, 0).
    const Case cases[] = {
        {"vek.asarray(np.zeros((3, 1)))", "vek.asarray(np.zeros((1, 4)))", "Broadcast<Plain>", "Broadcast<Plain>"},
        {"vek.asarray(np.zeros(3))", "vek.asarray(np.zeros((2, 3)))", "Broadcast<InsertDim<Plain>>", "same"},
        {"vek.asarray(np.zeros(3))", "vek.asarray(np.zeros((1, 3)))", "InsertDim<Plain>", "same"},
        {"np.zeros((2, 3))", "vek.asarray(np.zeros((2, 3)))", "Plain", "same"},
        {"1.5", "vek.asarray(np.zeros((2, 2)))", "scalar (2, 2)", "same"},
        {"np.float32(1)", "np.zeros((2, 0))", "scalar (2, 0)", "Plain"},
        {"1", "2j", "scalar ()", "scalar ()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} with {}", c.a, c.b));
        PyRef a = eval(c.a);
        PyRef b = eval(c.b);
        auto out = broadcast_operands({operand_of(a.get()), operand_of(b.get())});
        ASSERT_TRUE(out) << take_error().message;
        EXPECT_EQ(describe(std::move((*out)[0]), a.get()), c.expect_a);
        EXPECT_EQ(describe(std::move((*out)[1]), b.get()), c.expect_b);
    }
}

TEST(Broadcast, BroadcastViewsReadAsNumPy) {
    exec("import vek\nx = np.arange(3, dtype=np.int32)\ny = np.arange(6, dtype=np.int32).reshape(2, 1, 3)");
    PyRef x = eval("x");
    PyRef y = eval("y");
    // The int8 operand only supplies the shape: x of shape (3,) gains a leading dim and is
    // stretched to (4, 3).
    auto out = broadcast_operands({operand_of(x.get()), operand_of(eval("np.zeros((4, 1), np.int8)").get())});
    ASSERT_TRUE(out);
    auto xb = std::move((*out)[0]).into_py_array();
    ASSERT_TRUE(xb);
    bind("xb", xb->get());
    EXPECT_EQ(eval("bool(np.array_equal(xb.numpy(), np.broadcast_to(x, (4, 3))))").get(), Py_True);

    // broadcast_operand takes a target shape directly: (2, 1, 3) grows a leading 4 and stretches
    // its middle 1 to 5.
    auto out3 = broadcast_operand(operand_of(y.get()), std::vector<uint64_t>{4, 2, 5, 3});
    ASSERT_TRUE(out3);
    auto yb = std::move(*out3).into_py_array();
    ASSERT_TRUE(yb);
    bind("yb", yb->get());
    EXPECT_EQ(eval("bool(np.array_equal(yb.numpy(), np.broadcast_to(y, (4, 2, 5, 3))))").get(), Py_True);
    // The slice mixes offsets, a fixed index and ranges across both stretched and real dims, so
    // each view's offsets must agree with NumPy's strided broadcast, not just its full read.
    EXPECT_EQ(eval("bool(np.array_equal(yb.numpy()[1:3, 1, 2:5, 1:], np.broadcast_to(y, (4, 2, 5, 3))[1:3, 1, 2:5, 1:]))").get(),
              Py_True);
}

TEST(Broadcast, ElementCountOverflowIsRefused) {
    // Each operand is a 0-d int16 broadcast to a huge shape, so it holds two bytes. The common
    // shape is 2**33 by 2**31, i.e. 8589934592 by 2147483648, and its product with itemsize 2 does
    // not fit in u64, so the call must refuse it.
    PyRef a = eval("np.broadcast_to(np.zeros((), np.int16), (2**33, 1))");
    PyRef b = eval("np.broadcast_to(np.zeros((), np.int16), (1, 2**31))");
    auto out = broadcast_operands({operand_of(a.get()), operand_of(b.get())});
    ASSERT_FALSE(out);
    PendingError e = take_error();
    EXPECT_EQ(e.type, "RuntimeError");
    EXPECT_EQ(e.message, "shape has overflowed u64 product with itemsize 2: [8589934592, 2147483648]");
}

}  // namespace
