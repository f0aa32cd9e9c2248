// The kernel sets behind the shuffle filters, one per instruction set (private to the filters).
//
// Every kernel takes len bytes of src and writes len bytes of dst, which do not overlap, for
// items of s >= 1 bytes; the byte-shuffle kernels need len to be a multiple of s, and len > 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/filter/shuffle_isa.hpp"

namespace vek::shuffle_detail {

using KernelFn = void (*)(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s);

struct ShuffleKernels {
    KernelFn byte_encode;
    KernelFn byte_decode;
    KernelFn bit_encode;
    KernelFn bit_decode;
};

// Stops when the CPU lacks the set.
const ShuffleKernels& shuffle_kernels(ShuffleIsa isa);
const ShuffleKernels& shuffle_kernels_best();

void byte_encode_baseline(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s);
void byte_decode_baseline(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s);
void bit_encode_baseline(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s);
void bit_decode_baseline(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s);

#if defined(__x86_64__)
#define VEK_SHUFFLE_AVX2 1
void byte_encode_avx2(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s);
void byte_decode_avx2(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s);
void bit_encode_avx2(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s);
void bit_decode_avx2(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s);
#endif

}  // namespace vek::shuffle_detail
