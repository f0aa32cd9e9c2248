// Clamping between scalar limits: a Map (ops/map.hpp) over the input view whose element
// function holds the limits as values of the element type.
//
//   ClampMin<T>      min if x < min, else x
//   ClampMax<T>      max if x > max, else x
//   ClampMinMax<T>   min if x < min; otherwise max if x > max; otherwise x
//
// The tests use the order of T (ops/compare/cmp_elem.hpp): every comparison with a NaN is false, so a
// NaN element comes out unchanged and a NaN limit replaces nothing; an element equal to a limit
// keeps its own bits (-0.0 stays -0.0 against a limit of +0.0).  Results are copies of the
// element or of a limit, bit for bit; bool results are written as 0 or 1.
//
// The Python layer builds ClampMinMax only for min <= max with neither a NaN (it refuses other
// pairs itself) and returns the input unchanged when neither limit is given; the nodes accept
// any limits.  Types: the 12 real element types.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "element_type.hpp"
#include "error.hpp"
#include "ops/compare/cmp.hpp"
#include "ops/compare/cmp_elem.hpp"
#include "ops/into_type.hpp"
#include "ops/map.hpp"
#include "ops/unary/op1.hpp"

namespace vek {

namespace clamp_detail {
// The element as it is written: bool bytes as 0 or 1, everything else unchanged.
template <class T>
[[gnu::always_inline]] constexpr T stored(T x) {
    if constexpr (std::is_same_v<T, Bool>)
        return Bool::from_bool(x.value());
    else
        return x;
}
}  // namespace clamp_detail

template <OrderedElement T>
struct ClampMin {
    static constexpr std::string_view NAME = "ClampMin";
    template <class In>
    static constexpr bool ACCEPTS = std::is_same_v<In, T>;
    template <class In>
    using Output = T;

    T min;

    [[gnu::always_inline]] T operator()(T x) const {
        return clamp_detail::stored(cmp_elem::lt(x, min) ? min : x);
    }
};

template <OrderedElement T>
struct ClampMax {
    static constexpr std::string_view NAME = "ClampMax";
    template <class In>
    static constexpr bool ACCEPTS = std::is_same_v<In, T>;
    template <class In>
    using Output = T;

    T max;

    [[gnu::always_inline]] T operator()(T x) const {
        return clamp_detail::stored(cmp_elem::lt(max, x) ? max : x);
    }
};

// Both tests look at x itself: with min > max (never built by the Python layer) the lower limit
// wins for elements below it.
template <OrderedElement T>
struct ClampMinMax {
    static constexpr std::string_view NAME = "ClampMinMax";
    template <class In>
    static constexpr bool ACCEPTS = std::is_same_v<In, T>;
    template <class In>
    using Output = T;

    T min;
    T max;

    [[gnu::always_inline]] T operator()(T x) const {
        const T t = cmp_elem::lt(max, x) ? max : x;
        return clamp_detail::stored(cmp_elem::lt(x, min) ? min : t);
    }
};

// The nodes: Map ("Map") over an Op1 ("Op1") over the input view ("IntoType").
template <OrderedElement T>
using ClampMinMap = Map<IntoType<T>, ClampMin<T>>;
template <OrderedElement T>
using ClampMaxMap = Map<IntoType<T>, ClampMax<T>>;
template <OrderedElement T>
using ClampMinMaxMap = Map<IntoType<T>, ClampMinMax<T>>;

// Builders; each takes over the view and never fails.
template <OrderedElement T>
Result<ClampMinMap<T>> make_clamp_min(IntoType<T> input, T min) {
    return ClampMinMap<T>::make(std::move(input), ClampMin<T>{min});
}
template <OrderedElement T>
Result<ClampMaxMap<T>> make_clamp_max(IntoType<T> input, T max) {
    return ClampMaxMap<T>::make(std::move(input), ClampMax<T>{max});
}
template <OrderedElement T>
Result<ClampMinMaxMap<T>> make_clamp_min_max(IntoType<T> input, T min, T max) {
    return ClampMinMaxMap<T>::make(std::move(input), ClampMinMax<T>{min, max});
}

// ---- compiled loops (ops/clamp.cpp) ----

#define VEK_CLAMP_TYPES(X, F)                                                                          \
    X(F, int8_t) X(F, int16_t) X(F, int32_t) X(F, int64_t) X(F, uint8_t) X(F, uint16_t) X(F, uint32_t) \
    X(F, uint64_t) X(F, f16) X(F, f32) X(F, f64) X(F, Bool)
#define VEK_CLAMP_STAGES(X) VEK_CLAMP_TYPES(X, ClampMin) VEK_CLAMP_TYPES(X, ClampMax) VEK_CLAMP_TYPES(X, ClampMinMax)

#define VEK_CLAMP_EXTERN_STAGE(F, T) VEK_OP1_EXTERN_LOOPS(::vek::Op1Stage<T, ::vek::F<T>>);
VEK_CLAMP_STAGES(VEK_CLAMP_EXTERN_STAGE)
#undef VEK_CLAMP_EXTERN_STAGE

}  // namespace vek
