// Shuffle filter throughput against memcpy of the same bytes.
//
// Every case reports bytes per second and `x_memcpy`, its throughput divided by that of a
// memcpy of the same block measured in the same run (1.0 = as fast as a copy).
//
// Buffers sit at fixed page offsets: where the allocator happens to put source and destination
// relative to each other moves these kernels by up to 2x (4 KiB store/load aliasing), which
// would otherwise show up as noise between runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/filter/bit_shuffle.hpp"
#include "codec/filter/byte_shuffle.hpp"
#include "codec/filter/shuffle_isa.hpp"

using namespace vek;

namespace {

constexpr std::size_t kBlockSizes[] = {32 * 1024, 256 * 1024};

// len bytes at `offset` past a page boundary.
class PlacedBuffer {
public:
    PlacedBuffer(std::size_t len, std::size_t offset)
        : base_(static_cast<uint8_t*>(std::aligned_alloc(4096, (len + offset + 4095) / 4096 * 4096))),
          data_(base_ + offset, len) {
        std::memset(data_.data(), 0, len);
    }
    ~PlacedBuffer() { std::free(base_); }
    PlacedBuffer(const PlacedBuffer&) = delete;
    PlacedBuffer& operator=(const PlacedBuffer&) = delete;
    std::span<uint8_t> span() const { return data_; }

private:
    uint8_t* base_;
    std::span<uint8_t> data_;
};

constexpr std::size_t kSrcOffset = 0;
constexpr std::size_t kDstOffset = 2048;

// Slowly varying u32 values: realistic for both filters, and not all zero.
void fill_block(std::span<uint8_t> b) {
    std::mt19937 rng(42);
    uint32_t x = 1000;
    for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
        x += rng() % 7;
        std::memcpy(&b[i], &x, 4);
    }
}

// Bytes per second of memcpy for one block size, measured once for the whole run.
double memcpy_rate(std::size_t len) {
    static std::map<std::size_t, double> rates;
    auto it = rates.find(len);
    if (it != rates.end()) return it->second;
    PlacedBuffer src(len, kSrcOffset), dst(len, kDstOffset);
    fill_block(src.span());
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        std::size_t iters = 0;
        auto t0 = std::chrono::steady_clock::now();
        std::chrono::duration<double> dt{};
        do {
            for (int k = 0; k < 64; ++k) {
                std::memcpy(dst.span().data(), src.span().data(), len);
                benchmark::ClobberMemory();
            }
            iters += 64;
            dt = std::chrono::steady_clock::now() - t0;
        } while (dt.count() < 0.05);
        best = std::max(best, static_cast<double>(iters * len) / dt.count());
    }
    return rates[len] = best;
}

void report(benchmark::State& state, std::size_t len) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    state.counters["x_memcpy"] = benchmark::Counter(static_cast<double>(len) / memcpy_rate(len),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void bm_memcpy(benchmark::State& state, std::size_t len) {
    PlacedBuffer src(len, kSrcOffset), dst(len, kDstOffset);
    fill_block(src.span());
    for (auto _ : state) {
        std::memcpy(dst.span().data(), src.span().data(), len);
        benchmark::ClobberMemory();
    }
    report(state, len);
}

using FilterFn = void (*)(ShuffleIsa, std::span<const uint8_t>, std::span<uint8_t>, uint16_t);

void bm_filter(benchmark::State& state, FilterFn encode, FilterFn run, ShuffleIsa isa,
               uint16_t itemsize, std::size_t block) {
    std::size_t len = block / itemsize * itemsize;
    PlacedBuffer src(len, kSrcOffset), dst(len, kDstOffset);
    fill_block(src.span());
    // Decoding runs on encoded data, encoding on raw data.
    if (run != encode) {
        PlacedBuffer raw(len, kSrcOffset);
        fill_block(raw.span());
        encode(ShuffleIsa::Baseline, raw.span(), src.span(), itemsize);
    }
    for (auto _ : state) {
        run(isa, src.span(), dst.span(), itemsize);
        benchmark::ClobberMemory();
    }
    report(state, len);
}

void register_all() {
    for (std::size_t block : kBlockSizes)
        benchmark::RegisterBenchmark(("memcpy/" + std::to_string(block / 1024) + "KiB").c_str(), bm_memcpy,
                                     block);
    struct Filter {
        const char* name;
        FilterFn encode, decode;
        std::vector<uint16_t> itemsizes;
    };
    const Filter filters[] = {
        {"byte_shuffle", ByteShuffleFilter::encode, ByteShuffleFilter::decode, {2, 4, 8, 16, 3, 12}},
        {"bit_shuffle", BitShuffleFilter::encode, BitShuffleFilter::decode, {1, 2, 4, 8}},
    };
    for (const Filter& f : filters)
        for (bool decode : {false, true})
            for (ShuffleIsa isa : kShuffleIsas) {
                if (!shuffle_isa_supported(isa)) continue;
                for (uint16_t s : f.itemsizes)
                    for (std::size_t block : kBlockSizes) {
                        std::string name = std::string(f.name) + (decode ? "/decode/" : "/encode/") +
                                           shuffle_isa_name(isa) + "/s" + std::to_string(s) + "/" +
                                           std::to_string(block / 1024) + "KiB";
                        benchmark::RegisterBenchmark(name.c_str(), bm_filter, f.encode,
                                                     decode ? f.decode : f.encode, isa, s, block);
                    }
            }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
