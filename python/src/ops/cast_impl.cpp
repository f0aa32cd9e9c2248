#include "ops/cast_impl.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "array.hpp"
#include "element_type.hpp"
#include "ops/cast/cast.hpp"
#include "ops/into_type.hpp"

namespace vek::py {

namespace {

using CastFn = ArrayStorageAny (*)(ArrayStorageAny&&);

template <Element S, Element T>
ArrayStorageAny cast_pair(ArrayStorageAny&& input) {
    // The caller has checked that the input's dtype is S's plain dtype, so the view fits.
    Result<IntoType<S>> view = IntoType<S>::make(std::move(input));
    if (!view) [[unlikely]]
        panic("called `Result::unwrap()` on an `Err` value: " + std::string(view.error().message()));
    return ArrayStorageAny::make(vek::cast<T>(Array<IntoType<S>>(std::move(*view))).into_storage());
}

template <Element S, Element T>
constexpr CastFn entry() {
    if constexpr (is_cast_pair_v<S, T>) return &cast_pair<S, T>;
    else return nullptr;
}

template <Element S, std::size_t... J>
constexpr std::array<CastFn, SCALAR_KIND_COUNT> row(std::index_sequence<J...>) {
    return {entry<S, ElementOf<static_cast<ScalarKind>(J)>>()...};
}

template <std::size_t... I>
constexpr std::array<std::array<CastFn, SCALAR_KIND_COUNT>, SCALAR_KIND_COUNT> table(std::index_sequence<I...>) {
    return {row<ElementOf<static_cast<ScalarKind>(I)>>(std::make_index_sequence<SCALAR_KIND_COUNT>())...};
}

// [source kind][target kind]; null where the pair has no cast.
constexpr auto CAST_TABLE = table(std::make_index_sequence<SCALAR_KIND_COUNT>());

VEK_COLD Raised raise_unsupported(const Dtype& from, const Dtype& to) {
    return raise(PyExc_TypeError, "Unsupported cast from {} to {}", from, to);
}

}  // namespace

PyResult<ArrayStorageAny> cast_impl(ArrayStorageAny array, const Dtype& dtype) {
    const Dtype& from = array.dtype();
    if (from == dtype) return array;
    CastFn fn = nullptr;
    if (from.is_plain() && dtype.is_plain())
        fn = CAST_TABLE[static_cast<std::size_t>(*from.scalar_kind())][static_cast<std::size_t>(*dtype.scalar_kind())];
    if (!fn) {
        // The message reads the dtype of the handle, so it is formatted before the handle goes.
        Raised r = raise_unsupported(from, dtype);
        { ArrayStorageAny released = std::move(array); }
        return r;
    }
    return fn(std::move(array));
}

}  // namespace vek::py
