// Random shape operations with their NumPy-style reference: each step builds a storage over an
// input handle and computes, independently of the storage, what NumPy would give for the same
// arguments (np.broadcast_to, np.expand_dims, np.squeeze, np.transpose, reshape in C order,
// basic slicing with steps, np.flip).
#pragma once

#include <algorithm>
#include <numeric>

#include "ops/shape/broadcast.hpp"
#include "ops/shape/flip.hpp"
#include "ops/shape/insert_dim.hpp"
#include "ops/shape/permute_dims.hpp"
#include "ops/shape/remove_dim.hpp"
#include "ops/shape/reshape.hpp"
#include "ops/shape/slice.hpp"
#include "shape_ops_fixture.hpp"

namespace vek::test {

// Each value selects one step builder in random_step, and ALL_OPS holds all eight values so that
// property_check can draw its second, chained step uniformly from every kind.
enum class Op { Broadcast, BroadcastInsert, InsertDim, RemoveDim, PermuteDims, Reshape, Slice, Flip };
inline constexpr Op ALL_OPS[] = {Op::Broadcast, Op::BroadcastInsert, Op::InsertDim, Op::RemoveDim,
                                 Op::PermuteDims, Op::Reshape,         Op::Slice,     Op::Flip};

// The name goes into the failure trace. The node holds the built storage or the error its make
// returned. The want is the dense reference that the node's reads must match.
struct Step {
    std::string name;
    Result<ArrayStorageAny> node;
    Ref want;
};

// Passes the error through unchanged and otherwise erases the node's concrete type, so every
// step's node has the same type whichever make built it.
template <class S>
Result<ArrayStorageAny> wrap(Result<S> r) {
    if (!r.has_value()) return std::unexpected(std::move(r).error());
    return ArrayStorageAny::make(std::move(*r));
}

using Sizes = std::vector<std::size_t>;

// np.broadcast_to: stretch some length-1 dims to 0..4.
inline Step broadcast_step(ArrayStorageAny in, const Ref& r, Rng& rng) {
    // Only length-1 dims may change, as np.broadcast_to requires. Each one stays 1 or becomes 0..4
    // with probability one half, so stretching to length 0 is covered too.
    DimDyn target = r.shape;
    for (uint64_t& n : target)
        if (n == 1 && rng() % 2) n = rng() % 5;
    // A stretched dim always reads input position 0. For example, broadcasting [1, 3] to [4, 3]
    // makes output (2, 1) read input (0, 1).
    Ref want = ref_map(r, target, [&](const DimDyn& o) {
        DimDyn i = o;
        for (std::size_t d = 0; d < i.size(); ++d)
            if (r.shape[d] == 1) i[d] = 0;
        return i;
    });
    return {fmt::format("broadcast_to {}", target), wrap(Broadcast<ArrayStorageAny>::make(std::move(in), target.span())),
            std::move(want)};
}

// np.expand_dims at the output positions that gaps g_0 <= g_1 <= ... give (g_i + i).
inline DimDyn expand_dims_shape(const DimDyn& shape, Sizes gaps, std::vector<bool>* is_new) {
    // Sorting makes each g_i + i a distinct, increasing output position. For example, shape [5, 6]
    // with gaps {2, 0} sorts to {0, 2}, which marks outputs 0 and 3 and gives [1, 5, 6, 1].
    // Duplicate gaps such as {1, 1} give adjacent new dims at 1 and 2.
    std::sort(gaps.begin(), gaps.end());
    const std::size_t total = shape.size() + gaps.size();
    std::vector<bool> fresh(total, false);
    for (std::size_t i = 0; i < gaps.size(); ++i) fresh[gaps[i] + i] = true;
    DimDyn out;
    for (std::size_t o = 0, j = 0; o < total; ++o) out.push(fresh[o] ? 1 : shape[j++]);
    if (is_new) *is_new = fresh;
    return out;
}

inline Ref expand_dims_ref(const Ref& r, const Sizes& gaps) {
    std::vector<bool> fresh;
    const DimDyn shape = expand_dims_shape(r.shape, gaps, &fresh);
    // New dims are always 0 in the output, so dropping their coordinates leaves the input index.
    return ref_map(r, shape, [&](const DimDyn& o) {
        DimDyn i;
        for (std::size_t d = 0; d < o.size(); ++d)
            if (!fresh[d]) i.push(o[d]);
        return i;
    });
}

inline Sizes random_gaps(std::size_t n, Rng& rng) {
    // Draws 0..min(3, NDIM_MAX - n) gaps, so the expanded shape stays within NDIM_MAX dims. Each
    // gap is 0..n, where n means after the last dim.
    Sizes gaps(rng() % (std::min<std::size_t>(3, NDIM_MAX - n) + 1));
    for (std::size_t& g : gaps) g = rng() % (n + 1);
    return gaps;
}

inline Step insert_dim_step(ArrayStorageAny in, const Ref& r, Rng& rng) {
    const Sizes gaps = random_gaps(r.shape.size(), rng);
    return {fmt::format("expand_dims gaps {}", list(gaps)), wrap(InsertDim::make(std::move(in), gaps)),
            expand_dims_ref(r, gaps)};
}

// Operand broadcasting: leading dims added, then stretched.
inline Step broadcast_insert_step(ArrayStorageAny in, const Ref& r, Rng& rng) {
    // Adds k of 0..2 new dims, capped by NDIM_MAX. Gaps that are all 0 put them in front, as
    // operand broadcasting does.
    const std::size_t k = rng() % (std::min<std::size_t>(2, NDIM_MAX - r.shape.size()) + 1);
    const Sizes gaps(k, 0);
    const Ref mid = expand_dims_ref(r, gaps);
    DimDyn target = mid.shape;
    // Both new and original length-1 dims may stretch, here to 0..3.
    for (uint64_t& n : target)
        if (n == 1 && rng() % 2) n = rng() % 4;
    Ref want = ref_map(mid, target, [&](const DimDyn& o) {
        DimDyn i = o;
        for (std::size_t d = 0; d < i.size(); ++d)
            if (mid.shape[d] == 1) i[d] = 0;
        return i;
    });
    auto ins = InsertDim::make(std::move(in), gaps);
    // If InsertDim refuses, its error becomes the step's node and the reference is left with an
    // empty shape and the input's dtype. property_check asserts on the node first and prints this
    // error.
    if (!ins.has_value()) return {"insert", std::unexpected(std::move(ins).error()), Ref{{}, r.dtype, {}}};
    return {fmt::format("leading {} then broadcast_to {}", k, target),
            wrap(Broadcast<InsertDim>::make(std::move(*ins), target.span())), std::move(want)};
}

// np.squeeze of a random subset of the length-1 dims, listed in random order.
inline Step remove_dim_step(ArrayStorageAny in, const Ref& r, Rng& rng) {
    Sizes dims;
    for (std::size_t d = 0; d < r.shape.size(); ++d)
        if (r.shape[d] == 1 && rng() % 3 != 0) dims.push_back(d);
    std::shuffle(dims.begin(), dims.end(), rng);
    std::vector<bool> gone(r.shape.size(), false);
    for (std::size_t d : dims) gone[d] = true;
    DimDyn shape;
    for (std::size_t d = 0; d < r.shape.size(); ++d)
        if (!gone[d]) shape.push(r.shape[d]);
    Ref want = ref_map(r, shape, [&](const DimDyn& o) {
        DimDyn i;
        // Squeezed dims read input position 0, and the kept dims take the output coordinates in
        // order, with k walking the output.
        for (std::size_t d = 0, k = 0; d < r.shape.size(); ++d) i.push(gone[d] ? 0 : o[k++]);
        return i;
    });
    return {fmt::format("squeeze {}", list(dims)), wrap(RemoveDim::make(std::move(in), dims)), std::move(want)};
}

// np.transpose with a random permutation.
inline Step permute_step(ArrayStorageAny in, const Ref& r, Rng& rng) {
    // Output dim k is input dim dims[k]. For example, dims [2, 0, 1] on [4, 5, 6] gives [6, 4, 5],
    // and output (a, b, c) reads input (b, c, a).
    Sizes dims(r.shape.size());
    std::iota(dims.begin(), dims.end(), 0);
    std::shuffle(dims.begin(), dims.end(), rng);
    DimDyn shape;
    for (std::size_t d : dims) shape.push(r.shape[d]);
    Ref want = ref_map(r, shape, [&](const DimDyn& o) {
        DimDyn i = o;
        for (std::size_t k = 0; k < dims.size(); ++k) i[dims[k]] = o[k];
        return i;
    });
    return {fmt::format("transpose {}", list(dims)), wrap(PermuteDims::make(std::move(in), dims)), std::move(want)};
}

// A random shape of the same element count: prime factors dealt to 1..4 dims, with 1s here
// and there; for no elements, a 0 among short dims.
inline DimDyn random_reshape_target(const DimDyn& shape, Rng& rng) {
    // Trial division multiplies each prime factor into one of k random dims, which are all 1 to
    // start. For example, count 12 = 2·2·3 with k = 2 can give [4, 3], [12, 1] or [2, 6]. A count
    // of 1 leaves all 1s. A count of 0 gives extents 0..3 with one forced 0.
    uint64_t count = count_of(shape.span());
    const std::size_t k = 1 + rng() % 4;
    DimDyn out;
    for (std::size_t d = 0; d < k; ++d) out.push(1);
    if (count == 0) {
        for (uint64_t& n : out) n = rng() % 4;
        out[rng() % k] = 0;
        return out;
    }
    for (uint64_t p = 2; count > 1; ++p)
        while (count % p == 0) {
            out[rng() % k] *= p;
            count /= p;
        }
    // With probability one half, and only while there is room under NDIM_MAX, inserts an extra
    // length-1 dim at a random place.
    if (out.size() < NDIM_MAX && rng() % 2) out.insert(rng() % (out.size() + 1), 1);
    return out;
}

inline Step reshape_step(ArrayStorageAny in, const Ref& r, Rng& rng) {
    const DimDyn target = random_reshape_target(r.shape, rng);
    // Reshape is taken in C order: an output index becomes a flat offset in the target shape,
    // which is then unravelled in the input shape.
    Ref want = ref_map(r, target, [&](const DimDyn& o) { return unravel(r.shape.span(), flat_of(target.span(), o.span())); });
    return {fmt::format("reshape {}", target), wrap(Reshape::make(std::move(in), target.span())), std::move(want)};
}

// a[start:end:step] per dim, with negative and absent bounds now and then.
inline Step slice_step(ArrayStorageAny in, const Ref& r, Rng& rng, bool unit_steps = false) {
    std::vector<DimSlice> items;
    std::vector<ResolvedSlice> sel;
    DimDyn shape;
    // Each dim picks 0 <= a <= b <= n and a step of 1..3, or 1 when unit_steps is set. The switch
    // then spells the same bounds in one of four ways: plain, negative start, negative end, or
    // both absent (which resets a and b to the full dim). sel always holds the resolved bounds.
    for (uint64_t n : r.shape) {
        uint64_t a = rng() % (n + 1);
        uint64_t b = rng() % (n + 1);
        if (a > b) std::swap(a, b);
        const int64_t step = unit_steps ? 1 : 1 + static_cast<int64_t>(rng() % 3);
        DimSlice it;
        it.step = step;
        switch (rng() % 4) {
            case 0: it.start = static_cast<int64_t>(a); it.end = static_cast<int64_t>(b); break;
            case 1:
                // A start of a == n stays positive, since a negative zero would point at 0.
                it.start = a < n ? static_cast<int64_t>(a) - static_cast<int64_t>(n) : static_cast<int64_t>(a);
                it.end = static_cast<int64_t>(b);
                break;
            case 2:  // -0 would mean 0, not the end
                if (b < n) it.end = static_cast<int64_t>(b) - static_cast<int64_t>(n);
                it.start = static_cast<int64_t>(a);
                break;
            default: a = 0, b = n; break;
        }
        items.push_back(it);
        sel.push_back(ResolvedSlice{a, b, step});
        // The length is ceil((b - a) / step). For example, a = 1, b = 6, step 2 gives (5 + 1) / 2
        // = 3, reading positions 1, 3 and 5.
        shape.push((b - a + static_cast<uint64_t>(step) - 1) / static_cast<uint64_t>(step));
    }
    Ref want = ref_map(r, shape, [&](const DimDyn& o) {
        DimDyn i = o;
        for (std::size_t d = 0; d < i.size(); ++d) i[d] = sel[d].start + o[d] * static_cast<uint64_t>(sel[d].step);
        return i;
    });
    std::string name = "slice";
    for (const ResolvedSlice& s : sel) name += fmt::format(" {}:{}:{}", s.start, s.end, s.step);
    auto spec = SliceSpec::make(items);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(spec.has_value());
    return {name, wrap(Slice::make(std::move(in), *spec)), std::move(want)};
}

// np.flip over a random subset of the dims, listed in random order.
inline Step flip_step(ArrayStorageAny in, const Ref& r, Rng& rng) {
    Sizes dims;
    // Each dim is flipped with probability one half, in shuffled order. A flipped dim of length n
    // reads n - 1 - o.
    for (std::size_t d = 0; d < r.shape.size(); ++d)
        if (rng() % 2) dims.push_back(d);
    std::shuffle(dims.begin(), dims.end(), rng);
    std::vector<bool> flipped(r.shape.size(), false);
    for (std::size_t d : dims) flipped[d] = true;
    Ref want = ref_map(r, r.shape, [&](const DimDyn& o) {
        DimDyn i = o;
        for (std::size_t d = 0; d < i.size(); ++d)
            if (flipped[d]) i[d] = r.shape[d] - 1 - o[d];
        return i;
    });
    return {fmt::format("flip {}", list(dims)), wrap(Flip::make(std::move(in), dims)), std::move(want)};
}

inline Step random_step(Op op, ArrayStorageAny in, const Ref& r, Rng& rng) {
    switch (op) {
        case Op::Broadcast: return broadcast_step(std::move(in), r, rng);
        case Op::BroadcastInsert: return broadcast_insert_step(std::move(in), r, rng);
        case Op::InsertDim: return insert_dim_step(std::move(in), r, rng);
        case Op::RemoveDim: return remove_dim_step(std::move(in), r, rng);
        case Op::PermuteDims: return permute_step(std::move(in), r, rng);
        case Op::Reshape: return reshape_step(std::move(in), r, rng);
        case Op::Slice: return slice_step(std::move(in), r, rng);
        case Op::Flip: return flip_step(std::move(in), r, rng);
    }
    // Reached only for a value outside the enumerators, and it gives the function a return on
    // every path.
    return flip_step(std::move(in), r, rng);
}

// Random inputs from every source, each wrapped in one random step of `op`, read against the
// reference; then a second random step of any kind on top, read again.
inline void property_check(Op op, uint64_t seed, int rounds = 12) {
    // Each round draws a shape of 0..4 dims and one of four dtypes, builds the reference once, and
    // feeds that same reference through every storage source.
    Rng rng(seed);
    const Dtype dtypes[] = {Dtype::scalar(ScalarKind::F64), Dtype::scalar(ScalarKind::U8),
                            Dtype::scalar(ScalarKind::I16), Dtype::scalar(ScalarKind::ComplexF64)};
    for (int round = 0; round < rounds; ++round) {
        const DimDyn shape = random_shape(rng() % 5, 4, rng);
        const Dtype& dt = dtypes[rng() % std::size(dtypes)];
        const Ref r = random_ref(shape, dt, rng);
        for (Source src : ALL_SOURCES) {
            ArrayStorageAny input = source_of(r, src, rng);
            Step step = random_step(op, input, r, rng);
            SCOPED_TRACE(fmt::format("round {}: {} {} of {}: {}", round, source_name(src), dt.display(), shape, step.name));
            ASSERT_TRUE(step.node.has_value()) << step.node.error().message();
            expect_reads(*step.node, step.want, rng);
            // A failed ASSERT inside expect_reads only leaves that helper, so the check returns
            // here to stop after the first fatal failure.
            if (::testing::Test::HasFatalFailure()) return;

            const Op second = ALL_OPS[rng() % std::size(ALL_OPS)];
            // The second step takes the first step's node as its input and that step's reference
            // as its r, so its expectation composes both operations. Its trace stacks on the first
            // step's trace.
            Step chained = random_step(second, *step.node, step.want, rng);
            SCOPED_TRACE("then " + chained.name);
            ASSERT_TRUE(chained.node.has_value()) << chained.node.error().message();
            expect_reads(*chained.node, chained.want, rng, 2);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace vek::test
