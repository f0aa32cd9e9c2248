// Byte-shuffle filter: a reversible byte permutation of one block that groups the bytes of its
// items by their position in the item. With n = len / s items of s bytes, the encoded block is
// s planes of n bytes:
//
//     encoded[i*n + j] = raw[j*s + i]        0 <= i < s, 0 <= j < n
//
// Element data is little-endian, so plane 0 holds the lowest byte of every scalar; a complex or
// struct item is one item of its full size. Item size 1 is a plain copy.
#pragma once

#include <cstdint>
#include <span>

#include "codec/filter/shuffle_isa.hpp"

namespace vek {

// Stateless. src and dst have equal lengths, a multiple of itemsize, and do not overlap;
// anything else stops. Nothing is allocated.
struct ByteShuffleFilter {
    static void encode(std::span<const uint8_t> src, std::span<uint8_t> dst, uint16_t itemsize);
    static void decode(std::span<const uint8_t> src, std::span<uint8_t> dst, uint16_t itemsize);

    // With the kernels of one instruction set, which the CPU must support.
    static void encode(ShuffleIsa isa, std::span<const uint8_t> src, std::span<uint8_t> dst,
                       uint16_t itemsize);
    static void decode(ShuffleIsa isa, std::span<const uint8_t> src, std::span<uint8_t> dst,
                       uint16_t itemsize);
};

}  // namespace vek
