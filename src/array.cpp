#include "array.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/aligned_vec.hpp"
#include "util/iter/block.hpp"
#include "util/iter/nd.hpp"
#include "util/nd_copy.hpp"
#include "util/read_shape.hpp"
#include "util/row_major.hpp"
#include "util/saturating.hpp"

namespace vek {

namespace compaction {

namespace {

VEK_COLD Error block_too_many_elements_fail(const BlockShape& block_shape) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("block_shape {} holds more than {} elements per block", block_shape,
                             std::numeric_limits<uint32_t>::max()));
}

VEK_COLD Error too_many_blocks_fail(const DimDyn& shape, const BlockShape& block_shape) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("array shape {} with block_shape {} has more blocks than fit in 64 bits", shape,
                             block_shape));
}

VEK_COLD Error region_too_large_fail(const DimDyn& region, uint16_t itemsize) {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("read region {} of {}-byte items has more bytes than fit in 64 bits", region, itemsize));
}

}  // namespace

Result<Plan> make_plan(const ArrayStorageAny& source, ArrayParams& params) {
    const AnyMeta& meta = source.meta();
    const std::size_t n = meta.shape.size();
    const ArraySpec spec = source.spec();

    params.override_from_storage(spec);
    VEK_TRY(params.tune(meta.shape.span(), meta.dtype));

    Plan p{.shape = meta.shape, .dtype = meta.dtype};
    VEK_ASSERT(params.block_shape.has_value() && params.block_shape->size() == n);
    p.block_shape = *params.block_shape;

    // tune bounds each length but not their product, which block tables and archive headers
    // keep in 32 bits.
    uint64_t block_size = 1;
    for (uint32_t b : p.block_shape) {
        VEK_ASSERT(b >= 1);
        if (__builtin_mul_overflow(block_size, uint64_t{b}, &block_size) ||
            block_size > std::numeric_limits<uint32_t>::max()) [[unlikely]]
            return std::unexpected(block_too_many_elements_fail(p.block_shape));
    }
    p.block_size = static_cast<uint32_t>(block_size);
    p.block_bytes = block_size * p.dtype.itemsize();
    VEK_TRY(Encoder::check_block_len(p.block_bytes));

    p.nblocks = 1;
    for (std::size_t d = 0; d < n; ++d) {
        const uint64_t s = p.shape[d], b = p.block_shape[d];
        const uint64_t g = s / b + (s % b != 0);
        p.grid.push(g);
        if (__builtin_mul_overflow(p.nblocks, g, &p.nblocks)) [[unlikely]]
            return std::unexpected(too_many_blocks_fail(p.shape, p.block_shape));
    }
    p.grid_strides = p.grid;
    fill_row_major_strides(p.grid_strides.span(), p.grid.span(), 1);  // none wraps: each divides nblocks

    p.codec = params.codec.value_or(EncoderParams{});

    // The regions follow the source's own hints and read-size budget, counted in whole blocks;
    // a read size in params shapes the result's spec, not these reads.
    const BlockShape& hint = spec.block_shape();
    const ArraySpecDynamic& dynamic = spec.dynamic();
    VEK_ASSERT(hint.size() >= n && dynamic.weights.size() >= n);
    for (std::size_t d = 0; d < n; ++d) p.region_blocks.push(std::max<uint32_t>(hint[d] / p.block_shape[d], 1));
    const ReadSize rs = spec.read_size();
    const uint64_t low = std::max<uint64_t>(rs.min / p.block_bytes, 1);
    const uint64_t high = std::max<uint64_t>(rs.max / p.block_bytes, 1);
    util::scale_read_shape(p.region_blocks.span(), p.grid.span(), p.grid.span(), low, high,
                           dynamic.weights.span().first(n), dynamic.scale_order.span());
    // A dim missing from the hints' order keeps its start count; keep it on the grid anyway.
    for (std::size_t d = 0; d < n; ++d)
        p.region_blocks[d] = std::clamp<uint64_t>(p.region_blocks[d], 1, std::max<uint64_t>(p.grid[d], 1));

    DimDyn region;
    for (std::size_t d = 0; d < n; ++d)
        region.push(std::min(sat_mul(p.region_blocks[d], p.block_shape[d]), p.shape[d]));
    if (!check_shape_overflow(region.span(), p.dtype.itemsize())) [[unlikely]]
        return std::unexpected(region_too_large_fail(region, p.dtype.itemsize()));
    return p;
}

Status run(const Plan& plan, const ArrayStorageAny& source, ReadContext& ctx, Encoder& encoder, BlockSink& sink) {
    const std::size_t n = plan.shape.size();
    const uint16_t itemsize = plan.dtype.itemsize();
    const RuntimeAlign align(std::max<std::size_t>(plan.dtype.alignment().value(), 128));
    const NdCopier copier(itemsize, plan.dtype.alignment());
    const std::size_t bound = Encoder::encode_bound(plan.block_bytes);

    AlignedVec block_buf(align), compressed(align);

    DimDyn zeros, block_dims, region_shape;
    for (std::size_t d = 0; d < n; ++d) {
        zeros.push(0);
        block_dims.push(plan.block_shape[d]);
        region_shape.push(sat_mul(plan.region_blocks[d], plan.block_shape[d]));
    }
    const ByteStrides block_strides = row_major_strides(block_dims.span(), itemsize);  // none past block_bytes
    DimDyn region_grid;
    for (std::size_t d = 0; d < n; ++d) {
        const uint64_t s = plan.shape[d], r = region_shape[d];
        region_grid.push(s / r + (s % r != 0));
    }

    auto regions = NdIterBuilder<DimDyn>(zeros, region_grid)
                       .with_block_offset_size_ext(zeros.span(), plan.shape.span(), region_shape.span())
                       .build();
    // A source whose compact leaves are cut differently (a view of one) decodes each of their
    // blocks once, not once per region that overlaps it.
    const BlockCacheScope blocks_scope(ctx);
    for (; !regions.done(); regions.advance()) {
        const DimDyn& k = regions.index();
        const DimDyn& extent = regions.ext().size();

        Ranges ranges;
        DimDyn blocks_in_region;
        for (std::size_t d = 0; d < n; ++d) {
            const uint64_t start = k[d] * region_shape[d];
            ranges.push(Range{start, start + extent[d]});
            const uint64_t e = extent[d], b = plan.block_shape[d];
            blocks_in_region.push(e / b + (e % b != 0));
        }

        // Read without a destination: the source hands back its own memory (a NumPy view, a
        // constant's zero strides) or a pooled buffer, and blocks are cut straight from it.
        // Released before the next region is read, so one region is held at a time; so is what
        // the region's read scope kept.
        const ReadScope scope(ctx, source.storage());
        const StridedBuf got = VEK_TRY(source.storage().read_data(ranges.span(), ctx, nullptr));
        VEK_ASSERT(got.ndim() == n);
        const std::span<const std::byte> region = got.data();
        const ByteStrides& region_strides = got.strides();
        const ByteExtent reach = region_byte_extent(extent.span(), region_strides.span(), itemsize);
        VEK_ASSERT(reach.begin >= 0 && static_cast<uint64_t>(reach.end) <= region.size());

        auto blocks = NdIterBuilder<DimDyn>(zeros, blocks_in_region)
                          .with_block_offset_size_ext(zeros.span(), extent.span(), block_dims.span())
                          .build();
        for (; !blocks.done(); blocks.advance()) {
            const DimDyn& j = blocks.index();
            const DimDyn& b = blocks.ext().size();
            uint64_t index = 0;
            int64_t offset = 0;  // of the block's first element; inside the region by `reach`
            bool partial = false, contiguous = true;
            for (std::size_t d = 0; d < n; ++d) {
                index += (k[d] * plan.region_blocks[d] + j[d]) * plan.grid_strides[d];
                offset += static_cast<int64_t>(j[d] * plan.block_shape[d]) * region_strides[d];
                partial |= b[d] != plan.block_shape[d];
                contiguous &= b[d] == 1 || region_strides[d] == block_strides[d];
            }
            const std::span<const std::byte> from = region.subspan(static_cast<std::size_t>(offset));

            std::span<const std::byte> input;
            if (!partial && contiguous) {
                // The block already lies in C order in the region: encode it where it is.
                input = from.first(plan.block_bytes);
            } else {
                block_buf.resize_for_overwrite(plan.block_bytes);
                if (partial) std::memset(block_buf.data(), 0, plan.block_bytes);
                copier.copy(NdCopyRequest{from, block_buf.span(), b.span(), region_strides.span(), block_strides.span(),
                                          itemsize});
                input = block_buf.span();
            }

            // Straight into the builder's memory where it lends it, else through a scratch copy.
            std::span<std::byte> into = sink.room(bound);
            if (into.empty()) {
                compressed.resize_for_overwrite(bound);
                const std::size_t m = VEK_TRY(encoder.encode(input, compressed.span()));
                VEK_TRY(sink.write(index, compressed.span().first(m)));
            } else {
                const std::size_t m = VEK_TRY(encoder.encode(input, into.first(bound)));
                VEK_TRY(sink.commit(index, m));
            }
            VEK_TRY(ctx.poll_cancel());
        }
    }
    return {};
}

}  // namespace compaction

Result<Array<Compact>> compact_with(const Array<ArrayStorageAny>& array, ArrayParams params, ReadContext& ctx) {
    auto builder_init = [](uint64_t nblocks, std::span<const uint32_t> block_shape,
                           DecoderCodecConfig decoder) -> Result<OwnedBlockTableBuilder> {
        uint32_t block_size = 1;
        for (uint32_t b : block_shape) block_size *= b;  // the driver refused products beyond 32 bits
        return OwnedBlockTableBuilder::start(nblocks, block_size, std::move(decoder));
    };
    BlockTableOwned table = VEK_TRY(compact_into_builder_dyn(array, params, ctx, builder_init));
    Compact compact = VEK_TRY(Compact::create(std::move(table), array.storage().meta().shape, params));
    return Array<Compact>(std::move(compact));
}

// ---- piecewise read ----

namespace {

VEK_COLD [[noreturn]] void region_offset_fail(uint64_t offset, std::size_t len) {
    panic(fmt::format("range start index {} out of range for slice of length {}", offset, len));
}

// The most a read region may grow to for a transposed destination.
constexpr uint64_t TRANSPOSED_REGION_MAX_BYTES = uint64_t{16} << 20;

// A destination whose fastest dim is not the request's last (an F-ordered NumPy array for a
// C-ordered one) is written in pieces as long as the read region in that dim: regions of a few rows
// would fill it a few bytes per cache line and page.  That dim's region length becomes at least a
// cache line, as a whole multiple of the heuristic's length (so regions of whole blocks stay whole),
// while the region stays within TRANSPOSED_REGION_MAX_BYTES.
template <class D>
void lengthen_across_destination(D& region, const D& extent, const D& shape, std::span<const int64_t> strides,
                                 uint16_t itemsize) {
    const std::size_t r = extent.size();
    std::size_t last = r, fastest = r;
    for (std::size_t d = 0; d < r; ++d) {
        if (extent[d] < 2 || strides[d] <= 0) continue;
        last = d;
        if (fastest == r || strides[d] < strides[fastest]) fastest = d;
    }
    if (fastest == last || region[fastest] == 0) return;
    const uint64_t line = (64 + itemsize - 1) / itemsize;
    if (region[fastest] >= line || region[fastest] >= extent[fastest]) return;

    uint64_t bytes = itemsize;
    for (std::size_t d = 0; d < r; ++d) bytes = sat_mul(bytes, std::min(region[d], extent[d]));
    const uint64_t room = std::max<uint64_t>(TRANSPOSED_REGION_MAX_BYTES / std::max<uint64_t>(bytes, 1), 1);
    const uint64_t factor = std::min((line + region[fastest] - 1) / region[fastest], room);
    region[fastest] = std::min(region[fastest] * factor, std::max<uint64_t>(shape[fastest], 1));
}

}  // namespace

template <class D>
Result<StridedBuf> to_ndarray_buf_slow_dyn(const ArrayStorageAny& storage, std::span<const Range> ranges,
                                           ReadContext& ctx, StridedBuf* out) {
    using Lists = iter_detail::DimList<D>;
    const AnyMeta& meta = storage.meta();
    const std::size_t r = meta.shape.size();
    const uint16_t itemsize = meta.dtype.itemsize();
    const ArraySpec spec = storage.spec();
    if (ranges.size() < r) [[unlikely]]
        panic(fmt::format("index out of bounds: the len is {} but the index is {}", ranges.size(), r));

    // For Dim<N> these stop unless the array has exactly N dims.
    const D shape = Lists::from_span(meta.shape.span());
    D start = Lists::filled(r, uint64_t{0}), end = start, extent = start;
    for (std::size_t d = 0; d < r; ++d) {
        start[d] = ranges[d].start;
        end[d] = ranges[d].end;
        if (start[d] > end[d]) [[unlikely]]
            panic_assert("begin[dim] <= end[dim]");
        extent[d] = end[d] - start[d];
    }

    StridedBuf dst = materialize_out_buf(out, ctx, std::span<const uint64_t>(extent.data(), r), itemsize,
                                         meta.dtype.alignment(), spec.dynamic().read_layout_order.span());
    for (std::size_t d = 0; d < r; ++d)
        if (extent[d] == 0) return dst;

    D region = spec.read_shape_heuristic(extent, shape, itemsize);
    VEK_ASSERT(dst.ndim() >= r);
    lengthen_across_destination<D>(region, extent, shape, dst.strides().span().first(r), itemsize);
    D first_cell = start, end_cell = start;
    for (std::size_t d = 0; d < r; ++d) {
        const uint64_t p = region[d];
        if (p == 0) [[unlikely]]
            panic("attempt to divide by zero");
        first_cell[d] = start[d] / p;
        end_cell[d] = end[d] / p + (end[d] % p != 0);
    }
    const ByteStrides strides = dst.strides();
    const std::span<std::byte> bytes = dst.data_mut();

    auto cells = NdIterBuilder<D>(first_cell, end_cell)
                     .with_block_offset_size_ext(std::span<const uint64_t>(start.data(), r),
                                                 std::span<const uint64_t>(end.data(), r),
                                                 std::span<const uint64_t>(region.data(), r))
                     .build();
    Ranges read;
    for (std::size_t d = 0; d < r; ++d) read.push(Range{});
    // Through a view the cells do not line up with a compact leaf's blocks: a block that several
    // cells overlap is decoded once.
    const BlockCacheScope blocks_scope(ctx);
    for (; !cells.done(); cells.advance()) {
        const D& cell = cells.index();
        const D& offset = cells.ext().offset();
        const D& size = cells.ext().size();
        int64_t o = 0;
        for (std::size_t d = 0; d < r; ++d) {
            const uint64_t lo = cell[d] * region[d] + offset[d];
            read[d] = Range{lo, lo + size[d]};
            int64_t step;
            if (__builtin_mul_overflow(static_cast<int64_t>(lo - start[d]), strides[d], &step) ||
                __builtin_add_overflow(o, step, &o)) [[unlikely]]
                region_offset_fail(static_cast<uint64_t>(o), bytes.size());
        }
        if (static_cast<uint64_t>(o) > bytes.size()) [[unlikely]]
            region_offset_fail(static_cast<uint64_t>(o), bytes.size());

        VEK_TRY(ctx.poll_cancel());
        StridedBuf view = StridedBuf::slice(bytes.subspan(static_cast<std::size_t>(o)), strides);
        const ReadScope scope(ctx, storage.storage());
        Result<StridedBuf> got = storage.storage().read_data(read.span(), ctx, &view);
        if (!got) [[unlikely]]
            return std::unexpected(std::move(got).error());
    }
    return dst;
}

template Result<StridedBuf> to_ndarray_buf_slow_dyn<Dim<1>>(const ArrayStorageAny&, std::span<const Range>,
                                                            ReadContext&, StridedBuf*);
template Result<StridedBuf> to_ndarray_buf_slow_dyn<Dim<2>>(const ArrayStorageAny&, std::span<const Range>,
                                                            ReadContext&, StridedBuf*);
template Result<StridedBuf> to_ndarray_buf_slow_dyn<Dim<3>>(const ArrayStorageAny&, std::span<const Range>,
                                                            ReadContext&, StridedBuf*);
template Result<StridedBuf> to_ndarray_buf_slow_dyn<Dim<4>>(const ArrayStorageAny&, std::span<const Range>,
                                                            ReadContext&, StridedBuf*);
template Result<StridedBuf> to_ndarray_buf_slow_dyn<DimDyn>(const ArrayStorageAny&, std::span<const Range>,
                                                            ReadContext&, StridedBuf*);

}  // namespace vek
