/*
 * Validates and resolves an array's block and read parameters. The setters check ndim and store
 * optional values, and override_from_storage fills only the unset ones from an existing spec. tune
 * turns shape, dtype and cache sizes into a complete block shape, fixed-dim bitmap, block size and
 * read size, rescaling free dims through scale_block_shape. into_spec runs tune on a copy and
 * builds an owned spec with zero weights, identity read order and cost 1. Invalid combinations
 * come back as InvalidArgument errors.
 */
#include "storage/params.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "util/saturating.hpp"

namespace vek {

namespace {

// BLOCK_LEN_MAX caps a scaled length in elements. STEP_FACTOR_MAX caps the power-of-two multiplier
// of the step that scale_block_shape searches.
constexpr uint64_t BLOCK_LEN_MAX = uint64_t{1} << 30;  // per free dim, unless the whole extent
constexpr uint64_t STEP_FACTOR_MAX = uint64_t{1} << 20;

VEK_COLD Error fixed_dims_without_shape_fail() {
    return Error(ErrorKind::InvalidArgument, "block_shape_fixed_dims is specified but block_shape is not specified");
}

VEK_COLD Error fixed_dims_len_fail(std::size_t ndim, std::size_t len) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("ndim does not match block_shape_fixed_dims length: expected {}, got {}", ndim, len));
}

VEK_COLD Error block_shape_len_fail(std::size_t ndim, std::size_t len) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("ndim does not match block_shape length: expected {}, got {}", ndim, len));
}

VEK_COLD Error invalid_block_shape_fail(const BlockShape& block_shape, std::span<const uint64_t> shape) {
    return Error(ErrorKind::InvalidArgument, fmt::format("block_shape {} is invalid for array shape {}", block_shape,
                                                         dim_dyn(shape)));
}

// A length fits when it lies between 1 and the extent; an extent of 0 still admits 1.
bool block_len_fits(uint64_t len, uint64_t extent) { return len >= 1 && len <= std::max<uint64_t>(extent, 1); }

}  // namespace

// ---- setters ----

Status ArrayParams::set_block_shape(std::span<const uint32_t> lengths) {
    VEK_TRY(check_ndim(lengths.size()));
    block_shape = BlockShape::from_range(lengths);
    return {};
}

Status ArrayParams::set_block_shape_fixed_dims(std::span<const bool> flags) {
    VEK_TRY(check_ndim(flags.size()));
    block_shape_fixed_dims = DimBitmap::from_bools(flags);
    return {};
}

// Creates default encoder parameters only when none are set, so level and filters set one after
// another go into the same codec.
ArrayParams& ArrayParams::set_codec() {
    if (!codec) codec = EncoderParams{};
    return *this;
}

Status ArrayParams::set_level(int32_t level) {
    set_codec();
    return codec->set_level(level);
}

Status ArrayParams::set_filters(std::span<const Filter> list) {
    set_codec();
    return codec->set_filters(list);
}

ArrayParams& ArrayParams::set_read_size(uint64_t min, uint64_t max) {
    // min is raised to 1 and max to min. Example: (0, 0) becomes {1, 1} and (10, 4) becomes {10,
    // 10}.
    const uint64_t lo = std::max<uint64_t>(min, 1);
    read_size = ReadSize{lo, std::max(max, lo)};
    return *this;
}

// ---- resolution ----

void ArrayParams::override_from_storage(const ArraySpec& spec) {
    // Only unset fields are filled, so values already set on the params win over the spec's.
    if (!codec) codec = spec.codec();
    if (!block_shape) {
        // Fixed dims only mean something together with the lengths they pin.
        block_shape = spec.block_shape();
        block_shape_fixed_dims = spec.dynamic().block_shape_fixed_dims;
    }
    if (!block_size) block_size = spec.block_size();
    if (!read_size) read_size = spec.read_size();
}

BlockShape ArrayParams::scale_block_shape(std::span<const uint32_t> start, std::span<const bool> free,
                                          uint64_t budget, std::span<const uint64_t> shape) {
    // Walks dims from last to first. p is the product of the current lengths, and each free dim's
    // start length in it is swapped for its scaled length; budget / p bounds the next length.
    // Example: starts [1, 1], budget 4096 and shape [1000, 1000] let dim 1 take its whole extent
    // of 1000. p then becomes 1000, so dim 0 gets t = 4 and the result is [4, 1000].
    const std::size_t n = shape.size();
    if (n > NDIM_MAX) [[unlikely]]
        assert_dim_fail(n);
    VEK_ASSERT(start.size() >= n && free.size() >= n);

    // Saturating: huge fixed lengths leave no budget instead of wrapping to a small product.
    uint64_t p = 1;
    for (uint32_t b : start) p = sat_mul(p, b);

    BlockShape out;
    for (std::size_t d = 0; d < n; ++d) out.push(0);
    for (std::size_t d = n; d-- > 0;) {
        const uint64_t s = shape[d];
        if (!free[d]) {
            out[d] = start[d];
            continue;
        }
        const uint64_t b = std::max<uint64_t>(start[d], 1);
        uint64_t len;
        if (s < 2) {
            len = 1;
        } else {
            uint64_t t = std::min({s, budget / std::max<uint64_t>(p, 1), BLOCK_LEN_MAX});
            // t is rounded down to a multiple of the start length.
            t -= t % b;
            if (t == s) {
                len = s;
            } else {
                const uint64_t o = std::max<uint64_t>(t, 1);
                const uint64_t unit = std::min(o, b);
                const uint64_t m = std::min(o, s);
                uint64_t f = 1;
                // The step is unit times a power of two, at least 2 once m reaches 16 units.
                // Example: m = 4096 and unit 1 give bit_floor(256) * 2 = 512.
                if (m >= 16 * unit) f = std::min(std::bit_floor(m / (16 * unit)) << 1, STEP_FACTOR_MAX);
                const uint64_t step = f * unit;
                // The largest multiple of the step whose overhang past the extent is small.
                len = step;
                for (uint64_t k = o / step; k >= 2; --k) {
                    const uint64_t c = k * step;
                    // overhang counts the elements that the last block of length c reaches past
                    // the extent. Example: s = 1000 and c = 64 give 64 - 40 = 24, which is within
                    // 1000 / 8 = 125, so 64 is taken. With no such k, the length is one step.
                    const uint64_t overhang = (c - s % c) % c;
                    if (overhang <= s / 8) {
                        len = c;
                        break;
                    }
                }
            }
        }
        out[d] = static_cast<uint32_t>(len);  // <= 2^30, or the whole extent when that is <= 2^30
        // Dividing by b removes this dim's start length from p before its new length goes in.
        p = sat_mul(p / b, len);
    }
    return out;
}

Status ArrayParams::tune(std::span<const uint64_t> shape, const Dtype& dtype, const CacheSizes& caches) {
    const std::size_t n = shape.size();
    VEK_TRY(check_ndim(n));
    VEK_TRY(check_dtype_size_nonzero(dtype));
    const uint64_t itemsize = dtype.itemsize();

    // Fixed dims name lengths to pin, so they need a block shape.
    if (block_shape_fixed_dims && !block_shape) return std::unexpected(fixed_dims_without_shape_fail());
    // Given lengths are pinned unless the caller says otherwise.
    const DimBitmap fixed =
        block_shape_fixed_dims.value_or(DimBitmap::from_raw(block_shape ? 0xFF : 0x00, static_cast<uint8_t>(n)));
    if (fixed.len() != n) return std::unexpected(fixed_dims_len_fail(n, fixed.len()));
    bool all_fixed = true;
    for (std::size_t d = 0; d < n; ++d) all_fixed = all_fixed && fixed.get(d);

    std::optional<uint64_t> budget = block_size;
    // Without block_size, the L1 size is the byte budget. The exception is a given shape with
    // every dim fixed: there is then nothing to scale, and the block size comes from the lengths
    // below.
    if (!budget && (!all_fixed || !block_shape)) budget = caches.l1;

    BlockShape lengths;
    if (!block_shape) {
        const uint32_t ones[NDIM_MAX] = {1, 1, 1, 1, 1, 1, 1, 1};
        const bool all_free[NDIM_MAX] = {true, true, true, true, true, true, true, true};
        // budget is always set on this path. Dividing by itemsize, which is checked nonzero above,
        // turns it into an element count.
        lengths = scale_block_shape(std::span(ones, n), std::span(all_free, n), *budget / itemsize, shape);
    } else {
        const BlockShape& given = *block_shape;
        if (given.size() != n) return std::unexpected(block_shape_len_fail(n, given.size()));
        // A fixed 0 is refused as given, before scaling.  A free dim's given length is not used
        // (rescaling starts it at 1), so a 0 there is no error.  A fixed length beyond its extent
        // is refused below, with the free dims already rescaled.
        for (std::size_t d = 0; d < n; ++d) {
            if (given[d] == 0 && fixed.get(d)) [[unlikely]]
                return std::unexpected(invalid_block_shape_fail(given, shape));
        }
        if (all_fixed) {
            lengths = given;
        } else {
            uint32_t start[NDIM_MAX];
            bool free[NDIM_MAX];
            for (std::size_t d = 0; d < n; ++d) {
                free[d] = !fixed.get(d);
                start[d] = free[d] ? 1 : given[d];
            }
            lengths = scale_block_shape(std::span(start, n), std::span(free, n), *budget / itemsize, shape);
        }
    }
    // Every length, given or scaled, must lie in 1..max(extent, 1), so a fixed length beyond its
    // extent fails here.
    for (std::size_t d = 0; d < n; ++d) {
        if (!block_len_fits(lengths[d], shape[d])) [[unlikely]]
            return std::unexpected(invalid_block_shape_fail(lengths, shape));
    }

    uint64_t bytes;
    if (budget) {
        bytes = std::max<uint64_t>(*budget, 1);
    } else {
        // Saturates for lazy shapes whose blocks exceed 64-bit byte counts; such a block is
        // never materialised, and the read size only needs to be "everything".
        bytes = itemsize;
        for (uint32_t len : lengths) bytes = sat_mul(bytes, len);
    }
    ReadSize rs;
    if (read_size) {
        rs = *read_size;
    } else {
        // Example: 32768 block bytes, an L1 of 32768 and an L2 of 1048576 give min 65536 and max
        // 524288.
        rs.min = std::max({bytes, caches.l1 / 2, caches.l2 / 16});
        rs.max = std::max(rs.min, caches.l2 / 2);
    }

    // Fields are written only after every check, so a failed tune leaves the params as they were.
    block_shape = lengths;
    block_shape_fixed_dims = fixed;
    block_size = bytes;
    read_size = rs;
    return {};
}

Result<ArraySpecOwned> ArrayParams::into_spec(std::span<const uint64_t> shape, const Dtype& dtype, uint8_t flags,
                                              const CacheSizes& caches) const {
    // tune runs on a copy, so *this is unchanged. Once it succeeds, every optional dereferenced
    // below is set.
    ArrayParams p = *this;
    VEK_TRY(p.tune(shape, dtype, caches));
    const std::size_t n = shape.size();

    ScaleWeights weights;
    DimOrder order;
    for (std::size_t d = 0; d < n; ++d) {
        weights.push(0);
        order.push(static_cast<uint8_t>(d));
    }
    ArraySpecOwned owned{
        std::make_shared<const ArraySpecShared>(
            ArraySpecShared{*p.read_size, *p.block_size, p.codec.value_or(EncoderParams{})}),
        ArraySpecDynamic(*p.block_shape, *p.block_shape_fixed_dims, weights, order, 1.0f),
        flags,
    };

    const ArraySpec spec = owned.spec();
    // Stops unless the tuned spec has nonzero block and minimum read sizes and one length per dim
    // within 1..max(extent, 1).
    VEK_ASSERT(spec.block_size() > 0);
    VEK_ASSERT(spec.read_size().min > 0);
    VEK_ASSERT(spec.block_shape().len() == n);
    VEK_ASSERT(spec.dynamic().block_shape_fixed_dims.len() == n);
    for (std::size_t d = 0; d < n; ++d) {
        VEK_ASSERT(spec.block_shape()[d] >= 1);
        VEK_ASSERT(spec.block_shape()[d] <= std::max<uint64_t>(shape[d], 1));
    }
    return owned;
}

}  // namespace vek
