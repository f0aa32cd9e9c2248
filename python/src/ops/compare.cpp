/*
 * Python-facing element-wise comparisons, maximum and minimum, isclose, clamp and where. Each
 * entry point turns its Python arguments into operands, broadcasts them, and dispatches through a
 * static table. Each table is built on first use from typed rows, and a row's builder lambda makes
 * a lazy node that wrap turns into an ArrayStorageAny. Before dispatch, the comparisons check
 * whether a Python int lies outside the integer kind its row would convert it to; if it does, they
 * return a constant bool array instead. isclose and clamp carry scalar parameters through the
 * table as extra arguments and convert them to the row's element type inside the builder. where
 * keeps x's own NumPy dtype object for the result.
 */
#include "compare.hpp"

#include "util/numpy.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dimension.hpp"
#include "element_type.hpp"
#include "numpy_dtype.hpp"
#include "ops/cast/cast_element.hpp"
#include "ops/common/frame.hpp"
#include "ops/compare/clamp.hpp"
#include "ops/compare/cmp.hpp"
#include "ops/compare/where_op.hpp"

namespace vek::py {

namespace {

using operand::Operand;
using operand::PyArrayOperand;
using operand::ScalarOperand;
using Tag = operand::Scalar::Tag;

// Shared by the builder lambdas: a failed node build becomes a raised Python error, and a
// successful one becomes a type-erased storage handle.
template <class Node>
PyResult<ArrayStorageAny> wrap(Result<Node>&& node) {
    if (!node) return raise_error(node.error());
    return ArrayStorageAny::make(std::move(*node));
}

// ---- comparisons ----

enum class Cmp : uint8_t { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

// Chooses the node maker at compile time, so each Cmp value instantiates a builder for exactly one
// comparison; both inputs already share the row's element type T.
template <Cmp C>
constexpr auto BUILD_CMP = []<class T>(IntoType<T> a, IntoType<T> b) {
    if constexpr (C == Cmp::Equal) return make_equal(std::move(a), std::move(b));
    else if constexpr (C == Cmp::NotEqual) return make_not_equal(std::move(a), std::move(b));
    else if constexpr (C == Cmp::Less) return make_less(std::move(a), std::move(b));
    else if constexpr (C == Cmp::LessEqual) return make_less_equal(std::move(a), std::move(b));
    else if constexpr (C == Cmp::Greater) return make_greater(std::move(a), std::move(b));
    else return make_greater_equal(std::move(a), std::move(b));
};

// The real kinds, narrowest first and unsigned before signed; bool last, where Safe never
// reaches it (a bool operand is taken by the u8 row first).
template <class Build>
std::vector<OpFnDescriptor<2>> ordered_rows(Build build) {
    return same_kind_rows<2, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t, f16, f32, f64,
                          Bool>(CastKind::Safe, build);
}
// Equality rows add the two complex kinds that ordered_rows leaves out, so equal and not_equal
// accept complex operands while the ordering comparisons find no row for them.
template <Cmp C>
std::vector<OpFnDescriptor<2>> equality_rows() {
    return same_kind_rows<2, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t, f16, f32, f64,
                          Complex<f32>, Complex<f64>, Bool>(CastKind::Safe, BUILD_CMP<C>);
}

// Each getter holds a function-local static table, built on the first call and shared by every
// later call; compare receives the getter and calls it only after broadcasting succeeds.
const OpDescriptor<2>& equal_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("equal", equality_rows<Cmp::Equal>());
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& not_equal_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("not_equal", equality_rows<Cmp::NotEqual>());
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& less_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("less", ordered_rows(BUILD_CMP<Cmp::Less>));
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& less_equal_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("less_equal", ordered_rows(BUILD_CMP<Cmp::LessEqual>));
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& greater_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("greater", ordered_rows(BUILD_CMP<Cmp::Greater>));
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& greater_equal_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("greater_equal", ordered_rows(BUILD_CMP<Cmp::GreaterEqual>));
    return DISPATCH_TABLE;
}

// Where an integer value lies against the range of an integer kind: -1 below, +1 above, 0
// inside (and for every kind that is not an integer).
template <class T, class V>
int side_of(V v) {
    // std::cmp_less and std::cmp_greater compare across signedness without converting. For
    // example, v = -1 against uint8_t gives -1 rather than a wrapped huge value, and v = 300
    // against int8_t gives +1 because 300 > 127.
    if (std::cmp_less(v, std::numeric_limits<T>::min())) return -1;
    if (std::cmp_greater(v, std::numeric_limits<T>::max())) return 1;
    return 0;
}
template <class V>
int side_of_range(V v, ScalarKind kind) {
    // Floats, bool and complex fall to the default, so a Python int is never answered by value
    // when the row is not an integer kind; that conversion is left to dispatch.
    switch (kind) {
        case ScalarKind::I8: return side_of<int8_t>(v);
        case ScalarKind::I16: return side_of<int16_t>(v);
        case ScalarKind::I32: return side_of<int32_t>(v);
        case ScalarKind::I64: return side_of<int64_t>(v);
        case ScalarKind::U8: return side_of<uint8_t>(v);
        case ScalarKind::U16: return side_of<uint16_t>(v);
        case ScalarKind::U32: return side_of<uint32_t>(v);
        case ScalarKind::U64: return side_of<uint64_t>(v);
        default: return 0;
    }
}

// The answer of the comparison for every element when a Python int lies outside the integer
// row it is converted to: the conversion would wrap it, so it is compared by its value instead.
// Null when no operand is such an int (or no row takes the operands: dispatch reports that).
std::optional<bool> answer_by_value(Cmp c, const OpDescriptor<2>& table, const std::array<Operand, 2>& ops) {
    // Uses the same row lookup that dispatch will use, so the range check is made against the kind
    // the operands would actually be converted to.
    const OpFnDescriptor<2>* row = table.find_row({ops[0].rank_precision(), ops[1].rank_precision()});
    if (!row) return std::nullopt;
    // The rows come from same_kind_rows, so input 0's kind is also input 1's kind.
    const ScalarKind kind = row->inputs[0].kind;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* s = std::get_if<ScalarOperand>(&ops[i].value());
        // Only weak scalars, meaning plain Python numbers, are checked: a NumPy scalar or an array
        // carries its own precision and picks a row that holds it.
        if (!s || s->precision != operand::PRECISION_WEAK) continue;
        int side = 0;
        if (s->scalar.tag() == Tag::Int) side = side_of_range(s->scalar.as_int(), kind);
        else if (s->scalar.tag() == Tag::UInt) side = side_of_range(s->scalar.as_uint(), kind);
        if (side == 0) continue;
        // a < b everywhere when the int is b and above every element, or is a and below.
        const bool a_less = (i == 1) == (side > 0);
        switch (c) {
            case Cmp::Equal: return false;
            case Cmp::NotEqual: return true;
            // The int is strictly outside the range, so it never equals an element, and <= gives
            // the same answer as < (and >= the same as >).
            case Cmp::Less:
            case Cmp::LessEqual: return a_less;
            case Cmp::Greater:
            case Cmp::GreaterEqual: return !a_less;
        }
    }
    // Reached when no operand is an out-of-range weak int; the tables are then free to convert
    // both operands.
    return std::nullopt;
}

// Parses, broadcasts, then either answers by value or dispatches. A broadcast failure is raised
// before the table is built or consulted.
PyResult<ArrayStorageAny> compare(Cmp c, TableGetter<2> table, PyObject* a, PyObject* b) {
    Operand op_a = VEK_PY_TRY(operand_arg(a));
    Operand op_b = VEK_PY_TRY(operand_arg(b));
    std::array<Operand, 2> ops = VEK_PY_TRY(broadcast_operands(std::array<Operand, 2>{std::move(op_a), std::move(op_b)}));
    const OpDescriptor<2>& t = table();
    if (const std::optional<bool> answer = answer_by_value(c, t, ops)) {
        // After broadcasting, both operands share one shape, so ops[0]'s shape is the result
        // shape. The constant takes default params and weak precision, like a Python bool.
        ScalarOperand constant{ArrayParams{}, operand::Scalar::from_bool(*answer), dim_dyn(operand_shape(ops[0])),
                               operand::PRECISION_WEAK};
        return Operand::from_scalar(std::move(constant)).into_array();
    }
    // The normal path: the row's cast and builder make the lazy comparison node.
    return t.dispatch(std::move(ops));
}

// ---- maximum and minimum ----

constexpr auto BUILD_MAXIMUM = []<class T>(IntoType<T> a, IntoType<T> b) { return make_maximum(std::move(a), std::move(b)); };
// Maximum and minimum use ordered_rows, so they have no complex rows; unlike compare, they skip
// the by-value check.
constexpr auto BUILD_MINIMUM = []<class T>(IntoType<T> a, IntoType<T> b) { return make_minimum(std::move(a), std::move(b)); };

const OpDescriptor<2>& maximum_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("maximum", ordered_rows(BUILD_MAXIMUM));
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& minimum_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("minimum", ordered_rows(BUILD_MINIMUM));
    return DISPATCH_TABLE;
}

// apply2 dispatches directly, so an out-of-range Python int is converted by the row as in
// arithmetic (the docstring's wrap rule) rather than compared by value.
PyResult<ArrayStorageAny> maximum(PyObject* a, PyObject* b) { return apply2(maximum_table, a, b); }
PyResult<ArrayStorageAny> minimum(PyObject* a, PyObject* b) { return apply2(minimum_table, a, b); }

// ---- isclose ----

struct ApproxEqualArgs {
    // Both tolerances are kept as tagged scalars; their conversion waits until BUILD_APPROX knows
    // the row's element type.
    operand::Scalar rtol;
    operand::Scalar atol;
};

// Marked cold and shared by the two rejection points in BUILD_APPROX, so rtol and atol failures
// raise one and the same message.
VEK_COLD Raised complex_tolerance_error() {
    return raise(PyExc_TypeError, "a complex can't be cast to a real type for rtol or atol");
}

// A real value as F (f16, f32 or f64), rounded to nearest; f16 by way of f32.
template <class F>
F real_to(const operand::Scalar& s) {
    // The callers in BUILD_APPROX reject a complex tag before calling, so the default branch here
    // only ever reads a Float through as_float.
    switch (s.tag()) {
        case Tag::Bool: return cast_element<F>(Bool::from_bool(s.as_bool()));
        case Tag::UInt: return cast_element<F>(s.as_uint());
        case Tag::Int: return cast_element<F>(s.as_int());
        default: return cast_element<F>(s.as_float());
    }
}

// The tolerances go into the kernel unchecked: negative, infinite and NaN ones have a meaning.
constexpr auto BUILD_APPROX = []<class T>(IntoType<T> a, IntoType<T> b, ApproxEqualArgs args) -> PyResult<ArrayStorageAny> {
    // rtol is rejected as complex for every row, real or complex, before the kernel is set up.
    if (args.rtol.tag() == Tag::Complex) return complex_tolerance_error();
    ApproxEqKernel<T> k;
    // For complex rows the kernel holds the tolerances in component type R: rtol is a real scale,
    // and atol is a complex pair.
    if constexpr (cmp_elem::is_complex<T>) {
        using R = typename T::value_type;
        k.rtol = real_to<R>(args.rtol);
        // A complex atol sets the real and imaginary tolerances separately. A real atol t becomes
        // (t, t), so atol = 0.1 allows 0.1 on each part.
        if (args.atol.tag() == Tag::Complex) {
            k.atol = T(cast_element<R>(args.atol.real()), cast_element<R>(args.atol.imag()));
        } else {
            const R t = real_to<R>(args.atol);
            k.atol = T(t, t);
        }
    } else {
        // A real row has no second component to take a complex atol, so it raises instead of
        // dropping the imaginary part.
        if (args.atol.tag() == Tag::Complex) return complex_tolerance_error();
        k.rtol = real_to<T>(args.rtol);
        k.atol = real_to<T>(args.atol);
    }
    // The kernel values are fixed at build time; any error from the node maker goes through wrap
    // like the comparisons.
    return wrap(make_approx_eq(std::move(a), std::move(b), std::move(k)));
};

// This table has only float and complex rows, so bool and integer operands must reach a float row
// through a Safe cast; the docstring lists which widths land in f16, f32 and f64.
const OpDescriptor<2, ApproxEqualArgs>& isclose_table() {
    using R = OpFnDescriptor<2, ApproxEqualArgs>;
    constexpr CastKind S = CastKind::Safe;
    static const OpDescriptor<2, ApproxEqualArgs> DISPATCH_TABLE(
        "isclose", {R::new2_args<f16, f16>(S, BUILD_APPROX), R::new2_args<f32, f32>(S, BUILD_APPROX),
                    R::new2_args<f64, f64>(S, BUILD_APPROX), R::new2_args<Complex<f32>, Complex<f32>>(S, BUILD_APPROX),
                    R::new2_args<Complex<f64>, Complex<f64>>(S, BUILD_APPROX)});
    return DISPATCH_TABLE;
}

// Adapter for parse_args' with(), so each tolerance is converted to a Scalar, or rejected with
// TypeError, while the arguments are parsed.
PyResult<operand::Scalar> scalar_arg(PyObject* obj) { return operand::Scalar::from_any(obj); }

// ---- clamp ----

struct ClampArgs {
    // An empty optional means no limit on that side; clamp fills at least one of the two before
    // dispatch.
    std::optional<operand::Scalar> min;
    std::optional<operand::Scalar> max;
};

// Raised from limit_to, which runs inside the row builder, so a complex limit is reported only
// after the array has found a clamp row.
VEK_COLD Raised complex_limit_error() {
    return raise(PyExc_TypeError, "clamp does not support complex limits; pass a real-valued min and max");
}

// An integer limit on an integer or bool array, saturated to the array type's range: a limit
// beyond the range never moves an element (keeping the low bits would make it an arbitrary one).
template <class T, class V>
T saturated(V v) {
    // For bool, any positive limit becomes true and zero or a negative one becomes false; for
    // example, min = -1 gives false, and min = 5 gives true.
    if constexpr (std::is_same_v<T, Bool>) {
        return Bool::from_bool(v > 0);
    } else {
        // Worked example: a u8 array with max = 300 saturates the limit to 255, and with min = -1
        // it saturates to 0, so neither limit moves any element.
        if (std::cmp_less(v, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (std::cmp_greater(v, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(v);
    }
}

// Selects saturation over cast_element in limit_to: saturation applies only when the target is an
// integer or Bool and the limit is an Int or UInt.
template <class T>
inline constexpr bool INTEGER_OR_BOOL = std::is_integral_v<T> || std::is_same_v<T, Bool>;

// A limit as a value of T.  Floats follow the cast rules (truncated and saturated into
// integers, NaN giving 0; nearest into floats, f16 by way of f32; "not zero" into bool).
template <OrderedElement T>
PyResult<T> limit_to(const operand::Scalar& s) {
    // Each of the five tags returns or raises here, so control falls past the switch only for a
    // tag value outside the enum.
    switch (s.tag()) {
        case Tag::Complex: return complex_limit_error();
        case Tag::Bool: return cast_element<T>(Bool::from_bool(s.as_bool()));
        case Tag::Float: return cast_element<T>(s.as_float());
        case Tag::Int:
            // Integer limits on float rows go through cast_element, so a large int64 limit is
            // rounded to the float type rather than saturated.
            if constexpr (INTEGER_OR_BOOL<T>) return saturated<T>(s.as_int());
            else return cast_element<T>(s.as_int());
        case Tag::UInt:
            if constexpr (INTEGER_OR_BOOL<T>) return saturated<T>(s.as_uint());
            else return cast_element<T>(s.as_uint());
    }
    // Guards the fall-through that the compiler cannot rule out for an enum class switch.
    panic("unknown scalar tag");
}

// Converts the limits to T before comparing them, so the order check and the kernel see the same
// values that clamp will use.
constexpr auto BUILD_CLAMP = []<class T>(IntoType<T> input, ClampArgs args) -> PyResult<ArrayStorageAny> {
    std::optional<T> lo;
    std::optional<T> hi;
    // A conversion error, currently only a complex limit, returns before any node is built.
    if (args.min) lo = VEK_PY_TRY(limit_to<T>(*args.min));
    if (args.max) hi = VEK_PY_TRY(limit_to<T>(*args.max));
    // The check uses the converted limits. For example, on an int32 array min = 5.7 and max = 5.2
    // both truncate to 5 and pass, and on u8 min = 300, max = 400 both saturate to 255 and pass.
    if (lo && hi) {
        // NaN limits fail here too: every comparison with a NaN is false.
        if (!cmp_elem::le(*lo, *hi)) return raise(PyExc_ValueError, "min must be less than or equal to max");
        return wrap(make_clamp_min_max(std::move(input), *lo, *hi));
    }
    if (lo) return wrap(make_clamp_min(std::move(input), *lo));
    // Reached only with hi set: clamp returns early when neither limit is given, and the branch
    // above handles a lone min.
    return wrap(make_clamp_max(std::move(input), *hi));
};

// Every row is Exact and one exists per real kind and bool, so an array is clamped in its own
// element type; complex and structured arrays find no row.
const OpDescriptor<1, ClampArgs>& clamp_table() {
    using R = OpFnDescriptor<1, ClampArgs>;
    constexpr CastKind E = CastKind::Exact;
    static const OpDescriptor<1, ClampArgs> DISPATCH_TABLE(
        "clamp", {R::new1_args<Bool>(E, BUILD_CLAMP), R::new1_args<uint8_t>(E, BUILD_CLAMP),
                  R::new1_args<int8_t>(E, BUILD_CLAMP), R::new1_args<uint16_t>(E, BUILD_CLAMP),
                  R::new1_args<int16_t>(E, BUILD_CLAMP), R::new1_args<uint32_t>(E, BUILD_CLAMP),
                  R::new1_args<int32_t>(E, BUILD_CLAMP), R::new1_args<uint64_t>(E, BUILD_CLAMP),
                  R::new1_args<int64_t>(E, BUILD_CLAMP), R::new1_args<f16>(E, BUILD_CLAMP),
                  R::new1_args<f32>(E, BUILD_CLAMP), R::new1_args<f64>(E, BUILD_CLAMP)});
    return DISPATCH_TABLE;
}

// ---- where ----

PyResult<PyRef> where(PyObject* condition, PyObject* x, PyObject* y) {
    // Condition, x and y are converted in argument order, so an error in condition is raised
    // before x or y is looked at.
    Operand c = VEK_PY_TRY(operand_arg(condition));
    Operand xo = VEK_PY_TRY(operand_arg(x));
    Operand yo = VEK_PY_TRY(operand_arg(y));
    // The result's dtype object is x's own, taken from x as given: broadcasting wraps an array
    // in views, and a dtype rebuilt from the element type loses what NumPy keeps beside it
    // (struct field titles, for one).
    PyRef x_object;  // a vek.Array: its dtype object is asked for once the condition has passed
    PyRef x_descr;   // a NumPy array in native byte order: its own descriptor
    // A referenced vek.Array is kept whole, because its dtype object can only be asked for from
    // the array object itself.
    if (const auto* p = std::get_if<PyArrayOperand>(&xo.value())) {
        x_object = p->array;
    } else if (std::holds_alternative<ArrayStorageAny>(xo.value()) && PyArray_Check(x)) {
        PyArray_Descr* descr = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(x));
        if (VEK_PY_TRY(dtype::descr_is_native(descr))) x_descr = PyRef::borrow(reinterpret_cast<PyObject*>(descr));
    }

    std::vector<Operand> list;
    list.reserve(3);
    list.push_back(std::move(c));
    list.push_back(std::move(xo));
    list.push_back(std::move(yo));
    // All three are broadcast together; a shape mismatch raises the broadcast error before any
    // dtype check.
    std::vector<Operand> ops = VEK_PY_TRY(broadcast_operands_dyn(std::move(list)));

    // Checks the condition's element type first; a non-bool condition fails here, before x's dtype
    // object is fetched or y is converted.
    Result<IntoType<Bool>> cond = IntoType<Bool>::make(VEK_PY_TRY(std::move(ops[0]).into_array()));
    if (!cond) return raise_error(cond.error());
    ArrayStorageAny xs = VEK_PY_TRY(std::move(ops[1]).into_array());
    // Picks the dtype object by priority: a vek.Array's own, then the native NumPy descriptor, and
    // last one rebuilt from the storage's element type, for Python scalars and sequences.
    PyRef x_dtype = std::move(x_descr);
    if (x_object) x_dtype = VEK_PY_TRY(array_numpy_dtype(x_object.get()));
    else if (!x_dtype) x_dtype = VEK_PY_TRY(dtype::dtype_to_numpy(xs.meta().dtype));
    ArrayStorageAny ys = VEK_PY_TRY(std::move(ops[2]).into_array());
    // Where::make checks that x and y share a dtype; nothing is promoted, so int64 x with float64
    // y raises.
    Result<Where> node = Where::make(std::move(*cond), std::move(xs), std::move(ys));
    if (!node) return raise_error(node.error());
    // The result array is given x's dtype object rather than one derived from the node.
    return new_array(ArrayStorageAny::make(std::move(*node)), std::move(x_dtype));
}

// ---- module functions and methods ----

constexpr Param AB_PARAMS[] = {{"a", "typing.Any"}, {"b", "typing.Any"}};
// Every binary comparison and maximum/minimum shares the positional pair (a, b); only the exposed
// name differs.
constexpr Signature EQUAL_SIG{"equal", AB_PARAMS};
constexpr Signature NOT_EQUAL_SIG{"not_equal", AB_PARAMS};
constexpr Signature LESS_SIG{"less", AB_PARAMS};
constexpr Signature LESS_EQUAL_SIG{"less_equal", AB_PARAMS};
constexpr Signature GREATER_SIG{"greater", AB_PARAMS};
constexpr Signature GREATER_EQUAL_SIG{"greater_equal", AB_PARAMS};
constexpr Signature MAXIMUM_SIG{"maximum", AB_PARAMS};
constexpr Signature MINIMUM_SIG{"minimum", AB_PARAMS};

constexpr Param ISCLOSE_PARAMS[] = {
    {"a", "typing.Any"}, {"b", "typing.Any"}, {"rtol", "typing.Any"}, {"atol", "typing.Any"}};
constexpr Signature ISCLOSE_SIG{"isclose", ISCLOSE_PARAMS};

// min and max default to None, which clamp treats the same as not passing them.
constexpr Param CLAMP_PARAMS[] = {
    {"array", "typing.Any"},
    {"min", "typing.Any | None", ParamKind::PositionalOrKeyword, "None"},
    {"max", "typing.Any | None", ParamKind::PositionalOrKeyword, "None"},
};
constexpr Signature CLAMP_SIG{"clamp", CLAMP_PARAMS};
constexpr Param CLAMP_METHOD_PARAMS[] = {
    {"min", "typing.Any | None", ParamKind::PositionalOrKeyword, "None"},
    {"max", "typing.Any | None", ParamKind::PositionalOrKeyword, "None"},
};
// The method form drops the array parameter; self takes its place, and "Array" marks the owning
// type.
constexpr Signature CLAMP_METHOD_SIG{"clamp", CLAMP_METHOD_PARAMS, "Array"};

constexpr Param WHERE_PARAMS[] = {{"condition", "typing.Any"}, {"x", "typing.Any"}, {"y", "typing.Any"}};
constexpr Signature WHERE_SIG{"where", WHERE_PARAMS};

// Transfers the new reference to the caller; a failed result yields null, following the CPython
// error convention.
PyObject* into_object(PyResult<PyRef>&& r) { return r ? r->release() : nullptr; }

PyObject* isclose_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* a = nullptr;
        PyObject* b = nullptr;
        std::optional<operand::Scalar> rtol;
        std::optional<operand::Scalar> atol;
        // ISCLOSE_PARAMS gives rtol and atol no default, and the dereferences below rely on
        // parse_args having set both once it returns true.
        if (!parse_args(ISCLOSE_SIG, args, nargs, kwnames, a, b, with(rtol, scalar_arg), with(atol, scalar_arg)))
            return nullptr;
        // The tolerances travel with the operands into the table, where BUILD_APPROX converts them
        // for the chosen row.
        return into_new_array(apply2(isclose_table, a, b, ApproxEqualArgs{*rtol, *atol}));
    });
}

PyObject* clamp_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* array = nullptr;
        PyObject* min = nullptr;
        PyObject* max = nullptr;
        if (!parse_args(CLAMP_SIG, args, nargs, kwnames, array, min, max)) return nullptr;
        // None handling and the early return without limits live in clamp, so the function and the
        // method behave the same.
        return into_object(clamp(array, min, max));
    });
}

PyObject* clamp_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* min = nullptr;
        PyObject* max = nullptr;
        if (!parse_args(CLAMP_METHOD_SIG, args, nargs, kwnames, min, max)) return nullptr;
        // self is passed as the array operand, so it goes through operand_arg like any other
        // argument.
        return into_object(clamp(self, min, max));
    });
}

PyObject* where_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* condition = nullptr;
        PyObject* x = nullptr;
        PyObject* y = nullptr;
        if (!parse_args(WHERE_SIG, args, nargs, kwnames, condition, x, y)) return nullptr;
        // where returns a vek.Array object directly (it needs x's dtype), unlike the comparisons,
        // which return storage.
        return into_object(where(condition, x, y));
    });
}

}  // namespace

// Each public comparison pairs its Cmp code with its own table, so answer_by_value applies the
// rule that matches the table's operation.
PyResult<ArrayStorageAny> equal(PyObject* a, PyObject* b) { return compare(Cmp::Equal, equal_table, a, b); }
PyResult<ArrayStorageAny> not_equal(PyObject* a, PyObject* b) { return compare(Cmp::NotEqual, not_equal_table, a, b); }
PyResult<ArrayStorageAny> less(PyObject* a, PyObject* b) { return compare(Cmp::Less, less_table, a, b); }
PyResult<ArrayStorageAny> less_equal(PyObject* a, PyObject* b) {
    return compare(Cmp::LessEqual, less_equal_table, a, b);
}
PyResult<ArrayStorageAny> greater(PyObject* a, PyObject* b) { return compare(Cmp::Greater, greater_table, a, b); }
PyResult<ArrayStorageAny> greater_equal(PyObject* a, PyObject* b) {
    return compare(Cmp::GreaterEqual, greater_equal_table, a, b);
}

PyResult<PyRef> clamp(PyObject* array, PyObject* min, PyObject* max) {
    // None and omission are treated alike, so clamp(a, None, 5) clamps only from above.
    if (min == Py_None) min = nullptr;
    if (max == Py_None) max = nullptr;
    Operand op = VEK_PY_TRY(operand_arg(array));
    // Nothing to limit: the operand as it is, whatever its dtype (complex included).
    if (!min && !max) return std::move(op).into_py_array();
    ClampArgs args;
    // Limits are converted before dispatch, so a non-scalar limit raises TypeError even when the
    // array has no clamp row.
    if (min) args.min = VEK_PY_TRY(operand::Scalar::from_any(min));
    if (max) args.max = VEK_PY_TRY(operand::Scalar::from_any(max));
    // The single operand is cast Exact, and the limits reach BUILD_CLAMP as the row's extra
    // argument.
    ArrayStorageAny r = VEK_PY_TRY(clamp_table().dispatch_args({std::move(op)}, std::move(args)));
    return new_array(std::move(r));
}

// The rich-compare slot of vek.Array: it covers all six operators, with self as a and other as b.
PyObject* array_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    Impl2 impl = nullptr;
    switch (op) {
        case Py_LT: impl = less; break;
        case Py_LE: impl = less_equal; break;
        case Py_EQ: impl = equal; break;
        case Py_NE: impl = not_equal; break;
        case Py_GT: impl = greater; break;
        case Py_GE: impl = greater_equal; break;
        // Any other op code returns NotImplemented, leaving Python to try its fallback.
        default: Py_RETURN_NOTIMPLEMENTED;
    }
    // guard wraps the call so that the slot, which is noexcept, returns a result or null to
    // Python.
    return guard([&]() -> PyObject* { return into_new_array(impl(self, other)); });
}

// Each Function binds a Signature, a C entry point and the docstring shown by Python; the
// comparisons and maximum/minimum use the fastcall2 wrapper.
const Function EQUAL_FUNCTION(
    EQUAL_SIG, fastcall2<EQUAL_SIG, equal>,
    "Element-wise a == b: a new lazy bool vek.Array of the broadcast shape.\n"
    "\n"
    "a, b: vek.Array, NumPy arrays or scalars, Python scalars or nested sequences. Both are\n"
    "compared in the narrowest dtype that holds each of them (u8 with i8 in i16, u64 with i64\n"
    "in f64, bool with bool in u8); a Python number takes the array's width. A Python int\n"
    "beyond that width compares by its value: vek.equal(i8_array, 300) is all False.\n"
    "NaN equals nothing; +0.0 equals -0.0; complex values are equal when both parts are.\n"
    "\n"
    "Errors: RuntimeError \"Op equal does not support operands with dtypes [...]\" for\n"
    "structured dtypes; RuntimeError \"operands could not be broadcast together\".\n"
    "\n"
    "    (vek.asarray(np.array([1, 2, 3], np.uint8)) == 2).numpy()   # [False, True, False]");
const Function NOT_EQUAL_FUNCTION(
    NOT_EQUAL_SIG, fastcall2<NOT_EQUAL_SIG, not_equal>,
    "Element-wise a != b: a new lazy bool vek.Array of the broadcast shape.\n"
    "\n"
    "The negation of vek.equal for every pair: a NaN on either side gives True. Dtypes and\n"
    "errors as for vek.equal.");
const Function LESS_FUNCTION(
    LESS_SIG, fastcall2<LESS_SIG, less>,
    "Element-wise a < b: a new lazy bool vek.Array of the broadcast shape.\n"
    "\n"
    "Operands are compared in the narrowest dtype that holds both, as for vek.equal; a Python\n"
    "int beyond the array's range compares by its value (vek.less(u8_array, 1000) is all\n"
    "True). Comparisons with NaN are False. Complex operands have no order: RuntimeError\n"
    "\"Op less does not support operands with dtypes [...]\".");
const Function LESS_EQUAL_FUNCTION(LESS_EQUAL_SIG, fastcall2<LESS_EQUAL_SIG, less_equal>,
                                   "Element-wise a <= b: a new lazy bool vek.Array of the broadcast shape.\n"
                                   "\n"
                                   "Dtypes, NaN rule and errors as for vek.less.");
const Function GREATER_FUNCTION(GREATER_SIG, fastcall2<GREATER_SIG, greater>,
                                "Element-wise a > b: a new lazy bool vek.Array of the broadcast shape.\n"
                                "\n"
                                "Evaluated as b < a; dtypes, NaN rule and errors as for vek.less.");
const Function GREATER_EQUAL_FUNCTION(GREATER_EQUAL_SIG, fastcall2<GREATER_EQUAL_SIG, greater_equal>,
                                      "Element-wise a >= b: a new lazy bool vek.Array of the broadcast shape.\n"
                                      "\n"
                                      "Evaluated as b <= a; dtypes, NaN rule and errors as for vek.less.");
const Function MAXIMUM_FUNCTION(
    MAXIMUM_SIG, fastcall2<MAXIMUM_SIG, maximum>,
    "Element-wise maximum of a and b: a new lazy vek.Array of the broadcast shape.\n"
    "\n"
    "The result dtype is the narrowest that holds both operands, as for vek.add (two bool\n"
    "operands give u8, u8 with i8 gives i16); a Python int wraps to it like in arithmetic.\n"
    "A NaN on either side gives NaN (the canonical quiet NaN). Complex operands are a\n"
    "RuntimeError \"Op maximum does not support operands with dtypes [...]\".\n"
    "\n"
    "    vek.maximum(np.array([np.nan, 1.0]), 2.0).numpy()   # [nan, 2.0]");
const Function MINIMUM_FUNCTION(MINIMUM_SIG, fastcall2<MINIMUM_SIG, minimum>,
                                "Element-wise minimum of a and b: a new lazy vek.Array of the broadcast shape.\n"
                                "\n"
                                "Dtypes, NaN rule and errors as for vek.maximum.");
const Function ISCLOSE_FUNCTION(
    ISCLOSE_SIG, isclose_py,
    "Element-wise approximate equality: a new lazy bool vek.Array of the broadcast shape.\n"
    "\n"
    "True where a == b, or where neither is infinite and\n"
    "|a - b| <= max(atol, rtol * max(|a|, |b|)); the rule is symmetric in a and b (unlike\n"
    "numpy.isclose, which scales rtol by |b| and adds atol). A NaN on either side is False.\n"
    "Complex operands test the real and the imaginary parts each, both must hold.\n"
    "\n"
    "a, b: operands as for vek.add; integers and bools are compared as floats (bool, u8 and\n"
    "i8 as f16; u16 and i16 as f32; wider ones as f64).\n"
    "rtol, atol: Python or NumPy scalars, converted to the comparison's float type. A complex\n"
    "atol gives the real and the imaginary parts their own tolerance.\n"
    "\n"
    "Errors: TypeError \"expected a scalar value\" for a non-scalar tolerance; TypeError \"a\n"
    "complex can't be cast to a real type for rtol or atol\" for a complex rtol, or a complex\n"
    "atol with real operands.\n"
    "\n"
    "    vek.isclose([1.0, 2.0], [1.0, 2.01], 0.0, 0.02).numpy()   # [True, True]");
// The documented saturation and truncation rules are those of limit_to and saturated, and the
// early return without limits is that of clamp.
const Function CLAMP_FUNCTION(
    CLAMP_SIG, clamp_py,
    "`array` with every element limited to [min, max]: a new lazy vek.Array of its dtype.\n"
    "\n"
    "array: a vek.Array, a NumPy array or scalar, a Python scalar or a nested sequence; its dtype\n"
    "is kept (bool, integers, floats). Without limits `array` is returned as it is (a vek.Array\n"
    "itself, anything else wrapped without copying).\n"
    "min, max: None, or a Python or NumPy real scalar, converted to the array's dtype: an\n"
    "integer beyond its range saturates (clamp(u8_array, min=-1) changes nothing), a float\n"
    "truncates toward zero into an integer dtype. NaN elements pass unchanged.\n"
    "\n"
    "Errors: ValueError \"min must be less than or equal to max\" (after the conversion, a NaN\n"
    "limit included); TypeError \"clamp does not support complex limits; pass a real-valued min\n"
    "and max\"; TypeError \"expected a scalar value\"; RuntimeError \"Op clamp does not support\n"
    "operands with dtypes [...]\" for complex and structured arrays.\n"
    "\n"
    "    vek.clamp(np.array([-3, 0, 5, 10], np.int32), 0, 7).numpy()   # [0, 0, 5, 7]");
// Exposed as vek.Array.clamp through clamp_method.
const Function CLAMP_METHOD(CLAMP_METHOD_SIG, clamp_method, "The same as vek.clamp(self, min, max).");
// The documented error texts come from the Bool conversion of the condition, Where::make and
// broadcasting, raised in that order.
const Function WHERE_FUNCTION(
    WHERE_SIG, where_py,
    "Element-wise selection: x where condition is True, y elsewhere; a new lazy vek.Array.\n"
    "\n"
    "condition, x, y: vek.Array, NumPy arrays or scalars, Python scalars or nested sequences,\n"
    "broadcast together. condition must be bool (vek.cast(c, bool) first otherwise); x and y\n"
    "must have one and the same dtype, any dtype including structured ones, which the result\n"
    "keeps: nothing is promoted. A Python scalar counts as its 64-bit dtype (int64, float64).\n"
    "The result's `dtype` is x's dtype object.\n"
    "\n"
    "Errors: RuntimeError \"expected dtype bool but got {}\" for another condition dtype;\n"
    "RuntimeError \"x and y arrays must have the same dtype, got {} and {}\";\n"
    "RuntimeError \"operands could not be broadcast together\".\n"
    "\n"
    "    a = vek.asarray(np.array([-1.0, 2.0, -3.0]))\n"
    "    vek.where(a > 0, a, 0.0).numpy()   # [0.0, 2.0, 0.0]");

}  // namespace vek::py
