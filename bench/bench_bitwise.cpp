// u32 bitwise nodes over Plain inputs against a plain C++ loop over the same buffers.
//
//   {AndU32,XorU32,ShiftLeftU32}/Node/N   the two-input node read into a caller's buffer
//   {AndU32,XorU32,ShiftLeftU32}/Loop/N   c[i] = a[i] op b[i], written by hand (the shift masks
//                                         its count as the node does)
//   ShiftLeftU32ByScalar/{Node,Loop}/N    the same with one count for every element (a Scalar
//                                         storage, as `a << 3` builds it): vector shifts by one
//                                         count
//   CountOnesU32/Node/N                   the one-input node read into a caller's buffer
//   CountOnesU32/Loop/N                   c[i] = std::popcount(a[i]) (what the baseline
//                                         instruction set makes of it)
//
// N = 32 Ki elements (cache-resident: the node's per-read overhead shows) and 16 Mi elements
// (memory-bound).  Compare each Node figure with the Loop figure of the same family and N.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/bitwise/bitwise.hpp"
#include "ops/into_type.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"

using namespace vek;

namespace {

// `mem` keeps the vector reachable for the Loop baselines, which read its raw pointer. `handle` is
// the storage the Node benchmarks read, built over the same bytes.
struct Input {
    std::shared_ptr<std::vector<uint32_t>> mem;
    ArrayStorageAny handle;
};

Input plain_input(std::size_t n, uint32_t (*value)(std::size_t)) {
    auto mem = std::make_shared<std::vector<uint32_t>>(n);
    for (std::size_t i = 0; i < n; ++i) (*mem)[i] = value(i);
    const uint64_t shape[1] = {n};
    const uint64_t strides[1] = {sizeof(uint32_t)};
    // Passing `mem` as KeepAlive ties the vector's lifetime to the storage. The stride of one u32
    // (4 bytes) makes the array dense.
    auto p = Plain::make(KeepAlive(mem), reinterpret_cast<const std::byte*>(mem->data()), shape, strides,
                         static_dtype<uint32_t>(), {});
    if (!p.has_value()) throw std::runtime_error(p.error().message());
    return Input{mem, ArrayStorageAny::make(std::move(*p))};
}

// The product is computed in size_t and truncated to its low 32 bits.
uint32_t value_a(std::size_t i) { return static_cast<uint32_t>(i * 2654435761u); }
// When used as a shift count, only the low five bits matter. Example: value_b(1) = 40510, and
// 40510 & 31 = 30.
uint32_t value_b(std::size_t i) { return static_cast<uint32_t>(i * 40503u + 7u); }

// Reads `node` over [0, n) into c on every iteration.
template <class Node>
void read_loop(benchmark::State& state, const Node& node, std::vector<uint32_t>& c, std::size_t inputs) {
    const std::size_t n = c.size();
    const Range r[1] = {{0, n}};
    const ByteStrides s{static_cast<int64_t>(sizeof(uint32_t))};
    ReadContext ctx;
    for (auto _ : state) {
        // The destination is a fresh slice over c's bytes on each iteration, with a 4-byte stride
        // matching the dense layout.
        StridedBuf dst = StridedBuf::slice(std::as_writable_bytes(std::span(c)), s);
        auto res = node.read_data(r, ctx, &dst);
        if (!res.has_value()) throw std::runtime_error(res.error().message());
        benchmark::DoNotOptimize(res->data().data());
        // ClobberMemory makes the stores into c count as observable, so they cannot be dropped.
        benchmark::ClobberMemory();
    }
    // Counts `inputs` arrays read plus one written, each n * 4 bytes. Example: two inputs at n =
    // 32,768 gives 3 * 32,768 * 4 = 393,216 bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t((inputs + 1) * n * sizeof(uint32_t)));
}

template <class Node>
void node2_bench(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Input a = plain_input(n, value_a), b = plain_input(n, value_b);
    // Both IntoType<uint32_t>::make results are dereferenced without a check. Only the node's own
    // creation is checked.
    auto node = Node::make(*IntoType<uint32_t>::make(a.handle), *IntoType<uint32_t>::make(b.handle));
    if (!node.has_value()) throw std::runtime_error(node.error().message());
    std::vector<uint32_t> c(n);
    read_loop(state, *node, c, 2);
}

template <class Op>
void loop2_bench(benchmark::State& state, Op op) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Input a = plain_input(n, value_a), b = plain_input(n, value_b);
    std::vector<uint32_t> c(n);
    for (auto _ : state) {
        // __restrict promises the three buffers do not overlap, which lets the compiler vectorise
        // the loop.
        const uint32_t* __restrict pa = a.mem->data();
        const uint32_t* __restrict pb = b.mem->data();
        uint32_t* __restrict pc = c.data();
        for (std::size_t i = 0; i < n; ++i) pc[i] = op(pa[i], pb[i]);
        benchmark::DoNotOptimize(pc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(3 * n * sizeof(uint32_t)));
}

void BM_AndU32_Node(benchmark::State& s) { node2_bench<And<uint32_t>>(s); }
void BM_AndU32_Loop(benchmark::State& s) { loop2_bench(s, [](uint32_t x, uint32_t y) { return x & y; }); }
void BM_XorU32_Node(benchmark::State& s) { node2_bench<Xor<uint32_t>>(s); }
void BM_XorU32_Loop(benchmark::State& s) { loop2_bench(s, [](uint32_t x, uint32_t y) { return x ^ y; }); }
void BM_ShiftLeftU32_Node(benchmark::State& s) { node2_bench<BitwiseShiftLeft<uint32_t>>(s); }
void BM_ShiftLeftU32_Loop(benchmark::State& s) {
    // Shifting a u32 by 32 or more is undefined in C++. Masking to 0..31 keeps it defined and
    // gives the same count the node uses.
    loop2_bench(s, [](uint32_t x, uint32_t y) { return x << (y & 31u); });
}

void BM_ShiftLeftU32ByScalar_Node(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Input a = plain_input(n, value_a);
    const uint64_t shape[1] = {n};
    // A Scalar of shape {n} holding 3u: every element reads as 3, and no per-element count array
    // is stored.
    auto count = Scalar<uint32_t>::make(shape, {}, 3u);
    if (!count.has_value()) throw std::runtime_error(count.error().message());
    auto node = BitwiseShiftLeft<uint32_t>::make(*IntoType<uint32_t>::make(a.handle),
                                                 *IntoType<uint32_t>::make(ArrayStorageAny::make(std::move(*count))));
    if (!node.has_value()) throw std::runtime_error(node.error().message());
    std::vector<uint32_t> c(n);
    // Only `a` is counted as input traffic, because the scalar count occupies no per-element
    // memory.
    read_loop(state, *node, c, 1);
}
void BM_ShiftLeftU32ByScalar_Loop(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Input a = plain_input(n, value_a);
    std::vector<uint32_t> c(n);
    const uint32_t count = 3;
    benchmark::DoNotOptimize(count);
    for (auto _ : state) {
        const uint32_t* __restrict pa = a.mem->data();
        uint32_t* __restrict pc = c.data();
        // The count is a loop-invariant 3, so every element is shifted by the same amount.
        for (std::size_t i = 0; i < n; ++i) pc[i] = pa[i] << (count & 31u);
        benchmark::DoNotOptimize(pc);
        benchmark::ClobberMemory();
    }
    // Counts one array read (a) and one written (c).
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * n * sizeof(uint32_t)));
}

void BM_CountOnesU32_Node(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Input a = plain_input(n, value_a);
    // The IntoType result is dereferenced unchecked. Unlike the two-input benches, the node itself
    // is also used without a has_value check.
    auto node = CountOnes<IntoType<uint32_t>>::make(*IntoType<uint32_t>::make(a.handle));
    std::vector<uint32_t> c(n);
    read_loop(state, *node, c, 1);
}
void BM_CountOnesU32_Loop(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Input a = plain_input(n, value_a);
    std::vector<uint32_t> c(n);
    for (auto _ : state) {
        const uint32_t* __restrict pa = a.mem->data();
        uint32_t* __restrict pc = c.data();
        // std::popcount returns int. For a u32 the value is 0..32, so casting back is lossless.
        for (std::size_t i = 0; i < n; ++i) pc[i] = static_cast<uint32_t>(std::popcount(pa[i]));
        benchmark::DoNotOptimize(pc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * n * sizeof(uint32_t)));
}

}  // namespace

// 32 << 10 = 32,768 elements (128 KiB per u32 array). 16 << 20 = 16,777,216 elements (64 MiB per
// array).
#define VEK_BITWISE_SIZES ->Arg(32 << 10)->Arg(16 << 20)
BENCHMARK(BM_AndU32_Node) VEK_BITWISE_SIZES;
BENCHMARK(BM_AndU32_Loop) VEK_BITWISE_SIZES;
BENCHMARK(BM_XorU32_Node) VEK_BITWISE_SIZES;
BENCHMARK(BM_XorU32_Loop) VEK_BITWISE_SIZES;
BENCHMARK(BM_ShiftLeftU32_Node) VEK_BITWISE_SIZES;
BENCHMARK(BM_ShiftLeftU32_Loop) VEK_BITWISE_SIZES;
BENCHMARK(BM_ShiftLeftU32ByScalar_Node) VEK_BITWISE_SIZES;
BENCHMARK(BM_ShiftLeftU32ByScalar_Loop) VEK_BITWISE_SIZES;
BENCHMARK(BM_CountOnesU32_Node) VEK_BITWISE_SIZES;
BENCHMARK(BM_CountOnesU32_Loop) VEK_BITWISE_SIZES;

BENCHMARK_MAIN();
