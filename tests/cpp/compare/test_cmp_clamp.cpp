// Clamping: ClampMin, ClampMax and ClampMinMax over the 12 real element types, their loops in
// every variant, and the Map node around them.
//
// For limits min <= max that are not NaN, np.clip(x, min, max) gives the same values; where a
// limit equals the element, this rule keeps the element's own bits (-0.0 stays -0.0 against +0.0),
// and a NaN limit replaces nothing (np.clip would spread the NaN), so expected values follow the
// rule: min if x < min, otherwise max if x > max, otherwise x, compared as values (f16 widened).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "cmp_fixture.hpp"
#include "op1_fixture.hpp"
#include "ops/compare/clamp.hpp"
#include "ops/compare/cmp.hpp"
#include "storage_probe.hpp"

using namespace vek;
using vek::op1test::check_node_reads;
using vek::op1test::check_stage_loops;
using vek::test::dense_array;
using vek::test::full_ranges;
using vek::test::read_values;
using vek::test::value_of;

namespace {

// Rebuilds a Bool from whether its byte is non-zero, so the expected output holds the normalized
// form and not the stored byte. For example, an input of Bool{0xFF} that no limit replaces is
// expected back normalized. Every other type is returned unchanged.
template <class T>
T stored(T x) {
    if constexpr (std::is_same_v<T, Bool>)
        return Bool::from_bool(x.byte != 0);
    else
        return x;
}
// The limit is chosen only when x compares strictly below it, so a value equal to the limit keeps
// its own bits. For example, x = -0.0 against lo = +0.0 is not less, so -0.0 stays. A NaN on
// either side makes the comparison false, so x is kept.
template <class T>
T expect_min(T x, T lo) {
    return stored(value_of(x) < value_of(lo) ? lo : x);
}
// Mirror of expect_min: the limit replaces x only when x compares strictly above it. Equal values
// and NaN comparisons keep x with its own bits.
template <class T>
T expect_max(T x, T hi) {
    return stored(value_of(x) > value_of(hi) ? hi : x);
}
// The lower test runs first and decides alone when it fires. This fixes the result for pairs with
// lo > hi.
template <class T>
T expect_min_max(T x, T lo, T hi) {
    // Worked example with lo = 7 and hi = 0. For x = -3, the value is below 7, so 7 is returned
    // here.
    if (value_of(x) < value_of(lo)) return stored(lo);
    // Continuing the example, x = 5 is not below 7, so it falls through to the upper test, where 5
    // > 0 gives 0.
    return expect_max(x, hi);
}

// Element counts handed to each loop, running from an empty chunk through small counts up to 130.
// That top count is also the length `in` is filled to.
constexpr uint64_t COUNTS[] = {0, 1, 3, 4, 5, 17, 130};

// All three element functions over `values` (repeated up to the largest count), each limit and
// each pair of limits drawn from `limits`, in every loop variant.
template <class T>
void check_rules(const std::vector<T>& values, const std::vector<T>& limits) {
    // The input repeats `values` end to end, so each loop variant sees every edge value several
    // times.
    std::vector<T> in;
    // Filling stops at the first whole pass that reaches 130. The length can therefore exceed 130;
    // for example, 12 values give 132 elements.
    while (in.size() < 130)
        for (const T& v : values) in.push_back(v);
    // Copies COUNTS into a vector, the form check_stage_loops takes for the counts argument.
    const std::vector<uint64_t> counts(std::begin(COUNTS), std::end(COUNTS));
    // Builds the expected output for the whole of `in` by applying one element rule to each
    // element in order.
    auto expected = [&](auto f) {
        std::vector<T> w;
        for (const T& x : in) w.push_back(f(x));
        return w;
    };
    // Each limit serves both as a ClampMin lower bound and as a ClampMax upper bound.
    for (const T& lo : limits) {
        SCOPED_TRACE("lo " + vek::test::bits_hex(lo));
        const ClampMin<T> kmin{lo};
        check_stage_loops<Op1Stage<T, ClampMin<T>>>(
            [&](OperandTyped<T> op) { return Op1Stage<T, ClampMin<T>>{std::move(op), kmin}; }, in,
            expected([&](T x) { return expect_min(x, lo); }), counts);
        const ClampMax<T> kmax{lo};
        check_stage_loops<Op1Stage<T, ClampMax<T>>>(
            [&](OperandTyped<T> op) { return Op1Stage<T, ClampMax<T>>{std::move(op), kmax}; }, in,
            expected([&](T x) { return expect_max(x, lo); }), counts);
        // Every ordered pair of limits is tried, including lo == hi. This loop runs once per pair,
        // so it checks only counts 0, 5 and 130.
        for (const T& hi : limits) {
            // Pairs with min > max too: the builder accepts them and the lower test wins.
            const ClampMinMax<T> k{lo, hi};
            check_stage_loops<Op1Stage<T, ClampMinMax<T>>>(
                [&](OperandTyped<T> op) { return Op1Stage<T, ClampMinMax<T>>{std::move(op), k}; }, in,
                expected([&](T x) { return expect_min_max(x, lo, hi); }), {0, 5, 130});
        }
    }
}

// Returns the elements of v at the listed positions, in the listed order. An index past the end
// throws std::out_of_range from at().
template <class T>
std::vector<T> pick(const std::vector<T>& v, std::initializer_list<std::size_t> idx) {
    std::vector<T> r;
    for (std::size_t i : idx) r.push_back(v.at(i));
    return r;
}

}  // namespace

// For each type, the whole edge set is the input, and a subset picked by index supplies the
// limits.
TEST(Clamp, EveryTypeOverItsEdgeValues) {
    using vek::test::float_edges;
    using vek::test::int_edges;
    // The limit indices differ per type, so each call tries its own mix of limits drawn from that
    // type's edge values.
    check_rules(int_edges<int8_t>(), pick(int_edges<int8_t>(), {0, 2, 3, 5, 7}));
    check_rules(int_edges<int16_t>(), pick(int_edges<int16_t>(), {1, 2, 4, 8}));
    check_rules(int_edges<int32_t>(), pick(int_edges<int32_t>(), {0, 3, 7}));
    check_rules(int_edges<int64_t>(), pick(int_edges<int64_t>(), {2, 5, 9}));
    check_rules(int_edges<uint8_t>(), pick(int_edges<uint8_t>(), {0, 3, 5, 6}));
    check_rules(int_edges<uint16_t>(), pick(int_edges<uint16_t>(), {2, 6}));
    check_rules(int_edges<uint32_t>(), pick(int_edges<uint32_t>(), {3, 6}));
    check_rules(int_edges<uint64_t>(), pick(int_edges<uint64_t>(), {0, 4, 6}));
    // NaN limits, both zeros, infinities.
    check_rules(float_edges<f32, uint32_t>(), pick(float_edges<f32, uint32_t>(), {0, 3, 4, 6, 7, 8, 9}));
    check_rules(float_edges<f64, uint64_t>(), pick(float_edges<f64, uint64_t>(), {1, 3, 4, 6, 10, 12}));
    check_rules(vek::test::f16_specials(), pick(vek::test::f16_specials(), {0, 1, 3, 7, 8, 14, 15, 17}));
    // The inputs include the bytes 2 and 0xFF, which expect_* reads by value and stored() expects
    // back normalized. The limits use only 0 and 1.
    check_rules(std::vector<Bool>{Bool{0}, Bool{1}, Bool{2}, Bool{0xFF}}, std::vector<Bool>{Bool{0}, Bool{1}});
}

// Each case checks the make_clamp_* builders against explicit outputs rather than the element
// rules.
TEST(Clamp, ListedCasesThroughTheNode) {
    // Each case through every layout that reaches the four loops (contiguous, strided input,
    // strided destination, both, and a broadcast input staged into a dense destination).
    const std::vector<int32_t> i32{-3, 0, 5, 10};
    // Worked example for clamp(v, 0, 7): -3 becomes 0, 0 and 5 stay, and 10 becomes 7.
    check_node_reads<int32_t, int32_t>([](IntoType<int32_t> v) { return make_clamp_min_max<int32_t>(std::move(v), 0, 7); },
                                       i32, {0, 0, 5, 7});
    check_node_reads<int32_t, int32_t>([](IntoType<int32_t> v) { return make_clamp_min<int32_t>(std::move(v), 2); },
                                       i32, {2, 2, 5, 10});
    check_node_reads<int32_t, int32_t>([](IntoType<int32_t> v) { return make_clamp_max<int32_t>(std::move(v), 4); },
                                       i32, {-3, 0, 4, 4});
    // With min 7 above max 0, -3, 0 and 5 fall below 7 and become 7. The element 7 passes the
    // lower test, then exceeds 0 and becomes 0, and 10 likewise becomes 0.
    check_node_reads<int32_t, int32_t>(
        [](IntoType<int32_t> v) { return make_clamp_min_max<int32_t>(std::move(v), 7, 0); }, {-3, 0, 5, 7, 10},
        {7, 7, 7, 0, 0});

    // Makes f32 values from exact bit patterns, so the comparison can confirm that such elements
    // pass through bit for bit.
    auto f = [](uint32_t b) { return std::bit_cast<f32>(b); };
    const f32 inf = std::numeric_limits<f32>::infinity();
    // -0.0 is not below +0.0, so it keeps its sign bit, while -inf rises to 0.0 and inf drops to
    // 1.0. Both bit-built elements are expected back unchanged.
    check_node_reads<f32, f32>([](IntoType<f32> v) { return make_clamp_min_max<f32>(std::move(v), 0.0f, 1.0f); },
                               {-0.0f, f(0x7FC00001u), -inf, inf, 0.5f, f(0xFFC00002u)},
                               {-0.0f, f(0x7FC00001u), 0.0f, 1.0f, 0.5f, f(0xFFC00002u)});
    // With max -0.0, +0.0 does not compare above it and stays +0.0, while 1.0 becomes -0.0.
    check_node_reads<f32, f32>([](IntoType<f32> v) { return make_clamp_max<f32>(std::move(v), -0.0f); },
                               {0.0f, 1.0f, -1.0f}, {0.0f, -0.0f, -1.0f});
    // Equal limits: every element becomes that value unless it already compares equal.
    check_node_reads<f64, f64>([](IntoType<f64> v) { return make_clamp_min_max<f64>(std::move(v), 0.0, 0.0); },
                               {-0.0, 3.0, -2.0, std::nan("")}, {-0.0, 0.0, 0.0, std::nan("")});
    // A NaN limit replaces nothing.
    check_node_reads<f64, f64>([](IntoType<f64> v) { return make_clamp_min<f64>(std::move(v), std::nan("")); },
                               {-1e300, 0.0, std::nan("")}, {-1e300, 0.0, std::nan("")});

    // Makes f16 values from exact bit patterns, so the expected row can be stated in bits.
    auto h = [](uint16_t b) { return f16::from_bits(b); };
    // The expected row follows the same rule, comparing f16 values as values. An element that no
    // limit replaces must come back with identical bits.
    check_node_reads<f16, f16>([&](IntoType<f16> v) { return make_clamp_min_max<f16>(std::move(v), h(0x0000), h(0x3C00)); },
                               {h(0x8000), h(0x7E01), h(0xFC00), h(0x7C00), h(0xBC00), h(0x3800)},
                               {h(0x8000), h(0x7E01), h(0x0000), h(0x3C00), h(0x0000), h(0x3800)});

    // The int8 extremes -128 and 127 clamp to -5 and 5.
    check_node_reads<int8_t, int8_t>([](IntoType<int8_t> v) { return make_clamp_min_max<int8_t>(std::move(v), -5, 5); },
                                     {-128, 127, 0}, {-5, 5, 0});
    // Unsigned comparison: 0 rises to 10, 255 and 201 drop to 200, and 100 is inside the range.
    check_node_reads<uint8_t, uint8_t>(
        [](IntoType<uint8_t> v) { return make_clamp_min_max<uint8_t>(std::move(v), 10, 200); }, {0, 255, 201, 100},
        {10, 200, 200, 100});
    // top is 2^63. The inputs ~0 and top + 1 are above it only when compared as unsigned, so both
    // must clamp to top.
    const uint64_t top = uint64_t{1} << 63;
    check_node_reads<uint64_t, uint64_t>([&](IntoType<uint64_t> v) { return make_clamp_max<uint64_t>(std::move(v), top); },
                                         {~uint64_t{0}, 5, top + 1}, {top, 5, top});

    // Bool{3} is a non-canonical true, so it must read as 1 and come out as the byte 1.
    const std::vector<Bool> bools{Bool{0}, Bool{1}, Bool{0}, Bool{3}};
    // With min true, each false element rises to true, and each true element, Bool{3} included, is
    // written as Bool{1}.
    check_node_reads<Bool, Bool>([](IntoType<Bool> v) { return make_clamp_min<Bool>(std::move(v), Bool{1}); }, bools,
                                 std::vector<Bool>(4, Bool{1}));
    check_node_reads<Bool, Bool>([](IntoType<Bool> v) { return make_clamp_max<Bool>(std::move(v), Bool{0}); }, bools,
                                 std::vector<Bool>(4, Bool{0}));
    // Bool{3} is not above 1 as a value, so it is kept, and it is expected back normalized as
    // Bool{1}.
    check_node_reads<Bool, Bool>(
        [](IntoType<Bool> v) { return make_clamp_min_max<Bool>(std::move(v), Bool{0}, Bool{1}); }, bools,
        {Bool{0}, Bool{1}, Bool{0}, Bool{1}});
}

// Checks the node tree Map, then Op1, then IntoType, ending at the caller's handle, along with
// dtype, shape, spec and kernel limits.
TEST(Clamp, NodeReportsMapOverOp1) {
    auto a = dense_array<f32>({2, 3}, {1, 2, 3, 4, 5, 6});
    // The source must carry non-zero flags so that the zero-flags check on the node shows the
    // flags are cleared rather than passed through.
    ASSERT_NE(a.handle.meta().spec.flags, 0);
    auto node = make_clamp_min_max<f32>(a.view(), 2.0f, 5.0f);
    ASSERT_TRUE(node.has_value());
    const ArrayStorageInfo info = node->info();
    EXPECT_EQ(info.name(), "Map");
    ASSERT_EQ(info.children().size(), 1u);
    const ArrayStorageInfo op1 = info.children()[0]->info();
    EXPECT_EQ(op1.name(), "Op1");
    ASSERT_EQ(op1.children().size(), 1u);
    const ArrayStorageInfo view = op1.children()[0]->info();
    EXPECT_EQ(view.name(), "IntoType");
    EXPECT_TRUE(static_cast<const ArrayStorageAny*>(view.children()[0])->same_node(a.handle));
    EXPECT_EQ(&node->dtype(), &static_dtype<f32>());
    EXPECT_EQ(vek::test::U64s(node->shape().begin(), node->shape().end()), (vek::test::U64s{2, 3}));
    EXPECT_EQ(node->spec().flags(), 0);
    EXPECT_EQ(node->spec().shared().get(), a.handle.meta().spec.shared.get());
    // A clamp adds exactly 1.0 to its input's dynamic cost.
    EXPECT_EQ(node->spec().dynamic().cost, a.handle.meta().spec.dynamic.cost + 1.0f);
    // A Map node has no compact form.
    EXPECT_FALSE(node->as_compact());
    EXPECT_EQ(node->op().kernel().min, 2.0f);
    EXPECT_EQ(node->op().kernel().max, 5.0f);

    // Stacked clamps add their costs, and read through the handle between them.
    ArrayStorageAny first = ArrayStorageAny::make(std::move(*node));
    // Wraps the first node in a handle and clamps again through an IntoType view of that handle.
    auto second = make_clamp_max<f32>(*IntoType<f32>::make(first), 4.0f);
    EXPECT_EQ(second->spec().dynamic().cost, a.handle.meta().spec.dynamic.cost + 2.0f);
    ReadContext ctx;
    // Worked example: clamping 1 to 6 into [2, 5] gives 2,2,3,4,5,5, and a further max of 4 gives
    // 2,2,3,4,4,4.
    EXPECT_EQ(read_values<f32>(*second, ctx), (std::vector<f32>{2, 2, 3, 4, 4, 4}));
    // No pooled buffer may stay on loan after the stacked read.
    EXPECT_LOANS(ctx, 0u);
}

TEST(Clamp, DestinationIsCheckedBeforeTheInputIsRead) {
    auto counters = std::make_shared<vek::test::ProbeCounters>();
    // A 2x3 probe whose reads are counted, so the test can prove the input was never touched.
    ArrayStorageAny probe = ArrayStorageAny::make(vek::test::Probe(counters, DimDyn{2, 3}));
    auto node = make_clamp_min<f64>(*IntoType<f64>::make(probe), 1.0);
    ReadContext ctx;
    const Ranges r = full_ranges(node->shape());
    // A destination with one stride for a 2-D array must be rejected on shape alone.
    vek::test::Dest wrong({6}, {1}, 8);
    StridedBuf wb = wrong.buf();
    auto e1 = node->read_data(r, ctx, &wb);
    ASSERT_FALSE(e1.has_value());
    EXPECT_EQ(e1.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(e1.error().message(), "out buffer has 1 strides but array has 2 dimensions");
    std::vector<std::byte> mem(48);
    // A view over plain memory is read-only, and a destination must be writable.
    StridedBuf ro = StridedBuf::view(mem, ByteStrides{24, 8});
    EXPECT_EQ(node->read_data(r, ctx, &ro).error().message(),
              "out buffer must be a writable destination, not a read-only view");
    // Zero probe reads shows that both destination checks happen before the input is read.
    EXPECT_EQ(counters->reads, 0);

    // The probe yields each element's row-major index; a failing input passes its error on.
    EXPECT_EQ(read_values<f64>(*node, ctx), (std::vector<f64>{1, 1, 2, 3, 4, 5}));
    // A 64x64 probe that fails after drawing, used to check that the clamp passes the input's
    // error on.
    ArrayStorageAny failing = ArrayStorageAny::make(
        vek::test::Probe(counters, DimDyn{64, 64}, Dtype::scalar(ScalarKind::F64), vek::test::Probe::Mode::FailAfterDraw));
    auto bad = make_clamp_max<f64>(*IntoType<f64>::make(failing), 0.0);
    // A null destination leaves buffer choice to the node, so the failure comes from the input
    // read itself.
    auto e3 = bad->read_data(full_ranges(bad->shape()), ctx, nullptr);
    ASSERT_FALSE(e3.has_value());
    EXPECT_EQ(e3.error().message(), "probe read failed");
    // The failed read must still return every loaned buffer.
    EXPECT_LOANS(ctx, 0u);
}

TEST(Clamp, ChainsWithComparisons) {
    // less(clamp(a, 0, 10), b) reads through both nodes.
    auto a = dense_array<int16_t>({6}, {-5, 0, 5, 10, 15, 20});
    auto b = dense_array<int16_t>({6}, {0, 1, 5, 11, 10, 9});
    ArrayStorageAny clamped = ArrayStorageAny::make(*make_clamp_min_max<int16_t>(a.view(), 0, 10));
    auto lt = make_less(*IntoType<int16_t>::make(clamped), b.view());
    ReadContext ctx;
    const auto got = read_values<Bool>(*lt, ctx);
    const uint8_t want[] = {0, 1, 0, 1, 0, 0};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].byte, want[i]) << i;
}
