// Reduction nodes: a lazy storage that folds its input over a set of dims (the reduced dims)
// and yields one element per position of the others, which keep their input order.
//
// One generic node, ReductionOp<T, K>, over the typed input view IntoType<T> and a kernel K;
// the eleven named nodes are aliases of it (Sum<T>, Product<T>, Mean<T>, Max<T>, Min<T>,
// All<T>, Any<T>, Variance<T>, StandardDeviation<T>, ArgMax<T>, ArgMin<T>).  Construction
// validates the dims and derives the output shape and layout hints; nothing is read.  keepdim is
// the caller's business (an insert-dim view over the node): the node always drops the reduced
// dims.  A node is immutable and may be read by several readers at once.
//
// read_data is defined once for all kernels (node_impl.hpp) and instantiated per family file,
// each kernel supplying its callbacks through ReductionCallbacks<T, K>.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "dimension.hpp"
#include "element_type.hpp"
#include "error.hpp"
#include "ops/into_type.hpp"
#include "ops/reduction/kinds.hpp"
#include "storage/any.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"
#include "util/arrayvec.hpp"

namespace vek {

// One flag per input dim, true for a reduced dim.
using ReducedDims = ArrayVec<bool, NDIM_MAX>;

// What a constructor derives from the input's cached shape and hints.
struct ReductionGeometry {
    DimDyn out_shape;
    ArraySpecDynamic out_spec;
    ReducedDims reduced;
};

// Checks the dims in list order ("dim {} out of bounds for array of ndim {}", "duplicate dim
// {}"), then, when `reject_empty`, that no reduced dim has length 0 ("reduction on empty
// dimension not supported"); all InvalidArgument.  The output hints keep the kept dims' entries
// in order, renumber the dim order and multiply the cost by (reduced element count + 4).
Result<ReductionGeometry> reduction_geometry(std::span<const uint64_t> shape, const ArraySpecDynamic& hints,
                                             std::span<const uint64_t> dims, bool reject_empty);

// The callbacks that a kernel gives the read driver (tile fold, finalize, empty fill); defined
// with each kernel family.
template <Element T, class K>
struct ReductionCallbacks;

template <Element T, class K>
class ReductionOp final : public ArrayStorage {
public:
    using Traits = ReductionTraits<T, K>;
    using Out = typename Traits::Out;
    using Kernel = K;
    using Type = T;

    // Every kind over a list of dims (any order, any count); the input is released on failure.
    static Result<ReductionOp> make(IntoType<T> input, std::span<const uint64_t> dims)
        requires(!kernel_has_ddof<K> && !Traits::ONE_DIM)
    {
        return build(std::move(input), dims, K{});
    }
    // Variance and StandardDeviation: ddof is stored unchanged.
    static Result<ReductionOp> make(IntoType<T> input, std::span<const uint64_t> dims, double ddof)
        requires kernel_has_ddof<K>
    {
        return build(std::move(input), dims, K{ddof});
    }
    // ArgMax and ArgMin: exactly one dim.
    static Result<ReductionOp> make(IntoType<T> input, uint64_t dim)
        requires Traits::ONE_DIM
    {
        const uint64_t dims[1] = {dim};
        return build(std::move(input), dims, K{});
    }

    const IntoType<T>& input() const noexcept { return input_; }
    const K& kernel() const noexcept { return kernel_; }
    const ReducedDims& reduced_dims() const noexcept { return reduced_; }
    const ArraySpecDynamic& out_spec() const noexcept { return out_spec_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return out_shape_.span(); }
    const Dtype& dtype() const override { return static_dtype<Out>(); }
    // The input's shared part (block and codec choice, read size), the node's hints, flags 0.
    ArraySpec spec() const override { return ArraySpec(input_.handle().meta().spec.shared, out_spec_, 0); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo(Traits::NAME, input_); }

private:
    ReductionOp(IntoType<T> input, K kernel, ReductionGeometry g)
        : input_(std::move(input)),
          kernel_(kernel),
          out_shape_(g.out_shape),
          out_spec_(std::move(g.out_spec)),
          reduced_(g.reduced) {}

    static Result<ReductionOp> build(IntoType<T> input, std::span<const uint64_t> dims, K kernel) {
        const AnyMeta& meta = input.handle().meta();
        Result<ReductionGeometry> g = reduction_geometry(meta.shape.span(), meta.spec.dynamic, dims, Traits::REJECTS_EMPTY);
        if (!g) {
            { IntoType<T> released = std::move(input); }
            return std::unexpected(std::move(g).error());
        }
        return ReductionOp(std::move(input), kernel, std::move(*g));
    }

    IntoType<T> input_;
    K kernel_;
    DimDyn out_shape_;
    ArraySpecDynamic out_spec_;
    ReducedDims reduced_;
};

template <Element T>
using Sum = ReductionOp<T, SumKernel>;
template <Element T>
using Product = ReductionOp<T, ProductKernel>;
template <Element T>
using Mean = ReductionOp<T, MeanKernel>;
template <Element T>
using Max = ReductionOp<T, MaxKernel>;
template <Element T>
using Min = ReductionOp<T, MinKernel>;
template <Element T>
using All = ReductionOp<T, AllKernel>;
template <Element T>
using Any = ReductionOp<T, AnyKernel>;
template <Element T>
using Variance = ReductionOp<T, VarianceKernel>;
template <Element T>
using StandardDeviation = ReductionOp<T, StandardDeviationKernel>;
template <Element T>
using ArgMax = ReductionOp<T, ArgMaxKernel>;
template <Element T>
using ArgMin = ReductionOp<T, ArgMinKernel>;

// The instances that exist (sum.cpp, product.cpp, mean.cpp, extrema.cpp, variance.cpp,
// argext.cpp).
#define VEK_REDUCTION_INSTANCES_ALL(X, K)                                                                   \
    X(int8_t, K) X(int16_t, K) X(int32_t, K) X(int64_t, K) X(uint8_t, K) X(uint16_t, K) X(uint32_t, K)     \
        X(uint64_t, K) X(f16, K) X(f32, K) X(f64, K) X(Complex<f32>, K) X(Complex<f64>, K)
#define VEK_REDUCTION_INSTANCES_ORDERED(X, K)                                                               \
    X(int8_t, K) X(int16_t, K) X(int32_t, K) X(int64_t, K) X(uint8_t, K) X(uint16_t, K) X(uint32_t, K)     \
        X(uint64_t, K) X(f16, K) X(f32, K) X(f64, K) X(Bool, K)
#define VEK_REDUCTION_EXTERN(T, K) extern template class ReductionOp<T, K>;

VEK_REDUCTION_INSTANCES_ALL(VEK_REDUCTION_EXTERN, SumKernel)
VEK_REDUCTION_EXTERN(Bool, SumKernel)
VEK_REDUCTION_INSTANCES_ALL(VEK_REDUCTION_EXTERN, ProductKernel)
VEK_REDUCTION_INSTANCES_ALL(VEK_REDUCTION_EXTERN, MeanKernel)
VEK_REDUCTION_EXTERN(Bool, MeanKernel)
VEK_REDUCTION_INSTANCES_ORDERED(VEK_REDUCTION_EXTERN, MaxKernel)
VEK_REDUCTION_INSTANCES_ORDERED(VEK_REDUCTION_EXTERN, MinKernel)
VEK_REDUCTION_EXTERN(Bool, AllKernel)
VEK_REDUCTION_EXTERN(Bool, AnyKernel)
VEK_REDUCTION_INSTANCES_ALL(VEK_REDUCTION_EXTERN, VarianceKernel)
VEK_REDUCTION_EXTERN(Bool, VarianceKernel)
VEK_REDUCTION_INSTANCES_ALL(VEK_REDUCTION_EXTERN, StandardDeviationKernel)
VEK_REDUCTION_EXTERN(Bool, StandardDeviationKernel)
VEK_REDUCTION_INSTANCES_ORDERED(VEK_REDUCTION_EXTERN, ArgMaxKernel)
VEK_REDUCTION_INSTANCES_ORDERED(VEK_REDUCTION_EXTERN, ArgMinKernel)

#undef VEK_REDUCTION_EXTERN

}  // namespace vek
