// Two-input element-wise nodes.
//
//   Op2<TA, TB, K>           the shared body of every two-input node: inputs a (TA) and b (TB)
//                            of one shape, merged layout hints, kernel value K
//   Op2Pipeline<TA, TB, K>   one read's stage: both input operands and a reference to the kernel
//   Op2Kind<Kind, TA, TB>    the storage a dispatch row wraps: one Op2 plus the kind's printed
//                            name (and, for swapped kinds, the user's operand order)
//
// A kernel type K provides
//   template <class TA, class TB> using Output = ...;       the output element type
//   template <bool IC, bool OC, class TA, class TB>
//   static void inner_loop(const K&, const Operand& a, const Operand& b, PtrMutNoalias out,
//                          int64_t out_stride, uint64_t count);
// the four element loops under the engine's contract (elementwise_pipeline.hpp); a is always
// the left operand.  Loops may be declared here and defined (with explicit instantiation) in a
// family's .cpp file.
//
// A Kind type provides `using Kernel`, `static constexpr std::string_view NAME` and
// `static constexpr bool SWAPPED`.  A swapped kind is built with its operands reversed (a is the
// user's second operand, as greater-than built from less-than); it reports the user's order in
// its spec, children and mismatch message, while the kernel still receives a first.
//
// Invariants: a and b have identical shapes; nodes are immutable and never compute in make();
// a read evaluates each input once over the requested ranges (no fusion across handles).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "element_type.hpp"
#include "error.hpp"
#include "ops/into_type.hpp"
#include "storage/any.hpp"
#include "storage/buf.hpp"
#include "storage/core_trait.hpp"
#include "storage/elementwise_pipeline.hpp"
#include "storage/info.hpp"
#include "storage/operand.hpp"
#include "storage/params.hpp"

namespace vek {

// InvalidArgument "Op2 shape mismatch between `a` {:?} and `b` {:?}", the user's first operand's
// shape in the first place; shapes as "[2, 3]", a 0-d shape as "[]".
VEK_COLD Error op2_shape_mismatch_fail(std::span<const uint64_t> first, std::span<const uint64_t> second);

// The output hints of a two-input node from its inputs' (the user's first operand first).
ArraySpecDynamic op2_output_hints(const ArraySpecDynamic& first, const ArraySpecDynamic& second);

template <class K, class TA, class TB>
using Op2Output = typename K::template Output<TA, TB>;

template <class K, class TA, class TB>
concept Op2Kernel = Element<TA> && Element<TB> && Element<Op2Output<K, TA, TB>> &&
                    requires(const K& k, const Operand& a, const Operand& b, PtrMutNoalias out, int64_t s,
                             uint64_t n) {
                        K::template inner_loop<false, false, TA, TB>(k, a, b, out, s, n);
                        K::template inner_loop<false, true, TA, TB>(k, a, b, out, s, n);
                        K::template inner_loop<true, false, TA, TB>(k, a, b, out, s, n);
                        K::template inner_loop<true, true, TA, TB>(k, a, b, out, s, n);
                    };

// ---- the stage ----

template <Element TA, Element TB, class K>
    requires Op2Kernel<K, TA, TB>
struct Op2Pipeline {
    using Output = Op2Output<K, TA, TB>;

    OperandTyped<TA> a;
    OperandTyped<TB> b;
    const K& kernel;

    std::array<Operand*, 2> input_operands() { return {&a, &b}; }

    template <bool IC, bool OC>
    static void inner_loop(const Op2Pipeline& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        K::template inner_loop<IC, OC, TA, TB>(p.kernel, p.a, p.b, out, out_stride, count);
    }

    // Evaluates the region into `out` (checked by the node) or a pooled buffer.  Cannot fail; a
    // stop raised by a loop unwinds through it with every pooled buffer returned.
    StridedBuf to_buf(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) {
        return vek::to_buf(*this, ranges, ctx, out);
    }
};

// ---- the node ----

template <Element TA, Element TB, class K>
    requires Op2Kernel<K, TA, TB>
class Op2 {
public:
    using Kernel = K;
    using Output = Op2Output<K, TA, TB>;
    using Pipeline = Op2Pipeline<TA, TB, K>;

    // Takes over both views.  `swapped`: a is the user's second operand and b the first; it
    // decides only which shape the mismatch message names first and which input leads the hint
    // merge.  On a mismatch both views are released and nothing is built.
    static Result<Op2> make(IntoType<TA> a, IntoType<TB> b, bool swapped)
        requires std::default_initializable<K>
    {
        return make(std::move(a), std::move(b), K{}, swapped);
    }
    static Result<Op2> make(IntoType<TA> a, IntoType<TB> b, K kernel, bool swapped) {
        const ArrayStorageAny& first = swapped ? b.handle() : a.handle();
        const ArrayStorageAny& second = swapped ? a.handle() : b.handle();
        const std::span<const uint64_t> s1 = first.shape(), s2 = second.shape();
        if (!std::ranges::equal(s1, s2)) [[unlikely]]
            return std::unexpected(op2_shape_mismatch_fail(s1, s2));
        ArraySpecDynamic hints = op2_output_hints(first.meta().spec.dynamic, second.meta().spec.dynamic);
        return Op2(std::move(a), std::move(b), std::move(hints), std::move(kernel));
    }

    Op2(Op2&&) noexcept = default;
    Op2& operator=(Op2&&) noexcept = default;

    const IntoType<TA>& a() const noexcept { return a_; }
    const IntoType<TB>& b() const noexcept { return b_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }
    const K& kernel() const noexcept { return kernel_; }

    // Both inputs read over `ranges` as operands of TA and TB (a first; a's buffer goes back to
    // the pool when b fails), bundled with the kernel.
    Result<Pipeline> read_as_elementwise_pipeline(std::span<const Range> ranges, ReadContext& ctx) const {
        OperandTyped<TA> oa = VEK_TRY(a_.read_as_elementwise_pipeline(ranges, ctx));
        OperandTyped<TB> ob = VEK_TRY(b_.read_as_elementwise_pipeline(ranges, ctx));
        return Pipeline{std::move(oa), std::move(ob), kernel_};
    }

    // The destination is checked before either input is read; the ranges go to the inputs
    // unexamined.
    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
        VEK_TRY(check_out_buf(out, shape().size()));
        Pipeline p = VEK_TRY(read_as_elementwise_pipeline(ranges, ctx));
        return p.to_buf(ranges, ctx, out);
    }

    std::span<const uint64_t> shape() const { return a_.handle().shape(); }
    const Dtype& dtype() const { return static_dtype<Output>(); }
    // The shared part of the user's first operand (b when `swapped`), the merged hints, flags 0.
    ArraySpec spec(bool swapped = false) const {
        const ArrayStorageAny& first = swapped ? b_.handle() : a_.handle();
        return ArraySpec(first.meta().spec.shared, hints_, 0);
    }

private:
    Op2(IntoType<TA> a, IntoType<TB> b, ArraySpecDynamic hints, K kernel)
        : a_(std::move(a)), b_(std::move(b)), hints_(std::move(hints)), kernel_(std::move(kernel)) {}

    IntoType<TA> a_;
    IntoType<TB> b_;
    ArraySpecDynamic hints_;
    K kernel_;
};

// ---- named kinds ----

template <class Kind>
concept Op2KindTag = requires {
    typename Kind::Kernel;
    { Kind::NAME } -> std::convertible_to<std::string_view>;
    { Kind::SWAPPED } -> std::convertible_to<bool>;
};

template <Op2KindTag Kind, Element TA, Element TB>
class Op2Kind final : public ArrayStorage {
public:
    using Kernel = typename Kind::Kernel;
    using Node = Op2<TA, TB, Kernel>;
    using Output = typename Node::Output;
    static constexpr std::string_view NAME = Kind::NAME;
    static constexpr bool SWAPPED = Kind::SWAPPED;

    // The node over a and b; for a SWAPPED kind the caller passes the user's operands reversed
    // (a is the user's second).  Fails only with the shape mismatch of Op2::make.
    static Result<Op2Kind> make(IntoType<TA> a, IntoType<TB> b)
        requires std::default_initializable<Kernel>
    {
        return Op2Kind(VEK_TRY(Node::make(std::move(a), std::move(b), SWAPPED)));
    }
    static Result<Op2Kind> make(IntoType<TA> a, IntoType<TB> b, Kernel kernel) {
        return Op2Kind(VEK_TRY(Node::make(std::move(a), std::move(b), std::move(kernel), SWAPPED)));
    }

    Op2Kind(Op2Kind&&) noexcept = default;

    const Node& op() const noexcept { return op_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override;
    const Dtype& dtype() const override;
    ArraySpec spec() const override;
    ArrayStorageInfo info() const override;

private:
    explicit Op2Kind(Node op) noexcept : op_(std::move(op)) {}

    Node op_;
};

template <Op2KindTag Kind, Element TA, Element TB>
Result<StridedBuf> Op2Kind<Kind, TA, TB>::read_data(std::span<const Range> ranges, ReadContext& ctx,
                                                    StridedBuf* out) const {
    return op_.read_data(ranges, ctx, out);
}
template <Op2KindTag Kind, Element TA, Element TB>
std::span<const uint64_t> Op2Kind<Kind, TA, TB>::shape() const {
    return op_.shape();
}
template <Op2KindTag Kind, Element TA, Element TB>
const Dtype& Op2Kind<Kind, TA, TB>::dtype() const {
    return op_.dtype();
}
template <Op2KindTag Kind, Element TA, Element TB>
ArraySpec Op2Kind<Kind, TA, TB>::spec() const {
    return op_.spec(SWAPPED);
}
template <Op2KindTag Kind, Element TA, Element TB>
ArrayStorageInfo Op2Kind<Kind, TA, TB>::info() const {
    if constexpr (SWAPPED) return ArrayStorageInfo(NAME, op_.b(), op_.a());
    return ArrayStorageInfo(NAME, op_.a(), op_.b());
}

// ---- arithmetic: Add, Sub, Mul, Div, Pow ----
//
// Integers wrap (Div truncates toward zero and stops the read with "attempt to divide by zero"
// or "attempt to divide with overflow"); f32 and f64 are one IEEE operation; f16 goes through
// f32 and rounds back; complex uses the textbook formulas without scaling.  The loops live in
// the family files op2_*.cpp, one explicit instance per supported type pair.

// The 13 element types of Add, Sub, Mul and Div: every type but bool.
template <class T>
concept ArithElement = Element<T> && !std::same_as<T, Bool>;

// The integer types, which Pow also takes with a u64 exponent: for a Python int that no narrower
// exponent slot holds, applied in full.
template <class T>
concept PowIntBase = std::same_as<T, int8_t> || std::same_as<T, uint8_t> || std::same_as<T, int16_t> ||
                     std::same_as<T, uint16_t> || std::same_as<T, int32_t> || std::same_as<T, uint32_t> ||
                     std::same_as<T, int64_t> || std::same_as<T, uint64_t>;

// The (base, exponent) pairs of Pow: the 12 of the dispatch table, and every integer base with a
// u64 exponent.
template <class TA, class TB>
concept PowPair = (PowIntBase<TA> && std::same_as<TB, uint64_t>) ||
                  (std::same_as<TA, int8_t> && std::same_as<TB, uint8_t>) ||
                  (std::same_as<TA, uint8_t> && std::same_as<TB, uint8_t>) ||
                  (std::same_as<TA, int16_t> && std::same_as<TB, uint16_t>) ||
                  (std::same_as<TA, uint16_t> && std::same_as<TB, uint16_t>) ||
                  (std::same_as<TA, int32_t> && std::same_as<TB, uint32_t>) ||
                  (std::same_as<TA, uint32_t> && std::same_as<TB, uint32_t>) ||
                  (std::same_as<TA, int64_t> && std::same_as<TB, uint32_t>) ||
                  (std::same_as<TA, uint64_t> && std::same_as<TB, uint32_t>) ||
                  (std::same_as<TA, f32> && std::same_as<TB, f32>) ||
                  (std::same_as<TA, f32> && std::same_as<TB, int32_t>) ||
                  (std::same_as<TA, f64> && std::same_as<TB, f64>) ||
                  (std::same_as<TA, f64> && std::same_as<TB, int32_t>);

#define VEK_OP2_ARITH_KERNEL(KernelName)                                                                 \
    struct KernelName {                                                                                  \
        template <class TA, class TB>                                                                    \
        using Output = TA;                                                                               \
        template <bool IC, bool OC, class TA, class TB>                                                  \
        static void inner_loop(const KernelName&, const Operand& a, const Operand& b, PtrMutNoalias out, \
                               int64_t out_stride, uint64_t count);                                      \
    }

VEK_OP2_ARITH_KERNEL(AddKernel);
VEK_OP2_ARITH_KERNEL(SubKernel);
VEK_OP2_ARITH_KERNEL(MulKernel);
VEK_OP2_ARITH_KERNEL(DivKernel);
VEK_OP2_ARITH_KERNEL(PowKernel);
#undef VEK_OP2_ARITH_KERNEL

struct AddKind {
    using Kernel = AddKernel;
    static constexpr std::string_view NAME = "Add";
    static constexpr bool SWAPPED = false;
};
struct SubKind {
    using Kernel = SubKernel;
    static constexpr std::string_view NAME = "Sub";
    static constexpr bool SWAPPED = false;
};
struct MulKind {
    using Kernel = MulKernel;
    static constexpr std::string_view NAME = "Mul";
    static constexpr bool SWAPPED = false;
};
struct DivKind {
    using Kernel = DivKernel;
    static constexpr std::string_view NAME = "Div";
    static constexpr bool SWAPPED = false;
};
struct PowKind {
    using Kernel = PowKernel;
    static constexpr std::string_view NAME = "Pow";
    static constexpr bool SWAPPED = false;
};

// Add<T>::make(IntoType<T> a, IntoType<T> b) -> Result<Add<T>>, likewise Sub, Mul, Div;
// Pow<TA, TB>::make(IntoType<TA> base, IntoType<TB> exponent).  The second parameter of Add,
// Sub, Mul and Div exists only to mirror Pow; it must equal the first.
template <class TA, class TB = TA>
    requires ArithElement<TA> && std::same_as<TA, TB>
using Add = Op2Kind<AddKind, TA, TB>;
template <class TA, class TB = TA>
    requires ArithElement<TA> && std::same_as<TA, TB>
using Sub = Op2Kind<SubKind, TA, TB>;
template <class TA, class TB = TA>
    requires ArithElement<TA> && std::same_as<TA, TB>
using Mul = Op2Kind<MulKind, TA, TB>;
template <class TA, class TB = TA>
    requires ArithElement<TA> && std::same_as<TA, TB>
using Div = Op2Kind<DivKind, TA, TB>;
template <class TA, class TB>
    requires PowPair<TA, TB>
using Pow = Op2Kind<PowKind, TA, TB>;

// The instances, for explicit instantiation: X(Kind, TA, TB).
#define VEK_OP2_ARITH_SAME(X, Kind)                                                                      \
    X(Kind, int8_t, int8_t) X(Kind, int16_t, int16_t) X(Kind, int32_t, int32_t) X(Kind, int64_t, int64_t) \
    X(Kind, uint8_t, uint8_t) X(Kind, uint16_t, uint16_t) X(Kind, uint32_t, uint32_t)                    \
    X(Kind, uint64_t, uint64_t) X(Kind, f16, f16) X(Kind, f32, f32) X(Kind, f64, f64)                    \
    X(Kind, Complex<f32>, Complex<f32>) X(Kind, Complex<f64>, Complex<f64>)
#define VEK_OP2_POW_PAIRS(X)                                                                             \
    X(PowKind, int8_t, uint8_t) X(PowKind, uint8_t, uint8_t) X(PowKind, int16_t, uint16_t)               \
    X(PowKind, uint16_t, uint16_t) X(PowKind, int32_t, uint32_t) X(PowKind, uint32_t, uint32_t)          \
    X(PowKind, int64_t, uint32_t) X(PowKind, uint64_t, uint32_t) X(PowKind, f32, f32)                    \
    X(PowKind, f32, int32_t) X(PowKind, f64, f64) X(PowKind, f64, int32_t)                               \
    X(PowKind, int8_t, uint64_t) X(PowKind, uint8_t, uint64_t) X(PowKind, int16_t, uint64_t)             \
    X(PowKind, uint16_t, uint64_t) X(PowKind, int32_t, uint64_t) X(PowKind, uint32_t, uint64_t)          \
    X(PowKind, int64_t, uint64_t) X(PowKind, uint64_t, uint64_t)
#define VEK_OP2_ARITH_INSTANCES(X)                                                                       \
    VEK_OP2_ARITH_SAME(X, AddKind) VEK_OP2_ARITH_SAME(X, SubKind) VEK_OP2_ARITH_SAME(X, MulKind)         \
    VEK_OP2_ARITH_SAME(X, DivKind) VEK_OP2_POW_PAIRS(X)

#define VEK_OP2_EXTERN_KIND(Kind, TA, TB) extern template class Op2Kind<Kind, TA, TB>;
VEK_OP2_ARITH_INSTANCES(VEK_OP2_EXTERN_KIND)
#undef VEK_OP2_EXTERN_KIND

}  // namespace vek
