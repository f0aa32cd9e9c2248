/*
 * Builds the dispatch tables behind the arithmetic operations and binds each operation to its
 * module function, its vek.Array method and its number slot. Each table is a function-local static
 * built on its first call from rows that pair element types with a construction step. For most
 * operations, apply2 converts both operands and dispatches through the table. power works
 * differently: it converts and broadcasts the operands itself and picks one of four tables from
 * the exponent. That lets scalar exponents 2 and 0.5 build square and square-root nodes, and lets
 * a wide Python int exponent stay whole, while every table keeps the general table's result
 * dtypes.
 */
#include "binary.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <variant>

#include "element_type.hpp"
#include "ops/common/frame.hpp"
#include "ops/unary/op1.hpp"
#include "ops/binary/op2.hpp"

namespace vek::py {

namespace {

using operand::Operand;
using operand::ScalarOperand;

// The construction step for rows whose two inputs share one type T. Node is the node template
// (Add, Sub, Mul or Div), and both converted inputs are moved into Node<T, T>::make.
template <template <class, class> class Node>
constexpr auto BUILD_SAME = []<class T>(IntoType<T> a, IntoType<T> b) { return Node<T, T>::make(std::move(a), std::move(b)); };

// add, subtract and multiply: every kind but bool, narrowest first, unsigned before signed.
template <template <class, class> class Node>
std::vector<OpFnDescriptor<2>> all_kind_rows() {
    // There is no bool row, so bool operands must be served by the integer rows; the docstrings
    // describe this as bool counting as u8. Under CastKind::Safe, an operand must reach a row's
    // type without loss.
    return same_kind_rows<2, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t, f16, f32, f64,
                          Complex<f32>, Complex<f64>>(CastKind::Safe, BUILD_SAME<Node>);
}

// Each getter builds its static table once, on its first call, and returns the same object on
// every later call.
const OpDescriptor<2>& add_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("add", all_kind_rows<Add>());
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& subtract_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("subtract", all_kind_rows<Sub>());
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& multiply_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("multiply", all_kind_rows<Mul>());
    return DISPATCH_TABLE;
}
// divide has float and complex rows only. Integer operands must therefore reach a float row under
// Safe casting, which gives the docstring's f16 for u8, f32 for u16 and f64 for wider integers.
const OpDescriptor<2>& divide_table() {
    static const OpDescriptor<2> DISPATCH_TABLE(
        "divide", same_kind_rows<2, f16, f32, f64, Complex<f32>, Complex<f64>>(CastKind::Safe, BUILD_SAME<Div>));
    return DISPATCH_TABLE;
}
// floor_divide has integer rows only and uses the same Div node as divide. For integer types that
// division truncates toward zero, so -7 // 2 reads -3.
const OpDescriptor<2>& floor_divide_table() {
    static const OpDescriptor<2> DISPATCH_TABLE(
        "floor_divide", same_kind_rows<2, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t>(
                            CastKind::Safe, BUILD_SAME<Div>));
    return DISPATCH_TABLE;
}

// power: the exponent slot of an integer base is unsigned and at most 32 bits; a float base
// takes an i32 or a float exponent of its own width.  The shortcut tables keep the general
// table's keys, so a shortcut never changes the result's dtype.
constexpr auto BUILD_POW = []<class TA, class TB>(IntoType<TA> a, IntoType<TB> b) {
    // Unlike BUILD_SAME, the base and the exponent may have different types, for example
    // Pow<int8_t, uint8_t> for an i8 base.
    return Pow<TA, TB>::make(std::move(a), std::move(b));
};
// This has the same signature as BUILD_POW so that it can fill power_rows. The exponent input is
// dropped and only the base is squared, so the row that is chosen, and with it the result dtype,
// is the one the general table would choose.
constexpr auto BUILD_SQUARE = []<class TA, class TB>(IntoType<TA> a, IntoType<TB>) {
    return Square<IntoType<TA>>::make(std::move(a));
};
// Like BUILD_SQUARE, the exponent input is dropped and only the base is kept, here for a square
// root.
constexpr auto BUILD_SQRT = []<class TA, class TB>(IntoType<TA> a, IntoType<TB>) {
    return Sqrt<IntoType<TA>>::make(std::move(a));
};

// The twelve rows shared by the general table and the square table; only the construction step
// differs between them. A signed integer base takes the unsigned exponent of its own width, up to
// u32, and both 64-bit integer bases take u32. Float bases take an i32 exponent or a float of
// their own width. No row has f16 or complex types.
template <class Build>
std::vector<OpFnDescriptor<2>> power_rows(Build build) {
    using R = OpFnDescriptor<2>;
    constexpr CastKind S = CastKind::Safe;
    return {
        R::new2<uint8_t, uint8_t>(S, build),   R::new2<int8_t, uint8_t>(S, build),  R::new2<uint16_t, uint16_t>(S, build),
        R::new2<int16_t, uint16_t>(S, build),  R::new2<uint32_t, uint32_t>(S, build), R::new2<int32_t, uint32_t>(S, build),
        R::new2<uint64_t, uint32_t>(S, build), R::new2<int64_t, uint32_t>(S, build), R::new2<f32, int32_t>(S, build),
        R::new2<f32, f32>(S, build),           R::new2<f64, int32_t>(S, build),     R::new2<f64, f64>(S, build),
    };
}

const OpDescriptor<2>& power_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("power", power_rows(BUILD_POW));
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& power_square_table() {
    static const OpDescriptor<2> SQUARE_TABLE("power", power_rows(BUILD_SQUARE));
    return SQUARE_TABLE;
}
// These are exactly the four float rows of power_rows. A base with exponent 0.5 therefore lands on
// the same float row and dtype that the general table would give it.
const OpDescriptor<2>& power_sqrt_table() {
    using R = OpFnDescriptor<2>;
    constexpr CastKind S = CastKind::Safe;
    static const OpDescriptor<2> SQRT_TABLE("power", {R::new2<f32, int32_t>(S, BUILD_SQRT), R::new2<f32, f32>(S, BUILD_SQRT),
                                                      R::new2<f64, int32_t>(S, BUILD_SQRT), R::new2<f64, f64>(S, BUILD_SQRT)});
    return SQRT_TABLE;
}

// For a Python int that the general table's exponent slot would cut: the integer rows take the
// whole exponent (u64, applied with wrapping), the float rows only a float exponent of their own
// width, as NumPy converts a Python int for a float base.  A base picks the row of the kind it
// picks in the general table, so result dtypes are the same.
const OpDescriptor<2>& power_wide_table() {
    using R = OpFnDescriptor<2>;
    constexpr CastKind S = CastKind::Safe;
    // There are ten rows. Every integer base takes a u64 exponent, and the float bases keep only
    // their own-width float slot, because their i32 exponent slot is the one that would cut the
    // value.
    static const OpDescriptor<2> WIDE_TABLE(
        "power", {R::new2<uint8_t, uint64_t>(S, BUILD_POW), R::new2<int8_t, uint64_t>(S, BUILD_POW),
                  R::new2<uint16_t, uint64_t>(S, BUILD_POW), R::new2<int16_t, uint64_t>(S, BUILD_POW),
                  R::new2<uint32_t, uint64_t>(S, BUILD_POW), R::new2<int32_t, uint64_t>(S, BUILD_POW),
                  R::new2<uint64_t, uint64_t>(S, BUILD_POW), R::new2<int64_t, uint64_t>(S, BUILD_POW),
                  R::new2<f32, f32>(S, BUILD_POW), R::new2<f64, f64>(S, BUILD_POW)});
    return WIDE_TABLE;
}

// Whether the general table would cut the exponent to its slot: a weak Python int beyond the
// i32 slot of the float rows, or one beyond the signed 64-bit range (which reaches the unsigned
// slots of the integer rows).  Not when the base is weak too: two weak scalars count as 64-bit,
// and no 64-bit exponent is ever narrowed.
bool exponent_outgrows_slot(const Operand& base, const Operand& exponent) {
    // Only a weak scalar exponent can qualify. An array or a typed scalar exponent always returns
    // false and keeps its own dtype.
    const auto* s = std::get_if<ScalarOperand>(&exponent.value());
    if (!s || s->precision != operand::PRECISION_WEAK || base.rank_precision().second == operand::PRECISION_WEAK)
        return false;
    // Worked values: an Int exponent of 5 fits and returns false. 3000000000 is above INT32_MAX
    // and returns true. A UInt exponent such as 2**64 - 1 is always true, since it is beyond the
    // signed 64-bit range.
    switch (s->scalar.tag()) {
    case operand::Scalar::Tag::UInt:
        return true;
    case operand::Scalar::Tag::Int:
        return s->scalar.as_int() < INT32_MIN || s->scalar.as_int() > INT32_MAX;
    default:
        return false;
    }
}

// The table for an exponent as converted: only a scalar (never an array, whatever its shape)
// of integer value 2 or float value 2.0 or 0.5 takes a shortcut; bool and complex never do.
TableGetter<2> power_table_for(const Operand& exponent) {
    // An exponent that is not a scalar, whatever its shape, always takes the general table.
    const auto* s = std::get_if<ScalarOperand>(&exponent.value());
    if (!s) return power_table;
    using Tag = operand::Scalar::Tag;
    switch (s->scalar.tag()) {
    case Tag::UInt:
        return s->scalar.as_uint() == 2 ? power_square_table : power_table;
    case Tag::Int:
        return s->scalar.as_int() == 2 ? power_square_table : power_table;
    case Tag::Float:
        // The comparisons are exact, so an exponent of 2.0000001 takes the general table.
        if (s->scalar.as_float() == 2.0) return power_square_table;
        if (s->scalar.as_float() == 0.5) return power_sqrt_table;
        return power_table;
    default:
        return power_table;
    }
}

// All six module functions share this two-parameter list, with `a` first.
constexpr Param AB_PARAMS[] = {{"a", "typing.Any"}, {"b", "typing.Any"}};
constexpr Signature ADD_SIG{"add", AB_PARAMS};
constexpr Signature SUBTRACT_SIG{"subtract", AB_PARAMS};
constexpr Signature MULTIPLY_SIG{"multiply", AB_PARAMS};
constexpr Signature DIVIDE_SIG{"divide", AB_PARAMS};
constexpr Signature FLOOR_DIVIDE_SIG{"floor_divide", AB_PARAMS};
constexpr Signature POWER_SIG{"power", AB_PARAMS};

constexpr Param OTHER_PARAMS[] = {{"other", "typing.Any"}};
constexpr Param EXPONENT_PARAMS[] = {{"exponent", "typing.Any"}};
// A method signature lists only the second operand; self supplies the first.
constexpr Signature ADD_METHOD_SIG{"add", OTHER_PARAMS, "Array"};
constexpr Signature SUBTRACT_METHOD_SIG{"subtract", OTHER_PARAMS, "Array"};
constexpr Signature MULTIPLY_METHOD_SIG{"multiply", OTHER_PARAMS, "Array"};
constexpr Signature DIVIDE_METHOD_SIG{"divide", OTHER_PARAMS, "Array"};
// The method is called pow while the module function is called power, and the method's parameter
// is named `exponent` rather than `b`.
constexpr Signature POW_METHOD_SIG{"pow", EXPONENT_PARAMS, "Array"};

}  // namespace

PyResult<ArrayStorageAny> add(PyObject* a, PyObject* b) { return apply2(add_table, a, b); }
PyResult<ArrayStorageAny> subtract(PyObject* a, PyObject* b) { return apply2(subtract_table, a, b); }
PyResult<ArrayStorageAny> multiply(PyObject* a, PyObject* b) { return apply2(multiply_table, a, b); }
PyResult<ArrayStorageAny> divide(PyObject* a, PyObject* b) { return apply2(divide_table, a, b); }
PyResult<ArrayStorageAny> floor_divide(PyObject* a, PyObject* b) { return apply2(floor_divide_table, a, b); }

// Both operands are converted before they are broadcast, because choosing the table reads the
// exponent's scalar value and the base's precision.
PyResult<ArrayStorageAny> power(PyObject* a, PyObject* b) {
    Operand base = VEK_PY_TRY(operand_arg(a));
    Operand exponent = VEK_PY_TRY(operand_arg(b));
    // The general table is built on every call, whichever table is searched.
    power_table();
    TableGetter<2> table = power_table_for(exponent);
    // Only the general choice is ever widened; a shortcut exponent of 2 or 0.5 always fits its
    // slot. Trace: a u64 array raised to the Python int 2**64 - 1 gives a UInt tag that is not 2.
    // That selects the general table, which this line widens to the u64-with-u64 row.
    if (table == power_table && exponent_outgrows_slot(base, exponent)) table = power_wide_table;
    // Broadcasting happens after the table is chosen, and it consumes both operands.
    std::array<Operand, 2> ops =
        VEK_PY_TRY(broadcast_operands(std::array<Operand, 2>{std::move(base), std::move(exponent)}));
    // table() returns the static descriptor, and dispatch picks a row from the broadcast operands.
    return table().dispatch(std::move(ops));
}

PyObject* nb_add(PyObject* a, PyObject* b) noexcept { return binary_slot<add>(a, b); }
PyObject* nb_subtract(PyObject* a, PyObject* b) noexcept { return binary_slot<subtract>(a, b); }
PyObject* nb_multiply(PyObject* a, PyObject* b) noexcept { return binary_slot<multiply>(a, b); }
PyObject* nb_true_divide(PyObject* a, PyObject* b) noexcept { return binary_slot<divide>(a, b); }
PyObject* nb_floor_divide(PyObject* a, PyObject* b) noexcept { return binary_slot<floor_divide>(a, b); }

PyObject* nb_power(PyObject* a, PyObject* b, PyObject* modulo) noexcept {
    // This check runs before the modulo check, so pow(x, y, m) with no vek.Array among x and y
    // returns NotImplemented rather than raising NotImplementedError.
    if (!is_array(a) && !is_array(b)) Py_RETURN_NOTIMPLEMENTED;
    // Python passes None as the modulo for both the ** operator and two-argument pow().
    if (modulo != Py_None) {
        PyErr_SetString(PyExc_NotImplementedError, "modulo argument to pow() is not supported");
        return nullptr;
    }
    return binary_slot<power>(a, b);
}

const Function ADD_FUNCTION(ADD_SIG, fastcall2<ADD_SIG, add>,
                            "Element-wise a + b: a new lazy vek.Array of the broadcast shape.\n"
                            "\n"
                            "a, b: vek.Array, NumPy arrays or scalars, Python scalars or nested sequences.\n"
                            "Both go to the narrowest dtype that holds each of them (bool counts as u8; u8\n"
                            "with i8 gives i16, u64 with i64 gives f64). A Python number takes the array's\n"
                            "width: u8 + 1 gives i16, i8 + 1 stays i8, f32 + 1.5 stays f32. Integers wrap.\n"
                            "\n"
                            "    (vek.asarray(np.arange(3, dtype=np.uint8)) + 1).numpy()   # int16 [1, 2, 3]");
const Function SUBTRACT_FUNCTION(SUBTRACT_SIG, fastcall2<SUBTRACT_SIG, subtract>,
                                 "Element-wise a - b: a new lazy vek.Array of the broadcast shape.\n"
                                 "\n"
                                 "Result dtypes as for vek.add; integers wrap (u8 0 - u8 1 reads 255).");
const Function MULTIPLY_FUNCTION(MULTIPLY_SIG, fastcall2<MULTIPLY_SIG, multiply>,
                                 "Element-wise a * b: a new lazy vek.Array of the broadcast shape.\n"
                                 "\n"
                                 "Result dtypes as for vek.add; integers wrap (i8 16 * i8 16 reads 0).");
const Function DIVIDE_FUNCTION(DIVIDE_SIG, fastcall2<DIVIDE_SIG, divide>,
                               "Element-wise true division a / b: a new lazy vek.Array of the broadcast shape.\n"
                               "\n"
                               "The result is float or complex: bool, u8 and i8 go to f16, u16 and i16 to f32,\n"
                               "wider integers to f64; a Python int follows the array (u8 / 2 gives f16).\n"
                               "Division by zero gives infinities or NaN.");
const Function FLOOR_DIVIDE_FUNCTION(FLOOR_DIVIDE_SIG, fastcall2<FLOOR_DIVIDE_SIG, floor_divide>,
                                     "Element-wise integer division a // b: a new lazy vek.Array of the broadcast shape.\n"
                                     "\n"
                                     "Integer dtypes only (float or complex operands are RuntimeError); the quotient\n"
                                     "is truncated toward zero, so -7 // 2 reads -3. Reading a division by zero\n"
                                     "raises vek.Panic \"attempt to divide by zero\".");
const Function POWER_FUNCTION(POWER_SIG, fastcall2<POWER_SIG, power>,
                              "Element-wise a ** b (base a, exponent b): a new lazy vek.Array.\n"
                              "\n"
                              "Integer bases need an unsigned exponent of at most 32 bits for an integer\n"
                              "result (e.g. np.uint32(3)); with a signed exponent, a Python int included, the\n"
                              "base is computed as f32 or f64. No f16 result, no complex operands. A scalar\n"
                              "exponent 2 squares and 0.5 takes the square root, with the same result dtype.\n"
                              "A Python int beyond the exponent's 32 bits is never cut: a float result takes\n"
                              "it as a float, an integer result applies it whole (u64 3 ** (2**64 - 1) reads\n"
                              "12297829382473034411).");

const Function ADD_METHOD(ADD_METHOD_SIG, method2<ADD_METHOD_SIG, add>, "The same as vek.add(self, other).");
const Function SUBTRACT_METHOD(SUBTRACT_METHOD_SIG, method2<SUBTRACT_METHOD_SIG, subtract>,
                               "The same as vek.subtract(self, other).");
const Function MULTIPLY_METHOD(MULTIPLY_METHOD_SIG, method2<MULTIPLY_METHOD_SIG, multiply>,
                               "The same as vek.multiply(self, other).");
const Function DIVIDE_METHOD(DIVIDE_METHOD_SIG, method2<DIVIDE_METHOD_SIG, divide>,
                             "The same as vek.divide(self, other).");
const Function POW_METHOD(POW_METHOD_SIG, method2<POW_METHOD_SIG, power>, "The same as vek.power(self, exponent).");

}  // namespace vek::py
