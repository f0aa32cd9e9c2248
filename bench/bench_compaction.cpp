// Compaction of large arrays and the read of the whole compact array into one buffer, against
// a plain libzstd + byte-shuffle loop over the same blocks at the same level (the floor).
//
// Arguments: the data set (256 MiB: 0 smooth f32 field 8192 x 8192, 1 i64 counters, 2 uniform
// f64, 3 f64 with 99% zeros; 1 GiB: 4 a random walk in f32, the cumulative sum of standard
// normals, whose compressed table outgrows the builder's first reservation) and the block size in
// KiB (the `block_size` parameter of the compaction).
//
// The blocks of the floor are the very blocks the compaction encodes: every block of the result
// is decoded once (edge padding included).  Each iteration runs, in an order that rotates between
// iterations, one pass of each of (timed in CPU time of the thread, which the other processes
// of a shared machine disturb far less than wall time; each pass's best time counts):
//   compact       compact_with on a NumPy-like (Plain) source
//   floor         per block: byte-shuffle into a scratch block, ZSTD_compress2 into one reused
//                 frame buffer
//   read          the piecewise read of the whole compact array into one caller buffer, as
//                 numpy() does it
//   read_floor    per block: ZSTD_decompressDCtx into a scratch block, byte-unshuffle into block
//                 i of one buffer of all blocks (the same bytes written to memory as the read)
//   driver        the compaction into a builder that keeps nothing (what the driver leaves of
//                 the floor when no result is stored)
//   floor_kept    the floor, but every frame appended to one output buffer allocated for the pass
//                 and backed by huge pages as the compaction's table is (what storing a result in
//                 fresh memory costs the floor itself)
// Counters:
//   x_floor        floor time / compact time (goal >= 0.95)
//   read_x_floor   read_floor time / read time (goal >= 0.95)
//   x_floor_kept   floor_kept time / compact time
//   x_driver       floor time / driver time
//   compact_MBps, read_MBps   raw bytes per second (MB = 10^6 bytes)
//   ratio          raw bytes over compressed bytes
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <sys/mman.h>
#include <time.h>
#include <zstd.h>

#include "array.hpp"
#include "codec/codec.hpp"
#include "codec/filter/byte_shuffle.hpp"
#include "storage/plain.hpp"

using namespace vek;

namespace {

constexpr std::size_t kTotalBytes = std::size_t{256} << 20;
constexpr std::size_t kLargeBytes = std::size_t{1} << 30;
constexpr int kLevel = 3;

using Bytes = std::vector<std::byte>;

struct DataSet {
    const char* name;
    ScalarKind kind;
    std::vector<uint64_t> shape;
    std::shared_ptr<Bytes> raw;
};

template <class T, class F>
std::shared_ptr<Bytes> generate(F&& f, std::size_t bytes = kTotalBytes) {
    auto raw = std::make_shared<Bytes>(bytes);
    T* p = reinterpret_cast<T*>(raw->data());
    const std::size_t n = bytes / sizeof(T);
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

DataSet uniform_f64() {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    return {"uniform_f64", ScalarKind::F64, {kTotalBytes / 8}, generate<double>([&](std::size_t) { return d(rng); })};
}

// About 1 value in 100 set, the rest 0.
DataSet zeros99_f64() {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> d(0, 100);
    return {"zeros99_f64", ScalarKind::F64, {kTotalBytes / 8},
            generate<double>([&](std::size_t) { return rng() % 100 == 0 ? d(rng) : 0.0; })};
}

DataSet walk_f32() {
    std::mt19937_64 rng(17);
    std::normal_distribution<float> d;
    float sum = 0;
    return {"walk_f32", ScalarKind::F32, {kLargeBytes / 4},
            generate<float>([&](std::size_t) { return sum += d(rng); }, kLargeBytes)};
}

// One data set at a time: the runs of a data set follow each other.
const DataSet& data_set(int64_t which) {
    static std::optional<DataSet> held;
    static int64_t held_which = -1;
    if (held_which != which) {
        held.reset();
        switch (which) {
            case 0: held = smooth_f32(); break;
            case 1: held = counters_i64(); break;
            case 2: held = uniform_f64(); break;
            case 3: held = zeros99_f64(); break;
            default: held = walk_f32(); break;
        }
        held_which = which;
    }
    return *held;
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

// The compaction's blocks, one after another (decoded, padded), and the frames as the compaction
// wrote them.
struct Blocks {
    Bytes raw;
    std::vector<std::span<const std::byte>> frames;
    std::size_t block_bytes = 0, compressed = 0;

    std::size_t count() const { return frames.size(); }
    std::span<const std::byte> raw_block(std::size_t i) const { return {raw.data() + i * block_bytes, block_bytes}; }
};

Blocks blocks_of(const Compact& c, ReadContext& ctx) {
    Blocks b;
    const BlockTableOwned& t = c.table();
    b.block_bytes = std::size_t{t.block_size()} * t.element_type().itemsize();
    b.raw.resize(t.nblocks() * b.block_bytes);
    for (uint64_t i = 0; i < t.nblocks(); ++i) {
        const std::span<std::byte> raw(b.raw.data() + i * b.block_bytes, b.block_bytes);
        if (!t.read_block(i, raw, ctx)) std::abort();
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

std::span<const uint8_t> u8(std::span<const std::byte> b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }
std::span<uint8_t> u8(std::span<std::byte> b) { return {reinterpret_cast<uint8_t*>(b.data()), b.size()}; }

// CPU seconds of the calling thread, kernel time (page faults) included.
double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
constexpr std::size_t kPasses = 6;

void BM_Compact(benchmark::State& state) {
    const DataSet& ds = data_set(state.range(0));
    state.SetLabel(ds.name);
    const Array<ArrayStorageAny> src = plain_source(ds);
    ReadContext ctx;
    ArrayParams params;
    params.block_size = static_cast<uint64_t>(state.range(1)) << 10;

    auto first = compact_with(src, params, ctx);
    if (!first) {
        state.SkipWithError(first.error().message().c_str());
        return;
    }
    const ArrayStorageAny compact = ArrayStorageAny::make(std::move(*first).into_storage());
    const Compact& node = static_cast<const Compact&>(compact.storage());
    const Blocks blocks = blocks_of(node, ctx);
    const uint16_t itemsize = Dtype::scalar(ds.kind).itemsize();

    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    const std::size_t bound = ZSTD_compressBound(blocks.block_bytes);
    Bytes frame(bound), scratch(blocks.block_bytes);
    const std::size_t total = ds.raw->size();
    Bytes out_mem(total), floor_mem(blocks.count() * blocks.block_bytes);
    Ranges whole;
    ByteStrides out_strides;
    for (uint64_t s : ds.shape) {
        whole.push(Range{0, s});
        out_strides.push(0);
    }
    for (std::size_t d = ds.shape.size(), s = itemsize; d-- > 0;) {
        out_strides[d] = static_cast<int64_t>(s);
        s *= ds.shape[d];
    }

    // Each pass's best time: single passes of 256 MiB swing with page-fault and memory-bandwidth
    // noise on a shared machine, the best of several does not.
    double t[kPasses];
    std::fill(std::begin(t), std::end(t), 1e300);
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < kPasses; ++k) {
            const std::size_t which = (round + k) % kPasses;
            std::optional<Result<Array<Compact>>> result;  // dropped outside the timed part
            const double t0 = thread_seconds();
            switch (which) {
                case 0:
                    result.emplace(compact_with(src, params, ctx));
                    if (!*result) state.SkipWithError("compaction failed");
                    break;
                case 1:
                    for (std::size_t i = 0; i < blocks.count(); ++i) {
                        ByteShuffleFilter::encode(u8(blocks.raw_block(i)), u8(std::span<std::byte>(scratch)), itemsize);
                        benchmark::DoNotOptimize(
                            ZSTD_compress2(cctx, frame.data(), frame.size(), scratch.data(), scratch.size()));
                    }
                    break;
                case 2: {
                    StridedBuf out = StridedBuf::slice(out_mem, out_strides);
                    auto r = to_ndarray_buf_slow_dyn<DimDyn>(compact, whole.span(), ctx, &out);
                    if (!r) state.SkipWithError("read failed");
                    benchmark::ClobberMemory();
                    break;
                }
                case 3:
                    for (std::size_t i = 0; i < blocks.count(); ++i) {
                        const std::span<const std::byte> f = blocks.frames[i];
                        benchmark::DoNotOptimize(
                            ZSTD_decompressDCtx(dctx, scratch.data(), scratch.size(), f.data(), f.size()));
                        ByteShuffleFilter::decode(
                            u8(std::span<const std::byte>(scratch)),
                            u8(std::span<std::byte>(floor_mem.data() + i * blocks.block_bytes, blocks.block_bytes)),
                            itemsize);
                    }
                    benchmark::ClobberMemory();
                    break;
                case 4: {
                    ArrayParams p = params;
                    auto r = compact_into_builder_dyn(
                        src, p, ctx, [](uint64_t, std::span<const uint32_t>, DecoderCodecConfig) {
                            return Result<NullBuilder>(NullBuilder{});
                        });
                    if (!r || *r != blocks.compressed) state.SkipWithError("driver failed");
                    break;
                }
                default: {
                    const std::size_t cap = blocks.count() * bound;
                    std::byte* kept = static_cast<std::byte*>(std::malloc(cap));
                    // Backed by huge pages like the compaction's table, so both pay the same for
                    // their fresh memory.
                    const auto first = (reinterpret_cast<std::uintptr_t>(kept) + 4095) / 4096 * 4096;
                    const auto last = (reinterpret_cast<std::uintptr_t>(kept) + cap) / 4096 * 4096;
                    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
                    std::size_t len = 0;
                    for (std::size_t i = 0; i < blocks.count(); ++i) {
                        ByteShuffleFilter::encode(u8(blocks.raw_block(i)), u8(std::span<std::byte>(scratch)), itemsize);
                        len += ZSTD_compress2(cctx, kept + len, bound, scratch.data(), scratch.size());
                    }
                    benchmark::DoNotOptimize(kept);
                    std::free(std::realloc(kept, len));
                    break;
                }
            }
            t[which] = std::min(t[which], thread_seconds() - t0);
        }
        ++round;
    }
    if (std::memcmp(out_mem.data(), ds.raw->data(), total) != 0) state.SkipWithError("read back differs");
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);

    const double bytes = static_cast<double>(total);
    state.counters["compact_MBps"] = bytes / t[0] / 1e6;
    state.counters["read_MBps"] = bytes / t[2] / 1e6;
    state.counters["x_floor"] = t[1] / t[0];
    state.counters["read_x_floor"] = t[3] / t[2];
    state.counters["x_floor_kept"] = t[5] / t[0];
    state.counters["x_driver"] = t[1] / t[4];
    state.counters["ratio"] = bytes / static_cast<double>(blocks.compressed);
    state.counters["block_KiB"] = static_cast<double>(blocks.block_bytes) / 1024;
}

}  // namespace

BENCHMARK(BM_Compact)
    ->ArgsProduct({{0, 1, 2, 3}, {32, 128, 1024}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
// 48 KiB: the block size vek picks for a one-dim f32 array here; three rounds, each pass making
// a new array.
BENCHMARK(BM_Compact)->Args({4, 48})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
