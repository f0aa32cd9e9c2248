/*
 * Tests the compaction driver, the piecewise region reader, in-memory compaction and fixed-rank
 * views, using storages whose every read and block can be inspected. A computed Source storage
 * derives each element's bytes from `pattern` and logs the ranges and destination offset of every
 * read into a shared ReadLog. A RecordingBuilder copies each compressed block it is handed into a
 * shared BuildLog. Both logs can be told to fail the n-th call. Decoded blocks are checked against
 * `expected_block`, and read results against `holds_request` or `c_order_bytes`. The logs sit
 * behind shared_ptr so the test still sees them after the storage or builder has been moved into
 * the library call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "array.hpp"
#include "codec/codec.hpp"
#include "codec/read_context.hpp"
#include "ops/into_dim.hpp"
#include "ops/shape/reshape.hpp"
#include "ops/shape/roll.hpp"
#include "storage/any.hpp"
#include "storage/compact.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"
#include "storage/view.hpp"
#include "test_support.hpp"

using namespace vek;
using vek::testing_support::CancelAfter;

namespace {

using U64s = std::vector<uint64_t>;
using Bytes = std::vector<std::byte>;

// Byte k of the element at row-major index i of a test source; never 0, so zero padding shows.
std::byte pattern(uint64_t i, std::size_t k) { return std::byte(1 + (i * 131 + k * 29) % 255); }

// Folds an index into its row-major position, with the last dim fastest. For shape (10, 10) and
// index (8, 9) this gives 0*10+8 = 8, then 8*10+9 = 89. An empty shape gives 0, which is the
// single element of a 0-d array. `idx` must have at least as many entries as `shape`.
uint64_t linear_index(std::span<const uint64_t> shape, std::span<const uint64_t> idx) {
    uint64_t lin = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) lin = lin * shape[d] + idx[d];
    return lin;
}

// Visits every index of a box of `extents` in row-major order.
template <class F>
void for_each_index(std::span<const uint64_t> extents, F&& f) {
    // Any zero extent makes the box empty, so nothing is visited. An empty `extents` (0-d) passes
    // this check and visits exactly one empty index before the carry loop returns.
    for (uint64_t e : extents)
        if (e == 0) return;
    U64s idx(extents.size(), 0);
    for (;;) {
        f(std::span<const uint64_t>(idx));
        // Odometer step: bump the last dim and carry leftwards on overflow. Extents (2, 3) visit
        // (0,0), (0,1), (0,2), (1,0) and so on. A carry out of dim 0 means the box is done.
        std::size_t d = extents.size();
        for (;;) {
            if (d == 0) return;
            --d;
            if (++idx[d] < extents[d]) break;
            idx[d] = 0;
        }
    }
}

// Builds a source spec from a region hint and a read size, wrapped in ArraySpecOwned. The shared
// part sits behind a shared_ptr, so every copy of the spec points at the same shared object; the
// IntoDim test relies on that identity.
ArraySpecOwned spec_of(const BlockShape& hint, ReadSize read_size, DimOrder layout = {}, ScaleWeights weights = {}) {
    const std::size_t n = hint.size();
    // With no layout given, the dims are used in their natural order 0..n-1, which gives the
    // C-order pooled buffers that most tests expect.
    if (layout.empty())
        for (std::size_t d = 0; d < n; ++d) layout.push(static_cast<uint8_t>(d));
    // With no weights given, each dim gets weight 0, so the hint alone shapes the regions.
    if (weights.empty())
        for (std::size_t d = 0; d < n; ++d) weights.push(0);
    return ArraySpecOwned{std::make_shared<const ArraySpecShared>(ArraySpecShared{read_size, 4096, EncoderParams{}}),
                          ArraySpecDynamic(hint, DimBitmap(n), weights, layout, 1.0f), 0};
}

// What a Source saw: the ranges of each read and where its destination started.
struct ReadLog {
    // One entry per call to read_data, pushed before any check. Failing and rejected reads are
    // therefore counted too.
    std::vector<Ranges> reads;
    std::vector<std::ptrdiff_t> out_offsets;  // from `base`; -1 without a destination
    // Set by a test to the start of the caller's memory, so that `out_offsets` are byte offsets
    // into it. Only tests that check offsets set it.
    const std::byte* base = nullptr;
    std::size_t fail_at = 0;  // this read (counted from 1) fails before writing; 0: none does
};

// A computed source: element i holds pattern(i, k) in byte k.  It checks its request like a
// leaf and records every read.
class Source final : public ArrayStorage {
public:
    // The shape is held as a DimDyn, so one Source serves every rank, 0-d included.
    Source(U64s shape, Dtype dtype, ArraySpecOwned spec, std::shared_ptr<ReadLog> log)
        : shape_(dim_dyn(shape)), dtype_(std::move(dtype)), spec_(std::move(spec)), log_(std::move(log)) {}

    // Logs the request first, then fails if this is the `fail_at`-th read. Only after that does it
    // validate the ranges and destination the way a leaf storage would. It then fills either the
    // caller's buffer or one built from `ctx` in the spec's read layout order, element by element
    // through the buffer's strides.
    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        Ranges seen;
        seen.extend(ranges);
        log_->reads.push_back(seen);
        // The offset is taken from the caller's pointer before anything is written, so a test can
        // see where each region landed inside one shared destination.
        log_->out_offsets.push_back(out == nullptr ? -1 : out->data().data() - log_->base);
        // `reads.size()` already includes this read, so counting starts at 1, and `fail_at` 0
        // never matches. The failure comes before any write, which leaves the destination
        // untouched.
        if (log_->reads.size() == log_->fail_at)
            return std::unexpected(Error(ErrorKind::Io, fmt::format("IO error: read {} failed", log_->fail_at)));
        VEK_TRY(check_get_range(shape_.span(), ranges));
        VEK_TRY(check_out_buf(out, shape_.size()));
        const DimDyn extents = ranges_extent(ranges);
        StridedBuf buf = materialize_out_buf(out, ctx, extents.span(), dtype_.itemsize(), dtype_.alignment(),
                                             spec_.dynamic.read_layout_order.span());
        std::span<std::byte> bytes = buf.data_mut();
        // Each local index is shifted by the range starts into a global index. Because `pattern`
        // is keyed by the global row-major position, the same element gets the same bytes whatever
        // region or request produced it.
        for_each_index(extents.span(), [&](std::span<const uint64_t> idx) {
            U64s global(idx.begin(), idx.end());
            int64_t off = 0;
            for (std::size_t d = 0; d < idx.size(); ++d) {
                global[d] += ranges[d].start;
                // Strides are signed, so the offset is summed as int64_t and cast only when the
                // bytes are indexed.
                off += static_cast<int64_t>(idx[d]) * buf.strides()[d];
            }
            const uint64_t lin = linear_index(shape_.span(), global);
            // Writes `itemsize` bytes per element; byte k of element i is `pattern(i, k)`.
            for (std::size_t k = 0; k < dtype_.itemsize(); ++k) bytes[static_cast<std::size_t>(off) + k] = pattern(lin, k);
        });
        return buf;
    }
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return dtype_; }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Source"); }

private:
    DimDyn shape_;
    Dtype dtype_;
    ArraySpecOwned spec_;
    std::shared_ptr<ReadLog> log_;
};

// Wraps a Source into a type-erased storage and an Array. The caller keeps its own `log` pointer
// to inspect reads afterwards.
Array<ArrayStorageAny> source(U64s shape, const Dtype& dtype, ArraySpecOwned spec, std::shared_ptr<ReadLog> log) {
    return Array<ArrayStorageAny>(ArrayStorageAny::make(Source(std::move(shape), dtype, std::move(spec), std::move(log))));
}

// ---- a builder that keeps every block it is handed ----

struct Block {
    // The global row-major block index exactly as the driver passed it; the tests compare the
    // arrival order of these indices.
    uint64_t index;
    Bytes frame;
};

// `started` counts factory calls. `nblocks`, `block_shape` and `decoder` keep the values of the
// last call. `finalized` counts finalize calls, so a failed or cancelled walk shows 0.
struct BuildLog {
    int started = 0;
    uint64_t nblocks = 0;
    std::vector<uint32_t> block_shape;
    std::optional<DecoderCodecConfig> decoder;
    std::vector<Block> blocks;
    std::size_t fail_at = 0;  // this block (counted from 1) is refused; 0: none is
    int finalized = 0;
};

class RecordingBuilder {
public:
    explicit RecordingBuilder(std::shared_ptr<BuildLog> log) : log_(std::move(log)) {}

    // `blocks.size() + 1` is the ordinal of the block being handed over. A refused block is not
    // recorded, so after refusing block n the log holds n-1 blocks.
    Status write_compressed_block(uint64_t index, std::span<const std::byte> bytes) {
        if (log_->blocks.size() + 1 == log_->fail_at)
            return std::unexpected(Error(ErrorKind::Io, "IO error: sink full"));
        // Copies the frame, because the span is only valid during the call.
        log_->blocks.push_back(Block{index, Bytes(bytes.begin(), bytes.end())});
        return {};
    }
    // Rvalue-qualified, so finalize consumes the builder; here it only counts the call.
    Status finalize() && {  // like an archive builder: nothing to hand back
        ++log_->finalized;
        return {};
    }

private:
    std::shared_ptr<BuildLog> log_;
};

// Returns a factory lambda that holds the log by value. Each call records the grid size, block
// shape and decoder config it was given, and hands back a builder writing into the same log.
auto recording_factory(std::shared_ptr<BuildLog> log) {
    return [log](uint64_t nblocks, std::span<const uint32_t> block_shape,
                 DecoderCodecConfig decoder) -> Result<RecordingBuilder> {
        ++log->started;
        log->nblocks = nblocks;
        log->block_shape.assign(block_shape.begin(), block_shape.end());
        log->decoder = std::move(decoder);
        return RecordingBuilder(log);
    };
}

// The setter only has to accept the lengths. Checks against an array shape happen at compaction
// time, where the refusal test expects them.
ArrayParams with_block_shape(std::initializer_list<uint32_t> b) {
    ArrayParams p;
    EXPECT_TRUE(p.set_block_shape(std::span<const uint32_t>(b.begin(), b.size())).has_value());
    return p;
}

// The padded block `index` of a pattern source cut by `block_shape`.
Bytes expected_block(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape, std::size_t itemsize,
                     uint64_t index) {
    // Rebuilds the padded, C-ordered contents of one block from the pattern, independently of the
    // library.
    const std::size_t n = shape.size();
    U64s grid(n), coord(n), bdims(block_shape.begin(), block_shape.end());
    // Ceiling division gives the number of blocks per dim; shape (10, 10) with blocks (4, 4) gives
    // a 3 x 3 grid.
    for (std::size_t d = 0; d < n; ++d) grid[d] = (shape[d] + block_shape[d] - 1) / block_shape[d];
    // Decodes the row-major block index with the last dim fastest. Index 5 in a 3 x 3 grid gives
    // coord (1, 2). Index 8 gives (2, 2).
    for (std::size_t d = n; d-- > 0;) {
        coord[d] = index % grid[d];
        index /= grid[d];
    }
    uint64_t size = 1;
    for (uint32_t b : block_shape) size *= b;
    // Zero-filled, so positions past the array's edge stay zero. Since `pattern` never yields 0,
    // any data wrongly written there shows up.
    Bytes out(size * itemsize, std::byte{0});
    std::size_t pos = 0;
    // `pos` advances for every position of the full block shape, valid or not, so the block keeps
    // its full C-order layout. In block 8 above, position (1, 1) is global (9, 9), which is valid,
    // while (2, 0) is row 10, which is outside the array and stays zero.
    for_each_index(bdims, [&](std::span<const uint64_t> p) {
        U64s global(n);
        bool valid = true;
        for (std::size_t d = 0; d < n; ++d) {
            global[d] = coord[d] * block_shape[d] + p[d];
            valid &= global[d] < shape[d];
        }
        if (valid)
            for (std::size_t k = 0; k < itemsize; ++k) out[pos + k] = pattern(linear_index(shape, global), k);
        pos += itemsize;
    });
    return out;
}

// Decodes one recorded frame with the decoder config the factory was given, into a buffer sized
// for the full padded block.
Bytes decode(const BuildLog& log, const Block& b, std::size_t block_bytes) {
    ReadContext ctx;
    Bytes out(block_bytes);
    const Status s = Decoder(ctx, *log.decoder).decode(b.frame, out);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return out;
}

// Block indices in the order the builder received them.
std::vector<uint64_t> indices(const BuildLog& log) {
    std::vector<uint64_t> v;
    for (const Block& b : log.blocks) v.push_back(b.index);
    return v;
}

Ranges rs(std::initializer_list<Range> r) { return Ranges(r); }

// The 4-byte signed integer type used by most tests. A 4 x 4 block of it is 64 bytes.
const Dtype& I32 = Dtype::scalar(ScalarKind::I32);

}  // namespace

// ---------------------------------------------------------------------------------------------
// compaction driver

TEST(Compaction, BlocksArriveRegionByRegionUnderTheirGlobalIndex) {
    // Shape (10, 10) in blocks of (4, 4): a 3 x 3 grid.  The source hints regions of 8 x 8 and a
    // budget of four 64-byte blocks, so the regions are 2 x 2 blocks.
    auto reads = std::make_shared<ReadLog>();
    // Shared by the factory and every builder it returns; all blocks of the walk land in this one
    // log.
    auto built = std::make_shared<BuildLog>();
    const U64s shape{10, 10};
    const auto array = source(shape, I32, spec_of({8, 8}, {256, 256}), reads);
    ArrayParams params = with_block_shape({4, 4});
    ReadContext ctx;
    auto r = compact_into_builder_dyn(array, params, ctx, recording_factory(built));
    ASSERT_TRUE(r.has_value()) << r.error().message();

    // Regions are cut from the origin: two full 8 x 8 regions' worth of cuts per dim leave
    // remainders [8, 10). The four regions are read in row-major order, one read each.
    EXPECT_EQ(reads->reads, (std::vector<Ranges>{rs({{0, 8}, {0, 8}}), rs({{0, 8}, {8, 10}}),
                                                  rs({{8, 10}, {0, 8}}), rs({{8, 10}, {8, 10}})}));
    // Region rows and columns [0, 8) cover grid cells (0,0), (0,1), (1,0) and (1,1), which are
    // blocks 0, 1, 3 and 4. Columns [8, 10) give blocks 2 and 5, rows [8, 10) give 6 and 7, and
    // the corner gives block 8.
    EXPECT_EQ(indices(*built), (std::vector<uint64_t>{0, 1, 3, 4, 2, 5, 6, 7, 8}));
    EXPECT_EQ(built->started, 1);
    // The factory is told the size of the whole 3 x 3 grid before any block arrives.
    EXPECT_EQ(built->nblocks, 9u);
    EXPECT_EQ(built->block_shape, (std::vector<uint32_t>{4, 4}));
    EXPECT_EQ(built->decoder->dtype, I32);
    // With default params the test expects a byte-shuffle filter to be recorded in the decoder
    // config.
    EXPECT_EQ(built->decoder->filters, Filters{Filter::ByteShuffle});
    EXPECT_EQ(built->finalized, 1);
    // After the call the caller's params hold the block shape that was used.
    EXPECT_EQ(*params.block_shape, (BlockShape{4, 4}));

    const uint32_t bs[] = {4, 4};
    for (const Block& b : built->blocks) {
        SCOPED_TRACE(b.index);
        // Each frame decodes to 16 elements of 4 bytes. Padding positions must be zero, because
        // `expected_block` zero-fills them.
        EXPECT_EQ(decode(*built, b, 64), expected_block(shape, bs, 4, b.index));
    }
    // Block 8 holds (8, 8), (8, 9), (9, 8), (9, 9) at its low corner and zeros elsewhere.
    const Bytes last = decode(*built, built->blocks.back(), 64);
    for (std::size_t p = 0; p < 16; ++p) {
        const std::size_t row = p / 4, col = p % 4;
        for (std::size_t k = 0; k < 4; ++k) {
            // `(8 + row) * 10 + 8 + col` is the row-major index in the 10-wide array; only the 2 x
            // 2 corner is in range.
            const std::byte want = row < 2 && col < 2 ? pattern((8 + row) * 10 + 8 + col, k) : std::byte{0};
            EXPECT_EQ(last[p * 4 + k], want) << "position " << p;
        }
    }
}

TEST(Compaction, EveryBlockDecodesToItsPaddedSourceBlock) {
    // One table row per shape, with the expected number of region reads and of blocks.
    struct Case {
        const char* name;
        U64s shape;
        std::vector<uint32_t> block;
        ScalarKind kind;
        std::size_t reads;
        uint64_t nblocks;
    };
    // Block counts are per-dim ceilings multiplied together: 2*3 = 6, 3*3*2 = 18, and
    // ceil(1000/64) = 16. A zero-length dim gives a grid of 0 blocks and no read, while a 0-d
    // array gives one block of one element.
    const Case cases[] = {
        {"0-d: one read of no ranges, one block", {}, {}, ScalarKind::F64, 1, 1},
        {"zero-length dim: no read, no block", {3, 0, 4}, {2, 1, 2}, ScalarKind::U8, 0, 0},
        {"whole multiple of the block shape", {8, 12}, {4, 4}, ScalarKind::I16, 1, 6},
        {"partial blocks in every dim", {5, 7, 3}, {2, 3, 2}, ScalarKind::ComplexF32, 1, 18},
        {"1-d with a short last block", {1000}, {64}, ScalarKind::U32, 1, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reads = std::make_shared<ReadLog>();
        auto built = std::make_shared<BuildLog>();
        const Dtype& dtype = Dtype::scalar(c.kind);
        BlockShape hint;
        // The hint is the whole array, with zero lengths raised to 1 so that a zero-length dim
        // still gets a usable hint. Together with a 1 MiB read size this makes every non-empty
        // case a single read.
        for (uint64_t s : c.shape) hint.push(static_cast<uint32_t>(std::max<uint64_t>(s, 1)));
        const auto array = source(c.shape, dtype, spec_of(hint, {1 << 20, 1 << 20}), reads);
        ArrayParams params;
        ASSERT_TRUE(params.set_block_shape(c.block).has_value());
        ReadContext ctx;
        auto r = compact_into_builder_dyn(array, params, ctx, recording_factory(built));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(reads->reads.size(), c.reads);
        EXPECT_EQ(built->nblocks, c.nblocks);
        EXPECT_EQ(built->blocks.size(), c.nblocks);
        EXPECT_EQ(built->finalized, 1);
        // The product over an empty block shape is 1, the single element of a 0-d block.
        uint64_t block_size = 1;
        for (uint32_t b : c.block) block_size *= b;
        // Checks that every index is in range and arrives exactly once.
        std::vector<bool> seen(c.nblocks, false);
        for (const Block& b : built->blocks) {
            SCOPED_TRACE(b.index);
            ASSERT_LT(b.index, c.nblocks);
            EXPECT_FALSE(seen[b.index]);
            seen[b.index] = true;
            EXPECT_EQ(decode(*built, b, block_size * dtype.itemsize()),
                      expected_block(c.shape, c.block, dtype.itemsize(), b.index));
        }
    }
}

TEST(Compaction, RefusalsComeBeforeAnyReadAndBeforeTheBuilder) {
    struct Case {
        const char* name;
        U64s shape;
        std::vector<uint32_t> block;
        const char* message;
    };
    // The last case has 65535 * 65537 = 4294967295 elements, which is exactly the 32-bit maximum;
    // with a 1-byte type that is also the data length the test expects to be refused.
    const Case cases[] = {
        {"block longer than the dim", {3, 5}, {4, 4}, "block_shape [4, 4] is invalid for array shape [3, 5]"},
        {"block length 0", {3, 5}, {0, 2}, "block_shape [0, 2] is invalid for array shape [3, 5]"},
        {"rank mismatch", {3, 5}, {2}, "ndim does not match block_shape length: expected 2, got 1"},
        // Each length is valid for its dim; their product wraps 32 bits (to 65536, then to 0).
        {"product wraps to a small count", {65536, 65537}, {65536, 65537},
         "block_shape [65536, 65537] holds more than 4294967295 elements per block"},
        {"product wraps to 0", {65536, 65536}, {65536, 65536},
         "block_shape [65536, 65536] holds more than 4294967295 elements per block"},
        {"frame could exceed 32 bits", {65535, 65537}, {65535, 65537},
         "Data length 4294967295 is too large for one compressed block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reads = std::make_shared<ReadLog>();
        auto built = std::make_shared<BuildLog>();
        BlockShape hint;
        // A hint of 1 per dim: it never matters here, because every case must be refused before
        // any region is planned.
        for (std::size_t d = 0; d < c.shape.size(); ++d) hint.push(1);
        const auto array = source(c.shape, Dtype::scalar(ScalarKind::U8), spec_of(hint, {64, 64}), reads);
        ArrayParams params;
        // Each of these block shapes passes the setter; only compaction against this array's shape
        // refuses them.
        ASSERT_TRUE(params.set_block_shape(c.block).has_value());
        ReadContext ctx;
        auto r = compact_into_builder_dyn(array, params, ctx, recording_factory(built));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(), c.message);
        // Together with the next check this pins the order: validation runs before the factory is
        // called and before any read.
        EXPECT_TRUE(reads->reads.empty());
        EXPECT_EQ(built->started, 0);
    }
}

// Each case sets at most one failure point.
TEST(Compaction, FirstFailureEndsTheWalkWithoutFinalize) {
    // Regions as in the worked example: blocks 0, 1, 3, 4 | 2, 5 | 6, 7 | 8.
    struct Case {
        const char* name;
        std::size_t read_fails, block_fails;
        std::size_t reads;
        std::vector<uint64_t> blocks;
        const char* message;
    };
    // A failed second read is still logged (two reads) and leaves only the first region's blocks.
    // Refusing the third block happens during the first region's read, so one read is logged and
    // only blocks 0 and 1 are kept.
    const Case cases[] = {
        {"second region read", 2, 0, 2, {0, 1, 3, 4}, "IO error: read 2 failed"},
        {"third block handed over", 0, 3, 1, {0, 1}, "IO error: sink full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reads = std::make_shared<ReadLog>();
        reads->fail_at = c.read_fails;
        auto built = std::make_shared<BuildLog>();
        built->fail_at = c.block_fails;
        const auto array = source({10, 10}, I32, spec_of({8, 8}, {256, 256}), reads);
        ArrayParams params = with_block_shape({4, 4});
        ReadContext ctx;
        auto r = compact_into_builder_dyn(array, params, ctx, recording_factory(built));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(reads->reads.size(), c.reads);
        EXPECT_EQ(indices(*built), c.blocks);
        // A failed walk must never finalize the builder.
        EXPECT_EQ(built->finalized, 0);
    }
}

// Each `allowed` value is the number of polls CancelAfter lets pass before it cancels.
TEST(Compaction, CancellationEndsTheWalkAfterTheBlockItFollows) {
    // Blocks 0, 1, 3, 4 | 2, 5 | 6, 7 | 8; the hook is asked after each one.
    for (std::size_t allowed : {0u, 2u, 5u}) {
        SCOPED_TRACE(allowed);
        auto reads = std::make_shared<ReadLog>();
        auto built = std::make_shared<BuildLog>();
        const auto array = source({10, 10}, I32, spec_of({8, 8}, {256, 256}), reads);
        ArrayParams params = with_block_shape({4, 4});
        ReadContext ctx;
        CancelAfter cancel(allowed);
        ctx.cancel = &cancel;
        auto r = compact_into_builder_dyn(array, params, ctx, recording_factory(built));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
        EXPECT_EQ(cancel.polls(), allowed + 1);
        EXPECT_EQ(built->blocks.size(), allowed + 1);
        EXPECT_EQ(reads->reads.size(), allowed < 4 ? 1u : 2u);
        EXPECT_EQ(built->finalized, 0);
    }
}

// Uses a factory that always fails.
TEST(Compaction, FactoryErrorComesBeforeAnyRead) {
    auto reads = std::make_shared<ReadLog>();
    const auto array = source({10, 10}, I32, spec_of({8, 8}, {256, 256}), reads);
    ArrayParams params = with_block_shape({4, 4});
    ReadContext ctx;
    auto r = compact_into_builder_dyn(array, params, ctx,
                                      [](uint64_t, std::span<const uint32_t>, DecoderCodecConfig) -> Result<RecordingBuilder> {
                                          return std::unexpected(Error(ErrorKind::Io, "IO error: header"));
                                      });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "IO error: header");
    // No reads show that the builder is created before the first region is read.
    EXPECT_TRUE(reads->reads.empty());
}

TEST(Compaction, RegionsFollowTheSourceSpecNotTheParamsReadSize) {
    // Runs one compaction with an optional params read size and returns the region reads it
    // caused.
    auto regions_with = [](std::optional<ReadSize> read_size) {
        auto reads = std::make_shared<ReadLog>();
        const auto array = source({10, 10}, I32, spec_of({8, 8}, {256, 256}), reads);
        ArrayParams params = with_block_shape({4, 4});
        if (read_size) params.set_read_size(read_size->min, read_size->max);
        ReadContext ctx;
        // The Result converts to bool through its value state, so this checks that compaction
        // succeeded.
        EXPECT_TRUE(compact_into_builder_dyn(array, params, ctx, recording_factory(std::make_shared<BuildLog>())));
        return reads->reads;
    };
    const auto base = regions_with(std::nullopt);
    EXPECT_EQ(base.size(), 4u);
    // Read sizes from 1 byte to 1 GiB in params leave the regions exactly as the source spec cut
    // them.
    EXPECT_EQ(regions_with(ReadSize{1, 1}), base);
    EXPECT_EQ(regions_with(ReadSize{1 << 30, 1 << 30}), base);
}

// ---------------------------------------------------------------------------------------------
// piecewise read

namespace {

// A caller's destination over `mem`, C order over `extents`.
StridedBuf c_order_out(Bytes& mem, std::span<const uint64_t> extents, std::size_t itemsize) {
    // Strides are filled from the last dim backwards as running products. Extents (7, 18) with
    // 4-byte items give strides (72, 4).
    ByteStrides strides;
    for (std::size_t d = 0; d < extents.size(); ++d) strides.push(0);
    int64_t s = static_cast<int64_t>(itemsize);
    for (std::size_t d = extents.size(); d-- > 0;) {
        strides[d] = s;
        s *= static_cast<int64_t>(extents[d]);
    }
    return StridedBuf::slice(mem, strides);
}

// True when `buf` holds the request `ranges` of a pattern source of `shape`, at its strides.
::testing::AssertionResult holds_request(const StridedBuf& buf, std::span<const uint64_t> shape,
                                         std::span<const Range> ranges, std::size_t itemsize) {
    // Walks the request through `buf`'s strides and compares each element with the pattern at its
    // global index. Only the first mismatch is kept, so the failure message names one element.
    const DimDyn extents = ranges_extent(ranges);
    const std::span<const std::byte> bytes = buf.data();
    std::string bad;
    for_each_index(extents.span(), [&](std::span<const uint64_t> idx) {
        U64s global(idx.begin(), idx.end());
        int64_t off = 0;
        for (std::size_t d = 0; d < idx.size(); ++d) {
            global[d] += ranges[d].start;
            off += static_cast<int64_t>(idx[d]) * buf.strides()[d];
        }
        for (std::size_t k = 0; k < itemsize; ++k)
            if (bad.empty() && bytes[static_cast<std::size_t>(off) + k] != pattern(linear_index(shape, global), k))
                bad = fmt::format("element {} differs", fmt::join(global, ","));
    });
    if (bad.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad;
}

}  // namespace

TEST(PiecewiseRead, CutsOnAGridAnchoredAtTheOrigin) {
    // Array 16 x 32, read regions of 4 x 8, request rows [2, 9) and columns [5, 23).
    const U64s shape{16, 32};
    // Regions of 4 x 8 elements of 4 bytes are the 128-byte read size passed to `spec_of` below.
    const Ranges request = rs({{2, 9}, {5, 23}});
    const U64s extents{7, 18};
    std::vector<Ranges> want;
    // Row cuts fall at multiples of 4 and column cuts at multiples of 8, counted from 0 rather
    // than from the request start. That gives 3 x 3 regions in row-major order.
    for (Range rows : {Range{2, 4}, Range{4, 8}, Range{8, 9}})
        for (Range cols : {Range{5, 8}, Range{8, 16}, Range{16, 23}}) want.push_back(rs({rows, cols}));

    using Reader = Result<StridedBuf> (*)(const Array<ArrayStorageAny>&, std::span<const Range>, ReadContext&,
                                          StridedBuf*);
    // Three entry points to the same piecewise reader: fixed rank, dynamic rank, and a rank-2 view
    // over the type-erased storage.
    const std::pair<const char*, Reader> readers[] = {
        {"Dim<2>", [](const Array<ArrayStorageAny>& a, std::span<const Range> r, ReadContext& c, StridedBuf* o) {
             return to_ndarray_buf_slow_dyn<Dim<2>>(a.storage(), r, c, o);
         }},
        {"DimDyn", [](const Array<ArrayStorageAny>& a, std::span<const Range> r, ReadContext& c, StridedBuf* o) {
             return to_ndarray_buf_slow_dyn<DimDyn>(a.storage(), r, c, o);
         }},
        {"through IntoDim", [](const Array<ArrayStorageAny>& a, std::span<const Range> r, ReadContext& c,
                               StridedBuf* o) {
             // IntoDim certifies rank 2 on a non-owning View of the same storage, so the Source
             // and its log are shared.
             const Array<IntoDim<Dim<2>>> fixed(*IntoDim<Dim<2>>::make(View(a.storage())));
             return to_ndarray_buf_slow(fixed, r, c, o);
         }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        auto log = std::make_shared<ReadLog>();
        const auto array = source(shape, I32, spec_of({4, 8}, {128, 128}), log);
        Bytes mem(7 * 18 * 4);
        // From here on, each logged offset is measured from the start of `mem`.
        log->base = mem.data();
        StridedBuf out = c_order_out(mem, extents, 4);
        ReadContext ctx;
        auto r = read(array, request.span(), ctx, &out);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // The result must be a view of the caller's memory, not a copy.
        EXPECT_EQ(r->data().data(), mem.data());
        EXPECT_EQ(log->reads, want);
        // Region (r, c) must land at (r - 2) * 72 + (c - 5) * 4 bytes, its position within the 7 x
        // 18 destination.
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(log->out_offsets[i],
                      static_cast<std::ptrdiff_t>((want[i][0].start - 2) * 72 + (want[i][1].start - 5) * 4));
        // ([4, 8), [8, 16)) lands at 2 * stride_0 + 3 * stride_1.
        EXPECT_EQ(log->out_offsets[4], 2 * 72 + 3 * 4);
        EXPECT_TRUE(holds_request(*r, shape, request.span(), 4));
    }
}

TEST(PiecewiseRead, ReadRegionsAlongOneDim) {
    struct Case {
        const char* name;
        Range request;
        std::vector<Range> reads;
    };
    // Cells of 8 from 0: [5, 23) splits at 8 and 16. [8, 24) splits only at 16. [0, 8) is one
    // cell, and [17, 22) lies inside the cell [16, 24).
    const Case cases[] = {
        {"three cells", {5, 23}, {{5, 8}, {8, 16}, {16, 23}}},
        {"aligned start and end", {8, 24}, {{8, 16}, {16, 24}}},
        {"one whole cell", {0, 8}, {{0, 8}}},
        {"inside one cell", {17, 22}, {{17, 22}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<ReadLog>();
        const auto array = source({40}, Dtype::scalar(ScalarKind::F64), spec_of({8}, {64, 64}), log);
        Bytes mem(c.request.len() * 8);
        log->base = mem.data();
        const U64s ext{c.request.len()};
        StridedBuf out = c_order_out(mem, ext, 8);
        ReadContext ctx;
        const Ranges request = rs({c.request});
        auto r = to_ndarray_buf_slow_dyn<Dim<1>>(array.storage(), request.span(), ctx, &out);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_EQ(log->reads.size(), c.reads.size());
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            EXPECT_EQ(log->reads[i][0], c.reads[i]);
            // Each region must start at its offset within the destination, 8 bytes per F64
            // element.
            EXPECT_EQ(log->out_offsets[i], static_cast<std::ptrdiff_t>((c.reads[i].start - c.request.start) * 8));
        }
        EXPECT_TRUE(holds_request(*r, U64s{40}, request.span(), 8));
    }
}

TEST(PiecewiseRead, ADimCoveredWholeIsNeverSplit) {
    // The heuristic's column extent covers the request's columns, so the columns of the whole
    // array make one cell wherever the request starts; rows are cut in fours.
    auto log = std::make_shared<ReadLog>();
    const U64s shape{12, 30};
    // The read size is 480 bytes, exactly 4 rows of 30 four-byte columns.
    const auto array = source(shape, I32, spec_of({4, 30}, {4 * 4 * 30, 4 * 4 * 30}), log);
    const Ranges request = rs({{3, 9}, {7, 29}});
    ReadContext ctx;
    // No destination here, so the regions are filled into a buffer the reader obtains itself.
    auto r = to_ndarray_buf_slow_dyn<DimDyn>(array.storage(), request.span(), ctx, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(log->reads, (std::vector<Ranges>{rs({{3, 4}, {7, 29}}), rs({{4, 8}, {7, 29}}), rs({{8, 9}, {7, 29}})}));
    EXPECT_TRUE(holds_request(*r, shape, request.span(), 4));
}

TEST(PiecewiseRead, FailureOnTheKthRegionKeepsTheFirstKMinusOne) {
    // Rows [0, 12) of a 12 x 8 array in regions of 4 x 4: six regions; the third read fails.
    auto log = std::make_shared<ReadLog>();
    log->fail_at = 3;
    const U64s shape{12, 8};
    const auto array = source(shape, I32, spec_of({4, 4}, {64, 64}), log);
    // Filled with 0xEE so that any byte written by a failed or later read can be seen.
    Bytes mem(12 * 8 * 4, std::byte{0xEE});
    log->base = mem.data();
    StridedBuf out = c_order_out(mem, shape, 4);
    ReadContext ctx;
    const Ranges request = rs({{0, 12}, {0, 8}});
    auto r = to_ndarray_buf_slow_dyn<Dim<2>>(array.storage(), request.span(), ctx, &out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().message(), "IO error: read 3 failed");
    ASSERT_EQ(log->reads.size(), 3u);
    // Regions 1 and 2 (rows 0..4, columns 0..8) hold the data; everything after is untouched.
    const StridedBuf written = c_order_out(mem, shape, 4);
    EXPECT_TRUE(holds_request(written, shape, rs({{0, 4}, {0, 8}}).span(), 4));
    // Byte 4 * 8 * 4 = 128 is where row 4 starts. Everything from there on belongs to the failed
    // region or later ones and must still be 0xEE.
    for (std::size_t i = 4 * 8 * 4; i < mem.size(); ++i) ASSERT_EQ(mem[i], std::byte{0xEE}) << i;

    // Without a destination the pooled buffer goes back to the pool.
#if VEK_COUNT_LOANS
    const std::size_t before = util::pool_loans_outstanding();
    log->reads.clear();
    log->out_offsets.clear();
    EXPECT_FALSE(to_ndarray_buf_slow_dyn<Dim<2>>(array.storage(), request.span(), ctx, nullptr).has_value());
    EXPECT_EQ(util::pool_loans_outstanding(), before);
#endif
}

TEST(PiecewiseRead, CancellationComesBeforeARegionIsRead) {
    // Six regions of 4 x 4; the hook is asked before each.
    for (std::size_t allowed : {0u, 3u}) {
        SCOPED_TRACE(allowed);
        auto log = std::make_shared<ReadLog>();
        const U64s shape{12, 8};
        const auto array = source(shape, I32, spec_of({4, 4}, {64, 64}), log);
        Bytes mem(12 * 8 * 4, std::byte{0xEE});
        log->base = mem.data();
        StridedBuf out = c_order_out(mem, shape, 4);
        ReadContext ctx;
        CancelAfter cancel(allowed);
        ctx.cancel = &cancel;
        auto r = to_ndarray_buf_slow_dyn<Dim<2>>(array.storage(), rs({{0, 12}, {0, 8}}).span(), ctx, &out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
        EXPECT_EQ(log->reads.size(), allowed);
    }
}

// A destination whose fastest dim is not the last (F order) gets read regions at least a cache line
// long in that dim, as a whole multiple of the heuristic's length; a C-ordered one the heuristic's.
TEST(PiecewiseRead, RegionsReachACacheLineAcrossATransposedDestination) {
    // Request rows [3, 40) with all columns; each cell lies in the row dim alone.
    const U64s shape{40, 30};
    const Ranges request = rs({{3, 40}, {0, 30}});
    struct Case {
        const char* name;
        ByteStrides strides;
        uint64_t rows;  // region rows
    };
    // The read size of 240 bytes fits two 30-column rows of 4 bytes. In F order, dim 0 has stride
    // 4, and 16 rows make 64 bytes, which the test takes as one cache line and which is a multiple
    // of 2.
    const Case cases[] = {
        {"C order", {30 * 4, 4}, 2},
        {"F order", {4, 37 * 4}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<ReadLog>();
        const auto array = source(shape, I32, spec_of({2, 30}, {240, 240}), log);
        // 37 rows of 30 four-byte columns, enough for either stride layout.
        Bytes mem(37 * 30 * 4);
        log->base = mem.data();
        StridedBuf out = StridedBuf::slice(mem, c.strides);
        ReadContext ctx;
        auto r = to_ndarray_buf_slow_dyn<Dim<2>>(array.storage(), request.span(), ctx, &out);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_TRUE(holds_request(*r, shape, request.span(), 4));
        for (const Ranges& read : log->reads) {
            EXPECT_EQ(read[1], (Range{0, 30}));
            // Cells of `rows` anchored at 0: only the first and last read may be shorter.
            EXPECT_EQ(read[0].start == 3 ? 0 : read[0].start % c.rows, 0u);
            EXPECT_TRUE(read[0].end == 40 || read[0].end % c.rows == 0);
        }
        // Cells touched are ceil(40 / rows) minus the whole cells before row 3. In C order that is
        // 20 - 1 = 19 reads; in F order it is 3 - 0 = 3: [3, 16), [16, 32) and [32, 40).
        EXPECT_EQ(log->reads.size(), (40 + c.rows - 1) / c.rows - 3 / c.rows);
    }
}

TEST(PiecewiseRead, EmptyRequestReadsNothing) {
    auto log = std::make_shared<ReadLog>();
    const auto array = source({6, 5}, I32, spec_of({2, 2}, {16, 16}), log);
    // Columns [3, 3) are empty, so the request has no elements.
    const Ranges request = rs({{2, 5}, {3, 3}});
    ReadContext ctx;

    Bytes mem(16, std::byte{0x5A});
    StridedBuf out = StridedBuf::slice(mem, ByteStrides{20, 4});
    auto r = to_ndarray_buf_slow_dyn<Dim<2>>(array.storage(), request.span(), ctx, &out);
    ASSERT_TRUE(r.has_value());
    // An empty request still hands back the caller's buffer with its own strides, and must not
    // touch it.
    EXPECT_EQ(r->data().data(), mem.data());
    EXPECT_EQ(r->strides(), (ByteStrides{20, 4}));
    EXPECT_EQ(mem, Bytes(16, std::byte{0x5A}));

    // Without a destination, an empty request still yields a pooled buffer, and no region is ever
    // read.
    auto pooled = to_ndarray_buf_slow_dyn<DimDyn>(array.storage(), request.span(), ctx, nullptr);
    ASSERT_TRUE(pooled.has_value());
    EXPECT_EQ(pooled->form(), StridedBuf::Form::Pooled);
    EXPECT_TRUE(log->reads.empty());
}

TEST(PiecewiseRead, WithoutDestinationFillsAPooledBufferInLayoutOrder) {
    auto log = std::make_shared<ReadLog>();
    const U64s shape{9, 10};
    // Layout order {1, 0} puts dim 0 innermost in the pooled buffer. The read size of 48 bytes is
    // a 3 x 4 region of 4-byte items.
    const auto array = source(shape, I32, spec_of({3, 4}, {48, 48}, DimOrder{1, 0}), log);
    const Ranges request = rs({{1, 8}, {2, 9}});
    ReadContext ctx;
    auto r = to_ndarray_buf_slow_dyn<Dim<2>>(array.storage(), request.span(), ctx, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->form(), StridedBuf::Form::Pooled);
    // The request is 7 x 7, so dim 1 steps over 7 elements of 4 bytes.
    EXPECT_EQ(r->strides(), (ByteStrides{4, 7 * 4}));  // dim 0 innermost
    EXPECT_GT(log->reads.size(), 1u);
    EXPECT_TRUE(holds_request(*r, shape, request.span(), 4));
}

TEST(PiecewiseRead, NegativeDestinationStrideStops) {
    // Regions of one element: the second region would start 4 bytes before the destination.
    auto log = std::make_shared<ReadLog>();
    // A read size of 4 bytes is one I32 element, so each region is a single element.
    const auto array = source({6}, I32, spec_of({1}, {4, 4}), log);
    Bytes mem(12);
    // The stride is -4 from the start of `mem`, so index 0 sits at offset 0 and index 1 would sit
    // 4 bytes before the buffer.
    StridedBuf out = StridedBuf::slice(mem, ByteStrides{-4});
    ReadContext ctx;
    const Ranges request = rs({{1, 4}});
    EXPECT_THROW((void)to_ndarray_buf_slow_dyn<Dim<1>>(array.storage(), request.span(), ctx, &out), Panic);
    // Only the first region's read reached the source before the panic.
    EXPECT_EQ(log->reads.size(), 1u);
}

TEST(PiecewiseRead, RankFamilyAgrees) {
    const U64s shape{5, 6, 7};
    const Ranges request = rs({{1, 5}, {0, 6}, {2, 7}});
    // Runs one reader over a fresh source and returns its read log, so the read sequences can be
    // compared directly.
    auto run = [&](auto read) {
        auto log = std::make_shared<ReadLog>();
        // The read size of 24 bytes is 2 * 3 * 2 elements of 2-byte U16.
        const auto array = source(shape, Dtype::scalar(ScalarKind::U16), spec_of({2, 3, 2}, {24, 24}), log);
        ReadContext ctx;
        auto r = read(array.storage(), request.span(), ctx);
        EXPECT_TRUE(r.has_value());
        if (r) {
            EXPECT_TRUE(holds_request(*r, shape, request.span(), 2));
        }
        return log->reads;
    };
    const auto fixed = run([](const ArrayStorageAny& s, std::span<const Range> r, ReadContext& c) {
        return to_ndarray_buf_slow_dyn<Dim<3>>(s, r, c, nullptr);
    });
    const auto dynamic = run([](const ArrayStorageAny& s, std::span<const Range> r, ReadContext& c) {
        return to_ndarray_buf_slow_dyn<DimDyn>(s, r, c, nullptr);
    });
    // More than one read makes the comparison meaningful.
    EXPECT_GT(fixed.size(), 1u);
    EXPECT_EQ(fixed, dynamic);
}

TEST(PiecewiseRead, ZeroDimsIsOneReadOfNoRanges) {
    auto log = std::make_shared<ReadLog>();
    const auto array = source({}, Dtype::scalar(ScalarKind::ComplexF64), spec_of({}, {16, 16}), log);
    ReadContext ctx;
    // A 0-d request has no ranges; the single ComplexF64 element is 16 bytes.
    auto r = to_ndarray_buf_slow_dyn<DimDyn>(array.storage(), {}, ctx, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(log->reads.size(), 1u);
    EXPECT_TRUE(log->reads[0].empty());
    EXPECT_TRUE(holds_request(*r, {}, {}, 16));
}

// ---------------------------------------------------------------------------------------------
// compact_with: compaction into memory, read back

namespace {

// A C-order array of random bytes behind a Plain storage.
struct Dense {
    // Row-major element bytes, shared so that a storage and the test can both refer to them.
    U64s shape;
    Dtype dtype;
    std::shared_ptr<Bytes> mem;

    // Computes C-order byte strides from the last dim backwards; shape (30, 20) of F32 gives (80,
    // 4). It then builds a Plain storage over the shared buffer.
    Array<ArrayStorageAny> plain(ArrayParams params = {}) const {
        U64s strides(shape.size());
        uint64_t s = dtype.itemsize();
        for (std::size_t d = shape.size(); d-- > 0;) {
            strides[d] = s;
            s *= shape[d];
        }
        auto p = Plain::make(mem, mem->data(), shape, strides, dtype, std::move(params));
        EXPECT_TRUE(p.has_value()) << p.error().message();
        return Array<ArrayStorageAny>(ArrayStorageAny::make(std::move(*p)));
    }
};

Dense random_dense(U64s shape, Dtype dtype, uint32_t seed) {
    // The buffer size is itemsize times the product of the extents; for a 0-d array that is one
    // element.
    uint64_t n = dtype.itemsize();
    for (uint64_t d : shape) n *= d;
    auto mem = std::make_shared<Bytes>(n);
    std::mt19937 rng(seed);
    // Each draw contributes its low byte. A fixed seed makes the data reproducible for a given
    // case.
    for (std::byte& b : *mem) b = std::byte(rng() & 0xFF);
    return Dense{std::move(shape), std::move(dtype), std::move(mem)};
}

// The C-order bytes of a read result of `extents`.
Bytes c_order_bytes(const StridedBuf& buf, std::span<const uint64_t> extents, std::size_t itemsize) {
    // Gathers each element through the buffer's strides in row-major order, so a result of any
    // stride layout can be compared with a C-order byte vector.
    Bytes out;
    const std::span<const std::byte> bytes = buf.data();
    for_each_index(extents, [&](std::span<const uint64_t> idx) {
        int64_t off = 0;
        for (std::size_t d = 0; d < idx.size(); ++d) off += static_cast<int64_t>(idx[d]) * buf.strides()[d];
        out.insert(out.end(), bytes.begin() + off, bytes.begin() + off + static_cast<int64_t>(itemsize));
    });
    return out;
}

// One full range per dim; a 0-d shape gives no ranges.
Ranges whole(std::span<const uint64_t> shape) {
    Ranges r;
    for (uint64_t s : shape) r.push(Range{0, s});
    return r;
}

// Reads all of `handle` in one piece, piecewise (dynamic rank) and, for ranks 1 to 4, piecewise
// at fixed rank; every read must give `want`.
void expect_reads_back(const ArrayStorageAny& handle, const Bytes& want) {
    // Every variant must reproduce `want`, which is the C-order bytes of the data.
    const std::span<const uint64_t> shape = handle.shape();
    const std::size_t itemsize = handle.dtype().itemsize();
    const Ranges all = whole(shape);
    ReadContext ctx;
    {
        auto r = handle.read_data(all.span(), ctx, nullptr);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(c_order_bytes(*r, shape, itemsize), want) << "one piece";
    }
    {
        // The buffer is one byte larger than the data; the strides from `c_order_out` address only
        // the first `want.size()` bytes.
        Bytes mem(want.size() + 1);
        StridedBuf out = c_order_out(mem, shape, itemsize);
        auto r = to_ndarray_buf_slow_dyn<DimDyn>(handle, all.span(), ctx, &out);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(c_order_bytes(*r, shape, itemsize), want) << "piecewise";
    }
    // The rank must be a template argument, so this templated lambda is instantiated per rank
    // through the switch below.
    auto fixed = [&]<std::size_t N>() {
        auto r = to_ndarray_buf_slow(Array<IntoDim<Dim<N>>>(*IntoDim<Dim<N>>::make(View(handle))), all.span(), ctx,
                                     nullptr);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(c_order_bytes(*r, shape, itemsize), want) << "piecewise at rank " << N;
    };
    switch (shape.size()) {
        case 1: fixed.template operator()<1>(); break;
        case 2: fixed.template operator()<2>(); break;
        case 3: fixed.template operator()<3>(); break;
        case 4: fixed.template operator()<4>(); break;
        // Ranks 0 and above 4 are checked only through the one-piece and dynamic-rank reads.
        default: break;
    }
}

std::vector<Dtype> all_dtypes() {
    std::vector<Dtype> v;
    // The first 14 ScalarKind values, each as a scalar type.
    for (uint8_t k = 0; k < 14; ++k) v.push_back(Dtype::scalar(static_cast<ScalarKind>(k)));
    const std::vector<DtypeField> three_i32 = {{"a", 0, I32}, {"b", 4, I32}, {"c", 8, I32}};
    v.push_back(*Dtype::new_struct(three_i32, {}, 12, 4));  // no word copy fits: byte-wise
    const std::vector<DtypeField> odd = {{"x", 0, Dtype::scalar(ScalarKind::U8)},
                                         {"y", 1, Dtype::scalar(ScalarKind::I16)}};
    // Size 3 with alignment 1: fields at odd offsets and an item size that is not a power of two.
    v.push_back(*Dtype::new_struct(odd, {}, 3, 1));
    const std::vector<DtypeField> pair = {{"re", 0, Dtype::scalar(ScalarKind::F64)},
                                          {"im", 8, Dtype::scalar(ScalarKind::F64)}};
    const uint16_t inner[] = {2};
    // Two 16-byte fields with an inner shape of {2}, giving an item size of 32.
    v.push_back(*Dtype::new_struct(pair, inner, 32, 8));  // with an inner shape
    return v;
}

}  // namespace

TEST(CompactWith, ReadsBackEveryTypeAndRankWithEdgeBlocksInEveryDim) {
    // Odd extents cut by blocks of 2 leave a partial block at the end of every dim; a read size
    // of 64 bytes makes the piecewise reads cut the array into many regions.
    const std::vector<Dtype> dtypes = all_dtypes();
    // Ranks 1 to 4 alternate extents 5 and 3; higher ranks use 3 in every dim to keep the arrays
    // small. Both are odd, so blocks of 2 leave a partial block at the end of every dim.
    for (std::size_t rank = 0; rank <= NDIM_MAX; ++rank) {
        U64s shape;
        std::vector<uint32_t> block;
        for (std::size_t d = 0; d < rank; ++d) {
            shape.push_back(rank <= 4 ? 5 - d % 2 * 2 : 3);
            block.push_back(2);
        }
        for (std::size_t t = 0; t < dtypes.size(); ++t) {
            SCOPED_TRACE(fmt::format("rank {} dtype {}", rank, dtypes[t].display()));
            // A distinct seed for each rank and type.
            const Dense src = random_dense(shape, dtypes[t], static_cast<uint32_t>(rank * 100 + t));
            ArrayParams params;
            ASSERT_TRUE(params.set_block_shape(block).has_value());
            params.set_read_size(64, 64);
            ReadContext ctx;
            auto c = compact_with(src.plain(), params, ctx);
            ASSERT_TRUE(c.has_value()) << c.error().message();
            EXPECT_EQ(c->storage().dtype(), dtypes[t]);
            // `src.mem` is already the C-order bytes, so it is the expected read-back.
            expect_reads_back(ArrayStorageAny::make(std::move(*c).into_storage()), *src.mem);
        }
    }
}

// The in-memory builder lends its memory and blocks are compressed straight into it; a builder that
// takes copies gets the same frames in the same order, so the table's bytes are what copying made.
TEST(CompactWith, EncodingInPlaceWritesTheFramesACopyWould) {
    // One shape per row, with the element type and an optional block shape.
    struct Case {
        U64s shape;
        ScalarKind kind;
        std::vector<uint32_t> block;  // empty: chosen by tune
    };
    const Case cases[] = {
        {{1000}, ScalarKind::F64, {}},      {{37, 41}, ScalarKind::U8, {8, 16}}, {{300, 70}, ScalarKind::F32, {}},
        {{9, 10, 11}, ScalarKind::I16, {4, 3, 5}}, {{0, 5}, ScalarKind::F32, {}}, {{}, ScalarKind::ComplexF64, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("shape [{}]", fmt::join(c.shape, ", ")));
        const Dense src = random_dense(c.shape, Dtype::scalar(c.kind), 3);
        ArrayParams params;
        if (!c.block.empty()) {
            ASSERT_TRUE(params.set_block_shape(c.block).has_value());
        }
        // Both compactions use these same params, so they must produce identical frames.
        params.set_read_size(512, 4096);
        ReadContext ctx;
        auto in_place = compact_with(src.plain(), params, ctx);
        ASSERT_TRUE(in_place.has_value()) << in_place.error().message();
        auto log = std::make_shared<BuildLog>();
        // The builder path gets its own copy of the params.
        ArrayParams copy_params = params;
        ASSERT_TRUE(compact_into_builder_dyn(src.plain(), copy_params, ctx, recording_factory(log)).has_value());

        const BlockTableOwned& t = in_place->storage().table();
        ASSERT_EQ(t.nblocks(), log->blocks.size());
        uint64_t offset = 0;
        for (const Block& b : log->blocks) {
            // Looks up the in-memory frame by the index the builder saw, then compares it byte for
            // byte.
            const std::span<const std::byte> frame = *t.block_bytes(b.index);
            EXPECT_TRUE(std::ranges::equal(frame, b.frame)) << "block " << b.index;
            // The frames lie back to back in the table's data, in the order the builder received
            // them.
            EXPECT_EQ(frame.data(), t.data().data() + offset) << "block " << b.index;  // in arrival order
            offset += frame.size();
        }
        // The frames fill the table's data exactly, with nothing after the last one.
        EXPECT_EQ(t.data().size(), offset);
    }
}

TEST(CompactWith, ResultSpecComesFromTheResolvedParams) {
    const Dense src = random_dense({30, 20}, Dtype::scalar(ScalarKind::F32), 5);
    ArrayParams params = with_block_shape({8, 5});
    params.set_read_size(1000, 4000);
    ASSERT_TRUE(params.set_level(7).has_value());
    ReadContext ctx;
    auto c = compact_with(src.plain(), params, ctx);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    const ArraySpec spec = c->storage().spec();
    EXPECT_EQ(spec.flags(), ArraySpec::COMPACT);
    EXPECT_EQ(spec.dynamic().cost, 8.0f);
    EXPECT_EQ(spec.block_shape(), (BlockShape{8, 5}));
    EXPECT_EQ(spec.read_size(), (ReadSize{1000, 4000}));
    EXPECT_EQ(spec.codec().level, 7);
    // Blocks of 8 x 5 over 30 x 20 give ceil(30/8) = 4 by 20/5 = 4, so 16 blocks.
    EXPECT_EQ(c->storage().table().nblocks(), 4u * 4u);
    EXPECT_EQ(c->storage().info().name(), "Compact");
}

TEST(CompactWith, RecompactsACompactArray) {
    const Dense src = random_dense({37, 11, 6}, Dtype::scalar(ScalarKind::I64), 9);
    ReadContext ctx;
    // The first pass uses blocks of 8 x 4 x 6; 37 and 11 are not multiples of 8 and 4, so there
    // are edge blocks.
    auto first = compact_with(src.plain(), with_block_shape({8, 4, 6}), ctx);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const auto compact = Array<ArrayStorageAny>(ArrayStorageAny::make(std::move(*first).into_storage()));
    struct Case {
        const char* name;
        ArrayParams params;
    };
    Case cases[] = {
        {"settings inherited from the source", ArrayParams{}},
        {"another block shape", with_block_shape({5, 11, 1})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto again = compact_with(compact, c.params, ctx);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        expect_reads_back(ArrayStorageAny::make(std::move(*again).into_storage()), *src.mem);
    }
}

// Compacting a view of a compact array whose pieces cut across its blocks (a roll, a reshape)
// takes blocks that several pieces overlap from the call's block cache, gives the view's bytes,
// and leaves the cache closed and empty, also when the call is cancelled part way.
TEST(CompactWith, ViewsOfACompactArrayGoThroughTheCallsBlockCache) {
    // Blocks of 5 x 7 over 23 x 18 leave edge blocks in both dims. Rolls and reshapes then cut
    // across them.
    const Dense src = random_dense({23, 18}, Dtype::scalar(ScalarKind::I32), 4);
    ReadContext ctx;
    ArrayParams leaf_params = with_block_shape({5, 7});
    leaf_params.set_read_size(64, 64);
    auto leaf = compact_with(src.plain(), leaf_params, ctx);
    ASSERT_TRUE(leaf.has_value()) << leaf.error().message();
    const auto compact = ArrayStorageAny::make(std::move(*leaf).into_storage());
    // Both shapes hold 23 * 18 = 414 elements.
    const U64s flat{23 * 18}, wide{9, 46};
    struct Case {
        const char* name;
        std::function<ArrayStorageAny(ArrayStorageAny)> view;
    };
    const Case cases[] = {
        {"roll dim 0", [](ArrayStorageAny a) { return ArrayStorageAny::make(*Roll::make(std::move(a), 7, 0)); }},
        {"roll dim 1", [](ArrayStorageAny a) { return ArrayStorageAny::make(*Roll::make(std::move(a), -4, 1)); }},
        {"flatten", [&](ArrayStorageAny a) { return ArrayStorageAny::make(*Reshape::make(std::move(a), flat)); }},
        {"reshape", [&](ArrayStorageAny a) { return ArrayStorageAny::make(*Reshape::make(std::move(a), wide)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same view over the plain source is the reference.
        const ArrayStorageAny reference = c.view(src.plain().storage());
        ReadContext ref_ctx;
        const Ranges all = whole(reference.shape());
        auto want_buf = reference.read_data(all.span(), ref_ctx, nullptr);
        ASSERT_TRUE(want_buf.has_value()) << want_buf.error().message();
        const Bytes want = c_order_bytes(*want_buf, reference.shape(), 4);

        const Array<ArrayStorageAny> view(c.view(compact));
        // Rank 1 views (the flatten) take blocks of 16, and the rank 2 views take 3 x 4.
        ArrayParams params = with_block_shape(view.storage().shape().size() == 1 ? std::initializer_list<uint32_t>{16}
                                                                                 : std::initializer_list<uint32_t>{3, 4});
        // `ctx` is reused across cases, so hits are compared against a snapshot taken per case.
        const uint64_t hits = ctx.blocks.hits();
        auto again = compact_with(view, params, ctx);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_GT(ctx.blocks.hits(), hits);
        EXPECT_FALSE(ctx.blocks.active());
        EXPECT_TRUE(ctx.blocks.empty());
        // No buffer loans may remain on the context after the call.
        EXPECT_EQ(testing_support::loans(ctx), 0u);
        expect_reads_back(ArrayStorageAny::make(std::move(*again).into_storage()), want);

        // Cancels at three different points in the walk, each time expecting a closed, empty cache
        // and no outstanding loans.
        for (std::size_t allowed : {0u, 3u, 11u}) {
            CancelAfter cancel(allowed);
            ctx.cancel = &cancel;
            auto cut = compact_with(view, params, ctx);
            // Cleared right away, because `cancel` goes out of scope at the end of this iteration
            // while `ctx` lives on.
            ctx.cancel = nullptr;
            ASSERT_FALSE(cut.has_value());
            EXPECT_EQ(cut.error().kind(), ErrorKind::Cancelled);
            EXPECT_FALSE(ctx.blocks.active());
            EXPECT_TRUE(ctx.blocks.empty());
            EXPECT_EQ(testing_support::loans(ctx), 0u);
        }
    }
}

TEST(CompactWith, CompactsAConstant) {
    // A 9 x 7 array whose every element is -1234.
    auto scalar = Scalar<int16_t>::make(U64s{9, 7}, {}, int16_t{-1234});
    ASSERT_TRUE(scalar.has_value());
    ReadContext ctx;
    auto c = compact_with(Array<ArrayStorageAny>(ArrayStorageAny::make(std::move(*scalar))), with_block_shape({4, 4}), ctx);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    Bytes want;
    // 63 = 9 * 7 elements, each as its two bytes in host byte order, which is the order the
    // read-back gives.
    for (int i = 0; i < 63; ++i) {
        const int16_t v = -1234;
        const auto* p = reinterpret_cast<const std::byte*>(&v);
        want.insert(want.end(), p, p + 2);
    }
    expect_reads_back(ArrayStorageAny::make(std::move(*c).into_storage()), want);
}

TEST(CompactWith, ZeroLengthDimGivesATableWithoutBlocks) {
    const Dense src = random_dense({4, 0}, Dtype::scalar(ScalarKind::U8), 1);
    ReadContext ctx;
    // Default params; the block shape is left to the compaction.
    auto c = compact_with(src.plain(), {}, ctx);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->storage().table().nblocks(), 0u);
    EXPECT_TRUE(c->storage().table().data().empty());
    EXPECT_TRUE(std::ranges::equal(c->storage().shape(), U64s{4, 0}));
}

TEST(CompactWith, OversizedBlockIsRefused) {
    // A constant 70000 x 70000 array, so each block length below fits its dim without allocating
    // the data.
    auto scalar = Scalar<uint8_t>::make(U64s{70000, 70000}, {}, uint8_t{1});
    ASSERT_TRUE(scalar.has_value());
    ReadContext ctx;
    auto c = compact_with(Array<ArrayStorageAny>(ArrayStorageAny::make(std::move(*scalar))),
                          with_block_shape({65536, 65537}), ctx);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(c.error().message(), "block_shape [65536, 65537] holds more than 4294967295 elements per block");
}

// ---------------------------------------------------------------------------------------------
// fixed-rank views

TEST(IntoDim, CertifiesTheRank) {
    // Both sources share one log; only the view's construction is under test here.
    auto log = std::make_shared<ReadLog>();
    const auto two = source({2, 3}, I32, spec_of({2, 3}, {64, 64}), log);
    const auto zero = source({}, I32, spec_of({}, {64, 64}), log);

    // Rank 2 is accepted for a 2 x 3 array, and the fixed dims carry its shape.
    auto ok = IntoDim<Dim<2>>::make(View(two.storage()));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->dims(), (Dim<2>{2, 3}));
    EXPECT_EQ(two.storage().use_count(), 1);  // the view holds no reference

    auto bad = IntoDim<Dim<3>>::make(View(two.storage()));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidShapeOperation);
    EXPECT_EQ(bad.error().message(), "Cannot convert array with shape [2, 3] to dimension with ndim=3");

    // A 0-d array fits no fixed rank from 1 to 4, only the dynamic rank.
    EXPECT_EQ(IntoDim<Dim<1>>::make(View(zero.storage())).error().message(),
              "Cannot convert array with shape [] to dimension with ndim=1");
    EXPECT_FALSE(IntoDim<Dim<2>>::make(View(zero.storage())).has_value());
    EXPECT_FALSE(IntoDim<Dim<3>>::make(View(zero.storage())).has_value());
    EXPECT_FALSE(IntoDim<Dim<4>>::make(View(zero.storage())).has_value());
    EXPECT_TRUE(IntoDim<DimDyn>::make(View(zero.storage())).has_value());
}

TEST(IntoDim, AnswersAndReadsLikeItsHandle) {
    auto log = std::make_shared<ReadLog>();
    const U64s shape{3, 4};
    const auto array = source(shape, I32, spec_of({2, 2}, {64, 64}), log);
    const IntoDim<Dim<2>> fixed = *IntoDim<Dim<2>>::make(View(array.storage()));
    EXPECT_TRUE(std::ranges::equal(fixed.shape(), shape));
    EXPECT_EQ(fixed.dtype(), I32);
    EXPECT_EQ(fixed.spec().block_shape(), (BlockShape{2, 2}));
    // The view hands out the same shared spec object as its handle, not a copy.
    EXPECT_EQ(fixed.spec().shared().get(), array.storage().spec().shared().get());
    EXPECT_EQ(fixed.info().name(), "IntoDim");
    ASSERT_EQ(fixed.info().children().size(), 1u);
    // The storage tree shows the IntoDim wrapping one View child.
    EXPECT_EQ(fixed.info().children()[0]->info().name(), "View");

    ReadContext ctx;
    const Ranges request = rs({{1, 3}, {0, 4}});
    // The read goes through the fixed-rank view to the Source and must give the same pattern
    // bytes.
    auto r = fixed.read_data(request.span(), ctx, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(holds_request(*r, shape, request.span(), 4));
}
