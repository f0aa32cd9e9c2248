// Bit-shuffle filter: a reversible bit permutation of one block that gathers each bit of the
// item, taken over 8 consecutive items, into one byte. With s-byte items, n = len / s items,
// G = n / 8 groups and N = 8*G*s bytes covered by groups, the encoded block is 8*s rows of G
// bytes, row 8*i + k at offset (8*i + k)*G, followed by bytes N..len of the input unchanged:
//
//     bit q of encoded[(8*i + k)*G + j] = bit k of raw[(8*j + q)*s + i]
//
// (bits from the least significant). Row 0 holds bit 0 of the lowest byte of every item; a block
// of fewer than 8 items, and the last n % 8 items of any block, stay as they are. len need not
// be a multiple of s: bytes after the last whole item belong to the unchanged tail.
#pragma once

#include <cstdint>
#include <span>

#include "codec/filter/shuffle_isa.hpp"

namespace vek {

// Stateless. src and dst have equal lengths and do not overlap, itemsize >= 1; anything else
// stops. Nothing is allocated: the work runs through a stack buffer of at most 16 KiB.
struct BitShuffleFilter {
    static void encode(std::span<const uint8_t> src, std::span<uint8_t> dst, uint16_t itemsize);
    static void decode(std::span<const uint8_t> src, std::span<uint8_t> dst, uint16_t itemsize);

    // With the kernels of one instruction set, which the CPU must support.
    static void encode(ShuffleIsa isa, std::span<const uint8_t> src, std::span<uint8_t> dst,
                       uint16_t itemsize);
    static void decode(ShuffleIsa isa, std::span<const uint8_t> src, std::span<uint8_t> dst,
                       uint16_t itemsize);
};

}  // namespace vek
