// Operands: kind and precision of converted Python values, scalar-only conversion, and the
// constant storages that scalars become.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "array_class.hpp"
#include "embed.hpp"
#include "ops/common/operand.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;
using PyOperand = vek::py::operand::Operand;

namespace {

// One table row; a non-null message marks a case that must fail, with expect then holding the
// exception type name.
struct Case {
    const char* value;
    const char* expect;  // "rank/precision -> dtype of into_array", or the exception type
    const char* message = nullptr;
};

// Rank and precision are read before into_array, because into_array consumes the operand. If
// into_array fails, the pending error's message goes into the text, so a mismatch shows why. From
// the table, ranks are 0 bool, 1 unsigned, 2 signed, 3 float, 4 complex and 255 structured.
// Precision 0 to 3 follows the width of 8, 16, 32 or 64 bits, and is 255 for plain Python scalars.
// For example, np.float32(1.5) gives "3/2 -> f32".
std::string describe(PyOperand op) {
    auto [rank, precision] = op.rank_precision();
    auto storage = std::move(op).into_array();
    if (!storage) return "into_array failed: " + take_error().message;
    return fmt::format("{}/{} -> {}", rank, precision, storage->dtype());
}

// Plain Python bools, ints, floats and complexes carry precision 255. 2**63 exceeds i64, so it
// becomes unsigned (rank 1, u64), while a nested list of ints becomes a 64-bit i64 array.
TEST(Operands, RankPrecisionAndConstantType) {
    exec("import vek");
    const Case cases[] = {
        {"True", "0/255 -> bool"},
        {"np.True_", "0/255 -> bool"},
        {"np.array(False)", "0/255 -> bool"},
        {"5", "2/255 -> i64"},
        {"2**63", "1/255 -> u64"},
        {"1.5", "3/255 -> f64"},
        {"1j", "4/255 -> Complex<f64>"},
        {"np.float64(1.5)", "3/3 -> f64"},
        {"np.float32(1.5)", "3/2 -> f32"},
        {"np.float16(1.5)", "3/1 -> f16"},
        {"np.int8(1)", "2/0 -> i8"},
        {"np.int16(1)", "2/1 -> i16"},
        {"np.int32(1)", "2/2 -> i32"},
        {"np.uint8(1)", "1/0 -> u8"},
        {"np.uint16(1)", "1/1 -> u16"},
        {"np.uint32(1)", "1/2 -> u32"},
        {"np.uint64(1)", "1/3 -> u64"},
        {"np.complex64(1)", "4/2 -> Complex<f32>"},
        {"np.complex128(1)", "4/3 -> Complex<f64>"},
        {"np.zeros(3, np.float32)", "3/2 -> f32"},
        {"np.zeros(3, bool)", "0/0 -> bool"},
        {"vek.asarray(np.zeros(2, np.uint16))", "1/1 -> u16"},
        {"np.zeros(2, [('x', 'u1')])", "255/0 -> Dtype { fields: [(\"x\", 0, Dtype { scalar: U8, shape: [], itemsize: 1, "
                                       "alignment: 1 })], shape: [], itemsize: 1, alignment: 1 }"},
        {"[[1, 2]]", "2/3 -> i64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        PyRef obj = eval(c.value);
        // Every value in the table must be accepted as an operand; a refusal stops the case and
        // prints the pending error's message.
        auto op = PyOperand::from_any_with_params(obj.get(), ArrayParams{}, false);
        ASSERT_TRUE(op) << take_error().message;
        // describe takes the operand by value, so it is moved in and cannot be used afterwards.
        EXPECT_EQ(describe(std::move(*op)), c.expect);
    }
}

// Only true scalars convert: lists, NumPy arrays (including 0-d ones), vek arrays, structured
// scalars and strings are refused with a TypeError, and 2**64, which fits no 64-bit integer, with
// an OverflowError.
TEST(Operands, ScalarOnlyConversion) {
    exec("import vek");
    const Case cases[] = {
        {"1.5", "3:1.5"},
        {"np.float32(0.5)", "3:0.5"},
        {"-3", "2:-3"},
        {"np.uint64(2**64 - 1)", "1:18446744073709551615"},
        {"np.bool_(True)", "0:1"},
        {"2 - 1j", "4:2,-1"},
        {"[1]", "TypeError", "expected a scalar value"},
        {"np.zeros(3)", "TypeError", "expected a scalar value"},
        {"np.array(1.0)", "TypeError", "expected a scalar value"},
        {"vek.asarray(1.0)", "TypeError", "expected a scalar value"},
        {"np.zeros((), [('x', 'u1')])[()]", "TypeError", "expected a scalar value"},
        {"'1'", "TypeError", "expected a scalar value"},
        {"2**64", "OverflowError", "Integer value is too large to fit in 64 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        PyRef obj = eval(c.value);
        auto s = operand::Scalar::from_any(obj.get());
        if (c.message) {
            ASSERT_FALSE(s);
            PendingError e = take_error();
            EXPECT_EQ(e.type, c.expect);
            EXPECT_EQ(e.message, c.message);
            continue;
        }
        ASSERT_TRUE(s) << take_error().message;
        std::string text;
        // The text is "tag:value", with tags numbered like the ranks above; a bool prints as an
        // int (True reads "0:1"), and a complex prints as "real,imag".
        switch (s->tag()) {
            case operand::Scalar::Tag::Bool: text = fmt::format("0:{}", int(s->as_bool())); break;
            case operand::Scalar::Tag::UInt: text = fmt::format("1:{}", s->as_uint()); break;
            case operand::Scalar::Tag::Int: text = fmt::format("2:{}", s->as_int()); break;
            case operand::Scalar::Tag::Float: text = fmt::format("3:{}", s->as_float()); break;
            case operand::Scalar::Tag::Complex: text = fmt::format("4:{},{}", s->real(), s->imag()); break;
        }
        EXPECT_EQ(text, c.expect);
    }
}

TEST(Operands, ArraysShareTheirNodeAndConstantsCarryTheParams) {
    exec("import vek\na = vek.asarray(np.zeros(4))");
    PyRef a = eval("a");
    auto op = PyOperand::from_any_with_params(a.get(), ArrayParams{}, false);
    ASSERT_TRUE(op);
    auto py = std::move(*op).into_py_array();
    ASSERT_TRUE(py);
    // Pointer equality: the operand hands back the very object it came from, not a new array.
    EXPECT_EQ(py->get(), a.get());

    // A second operand is needed because into_py_array consumed the first.
    auto op2 = PyOperand::from_any_with_params(a.get(), ArrayParams{}, false);
    auto storage = std::move(*op2).into_array();
    ASSERT_TRUE(storage);
    EXPECT_TRUE(storage->same_node(array_storage(a.get())));

    ArrayParams params;
    // Read size 1000..2000 must reach the constant's spec unchanged, as ReadSize{1000, 2000}.
    params.set_read_size(1000, 2000);
    PyRef seven = eval("7");
    auto c = PyOperand::from_any_with_params(seven.get(), params, false);
    ASSERT_TRUE(c);
    auto constant = std::move(*c).into_array();
    ASSERT_TRUE(constant);
    EXPECT_EQ(constant->spec().read_size(), (ReadSize{1000, 2000}));
    // A scalar becomes a constant of rank zero, with an empty shape.
    EXPECT_EQ(constant->shape().size(), 0u);
}

}  // namespace
