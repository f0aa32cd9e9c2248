// Integer loops of Neg, Abs, Square and Sign: arithmetic modulo 2^N, branch-free per element so
// the shared loop shapes vectorise.
#include <cstdint>
#include <type_traits>

#include "ops/unary/op1.hpp"
#include "ops/unary/op1_loops.hpp"

namespace vek {

namespace {

template <class T>
using Unsigned = std::make_unsigned_t<T>;
// Unsigned arithmetic at least as wide as int: 8- and 16-bit operands would otherwise promote to
// int, where a product can overflow.
template <class T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, Unsigned<T>>;

template <class T>
[[gnu::always_inline]] inline T wrap_neg(T x) {
    return static_cast<T>(static_cast<Unsigned<T>>(Wide<T>{0} - static_cast<Wide<T>>(static_cast<Unsigned<T>>(x))));
}

}  // namespace

template <class T>
    requires op1_detail::signed_int<T>
struct Op1Elem<NegKernel, T> {
    [[gnu::always_inline]] static T apply(const NegKernel&, T x) { return wrap_neg(x); }
};

// MIN stays MIN.
template <class T>
    requires op1_detail::signed_int<T>
struct Op1Elem<AbsKernel, T> {
    [[gnu::always_inline]] static T apply(const AbsKernel&, T x) { return x < 0 ? wrap_neg(x) : x; }
};

// The low N bits of x * x; signed and unsigned of one width give the same bits.
template <class T>
    requires(op1_detail::signed_int<T> || op1_detail::unsigned_int<T>)
struct Op1Elem<SquareKernel, T> {
    [[gnu::always_inline]] static T apply(const SquareKernel&, T x) {
        const Wide<T> w = static_cast<Unsigned<T>>(x);
        return static_cast<T>(static_cast<Unsigned<T>>(w * w));
    }
};

template <class T>
    requires(op1_detail::signed_int<T> || op1_detail::unsigned_int<T>)
struct Op1Elem<SignKernel, T> {
    [[gnu::always_inline]] static T apply(const SignKernel&, T x) {
        if constexpr (std::is_signed_v<T>)
            return static_cast<T>(static_cast<int>(x > 0) - static_cast<int>(x < 0));
        else
            return static_cast<T>(x != 0);
    }
};

#define VEK_OP1_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_OP1_INT_STAGES(VEK_OP1_INSTANTIATE_STAGE)

}  // namespace vek
