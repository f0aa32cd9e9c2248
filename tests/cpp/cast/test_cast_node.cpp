// The cast node: the pair set, the typed cast of every pair, what a node answers, and reads
// through the pipeline (destinations, layouts, chunking, chains, errors).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "cast_fixture.hpp"
#include "plain_fixture.hpp"
#include "storage/scalar.hpp"
#include "storage_probe.hpp"

using namespace vek;
using namespace vek::casttest;
using vek::test::Dest;
using vek::test::full_ranges;
using vek::test::plain_array;
using vek::test::plain_of;
using vek::test::PlainArray;
using vek::test::U64s;
using vek::test::unwrap;
using vek::test::loans;

namespace {

using KindPair = std::pair<ScalarKind, ScalarKind>;

// Calls f.template operator()<S, T>() for every pair of element types.
template <class F, class... Ss, class... Ts>
void for_each_type_pair(F&& f, TypeList<Ss...>, TypeList<Ts...> targets) {
    auto row = [&]<class S>() { ((f.template operator()<S, Ts>()), ...); };
    (row.template operator()<Ss>(), ...);
    (void)targets;
}
template <class F>
void for_each_type_pair(F&& f) {
    for_each_type_pair(f, ElementTypes{}, ElementTypes{});
}

// A value of each type that no conversion leaves unchanged by accident.
template <class T>
T sample() {
    if constexpr (std::is_same_v<T, Bool>) return bl(true);
    else if constexpr (std::is_same_v<T, f16>) return h16(0xC500);  // -5.0
    else if constexpr (std::is_same_v<T, Complex<f32>>) return c32(-2.75f, 0.5f);
    else if constexpr (std::is_same_v<T, Complex<f64>>) return c64(1e300, -0.0);
    else if constexpr (std::is_floating_point_v<T>) return T(-300.75);
    else return static_cast<T>(-300);
}

// The cast node of a handle of S elements, through the typed array cast.
template <class S, class T>
Cast<IntoType<S>, T> cast_of(const ArrayStorageAny& h) {
    return cast<T>(Array<IntoType<S>>(unwrap(IntoType<S>::make(h)))).into_storage();
}

}  // namespace

TEST(CastPairs, InstantiatedListIsExactlyThePairSet) {
    std::vector<KindPair> listed;
#define VEK_TEST_LIST_PAIR(S, T) listed.emplace_back(scalar_kind_of<S>, scalar_kind_of<T>);
    VEK_CAST_PAIRS(VEK_TEST_LIST_PAIR)
#undef VEK_TEST_LIST_PAIR
    std::vector<KindPair> pairs;
    for_each_type_pair([&]<class S, class T>() {
        if constexpr (is_cast_pair_v<S, T>) pairs.emplace_back(scalar_kind_of<S>, scalar_kind_of<T>);
    });
    EXPECT_EQ(pairs.size(), 174u);
    std::sort(listed.begin(), listed.end());
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(listed, pairs);
    // No complex source reaches an integer or a real float.
    for (const auto& [s, t] : pairs) {
        if (s == ScalarKind::ComplexF32 || s == ScalarKind::ComplexF64) {
            EXPECT_TRUE(t == ScalarKind::ComplexF32 || t == ScalarKind::ComplexF64 || t == ScalarKind::Bool);
        }
    }
}

// Every pair, identities included, builds over a 0-d input; the node answers the input's shape,
// the target's dtype, "Cast" over "IntoType" over "Any", the flag byte 0 and one more unit of
// cost, and a read with no ranges converts the one element.
TEST(CastNode, EveryPairBuildsAndReadsAZeroDimInput) {
    int built = 0;
    for_each_type_pair([&]<class S, class T>() {
        if constexpr (is_cast_pair_v<S, T>) {
            SCOPED_TRACE(fmt::format("{} -> {}", static_dtype<S>(), static_dtype<T>()));
            const S x = sample<S>();
            PlainArray in = plain_of<S>({x}, {});
            Array<Cast<IntoType<S>, T>> a = cast<T>(Array<IntoType<S>>(unwrap(IntoType<S>::make(in.handle))));
            const Cast<IntoType<S>, T>& node = a.storage();
            EXPECT_TRUE(node.shape().empty());
            EXPECT_EQ(&node.dtype(), &static_dtype<T>());
            EXPECT_EQ(node.info().name(), "Cast");
            const ArraySpec spec = node.spec();
            EXPECT_EQ(spec.flags(), 0);
            EXPECT_NE(in.handle.spec().flags(), 0);
            EXPECT_EQ(spec.dynamic().cost, in.handle.spec().dynamic().cost + 1.0f);
            EXPECT_EQ(&spec.shared(), &in.handle.spec().shared());
            ReadContext ctx;
            const StridedBuf b = unwrap(node.read_data({}, ctx, nullptr));
            EXPECT_EQ(b.ndim(), 0u);
            const T got = op1test::load<T>(b.data().data());
            const T want = cast_element<T>(x);
            EXPECT_TRUE(same_bits(got, want)) << hex(got) << " vs " << hex(want);
            ++built;
        }
    });
    EXPECT_EQ(built, 174);
}

TEST(CastNode, ShapeInfoAndHints) {
    PlainArray in = plain_of<int32_t>({1, 2, 3, 4, 5, 6}, {2, 3});
    ArrayStorageAny h = ArrayStorageAny::make(cast_of<int32_t, f64>(in.handle));
    EXPECT_EQ(std::vector<uint64_t>(h.shape().begin(), h.shape().end()), (U64s{2, 3}));
    EXPECT_EQ(h.dtype(), Dtype::scalar(ScalarKind::F64));
    const ArrayStorageInfo info = h.storage().info();
    EXPECT_EQ(info.name(), "Cast");
    ASSERT_EQ(info.children().size(), 1u);
    const ArrayStorageInfo view = info.children()[0]->info();
    EXPECT_EQ(view.name(), "IntoType");
    ASSERT_EQ(view.children().size(), 1u);
    EXPECT_EQ(view.children()[0]->info().name(), "Any");
    EXPECT_EQ(view.children()[0]->info().children()[0]->info().name(), "Plain");
    EXPECT_EQ(h.as_compact(), nullptr);
    // A chain of two casts counts two element-wise stages.
    ArrayStorageAny h2 = ArrayStorageAny::make(cast_of<f64, f32>(h));
    EXPECT_EQ(h2.spec().dynamic().cost, in.handle.spec().dynamic().cost + 2.0f);
}

TEST(CastNode, DestinationErrorsComeBeforeTheInputIsRead) {
    auto counters = std::make_shared<vek::test::ProbeCounters>();
    DimDyn shape;
    shape.push(4);
    shape.push(2);
    ArrayStorageAny probe = ArrayStorageAny::make(vek::test::Probe(counters, shape));
    const auto node = cast_of<f64, int32_t>(probe);
    ReadContext ctx;
    Dest one({8}, {1}, 4);
    StridedBuf out1 = one.buf();
    Result<StridedBuf> r1 = node.read_data(full_ranges({4, 2}), ctx, &out1);
    ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(r1.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r1.error().message(), "out buffer has 1 strides but array has 2 dimensions");
    std::vector<std::byte> ro(64);
    StridedBuf view = StridedBuf::view(ro, ByteStrides::from_range(std::vector<int64_t>{8, 4}));
    Result<StridedBuf> r2 = node.read_data(full_ranges({4, 2}), ctx, &view);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().message(), "out buffer must be a writable destination, not a read-only view");
    EXPECT_EQ(counters->reads.load(), 0);
    // The input's own errors pass through unchanged.
    const Ranges beyond = {Range{0, 5}, Range{0, 2}};
    Result<StridedBuf> r3 = node.read_data(beyond, ctx, nullptr);
    ASSERT_FALSE(r3.has_value());
    EXPECT_EQ(r3.error().message(), "Index range 0..5 out of bounds for shape dimension 0 with size 4");
    EXPECT_EQ(loans(ctx), 0u);
}

// A transposed 2-d input (strided loop) and a sub-region, with and without a destination, and a
// run long enough for several chunks and blocks.
TEST(CastNode, ReadsInEveryLayoutGiveTheSameValues) {
    std::vector<f32> values;
    for (int k = 0; k < 35; ++k) values.push_back(k % 7 == 0 ? -0.0f : static_cast<f32>(k) * 1.75f - 20.0f);
    // Column-major memory: element (i, j) at j * 5 + i.
    PlainArray in = plain_of<f32>(values, {5, 7}, {1, 5});
    const auto node = cast_of<f32, int16_t>(in.handle);
    auto want = [&](uint64_t i, uint64_t j) { return cast_element<int16_t>(vek::test::load<f32>(in.at({i, j}))); };
    const Ranges r = {Range{1, 5}, Range{2, 7}};
    ReadContext ctx;
    const StridedBuf fresh = unwrap(node.read_data(r, ctx, nullptr));
    Dest dense({4, 5}, {5, 1}, 2);
    Dest strided({4, 5}, {1, 8}, 2);
    StridedBuf dense_buf = dense.buf();
    StridedBuf strided_buf = strided.buf();
    unwrap(node.read_data(r, ctx, &dense_buf));
    unwrap(node.read_data(r, ctx, &strided_buf));
    EXPECT_TRUE(dense.untouched_outside());
    EXPECT_TRUE(strided.untouched_outside());
    vek::test::for_each_index({4, 5}, [&](const U64s& idx) {
        const int16_t w = want(idx[0] + 1, idx[1] + 2);
        EXPECT_EQ(op1test::at<int16_t>(fresh, {idx[0], idx[1]}), w);
        EXPECT_EQ(vek::test::load<int16_t>(dense.at(idx)), w);
        EXPECT_EQ(vek::test::load<int16_t>(strided.at(idx)), w);
    });

    // 20000 elements: chunks of 8192, blocks of 32 and a partial last block.
    std::vector<int32_t> ints(20000);
    for (std::size_t k = 0; k < ints.size(); ++k) ints[k] = static_cast<int32_t>(k * 2654435761u);
    PlainArray big = plain_of<int32_t>(ints, {20000});
    const auto wide = cast_of<int32_t, f64>(big.handle);
    const StridedBuf b = unwrap(wide.read_data(full_ranges({20000}), ctx, nullptr));
    for (uint64_t k = 0; k < ints.size(); ++k) ASSERT_EQ(op1test::at<f64>(b, {k}), static_cast<f64>(ints[k])) << k;
}

// A cast over a cast: the inner node's pooled result feeds the outer stage and goes back to the
// pool as soon as the outer stage has run.
TEST(CastNode, ChainsReleaseTheInnerBuffer) {
    PlainArray in = plain_of<int64_t>({(int64_t{1} << 24) + 1, -7, 65520}, {3});
    ArrayStorageAny to_f32 = ArrayStorageAny::make(cast_of<int64_t, f32>(in.handle));
    const auto to_f16 = cast_of<f32, f16>(to_f32);
    ReadContext ctx;
    {
        const StridedBuf b = unwrap(to_f16.read_data(full_ranges({3}), ctx, nullptr));
        EXPECT_LOANS(ctx, 1u);  // the result only
        EXPECT_EQ(op1test::at<f16>(b, {0}).bits, 0x7C00);  // 2^24 overflows f16
        EXPECT_EQ(op1test::at<f16>(b, {1}).bits, 0xC700);  // -7
        EXPECT_EQ(op1test::at<f16>(b, {2}).bits, 0x7C00);
    }
    EXPECT_EQ(loans(ctx), 0u);
}

// A constant input stays constant: its stride 0 carries over, and each result is stored once.
TEST(CastNode, BroadcastInputGivesABroadcastResult) {
    ArrayStorageAny s = ArrayStorageAny::make(unwrap(Scalar<f64>::make(U64s{3, 100}, {}, -1e300)));
    const auto node = cast_of<f64, f32>(s);
    ReadContext ctx;
    const StridedBuf b = unwrap(node.read_data(full_ranges({3, 100}), ctx, nullptr));
    EXPECT_EQ(b.strides()[0], 0);
    EXPECT_EQ(b.strides()[1], 0);
    EXPECT_EQ(op1test::at<f32>(b, {2, 99}), -std::numeric_limits<f32>::infinity());
}
