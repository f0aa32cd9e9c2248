// Cast nodes against a plain C++ loop over the same buffers.
//
//   <Pair>_Node/N        a Cast node over a NumPy-like (Plain) input, read into a caller's dense
//                        destination: the pipeline walk plus the dense cast loop
//   <Pair>_PlainLoop/N   the same conversion as a loop over raw arrays: static_cast for
//                        f64 -> f32 and i32 -> f64, the scalar software conversions of f16 for the
//                        f16 pairs
// N = 1 Mi elements (beyond L2) and 16 Ki (cache-resident, so per-call overhead shows).  Compare
// each Node figure with the PlainLoop figure of the same pair (same run).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/cast/cast.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"

using namespace vek;

namespace {

template <class S>
std::vector<S> source(std::size_t n) {
    std::vector<S> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const f64 x = (static_cast<f64>(i % 4093) - 2000.0) * 0.37;
        if constexpr (std::is_same_v<S, f16>)
            v[i] = f16::from_f32(static_cast<f32>(x));
        else
            v[i] = static_cast<S>(x);
    }
    return v;
}

template <class S, class T>
void node(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto mem = std::make_shared<std::vector<S>>(source<S>(n));
    const uint64_t shape[1] = {n};
    const uint64_t strides[1] = {sizeof(S)};
    Plain p = *Plain::make(KeepAlive(mem), reinterpret_cast<const std::byte*>(mem->data()), shape, strides,
                           static_dtype<S>(), {});
    const auto cast_node = cast<T>(Array<IntoType<S>>(*IntoType<S>::make(ArrayStorageAny::make(std::move(p)))))
                               .into_storage();
    std::vector<T> out(n);
    const Range r[1] = {{0, n}};
    ReadContext ctx;
    for (auto _ : state) {
        StridedBuf dst = StridedBuf::slice(std::as_writable_bytes(std::span(out)), ByteStrides{int64_t(sizeof(T))});
        Result<StridedBuf> res = cast_node.read_data(r, ctx, &dst);
        benchmark::DoNotOptimize(res->data().data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * (sizeof(S) + sizeof(T))));
}

template <class S, class T, class F>
void plain_loop(benchmark::State& state, F convert) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<S> in = source<S>(n);
    std::vector<T> out(n);
    for (auto _ : state) {
        const S* __restrict pi = in.data();
        T* __restrict po = out.data();
        for (std::size_t i = 0; i < n; ++i) po[i] = convert(pi[i]);
        benchmark::DoNotOptimize(po);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * (sizeof(S) + sizeof(T))));
}

void BM_F64ToF32_Node(benchmark::State& s) { node<f64, f32>(s); }
void BM_F64ToF32_PlainLoop(benchmark::State& s) {
    plain_loop<f64, f32>(s, [](f64 x) { return static_cast<f32>(x); });
}
void BM_I32ToF64_Node(benchmark::State& s) { node<int32_t, f64>(s); }
void BM_I32ToF64_PlainLoop(benchmark::State& s) {
    plain_loop<int32_t, f64>(s, [](int32_t x) { return static_cast<f64>(x); });
}
void BM_F32ToF16_Node(benchmark::State& s) { node<f32, f16>(s); }
void BM_F32ToF16_PlainLoop(benchmark::State& s) {
    plain_loop<f32, f16>(s, [](f32 x) { return f16::from_f32(x); });
}
void BM_F16ToF32_Node(benchmark::State& s) { node<f16, f32>(s); }
void BM_F16ToF32_PlainLoop(benchmark::State& s) {
    plain_loop<f16, f32>(s, [](f16 x) { return x.to_f32(); });
}

}  // namespace

#define VEK_CAST_BENCH(name) BENCHMARK(name)->Arg(1 << 20)->Arg(16 << 10)->Unit(benchmark::kMicrosecond)
VEK_CAST_BENCH(BM_F64ToF32_PlainLoop);
VEK_CAST_BENCH(BM_F64ToF32_Node);
VEK_CAST_BENCH(BM_I32ToF64_PlainLoop);
VEK_CAST_BENCH(BM_I32ToF64_Node);
VEK_CAST_BENCH(BM_F32ToF16_PlainLoop);
VEK_CAST_BENCH(BM_F32ToF16_Node);
VEK_CAST_BENCH(BM_F16ToF32_PlainLoop);
VEK_CAST_BENCH(BM_F16ToF32_Node);

BENCHMARK_MAIN();
