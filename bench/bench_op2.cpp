// Arithmetic nodes over Plain inputs against a plain C++ loop over the same buffers.
//
//   {AddF32,MulF32,DivF32,FloorDivI64}/Node/N    the node read into a caller's buffer
//   {AddF32,MulF32,DivF32,FloorDivI64}/Loop/N    c[i] = a[i] op b[i], written by hand
//
// N = 32 Ki elements (cache-resident: the node's per-read overhead shows) and 16 Mi elements
// (memory-bound).  Compare each Node figure with the Loop figure of the same family and N.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/into_type.hpp"
#include "ops/binary/op2.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"

using namespace vek;

namespace {

template <class T>
struct Input {
    std::shared_ptr<std::vector<T>> mem;
    ArrayStorageAny handle;
};

template <class T>
Input<T> plain_input(std::size_t n, T (*value)(std::size_t)) {
    // The vector is filled before Plain::make sees it, so the storage wraps finished values.
    auto mem = std::make_shared<std::vector<T>>(n);
    for (std::size_t i = 0; i < n; ++i) (*mem)[i] = value(i);
    // One dimension of n elements. The strides are in bytes: 4 for f32 and 8 for int64_t.
    const uint64_t shape[1] = {n};
    const uint64_t strides[1] = {sizeof(T)};
    auto p = Plain::make(KeepAlive(mem), reinterpret_cast<const std::byte*>(mem->data()), shape, strides,
                         static_dtype<T>(), {});
    // A failed make throws with the storage's own message, because nothing can be measured without
    // an input.
    if (!p.has_value()) throw std::runtime_error(p.error().message());
    return Input<T>{mem, ArrayStorageAny::make(std::move(*p))};
}

// f32_a repeats every 1000 indices over 1.0 to 500.5, and f32_b repeats every 777 over 1.0 to
// 195.0. Neither is ever zero, so DivF32 stays finite.
f32 f32_a(std::size_t i) { return static_cast<f32>(i % 1000) * 0.5f + 1.0f; }
f32 f32_b(std::size_t i) { return static_cast<f32>(i % 777) * 0.25f + 1.0f; }
int64_t i64_a(std::size_t i) { return static_cast<int64_t>(i * 2654435761u) - (int64_t{1} << 40); }
// Divisors run from 1 to 1000, so neither guard in BM_FloorDivI64_Loop ever fires; the loop pays
// only for testing.
int64_t i64_b(std::size_t i) { return static_cast<int64_t>(i % 1000) + 1; }

template <class Node, class T>
void node_bench(benchmark::State& state, T (*va)(std::size_t), T (*vb)(std::size_t)) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Input<T> a = plain_input<T>(n, va), b = plain_input<T>(n, vb);
    // Both typed views and the node are built once, outside the timed loop, so only read_data is
    // measured.
    auto node = Node::make(*IntoType<T>::make(a.handle), *IntoType<T>::make(b.handle));
    if (!node.has_value()) throw std::runtime_error(node.error().message());
    std::vector<T> c(n);
    // One range covers all n elements. A destination stride of one element in bytes makes the
    // output dense.
    const Range r[1] = {{0, n}};
    const ByteStrides s{static_cast<int64_t>(sizeof(T))};
    ReadContext ctx;
    for (auto _ : state) {
        // A strided view of c is rebuilt each iteration and passed to read_data, so the node
        // writes into c, the same buffer the Loop case writes.
        StridedBuf dst = StridedBuf::slice(std::as_writable_bytes(std::span(c)), s);
        auto res = node->read_data(r, ctx, &dst);
        // Marking the result pointer as used and memory as written stops the compiler from
        // discarding the read.
        benchmark::DoNotOptimize(res->data().data());
        benchmark::ClobberMemory();
    }
    // This counts two inputs read and one output written. For f32 at N = 32 Ki that is 3 * 32768 *
    // 4 = 393216 bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(3 * n * sizeof(T)));
}

template <class T, class Op>
void loop_bench(benchmark::State& state, T (*va)(std::size_t), T (*vb)(std::size_t), Op op) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Input<T> a = plain_input<T>(n, va), b = plain_input<T>(n, vb);
    std::vector<T> c(n);
    for (auto _ : state) {
        // __restrict promises that the three buffers do not overlap, which lets the compiler
        // vectorise this loop.
        const T* __restrict pa = a.mem->data();
        const T* __restrict pb = b.mem->data();
        T* __restrict pc = c.data();
        for (std::size_t i = 0; i < n; ++i) pc[i] = op(pa[i], pb[i]);
        benchmark::DoNotOptimize(pc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(3 * n * sizeof(T)));
}

void BM_AddF32_Node(benchmark::State& s) { node_bench<Add<f32>>(s, f32_a, f32_b); }
void BM_AddF32_Loop(benchmark::State& s) { loop_bench<f32>(s, f32_a, f32_b, [](f32 x, f32 y) { return x + y; }); }
void BM_MulF32_Node(benchmark::State& s) { node_bench<Mul<f32>>(s, f32_a, f32_b); }
void BM_MulF32_Loop(benchmark::State& s) { loop_bench<f32>(s, f32_a, f32_b, [](f32 x, f32 y) { return x * y; }); }
void BM_DivF32_Node(benchmark::State& s) { node_bench<Div<f32>>(s, f32_a, f32_b); }
void BM_DivF32_Loop(benchmark::State& s) { loop_bench<f32>(s, f32_a, f32_b, [](f32 x, f32 y) { return x / y; }); }
void BM_FloorDivI64_Node(benchmark::State& s) { node_bench<Div<int64_t>>(s, i64_a, i64_b); }
// The hand-written loop needs the same tests to be a fair comparison: both stops.
void BM_FloorDivI64_Loop(benchmark::State& s) {
    loop_bench<int64_t>(s, i64_a, i64_b, [](int64_t x, int64_t y) {
        if (y == 0) [[unlikely]]
            throw Panic("attempt to divide by zero");
        if (x == INT64_MIN && y == -1) [[unlikely]]
            throw Panic("attempt to divide with overflow");
        return x / y;
    });
}

}  // namespace

// 32 << 10 = 32768 and 16 << 20 = 16777216 elements; every benchmark below runs once at each size.
#define VEK_OP2_SIZES ->Arg(32 << 10)->Arg(16 << 20)
BENCHMARK(BM_AddF32_Node) VEK_OP2_SIZES;
BENCHMARK(BM_AddF32_Loop) VEK_OP2_SIZES;
BENCHMARK(BM_MulF32_Node) VEK_OP2_SIZES;
BENCHMARK(BM_MulF32_Loop) VEK_OP2_SIZES;
BENCHMARK(BM_DivF32_Node) VEK_OP2_SIZES;
BENCHMARK(BM_DivF32_Loop) VEK_OP2_SIZES;
BENCHMARK(BM_FloorDivI64_Node) VEK_OP2_SIZES;
BENCHMARK(BM_FloorDivI64_Loop) VEK_OP2_SIZES;

BENCHMARK_MAIN();
