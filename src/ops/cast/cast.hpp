// Casts between element types: the kernel type CastKernel<T>, the lazy node Cast and the typed
// cast of an array handle.
//
//   Cast<S, T>        an Op1 over input S (IntoType<In>) with kernel CastKernel<T>; reports
//                     "Cast"; output element type T
//   cast<T>(array)    Array<IntoType<In>> -> Array<Cast<IntoType<In>, T>>, for the 174 pairs
//   CastStage<In, T>  the stage of one read; its four element loops are the cast loops
//
// The value rules are in ops/cast/cast_element.hpp and the loops in ops/cast/cast_loop.hpp; the 696 loop
// instances (174 pairs x 4 variants) are compiled once, family by family, in cast_loops_*.cpp,
// and declared extern here, so building and reading casts compiles no loop.
#pragma once

#include <string_view>
#include <utility>

#include "array.hpp"
#include "element_type.hpp"
#include "error.hpp"
#include "ops/cast/cast_element.hpp"
#include "ops/cast/cast_pairs.hpp"
#include "ops/into_type.hpp"
#include "ops/unary/op1.hpp"

namespace vek {

// The kernel of a cast to T.  It holds nothing: the source type and T fix the conversion.
template <Element T>
struct CastKernel {
    static constexpr std::string_view NAME = "Cast";
    template <class In>
    static constexpr bool ACCEPTS = is_cast_pair_v<In, T>;
    template <class In>
    using Output = T;
};

template <class S, Element T>
using Cast = Op1Kind<S, CastKernel<T>>;

template <Element In, Element T>
using CastStage = Op1Stage<In, CastKernel<T>>;

// Casts a typed array to T: the view moves into a new Cast node.  Builds a node for every pair,
// the identity pairs included; reads nothing and cannot fail.
template <Element T, Element In>
    requires is_cast_pair_v<In, T>
Array<Cast<IntoType<In>, T>> cast(Array<IntoType<In>> array) {
    Result<Cast<IntoType<In>, T>> node = Cast<IntoType<In>, T>::make(std::move(array).into_storage());
    if (!node.has_value()) [[unlikely]]
        panic(std::string(node.error().message()));
    return Array<Cast<IntoType<In>, T>>(std::move(*node));
}

}  // namespace vek

#define VEK_CAST_EXTERN_STAGE(S, T) VEK_OP1_EXTERN_LOOPS(::vek::CastStage<S, T>);
VEK_CAST_PAIRS(VEK_CAST_EXTERN_STAGE)
#undef VEK_CAST_EXTERN_STAGE
