/*
 * Tests the layout hint arithmetic. q quantises a fraction to a 16-bit scale weight. Adding
 * elementwise cost rescales weights and re-derives the scale order. The combine functions merge
 * hints from elementwise and select inputs, combine_block_layout merges block shapes and their
 * fixed flags, and max_cost_layout_order picks a read layout order by cost. hints() builds an
 * ArraySpecDynamic with a unit block shape, so each test varies only weights, order and cost.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "storage/params.hpp"
#include "test_support.hpp"

using vek::testing_support::panic_text;

using namespace vek;

namespace {


// The block shape has one extent of 1 per weight, and the bitmap is built with the same length,
// which ArraySpecDynamic needs to match.
ArraySpecDynamic hints(const ScaleWeights& weights, const DimOrder& order, float cost) {
    BlockShape bs;
    for (std::size_t d = 0; d < weights.size(); ++d) bs.push(1);
    return ArraySpecDynamic(bs, DimBitmap(weights.size()), weights, order, cost);
}

TEST(Quantise, Table) {
    const struct {
        double h;
        ScaleWeight w;
    } cases[] = {
        {-1.0, 0},     {0.0, 0},         {1e-300, 1},      {0.5 / 65535, 1}, {0.5, 32768},
        {0.8, 52428},  {1.0, 65535},     {7.0, 65535},     {std::numeric_limits<double>::quiet_NaN(), 0},
        {-0.0, 0},     {INFINITY, 65535},
    };
    // Rows show that q scales [0, 1] to 0..65535 with rounding: 0.5 * 65535 = 32767.5 gives 32768
    // and 0.8 gives 52428. Any tiny positive value still maps to 1, negatives, -0 and NaN map to
    // 0, and values of 1 or more, including infinity, clamp to 65535.
    for (const auto& c : cases) EXPECT_EQ(q(c.h), c.w) << c.h;
}

TEST(AddElementwiseCost, RescalesWeightsAndOrder) {
    const struct {
        const char* name;
        ScaleWeights weights;
        float cost_before;
        float added;
        float cost_after;
        ScaleWeights weights_after;
        DimOrder scale_order_after;
    } cases[] = {
        {"leaf: weights stay 0", {0, 0, 0}, 1.0f, 1.0f, 2.0f, {0, 0, 0}, {0, 1, 2}},
        {"halved, 1 stays 1", {65535, 0, 100, 1}, 1.0f, 1.0f, 2.0f, {32768, 0, 50, 1}, {1, 3, 2, 0}},
        {"two stages", {65535}, 1.0f, 1.0f, 2.0f, {32768}, {0}},
        {"cost to zero clears weights", {65535, 7}, 1.0f, -1.0f, 0.0f, {0, 0}, {0, 1}},
    };
    // Adding 1 to cost 1 scales each weight by 1/2, so 65535 becomes 32768 and 100 becomes 50,
    // while 1 stays 1. The scale order is re-sorted in ascending weight, giving 1 (0), 3 (1), 2
    // (50) and then 0. A cost that drops to 0 clears every weight.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DimOrder order;
        for (std::size_t d = 0; d < c.weights.size(); ++d) order.push(static_cast<uint8_t>(d));
        ArraySpecDynamic h = hints(c.weights, order, c.cost_before);
        const BlockShape bs = h.block_shape;
        h.add_elementwise_cost(c.added);
        EXPECT_EQ(h.cost, c.cost_after);
        EXPECT_EQ(h.weights, c.weights_after);
        EXPECT_EQ(h.scale_order, c.scale_order_after);
        // Only cost, weights and scale order change; the read order and block shape pass through.
        EXPECT_EQ(h.read_layout_order, order);
        EXPECT_EQ(h.block_shape, bs);
    }
    ArraySpecDynamic h = hints({65535}, {0}, 1.0f);
    h.add_elementwise_cost(1.0f);
    h.add_elementwise_cost(1.0f);
    EXPECT_EQ(h.weights, (ScaleWeights{21845}));  // ratio 2/3 after 0.5
}

TEST(AddElementwiseCost, ScaleOrderFollowsWeights) {
    ArraySpecDynamic h = hints({65535, 0, 65535}, {0, 1, 2}, 1.0f);
    h.add_elementwise_cost(1.0f);
    // The weights become {32768, 0, 32768}; the ascending sort keeps the tied dims 0 and 2 in
    // their original order.
    EXPECT_EQ(h.scale_order, (DimOrder{1, 0, 2}));
}

TEST(ScaleOrderFromWeights, StableAscending) {
    const ScaleWeights w{5, 1, 5, 0, 1};
    const uint8_t dims[] = {4, 0, 2, 1, 3};
    // Dims are taken in the given order 4, 0, 2, 1, 3 with weights 1, 5, 5, 1, 0. A stable
    // ascending sort gives 3, then 4 and 1 in their given order, then 0 and 2.
    EXPECT_EQ(scale_order_from_weights(w.span(), dims), (DimOrder{3, 4, 1, 0, 2}));
    const uint8_t out_of_range[] = {5};
    // Dim 5 names no weight of the five present.
    EXPECT_THROW(scale_order_from_weights(w.span(), out_of_range), Panic);
}

TEST(CombineElementwiseHints, Table) {
    const ArraySpecDynamic a = hints({0, 0}, {1, 0}, 1.0f);
    const ArraySpecDynamic b = hints({0, 0}, {0, 1}, 1.0f);
    const ArraySpecDynamic c8 = hints({0, 65535}, {0, 1}, 8.0f);
    {
        const HintInput in[] = {a, b};
        const LayoutHints h = combine_elementwise_hints(in);
        // Each row fits cost = 1 + the sum of the input costs: 1 + 1 + 1 = 3, 1 + 8 + 1 = 10, 1 +
        // 1 = 2. Weights are cost-weighted shares of the new cost: 65535 * 8 / 10 = 52428. The
        // read order comes from the costlier input, here c8.
        EXPECT_EQ(h.cost, 3.0f);
        EXPECT_EQ(h.weights, (ScaleWeights{0, 0}));
        EXPECT_EQ(h.read_layout_order, (DimOrder{1, 0}));  // equal costs: the first input's order
    }
    {
        const HintInput in[] = {a, c8};
        const LayoutHints h = combine_elementwise_hints(in);
        EXPECT_EQ(h.cost, 10.0f);
        EXPECT_EQ(h.weights, (ScaleWeights{0, 52428}));
        EXPECT_EQ(h.read_layout_order, (DimOrder{0, 1}));
    }
    {
        const HintInput in[] = {a};
        EXPECT_EQ(combine_elementwise_hints(in).cost, 2.0f);
    }
}

TEST(CombineSelectHints, Table) {
    const ArraySpecDynamic a = hints({65535, 0}, {0, 1}, 1.0f);
    const ArraySpecDynamic b = hints({65535, 0}, {1, 0}, 1.0f);
    const HintInput in[] = {a, b};
    const struct {
        const char* name;
        std::vector<double> shares;
        float cost;
        ScaleWeights weights;
    } cases[] = {
        {"equal shares", {1.0, 1.0}, 2.0f, {32768, 0}},
        {"3 to 1", {3.0, 1.0}, 2.0f, {32768, 0}},
        {"all zero", {0.0, 0.0}, 1.0f, {0, 0}},
        {"extra shares count in the sum", {1.0, 1.0, 2.0}, 1.5f, {21845, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows fit cost = 1 + the share-weighted mean cost. Equal shares give 1 + 1 = 2 and
        // weight 65535 * 0.5 / 2 * 2 = 32768. All-zero shares give 1 and clear the weights. Shares
        // {1, 1, 2} give each input 1/4, so the cost is 1.5 and the weight is 65535 * 0.5 / 1.5 =
        // 21845. The inputs tie on cost, so the first input's order wins.
        const LayoutHints h = combine_select_hints(in, c.shares);
        EXPECT_EQ(h.cost, c.cost);
        EXPECT_EQ(h.weights, c.weights);
        EXPECT_EQ(h.read_layout_order, (DimOrder{0, 1}));
    }
    const std::vector<double> too_few{1.0};
    // One share for two inputs panics.
    EXPECT_THROW(combine_select_hints(in, too_few), Panic);
}

TEST(CombineBlockLayout, Table) {
    const struct {
        const char* name;
        std::vector<BlockShape> shapes;
        std::vector<DimBitmap> fixed;
        BlockShape out;
        DimBitmap out_fixed;
    } cases[] = {
        {"larger free wins",
         {{4, 100}, {4, 50}},
         {DimBitmap::from_bools({true, false}), DimBitmap::from_bools({true, true})},
         {4, 100},
         DimBitmap::from_bools({true, false})},
        {"fixed needs every input equal",
         {{8, 8}, {8, 16}},
         {DimBitmap::from_bools({true, true}), DimBitmap::from_bools({true, true})},
         {8, 16},
         DimBitmap::from_bools({true, false})},
        {"one fixed input suffices when equal",
         {{8, 8}, {8, 8}},
         {DimBitmap::from_bools({false, true}), DimBitmap::from_bools({false, false})},
         {8, 8},
         DimBitmap::from_bools({false, true})},
        {"single input unchanged", {{3, 0, 7}}, {DimBitmap::from_bools({true, false, true})}, {3, 0, 7},
         DimBitmap::from_bools({true, false, true})},
        {"no dims", {{}, {}}, {DimBitmap(), DimBitmap()}, {}, DimBitmap()},
    };
    // The rows fit this rule: a dim stays fixed only when all inputs agree on its size and at
    // least one marks it fixed. Otherwise the larger size is kept and the dim is left unfixed, as
    // with 100 against a fixed 50, or with 8 against 16 even though both are fixed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BlockLayoutInput> in;
        for (std::size_t i = 0; i < c.shapes.size(); ++i) in.emplace_back(c.shapes[i].span(), c.fixed[i]);
        const BlockLayout out = combine_block_layout(in);
        EXPECT_EQ(out.block_shape, c.out);
        EXPECT_EQ(out.block_shape_fixed_dims, c.out_fixed);
    }
    const BlockShape s2{1, 2};
    const BlockLayoutInput short_bitmap[] = {{s2.span(), DimBitmap::from_bools({true})}};
    // A one-entry bitmap against two dims panics when dim 1 is looked up.
    EXPECT_EQ(panic_text([&] { combine_block_layout(short_bitmap); }), "assertion failed: dim < self.len()");
}

TEST(MaxCostLayoutOrder, StrictlyGreaterWinsAndNaNStops) {
    const ArraySpecDynamic a = hints({0, 0}, {1, 0}, 2.0f);
    const ArraySpecDynamic b = hints({0, 0}, {0, 1}, 2.0f);
    const ArraySpecDynamic c = hints({0, 0}, {0, 1}, 3.0f);
    const HintInput tie[] = {a, b};
    // On a tie the first input stays; only a strictly greater later cost replaces it. A NaN cost
    // panics instead of being skipped.
    EXPECT_EQ(max_cost_layout_order(tie), (DimOrder{1, 0}));
    const HintInput later[] = {a, b, c};
    EXPECT_EQ(max_cost_layout_order(later), (DimOrder{0, 1}));
    const ArraySpecDynamic nan = hints({0, 0}, {0, 1}, NAN);
    const HintInput with_nan[] = {a, nan};
    EXPECT_THROW(max_cost_layout_order(with_nan), Panic);
}

TEST(InsertDontCareDim, Table) {
    const struct {
        DimOrder order;
        uint8_t dim;
        DimOrder out;
    } cases[] = {
        {{0, 2}, 1, {0, 1, 2}},
        {{3, 0, 2}, 1, {1, 3, 0, 2}},
        {{}, 0, {0}},
        {{0, 1}, 5, {0, 1, 5}},
    };
    for (const auto& c : cases) {
        DimOrder o = c.order;
        // Each row fits this rule: the new dim goes just before the first entry larger than it, or
        // at the end if there is none, and the existing entries are not renumbered.
        read_layout_order_insert_dont_care_dim(o, c.dim);
        EXPECT_EQ(o, c.out);
    }
    DimOrder full{0, 1, 2, 3, 4, 5, 6, 7};
    // An order already holding 8 dims has no room.
    EXPECT_EQ(panic_text([&] { read_layout_order_insert_dont_care_dim(full, 8); }),
              "assertion failed: len < self.capacity()");
}

TEST(ArraySpecDynamic, NewDerivesScaleOrder) {
    const ArraySpecDynamic h({4, 5, 6}, DimBitmap::from_bools({true, false, false}), {9, 0, 9}, {2, 1, 0}, 1.5f);
    // The weights {9, 0, 9} sort dim 1 first, and dims 2 and 0 tie; the tie follows the read order
    // {2, 1, 0}. After set_read_layout_order({0, 1, 2}) the same tie becomes 0 before 2.
    EXPECT_EQ(h.scale_order, (DimOrder{1, 2, 0}));
    EXPECT_EQ(h.read_layout_order, (DimOrder{2, 1, 0}));
    EXPECT_EQ(h.cost, 1.5f);
    ArraySpecDynamic g = h;
    g.set_read_layout_order({0, 1, 2});
    EXPECT_EQ(g.scale_order, (DimOrder{1, 0, 2}));
    // The order {1} names dim 1, but there is only one weight.
    EXPECT_THROW(ArraySpecDynamic({1}, DimBitmap(1), {0}, {1}, 1.0f), Panic);  // order names a missing weight
}

}  // namespace
