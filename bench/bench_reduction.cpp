// Reduction nodes over a 4096 x 4096 Plain input against a plain C++ loop over the same memory.
//
//   SumF32/<axis>, SumF64/<axis>   axis 0 (column sums), 1 (row sums), 2 (every element)
//   SumI64/<axis>                  the same over i64 (wrapping, any order)
//   MaxF32/2                       the maximum of every element (the loop: std::max, no NaN rule)
//
// Compare each Node figure with the PlainLoop figure of the same family and axis (same run).
// The plain loops add in index order; the nodes add in lanes, so their float bits differ.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/into_type.hpp"
#include "ops/reduction/reduction.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"

using namespace vek;

namespace {

constexpr std::size_t ROWS = 4096;
constexpr std::size_t COLS = 4096;

// There is one static buffer per element type. It is filled on the first call and shared by every
// node and loop of that type, so setup happens once per run and both sides read identical memory.
template <class T>
const std::shared_ptr<std::vector<T>>& data() {
    static const std::shared_ptr<std::vector<T>> v = [] {
        auto p = std::make_shared<std::vector<T>>(ROWS * COLS);
        // Values cycle from -500 to 500 every 1001 elements. They are whole numbers, exact in f32,
        // f64 and int64_t.
        for (std::size_t i = 0; i < p->size(); ++i) (*p)[i] = static_cast<T>(static_cast<int64_t>(i % 1001) - 500);
        return p;
    }();
    return v;
}

template <class T>
IntoType<T> plain_input() {
    const auto& mem = data<T>();
    const uint64_t shape[2] = {ROWS, COLS};
    // These are row-major byte strides: {16384, 4} for f32 and {32768, 8} for f64 and int64_t.
    const uint64_t strides[2] = {COLS * sizeof(T), sizeof(T)};
    Plain p = *Plain::make(KeepAlive(mem), reinterpret_cast<const std::byte*>(mem->data()), shape, strides,
                           static_dtype<T>(), {});
    return *IntoType<T>::make(ArrayStorageAny::make(std::move(p)));
}

// The benchmark argument becomes the reduced dimensions: 0 or 1 reduces that one axis, and 2
// reduces both, covering every element.
std::vector<uint64_t> dims_for(int64_t axis) {
    if (axis == 2) return {0, 1};
    return {static_cast<uint64_t>(axis)};
}

template <class Node, class T>
void run_node(benchmark::State& state) {
    const auto dims = dims_for(state.range(0));
    const Node node = *Node::make(plain_input<T>(), dims);
    // One full range per dimension of the node's output shape, so each read requests the whole
    // result whatever its rank.
    const Ranges ranges = [&] {
        Ranges r;
        for (uint64_t e : node.shape()) r.push(Range{0, e});
        return r;
    }();
    ReadContext ctx;
    for (auto _ : state) {
        // nullptr lets the node supply its own output buffer, so every timed read includes
        // obtaining it.
        Result<StridedBuf> out = node.read_data(ranges.span(), ctx, nullptr);
        benchmark::DoNotOptimize(out->data().data());
        benchmark::ClobberMemory();
    }
    // Only the input bytes are counted, read once: 4096 * 4096 * 4 = 67108864 for f32, and twice
    // that for f64 and int64_t.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ROWS * COLS * sizeof(T)));
}

template <class T, class Acc>
void run_sum_loop(benchmark::State& state) {
    const int64_t axis = state.range(0);
    const T* x = data<T>()->data();
    // Output length per axis: one sum per column for axis 0, one per row for axis 1, and a single
    // sum for axis 2.
    std::vector<Acc> out(axis == 0 ? COLS : axis == 1 ? ROWS : 1);
    for (auto _ : state) {
        Acc* o = out.data();
        if (axis == 0) {
            // Axis 0 seeds the sums from row 0 and then adds the rows in order, so the inner loop
            // walks memory contiguously instead of striding down each column.
            for (std::size_t c = 0; c < COLS; ++c) o[c] = Acc(x[c]);
            for (std::size_t r = 1; r < ROWS; ++r)
                for (std::size_t c = 0; c < COLS; ++c) o[c] += Acc(x[r * COLS + c]);
        } else if (axis == 1) {
            for (std::size_t r = 0; r < ROWS; ++r) {
                Acc s = Acc(0);
                for (std::size_t c = 0; c < COLS; ++c) s += Acc(x[r * COLS + c]);
                o[r] = s;
            }
        } else {
            Acc s = Acc(0);
            for (std::size_t i = 0; i < ROWS * COLS; ++i) s += Acc(x[i]);
            o[0] = s;
        }
        benchmark::DoNotOptimize(o);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ROWS * COLS * sizeof(T)));
}

void BM_SumF32_Node(benchmark::State& s) { run_node<Sum<f32>, f32>(s); }
void BM_SumF32_PlainLoop(benchmark::State& s) { run_sum_loop<f32, f32>(s); }
void BM_SumF64_Node(benchmark::State& s) { run_node<Sum<f64>, f64>(s); }
void BM_SumF64_PlainLoop(benchmark::State& s) { run_sum_loop<f64, f64>(s); }
void BM_SumI64_Node(benchmark::State& s) { run_node<Sum<int64_t>, int64_t>(s); }
void BM_SumI64_PlainLoop(benchmark::State& s) { run_sum_loop<int64_t, int64_t>(s); }
void BM_MaxF32_Node(benchmark::State& s) { run_node<Max<f32>, f32>(s); }

void BM_MaxF32_PlainLoop(benchmark::State& state) {
    const f32* x = data<f32>()->data();
    for (auto _ : state) {
        // Seeding from the first element leaves 16777215 comparisons and needs no sentinel value.
        f32 m = x[0];
        for (std::size_t i = 1; i < ROWS * COLS; ++i) m = std::max(m, x[i]);
        // Only the scalar m needs keeping alive; nothing is written to memory, so no ClobberMemory
        // follows.
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ROWS * COLS * sizeof(f32)));
}

}  // namespace

// DenseRange(0, 2) runs each sum at axes 0, 1 and 2. The max runs only over every element.
BENCHMARK(BM_SumF32_PlainLoop)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumF32_Node)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumF64_PlainLoop)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumF64_Node)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumI64_PlainLoop)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumI64_Node)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaxF32_PlainLoop)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaxF32_Node)->Arg(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
