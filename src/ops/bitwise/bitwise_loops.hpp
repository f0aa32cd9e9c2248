// Element functions and loop bodies of the bitwise kernels.  Included only by the family files
// bitwise*.cpp, each of which instantiates its own node types and loops explicitly.
//
// Every element function works on the unsigned pattern type of its width (Bits<T>), except the
// right shift, whose fill bit depends on the signedness.  A body is compiled once per pattern
// type and flag pair (bitwise_detail::binary_body / count_body / unary_body, kept out of line)
// and entered from the loops of both the signed and the unsigned node of that width.  Nothing
// branches on element values, so the contiguous variants vectorise; only count_body looks once
// per chunk whether all its shift or rotation counts are equal.  The bit counts have their own
// header (bitwise_count_ops.hpp), compiled once per instruction set.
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
// values as the floor division), logical for unsigned T.  The baseline has no arithmetic shift
// of 64-bit lanes, so i64 shifts the pattern with its sign bit cleared by complementing a
// negative value before and after (~(~v >> n) is the floor division for v < 0).
struct ShiftRightOp {
    template <class T>
    [[gnu::always_inline]] T operator()(T v, T c) const {
        using U = std::make_unsigned_t<T>;
        const unsigned n = shift_count(static_cast<U>(c));
        if constexpr (std::is_signed_v<T> && sizeof(T) == 8) {
            const U sign = U{0} - (static_cast<U>(v) >> 63);
            return static_cast<T>(((static_cast<U>(v) ^ sign) >> n) ^ sign);
        } else {
            return static_cast<T>(v >> n);
        }
    }
};

// ---- rotations: u32 count modulo W ----

// Without a branch on k = 0 (both shifts are then 0 and the halves coincide), so that a block
// rotated by one count vectorises.
struct RotateLeftOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U v, uint32_t c) const {
        const unsigned k = c & (WIDTH<U> - 1);
        const Wide<U> w = v;
        return static_cast<U>((w << k) | (w >> ((WIDTH<U> - k) & (WIDTH<U> - 1))));
    }
};
struct RotateRightOp {
    template <class U>
    [[gnu::always_inline]] U operator()(U v, uint32_t c) const {
        const unsigned k = c & (WIDTH<U> - 1);
        const Wide<U> w = v;
        return static_cast<U>((w >> k) | (w << ((WIDTH<U> - k) & (WIDTH<U> - 1))));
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

// Whether all `count` elements of T at p equal c, looked at 512 bytes at a time.
template <class T>
[[gnu::always_inline]] inline bool all_equal(const std::byte* p, uint64_t count, T c) {
    using C = std::make_unsigned_t<T>;
    constexpr uint64_t B = 512 / sizeof(T);
    uint64_t k = 0;
    for (; count - k >= B; k += B) {
        C differ = 0;
        // Unrolled completely, a block of 64-bit elements is not vectorised.
#pragma GCC unroll 4
        for (uint64_t i = k; i < k + B; ++i)
            differ |= static_cast<C>(static_cast<C>(elementwise::load<T>(p + i * sizeof(T))) ^ static_cast<C>(c));
        if (differ != 0) return false;
    }
    for (; k < count; ++k)
        if (elementwise::load<T>(p + k * sizeof(T)) != c) return false;
    return true;
}

// Shifts and rotations.  The baseline instruction set shifts vector lanes only all by one
// count, so a contiguous chunk whose counts are all equal (a count broadcast along the run
// arrives staged as such a chunk) is shifted by that one count in a loop that vectorises; any
// other chunk goes element by element.  A mixed chunk costs a look at one block.  Both paths
// apply the same element function.
template <bool IC, bool OC, class TOut, class TA, class TB, class F>
[[gnu::noinline]] void count_body(const Operand& a, const Operand& b, PtrMutNoalias out, int64_t out_stride,
                                  uint64_t count) {
    if constexpr (IC && OC) {
        if (count != 0) {
            const TB c = elementwise::load<TB>(b.chunk_ptr);
            if (all_equal<TB>(b.chunk_ptr, count, c)) {
                const std::byte* const ap = a.chunk_ptr;
                std::byte* const op = out.ptr;
                for (uint64_t i = 0; i < count; ++i)
                    elementwise::store<TOut>(op + i * sizeof(TOut), F{}(elementwise::load<TA>(ap + i * sizeof(TA)), c));
                return;
            }
        }
    }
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

// The four loops of a two-input kernel: Body (binary_body, or count_body for shifts and
// rotations) over value pattern VT and count pattern CT (spelled in terms of the loop's TA and TB).
#define VEK_BITWISE_OP2_LOOP(KernelName, Body, Op, VT, CT)                                               \
    template <bool IC, bool OC, class TA, class TB>                                                       \
    void KernelName::inner_loop(const KernelName&, const Operand& a, const Operand& b, PtrMutNoalias out, \
                                int64_t out_stride, uint64_t count) {                                     \
        using V = VT;                                                                                     \
        using C = CT;                                                                                     \
        bitwise_detail::Body<IC, OC, V, V, C, bitwise_detail::Op>(a, b, out, out_stride, count);          \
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
