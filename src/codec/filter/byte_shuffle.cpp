/*
 * Routes byte-shuffle encoding and decoding to a kernel table: the baseline entry points run the
 * shared kernels over V128, and each public method takes the best supported table or the one for a
 * named instruction set, then goes through run(). run() stops on unequal lengths, a length that is
 * not a multiple of the item size, item size 0 or overlapping buffers, and returns early on an
 * empty block.
 */
#include "codec/filter/byte_shuffle.hpp"

#include <cstddef>

#include "codec/filter/shuffle_kernels.hpp"
#include "codec/filter/shuffle_variants.hpp"
#include "error.hpp"
#include "util/addr_range.hpp"

namespace vek {

namespace shuffle_detail {

void byte_encode_baseline(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s) {
    // The byte kernels take an item count; run() has already made len a whole multiple of a
    // nonzero s, so nothing is dropped, e.g. len 12, s 4 gives 3 items.
    byte_encode<V128>(src, dst, len / s, s);
}

void byte_decode_baseline(const uint8_t* src, uint8_t* dst, std::size_t len, std::size_t s) {
    byte_decode<V128>(src, dst, len / s, s);
}

}  // namespace shuffle_detail

namespace {

using shuffle_detail::KernelFn;

void run(KernelFn kernel, std::span<const uint8_t> src, std::span<uint8_t> dst, uint16_t itemsize) {
    // With itemsize 0 only the empty block passes, and then the kernel choice divides by it.
    if (src.size() != dst.size() || (itemsize == 0 ? !src.empty() : src.size() % itemsize != 0))
        [[unlikely]]
        panic_assert("src.len() == dst.len() && src.len().is_multiple_of(itemsize)");
    // Only an empty block gets here with item size 0, and it still stops rather than returning.
    if (itemsize == 0) [[unlikely]]
        panic("attempt to divide by zero");
    if (src.empty()) return;
    // Overlap is checked only for a non-empty block, after every length rule has passed.
    VEK_ASSERT(!overlaps(src, dst));
    kernel(src.data(), dst.data(), src.size(), itemsize);
}

}  // namespace

void ByteShuffleFilter::encode(std::span<const uint8_t> src, std::span<uint8_t> dst,
                               uint16_t itemsize) {
    run(shuffle_detail::shuffle_kernels_best().byte_encode, src, dst, itemsize);
}

void ByteShuffleFilter::decode(std::span<const uint8_t> src, std::span<uint8_t> dst,
                               uint16_t itemsize) {
    run(shuffle_detail::shuffle_kernels_best().byte_decode, src, dst, itemsize);
}

void ByteShuffleFilter::encode(ShuffleIsa isa, std::span<const uint8_t> src,
                               std::span<uint8_t> dst, uint16_t itemsize) {
    run(shuffle_detail::shuffle_kernels(isa).byte_encode, src, dst, itemsize);
}

void ByteShuffleFilter::decode(ShuffleIsa isa, std::span<const uint8_t> src,
                               std::span<uint8_t> dst, uint16_t itemsize) {
    run(shuffle_detail::shuffle_kernels(isa).byte_decode, src, dst, itemsize);
}

}  // namespace vek
