// Array parameters and specs.
//
// ArrayParams is the user's optional layout and codec choice; tune() fills what is unset for
// one shape and dtype (scaled to the CPU caches) and into_spec() turns the result into the
// spec a leaf storage keeps.  A spec is a shared immutable part (read size, block size,
// codec), per-node layout hints (ArraySpecDynamic) and a flag byte.  Lazy nodes derive their
// hints from their inputs' with the merge rules at the bottom of this file.
//
// Invariants of a tuned spec: n block lengths, each in 1..=max(shape[d], 1); a fixed-dims
// bitmap of count n; block_size >= 1; 1 <= read_size.min <= read_size.max.  In the hints,
// scale_order is read_layout_order stably sorted by ascending weight, and every order entry
// indexes `weights`.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "codec/params.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "util/arrayvec.hpp"
#include "util/bitmap.hpp"
#include "util/cpu_cache.hpp"
#include "util/read_shape.hpp"

namespace vek {

// Byte range of one preferred read region.
struct ReadSize {
    uint64_t min = 1;
    uint64_t max = 1;
    friend bool operator==(const ReadSize&, const ReadSize&) = default;
};

// w / 65535 is the share of a node's cost that does not grow with the dim's extent; 0 means
// no preference.
using ScaleWeight = uint16_t;
using ScaleWeights = ArrayVec<ScaleWeight, NDIM_MAX>;
using BlockShape = ArrayVec<uint32_t, NDIM_MAX>;
using DimOrder = ArrayVec<uint8_t, NDIM_MAX>;

struct ArraySpecShared {
    ReadSize read_size;
    uint64_t block_size = 1;
    EncoderParams codec;
};

// `dims` stably sorted by ascending weights[dim].
DimOrder scale_order_from_weights(std::span<const ScaleWeight> weights, std::span<const uint8_t> dims);

// Per-node layout hints: a plain value that each node copies and rewrites.
struct ArraySpecDynamic {
    BlockShape block_shape;
    float cost = 1.0f;
    DimBitmap block_shape_fixed_dims;
    ScaleWeights weights;
    DimOrder scale_order;        // derived from weights and read_layout_order
    DimOrder read_layout_order;  // preferred memory order, outermost first

    ArraySpecDynamic() = default;
    ArraySpecDynamic(const BlockShape& block_shape, DimBitmap block_shape_fixed_dims, const ScaleWeights& weights,
                     const DimOrder& read_layout_order, float cost);

    // One more element-wise stage of `cost` per element: the fixed share of every weight
    // shrinks by old cost / new cost.
    void add_elementwise_cost(float cost);
    void set_read_layout_order(const DimOrder& order);

    friend bool operator==(const ArraySpecDynamic&, const ArraySpecDynamic&) = default;
};

struct ArraySpecOwned;

// A storage's spec, borrowed for the duration of a call.
class ArraySpec {
public:
    static constexpr uint8_t COMPACT = 0x01;     // stored as compressed blocks
    static constexpr uint8_t CHEAP_READ = 0x02;  // any region reads without decoding

    ArraySpec(const std::shared_ptr<const ArraySpecShared>& shared, const ArraySpecDynamic& dynamic, uint8_t flags)
        : shared_(&shared), dynamic_(&dynamic), flags_(flags) {}

    const std::shared_ptr<const ArraySpecShared>& shared() const { return *shared_; }
    const ArraySpecDynamic& dynamic() const { return *dynamic_; }
    uint8_t flags() const { return flags_; }

    const BlockShape& block_shape() const { return dynamic_->block_shape; }
    uint64_t block_size() const { return (*shared_)->block_size; }
    ReadSize read_size() const { return (*shared_)->read_size; }
    const EncoderParams& codec() const { return (*shared_)->codec; }

    ArraySpecOwned to_owned() const;

    // The shape of the regions in which a request of extents `region` is read: the block-shape
    // hint scaled toward the read-size range.  D is Dim<1..4> or DimDyn.
    template <class D>
    D read_shape_heuristic(const D& region, const D& shape, uint16_t itemsize) const;

private:
    const std::shared_ptr<const ArraySpecShared>* shared_;
    const ArraySpecDynamic* dynamic_;
    uint8_t flags_;
};

struct ArraySpecOwned {
    std::shared_ptr<const ArraySpecShared> shared;
    ArraySpecDynamic dynamic;
    uint8_t flags = 0;

    ArraySpec spec() const { return ArraySpec(shared, dynamic, flags); }
};

inline ArraySpecOwned ArraySpec::to_owned() const { return ArraySpecOwned{*shared_, *dynamic_, flags_}; }

template <class D>
D ArraySpec::read_shape_heuristic(const D& region, const D& shape, uint16_t itemsize) const {
    const std::size_t n = region.size();
    if (n > NDIM_MAX) [[unlikely]]
        assert_dim_fail(n);
    VEK_ASSERT(shape.size() == n);
    VEK_ASSERT(itemsize != 0);
    const BlockShape& hint = dynamic_->block_shape;
    VEK_ASSERT(hint.size() >= n);
    D cur = region;
    for (std::size_t d = 0; d < n; ++d) cur[d] = hint[d];
    const ReadSize rs = read_size();
    const uint64_t min = std::max<uint64_t>(rs.min / itemsize, 1);
    const uint64_t max = std::max<uint64_t>(rs.max / itemsize, 1);
    util::scale_read_shape(std::span<uint64_t>(cur.data(), n), std::span<const uint64_t>(region.data(), n),
                           std::span<const uint64_t>(shape.data(), n), min, max, dynamic_->weights.span(),
                           dynamic_->scale_order.span());
    return cur;
}

template <class S>
concept HasSpec = requires(const S& s) {
    { s.spec() } -> std::convertible_to<ArraySpec>;
};

struct ArrayParams {
    std::optional<uint64_t> block_size;  // bytes; no setter, assign it
    std::optional<ReadSize> read_size;
    std::optional<BlockShape> block_shape;
    std::optional<DimBitmap> block_shape_fixed_dims;
    std::optional<EncoderParams> codec;

    // Setters.  A refusal leaves the field as it was (except that set_level and set_filters
    // have installed the default codec first).
    Status set_block_shape(std::span<const uint32_t> lengths);
    Status set_block_shape_fixed_dims(std::span<const bool> flags);
    ArrayParams& set_codec();
    Status set_level(int32_t level);
    Status set_filters(std::span<const Filter> list);
    ArrayParams& set_read_size(uint64_t min, uint64_t max);

    // Fills the unset fields from an existing storage's spec.
    void override_from_storage(const ArraySpec& spec);
    template <HasSpec S>
    void override_from_storage(const S& storage) {
        override_from_storage(ArraySpec(storage.spec()));
    }

    // Fills every unset field except `codec` for an array of `shape` and `dtype`, and checks
    // the result.  On error the record is unchanged.
    Status tune(std::span<const uint64_t> shape, const Dtype& dtype, const CacheSizes& caches);
    Status tune(std::span<const uint64_t> shape, const Dtype& dtype) { return tune(shape, dtype, cache_sizes()); }

    // Tunes a copy and builds the spec of a leaf storage.
    Result<ArraySpecOwned> into_spec(std::span<const uint64_t> shape, const Dtype& dtype, uint8_t flags,
                                     const CacheSizes& caches) const;
    Result<ArraySpecOwned> into_spec(std::span<const uint64_t> shape, const Dtype& dtype, uint8_t flags) const {
        return into_spec(shape, dtype, flags, cache_sizes());
    }

    // The automatic block lengths: dims with free[d] grow from start[d], innermost first, while
    // the block holds at most `budget` elements, preferring lengths that cut the extent with
    // little overhang.  `start` and `free` have at least shape.size() entries.
    static BlockShape scale_block_shape(std::span<const uint32_t> start, std::span<const bool> free, uint64_t budget,
                                        std::span<const uint64_t> shape);
};

// ---- layout hints of lazy nodes ----

// A fraction as a weight: 0 for h <= 0 (and NaN), 65535 for h >= 1, otherwise h * 65535
// rounded half away from zero and kept at least 1.
ScaleWeight q(double h);

// What a hint merge reads of one input.
struct HintInput {
    float cost;
    std::span<const ScaleWeight> weights;
    std::span<const uint8_t> read_layout_order;

    HintInput(float cost, std::span<const ScaleWeight> weights, std::span<const uint8_t> read_layout_order)
        : cost(cost), weights(weights), read_layout_order(read_layout_order) {}
    HintInput(const ArraySpecDynamic& d)  // NOLINT: implicit by design
        : cost(d.cost), weights(d.weights.span()), read_layout_order(d.read_layout_order.span()) {}
};

struct BlockLayoutInput {
    std::span<const uint32_t> block_shape;
    DimBitmap block_shape_fixed_dims;

    BlockLayoutInput(std::span<const uint32_t> block_shape, DimBitmap fixed)
        : block_shape(block_shape), block_shape_fixed_dims(fixed) {}
    BlockLayoutInput(const ArraySpecDynamic& d)  // NOLINT: implicit by design
        : block_shape(d.block_shape.span()), block_shape_fixed_dims(d.block_shape_fixed_dims) {}
};

struct LayoutHints {
    float cost = 0.0f;
    ScaleWeights weights;
    DimOrder read_layout_order;
};

struct BlockLayout {
    BlockShape block_shape;
    DimBitmap block_shape_fixed_dims;
};

// Inputs read element by element together (two-input stages, Where).
LayoutHints combine_elementwise_hints(std::span<const HintInput> inputs);
// Inputs of which each output element reads one (Concatenate, Stack), weighted by `shares`.
LayoutHints combine_select_hints(std::span<const HintInput> inputs, std::span<const double> shares);
BlockLayout combine_block_layout(std::span<const BlockLayoutInput> inputs);
// The memory order of the costliest input (the first on ties).
DimOrder max_cost_layout_order(std::span<const HintInput> inputs);
// Inserts `dim` before the first entry greater than it.
void read_layout_order_insert_dont_care_dim(DimOrder& order, uint8_t dim);

}  // namespace vek
