// A pool hit (pop + push) against the aligned allocation it saves, at the same sizes.
#include <benchmark/benchmark.h>

#include <new>

#include "util/buf_pool.hpp"

namespace {

void BM_PoolHit(benchmark::State& state) {
    vek::BufferPool pool;
    const auto len = static_cast<std::size_t>(state.range(0));
    { auto warm = pool.get(len, vek::Alignment::of(128)); }
    for (auto _ : state) {
        vek::PoolBuf b = pool.get(len, vek::Alignment::of(128));
        benchmark::DoNotOptimize(b.data());
    }
}

void BM_AlignedNewDelete(benchmark::State& state) {
    const auto len = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // The sized, aligned delete below must be given the same size and alignment as this
        // allocation.
        void* p = ::operator new(len, std::align_val_t{128});
        benchmark::DoNotOptimize(p);
        ::operator delete(p, len, std::align_val_t{128});
    }
}

void BM_PoolHitLargeClass(benchmark::State& state) {
    vek::BufferPool pool;
    const auto len = static_cast<std::size_t>(state.range(0));
    // Warms four alignment classes. The timed loop requests only the 4096 one, so the lookup runs
    // with other classes present.
    for (uint16_t a : {256, 512, 1024, 4096}) { auto warm = pool.get(len, vek::Alignment::of(a)); }
    for (auto _ : state) {
        vek::PoolBuf b = pool.get(len, vek::Alignment::of(4096));
        benchmark::DoNotOptimize(b.data());
    }
}

}  // namespace

// Runs at two sizes, 4 KiB and 1 MiB.
BENCHMARK(BM_PoolHit)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_AlignedNewDelete)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_PoolHitLargeClass)->Arg(4096);
BENCHMARK_MAIN();
