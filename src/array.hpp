// The array handle, and the two operations that walk a whole array region by region: compaction
// into compressed blocks, and the piecewise read of a large region into one buffer.
//
// Compaction invariants:
// - Everything that can refuse the request (parameter tuning, the block-size checks, the encoder)
//   runs before the builder is created, so an archive builder writes nothing when they fail.
// - The source is read in regions of whole blocks, one region held at a time, each read without a
//   destination so that blocks are cut straight from the source's own result; blocks go to
//   the builder region by region (regions row-major, then the region's blocks row-major), each
//   under its global row-major block index, every index exactly once; finalize runs once, after
//   the last block, and never after an error.
// - Every block is encoded at the full block shape: an edge block is zero-filled and its valid
//   elements sit at its low corner.
// - The read context's cancellation hook is polled after every block; its error ends the walk
//   like any other, and finalize does not run.
//
// Piecewise read invariants:
// - The request is cut on a grid of read regions anchored at the array's origin; each region is
//   read by the storage straight into the matching window of the destination, in row-major order.
// - The first failing read ends the walk; what was written stays written.  The cancellation hook
//   is polled before every region and ends the walk the same way.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "codec/codec.hpp"
#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "ops/into_dim.hpp"
#include "storage/any.hpp"
#include "storage/buf.hpp"
#include "storage/compact.hpp"
#include "storage/params.hpp"

namespace vek {

// A typed handle over one storage value; it adds no state.  Array<ArrayStorageAny> is the form
// every operation takes and returns.
template <class S>
class Array {
public:
    using Storage = S;

    explicit Array(S storage) : storage_(std::move(storage)) {}

    const S& storage() const& noexcept { return storage_; }
    S& storage() & noexcept { return storage_; }
    S into_storage() && { return std::move(storage_); }

private:
    S storage_;
};

// ---- compaction ----

namespace compaction {

// What the driver fixes before the first read.
struct Plan {
    DimDyn shape;
    Dtype dtype;
    BlockShape block_shape;  // B: one length per dim, each >= 1
    uint32_t block_size = 1;  // product of B
    uint64_t block_bytes = 0;
    DimDyn grid;              // G: blocks per dim
    uint64_t nblocks = 1;
    DimDyn grid_strides;      // S: row-major strides of G, in blocks
    DimDyn region_blocks;     // F: blocks per read region and dim
    EncoderParams codec;
};

// Resolves `params` against the source (unset fields from its spec, then tune) and fixes the
// plan.  `params` keeps what resolution gave it, also on error.  Refuses, with InvalidArgument,
// a block of more than 2^32 - 1 elements or one whose compressed form might not fit 32 bits.
Result<Plan> make_plan(const ArrayStorageAny& source, ArrayParams& params);

// The receiver of compressed blocks: the builder, seen through one virtual call per block.  A
// builder that keeps blocks in memory lends the room to encode the next block into (room, then
// commit with its length), so a block is written once; any other takes a copy (write).
class BlockSink {
public:
    // At least `bound` writable bytes for the next block, or an empty span: use write().
    virtual std::span<std::byte> room(std::size_t /*bound*/) { return {}; }
    virtual Status commit(uint64_t /*index*/, std::size_t /*len*/) {
        panic_assert("BlockSink::room lent no memory");
    }
    virtual Status write(uint64_t index, std::span<const std::byte> compressed) = 0;

protected:
    ~BlockSink() = default;
};

// Reads the source region by region, cuts, encodes and hands every block to `sink`.
Status run(const Plan& plan, const ArrayStorageAny& source, ReadContext& ctx, Encoder& encoder, BlockSink& sink);

template <class B>
class BuilderSink final : public BlockSink {
public:
    explicit BuilderSink(B& builder) : builder_(builder) {}
    std::span<std::byte> room(std::size_t bound) override {
        if constexpr (LENDS_ROOM) return builder_.block_room(bound);
        return {};
    }
    Status commit(uint64_t index, std::size_t len) override {
        if constexpr (LENDS_ROOM) return builder_.commit_block(index, len);
        return BlockSink::commit(index, len);
    }
    Status write(uint64_t index, std::span<const std::byte> compressed) override {
        return builder_.write_compressed_block(index, compressed);
    }

private:
    static constexpr bool LENDS_ROOM = requires(B& b, std::size_t n, uint64_t i) {
        { b.block_room(n) } -> std::same_as<std::span<std::byte>>;
        { b.commit_block(i, n) } -> std::same_as<Status>;
    };
    B& builder_;
};

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};

}  // namespace compaction

// Compacts `array` into the builder that `factory` starts.  The factory is called once, as
// factory(nblocks, block shape, decoder settings), and returns Result<Builder>; the builder has
// write_compressed_block(index, bytes) -> Status and an rvalue finalize() -> Result<T> or
// Status, whose result is this function's.  `params` is resolved in place.
template <class Factory>
auto compact_into_builder_dyn(const Array<ArrayStorageAny>& array, ArrayParams& params, ReadContext& ctx,
                              Factory&& factory)
    -> decltype(std::declval<typename compaction::ResultValue<std::invoke_result_t<
                    Factory&, uint64_t, std::span<const uint32_t>, DecoderCodecConfig>>::type&&>()
                    .finalize()) {
    using Builder = typename compaction::ResultValue<
        std::invoke_result_t<Factory&, uint64_t, std::span<const uint32_t>, DecoderCodecConfig>>::type;
    const ArrayStorageAny& source = array.storage();
    const compaction::Plan plan = VEK_TRY(compaction::make_plan(source, params));
    Encoder encoder = VEK_TRY(Encoder::create(plan.codec, plan.dtype));
    DecoderCodecConfig decoder = encoder.decoder_config();
    Builder builder = VEK_TRY(factory(plan.nblocks, plan.block_shape.span(), std::move(decoder)));
    compaction::BuilderSink<Builder> sink(builder);
    VEK_TRY(compaction::run(plan, source, ctx, encoder, sink));
    return std::move(builder).finalize();
}

// Compacts any array (lazy, NumPy-backed, constant or already compact: its blocks are decoded
// and encoded again) into an in-memory compact storage, with `params` resolved against the
// source.  The result's spec is built from the resolved params (flag COMPACT, cost 8).
Result<Array<Compact>> compact_with(const Array<ArrayStorageAny>& array, ArrayParams params, ReadContext& ctx);

// ---- piecewise read ----

// Reads the region `ranges` of `storage` into `out` (or, without one, into a pooled buffer laid
// out in the spec's layout order) one read region at a time, and returns the destination.  D is
// Dim<1..4> (the array has exactly that many dims) or DimDyn (any ndim).  Preconditions: at
// least ndim ranges, each within the shape; `out` is writable, has the array's ndim, covers the
// request and has no negative stride on a dim of extent 2 or more.  A failed region read is
// returned unchanged; earlier regions stay written.
template <class D>
Result<StridedBuf> to_ndarray_buf_slow_dyn(const ArrayStorageAny& storage, std::span<const Range> ranges,
                                           ReadContext& ctx, StridedBuf* out);

extern template Result<StridedBuf> to_ndarray_buf_slow_dyn<Dim<1>>(const ArrayStorageAny&, std::span<const Range>,
                                                                   ReadContext&, StridedBuf*);
extern template Result<StridedBuf> to_ndarray_buf_slow_dyn<Dim<2>>(const ArrayStorageAny&, std::span<const Range>,
                                                                   ReadContext&, StridedBuf*);
extern template Result<StridedBuf> to_ndarray_buf_slow_dyn<Dim<3>>(const ArrayStorageAny&, std::span<const Range>,
                                                                   ReadContext&, StridedBuf*);
extern template Result<StridedBuf> to_ndarray_buf_slow_dyn<Dim<4>>(const ArrayStorageAny&, std::span<const Range>,
                                                                   ReadContext&, StridedBuf*);
extern template Result<StridedBuf> to_ndarray_buf_slow_dyn<DimDyn>(const ArrayStorageAny&, std::span<const Range>,
                                                                   ReadContext&, StridedBuf*);

// The typed entry over a fixed-rank view: the same read for the view's handle.
template <class D>
Result<StridedBuf> to_ndarray_buf_slow(const Array<IntoDim<D>>& array, std::span<const Range> ranges,
                                       ReadContext& ctx, StridedBuf* out) {
    return to_ndarray_buf_slow_dyn<D>(array.storage().handle(), ranges, ctx, out);
}

}  // namespace vek
