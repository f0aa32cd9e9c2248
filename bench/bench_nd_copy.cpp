// Strided copy throughput beside its baselines in the same process: memcpy of the same bytes for
// contiguous copies, std::fill for the broadcast fill.  Compare the bytes_per_second columns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/nd_copy.hpp"

using namespace vek;

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buf = std::unique_ptr<std::byte[], FreeDeleter>;

// Page-aligned and touched, so first-use page faults stay out of the timing.
Buf make_buf(std::size_t bytes) {
    auto* p = static_cast<std::byte*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096));
    std::memset(p, 1, bytes);
    return Buf(p);
}

// f32 rows of 1024 elements (4 KiB); the row count sets the size.
uint64_t rows_for(int64_t bytes) { return static_cast<uint64_t>(bytes) / 4096; }

void BM_memcpy(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    Buf src = make_buf(bytes), dst = make_buf(bytes);
    for (auto _ : state) {
        std::memcpy(dst.get(), src.get(), bytes);
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A C-ordered 2-d f32 region into a C-ordered destination: one fused run, one block copy.
void BM_nd_copy_contiguous_2d(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    Buf src = make_buf(bytes), dst = make_buf(bytes);
    const uint64_t shape[2] = {rows_for(state.range(0)), 1024};
    const int64_t strides[2] = {4096, 4};
    const NdCopier copier(4, Alignment::of(4));
    for (auto _ : state) {
        copier.copy({{src.get(), bytes}, {dst.get(), bytes}, shape, strides, strides, 4});
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same bytes as a one-dim request, which skips the walk.
void BM_nd_copy_contiguous_1d(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    Buf src = make_buf(bytes), dst = make_buf(bytes);
    const uint64_t shape[1] = {bytes / 4};
    const int64_t strides[1] = {4};
    const NdCopier copier(4, Alignment::of(4));
    for (auto _ : state) {
        copier.copy({{src.get(), bytes}, {dst.get(), bytes}, shape, strides, strides, 4});
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// N x N elements of W bytes from C order into F order (the copy behind a read into an F-ordered
// destination), against the run-by-run loop a transpose had before it was tiled: the destination
// contiguous along the inner loop, one source element per source row.  Compare bytes_per_second
// with each other and with BM_memcpy.
template <class T>
void BM_nd_copy_transpose(benchmark::State& state) {
    const auto n = static_cast<uint64_t>(state.range(0));
    const std::size_t bytes = n * n * sizeof(T);
    Buf src = make_buf(bytes), dst = make_buf(bytes);
    const uint64_t shape[2] = {n, n};
    const int64_t c_order[2] = {static_cast<int64_t>(n * sizeof(T)), sizeof(T)};
    const int64_t f_order[2] = {sizeof(T), static_cast<int64_t>(n * sizeof(T))};
    const NdCopier copier(sizeof(T), Alignment::of(alignof(T)));
    for (auto _ : state) {
        copier.copy({{src.get(), bytes}, {dst.get(), bytes}, shape, c_order, f_order, sizeof(T)});
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

template <class T>
void BM_run_by_run_transpose(benchmark::State& state) {
    const auto n = static_cast<uint64_t>(state.range(0));
    const std::size_t bytes = n * n * sizeof(T);
    Buf src = make_buf(bytes), dst = make_buf(bytes);
    const T* s = reinterpret_cast<const T*>(src.get());
    T* d = reinterpret_cast<T*>(dst.get());
    for (auto _ : state) {
        for (uint64_t j = 0; j < n; ++j)
            for (uint64_t i = 0; i < n; ++i) d[j * n + i] = s[i * n + j];
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// One f32 repeated over a C-ordered 2-d region (source strides 0).
void BM_nd_copy_broadcast_fill(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    Buf dst = make_buf(bytes);
    const float value = 1.5f;
    const uint64_t shape[2] = {rows_for(state.range(0)), 1024};
    const int64_t zero[2] = {0, 0}, strides[2] = {4096, 4};
    const NdCopier copier(4, Alignment::of(4));
    for (auto _ : state) {
        copier.copy({{reinterpret_cast<const std::byte*>(&value), 4}, {dst.get(), bytes}, shape, zero, strides, 4});
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_std_fill(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    Buf dst = make_buf(bytes);
    auto* p = reinterpret_cast<float*>(dst.get());
    const float value = 1.5f;
    for (auto _ : state) {
        std::fill(p, p + bytes / 4, value);
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int64_t KiB = 1024, MiB = 1024 * KiB;

BENCHMARK(BM_memcpy)->Arg(16 * KiB)->Arg(256 * KiB)->Arg(64 * MiB);
BENCHMARK(BM_nd_copy_contiguous_2d)->Arg(16 * KiB)->Arg(256 * KiB)->Arg(64 * MiB);
BENCHMARK(BM_nd_copy_contiguous_1d)->Arg(16 * KiB)->Arg(256 * KiB)->Arg(64 * MiB);
BENCHMARK(BM_nd_copy_transpose<uint8_t>)->Arg(1024)->Arg(8192);
BENCHMARK(BM_run_by_run_transpose<uint8_t>)->Arg(1024)->Arg(8192);
BENCHMARK(BM_nd_copy_transpose<uint32_t>)->Arg(1024)->Arg(4096);
BENCHMARK(BM_run_by_run_transpose<uint32_t>)->Arg(1024)->Arg(4096);
BENCHMARK(BM_nd_copy_transpose<uint64_t>)->Arg(1024)->Arg(2048);
BENCHMARK(BM_run_by_run_transpose<uint64_t>)->Arg(1024)->Arg(2048);
BENCHMARK(BM_std_fill)->Arg(256 * KiB)->Arg(4 * MiB);
BENCHMARK(BM_nd_copy_broadcast_fill)->Arg(256 * KiB)->Arg(4 * MiB);

}  // namespace

BENCHMARK_MAIN();
