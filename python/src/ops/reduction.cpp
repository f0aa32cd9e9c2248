// The reduction frame.  A reduction differs from the element-wise operations of frame.hpp in
// four points: its argument is always made an array first (a Python scalar takes the 64-bit
// kind of its rank), its dims are resolved against that array's ndim before dispatch, the
// resolved dims travel to the row as its argument record, and keepdim puts length-1 dims back
// with an insert-dim view over the node.  Every row is Exact (all and any: Any to bool), so the
// array's own kind picks its row and nothing is cast.
//
// A reduction over a list of dims is its table (the kinds in row order and the kernel), its
// signatures over the shared parameter lists, and a one-line implementation:
//
//     const OpDescriptor<1, ReduceDims>& sum_table() {
//         static const OpDescriptor<1, ReduceDims> DISPATCH_TABLE(
//             "sum", exact_rows<ReduceDims>(SUM_KINDS{}, BUILD_OVER_DIMS<SumKernel>));
//         return DISPATCH_TABLE;
//     }
//     constexpr Signature SUM_SIG{"sum", REDUCE_PARAMS};
//     constexpr Signature SUM_METHOD_SIG{"sum", REDUCE_METHOD_PARAMS, "Array"};
//
//     PyResult<ArrayStorageAny> sum(PyObject* array, const ReduceDimArg& dim, bool keepdim) {
//         return reduce_over_dims(sum_table, array, dim, keepdim, ReduceDims{});
//     }
//     const Function SUM_FUNCTION(SUM_SIG, reduce_fastcall<SUM_SIG, sum>, "doc ...");
//     const Function SUM_METHOD(SUM_METHOD_SIG, reduce_method<SUM_METHOD_SIG, sum>, "...");
//
// var and std carry ddof beside the dims (VarianceArgs); argmax and argmin take one dim
// (reduce_along_dim) and put back one length-1 dim.
//
// Order of checks: dim, keepdim (and ddof) while the arguments are parsed; then the array's
// conversion, more than 8 dims, a dim out of bounds (ValueError); dispatch; and last the node's
// own refusals (a dim named twice, an empty reduced dim) as RuntimeError.  Nothing is read.
#include "reduction.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "element_type.hpp"
#include "ops/common/frame.hpp"
#include "ops/reduction/reduction.hpp"
#include "ops/shape/insert_dim.hpp"

namespace vek::py {

namespace {

// ---- argument records ----

// The dims to reduce, resolved to 0..ndim-1 in the caller's order; repeats are left for the
// node to refuse.
struct ReduceDims {
    // Left empty by the public entry points and filled by reduce_over_dims once the array's ndim
    // is known, so the row's build lambda receives dims already in 0..ndim-1.
    DimIndexList dims;
};
// The argument record for var and std: the same resolved dims as ReduceDims, plus ddof, both
// handed to BUILD_VARIANCE and from there to the node.
struct VarianceArgs {
    DimIndexList dims;
    // The value placed here is the one the caller parsed; the entry points construct
    // VarianceArgs{{}, ddof}, so this default only matters for a record built without it.
    double ddof = 0.0;
};
// The argument record for argmax and argmin, which search along exactly one dim instead of a list.
struct ArgExtremumArgs {
    // Already normalized by normalize_dim_optional against the array's ndim before dispatch, so it
    // is a non-negative index into the input's shape.
    std::size_t dim = 0;
};

using U64Dims = ArrayVec<uint64_t, NDIM_MAX>;

// ReductionOp::make takes its dims as a span of uint64_t, while the resolved list holds
// std::size_t; this copies them in order into a fixed-capacity vector of the same bound NDIM_MAX.
U64Dims as_u64(const DimIndexList& dims) {
    U64Dims out;
    for (std::size_t d : dims) out.push(static_cast<uint64_t>(d));
    return out;
}

// ---- rows ----

template <class... Ts>
struct Kinds {};

// The kinds of each table in its row order.
using SUM_KINDS = Kinds<Bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t, f16, f32, f64,
                        Complex<f32>, Complex<f64>>;
using PRODUCT_KINDS = Kinds<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t, f16, f32, f64,
                            Complex<f32>, Complex<f64>>;
using ORDERED_KINDS = Kinds<Bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t, f16, f32, f64>;
using ARG_EXTREMUM_KINDS =
    Kinds<Bool, uint8_t, int8_t, uint16_t, int16_t, int32_t, uint32_t, int64_t, uint64_t, f16, f32, f64>;

// One Exact row per listed kind, in the order the Kinds pack lists them, all sharing the same
// build callable; SUM_KINDS, for example, expands to 14 rows and PRODUCT_KINDS to 13, the same
// list without Bool.
template <class Args, class Build, class... Ts>
std::vector<OpFnDescriptor<1, Args>> exact_rows(Kinds<Ts...>, Build build) {
    return {OpFnDescriptor<1, Args>::template new1_args<Ts>(CastKind::Exact, build)...};
}

// A generic lambda the row instantiates for its own element type T, with the kernel K fixed per
// table; the span it passes refers to a temporary U64Dims that lives until the end of the return
// statement.
template <class K>
constexpr auto BUILD_OVER_DIMS = []<class T>(IntoType<T> input, ReduceDims&& args) {
    return ReductionOp<T, K>::make(std::move(input), as_u64(args.dims).span());
};
// As BUILD_OVER_DIMS, with ddof forwarded to the variance or standard-deviation node as a third
// argument.
template <class K>
constexpr auto BUILD_VARIANCE = []<class T>(IntoType<T> input, VarianceArgs&& args) {
    return ReductionOp<T, K>::make(std::move(input), as_u64(args.dims).span(), args.ddof);
};
// Passes the single resolved dim as one uint64_t rather than a span, matching the one-dim make
// overload of the arg-extremum nodes.
template <class K>
constexpr auto BUILD_ARG_EXTREMUM = []<class T>(IntoType<T> input, ArgExtremumArgs&& args) {
    return ReductionOp<T, K>::make(std::move(input), static_cast<uint64_t>(args.dim));
};

// ---- tables ----

const OpDescriptor<1, ReduceDims>& sum_table() {
    // A function-local static: the table is built on the first call only, with initialization the
    // language makes thread-safe, and every later call returns the same object; the entry points
    // pass the getter itself so construction waits until a reduction is used.
    static const OpDescriptor<1, ReduceDims> DISPATCH_TABLE(
        "sum", exact_rows<ReduceDims>(SUM_KINDS{}, BUILD_OVER_DIMS<SumKernel>));
    return DISPATCH_TABLE;
}
const OpDescriptor<1, ReduceDims>& mean_table() {
    // Uses the same 14 kinds as sum; the kernel, not the table, decides the output dtype described
    // in the mean docstring.
    static const OpDescriptor<1, ReduceDims> DISPATCH_TABLE(
        "mean", exact_rows<ReduceDims>(SUM_KINDS{}, BUILD_OVER_DIMS<MeanKernel>));
    return DISPATCH_TABLE;
}
const OpDescriptor<1, ReduceDims>& product_table() {
    // PRODUCT_KINDS has no Bool row, and every row is Exact, so a bool array finds no row and
    // dispatch refuses it with the error the product docstring quotes.
    static const OpDescriptor<1, ReduceDims> DISPATCH_TABLE(
        "product", exact_rows<ReduceDims>(PRODUCT_KINDS{}, BUILD_OVER_DIMS<ProductKernel>));
    return DISPATCH_TABLE;
}
const OpDescriptor<1, ReduceDims>& max_table() {
    // ORDERED_KINDS stops at f64: the complex kinds have no row, so a complex array fails at
    // dispatch.
    static const OpDescriptor<1, ReduceDims> DISPATCH_TABLE(
        "max", exact_rows<ReduceDims>(ORDERED_KINDS{}, BUILD_OVER_DIMS<MaxKernel>));
    return DISPATCH_TABLE;
}
const OpDescriptor<1, ReduceDims>& min_table() {
    static const OpDescriptor<1, ReduceDims> DISPATCH_TABLE(
        "min", exact_rows<ReduceDims>(ORDERED_KINDS{}, BUILD_OVER_DIMS<MinKernel>));
    return DISPATCH_TABLE;
}
// Every kind reaches the one bool row: zero is false, anything else (NaN too) true.
const OpDescriptor<1, ReduceDims>& all_table() {
    // A single row with CastKind::Any, so an array of any kind is cast to bool before AllKernel
    // sees it, unlike the Exact rows of the other tables.
    static const OpDescriptor<1, ReduceDims> DISPATCH_TABLE(
        "all", {OpFnDescriptor<1, ReduceDims>::new1_args<Bool>(CastKind::Any, BUILD_OVER_DIMS<AllKernel>)});
    return DISPATCH_TABLE;
}
const OpDescriptor<1, ReduceDims>& any_table() {
    // The same single Any-to-bool row as all, differing only in the kernel.
    static const OpDescriptor<1, ReduceDims> DISPATCH_TABLE(
        "any", {OpFnDescriptor<1, ReduceDims>::new1_args<Bool>(CastKind::Any, BUILD_OVER_DIMS<AnyKernel>)});
    return DISPATCH_TABLE;
}
const OpDescriptor<1, VarianceArgs>& var_table() {
    // Variance takes the 14 sum kinds, complex included; the docstring gives the output dtypes per
    // input kind.
    static const OpDescriptor<1, VarianceArgs> DISPATCH_TABLE(
        "var", exact_rows<VarianceArgs>(SUM_KINDS{}, BUILD_VARIANCE<VarianceKernel>));
    return DISPATCH_TABLE;
}
const OpDescriptor<1, VarianceArgs>& std_table() {
    static const OpDescriptor<1, VarianceArgs> DISPATCH_TABLE(
        "std", exact_rows<VarianceArgs>(SUM_KINDS{}, BUILD_VARIANCE<StandardDeviationKernel>));
    return DISPATCH_TABLE;
}
const OpDescriptor<1, ArgExtremumArgs>& argmax_table() {
    // Twelve Exact rows with no complex kinds; ARG_EXTREMUM_KINDS lists int32 before uint32 and
    // int64 before uint64, the reverse of the other lists, and that listed order is the row order.
    static const OpDescriptor<1, ArgExtremumArgs> DISPATCH_TABLE(
        "argmax", exact_rows<ArgExtremumArgs>(ARG_EXTREMUM_KINDS{}, BUILD_ARG_EXTREMUM<ArgMaxKernel>));
    return DISPATCH_TABLE;
}
const OpDescriptor<1, ArgExtremumArgs>& argmin_table() {
    static const OpDescriptor<1, ArgExtremumArgs> DISPATCH_TABLE(
        "argmin", exact_rows<ArgExtremumArgs>(ARG_EXTREMUM_KINDS{}, BUILD_ARG_EXTREMUM<ArgMinKernel>));
    return DISPATCH_TABLE;
}

// ---- the frame ----

PyResult<ArrayStorageAny> array_arg(PyObject* obj) {
    // The operand conversion accepts every form the element-wise ops take; a failure returns its
    // error at once through VEK_PY_TRY, and into_array then turns the operand into array storage,
    // so a Python scalar becomes an array too.
    operand::Operand op = VEK_PY_TRY(array_operand_arg(obj));
    return std::move(op).into_array();
}

// Turns the parsed dim argument into a list of non-negative dims; the header's order of checks
// places the out-of-bounds ValueError here, before dispatch.
PyResult<DimIndexList> resolve_dims(const ReduceDimArg& dim, std::size_t ndim) {
    // No dim means every dim in order: ndim 3 gives [0, 1, 2], and an array with no dims gives an
    // empty list.
    if (!dim) {
        DimIndexList every;
        for (std::size_t d = 0; d < ndim; ++d) every.push(d);
        return every;
    }
    // A single index or a tuple both become a DimArray; an empty tuple yields an empty list, which
    // reduces nothing.
    const DimArray<int32_t> given = VEK_PY_TRY(into_dim_array(*dim));
    // Negative dims count from the end, so with ndim 3 a dim of -1 becomes 2; repeats pass through
    // unchanged and are refused later by the node.
    return normalize_dim_list(given.span(), ndim);
}

// Bridges the core Result of InsertDim::make to a PyResult: a failed view raises its error as a
// Python exception, a good one is wrapped as array storage.
PyResult<ArrayStorageAny> into_handle(Result<InsertDim>&& view) {
    if (!view) [[unlikely]]
        return raise_error(view.error());
    return ArrayStorageAny::make(std::move(*view));
}

// Length-1 dims back where the (distinct) dims were: with the dims sorted, the i-th goes into
// the gap before kept dim dims[i] - i.
PyResult<ArrayStorageAny> keep_reduced_dims(ArrayStorageAny reduced, const DimIndexList& dims) {
    // Sorted on a copy so the caller's list, in the caller's order, stays as it was.
    DimIndexList sorted = dims;
    std::sort(sorted.begin(), sorted.end());
    DimIndexList gaps;
    // Worked example: reducing dims {2, 0} of a 4-dim array leaves kept dims 1 and 3; sorted [0,
    // 2] gives gaps [0, 1], so a length-1 dim goes before kept dim 0 and before kept dim 1, giving
    // shape [1, n1, 1, n3]; distinct dims are needed, which holds because dispatch has already
    // refused repeats.
    for (std::size_t i = 0; i < sorted.size(); ++i) gaps.push(sorted[i] - i);
    // The gaps are indexes into the reduced node's shape, not the input's, which is why each is
    // shifted down by the number of dims reduced before it.
    return into_handle(InsertDim::make(std::move(reduced), gaps.span()));
}

// Args is ReduceDims or VarianceArgs, its dims filled in here.
template <class Args>
PyResult<ArrayStorageAny> reduce_over_dims(TableGetter<1, Args> table, PyObject* array, const ReduceDimArg& dim,
                                           bool keepdim, Args args) {
    // The array is converted after argument parsing, so a bad dim or keepdim is reported before a
    // bad array.
    ArrayStorageAny input = VEK_PY_TRY(array_arg(array));
    // The dims are resolved against the converted array's ndim, which is only known now.
    args.dims = VEK_PY_TRY(resolve_dims(dim, input.meta().shape.size()));
    // A copy is kept because args is moved into dispatch below, and keepdim still needs the
    // resolved dims afterwards.
    const DimIndexList dims = args.dims;
    ArrayStorageAny reduced =
        VEK_PY_TRY(table().dispatch_args({operand::Operand::from_storage(std::move(input))}, std::move(args)));
    // Without keepdim the reduced node is returned as is, with every reduced dim removed from its
    // shape.
    if (!keepdim) return reduced;
    return keep_reduced_dims(std::move(reduced), dims);
}

// The one-dim counterpart of reduce_over_dims for argmax and argmin: same order of conversion,
// resolution, dispatch and optional dim insertion.
PyResult<ArrayStorageAny> reduce_along_dim(TableGetter<1, ArgExtremumArgs> table, PyObject* array,
                                           std::optional<int32_t> dim, bool keepdim) {
    ArrayStorageAny input = VEK_PY_TRY(array_arg(array));
    // An absent dim is accepted only for an array with exactly one dim, per the argmax docstring;
    // otherwise this returns the ValueError.
    const std::size_t d = VEK_PY_TRY(normalize_dim_optional(dim, input.meta().shape.size()));
    ArrayStorageAny reduced =
        VEK_PY_TRY(table().dispatch_args({operand::Operand::from_storage(std::move(input))}, ArgExtremumArgs{d}));
    if (!keepdim) return reduced;
    // Only dim d was removed, so the kept dims before it keep their positions and the length-1 dim
    // goes back at index d itself.
    return into_handle(InsertDim::make(std::move(reduced), d));
}

// ---- wrappers and signatures ----

using ReduceImpl = PyResult<ArrayStorageAny> (*)(PyObject*, const ReduceDimArg&, bool);
using VarianceImpl = PyResult<ArrayStorageAny> (*)(PyObject*, const ReduceDimArg&, bool, double);
using ArgExtremumImpl = PyResult<ArrayStorageAny> (*)(PyObject*, std::optional<int32_t>, bool);

// Annotation text shown in the generated signature: a single index, a tuple of indexes, or None.
constexpr const char* DIMS_ANNOTATION = "typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None";
// Defaults to None, which resolve_dims reads as every dim.
constexpr Param DIMS_PARAM{"dim", DIMS_ANNOTATION, ParamKind::PositionalOrKeyword, "None"};
// argmax and argmin take a single index or None, never a tuple.
constexpr Param ONE_DIM_PARAM{"dim", "typing.SupportsIndex | None", ParamKind::PositionalOrKeyword, "None"};
// Keyword-only, so a second positional argument after dim is refused by the parser.
constexpr Param KEEPDIM_PARAM{"keepdim", "builtins.bool", ParamKind::KeywordOnly, "False"};
// Keyword-only like keepdim; its annotation accepts floats and index-like values.
constexpr Param DDOF_PARAM{"ddof", "typing.SupportsFloat | typing.SupportsIndex", ParamKind::KeywordOnly, "0.0"};
// No default, so the module functions require the array argument.
constexpr Param ARRAY_PARAM{"array", "typing.Any"};

constexpr Param REDUCE_PARAMS[] = {ARRAY_PARAM, DIMS_PARAM, KEEPDIM_PARAM};
// The method lists drop the array parameter because self fills its place.
constexpr Param REDUCE_METHOD_PARAMS[] = {DIMS_PARAM, KEEPDIM_PARAM};
constexpr Param VARIANCE_PARAMS[] = {ARRAY_PARAM, DIMS_PARAM, KEEPDIM_PARAM, DDOF_PARAM};
constexpr Param VARIANCE_METHOD_PARAMS[] = {DIMS_PARAM, KEEPDIM_PARAM, DDOF_PARAM};
constexpr Param ARG_EXTREMUM_PARAMS[] = {ARRAY_PARAM, ONE_DIM_PARAM, KEEPDIM_PARAM};
constexpr Param ARG_EXTREMUM_METHOD_PARAMS[] = {ONE_DIM_PARAM, KEEPDIM_PARAM};

// Each signature binds a public name to one of the shared parameter lists; the entries below refer
// to these objects as template arguments, so they must have static storage.
constexpr Signature SUM_SIG{"sum", REDUCE_PARAMS};
constexpr Signature MEAN_SIG{"mean", REDUCE_PARAMS};
constexpr Signature PRODUCT_SIG{"product", REDUCE_PARAMS};
constexpr Signature MAX_SIG{"max", REDUCE_PARAMS};
constexpr Signature MIN_SIG{"min", REDUCE_PARAMS};
constexpr Signature ALL_SIG{"all", REDUCE_PARAMS};
constexpr Signature ANY_SIG{"any", REDUCE_PARAMS};
constexpr Signature VAR_SIG{"var", VARIANCE_PARAMS};
constexpr Signature STD_SIG{"std", VARIANCE_PARAMS};
constexpr Signature ARGMAX_SIG{"argmax", ARG_EXTREMUM_PARAMS};
constexpr Signature ARGMIN_SIG{"argmin", ARG_EXTREMUM_PARAMS};

// The trailing "Array" marks these signatures as methods of vek.Array.
constexpr Signature SUM_METHOD_SIG{"sum", REDUCE_METHOD_PARAMS, "Array"};
constexpr Signature MEAN_METHOD_SIG{"mean", REDUCE_METHOD_PARAMS, "Array"};
// The method is exposed as prod while the module function is product; both reach the same
// implementation.
constexpr Signature PROD_METHOD_SIG{"prod", REDUCE_METHOD_PARAMS, "Array"};
constexpr Signature MAX_METHOD_SIG{"max", REDUCE_METHOD_PARAMS, "Array"};
constexpr Signature MIN_METHOD_SIG{"min", REDUCE_METHOD_PARAMS, "Array"};
constexpr Signature ALL_METHOD_SIG{"all", REDUCE_METHOD_PARAMS, "Array"};
constexpr Signature ANY_METHOD_SIG{"any", REDUCE_METHOD_PARAMS, "Array"};
constexpr Signature VAR_METHOD_SIG{"var", VARIANCE_METHOD_PARAMS, "Array"};
constexpr Signature STD_METHOD_SIG{"std", VARIANCE_METHOD_PARAMS, "Array"};
constexpr Signature ARGMAX_METHOD_SIG{"argmax", ARG_EXTREMUM_METHOD_PARAMS, "Array"};
constexpr Signature ARGMIN_METHOD_SIG{"argmin", ARG_EXTREMUM_METHOD_PARAMS, "Array"};

// The entries convert dim, keepdim (and ddof) in that order while parsing, before the
// implementation converts the array; the methods pass self as the array.

template <const Signature& SIG, ReduceImpl IMPL>
PyObject* reduce_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // The lambda runs inside guard; by the CPython convention a nullptr return means a Python
    // exception is already set.
    return guard([&]() -> PyObject* {
        PyObject* array = nullptr;
        ReduceDimArg dim;
        bool keepdim = false;
        // parse_args fills the outputs in the order of the signature's parameters; a false return
        // means the arguments were refused and an exception is set.
        if (!parse_args(SIG, args, nargs, kwnames, array, dim, keepdim)) return nullptr;
        // The implementation's PyResult is handed to into_new_array, which produces either the new
        // array object or the error.
        return into_new_array(IMPL(array, dim, keepdim));
    });
}
// The method form: self is the array and args holds only the dim and keepdim arguments.
template <const Signature& SIG, ReduceImpl IMPL>
PyObject* reduce_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        ReduceDimArg dim;
        bool keepdim = false;
        if (!parse_args(SIG, args, nargs, kwnames, dim, keepdim)) return nullptr;
        return into_new_array(IMPL(self, dim, keepdim));
    });
}

// The variance entries parse one extra keyword-only argument, ddof, and pass it last to the
// implementation.
template <const Signature& SIG, VarianceImpl IMPL>
PyObject* variance_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* array = nullptr;
        ReduceDimArg dim;
        bool keepdim = false;
        // The local's starting value matches the signature default of 0.0.
        double ddof = 0.0;
        if (!parse_args(SIG, args, nargs, kwnames, array, dim, keepdim, ddof)) return nullptr;
        return into_new_array(IMPL(array, dim, keepdim, ddof));
    });
}
template <const Signature& SIG, VarianceImpl IMPL>
PyObject* variance_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // The method form of the variance entry, with self as the array.
    return guard([&]() -> PyObject* {
        ReduceDimArg dim;
        bool keepdim = false;
        double ddof = 0.0;
        if (!parse_args(SIG, args, nargs, kwnames, dim, keepdim, ddof)) return nullptr;
        return into_new_array(IMPL(self, dim, keepdim, ddof));
    });
}

// The arg-extremum entries parse dim into an optional int32; std::nullopt stands for None.
template <const Signature& SIG, ArgExtremumImpl IMPL>
PyObject* arg_extremum_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* array = nullptr;
        std::optional<int32_t> dim;
        bool keepdim = false;
        if (!parse_args(SIG, args, nargs, kwnames, array, dim, keepdim)) return nullptr;
        return into_new_array(IMPL(array, dim, keepdim));
    });
}
template <const Signature& SIG, ArgExtremumImpl IMPL>
PyObject* arg_extremum_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        std::optional<int32_t> dim;
        bool keepdim = false;
        if (!parse_args(SIG, args, nargs, kwnames, dim, keepdim)) return nullptr;
        return into_new_array(IMPL(self, dim, keepdim));
    });
}

}  // namespace

// ReduceDims{} starts empty; reduce_over_dims fills in the resolved dims once the array is known.
PyResult<ArrayStorageAny> sum(PyObject* array, const ReduceDimArg& dim, bool keepdim) {
    return reduce_over_dims(sum_table, array, dim, keepdim, ReduceDims{});
}
PyResult<ArrayStorageAny> mean(PyObject* array, const ReduceDimArg& dim, bool keepdim) {
    return reduce_over_dims(mean_table, array, dim, keepdim, ReduceDims{});
}
PyResult<ArrayStorageAny> product(PyObject* array, const ReduceDimArg& dim, bool keepdim) {
    return reduce_over_dims(product_table, array, dim, keepdim, ReduceDims{});
}
PyResult<ArrayStorageAny> max(PyObject* array, const ReduceDimArg& dim, bool keepdim) {
    return reduce_over_dims(max_table, array, dim, keepdim, ReduceDims{});
}
PyResult<ArrayStorageAny> min(PyObject* array, const ReduceDimArg& dim, bool keepdim) {
    return reduce_over_dims(min_table, array, dim, keepdim, ReduceDims{});
}
// Shares reduce_over_dims with the numeric reductions; only its table's Any-to-bool row differs.
PyResult<ArrayStorageAny> all(PyObject* array, const ReduceDimArg& dim, bool keepdim) {
    return reduce_over_dims(all_table, array, dim, keepdim, ReduceDims{});
}
PyResult<ArrayStorageAny> any(PyObject* array, const ReduceDimArg& dim, bool keepdim) {
    return reduce_over_dims(any_table, array, dim, keepdim, ReduceDims{});
}
// The dims start empty and are filled later, while ddof is stored now and travels with them
// through dispatch to the node.
PyResult<ArrayStorageAny> var(PyObject* array, const ReduceDimArg& dim, bool keepdim, double ddof) {
    return reduce_over_dims(var_table, array, dim, keepdim, VarianceArgs{{}, ddof});
}
// Exposed to Python as std through STD_SIG and STD_METHOD_SIG.
PyResult<ArrayStorageAny> std_dev(PyObject* array, const ReduceDimArg& dim, bool keepdim, double ddof) {
    return reduce_over_dims(std_table, array, dim, keepdim, VarianceArgs{{}, ddof});
}
// The dim stays optional here; reduce_along_dim resolves it against the array's ndim.
PyResult<ArrayStorageAny> argmax(PyObject* array, std::optional<int32_t> dim, bool keepdim) {
    return reduce_along_dim(argmax_table, array, dim, keepdim);
}
PyResult<ArrayStorageAny> argmin(PyObject* array, std::optional<int32_t> dim, bool keepdim) {
    return reduce_along_dim(argmin_table, array, dim, keepdim);
}

// Text shared by the docstrings of the seven dim-list reductions; it is undefined once the module
// functions below are declared.
#define VEK_REDUCE_ARGS_DOC                                                                             \
    "array: a vek.Array, a NumPy array or scalar, a Python scalar or a nested sequence.\n"            \
    "dim: None for every dim, one dim or a tuple of dims; negative dims count from the end, and\n"    \
    "() reduces nothing (the dtype still changes as below). A list is refused.\n"                     \
    "keepdim: True keeps each reduced dim with length 1 (a Python or NumPy bool only).\n"
// The error list shared by those docstrings; each function appends its own extra errors after it.
#define VEK_REDUCE_ERRORS_DOC                                                                           \
    "Errors: ValueError \"dim {} is out of bounds for array of dimension {}\" and \"Number of\n"      \
    "dimensions {} exceeds the maximum supported 8\"; RuntimeError \"duplicate dim {}\" for a dim\n"  \
    "named twice"

// Binds the signature, the fastcall wrapper instantiated for sum, and the docstring into one
// module-level Function.
const Function SUM_FUNCTION(
    SUM_SIG, reduce_fastcall<SUM_SIG, sum>,
    "Sum over `dim`: a new lazy vek.Array; nothing is read until its data is.\n"
    "\n" VEK_REDUCE_ARGS_DOC
    "\n"
    "Signed integers sum into int64, bool and unsigned integers into uint64, wrapping in 64 bits\n"
    "(as NumPy's sum with dtype=np.int64 or np.uint64 does); floats and complex numbers keep\n"
    "their dtype and are summed pairwise. A sum over an empty dim is 0.\n"
    "\n" VEK_REDUCE_ERRORS_DOC ".\n"
    "\n"
    "    vek.sum(np.arange(6, dtype=np.int32).reshape(2, 3), dim=0).numpy()   # int64 [3, 5, 7]");
// The docstring describes mean's behaviour for integer, float16 and empty inputs; the table rows
// and MeanKernel carry it out.
const Function MEAN_FUNCTION(
    MEAN_SIG, reduce_fastcall<MEAN_SIG, mean>,
    "Arithmetic mean over `dim`: a new lazy vek.Array.\n"
    "\n" VEK_REDUCE_ARGS_DOC
    "\n"
    "Integers and bool give float64 and never wrap: their sum is kept exactly in 128 bits and\n"
    "divided at the end, so the mean of int64 [2**63 - 1, 1] is 2**62, as in NumPy. Floats and\n"
    "complex numbers keep their dtype and are summed pairwise; float16 is summed in float32 and\n"
    "rounded to float16 once, after the division, so its mean does not overflow where its sum\n"
    "would (the mean of 1000 float16 values of 100 is 100, as in NumPy).\n"
    "\n" VEK_REDUCE_ERRORS_DOC ", and \"reduction on empty dimension not supported\"\n"
    "for a reduced dim of length 0.\n"
    "\n"
    "    vek.mean(np.array([[1, 2], [3, 5]], np.int32), dim=1).numpy()   # float64 [1.5, 4.0]");
// The docstring names the bool dispatch error that follows from PRODUCT_KINDS having no Bool row.
const Function PRODUCT_FUNCTION(
    PRODUCT_SIG, reduce_fastcall<PRODUCT_SIG, product>,
    "Product over `dim`: a new lazy vek.Array.\n"
    "\n" VEK_REDUCE_ARGS_DOC
    "\n"
    "Signed integers multiply into int64, unsigned integers into uint64, wrapping in 64 bits;\n"
    "floats and complex numbers keep their dtype. A product over an empty dim is 1. bool has no\n"
    "product: cast it first.\n"
    "\n" VEK_REDUCE_ERRORS_DOC ", and \"Op product does not support operands with dtypes\n"
    "[bool]\".\n"
    "\n"
    "    vek.product(np.array([[1, 2], [3, 4]], np.uint8), dim=0).numpy()   # uint64 [3, 8]");
// Complex inputs fail at dispatch because the max table is built from ORDERED_KINDS.
const Function MAX_FUNCTION(
    MAX_SIG, reduce_fastcall<MAX_SIG, max>,
    "Largest element over `dim`: a new lazy vek.Array of the input's dtype.\n"
    "\n" VEK_REDUCE_ARGS_DOC
    "\n"
    "Any NaN among the reduced elements makes the result NaN. bool counts False below True.\n"
    "Complex numbers have no order and are refused.\n"
    "\n" VEK_REDUCE_ERRORS_DOC ", \"reduction on empty dimension not supported\"\n"
    "for a reduced dim of length 0, and the dispatch error for a complex array.\n"
    "\n"
    "    vek.max(np.array([[1, 7], [4, 2]], np.int16), dim=0).numpy()   # int16 [4, 7]");
// The same shape as MAX_FUNCTION, with min_table and the min implementation.
const Function MIN_FUNCTION(
    MIN_SIG, reduce_fastcall<MIN_SIG, min>,
    "Smallest element over `dim`: a new lazy vek.Array of the input's dtype.\n"
    "\n" VEK_REDUCE_ARGS_DOC
    "\n"
    "Any NaN among the reduced elements makes the result NaN. bool counts False below True.\n"
    "Complex numbers have no order and are refused.\n"
    "\n" VEK_REDUCE_ERRORS_DOC ", \"reduction on empty dimension not supported\"\n"
    "for a reduced dim of length 0, and the dispatch error for a complex array.\n"
    "\n"
    "    vek.min(np.array([[1, 7], [4, 2]], np.int16), dim=1).numpy()   # int16 [1, 2]");
// The empty-dim result and the NaN rule come from the Any-to-bool row and the kernel.
const Function ALL_FUNCTION(
    ALL_SIG, reduce_fastcall<ALL_SIG, all>,
    "Whether every element over `dim` is true: a new lazy bool vek.Array.\n"
    "\n" VEK_REDUCE_ARGS_DOC
    "\n"
    "Every dtype is accepted: an element is true when it is not zero (NaN is true). Over an\n"
    "empty dim the result is True.\n"
    "\n" VEK_REDUCE_ERRORS_DOC ".\n"
    "\n"
    "    vek.all(np.array([[1, 0], [2, 3]]), dim=1).numpy()   # [False, True]");
// The counterpart of ALL_FUNCTION, built over any_table.
const Function ANY_FUNCTION(
    ANY_SIG, reduce_fastcall<ANY_SIG, any>,
    "Whether some element over `dim` is true: a new lazy bool vek.Array.\n"
    "\n" VEK_REDUCE_ARGS_DOC
    "\n"
    "Every dtype is accepted: an element is true when it is not zero (NaN is true). Over an\n"
    "empty dim the result is False.\n"
    "\n" VEK_REDUCE_ERRORS_DOC ".\n"
    "\n"
    "    vek.any(np.array([[0, 0], [0, 3]]), dim=1).numpy()   # [False, True]");

// Text appended by var and std after the shared argument text; it documents ddof and the output
// dtypes.
#define VEK_VARIANCE_DOC                                                                                \
    "ddof: delta degrees of freedom: the squared deviations from the mean are divided by\n"           \
    "count - ddof; ddof=1 gives the unbiased sample variance. A divisor of 0 or less, or a NaN\n"     \
    "ddof, gives NaN.\n"                                                                               \
    "\n"                                                                                               \
    "Integers and bool give float64, complex64 gives float32 and complex128 float64; f16, f32\n"      \
    "and f64 keep their dtype. Means and squared deviations are kept per lane and merged\n"           \
    "pairwise, so the result stays accurate for data far from zero.\n"                                \
    "\n" VEK_REDUCE_ERRORS_DOC ", and \"reduction on empty dimension not supported\"\n"           \
    "for a reduced dim of length 0.\n"

// Uses variance_fastcall, whose signature adds ddof to the shared reduction parameters.
const Function VAR_FUNCTION(VAR_SIG, variance_fastcall<VAR_SIG, var>,
                            "Variance over `dim`: a new lazy vek.Array.\n"
                            "\n" VEK_REDUCE_ARGS_DOC VEK_VARIANCE_DOC
                            "\n"
                            "    vek.var(np.array([2, 4, 4, 4, 5, 5, 7, 9], np.float32)).item()   # 4.0");
// Binds the std_dev implementation under the public name std.
const Function STD_FUNCTION(STD_SIG, variance_fastcall<STD_SIG, std_dev>,
                            "Standard deviation over `dim`: the square root of vek.var, a new lazy vek.Array.\n"
                            "\n" VEK_REDUCE_ARGS_DOC VEK_VARIANCE_DOC
                            "\n"
                            "    vek.std(np.array([2, 4, 4, 4, 5, 5, 7, 9], np.float32)).item()   # 2.0");

// The whole argument and error text for argmax and argmin, since their dim rules differ from those
// of the dim-list reductions.
#define VEK_ARG_EXTREMUM_DOC                                                                            \
    "array: a vek.Array, a NumPy array or scalar, a Python scalar or a nested sequence.\n"            \
    "dim: the one dim to search (negative counts from the end); None only for a one-dim array.\n"     \
    "keepdim: True keeps the searched dim with length 1 (a Python or NumPy bool only).\n"             \
    "\n"                                                                                               \
    "Positions are uint64. For floats the first NaN wins over every number; bool counts False\n"     \
    "below True. Complex numbers have no order and are refused.\n"                                    \
    "\n"                                                                                               \
    "Errors: ValueError \"dim must be specified for arrays with ndim != 1\" and \"dim {} is out\n"    \
    "of bounds for array of dimension {}\"; RuntimeError \"reduction on empty dimension not\n"        \
    "supported\" for a dim of length 0, and the dispatch error for a complex array.\n"

// Uses arg_extremum_fastcall, which parses a single optional dim instead of a dim list.
const Function ARGMAX_FUNCTION(ARGMAX_SIG, arg_extremum_fastcall<ARGMAX_SIG, argmax>,
                               "Position of the first largest element along `dim`: a new lazy vek.Array.\n"
                               "\n" VEK_ARG_EXTREMUM_DOC
                               "\n"
                               "    vek.argmax(np.array([[1, 5, 5], [4, 2, 6]]), dim=1).numpy()   # uint64 [1, 2]");
// The same as ARGMAX_FUNCTION with argmin_table's implementation.
const Function ARGMIN_FUNCTION(ARGMIN_SIG, arg_extremum_fastcall<ARGMIN_SIG, argmin>,
                               "Position of the first smallest element along `dim`: a new lazy vek.Array.\n"
                               "\n" VEK_ARG_EXTREMUM_DOC
                               "\n"
                               "    vek.argmin(np.array([[1, 5, 3], [4, 2, 2]]), dim=1).numpy()   # uint64 [0, 1]");

#undef VEK_REDUCE_ARGS_DOC
#undef VEK_REDUCE_ERRORS_DOC
#undef VEK_VARIANCE_DOC
#undef VEK_ARG_EXTREMUM_DOC

// Each method reuses the same implementation as its module function, with self passed as the
// array.
const Function SUM_METHOD(SUM_METHOD_SIG, reduce_method<SUM_METHOD_SIG, sum>,
                          "The same as vek.sum(self, dim, keepdim=keepdim).");
const Function MEAN_METHOD(MEAN_METHOD_SIG, reduce_method<MEAN_METHOD_SIG, mean>,
                           "The same as vek.mean(self, dim, keepdim=keepdim).");
const Function PROD_METHOD(PROD_METHOD_SIG, reduce_method<PROD_METHOD_SIG, product>,
                           "The same as vek.product(self, dim, keepdim=keepdim).");
const Function MAX_METHOD(MAX_METHOD_SIG, reduce_method<MAX_METHOD_SIG, max>,
                          "The same as vek.max(self, dim, keepdim=keepdim).");
const Function MIN_METHOD(MIN_METHOD_SIG, reduce_method<MIN_METHOD_SIG, min>,
                          "The same as vek.min(self, dim, keepdim=keepdim).");
const Function ALL_METHOD(ALL_METHOD_SIG, reduce_method<ALL_METHOD_SIG, all>,
                          "The same as vek.all(self, dim, keepdim=keepdim).");
const Function ANY_METHOD(ANY_METHOD_SIG, reduce_method<ANY_METHOD_SIG, any>,
                          "The same as vek.any(self, dim, keepdim=keepdim).");
// The variance method keeps ddof keyword-only, as the module function does.
const Function VAR_METHOD(VAR_METHOD_SIG, variance_method<VAR_METHOD_SIG, var>,
                          "The same as vek.var(self, dim, keepdim=keepdim, ddof=ddof).");
const Function STD_METHOD(STD_METHOD_SIG, variance_method<STD_METHOD_SIG, std_dev>,
                          "The same as vek.std(self, dim, keepdim=keepdim, ddof=ddof).");
// The argmax method takes at most one positional dim, as the module function does.
const Function ARGMAX_METHOD(ARGMAX_METHOD_SIG, arg_extremum_method<ARGMAX_METHOD_SIG, argmax>,
                             "The same as vek.argmax(self, dim, keepdim=keepdim).");
const Function ARGMIN_METHOD(ARGMIN_METHOD_SIG, arg_extremum_method<ARGMIN_METHOD_SIG, argmin>,
                             "The same as vek.argmin(self, dim, keepdim=keepdim).");

}  // namespace vek::py
