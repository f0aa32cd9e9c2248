// Operation dispatch: the cast rules, the row search with weak operands, the conversion of
// operands to a row's kind, and the function frame, exercised through small tables built here
// (the addition table of the function frame, and "probe" rows that return their converted
// operand, so that the chosen row shows as the result's dtype and the conversion as its values).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "array_class.hpp"
#include "embed.hpp"
#include "ops/common/dispatch.hpp"
#include "ops/common/dtype_promote.hpp"
#include "ops/common/frame.hpp"
#include "ops/common/operand.hpp"
#include "ops/binary/op2.hpp"
#include "storage/scalar.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;
using PyOperand = vek::py::operand::Operand;

namespace {

using c64 = Complex<f32>;
using c128 = Complex<f64>;

// ---- tables ----

constexpr auto BUILD_ADD = []<class T>(IntoType<T> a, IntoType<T> b) { return Add<T>::make(std::move(a), std::move(b)); };
// A row that returns its operand as converted by dispatch.
constexpr auto PROBE = []<class T>(IntoType<T> a) { return a; };

const OpDescriptor<2>& add_table() {
    // A function-local static built at its first call. Its Safe rows are listed narrow to wide,
    // and the cases below show a pair landing on the first listed kind both operands safely reach:
    // u8 with i8 reaches int16.
    static const OpDescriptor<2> DISPATCH_TABLE(
        "add", same_kind_rows<2, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t, f16, f32, f64,
                              c64, c128>(CastKind::Safe, BUILD_ADD));
    return DISPATCH_TABLE;
}

// A table no other test calls, which counts its builds.
int g_counted_builds = 0;
const OpDescriptor<2>& counted_table() {
    // The initialiser runs once, at the first call, and bumps the counter, so the Frame test can
    // see whether any call has got as far as fetching this table.
    static const OpDescriptor<2> DISPATCH_TABLE = [] {
        ++g_counted_builds;
        return OpDescriptor<2>("counted", same_kind_rows<2, int64_t, f64>(CastKind::Safe, BUILD_ADD));
    }();
    return DISPATCH_TABLE;
}

// Integer rows only, to see a refusal of two weak operands.
const OpDescriptor<2>& int_table() {
    // With integer rows only, a float or complex operand finds no row, which yields the refusal
    // messages tested below.
    static const OpDescriptor<2> DISPATCH_TABLE(
        "bitwise_and",
        same_kind_rows<2, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t>(CastKind::Safe, BUILD_ADD));
    return DISPATCH_TABLE;
}

const OpDescriptor<1>& sqrt_table() {
    // Float and complex rows whose function returns its converted operand, so an integer operand
    // shows which float row it reached.
    static const OpDescriptor<1> DISPATCH_TABLE("sqrt", same_kind_rows<1, f16, f32, f64, c64, c128>(CastKind::Safe, PROBE));
    return DISPATCH_TABLE;
}

const OpDescriptor<1>& absolute_table() {
    // Exact rows of signed and float kinds only: an unsigned array or a bool has no row at all.
    static const OpDescriptor<1> DISPATCH_TABLE(
        "absolute", same_kind_rows<1, int8_t, int16_t, int32_t, int64_t, f16, f32, f64, c64, c128>(CastKind::Exact, PROBE));
    return DISPATCH_TABLE;
}

// Row order decides: the wider row comes first.
const OpDescriptor<1>& order_table() {
    // int16 comes first, so a uint8 operand, which casts safely to int16, stops there and never
    // reaches its exact uint8 row.
    static const OpDescriptor<1> DISPATCH_TABLE(
        "order", {OpFnDescriptor<1>::new1<int16_t>(CastKind::Safe, PROBE), OpFnDescriptor<1>::new1<uint8_t>(CastKind::Safe, PROBE)});
    return DISPATCH_TABLE;
}

// An Exact bool row ahead of Safe rows, and a Safe row of a non-bool kind ahead of a bool row.
const OpDescriptor<1>& bool_first_table() {
    // A Python int alone counts as 64-bit, which neither the u8 nor the i8 row takes safely, so
    // bool_first(5) is refused. A u8 array skips the Exact bool row and stops at u8; an i8 array
    // also passes u8, since i8 does not cast safely to u8.
    static const OpDescriptor<1> DISPATCH_TABLE(
        "bool_first", {OpFnDescriptor<1>::new1<Bool>(CastKind::Exact, PROBE), OpFnDescriptor<1>::new1<uint8_t>(CastKind::Safe, PROBE),
                       OpFnDescriptor<1>::new1<int8_t>(CastKind::Safe, PROBE)});
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& bool_last_table() {
    // A bool casts safely to every kind, so f32 takes bools here and the Exact bool row is never
    // reached.
    static const OpDescriptor<1> DISPATCH_TABLE(
        "bool_last", {OpFnDescriptor<1>::new1<f32>(CastKind::Safe, PROBE), OpFnDescriptor<1>::new1<Bool>(CastKind::Exact, PROBE)});
    return DISPATCH_TABLE;
}

template <class T>
const OpDescriptor<1>& any_table() {
    // A single Any row for T. Any admits every ranked operand except a complex one going to a kind
    // other than complex or bool.
    static const OpDescriptor<1> DISPATCH_TABLE("to_kind", {OpFnDescriptor<1>::new1<T>(CastKind::Any, PROBE)});
    return DISPATCH_TABLE;
}

// Every kind as it is: the result's dtype is the kind the operand had.
const OpDescriptor<1>& exact_table() {
    // One Exact row for each of the 14 kinds, so every ranked operand matches the row of its own
    // kind.
    static const OpDescriptor<1> DISPATCH_TABLE(
        "exact", same_kind_rows<1, Bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t, f16, f32,
                                f64, c64, c128>(CastKind::Exact, PROBE));
    return DISPATCH_TABLE;
}

const OpDescriptor<1>& empty_table() {
    // No rows at all: every call is refused with the refusal message for its operands.
    static const OpDescriptor<1> DISPATCH_TABLE("nothing", std::vector<OpFnDescriptor<1>>{});
    return DISPATCH_TABLE;
}

// A record handed through to the row: the row adds it to its operand's value.
struct Offset {
    // The amount the row adds; a negative one makes the row raise instead.
    int64_t by;
};
const OpDescriptor<1, Offset>& offset_table() {
    static const OpDescriptor<1, Offset> DISPATCH_TABLE(
        "offset", {OpFnDescriptor<1, Offset>::new1_args<int64_t>(CastKind::Safe, [](IntoType<int64_t> a, Offset o) -> PyResult<ArrayStorageAny> {
            // The check comes before anything is built, so the row's own ValueError is the only
            // pending error.
            if (o.by < 0) return raise(PyExc_ValueError, "negative offset {}", o.by);
            // The constant takes a's shape, so both operands of the Add have the same shape.
            auto c = vek::Scalar<int64_t>::make(a.shape(), ArrayParams{}, o.by);
            if (!c) return raise_error(c.error());
            auto b = IntoType<int64_t>::make(ArrayStorageAny::make(std::move(*c)));
            auto sum = Add<int64_t>::make(std::move(a), std::move(*b));
            if (!sum) return raise_error(sum.error());
            return ArrayStorageAny::make(std::move(*sum));
        })});
    return DISPATCH_TABLE;
}

// ---- Python functions over the tables ----

constexpr Param AB_PARAMS[] = {{"a"}, {"b"}};
constexpr Param A_PARAMS[] = {{"a"}};
constexpr Signature ADD_SIG{"add", AB_PARAMS};
constexpr Signature INT_SIG{"bitwise_and", AB_PARAMS};
constexpr Signature PROBE_SIG{"probe", A_PARAMS};

// apply2 receives the table getter, not the table, so the table is only fetched when a call needs
// it.
PyResult<ArrayStorageAny> add_impl(PyObject* a, PyObject* b) { return apply2(add_table, a, b); }
PyResult<ArrayStorageAny> int_impl(PyObject* a, PyObject* b) { return apply2(int_table, a, b); }
PyResult<ArrayStorageAny> counted_impl(PyObject* a, PyObject* b) { return apply2(counted_table, a, b); }
// One instantiation per table getter, so each probe table becomes its own Python function.
template <TableGetter<1> TABLE>
PyResult<ArrayStorageAny> probe_impl(PyObject* a) { return apply1(TABLE, a); }
// As a function that takes its argument as an array first.
PyResult<ArrayStorageAny> whole_impl(PyObject* a) {
    // array_operand_arg takes the argument as an array, so a Python scalar becomes a constant of
    // its own kind rather than a weak operand (1 gives int64, 2**63 gives uint64). The exact table
    // then returns it unchanged.
    operand::Operand op = VEK_PY_TRY(array_operand_arg(a));
    return exact_table().dispatch({std::move(op)});
}

// Each Function pairs a signature with a fastcall wrapper; the Python functions bound below are
// made from their defs, so these objects live for the whole process.
const Function ADD_FN(ADD_SIG, fastcall2<ADD_SIG, add_impl>, "Adds.");
const Function INT_FN(INT_SIG, fastcall2<INT_SIG, int_impl>, "Integers only.");
const Function COUNTED_FN(ADD_SIG, fastcall2<ADD_SIG, counted_impl>, "");
const Function SQRT_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<sqrt_table>>, "");
const Function ABSOLUTE_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<absolute_table>>, "");
const Function ORDER_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<order_table>>, "");
const Function BOOL_FIRST_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<bool_first_table>>, "");
const Function BOOL_LAST_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<bool_last_table>>, "");
const Function TO_U8_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<any_table<uint8_t>>>, "");
const Function TO_I8_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<any_table<int8_t>>>, "");
const Function TO_I32_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<any_table<int32_t>>>, "");
const Function TO_U64_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<any_table<uint64_t>>>, "");
const Function TO_F16_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<any_table<f16>>>, "");
const Function TO_F32_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<any_table<f32>>>, "");
const Function TO_C64_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<any_table<c64>>>, "");
const Function TO_BOOL_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<any_table<Bool>>>, "");
const Function WHOLE_FN(PROBE_SIG, fastcall1<PROBE_SIG, whole_impl>, "");
const Function NOTHING_FN(PROBE_SIG, fastcall1<PROBE_SIG, probe_impl<empty_table>>, "");

void bind_functions() {
    // Runs only once per process; later calls return at once, so every test can call it before
    // using the names.
    static bool done = false;
    if (done) return;
    done = true;
    exec("import vek");
    const std::pair<const char*, const Function*> fns[] = {
        {"add", &ADD_FN},           {"bitwise_and", &INT_FN},   {"sqrt", &SQRT_FN},     {"absolute", &ABSOLUTE_FN},
        {"order", &ORDER_FN},       {"bool_first", &BOOL_FIRST_FN}, {"bool_last", &BOOL_LAST_FN}, {"to_u8", &TO_U8_FN},
        {"to_i8", &TO_I8_FN},       {"to_i32", &TO_I32_FN},     {"to_u64", &TO_U64_FN}, {"to_f16", &TO_F16_FN},
        {"to_f32", &TO_F32_FN},     {"to_c64", &TO_C64_FN},     {"to_bool", &TO_BOOL_FN}, {"nothing", &NOTHING_FN},
        {"counted", &COUNTED_FN},   {"whole", &WHOLE_FN},
    };
    for (const auto& [name, fn] : fns) {
        // No self and no module object; steal takes ownership of the new reference, and a null
        // result fails the test.
        PyRef f = PyRef::steal(PyCFunction_NewEx(fn->def(), nullptr, nullptr));
        ASSERT_TRUE(f);
        bind(name, f.get());
    }
}

std::string str(const PyRef& obj) {
    PyRef s = PyRef::steal(PyObject_Str(obj.get()));
    // Returns "<error>" when str() itself raises.
    return s ? PyUnicode_AsUTF8(s.get()) : "<error>";
}

// "TypeName: message" of what `call` raises, or "ok".
std::string error_of(const std::string& call) {
    // Runs the call inside try in the interpreter and stores in err either 'ok' or the exception's
    // type name, a colon and its text. Catching BaseException means any exception the call raises
    // is caught.
    exec(fmt::format("try:\n    {}\n    err = 'ok'\nexcept BaseException as e:\n    err = type(e).__name__ + ': ' + str(e)\n", call));
    return str(eval("err"));
}

// A call whose result has `dtype` and reads as the NumPy expression `oracle` (cast to that dtype).
struct ResultCase {
    const char* call;
    const char* dtype;
    const char* oracle;
};

void check_results(std::span<const ResultCase> cases) {
    bind_functions();
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.call);
        // The call must succeed and return a vek array; a Python scalar or NumPy result would fail
        // here, which is why the results read through r.numpy().
        PyRef r = eval(c.call);
        ASSERT_TRUE(r);
        ASSERT_TRUE(is_array(r.get())) << repr(r.get());
        bind("r", r.get());
        EXPECT_EQ(str(eval("r.dtype")), c.dtype);
        // The oracle is cast to the result's dtype, so cases only state values: "[44, 3]" for
        // uint8 is 200 + 100 = 300, wrapped modulo 256 to 44.
        exec(fmt::format("want = np.asarray({}).astype(r.dtype)\ngot = r.numpy()", c.oracle));
        // Shapes are compared explicitly, and equal_nan lets the NaN that the float16 conversion
        // keeps compare equal.
        EXPECT_EQ(eval("got.shape == want.shape and bool(np.array_equal(got, want, equal_nan=True))").get(), Py_True)
            << "got " << repr(eval("got").get()) << ", want " << repr(eval("want").get());
    }
}

struct ErrorCase {
    const char* call;
    const char* error;
};

void check_errors(std::span<const ErrorCase> cases) {
    bind_functions();
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.call);
        // Each case compares the full "Type: message" text, or "ok" when nothing was raised.
        EXPECT_EQ(error_of(c.call), c.error);
    }
}

// ---- the cast rules ----

// The rule's matrix: for each operand (rank, precision), the kinds each rule admits.
TEST(CastRules, MatrixOfEveryOperandKind) {
    struct Row {
        const char* operand;
        uint8_t rank, precision;
        const char *exact, *safe, *any;
    };
    // rank is 0 bool, 1 unsigned, 2 signed, 3 float, 4 complex. precision 0 to 3 counts 8 to 64
    // bits, and floats start at 1 for f16. Precision 255 marks a weak Python scalar, which admits
    // every precision of its rank. Rank 255 marks a dtype with no rank, which only Any admits.
    const char* ALL = "i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 Complex<f32> Complex<f64> bool";
    const Row rows[] = {
        {"bool", 0, 0, "bool", ALL, ALL},
        {"weak bool", 0, 255, "bool", ALL, ALL},
        {"u8", 1, 0, "u8", "i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 Complex<f32> Complex<f64>", ALL},
        {"u16", 1, 1, "u16", "i32 i64 u16 u32 u64 f32 f64 Complex<f32> Complex<f64>", ALL},
        {"u32", 1, 2, "u32", "i64 u32 u64 f64 Complex<f64>", ALL},
        {"u64", 1, 3, "u64", "u64 f64 Complex<f64>", ALL},
        {"weak uint", 1, 255, "u8 u16 u32 u64", "i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 Complex<f32> Complex<f64>", ALL},
        {"i8", 2, 0, "i8", "i8 i16 i32 i64 f16 f32 f64 Complex<f32> Complex<f64>", ALL},
        {"i16", 2, 1, "i16", "i16 i32 i64 f32 f64 Complex<f32> Complex<f64>", ALL},
        {"i32", 2, 2, "i32", "i32 i64 f64 Complex<f64>", ALL},
        {"i64", 2, 3, "i64", "i64 f64 Complex<f64>", ALL},
        {"weak int", 2, 255, "i8 i16 i32 i64", "i8 i16 i32 i64 f16 f32 f64 Complex<f32> Complex<f64>", ALL},
        {"f16", 3, 1, "f16", "f16 f32 f64 Complex<f32> Complex<f64>", ALL},
        {"f32", 3, 2, "f32", "f32 f64 Complex<f32> Complex<f64>", ALL},
        {"f64", 3, 3, "f64", "f64 Complex<f64>", ALL},
        {"weak float", 3, 255, "f16 f32 f64", "f16 f32 f64 Complex<f32> Complex<f64>", ALL},
        {"c64", 4, 2, "Complex<f32>", "Complex<f32> Complex<f64>", "Complex<f32> Complex<f64> bool"},
        {"c128", 4, 3, "Complex<f64>", "Complex<f64>", "Complex<f32> Complex<f64> bool"},
        {"weak complex", 4, 255, "Complex<f32> Complex<f64>", "Complex<f32> Complex<f64>", "Complex<f32> Complex<f64> bool"},
        {"no rank", 255, 0, "", "", ALL},
    };
    // Lists, in ScalarKind order, each kind the rule admits for this rank and precision, spelled
    // as scalar_kind_name prints it.
    const auto admitted = [](CastKind cast, uint8_t rank, uint8_t precision) {
        std::string out;
        for (int k = 0; k < static_cast<int>(SCALAR_KIND_COUNT); ++k) {
            const auto kind = static_cast<ScalarKind>(k);
            if (!is_cast_allowed(cast, rank, precision, kind)) continue;
            if (!out.empty()) out += ' ';
            out += scalar_kind_name(kind);
        }
        return out;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.operand);
        EXPECT_EQ(admitted(CastKind::Exact, r.rank, r.precision), r.exact);
        EXPECT_EQ(admitted(CastKind::Safe, r.rank, r.precision), r.safe);
        EXPECT_EQ(admitted(CastKind::Any, r.rank, r.precision), r.any);
    }
}

// ---- the addition table of the function frame ----

TEST(Dispatch, AddPromotesArraysToTheNarrowestCommonKind) {
    // u8 with i8 needs int16. u64 with i64 has no integer row both reach, so they go to float64.
    // i32 with f32 goes to float64, because f32 cannot hold every i32. u16 with f16 needs float32.
    // Two bools add in uint8, since the table has no Bool row. A NumPy int8 scalar keeps its
    // precision against an int16 array.
    const ResultCase cases[] = {
        {"add(np.array([200, 1], np.uint8), np.array([100, 2], np.uint8))", "uint8", "[44, 3]"},
        {"add(np.array([200], np.uint8), np.array([-100], np.int8))", "int16", "[100]"},
        {"add(np.array([2**64 - 1], np.uint64), np.array([-1], np.int64))", "float64", "[2.0**64 - 1]"},
        {"add(np.array([2**31 - 1], np.int32), np.array([0.5], np.float32))", "float64", "[2**31 - 0.5]"},
        {"add(np.array([1 + 2j], np.complex64), np.array([0.25], np.float64))", "complex128", "[1.25 + 2j]"},
        {"add(np.array([True, False]), np.array([True, True]))", "uint8", "[2, 1]"},
        {"add(np.array([1.5], np.float16), np.array([3], np.int8))", "float16", "[4.5]"},
        {"add(np.array([1], np.uint16), np.array([1], np.float16))", "float32", "[2]"},
        {"add(a=np.array([1], np.uint32), b=np.array([1], np.uint8))", "uint32", "[2]"},
        {"add(vek.asarray(np.array([7], np.int16)), np.int8(-8))", "int16", "[-1]"},
    };
    check_results(cases);
}

TEST(Dispatch, WeakPythonScalarsMatchEveryPrecisionOfTheirRank) {
    // A weak operand fits any precision of its rank, so the array decides: int8 + 1 stays int8,
    // but uint8 + 1 needs int16, because a weak int's Safe set has no unsigned kind.
    const ResultCase cases[] = {
        // A Python int is signed: an unsigned array goes to the next wider signed row.
        {"add(np.array([255], np.uint8), 1)", "int16", "[256]"},
        {"add(np.array([1], np.uint32), 1)", "int64", "[2]"},
        {"add(np.array([2**64 - 1], np.uint64), 1)", "float64", "[2.0**64]"},
        {"add(np.array([5], np.int8), 1)", "int8", "[6]"},
        {"add(np.array([1.5], np.float16), 1)", "float16", "[2.5]"},
        // The scalar is converted to the row's kind by value: 300 wraps to 44 in i8.
        {"add(np.array([0, 100], np.int8), 300)", "int8", "np.array([44, 144]).astype(np.int8)"},
        {"add(np.array([0.5], np.float32), 0.25)", "float32", "[0.75]"},
        {"add(np.array([1], np.uint8), 0.5)", "float16", "[1.5]"},
        {"add(np.array([1], np.int32), 1.5)", "float64", "[2.5]"},
        {"add(np.array([1], np.int8), 1j)", "complex64", "[1 + 1j]"},
        // A weak unsigned operand reaches the signed kinds too: 2**63 wraps to 0 in i8.
        {"add(np.array([1], np.int8), 2**63)", "int8", "[1]"},
        {"add(np.array([1], np.uint8), True)", "uint8", "[2]"},
        // Only weak operands: each non-bool one counts as 64-bit.
        {"add(1, 2)", "int64", "3"},
        {"add(1, 2.0)", "float64", "3.0"},
        {"add(True, True)", "uint8", "2"},
        {"add(True, 1)", "int64", "2"},
        {"add(2**63, 1)", "float64", "2.0**63 + 1"},
        {"add(1.5, 1j)", "complex128", "1.5 + 1j"},
        {"sqrt(4)", "float64", "4"},
        {"sqrt(True)", "float16", "1"},
        {"absolute(5)", "int64", "5"},
        {"absolute(2.5)", "float64", "2.5"},
        // NumPy scalars and 0-d arrays keep their precision.
        {"sqrt(np.int8(4))", "float16", "4"},
        {"sqrt(np.int16(4))", "float32", "4"},
        {"sqrt(np.array(4, np.uint32))", "float64", "4"},
        {"sqrt(np.float32(0.1))", "float32", "np.float32(0.1)"},
        {"absolute(np.int16(-3))", "int16", "-3"},
        {"add(np.int8(100), np.int8(100))", "int8", "np.int8(-56)"},
        {"add(np.int8(1), 1)", "int8", "2"},
        {"add(np.uint8(1), 1)", "int16", "2"},
        {"add(np.float64(1.5), np.float32(1))", "float64", "2.5"},
    };
    check_results(cases);
}

TEST(Dispatch, ShapesBroadcastBeforeDispatch) {
    // Mixed shapes are broadcast first, so the row sees equal shapes; a zero-size result still
    // gets its dtype.
    exec("x31 = np.arange(3, dtype=np.int16).reshape(3, 1)\n"
         "x14 = np.arange(4, dtype=np.int16).reshape(1, 4) * 10\n"
         "x3 = np.array([1, 2, 3], np.uint8)\n"
         "x23 = np.arange(6, dtype=np.uint8).reshape(2, 3)");
    const ResultCase cases[] = {
        {"add(x31, x14)", "int16", "x31 + x14"},
        {"add(x3, x23)", "uint8", "x3 + x23"},
        {"add(x23, x3)", "uint8", "x23 + x3"},
        {"add(x3.reshape(1, 3), x23)", "uint8", "x3 + x23"},
        {"add(np.int16(5), np.arange(5, dtype=np.int16))", "int16", "np.arange(5) + 5"},
        {"add(2.5, np.zeros((2, 0), np.float32))", "float32", "np.zeros((2, 0))"},
        {"add(np.zeros(0, np.int8), np.ones(1, np.int8))", "int8", "np.zeros(0)"},
    };
    check_results(cases);
}

TEST(Dispatch, RowOrderDecides) {
    const ResultCase cases[] = {
        // The first accepting row wins, even where a later one fits exactly.
        {"order(np.array([3], np.uint8))", "int16", "[3]"},
        // An Exact bool row takes bools only; a Safe row takes a bool whatever its kind.
        {"bool_first(np.array([True, False]))", "bool", "[True, False]"},
        {"bool_first(True)", "bool", "True"},
        {"bool_first(np.array([7], np.uint8))", "uint8", "[7]"},
        {"bool_first(np.array([-7], np.int8))", "int8", "[-7]"},
        {"bool_last(np.array([True, False]))", "float32", "[1, 0]"},
        {"bool_last(False)", "float32", "0"},
    };
    check_results(cases);
}

TEST(Dispatch, AnyRowsConvertByValue) {
    // Scalars and arrays of the same values convert alike: by the lazy cast's element rules.
    exec("floats = [300.7, -1.5, float('nan'), float('inf'), -float('inf'), 2.9, -2.9, 65519.0, 65520.0, 1e300]");
    // The f32 case rounds to nearest: at 2**62 the f32 spacing is 2**39, and 2**38 + 1 is past
    // half of that, so the value rounds up to 2**62 + 2**39. The f16 limit sits between 65519,
    // which gives 65504, and 65536, which gives inf.
    const ResultCase cases[] = {
        {"to_u8(300.7)", "uint8", "255"},
        {"to_u8(-1.5)", "uint8", "0"},
        {"to_u8(-1)", "uint8", "255"},
        {"to_u8(np.array(floats))", "uint8", "[255, 0, 0, 255, 0, 2, 0, 255, 255, 255]"},
        {"to_i8(300)", "int8", "44"},
        {"to_i8(np.array(floats))", "int8", "[127, -1, 0, 127, -128, 2, -2, 127, 127, 127]"},
        {"to_i32(float('nan'))", "int32", "0"},
        {"to_i32(-3e10)", "int32", "-2**31"},
        {"to_i32(np.float32(2.5e9))", "int32", "2**31 - 1"},
        {"to_u64(-1)", "uint64", "2**64 - 1"},
        {"to_u64(-1.0)", "uint64", "0"},
        {"to_u64(1e30)", "uint64", "2**64 - 1"},
        {"to_f16(65519.0)", "float16", "65504"},
        {"to_f16(65536.0)", "float16", "np.inf"},
        {"to_f16(-1e300)", "float16", "-np.inf"},
        {"to_f16(np.array(floats, np.float32))", "float16", "np.array(floats, np.float32).astype(np.float16)"},
        {"to_f16(2**64 - 1)", "float16", "np.inf"},
        {"to_f32(0.1)", "float32", "np.float32(0.1)"},
        {"to_f32(2**63)", "float32", "np.float32(2.0**63)"},
        {"to_f32(np.array([2**62 + 2**38 + 1], np.int64))", "float32", "[np.float32(2.0**62 + 2**39)]"},
        {"to_f32(True)", "float32", "1"},
        {"to_c64(2)", "complex64", "2 + 0j"},
        {"to_c64(np.complex128(1.1 + 2.2j))", "complex64", "np.complex64(1.1 + 2.2j)"},
        {"to_bool(complex(0, float('nan')))", "bool", "True"},
        {"to_bool(-0.0)", "bool", "False"},
        {"to_bool(float('nan'))", "bool", "True"},
        {"to_bool(np.array([0, 3, -1], np.int32))", "bool", "[False, True, True]"},
        {"to_bool(np.array([0j, 1j, 0.5 + 0j]))", "bool", "[False, True, True]"},
    };
    check_results(cases);
}

TEST(Frame, ArrayArgumentsMakeScalarsConstantsOfTheirOwnKind) {
    // Array arguments take a scalar at its own 64-bit kind, or int64 for a list, and never as a
    // weak operand.
    const ResultCase cases[] = {
        {"whole(1)", "int64", "1"},
        {"whole(2**63)", "uint64", "2**63"},
        {"whole(True)", "bool", "True"},
        {"whole(1.5)", "float64", "1.5"},
        {"whole(1j)", "complex128", "1j"},
        {"whole(np.int8(-1))", "int8", "-1"},
        {"whole(np.float16(0.5))", "float16", "0.5"},
        {"whole([[1, 2]])", "int64", "[[1, 2]]"},
    };
    check_results(cases);
}

TEST(Dispatch, RefusalsNameTheOperands) {
    // Weak operands are named by rank alone (int, uint, float, Complex) and typed ones by kind; a
    // record dtype prints its full description. A complex array to bool is admitted by Any, hence
    // "ok".
    const ErrorCase cases[] = {
        {"absolute(np.array([1], np.uint8))", "RuntimeError: Op absolute does not support operands with dtypes [u8]"},
        {"absolute(True)", "RuntimeError: Op absolute does not support operands with dtypes [bool]"},
        {"absolute(2**63)", "RuntimeError: Op absolute does not support operands with dtypes [uint]"},
        {"bitwise_and(1.5, 2)", "RuntimeError: Op bitwise_and does not support operands with dtypes [float, int]"},
        {"bitwise_and(np.float32(1), np.array([1], np.uint64))",
         "RuntimeError: Op bitwise_and does not support operands with dtypes [f32, u64]"},
        {"bitwise_and(np.float16(1), 1j)", "RuntimeError: Op bitwise_and does not support operands with dtypes [f16, Complex]"},
        {"bitwise_and(np.complex64(1), np.uint16(1))",
         "RuntimeError: Op bitwise_and does not support operands with dtypes [Complex<f32>, u16]"},
        {"bitwise_and(np.array([1], np.uint64), np.array([1], np.int64))",
         "RuntimeError: Op bitwise_and does not support operands with dtypes [u64, i64]"},
        {"to_f32(1j)", "RuntimeError: Op to_kind does not support operands with dtypes [Complex]"},
        {"to_bool(np.array([1j]))", "ok"},
        {"to_u8(np.complex128(1))", "RuntimeError: Op to_kind does not support operands with dtypes [Complex<f64>]"},
        // No rank: refused before any row is tried, even by an Any row that would take all.
        {"to_u8(np.zeros(2, [('x', 'u1')]))",
         "RuntimeError: Op to_kind does not support operands with dtypes [Dtype { fields: [(\"x\", 0, Dtype { scalar: U8, "
         "shape: [], itemsize: 1, alignment: 1 })], shape: [], itemsize: 1, alignment: 1 }]"},
        {"add(np.zeros(2, [('x', 'u1')]), 1)",
         "RuntimeError: Op add does not support operands with dtypes [Dtype { fields: [(\"x\", 0, Dtype { scalar: U8, "
         "shape: [], itemsize: 1, alignment: 1 })], shape: [], itemsize: 1, alignment: 1 }, int]"},
        {"nothing(1)", "RuntimeError: Op nothing does not support operands with dtypes [int]"},
        {"bool_first(5)", "RuntimeError: Op bool_first does not support operands with dtypes [int]"},
    };
    check_errors(cases);
}

TEST(Frame, ArgumentsConversionAndBroadcastFailInOrder) {
    // Conversion fails before dispatch: 2**64 is refused even beside a record dtype. Broadcasting
    // also fails before dispatch, so a record beside a mismatched shape reports the shapes. A
    // 0-size dim broadcasts only against 1.
    const ErrorCase cases[] = {
        {"add(np.zeros((2, 3)), np.zeros((3, 2)))", "RuntimeError: operands could not be broadcast together"},
        {"add(np.zeros(2), np.zeros(3))", "RuntimeError: operands could not be broadcast together"},
        {"add(np.zeros(0), np.zeros(2))", "RuntimeError: operands could not be broadcast together"},
        {"add(2**64, np.zeros((2,), [('x', 'u1')]))", "OverflowError: Integer value is too large to fit in 64 bits"},
        {"add(1, 2**64)", "OverflowError: Integer value is too large to fit in 64 bits"},
        {"add(np.zeros(9 * (1,)), 1)", "ValueError: Number of dimensions 9 exceeds the maximum supported 8"},
        // Broadcasting comes before dispatch.
        {"add(np.zeros(2, [('x', 'u1')]), np.zeros(3))", "RuntimeError: operands could not be broadcast together"},
        {"add(np.broadcast_to(np.zeros(()), (2**40, 1)), np.broadcast_to(np.zeros(()), (1, 2**40)))",
         "RuntimeError: shape has overflowed u64 product with itemsize 8: [1099511627776, 1099511627776]"},
    };
    check_errors(cases);
    // Wrong argument counts or names are refused by the wrapper; only the TypeError prefix is
    // checked, since the wording is not under test.
    const char* type_errors[] = {"add(1)", "add(1, 2, 3)", "add(1, a=2)", "add(1, c=2)", "add()"};
    for (const char* call : type_errors) {
        SCOPED_TRACE(call);
        EXPECT_EQ(error_of(call).rfind("TypeError: ", 0), 0u) << error_of(call);
    }
    // Keyword and positional calls must reach the same result, 3 + 4 = 7.
    PyRef same = eval("add(a=np.int8(3), b=np.int8(4)).item() == add(np.int8(3), np.int8(4)).item() == 7");
    EXPECT_EQ(same.get(), Py_True);
}

TEST(Frame, TableIsBuiltOnceAfterTheOperandsConvert) {
    // A failed conversion and a failed broadcast both leave the counter at zero, so the table is
    // fetched only after both steps succeed. Two successful calls leave it at one, because the
    // static is built once.
    bind_functions();
    EXPECT_EQ(error_of("counted(2**64, 1)"), "OverflowError: Integer value is too large to fit in 64 bits");
    EXPECT_EQ(error_of("counted(np.zeros(2), np.zeros(3))"), "RuntimeError: operands could not be broadcast together");
    EXPECT_EQ(g_counted_builds, 0);
    EXPECT_EQ(error_of("counted(1, 1)"), "ok");
    EXPECT_EQ(error_of("counted(1.5, 1)"), "ok");
    EXPECT_EQ(g_counted_builds, 1);
}

TEST(Dispatch, ArgumentRecordReachesTheRow) {
    const OpDescriptor<1, Offset>& table = offset_table();
    PyRef x = eval("np.array([1, 2], np.int8)");
    auto op = PyOperand::from_any_with_params(x.get(), ArrayParams{}, false);
    ASSERT_TRUE(op);
    // An int8 array reaches the int64 row by a safe cast, and the record's 10 is added: [1, 2]
    // become int64 [11, 12].
    auto r = table.dispatch_args({std::move(*op)}, Offset{10});
    ASSERT_TRUE(r) << take_error().message;
    PyResult<PyRef> obj = new_array(std::move(*r));
    ASSERT_TRUE(obj);
    bind("r", obj->get());
    EXPECT_EQ(eval("r.dtype == np.int64 and r.numpy().tolist() == [11, 12]").get(), Py_True);

    // A row's own failure comes back as it is.
    auto op2 = PyOperand::from_any_with_params(x.get(), ArrayParams{}, false);
    ASSERT_TRUE(op2);
    EXPECT_FALSE(table.dispatch_args({std::move(*op2)}, Offset{-1}));
    PendingError e = take_error();
    EXPECT_EQ(e.type, "ValueError");
    EXPECT_EQ(e.message, "negative offset -1");
}

// ---- operand conversion to a row's kind ----

TEST(OperandCast, ArraysCastLazilyOrStayAsTheyAre) {
    exec("import vek\nva = vek.asarray(np.array([1.5, -2.5], np.float64))\nx = np.array([1, 2], np.int16)");
    PyRef va = eval("va");

    // A vek.Array already of the kind: the very object.
    auto same = std::move(*PyOperand::from_any_with_params(va.get(), ArrayParams{}, false)).cast(ScalarKind::F64);
    ASSERT_TRUE(same);
    auto obj = std::move(*same).into_py_array();
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->get(), va.get());

    // Of another kind: a lazy cast over its node.
    auto other = std::move(*PyOperand::from_any_with_params(va.get(), ArrayParams{}, false)).cast(ScalarKind::I8);
    ASSERT_TRUE(other);
    auto cast_obj = std::move(*other).into_py_array();
    ASSERT_TRUE(cast_obj);
    bind("c", cast_obj->get());
    EXPECT_EQ(str(eval("repr(c)")), "Array(shape=(2,), dtype=i8, storage=Cast<Plain>)");
    EXPECT_EQ(eval("c.numpy().tolist() == [1, -2]").get(), Py_True);

    // A NumPy-backed storage of the kind stays the same storage.
    PyRef x = eval("x");
    auto storage_op = PyOperand::from_any_with_params(x.get(), ArrayParams{}, false);
    ASSERT_TRUE(storage_op);
    // The storage handle is copied before the operand is moved into cast, so the nodes can be
    // compared afterwards.
    const ArrayStorageAny before = std::get<ArrayStorageAny>(storage_op->value());
    auto kept = std::move(*storage_op).cast(ScalarKind::I16);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(std::get<ArrayStorageAny>(kept->value()).same_node(before));
}

TEST(OperandCast, ScalarsConvertByValueAndTakeTheKindsPrecision) {
    struct Case {
        const char* value;
        ScalarKind kind;
        const char* expect;  // "rank/precision value", or the error
    };
    // rank/precision follow the matrix codes. 2**63 wraps to -2**63 in i64, -1 becomes 65535 in
    // u16, and 70000 becomes 70000 - 65536 = 4464 in i16. 2**24 + 1 is 16777216 in f32's 24-bit
    // significand. A complex scalar is held as Complex<f64>, as the messages show even for
    // np.complex64, and only converts to complex or bool.
    const Case cases[] = {
        {"2**63", ScalarKind::I64, "2/3 -9223372036854775808"},
        {"-1", ScalarKind::U64, "1/3 18446744073709551615"},
        {"-1", ScalarKind::U16, "1/1 65535"},
        {"70000", ScalarKind::I16, "2/1 4464"},
        {"True", ScalarKind::F64, "3/3 1"},
        {"True", ScalarKind::Bool, "0/0 true"},
        {"0.0", ScalarKind::Bool, "0/0 false"},
        {"0.1", ScalarKind::F32, "3/2 0.10000000149011612"},
        {"0.1", ScalarKind::F16, "3/1 0.0999755859375"},
        {"1 + 2**-11 + 2**-40", ScalarKind::F16, "3/1 1"},  // rounded to f32 first, then a tie to even
        {"2**24 + 1", ScalarKind::F32, "3/2 16777216"},
        {"-7.9", ScalarKind::I32, "2/2 -7"},
        {"np.uint8(200)", ScalarKind::I8, "2/0 -56"},
        {"3", ScalarKind::ComplexF32, "4/2 3+0j"},
        {"np.complex128(0.1 + 1j)", ScalarKind::ComplexF32, "4/2 0.10000000149011612+1j"},
        {"1j", ScalarKind::Bool, "0/0 true"},
        {"1j", ScalarKind::F32, "TypeError: Unsupported cast from Complex<f64> to f32"},
        {"np.complex64(1)", ScalarKind::I64, "TypeError: Unsupported cast from Complex<f64> to i64"},
        {"np.complex64(1)", ScalarKind::F16, "TypeError: Unsupported cast from Complex<f64> to f16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        PyRef v = eval(c.value);
        auto op = PyOperand::from_any_with_params(v.get(), ArrayParams{}, false);
        ASSERT_TRUE(op);
        auto cast = std::move(*op).cast(c.kind);
        if (!cast) {
            PendingError e = take_error();
            EXPECT_EQ(e.type + ": " + e.message, c.expect);
            continue;
        }
        // A successful cast of a scalar stays a ScalarOperand, now at the target kind's rank and
        // precision.
        const auto& s = std::get<operand::ScalarOperand>(cast->value());
        auto [rank, precision] = cast->rank_precision();
        std::string value;
        // Prints the held value by its tag: bools as true or false, complex as real+imagj.
        switch (s.scalar.tag()) {
            case operand::Scalar::Tag::Bool: value = s.scalar.as_bool() ? "true" : "false"; break;
            case operand::Scalar::Tag::UInt: value = fmt::format("{}", s.scalar.as_uint()); break;
            case operand::Scalar::Tag::Int: value = fmt::format("{}", s.scalar.as_int()); break;
            case operand::Scalar::Tag::Float: value = fmt::format("{}", s.scalar.as_float()); break;
            case operand::Scalar::Tag::Complex: value = fmt::format("{}+{}j", s.scalar.real(), s.scalar.imag()); break;
        }
        EXPECT_EQ(fmt::format("{}/{} {}", rank, precision, value), c.expect);
        // The constant it becomes has exactly the kind.
        auto storage = std::move(*cast).into_array();
        ASSERT_TRUE(storage);
        EXPECT_EQ(storage->dtype(), Dtype::scalar(c.kind));
    }
}

}  // namespace
