// NdIter extension over block indexes: the iterated positions index a grid of equal blocks
// anchored at element 0, and for each block the extension says where an element region
// [begin, end) starts inside it and how much of it the region covers.  Only the first and the
// last block of a dim can be partial, so each dim keeps both edge pieces precomputed and a step
// picks one of them or the full block.
//
// Contract: the iterator's box is the block-index range covering the element range, per dim
// floor(b / bs) .. ceil(e / bs).  The element region of the current piece in dim d is
// index[d] * block_shape[d] + offset[d], size[d] elements long.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "util/iter/nd.hpp"

namespace vek {

struct BlockBounds {
    uint64_t first_block = 0;
    uint64_t first_offset = 0;
    uint64_t first_size = 0;
    uint64_t last_block = 0;
    uint64_t last_offset = 0;
    uint64_t last_size = 0;
    friend constexpr bool operator==(const BlockBounds&, const BlockBounds&) = default;
};

template <class D>
class NdIterExtBlockOffsetSize {
    using Lists = iter_detail::DimList<D>;

public:
    using Bounds = DimListOf<D, BlockBounds>;

    static NdIterExtBlockOffsetSize from_range(std::span<const uint64_t> begin, std::span<const uint64_t> end,
                                               std::span<const uint64_t> block_shape) {
        const std::size_t ndim = begin.size();
        if (ndim != end.size() || ndim != block_shape.size()) [[unlikely]]
            panic("assertion failed: ndim == end.as_ref().len() && ndim == block_shape.as_ref().len()");
        NdIterExtBlockOffsetSize x;
        x.block_shape_ = Lists::from_span(block_shape);
        x.bounds_ = Lists::filled(ndim, BlockBounds{});
        x.offset_ = Lists::filled(ndim, uint64_t{0});
        x.size_ = Lists::filled(ndim, uint64_t{0});
        for (std::size_t d = 0; d < ndim; ++d) {
            const uint64_t b = begin[d], e = end[d], bs = block_shape[d];
            if (b > e) [[unlikely]]
                panic_assert("begin[dim] <= end[dim]");
            if (bs == 0) [[unlikely]]
                panic("attempt to calculate the remainder with a divisor of zero");
            BlockBounds& k = x.bounds_[d];
            k.first_block = b / bs;
            k.first_offset = b % bs;
            k.first_size = std::min(e - b, bs - b % bs);
            k.last_block = e / bs;
            k.last_offset = k.first_block == k.last_block ? b % bs : 0;
            k.last_size = e % bs - k.last_offset;
            x.offset_[d] = k.first_offset;
            x.size_[d] = k.first_size;
        }
        return x;
    }

    bool check_ndim(std::size_t ndim) const {
        return block_shape_.size() == ndim && bounds_.size() == ndim && offset_.size() == ndim &&
               size_.size() == ndim;
    }

    void advance(std::size_t d, uint64_t index) {
        const BlockBounds& k = bounds_[d];
        if (index == k.last_block) {
            offset_[d] = k.last_offset;
            size_[d] = k.last_size;
        } else {
            offset_[d] = 0;
            size_[d] = block_shape_[d];
        }
    }

    void rewind(std::size_t d, uint64_t, uint64_t index) {
        const BlockBounds& k = bounds_[d];
        if (index == k.first_block) {
            offset_[d] = k.first_offset;
            size_[d] = k.first_size;
        } else {
            offset_[d] = 0;
            size_[d] = block_shape_[d];
        }
    }

    const D& block_shape() const { return block_shape_; }
    const Bounds& bounds() const { return bounds_; }
    const D& offset() const { return offset_; }
    const D& size() const { return size_; }

private:
    NdIterExtBlockOffsetSize() = default;

    D block_shape_{};
    Bounds bounds_{};
    D offset_{};
    D size_{};
};

}  // namespace vek
