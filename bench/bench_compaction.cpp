// Compaction of 256 MiB arrays and the read of the whole compact array into one buffer, against
// a plain libzstd loop over the same blocks, byte-shuffled beforehand (the floor).
//
// The blocks of the floor are the very blocks the compaction encodes: every block of the result
// is decoded once (edge padding included) and byte-shuffled.  Each iteration runs, in an order
// that rotates between iterations, one pass of each of:
//   compact       compact_with on a NumPy-like (Plain) source, default parameters
//   driver        the same compaction into a builder that keeps nothing (no table growth)
//   encoder       Encoder::encode over the pre-cut raw blocks (shuffle + zstd, no driver)
//   floor         ZSTD_compress2 at level 3 over the pre-shuffled blocks
//   read          the piecewise read of the whole compact array into one caller buffer
//   floor_decode  ZSTD_decompressDCtx of every frame, frame i into block i of one buffer of all
//                 blocks (the same bytes written to memory as the read)
//   floor_hot     the same into one reused block buffer, which stays in cache
// Counters:
//   compact_MBps, read_MBps          raw bytes per second (MB = 10^6 bytes)
//   x_floor                          floor time / compact time (goal >= 0.9)
//   x_floor_driver                   floor time / driver time
//   read_x_floor                     floor_decode time / read time (goal >= 0.9)
//   read_x_floor_hot                 floor_hot time / read time
//   x_encoder                        encoder time / compact time: what the driver's reads,
//                                    cutting and zero fill leave of the codec's own speed
//   ratio                            raw bytes over compressed bytes
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <zstd.h>

#include "array.hpp"
#include "codec/codec.hpp"
#include "codec/filter/byte_shuffle.hpp"
#include "storage/plain.hpp"

using namespace vek;

namespace {

constexpr std::size_t kTotalBytes = std::size_t{256} << 20;
constexpr int kLevel = 3;

using Bytes = std::vector<std::byte>;

struct DataSet {
    const char* name;
    ScalarKind kind;
    std::vector<uint64_t> shape;
    std::shared_ptr<Bytes> raw;
};

template <class T, class F>
std::shared_ptr<Bytes> generate(F&& f) {
    auto raw = std::make_shared<Bytes>(kTotalBytes);
    T* p = reinterpret_cast<T*>(raw->data());
    const std::size_t n = kTotalBytes / sizeof(T);
    for (std::size_t i = 0; i < n; ++i) p[i] = f(i);
    return raw;
}

// A smooth 2-d field, 8192 x 8192.
DataSet smooth_f32() {
    return {"smooth_f32", ScalarKind::F32, {8192, 8192}, generate<float>([](std::size_t i) {
                const double x = static_cast<double>(i % 8192) / 8192, y = static_cast<double>(i / 8192) / 8192;
                return static_cast<float>(std::sin(6.0 * x) * std::cos(4.0 * y) + 0.25 * x * y);
            })};
}

// Counters that grow by small random steps.
DataSet counters_i64() {
    std::mt19937_64 rng(7);
    int64_t c = 1'000'000'000;
    return {"counters_i64", ScalarKind::I64, {kTotalBytes / 8},
            generate<int64_t>([&](std::size_t) { return c += static_cast<int64_t>(rng() % 16); })};
}

DataSet random_f64() {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    return {"random_f64", ScalarKind::F64, {kTotalBytes / 8}, generate<double>([&](std::size_t) { return d(rng); })};
}

// About 1 value in 50 set, the rest 0.
DataSet sparse_f64() {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> d(0, 100);
    return {"mostly_zeros_f64", ScalarKind::F64, {kTotalBytes / 8},
            generate<double>([&](std::size_t) { return rng() % 50 == 0 ? d(rng) : 0.0; })};
}

DataSet make_data_set(int64_t which) {
    switch (which) {
        case 0: return smooth_f32();
        case 1: return counters_i64();
        case 2: return random_f64();
        default: return sparse_f64();
    }
}

Array<ArrayStorageAny> plain_source(const DataSet& ds) {
    const Dtype& dtype = Dtype::scalar(ds.kind);
    std::vector<uint64_t> strides(ds.shape.size());
    uint64_t s = dtype.itemsize();
    for (std::size_t d = ds.shape.size(); d-- > 0;) {
        strides[d] = s;
        s *= ds.shape[d];
    }
    auto p = Plain::make(ds.raw, ds.raw->data(), ds.shape, strides, dtype, {});
    if (!p) std::abort();
    return Array<ArrayStorageAny>(ArrayStorageAny::make(std::move(*p)));
}

// The compaction's blocks, one after another: raw (decoded, padded) and shuffled, and the frames
// as the compaction wrote them.
struct Blocks {
    Bytes raw, shuffled;
    std::vector<std::span<const std::byte>> frames;
    std::size_t block_bytes = 0, compressed = 0;

    std::size_t count() const { return frames.size(); }
    std::span<const std::byte> raw_block(std::size_t i) const { return {raw.data() + i * block_bytes, block_bytes}; }
    std::span<const std::byte> shuffled_block(std::size_t i) const {
        return {shuffled.data() + i * block_bytes, block_bytes};
    }
};

Blocks blocks_of(const Compact& c, ReadContext& ctx) {
    Blocks b;
    const BlockTableOwned& t = c.table();
    const uint16_t itemsize = t.element_type().itemsize();
    b.block_bytes = std::size_t{t.block_size()} * itemsize;
    b.raw.resize(t.nblocks() * b.block_bytes);
    b.shuffled.resize(t.nblocks() * b.block_bytes);
    for (uint64_t i = 0; i < t.nblocks(); ++i) {
        const std::span<std::byte> raw(b.raw.data() + i * b.block_bytes, b.block_bytes);
        if (!t.read_block(i, raw, ctx)) std::abort();
        ByteShuffleFilter::encode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()},
                                  {reinterpret_cast<uint8_t*>(b.shuffled.data() + i * b.block_bytes), b.block_bytes},
                                  itemsize);
        b.frames.push_back(*t.block_bytes(i));
        b.compressed += b.frames.back().size();
    }
    return b;
}

// Counts what it is handed and keeps nothing.
struct NullBuilder {
    std::size_t bytes = 0;
    Status write_compressed_block(uint64_t, std::span<const std::byte> b) {
        bytes += b.size();
        return {};
    }
    Result<std::size_t> finalize() && { return bytes; }
};

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPasses = 7;

void BM_Compact(benchmark::State& state) {
    const DataSet ds = make_data_set(state.range(0));
    state.SetLabel(ds.name);
    const Array<ArrayStorageAny> src = plain_source(ds);
    ReadContext ctx;

    auto first = compact_with(src, ArrayParams{}, ctx);
    if (!first) {
        state.SkipWithError(first.error().message().c_str());
        return;
    }
    const ArrayStorageAny compact = ArrayStorageAny::make(std::move(*first).into_storage());
    const Compact& node = static_cast<const Compact&>(compact.storage());
    const Blocks blocks = blocks_of(node, ctx);
    const Dtype& dtype = Dtype::scalar(ds.kind);

    auto encoder = Encoder::create(EncoderParams{}, dtype);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    Bytes frame(Encoder::encode_bound(blocks.block_bytes)), block(blocks.block_bytes);
    Bytes out_mem(kTotalBytes), floor_mem(blocks.count() * blocks.block_bytes);
    Ranges whole;
    ByteStrides out_strides;
    for (uint64_t s : ds.shape) {
        whole.push(Range{0, s});
        out_strides.push(0);
    }
    for (std::size_t d = ds.shape.size(), s = dtype.itemsize(); d-- > 0;) {
        out_strides[d] = static_cast<int64_t>(s);
        s *= ds.shape[d];
    }

    double t[kPasses] = {};
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < kPasses; ++k) {
            const std::size_t which = (round + k) % kPasses;
            std::optional<Result<Array<Compact>>> result;  // dropped outside the timed part
            const auto t0 = Clock::now();
            switch (which) {
                case 0:
                    result.emplace(compact_with(src, ArrayParams{}, ctx));
                    if (!*result) state.SkipWithError("compaction failed");
                    break;
                case 1:
                    for (std::size_t i = 0; i < blocks.count(); ++i)
                        benchmark::DoNotOptimize(*encoder->encode(blocks.raw_block(i), frame));
                    break;
                case 2:
                    for (std::size_t i = 0; i < blocks.count(); ++i) {
                        const std::span<const std::byte> b = blocks.shuffled_block(i);
                        benchmark::DoNotOptimize(ZSTD_compress2(cctx, frame.data(), frame.size(), b.data(), b.size()));
                    }
                    break;
                case 3: {
                    StridedBuf out = StridedBuf::slice(out_mem, out_strides);
                    auto r = to_ndarray_buf_slow_dyn<DimDyn>(compact, whole.span(), ctx, &out);
                    if (!r) state.SkipWithError("read failed");
                    benchmark::ClobberMemory();
                    break;
                }
                case 5: {
                    ArrayParams params;
                    auto r = compact_into_builder_dyn(
                        src, params, ctx, [](uint64_t, std::span<const uint32_t>, DecoderCodecConfig) {
                            return Result<NullBuilder>(NullBuilder{});
                        });
                    if (!r || *r != blocks.compressed) state.SkipWithError("driver failed");
                    break;
                }
                case 6:
                    for (std::span<const std::byte> f : blocks.frames) {
                        benchmark::DoNotOptimize(
                            ZSTD_decompressDCtx(dctx, block.data(), block.size(), f.data(), f.size()));
                        benchmark::ClobberMemory();
                    }
                    break;
                default:
                    for (std::size_t i = 0; i < blocks.count(); ++i) {
                        const std::span<const std::byte> f = blocks.frames[i];
                        benchmark::DoNotOptimize(ZSTD_decompressDCtx(dctx, floor_mem.data() + i * blocks.block_bytes,
                                                                     blocks.block_bytes, f.data(), f.size()));
                    }
                    benchmark::ClobberMemory();
                    break;
            }
            t[which] += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        ++round;
    }
    if (std::memcmp(out_mem.data(), ds.raw->data(), kTotalBytes) != 0) state.SkipWithError("read back differs");
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);

    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kTotalBytes);
    state.counters["compact_MBps"] = bytes / t[0] / 1e6;
    state.counters["read_MBps"] = bytes / t[3] / 1e6;
    state.counters["x_floor"] = t[2] / t[0];
    state.counters["x_floor_driver"] = t[2] / t[5];
    state.counters["read_x_floor"] = t[4] / t[3];
    state.counters["read_x_floor_hot"] = t[6] / t[3];
    state.counters["x_encoder"] = t[1] / t[0];
    state.counters["ratio"] = static_cast<double>(kTotalBytes) / static_cast<double>(blocks.compressed);
    state.counters["block_KiB"] = static_cast<double>(blocks.block_bytes) / 1024;
}

}  // namespace

BENCHMARK(BM_Compact)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_MAIN();
