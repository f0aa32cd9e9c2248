/*
 * Reads one region of a reduction node and folds its input into per-output states before turning
 * them into output elements. The output is first taken and checked to hold its region, and the
 * matching input region is built with reduced dims whole. A position index is numbered over the
 * reduced dims, and the states are placed in the output or in a pooled buffer. The region is then
 * walked tile by tile and block by block: each block is read, checked and handed to the tile
 * callback, and finalize_states runs last. reduce_tile_impl is the per-block walker a tile
 * callback uses to reach the fold.
 */
#include "ops/reduction/driver.hpp"

#include <algorithm>
#include <array>

#include "storage/params.hpp"
#include "util/aligned_vec.hpp"
#include "util/iter/block.hpp"
#include "util/iter/nd.hpp"
#include "util/nd_iter_unordered.hpp"
#include "util/nd_iter_unordered_dyn.hpp"
#include "util/row_major.hpp"

namespace vek::reduction {

namespace {

[[noreturn]] VEK_COLD void region_outside_fail(const char* what) {
    panic(fmt::format("reduction: the {} bytes do not hold every element of the region", what));
}

// Offsets wrap like the walk's: a stride times a coordinate, summed modulo 2^64.
int64_t wrap_dot(std::span<const uint64_t> coords, std::span<const int64_t> strides) {
    // Products and sums are unsigned, so overflow is defined: coords {2} with strides {-8} give 2
    // * (2^64 - 8) mod 2^64, read back as -16.
    uint64_t s = 0;
    for (std::size_t j = 0; j < coords.size(); ++j) s += coords[j] * static_cast<uint64_t>(strides[j]);
    return static_cast<int64_t>(s);
}

// Bytes left after an offset; an offset past the end gives 0 rather than a wrapped huge length.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a >= b ? a - b : 0; }

}  // namespace

Result<StridedBuf> read_data_impl(const ArrayStorage& input, std::span<const uint64_t> out_shape,
                                  const Dtype& out_dtype, uint16_t state_size, uint16_t state_align,
                                  std::span<const bool> reduced, bool needs_finalize, TileFn tile,
                                  FinalizeFn finalize, FillFn fill, std::span<const Range> ranges, ReadContext& ctx,
                                  StridedBuf* out, std::span<const uint8_t> out_order) {
    // Both checks run before any buffer is taken, so a bad request allocates nothing.
    VEK_TRY(check_get_range(out_shape, ranges));
    VEK_TRY(check_out_buf(out, out_shape.size()));

    const std::size_t k = out_shape.size();
    const uint16_t itemsize = out_dtype.itemsize();
    const uint16_t out_align = out_dtype.alignment();
    const DimDyn extents = ranges_extent(ranges);
    StridedBuf result = materialize_out_buf(out, ctx, extents.span(), itemsize, out_dtype.alignment(), out_order);
    uint64_t out_count = 1;
    for (uint64_t e : extents) out_count *= e;
    // An empty output reads no input and calls no callback.
    if (out_count == 0) return result;

    const std::span<std::byte> out_bytes = result.data_mut();
    const ByteStrides out_strides = result.strides();
    // The callbacks write through these strides, so the output must hold every element of the
    // region.
    if (!region_fits(out_bytes.size(), extents.span(), out_strides.span(), itemsize)) [[unlikely]]
        region_outside_fail("output");

    // The input region: reduced dims whole, kept dims from the request in order.
    const std::span<const uint64_t> in_shape_span = input.shape();
    const std::size_t n_in = in_shape_span.size();
    if (n_in > NDIM_MAX) [[unlikely]]
        panic_assert("ndim <= NDIM_MAX");
    VEK_ASSERT(reduced.size() == n_in);
    const DimDyn in_shape = dim_dyn(in_shape_span);
    const uint16_t in_itemsize = input.dtype().itemsize();

    DimDyn region_begin, region_end, region_ext;
    std::size_t r = 0;
    // r counts kept dims, so the r-th unflagged input dim takes ranges[r]; a mismatch between the
    // two counts stops at the assert below.
    for (std::size_t j = 0; j < n_in; ++j) {
        if (reduced[j]) {
            region_begin.push(0);
            region_end.push(in_shape[j]);
        } else {
            VEK_ASSERT(r < k);
            region_begin.push(ranges[r].start);
            region_end.push(ranges[r].end);
            ++r;
        }
        region_ext.push(region_end[j] - region_begin[j]);
    }
    VEK_ASSERT(r == k);

    // Position index: row-major over the reduced dims, the last reduced dim fastest.  m is the
    // number of elements behind each state.
    DimDyn index_strides = dim_dyn_from_fn(n_in, [](std::size_t) { return 0; });
    uint64_t m = 1;
    // Walking from the last dim makes the last reduced dim fastest: reduced dims 0 and 2 with
    // extents 3 and 5 give index strides 5 and 1 and m = 15. An empty reduced dim makes m 0
    // without overflow.
    for (std::size_t j = n_in; j-- > 0;) {
        if (!reduced[j]) continue;
        index_strides[j] = m;
        if (__builtin_mul_overflow(m, region_ext[j], &m)) [[unlikely]]
            panic("reduction: the reduced dims hold more than 2^64 - 1 elements");
    }

    // States: the output elements themselves when they fit, else a dense row-major buffer.
    bool in_output = state_size == itemsize && state_align <= out_align &&
                     reinterpret_cast<uintptr_t>(out_bytes.data()) % out_align == 0;
    // The states sit in the output only if the base and every stride keep each state aligned to
    // out_align.
    for (int64_t s : out_strides) in_output = in_output && s % out_align == 0;

    PoolBuf states_buf;
    std::byte* states = out_bytes.data();
    uint64_t states_len = out_bytes.size();
    ByteStrides states_out_strides = out_strides;
    // The fallback is dense row-major over the output extents, out_count * state_size bytes, with
    // overflow stopping before the pool is asked.
    if (!in_output) {
        uint64_t bytes = 0;
        if (__builtin_mul_overflow(out_count, static_cast<uint64_t>(state_size), &bytes) || bytes > SIZE_MAX)
            [[unlikely]]
            util::raw::capacity_overflow();
        states_buf = ctx.pool.get(static_cast<std::size_t>(bytes), Alignment::of(state_align));
        states = states_buf.data();
        states_len = bytes;
        states_out_strides = row_major_strides(extents.span(), state_size);
    }
    ByteStrides states_strides;
    r = 0;
    // A stride of 0 along reduced dims sends every element along them to the same state.
    for (std::size_t j = 0; j < n_in; ++j) states_strides.push(reduced[j] ? 0 : states_out_strides[r++]);

    // m == 0 means an empty reduced dim: nothing is read and finalize_states fills the output
    // instead.
    if (m != 0) {
        const ArraySpec in_spec = input.spec();
        const DimDyn read_shape = in_spec.read_shape_heuristic(region_ext, in_shape, in_itemsize);
        // A tile spans every reduced dim whole; along a kept dim it is one read-shape cell.
        DimDyn tile_shape, tile_cell_begin, tile_cell_end;
        for (std::size_t j = 0; j < n_in; ++j) {
            const uint64_t t = reduced[j] ? std::max<uint64_t>(in_shape[j], 1) : read_shape[j];
            if (t == 0) [[unlikely]]
                panic("attempt to divide by zero");
            tile_shape.push(t);
            tile_cell_begin.push(region_begin[j] / t);
            // Cells are counted by rounding up: a region [5, 23) with t = 8 covers cells 0 up to
            // 3, since 23 % 8 leaves a part cell.
            tile_cell_end.push(region_end[j] / t + (region_end[j] % t != 0));
        }
        auto tiles = NdIterBuilder<DimDyn>(tile_cell_begin, tile_cell_end)
                         .with_block_offset_size_ext(region_begin.span(), region_end.span(), tile_shape.span())
                         .build();
        // Tiles cut through a view need not line up with a compact leaf's blocks: a block that
        // several tiles overlap is decoded once.
        const BlockCacheScope blocks_scope(ctx);
        DimDyn tile_begin = region_begin, tile_end = region_end;
        DimDyn block_cell_begin = region_begin, block_cell_end = region_end;
        DimDyn block_begin = region_begin, block_ext = region_ext, rel = region_ext;
        Ranges block_ranges;
        for (std::size_t j = 0; j < n_in; ++j) block_ranges.push(Range{});

        for (; !tiles.done(); tiles.advance()) {
            for (std::size_t j = 0; j < n_in; ++j) {
                // A tile starts at its cell index times the tile shape plus the iterator's offset
                // and spans the iterator's size.
                tile_begin[j] = tiles.index()[j] * tile_shape[j] + tiles.ext().offset()[j];
                tile_end[j] = tile_begin[j] + tiles.ext().size()[j];
                const uint64_t h = read_shape[j];
                if (h == 0) [[unlikely]]
                    panic("attempt to divide by zero");
                block_cell_begin[j] = tile_begin[j] / h;
                // The same rounding, now in read-shape cells over the tile, gives the blocks the
                // tile is read in.
                block_cell_end[j] = tile_end[j] / h + (tile_end[j] % h != 0);
            }
            auto blocks = NdIterBuilder<DimDyn>(block_cell_begin, block_cell_end)
                              .with_block_offset_size_ext(tile_begin.span(), tile_end.span(), read_shape.span())
                              .build();
            for (; !blocks.done(); blocks.advance()) {
                for (std::size_t j = 0; j < n_in; ++j) {
                    block_begin[j] = blocks.index()[j] * read_shape[j] + blocks.ext().offset()[j];
                    block_ext[j] = blocks.ext().size()[j];
                    block_ranges[j] = Range{block_begin[j], block_begin[j] + block_ext[j]};
                    // rel is measured from the region start, so along reduced dims it is also the
                    // position within the state's elements.
                    rel[j] = block_begin[j] - region_begin[j];
                }
                // Cancellation is checked once per block, before its read.
                VEK_TRY(ctx.poll_cancel());
                // What the tile's read keeps for shared inputs goes when the tile is folded.
                const ReadScope scope(ctx, input);
                // No out buffer is passed, so the input supplies the block's storage.
                Result<StridedBuf> got = input.read_data(block_ranges.span(), ctx, nullptr);
                if (!got) [[unlikely]]
                    return std::unexpected(std::move(got).error());
                const StridedBuf& block = *got;
                VEK_ASSERT(block.ndim() == n_in);
                if (!region_fits(block.data().size(), block_ext.span(), block.strides().span(), in_itemsize))
                    [[unlikely]]
                    region_outside_fail("input block");
                // Reduced dims add nothing here, since their state stride is 0.
                const int64_t states_off = wrap_dot(rel.span(), states_strides.span());
                uint64_t index_base = 0;
                // Kept dims add nothing, having index stride 0; a tile's first block starts every
                // reduced dim at rel 0, so its index_base is 0.
                for (std::size_t j = 0; j < n_in; ++j) index_base += rel[j] * index_strides[j];
                tile(ReduceTileArgs{
                    .shape = block_ext.span(),
                    .input = block,
                    .states = states + states_off,
                    .states_len = sat_sub(states_len, static_cast<uint64_t>(states_off)),
                    .states_strides = states_strides.span(),
                    .index_strides = index_strides.span(),
                    .index_base = index_base,
                });
            }
        }
    }

    // m is passed as the count, so an empty reduced dim takes the fill path.
    finalize_states(extents.span(), states_out_strides.span(), out_strides.span(), states, out_bytes.data(), m,
                    state_size, state_align, itemsize, out_align, needs_finalize, finalize, fill);
    return result;
}

void finalize_states(std::span<const uint64_t> extents, std::span<const int64_t> states_strides,
                     std::span<const int64_t> out_strides, const std::byte* states, std::byte* out, uint64_t count,
                     uint16_t state_size, uint16_t state_align, uint16_t itemsize, uint16_t align,
                     bool needs_finalize, FinalizeFn finalize, FillFn fill) {
    // With no elements folded the states hold nothing; the output is written by fill, one run at a
    // time, from the output strides alone.
    if (count == 0) {
        const auto it = NdIterUnordered<1>::new_with(extents, {out_strides}, {ItemLayout{itemsize, align}}, {true});
        nd_iter_unordered_for_each_run_dyn(it, [&](const NdOffsets<1>& off, uint64_t len, const NdOffsets<1>& inner) {
            fill(out + static_cast<int64_t>(off[0]), len, static_cast<int64_t>(inner[0]));
        });
        return;
    }
    // The states are the output already and need no change.
    if (states == out && !needs_finalize) return;
    // Output and states are walked together so each run pairs output elements with their states.
    const auto it = NdIterUnordered<2>::new_with(extents, {out_strides, states_strides},
                                                 {ItemLayout{itemsize, align}, ItemLayout{state_size, state_align}},
                                                 {true, true});
    nd_iter_unordered_for_each_run_dyn(it, [&](const NdOffsets<2>& off, uint64_t len, const NdOffsets<2>& inner) {
        finalize(Finalize1DArgs{
            .states = states + static_cast<int64_t>(off[1]),
            .states_stride = static_cast<int64_t>(inner[1]),
            .out = out + static_cast<int64_t>(off[0]),
            .out_stride = static_cast<int64_t>(inner[0]),
            .len = len,
            .count = count,
        });
    });
}

void reduce_tile_impl(const ReduceTileArgs& args, uint16_t elem_size, uint16_t elem_align, uint16_t state_size,
                      uint16_t state_align, FoldFn fold) {
    const std::span<const std::byte> data = args.input.data();
    const std::size_t n = args.shape.size();
    VEK_ASSERT(args.states_strides.size() == n && args.index_strides.size() == n);
    ArrayVec<int64_t, NDIM_MAX> index_strides;
    // The iterator takes signed strides, so the position strides are converted alongside the byte
    // strides.
    for (uint64_t s : args.index_strides) index_strides.push(static_cast<int64_t>(s));

    // The position index takes no part in ordering the dims, only in fusing them.
    const auto it = NdIterUnordered<3>::new_with(
        args.shape, {args.input.strides().span(), args.states_strides, index_strides.span()},
        {ItemLayout{elem_size, elem_align}, ItemLayout{state_size, state_align}, ItemLayout{1, 1}},
        {true, true, false});
    // A block with an empty extent has no run to fold.
    if (it.inner_len() == 0) return;

    const NdOffsets<3> inner = it.inner_strides();
    const auto input_stride = static_cast<int64_t>(inner[0]);
    const auto states_stride = static_cast<int64_t>(inner[1]);
    // A state stride of 0 on the inner run means the run lies along reduced dims and feeds one
    // state.
    const bool one_cell = states_stride == 0;
    // The flags come from the inner strides, which hold for every run of the block.
    const FoldInnerLoopFlags flags{
        .one_cell = one_cell,
        .contiguous = input_stride == elem_size && (one_cell || states_stride == state_size),
    };
    nd_iter_unordered_for_each_run_dyn(it, [&](const NdOffsets<3>& off, uint64_t len, const NdOffsets<3>&) {
        // Lengths are what remains of each buffer past the run's offset, 0 if the offset lies
        // beyond it.
        fold(FoldInnerLoopArgs{
                 .input_ptr = data.data() + static_cast<int64_t>(off[0]),
                 .input_len = sat_sub(data.size(), off[0]),
                 .states_ptr = args.states + static_cast<int64_t>(off[1]),
                 .states_len = sat_sub(args.states_len, off[1]),
                 .len = len,
                 .input_stride = input_stride,
                 .states_stride = states_stride,
                 .index_stride = inner[2],
                 .index_base = args.index_base + off[2],
             },
             flags);
    });
}

}  // namespace vek::reduction
