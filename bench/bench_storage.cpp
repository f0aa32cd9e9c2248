// Leaf reads into a caller's buffer, against the plain memory operations they amount to:
// a Scalar fill of a dense f32 region against std::fill, and a Plain read of a C-ordered f64
// region against memcpy.  Each pair runs in one process, so the ratio is what to read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/read_context.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"

using namespace vek;

namespace {

constexpr uint64_t ROWS = 512;
constexpr uint64_t COLS = 512;

void BM_ScalarDenseFill(benchmark::State& state) {
    const auto s = *Scalar<f32>::make(std::vector<uint64_t>{ROWS, COLS}, {}, 1.5f);
    std::vector<float> mem(ROWS * COLS);
    ReadContext ctx;
    const Ranges r{{0, ROWS}, {0, COLS}};
    for (auto _ : state) {
        auto out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{COLS * 4, 4});
        benchmark::DoNotOptimize(s.read_data(r, ctx, &out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mem.size() * 4));
}

void BM_StdFill(benchmark::State& state) {
    std::vector<float> mem(ROWS * COLS);
    for (auto _ : state) {
        std::fill(mem.begin(), mem.end(), 1.5f);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mem.size() * 4));
}

void BM_PlainReadInto(benchmark::State& state) {
    std::vector<double> src(ROWS * COLS, 2.0);
    const auto p = *Plain::make(nullptr, reinterpret_cast<const std::byte*>(src.data()),
                                std::vector<uint64_t>{ROWS, COLS}, std::vector<uint64_t>{COLS * 8, 8},
                                Dtype::scalar(ScalarKind::F64), {});
    std::vector<double> dst(ROWS * COLS);
    ReadContext ctx;
    const Ranges r{{0, ROWS}, {0, COLS}};
    for (auto _ : state) {
        auto out = StridedBuf::slice(std::as_writable_bytes(std::span(dst)), ByteStrides{COLS * 8, 8});
        benchmark::DoNotOptimize(p.read_data(r, ctx, &out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dst.size() * 8));
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<double> src(ROWS * COLS, 2.0);
    std::vector<double> dst(ROWS * COLS);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), dst.size() * 8);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dst.size() * 8));
}

}  // namespace

BENCHMARK(BM_ScalarDenseFill);
BENCHMARK(BM_StdFill);
BENCHMARK(BM_PlainReadInto);
BENCHMARK(BM_Memcpy);
BENCHMARK_MAIN();
