/*
 * Routes bit-shuffle encoding and decoding to a kernel table: the baseline entry points run the
 * shared kernels over V128, and each public method takes either the best supported table or the
 * one for a named instruction set, then goes through run(). run() checks lengths, item size,
 * emptiness and overlap before the kernel sees any byte, so every kernel can assume equal,
 * non-empty, non-overlapping buffers and a nonzero item size.
 */
#include "codec/filter/bit_shuffle.hpp"

#include <cstddef>

#include "codec/filter/shuffle_kernels.hpp"
#include "codec/filter/shuffle_variants.hpp"
#include "error.hpp"
#include "util/addr_range.hpp"

namespace vek {

namespace shuffle_detail {

void bit_encode_baseline(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s) {
    // The bit kernels take the full byte length rather than an item count, because bytes after the
    // last whole item belong to the unchanged tail.
    bit_encode<V128>(src, dst, len, s);
}

void bit_decode_baseline(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s) {
    bit_decode<V128>(src, dst, len, s);
}

}  // namespace shuffle_detail

namespace {

using shuffle_detail::KernelFn;

VEK_COLD void length_mismatch_fail(std::size_t src_len, std::size_t dst_len) {
    panic(fmt::format("assertion failed: src.len() == dst.len() (left: {}, right: {})", src_len,
                      dst_len));
}

// Unlike the byte-shuffle run, a length that is not a multiple of the item size passes here; only
// a length mismatch, item size 0 or overlap stops.
void run(KernelFn kernel, std::span<const uint8_t> src, std::span<uint8_t> dst, uint16_t itemsize) {
    if (src.size() != dst.size()) [[unlikely]]
        length_mismatch_fail(src.size(), dst.size());
    // Checked before the empty shortcut, so item size 0 stops even on an empty block.
    if (itemsize == 0) [[unlikely]]
        panic("attempt to divide by zero");
    // An empty block does nothing and never reaches the overlap check or the kernel.
    if (src.empty()) return;
    VEK_ASSERT(!overlaps(src, dst));
    kernel(src.data(), dst.data(), src.size(), itemsize);
}

}  // namespace

void BitShuffleFilter::encode(std::span<const uint8_t> src, std::span<uint8_t> dst,
                              uint16_t itemsize) {
    run(shuffle_detail::shuffle_kernels_best().bit_encode, src, dst, itemsize);
}

void BitShuffleFilter::decode(std::span<const uint8_t> src, std::span<uint8_t> dst,
                              uint16_t itemsize) {
    run(shuffle_detail::shuffle_kernels_best().bit_decode, src, dst, itemsize);
}

// shuffle_kernels asserts that this instruction set is supported before returning its table.
void BitShuffleFilter::encode(ShuffleIsa isa, std::span<const uint8_t> src,
                              std::span<uint8_t> dst, uint16_t itemsize) {
    run(shuffle_detail::shuffle_kernels(isa).bit_encode, src, dst, itemsize);
}

void BitShuffleFilter::decode(ShuffleIsa isa, std::span<const uint8_t> src,
                              std::span<uint8_t> dst, uint16_t itemsize) {
    run(shuffle_detail::shuffle_kernels(isa).bit_decode, src, dst, itemsize);
}

}  // namespace vek
