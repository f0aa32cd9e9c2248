// The comparison, maximum and minimum nodes: what they report, how greater and greater_equal
// hold their operands, reads through every layout and destination, and their failures.
//
// Results are checked against the C++ comparison of the values (np.greater, np.less_equal, ...
// agree); maximum and minimum against the extremum rule (np.maximum agrees but for NaN payloads).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cmp_fixture.hpp"
#include "ops/compare/cmp.hpp"
#include "storage_probe.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// Equality exists for every type; ordering and extrema for the real types; ApproxEq for floats.
template <class T>
concept HasEqual = requires { typename Equal<T>; };
// Each concept is satisfied when the kernel template names a type for T, so the static_asserts
// below test at compile time which kinds exist for which element types.
template <class T>
concept HasLess = requires { typename Less<T>; };
template <class T>
concept HasMaximum = requires { typename Maximum<T>; };
template <class T>
concept HasApproxEq = requires { typename ApproxEq<T>; };
// Equality covers complex and Bool, while ordering and extrema exclude complex and include Bool
// and f16.
static_assert(HasEqual<Complex<f32>> && HasEqual<Complex<f64>> && HasEqual<Bool>);
static_assert(!HasLess<Complex<f32>> && HasLess<Bool> && HasLess<f16>);
static_assert(!HasMaximum<Complex<f64>> && HasMaximum<uint64_t>);
static_assert(!HasApproxEq<int32_t> && !HasApproxEq<Bool> && HasApproxEq<Complex<f64>> && HasApproxEq<f16>);

// Casts the i-th child to an IntoType<f32> without checking. It is called only after the first
// child's name has been checked, and only on nodes built from two f32 views.
const IntoType<f32>& child_view(const ArrayStorageInfo& info, std::size_t i) {
    return *static_cast<const IntoType<f32>*>(info.children()[i]);
}

// Name, children, dtype, spec and values of one kind built from the user's (a, b).
template <class Node, class Make, class Expect>
void check_kind(Make make, std::string_view name, const Dtype& dtype, Expect expect) {
    // The inputs place NaN, -0.0 against +0.0, and -inf against -inf in fixed positions, so every
    // kind meets each special case once.
    SCOPED_TRACE(name);
    const f32 nan = std::nanf("");
    auto a = dense_array<f32>({2, 3}, {1, 2, nan, -0.0f, 5, -INFINITY});
    auto b = dense_array<f32>({2, 3}, {2, 2, 1, 0.0f, nan, -INFINITY});
    Result<Node> node = make(a.view(), b.view());
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->info().name(), name);
    const ArrayStorageInfo info = node->info();
    ASSERT_EQ(info.children().size(), 2u);
    EXPECT_EQ(info.children()[0]->info().name(), "IntoType");
    // The children must refer to the caller's a and b storage in the caller's order, whatever
    // order the node stores them in.
    EXPECT_EQ(&child_view(info, 0).handle().storage(), &a.handle.storage());
    EXPECT_EQ(&child_view(info, 1).handle().storage(), &b.handle.storage());
    EXPECT_EQ(&node->dtype(), &dtype);
    EXPECT_EQ(U64s(node->shape().begin(), node->shape().end()), (U64s{2, 3}));
    // The shared spec comes from the first operand only, which is why it must differ from b's.
    EXPECT_EQ(node->spec().shared().get(), a.handle.meta().spec.shared.get());
    EXPECT_NE(node->spec().shared().get(), b.handle.meta().spec.shared.get());
    EXPECT_EQ(node->spec().flags(), 0);
    EXPECT_FALSE(node->as_compact());

    using Out = typename Node::Output;
    ReadContext ctx;
    const std::vector<Out> got = read_values<Out>(*node, ctx);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Flat index i maps to row i / 3 and column i % 3 of the 2x3 inputs; for example, i = 4
        // reads position (1, 1).
        const f32 x = a.at({i / 3, i % 3}), y = b.at({i / 3, i % 3});
        const Out want = expect(x, y);
        // same_extremum compares Bool outputs as well as the f32 extrema; bits_hex shows both bit
        // patterns when they disagree.
        EXPECT_TRUE(same_extremum(got[i], want)) << "element " << i << ": " << bits_hex(got[i]) << " vs "
                                                 << bits_hex(want);
    }
    EXPECT_LOANS(ctx, 0u);
}

// Shorthand for a Bool built with from_bool, used by the expected-value lambdas.
Bool b(bool v) { return Bool::from_bool(v); }

// greater(a, b) and less(b, a) over all pairs of `values`, as bytes of two nodes.
template <class T>
void check_greater_is_reversed_less(const std::vector<T>& values) {
    // Forms the cartesian product of `values`: n values give n*n pairs laid out as x-major rows.
    std::vector<T> xs, ys;
    for (const T& x : values)
        for (const T& y : values) {
            xs.push_back(x);
            ys.push_back(y);
        }
    auto a = dense_array<T>({xs.size()}, xs);
    auto c = dense_array<T>({ys.size()}, ys);
    ReadContext ctx;
    // greater(a, c) and less(c, a) must give identical bytes, and the same holds for greater_equal
    // and less_equal.
    const auto gt = read_values<Bool>(*make_greater(a.view(), c.view()), ctx);
    const auto ge = read_values<Bool>(*make_greater_equal(a.view(), c.view()), ctx);
    const auto lt = read_values<Bool>(*make_less(c.view(), a.view()), ctx);
    const auto le = read_values<Bool>(*make_less_equal(c.view(), a.view()), ctx);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        SCOPED_TRACE(bits_hex(xs[i]) + " vs " + bits_hex(ys[i]));
        EXPECT_EQ(gt[i].byte, lt[i].byte);
        EXPECT_EQ(ge[i].byte, le[i].byte);
        // Both results are also checked against the plain C++ comparison of the values, so an
        // agreeing pair of wrong nodes is still caught.
        EXPECT_EQ(gt[i].byte, value_of(xs[i]) > value_of(ys[i]) ? 1 : 0);
        EXPECT_EQ(ge[i].byte, value_of(xs[i]) >= value_of(ys[i]) ? 1 : 0);
    }
}

// Builds one kind from a 2x3 array and a shape-[3] array, which do not match. It returns the error
// message, or "<built>" if building succeeded, so the caller's comparison shows that case plainly.
std::string mismatch(auto make) {
    auto a = dense_array<int32_t>({2, 3}, std::vector<int32_t>(6, 1));
    auto c = dense_array<int32_t>({3}, std::vector<int32_t>(3, 1));
    auto r = make(a.view(), c.view());
    // A use count of 1 shows that the failed build kept no reference to either input handle.
    EXPECT_EQ(a.handle.use_count(), 1);
    EXPECT_EQ(c.handle.use_count(), 1);
    if (r.has_value()) return "<built>";
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    return r.error().message();
}

}  // namespace

TEST(CmpNodes, KindsReportTheirNameChildrenAndTheUsersFirstOperand) {
    const Dtype& bool_dtype = static_dtype<Bool>();
    // Equality is checked on values widened to f64; the ordered kinds compare the f32 values
    // directly.
    auto vx = [](f32 x) { return static_cast<f64>(x); };
    check_kind<Equal<f32>>([](auto a, auto c) { return make_equal(std::move(a), std::move(c)); }, "Equal",
                           bool_dtype, [&](f32 x, f32 y) { return b(vx(x) == vx(y)); });
    check_kind<NotEqual<f32>>([](auto a, auto c) { return make_not_equal(std::move(a), std::move(c)); }, "NotEqual",
                              bool_dtype, [&](f32 x, f32 y) { return b(vx(x) != vx(y)); });
    check_kind<Less<f32>>([](auto a, auto c) { return make_less(std::move(a), std::move(c)); }, "Less", bool_dtype,
                          [&](f32 x, f32 y) { return b(x < y); });
    check_kind<LessEqual<f32>>([](auto a, auto c) { return make_less_equal(std::move(a), std::move(c)); },
                               "LessEqual", bool_dtype, [&](f32 x, f32 y) { return b(x <= y); });
    check_kind<Greater<f32>>([](auto a, auto c) { return make_greater(std::move(a), std::move(c)); }, "Greater",
                             bool_dtype, [&](f32 x, f32 y) { return b(x > y); });
    check_kind<GreaterEqual<f32>>([](auto a, auto c) { return make_greater_equal(std::move(a), std::move(c)); },
                                  "GreaterEqual", bool_dtype, [&](f32 x, f32 y) { return b(x >= y); });
    check_kind<Maximum<f32>>([](auto a, auto c) { return make_maximum(std::move(a), std::move(c)); }, "Maximum",
                             static_dtype<f32>(), &max_expected<f32>);
    check_kind<Minimum<f32>>([](auto a, auto c) { return make_minimum(std::move(a), std::move(c)); }, "Minimum",
                             static_dtype<f32>(), &min_expected<f32>);
}

TEST(CmpNodes, GreaterIsLessWithTheOperandsExchanged) {
    check_greater_is_reversed_less(int_edges<int8_t>());
    check_greater_is_reversed_less(int_edges<int16_t>());
    check_greater_is_reversed_less(int_edges<int32_t>());
    check_greater_is_reversed_less(int_edges<int64_t>());
    check_greater_is_reversed_less(int_edges<uint8_t>());
    check_greater_is_reversed_less(int_edges<uint16_t>());
    check_greater_is_reversed_less(int_edges<uint32_t>());
    check_greater_is_reversed_less(int_edges<uint64_t>());
    check_greater_is_reversed_less(f16_specials());
    check_greater_is_reversed_less(float_edges<f32, uint32_t>());
    check_greater_is_reversed_less(float_edges<f64, uint64_t>());
    check_greater_is_reversed_less(std::vector<Bool>{Bool{0}, Bool{1}});
}

// Two 2x3 inputs of equal cost but different read layout orders test which order the merged node
// adopts.
TEST(CmpNodes, GreaterMergesHintsInTheUsersOrder) {
    // Equal costs: the user's first operand's layout order wins, for greater as for less.
    auto row = dense_array<f64>({2, 3}, {0, 1, 2, 3, 4, 5});
    // plain_array with element strides {1, 2} lays out columns first, so its read layout order
    // differs from the dense row-major array.
    auto col = plain_array<f64>({2, 3}, {1, 2}, [](uint64_t k) { return static_cast<f64>(k); });
    const DimOrder row_order = row.handle.meta().spec.dynamic.read_layout_order;
    const DimOrder col_order = col.handle.meta().spec.dynamic.read_layout_order;
    // The test means something only if the two orders actually differ.
    ASSERT_NE(row_order, col_order);
    // For greater, the merged node takes the first operand's order as the caller wrote it, even
    // though the node stores the operands in a different order.
    EXPECT_EQ(make_greater(row.view(), col.view())->spec().dynamic().read_layout_order, row_order);
    EXPECT_EQ(make_greater(col.view(), row.view())->spec().dynamic().read_layout_order, col_order);
    EXPECT_EQ(make_greater_equal(col.view(), row.view())->spec().dynamic().read_layout_order, col_order);
    EXPECT_EQ(make_less(col.view(), row.view())->spec().dynamic().read_layout_order, col_order);
    EXPECT_EQ(make_greater(row.view(), col.view())->spec().dynamic().cost, 3.0f);
}

TEST(CmpNodes, ShapeMismatchNamesTheUsersFirstOperandFirst) {
    // The message names the user's `a` first with its shape, then `b`, for every kind, greater
    // included.
    const std::string want = "Op2 shape mismatch between `a` [2, 3] and `b` [3]";
    EXPECT_EQ(mismatch([](auto a, auto c) { return make_equal(std::move(a), std::move(c)); }), want);
    EXPECT_EQ(mismatch([](auto a, auto c) { return make_not_equal(std::move(a), std::move(c)); }), want);
    EXPECT_EQ(mismatch([](auto a, auto c) { return make_less(std::move(a), std::move(c)); }), want);
    EXPECT_EQ(mismatch([](auto a, auto c) { return make_less_equal(std::move(a), std::move(c)); }), want);
    EXPECT_EQ(mismatch([](auto a, auto c) { return make_greater(std::move(a), std::move(c)); }), want);
    EXPECT_EQ(mismatch([](auto a, auto c) { return make_greater_equal(std::move(a), std::move(c)); }), want);
    EXPECT_EQ(mismatch([](auto a, auto c) { return make_maximum(std::move(a), std::move(c)); }), want);
    EXPECT_EQ(mismatch([](auto a, auto c) { return make_minimum(std::move(a), std::move(c)); }), want);
}

TEST(CmpNodes, DestinationIsCheckedBeforeEitherInputIsRead) {
    auto counters = std::make_shared<ProbeCounters>();
    // One probe feeds both operands of both nodes, so a single counter covers every input read.
    ArrayStorageAny probe = ArrayStorageAny::make(Probe(counters, DimDyn{2, 3}));
    auto ge = make_greater_equal(*IntoType<f64>::make(probe), *IntoType<f64>::make(probe));
    auto mx = make_maximum(*IntoType<f64>::make(probe), *IntoType<f64>::make(probe));
    ASSERT_TRUE(ge.has_value() && mx.has_value());
    ReadContext ctx;
    const Ranges r = full_ranges(ge->shape());
    // Both a comparison node and an extremum node go through the same destination checks.
    for (const ArrayStorage* node : {static_cast<const ArrayStorage*>(&*ge), static_cast<const ArrayStorage*>(&*mx)}) {
        // A 3-D destination with element size 8 for a 2-D array must fail on dimension count.
        Dest three_dims({1, 2, 3}, {6, 3, 1}, 8);
        StridedBuf wb = three_dims.buf();
        auto e1 = node->read_data(r, ctx, &wb);
        ASSERT_FALSE(e1.has_value());
        EXPECT_EQ(e1.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(e1.error().message(), "out buffer has 3 strides but array has 2 dimensions");
        std::vector<std::byte> mem(48);
        StridedBuf ro = StridedBuf::view(mem, ByteStrides{24, 8});
        auto e2 = node->read_data(r, ctx, &ro);
        ASSERT_FALSE(e2.has_value());
        EXPECT_EQ(e2.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(e2.error().message(), "out buffer must be a writable destination, not a read-only view");
        // Neither failed call may write anywhere in the destination's memory.
        EXPECT_TRUE(three_dims.untouched_outside());
    }
    EXPECT_EQ(counters->reads, 0);
    EXPECT_LOANS(ctx, 0u);
}

TEST(CmpNodes, TheFirstStoredInputIsReadFirst) {
    // greater(a, b) holds b first: when both fail, b's read is the one made and reported.
    auto ca = std::make_shared<ProbeCounters>();
    auto cb = std::make_shared<ProbeCounters>();
    // Both inputs fail after drawing, so the error reported shows which input was read first.
    auto fa = ArrayStorageAny::make(Probe(ca, DimDyn{64, 64}, Dtype::scalar(ScalarKind::F64), Probe::Mode::FailAfterDraw));
    auto fb = ArrayStorageAny::make(Probe(cb, DimDyn{64, 64}, Dtype::scalar(ScalarKind::F64), Probe::Mode::FailAfterDraw));
    auto gt = make_greater(*IntoType<f64>::make(fa), *IntoType<f64>::make(fb));
    auto lt = make_less(*IntoType<f64>::make(fa), *IntoType<f64>::make(fb));
    ReadContext ctx;
    const Ranges r = full_ranges(gt->shape());
    // greater stores b first, so b's probe is read, fails, and stops the read before a is drawn.
    auto e = gt->read_data(r, ctx, nullptr);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "probe read failed");
    EXPECT_EQ(ca->reads, 0);
    EXPECT_EQ(cb->reads, 1);
    // less holds a first, so this read draws only from a. b's counter stays at 1, which shows the
    // read stops at the first failure.
    EXPECT_FALSE(lt->read_data(r, ctx, nullptr).has_value());
    EXPECT_EQ(ca->reads, 1);
    EXPECT_EQ(cb->reads, 1);
    EXPECT_LOANS(ctx, 0u);

    // A failing second input returns the first input's pooled buffer.
    auto good = ArrayStorageAny::make(Probe(std::make_shared<ProbeCounters>(), DimDyn{64, 64}));
    auto mn = make_minimum(*IntoType<f64>::make(good), *IntoType<f64>::make(fb));
    EXPECT_FALSE(mn->read_data(r, ctx, nullptr).has_value());
    // The good input's pooled buffer must go back to the context when the second input's read
    // fails.
    EXPECT_LOANS(ctx, 0u);
}

// Every combination of input layouts and destinations the pipeline turns into the four loop
// variants (dense, transposed and broadcast inputs; fresh, dense, strided and transposed
// destinations), over a full and a partial region.
TEST(CmpNodes, ReadsThroughEveryLayoutAndDestination) {
    const U64s shape{37, 70};
    // Roughly one element in 11 is NaN and one in 13 is -0.0; the rest are integers from -20 to
    // 20, since (k*7919) % 41 is in 0..40 and the code subtracts 20.
    auto value = [](uint64_t k) -> f64 {
        if (k % 11 == 3) return std::nan("");
        if (k % 13 == 5) return -0.0;
        return static_cast<f64>(static_cast<int64_t>((k * 7919) % 41) - 20);
    };
    struct Layout {
        const char* name;
        I64s elem_strides;
    };
    // Element strides per layout; a zero stride repeats one row, one column, or a single element
    // across the whole shape.
    const Layout layouts[] = {
        {"dense", {70, 1}},
        {"transposed", {1, 37}},
        {"row broadcast", {0, 1}},
        {"column broadcast", {1, 0}},
        {"constant", {0, 0}},
    };
    struct Target {
        const char* name;
        bool given;
        I64s elem_strides;
    };
    // Stride pairs for each destination. "fresh" passes no buffer, and {210, 3} writes every third
    // element of rows 210 elements apart.
    const Target targets[] = {
        {"fresh", false, {}},
        {"dense", true, {70, 1}},
        {"column of a wider array", true, {210, 3}},
        {"transposed", true, {1, 37}},
    };
    // The partial region covers rows 3 to 20 and columns 5 to 61, so ext becomes 17 by 56.
    const Range sub[2] = {{3, 20}, {5, 61}};
    for (const Layout& la : layouts)
        for (const Layout& lb : {layouts[0], layouts[1], layouts[2]})
            for (const Target& t : targets)
                for (bool partial : {false, true}) {
                    SCOPED_TRACE(std::string(la.name) + " / " + lb.name + " -> " + t.name + (partial ? " (part)" : ""));
                    auto a = plain_array<f64>(shape, la.elem_strides, value);
                    // Reading value at k*3+1 gives b a different sequence from a, so each pair
                    // mixes values rather than comparing an element with itself.
                    auto c = plain_array<f64>(shape, lb.elem_strides, [&](uint64_t k) { return value(k * 3 + 1); });
                    auto le = make_less_equal(a.view(), c.view());
                    auto mx = make_maximum(a.view(), c.view());
                    ASSERT_TRUE(le.has_value() && mx.has_value());
                    const Ranges full = full_ranges(shape);
                    const std::span<const Range> ranges = partial ? std::span<const Range>(sub) : full.span();
                    U64s ext;
                    for (const Range& rg : ranges) ext.push_back(rg.end - rg.start);
                    ReadContext ctx;
                    // A generic lambda templated on the output type, since the Bool comparison
                    // node and the f64 maximum node share the same checks.
                    auto check = [&]<class Out>(const ArrayStorage& node, auto expect) {
                        std::optional<Dest> dest;
                        // An empty view placeholder, replaced by the destination's buffer only
                        // when the target supplies one.
                        StridedBuf db = StridedBuf::view({}, ByteStrides{});
                        if (t.given) {
                            dest.emplace(ext, t.elem_strides, sizeof(Out));
                            db = dest->buf();
                        }
                        auto r = node.read_data(ranges, ctx, t.given ? &db : nullptr);
                        ASSERT_TRUE(r.has_value());
                        if (t.given) {
                            // When a destination is given, the result must be written in place at
                            // the destination's offset rather than into a separate buffer.
                            EXPECT_EQ(r->data().data(), dest->mem.data() + dest->offset);
                            EXPECT_TRUE(dest->untouched_outside());
                        }
                        for_each_index(ext, [&](const U64s& idx) {
                            // idx counts from the region's start, so the absolute position used to
                            // look up the inputs adds each range's start.
                            const U64s at{idx[0] + ranges[0].start, idx[1] + ranges[1].start};
                            const Out want = expect(a.at(at), c.at(at));
                            const Out got = elem<Out>(*r, idx);
                            if (!same_extremum(got, want))
                                ADD_FAILURE() << "at " << at[0] << "," << at[1] << ": " << bits_hex(got) << " vs "
                                              << bits_hex(want);
                        });
                    };
                    // Out cannot be deduced from the arguments, so the lambda's call operator is
                    // named with an explicit template argument.
                    check.template operator()<Bool>(*le, [](f64 x, f64 y) { return b(x <= y); });
                    check.template operator()<f64>(*mx, &max_expected<f64>);
                    EXPECT_LOANS(ctx, 0u);
                }
}

TEST(CmpNodes, ZeroDimAndEmptyRegions) {
    ReadContext ctx;
    // Zero-dim complex scalars with a NaN part compare unequal part by part, so not_equal reads 1
    // even for identical inputs.
    auto ne = make_not_equal(*IntoType<Complex<f64>>::make(scalar_handle<Complex<f64>>({}, {1.0, std::nan("")})),
                             *IntoType<Complex<f64>>::make(scalar_handle<Complex<f64>>({}, {1.0, std::nan("")})));
    ASSERT_TRUE(ne.has_value());
    EXPECT_TRUE(ne->shape().empty());
    EXPECT_EQ(read_values<Bool>(*ne, ctx)[0].byte, 1);

    // A 4x0 array has no elements, so reading it through a destination must succeed without
    // writing anything.
    auto a = dense_array<uint16_t>({4, 0}, {});
    auto mx = make_maximum(a.view(), a.view());
    ASSERT_TRUE(mx.has_value());
    EXPECT_EQ(&mx->dtype(), &static_dtype<uint16_t>());
    const Ranges r = full_ranges(mx->shape());
    // The destination's shape matches the empty array, with unit strides and element size 2.
    Dest dest({4, 0}, {1, 1}, 2);
    StridedBuf db = dest.buf();
    auto out = mx->read_data(r, ctx, &db);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(dest.untouched_outside());
    EXPECT_LOANS(ctx, 0u);
}

TEST(CmpNodes, ChainedComparisonsReadThroughHandles) {
    // (maximum(a, b) == b) is true exactly where b >= a, NaN aside.
    auto a = dense_array<int64_t>({5}, {INT64_MIN, -1, 0, 7, INT64_MAX});
    auto c = dense_array<int64_t>({5}, {INT64_MAX, -1, 1, 6, INT64_MIN});
    ArrayStorageAny mx = ArrayStorageAny::make(*make_maximum(a.view(), c.view()));
    auto eq = make_equal(*IntoType<int64_t>::make(mx), c.view());
    ASSERT_TRUE(eq.has_value());
    // Following first children through the IntoType view and the handle must reach the Maximum
    // node three levels down.
    EXPECT_EQ(eq->info().children()[0]->info().children()[0]->info().children()[0]->info().name(), "Maximum");
    ReadContext ctx;
    const auto got = read_values<Bool>(*eq, ctx);
    const uint8_t want[] = {1, 1, 1, 0, 0};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].byte, want[i]) << i;
    EXPECT_LOANS(ctx, 0u);
}
