// One-input element-wise nodes: the generic node Op1, its pipeline stage Op1Pipeline, the named
// kinds over it (Op1Kind), and the unary kernels of this module.
//
//   Op1<S, K>          input S (a typed view, or an Op1-based node held by value), its own
//                      layout hints (the input's plus one element-wise cost of 1.0) and kernel K
//   Op1Kind<S, K>      exactly an Op1 that reports K::NAME ("Neg", "Sqrt", "Cast", ...)
//   Map<S, F>          (ops/map.hpp) an Op1 whose kernel holds values; reports "Map"
//   Op1Pipeline        the stage of one read: the input's pipeline (an operand, or a nested
//                      stage) and a reference to the node's kernel
//
// A kernel type K declares which input element types it serves and what it makes of each:
//   K::NAME                          the name a node of kind K reports
//   K::template ACCEPTS<In>          true exactly for the input types a node exists for
//   K::template Output<In>           the output element type over In
// Its element loops are Op1Loop<K, In> (ops/unary/op1_loops.hpp): by default one element function
// (Op1Elem<K, In>) applied through the shared loop shapes.  Loops are compiled in the kernels'
// own .cpp files and instantiated there (VEK_OP1_INSTANTIATE_LOOPS); this header only declares
// them, so building and reading nodes never compiles a loop.
//
// Invariants: nodes are immutable after construction and never fail to build; the shape is
// always the input's and the dtype Output's static dtype; spec() carries the input's shared
// part, the node's own hints and the flag byte 0.  A read checks the destination before the
// input is read, and the input's pooled buffer is released when the stage dies, on every path.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "codec/read_context.hpp"
#include "element_type.hpp"
#include "error.hpp"
#include "ops/into_type.hpp"
#include "storage/buf.hpp"
#include "storage/core_trait.hpp"
#include "storage/elementwise_pipeline.hpp"
#include "storage/operand.hpp"
#include "storage/params.hpp"

namespace vek {

// ---- kernel types ----

template <class K, class In>
concept Op1KernelFor = Element<In> && requires {
    { K::NAME } -> std::convertible_to<std::string_view>;
    requires K::template ACCEPTS<In>;
    typename K::template Output<In>;
    requires Element<typename K::template Output<In>>;
};

template <class K, class In>
    requires Op1KernelFor<K, In>
using op1_output_t = typename K::template Output<In>;

// ---- the stage ----

template <class In, class K, Element InT>
struct Op1Pipeline;

namespace op1_detail {

// What a stage's input slot is: a typed operand, or a nested stage.
template <class P>
struct InputSlot;
template <Element T>
struct InputSlot<OperandTyped<T>> {
    using Value = T;  // the element type the slot delivers
    using Leaf = T;   // the element type of the innermost operand
    static Operand& operand(OperandTyped<T>& s) noexcept { return s; }
    static const Operand& operand(const OperandTyped<T>& s) noexcept { return s; }
};
template <class In, class K, Element InT>
struct InputSlot<Op1Pipeline<In, K, InT>> {
    using Value = typename Op1Pipeline<In, K, InT>::Output;
    using Leaf = typename InputSlot<In>::Leaf;
    static Operand& operand(Op1Pipeline<In, K, InT>& s) noexcept { return InputSlot<In>::operand(s.input); }
    static const Operand& operand(const Op1Pipeline<In, K, InT>& s) noexcept {
        return InputSlot<In>::operand(s.input);
    }
};

}  // namespace op1_detail

// The stage of a one-input node.  `input` owns the input's read result (through the innermost
// operand); `kernel` is borrowed from the node for the read.  The element loops are declared
// here and defined in ops/unary/op1_loops.hpp.
template <class In, class K, Element InT>
struct Op1Pipeline {
    static_assert(std::is_same_v<typename op1_detail::InputSlot<In>::Value, InT>);
    using Input = In;
    using Kernel = K;
    using InType = InT;
    using Leaf = typename op1_detail::InputSlot<In>::Leaf;
    using Output = op1_output_t<K, InT>;

    In input;
    const K& kernel;

    std::array<Operand*, 1> input_operands() noexcept { return {&op1_detail::InputSlot<In>::operand(input)}; }
    // The innermost input operand: the loops read its chunk pointer and stride.
    const Operand& operand() const noexcept { return op1_detail::InputSlot<In>::operand(input); }

    template <bool IC, bool OC>
    static void inner_loop(const Op1Pipeline& p, PtrMutNoalias out, int64_t out_stride, uint64_t count);
};

// A stage over a typed operand.
template <Element In, class K>
using Op1Stage = Op1Pipeline<OperandTyped<In>, K, In>;

// Declares the four loops of one stage type as instantiated elsewhere (VEK_OP1_INSTANTIATE_LOOPS).
#define VEK_OP1_EXTERN_LOOPS(...)                                                                                       \
    extern template void __VA_ARGS__::inner_loop<false, false>(const __VA_ARGS__&, ::vek::PtrMutNoalias, int64_t,      \
                                                               uint64_t);                                              \
    extern template void __VA_ARGS__::inner_loop<false, true>(const __VA_ARGS__&, ::vek::PtrMutNoalias, int64_t,       \
                                                              uint64_t);                                               \
    extern template void __VA_ARGS__::inner_loop<true, false>(const __VA_ARGS__&, ::vek::PtrMutNoalias, int64_t,       \
                                                              uint64_t);                                               \
    extern template void __VA_ARGS__::inner_loop<true, true>(const __VA_ARGS__&, ::vek::PtrMutNoalias, int64_t, uint64_t)

// ---- the generic node ----

template <class S>
concept Op1Input = std::is_base_of_v<ArrayStorage, S> && Element<typename S::Type> && requires(
    const S& s, std::span<const Range> r, ReadContext& ctx) { s.read_as_elementwise_pipeline(r, ctx); };

template <Op1Input S, class K>
    requires Op1KernelFor<K, typename S::Type>
class Op1 final : public ArrayStorage {
public:
    using Input = S;
    using Kernel = K;
    using InType = typename S::Type;
    using Type = op1_output_t<K, InType>;
    using InputPipeline =
        typename decltype(std::declval<const S&>().read_as_elementwise_pipeline(std::declval<std::span<const Range>>(),
                                                                                std::declval<ReadContext&>()))::value_type;
    using Pipeline = Op1Pipeline<InputPipeline, K, InType>;

    // A kernel without values.  Never fails.
    static Result<Op1> make(S input)
        requires std::is_default_constructible_v<K>
    {
        return make(std::move(input), K{});
    }
    // A kernel with values.  Never fails.
    static Result<Op1> make(S input, K kernel) {
        ArraySpecDynamic hints = input.spec().dynamic();
        hints.add_elementwise_cost(1.0f);
        return Op1(std::move(input), std::move(hints), std::move(kernel));
    }

    const S& input() const noexcept { return input_; }
    const K& kernel() const noexcept { return kernel_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        VEK_TRY(check_out_buf(out, shape()));
        Pipeline stage = VEK_TRY(read_as_elementwise_pipeline(ranges, ctx));
        return to_buf(stage, ranges, ctx, out);
    }
    std::span<const uint64_t> shape() const override { return input_.shape(); }
    const Dtype& dtype() const override { return static_dtype<Type>(); }
    ArraySpec spec() const override { return ArraySpec(input_.spec().shared(), hints_, 0); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Op1", input_); }

    // The stage over the input's pipeline for the same region; the input's errors pass unchanged.
    Result<Pipeline> read_as_elementwise_pipeline(std::span<const Range> ranges, ReadContext& ctx) const {
        InputPipeline in = VEK_TRY(input_.read_as_elementwise_pipeline(ranges, ctx));
        return Pipeline{std::move(in), kernel_};
    }

private:
    Op1(S input, ArraySpecDynamic hints, K kernel)
        : input_(std::move(input)), hints_(std::move(hints)), kernel_(std::move(kernel)) {}

    S input_;
    ArraySpecDynamic hints_;
    K kernel_;
};

// A named kind: an Op1 that reports its kernel's name.  Everything else is the Op1's.
template <Op1Input S, class K>
    requires Op1KernelFor<K, typename S::Type>
class Op1Kind final : public ArrayStorage {
public:
    using Inner = Op1<S, K>;
    using Input = S;
    using Kernel = K;
    using InType = typename Inner::InType;
    using Type = typename Inner::Type;
    using Pipeline = typename Inner::Pipeline;

    // Never fails.
    static Result<Op1Kind> make(S input)
        requires std::is_default_constructible_v<K>
    {
        return Op1Kind(VEK_TRY(Inner::make(std::move(input))));
    }
    explicit Op1Kind(Inner op) noexcept : op_(std::move(op)) {}

    const Inner& op() const noexcept { return op_; }
    const S& input() const noexcept { return op_.input(); }
    const ArraySpecDynamic& hints() const noexcept { return op_.hints(); }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        return op_.read_data(ranges, ctx, out);
    }
    std::span<const uint64_t> shape() const override { return op_.shape(); }
    const Dtype& dtype() const override { return op_.dtype(); }
    ArraySpec spec() const override { return op_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo(K::NAME, op_.input()); }

    Result<Pipeline> read_as_elementwise_pipeline(std::span<const Range> ranges, ReadContext& ctx) const {
        return op_.read_as_elementwise_pipeline(ranges, ctx);
    }

private:
    Inner op_;
};


// ---- the unary kernels of this module ----

namespace op1_detail {
template <class T, class... Ts>
inline constexpr bool one_of = (std::is_same_v<T, Ts> || ...);
template <class T>
inline constexpr bool signed_int = one_of<T, int8_t, int16_t, int32_t, int64_t>;
template <class T>
inline constexpr bool unsigned_int = one_of<T, uint8_t, uint16_t, uint32_t, uint64_t>;
template <class T>
inline constexpr bool real_float = one_of<T, f16, f32, f64>;
template <class T>
inline constexpr bool complex_float = one_of<T, Complex<f32>, Complex<f64>>;

template <class T>
struct AbsOutput {
    using type = T;
};
template <class T>
struct AbsOutput<Complex<T>> {
    using type = T;
};
}  // namespace op1_detail

// Wrapping negation; sign-bit flip for floats; both sign bits for complex.
struct NegKernel {
    static constexpr std::string_view NAME = "Neg";
    template <class In>
    static constexpr bool ACCEPTS =
        op1_detail::signed_int<In> || op1_detail::real_float<In> || op1_detail::complex_float<In>;
    template <class In>
    using Output = In;
};
// Wrapping magnitude; sign-bit clear for floats; the modulus (hypot) for complex.
struct AbsKernel {
    static constexpr std::string_view NAME = "Abs";
    template <class In>
    static constexpr bool ACCEPTS =
        op1_detail::signed_int<In> || op1_detail::real_float<In> || op1_detail::complex_float<In>;
    template <class In>
    using Output = typename op1_detail::AbsOutput<In>::type;
};
struct SquareKernel {
    static constexpr std::string_view NAME = "Square";
    template <class In>
    static constexpr bool ACCEPTS = op1_detail::signed_int<In> || op1_detail::unsigned_int<In> ||
                                    op1_detail::real_float<In> || op1_detail::complex_float<In>;
    template <class In>
    using Output = In;
};
struct SignKernel {
    static constexpr std::string_view NAME = "Sign";
    template <class In>
    static constexpr bool ACCEPTS =
        op1_detail::signed_int<In> || op1_detail::unsigned_int<In> || op1_detail::real_float<In>;
    template <class In>
    using Output = In;
};

// The float kinds: f16, f32 and f64 in, the same type out.
#define VEK_OP1_FLOAT_KERNEL(Kernel, Name)                                   \
    struct Kernel {                                                          \
        static constexpr std::string_view NAME = Name;                       \
        template <class In>                                                  \
        static constexpr bool ACCEPTS = op1_detail::real_float<In>;          \
        template <class In>                                                  \
        using Output = In;                                                   \
    }
VEK_OP1_FLOAT_KERNEL(FloorKernel, "Floor");
VEK_OP1_FLOAT_KERNEL(CeilKernel, "Ceil");
VEK_OP1_FLOAT_KERNEL(RoundKernel, "Round");
VEK_OP1_FLOAT_KERNEL(SqrtKernel, "Sqrt");
VEK_OP1_FLOAT_KERNEL(ExpKernel, "Exp");
VEK_OP1_FLOAT_KERNEL(LnKernel, "Ln");
VEK_OP1_FLOAT_KERNEL(SinKernel, "Sin");
VEK_OP1_FLOAT_KERNEL(CosKernel, "Cos");
VEK_OP1_FLOAT_KERNEL(TanKernel, "Tan");
VEK_OP1_FLOAT_KERNEL(AsinKernel, "Asin");
VEK_OP1_FLOAT_KERNEL(AcosKernel, "Acos");
VEK_OP1_FLOAT_KERNEL(AtanKernel, "Atan");
#undef VEK_OP1_FLOAT_KERNEL

// The named kinds: Neg<IntoType<f32>>::make(view), and so on.
template <class S>
using Neg = Op1Kind<S, NegKernel>;
template <class S>
using Abs = Op1Kind<S, AbsKernel>;
template <class S>
using Square = Op1Kind<S, SquareKernel>;
template <class S>
using Sign = Op1Kind<S, SignKernel>;
template <class S>
using Floor = Op1Kind<S, FloorKernel>;
template <class S>
using Ceil = Op1Kind<S, CeilKernel>;
template <class S>
using Round = Op1Kind<S, RoundKernel>;
template <class S>
using Sqrt = Op1Kind<S, SqrtKernel>;
template <class S>
using Exp = Op1Kind<S, ExpKernel>;
template <class S>
using Ln = Op1Kind<S, LnKernel>;
template <class S>
using Sin = Op1Kind<S, SinKernel>;
template <class S>
using Cos = Op1Kind<S, CosKernel>;
template <class S>
using Tan = Op1Kind<S, TanKernel>;
template <class S>
using Asin = Op1Kind<S, AsinKernel>;
template <class S>
using Acos = Op1Kind<S, AcosKernel>;
template <class S>
using Atan = Op1Kind<S, AtanKernel>;

// ---- logarithm with a base ----

// Multiplies a natural logarithm by 1 / ln(base), held as T.  f16 multiplies in f32 (exact for
// two f16 values) and rounds the product once to f16.
template <class T>
    requires op1_detail::real_float<T>
struct LogBaseFactor {
    static constexpr std::string_view NAME = "LogBaseFactor";
    template <class In>
    static constexpr bool ACCEPTS = std::is_same_v<In, T>;
    template <class In>
    using Output = T;

    T inv_ln_base;

    // The factor as T: f64 unchanged, f32 rounded once, f16 rounded to f32 and then to f16.
    static LogBaseFactor from_f64(f64 inv_ln_base) noexcept {
        if constexpr (std::is_same_v<T, f64>)
            return {inv_ln_base};
        else if constexpr (std::is_same_v<T, f32>)
            return {static_cast<f32>(inv_ln_base)};
        else
            return {f16::from_f32(static_cast<f32>(inv_ln_base))};
    }

    [[gnu::always_inline]] T operator()(T y) const noexcept {
        if constexpr (std::is_same_v<T, f16>)
            return f16::from_f32(y.to_f32() * inv_ln_base.to_f32());
        else
            return y * inv_ln_base;
    }
};

// ---- compiled loops ----

#define VEK_OP1_INT_STAGES(X)                                                                                \
    X(NegKernel, int8_t) X(NegKernel, int16_t) X(NegKernel, int32_t) X(NegKernel, int64_t)                   \
    X(AbsKernel, int8_t) X(AbsKernel, int16_t) X(AbsKernel, int32_t) X(AbsKernel, int64_t)                   \
    X(SquareKernel, int8_t) X(SquareKernel, int16_t) X(SquareKernel, int32_t) X(SquareKernel, int64_t)       \
    X(SquareKernel, uint8_t) X(SquareKernel, uint16_t) X(SquareKernel, uint32_t) X(SquareKernel, uint64_t)   \
    X(SignKernel, int8_t) X(SignKernel, int16_t) X(SignKernel, int32_t) X(SignKernel, int64_t)               \
    X(SignKernel, uint8_t) X(SignKernel, uint16_t) X(SignKernel, uint32_t) X(SignKernel, uint64_t)

#define VEK_OP1_ARITH_KERNELS(X, T)                                                                        \
    X(NegKernel, T) X(AbsKernel, T) X(SquareKernel, T) X(SignKernel, T) X(FloorKernel, T) X(CeilKernel, T) \
    X(RoundKernel, T) X(SqrtKernel, T)
#define VEK_OP1_TRANSCENDENTAL_KERNELS(X, T)                                                              \
    X(ExpKernel, T) X(LnKernel, T) X(SinKernel, T) X(CosKernel, T) X(TanKernel, T) X(AsinKernel, T)        \
    X(AcosKernel, T) X(AtanKernel, T)

#define VEK_OP1_COMPLEX_STAGES(X)                                                                           \
    X(NegKernel, Complex<f32>) X(NegKernel, Complex<f64>) X(AbsKernel, Complex<f32>)                        \
    X(AbsKernel, Complex<f64>) X(SquareKernel, Complex<f32>) X(SquareKernel, Complex<f64>)

#define VEK_OP1_EXTERN_STAGE(K, T) VEK_OP1_EXTERN_LOOPS(::vek::Op1Stage<T, ::vek::K>);

VEK_OP1_INT_STAGES(VEK_OP1_EXTERN_STAGE)
VEK_OP1_ARITH_KERNELS(VEK_OP1_EXTERN_STAGE, f32)
VEK_OP1_ARITH_KERNELS(VEK_OP1_EXTERN_STAGE, f64)
VEK_OP1_ARITH_KERNELS(VEK_OP1_EXTERN_STAGE, f16)
VEK_OP1_TRANSCENDENTAL_KERNELS(VEK_OP1_EXTERN_STAGE, f32)
VEK_OP1_TRANSCENDENTAL_KERNELS(VEK_OP1_EXTERN_STAGE, f64)
VEK_OP1_TRANSCENDENTAL_KERNELS(VEK_OP1_EXTERN_STAGE, f16)
VEK_OP1_COMPLEX_STAGES(VEK_OP1_EXTERN_STAGE)

// The fused stage of the logarithm with a base.
template <class T>
using LogBaseStage = Op1Pipeline<Op1Stage<T, LnKernel>, LogBaseFactor<T>, T>;
VEK_OP1_EXTERN_LOOPS(::vek::LogBaseStage<f16>);
VEK_OP1_EXTERN_LOOPS(::vek::LogBaseStage<f32>);
VEK_OP1_EXTERN_LOOPS(::vek::LogBaseStage<f64>);

}  // namespace vek
