// Variance and arg-max nodes over a 4096 x 4096 Plain input against plain C++ loops over the
// same memory.
//
//   VarF64/<axis>      axis 0 (per column), 1 (per row), 2 (every element); ddof 0
//                      the loop: two passes in f64 (mean, then squared deviations)
//   ArgMaxF32/<axis>   axis 0 or 1; the loop: first strictly greater element, no NaN rule
//
// Compare each Node figure with the PlainLoop figure of the same family and axis (same run).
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

template <class T>
const std::shared_ptr<std::vector<T>>& data() {
    // The buffer is built once per element type on first use and shared by node and loop, so both
    // read identical memory.
    static const std::shared_ptr<std::vector<T>> v = [] {
        auto p = std::make_shared<std::vector<T>>(ROWS * COLS);
        // Three shift-xor steps mix the state for each element. Every T starts from the same seed,
        // so the f32 and f64 buffers hold the same sequence at different precision.
        uint64_t s = 0x9e3779b97f4a7c15ull;
        // Each value is s % 100003 times 0.01, minus 500, giving -500.00 to 500.02 in steps of
        // 0.01.
        for (std::size_t i = 0; i < p->size(); ++i) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            (*p)[i] = static_cast<T>(static_cast<double>(s % 100003) * 0.01 - 500.0);
        }
        return p;
    }();
    return v;
}

template <class T>
IntoType<T> plain_input() {
    const auto& mem = data<T>();
    const uint64_t shape[2] = {ROWS, COLS};
    // These are row-major byte strides: {16384, 4} for f32 and {32768, 8} for f64.
    const uint64_t strides[2] = {COLS * sizeof(T), sizeof(T)};
    Plain p = *Plain::make(KeepAlive(mem), reinterpret_cast<const std::byte*>(mem->data()), shape, strides,
                           static_dtype<T>(), {});
    return *IntoType<T>::make(ArrayStorageAny::make(std::move(p)));
}

// This timed loop serves any node that offers shape() and read_data. Each iteration reads the
// node's full output, and in_bytes (the input size) is reported per iteration.
template <class Node>
void read_loop(benchmark::State& state, const Node& node, std::size_t in_bytes) {
    Ranges ranges;
    for (uint64_t e : node.shape()) ranges.push(Range{0, e});
    ReadContext ctx;
    for (auto _ : state) {
        // nullptr lets the node supply its own output buffer, so every timed read includes
        // obtaining it.
        Result<StridedBuf> out = node.read_data(ranges.span(), ctx, nullptr);
        benchmark::DoNotOptimize(out->data().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in_bytes));
}

void BM_VarF64_Node(benchmark::State& state) {
    const int64_t axis = state.range(0);
    // Axis 2 reduces both dimensions; 0 or 1 reduces that axis alone.
    const std::vector<uint64_t> dims = axis == 2 ? std::vector<uint64_t>{0, 1} : std::vector<uint64_t>{uint64_t(axis)};
    // The last argument is ddof 0, so both the node and the loop divide by the count, not by the
    // count minus one.
    const Variance<f64> node = *Variance<f64>::make(plain_input<f64>(), dims, 0.0);
    read_loop(state, node, ROWS * COLS * sizeof(f64));
}

void BM_VarF64_PlainLoop(benchmark::State& state) {
    const int64_t axis = state.range(0);
    const f64* x = data<f64>()->data();
    // mean and m2 hold one running value per column and are used only for axis 0. out holds one
    // variance per column, one per row, or a single one.
    std::vector<f64> mean(COLS), m2(COLS), out(axis == 0 ? COLS : axis == 1 ? ROWS : 1);
    for (auto _ : state) {
        if (axis == 0) {
            std::fill(mean.begin(), mean.end(), 0.0);
            std::fill(m2.begin(), m2.end(), 0.0);
            // Axis 0 accumulates column sums row by row, so the inner loop reads contiguous
            // memory. A second full pass then sums squared deviations from each column mean.
            for (std::size_t r = 0; r < ROWS; ++r)
                for (std::size_t c = 0; c < COLS; ++c) mean[c] += x[r * COLS + c];
            for (std::size_t c = 0; c < COLS; ++c) mean[c] /= double(ROWS);
            for (std::size_t r = 0; r < ROWS; ++r)
                for (std::size_t c = 0; c < COLS; ++c) {
                    const f64 d = x[r * COLS + c] - mean[c];
                    m2[c] += d * d;
                }
            for (std::size_t c = 0; c < COLS; ++c) out[c] = m2[c] / double(ROWS);
        } else {
            // Axes 1 and 2 share one path over contiguous runs: 4096 runs of 4096 elements for
            // rows, or one run of 16777216 because the whole matrix is contiguous.
            const std::size_t runs = axis == 1 ? ROWS : 1, len = axis == 1 ? COLS : ROWS * COLS;
            for (std::size_t r = 0; r < runs; ++r) {
                const f64* p = x + r * len;
                f64 s = 0;
                for (std::size_t i = 0; i < len; ++i) s += p[i];
                const f64 mu = s / double(len);
                f64 q = 0;
                // The second pass uses the finished mean mu, so each run is read twice.
                for (std::size_t i = 0; i < len; ++i) q += (p[i] - mu) * (p[i] - mu);
                out[r] = q / double(len);
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ROWS * COLS * sizeof(f64)));
}

void BM_ArgMaxF32_Node(benchmark::State& state) {
    // ArgMax takes a single axis, 0 or 1, passed straight from the benchmark argument.
    const ArgMax<f32> node = *ArgMax<f32>::make(plain_input<f32>(), uint64_t(state.range(0)));
    read_loop(state, node, ROWS * COLS * sizeof(f32));
}

void BM_ArgMaxF32_PlainLoop(benchmark::State& state) {
    const int64_t axis = state.range(0);
    const f32* x = data<f32>()->data();
    // best keeps the largest value seen so far in each column; only axis 0 uses it.
    std::vector<f32> best(COLS);
    std::vector<uint64_t> out(axis == 0 ? COLS : ROWS);
    for (auto _ : state) {
        if (axis == 0) {
            // Row 0 seeds each column's best value and sets its index to 0.
            for (std::size_t c = 0; c < COLS; ++c) {
                best[c] = x[c];
                out[c] = 0;
            }
            // The strict > keeps the earliest row on ties. Rows are visited in memory order, so
            // the inner loop reads contiguously.
            for (std::size_t r = 1; r < ROWS; ++r)
                for (std::size_t c = 0; c < COLS; ++c)
                    if (x[r * COLS + c] > best[c]) {
                        best[c] = x[r * COLS + c];
                        out[c] = r;
                    }
        } else {
            for (std::size_t r = 0; r < ROWS; ++r) {
                const f32* p = x + r * COLS;
                f32 b = p[0];
                uint64_t at = 0;
                // Each row follows the same rule, but the stored index is a column, and the
                // earliest column wins on ties.
                for (std::size_t c = 1; c < COLS; ++c)
                    if (p[c] > b) {
                        b = p[c];
                        at = c;
                    }
                out[r] = at;
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ROWS * COLS * sizeof(f32)));
}

}  // namespace

BENCHMARK(BM_VarF64_PlainLoop)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VarF64_Node)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// ArgMax runs only axes 0 and 1; there is no every-element case.
BENCHMARK(BM_ArgMaxF32_PlainLoop)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArgMaxF32_Node)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
