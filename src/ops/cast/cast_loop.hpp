// The element loops of the casts, as the loops of their stages CastStage<S, T>: included only by
// cast_loops_*.cpp, which instantiate them (other code sees the extern declarations of
// ops/cast/cast.hpp).
//
// Four variants per pair, by InnerLoopFlags (IC: the input is dense, OC: the output is):
// - any strided side: four elements per step, then the rest one at a time;
// - both dense: byte-copy pairs are one memcpy; pairs with an f16 side go in blocks of
//   L = 128 / max(sizeof S, sizeof T) elements through local arrays, where the half-precision
//   step runs four lanes at a time (a rest of at least CAST_TAIL_BLOCK_MIN elements as one more,
//   partly filled block, a shorter one element by element); every other pair is one plain loop
//   over non-aliasing pointers, which the compiler vectorises.
// Every path applies the same conversion (cast_element, or the lane forms proven equal to it),
// so the bytes written depend only on the input values, never on the variant, the count or an
// element's position.  Element bytes move through memcpy: operands may be misaligned.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "element_type.hpp"
#include "ops/cast/cast.hpp"
#include "ops/cast/cast_element.hpp"
#include "ops/unary/op1_loops.hpp"
#include "storage/elementwise_pipeline.hpp"
#include "storage/operand.hpp"

namespace vek {

template <class S, class T>
inline constexpr uint64_t CAST_BLOCK_LEN = 128 / std::max(sizeof(S), sizeof(T));
// A dense rest of an f16 pair this long is converted as a partly filled block rather than one by
// one.
inline constexpr uint64_t CAST_TAIL_BLOCK_MIN = 8;

namespace cast_detail {

// Complex elements move part by part: a whole-element copy through the stack would make every
// store of a result wait on two narrower stores (no store forwarding).
template <class T>
[[gnu::always_inline]] inline T load(const std::byte* p) noexcept {
    if constexpr (is_complex_v<T>) {
        return T(load<part_t<T>>(p), load<part_t<T>>(p + sizeof(part_t<T>)));
    } else {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    }
}
template <class T>
[[gnu::always_inline]] inline void store(std::byte* p, const T& v) noexcept {
    if constexpr (is_complex_v<T>) {
        const part_t<T> re = v.real();
        const part_t<T> im = v.imag();
        std::memcpy(p, &re, sizeof re);
        std::memcpy(p + sizeof re, &im, sizeof im);
    } else {
        std::memcpy(p, &v, sizeof(T));
    }
}

// Pairs whose dense blocks run the four-lane half-precision forms.
template <class S, class T>
inline constexpr bool widens_f16_v =
    std::is_same_v<S, f16> && !std::is_same_v<T, f16> && !std::is_same_v<T, Bool>;
template <class S, class T>
inline constexpr bool narrows_to_f16_v =
    std::is_same_v<T, f16> && !std::is_same_v<S, f16> && !std::is_same_v<S, Bool>;

// Converts n <= L dense elements of an f16 pair through local arrays: f16 sources widen four
// lanes at a time and convert on from f32; f16 targets convert to f32 and narrow four lanes at a
// time.  Elements of a partial block beyond n are zero and their results are dropped.
template <class S, class T, uint64_t L>
[[gnu::always_inline]] inline void convert_f16_block(const std::byte* src, std::byte* dst, uint64_t n) {
    static_assert(L % 4 == 0);
    alignas(16) S in[L];
    alignas(16) f32 mid[L];
    alignas(16) T res[L];
    if (n < L) std::memset(static_cast<void*>(in), 0, sizeof in);
    std::memcpy(static_cast<void*>(in), src, n * sizeof(S));
    if constexpr (widens_f16_v<S, T>) {
        cast_simd::widen_f16(in, mid, L);
        for (uint64_t i = 0; i < L; ++i) res[i] = cast_element<T>(mid[i]);
    } else {
        static_assert(narrows_to_f16_v<S, T>);
        for (uint64_t i = 0; i < L; ++i) mid[i] = to_f32_for_f16(in[i]);
        cast_simd::narrow_to_f16(mid, res, L);
    }
    std::memcpy(dst, static_cast<const void*>(res), n * sizeof(T));
}

// The dense loop of every other pair: the sides cannot overlap, and saying so lets the compiler
// vectorise without run-time alias checks.
template <class S, class T>
[[gnu::always_inline]] inline void convert_dense(const std::byte* __restrict ip, std::byte* __restrict op,
                                                 uint64_t count) {
    for (uint64_t k = 0; k < count; ++k) store<T>(op + k * sizeof(T), cast_element<T>(load<S>(ip + k * sizeof(S))));
}

}  // namespace cast_detail

// Converts `count` elements of S, read from in.chunk_ptr at in.chunk_stride (sizeof(S) when
// IC), into T at out.ptr + k * out_stride (sizeof(T) when OC).  out.span is not used.
template <Element S, Element T, bool IC, bool OC>
[[gnu::always_inline]] inline void cast_loop(const Operand& in, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
    using cast_detail::load;
    using cast_detail::store;
    const std::byte* const ip = in.chunk_ptr;
    std::byte* const op = out.ptr;
    if constexpr (IC && OC) {
        if constexpr (is_byte_copy_cast_v<S, T>) {
            if (count != 0) std::memcpy(op, ip, count * sizeof(T));
        } else if constexpr (cast_detail::widens_f16_v<S, T> || cast_detail::narrows_to_f16_v<S, T>) {
            constexpr uint64_t L = CAST_BLOCK_LEN<S, T>;
            uint64_t k = 0;
            for (; count - k >= L; k += L)
                cast_detail::convert_f16_block<S, T, L>(ip + k * sizeof(S), op + k * sizeof(T), L);
            if (count - k >= CAST_TAIL_BLOCK_MIN) {
                cast_detail::convert_f16_block<S, T, L>(ip + k * sizeof(S), op + k * sizeof(T), count - k);
            } else {
                for (; k < count; ++k) store<T>(op + k * sizeof(T), cast_element<T>(load<S>(ip + k * sizeof(S))));
            }
        } else {
            cast_detail::convert_dense<S, T>(ip, op, count);
        }
    } else {
        const int64_t is = IC ? static_cast<int64_t>(sizeof(S)) : in.chunk_stride;
        const int64_t os = OC ? static_cast<int64_t>(sizeof(T)) : out_stride;
        // Signed offsets: a strided input may walk downward.
        auto in_at = [&](uint64_t k) { return ip + static_cast<int64_t>(k) * is; };
        auto out_at = [&](uint64_t k) { return op + static_cast<int64_t>(k) * os; };
        uint64_t k = 0;
        for (; count - k >= 4; k += 4) {
            const T r0 = cast_element<T>(load<S>(in_at(k)));
            const T r1 = cast_element<T>(load<S>(in_at(k + 1)));
            const T r2 = cast_element<T>(load<S>(in_at(k + 2)));
            const T r3 = cast_element<T>(load<S>(in_at(k + 3)));
            store<T>(out_at(k), r0);
            store<T>(out_at(k + 1), r1);
            store<T>(out_at(k + 2), r2);
            store<T>(out_at(k + 3), r3);
        }
        for (; k < count; ++k) store<T>(out_at(k), cast_element<T>(load<S>(in_at(k))));
    }
}

// The stage of a cast runs the cast loop of its pair; the kernel itself is never read.
template <Element T, Element S>
struct Op1Loop<CastKernel<T>, S> {
    template <bool IC, bool OC, class P>
    static void run(const P& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        static_assert(std::is_same_v<P, CastStage<S, T>>);
        cast_loop<S, T, IC, OC>(p.operand(), out, out_stride, count);
    }
};

}  // namespace vek

#define VEK_CAST_INSTANTIATE_STAGE(S, T) VEK_OP1_INSTANTIATE_LOOPS(::vek::CastStage<S, T>);

