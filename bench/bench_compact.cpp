// Region reads of a compact storage against decoding the same blocks with nothing else around.
//
// A 1024 x 1024 f32 field (smooth, default codec) is read region by region through
// Compact::read_data into a pooled destination.  The baseline decodes exactly the blocks the
// region overlaps, in the same order, into one reused buffer with BlockTable::read_block: the
// cost of the codec alone.  Each iteration times both, alternating which goes first.
// Counters:
//   x_decode   read time over the baseline's (1.00 = the read adds nothing to decoding)
//   extra_us   what the read adds to the baseline, in microseconds per read
//   MBps       region bytes delivered per second by the read (MB = 10^6 bytes)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "codec/codec.hpp"
#include "storage/compact.hpp"

using namespace vek;

namespace {

constexpr uint64_t N = 1024;

Compact make_field(uint32_t b0, uint32_t b1) {
    std::vector<float> v(N * N);
    for (uint64_t i = 0; i < N; ++i)
        for (uint64_t j = 0; j < N; ++j)
            v[i * N + j] = static_cast<float>(std::sin(0.01 * double(j)) * std::cos(0.013 * double(i)));
    const Dtype& f32 = Dtype::scalar(ScalarKind::F32);
    Encoder enc = *Encoder::create(EncoderParams{}, f32);
    const uint64_t g0 = (N + b0 - 1) / b0, g1 = (N + b1 - 1) / b1;
    auto builder = OwnedBlockTableBuilder::start(g0 * g1, b0 * b1, enc.decoder_config());
    std::vector<float> block(std::size_t{b0} * b1);
    std::vector<std::byte> packed(Encoder::encode_bound(block.size() * 4));
    for (uint64_t c0 = 0; c0 < g0; ++c0)
        for (uint64_t c1 = 0; c1 < g1; ++c1) {
            for (uint64_t p = 0; p < b0; ++p)
                for (uint64_t q = 0; q < b1; ++q) {
                    const uint64_t i = c0 * b0 + p, j = c1 * b1 + q;
                    block[p * b1 + q] = (i < N && j < N) ? v[i * N + j] : 0.0f;
                }
            const auto raw = std::as_bytes(std::span(block));
            const std::size_t len = *enc.encode(raw, packed);
            (void)builder.write_compressed_block(c0 * g1 + c1, std::span(packed).first(len));
        }
    ArrayParams params;
    const uint32_t bs[] = {b0, b1};
    (void)params.set_block_shape(bs);
    return std::move(*Compact::create(*std::move(builder).finalize(), DimDyn{N, N}, params));
}

void run(benchmark::State& state, uint32_t b0, uint32_t b1, Range r0, Range r1) {
    const Compact c = make_field(b0, b1);
    ReadContext ctx;
    const std::vector<Range> ranges{r0, r1};
    std::vector<uint64_t> blocks;
    const uint64_t g1 = (N + b1 - 1) / b1;
    for (uint64_t c0 = r0.start / b0; c0 < (r0.end + b0 - 1) / b0; ++c0)
        for (uint64_t c1 = r1.start / b1; c1 < (r1.end + b1 - 1) / b1; ++c1) blocks.push_back(c0 * g1 + c1);
    std::vector<std::byte> scratch(std::size_t{b0} * b1 * 4);
    double t_read = 0, t_base = 0;
    bool read_first = true;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const auto t0 = clock::now();
            if (read_first == (k == 0)) {
                auto buf = c.read_data(ranges, ctx, nullptr);
                benchmark::DoNotOptimize(buf->data().data());
                t_read += std::chrono::duration<double>(clock::now() - t0).count();
            } else {
                for (uint64_t i : blocks) (void)c.table().read_block(i, scratch, ctx);
                benchmark::DoNotOptimize(scratch.data());
                t_base += std::chrono::duration<double>(clock::now() - t0).count();
            }
        }
        read_first = !read_first;
    }
    const double bytes = double(r0.len()) * double(r1.len()) * 4 * double(state.iterations());
    state.counters["x_decode"] = t_read / t_base;
    state.counters["extra_us"] = (t_read - t_base) / double(state.iterations()) * 1e6;
    state.counters["MBps"] = bytes / t_read / 1e6;
}

// Every block is a band of whole rows: each one decodes straight into the destination.
void BM_WholeRowBands(benchmark::State& s) { run(s, 16, 1024, {0, N}, {0, N}); }
// Square blocks: every block goes through the scratch and is copied out.
void BM_SquareBlocksWhole(benchmark::State& s) { run(s, 64, 64, {0, N}, {0, N}); }
// An unaligned window over 3 x 3 blocks.
void BM_SquareBlocksWindow(benchmark::State& s) { run(s, 64, 64, {100, 250}, {30, 190}); }
// A small region inside one block.
void BM_InsideOneBlock(benchmark::State& s) { run(s, 64, 64, {70, 80}, {70, 80}); }
// One element, as a[i, j] reads it (64 x 128 f32 blocks of 32 KiB).
void BM_OneElement(benchmark::State& s) { run(s, 64, 128, {70, 71}, {300, 301}); }

}  // namespace

BENCHMARK(BM_WholeRowBands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SquareBlocksWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SquareBlocksWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsideOneBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneElement)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
