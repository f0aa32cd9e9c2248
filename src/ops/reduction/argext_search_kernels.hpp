// The contiguous arg-extremum search (argext_search.hpp), written once over a vector policy P:
// P::W bytes per register and P::movemask, one bit per byte of a mask register (up to 64).
//
// Private to argext_search.cpp, argext_search_avx2.cpp and argext_search_avx512.cpp, and
// compiled once per instruction set, the wider ones under target pragmas: everything here has
// internal linkage and calls builtins only, so that no code compiled for a wider set can stand
// in for baseline code.
//
// Each element becomes a key of the same width whose order is the element order and whose
// equality is the element equality: the integers as signed lanes, the unsigned ones with the top
// bit flipped (signed compares are the ones every set has), a bool as 0 or 1, an f16
// as its magnitude negated under a set sign bit (both zeros give 0), f32 and f64 as they are.
// NaNs are found apart from the keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "ops/reduction/argext_search.hpp"

namespace vek::reduction::arg_search {
namespace {

template <class K, std::size_t W>
struct VecOf {
    typedef K type __attribute__((vector_size(W)));
};
template <class K, std::size_t W>
using Vec = typename VecOf<K, W>::type;

// A block fits the L1 cache with room to spare, so the second look at a block whose extreme
// beat the best so far does not go back to memory.
inline constexpr uint64_t BLOCK_BYTES = 1024;

template <class X>
[[gnu::always_inline]] inline X load(const std::byte* p) {
    X x;
    __builtin_memcpy(&x, p, sizeof(X));
    return x;
}

template <class V, class K, std::size_t... I>
[[gnu::always_inline]] inline V splat_of(K x, std::index_sequence<I...>) {
    return V{((void)I, x)...};
}
template <class V, class K>
[[gnu::always_inline]] inline V splat(K x) {
    return splat_of<V>(x, std::make_index_sequence<sizeof(V) / sizeof(K)>{});
}

template <bool IsMax, class X>
[[gnu::always_inline]] inline auto better(X a, X b) {
    if constexpr (IsMax)
        return a > b;
    else
        return a < b;
}

template <class K_, K_ Flip>
struct IntKey {
    using K = K_;
    static constexpr bool HAS_NAN = false;
    static constexpr bool HAS_ENDS = true;
    static constexpr K LEAST = std::numeric_limits<K>::min();
    static constexpr K GREATEST = std::numeric_limits<K>::max();
    static K key(K x) { return static_cast<K>(x ^ Flip); }
    template <class V>
    static V keys(V x) {
        if constexpr (Flip == 0)
            return x;
        else
            return x ^ Flip;
    }
    template <bool IsMax, class V>
    static auto beats(V x, V held) {
        return better<IsMax>(keys(x), held);
    }
};

struct BoolKey {
    using K = int8_t;
    static constexpr bool HAS_NAN = false;
    static constexpr bool HAS_ENDS = true;
    static constexpr K LEAST = 0;
    static constexpr K GREATEST = 1;
    static K key(K x) { return x != 0 ? 1 : 0; }
    template <class V>
    static V keys(V x) {
        return (V)(x != 0) & 1;
    }
    template <bool IsMax, class V>
    static auto beats(V x, V held) {
        return better<IsMax>(keys(x), held);
    }
};

struct F16Key {
    using K = int16_t;
    static constexpr bool HAS_NAN = true;
    static constexpr bool HAS_ENDS = false;
    static bool nan(K x) { return (x & 0x7fff) > 0x7c00; }
    static K key(K x) {
        const K mag = static_cast<K>(x & 0x7fff);
        return x < 0 ? static_cast<K>(-mag) : mag;
    }
    template <class V>
    static V nans(V x) {
        return (x & 0x7fff) > 0x7c00;
    }
    template <class V>
    static V keys(V x) {
        const V mag = x & 0x7fff;
        const V sign = x >> 15;
        return (mag ^ sign) - sign;
    }
    template <bool IsMax, class V>
    static auto beats(V x, V held) {
        return nans(x) | better<IsMax>(keys(x), held);
    }
};

template <class F>
struct FloatKey {
    using K = F;
    static constexpr bool HAS_NAN = true;
    static constexpr bool HAS_ENDS = false;
    static bool nan(K x) { return x != x; }
    static K key(K x) { return x; }
    template <class V>
    static auto nans(V x) {
        return x != x;
    }
    template <class V>
    static V keys(V x) {
        return x;
    }
    // NaN or better in one compare: not (x <= held) for a maximum.
    template <bool IsMax, class V>
    static auto beats(V x, V held) {
        if constexpr (IsMax)
            return ~(x <= held);
        else
            return ~(x >= held);
    }
};

// The type of a register of NaN flags (any register where there are no NaNs).
template <class E, class V, bool = E::HAS_NAN>
struct NanMask {
    using type = V;
};
template <class E, class V>
struct NanMask<E, V, true> {
    using type = decltype(E::nans(V{}));
};

// The better of a and b, for keys that are not NaN.
template <bool IsMax, class X>
[[gnu::always_inline]] inline X extreme(X a, X b) {
    if constexpr (IsMax)
        return b > a ? b : a;
    else
        return b < a ? b : a;
}

// Lanes rotated down by S.
template <std::size_t S, class V, std::size_t... I>
[[gnu::always_inline]] inline V rotated(V v, std::index_sequence<I...>) {
    return __builtin_shufflevector(v, v, ((I + S) % sizeof...(I))...);
}

// Lane 0 (and every other) set to the extreme of the L lanes of v (keys that are not NaN), by
// halving from S = L / 2.
template <bool IsMax, std::size_t L, std::size_t S = L / 2, class V>
[[gnu::always_inline]] inline V all_lanes(V v) {
    v = extreme<IsMax>(v, rotated<S>(v, std::make_index_sequence<L>{}));
    if constexpr (S > 1)
        return all_lanes<IsMax, L, S / 2>(v);
    else
        return v;
}

template <class E, bool IsMax>
[[gnu::always_inline]] inline bool at_end(typename E::K k) {
    if constexpr (E::HAS_ENDS)
        return k == (IsMax ? E::GREATEST : E::LEAST);
    else
        return false;
}

// The offset of the first of the len elements at q (a multiple of L) that is a NaN; the caller
// knows there is one.
template <class P, class E>
uint64_t first_nan(const std::byte* q, uint64_t len) {
    using V = Vec<typename E::K, P::W>;
    constexpr uint64_t L = P::W / sizeof(typename E::K);
    for (uint64_t i = 0; i < len; i += L) {
        const uint64_t m = P::movemask(E::nans(load<V>(q + i * sizeof(typename E::K))));
        if (m != 0) return i + static_cast<uint64_t>(__builtin_ctzll(m)) / sizeof(typename E::K);
    }
    __builtin_trap();
}

// Whether any of the len elements at q (a multiple of L) is a NaN or beats `held`: one compare
// per register and no chain through a running extreme.
template <class P, class E, bool IsMax>
bool any_beats(const std::byte* q, uint64_t len, Vec<typename E::K, P::W> held) {
    using K = typename E::K;
    using V = Vec<K, P::W>;
    constexpr uint64_t L = P::W / sizeof(K);
    using Flag = decltype(E::template beats<IsMax>(held, held));
    Flag f0{}, f1{};
    uint64_t i = 0;
    for (; i + 4 * L <= len; i += 4 * L) {
        const std::byte* r = q + i * sizeof(K);
        f0 |= E::template beats<IsMax>(load<V>(r), held) | E::template beats<IsMax>(load<V>(r + P::W), held);
        f1 |= E::template beats<IsMax>(load<V>(r + 2 * P::W), held) |
              E::template beats<IsMax>(load<V>(r + 3 * P::W), held);
    }
    for (; i < len; i += L) f0 |= E::template beats<IsMax>(load<V>(q + i * sizeof(K)), held);
    return P::movemask(f0 | f1) != 0;
}

// The offset of the first of the len elements at q (a multiple of L) whose key is `want`; the
// caller knows there is one.  Four registers are tested at once.
template <class P, class E>
uint64_t first_key(const std::byte* q, uint64_t len, typename E::K want) {
    using K = typename E::K;
    using V = Vec<K, P::W>;
    constexpr uint64_t L = P::W / sizeof(K);
    const V w = splat<V>(want);
    uint64_t i = 0;
    for (; i + 4 * L <= len; i += 4 * L) {
        const std::byte* r = q + i * sizeof(K);
        const decltype(w == w) e[4] = {E::keys(load<V>(r)) == w, E::keys(load<V>(r + P::W)) == w,
                                       E::keys(load<V>(r + 2 * P::W)) == w, E::keys(load<V>(r + 3 * P::W)) == w};
        if (P::movemask((e[0] | e[1]) | (e[2] | e[3])) == 0) continue;
        for (unsigned k = 0; k < 4; ++k) {
            const uint64_t m = P::movemask(e[k]);
            if (m != 0) return i + k * L + static_cast<uint64_t>(__builtin_ctzll(m)) / sizeof(K);
        }
    }
    for (; i < len; i += L) {
        const uint64_t m = P::movemask(E::keys(load<V>(q + i * sizeof(K))) == w);
        if (m != 0) return i + static_cast<uint64_t>(__builtin_ctzll(m)) / sizeof(K);
    }
    __builtin_trap();
}

// Over the len elements at q (a multiple of L, at most one block): the first NaN (NAN_AT), else
// whether an element beats *best (NONE if not) and, if so, the new best and the offset of its
// first element.
inline constexpr uint64_t NAN_AT = ~uint64_t{0};
inline constexpr uint64_t NONE = ~uint64_t{0} - 1;

template <class P, class E, bool IsMax>
uint64_t improve(const std::byte* q, uint64_t len, typename E::K* best) {
    using K = typename E::K;
    using V = Vec<K, P::W>;
    constexpr uint64_t L = P::W / sizeof(K);
    const V held = splat<V>(*best);
    V a0 = held, a1 = held, a2 = held, a3 = held;
    typename NanMask<E, V>::type nan{};
    uint64_t i = 0;
    for (; i + 4 * L <= len; i += 4 * L) {
        const std::byte* r = q + i * sizeof(K);
        const V x0 = load<V>(r), x1 = load<V>(r + P::W), x2 = load<V>(r + 2 * P::W), x3 = load<V>(r + 3 * P::W);
        if constexpr (E::HAS_NAN) nan |= (E::nans(x0) | E::nans(x1)) | (E::nans(x2) | E::nans(x3));
        a0 = extreme<IsMax>(a0, E::keys(x0));
        a1 = extreme<IsMax>(a1, E::keys(x1));
        a2 = extreme<IsMax>(a2, E::keys(x2));
        a3 = extreme<IsMax>(a3, E::keys(x3));
    }
    for (; i < len; i += L) {
        const V x = load<V>(q + i * sizeof(K));
        if constexpr (E::HAS_NAN) nan |= E::nans(x);
        a0 = extreme<IsMax>(a0, E::keys(x));
    }
    if constexpr (E::HAS_NAN)
        if (P::movemask(nan) != 0) return NAN_AT;
    const V top = extreme<IsMax>(extreme<IsMax>(a0, a1), extreme<IsMax>(a2, a3));
    if (P::movemask(better<IsMax>(top, held)) == 0) return NONE;
    const K b = all_lanes<IsMax, L>(top)[0];
    *best = b;
    // b beats every element before the block, so its first element in the block is the first.
    return first_key<P, E>(q, len, b);
}

template <class P, class E, bool IsMax>
uint64_t search(const std::byte* p, uint64_t n) {
    using K = typename E::K;
    using V = Vec<K, P::W>;
    constexpr uint64_t L = P::W / sizeof(K);
    constexpr uint64_t B = BLOCK_BYTES / sizeof(K);
    static_assert(B % (4 * L) == 0);

    const K x0 = load<K>(p);
    if constexpr (E::HAS_NAN)
        if (E::nan(x0)) return 0;
    K best = E::key(x0);
    uint64_t where = 0;
    if (at_end<E, IsMax>(best)) return 0;

    // Whole registers by blocks.  A block that nothing beats costs one compare per register; a
    // block that something beats is searched again, from the cache.  After a block that
    // improved, the next is searched at once, so that rising data skips the first look; the
    // first block is likely to beat element 0 alone.
    const uint64_t whole = n / L * L;
    bool rising = true;
    for (uint64_t s = 0; s < whole; s += B) {
        const uint64_t len = whole - s < B ? whole - s : B;
        const std::byte* q = p + s * sizeof(K);
        if (!rising && !any_beats<P, E, IsMax>(q, len, splat<V>(best))) continue;
        const uint64_t at = improve<P, E, IsMax>(q, len, &best);
        if constexpr (E::HAS_NAN)
            if (at == NAN_AT) return s + first_nan<P, E>(q, len);
        rising = at != NONE;
        if (!rising) continue;
        where = s + at;
        if (at_end<E, IsMax>(best)) return where;
    }
    for (uint64_t i = whole > 0 ? whole : 1; i < n; ++i) {
        const K x = load<K>(p + i * sizeof(K));
        if constexpr (E::HAS_NAN)
            if (E::nan(x)) return i;
        const K k = E::key(x);
        if (better<IsMax>(k, best)) {
            best = k;
            where = i;
        }
    }
    return where;
}

template <class P, bool IsMax>
constexpr void fill(Fn* f) {
    f[BOOL] = search<P, BoolKey, IsMax>;
    f[I8] = search<P, IntKey<int8_t, 0>, IsMax>;
    f[U8] = search<P, IntKey<int8_t, std::numeric_limits<int8_t>::min()>, IsMax>;
    f[I16] = search<P, IntKey<int16_t, 0>, IsMax>;
    f[U16] = search<P, IntKey<int16_t, std::numeric_limits<int16_t>::min()>, IsMax>;
    f[I32] = search<P, IntKey<int32_t, 0>, IsMax>;
    f[U32] = search<P, IntKey<int32_t, std::numeric_limits<int32_t>::min()>, IsMax>;
    f[I64] = search<P, IntKey<int64_t, 0>, IsMax>;
    f[U64] = search<P, IntKey<int64_t, std::numeric_limits<int64_t>::min()>, IsMax>;
    f[F16] = search<P, F16Key, IsMax>;
    f[F32] = search<P, FloatKey<float>, IsMax>;
    f[F64] = search<P, FloatKey<double>, IsMax>;
}

template <class P>
constexpr Searches make_searches() {
    Searches s{};
    fill<P, true>(s.max);
    fill<P, false>(s.min);
    return s;
}

}  // namespace
}  // namespace vek::reduction::arg_search
