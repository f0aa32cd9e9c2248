// The bitwise node family: the instance catalogue, dtypes, names and children, specs, and the
// read path's checks and failures for one- and two-input nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "op2_fixture.hpp"
#include "ops/bitwise/bitwise.hpp"
#include "storage_probe.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// count_logic folds over the type list at compile time, adding 1 for each type that satisfies
// BitwiseLogicElement, so the sum can feed a static_assert.
template <class... Ts>
constexpr int count_logic(TypeList<Ts...>) {
    return (0 + ... + (BitwiseLogicElement<Ts> ? 1 : 0));
}
// count_int counts the types that satisfy BitwiseInt. With bool and eight integer widths as logic
// types and the eight integers as integer types, the total below is 4 × 9 + 10 × 8 = 36 + 80 = 116
// kernel instances.
template <class... Ts>
constexpr int count_int(TypeList<Ts...>) {
    return (0 + ... + (BitwiseInt<Ts> ? 1 : 0));
}
// And, Or, Xor, Not over bool and the integers; the ten others over the integers.
static_assert(4 * count_logic(ElementTypes{}) + 10 * count_int(ElementTypes{}) == 116);
// These pin the acceptance rules at compile time. Bool is taken by Not but refused by ReverseBits,
// SwapBytes and CountOnes, and the float types f32 and f16 are refused by Not and TrailingZeros.
static_assert(NotKernel::ACCEPTS<Bool> && !ReverseBitsKernel::ACCEPTS<Bool> && !SwapBytesKernel::ACCEPTS<Bool>);
static_assert(!CountOnesKernel::ACCEPTS<Bool> && !NotKernel::ACCEPTS<f32> && !TrailingZerosKernel::ACCEPTS<f16>);

// Follows single-child links downward and collects each storage's name. It stops at the first
// storage with zero children or with two or more, so for a two-input node it returns only that
// node's own name. That is why check_two_input starts the walk at a child.
std::vector<std::string_view> chain(const ArrayStorage& node) {
    std::vector<std::string_view> names;
    const ArrayStorage* s = &node;
    for (;;) {
        const ArrayStorageInfo info = s->info();
        names.push_back(info.name());
        // A leaf storage such as Plain or Probe has zero children and also ends the walk here.
        if (info.children().size() != 1) return names;
        s = info.children()[0];
    }
}

// Name, children a then b (their views, over the given handles), dtype Out, spec from a with
// the hints' cost a + b + 1 and flags 0; then one read of the whole.
template <class Node, class Out>
void check_two_input(const Result<Node>& made, std::string_view name, const ArrayStorageAny& a,
                     const ArrayStorageAny& b) {
    // The same helper runs for every node type, so each failure is tagged with the node name.
    SCOPED_TRACE(std::string(name));
    // ASSERT returns from the helper on failure, so *made below is only reached on a success
    // result.
    ASSERT_TRUE(made.has_value());
    const Node& node = *made;
    const ArrayStorageInfo info = node.info();
    EXPECT_EQ(info.name(), name);
    ASSERT_EQ(info.children().size(), 2u);
    // The children must be the addresses of the op's own stored views, in the order a then b.
    EXPECT_EQ(info.children()[0], &node.op().a());
    EXPECT_EQ(info.children()[1], &node.op().b());
    // Input a's chain is its IntoType view, then the type-erased handle, then the dense array's
    // plain storage.
    EXPECT_EQ(chain(*info.children()[0]), (std::vector<std::string_view>{"IntoType", "Any", "Plain"}));
    // Matching storage addresses show that each view sits over the caller's handle, not over a
    // separate array.
    EXPECT_EQ(&node.op().a().handle().storage(), &a.storage());
    EXPECT_EQ(&node.op().b().handle().storage(), &b.storage());
    EXPECT_EQ(&node.dtype(), &static_dtype<Out>());
    EXPECT_EQ(node.spec().flags(), 0);
    // For example, two inputs of cost c each give a node cost of 2c + 1.
    EXPECT_EQ(node.spec().dynamic().cost, a.spec().dynamic().cost + b.spec().dynamic().cost + 1.0f);
    // The shared part of the spec is compared by pointer with input a's; b's shared part is not
    // checked here.
    EXPECT_EQ(node.spec().shared().get(), a.meta().spec.shared.get());
    EXPECT_FALSE(node.as_compact());
    ReadContext ctx;
    // All the inputs are 2×3, so a full read yields six values. A loan count of zero afterwards
    // means every buffer borrowed from the context was given back.
    EXPECT_EQ(read_values<Out>(node, ctx).size(), 6u);
    EXPECT_EQ(loans(ctx), 0u);
}

// Name, one child (the view over the handle), dtype Out, the input's cost + 1, flags 0.
template <class Node, class Out>
void check_one_input(const Result<Node>& made, std::string_view name, const ArrayStorageAny& in) {
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(made.has_value());
    const Node& node = *made;
    // A one-input node has exactly one child, so here chain can start at the node itself and walk
    // through the view down to Plain.
    EXPECT_EQ(chain(node), (std::vector<std::string_view>{name, "IntoType", "Any", "Plain"}));
    EXPECT_EQ(node.info().children()[0], &node.input());
    EXPECT_EQ(&node.input().handle().storage(), &in.storage());
    EXPECT_EQ(&node.dtype(), &static_dtype<Out>());
    EXPECT_EQ(node.spec().flags(), 0);
    EXPECT_EQ(node.spec().dynamic().cost, in.spec().dynamic().cost + 1.0f);
    EXPECT_EQ(node.spec().shared().get(), in.meta().spec.shared.get());
    // The node's shape is its input's shape.
    EXPECT_EQ(std::vector<uint64_t>(node.shape().begin(), node.shape().end()), (std::vector<uint64_t>{2, 3}));
    EXPECT_FALSE(node.as_compact());
    ReadContext ctx;
    EXPECT_EQ(read_values<Out>(node, ctx).size(), 6u);
    EXPECT_EQ(loans(ctx), 0u);
}

}  // namespace

TEST(BitwiseNode, EveryNodeTypeReportsItsNameChildrenDtypeAndSpec) {
    const auto b8 = dense_array<Bool>({2, 3}, std::vector<Bool>(6, Bool{1}));
    const auto u16 = dense_array<uint16_t>({2, 3}, {1, 2, 3, 4, 5, 6});
    const auto i64 = dense_array<int64_t>({2, 3}, {1, 2, 3, 4, 5, 6});
    const auto u32 = dense_array<uint32_t>({2, 3}, {1, 2, 3, 4, 5, 6});
    const auto i8 = dense_array<int8_t>({2, 3}, {1, 2, 3, 4, 5, 6});

    // The same view may be passed as both inputs, in which case both children refer to the one
    // handle.
    check_two_input<And<Bool>, Bool>(And<Bool>::make(b8.view(), b8.view()), "And", b8.handle, b8.handle);
    check_two_input<Or<uint16_t>, uint16_t>(Or<uint16_t>::make(u16.view(), u16.view()), "Or", u16.handle, u16.handle);
    check_two_input<Xor<uint16_t>, uint16_t>(Xor<uint16_t>::make(u16.view(), u16.view()), "Xor", u16.handle,
                                             u16.handle);
    check_two_input<BitwiseShiftLeft<int64_t>, int64_t>(BitwiseShiftLeft<int64_t>::make(i64.view(), i64.view()),
                                                        "BitwiseShiftLeft", i64.handle, i64.handle);
    check_two_input<BitwiseShiftRight<int64_t>, int64_t>(BitwiseShiftRight<int64_t>::make(i64.view(), i64.view()),
                                                         "BitwiseShiftRight", i64.handle, i64.handle);
    // Rotations take a u32 count whatever the value type, so the i8 rotation pairs i8 values with
    // u32 counts. The dtype and spec follow a.
    check_two_input<BitwiseRotateLeft<int8_t>, int8_t>(BitwiseRotateLeft<int8_t>::make(i8.view(), u32.view()),
                                                       "BitwiseRotateLeft", i8.handle, u32.handle);
    check_two_input<BitwiseRotateRight<int64_t>, int64_t>(
        BitwiseRotateRight<int64_t>::make(i64.view(), u32.view()), "BitwiseRotateRight", i64.handle, u32.handle);

    check_one_input<Not<IntoType<Bool>>, Bool>(Not<IntoType<Bool>>::make(b8.view()), "Not", b8.handle);
    check_one_input<Not<IntoType<int8_t>>, int8_t>(Not<IntoType<int8_t>>::make(i8.view()), "Not", i8.handle);
    check_one_input<ReverseBits<IntoType<uint16_t>>, uint16_t>(ReverseBits<IntoType<uint16_t>>::make(u16.view()),
                                                               "ReverseBits", u16.handle);
    check_one_input<SwapBytes<IntoType<uint16_t>>, uint16_t>(SwapBytes<IntoType<uint16_t>>::make(u16.view()),
                                                             "SwapBytes", u16.handle);
    // The counting nodes output uint32_t whatever the input width, here over i64.
    check_one_input<CountOnes<IntoType<int64_t>>, uint32_t>(CountOnes<IntoType<int64_t>>::make(i64.view()),
                                                            "CountOnes", i64.handle);
    check_one_input<CountZeros<IntoType<int8_t>>, uint32_t>(CountZeros<IntoType<int8_t>>::make(i8.view()),
                                                            "CountZeros", i8.handle);
    check_one_input<LeadingZeros<IntoType<uint16_t>>, uint32_t>(LeadingZeros<IntoType<uint16_t>>::make(u16.view()),
                                                                "LeadingZeros", u16.handle);
    check_one_input<TrailingZeros<IntoType<uint32_t>>, uint32_t>(
        TrailingZeros<IntoType<uint32_t>>::make(u32.view()), "TrailingZeros", u32.handle);

    // One static u32 dtype for the u32 instance of And and every count.
    EXPECT_EQ(&And<uint32_t>::make(u32.view(), u32.view())->dtype(),
              &CountOnes<IntoType<int8_t>>::make(i8.view())->dtype());
}

TEST(BitwiseNode, BuildingReadsNothingAndWrapsInAHandle) {
    // The probe's counters record how often the probe's data is read, so the test can tell whether
    // building a node touches the data.
    auto counters = std::make_shared<ProbeCounters>();
    const ArrayStorageAny probe =
        ArrayStorageAny::make(Probe(counters, DimDyn{2, 3}, Dtype::scalar(ScalarKind::U64)));
    // Each make returns a Result, and * takes the value, assuming success.
    auto x = Xor<uint64_t>::make(*IntoType<uint64_t>::make(probe), *IntoType<uint64_t>::make(probe));
    auto c = CountOnes<IntoType<uint64_t>>::make(*IntoType<uint64_t>::make(probe));
    ASSERT_TRUE(x.has_value());
    ASSERT_TRUE(c.has_value());
    // Building the nodes performs no reads. Reading happens only through read_data.
    EXPECT_EQ(counters->reads, 0);
    // Moving a node into ArrayStorageAny type-erases it behind a handle.
    const ArrayStorageAny hx = ArrayStorageAny::make(std::move(*x));
    const ArrayStorageAny hc = ArrayStorageAny::make(std::move(*c));
    // The walk starts at the outer Any wrapper and then passes through the CountOnes node, its
    // IntoType view, the inner handle and the probe.
    EXPECT_EQ(chain(hc), (std::vector<std::string_view>{"Any", "CountOnes", "IntoType", "Any", "Probe"}));
    // Xor has two children, so chain would stop at it, and only its name is checked.
    EXPECT_EQ(hx.storage().info().name(), "Xor");
    EXPECT_EQ(counters->reads, 0);

    // Both inputs are the same handle: it is read once per input.
    ReadContext ctx;
    // x XOR x is 0 for every bit, so the result is six zeros. The probe is read once through each
    // input view, giving 2 reads.
    EXPECT_EQ(read_values<uint64_t>(hx, ctx), std::vector<uint64_t>(6, 0));
    EXPECT_EQ(counters->reads, 2);
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(BitwiseNode, ShapeMismatchAndDtypeChecksAtConstruction) {
    const auto a = dense_array<int16_t>({2, 3}, {1, 2, 3, 4, 5, 6});
    const auto b = dense_array<int16_t>({3, 2}, {1, 2, 3, 4, 5, 6});
    // Both shapes hold six elements, yet make refuses them: the shapes themselves are compared,
    // not the element counts.
    auto r = BitwiseShiftLeft<int16_t>::make(a.view(), b.view());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "Op2 shape mismatch between `a` [2, 3] and `b` [3, 2]");
    // A use count of 1 on each handle after the failed make shows the error result holds no
    // reference to either input.
    EXPECT_EQ(a.handle.use_count(), 1);
    EXPECT_EQ(b.handle.use_count(), 1);

    // An i16 array cannot be viewed as bool. IntoType does no conversion, only a dtype match.
    auto v = IntoType<Bool>::make(a.handle);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(v.error().message(), "expected dtype bool but got i16");
}

TEST(BitwiseNode, OutBufferIsCheckedBeforeAnyInputIsRead) {
    auto counters = std::make_shared<ProbeCounters>();
    const ArrayStorageAny probe =
        ArrayStorageAny::make(Probe(counters, DimDyn{2, 3}, Dtype::scalar(ScalarKind::U64)));
    // Both nodes read the same probe, so its single read counter covers every attempt in the loop.
    const auto two = *Or<uint64_t>::make(*IntoType<uint64_t>::make(probe), *IntoType<uint64_t>::make(probe));
    const auto one = *LeadingZeros<IntoType<uint64_t>>::make(*IntoType<uint64_t>::make(probe));
    // The nodes are held as base pointers, so read_data is called through the ArrayStorage
    // interface.
    const std::vector<const ArrayStorage*> nodes{&two, &one};
    ReadContext ctx;
    const Ranges r = full_ranges(two.shape());
    for (const ArrayStorage* node : nodes) {
        SCOPED_TRACE(std::string(node->info().name()));
        // The destination has shape {6} and one stride against the array's two dimensions.
        Dest wrong_ndim({6}, {1}, sizeof(uint64_t));
        StridedBuf wb = wrong_ndim.buf();
        auto e1 = node->read_data(r, ctx, &wb);
        ASSERT_FALSE(e1.has_value());
        EXPECT_EQ(e1.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(e1.error().message(), "out buffer has 1 strides but array has 2 dimensions");
        // The rejected destination keeps its marked bytes outside the written region, so nothing
        // was written.
        EXPECT_TRUE(wrong_ndim.untouched_outside());

        std::vector<std::byte> mem(6 * sizeof(uint64_t));
        // Byte strides {24, 8} fit a 2×3 u64 array (a row is 3 × 8 bytes), so only the read-only
        // kind of buffer is wrong here.
        StridedBuf ro = StridedBuf::view(mem, ByteStrides{24, 8});
        auto e2 = node->read_data(r, ctx, &ro);
        ASSERT_FALSE(e2.has_value());
        EXPECT_EQ(e2.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(e2.error().message(), "out buffer must be a writable destination, not a read-only view");

        // Both wrong: the ndim test comes first.
        StridedBuf ro1 = StridedBuf::view(mem, ByteStrides{8});
        auto e3 = node->read_data(r, ctx, &ro1);
        ASSERT_FALSE(e3.has_value());
        EXPECT_EQ(e3.error().message(), "out buffer has 1 strides but array has 2 dimensions");
    }
    // Zero reads after all six failed calls show that every out-buffer check runs before any input
    // is read.
    EXPECT_EQ(counters->reads, 0);
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(BitwiseNode, InputErrorsPassThroughAndReturnBuffers) {
    auto ok = std::make_shared<ProbeCounters>();
    auto failing = std::make_shared<ProbeCounters>();
    const DimDyn shape{64, 64};
    const ArrayStorageAny good = ArrayStorageAny::make(Probe(ok, shape, Dtype::scalar(ScalarKind::I64)));
    // The failing probe is set to FailAfterDraw mode, so its reads end in an error.
    const ArrayStorageAny bad =
        ArrayStorageAny::make(Probe(failing, shape, Dtype::scalar(ScalarKind::I64), Probe::Mode::FailAfterDraw));
    ReadContext ctx;
    const Ranges r = full_ranges(good.shape());
    // Each failure must be the probe's own error, passed through unchanged, with no loans left in
    // the context.
    auto expect_probe_error = [&](const Result<StridedBuf>& res) {
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::CodecError);
        EXPECT_EQ(res.error().message(), "probe read failed");
        EXPECT_EQ(loans(ctx), 0u);
    };
    // IntoType<int64_t> matches the probes' I64 dtype, so the dereference takes a present value.
    auto view = [](const ArrayStorageAny& h) { return *IntoType<int64_t>::make(h); };
    // a fails: b is not read.
    expect_probe_error(BitwiseShiftRight<int64_t>::make(view(bad), view(good))->read_data(r, ctx, nullptr));
    // Input a fails first, so the good probe is never read.
    EXPECT_EQ(ok->reads, 0);
    // b fails after a's pooled result was drawn: a's buffer goes back.
    expect_probe_error(BitwiseShiftRight<int64_t>::make(view(good), view(bad))->read_data(r, ctx, nullptr));
    // Here the good input is read once before b fails.
    EXPECT_EQ(ok->reads, 1);
    // A caller's destination is left as it was.
    Dest dest({64, 64}, {64, 1}, sizeof(int64_t));
    StridedBuf d = dest.buf();
    expect_probe_error(And<int64_t>::make(view(good), view(bad))->read_data(r, ctx, &d));
    // Every byte of the caller's destination still holds the mark, so a failed read writes nothing
    // into it.
    EXPECT_TRUE(std::all_of(dest.mem.begin(), dest.mem.end(), [](std::byte x) { return x == Dest::MARK; }));
    expect_probe_error(TrailingZeros<IntoType<int64_t>>::make(view(bad))->read_data(r, ctx, nullptr));
    // Each of the four calls reads the failing probe exactly once.
    EXPECT_EQ(failing->reads, 4);
}

TEST(BitwiseNode, ZeroDimAndEmptyRegions) {
    ReadContext ctx;
    {
        // A scalar handle has an empty shape and one element. Rotating 0x81 (10000001) left by 1
        // carries the top bit round to give 00000011 = 0x03.
        const auto n = *BitwiseRotateLeft<uint8_t>::make(*IntoType<uint8_t>::make(scalar_handle<uint8_t>({}, 0x81)),
                                                         *IntoType<uint32_t>::make(scalar_handle<uint32_t>({}, 1)));
        EXPECT_TRUE(n.shape().empty());
        EXPECT_EQ(read_values<uint8_t>(n, ctx), std::vector<uint8_t>{0x03});
        const auto c = *CountZeros<IntoType<uint8_t>>::make(*IntoType<uint8_t>::make(scalar_handle<uint8_t>({}, 0x81)));
        // 0x81 has two set bits of eight, so CountZeros gives 6.
        EXPECT_EQ(read_values<uint32_t>(c, ctx), std::vector<uint32_t>{6});
    }
    {
        const auto a = dense_array<int32_t>({3, 5}, std::vector<int32_t>(15, 7));
        const auto n = *Xor<int32_t>::make(a.view(), a.view());
        // Rows 1 to 3 give two rows, and columns 2 to 2 give none, so the region is 2×0 with no
        // elements.
        const Range empty[2] = {{1, 3}, {2, 2}};
        Dest dest({2, 0}, {5, 1}, sizeof(int32_t));
        StridedBuf d = dest.buf();
        auto got = n.read_data(empty, ctx, &d);
        ASSERT_TRUE(got.has_value());
        // An empty read still succeeds and keeps the array's two dimensions.
        EXPECT_EQ(got->ndim(), 2u);
        EXPECT_TRUE(dest.untouched_outside());
        const auto s = *SwapBytes<IntoType<int32_t>>::make(a.view());
        // With a null out buffer, an empty region also succeeds.
        EXPECT_TRUE(s.read_data(empty, ctx, nullptr).has_value());
    }
    // No buffer stays on loan after the scalar and empty reads.
    EXPECT_EQ(loans(ctx), 0u);
}
