/*
 * Tests the n-dimensional iterators against plain reference loops. NdIterBuilder walks a box
 * [begin, end) in row-major order. Extensions attached to the builder carry per-position state:
 * strided offsets for one or several buffers, block offset and size, or a pair of both.
 * NdIterUnordered fuses a shape and per-buffer strides into a reduced layout and hands out runs of
 * equal stride. Each result is checked against an enumeration rebuilt from scratch (row_major_box,
 * block_pieces_reference, elements_reference), and bad inputs are checked through the exact panic
 * text that panic_text captures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "util/iter/block.hpp"
#include "util/iter/nd.hpp"
#include "util/iter/strides.hpp"
#include "util/nd_iter_unordered.hpp"
#include "util/nd_iter_unordered_dyn.hpp"
#include "test_support.hpp"

using vek::testing_support::panic_text;

using namespace vek;

namespace {

using U64s = std::vector<uint64_t>;
using I64s = std::vector<int64_t>;


// Lets the tables of plain U64s be passed where a DimDyn is wanted, and be formatted in failure
// messages.
DimDyn dd(const U64s& v) { return dim_dyn(v); }

// Copies any iterable dimension type into a U64s, so iterator output compares directly with vector
// literals.
template <class D>
U64s vec(const D& d) { return U64s(d.begin(), d.end()); }

// Row-major enumeration of [begin, end) written the obvious way.
std::vector<U64s> row_major_box(const U64s& begin, const U64s& end) {
    // Works like an odometer: the last dimension turns fastest and carries into the one before it.
    // For begin {0,0} and end {2,3}, idx runs {0,0},{0,1},{0,2}; then idx[1] hits 3, resets to 0
    // and carries, giving {1,0}.
    std::vector<U64s> out;
    // Any empty dimension empties the whole box. It must be checked first, because the loop below
    // always pushes begin before it tests anything.
    for (std::size_t d = 0; d < begin.size(); ++d)
        if (begin[d] >= end[d]) return out;
    U64s idx = begin;
    for (;;) {
        out.push_back(idx);
        std::size_t d = idx.size();
        for (;;) {
            // Carry ran off the front dimension, so every position has been pushed. For a 0-d box
            // this happens right after the single empty index is pushed, which gives the
            // one-element result the 0-d case expects.
            if (d == 0) return out;
            --d;
            if (++idx[d] < end[d]) break;
            // This dimension wrapped, so it restarts at begin (not 0) and the carry moves one
            // dimension left.
            idx[d] = begin[d];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// NdIter

TEST(NdIter, VisitsBoxInRowMajorOrderFromBegin) {
    struct Case {
        U64s begin, end;
        std::vector<U64s> expected;
    };
    const Case cases[] = {
        {{0, 0}, {2, 3}, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
        {{1, 2}, {3, 4}, {{1, 2}, {1, 3}, {2, 2}, {2, 3}}},
        {{0, 1}, {2, 1}, {}},       // begin == end in one dim: nothing
        {{}, {}, {{}}},             // 0-d: one position, the empty index
        {{5}, {8}, {{5}, {6}, {7}}},
    };
    for (const Case& c : cases) {
        // No extension is attached, so each position carries only its index.
        auto it = NdIterBuilder<DimDyn>(dd(c.begin), dd(c.end)).build();
        std::vector<U64s> got;
        it.for_each([&](const auto& p) { got.push_back(vec(p.index())); });
        EXPECT_EQ(got, c.expected) << fmt::format("{} .. {}", dd(c.begin), dd(c.end));
        // After for_each has consumed everything, the iterator reports itself finished.
        EXPECT_TRUE(it.done());
    }
}

TEST(NdIter, FixedRankMatchesObviousEnumeration) {
    // Fixed seed, so a failure reproduces with the same boxes.
    std::mt19937_64 rng(11);
    for (int iter = 0; iter < 200; ++iter) {
        U64s b(3), e(3);
        for (int d = 0; d < 3; ++d) {
            b[d] = rng() % 4;
            // Each extent is 0 to 3, so empty dimensions come up often, and begin is nonzero in
            // most draws.
            e[d] = b[d] + rng() % 4;
        }
        // Same walk through the fixed-rank Dim<3> path, which the case table above never uses.
        auto it = NdIterBuilder<Dim<3>>(Dim<3>{b[0], b[1], b[2]}, Dim<3>{e[0], e[1], e[2]}).build();
        std::vector<U64s> got;
        it.for_each([&](const auto& p) { got.push_back(vec(p.index())); });
        EXPECT_EQ(got, row_major_box(b, e));
    }
}

TEST(NdIter, RejectsBrokenBoxes) {
    // The three checks share one combined assertion, so each fails with the same text. Here dim 1
    // has begin 3 > end 2.
    EXPECT_EQ(panic_text([] { NdIterBuilder<DimDyn>(dd({0, 3}), dd({2, 2})).build(); }),
              "assertion failed: begin.len() == ndim && end.len() == ndim && ext.check_ndim(ndim) && begin <= end");
    EXPECT_EQ(panic_text([] { NdIterBuilder<DimDyn>(dd({0, 0}), dd({2})).build(); }),
              "assertion failed: begin.len() == ndim && end.len() == ndim && ext.check_ndim(ndim) && begin <= end");
    // An extension of another rank than the box.
    EXPECT_EQ(panic_text([] {
                  // Box rank 2 but the strides extension has rank 1, so the extension's ndim check
                  // fails.
                  NdIterBuilder<DimDyn>(dd({0, 0}), dd({2, 2}))
                      .with_ext(NdIterExtStridesOffset<DimDyn>(dd({8}), 0))
                      .build();
              }),
              "assertion failed: begin.len() == ndim && end.len() == ndim && ext.check_ndim(ndim) && begin <= end");
}

// ---------------------------------------------------------------------------------------------
// Block pieces

struct Piece {
    // index is the block's position in the block grid; offset is where the region starts inside
    // that block; size is how many elements of the region lie in it, per dimension.
    U64s index, offset, size;
    friend bool operator==(const Piece&, const Piece&) = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
    return os << fmt::format("{{{} off {} size {}}}", dd(p.index), dd(p.offset), dd(p.size));
}

// Turns the element range into a block range: the first block is floor(b/bs), and the end is
// ceil(e/bs). For b=3, e=10, bs=4 that is blocks 0 up to 3, so the box handed to the builder is in
// blocks, while the extension is given the element range.
std::vector<Piece> block_pieces(const U64s& b, const U64s& e, const U64s& bs) {
    U64s bb, be;
    for (std::size_t d = 0; d < b.size(); ++d) {
        bb.push_back(b[d] / bs[d]);
        // Ceiling division. When e lands on a block boundary (e=8, bs=4), no extra trailing block
        // is produced.
        be.push_back(e[d] / bs[d] + (e[d] % bs[d] != 0));
    }
    auto it = NdIterBuilder<DimDyn>(dd(bb), dd(be)).with_block_offset_size_ext(b, e, bs).build();
    std::vector<Piece> out;
    it.for_each([&](const auto& p) { out.push_back({vec(p.index()), vec(p.ext().offset()), vec(p.ext().size())}); });
    return out;
}

// Each covering block intersected with the region, computed from scratch.
std::vector<Piece> block_pieces_reference(const U64s& b, const U64s& e, const U64s& bs) {
    U64s bb, be;
    for (std::size_t d = 0; d < b.size(); ++d) {
        bb.push_back(b[d] / bs[d]);
        be.push_back(e[d] / bs[d] + (e[d] % bs[d] != 0));
    }
    std::vector<Piece> out;
    for (const U64s& idx : row_major_box(bb, be)) {
        Piece p{idx, {}, {}};
        for (std::size_t d = 0; d < b.size(); ++d) {
            // Clips the block [idx*bs, (idx+1)*bs) to the region. For b=3, e=10, bs=4 and block 0:
            // lo=max(3,0)=3 and hi=min(10,4)=4, so offset 3 and size 1. An empty region off a
            // boundary, such as 5..5 by 4, still yields block 1 with size 0.
            const uint64_t lo = std::max(b[d], idx[d] * bs[d]);
            const uint64_t hi = std::min(e[d], (idx[d] + 1) * bs[d]);
            p.offset.push_back(lo - idx[d] * bs[d]);
            p.size.push_back(hi - lo);
        }
        out.push_back(p);
    }
    return out;
}

TEST(NdIterBlock, PiecesOfElementRanges) {
    struct Case {
        U64s begin, end, block;
        std::vector<Piece> expected;
    };
    // In the 2-D cases, block (0,2) of {0,1}..{2,7} by {2,3} spans dim 1 elements 6..9. Clipped to
    // 7 that is offset 0, size 1.
    const Case cases[] = {
        {{3}, {10}, {4}, {{{0}, {3}, {1}}, {{1}, {0}, {4}}, {{2}, {0}, {2}}}},
        {{5}, {7}, {4}, {{{1}, {1}, {2}}}},
        {{4}, {8}, {4}, {{{1}, {0}, {4}}}},  // block 2 is never handed out
        {{0}, {10}, {4}, {{{0}, {0}, {4}}, {{1}, {0}, {4}}, {{2}, {0}, {2}}}},
        // Dim 1's pieces return to the first block's values at every wrap.
        {{0, 1},
         {2, 7},
         {2, 3},
         {{{0, 0}, {0, 1}, {2, 2}}, {{0, 1}, {0, 0}, {2, 3}}, {{0, 2}, {0, 0}, {2, 1}}}},
        {{1, 1},
         {4, 7},
         {2, 3},
         {{{0, 0}, {1, 1}, {1, 2}},
          {{0, 1}, {1, 0}, {1, 3}},
          {{0, 2}, {1, 0}, {1, 1}},
          {{1, 0}, {0, 1}, {2, 2}},
          {{1, 1}, {0, 0}, {2, 3}},
          {{1, 2}, {0, 0}, {2, 1}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(block_pieces(c.begin, c.end, c.block), c.expected);
}

TEST(NdIterBlock, PiecesTileAnyRegionExactly) {
    std::mt19937_64 rng(5);
    for (int iter = 0; iter < 500; ++iter) {
        // ndim may be 0. Block sizes start at 1, so no division by zero reaches the helpers.
        const std::size_t ndim = rng() % 4;
        U64s b(ndim), e(ndim), bs(ndim);
        for (std::size_t d = 0; d < ndim; ++d) {
            bs[d] = 1 + rng() % 5;
            b[d] = rng() % 12;
            e[d] = b[d] + rng() % 12;
        }
        EXPECT_EQ(block_pieces(b, e, bs), block_pieces_reference(b, e, bs))
            << fmt::format("{} .. {} by {}", dd(b), dd(e), dd(bs));
    }
}

TEST(NdIterBlock, RejectsBrokenRanges) {
    struct Case {
        U64s begin, end, block;
        const char* message;
    };
    // The last case's zero block size hits the remainder in from_range before any other check.
    const Case cases[] = {
        {{0, 0}, {4}, {2, 2}, "assertion failed: ndim == end.as_ref().len() && ndim == block_shape.as_ref().len()"},
        {{0, 0}, {4, 4}, {2}, "assertion failed: ndim == end.as_ref().len() && ndim == block_shape.as_ref().len()"},
        {{0, 5}, {4, 4}, {2, 2}, "assertion failed: begin[dim] <= end[dim]"},
        {{0, 0}, {4, 4}, {2, 0}, "attempt to calculate the remainder with a divisor of zero"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(panic_text([&] { NdIterExtBlockOffsetSize<DimDyn>::from_range(c.begin, c.end, c.block); }),
                  c.message);
}

// ---------------------------------------------------------------------------------------------
// Offset extensions

TEST(NdIterStrides, MultiOffsetsFollowEachBuffer) {
    using Ext = NdIterExtStridesOffsetMulti<Dim<2>, uint64_t, 2>;
    // Two buffers walk the same 2 x 3 box with their own strides. At index (1,0) the offsets are
    // 24*1 and 8*1 = {24, 8}, and at (0,1) they are 8 and 16.
    auto it = NdIterBuilder<Dim<2>>(Dim<2>{0, 0}, Dim<2>{2, 3})
                  .with_strides_offset_multi_ext<uint64_t, 2>({Dim<2>{24, 8}, Dim<2>{8, 16}})
                  .build();
    // The builder names the extension type from its template arguments, and the iterator exposes
    // it as Ext.
    static_assert(std::is_same_v<decltype(it)::Ext, Ext>);
    std::vector<std::array<uint64_t, 2>> got;
    it.for_each([&](const auto& p) { got.push_back(p.ext().offsets()); });
    const std::vector<std::array<uint64_t, 2>> expected = {{0, 0}, {8, 16}, {16, 32}, {24, 8}, {32, 24}, {40, 40}};
    EXPECT_EQ(got, expected);
}

TEST(NdIterStrides, OffsetStartsAtBeginAndWrapsThroughNegativeStrides) {
    // A flipped 3 x 4 view of i32 rows: rows walk downward from the last row's start.
    using D = Dim<2>;
    // The offset is the absolute index dotted with the strides, not measured from begin. The first
    // position (1,1) gives -16+4 = -12, and the step from (1,3) to (2,1) gives -32+4 = -28.
    auto it = NdIterBuilder<D>(D{1, 1}, D{3, 4}).with_strides_offset_ext<int64_t>(std::array<int64_t, 2>{-16, 4}).build();
    std::vector<int64_t> got;
    it.for_each([&](const auto& p) {
        got.push_back(p.ext().offset());
        EXPECT_EQ(p.ext().offset(), -16 * static_cast<int64_t>(p.index()[0]) + 4 * static_cast<int64_t>(p.index()[1]));
    });
    EXPECT_EQ(got, (std::vector<int64_t>{-12, -8, -4, -28, -24, -20}));

    // The same walk with the stride carried as an unsigned value lands on the same bytes.
    auto itu = NdIterBuilder<D>(D{1, 1}, D{3, 4})
                   .with_strides_offset_ext<uint64_t>(std::array<uint64_t, 2>{static_cast<uint64_t>(-16), 4})
                   .build();
    std::vector<int64_t> gotu;
    itu.for_each([&](const auto& p) { gotu.push_back(static_cast<int64_t>(p.ext().offset())); });
    EXPECT_EQ(gotu, got);
}

TEST(NdIterStrides, PairWithBlocksUpdatesBoth) {
    // Blocks of 2 x 3 over the element region [1, 4) x [1, 7), plus the offset of each block in a
    // row-major grid of 2 x 3 blocks of 24 bytes each.
    const U64s b = {1, 1}, e = {4, 7}, bs = {2, 3};
    // The box {0,0}..{2,3} is exactly the block range of the element region: {1/2, 1/3} = {0,0}
    // and ceil({4/2, 7/3}) = {2,3]. The extensions attached in this order come back as first
    // (strides) and second (blocks).
    auto it = NdIterBuilder<DimDyn>(dd({0, 0}), dd({2, 3}))
                  .with_strides_offset_ext<uint64_t>(dd({72, 24}))
                  .with_block_offset_size_ext(b, e, bs)
                  .build();
    const auto expected = block_pieces_reference(b, e, bs);
    std::size_t n = 0;
    it.for_each([&](const auto& p) {
        // Stops this call before expected[n] is read past its end if the iterator yields extra
        // positions. The count check after the walk still reports the surplus.
        ASSERT_LT(n, expected.size());
        EXPECT_EQ(p.ext().first.offset(), 72 * p.index()[0] + 24 * p.index()[1]);
        EXPECT_EQ(vec(p.ext().second.offset()), expected[n].offset);
        EXPECT_EQ(vec(p.ext().second.size()), expected[n].size);
        ++n;
    });
    EXPECT_EQ(n, expected.size());
}

// ---------------------------------------------------------------------------------------------
// Unordered walk: the fused layout

template <std::size_t N>
struct LayoutCase {
    const char* what;
    U64s shape;
    std::array<I64s, N> strides;
    std::array<ItemLayout, N> items;
    // Which buffers may reorder dimensions. A buffer set to false still has its strides fused and
    // permuted along with the rest.
    std::array<bool, N> order_by;
    // expected
    U64s fused;
    std::array<I64s, N> fused_strides;
    // aligned and contiguous are per buffer and are read back through it.aligned(a) and
    // it.inner_contiguous(a).
    std::array<bool, N> aligned;
    std::array<bool, N> contiguous;
};

template <std::size_t N>
void check_layout(const LayoutCase<N>& c) {
    // Spans view c.strides, which outlives the iterator built below.
    std::array<std::span<const int64_t>, N> s;
    for (std::size_t a = 0; a < N; ++a) s[a] = c.strides[a];
    const auto it = NdIterUnordered<N>::new_with(c.shape, s, c.items, c.order_by);
    EXPECT_EQ(vec(it.shape()), c.fused) << c.what;
    for (std::size_t a = 0; a < N; ++a) {
        I64s got;
        // Fused strides come back as uint64_t and are cast back so negative strides compare with
        // the table.
        for (uint64_t x : it.strides(a)) got.push_back(static_cast<int64_t>(x));
        EXPECT_EQ(got, c.fused_strides[a]) << c.what << " array " << a;
        EXPECT_EQ(it.aligned(a), c.aligned[a]) << c.what << " array " << a;
        EXPECT_EQ(it.inner_contiguous(a), c.contiguous[a]) << c.what << " array " << a;
    }
}

TEST(NdIterUnordered, FusedLayoutOneBuffer) {
    const ItemLayout f64{8, 8};
    // The unaligned cases (41 for f64 here, 7 for i16 below) show that a stride that is not a
    // multiple of the item layout's value clears aligned. The "empty" and "0-d" rows show the
    // fused result keeps one dimension whose stride is the item layout's value rather than any
    // caller stride.
    const LayoutCase<1> cases[] = {
        {"empty", {3, 0, 5}, {{{7, 3, 1}}}, {f64}, {true}, {0}, {{{8}}}, {true}, {true}},
        {"0-d", {}, {{{}}}, {f64}, {true}, {1}, {{{8}}}, {true}, {true}},
        {"all ones", {1, 1, 1}, {{{3, 5, 7}}}, {f64}, {true}, {1}, {{{8}}}, {true}, {true}},
        {"C order", {4, 5, 6}, {{{240, 48, 8}}}, {f64}, {true}, {120}, {{{8}}}, {true}, {true}},
        {"F order", {4, 5, 6}, {{{8, 32, 160}}}, {f64}, {true}, {120}, {{{8}}}, {true}, {true}},
        {"unit dims dropped", {4, 1, 6}, {{{48, 999, 8}}}, {f64}, {true}, {24}, {{{8}}}, {true}, {true}},
        {"negative stride goes outermost, unreversed",
         {3, 4}, {{{32, -8}}}, {f64}, {true}, {4, 3}, {{{-8, 32}}}, {true}, {false}},
        {"equal strides keep caller order", {2, 3}, {{{8, 8}}}, {f64}, {true}, {2, 3}, {{{8, 8}}}, {true}, {true}},
        {"zero-stride dims fuse with each other", {2, 3, 4}, {{{0, 0, 8}}}, {f64}, {true}, {6, 4}, {{{0, 8}}},
         {true}, {true}},
        // d1 has stride 0: it does not move, and d2 passes over it to the front.
        {"broadcast dim passed over", {2, 3, 4}, {{{8, 0, 64}}}, {f64}, {true}, {4, 2, 3}, {{{64, 8, 0}}},
         {true}, {false}},
        {"no order_by keeps caller order", {4, 5, 6}, {{{8, 32, 160}}}, {f64}, {false}, {4, 5, 6},
         {{{8, 32, 160}}}, {true}, {false}},
        {"no order_by still fuses", {4, 5, 6}, {{{240, 48, 8}}}, {f64}, {false}, {120}, {{{8}}}, {true}, {true}},
        {"unaligned stride", {3, 5}, {{{41, 8}}}, {f64}, {true}, {3, 5}, {{{41, 8}}}, {false}, {true}},
        // Fusing would wrap the run length to 2^80 mod 2^64 = 0.
        {"extent product past 2^64 stays unfused", {uint64_t{1} << 40, uint64_t{1} << 40}, {{{0, 0}}}, {f64},
         {true}, {uint64_t{1} << 40, uint64_t{1} << 40}, {{{0, 0}}}, {true}, {false}},
    };
    for (const auto& c : cases) check_layout(c);
}

TEST(NdIterUnordered, FusedLayoutSeveralBuffers) {
    const ItemLayout f64{8, 8}, i32{4, 4}, i16{2, 2}, byte{1, 1};
    // Only the first ordering buffer picks the order. The others can still stop two dimensions
    // from fusing, as the F-order second buffer does in the first row.
    const LayoutCase<2> cases2[] = {
        {"C and F: first decides, second blocks fusion",
         {4, 5, 6}, {{{240, 48, 8}, {8, 32, 160}}}, {f64, f64}, {true, true},
         {4, 5, 6}, {{{240, 48, 8}, {8, 32, 160}}}, {true, true}, {true, false}},
        {"stride 0 in the first: second orders",
         {3, 4}, {{{0, 8}, {8, 24}}}, {f64, f64}, {true, true},
         {4, 3}, {{{8, 0}, {24, 8}}}, {true, true}, {false, true}},
        {"second buffer not flagged does not order",
         {3, 4}, {{{0, 8}, {8, 24}}}, {f64, f64}, {true, false},
         {3, 4}, {{{0, 8}, {8, 24}}}, {true, true}, {true, false}},
        {"tie in the first broken by the second",
         {2, 3}, {{{8, 8}, {4, 12}}}, {f64, i32}, {true, true},
         {3, 2}, {{{8, 8}, {12, 4}}}, {true, true}, {true, true}},
        {"per-buffer alignment",
         {2, 3}, {{{12, 4}, {7, 2}}}, {i32, i16}, {true, true},
         {2, 3}, {{{12, 4}, {7, 2}}}, {true, false}, {true, true}},
    };
    for (const auto& c : cases2) check_layout(c);
    const LayoutCase<3> cases3[] = {
        {"index buffer is fused over but not ordering",
         {3, 4}, {{{32, 8}, {32, 8}, {1, 3}}}, {f64, f64, byte}, {true, true, false},
         {3, 4}, {{{32, 8}, {32, 8}, {1, 3}}}, {true, true, true}, {true, true, false}},
        {"all three contiguous fuse",
         {3, 4}, {{{32, 8}, {16, 4}, {4, 1}}}, {f64, i32, byte}, {true, true, true},
         {12}, {{{8}, {4}, {1}}}, {true, true, true}, {true, true, true}},
    };
    for (const auto& c : cases3) check_layout(c);
}

TEST(NdIterUnordered, RejectsBrokenInvariants) {
    // Three dimensions in the shape but only two strides.
    const I64s s2 = {8, 8};
    const U64s shape3 = {2, 2, 2};
    EXPECT_EQ(panic_text([&] {
                  NdIterUnordered<1>::new_with(shape3, {std::span<const int64_t>(s2)}, {ItemLayout{8, 8}}, {true});
              }),
              "assertion failed: strides.len() == shape.len()");
    // Nine dimensions are more than the unordered walk accepts, and the panic comes from the push
    // that overflows its fixed-capacity storage.
    const U64s shape9(9, 2);
    const I64s s9(9, 8);
    EXPECT_EQ(panic_text([&] {
                  NdIterUnordered<1>::new_with(shape9, {std::span<const int64_t>(s9)}, {ItemLayout{8, 8}}, {true});
              }),
              "assertion failed: self.len() < Self::CAPACITY");
}

// ---------------------------------------------------------------------------------------------
// Unordered walk: runs

template <std::size_t N>
using Tuple = std::array<uint64_t, N>;

// Every element's offset tuple, from the caller's (unfused) shape and strides.
template <std::size_t N>
std::vector<Tuple<N>> elements_reference(const U64s& shape, const std::array<I64s, N>& strides) {
    // Offsets are summed in uint64_t, so negative strides wrap modulo 2^64, the same way as the
    // iterator's unsigned offsets.
    std::vector<Tuple<N>> out;
    for (const U64s& idx : row_major_box(U64s(shape.size(), 0), shape)) {
        Tuple<N> t{};
        for (std::size_t a = 0; a < N; ++a)
            for (std::size_t d = 0; d < shape.size(); ++d) t[a] += idx[d] * static_cast<uint64_t>(strides[a][d]);
        out.push_back(t);
    }
    return out;
}

// One run: each buffer's offset at its first element, the element count, and each buffer's step
// between elements.
struct WalkRun {
    std::vector<uint64_t> offsets;
    uint64_t len;
    std::vector<uint64_t> inner;
    friend bool operator==(const WalkRun&, const WalkRun&) = default;
};

template <std::size_t N>
WalkRun make_run(const NdOffsets<N>& off, uint64_t len, const NdOffsets<N>& inner) {
    return {{off.begin(), off.end()}, len, {inner.begin(), inner.end()}};
}

template <std::size_t N>
void check_random_walks(uint64_t seed) {
    std::mt19937_64 rng(seed);
    bool saw_dyn = false;
    for (int iter = 0; iter < 400; ++iter) {
        // ndim is 0 to 8, so 0-d shapes and shapes near the fusion limit both occur.
        const std::size_t ndim = rng() % 9;
        U64s shape(ndim);
        // About one shape dimension in sixteen is empty, and the rest have extents 1 to 3, which
        // makes unit dimensions (dropped by fusion) common.
        for (auto& e : shape) e = (rng() % 16 == 0) ? 0 : 1 + rng() % 3;
        std::array<I64s, N> strides;
        for (auto& s : strides) {
            s.resize(ndim);
            if (rng() % 3 == 0) {  // a dense layout, so fusion happens
                // Row-major dense strides in units of 4. Shape {2,3} gives {12, 4}. An extent of 0
                // counts as 1 so that earlier strides stay nonzero.
                int64_t cur = 4;
                for (std::size_t d = ndim; d-- > 0;) {
                    s[d] = cur;
                    cur *= static_cast<int64_t>(std::max<uint64_t>(shape[d], 1));
                }
            } else {
                // Strides drawn from -8 to 16 in steps of 4, which covers negative, zero and
                // repeated values and stays a multiple of the ItemLayout{4,4} value.
                for (auto& x : s) x = static_cast<int64_t>(rng() % 7) * 4 - 8;
            }
        }
        std::array<ItemLayout, N> items;
        std::array<bool, N> order_by;
        std::array<std::span<const int64_t>, N> spans;
        for (std::size_t a = 0; a < N; ++a) {
            items[a] = ItemLayout{4, 4};
            // About three buffers in four take part in ordering.
            order_by[a] = rng() % 4 != 0;
            spans[a] = strides[a];
        }
        const auto it = NdIterUnordered<N>::new_with(shape, spans, items, order_by);
        const std::string what = fmt::format("shape {} strides[0] {}", dd(shape), ArrayVec<int64_t, NDIM_MAX>::from_range(strides[0]));

        // Invariants of the fused layout.
        ASSERT_GE(it.ndim(), 1u);
        // Above one fused dimension, no extent is 0 or 1. Unit dimensions are dropped, and an
        // empty shape collapses to the single dimension {0}.
        if (it.ndim() > 1) {
            for (uint64_t e : it.shape()) EXPECT_GE(e, 2u) << what;
        }
        // Across the 400 draws, at least one fused layout must reach rank 5 or more, which the
        // final check enforces.
        saw_dyn |= it.ndim() >= 5;

        std::vector<WalkRun> runs;
        it.for_each_run([&](const NdOffsets<N>& off, uint64_t len, const NdOffsets<N>& inner) {
            runs.push_back(make_run<N>(off, len, inner));
        });

        // Runs come in row-major order of the fused outer dims, each index counting up from 0.
        std::vector<WalkRun> expected_runs;
        // The last fused dimension is the run. One run is expected per index of the other
        // dimensions, and with one fused dimension the empty outer box still yields exactly one
        // run.
        const U64s fused = vec(it.shape());
        const U64s outer(fused.begin(), fused.end() - 1);
        for (const U64s& idx : row_major_box(U64s(outer.size(), 0), outer)) {
            NdOffsets<N> off{};
            for (std::size_t a = 0; a < N; ++a)
                for (std::size_t d = 0; d < outer.size(); ++d) off[a] += idx[d] * it.strides(a)[d];
            expected_runs.push_back(make_run<N>(off, fused.back(), it.inner_strides()));
        }
        EXPECT_EQ(runs, expected_runs) << what;

        // The type-erased walk gives the same runs.
        std::vector<WalkRun> runs_dyn;
        // The same iterator walked through the type-erased entry point must give identical runs in
        // identical order.
        nd_iter_unordered_for_each_run_dyn(it, [&](const NdOffsets<N>& off, uint64_t len, const NdOffsets<N>& inner) {
            runs_dyn.push_back(make_run<N>(off, len, inner));
        });
        EXPECT_EQ(runs_dyn, runs) << what;

        // Every element of the caller's shape is visited exactly once, at the right offsets.
        std::vector<Tuple<N>> got;
        // Expands each run back into per-element offset tuples, k steps of inner from its start.
        for (const WalkRun& r : runs)
            for (uint64_t k = 0; k < r.len; ++k) {
                Tuple<N> t;
                for (std::size_t a = 0; a < N; ++a) t[a] = r.offsets[a] + k * r.inner[a];
                got.push_back(t);
            }
        auto expected = elements_reference<N>(shape, strides);
        // Fusion may permute dimensions, so both sides are sorted and compared as multisets. This
        // checks that each element is visited exactly once, whatever the order.
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << what;
    }
    EXPECT_TRUE(saw_dyn);
}

// Each buffer count gets its own seed, so the three sweeps draw different layouts.
TEST(NdIterUnordered, RandomWalksCoverEveryElementInRowMajorRuns) {
    check_random_walks<1>(1);
    check_random_walks<2>(2);
    check_random_walks<3>(3);
}

TEST(NdIterUnordered, EmptyAndSingleElementGiveOneRun) {
    const U64s empty = {3, 0, 5}, ones = {1, 1};
    const I64s s3 = {40, 8, 8}, s2 = {0, 0};
    std::vector<WalkRun> runs;
    auto record = [&](const NdOffsets<2>& off, uint64_t len, const NdOffsets<2>& inner) {
        runs.push_back(make_run<2>(off, len, inner));
    };
    // A zero extent still gives one run, of length 0 at offset 0. The inner steps are the item
    // layouts' values (8 and 2), not any caller stride.
    NdIterUnordered<2>::new_with(empty, {s3, s3}, {ItemLayout{8, 8}, ItemLayout{2, 2}}, {true, true})
        .for_each_run(record);
    EXPECT_EQ(runs, (std::vector<WalkRun>{{{0, 0}, 0, {8, 2}}}));
    runs.clear();
    // All-unit dimensions fuse to one dimension of extent 1, so there is one run of one element,
    // even with zero strides.
    NdIterUnordered<2>::new_with(ones, {s2, s2}, {ItemLayout{8, 8}, ItemLayout{2, 2}}, {true, true})
        .for_each_run(record);
    EXPECT_EQ(runs, (std::vector<WalkRun>{{{0, 0}, 1, {8, 2}}}));
}

}  // namespace
