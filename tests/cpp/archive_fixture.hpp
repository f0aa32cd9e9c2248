// Small archives for the archive tests, the fuzz corpus and the benchmarks: an array of known
// bytes cut into blocks by hand (an oracle independent of the compaction driver), compressed
// with the codec, and written through BlockArchiveWriter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "archive/block.hpp"
#include "archive/common.hpp"
#include "archive/stream.hpp"
#include "codec/codec.hpp"
#include "dtype.hpp"
#include "storage/block.hpp"

namespace vek::archive::testing {

struct Sample {
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block;
    Dtype dtype = Dtype::scalar(ScalarKind::F32);
    Filters filters{Filter::ByteShuffle};
    std::vector<std::byte> values;  // C order
};

inline uint64_t product(const std::vector<uint64_t>& v) {
    return std::accumulate(v.begin(), v.end(), uint64_t{1}, std::multiplies<>());
}

// Element bytes that differ from element to element and from byte to byte.
inline Sample make_sample(std::vector<uint64_t> shape, std::vector<uint32_t> block,
                          Dtype dtype = Dtype::scalar(ScalarKind::F32)) {
    Sample s{std::move(shape), std::move(block), std::move(dtype), Filters{Filter::ByteShuffle}, {}};
    const uint64_t n = product(s.shape) * s.dtype.itemsize();
    s.values.resize(n);
    for (uint64_t i = 0; i < n; ++i) s.values[i] = static_cast<std::byte>((i * 37 + i / 251 + 11) & 0xff);
    return s;
}

inline uint64_t grid_blocks(const Sample& s, std::vector<uint64_t>* grid = nullptr) {
    uint64_t nb = 1;
    for (std::size_t d = 0; d < s.shape.size(); ++d) {
        const uint64_t g = s.shape[d] / s.block[d] + (s.shape[d] % s.block[d] != 0);
        if (grid) grid->push_back(g);
        nb *= g;
    }
    return nb;
}

inline uint32_t block_elems(const Sample& s) {
    uint32_t b = 1;
    for (uint32_t x : s.block) b *= x;
    return b;
}

// The raw bytes of every block in block-index order, edge blocks zero-padded.
inline std::vector<std::vector<std::byte>> raw_blocks(const Sample& s) {
    std::vector<uint64_t> grid;
    const uint64_t nb = grid_blocks(s, &grid);
    const std::size_t n = s.shape.size();
    const uint32_t be = block_elems(s);
    const std::size_t z = s.dtype.itemsize();
    std::vector<std::vector<std::byte>> out;
    for (uint64_t bi = 0; bi < nb; ++bi) {
        std::vector<uint64_t> c(n);
        uint64_t r = bi;
        for (std::size_t d = n; d-- > 0;) {
            c[d] = r % grid[d];
            r /= grid[d];
        }
        std::vector<std::byte> blk(be * z, std::byte{0});
        for (uint32_t e = 0; e < be; ++e) {
            uint64_t rem = e, flat = 0;
            bool inside = true;
            std::vector<uint64_t> local(n);
            for (std::size_t d = n; d-- > 0;) {
                local[d] = rem % s.block[d];
                rem /= s.block[d];
            }
            for (std::size_t d = 0; d < n; ++d) {
                const uint64_t g = c[d] * s.block[d] + local[d];
                if (g >= s.shape[d]) inside = false;
                flat = flat * s.shape[d] + g;
            }
            if (inside) std::copy_n(s.values.begin() + flat * z, z, blk.begin() + e * z);
        }
        out.push_back(std::move(blk));
    }
    return out;
}

inline std::vector<std::vector<std::byte>> encoded_blocks(const Sample& s) {
    EncoderParams params;
    (void)params.set_filters(s.filters.span());
    auto enc = Encoder::create(params, s.dtype);
    std::vector<std::vector<std::byte>> out;
    for (const auto& raw : raw_blocks(s)) {
        std::vector<std::byte> dst(Encoder::encode_bound(raw.size()));
        const std::size_t m = *enc->encode(raw, dst);
        dst.resize(m);
        out.push_back(std::move(dst));
    }
    return out;
}

inline schema::ArrayHeader array_header(const Sample& s) {
    schema::ArrayHeader h;
    h.shape = s.shape;
    for (uint32_t b : s.block) h.block_shape.push_back(b);
    return h;
}

// Writes one archive at the sink's position; blocks go out in `order` (block-index order when
// empty) and are given by `blocks` (the codec's blocks when empty).
inline Status write_sample(BufWriter& sink, const Sample& s, std::vector<uint64_t> order = {},
                           std::vector<std::vector<std::byte>> blocks = {}) {
    if (blocks.empty()) blocks = encoded_blocks(s);
    if (order.empty())
        for (uint64_t i = 0; i < blocks.size(); ++i) order.push_back(i);
    auto w = VEK_TRY(ArchiveWriter::create(sink, schema::ArchiveType::ArrayV1));
    VEK_TRY(w.write_message(array_header(s)));
    auto b = VEK_TRY(BlockArchiveWriter::start(w, grid_blocks(s), block_elems(s), DecoderCodecConfig{s.dtype, s.filters}));
    for (uint64_t i : order) VEK_TRY(b.write_compressed_block(i, blocks[i]));
    VEK_TRY(std::move(b).finalize());
    return sink.flush();
}

// The bytes of one archive written after `prefix`.
inline std::vector<uint8_t> sample_bytes(const Sample& s, std::vector<uint8_t> prefix = {}) {
    MemoryWriter mem(std::move(prefix));
    BufWriter buf(mem);
    if (!write_sample(buf, s)) panic("sample_bytes: write failed");
    return mem.take();
}

}  // namespace vek::archive::testing
