// Operation dispatch: the table of typed implementations of one operation and the search that
// picks the row for a call's operands.
//
// A table (OpDescriptor) is the operation's Python name and its rows in search order.  A row
// (OpFnDescriptor) is a stateless function over N arrays already of the row's element kinds
// (plus the operation's argument record) and, per input, a cast rule and a kind.  Dispatch takes
// the (converted, broadcast) operands, picks the first row whose every input accepts its operand
// (is_cast_allowed), converts each operand to the row's kind (a lazy cast for arrays, a value
// conversion for scalars), makes it an array and calls the row.  The first accepting row wins,
// so tables list narrow kinds first: under Safe the chosen row is then the narrowest kind every
// operand reaches.
//
// Weak operands (Python numbers and bools, precision 255) match every precision of their rank,
// so that `u8_array + 1` does not widen to 64 bits.  When every operand is weak there is nothing
// to take a width from and each non-bool operand counts as 64-bit.
//
// Tables are built once, on the first call of their operation, and read-only afterwards.  The
// usual form is a function-local static in a function that returns it (see frame.hpp), which
// C++ initialises once even with several threads; building a table never calls into Python.
#pragma once

#include "util/python.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "array.hpp"
#include "element_type.hpp"
#include "error.hpp"
#include "ops/common/dtype_promote.hpp"
#include "ops/common/operand.hpp"
#include "ops/into_type.hpp"
#include "storage/any.hpp"
#include "util/errors.hpp"

namespace vek::py {

// The argument record of operations that have none.
struct NoArgs {};

// How one input of a row accepts an operand, and the kind the operand reaches the row as.
struct OpFnInputDescriptor {
    CastKind cast;
    ScalarKind kind;

    constexpr bool accepts(uint8_t rank, uint8_t precision) const {
        return is_cast_allowed(cast, rank, precision, kind);
    }
};
static_assert(sizeof(OpFnInputDescriptor) == 2);

// RuntimeError "Op {name} does not support operands with dtypes [{names}]": arrays named by their
// dtype's display form, scalars by rank and their own precision ("int", "float", "u8", ...).
VEK_COLD Raised unsupported_dtype_error(const char* name, std::span<const operand::Operand> operands);

namespace dispatch_detail {

// The row's result from what a construction step returned: a node (wrapped in a new handle), a
// handle, an Array of either, or a Result / PyResult of those (a core error becomes
// RuntimeError with its message).
template <class X>
struct IsArray : std::false_type {};
template <class S>
struct IsArray<Array<S>> : std::true_type {};

template <class X>
struct Outcome {
    static constexpr int FORM = 0;  // a plain value
};
template <class T>
struct Outcome<std::expected<T, Error>> {
    static constexpr int FORM = 1;
};
template <class T>
struct Outcome<std::expected<T, PyErrorSet>> {
    static constexpr int FORM = 2;
};

template <class X>
PyResult<ArrayStorageAny> storage_to_handle(X&& x) {
    using D = std::remove_cvref_t<X>;
    if constexpr (std::is_same_v<D, ArrayStorageAny>) {
        return std::forward<X>(x);
    } else if constexpr (IsArray<D>::value) {
        return storage_to_handle(std::move(x).into_storage());
    } else {
        static_assert(std::is_base_of_v<ArrayStorage, D>, "a construction step returns a node, a handle or an Array");
        return ArrayStorageAny::make(std::move(x));
    }
}

template <class X>
PyResult<ArrayStorageAny> to_handle(X&& x) {
    constexpr int FORM = Outcome<std::remove_cvref_t<X>>::FORM;
    if constexpr (FORM == 0) {
        return storage_to_handle(std::forward<X>(x));
    } else {
        if (!x) {
            if constexpr (FORM == 1) return raise_error(x.error());
            else return raised();
        }
        return storage_to_handle(std::move(*x));
    }
}

// The typed view of an array that dispatch has converted to T: a mismatch is a broken
// invariant and stops.
[[noreturn]] VEK_COLD void view_failed(const Error& error);

template <Element T>
IntoType<T> view(ArrayStorageAny&& array) {
    Result<IntoType<T>> v = IntoType<T>::make(std::move(array));
    if (!v) [[unlikely]]
        view_failed(v.error());
    return std::move(*v);
}

// Construction steps hold no state: the row calls a default-made one.
template <class Build>
concept StatelessStep = std::is_empty_v<Build> && std::is_default_constructible_v<Build>;

}  // namespace dispatch_detail

// One row of a table: a function over N arrays of the row's kinds and the argument record,
// and one input descriptor per array input.
template <std::size_t N, class Args = NoArgs>
struct OpFnDescriptor {
    static_assert(N == 1 || N == 2);
    using Fn = PyResult<ArrayStorageAny> (*)(std::array<ArrayStorageAny, N>&& arrays, Args&& args);

    Fn fn;
    std::array<OpFnInputDescriptor, N> inputs;

    // Row builders.  `build` is the operation's construction step, a lambda without captures
    // (or another empty type) called with IntoType views of the row's element types, in input
    // order, and then, for the *_args forms, the argument record.  It returns the node (or a
    // handle, or an Array) directly or in a Result / PyResult; a core error becomes RuntimeError.

    template <Element T, dispatch_detail::StatelessStep Build>
        requires(N == 1 && std::is_same_v<Args, NoArgs>)
    static constexpr OpFnDescriptor new1(CastKind cast, Build) {
        return {&row1<T, Build, false>, {OpFnInputDescriptor{cast, scalar_kind_of<T>}}};
    }
    template <Element T, dispatch_detail::StatelessStep Build>
        requires(N == 1)
    static constexpr OpFnDescriptor new1_args(CastKind cast, Build) {
        return {&row1<T, Build, true>, {OpFnInputDescriptor{cast, scalar_kind_of<T>}}};
    }
    template <Element T1, Element T2, dispatch_detail::StatelessStep Build>
        requires(N == 2 && std::is_same_v<Args, NoArgs>)
    static constexpr OpFnDescriptor new2(CastKind cast1, CastKind cast2, Build) {
        return {&row2<T1, T2, Build, false>,
                {OpFnInputDescriptor{cast1, scalar_kind_of<T1>}, OpFnInputDescriptor{cast2, scalar_kind_of<T2>}}};
    }
    template <Element T1, Element T2, dispatch_detail::StatelessStep Build>
        requires(N == 2 && std::is_same_v<Args, NoArgs>)
    static constexpr OpFnDescriptor new2(CastKind cast, Build build) {
        return new2<T1, T2>(cast, cast, build);
    }
    template <Element T1, Element T2, dispatch_detail::StatelessStep Build>
        requires(N == 2)
    static constexpr OpFnDescriptor new2_args(CastKind cast1, CastKind cast2, Build) {
        return {&row2<T1, T2, Build, true>,
                {OpFnInputDescriptor{cast1, scalar_kind_of<T1>}, OpFnInputDescriptor{cast2, scalar_kind_of<T2>}}};
    }
    template <Element T1, Element T2, dispatch_detail::StatelessStep Build>
        requires(N == 2)
    static constexpr OpFnDescriptor new2_args(CastKind cast, Build build) {
        return new2_args<T1, T2>(cast, cast, build);
    }

private:
    template <Element T, class Build, bool WITH_ARGS>
    static PyResult<ArrayStorageAny> row1(std::array<ArrayStorageAny, N>&& arrays, Args&& args) {
        IntoType<T> v = dispatch_detail::view<T>(std::move(arrays[0]));
        if constexpr (WITH_ARGS) return dispatch_detail::to_handle(Build{}(std::move(v), std::move(args)));
        else return dispatch_detail::to_handle(Build{}(std::move(v)));
    }
    template <Element T1, Element T2, class Build, bool WITH_ARGS>
    static PyResult<ArrayStorageAny> row2(std::array<ArrayStorageAny, N>&& arrays, Args&& args) {
        IntoType<T1> a = dispatch_detail::view<T1>(std::move(arrays[0]));
        IntoType<T2> b = dispatch_detail::view<T2>(std::move(arrays[1]));
        if constexpr (WITH_ARGS) return dispatch_detail::to_handle(Build{}(std::move(a), std::move(b), std::move(args)));
        else return dispatch_detail::to_handle(Build{}(std::move(a), std::move(b)));
    }
};

// Rows of one kind per input for each of Ts, in the order given: new1<T> or new2<T, T> with
// the same rule for every input.  For tables that are one list of kinds.
template <std::size_t N, class... Ts, dispatch_detail::StatelessStep Build>
    requires(N == 1 || N == 2)
std::vector<OpFnDescriptor<N>> same_kind_rows(CastKind cast, Build build) {
    if constexpr (N == 1) return {OpFnDescriptor<1>::template new1<Ts>(cast, build)...};
    else return {OpFnDescriptor<2>::template new2<Ts, Ts>(cast, build)...};
}

// One operation's table: its Python name (for the error message) and its rows in search order.
template <std::size_t N, class Args = NoArgs>
class OpDescriptor {
public:
    using Row = OpFnDescriptor<N, Args>;
    using RankPrecision = std::pair<uint8_t, uint8_t>;

    OpDescriptor(const char* name, std::vector<Row> rows) : name_(name), rows_(std::move(rows)) {
        rows_.shrink_to_fit();
    }
    OpDescriptor(const char* name, std::initializer_list<Row> rows) : name_(name), rows_(rows) {}

    const char* name() const { return name_; }
    std::span<const Row> rows() const { return rows_; }

    // The first row that accepts operands of these (rank, precision) codes, after the weak
    // rule; null when none does or an operand has no rank.
    const Row* find_row(std::array<RankPrecision, N> operands) const {
        bool all_weak = true;
        for (const auto& [rank, precision] : operands) {
            if (rank == operand::RANK_NONE) return nullptr;
            all_weak = all_weak && precision == operand::PRECISION_WEAK;
        }
        if (all_weak)
            for (auto& [rank, precision] : operands)
                if (rank != operand::RANK_BOOL) precision = 3;
        for (const Row& row : rows_) {
            bool ok = true;
            for (std::size_t i = 0; i < N; ++i) ok = ok && row.inputs[i].accepts(operands[i].first, operands[i].second);
            if (ok) return &row;
        }
        return nullptr;
    }

    // Picks the row for the operands (all consumed), converts each operand to the row's kind
    // and calls the row with them and `args`.  No row: unsupported_dtype_error.  A failing
    // conversion or row is returned as it is; operands not yet converted are released.
    PyResult<ArrayStorageAny> dispatch_args(std::array<operand::Operand, N> operands, Args args) const {
        std::array<RankPrecision, N> codes;
        for (std::size_t i = 0; i < N; ++i) codes[i] = operands[i].rank_precision();
        const Row* row = find_row(codes);
        if (!row) return unsupported_dtype_error(name_, operands);
        std::array<std::optional<ArrayStorageAny>, N> arrays;
        for (std::size_t i = 0; i < N; ++i) {
            operand::Operand converted = VEK_PY_TRY(std::move(operands[i]).cast(row->inputs[i].kind));
            arrays[i].emplace(VEK_PY_TRY(std::move(converted).into_array()));
        }
        return row->fn(take_all(arrays, std::make_index_sequence<N>()), std::move(args));
    }

    PyResult<ArrayStorageAny> dispatch(std::array<operand::Operand, N> operands) const
        requires std::is_same_v<Args, NoArgs>
    {
        return dispatch_args(std::move(operands), NoArgs{});
    }

private:
    template <std::size_t... I>
    static std::array<ArrayStorageAny, N> take_all(std::array<std::optional<ArrayStorageAny>, N>& a,
                                                   std::index_sequence<I...>) {
        return {std::move(*a[I])...};
    }

    const char* name_;
    std::vector<Row> rows_;
};

}  // namespace vek::py
