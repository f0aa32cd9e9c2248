// AVX2 builds of the shuffle kernels: the shared kernels over 256-bit registers, whose two
// 16-byte lanes carry two consecutive runs of items. Only called when the CPU has AVX2.
#include "codec/filter/shuffle_variants.hpp"

#if VEK_SHUFFLE_AVX2

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Everything below, the shared kernels included, is compiled for AVX2 and has internal
// linkage (apart from the four entry points), so none of it can stand in for baseline code.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "codec/filter/shuffle_kernels.hpp"

namespace vek::shuffle_detail {
namespace {

struct V256 {
    using T = __m256i;
    static constexpr std::size_t kLanes = 2;

    static T load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(uint8_t* p, T v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static T load_split(const uint8_t* p, std::size_t lane_stride) {
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + lane_stride));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
    static void store_split(uint8_t* p, std::size_t lane_stride, T v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + lane_stride), _mm256_extracti128_si256(v, 1));
    }

    static T unpack_lo(T a, T b) { return _mm256_unpacklo_epi8(a, b); }
    static T unpack_hi(T a, T b) { return _mm256_unpackhi_epi8(a, b); }
    static T even(T a, T b) {
        const T low = _mm256_set1_epi16(0x00FF);
        return _mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
    }
    static T odd(T a, T b) { return _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)); }

    template <int Shift>
    static T swap_step(T x, long long mask) {
        T t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, Shift)), _mm256_set1_epi64x(mask));
        return _mm256_xor_si256(_mm256_xor_si256(x, t), _mm256_slli_epi64(t, Shift));
    }
    static T bit_transpose(T x) {
        x = swap_step<7>(x, 0x00AA00AA00AA00AAll);
        x = swap_step<14>(x, 0x0000CCCC0000CCCCll);
        return swap_step<28>(x, 0x00000000F0F0F0F0ll);
    }
};

}  // namespace

void byte_encode_avx2(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s) {
    byte_encode<V256>(src, dst, len / s, s);
}
void byte_decode_avx2(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s) {
    byte_decode<V256>(src, dst, len / s, s);
}
void bit_encode_avx2(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s) {
    bit_encode<V256>(src, dst, len, s);
}
void bit_decode_avx2(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s) {
    bit_decode<V256>(src, dst, len, s);
}

}  // namespace vek::shuffle_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // VEK_SHUFFLE_AVX2
