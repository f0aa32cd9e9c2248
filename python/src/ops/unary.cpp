/*
 * Builds the element-wise one-operand math ops. For each op there is a typed dispatch table, a C++
 * entry point that applies it, and Python bindings: module functions, vek.Array methods, and the
 * number and property slots. Each table is a function-local static, built on first use from a type
 * list, a CastKind and a row builder. Every entry point hands its table getter and the operand to
 * apply1, which picks the row. log is the one op whose rows also take per-call data: an optional
 * factor, derived from the base before dispatch. Module functions go through fastcall1 (log
 * through log_py), methods through method1 (log through log_method), and slots through unary_slot.
 */
#include "unary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "element_type.hpp"
#include "ops/common/frame.hpp"
#include "ops/map.hpp"
#include "ops/unary/complex.hpp"
#include "ops/unary/logical1.hpp"
#include "ops/unary/op1.hpp"

namespace vek::py {

namespace {

// Generic row builder: same_kind_rows instantiates it once per listed element type T. Each
// instance wraps the typed input in Node<IntoType<T>> and returns whatever that node's make
// returns, so one Node template serves every row of a table.
template <template <class> class Node>
constexpr auto BUILD = []<class T>(IntoType<T> v) { return Node<IntoType<T>>::make(std::move(v)); };

// Three rows, f16, f32 and f64, all with the given cast kind. An Exact table accepts only operands
// already of these dtypes; a Safe table may also take operands that cast to one of them.
template <template <class> class Node>
std::vector<OpFnDescriptor<1>> float_rows(CastKind cast) {
    return same_kind_rows<1, f16, f32, f64>(cast, BUILD<Node>);
}

// absolute and negative share their kinds: absolute refuses what it cannot keep (no unsigned or
// bool row), negative promotes (bool to i8, u8 to i16, ..., u64 to f64).
template <template <class> class Node>
std::vector<OpFnDescriptor<1>> signed_rows(CastKind cast) {
    // The list runs from narrow to wide, which matters for negative's Safe table as the comment
    // above shows. u8 cannot go to int8_t, which does not hold 255, so it lands on int16_t. u64
    // fits no listed integer or narrower float and reaches f64.
    return same_kind_rows<1, int8_t, int16_t, int32_t, int64_t, f16, f32, f64, Complex<f32>, Complex<f64>>(
        cast, BUILD<Node>);
}

// The complex parts carry their component type.
template <template <class, class> class Node>
constexpr auto BUILD_PART = []<class T>(IntoType<Complex<T>> v) {
    // T is deduced as the component type of the complex element and passed as the node's second
    // parameter, so the node can produce a result of component dtype. Only Complex rows can
    // instantiate this builder.
    return Node<IntoType<Complex<T>>, T>::make(std::move(v));
};
template <template <class, class> class Node>
std::vector<OpFnDescriptor<1>> part_rows() {
    // Exactly two rows, complex64 and complex128, with Exact casting, so a real float operand
    // finds no row and is refused.
    return same_kind_rows<1, Complex<f32>, Complex<f64>>(CastKind::Exact, BUILD_PART<Node>);
}

const OpDescriptor<1>& absolute_table() {
    // Exact with no unsigned or bool row: such operands are refused rather than promoted.
    static const OpDescriptor<1> DISPATCH_TABLE("absolute", signed_rows<Abs>(CastKind::Exact));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& negative_table() {
    // Safe, so an operand with no row of its own goes to a wider signed or float row instead of
    // being refused.
    static const OpDescriptor<1> DISPATCH_TABLE("negative", signed_rows<Neg>(CastKind::Safe));
    return DISPATCH_TABLE;
}
// Signed before unsigned; with Exact the order decides nothing.
const OpDescriptor<1>& square_table() {
    // Thirteen rows covering every integer, float and complex type but not bool. Under Exact a
    // bool operand has no row and is refused.
    static const OpDescriptor<1> DISPATCH_TABLE(
        "square", same_kind_rows<1, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, f16,
                                 f32, f64, Complex<f32>, Complex<f64>>(CastKind::Exact, BUILD<Square>));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& sign_table() {
    // Signed and unsigned types alternate width by width here. Under Exact each operand still
    // matches only its own row, so this order changes nothing; bool and complex have no row.
    static const OpDescriptor<1> DISPATCH_TABLE(
        "sign", same_kind_rows<1, int8_t, uint8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t, f16, f32,
                               f64>(CastKind::Exact, BUILD<Sign>));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& sqrt_table() {
    // sqrt, exp and the trigonometric tables use Safe, so integer and bool operands can reach a
    // float row. The floor, ceil and round tables below use Exact and take float operands only.
    static const OpDescriptor<1> DISPATCH_TABLE("sqrt", float_rows<Sqrt>(CastKind::Safe));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& floor_table() {
    // Rounding keeps the float dtype; Exact means an integer operand is refused, not routed
    // through a float row.
    static const OpDescriptor<1> DISPATCH_TABLE("floor", float_rows<Floor>(CastKind::Exact));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& ceil_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("ceil", float_rows<Ceil>(CastKind::Exact));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& round_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("round", float_rows<Round>(CastKind::Exact));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& exp_table() {
    // Safe like sqrt: for example an int32 operand is cast up to the f64 row.
    static const OpDescriptor<1> DISPATCH_TABLE("exp", float_rows<Exp>(CastKind::Safe));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& sin_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("sin", float_rows<Sin>(CastKind::Safe));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& cos_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("cos", float_rows<Cos>(CastKind::Safe));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& tan_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("tan", float_rows<Tan>(CastKind::Safe));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& asin_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("asin", float_rows<Asin>(CastKind::Safe));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& acos_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("acos", float_rows<Acos>(CastKind::Safe));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& atan_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("atan", float_rows<Atan>(CastKind::Safe));
    return DISPATCH_TABLE;
}
// The predicates promote nothing: an integer is never NaN, but is refused all the same.
const OpDescriptor<1>& is_nan_table() {
    // All three predicate tables share the f16/f32/f64 rows with Exact casting; they differ only
    // in the node that builds the bool result.
    static const OpDescriptor<1> DISPATCH_TABLE("is_nan", float_rows<IsNan>(CastKind::Exact));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& is_finite_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("is_finite", float_rows<IsFinite>(CastKind::Exact));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& is_infinite_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("is_infinite", float_rows<IsInfinite>(CastKind::Exact));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& real_table() {
    // real and imag share part_rows and differ only in the node: Real or Imaginary.
    static const OpDescriptor<1> DISPATCH_TABLE("real", part_rows<Real>());
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& imag_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("imag", part_rows<Imaginary>());
    return DISPATCH_TABLE;
}

// log: the row receives the factor 1 / ln(base), or none for the natural logarithm.
struct LogArgs {
    // nullopt selects the natural logarithm. Otherwise it holds the multiplier that log() derived
    // from base through inv_ln_base_of.
    std::optional<f64> inv_ln_base;
};

// Unlike BUILD, this builder also takes the per-call LogArgs and returns a Result. Without a
// factor it builds an Ln node. With one it calls log_base<T>, which takes the plain element type T
// rather than IntoType<T>. VEK_TRY passes a failed make straight back as this lambda's error.
constexpr auto BUILD_LOG = []<class T>(IntoType<T> v, LogArgs args) -> Result<ArrayStorageAny> {
    if (!args.inv_ln_base) return ArrayStorageAny::make(VEK_TRY(Ln<IntoType<T>>::make(std::move(v))));
    return ArrayStorageAny::make(VEK_TRY(log_base<T>(std::move(v), *args.inv_ln_base)));
};

const OpDescriptor<1, LogArgs>& log_table() {
    using R = OpFnDescriptor<1, LogArgs>;
    // Rows that take extra arguments are built one by one with new1_args, not with same_kind_rows.
    // There are three float rows, all Safe, so integer operands are cast to a float row as in
    // sqrt.
    static const OpDescriptor<1, LogArgs> DISPATCH_TABLE(
        "log", {R::new1_args<f16>(CastKind::Safe, BUILD_LOG), R::new1_args<f32>(CastKind::Safe, BUILD_LOG),
                R::new1_args<f64>(CastKind::Safe, BUILD_LOG)});
    return DISPATCH_TABLE;
}

// The single positional parameter shared by every one-operand module signature except log's.
constexpr Param ARRAY_PARAMS[] = {{"array", "typing.Any"}};
// base is optional with a default of None. parse_args fills array and then base, in this order,
// into the arguments log_py passes it.
constexpr Param LOG_PARAMS[] = {
    {"array", "typing.Any"},
    {"base", "typing.SupportsFloat | typing.SupportsIndex | None", ParamKind::PositionalOrKeyword, "None"},
};
// The method form has no array parameter: self supplies the operand, and only base is parsed.
constexpr Param LOG_METHOD_PARAMS[] = {
    {"base", "typing.SupportsFloat | typing.SupportsIndex | None", ParamKind::PositionalOrKeyword, "None"},
};

// Module signatures: each name is the Python-visible function name, used both by fastcall1 and in
// the Function objects below.
constexpr Signature ABSOLUTE_SIG{"absolute", ARRAY_PARAMS};
constexpr Signature NEGATIVE_SIG{"negative", ARRAY_PARAMS};
constexpr Signature SQUARE_SIG{"square", ARRAY_PARAMS};
constexpr Signature SQRT_SIG{"sqrt", ARRAY_PARAMS};
constexpr Signature SIGN_SIG{"sign", ARRAY_PARAMS};
constexpr Signature FLOOR_SIG{"floor", ARRAY_PARAMS};
constexpr Signature CEIL_SIG{"ceil", ARRAY_PARAMS};
constexpr Signature ROUND_SIG{"round", ARRAY_PARAMS};
constexpr Signature EXP_SIG{"exp", ARRAY_PARAMS};
constexpr Signature LOG_SIG{"log", LOG_PARAMS};
constexpr Signature SIN_SIG{"sin", ARRAY_PARAMS};
constexpr Signature COS_SIG{"cos", ARRAY_PARAMS};
constexpr Signature TAN_SIG{"tan", ARRAY_PARAMS};
constexpr Signature ASIN_SIG{"asin", ARRAY_PARAMS};
constexpr Signature ACOS_SIG{"acos", ARRAY_PARAMS};
constexpr Signature ATAN_SIG{"atan", ARRAY_PARAMS};
constexpr Signature IS_NAN_SIG{"is_nan", ARRAY_PARAMS};
constexpr Signature IS_FINITE_SIG{"is_finite", ARRAY_PARAMS};
constexpr Signature IS_INFINITE_SIG{"is_infinite", ARRAY_PARAMS};
constexpr Signature REAL_SIG{"real", ARRAY_PARAMS};
constexpr Signature IMAG_SIG{"imag", ARRAY_PARAMS};

// Method signatures take no parameters besides self. The absolute method is named abs here, while
// the module function is named absolute.
constexpr Signature ABS_METHOD_SIG{"abs", {}, "Array"};
constexpr Signature NEGATIVE_METHOD_SIG{"negative", {}, "Array"};
constexpr Signature SQUARE_METHOD_SIG{"square", {}, "Array"};
constexpr Signature SQRT_METHOD_SIG{"sqrt", {}, "Array"};
constexpr Signature SIGN_METHOD_SIG{"sign", {}, "Array"};
constexpr Signature FLOOR_METHOD_SIG{"floor", {}, "Array"};
constexpr Signature CEIL_METHOD_SIG{"ceil", {}, "Array"};
constexpr Signature ROUND_METHOD_SIG{"round", {}, "Array"};
constexpr Signature EXP_METHOD_SIG{"exp", {}, "Array"};
constexpr Signature LOG_METHOD_SIG{"log", LOG_METHOD_PARAMS, "Array"};
constexpr Signature SIN_METHOD_SIG{"sin", {}, "Array"};
constexpr Signature COS_METHOD_SIG{"cos", {}, "Array"};
constexpr Signature TAN_METHOD_SIG{"tan", {}, "Array"};
constexpr Signature ASIN_METHOD_SIG{"asin", {}, "Array"};
constexpr Signature ACOS_METHOD_SIG{"acos", {}, "Array"};
constexpr Signature ATAN_METHOD_SIG{"atan", {}, "Array"};
constexpr Signature IS_NAN_METHOD_SIG{"is_nan", {}, "Array"};
constexpr Signature IS_FINITE_METHOD_SIG{"is_finite", {}, "Array"};
constexpr Signature IS_INFINITE_METHOD_SIG{"is_infinite", {}, "Array"};

// log's module function and method: the base converts (with the note naming it) before the
// array is looked at.
PyObject* log_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // guard wraps the body of this noexcept entry point. parse_args fills array and base; if it
    // fails, nullptr goes straight back to Python before log is called.
    return guard([&]() -> PyObject* {
        PyObject* array = nullptr;
        std::optional<double> base;
        if (!parse_args(LOG_SIG, args, nargs, kwnames, array, base)) return nullptr;
        // log returns a PyResult; into_new_array turns it into a new Python object, or into the
        // failure return.
        return into_new_array(log(array, base));
    });
}
PyObject* log_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // The same as log_py, except that self is the operand, so only base is parsed from the call.
    return guard([&]() -> PyObject* {
        std::optional<double> base;
        if (!parse_args(LOG_METHOD_SIG, args, nargs, kwnames, base)) return nullptr;
        return into_new_array(log(self, base));
    });
}

}  // namespace

// apply1 receives the table getter, not the table, so each table is built the first time its op
// runs. A failure to find a row comes back in the PyResult.
PyResult<ArrayStorageAny> absolute(PyObject* array) { return apply1(absolute_table, array); }
PyResult<ArrayStorageAny> negative(PyObject* array) { return apply1(negative_table, array); }
PyResult<ArrayStorageAny> square(PyObject* array) { return apply1(square_table, array); }
PyResult<ArrayStorageAny> sqrt(PyObject* array) { return apply1(sqrt_table, array); }
PyResult<ArrayStorageAny> sign(PyObject* array) { return apply1(sign_table, array); }
PyResult<ArrayStorageAny> floor(PyObject* array) { return apply1(floor_table, array); }
PyResult<ArrayStorageAny> ceil(PyObject* array) { return apply1(ceil_table, array); }
PyResult<ArrayStorageAny> round(PyObject* array) { return apply1(round_table, array); }
PyResult<ArrayStorageAny> exp(PyObject* array) { return apply1(exp_table, array); }
PyResult<ArrayStorageAny> sin(PyObject* array) { return apply1(sin_table, array); }
PyResult<ArrayStorageAny> cos(PyObject* array) { return apply1(cos_table, array); }
PyResult<ArrayStorageAny> tan(PyObject* array) { return apply1(tan_table, array); }
PyResult<ArrayStorageAny> asin(PyObject* array) { return apply1(asin_table, array); }
PyResult<ArrayStorageAny> acos(PyObject* array) { return apply1(acos_table, array); }
PyResult<ArrayStorageAny> atan(PyObject* array) { return apply1(atan_table, array); }
PyResult<ArrayStorageAny> is_nan(PyObject* array) { return apply1(is_nan_table, array); }
PyResult<ArrayStorageAny> is_finite(PyObject* array) { return apply1(is_finite_table, array); }
PyResult<ArrayStorageAny> is_infinite(PyObject* array) { return apply1(is_infinite_table, array); }
PyResult<ArrayStorageAny> real(PyObject* array) { return apply1(real_table, array); }
PyResult<ArrayStorageAny> imag(PyObject* array) { return apply1(imag_table, array); }

// The factor is computed once per call, before dispatch, and copied into whichever row is chosen.
// For base 2 the factor is 1 / ln 2 ≈ 1.4427, so an element 8 gives ln 8 ≈ 2.0794 × 1.4427 ≈ 3.
PyResult<ArrayStorageAny> log(PyObject* array, std::optional<double> base) {
    LogArgs args;
    if (base) args.inv_ln_base = inv_ln_base_of(*base);
    return apply1(log_table, array, std::move(args));
}

// Getters for the real and imag properties, with the signature that property getters need.
// unary_slot takes the entry point as a template argument and applies it to self.
PyObject* get_real(PyObject* self, void*) noexcept { return unary_slot<real>(self); }
PyObject* get_imag(PyObject* self, void*) noexcept { return unary_slot<imag>(self); }
// Number-protocol slots, so -a and abs(a) on a vek.Array run the same negative and absolute tables
// as the module functions.
PyObject* nb_negative(PyObject* a) noexcept { return unary_slot<negative>(a); }
PyObject* nb_absolute(PyObject* a) noexcept { return unary_slot<absolute>(a); }

// ---- module functions ----

namespace {

// Argument text shared by every docstring that doc() builds.
constexpr std::string_view ARRAY_ARG =
    "array: a vek.Array, a NumPy array or scalar, a Python scalar or a nested sequence; a lone\n"
    "Python scalar counts as 64-bit (int as i64, float as f64, complex as Complex<f64>).\n";
// Shared promotion text for sqrt, log and the transcendental docstrings. The braces are part of
// the text, because doc() only concatenates and formats nothing.
constexpr std::string_view FLOAT_PROMOTION =
    "Integers and bool go to the narrowest float that holds them: bool, u8 and i8 to f16, u16\n"
    "and i16 to f32, wider integers to f64; f16, f32 and f64 stay. Complex operands are refused\n"
    "(RuntimeError \"Op {} does not support operands with dtypes [{}]\").\n";

// A docstring: the summary, the argument, the rules, then the example.
std::string doc(std::string_view summary, std::string_view rules, std::string_view example) {
    // Concatenates the summary, a fixed result line, ARRAY_ARG, the rules, and the example
    // indented by four spaces. The summary therefore must not end in a period. For example,
    // "Element-wise sign" becomes "Element-wise sign: a new lazy vek.Array of the operand's
    // shape." followed by a blank line and the argument text.
    std::string d;
    for (std::string_view part : {summary, std::string_view(": a new lazy vek.Array of the operand's shape.\n\n"),
                                  ARRAY_ARG, std::string_view("\n"), rules, std::string_view("\n    "), example})
        d += part;
    return d;
}

std::string rounding_doc(std::string_view summary, std::string_view example) {
    // Shared rules for floor, ceil and round, matching their Exact float-only tables.
    return doc(summary,
               "Float dtypes only (f16, f32, f64), each kept; integer, bool and complex operands and Python\n"
               "ints are refused (RuntimeError \"Op {} does not support operands with dtypes [{}]\").\n"
               "A zero result keeps the element's sign; NaN and infinities stay.\n",
               example);
}

std::string transcendental_doc(std::string_view summary, std::string_view c_fn, std::string_view example) {
    // The rules start with FLOAT_PROMOTION and then name c_fn. For sin, c_fn is "sinf", so the
    // text reads "the C library's sinf (f32) or its f64 form".
    std::string rules(FLOAT_PROMOTION);
    rules += "Each element goes through the C library's ";
    rules += c_fn;
    rules += " (f32) or its f64 form; f16 is computed in f32\nand rounded to f16.\n";
    return doc(summary, rules, example);
}

std::string predicate_doc(std::string_view test, std::string_view example) {
    // Builds a summary such as "Element-wise test for +inf and -inf, as bool", which doc() then
    // extends with the fixed result line.
    std::string summary = "Element-wise test for ";
    summary += test;
    summary += ", as bool";
    return doc(summary,
               "Float dtypes only (f16, f32, f64 and a Python float); integer, bool and complex operands\n"
               "are refused, nothing is promoted (RuntimeError \"Op {} does not support operands with\n"
               "dtypes [{}]\"). The sign bit never matters.\n",
               example);
}

std::string part_doc(std::string_view part, std::string_view example) {
    // part is either "real part" or "imaginary part", giving summaries such as "The real part of
    // each complex element".
    std::string summary = "The ";
    summary += part;
    summary += " of each complex element";
    return doc(summary,
               "complex64 gives f32 and complex128 f64; the components are copied bit for bit. Every\n"
               "other operand, real floats included, is refused (RuntimeError \"Op {} does not support\n"
               "operands with dtypes [{}]\").\n",
               example);
}

}  // namespace

// Each Function binds a signature, an entry point and a docstring. These docstrings are built
// during static initialization from constexpr text in this file alone.
const Function ABSOLUTE_FUNCTION(
    ABSOLUTE_SIG, fastcall1<ABSOLUTE_SIG, absolute>,
    doc("Element-wise absolute value",
        "Signed integers and floats keep their dtype; complex gives its modulus (hypot) as f32 or\n"
        "f64. Integers wrap: the minimum stays the minimum (i8 -128 reads -128). Floats only clear\n"
        "the sign bit. Unsigned and bool operands are refused, nothing is promoted (RuntimeError\n"
        "\"Op absolute does not support operands with dtypes [u8]\").\n",
        "vek.absolute(np.array([3 + 4j], np.complex64)).numpy()   # float32 [5.]"));
// The example's uint8 operand shows negative's Safe table at work: the result is int16.
const Function NEGATIVE_FUNCTION(
    NEGATIVE_SIG, fastcall1<NEGATIVE_SIG, negative>,
    doc("Element-wise negation, -array",
        "Signed, float and complex dtypes stay; unsigned ones go to the next wider signed type (u8\n"
        "to i16, u16 to i32, u32 to i64), u64 to f64 and bool to i8 (True reads -1). Integers\n"
        "wrap (i8 -128 reads -128); floats flip the sign bit alone, so -(0.0) is -0.0.\n",
        "vek.negative(np.array([1, 2], np.uint8)).numpy()   # int16 [-1, -2]"));
const Function SQUARE_FUNCTION(
    SQUARE_SIG, fastcall1<SQUARE_SIG, square>,
    doc("Element-wise array * array",
        "Every integer, float and complex dtype is kept; integers wrap (u8 16 reads 0). Bool is\n"
        "refused (RuntimeError \"Op square does not support operands with dtypes [bool]\").\n",
        "vek.square(np.array([12, -3], np.int8)).numpy()   # int8 [-112, 9]"));
// The rules are FLOAT_PROMOTION plus a sqrt-specific sentence, joined as a std::string before
// being passed to doc().
const Function SQRT_FUNCTION(
    SQRT_SIG, fastcall1<SQRT_SIG, sqrt>,
    doc("Element-wise square root, correctly rounded",
        std::string(FLOAT_PROMOTION) + "A negative element reads NaN; -0.0 reads -0.0.\n",
        "vek.sqrt(np.array([4, 9], np.int16)).numpy()   # float32 [2., 3.]; vek.sqrt(4) is a 0-d f64"));
const Function SIGN_FUNCTION(
    SIGN_SIG, fastcall1<SIGN_SIG, sign>,
    doc("Element-wise sign",
        "Signed integers give -1, 0 or 1, unsigned ones 0 or 1, in their own dtype. Floats give 1.0\n"
        "with the element's sign bit, zeros included (unlike NumPy, +0.0 reads 1.0 and -0.0 reads\n"
        "-1.0), and NaN for NaN. Bool and complex are refused (RuntimeError \"Op sign does not\n"
        "support operands with dtypes [bool]\").\n",
        "vek.sign(np.array([-2.5, 0.0, -0.0], np.float32)).numpy()   # [-1., 1., -1.]"));
// floor, ceil and round differ only in summary and example; the rounding rules are the same for
// all three.
const Function FLOOR_FUNCTION(FLOOR_SIG, fastcall1<FLOOR_SIG, floor>,
                              rounding_doc("Element-wise rounding toward minus infinity",
                                           "vek.floor(np.array([1.5, -0.5])).numpy()   # [1., -1.]"));
const Function CEIL_FUNCTION(CEIL_SIG, fastcall1<CEIL_SIG, ceil>,
                             rounding_doc("Element-wise rounding toward plus infinity",
                                          "vek.ceil(np.array([1.5, -0.5])).numpy()   # [2., -0.]"));
const Function ROUND_FUNCTION(
    ROUND_SIG, fastcall1<ROUND_SIG, round>,
    rounding_doc("Element-wise rounding to the nearest integer, halfway cases away from zero (unlike\n"
                 "NumPy's half to even: 0.5 reads 1.0, 2.5 reads 3.0, -0.5 reads -1.0)",
                 "vek.round(np.array([0.5, 1.5, 2.5], np.float32)).numpy()   # [1., 2., 3.]"));
// Each transcendental function passes the f32 C function name for its docstring; the table decides
// what runs.
const Function EXP_FUNCTION(EXP_SIG, fastcall1<EXP_SIG, exp>,
                            transcendental_doc("Element-wise e ** array", "expf",
                                               "vek.exp(np.array([0, 1], np.int32)).numpy()   # float64 [1., 2.718...]"));
const Function SIN_FUNCTION(SIN_SIG, fastcall1<SIN_SIG, sin>,
                            transcendental_doc("Element-wise sine of radians", "sinf",
                                               "vek.sin(np.array([0.0, np.pi / 2])).numpy()   # [0., 1.]"));
const Function COS_FUNCTION(COS_SIG, fastcall1<COS_SIG, cos>,
                            transcendental_doc("Element-wise cosine of radians", "cosf",
                                               "vek.cos(np.array([0.0, np.pi])).numpy()   # [1., -1.]"));
const Function TAN_FUNCTION(TAN_SIG, fastcall1<TAN_SIG, tan>,
                            transcendental_doc("Element-wise tangent of radians", "tanf",
                                               "vek.tan(np.array([0.0, np.pi / 4])).numpy()   # [0., 1.]"));
const Function ASIN_FUNCTION(ASIN_SIG, fastcall1<ASIN_SIG, asin>,
                             transcendental_doc("Element-wise arcsine in radians, NaN outside [-1, 1]", "asinf",
                                                "vek.asin(np.array([0.0, 1.0])).numpy()   # [0., 1.5707...]"));
const Function ACOS_FUNCTION(ACOS_SIG, fastcall1<ACOS_SIG, acos>,
                             transcendental_doc("Element-wise arccosine in radians, NaN outside [-1, 1]", "acosf",
                                                "vek.acos(np.array([1.0, -1.0])).numpy()   # [0., 3.1415...]"));
const Function ATAN_FUNCTION(ATAN_SIG, fastcall1<ATAN_SIG, atan>,
                             transcendental_doc("Element-wise arctangent in radians", "atanf",
                                                "vek.atan(np.array([0.0, np.inf])).numpy()   # [0., 1.5707...]"));
// Uses log_py instead of fastcall1 because log has a second, optional parameter. The base rules
// come before FLOAT_PROMOTION in the docstring.
const Function LOG_FUNCTION(
    LOG_SIG, log_py,
    doc("Element-wise logarithm, natural or to `base`",
        "base: None, or a number (anything float() takes): the result is ln(x) * (1 / ln(base)) in\n"
        "one pass, the factor rounded to the result's dtype. Every base is taken: base 1 gives\n"
        "-inf, NaN or +inf, a negative or NaN base NaN. A base that float() refuses raises its own\n"
        "TypeError or OverflowError, noted \"while processing 'base'\".\n\n" +
            std::string(FLOAT_PROMOTION) + "ln(0) reads -inf and the logarithm of a negative number NaN.\n",
        "vek.log(np.array([1.0, 2.0, 8.0], np.float32), base=2).numpy()   # [0., 1., 3.]"));
// The predicate docs pass only the tested condition; predicate_doc adds the float-only rules.
const Function IS_NAN_FUNCTION(
    IS_NAN_SIG, fastcall1<IS_NAN_SIG, is_nan>,
    predicate_doc("NaN (any sign and payload)",
                  "vek.is_nan(np.array([np.nan, 1.0, np.inf])).numpy()   # [True, False, False]"));
const Function IS_FINITE_FUNCTION(
    IS_FINITE_SIG, fastcall1<IS_FINITE_SIG, is_finite>,
    predicate_doc("finite values (neither infinite nor NaN)",
                  "vek.is_finite(np.array([1.0, np.nan, -np.inf])).numpy()   # [True, False, False]"));
const Function IS_INFINITE_FUNCTION(
    IS_INFINITE_SIG, fastcall1<IS_INFINITE_SIG, is_infinite>,
    predicate_doc("+inf and -inf",
                  "vek.is_infinite(np.array([np.inf, -np.inf, np.nan])).numpy()   # [True, True, False]"));
// Both part functions share part_doc, which describes the complex-only tables.
const Function REAL_FUNCTION(REAL_SIG, fastcall1<REAL_SIG, real>,
                             part_doc("real part", "vek.real(np.array([1 + 2j], np.complex64)).numpy()   # float32 [1.]"));
const Function IMAG_FUNCTION(IMAG_SIG, fastcall1<IMAG_SIG, imag>,
                             part_doc("imaginary part",
                                      "vek.imag(np.array([1 + 2j], np.complex64)).numpy()   # float32 [2.]"));

// ---- methods ----

const Function ABS_METHOD(ABS_METHOD_SIG, method1<ABS_METHOD_SIG, absolute>, "The same as vek.absolute(self) and abs(self).");
// method1 applies the same entry point to self, so each method shares its module function's table
// and promotion rules.
const Function NEGATIVE_METHOD(NEGATIVE_METHOD_SIG, method1<NEGATIVE_METHOD_SIG, negative>,
                               "The same as vek.negative(self) and -self.");
const Function SQUARE_METHOD(SQUARE_METHOD_SIG, method1<SQUARE_METHOD_SIG, square>, "The same as vek.square(self).");
const Function SQRT_METHOD(SQRT_METHOD_SIG, method1<SQRT_METHOD_SIG, sqrt>, "The same as vek.sqrt(self).");
const Function SIGN_METHOD(SIGN_METHOD_SIG, method1<SIGN_METHOD_SIG, sign>, "The same as vek.sign(self).");
const Function FLOOR_METHOD(FLOOR_METHOD_SIG, method1<FLOOR_METHOD_SIG, floor>, "The same as vek.floor(self).");
const Function CEIL_METHOD(CEIL_METHOD_SIG, method1<CEIL_METHOD_SIG, ceil>, "The same as vek.ceil(self).");
const Function ROUND_METHOD(ROUND_METHOD_SIG, method1<ROUND_METHOD_SIG, round>,
                            "The same as vek.round(self): halfway cases away from zero.");
const Function EXP_METHOD(EXP_METHOD_SIG, method1<EXP_METHOD_SIG, exp>, "The same as vek.exp(self).");
// log needs its own method wrapper, log_method, to parse base.
const Function LOG_METHOD(LOG_METHOD_SIG, log_method, "The same as vek.log(self, base).");
const Function SIN_METHOD(SIN_METHOD_SIG, method1<SIN_METHOD_SIG, sin>, "The same as vek.sin(self).");
const Function COS_METHOD(COS_METHOD_SIG, method1<COS_METHOD_SIG, cos>, "The same as vek.cos(self).");
const Function TAN_METHOD(TAN_METHOD_SIG, method1<TAN_METHOD_SIG, tan>, "The same as vek.tan(self).");
const Function ASIN_METHOD(ASIN_METHOD_SIG, method1<ASIN_METHOD_SIG, asin>, "The same as vek.asin(self).");
const Function ACOS_METHOD(ACOS_METHOD_SIG, method1<ACOS_METHOD_SIG, acos>, "The same as vek.acos(self).");
const Function ATAN_METHOD(ATAN_METHOD_SIG, method1<ATAN_METHOD_SIG, atan>, "The same as vek.atan(self).");
const Function IS_NAN_METHOD(IS_NAN_METHOD_SIG, method1<IS_NAN_METHOD_SIG, is_nan>, "The same as vek.is_nan(self).");
const Function IS_FINITE_METHOD(IS_FINITE_METHOD_SIG, method1<IS_FINITE_METHOD_SIG, is_finite>,
                                "The same as vek.is_finite(self).");
// The method list ends here; real and imag are reached through the properties, not through
// methods.
const Function IS_INFINITE_METHOD(IS_INFINITE_METHOD_SIG, method1<IS_INFINITE_METHOD_SIG, is_infinite>,
                                  "The same as vek.is_infinite(self).");

}  // namespace vek::py
