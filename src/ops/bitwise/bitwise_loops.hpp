// Element functions and loop bodies of the bitwise kernels.  Included only by the family files
// bitwise*.cpp, each of which instantiates its own node types and loops explicitly.
//
// Every element function works on the unsigned pattern type of its width (Bits<T>), except the
// right shift, whose fill bit depends on the signedness.  A body is compiled once per pattern
// type and flag pair (bitwise_detail::binary_body / unary_body, kept out of line) and entered
// from the loops of both the signed and the unsigned node of that width.  Nothing branches on
// element values, so the contiguous variants vectorise.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ops/bitwise/bitwise.hpp"
#include "ops/unary/op1_loops.hpp"
#include "ops/binary/op2_loops.hpp"
#include "storage/elementwise_pipeline.hpp"

namespace vek::bitwise_detail {

// The pattern type of an element type: its unsigned integer of the same width; bool stays Bool.
template <class T>
struct BitsOf {
    using type = std::make_unsigned_t<T>;
};
template <>
struct BitsOf<Bool> {
    using type = Bool;
};
template <class T>
using Bits = typename BitsOf<T>::type;

template <class U>
inline constexpr unsigned WIDTH = 8 * sizeof(U);

// Unsigned arithmetic at least as wide as int: narrower operands would promote to signed int.
template <class U>
using Wide = std::conditional_t<(sizeof(U) < sizeof(unsigned)), unsigned, U>;

// ---- and, or, xor ----

struct AndOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U x, U y) const {
        return static_cast<U>(x & y);
    }
    [[gnu::always_inline]] Bool operator()(Bool x, Bool y) const {
        return Bool{static_cast<uint8_t>((x.byte != 0) & (y.byte != 0))};
    }
};
struct OrOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U x, U y) const {
        return static_cast<U>(x | y);
    }
    [[gnu::always_inline]] Bool operator()(Bool x, Bool y) const {
        return Bool{static_cast<uint8_t>((x.byte != 0) | (y.byte != 0))};
    }
};
struct XorOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U x, U y) const {
        return static_cast<U>(x ^ y);
    }
    [[gnu::always_inline]] Bool operator()(Bool x, Bool y) const {
        return Bool{static_cast<uint8_t>((x.byte != 0) ^ (y.byte != 0))};
    }
};

// ---- shifts: the count is reduced to its low log2(W) bits, never compared ----

template <class U>
[[gnu::always_inline]] inline unsigned shift_count(U c) {
    return static_cast<unsigned>(c) & (WIDTH<U> - 1);
}

struct ShiftLeftOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U v, U c) const {
        return static_cast<U>(static_cast<Wide<U>>(v) << shift_count(c));
    }
};
// T's own signedness decides the fill: arithmetic for signed T (C++20 defines >> on negative
// values as the floor division), logical for unsigned T.
struct ShiftRightOp {
    template <class T>
    [[gnu::always_inline]] T operator()(T v, T c) const {
        return static_cast<T>(v >> shift_count(static_cast<std::make_unsigned_t<T>>(c)));
    }
};

// ---- rotations: u32 count modulo W ----

struct RotateLeftOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U v, uint32_t c) const {
        return std::rotl(v, static_cast<int>(c & (WIDTH<U> - 1)));
    }
};
struct RotateRightOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U v, uint32_t c) const {
        return std::rotr(v, static_cast<int>(c & (WIDTH<U> - 1)));
    }
};

// ---- one-input element functions ----

struct NotOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U x) const {
        return static_cast<U>(~x);
    }
    [[gnu::always_inline]] Bool operator()(Bool x) const { return Bool{static_cast<uint8_t>(x.byte == 0)}; }
};

// Bits swapped within each byte (halves, pairs, neighbours), then the bytes reversed.
struct ReverseBitsOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U x) const {
        constexpr U ALL = static_cast<U>(~U{0});
        constexpr U M1 = ALL / 3;   // 0x55...
        constexpr U M2 = ALL / 5;   // 0x33...
        constexpr U M4 = ALL / 17;  // 0x0F...
        using W = Wide<U>;
        W w = x;
        w = ((w >> 4) & M4) | ((w & M4) << 4);
        w = ((w >> 2) & M2) | ((w & M2) << 2);
        w = ((w >> 1) & M1) | ((w & M1) << 1);
        return std::byteswap(static_cast<U>(w));
    }
};

struct SwapBytesOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U x) const {
        return std::byteswap(x);
    }
};

// Population count in lanes: bits summed in pairs, nibbles, bytes, then the bytes folded.  The
// processor's popcount instruction is not in the baseline instruction set, and this form
// vectorises.
template <class U>
[[gnu::always_inline]] inline uint32_t popcount(U x) {
    constexpr U ALL = static_cast<U>(~U{0});
    using W = Wide<U>;
    W w = x;
    w = w - ((w >> 1) & (ALL / 3));
    w = (w & (ALL / 5)) + ((w >> 2) & (ALL / 5));
    w = (w + (w >> 4)) & (ALL / 17);
    if constexpr (sizeof(U) > 1) w += w >> 8;
    if constexpr (sizeof(U) > 2) w += w >> 16;
    if constexpr (sizeof(U) > 4) w += w >> 32;
    return static_cast<uint32_t>(w & 0x7F);
}

// Every bit below the highest set bit set as well.
template <class U>
[[gnu::always_inline]] inline U smear_right(U x) {
    using W = Wide<U>;
    W w = x;
    w |= w >> 1;
    w |= w >> 2;
    w |= w >> 4;
    if constexpr (sizeof(U) > 1) w |= w >> 8;
    if constexpr (sizeof(U) > 2) w |= w >> 16;
    if constexpr (sizeof(U) > 4) w |= w >> 32;
    return static_cast<U>(w);
}

struct CountOnesOp {
    template <class U>
    [[gnu::always_inline]] uint32_t operator()(U x) const {
        return popcount(x);
    }
};
struct CountZerosOp {
    template <class U>
    [[gnu::always_inline]] uint32_t operator()(U x) const {
        return popcount(static_cast<U>(~x));
    }
};
// W for 0: nothing is smeared.
struct LeadingZerosOp {
    template <class U>
    [[gnu::always_inline]] uint32_t operator()(U x) const {
        return WIDTH<U> - popcount(smear_right(x));
    }
};
// The zeros below the lowest set bit become the only ones of (x - 1) AND NOT x; W for 0.
struct TrailingZerosOp {
    template <class U>
    [[gnu::always_inline]] uint32_t operator()(U x) const {
        return popcount(static_cast<U>(static_cast<U>(x - 1) & static_cast<U>(~x)));
    }
};

struct CopyOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U x) const {
        return x;
    }
};

// ---- the shared bodies ----

template <bool IC, bool OC, class TOut, class TA, class TB, class F>
[[gnu::noinline]] void binary_body(const Operand& a, const Operand& b, PtrMutNoalias out, int64_t out_stride,
                                   uint64_t count) {
    elementwise::binary_loop<IC, OC, TOut, TA, TB>(a, b, out, out_stride, count, F{});
}

template <bool IC, bool OC, class TOut, class TIn, class F>
[[gnu::noinline]] void unary_body(const Operand& in, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
    if constexpr (IC && OC && std::is_same_v<F, CopyOp>) {
        static_assert(std::is_same_v<TOut, TIn>);
        if (count != 0) std::memcpy(out.ptr, in.chunk_ptr, count * sizeof(TIn));
    } else {
        elementwise::unary_loop<IC, OC, TOut, TIn>(in, out, out_stride, count, F{});
    }
}

}  // namespace vek::bitwise_detail

namespace vek {

// The four loops of a two-input kernel: the body over value pattern VT and count pattern CT
// (spelled in terms of the loop's TA and TB).
#define VEK_BITWISE_OP2_LOOP(KernelName, Op, VT, CT)                                                     \
    template <bool IC, bool OC, class TA, class TB>                                                       \
    void KernelName::inner_loop(const KernelName&, const Operand& a, const Operand& b, PtrMutNoalias out, \
                                int64_t out_stride, uint64_t count) {                                     \
        using V = VT;                                                                                     \
        using C = CT;                                                                                     \
        bitwise_detail::binary_body<IC, OC, V, V, C, bitwise_detail::Op>(a, b, out, out_stride, count);   \
    }

// The four loops of a one-input stage over an operand: the body over the input's pattern type,
// writing patterns of the same width (or the u32 counts).
template <class F>
struct BitwiseOp1Loop {
    template <bool IC, bool OC, class P>
    static void run(const P& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        using In = typename P::InType;
        static_assert(std::is_same_v<typename P::Input, OperandTyped<In>>,
                      "bitwise stages read their input operand directly");
        using U = bitwise_detail::Bits<In>;
        using Out = std::conditional_t<std::is_same_v<typename P::Output, In>, U, typename P::Output>;
        bitwise_detail::unary_body<IC, OC, Out, U, F>(p.operand(), out, out_stride, count);
    }
};

}  // namespace vek
