// Maximum, minimum, all and any kernels: the fold operations per element type and the nodes'
// callbacks.  The state is the element type itself (one byte 0/1 for bool); finalisation is a
// copy.
//
// Floats: any NaN that meets a step, a lane step or a merge gives the canonical NaN (positive,
// quiet, only the top fraction bit: f16 0x7e00, f32 0x7fc00000, f64 0x7ff8000000000000).
//   f32, f64 step and merge: a if strictly better than b, else b (a tie gives b);
//            lane step:      the IEEE maximum (minimum), +0 above -0 whatever the order.
//   f16 step, lane step and merge alike: b if strictly better than a, else a (a tie gives a);
//            compared on the bit patterns in IEEE order, never converted.
// Integers: exact, so any order.  bool: the maximum is OR, the minimum AND; a byte counts as true
// when it is not 0, and the state holds 0 or 1.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "element_type.hpp"
#include "ops/reduction/fold.hpp"
#include "ops/reduction/kinds.hpp"
#include "ops/reduction/reduction.hpp"
#include "ops/reduction/simd.hpp"

namespace vek::reduction {

inline constexpr uint16_t F16_CANONICAL_NAN = 0x7e00;
inline constexpr uint32_t F32_CANONICAL_NAN = 0x7fc00000u;
inline constexpr uint64_t F64_CANONICAL_NAN = 0x7ff8000000000000ull;

template <class T, bool IsMax>
struct ExtremaOps;

// ---- integers ----

template <class T, bool IsMax>
    requires is_int<T>
struct ExtremaOps<T, IsMax> {
    using Elem = T;
    using State = T;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 128 / sizeof(T);
    static constexpr bool SPLIT = false;
    static constexpr bool INIT_IS_COPY = true;
    static T pick(T a, T b) { return IsMax ? (a < b ? b : a) : (b < a ? b : a); }
    static T init(T x) { return x; }
    static T fold(T s, T x) { return pick(s, x); }
    static T lane_fold(T s, T x) { return pick(s, x); }
    static T merge(T a, T b) { return pick(a, b); }
    template <bool C>
    static T lane_pass(const std::byte* base, int64_t stride, uint64_t start, uint64_t len) {
        const int64_t step = C ? static_cast<int64_t>(sizeof(T)) : stride;
        const std::byte* p = run_at(base, step, start);
        T acc = load<T>(p);
        if constexpr (C) {
            for (uint64_t i = 1; i < len; ++i) acc = pick(acc, load<T>(p + i * sizeof(T)));
        } else {
            for (uint64_t i = 1; i < len; ++i) acc = pick(acc, load<T>(run_at(p, step, i)));
        }
        return acc;
    }
};

// ---- f32 and f64 ----

template <class T, bool IsMax>
    requires(std::is_same_v<T, f32> || std::is_same_v<T, f64>)
struct ExtremaOps<T, IsMax> {
    using Elem = T;
    using State = T;
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    using V = typename simd::VecOf<T>::V;
    using VI = typename simd::VecOf<T>::I;
    static constexpr Bits NAN_BITS = sizeof(T) == 4 ? Bits(F32_CANONICAL_NAN) : Bits(F64_CANONICAL_NAN);
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 128 / sizeof(T);
    static constexpr bool SPLIT = false;
    static constexpr bool INIT_IS_COPY = true;

    static T init(T x) { return x; }
    static T merge(T a, T b) {
        if (a != a || b != b) return std::bit_cast<T>(NAN_BITS);
        if constexpr (IsMax)
            return a > b ? a : b;
        else
            return a < b ? a : b;
    }
    static T fold(T s, T x) { return merge(s, x); }
    static T lane_fold(T a, T b) {
        if (a != a || b != b) return std::bit_cast<T>(NAN_BITS);
        if (a > b) return IsMax ? a : b;
        if (a < b) return IsMax ? b : a;
        // Equal: only +0 and -0 differ in their bits.
        const Bits x = std::bit_cast<Bits>(a), y = std::bit_cast<Bits>(b);
        return std::bit_cast<T>(IsMax ? Bits(x & y) : Bits(x | y));
    }
    // lane_fold on a vector, branch-free.  "a > b ? a : b" and "b > a ? b : a" agree unless a and
    // b are equal (then +0 and -0 can differ, and AND of the bits keeps +0; OR keeps -0 for the
    // minimum) or unordered (then the canonical NaN replaces the result).
    static V vstep(V a, V b) {
        V m1, m2;
        if constexpr (IsMax) {
            m1 = a > b ? a : b;
            m2 = b > a ? b : a;
        } else {
            m1 = a < b ? a : b;
            m2 = b < a ? b : a;
        }
        const VI x = std::bit_cast<VI>(m1), y = std::bit_cast<VI>(m2);
        const VI r = IsMax ? (x & y) : (x | y);
        const VI ordered = (a == a) & (b == b);
        return std::bit_cast<V>((r & ordered) |
                                (~ordered & simd::splat<VI>(static_cast<std::make_signed_t<Bits>>(NAN_BITS))));
    }
#if defined(__SSE2__)
    // The contiguous lanes step by max(a, x) AND max(x, a) (the minimum: min OR min), which is
    // lane_fold for ordered operands; beside each lane a mask records whether it has met a NaN,
    // and such a lane ends as the canonical NaN, where lane_fold's NaN would have stayed.
    template <bool C>
        requires C
    static T lane_pass(const std::byte* base, int64_t, uint64_t start, uint64_t len) {
        using S = simd::Sse<T>;
        using SV = typename S::V;
        constexpr std::size_t L = 16 / sizeof(T);
        constexpr uint64_t N = N_CONTIGUOUS;
        constexpr std::size_t K = N / L;
        const std::byte* p = base + start * sizeof(T);
        SV v[K], nan[K];
        for (std::size_t k = 0; k < K; ++k) {
            v[k] = S::load(p + 16 * k);
            nan[k] = S::unordered(v[k], v[k]);
        }
        const uint64_t groups = len / N;
        for (uint64_t g = 1; g < groups; ++g) {
            p += N * sizeof(T);
            __builtin_prefetch(p + simd::PREFETCH_AHEAD);
            __builtin_prefetch(p + simd::PREFETCH_AHEAD + 64);
            for (std::size_t k = 0; k < K; ++k) {
                const SV x = S::load(p + 16 * k);
                nan[k] = S::bit_or(nan[k], S::unordered(x, x));
                v[k] = IsMax ? S::bit_and(S::max(v[k], x), S::max(x, v[k])) : S::bit_or(S::min(v[k], x), S::min(x, v[k]));
            }
        }
        T lanes[N];
        for (std::size_t k = 0; k < K; ++k)
            S::store(reinterpret_cast<std::byte*>(lanes) + 16 * k, S::select(nan[k], S::from_bits(NAN_BITS), v[k]));
        return merge_lanes<ExtremaOps, N>(lanes);
    }
    // fold(s, x) on adjacent states: max(s, x) is s > x ? s : x, min(s, x) is s < x ? s : x.
    template <bool Start>
    static void multi_cell_pass(const std::byte* input, std::byte* states, uint64_t len) {
        using S = simd::Sse<T>;
        using SV = typename S::V;
        constexpr std::size_t L = 16 / sizeof(T);
        uint64_t i = 0;
        if constexpr (Start) {
            std::memcpy(states, input, len * sizeof(T));
            return;
        }
        for (; i + L <= len; i += L) {
            if (i % (64 / sizeof(T)) == 0) __builtin_prefetch(input + i * sizeof(T) + simd::PREFETCH_AHEAD);
            const SV s = S::load(states + i * sizeof(T)), x = S::load(input + i * sizeof(T));
            const SV m = IsMax ? S::max(s, x) : S::min(s, x);
            S::store(states + i * sizeof(T), S::select(S::unordered(s, x), S::from_bits(NAN_BITS), m));
        }
        for (; i < len; ++i) store<T>(states + i * sizeof(T), fold(load<T>(states + i * sizeof(T)), load<T>(input + i * sizeof(T))));
    }
#else
    template <bool C>
        requires C
    static T lane_pass(const std::byte* base, int64_t, uint64_t start, uint64_t len) {
        return simd::vector_lane_pass<ExtremaOps>(base, start, len);
    }
#endif
};

// ---- f16 on its bits ----

template <bool IsMax>
struct ExtremaOps<f16, IsMax> {
    using Elem = f16;
    using State = f16;
    using V = simd::v8i16;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 64;
    static constexpr bool SPLIT = false;
    static constexpr bool INIT_IS_COPY = true;

    static bool is_nan(uint16_t b) { return (b & 0x7fff) > 0x7c00; }
    // A signed key in IEEE order: the magnitude, negated for a set sign bit (both zeros give 0).
    static int32_t key(uint16_t b) {
        const int32_t mag = b & 0x7fff;
        return (b & 0x8000) != 0 ? -mag : mag;
    }
    static f16 step(f16 a, f16 b) {
        if (is_nan(a.bits) || is_nan(b.bits)) return f16::from_bits(F16_CANONICAL_NAN);
        const bool take_b = IsMax ? key(b.bits) > key(a.bits) : key(b.bits) < key(a.bits);
        return take_b ? b : a;
    }
    static f16 init(f16 x) { return x; }
    static f16 fold(f16 s, f16 x) { return step(s, x); }
    static f16 lane_fold(f16 s, f16 x) { return step(s, x); }
    static f16 merge(f16 a, f16 b) { return step(a, b); }
    static V vstep(V a, V b) {
        const V mag_mask = simd::splat<V>(int16_t{0x7fff});
        const V inf = simd::splat<V>(int16_t{0x7c00});
        const V ma = a & mag_mask, mb = b & mag_mask;
        const V nan = (ma > inf) | (mb > inf);
        const V sa = a >> 15, sb = b >> 15;
        const V ka = (ma ^ sa) - sa, kb = (mb ^ sb) - sb;
        const V take_b = IsMax ? V(kb > ka) : V(kb < ka);
        const V r = (take_b & b) | (~take_b & a);
        return (nan & simd::splat<V>(int16_t{F16_CANONICAL_NAN})) | (~nan & r);
    }
    template <bool C>
        requires C
    static f16 lane_pass(const std::byte* base, int64_t, uint64_t start, uint64_t len) {
        return simd::vector_lane_pass<ExtremaOps>(base, start, len);
    }
};

// ---- bool: All (and Min) is AND, Any (and Max) is OR ----

template <bool IsAny>
struct LogicOps {
    using Elem = Bool;
    using State = uint8_t;
    static constexpr uint64_t N_STRIDED = 16;
    static constexpr uint64_t N_CONTIGUOUS = 128;
    static constexpr bool SPLIT = false;
    static constexpr bool INIT_IS_COPY = false;
    static State identity() { return IsAny ? 0 : 1; }
    static State init(Bool x) { return x.byte != 0 ? 1 : 0; }
    static State merge(State a, State b) { return IsAny ? (a | b) : (a & b); }
    static State fold(State s, Bool x) { return merge(s, init(x)); }
    static State lane_fold(State s, Bool x) { return merge(s, init(x)); }
    // Every byte is read: OR of all bytes for Any, the smallest byte for All.
    template <bool C>
    static State lane_pass(const std::byte* base, int64_t stride, uint64_t start, uint64_t len) {
        const int64_t step = C ? 1 : stride;
        const std::byte* p = run_at(base, step, start);
        uint8_t acc = IsAny ? 0 : 0xff;
        if constexpr (C) {
            const auto* b = reinterpret_cast<const uint8_t*>(p);
            for (uint64_t i = 0; i < len; ++i) acc = IsAny ? uint8_t(acc | b[i]) : std::min(acc, b[i]);
        } else {
            for (uint64_t i = 0; i < len; ++i) {
                const uint8_t x = load<uint8_t>(run_at(p, step, i));
                acc = IsAny ? uint8_t(acc | x) : std::min(acc, x);
            }
        }
        return acc != 0 ? 1 : 0;
    }
};

template <class T>
using MaxOps = std::conditional_t<is_bool<T>, LogicOps<true>, ExtremaOps<T, true>>;
template <class T>
using MinOps = std::conditional_t<is_bool<T>, LogicOps<false>, ExtremaOps<T, false>>;

}  // namespace vek::reduction

namespace vek {

template <Element T>
struct ReductionCallbacks<T, MaxKernel> {
    using Ops = reduction::MaxOps<T>;
    static void tile(const MaxKernel&, const reduction::ReduceTileArgs& a) { reduction::fold_tile<T, Ops>(a); }
    static void finalize(const MaxKernel&, const reduction::Finalize1DArgs& a) { reduction::finalize_copy<sizeof(T)>(a); }
    static void fill(const MaxKernel&, std::byte* out, uint64_t len, int64_t stride) {
        reduction::fill_none(out, len, stride);
    }
};

template <Element T>
struct ReductionCallbacks<T, MinKernel> {
    using Ops = reduction::MinOps<T>;
    static void tile(const MinKernel&, const reduction::ReduceTileArgs& a) { reduction::fold_tile<T, Ops>(a); }
    static void finalize(const MinKernel&, const reduction::Finalize1DArgs& a) { reduction::finalize_copy<sizeof(T)>(a); }
    static void fill(const MinKernel&, std::byte* out, uint64_t len, int64_t stride) {
        reduction::fill_none(out, len, stride);
    }
};

template <>
struct ReductionCallbacks<Bool, AllKernel> {
    using Ops = reduction::LogicOps<false>;
    static void tile(const AllKernel&, const reduction::ReduceTileArgs& a) { reduction::fold_tile<Bool, Ops>(a); }
    static void finalize(const AllKernel&, const reduction::Finalize1DArgs& a) { reduction::finalize_copy<1>(a); }
    static void fill(const AllKernel&, std::byte* out, uint64_t len, int64_t stride) {
        reduction::fill_value(out, len, stride, Ops::identity());
    }
};

template <>
struct ReductionCallbacks<Bool, AnyKernel> {
    using Ops = reduction::LogicOps<true>;
    static void tile(const AnyKernel&, const reduction::ReduceTileArgs& a) { reduction::fold_tile<Bool, Ops>(a); }
    static void finalize(const AnyKernel&, const reduction::Finalize1DArgs& a) { reduction::finalize_copy<1>(a); }
    static void fill(const AnyKernel&, std::byte* out, uint64_t len, int64_t stride) {
        reduction::fill_value(out, len, stride, Ops::identity());
    }
};

}  // namespace vek
