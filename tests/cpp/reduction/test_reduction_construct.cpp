// Reduction nodes: dims validation, output shape and layout hints, metadata.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ops/reduction/reduction.hpp"
#include "reduction_fixture.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// Builds per-dimension layout hints from plain lists; the fixed-dims bitmap is given as raw bits
// plus a length, where bit i marks dimension i, as the later expectations (0b0110 over 4 dims
// becoming 0b010 over 3) confirm.
ArraySpecDynamic hints(std::vector<uint32_t> block, uint8_t fixed_bits, uint8_t fixed_len, std::vector<uint16_t> w,
                       std::vector<uint8_t> order, float cost) {
    return ArraySpecDynamic(BlockShape::from_range(block), DimBitmap::from_raw(fixed_bits, fixed_len),
                            ScaleWeights::from_range(w), DimOrder::from_range(order), cost);
}

// Every element is 1.0f, so only the shape matters to these tests; the result is the only holder
// of the storage, which the use-count test relies on.
ArrayStorageAny scalar_f32(const U64s& shape) { return ArrayStorageAny::make(*Scalar<f32>::make(shape, {}, 1.0f)); }

// Copies a shape span into an owning vector so it can be compared with the expected lists.
std::vector<uint64_t> vec(std::span<const uint64_t> s) { return {s.begin(), s.end()}; }

}  // namespace

// The order of the dims list does not matter: {2, 0} on (2, 3, 4) keeps dim 1 and yields (3). An
// empty list reduces nothing and leaves the shape unchanged, while the reduced mask always has one
// entry per input dim.
TEST(ReductionConstruct, OutputShapeKeepsTheUnreducedDimsInOrder) {
    struct Case {
        U64s shape;
        U64s dims;
        U64s out;
        std::vector<bool> reduced;
    };
    const std::vector<Case> cases = {
        {{2, 3, 4}, {2, 0}, {3}, {true, false, true}},
        {{2, 3, 4, 5}, {1}, {2, 4, 5}, {false, true, false, false}},
        {{2, 3, 4}, {}, {2, 3, 4}, {false, false, false}},
        {{2, 3, 4}, {0, 1, 2}, {}, {true, true, true}},
        {{}, {}, {}, {}},
        {{3, 0, 2}, {0}, {0, 2}, {true, false, false}},  // a kept dim of length 0 is fine
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "shape " << c.shape.size() << "-d, dims " << c.dims.size());
        // Max is used because it refuses empty reduced dims, so the last case shows that only
        // reduced dims are checked for length 0, not kept ones.
        auto node = Max<f32>::make(typed<f32>(scalar_f32(c.shape)), c.dims);
        ASSERT_TRUE(node.has_value()) << node.error().message();
        EXPECT_EQ(vec(node->shape()), c.out);
        EXPECT_EQ(std::vector<bool>(node->reduced_dims().begin(), node->reduced_dims().end()), c.reduced);
    }
}

// Dims are checked one at a time in list order, so whichever bad entry comes first is reported:
// {1, 1, 9} fails on the duplicate, {9, 1, 1} on the bound. The empty-dimension check runs only
// after the whole list has passed, which is why {0, 0} on a (0, 3) shape reports the duplicate.
TEST(ReductionConstruct, DimErrorsComeInListOrderThenTheEmptyCheck) {
    struct Case {
        U64s shape;
        U64s dims;
        bool rejects_empty;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{2, 3, 4}, {1, 1, 9}, false, "duplicate dim 1"},
        {{2, 3, 4}, {9, 1, 1}, false, "dim 9 out of bounds for array of ndim 3"},
        {{}, {0}, false, "dim 0 out of bounds for array of ndim 0"},
        {{0, 3}, {0, 0}, true, "duplicate dim 0"},
        {{0, 3}, {0}, true, "reduction on empty dimension not supported"},
        {{3, 0}, {0, 1}, true, "reduction on empty dimension not supported"},
        {{0, 3}, {0}, false, ""},
        {{0, 3}, {1}, true, ""},
        {{2, 3}, {1, 0}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Neutral hints sized to the shape's ndim, with no fixed dims, zero weights and an empty
        // dim order, so only the dims and the empty flag decide the outcome.
        const ArraySpecDynamic h = hints(std::vector<uint32_t>(c.shape.size(), 1), 0, 0,
                                         std::vector<uint16_t>(c.shape.size(), 0), {}, 1.0f);
        auto g = reduction_geometry(c.shape, h, c.dims, c.rejects_empty);
        if (c.message.empty()) {
            EXPECT_TRUE(g.has_value());
        } else {
            ASSERT_FALSE(g.has_value());
            EXPECT_EQ(g.error().kind(), ErrorKind::InvalidArgument);
            EXPECT_EQ(g.error().message(), c.message);
        }
    }
}

// Sum, Product, All and Any accept reducing over a length-0 dimension, while Mean, Max and Min
// refuse it, for both f32 and Bool inputs.
TEST(ReductionConstruct, EachKindAppliesItsEmptyDimRule) {
    const auto empty_f32 = [] { return typed<f32>(scalar_f32({0, 3})); };
    const auto empty_bool = [] { return typed<Bool>(ArrayStorageAny::make(*Scalar<Bool>::make(U64s{0, 3}, {}, Bool{1}))); };
    const U64s dims = {0};
    EXPECT_TRUE(Sum<f32>::make(empty_f32(), dims).has_value());
    EXPECT_TRUE(Product<f32>::make(empty_f32(), dims).has_value());
    EXPECT_TRUE(All<Bool>::make(empty_bool(), dims).has_value());
    EXPECT_TRUE(Any<Bool>::make(empty_bool(), dims).has_value());
    EXPECT_FALSE(Mean<f32>::make(empty_f32(), dims).has_value());
    EXPECT_FALSE(Max<f32>::make(empty_f32(), dims).has_value());
    EXPECT_FALSE(Min<f32>::make(empty_f32(), dims).has_value());
    EXPECT_FALSE(Max<Bool>::make(empty_bool(), dims).has_value());
    auto err = Mean<f32>::make(empty_f32(), dims);
    EXPECT_EQ(err.error().message(), "reduction on empty dimension not supported");
}

// The failed node is still alive at the inner check, so a use count of 1 shows that neither the
// error result nor the consumed typed wrapper keeps a reference. A successful node holds exactly
// one more.
TEST(ReductionConstruct, FailureReleasesTheInput) {
    ArrayStorageAny handle = scalar_f32({2, 3});
    ASSERT_EQ(handle.use_count(), 1);
    {
        auto r = Sum<f32>::make(typed<f32>(handle), U64s{5});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(handle.use_count(), 1);
    }
    auto ok = Sum<f32>::make(typed<f32>(handle), U64s{1});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(handle.use_count(), 2);
}

// Each per-dim hint list drops the entry of the reduced dim. The dim order {3, 0, 2, 1} loses 1
// and is renumbered for the shifted dims, giving {2, 0, 1}. Fixed bits 0b0110 keep the bits of
// dims 0, 2 and 3, giving 0b010 over 3 dims.
TEST(ReductionConstruct, HintsFollowTheKeptDims) {
    // (2, 3, 4, 5) reduced over dim 1.
    const ArraySpecDynamic in = hints({2, 3, 4, 5}, 0b0110, 4, {100, 200, 300, 400}, {3, 0, 2, 1}, 1.0f);
    auto g = reduction_geometry(U64s{2, 3, 4, 5}, in, U64s{1}, false);
    ASSERT_TRUE(g.has_value());
    const ArraySpecDynamic& out = g->out_spec;
    EXPECT_EQ(out.block_shape, (BlockShape{2, 4, 5}));
    EXPECT_EQ(out.weights, (ScaleWeights{100, 300, 400}));
    EXPECT_EQ(out.read_layout_order, (DimOrder{2, 0, 1}));
    EXPECT_EQ(out.block_shape_fixed_dims, DimBitmap::from_raw(0b010, 3));
    // The scale order is recomputed from the surviving weights and read order rather than being
    // filtered from the input.
    EXPECT_EQ(out.scale_order, scale_order_from_weights(out.weights.span(), out.read_layout_order.span()));
    EXPECT_EQ(out.cost, 7.0f);  // (3 + 4) * 1.0
}

// All expected costs fit (reduced element count + 4) times the input cost. For example, (5, 7)
// over both dims gives (35 + 4) * 1 = 39, and an empty reduction counts as 1 element, giving 5. A
// reduced dim of length 0 gives 4, because the empty check is off here.
TEST(ReductionConstruct, CostGrowsWithTheReducedElementCount) {
    struct Case {
        U64s shape;
        U64s dims;
        float in_cost;
        float cost;
    };
    const std::vector<Case> cases = {
        {{5, 7}, {0}, 1.0f, 9.0f},  {{5, 7}, {0, 1}, 1.0f, 39.0f}, {{5, 7}, {}, 1.0f, 5.0f},
        {{5, 0}, {1}, 1.0f, 4.0f},  {{5}, {0}, 2.5f, 22.5f},       {{3, 6}, {1}, 3.0f, 30.0f},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.shape.size();
        const ArraySpecDynamic in = hints(std::vector<uint32_t>(n, 1), 0, 0, std::vector<uint16_t>(n, 0), {}, c.in_cost);
        auto g = reduction_geometry(c.shape, in, c.dims, false);
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->out_spec.cost, c.cost);
    }
}

TEST(ReductionConstruct, OneDimGeometryOfTheArgExtremumNodes) {
    // ArgMax and ArgMin build their geometry from their one dim, with the empty-dim check.
    const ArraySpecDynamic in = hints({2, 3, 4}, 0b101, 3, {300, 200, 100}, {2, 0, 1}, 1.0f);
    // On shape (5, 6, 7), dim 1 is removed. The block shape comes from the hints (2, 3, 4), not
    // from the array shape, so it becomes (2, 4). Order {2, 0, 1} loses 1 and is renumbered to {1,
    // 0}. Fixed bits 0b101 keep dims 0 and 2, giving 0b11. Cost is (6 + 4) * 1 = 10.
    auto g = reduction_geometry(U64s{5, 6, 7}, in, U64s{1}, true);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(vec(g->out_shape.span()), (U64s{5, 7}));
    EXPECT_EQ(g->out_spec.block_shape, (BlockShape{2, 4}));
    EXPECT_EQ(g->out_spec.weights, (ScaleWeights{300, 100}));
    EXPECT_EQ(g->out_spec.read_layout_order, (DimOrder{1, 0}));
    EXPECT_EQ(g->out_spec.block_shape_fixed_dims, DimBitmap::from_raw(0b11, 2));
    EXPECT_EQ(g->out_spec.cost, 10.0f);
    EXPECT_EQ(std::vector<bool>(g->reduced.begin(), g->reduced.end()), (std::vector<bool>{false, true, false}));

    // A 1-d input gives a 0-d output with empty hint lists.
    auto g1 = reduction_geometry(U64s{5}, hints({5}, 0b1, 1, {7}, {0}, 2.5f), U64s{0}, true);
    ASSERT_TRUE(g1.has_value());
    EXPECT_TRUE(g1->out_shape.empty());
    EXPECT_TRUE(g1->out_spec.block_shape.empty() && g1->out_spec.weights.empty() &&
                g1->out_spec.read_layout_order.empty());
    EXPECT_EQ(g1->out_spec.block_shape_fixed_dims.len(), 0u);
    EXPECT_EQ(g1->out_spec.cost, 22.5f);

    // The stored dim order is followed, not the weight-sorted copy.
    auto g2 = reduction_geometry(U64s{4, 4, 4}, hints({1, 1, 1}, 0, 0, {1, 2, 3}, {2, 0, 1}, 1.0f), U64s{1}, true);
    EXPECT_EQ(g2->out_spec.read_layout_order, (DimOrder{1, 0}));

    // A fixed-dims bitmap shorter than the ndim.
    const ArraySpecDynamic short_map = hints({1, 1, 1}, 0b11, 2, {0, 0, 0}, {0, 1, 2}, 1.0f);
    EXPECT_EQ(reduction_geometry(U64s{3, 3, 3}, short_map, U64s{2}, true)->out_spec.block_shape_fixed_dims,
              DimBitmap::from_raw(0b11, 2));
    EXPECT_EQ(reduction_geometry(U64s{3, 3, 3}, short_map, U64s{0}, true)->out_spec.block_shape_fixed_dims,
              DimBitmap::from_raw(0b1, 1));

    // Shape [3, 0]: the empty dim is refused, the other accepted.
    const ArraySpecDynamic two = hints({1, 1}, 0, 0, {0, 0}, {0, 1}, 1.0f);
    // Only the length of the reduced dim is checked, so reducing dim 0 of (3, 0) succeeds and
    // keeps the empty dim as shape (0).
    EXPECT_EQ(reduction_geometry(U64s{3, 0}, two, U64s{1}, true).error().message(),
              "reduction on empty dimension not supported");
    EXPECT_EQ(vec(reduction_geometry(U64s{3, 0}, two, U64s{0}, true)->out_shape.span()), (U64s{0}));
}

// The constructors of the kinds whose kernels come with the variance and arg-extremum folds.
static_assert(requires(IntoType<f32> in) {
    { ArgMax<f32>::make(std::move(in), uint64_t{1}) } -> std::same_as<Result<ArgMax<f32>>>;
});
static_assert(requires(IntoType<Bool> in) {
    { ArgMin<Bool>::make(std::move(in), uint64_t{0}) } -> std::same_as<Result<ArgMin<Bool>>>;
});
// Variance and StandardDeviation take a dims list plus a floating argument, and StandardDeviation
// also accepts complex inputs.
static_assert(requires(IntoType<f16> in, std::span<const uint64_t> dims) {
    { Variance<f16>::make(std::move(in), dims, 1.0) } -> std::same_as<Result<Variance<f16>>>;
    { StandardDeviation<Complex<f32>>::make(IntoType<Complex<f32>>(std::declval<IntoType<Complex<f32>>>()), dims, 0.0) };
});
// ArgMax takes one dim, not a list; the others no single dim.
template <class Node, class... A>
concept Makeable = requires(A... a) { Node::make(std::move(a)...); };
// Makeable checks only whether make can be called with these argument types, so the negated
// asserts pin down the signatures: ArgMax rejects a dims list, Sum rejects a single dim, and
// Variance rejects a list without its extra argument.
static_assert(Makeable<Sum<f32>, IntoType<f32>, std::span<const uint64_t>>);
static_assert(!Makeable<ArgMax<f32>, IntoType<f32>, std::span<const uint64_t>>);
static_assert(!Makeable<Sum<f32>, IntoType<f32>, uint64_t>);
static_assert(!Makeable<Variance<f32>, IntoType<f32>, std::span<const uint64_t>>);

// Sum widens signed integers to I64, and unsigned integers and Bool to U64. Product widens
// integers to I64. Mean turns integers and Bool into F64. Floating and complex sums keep their
// type, as do Max and Min. Variance of complex gives the real type of the same precision, and
// ArgMax gives U64 indices.
TEST(ReductionMetadata, OutputDtypes) {
    EXPECT_EQ(static_dtype<Sum<int8_t>::Out>(), Dtype::scalar(ScalarKind::I64));
    EXPECT_EQ(static_dtype<Sum<Bool>::Out>(), Dtype::scalar(ScalarKind::U64));
    EXPECT_EQ(static_dtype<Sum<uint16_t>::Out>(), Dtype::scalar(ScalarKind::U64));
    EXPECT_EQ(static_dtype<Sum<Complex<f32>>::Out>(), Dtype::scalar(ScalarKind::ComplexF32));
    EXPECT_EQ(static_dtype<Product<int32_t>::Out>(), Dtype::scalar(ScalarKind::I64));
    EXPECT_EQ(static_dtype<Product<f16>::Out>(), Dtype::scalar(ScalarKind::F16));
    EXPECT_EQ(static_dtype<Mean<uint16_t>::Out>(), Dtype::scalar(ScalarKind::F64));
    EXPECT_EQ(static_dtype<Mean<Bool>::Out>(), Dtype::scalar(ScalarKind::F64));
    EXPECT_EQ(static_dtype<Mean<f32>::Out>(), Dtype::scalar(ScalarKind::F32));
    EXPECT_EQ(static_dtype<Max<Bool>::Out>(), Dtype::scalar(ScalarKind::Bool));
    EXPECT_EQ(static_dtype<Min<uint8_t>::Out>(), Dtype::scalar(ScalarKind::U8));
    EXPECT_EQ(static_dtype<All<Bool>::Out>(), Dtype::scalar(ScalarKind::Bool));
    EXPECT_EQ((static_dtype<ReductionTraits<Complex<f32>, VarianceKernel>::Out>()), Dtype::scalar(ScalarKind::F32));
    EXPECT_EQ((static_dtype<ReductionTraits<Complex<f64>, StandardDeviationKernel>::Out>()),
              Dtype::scalar(ScalarKind::F64));
    EXPECT_EQ((static_dtype<ReductionTraits<int8_t, VarianceKernel>::Out>()), Dtype::scalar(ScalarKind::F64));
    EXPECT_EQ((static_dtype<ReductionTraits<f16, VarianceKernel>::Out>()), Dtype::scalar(ScalarKind::F16));
    EXPECT_EQ((static_dtype<ReductionTraits<f16, ArgMaxKernel>::Out>()), Dtype::scalar(ScalarKind::U64));

    // The node answers with the same static dtype.
    auto node = Sum<int8_t>::make(typed<int8_t>(ArrayStorageAny::make(*Scalar<int8_t>::make(U64s{3}, {}, int8_t{1}))),
                                  U64s{0});
    // Comparing addresses shows that dtype() returns the same static object as the int64_t dtype,
    // not an equal copy.
    EXPECT_EQ(&node->dtype(), &static_dtype<int64_t>());
}

TEST(ReductionMetadata, InfoNamesTheKindAndTheInputView) {
    // 24 bytes hold a (2, 3) int32 array whose byte strides {12, 4} describe contiguous row-major
    // data.
    auto mem = std::make_shared<std::vector<std::byte>>(24);
    Plain plain = *Plain::make(KeepAlive(mem), mem->data(), U64s{2, 3}, U64s{12, 4}, static_dtype<int32_t>(), {});
    ArrayStorageAny handle = ArrayStorageAny::make(std::move(plain));
    auto node = Sum<int32_t>::make(typed<int32_t>(handle), U64s{1});
    ASSERT_TRUE(node.has_value());
    std::vector<std::string> chain;
    const ArrayStorage* s = &*node;
    // Walks the info tree down single children until a leaf. Each level must have exactly one
    // child, so the expected chain is linear from the node to the Plain storage.
    for (;;) {
        const ArrayStorageInfo info = s->info();
        chain.emplace_back(info.name());
        if (info.children().empty()) break;
        ASSERT_EQ(info.children().size(), 1u);
        s = info.children()[0];
    }
    EXPECT_EQ(chain, (std::vector<std::string>{"Sum", "IntoType", "Any", "Plain"}));

    // The nodes are built with empty dims so that make succeeds for Mean, Max and Min as well. The
    // remaining kinds are checked through their trait NAME constants.
    const std::vector<std::pair<std::string, std::string>> names = {
        {std::string(Product<int32_t>::make(typed<int32_t>(handle), U64s{})->info().name()), "Product"},
        {std::string(Mean<int32_t>::make(typed<int32_t>(handle), U64s{})->info().name()), "Mean"},
        {std::string(Max<int32_t>::make(typed<int32_t>(handle), U64s{})->info().name()), "Max"},
        {std::string(Min<int32_t>::make(typed<int32_t>(handle), U64s{})->info().name()), "Min"},
        {std::string(ReductionTraits<f32, VarianceKernel>::NAME), "Variance"},
        {std::string(ReductionTraits<f32, StandardDeviationKernel>::NAME), "StandardDeviation"},
        {std::string(ReductionTraits<f32, ArgMaxKernel>::NAME), "ArgMax"},
        {std::string(ReductionTraits<f32, ArgMinKernel>::NAME), "ArgMin"},
        {std::string(ReductionTraits<Bool, AllKernel>::NAME), "All"},
        {std::string(ReductionTraits<Bool, AnyKernel>::NAME), "Any"},
    };
    for (const auto& [got, want] : names) EXPECT_EQ(got, want);
}

TEST(ReductionMetadata, SpecSharesTheInputsCodecPartWithTheNodesHints) {
    ArrayStorageAny handle = scalar_f32({4, 6});
    auto node = Sum<f32>::make(typed<f32>(handle), U64s{0});
    ASSERT_TRUE(node.has_value());
    // The node's spec reuses the input's shared part by pointer but points its dynamic part at the
    // node's own out_spec. Its flags come out as 0 even though the input's are nonzero.
    const ArraySpec spec = node->spec();
    EXPECT_EQ(spec.shared().get(), handle.meta().spec.shared.get());
    EXPECT_EQ(&spec.dynamic(), &node->out_spec());
    EXPECT_EQ(spec.flags(), 0);
    EXPECT_NE(handle.meta().spec.flags, 0);  // the scalar's cheap-read flag is not passed on

    // Wrapping the node caches the same answers.
    ArrayStorageAny wrapped = ArrayStorageAny::make(std::move(*node));
    EXPECT_EQ(vec(wrapped.shape()), (U64s{6}));
    EXPECT_EQ(wrapped.dtype(), Dtype::scalar(ScalarKind::F32));
}
