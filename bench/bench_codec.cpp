// Block codec throughput and compression ratio at the default settings (level 3, one
// byte-shuffle), against a plain libzstd loop over the same byte-shuffled blocks.
//
// Each iteration runs, in an order that rotates between iterations, one pass over all blocks of
// ours, of the plain loop and of the byte-shuffle filter alone, so all three see the same
// machine load and cache state.  Counters:
//   ours_MBps, zstd_MBps   raw bytes per second (MB = 10^6 bytes)
//   x_zstd                 our time over the plain loop's (1.00 = as fast; the goal is <= 1.05)
//   x_zstd_filter          our time over the plain loop's plus the filter's: what the codec
//                          itself adds to the two calls it has to make (1.00 = nothing)
//   ratio                  raw bytes over compressed bytes
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <zstd.h>

#include "codec/codec.hpp"
#include "codec/filter/byte_shuffle.hpp"

using namespace vek;

namespace {

constexpr std::size_t kBlockBytes = 256 * 1024;
constexpr std::size_t kTotalBytes = 16 * 1024 * 1024;
constexpr int kLevel = 3;

using Bytes = std::vector<std::byte>;

template <class T>
Bytes as_bytes(const std::vector<T>& v) {
    Bytes b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

struct DataSet {
    const char* name;
    ScalarKind kind;
    Bytes raw;
};

// A smooth 2-d f32 field, 2048 columns wide.
DataSet smooth_f32() {
    std::vector<float> v(kTotalBytes / 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double x = static_cast<double>(i % 2048) / 2048, y = static_cast<double>(i / 2048) / 2048;
        v[i] = static_cast<float>(std::sin(6.0 * x) * std::cos(4.0 * y) + 0.25 * x * y);
    }
    return {"smooth_f32", ScalarKind::F32, as_bytes(v)};
}

// Counters that grow by small random steps.
DataSet counters_i64() {
    std::vector<int64_t> v(kTotalBytes / 8);
    std::mt19937_64 rng(7);
    int64_t c = 1'000'000'000;
    for (auto& x : v) x = (c += static_cast<int64_t>(rng() % 16));
    return {"counters_i64", ScalarKind::I64, as_bytes(v)};
}

DataSet random_f64() {
    std::vector<double> v(kTotalBytes / 8);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    for (auto& x : v) x = d(rng);
    return {"random_f64", ScalarKind::F64, as_bytes(v)};
}

// About 1 value in 50 set, the rest 0.
DataSet sparse_f64() {
    std::vector<double> v(kTotalBytes / 8, 0.0);
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> d(0, 100);
    for (auto& x : v)
        if (rng() % 50 == 0) x = d(rng);
    return {"mostly_zeros_f64", ScalarKind::F64, as_bytes(v)};
}

const std::vector<DataSet>& data_sets() {
    static const std::vector<DataSet> sets = {smooth_f32(), counters_i64(), random_f64(), sparse_f64()};
    return sets;
}

// The blocks of a data set, byte-shuffled (the plain loop's input) and encoded (ours).
struct Prepared {
    Dtype dtype;
    std::vector<Bytes> raw, shuffled, frames;
    std::size_t compressed = 0;
};

Prepared prepare(const DataSet& ds) {
    Prepared p{Dtype::scalar(ds.kind), {}, {}, {}, 0};
    auto enc = Encoder::create(EncoderParams{}, p.dtype);
    for (std::size_t off = 0; off < ds.raw.size(); off += kBlockBytes) {
        Bytes raw(ds.raw.begin() + off, ds.raw.begin() + off + kBlockBytes);
        Bytes sh(kBlockBytes);
        ByteShuffleFilter::encode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()},
                                  {reinterpret_cast<uint8_t*>(sh.data()), sh.size()}, p.dtype.itemsize());
        Bytes frame(Encoder::encode_bound(kBlockBytes));
        frame.resize(*enc->encode(raw, frame));
        p.compressed += frame.size();
        p.raw.push_back(std::move(raw));
        p.shuffled.push_back(std::move(sh));
        p.frames.push_back(std::move(frame));
    }
    return p;
}

using Clock = std::chrono::steady_clock;

std::span<const uint8_t> u8(const Bytes& b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }
std::span<uint8_t> u8(Bytes& b) { return {reinterpret_cast<uint8_t*>(b.data()), b.size()}; }

// Runs the three passes in rotating order and adds each one's seconds to t[0..2].
template <class A, class B, class C>
void timed_round(std::size_t round, double (&t)[3], A&& a, B&& b, C&& c) {
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t which = (round + k) % 3;
        const auto t0 = Clock::now();
        if (which == 0) a();
        else if (which == 1) b();
        else c();
        t[which] += std::chrono::duration<double>(Clock::now() - t0).count();
    }
}

void report(benchmark::State& state, const double (&t)[3], const Prepared& p) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(p.raw.size() * kBlockBytes);
    state.counters["ours_MBps"] = bytes / t[0] / 1e6;
    state.counters["zstd_MBps"] = bytes / t[1] / 1e6;
    state.counters["x_zstd"] = t[0] / t[1];
    state.counters["x_zstd_filter"] = t[0] / (t[1] + t[2]);
    state.counters["ratio"] = static_cast<double>(p.raw.size() * kBlockBytes) / static_cast<double>(p.compressed);
}

void BM_Encode(benchmark::State& state) {
    const DataSet& ds = data_sets()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(ds.name);
    const Prepared p = prepare(ds);
    auto enc = Encoder::create(EncoderParams{}, p.dtype);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
    Bytes dst(Encoder::encode_bound(kBlockBytes)), scratch(kBlockBytes);
    double t[3] = {0, 0, 0};
    std::size_t round = 0;
    for (auto _ : state)
        timed_round(
            round++, t,
            [&] {
                for (const Bytes& b : p.raw) benchmark::DoNotOptimize(*enc->encode(b, dst));
            },
            [&] {
                for (const Bytes& b : p.shuffled)
                    benchmark::DoNotOptimize(ZSTD_compress2(cctx, dst.data(), dst.size(), b.data(), b.size()));
            },
            [&] {
                for (const Bytes& b : p.raw) {
                    ByteShuffleFilter::encode(u8(b), u8(scratch), p.dtype.itemsize());
                    benchmark::ClobberMemory();
                }
            });
    ZSTD_freeCCtx(cctx);
    report(state, t, p);
}

void BM_Decode(benchmark::State& state) {
    const DataSet& ds = data_sets()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(ds.name);
    const Prepared p = prepare(ds);
    ReadContext ctx;
    const DecoderCodecConfig cfg{p.dtype, Filters{Filter::ByteShuffle}};
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    Bytes dst(kBlockBytes);
    double t[3] = {0, 0, 0};
    std::size_t round = 0;
    for (auto _ : state)
        timed_round(
            round++, t,
            [&] {
                for (const Bytes& f : p.frames) {
                    if (!Decoder(ctx, cfg).decode(f, dst)) state.SkipWithError("decode failed");
                    benchmark::ClobberMemory();
                }
            },
            [&] {
                for (const Bytes& f : p.frames) {
                    benchmark::DoNotOptimize(ZSTD_decompressDCtx(dctx, dst.data(), dst.size(), f.data(), f.size()));
                    benchmark::ClobberMemory();
                }
            },
            [&] {
                for (const Bytes& b : p.shuffled) {
                    ByteShuffleFilter::decode(u8(b), u8(dst), p.dtype.itemsize());
                    benchmark::ClobberMemory();
                }
            });
    ZSTD_freeDCtx(dctx);
    report(state, t, p);
}

}  // namespace

BENCHMARK(BM_Encode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Decode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(1.0);
