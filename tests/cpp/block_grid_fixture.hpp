// Test fixture for block-grid reads: a dense reference array, its blocks (padding marked or
// zeroed), a block reader that records every decode, and a table built from the blocks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "storage/block.hpp"
#include "storage/params.hpp"
#include "util/buf_pool.hpp"
#include "test_support.hpp"

using vek::testing_support::loans;
using vek::testing_support::panic_text;

namespace vek::test {


// Views a byte vector as a read-only span without copying.
inline std::span<const std::byte> bytes_of(const std::vector<std::byte>& v) { return {v.data(), v.size()}; }

// A dense C-ordered array of `itemsize`-byte elements whose bytes all differ from their
// neighbours' and never equal the padding marker.
struct Dense {
    DimDyn shape;
    BlockShape block_shape;
    uint16_t itemsize;
    std::vector<std::byte> bytes;

    // Marker that fill_block writes, by default, into block elements lying outside the array.
    static constexpr std::byte PAD{0xAB};

    // The element count is the product of the extents, so an empty shape gives one element and any
    // zero extent gives none.
    Dense(std::vector<uint64_t> s, std::vector<uint32_t> b, uint16_t z, uint32_t seed = 1)
        : shape(dim_dyn(s)), itemsize(z) {
        for (uint32_t x : b) block_shape.push(x);
        uint64_t count = 1;
        for (uint64_t d : s) count *= d;
        bytes.resize(count * z);
        uint32_t h = seed * 2654435761u + 1;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // One linear congruential step per byte; the top eight bits of the state become the
            // byte.
            h = h * 1664525u + 1013904223u;
            uint8_t v = static_cast<uint8_t>(h >> 24);
            // The marker value is remapped, so array data never contains PAD and padding can
            // always be told apart.
            if (v == 0xAB) v = 0x5A;
            bytes[i] = std::byte{v};
        }
    }

    std::size_t ndim() const { return shape.size(); }
    // Number of blocks along dimension d, as grid_len gives it for that extent and block length.
    uint64_t grid(std::size_t d) const { return grid_len(shape[d], block_shape[d]); }
    uint64_t nblocks() const {
        uint64_t n = 1;
        for (std::size_t d = 0; d < ndim(); ++d) n *= grid(d);
        return n;
    }
    uint32_t block_size() const { return *block_size_of(block_shape.span()); }
    std::size_t block_bytes() const { return std::size_t{block_size()} * itemsize; }

    // Block `index` in C order of the full block shape; elements outside the array are `pad`.
    void fill_block(uint64_t index, std::span<std::byte> out, std::byte pad = PAD) const {
        const std::size_t n = ndim();
        std::vector<uint64_t> c(n);
        // Splits the block index into grid coordinates, last dimension fastest: with grids 3 and
        // 4, index 7 gives (1, 3).
        for (std::size_t d = n; d-- > 0;) {
            c[d] = index % grid(d);
            index /= grid(d);
        }
        // ASSERT_EQ returns from this void function on a mismatch, before any byte is written.
        ASSERT_EQ(out.size(), block_bytes());
        std::vector<uint64_t> p(n, 0);
        for (uint32_t k = 0; k < block_size(); ++k) {
            bool inside = true;
            uint64_t flat = 0;
            for (std::size_t d = 0; d < n; ++d) {
                // g is the element's global coordinate; a g at or past the extent makes the
                // element padding.
                const uint64_t g = c[d] * block_shape[d] + p[d];
                inside &= g < shape[d];
                // flat can be meaningless for a padding element, but it is read only when inside
                // holds.
                flat = flat * shape[d] + g;
            }
            std::byte* dst = out.data() + std::size_t{k} * itemsize;
            if (inside)
                std::memcpy(dst, bytes.data() + flat * itemsize, itemsize);
            else
                std::memset(dst, static_cast<int>(pad), itemsize);
            // Steps p like an odometer over the block shape, last dimension fastest, so it matches
            // the C order of k.
            for (std::size_t d = n; d-- > 0;) {
                if (++p[d] < block_shape[d]) break;
                p[d] = 0;
            }
        }
    }

    // The region's elements written into `window` at `strides`, as a reference read would.
    void reference_read(std::span<const Range> ranges, std::span<std::byte> window,
                        std::span<const int64_t> strides) const {
        const std::size_t n = ndim();
        // Any empty range means the region has no elements and nothing is written.
        for (const Range& r : ranges)
            if (r.start == r.end) return;
        std::vector<uint64_t> i(n);
        for (std::size_t d = 0; d < n; ++d) i[d] = ranges[d].start;
        while (true) {
            uint64_t flat = 0;
            int64_t pos = 0;
            for (std::size_t d = 0; d < n; ++d) {
                flat = flat * shape[d] + i[d];
                // pos is the element's byte offset in the window: each stride times the distance
                // from that dimension's range start.
                pos += strides[d] * static_cast<int64_t>(i[d] - ranges[d].start);
            }
            std::memcpy(window.data() + pos, bytes.data() + flat * itemsize, itemsize);
            // Advances the index like an odometer; wrapping dimension 0 means every element has
            // been written.
            std::size_t d = n;
            while (d > 0) {
                --d;
                if (++i[d] < ranges[d].end) break;
                i[d] = ranges[d].start;
                if (d == 0) return;
            }
            // With no dimensions the single element has been copied and the loop must end here,
            // since the odometer above never runs.
            if (n == 0) return;
        }
    }

    // Row-major indices of the blocks that a region overlaps (none for an empty region).
    std::vector<uint64_t> overlapping_blocks(std::span<const Range> ranges) const {
        const std::size_t n = ndim();
        std::vector<uint64_t> first(n), last(n);
        for (std::size_t d = 0; d < n; ++d) {
            // An empty range in any dimension overlaps no block.
            if (ranges[d].start == ranges[d].end) return {};
            first[d] = ranges[d].start / block_shape[d];
            // last is an exclusive bound on the block coordinate in dimension d.
            last[d] = grid_len(ranges[d].end, block_shape[d]);
        }
        std::vector<uint64_t> out;
        std::vector<uint64_t> c = first;
        while (true) {
            uint64_t idx = 0;
            // Row-major block index from grid coordinates, the inverse of fill_block's decoding.
            for (std::size_t d = 0; d < n; ++d) idx = idx * grid(d) + c[d];
            out.push_back(idx);
            std::size_t d = n;
            bool done = true;
            while (d > 0) {
                --d;
                if (++c[d] < last[d]) {
                    done = false;
                    break;
                }
                c[d] = first[d];
            }
            // With no dimensions, block 0 alone is returned after one pass.
            if (done) return out;
        }
    }

    // Encodes every block (padding zeroed) in `order` into an in-memory table.
    BlockTableOwned table(const EncoderParams& params, const Dtype& dtype, std::vector<uint64_t> order = {}) const {
        // The default order writes blocks 0, 1, ... nblocks()-1.
        if (order.empty()) {
            order.resize(nblocks());
            std::iota(order.begin(), order.end(), uint64_t{0});
        }
        // The dtype must have the dense array's element size, or the block bytes would not match
        // its layout.
        EXPECT_EQ(dtype.itemsize(), itemsize);
        Encoder enc = *Encoder::create(params, dtype);
        OwnedBlockTableBuilder b = OwnedBlockTableBuilder::start(nblocks(), block_size(), enc.decoder_config());
        std::vector<std::byte> raw(block_bytes());
        // One output buffer, sized by encode_bound for a raw block, is reused for every block.
        std::vector<std::byte> packed(Encoder::encode_bound(raw.size()));
        for (uint64_t i : order) {
            // Padding is zeroed here, unlike the PAD marker the recording reader writes.
            fill_block(i, raw, std::byte{0});
            const std::size_t len = *enc.encode(bytes_of(raw), packed);
            // Each block is written under its own index, so `order` changes only the order of the
            // writes.
            EXPECT_TRUE(b.write_compressed_block(i, std::span<const std::byte>(packed.data(), len)).has_value());
        }
        return *std::move(b).finalize();
    }
};

// One decode as a block reader saw it.
struct Decode {
    uint64_t index;
    BlockTarget target;
    // Decodes compare by index and target, so a test can match the whole recorded list at once.
    friend bool operator==(const Decode&, const Decode&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Decode& d) {
        return os << "(" << d.index << (d.target == BlockTarget::Destination ? ", dst)" : ", scratch)");
    }
};
inline Decode direct(uint64_t i) { return {i, BlockTarget::Destination}; }
inline Decode scratch(uint64_t i) { return {i, BlockTarget::Scratch}; }

// A block reader over a Dense array that records each decode, where its bytes went, and can be
// told to fail on one block.
struct RecordingReader {
    // Not owned; the Dense must outlive the reader.
    const Dense* dense;
    std::vector<Decode> decodes;
    // Addresses of the buffers decoded into, so a test can tell where each decode landed.
    std::vector<const std::byte*> targets;
    std::optional<uint64_t> fail_on;

    // The call is recorded before any failure, so a failed decode also appears in decodes.
    Status operator()(uint64_t index, std::span<std::byte> block, BlockTarget target) {
        decodes.push_back({index, target});
        targets.push_back(block.data());
        // An empty fail_on compares unequal to every index, so then no decode fails.
        if (fail_on == index)
            return std::unexpected(Error(ErrorKind::CodecError, "Failed to decompress data with Zstd: test"));
        EXPECT_EQ(block.size(), dense->block_bytes());
        // Padding is filled with PAD, so padding that reaches a read result shows up as 0xAB
        // bytes.
        dense->fill_block(index, block);
        return {};
    }
};

inline Alignment natural_alignment(uint16_t itemsize) {
    // itemsize & -itemsize is the lowest set bit of itemsize, capped at 8: itemsize 12 gives 4, 2
    // gives 2, 16 gives 8.
    return Alignment::of(static_cast<uint16_t>(std::min<uint16_t>(itemsize & -itemsize, 8)));
}

// Byte strides of a C-ordered array: extents {2, 3} with itemsize 4 give strides {12, 4}.
inline ByteStrides c_strides(std::span<const uint64_t> extents, uint64_t itemsize) {
    ByteStrides s;
    for (std::size_t d = 0; d < extents.size(); ++d) s.push(0);
    uint64_t acc = itemsize;
    for (std::size_t d = extents.size(); d-- > 0;) {
        s[d] = static_cast<int64_t>(acc);
        acc *= extents[d];
    }
    return s;
}


}  // namespace vek::test
