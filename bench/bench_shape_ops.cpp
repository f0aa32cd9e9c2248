// Reads of shape views over a 1024 x 1024 f64 Plain array beside memcpy of the same bytes.
// Compare the bytes_per_second columns: zero-copy views should be near free, copies near memcpy,
// and per-position reads (Reshape of split trailing dims, stepped Slice of a compressed input)
// show their per-read overhead.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/shape/broadcast.hpp"
#include "ops/shape/flip.hpp"
#include "ops/shape/permute_dims.hpp"
#include "ops/shape/reshape.hpp"
#include "ops/shape/slice.hpp"
#include "storage/plain.hpp"

using namespace vek;

namespace {

constexpr uint64_t N = 1024;
// 1024 * 1024 doubles at 8 bytes each make 8388608 bytes, the amount every case reports per
// iteration.
constexpr int64_t BYTES = N * N * 8;

// The storage is in C order: byte strides are computed from the last dimension back, so {1024,
// 1024} gives {8192, 8} and {1024, 2048} gives {16384, 8}.
ArrayStorageAny plain(std::shared_ptr<std::vector<double>> mem, std::vector<uint64_t> shape) {
    std::vector<uint64_t> strides(shape.size());
    uint64_t s = 8;
    // d-- > 0 tests before decrementing, so the unsigned counter visits each index down to 0 and
    // stops without wrapping.
    for (std::size_t d = shape.size(); d-- > 0;) {
        strides[d] = s;
        s *= shape[d];
    }
    // The data pointer is taken before mem is moved into make's arguments, so it comes from a
    // vector that still owns its buffer.
    const auto* data = reinterpret_cast<const std::byte*>(mem->data());
    return ArrayStorageAny::make(*Plain::make(std::move(mem), data, shape, strides, Dtype::scalar(ScalarKind::F64), {}));
}

std::shared_ptr<std::vector<double>> square() { return std::make_shared<std::vector<double>>(N * N, 1.0); }

// The destination is allocated and viewed once, outside the timed loop, so every read writes into
// the same memory through out_strides.
void read_into(benchmark::State& state, const ArrayStorage& s, Ranges ranges, ByteStrides out_strides) {
    std::vector<double> dst(N * N, 0.0);
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(dst)), out_strides);
    ReadContext ctx;
    for (auto _ : state) {
        auto r = s.read_data(ranges.span(), ctx, &out);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    // BYTES is counted whatever the input size: the slice input holds 16 MiB and the broadcast
    // input 8 KiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BYTES);
}

void BM_memcpy(benchmark::State& state) {
    std::vector<double> a(N * N, 1.0), b(N * N);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), BYTES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BYTES);
}

void BM_flip_both_dims(benchmark::State& state) {
    const std::size_t dims[] = {0, 1};
    auto f = *Flip::make(plain(square(), {N, N}), dims);
    read_into(state, f, Ranges{{0, N}, {0, N}}, ByteStrides{N * 8, 8});
}

void BM_flip_rows(benchmark::State& state) {
    const std::size_t dims[] = {0};
    auto f = *Flip::make(plain(square(), {N, N}), dims);
    read_into(state, f, Ranges{{0, N}, {0, N}}, ByteStrides{N * 8, 8});
}

void BM_transpose_into_c_order(benchmark::State& state) {
    // dims {1, 0} swaps the two axes, and the result is written with C-order strides.
    const std::size_t dims[] = {1, 0};
    auto p = *PermuteDims::make(plain(square(), {N, N}), dims);
    read_into(state, p, Ranges{{0, N}, {0, N}}, ByteStrides{N * 8, 8});
}

void BM_broadcast_row(benchmark::State& state) {
    // A 1 x 1024 row is broadcast to 1024 x 1024, so every output row repeats the same 8 KiB.
    auto b = *Broadcast<ArrayStorageAny>::make(plain(std::make_shared<std::vector<double>>(N, 1.0), {1, N}),
                                               DimDyn{N, N}.span());
    read_into(state, b, Ranges{{0, N}, {0, N}}, ByteStrides{N * 8, 8});
}

void BM_reshape_split_trailing(benchmark::State& state) {
    // 32 * 32 = 1024, so the element count is unchanged. Output strides {8192, 256, 8} lay out the
    // three-dimensional result in the same bytes as a dense 1024 x 1024.
    auto r = *Reshape::make(plain(square(), {N, N}), DimDyn{N, 32, 32}.span());
    read_into(state, r, Ranges{{0, N}, {0, 32}, {0, 32}}, ByteStrides{N * 8, 32 * 8, 8});
}

void BM_slice_every_other_column(benchmark::State& state) {
    // The slice keeps the whole first dimension and every second one of the 2048 columns, so the
    // result is 1024 x 1024 again.
    const DimSlice items[] = {{}, {{}, {}, 2}};
    auto s = *Slice::make(plain(std::make_shared<std::vector<double>>(N * N * 2, 1.0), {N, 2 * N}), *SliceSpec::make(items));
    read_into(state, s, Ranges{{0, N}, {0, N}}, ByteStrides{N * 8, 8});
}

}  // namespace

// No Unit is set, so times are printed in nanoseconds, the library default.
BENCHMARK(BM_memcpy);
BENCHMARK(BM_flip_both_dims);
BENCHMARK(BM_flip_rows);
BENCHMARK(BM_transpose_into_c_order);
BENCHMARK(BM_broadcast_row);
BENCHMARK(BM_reshape_split_trailing);
BENCHMARK(BM_slice_every_other_column);
BENCHMARK_MAIN();
