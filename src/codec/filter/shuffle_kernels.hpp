// Byte- and bit-shuffle kernels, written once over a 128- or 256-bit vector policy `V`.
//
// This header is private to the filter sources and is compiled once per instruction set: the
// baseline sources include it as they are, the AVX2 source includes it under a target pragma.
// Everything here therefore has internal linkage and uses raw pointers only, so that no
// inline function or template instance compiled for AVX2 can be merged into baseline code.
//
// Layouts (n items of s bytes, bits numbered from the least significant):
//   byte planes: planes[i*n + j] = raw[j*s + i]
//   bit rows:    with G = n/8 groups, bit q of rows[(8*i + k)*G + j] = bit k of raw[(8*j + q)*s + i]
//
// A vector policy provides, for a register of W = 16 * kLanes bytes:
//   load/store of W bytes; load_split/store_split of the 16-byte lanes of a register at
//   `p + lane*lane_stride`; lane-wise byte interleave (unpack_lo/hi) and even/odd byte
//   selection of two registers; and the 8x8 bit transpose of every 64-bit word.
// Each 16-byte lane is its own problem: a register of lane l holds the data of the l-th run of
// 16 items, so a 256-bit kernel does two 128-bit kernels' work and stores whole planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Words are read little-endian, in scalar and vector code alike.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// Two-vector lane shuffle: GCC takes the lane list as a vector, clang as arguments.
#if defined(__clang__)
#define VEK_SHUFFLE2(T, a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define VEK_SHUFFLE2(T, a, b, ...) __builtin_shuffle(a, b, (T){__VA_ARGS__})
#endif

namespace vek::shuffle_detail {
namespace {

// The 8x8 bit transpose of one word: byte q, bit k becomes byte k, bit q. Its own inverse.
[[gnu::always_inline]] inline uint64_t bit_transpose8x8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    return x ^ t ^ (t << 28);
}

[[gnu::always_inline]] inline uint64_t load_u64le(const uint8_t* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

[[gnu::always_inline]] inline void store_u64le(uint8_t* p, uint64_t x) { std::memcpy(p, &x, 8); }

// ---- the 128-bit policy: GCC vector extensions, SSE2 on x86-64 ------------------------------

typedef uint8_t u8x16 __attribute__((vector_size(16)));
typedef uint64_t u64x2 __attribute__((vector_size(16)));

struct V128 {
    using T = u8x16;
    static constexpr std::size_t kLanes = 1;

    static T load(const uint8_t* p) {
        T v;
        std::memcpy(&v, p, 16);
        return v;
    }
    static void store(uint8_t* p, T v) { std::memcpy(p, &v, 16); }
    static T load_split(const uint8_t* p, std::size_t) { return load(p); }
    static void store_split(uint8_t* p, std::size_t, T v) { store(p, v); }

    static T unpack_lo(T a, T b) {
        return VEK_SHUFFLE2(T, a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    }
    static T unpack_hi(T a, T b) {
        return VEK_SHUFFLE2(T, a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    }
    static T even(T a, T b) {
        return VEK_SHUFFLE2(T, a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    }
    static T odd(T a, T b) {
        return VEK_SHUFFLE2(T, a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    }
    static T bit_transpose(T v) {
        u64x2 x = reinterpret_cast<u64x2>(v);
        u64x2 t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
        x = x ^ t ^ (t << 7);
        t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
        x = x ^ t ^ (t << 14);
        t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
        x = x ^ t ^ (t << 28);
        return reinterpret_cast<T>(x);
    }
};

// ---- byte shuffle ---------------------------------------------------------------------------
//
// One unit is 16 items per lane, S registers. Position p = item*S + byte of a unit, split as
// (register, byte within lane), is a (log2 S + 4)-bit index; one round of pairwise
// unpack_lo/hi over registers (t, S/2 + t) rotates that index left by one bit. The plane order
// is the item order rotated by log2 S bits, so decoding is log2 S rounds of unpacks and encoding
// is 4 rounds. Encoding can also run as log2 S rounds of even/odd selection, the exact inverse
// of one unpack round, which costs fewer shuffles for S = 2 and 4.

template <class V, std::size_t S>
[[gnu::always_inline]] inline void unpack_round(typename V::T (&v)[S]) {
    typename V::T w[S];
    for (std::size_t t = 0; t < S / 2; ++t) {
        w[2 * t] = V::unpack_lo(v[t], v[S / 2 + t]);
        w[2 * t + 1] = V::unpack_hi(v[t], v[S / 2 + t]);
    }
    for (std::size_t r = 0; r < S; ++r) v[r] = w[r];
}

template <class V, std::size_t S>
[[gnu::always_inline]] inline void split_round(typename V::T (&v)[S]) {
    typename V::T w[S];
    for (std::size_t t = 0; t < S / 2; ++t) {
        w[t] = V::even(v[2 * t], v[2 * t + 1]);
        w[S / 2 + t] = V::odd(v[2 * t], v[2 * t + 1]);
    }
    for (std::size_t r = 0; r < S; ++r) v[r] = w[r];
}

constexpr unsigned log2_size(std::size_t s) { return s <= 1 ? 0 : 1 + log2_size(s / 2); }

// Items to planes, in registers: v[r] holds unit bytes [16r, 16r + 16) of each lane's items;
// afterwards v[i] holds plane i.
template <class V, std::size_t S>
[[gnu::always_inline]] inline void planes_from_items(typename V::T (&v)[S]) {
    if constexpr (S <= 4) {
        for (unsigned r = 0; r < log2_size(S); ++r) split_round<V, S>(v);
    } else {
        for (unsigned r = 0; r < 4; ++r) unpack_round<V, S>(v);
    }
}

template <class V, std::size_t S>
[[gnu::always_inline]] inline void items_from_planes(typename V::T (&v)[S]) {
    for (unsigned r = 0; r < log2_size(S); ++r) unpack_round<V, S>(v);
}

template <class V, std::size_t S>
[[gnu::always_inline]] inline void encode_unit(const uint8_t* src, uint8_t* dst, std::size_t n,
                                               std::size_t j0) {
    typename V::T v[S];
    const uint8_t* in = src + j0 * S;
    for (std::size_t r = 0; r < S; ++r) v[r] = V::load_split(in + 16 * r, 16 * S);
    planes_from_items<V, S>(v);
    for (std::size_t i = 0; i < S; ++i) V::store(dst + i * n + j0, v[i]);
}

template <class V, std::size_t S>
[[gnu::always_inline]] inline void decode_unit(const uint8_t* src, uint8_t* dst, std::size_t n,
                                               std::size_t j0) {
    typename V::T v[S];
    for (std::size_t i = 0; i < S; ++i) v[i] = V::load(src + i * n + j0);
    items_from_planes<V, S>(v);
    uint8_t* out = dst + j0 * S;
    for (std::size_t r = 0; r < S; ++r) V::store_split(out + 16 * r, 16 * S, v[r]);
}

inline void encode_impl_generic(const uint8_t* src, uint8_t* dst, std::size_t n, std::size_t s) {
    for (std::size_t i = 0; i < s; ++i) {
        const uint8_t* in = src + i;
        uint8_t* out = dst + i * n;
        for (std::size_t j = 0; j < n; ++j) out[j] = in[j * s];
    }
}

inline void decode_impl_generic(const uint8_t* src, uint8_t* dst, std::size_t n, std::size_t s) {
    for (std::size_t j = 0; j < n; ++j) {
        uint8_t* out = dst + j * s;
        for (std::size_t i = 0; i < s; ++i) out[i] = src[i * n + j];
    }
}

// Whole units, then one last unit shifted back to end at item n: it rewrites some bytes with
// the values they already hold, which is harmless since src and dst never overlap.
//
// With 16 planes, a plane stride that is a multiple of 4 KiB sends every plane's stores to one
// L1 set, more lines than the set has ways, and each 16-byte store would refetch its line. Such
// blocks are encoded in runs of 64 items through a buffer of one cache line per plane; other
// strides spread the planes over enough sets that the extra copy would only cost.
template <class V, std::size_t S>
void encode_impl(const uint8_t* src, uint8_t* dst, std::size_t n) {
    constexpr std::size_t kUnit = 16 * V::kLanes;
    if (n < kUnit) {
        if constexpr (V::kLanes > 1)
            encode_impl<V128, S>(src, dst, n);
        else
            encode_impl_generic(src, dst, n, S);
        return;
    }
    std::size_t j0 = 0;
    if (S >= 16 && n % 4096 == 0) {
        constexpr std::size_t kRun = 64;
        alignas(64) uint8_t stage[S * kRun];
        for (; j0 + kRun <= n; j0 += kRun) {
            for (std::size_t u = 0; u < kRun; u += kUnit) encode_unit<V, S>(src + j0 * S, stage, kRun, u);
            for (std::size_t i = 0; i < S; ++i) std::memcpy(dst + i * n + j0, stage + i * kRun, kRun);
        }
    }
    for (; j0 + kUnit <= n; j0 += kUnit) encode_unit<V, S>(src, dst, n, j0);
    if (j0 < n) encode_unit<V, S>(src, dst, n, n - kUnit);
}

template <class V, std::size_t S>
void decode_impl(const uint8_t* src, uint8_t* dst, std::size_t n) {
    constexpr std::size_t kUnit = 16 * V::kLanes;
    if (n < kUnit) {
        if constexpr (V::kLanes > 1)
            decode_impl<V128, S>(src, dst, n);
        else
            decode_impl_generic(src, dst, n, S);
        return;
    }
    std::size_t j0 = 0;
    for (; j0 + kUnit <= n; j0 += kUnit) decode_unit<V, S>(src, dst, n, j0);
    if (j0 < n) decode_unit<V, S>(src, dst, n, n - kUnit);
}

// n items of s bytes, s >= 1.
template <class V>
void byte_encode(const uint8_t* src, uint8_t* dst, std::size_t n, std::size_t s) {
    switch (s) {
        case 1: std::memcpy(dst, src, n); return;
        case 2: encode_impl<V, 2>(src, dst, n); return;
        case 4: encode_impl<V, 4>(src, dst, n); return;
        case 8: encode_impl<V, 8>(src, dst, n); return;
        case 16: encode_impl<V, 16>(src, dst, n); return;
        default: encode_impl_generic(src, dst, n, s); return;
    }
}

template <class V>
void byte_decode(const uint8_t* src, uint8_t* dst, std::size_t n, std::size_t s) {
    switch (s) {
        case 1: std::memcpy(dst, src, n); return;
        case 2: decode_impl<V, 2>(src, dst, n); return;
        case 4: decode_impl<V, 4>(src, dst, n); return;
        case 8: decode_impl<V, 8>(src, dst, n); return;
        case 16: decode_impl<V, 16>(src, dst, n); return;
        default: decode_impl_generic(src, dst, n, s); return;
    }
}

// ---- bit shuffle ----------------------------------------------------------------------------
//
// The block is walked in chunks of C = 16 * kLanes groups (8C items). A chunk is byte-shuffled
// into a stack buffer of planes (8C bytes each); each plane's 8-byte groups are bit-transposed
// in registers, which leaves byte k of group j as byte j of bit row k, and a unit of the
// 8-byte byte shuffle turns the C groups into the C-byte share of the 8 rows. Decoding runs the
// same steps backwards. Items wider than kMaxChunkItemsize are gathered one plane at a time.

constexpr std::size_t kMaxChunkItemsize = 64;

template <class V>
[[gnu::always_inline]] inline void bit_rows_encode(const uint8_t* plane, uint8_t* row0,
                                                   std::size_t G) {
    typename V::T v[8];
    for (std::size_t r = 0; r < 8; ++r) v[r] = V::bit_transpose(V::load_split(plane + 16 * r, 128));
    planes_from_items<V, 8>(v);
    for (std::size_t k = 0; k < 8; ++k) V::store(row0 + k * G, v[k]);
}

template <class V>
[[gnu::always_inline]] inline void bit_rows_decode(const uint8_t* row0, std::size_t G,
                                                   uint8_t* plane) {
    typename V::T v[8];
    for (std::size_t k = 0; k < 8; ++k) v[k] = V::load(row0 + k * G);
    items_from_planes<V, 8>(v);
    for (std::size_t r = 0; r < 8; ++r) V::store_split(plane + 16 * r, 128, V::bit_transpose(v[r]));
}

template <class V>
void bit_encode_chunk(const uint8_t* src, uint8_t* dst, std::size_t s, std::size_t G,
                      std::size_t j0) {
    constexpr std::size_t kItems = 8 * 16 * V::kLanes;
    alignas(64) uint8_t planes[kItems * kMaxChunkItemsize];
    const uint8_t* in = src + j0 * 8 * s;
    if (s <= kMaxChunkItemsize) {
        const uint8_t* base = in;
        if (s > 1) {
            byte_encode<V>(in, planes, kItems, s);
            base = planes;
        }
        for (std::size_t i = 0; i < s; ++i) bit_rows_encode<V>(base + i * kItems, dst + 8 * i * G + j0, G);
        return;
    }
    for (std::size_t i = 0; i < s; ++i) {
        for (std::size_t q = 0; q < kItems; ++q) planes[q] = in[q * s + i];
        bit_rows_encode<V>(planes, dst + 8 * i * G + j0, G);
    }
}

template <class V>
void bit_decode_chunk(const uint8_t* src, uint8_t* dst, std::size_t s, std::size_t G,
                      std::size_t j0) {
    constexpr std::size_t kItems = 8 * 16 * V::kLanes;
    alignas(64) uint8_t planes[kItems * kMaxChunkItemsize];
    uint8_t* out = dst + j0 * 8 * s;
    if (s <= kMaxChunkItemsize) {
        uint8_t* base = s == 1 ? out : planes;
        for (std::size_t i = 0; i < s; ++i) bit_rows_decode<V>(src + 8 * i * G + j0, G, base + i * kItems);
        if (s > 1) byte_decode<V>(planes, out, kItems, s);
        return;
    }
    for (std::size_t i = 0; i < s; ++i) {
        bit_rows_decode<V>(src + 8 * i * G + j0, G, planes);
        for (std::size_t q = 0; q < kItems; ++q) out[q * s + i] = planes[q];
    }
}

// Fewer groups than one 128-bit chunk: one word at a time.
inline void bit_encode_groups_scalar(const uint8_t* src, uint8_t* dst, std::size_t s,
                                     std::size_t G) {
    for (std::size_t i = 0; i < s; ++i) {
        for (std::size_t j = 0; j < G; ++j) {
            uint8_t b[8];
            for (std::size_t q = 0; q < 8; ++q) b[q] = src[(8 * j + q) * s + i];
            uint64_t y = bit_transpose8x8(load_u64le(b));
            for (std::size_t k = 0; k < 8; ++k) dst[(8 * i + k) * G + j] = static_cast<uint8_t>(y >> (8 * k));
        }
    }
}

inline void bit_decode_groups_scalar(const uint8_t* src, uint8_t* dst, std::size_t s,
                                     std::size_t G) {
    for (std::size_t i = 0; i < s; ++i) {
        for (std::size_t j = 0; j < G; ++j) {
            uint8_t b[8];
            for (std::size_t k = 0; k < 8; ++k) b[k] = src[(8 * i + k) * G + j];
            store_u64le(b, bit_transpose8x8(load_u64le(b)));
            for (std::size_t q = 0; q < 8; ++q) dst[(8 * j + q) * s + i] = b[q];
        }
    }
}

// Whole chunks, the last one shifted back to end at group G (see encode_impl).
template <class V, bool Decode>
void bit_groups(const uint8_t* src, uint8_t* dst, std::size_t s, std::size_t G) {
    constexpr std::size_t C = 16 * V::kLanes;
    if (G < C) {
        if constexpr (V::kLanes > 1)
            bit_groups<V128, Decode>(src, dst, s, G);
        else if constexpr (Decode)
            bit_decode_groups_scalar(src, dst, s, G);
        else
            bit_encode_groups_scalar(src, dst, s, G);
        return;
    }
    for (std::size_t j0 = 0;; j0 = j0 + C <= G - C ? j0 + C : G - C) {
        if constexpr (Decode)
            bit_decode_chunk<V>(src, dst, s, G, j0);
        else
            bit_encode_chunk<V>(src, dst, s, G, j0);
        if (j0 + C >= G) break;
    }
}

// len bytes, s >= 1; the bytes after the last whole group are copied unchanged.
template <class V, bool Decode>
void bit_shuffle(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s) {
    std::size_t G = len / s / 8;
    std::size_t N = 8 * G * s;
    bit_groups<V, Decode>(src, dst, s, G);
    std::memcpy(dst + N, src + N, len - N);
}

template <class V>
void bit_encode(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s) {
    bit_shuffle<V, false>(src, dst, len, s);
}

template <class V>
void bit_decode(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s) {
    bit_shuffle<V, true>(src, dst, len, s);
}

}  // namespace
}  // namespace vek::shuffle_detail
