/*
 * Tests the array spec's read-shape heuristic and util::scale_read_shape against fixed
 * expectations. Each table row builds a spec through make_spec from a read-size pair, a
 * block-shape hint and per-dimension weights. It then compares the shape returned for a region, an
 * array shape and an item size with the row's expected shape. The fixed-rank Dim overloads must
 * agree with the DimDyn form, and broken inputs must throw Panic. The scale_read_shape tests call
 * the function directly on vectors, covering an empty order, dims left out of the order, products
 * past 64 bits, saturated budgets and malformed arguments.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "storage/params.hpp"
#include "util/read_shape.hpp"

using namespace vek;

namespace {

// The dim order lists 0..n-1 in ascending order, with n taken from the hint's length, so the hint,
// weights and order always share one rank; every other constructor argument is the same for every
// case.
ArraySpecOwned make_spec(ReadSize rs, const BlockShape& hint, const ScaleWeights& weights) {
    DimOrder order;
    for (std::size_t d = 0; d < hint.size(); ++d) order.push(static_cast<uint8_t>(d));
    return ArraySpecOwned{
        std::make_shared<const ArraySpecShared>(ArraySpecShared{rs, 32768, EncoderParams{}}),
        ArraySpecDynamic(hint, DimBitmap(hint.size()), weights, order, 1.0f),
        0,
    };
}

// One table row; the expected shape is compared whole, so its rank must match the region's.
struct HeuristicCase {
    const char* name;
    ReadSize read_size;
    uint16_t itemsize;
    BlockShape hint;
    ScaleWeights weights;
    DimDyn region;
    DimDyn shape;
    DimDyn expected;
};

TEST(ReadShapeHeuristic, Table) {
    const ReadSize dflt{32768, 131072};
    // Rows with their own ReadSize replace the default pair; for example "shrink outer dim" starts
    // from a 100×100 hint with {1000, 2000} and 4-byte items, and expects 5×100, which cuts the
    // first dim below its hint.
    const HeuristicCase cases[] = {
        {"hint already fits", dflt, 4, {8, 1000}, {0, 0}, {1000, 1000}, {1000, 1000}, {8, 1000}},
        {"weighted dim grows to twice max", dflt, 4, {8, 1000}, {65535, 0}, {1000, 1000}, {1000, 1000}, {64, 1000}},
        {"region covered: whole array", dflt, 4, {8, 1000}, {0, 0}, {3, 7}, {1000, 1000}, {1000, 1000}},
        {"only the inner dim grows", dflt, 4, {16, 16, 16}, {0, 0, 0}, {100, 100, 100}, {100, 100, 100}, {16, 16, 32}},
        {"zero hint becomes 1", dflt, 4, {0, 5}, {0, 0}, {10, 10}, {10, 10}, {10, 10}},
        {"shrink outer dim", {1000, 2000}, 4, {100, 100}, {0, 0}, {1000, 1000}, {1000, 1000}, {5, 100}},
        {"grow inner then outer", {4096, 8192}, 4, {1, 1}, {0, 0}, {500, 500}, {500, 500}, {2, 500}},
        {"f64 row", dflt, 8, {1, 4096}, {0, 0}, {4096, 4096}, {4096, 4096}, {1, 4096}},
        {"zero region extent counts as 1", dflt, 4, {4, 4}, {0, 0}, {0, 3}, {0, 3}, {1, 3}},
        {"read size below item size", {1, 1}, 8, {4, 4}, {0, 0}, {10, 10}, {10, 10}, {1, 1}},
    };
    for (const auto& c : cases) {
        // The loop shares one EXPECT line, so the trace is what tells a failing row apart.
        SCOPED_TRACE(c.name);
        const ArraySpecOwned owned = make_spec(c.read_size, c.hint, c.weights);
        EXPECT_EQ(owned.spec().read_shape_heuristic(c.region, c.shape, c.itemsize), c.expected);
    }
}

TEST(ReadShapeHeuristic, FixedRankMatchesDynamic) {
    // Same spec as the table's weighted row, so the fixed-rank result must equal that row's
    // 64×1000.
    const ArraySpecOwned owned = make_spec({32768, 131072}, {8, 1000}, {65535, 0});
    const Dim<2> got = owned.spec().read_shape_heuristic(Dim<2>{1000, 1000}, Dim<2>{1000, 1000}, 4);
    EXPECT_EQ(got, (Dim<2>{64, 1000}));
    const ArraySpecOwned o4 = make_spec({32768, 131072}, {2, 3, 16, 16}, {0, 0, 0, 0});
    const Dim<4> region{10, 10, 100, 100};
    const Dim<4> r4 = o4.spec().read_shape_heuristic(region, region, 4);
    // The rank-4 result has no table row, so it is checked against the dynamic overload through
    // to_dyn instead.
    const DimDyn rd = o4.spec().read_shape_heuristic(to_dyn(region), to_dyn(region), 4);
    EXPECT_EQ(to_dyn(r4), rd);
}

TEST(ReadShapeHeuristic, BrokenInvariantsStop) {
    const ArraySpecOwned owned = make_spec({32768, 131072}, {8}, {0});
    // An item size of 0 panics, and so does a rank-2 region against a rank-1 hint.
    EXPECT_THROW(owned.spec().read_shape_heuristic(DimDyn{10}, DimDyn{10}, 0), Panic);
    EXPECT_THROW(owned.spec().read_shape_heuristic(DimDyn{10, 10}, DimDyn{10, 10}, 4), Panic);  // hint too short
}

TEST(ScaleReadShape, EmptyOrderLeavesStartAlone) {
    // The start holds a 0 and a value far past the region's 10, yet with no dims in the order
    // nothing changes, not even clamping.
    std::vector<uint64_t> cur{0, 50000};
    const std::vector<uint64_t> region{10, 10};
    const std::vector<uint16_t> w{0, 0};
    util::scale_read_shape(cur, region, region, 100, 200, w, {});
    EXPECT_EQ(cur, (std::vector<uint64_t>{0, 50000}));
}

TEST(ScaleReadShape, DimsOutsideOrderKeepTheirLength) {
    // Only dim 1 is scaled, from 1 to 100, so 3 × 100 = 300, the first of the two budgets; dim 0
    // keeps its 3.
    std::vector<uint64_t> cur{3, 1};
    const std::vector<uint64_t> region{10, 1000};
    const std::vector<uint16_t> w{0, 0};
    const uint8_t order[] = {1};
    util::scale_read_shape(cur, region, region, 300, 600, w, order);
    EXPECT_EQ(cur, (std::vector<uint64_t>{3, 100}));
}

TEST(ScaleReadShape, ProductBeyond64BitsStillShrinks) {
    // 2^32 * 2^32 * 4 wraps to 0 in 64 bits; the region must still be cut down to `max`.
    const uint64_t big = uint64_t{1} << 32;
    // The expected 1 × 8192 × 4 = 32768 equals the second budget, and it is reached even though
    // the starting product overflows.
    std::vector<uint64_t> cur{big, big, 4};
    const std::vector<uint64_t> region{big, big, 4};
    const std::vector<uint16_t> w{0, 0, 0};
    const uint8_t order[] = {0, 1, 2};
    util::scale_read_shape(cur, region, region, 8192, 32768, w, order);
    EXPECT_EQ(cur, (std::vector<uint64_t>{1, 8192, 4}));
}

TEST(ScaleReadShape, HugeBudgetsAndExtentsDoNotOverflow) {
    const uint64_t u64max = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> cur{3, 7};
    const std::vector<uint64_t> region{u64max, u64max - 1};
    const std::vector<uint16_t> w{1, 1};
    const uint8_t order[] = {0, 1};
    // With budgets at the top of the range the exact shape isn't pinned, so the checks below only
    // bound it.
    util::scale_read_shape(cur, region, region, u64max, u64max, w, order);
    // Each dim grows as far as the (saturated) budget allows, never past its extent.
    EXPECT_LE(cur[1], region[1]);
    EXPECT_LE(cur[0], region[0]);
    // Dim 1 never drops below its starting 7.
    EXPECT_GE(cur[1], uint64_t{7});
}

TEST(ScaleReadShape, MalformedArgumentsStop) {
    std::vector<uint64_t> cur{1, 1};
    const std::vector<uint64_t> region{10, 10};
    const std::vector<uint16_t> w{0, 0};
    // The order names dim 2 of a rank-2 shape, and the second call passes a region shorter than
    // cur; both must panic.
    const uint8_t bad_dim[] = {2};
    EXPECT_THROW(util::scale_read_shape(cur, region, region, 1, 1, w, bad_dim), Panic);
    const std::vector<uint64_t> short_region{10};
    const uint8_t order[] = {0};
    EXPECT_THROW(util::scale_read_shape(cur, short_region, region, 1, 1, w, order), Panic);
}

}  // namespace
