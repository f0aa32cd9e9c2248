#include "codec/codec.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <utility>

#include "codec/filter/bit_shuffle.hpp"
#include "codec/filter/byte_shuffle.hpp"

namespace vek {

namespace {

VEK_COLD Error compressor_fail(std::size_t code) {
    return Error(ErrorKind::CodecError, fmt::format("Failed to create Zstd compressor: {}", ZSTD_getErrorName(code)));
}

VEK_COLD Error compress_fail(std::size_t code) {
    return Error(ErrorKind::CodecError, fmt::format("Failed to compress data with Zstd: {}", ZSTD_getErrorName(code)));
}

VEK_COLD Error decompress_fail(std::size_t code) {
    return Error(ErrorKind::CodecError,
                 fmt::format("Failed to decompress data with Zstd: {}", ZSTD_getErrorName(code)));
}

VEK_COLD Error decompressed_len_fail(std::size_t got, std::size_t expected) {
    return Error(ErrorKind::CodecError,
                 fmt::format("Failed to decompress data with Zstd: decompressed {} bytes, expected {}", got, expected));
}

VEK_COLD Error block_too_large_fail(std::size_t len) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("Data length {} is too large for one compressed block", len));
}

// Whole items only; with item size 0 only the empty block passes (and no filter divides by 0).
bool whole_items(std::size_t len, std::size_t itemsize) {
    return itemsize == 0 ? len == 0 : len % itemsize == 0;
}

std::span<const uint8_t> u8(std::span<const std::byte> s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::span<uint8_t> u8(std::span<std::byte> s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

// The codec's one place that maps a filter value to its code.
void filter_encode(Filter f, std::span<const std::byte> src, std::span<std::byte> dst, uint16_t itemsize) {
    switch (f) {
        case Filter::ByteShuffle: ByteShuffleFilter::encode(u8(src), u8(dst), itemsize); return;
        case Filter::BitShuffle: BitShuffleFilter::encode(u8(src), u8(dst), itemsize); return;
    }
    panic_assert("filter is ByteShuffle or BitShuffle");
}

void filter_decode(Filter f, std::span<const std::byte> src, std::span<std::byte> dst, uint16_t itemsize) {
    switch (f) {
        case Filter::ByteShuffle: ByteShuffleFilter::decode(u8(src), u8(dst), itemsize); return;
        case Filter::BitShuffle: BitShuffleFilter::decode(u8(src), u8(dst), itemsize); return;
    }
    panic_assert("filter is ByteShuffle or BitShuffle");
}

// The filters that change bytes: a byte-shuffle of one-byte items is the identity, and leaving it
// out of the chain saves a copy of the block each way without changing any byte.
Filters active_filters(std::span<const Filter> filters, uint16_t itemsize) {
    Filters steps;
    for (Filter f : filters)
        if (!(f == Filter::ByteShuffle && itemsize == 1)) steps.push(f);
    return steps;
}

}  // namespace

Error data_length_not_multiple_fail() {
    return Error(ErrorKind::InvalidArgument, "Data length is not a multiple of item size");
}

Encoder::Encoder(zstd_contexts::CCtxLease cctx, Dtype dtype, Filters filters)
    : cctx_(std::move(cctx)),
      dtype_(std::move(dtype)),
      scratch_a_(std::max<std::size_t>(dtype_.alignment().value(), 128)),
      scratch_b_(std::max<std::size_t>(dtype_.alignment().value(), 128)),
      filters_(filters) {}

Result<Encoder> Encoder::create(const EncoderParams& params, Dtype dtype) {
    zstd_contexts::CCtxLease cctx = zstd_contexts::borrow_cctx();
    std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, params.level);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_loadDictionary(cctx.get(), nullptr, 0);
    if (ZSTD_isError(r)) [[unlikely]]
        return std::unexpected(compressor_fail(r));
    return Encoder(std::move(cctx), std::move(dtype), params.filters);
}

Status Encoder::check_block_len(std::size_t len) {
    const std::size_t bound = ZSTD_compressBound(len);
    if (ZSTD_isError(bound) || bound > UINT32_MAX) [[unlikely]]
        return std::unexpected(block_too_large_fail(len));
    return {};
}

Result<std::size_t> Encoder::encode(std::span<const std::byte> src, std::span<std::byte> dst) {
    const std::size_t n = src.size();
    if (!whole_items(n, dtype_.itemsize())) [[unlikely]]
        return std::unexpected(data_length_not_multiple_fail());
    VEK_TRY(check_block_len(n));

    const Filters steps = active_filters(filters_.span(), dtype_.itemsize());
    std::span<const std::byte> input = src;
    if (!steps.empty() && n != 0) {
        scratch_a_.resize_for_overwrite(n);
        if (steps.size() >= 2) scratch_b_.resize_for_overwrite(n);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const std::span<std::byte> out = (i % 2 == 0) ? scratch_a_.span() : scratch_b_.span();
            filter_encode(steps[i], input, out, dtype_.itemsize());
            input = out;
        }
    }

    const std::size_t r = ZSTD_compress2(cctx_.get(), dst.data(), dst.size(), input.data(), n);
    // Whatever zstd reports, its own workspace running out included, is a codec error.
    if (ZSTD_isError(r)) [[unlikely]]
        return std::unexpected(compress_fail(r));
    return r;
}

Status Decoder::decode(std::span<const std::byte> src, std::span<std::byte> dst) {
    const std::size_t m = dst.size();
    if (!whole_items(m, dtype_.itemsize())) [[unlikely]]
        return std::unexpected(data_length_not_multiple_fail());
    const Filters steps = active_filters(filters_, dtype_.itemsize());
    const std::size_t k = steps.size();

    // Released on every path out of here, errors and panics included.
    PoolBuf scratch;
    const bool filtered = k != 0 && m != 0;
    if (filtered) scratch = pool_.get(m, Alignment::of(128));
    const std::span<std::byte> tmp = filtered ? std::span<std::byte>(scratch.data(), m) : std::span<std::byte>();

    // An odd chain starts in the scratch buffer so that its last step lands in dst.
    const std::span<std::byte> target = (filtered && k % 2 == 1) ? tmp : dst;
    const std::size_t r = ZSTD_decompressDCtx(dctx_, target.data(), m, src.data(), src.size());
    if (ZSTD_isError(r)) [[unlikely]]
        return std::unexpected(decompress_fail(r));
    // A short frame would leave earlier bytes (of this or another array) in the block.
    if (r != m) [[unlikely]]
        return std::unexpected(decompressed_len_fail(r, m));

    if (filtered) {
        std::span<const std::byte> input = target;
        for (std::size_t i = k; i-- > 0;) {
            const std::span<std::byte> out = (i % 2 == 0) ? dst : tmp;
            filter_decode(steps[i], input, out, dtype_.itemsize());
            input = out;
        }
    }
    return {};
}

}  // namespace vek
