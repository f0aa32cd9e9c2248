// Archive writing and reading against the compaction floor, and the cost of opening a mapped
// archive as the block count grows.
//
// Floor: compact_with of the same 256 MiB source into memory, which encodes exactly the blocks
// an archive write encodes; the write's extra is the file I/O.  Reading back decodes every block
// (one whole-array read_data), against the floor of decoding the in-memory compact array.
// Opening: minimal validation must not scan the table, so its time per open stays flat while
// strict grows with the block count (bytes/s reported as blocks/s).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/array.hpp"
#include "archive/block.hpp"
#include "archive/common.hpp"
#include "archive/stream.hpp"
#include "array.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"

using namespace vek;
using namespace vek::archive;

namespace {

// 256 << 20 is 268,435,456 bytes, and dividing by 4 bytes per f32 gives 67,108,864 elements.
constexpr uint64_t BIG_ELEMS = (uint64_t{256} << 20) / 4;  // 256 MiB of f32

// A smooth signal with low-order noise: compresses like measured data, not like zeros.
const std::shared_ptr<std::vector<float>>& big_values() {
    // A function-local static is built once, on first use. Every benchmark that calls big_values
    // or big_plain afterwards reads the same buffer and does not generate it again.
    static const auto v = [] {
        auto out = std::make_shared<std::vector<float>>(BIG_ELEMS);
        uint32_t rng = 12345;
        for (uint64_t i = 0; i < BIG_ELEMS; ++i) {
            // 32-bit unsigned arithmetic wraps on overflow. Only the top four bits of the state
            // are used below: rng >> 28 is an integer from 0 to 15.
            rng = rng * 1664525u + 1013904223u;
            (*out)[i] = static_cast<float>(i % 65536) * 0.25f + static_cast<float>(rng >> 28);
        }
        return out;
    }();
    return v;
}

Array<ArrayStorageAny> big_plain() {
    const auto& v = big_values();
    // The shape is 16,384 rows of 4096 columns. The strides are in bytes: a row is 4096 * 4 =
    // 16,384 bytes and an element is 4 bytes, so the layout is row-major and contiguous.
    const uint64_t shape[] = {BIG_ELEMS / 4096, 4096};
    const uint64_t strides[] = {4096 * 4, 4};
    auto p = Plain::make(v, reinterpret_cast<const std::byte*>(v->data()), shape, strides,
                         Dtype::scalar(ScalarKind::F32), ArrayParams{});
    if (!p) panic(p.error().message());
    return Array<ArrayStorageAny>(ArrayStorageAny::make(std::move(*p)));
}

// The process id in the name keeps two concurrent benchmark runs from writing to each other's
// files.
std::string temp_path(const char* tag) { return std::string("/tmp/vek_bench_archive_") + tag + "_" + std::to_string(::getpid()); }

void check(const Status& s) {
    if (!s) panic(s.error().message());
}

// Writes the big array to `path` (replacing it); returns its length.
uint64_t write_big(const std::string& path, ReadContext& ctx) {
    // Any file left from an earlier call or run is removed before FileWriter::create_new is given
    // the same path.
    std::remove(path.c_str());
    auto w = FileWriter::create_new(path);
    if (!w) panic(w.error().message());
    BufWriter buf(*w);
    check(write_to_with(big_plain(), buf, ArrayParams{}, ctx));
    // Seeking to the end returns the end offset, which is the file's length. The read benchmarks
    // pass this value as the section length.
    return *w->seek(0, Whence::End);
}

void read_everything(const ArrayStorage& st, ReadContext& ctx) {
    Ranges all;
    // One full Range per dimension: for the big array this is [0, 16384) by [0, 4096), so every
    // block is decoded.
    for (uint64_t x : st.shape()) all.push(Range{0, x});
    // No caller buffer is passed.
    auto r = st.read_data(all.span(), ctx, nullptr);
    if (!r) panic(r.error().message());
    // Keeps the result's data pointer observable so the read cannot be discarded as unused.
    benchmark::DoNotOptimize(r->data().data());
}

void BM_CompactFloor(benchmark::State& state) {
    const auto src = big_plain();
    ReadContext ctx;
    for (auto _ : state) {
        auto c = compact_with(src, ArrayParams{}, ctx);
        if (!c) panic(c.error().message());
        benchmark::DoNotOptimize(c->storage().table().data().data());
    }
    // Throughput counts the raw f32 bytes, 256 MiB per iteration, in every benchmark here. The
    // floor figures and the file figures can therefore be compared directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BIG_ELEMS * 4));
}

void BM_WriteFile(benchmark::State& state) {
    const std::string path = temp_path("write");
    ReadContext ctx;
    // Each iteration removes the file, creates it, encodes every block and writes them.
    for (auto _ : state) benchmark::DoNotOptimize(write_big(path, ctx));
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BIG_ELEMS * 4));
}

void BM_DecodeFloor(benchmark::State& state) {
    ReadContext ctx;
    // Compaction happens once, before the timed loop, so only decoding is measured.
    auto c = compact_with(big_plain(), ArrayParams{}, ctx);
    if (!c) panic(c.error().message());
    for (auto _ : state) read_everything(c->storage(), ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BIG_ELEMS * 4));
}

void BM_ReadFileIntoMemory(benchmark::State& state) {
    const std::string path = temp_path("read");
    ReadContext ctx;
    const uint64_t len = write_big(path, ctx);
    for (auto _ : state) {
        // The last argument, true, is the same flag BM_OpenMapped passes as `strict`.
        auto a = read_from_file_section(path, 0, len, ArrayParams{}, true);
        if (!a) panic(a.error().message());
        read_everything(a->storage(), ctx);
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BIG_ELEMS * 4));
}

void BM_ReadFileMapped(benchmark::State& state) {
    const std::string path = temp_path("mmap");
    ReadContext ctx;
    const uint64_t len = write_big(path, ctx);
    for (auto _ : state) {
        auto a = read_from_file_mmap(path, 0, len, ArrayParams{}, true);
        if (!a) panic(a.error().message());
        read_everything(a->storage(), ctx);
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BIG_ELEMS * 4));
}

// An archive of `nblocks` one-element u8 blocks, each the same tiny frame.
std::string many_blocks_archive(uint64_t nblocks) {
    // The block count goes into the tag, so each argument set writes its own file.
    const std::string path = temp_path(("blocks" + std::to_string(nblocks)).c_str());
    std::remove(path.c_str());
    auto file = FileWriter::create_new(path);
    if (!file) panic(file.error().message());
    BufWriter buf(*file);
    auto w = ArchiveWriter::create(buf, schema::ArchiveType::ArrayV1);
    if (!w) panic(w.error().message());
    check(w->write_message(schema::ArrayHeader{{nblocks}, {1}}));
    const Dtype& u8 = Dtype::scalar(ScalarKind::U8);
    auto enc = Encoder::create(EncoderParams{}, u8);
    // The buffer starts at the encoder's bound for one element and is then shrunk to the length
    // encode returns.
    std::vector<std::byte> frame(Encoder::encode_bound(1));
    const std::byte one{7};
    frame.resize(*enc->encode(std::span(&one, 1), frame));
    auto b = BlockArchiveWriter::start(*w, nblocks, 1, DecoderCodecConfig{u8, Filters{Filter::ByteShuffle}});
    if (!b) panic(b.error().message());
    // The same encoded frame is written at every block index from 0 to nblocks - 1.
    for (uint64_t i = 0; i < nblocks; ++i) check(b->write_compressed_block(i, frame));
    // finalize is called on an rvalue, so `b` must not be used afterwards. The flush comes after
    // it so the data held in `buf` reaches the file before the path is returned and opened.
    check(std::move(*b).finalize());
    check(buf.flush());
    return path;
}

void BM_OpenMapped(benchmark::State& state) {
    const uint64_t nblocks = static_cast<uint64_t>(state.range(0));
    const bool strict = state.range(1) != 0;
    const std::string path = many_blocks_archive(nblocks);
    const uint64_t len = *FileReader::open(path)->size();
    for (auto _ : state) {
        auto a = read_from_file_mmap(path, 0, len, ArrayParams{}, strict);
        if (!a) panic(a.error().message());
        // Only the open is timed; no block is decoded. Reading the table's block count keeps the
        // open from being optimised away.
        benchmark::DoNotOptimize(a->storage().table().nblocks());
    }
    std::remove(path.c_str());
    state.counters["blocks"] = static_cast<double>(nblocks);
    // kIsIterationInvariantRate multiplies nblocks by the iteration count and divides by elapsed
    // time, giving blocks per second; kInvert turns that into seconds per block. Example: 2^20
    // blocks opened in 1 ms per iteration is about 1e9 blocks/s, or about 1 ns per block.
    state.counters["time_per_block"] =
        benchmark::Counter(static_cast<double>(nblocks), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

}  // namespace

// Each iteration takes at least one full pass over 256 MiB, so a 2-second minimum is needed for
// the timing to be meaningful.
BENCHMARK(BM_CompactFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadFileIntoMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadFileMapped)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// ArgsProduct gives 4 block counts times 2 validation modes: 8 runs.
BENCHMARK(BM_OpenMapped)
    ->ArgsProduct({{1 << 10, 1 << 14, 1 << 17, 1 << 20}, {0, 1}})
    ->ArgNames({"nblocks", "strict"})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
