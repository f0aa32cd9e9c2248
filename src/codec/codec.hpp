// Block codec: one block of raw element bytes <-> one independent zstd frame, with a chain of at
// most four reversible filters run before compression and undone after decompression.
//
// Invariants:
// - Filters never change a block's length; a block's byte length is a multiple of the item size.
// - Every block is one complete frame made by one ZSTD_compress2 call; the compression context
//   keeps only its level between blocks, so frames decode independently and in any order.
// - Encoding alternates between the encoder's two scratch buffers (filter 1 writes A, filter 2
//   writes B, ...); decoding picks zstd's target by the parity of the chain so that the last
//   filter step writes the caller's destination.  No chain makes a final copy.  Steps that
//   leave every byte in place (a byte-shuffle of one-byte items) are skipped both ways.
// - A decode succeeds only when the frame fills the destination exactly: nothing of a pooled
//   scratch buffer's earlier contents can reach a block.
// - A compressed block's length fits 32 bits (block tables store it so): a block whose
//   compression bound does not is refused before anything is filtered or written.
// - Pooled scratch goes back to its pool on every path, errors and panics included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <zstd.h>

#include "codec/params.hpp"
#include "codec/read_context.hpp"
#include "codec/zstd_contexts.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "util/aligned_vec.hpp"
#include "util/buf_pool.hpp"

namespace vek {

// What a block table keeps to decode its blocks: the codec is always zstd and the level is not
// needed, so neither is stored.  `filters` is in encoding order.
struct DecoderCodecConfig {
    Dtype dtype;
    Filters filters;

    friend bool operator==(const DecoderCodecConfig&, const DecoderCodecConfig&) = default;
};

// "Data length is not a multiple of item size"
VEK_COLD Error data_length_not_multiple_fail();

// The encoder of one compaction or archive write; used by one thread, moved, never shared.  Its
// compression context is borrowed from the thread's context cache and configured with the level
// alone, as a fresh one would be.
class Encoder {
public:
    // CodecError "Failed to create Zstd compressor: {}" when zstd refuses the configuration.
    static Result<Encoder> create(const EncoderParams& params, Dtype dtype);

    Encoder(Encoder&&) noexcept = default;
    Encoder& operator=(Encoder&&) noexcept = default;

    // The largest frame that encoding `len` bytes can produce.
    static std::size_t encode_bound(std::size_t len) { return ZSTD_compressBound(len); }

    // InvalidArgument unless a block of `len` bytes compresses into a frame whose length is
    // sure to fit the 32 bits a block table stores.  encode() runs this check itself; callers
    // may run it first to refuse a block before sizing buffers for it.
    static Status check_block_len(std::size_t len);

    // Filters and compresses one block into the start of `dst`; returns the frame's length.
    // `dst` should hold encode_bound(src.size()) bytes.
    Result<std::size_t> encode(std::span<const std::byte> src, std::span<std::byte> dst);

    const Dtype& dtype() const { return dtype_; }
    std::span<const Filter> filters() const { return filters_.span(); }
    // The settings a block table needs to decode what this encoder writes.
    DecoderCodecConfig decoder_config() const { return {dtype_, filters_}; }

private:
    Encoder(zstd_contexts::CCtxLease cctx, Dtype dtype, Filters filters);

    zstd_contexts::CCtxLease cctx_;
    Dtype dtype_;
    AlignedVec scratch_a_;
    AlignedVec scratch_b_;
    Filters filters_;
};

// A view for one block read: borrows a read context's zstd context and pool and a table's
// decoder settings; owns nothing.
class Decoder {
public:
    Decoder(ZSTD_DCtx* dctx, BufferPool& pool, const Dtype& dtype, std::span<const Filter> filters)
        : dctx_(dctx), pool_(pool), dtype_(dtype), filters_(filters) {}
    Decoder(ReadContext& ctx, const DecoderCodecConfig& config)
        : Decoder(ctx.dctx(), ctx.pool, config.dtype, config.filters.span()) {}

    // Decompresses the frame `src` and undoes the filters so that `dst` (the block's byte
    // length) receives the raw element bytes.  On an error `dst` may hold partial output.
    Status decode(std::span<const std::byte> src, std::span<std::byte> dst);

private:
    ZSTD_DCtx* dctx_;
    BufferPool& pool_;
    const Dtype& dtype_;
    std::span<const Filter> filters_;
};

}  // namespace vek
