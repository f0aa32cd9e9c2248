// The generic one-input node and its stage, with kernels defined here: construction and hints,
// spec and info, reads with and without destinations, errors, pooled buffers, nested stages.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/into_type.hpp"
#include "ops/map.hpp"
#include "ops/unary/op1.hpp"
#include "ops/unary/op1_loops.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"
#include "storage_probe.hpp"
#include "test_support.hpp"

using namespace vek;

namespace {

// x * 2 + 1 over f64 (the probe's element type), "Twice".
struct TwiceKernel {
    // The name this kind's node reports in its info, as checked in ShapeDtypeSpecAndInfo.
    static constexpr std::string_view NAME = "Twice";
    template <class In>
    static constexpr bool ACCEPTS = std::is_same_v<In, f64>;
    template <class In>
    using Output = In;
    f64 operator()(f64 x) const { return x * 2 + 1; }
};
// x + offset, a kernel with a value.
struct AddKernel {
    static constexpr std::string_view NAME = "Add";
    template <class In>
    static constexpr bool ACCEPTS = std::is_same_v<In, f64>;
    template <class In>
    using Output = In;
    // The kernel's only state; Map in MapOverAKindRunsBothKernelsInOneStage passes 0.25 here.
    f64 offset = 0;
    f64 operator()(f64 x) const { return x + offset; }
};
// f64 to bool: x is odd.
struct OddKernel {
    static constexpr std::string_view NAME = "Odd";
    template <class In>
    static constexpr bool ACCEPTS = std::is_same_v<In, f64>;
    template <class In>
    using Output = Bool;
    // Truncates to an integer before the parity test, so a fractional part is ignored.
    Bool operator()(f64 x) const { return Bool::from_bool(static_cast<int64_t>(x) % 2 != 0); }
};

using View = IntoType<f64>;
using Twice = Op1Kind<View, TwiceKernel>;

// Each probe made here shares one counter block, so a test can count the reads made across all of
// its probes.
struct Fixture {
    std::shared_ptr<test::ProbeCounters> counters = std::make_shared<test::ProbeCounters>();
    ArrayStorageAny probe(const DimDyn& shape, test::Probe::Mode mode = test::Probe::Mode::Fill) const {
        return ArrayStorageAny::make(test::Probe(counters, shape, Dtype::scalar(ScalarKind::F64), mode));
    }
};

// Turns a brace list into the dynamic shape type through a span over the list.
DimDyn dims(std::initializer_list<uint64_t> d) { return dim_dyn(std::span<const uint64_t>(d.begin(), d.size())); }

// Dereferences the make result directly, so it assumes the typed view accepts the handle's element
// type.
View view_of(ArrayStorageAny h) { return *View::make(std::move(h)); }

#if VEK_COUNT_LOANS
constexpr bool COUNTS_LOANS = true;
#else
constexpr bool COUNTS_LOANS = false;
#endif

using testing_support::loans;

// A region covering the whole shape, one [0, e) range per dimension.
Ranges full(std::span<const uint64_t> shape) {
    Ranges r;
    for (uint64_t e : shape) r.push(Range{0, e});
    return r;
}

// Reads one element from a strided buffer: the byte offset is the sum of index times byte stride
// over the dimensions. memcpy avoids relying on the address being aligned for T.
template <class T>
T at(const StridedBuf& b, std::initializer_list<uint64_t> idx) {
    int64_t off = 0;
    std::size_t d = 0;
    for (uint64_t i : idx) off += static_cast<int64_t>(i) * b.strides()[d++];
    T v;
    std::memcpy(&v, b.data().data() + off, sizeof v);
    return v;
}

}  // namespace

TEST(Op1Node, ReadsTheKernelOverTheRegionWithAndWithoutDestination) {
    Fixture f;
    const Twice node = *Twice::make(view_of(f.probe(dims({3, 4}))));
    ReadContext ctx;
    Ranges r;
    r.push(Range{1, 3});
    r.push(Range{1, 4});
    {
        StridedBuf got = *node.read_data(r, ctx, nullptr);
        for (uint64_t i = 0; i < 2; ++i)
            for (uint64_t j = 0; j < 3; ++j) EXPECT_EQ(at<f64>(got, {i, j}), ((i + 1) * 4 + (j + 1)) * 2.0 + 1);
    }
    // Into a column-major caller buffer with a gap: values land at the caller's strides.
    std::vector<f64> mem(16, -7.0);
    // Column-major strides: 8 bytes down a column and 24 bytes (3 elements) across. Position (i,
    // j) therefore lands at mem[i + 3j], and with only 2 rows, slot 2 of each 3-slot column stays
    // untouched.
    ByteStrides strides;
    strides.push(8);
    strides.push(24);
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), strides);
    StridedBuf got = *node.read_data(r, ctx, &out);
    EXPECT_EQ(got.form(), StridedBuf::Form::Slice);
    // The result points into the caller's memory instead of a pooled buffer.
    EXPECT_EQ(got.data().data(), reinterpret_cast<const std::byte*>(mem.data()));
    for (uint64_t i = 0; i < 2; ++i)
        for (uint64_t j = 0; j < 3; ++j) EXPECT_EQ(mem[i + 3 * j], ((i + 1) * 4 + (j + 1)) * 2.0 + 1);
    EXPECT_EQ(mem[2], -7.0);
    // Nothing taken from the context's pool is still loaned once both results are released.
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(Op1Node, DestinationErrorsComeBeforeTheInputIsRead) {
    Fixture f;
    const Twice node = *Twice::make(view_of(f.probe(dims({2, 2}))));
    ReadContext ctx;
    // Each bad destination must be rejected while the probe's read counter stays at zero.
    const Ranges r = full(node.shape());
    std::vector<f64> mem(4);
    ByteStrides one;
    one.push(8);
    StridedBuf wrong = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), one);
    auto e1 = node.read_data(r, ctx, &wrong);
    ASSERT_FALSE(e1.has_value());
    EXPECT_EQ(e1.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(e1.error().message(), "out buffer has 1 strides but array has 2 dimensions");
    ByteStrides two;
    two.push(16);
    two.push(8);
    StridedBuf ro = StridedBuf::view(std::as_bytes(std::span(mem)), two);
    auto e2 = node.read_data(r, ctx, &ro);
    ASSERT_FALSE(e2.has_value());
    EXPECT_EQ(e2.error().message(), "out buffer must be a writable destination, not a read-only view");
    // Also for an empty region.
    Ranges empty;
    // An empty region still validates the destination: the read-only view is refused even though
    // there is nothing to write.
    empty.push(Range{0, 0});
    empty.push(Range{0, 2});
    EXPECT_FALSE(node.read_data(empty, ctx, &ro).has_value());
    EXPECT_EQ(f.counters->reads.load(), 0);
}

TEST(Op1Node, InputErrorsPassThroughAndLeaveNothingOnLoan) {
    Fixture f;
    ReadContext ctx;
    // This probe fails its read after drawing a buffer; the error message reaches the caller
    // unchanged and the drawn buffer is returned.
    const Twice failing = *Twice::make(view_of(f.probe(dims({4}), test::Probe::Mode::FailAfterDraw)));
    Ranges r;
    r.push(Range{0, 4});
    auto e = failing.read_data(r, ctx, nullptr);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "probe read failed");
    EXPECT_EQ(loans(ctx), 0u);

    const Twice node = *Twice::make(view_of(f.probe(dims({4}))));
    Ranges beyond;
    // The upper bound 5 exceeds the length 4, and the next case gives two ranges to a 1-d node;
    // both are index errors.
    beyond.push(Range{2, 5});
    auto e2 = node.read_data(beyond, ctx, nullptr);
    ASSERT_FALSE(e2.has_value());
    EXPECT_EQ(e2.error().kind(), ErrorKind::InvalidIndex);
    Ranges two;
    two.push(Range{0, 1});
    two.push(Range{0, 1});
    auto e3 = node.read_data(two, ctx, nullptr);
    ASSERT_FALSE(e3.has_value());
    EXPECT_EQ(e3.error().kind(), ErrorKind::InvalidIndex);
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(Op1Node, InputPoolBufferGoesBackAndIsReused) {
    Fixture f;
    // 5000 f64 elements take 40000 bytes, which is large enough for both the input and the result
    // to come from the pool.
    const Twice node = *Twice::make(view_of(f.probe(dims({5000}))));
    ReadContext ctx;
    const Ranges r = full(node.shape());
    {
        StridedBuf a = *node.read_data(r, ctx, nullptr);
        // Only the result is on loan: the input's buffer went back when the read ended.
        if (COUNTS_LOANS) {
            EXPECT_LOANS(ctx, 1u);
        }
        EXPECT_EQ(at<f64>(a, {4999}), 4999 * 2.0 + 1);
    }
    EXPECT_EQ(loans(ctx), 0u);
    // After the first read, the pool's count of kept 8-aligned buffers must not change across a
    // second read, which shows the buffers are reused rather than freshly allocated.
    const std::size_t free_before = ctx.pool.kept(Alignment::of(8));
    { StridedBuf b = *node.read_data(r, ctx, nullptr); }
    EXPECT_EQ(ctx.pool.kept(Alignment::of(8)), free_before);
}

TEST(Op1Node, ShapeDtypeSpecAndInfo) {
    Fixture f;
    // A constant storage of shape 2x3 holding 5.0, whose spec carries nonzero flags.
    const ArrayStorageAny h = ArrayStorageAny::make(*Scalar<f64>::make(dims({2, 3}).span(), {}, 5.0));
    ASSERT_NE(h.spec().flags(), 0);
    const Op1<View, OddKernel> node = *Op1<View, OddKernel>::make(view_of(h));
    EXPECT_EQ(std::vector<uint64_t>(node.shape().begin(), node.shape().end()), (std::vector<uint64_t>{2, 3}));
    // The dtype is the kernel's output type, Bool, rather than the input's f64.
    EXPECT_EQ(&node.dtype(), &static_dtype<Bool>());
    const ArraySpec spec = node.spec();
    // The node drops all of the input's spec flags, keeps the same shared spec part, and adds 1 to
    // the cost.
    EXPECT_EQ(spec.flags(), 0);
    EXPECT_EQ(&spec.shared(), &h.spec().shared());
    EXPECT_EQ(spec.dynamic().cost, h.spec().dynamic().cost + 1.0f);
    EXPECT_EQ(node.as_compact(), nullptr);

    // The info tree walks Op1, then the typed view, then the type-erased handle, then the storage
    // itself.
    const ArrayStorageInfo info = node.info();
    EXPECT_EQ(info.name(), "Op1");
    ASSERT_EQ(info.children().size(), 1u);
    const ArrayStorageInfo view_info = info.children()[0]->info();
    EXPECT_EQ(view_info.name(), "IntoType");
    ASSERT_EQ(view_info.children().size(), 1u);
    const ArrayStorageInfo any_info = view_info.children()[0]->info();
    EXPECT_EQ(any_info.name(), "Any");
    ASSERT_EQ(any_info.children().size(), 1u);
    EXPECT_EQ(any_info.children()[0]->info().name(), "Scalar");

    // An Op1Kind node reports the kernel's NAME instead of "Op1" but still has the view as its
    // child.
    const Twice kind = *Twice::make(view_of(h));
    EXPECT_EQ(kind.info().name(), "Twice");
    EXPECT_EQ(kind.info().children()[0]->info().name(), "IntoType");
}

TEST(Op1Node, HintsAddOneCostAndRescaleWeights) {
    // A leaf hint record with cost 1 and weights 65535 and 0.
    ArraySpecDynamic leaf;
    leaf.cost = 1.0f;
    leaf.weights.push(65535);
    leaf.weights.push(0);
    DimOrder order;
    order.push(0);
    order.push(1);
    leaf.set_read_layout_order(order);
    // One elementwise step takes the cost from 1 to 2; the weight 65535 becomes 32768 and 0 stays
    // 0.
    ArraySpecDynamic once = leaf;
    once.add_elementwise_cost(1.0f);
    EXPECT_EQ(once.cost, 2.0f);
    EXPECT_EQ(once.weights[0], 32768);
    EXPECT_EQ(once.weights[1], 0);

    // Through nodes: a chain of k nodes over an input of cost c has cost c + k.
    Fixture f;
    const ArrayStorageAny h = f.probe(dims({3}));
    const float c = h.spec().dynamic().cost;
    const Twice one = *Twice::make(view_of(h));
    EXPECT_EQ(one.spec().dynamic().cost, c + 1.0f);
    // Each wrapping step adds one Twice node, so three nested nodes add 3 to the cost. Repeating
    // add_elementwise_cost three times on the leaf must reproduce the whole dynamic record,
    // weights included.
    const ArrayStorageAny h1 = ArrayStorageAny::make(*Twice::make(view_of(h)));
    const ArrayStorageAny h2 = ArrayStorageAny::make(*Twice::make(view_of(h1)));
    const Twice three = *Twice::make(view_of(h2));
    EXPECT_EQ(three.spec().dynamic().cost, c + 3.0f);
    ArraySpecDynamic expect = h.spec().dynamic();
    for (int i = 0; i < 3; ++i) expect.add_elementwise_cost(1.0f);
    EXPECT_EQ(three.spec().dynamic(), expect);
}

TEST(Op1Node, ZeroDimAndEmptyRegions) {
    Fixture f;
    const Twice scalar = *Twice::make(view_of(f.probe(DimDyn{})));
    ReadContext ctx;
    // A zero-dimensional probe holds one element, 0, which maps to 0·2+1 = 1.
    StridedBuf one = *scalar.read_data({}, ctx, nullptr);
    EXPECT_EQ(one.ndim(), 0u);
    EXPECT_EQ(at<f64>(one, {}), 1.0);

    const Twice node = *Twice::make(view_of(f.probe(dims({4, 3}))));
    Ranges r;
    r.push(Range{1, 1});
    r.push(Range{0, 3});
    // A region with an empty range still yields a result with both dimensions.
    StridedBuf empty = *node.read_data(r, ctx, nullptr);
    EXPECT_EQ(empty.ndim(), 2u);
}

TEST(Op1Node, MapOverAKindRunsBothKernelsInOneStage) {
    Fixture f;
    using Outer = Map<Twice, AddKernel>;
    // Map over a Twice node fuses both kernels into one nested pipeline, as the static_assert pins
    // down.
    const Outer node = *Outer::make(*Twice::make(view_of(f.probe(dims({10000})))), AddKernel{0.25});
    static_assert(std::is_same_v<Outer::Pipeline,
                                 Op1Pipeline<Op1Pipeline<OperandTyped<f64>, TwiceKernel, f64>, AddKernel, f64>>);
    ReadContext ctx;
    Ranges r;
    r.push(Range{3, 9000});
    StridedBuf got = *node.read_data(r, ctx, nullptr);
    // Output position i holds probe element i+3, so its value is (i+3)·2+1+0.25; the indices
    // straddle 8192 and reach the end of the 8997-element region.
    for (uint64_t i : {0ul, 1ul, 8191ul, 8192ul, 8996ul}) EXPECT_EQ(at<f64>(got, {i}), (i + 3) * 2.0 + 1 + 0.25);
    EXPECT_EQ(f.counters->reads.load(), 1);  // one pass: the inner node's own read is not used

    EXPECT_EQ(node.info().name(), "Map");
    const ArrayStorageInfo inner = node.info().children()[0]->info();
    EXPECT_EQ(inner.name(), "Op1");
    EXPECT_EQ(inner.children()[0]->info().name(), "Twice");
    const float c = f.probe(dims({1})).spec().dynamic().cost;
    // The fused node's cost is the input cost plus one per kernel.
    EXPECT_EQ(node.spec().dynamic().cost, c + 2.0f);
}

// A destination too short for the region stops the read before anything is written (the
// destination's size is the caller's obligation; writing past it would corrupt memory).
TEST(Op1Node, ShortDestinationStopsBeforeWriting) {
    Fixture f;
    const Twice node = *Twice::make(view_of(f.probe(dims({10}))));
    ReadContext ctx;
    // Nine elements of room for a ten-element region; the read must panic before writing, leaving
    // every slot at -1.
    std::vector<f64> mem(9, -1.0);
    ByteStrides s;
    s.push(8);
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), s);
    Ranges r;
    r.push(Range{0, 10});
    try {
        (void)node.read_data(r, ctx, &out);
        ADD_FAILURE() << "no stop";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "element-wise stage: the destination bytes do not hold every element of the region");
    }
    for (f64 v : mem) EXPECT_EQ(v, -1.0);
    EXPECT_EQ(loans(ctx), 0u);
}

// A destination inside the input's own memory, one element ahead: a plain forward loop would
// read elements it has already overwritten; every output must come from the input as it was.
TEST(Op1Node, DestinationSharingTheInputsMemory) {
    // Backs the input with a shared vector kept alive by the storage, so the test can also write
    // into the same bytes.
    auto mem = std::make_shared<std::vector<f64>>();
    for (int i = 0; i < 9000; ++i) mem->push_back(i);
    const std::vector<uint64_t> shape{9000}, strides{8};
    const ArrayStorageAny h = ArrayStorageAny::make(*Plain::make(
        KeepAlive(mem), reinterpret_cast<const std::byte*>(mem->data()), shape, strides, static_dtype<f64>(), {}));
    const Twice node = *Twice::make(view_of(h));
    ReadContext ctx;
    ByteStrides s;
    s.push(8);
    // The destination starts 8 bytes (one f64) into the input's memory. With the region shortened
    // to 8999 elements, it ends exactly at the vector's end.
    StridedBuf out = StridedBuf::slice(std::as_writable_bytes(std::span(*mem)).subspan(8), s);
    Ranges r;
    r.push(Range{0, 8999});
    (void)*node.read_data(r, ctx, &out);
    EXPECT_EQ((*mem)[0], 0.0);
    // Element 0 is never written; slot i+1 must hold 2i+1 computed from the original i, not from
    // an already overwritten neighbor.
    for (int i = 0; i < 8999; ++i) ASSERT_EQ((*mem)[i + 1], i * 2.0 + 1) << i;
}
