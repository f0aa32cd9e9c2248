// Reads of two-input bitwise nodes in the layouts that reach every loop variant through the
// pipeline, on top of the two-input fixture.
//
//   check_layouts(av, bv, want)   av, bv: row-major values of a 2-d region; want(a, b) the
//                                 expected element.  Reads the node over
//                                   dense a and b (all contiguous)
//                                   a in column-major memory (strided input)
//                                   a over a flipped view of reversed memory
//                                   dense inputs into a caller's strided destination
//                                   a column-major into a column-major destination
//                                   a sub-region of the dense inputs
//                                 and compares every element bit for bit; nothing stays on
//                                 loan and no destination byte outside the region is touched.
//   check_broadcast_count(av, c)  b one value at stride 0 (a Scalar) over short and long rows,
//                                 against the same node over a full array of c.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "op2_fixture.hpp"
#include "ops/shape/flip.hpp"

namespace vek::test {

template <class Node, class TA, class TB, class Want>
void check_layouts(const U64s& shape, const std::vector<TA>& av, const std::vector<TB>& bv, Want want) {
    using Out = typename Node::Output;
    ASSERT_EQ(shape.size(), 2u);
    const uint64_t rows = shape[0], cols = shape[1];
    ASSERT_EQ(av.size(), rows * cols);
    ASSERT_EQ(bv.size(), rows * cols);
    std::vector<Out> expect(av.size());
    for (std::size_t i = 0; i < av.size(); ++i) expect[i] = want(av[i], bv[i]);

    ReadContext ctx;
    auto check = [&](const char* what, const Node& node, StridedBuf* out, std::span<const Range> ranges) {
        SCOPED_TRACE(what);
        auto r = node.read_data(ranges, ctx, out);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        for_each_index({ranges[0].end - ranges[0].start, ranges[1].end - ranges[1].start}, [&](const U64s& idx) {
            const std::size_t k = (ranges[0].start + idx[0]) * cols + ranges[1].start + idx[1];
            const Out got = elem<Out>(*r, idx);
            ASSERT_TRUE(same_bits(got, expect[k]))
                << "element " << k << ": got " << bits_hex(got) << ", want " << bits_hex(expect[k]) << " (a "
                << bits_hex(av[k]) << ", b " << bits_hex(bv[k]) << ")";
        });
    };
    auto build = [](IntoType<TA> a, IntoType<TB> b) {
        auto n = Node::make(std::move(a), std::move(b));
        if (!n.has_value()) throw std::runtime_error(n.error().message());
        return std::move(*n);
    };
    const Ranges all = full_ranges(shape);

    const auto a_dense = dense_array<TA>(shape, av);
    const auto b_dense = dense_array<TB>(shape, bv);
    const auto a_cols = plain_array<TA>(shape, {1, static_cast<int64_t>(rows)}, [&](uint64_t k) { return av[k]; });
    // Memory holding each row reversed, read through a flip of dim 1.
    std::vector<TA> reversed(av.size());
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j) reversed[i * cols + j] = av[i * cols + (cols - 1 - j)];
    const auto a_rev = dense_array<TA>(shape, reversed);
    const std::size_t flip_dims[1] = {1};
    const ArrayStorageAny a_flipped = ArrayStorageAny::make(*Flip::make(a_rev.handle, flip_dims));

    check("dense", build(a_dense.view(), b_dense.view()), nullptr, all.span());
    check("column-major a", build(a_cols.view(), b_dense.view()), nullptr, all.span());
    check("flipped a", build(*IntoType<TA>::make(a_flipped), b_dense.view()), nullptr, all.span());
    {
        Dest dest(shape, {static_cast<int64_t>(3 * cols), 3}, sizeof(Out));
        StridedBuf d = dest.buf();
        check("strided destination", build(a_dense.view(), b_dense.view()), &d, all.span());
        EXPECT_TRUE(dest.untouched_outside());
    }
    {
        Dest dest(shape, {1, static_cast<int64_t>(rows)}, sizeof(Out));
        StridedBuf d = dest.buf();
        check("column-major a and destination", build(a_cols.view(), b_dense.view()), &d, all.span());
        EXPECT_TRUE(dest.untouched_outside());
    }
    if (rows > 1 && cols > 2) {
        const Range sub[2] = {{1, rows}, {1, cols - 1}};
        check("sub-region", build(a_dense.view(), b_dense.view()), nullptr, sub);
    }
    EXPECT_LOANS(ctx, 0u);
}

// b = c everywhere, as a Scalar (stride 0) and as a full array: both give the same elements.
template <class Node, class TA, class TB>
void check_broadcast_count(const std::vector<TA>& av, TB c) {
    using Out = typename Node::Output;
    ReadContext ctx;
    // 3 columns run the strided loops over the zero stride; 96 columns stage the scalar.
    for (uint64_t cols : {uint64_t{3}, uint64_t{96}}) {
        SCOPED_TRACE(testing::Message() << cols << " columns");
        const U64s shape{av.size() / cols, cols};
        const std::vector<TA> a_vals(av.begin(), av.begin() + static_cast<std::ptrdiff_t>(shape[0] * cols));
        const auto a = dense_array<TA>(shape, a_vals);
        const auto full = dense_array<TB>(shape, std::vector<TB>(a_vals.size(), c));
        const auto want = *Node::make(a.view(), full.view());
        const auto got = *Node::make(a.view(), *IntoType<TB>::make(scalar_handle<TB>(shape, c)));
        const std::vector<Out> w = read_values<Out>(want, ctx);
        const std::vector<Out> g = read_values<Out>(got, ctx);
        ASSERT_EQ(g.size(), w.size());
        for (std::size_t k = 0; k < w.size(); ++k)
            ASSERT_TRUE(same_bits(g[k], w[k])) << "element " << k << ": got " << bits_hex(g[k]) << ", want "
                                               << bits_hex(w[k]);
    }
    EXPECT_LOANS(ctx, 0u);
}

// n values of T spread over its whole range, edge values first.
template <class T>
std::vector<T> spread_values(std::size_t n) {
    using U = std::make_unsigned_t<T>;
    std::vector<T> v;
    const U edges[] = {0, 1, 2, 3, static_cast<U>(~U{0}), static_cast<U>(~U{0} - 1), static_cast<U>(~U{0} >> 1),
                       static_cast<U>((~U{0} >> 1) + 1), static_cast<U>(0x5A5A5A5A5A5A5A5Aull),
                       static_cast<U>(0x8000000000000001ull)};
    for (U e : edges) v.push_back(static_cast<T>(e));
    uint64_t s = 0x9E3779B97F4A7C15ull;
    while (v.size() < n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        v.push_back(static_cast<T>(static_cast<U>(s >> (64 - 8 * sizeof(T)))));
    }
    v.resize(n);
    return v;
}

}  // namespace vek::test
