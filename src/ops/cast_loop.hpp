// The element loops of the casts, as the loops of their stages CastStage<S, T>: included only by
// cast_loops_*.cpp, which instantiate them (other code sees the extern declarations of
// ops/cast.hpp).
//
// Four variants per pair, by InnerLoopFlags (IC: the input is dense, OC: the output is):
// - any strided side: four elements per step, then the rest one at a time;
// - both dense: blocks of L = 128 / max(sizeof S, sizeof T) elements, each loaded into a local
//   array, converted as a whole (the compiler vectorises the block) and stored; a rest of at
//   least CAST_TAIL_BLOCK_MIN elements goes through one more, partly filled block, a shorter one
//   element by element.  Byte-copy pairs are one memcpy.
// Every path applies the same conversion (cast_element, or its branch-free block form), so the
// bytes written depend only on the input values, never on the variant, the count or an
// element's position.  Element bytes move through memcpy: operands may be misaligned.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "element_type.hpp"
#include "ops/cast.hpp"
#include "ops/cast_element.hpp"
#include "ops/op1_loops.hpp"
#include "storage/elementwise_pipeline.hpp"
#include "storage/operand.hpp"

namespace vek {

template <class S, class T>
inline constexpr uint64_t CAST_BLOCK_LEN = 128 / std::max(sizeof(S), sizeof(T));
// A dense rest this long is converted as a partly filled block rather than one by one.
inline constexpr uint64_t CAST_TAIL_BLOCK_MIN = 8;

namespace cast_detail {

template <class T>
[[gnu::always_inline]] inline T load(const std::byte* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T>
[[gnu::always_inline]] inline void store(std::byte* p, const T& v) noexcept {
    std::memcpy(p, &v, sizeof(T));
}

// Converts n <= L dense elements through local arrays.  Elements of a partial block beyond n are
// zero and their results are dropped.
template <class S, class T, uint64_t L>
[[gnu::always_inline]] inline void convert_block(const std::byte* src, std::byte* dst, uint64_t n) {
    alignas(16) S in[L];
    alignas(16) T res[L];
    if (n < L) std::memset(static_cast<void*>(in), 0, sizeof in);
    std::memcpy(static_cast<void*>(in), src, n * sizeof(S));
    for (uint64_t i = 0; i < L; ++i) res[i] = cast_element_block<T>(in[i]);
    std::memcpy(dst, static_cast<const void*>(res), n * sizeof(T));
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
        } else {
            constexpr uint64_t L = CAST_BLOCK_LEN<S, T>;
            uint64_t k = 0;
            for (; count - k >= L; k += L)
                cast_detail::convert_block<S, T, L>(ip + k * sizeof(S), op + k * sizeof(T), L);
            if (count - k >= CAST_TAIL_BLOCK_MIN) {
                cast_detail::convert_block<S, T, L>(ip + k * sizeof(S), op + k * sizeof(T), count - k);
            } else {
                for (; k < count; ++k) store<T>(op + k * sizeof(T), cast_element<T>(load<S>(ip + k * sizeof(S))));
            }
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

