// The element-wise engine against a plain C++ loop over the same buffers.
//
//   AddF32/*            c = a + b over contiguous f32: 16 Mi elements (memory-bound), and 32 Ki
//                       (cache-resident, so the engine's per-call overhead shows)
//   BroadcastAddF32/*   c = row + m, a row vector of 4096 broadcast over a 4096 x 4096 matrix
//
// Compare each Engine figure with the PlainLoop figure of the same family (same run).
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <vector>

#include "codec/read_context.hpp"
#include "storage/elementwise_pipeline.hpp"

using namespace vek;

namespace {

constexpr std::size_t ROWS = 4096;
constexpr std::size_t COLS = 4096;

struct AddF32Kernel {
    f32 operator()(f32 x, f32 y) const { return x + y; }
};

// The engine drives this stage: input_operands hands it both operands, and inner_loop is called
// with the stage to produce count outputs. kernel is held by reference, so the AddF32Kernel must
// outlive the stage; each benchmark declares it before its timed loop.
struct AddStage {
    using Output = f32;
    OperandTyped<f32> a;
    OperandTyped<f32> b;
    const AddF32Kernel& kernel;

    std::array<Operand*, 2> input_operands() { return {&a, &b}; }
    // Both template flags pass unchanged to elementwise::binary_loop, together with both operands,
    // the output pointer and its byte stride, the count and the kernel.
    template <bool IC, bool OC>
    static void inner_loop(const AddStage& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        elementwise::binary_loop<IC, OC, f32, f32, f32>(p.a, p.b, out, out_stride, count, p.kernel);
    }
};

// The operand views v's bytes through the given byte strides, so v must outlive the operand.
OperandTyped<f32> input(const std::vector<f32>& v, ByteStrides strides) {
    const auto bytes = std::as_bytes(std::span(v));
    return OperandTyped<f32>(Operand::new_input(StridedBuf::view(bytes, strides), static_dtype<f32>()));
}

// Values repeat every 1000 elements; with step 0.5 they run from 0.0 to 499.5.
std::vector<f32> filled(std::size_t n, f32 step) {
    std::vector<f32> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<f32>(i % 1000) * step;
    return v;
}

void BM_AddF32_Engine(benchmark::State& state) {
    const std::size_t N_ELEMS = static_cast<std::size_t>(state.range(0));
    const auto a = filled(N_ELEMS, 0.5f), b = filled(N_ELEMS, 0.25f);
    std::vector<f32> c(N_ELEMS);
    const Range r[1] = {{0, N_ELEMS}};
    // A byte stride of 4, one f32, makes the inputs and the output dense in one dimension.
    const ByteStrides s{4};
    const AddF32Kernel k;
    ReadContext ctx;
    for (auto _ : state) {
        // The stage is built inside the timed loop, so the cost of setting up operands is counted
        // in every call.
        AddStage p{input(a, s), input(b, s), k};
        // c is handed over as the destination, so the result lands in the caller's buffer, as in
        // the PlainLoop case.
        StridedBuf dst = StridedBuf::slice(std::as_writable_bytes(std::span(c)), s);
        StridedBuf res = to_buf(p, r, ctx, &dst);
        benchmark::DoNotOptimize(res.data().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(3 * N_ELEMS * sizeof(f32)));
}

// This matches BM_AddF32_Engine except that no destination is supplied: to_buf gets nullptr and
// provides the output itself, so this figure includes obtaining that buffer.
void BM_AddF32_EngineFreshDestination(benchmark::State& state) {
    const std::size_t N_ELEMS = static_cast<std::size_t>(state.range(0));
    const auto a = filled(N_ELEMS, 0.5f), b = filled(N_ELEMS, 0.25f);
    const Range r[1] = {{0, N_ELEMS}};
    const ByteStrides s{4};
    const AddF32Kernel k;
    ReadContext ctx;
    for (auto _ : state) {
        AddStage p{input(a, s), input(b, s), k};
        StridedBuf res = to_buf(p, r, ctx, nullptr);  // the pool serves the same buffer each time
        benchmark::DoNotOptimize(res.data().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(3 * N_ELEMS * sizeof(f32)));
}

void BM_AddF32_PlainLoop(benchmark::State& state) {
    const std::size_t N_ELEMS = static_cast<std::size_t>(state.range(0));
    const auto a = filled(N_ELEMS, 0.5f), b = filled(N_ELEMS, 0.25f);
    std::vector<f32> c(N_ELEMS);
    for (auto _ : state) {
        const f32* __restrict pa = a.data();
        const f32* __restrict pb = b.data();
        f32* __restrict pc = c.data();
        for (std::size_t i = 0; i < N_ELEMS; ++i) pc[i] = pa[i] + pb[i];
        benchmark::DoNotOptimize(pc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(3 * N_ELEMS * sizeof(f32)));
}

void BM_BroadcastAddF32_Engine(benchmark::State& state) {
    const auto row = filled(COLS, 0.5f), m = filled(ROWS * COLS, 0.25f);
    std::vector<f32> c(ROWS * COLS);
    const Range r[2] = {{0, ROWS}, {0, COLS}};
    // These are row-major byte strides for the 4096 x 4096 matrix: 16384 bytes between rows and 4
    // between columns.
    const ByteStrides dense{int64_t(COLS * 4), 4};
    const AddF32Kernel k;
    ReadContext ctx;
    for (auto _ : state) {
        // A row stride of 0 makes every row index read the same 4096 floats of row, which
        // broadcasts it over m.
        AddStage p{input(row, ByteStrides{0, 4}), input(m, dense), k};
        StridedBuf dst = StridedBuf::slice(std::as_writable_bytes(std::span(c)), dense);
        StridedBuf res = to_buf(p, r, ctx, &dst);
        benchmark::DoNotOptimize(res.data().data());
        benchmark::ClobberMemory();
    }
    // Only m read and c written are counted: 2 * 4096 * 4096 * 4 = 134217728 bytes. row is 16 KiB
    // and is left out.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * ROWS * COLS * sizeof(f32)));
}

void BM_BroadcastAddF32_PlainLoop(benchmark::State& state) {
    const auto row = filled(COLS, 0.5f), m = filled(ROWS * COLS, 0.25f);
    std::vector<f32> c(ROWS * COLS);
    for (auto _ : state) {
        const f32* __restrict pr = row.data();
        const f32* __restrict pm = m.data();
        f32* __restrict pc = c.data();
        for (std::size_t i = 0; i < ROWS; ++i)
            for (std::size_t j = 0; j < COLS; ++j) pc[i * COLS + j] = pr[j] + pm[i * COLS + j];
        benchmark::DoNotOptimize(pc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * ROWS * COLS * sizeof(f32)));
}

}  // namespace

// The contiguous cases run at 16 Mi and 32 Ki elements. The broadcast cases take no argument,
// because ROWS and COLS fix their size.
BENCHMARK(BM_AddF32_PlainLoop)->Arg(16 << 20)->Arg(32 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddF32_Engine)->Arg(16 << 20)->Arg(32 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddF32_EngineFreshDestination)->Arg(16 << 20)->Arg(32 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BroadcastAddF32_PlainLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BroadcastAddF32_Engine)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
