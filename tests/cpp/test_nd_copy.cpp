/*
 * Tests NdCopier, which copies the elements of an n-dimensional shape between strided byte
 * layouts. make_layout derives byte strides from a memory-order permutation with padding, gaps,
 * mirrored and broadcast dims, and make_buffer surrounds the layout's span with random guard
 * bytes. reference_copy writes every index tuple one by one. check_random_copies sends random
 * requests through the copier, compares whole buffers with the reference result, and records which
 * inner loop select_loop chose, so tests can require every loop family to run. Table tests fix the
 * copy driver chosen per item size and alignment, the loop chosen for given shapes, worked cases
 * and panic texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "util/arrayvec.hpp"
#include "util/nd_copy.hpp"
#include "test_support.hpp"

using vek::testing_support::panic_text;

using namespace vek;

namespace {

using U64s = std::vector<uint64_t>;
using I64s = std::vector<int64_t>;
using Bytes = std::vector<std::byte>;


// Random padding on each side of every buffer; a write outside the layout's span changes it and
// fails the whole-buffer comparison.
constexpr std::size_t GUARD = 64;

// A strided layout of a shape: byte strides, where the element with all indices 0 sits inside
// the layout's span, and how many bytes the span takes.
struct Layout {
    // strides are byte strides indexed by dim, origin is the offset of the all-zero element from
    // the span's start, and span is the number of bytes from the lowest to the highest addressed
    // byte.
    I64s strides;
    uint64_t origin = 0;
    uint64_t span = 0;
};

struct LayoutOpts {
    std::vector<std::size_t> perm;  // memory order, outermost first
    uint64_t inner_pad = 0;         // extra bytes per element along the innermost dim
    std::vector<uint64_t> gaps;     // extra bytes after each dim's full pass
    std::vector<bool> negative;
    std::vector<bool> zero;         // broadcast dims (sources only)
};

// Walks perm from the innermost dim outward. Each dim's stride is the running size, which then
// grows by the extent and the dim's gap. For shape {2, 3}, w = 4 and perm {0, 1}, dim 1 gets 4 and
// the running size becomes 12, so dim 0 gets 12.
Layout make_layout(const U64s& shape, std::size_t w, const LayoutOpts& o, std::mt19937_64& rng) {
    const std::size_t n = shape.size();
    Layout l;
    l.strides.assign(n, 0);
    int64_t cur = static_cast<int64_t>(w + o.inner_pad);
    for (std::size_t k = n; k-- > 0;) {
        const std::size_t d = o.perm[k];
        int64_t s = cur;
        // An extent of 0 counts as 1 so that outer strides stay nonzero. Zeroing and negating
        // below happen after the running size has grown, so outer strides are not affected by
        // them.
        cur = cur * static_cast<int64_t>(std::max<uint64_t>(shape[d], 1)) + static_cast<int64_t>(o.gaps[d]);
        if (o.zero[d]) s = 0;
        if (o.negative[d]) s = -s;
        // With extent 1 the only index is 0, so a random stride in [-50, 50] lets the test check
        // that the copier ignores these strides.
        if (shape[d] == 1) s = static_cast<int64_t>(rng() % 101) - 50;  // never addressed
        l.strides[d] = s;
    }
    // lo sums the negative reaches and hi the positive ones. For strides {-16, 4}, shape {3, 4}
    // and w = 4, the reaches are -32 and 12, so origin is 32 and span is 32 + 12 + 4 = 48.
    int64_t lo = 0, hi = 0;
    for (std::size_t d = 0; d < n; ++d) {
        const int64_t reach = static_cast<int64_t>(std::max<uint64_t>(shape[d], 1) - 1) * l.strides[d];
        (reach < 0 ? lo : hi) += reach;
    }
    l.origin = static_cast<uint64_t>(-lo);
    l.span = static_cast<uint64_t>(hi - lo) + w;
    return l;
}

// Guard bytes, a misalignment, the layout's span, guard bytes; all random.
struct Buffer {
    Bytes bytes;
    std::size_t origin;  // position of the element with all indices 0
};

Buffer make_buffer(const Layout& l, std::size_t misalign, std::mt19937_64& rng) {
    Buffer b;
    b.bytes.resize(GUARD + misalign + l.span + GUARD);
    for (auto& x : b.bytes) x = static_cast<std::byte>(rng());
    // The all-zero element sits after the leading guard, the misalignment and the layout's own
    // origin.
    b.origin = GUARD + misalign + l.origin;
    return b;
}

// The copy written the obvious way: every index tuple in row-major order, w bytes each.
void reference_copy(const std::byte* src, std::byte* dst, const U64s& shape, const I64s& ss, const I64s& ds,
                    std::size_t w) {
    // Any zero extent means no elements. Returning early is needed because the odometer below
    // would otherwise copy index 0 once.
    for (uint64_t e : shape)
        if (e == 0) return;
    U64s idx(shape.size(), 0);
    for (;;) {
        int64_t so = 0, doff = 0;
        for (std::size_t d = 0; d < shape.size(); ++d) {
            so += static_cast<int64_t>(idx[d]) * ss[d];
            doff += static_cast<int64_t>(idx[d]) * ds[d];
        }
        std::memcpy(dst + doff, src + so, w);
        // Odometer step: bump the last index and carry into earlier dims; a carry out of dim 0
        // ends the walk. A 0-d shape copies its one element and returns here.
        std::size_t d = shape.size();
        for (;;) {
            if (d == 0) return;
            --d;
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
        }
    }
}

U64s random_shape(std::mt19937_64& rng) {
    for (;;) {
        // Up to 8 dims, one extent in 25 is 0, and shapes with more than 2 dims use short extents.
        // Shapes over 4096 elements, counting zeros as 1, are drawn again.
        const std::size_t ndim = rng() % 9;
        U64s shape(ndim);
        static constexpr uint64_t LONG[] = {1, 2, 4, 8, 16, 32, 64, 3, 5, 100, 128};
        static constexpr uint64_t SHORT[] = {1, 1, 2, 2, 3, 4};
        for (auto& e : shape) {
            if (rng() % 25 == 0)
                e = 0;
            else if (ndim <= 2)
                e = LONG[rng() % std::size(LONG)];
            else
                e = SHORT[rng() % std::size(SHORT)];
        }
        uint64_t count = 1;
        for (uint64_t e : shape) count *= std::max<uint64_t>(e, 1);
        if (count <= 4096) return shape;
    }
}

// Half the time the perm is shuffled. One in four layouts gets an inner pad of 1..w+1 bytes, one
// dim in four gets a gap of 1..9 bytes, one in five is negated, and broadcast is left for the
// caller to set.
LayoutOpts random_opts(std::size_t ndim, std::size_t w, std::mt19937_64& rng) {
    LayoutOpts o;
    o.perm.resize(ndim);
    std::iota(o.perm.begin(), o.perm.end(), 0);
    if (rng() % 2) std::shuffle(o.perm.begin(), o.perm.end(), rng);
    o.inner_pad = rng() % 4 == 0 ? 1 + rng() % (w + 1) : 0;
    for (std::size_t d = 0; d < ndim; ++d) {
        o.gaps.push_back(rng() % 4 == 0 ? 1 + rng() % 9 : 0);
        o.negative.push_back(rng() % 5 == 0);
        o.zero.push_back(false);
    }
    return o;
}

using Seen = std::set<std::tuple<NdCopyLoopKind, bool, bool, bool>>;

struct Path {
    std::size_t w;
    uint16_t a;
};

// Random requests through the copier against the reference, comparing whole destination
// buffers: guard bytes and the gaps of strided layouts must come through untouched.
Seen check_random_copies(Path p, uint64_t seed, int iterations) {
    std::mt19937_64 rng(seed);
    const NdCopier copier(p.w, Alignment::of(p.a));
    Seen seen;
    for (int iter = 0; iter < iterations; ++iter) {
        const U64s shape = random_shape(rng);
        const std::size_t ndim = shape.size();
        const LayoutOpts dopts = random_opts(ndim, p.w, rng);
        LayoutOpts sopts = dopts;
        if (rng() % 3 != 0) sopts = random_opts(ndim, p.w, rng);  // else both sides share one layout
        // Broadcast 0 zeroes every source stride, broadcast 1 zeroes each dim at random, and
        // values 2 to 5 zero none.
        const int broadcast = static_cast<int>(rng() % 6);
        for (std::size_t d = 0; d < ndim; ++d) sopts.zero[d] = broadcast == 0 || (broadcast == 1 && rng() % 2);
        const Layout dl = make_layout(shape, p.w, dopts, rng);
        const Layout sl = make_layout(shape, p.w, sopts, rng);
        const std::size_t dmis = rng() % 3 == 0 ? rng() % 16 : 0;
        const std::size_t smis = rng() % 3 == 0 ? rng() % 16 : 0;
        const Buffer src = make_buffer(sl, smis, rng);
        Buffer dst = make_buffer(dl, dmis, rng);
        // expected starts as a byte copy of dst, guards included, so only bytes the reference
        // writes may differ.
        Buffer expected = dst;

        reference_copy(src.bytes.data() + src.origin, expected.bytes.data() + expected.origin, shape, sl.strides,
                       dl.strides, p.w);
        // The spans begin at the all-zero element; negative strides address bytes before that
        // start, which still lie inside the buffer because of origin.
        const NdCopyRequest req{
            std::span<const std::byte>(src.bytes).subspan(src.origin),
            std::span<std::byte>(dst.bytes).subspan(dst.origin),
            shape,
            sl.strides,
            dl.strides,
            p.w,
        };
        // select_loop is queried only for non-empty shapes.
        if (std::find(shape.begin(), shape.end(), 0) == shape.end()) {
            const NdCopyLoop l = copier.select_loop(req);
            seen.insert({l.kind, l.aligned, l.src_contiguous, l.dst_contiguous});
        }
        copier.copy(req);
        // The first mismatch is reported with its shape and strides, and the loops seen so far are
        // returned.
        if (dst.bytes != expected.bytes) {
            ADD_FAILURE() << fmt::format("item size {} alignment {}: shape {} src strides {} dst strides {}", p.w, p.a,
                                         ArrayVec<uint64_t, 16>::from_range(shape),
                                         ArrayVec<int64_t, 16>::from_range(sl.strides),
                                         ArrayVec<int64_t, 16>::from_range(dl.strides));
            return seen;
        }
    }
    return seen;
}

TEST(NdCopier, TypedPathsAgreeWithReference) {
    const Path paths[] = {{1, 1}, {2, 2}, {4, 4}, {8, 4}, {8, 8}, {16, 8}};
    for (const Path& p : paths) {
        // Seeds differ per path; for example w = 8 and a = 4 give 100 + 128 + 4 = 232.
        const Seen seen = check_random_copies(p, 100 + p.w * 16 + p.a, 3000);
        // Every inner loop family of the path was exercised, aligned and (where A > 1) not.
        using K = NdCopyLoopKind;
        // Each tuple is a loop kind followed by the aligned, source-contiguous and
        // destination-contiguous flags. The unaligned variants are required only when the
        // alignment exceeds 1, since every address satisfies alignment 1.
        std::vector<std::tuple<K, bool, bool, bool>> wanted = {
            {K::Element, true, true, true},        {K::ContiguousConstLen, true, true, true},
            {K::General, true, true, true},        {K::General, true, true, false},
            {K::General, true, false, true},       {K::General, true, false, false},
            {K::Broadcast, true, false, true},     {K::Broadcast, true, false, false},
        };
        if (p.a > 1) {
            wanted.push_back({K::General, false, true, true});
            wanted.push_back({K::General, false, false, false});
            wanted.push_back({K::Broadcast, false, false, true});
            wanted.push_back({K::ContiguousConstLen, false, true, true});
        }
        for (const auto& t : wanted)
            EXPECT_TRUE(seen.count(t)) << "item size " << p.w << " alignment " << p.a << ": loop "
                                       << static_cast<int>(std::get<0>(t)) << " aligned " << std::get<1>(t)
                                       << " src contiguous " << std::get<2>(t) << " dst contiguous "
                                       << std::get<3>(t) << " never ran";
    }
}

// Transposed layouts (the source contiguous along another dim than the destination) of every
// element path, 2 to 4 dims long enough to be tiled, with partial tiles, gaps, padding and
// mirrored outer dims: the tiled copy writes exactly what the reference writes, and nothing else.
TEST(NdCopier, TiledTransposesAgreeWithReference) {
    // Item sizes 3, 12 and 32 take the byte-wise driver, so tiling is checked for it as well.
    const Path paths[] = {{1, 1}, {2, 2}, {4, 4}, {8, 4}, {8, 8}, {16, 8}, {3, 1}, {12, 4}, {32, 8}};
    for (const Path& p : paths) {
        std::mt19937_64 rng(900 + p.w * 16 + p.a);
        const NdCopier copier(p.w, Alignment::of(p.a));
        int tiled = 0;
        for (int iter = 0; iter < 100; ++iter) {
            const std::size_t ndim = 2 + rng() % 3;
            U64s shape(ndim);
            // Every extent is at least 8; the upper bounds are 97 for 2 dims, 21 for 3 and 13 for
            // 4, which keeps the element count small.
            for (auto& e : shape) e = 8 + rng() % (ndim == 2 ? 90 : ndim == 3 ? 14 : 6);
            LayoutOpts sopts = random_opts(ndim, p.w, rng), dopts = random_opts(ndim, p.w, rng);
            std::iota(sopts.perm.begin(), sopts.perm.end(), 0);  // C order
            std::iota(dopts.perm.begin(), dopts.perm.end(), 0);
            // If the shuffle leaves the last dim innermost, swapping it to the front makes sure
            // the destination's inner dim differs from the source's.
            std::shuffle(dopts.perm.begin(), dopts.perm.end(), rng);
            if (dopts.perm.back() == ndim - 1) std::swap(dopts.perm.back(), dopts.perm.front());
            sopts.inner_pad = dopts.inner_pad = 0;  // both contiguous along their own inner dim
            // The inner dims are never mirrored, so both sides stay contiguous along their own
            // inner dim and the request is a true transpose.
            sopts.negative[ndim - 1] = dopts.negative[dopts.perm.back()] = false;
            const Layout sl = make_layout(shape, p.w, sopts, rng), dl = make_layout(shape, p.w, dopts, rng);
            const Buffer src = make_buffer(sl, rng() % 3 == 0 ? rng() % 16 : 0, rng);
            Buffer dst = make_buffer(dl, rng() % 3 == 0 ? rng() % 16 : 0, rng);
            Buffer expected = dst;
            reference_copy(src.bytes.data() + src.origin, expected.bytes.data() + expected.origin, shape, sl.strides,
                           dl.strides, p.w);
            const NdCopyRequest req{std::span<const std::byte>(src.bytes).subspan(src.origin),
                                    std::span<std::byte>(dst.bytes).subspan(dst.origin), shape, sl.strides, dl.strides,
                                    p.w};
            // At least 51 of the 100 requests must take the tiled loop.
            tiled += copier.select_loop(req).kind == NdCopyLoopKind::Tiled;
            copier.copy(req);
            ASSERT_EQ(dst.bytes, expected.bytes)
                << fmt::format("item size {}: shape {} src strides {} dst strides {}", p.w,
                               ArrayVec<uint64_t, 16>::from_range(shape), ArrayVec<int64_t, 16>::from_range(sl.strides),
                               ArrayVec<int64_t, 16>::from_range(dl.strides));
        }
        EXPECT_GT(tiled, 50) << "item size " << p.w;
    }
}

TEST(NdCopier, ByteWisePathsAgreeWithReference) {
    // None of these size and alignment pairs has a typed driver, so every request runs through the
    // byte-wise loops.
    const Path paths[] = {{3, 1}, {12, 4}, {4, 2}, {8, 1}, {8, 2}, {16, 16}, {6, 2}, {32, 8}, {5, 1}};
    for (const Path& p : paths) {
        const Seen seen = check_random_copies(p, 200 + p.w * 16 + p.a, 1500);
        using K = NdCopyLoopKind;
        for (const auto& t : {std::tuple{K::Element, true, true, true}, std::tuple{K::Untyped, false, true, true},
                              std::tuple{K::Untyped, false, false, false},
                              std::tuple{K::UntypedBroadcast, false, false, true}})
            EXPECT_TRUE(seen.count(t)) << "item size " << p.w << ": loop " << static_cast<int>(std::get<0>(t))
                                       << " never ran";
    }
}

TEST(NdCopier, ChoosesDriverByItemSizeAndAlignment) {
    struct Case {
        std::size_t w;
        uint16_t a;
        NdCopier::CopyFn fn;
    };
    // A typed driver exists only for these exact pairs: 8 bytes at alignment 4 copies as U32Pair
    // and 16 at 8 as U64Pair. Any other pairing, including 4/2, 16/16, 2/1 and itemsize 0, uses
    // copy_untyped.
    const Case cases[] = {
        {1, 1, &NdCopier::scalar_fn<uint8_t>},   {2, 2, &NdCopier::scalar_fn<uint16_t>},
        {4, 4, &NdCopier::scalar_fn<uint32_t>},  {8, 4, &NdCopier::scalar_fn<U32Pair>},
        {8, 8, &NdCopier::scalar_fn<uint64_t>},  {16, 8, &NdCopier::scalar_fn<U64Pair>},
        {4, 2, &NdCopier::copy_untyped},         {8, 1, &NdCopier::copy_untyped},
        {8, 2, &NdCopier::copy_untyped},         {16, 16, &NdCopier::copy_untyped},
        {12, 4, &NdCopier::copy_untyped},        {3, 1, &NdCopier::copy_untyped},
        {32, 8, &NdCopier::copy_untyped},        {2, 1, &NdCopier::copy_untyped},
        {0, 1, &NdCopier::copy_untyped},
    };
    for (const Case& c : cases) EXPECT_EQ(NdCopier(c.w, Alignment::of(c.a)).copy_fn(), c.fn) << c.w << "/" << c.a;
}

TEST(NdCopier, SelectsInnerLoop) {
    using K = NdCopyLoopKind;
    struct Case {
        const char* what;
        std::size_t w;
        uint16_t a;
        U64s shape;
        I64s src_strides, dst_strides;
        std::size_t src_shift, dst_shift;  // bytes past a 64-aligned address
        NdCopyLoop expected;
    };
    // The last field counts elements for a constant-length copy, which is capped at 512 bytes: 32
    // * 16 and 64 * 8 qualify, while 64 * 16 and 128 * 8 fall back to General. Dense layouts fuse,
    // so 8 * 8 f32 becomes 64 elements but 1000 f32 do not fit. Extent-1 and 0-d shapes ignore
    // strides and shifts. Shifts of 4 and 12 are multiples of 4 and count as aligned, but a shift
    // of 2 does not. Byte-wise rows never report aligned.
    const Case cases[] = {
        {"64 Complex<f64> exceed 512 bytes", 16, 8, {64}, {16}, {16}, 0, 0, {K::General, true, true, true, 0}},
        {"32 Complex<f64> are 512 bytes", 16, 8, {32}, {16}, {16}, 0, 0, {K::ContiguousConstLen, true, true, true, 32}},
        {"64 u64", 8, 8, {64}, {8}, {8}, 0, 0, {K::ContiguousConstLen, true, true, true, 64}},
        {"128 u64", 8, 8, {128}, {8}, {8}, 0, 0, {K::General, true, true, true, 0}},
        {"C-ordered 1000 f32 fuse to one block copy", 4, 4, {10, 10, 10}, {400, 40, 4}, {400, 40, 4}, 0, 0,
         {K::General, true, true, true, 0}},
        {"8 x 8 f32 fuse to a constant-length copy", 4, 4, {8, 8}, {32, 4}, {32, 4}, 0, 0,
         {K::ContiguousConstLen, true, true, true, 64}},
        // The same two through the walk (F order) rather than the dense row-major shortcut.
        {"F-ordered 1000 f32", 4, 4, {10, 10, 10}, {4, 40, 400}, {4, 40, 400}, 0, 0,
         {K::General, true, true, true, 0}},
        {"F-ordered 8 x 8 f32", 4, 4, {8, 8}, {4, 32}, {4, 32}, 0, 0, {K::ContiguousConstLen, true, true, true, 64}},
        {"one-dim extent 1 ignores strides", 4, 4, {1}, {-7}, {3}, 1, 2, {K::Element, true, true, true, 0}},
        {"0-d copies one element", 4, 4, {}, {}, {}, 0, 0, {K::ContiguousConstLen, true, true, true, 1}},
        {"all extents 1", 4, 4, {1, 1, 1}, {5, 0, -9}, {1, 2, 3}, 0, 0, {K::ContiguousConstLen, true, true, true, 1}},
        {"all source strides 0", 4, 4, {10, 100}, {0, 0}, {400, 4}, 0, 0, {K::Broadcast, true, false, true, 0}},
        {"source broadcast along the inner dim", 8, 8, {4, 6}, {8, 0}, {48, 8}, 0, 0,
         {K::Broadcast, true, false, true, 0}},
        {"broadcast into a strided destination", 2, 2, {5}, {0}, {6}, 0, 0, {K::Broadcast, true, false, false, 0}},
        {"destination orders the walk", 8, 8, {4, 6}, {48, 8}, {8, 32}, 0, 0, {K::General, true, false, true, 0}},
        {"a transpose long enough in both dims is tiled", 4, 4, {8, 16}, {64, 4}, {4, 32}, 0, 0,
         {K::Tiled, true, false, true, 0}},
        {"byte-wise transposes are tiled too", 12, 4, {9, 9}, {108, 12}, {12, 108}, 0, 0,
         {K::Tiled, false, false, true, 0}},
        {"a transpose 7 long in one dim is not", 4, 4, {7, 16}, {64, 4}, {4, 28}, 0, 0,
         {K::General, true, false, true, 0}},
        {"contiguous source, strided destination", 4, 4, {5}, {4}, {12}, 0, 0, {K::General, true, true, false, 0}},
        {"odd source stride", 4, 4, {5}, {6}, {4}, 0, 0, {K::General, false, false, true, 0}},
        {"misaligned destination", 4, 4, {5}, {4}, {4}, 0, 2, {K::General, false, true, true, 0}},
        {"two words aligned to 4", 8, 4, {2, 2}, {16, 8}, {16, 8}, 4, 12, {K::ContiguousConstLen, true, true, true, 4}},
        {"two words misaligned", 8, 4, {2, 2}, {16, 8}, {16, 8}, 2, 0, {K::ContiguousConstLen, false, true, true, 4}},
        {"byte-wise contiguous", 12, 4, {10}, {12}, {12}, 0, 0, {K::Untyped, false, true, true, 0}},
        {"byte-wise broadcast", 12, 4, {10}, {0}, {12}, 0, 0, {K::UntypedBroadcast, false, false, true, 0}},
        {"byte-wise broadcast into strided", 12, 4, {10}, {0}, {24}, 0, 0, {K::Untyped, false, false, false, 0}},
        {"byte-wise 0-d", 3, 1, {}, {}, {}, 0, 0, {K::Untyped, false, true, true, 0}},
    };
    // Static 64-aligned arrays make each shift an exact offset from a 64-aligned address; only
    // select_loop is called on them.
    alignas(64) static std::byte src[64];
    alignas(64) static std::byte dst[64];
    for (const Case& c : cases) {
        const NdCopier copier(c.w, Alignment::of(c.a));
        const NdCopyRequest req{{src + c.src_shift, 1}, {dst + c.dst_shift, 1}, c.shape, c.src_strides,
                                c.dst_strides, c.w};
        EXPECT_EQ(copier.select_loop(req), c.expected) << c.what;
    }
}

TEST(NdCopier, NegativeRowStrideMirrorsRows) {
    // 3 x 4 u32, source pointer at its last row, row stride -16.
    uint32_t src[12], dst[12] = {};
    std::iota(std::begin(src), std::end(src), 0u);
    const U64s shape = {3, 4};
    const I64s ss = {-16, 4}, ds = {16, 4};
    const NdCopier copier(4, Alignment::of(4));
    // subspan(32) starts at row 2, which is 2 rows of 16 bytes, so destination row i receives
    // source row 2 - i.
    copier.copy({std::as_bytes(std::span(src)).subspan(32), std::as_writable_bytes(std::span(dst)), shape, ss, ds, 4});
    const uint32_t expected[12] = {8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3};
    EXPECT_TRUE(std::equal(std::begin(dst), std::end(dst), std::begin(expected)));
}

TEST(NdCopier, ByteWiseBroadcastOfManyElements) {
    // 1000 copies of one 12-byte element, contiguous (doubling fill) and every other slot.
    std::byte elem[12];
    for (int i = 0; i < 12; ++i) elem[i] = static_cast<std::byte>(0xA0 + i);
    const NdCopier copier(12, Alignment::of(4));
    // A step of 12 packs the copies, while 24 leaves a 12-byte hole between them whose 0x5C bytes
    // must survive.
    for (int64_t step : {12, 24}) {
        Bytes out(GUARD + 1000 * static_cast<std::size_t>(step) + GUARD, std::byte{0x5C});
        Bytes expected = out;
        const U64s shape = {1000};
        const I64s ss = {0}, ds = {step};
        copier.copy({elem, std::span(out).subspan(GUARD), shape, ss, ds, 12});
        for (std::size_t i = 0; i < 1000; ++i) std::memcpy(expected.data() + GUARD + i * step, elem, 12);
        EXPECT_EQ(out, expected) << "step " << step;
    }
}

TEST(NdCopier, EmptyRequestWritesNothing) {
    Bytes out(256, std::byte{0x33});
    const Bytes before = out;
    // The zero extent in the middle makes the request empty, even though out is both source and
    // destination; this is checked for a typed and a byte-wise copier.
    const U64s shape = {3, 0, 5};
    const I64s ss = {0, 0, 0}, ds = {80, 16, 4};
    for (auto [w, a] : {std::pair{4, 4}, std::pair{12, 4}}) {
        NdCopier(w, Alignment::of(a)).copy({out, out, shape, ss, ds, static_cast<std::size_t>(w)});
        EXPECT_EQ(out, before);
    }
}

TEST(NdCopier, StopsOnBrokenRequests) {
    alignas(16) std::byte buf[64] = {};
    const NdCopier typed(4, Alignment::of(4)), bytewise(3, Alignment::of(1));
    const U64s shape2 = {2, 2}, shape1 = {2};
    const I64s s2 = {8, 4}, s1 = {4}, none = {};
    // Both copiers report a stride count that differs from the shape's dim count with this one
    // message.
    const std::string lengths = "assertion failed: src_strides.len() == shape.len() && dst_strides.len() == shape.len()";
    for (const NdCopier* c : {&typed, &bytewise}) {
        const std::size_t w = c->itemsize();
        EXPECT_EQ(panic_text([&] { c->copy({buf, buf, shape2, s1, s2, w}); }), lengths);
        EXPECT_EQ(panic_text([&] { c->copy({buf, buf, shape2, s2, s1, w}); }), lengths);
        EXPECT_EQ(panic_text([&] { c->copy({buf, buf, shape1, none, s1, w}); }), lengths);
        // The request's itemsize must equal the copier's.
        EXPECT_EQ(panic_text([&] { c->copy({buf, buf, shape1, s1, s1, w + 1}); }),
                  "assertion failed: request.itemsize == copier.itemsize");
    }
    const U64s shape9(9, 2);
    const I64s s9(9, 0);
    // Nine dims panic with the same text as a push onto a full eight-entry DimDyn.
    EXPECT_EQ(panic_text([&] { typed.copy({buf, buf, shape9, s9, s9, 4}); }),
              "assertion failed: self.len() < Self::CAPACITY");
}

TEST(FillContiguous, WritesCountCopies) {
    std::mt19937_64 rng(9);
    for (std::size_t w : {1, 2, 3, 4, 5, 8, 12, 16, 24, 32, 64}) {
        for (std::size_t count : {0, 1, 2, 7, 33, 1000}) {
            Bytes elem(w);
            for (auto& x : elem) x = static_cast<std::byte>(rng());
            // Starting one byte past the guard makes the destination misaligned; count 0 must
            // leave the buffer unchanged.
            Bytes out(GUARD + 1 + count * w + GUARD);  // one byte in: a misaligned destination
            for (auto& x : out) x = static_cast<std::byte>(rng());
            Bytes expected = out;
            for (std::size_t i = 0; i < count; ++i) std::memcpy(expected.data() + GUARD + 1 + i * w, elem.data(), w);
            // The copies go back to back with no gap, and the random guard bytes on both sides
            // must be left untouched.
            nd_copy::fill_contiguous(elem.data(), out.data() + GUARD + 1, count, w);
            EXPECT_EQ(out, expected) << "item size " << w << " count " << count;
        }
    }
}

}  // namespace
