// Map: a one-input node whose kernel holds values (the logarithm with a base, clamping).  It is
// exactly an Op1 over its input with that kernel, and reports "Map" with the inner Op1 as its one
// child.  Also the logarithm with a base: ln(x) times 1 / ln(base), fused in one pass.
#pragma once

#include <span>
#include <utility>

#include "codec/read_context.hpp"
#include "error.hpp"
#include "ops/into_type.hpp"
#include "ops/unary/op1.hpp"
#include "storage/buf.hpp"
#include "storage/core_trait.hpp"

namespace vek {

// An Op1 whose kernel holds values (the logarithm with a base, clamping): reports "Map" with the
// inner Op1 as its one child.
template <Op1Input S, class F>
    requires Op1KernelFor<F, typename S::Type>
class Map final : public ArrayStorage {
public:
    using Inner = Op1<S, F>;
    using Input = S;
    using Kernel = F;
    using InType = typename Inner::InType;
    using Type = typename Inner::Type;
    using Pipeline = typename Inner::Pipeline;

    // Never fails.
    static Result<Map> make(S input, F kernel) { return Map(VEK_TRY(Inner::make(std::move(input), std::move(kernel)))); }
    explicit Map(Inner op) noexcept : op_(std::move(op)) {}

    const Inner& op() const noexcept { return op_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        return op_.read_data(ranges, ctx, out);
    }
    std::span<const uint64_t> shape() const override { return op_.shape(); }
    const Dtype& dtype() const override { return op_.dtype(); }
    ArraySpec spec() const override { return op_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Map", op_); }

    Result<Pipeline> read_as_elementwise_pipeline(std::span<const Range> ranges, ReadContext& ctx) const {
        return op_.read_as_elementwise_pipeline(ranges, ctx);
    }

private:
    Inner op_;
};

// ---- logarithm with a base ----

// 1 / ln(base) in f64, for any base (1, 0, negatives, infinities and NaN give what the
// arithmetic gives).
f64 inv_ln_base_of(f64 base) noexcept;

// log_base(x) = ln(x) * factor, in one pass: a Map over a Ln node held by value.
template <class T>
using LogBase = Map<Ln<IntoType<T>>, LogBaseFactor<T>>;

// Builds Ln over the view, then the Map with the factor converted to T.  Never fails.
template <class T>
    requires op1_detail::real_float<T>
Result<LogBase<T>> log_base(IntoType<T> input, f64 inv_ln_base) {
    Ln<IntoType<T>> ln = VEK_TRY(Ln<IntoType<T>>::make(std::move(input)));
    return LogBase<T>::make(std::move(ln), LogBaseFactor<T>::from_f64(inv_ln_base));
}

}  // namespace vek
