/*
 * Tests ArrayStorageAny, the reference-counted handle that wraps any storage node and caches its
 * shape, dtype and spec. It also covers the IntoType typed view over a handle,
 * read_as_elementwise_pipeline, the child lists of ArrayStorageInfo, and reads from many threads
 * at once. Most tests wrap a Probe node whose shared ProbeCounters record metadata calls, reads,
 * compact queries, the last destination passed and destruction. From these the tests can tell what
 * a handle forwards, what it answers from its cache and when it releases the node. Reads go
 * through a ReadContext, and its pool loans must be back to zero once the results are gone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/into_type.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"
#include "storage_probe.hpp"
#include "test_support.hpp"

using vek::testing_support::loans;
using vek::testing_support::panic_text;

using namespace vek;
using test::Probe;
using test::ProbeCounters;

namespace {

using U64s = std::vector<uint64_t>;
using I64s = std::vector<int64_t>;


// A fresh counter block for each test, so every count starts at zero. It is shared, so the counts
// stay readable after the Probe is destroyed.
std::shared_ptr<ProbeCounters> counters() { return std::make_shared<ProbeCounters>(); }

// Defaults to an f64 Probe in Fill mode. As the reads below show, each element then holds its
// row-major flat index: in a {4, 3} node, row 1 column 0 reads 3.
ArrayStorageAny probe_handle(const std::shared_ptr<ProbeCounters>& c, const U64s& shape,
                             Dtype dtype = Dtype::scalar(ScalarKind::F64),
                             Probe::Mode mode = Probe::Mode::Fill) {
    return ArrayStorageAny::make(Probe(c, dim_dyn(shape), std::move(dtype), mode));
}

// Builds a Ranges from a brace list of ranges, one per dimension.
Ranges rs(std::initializer_list<Range> r) { return Ranges(r); }

// Sums each index times its byte stride, so it follows any layout, including zero or column-major
// strides. With strides {8, 16}, index {1, 1} is at byte 24.
double f64_at(const StridedBuf& b, const U64s& idx) {
    int64_t off = 0;
    for (std::size_t d = 0; d < idx.size(); ++d) off += static_cast<int64_t>(idx[d]) * b.strides()[d];
    double x;
    std::memcpy(&x, b.data().data() + off, sizeof x);
    return x;
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// ArrayStorageAny

TEST(ArrayStorageAny, AnswersShapeDtypeAndSpecFromItsCache) {
    auto c = counters();
    const ArrayStorageAny h = probe_handle(c, {3, 4});
    // Snapshot taken after wrapping, so any metadata query made inside make is left out of the
    // count below.
    const int calls_at_wrap = c->meta_calls.load();
    EXPECT_EQ(U64s(h.shape().begin(), h.shape().end()), (U64s{3, 4}));
    EXPECT_EQ(h.dtype(), Dtype::scalar(ScalarKind::F64));
    const ArraySpec spec = h.spec();
    const ArraySpec node_spec = h.storage().spec();
    EXPECT_EQ(spec.shared().get(), node_spec.shared().get());  // shared, not copied
    EXPECT_EQ(spec.dynamic(), node_spec.dynamic());
    EXPECT_EQ(spec.flags(), node_spec.flags());
    EXPECT_NE(&spec.dynamic(), &node_spec.dynamic());  // the hints are the handle's own copy
    EXPECT_EQ(c->meta_calls.load(), calls_at_wrap + 1);  // only the storage().spec() above
    // dtype() returns a reference into the handle's cached metadata rather than asking the node.
    EXPECT_EQ(&h.dtype(), &h.meta().dtype);
}

TEST(ArrayStorageAny, ZeroDimNodeReadsOneElement) {
    auto c = counters();
    const ArrayStorageAny h = probe_handle(c, {});
    EXPECT_TRUE(h.shape().empty());
    ReadContext ctx;
    {
        // A zero-dimensional node takes an empty range list and returns one element with no
        // strides, so f64_at reads it at offset 0.
        auto r = h.read_data({}, ctx, nullptr);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->ndim(), 0u);
        EXPECT_EQ(f64_at(*r, {}), 0.0);
    }
    // The result has gone out of scope, so any pooled buffer it held has been returned.
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(ArrayStorageAny, TheLastCloneReleasesTheNodeOnce) {
    auto c = counters();
    std::optional<ArrayStorageAny> first = probe_handle(c, {2});
    ArrayStorageAny second = *first;
    EXPECT_EQ(second.use_count(), 2);
    EXPECT_TRUE(second.same_node(*first));
    // Dropping one of two clones must not destroy the node. The remaining clone still reads below.
    first.reset();
    EXPECT_EQ(c->destroyed.load(), 0);
    ReadContext ctx;
    EXPECT_TRUE(second.read_data(rs({{0, 2}}), ctx, nullptr).has_value());
    { ArrayStorageAny gone = std::move(second); }
    EXPECT_EQ(c->destroyed.load(), 1);
}

TEST(ArrayStorageAny, InfoNamesTheWrappedNode) {
    auto c = counters();
    const ArrayStorageAny h = probe_handle(c, {2});
    // The handle reports itself as "Any" with exactly one child, which is the wrapped node itself,
    // held inline.
    const ArrayStorageInfo info = h.info();
    EXPECT_EQ(info.name(), "Any");
    ASSERT_EQ(info.children().size(), 1u);
    EXPECT_EQ(info.children()[0], &h.storage());
    EXPECT_EQ(info.children()[0]->info().name(), "Probe");
    EXPECT_FALSE(info.children_on_heap());
}

TEST(ArrayStorageInfo, ChildrenInlineUpToTwoThenInAList) {
    auto c = counters();
    std::vector<ArrayStorageAny> inputs;
    for (int i = 0; i < 5; ++i) inputs.push_back(probe_handle(c, {2}));
    // Lists of 0, 1 or 2 children are held inline, while 3 and 5 go to the heap. In every case the
    // pointers come back in the order given.
    for (std::size_t n : {0, 1, 2, 3, 5}) {
        std::vector<const ArrayStorage*> children;
        children.reserve(n);
        for (std::size_t i = 0; i < n; ++i) children.push_back(&inputs[i]);
        const ArrayStorageInfo info("Stack", children);
        EXPECT_EQ(info.name(), "Stack");
        EXPECT_EQ(info.children_on_heap(), n > 2);
        ASSERT_EQ(info.children().size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(info.children()[i], &inputs[i]);
    }
    // The two-child constructor also keeps both children inline.
    const ArrayStorageInfo two("Add", inputs[0], inputs[1]);
    EXPECT_FALSE(two.children_on_heap());
    EXPECT_EQ(two.children()[1], &inputs[1]);
}

TEST(ArrayStorageAny, ForwardsReadsAndCompactViewsUnchanged) {
    auto c = counters();
    const ArrayStorageAny h = probe_handle(c, {4, 3});
    ReadContext ctx;
    std::vector<double> mem(6, -1.0);
    // A column-major destination: 8 bytes down a row index and 16 across a column index. Element
    // (i, j) of the 2x3 region therefore lands at mem[i + 2*j].
    auto out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{8, 16});
    auto r = h.read_data(rs({{1, 3}, {0, 3}}), ctx, &out);
    ASSERT_TRUE(r.has_value());
    // The destination pointer reaches the node unchanged, and the result aliases its memory. For
    // example, mem[1] is row 2, column 0 of the node, value 6.
    EXPECT_EQ(c->last_out.load(), &out);
    EXPECT_EQ(r->data().data(), out.data().data());
    EXPECT_EQ(mem, (std::vector<double>{3, 6, 4, 7, 5, 8}));

    // The node's own range error comes back as it is.
    auto bad = h.read_data(rs({{0, 5}, {0, 3}}), ctx, nullptr);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidIndex);
    EXPECT_EQ(bad.error().message(), "Index range 0..5 out of bounds for shape dimension 0 with size 4");

    // The compact query is passed to the node exactly once, and the node's null answer comes back
    // as it is.
    EXPECT_TRUE(h.as_compact() == nullptr);
    EXPECT_EQ(c->compact_calls.load(), 1);
}

TEST(ArrayStorageAny, StructDtypesKeepTheirFieldLists) {
    const DtypeField fields[] = {{"x", 0, Dtype::scalar(ScalarKind::F32)}, {"y", 4, Dtype::scalar(ScalarKind::I32)}};
    static const DtypeField static_fields[] = {{"a", 0, Dtype::scalar(ScalarKind::U16)}};
    auto c = counters();
    // A struct dtype whose field list the dtype owns. It is compared below with one built over a
    // static list.
    Dtype owned = *Dtype::new_struct(fields, {}, 8, 4);
    Dtype stat = *Dtype::new_struct_static(static_fields, {}, 2, 2);
    for (const Dtype& dt : {owned, stat}) {
        const ArrayStorageAny h = probe_handle(c, {2}, dt);
        EXPECT_EQ(h.dtype(), dt);
        EXPECT_EQ(h.dtype().kind(), dt.kind());
        ASSERT_EQ(h.dtype().fields().size(), dt.fields().size());
        EXPECT_EQ(h.dtype().fields()[0].name, dt.fields()[0].name);
    }
    // A static list is referenced, never copied.
    EXPECT_EQ(probe_handle(c, {2}, stat).dtype().fields().data(), static_fields);
}

TEST(ArrayStorageAny, FromInnerBoxKeepsTheNode) {
    auto c = counters();
    auto box = std::make_unique<AnyInnerImpl<Probe>>(Probe(c, dim_dyn(U64s{5})));
    // Adopts a node that is already boxed without destroying or rebuilding it, and the handle
    // reads from it at once.
    const ArrayStorageAny h = ArrayStorageAny::from_inner_box(std::move(box));
    EXPECT_EQ(c->destroyed.load(), 0);
    EXPECT_EQ(h.shape().size(), 1u);
    ReadContext ctx;
    auto r = h.read_data(rs({{2, 4}}), ctx, nullptr);
    ASSERT_TRUE(r.has_value());
    // Index 1 of the range 2..4 is element 3 of the Fill node.
    EXPECT_EQ(f64_at(*r, {1}), 3.0);
}

namespace {
// A broken node that reports more dims than any node may have.
class NineDims final : public ArrayStorage {
public:
    explicit NineDims(std::shared_ptr<ProbeCounters> c) : c_(std::move(c)) {}
    // The move leaves the source with a null counter pointer, so only the final owner counts its
    // destruction.
    NineDims(NineDims&& o) noexcept : c_(std::move(o.c_)) {}
    ~NineDims() override {
        if (c_) ++c_->destroyed;
    }
    Result<StridedBuf> read_data(std::span<const Range>, ReadContext&, StridedBuf*) const override {
        return std::unexpected(Error(ErrorKind::InvalidArgument, "unused"));
    }
    std::span<const uint64_t> shape() const override { return dims_; }
    const Dtype& dtype() const override { return Dtype::scalar(ScalarKind::U8); }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("NineDims"); }

private:
    std::shared_ptr<ProbeCounters> c_;
    uint64_t dims_[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    // A spec that exists only so that spec() has something to return.
    ArraySpecOwned spec_ = *ArrayParams{}.into_spec({}, Dtype::scalar(ScalarKind::U8), 0);
};
}  // namespace

TEST(ArrayStorageAny, MoreThanEightDimsStopsAndReleasesTheNode) {
    auto c = counters();
    // Wrapping rejects nine dimensions with a panic carrying this exact text.
    EXPECT_EQ(panic_text([&] { ArrayStorageAny::make(NineDims(c)); }), "Too many dimensions: 9 (max=8)");
    // The node moved into make is destroyed exactly once. The moved-from temporary counts nothing
    // because its pointer is null.
    EXPECT_EQ(c->destroyed.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// IntoType

TEST(IntoType, RefusesEveryOtherDtypeAndReleasesTheHandle) {
    Dtype f32x3 = Dtype::scalar(ScalarKind::F32);
    // Gives the f32 dtype an inner shape of 3, making its itemsize 12. The expected message in the
    // cases below shows this.
    ASSERT_TRUE(f32x3.set_shape({3}).has_value());
    const DtypeField one_f32[] = {{"v", 0, Dtype::scalar(ScalarKind::F32)}};
    const Dtype struct_f32 = *Dtype::new_struct(one_f32, {}, 4, 4);
    const Dtype zero_sized = *Dtype::new_struct({}, {}, 0, 1);
    struct Case {
        const char* name;
        Dtype handle_dtype;
        // Each case fills exactly one of these two factory pointers. The loop below calls
        // whichever one is set.
        Result<IntoType<Bool>> (*bool_view)(ArrayStorageAny);
        Result<IntoType<f32>> (*f32_view)(ArrayStorageAny);
        std::string message;
    };
    const Case cases[] = {
        {"same size, other kind", Dtype::scalar(ScalarKind::U8), &IntoType<Bool>::make, nullptr,
         "expected dtype bool but got u8"},
        {"struct of one f32 field", struct_f32, nullptr, &IntoType<f32>::make,
         fmt::format("expected dtype f32 but got {}", struct_f32)},
        {"inner shape", f32x3, nullptr, &IntoType<f32>::make,
         "expected dtype f32 but got Dtype { scalar: F32, shape: [3], itemsize: 12, alignment: 4 }"},
        {"zero-sized", zero_sized, &IntoType<Bool>::make, nullptr, fmt::format("expected dtype bool but got {}", zero_sized)},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        auto c = counters();
        ArrayStorageAny h = probe_handle(c, {2}, cs.handle_dtype);
        const Error* err = nullptr;
        std::optional<Error> holder;
        if (cs.bool_view) {
            // The handle is moved in, so when the view is refused the only reference is dropped
            // with it. That is why destroyed becomes 1 and the node is never read.
            auto r = cs.bool_view(std::move(h));
            ASSERT_FALSE(r.has_value());
            holder.emplace(std::move(r).error());
        } else {
            auto r = cs.f32_view(std::move(h));
            ASSERT_FALSE(r.has_value());
            holder.emplace(std::move(r).error());
        }
        err = &*holder;
        EXPECT_EQ(err->kind(), ErrorKind::UnsupportedDtype);
        EXPECT_EQ(err->message(), cs.message);
        EXPECT_EQ(c->destroyed.load(), 1);  // the only reference went with the refusal
        EXPECT_EQ(c->reads.load(), 0);
    }
}

TEST(IntoType, AcceptsTheMatchingDtypeAndKeepsOtherReferencesAlive) {
    auto c = counters();
    ArrayStorageAny h = probe_handle(c, {2, 3});
    // make takes its handle by value. Passing an lvalue makes a copy, and the refused copy is
    // dropped, leaving the count at 1.
    auto refused = IntoType<f32>::make(h);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(c->destroyed.load(), 0);
    EXPECT_EQ(h.use_count(), 1);

    auto view = IntoType<f64>::make(h);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(h.use_count(), 2);
    // The accepted view reports the one static f64 dtype, and it shares the handle's shape storage
    // and spec hints instead of copying them.
    EXPECT_EQ(&view->dtype(), &static_dtype<f64>());
    EXPECT_EQ(view->shape().data(), h.shape().data());
    EXPECT_EQ(&view->spec().dynamic(), &h.spec().dynamic());
    EXPECT_EQ(view->spec().flags(), h.spec().flags());
    const ArrayStorageInfo info = view->info();
    EXPECT_EQ(info.name(), "IntoType");
    ASSERT_EQ(info.children().size(), 1u);
    EXPECT_EQ(info.children()[0], &view->handle());
    { auto gone = std::move(*view); }
    EXPECT_EQ(h.use_count(), 1);
}

TEST(IntoType, ForwardsReadsAndCompactViewsToTheNode) {
    auto c = counters();
    const auto view = *IntoType<f64>::make(probe_handle(c, {3}));
    ReadContext ctx;
    std::vector<double> mem(3, 0.0);
    auto out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{8});
    auto r = view.read_data(rs({{0, 3}}), ctx, &out);
    ASSERT_TRUE(r.has_value());
    // The view passes the destination straight through to the node, which fills it with 0, 1, 2.
    EXPECT_EQ(c->last_out.load(), &out);
    EXPECT_EQ(mem, (std::vector<double>{0, 1, 2}));
    EXPECT_TRUE(view.as_compact() == nullptr);
    EXPECT_EQ(c->compact_calls.load(), 1);
}

TEST(IntoType, WrappedAgainReadsTheSameNode) {
    auto c = counters();
    const ArrayStorageAny inner = probe_handle(c, {4});
    const ArrayStorageAny outer = ArrayStorageAny::make(*IntoType<f64>::make(inner));
    // Wrapping the view in a handle again gives a chain of four nodes. The loop follows the first
    // child of each until none is left.
    const char* expected[] = {"Any", "IntoType", "Any", "Probe"};
    const ArrayStorage* node = &outer;
    for (const char* name : expected) {
        const ArrayStorageInfo info = node->info();
        EXPECT_EQ(info.name(), name);
        node = info.children().empty() ? nullptr : info.children()[0];
    }
    EXPECT_EQ(node, nullptr);
    ReadContext ctx;
    EXPECT_TRUE(outer.read_data(rs({{1, 3}}), ctx, nullptr).has_value());
    // One read of the outer handle reaches the Probe exactly once.
    EXPECT_EQ(c->reads.load(), 1);
    EXPECT_EQ(outer.dtype(), static_dtype<f64>());
}

// ---------------------------------------------------------------------------------------------
// Pipeline input

TEST(ReadAsElementwisePipeline, RefusesAnotherTypeWithoutReading) {
    auto c = counters();
    const ArrayStorageAny h = probe_handle(c, {4});
    ReadContext ctx;
    // Asking for i64 from an f64 node fails on the dtype before any read, so no read is made and
    // no buffer is lent.
    auto r = h.read_as_elementwise_pipeline<int64_t>(rs({{0, 4}}), ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(r.error().message(), "expected dtype i64 but got f64");
    EXPECT_EQ(c->reads.load(), 0);
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(ReadAsElementwisePipeline, ComputedInputIsPooledUntilTheOperandDies) {
    auto c = counters();
    const auto view = *IntoType<f64>::make(probe_handle(c, {3, 4}));
    ReadContext ctx;
    {
        // The node is asked without a destination and fills a buffer drawn from the pool. The
        // operand holds that loan.
        auto op = view.read_as_elementwise_pipeline(rs({{1, 3}, {2, 4}}), ctx);
        ASSERT_TRUE(op.has_value());
        EXPECT_EQ(c->last_out.load(), nullptr);  // the node is asked without a destination
        EXPECT_EQ(op->source().form(), StridedBuf::Form::Pooled);
        EXPECT_EQ(&op->dtype(), &view.handle().meta().dtype);
        EXPECT_EQ(op->chunk_ptr, nullptr);
        EXPECT_EQ(op->chunk_stride, 0);
        // Position (1, 1) of rows 1..3 and columns 2..4 is node element (2, 3), whose flat index
        // is 2*4 + 3 = 11.
        EXPECT_EQ(f64_at(op->source(), {1, 1}), 11.0);
        EXPECT_LOANS(ctx, 1u);
    }
    // The loan ends when the operand goes out of scope.
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(ReadAsElementwisePipeline, ScalarInputIsAZeroStrideViewWithNoBuffer) {
    // A Scalar node holding 1.25 everywhere, over a 5x6 shape.
    const auto view = *IntoType<f32>::make(ArrayStorageAny::make(*Scalar<f32>::make(U64s{5, 6}, {}, 1.25f)));
    ReadContext ctx;
    auto op = view.read_as_elementwise_pipeline(rs({{0, 5}, {1, 6}}), ctx);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->source().form(), StridedBuf::Form::View);
    // Both strides are 0, so every position reads the same single stored value and no buffer is
    // drawn from the pool.
    EXPECT_EQ((I64s(op->source().strides().begin(), op->source().strides().end())), (I64s{0, 0}));
    float v;
    std::memcpy(&v, op->source().data().data(), 4);
    EXPECT_EQ(v, 1.25f);
    EXPECT_EQ(loans(ctx), 0u);
    EXPECT_EQ(ctx.pool.kept(Alignment::of(4)), 0u);
}

TEST(ReadAsElementwisePipeline, FailedReadPassesTheErrorAndLeavesNothingOnLoan) {
    auto c = counters();
    // In FailAfterDraw mode the Probe draws a buffer and then fails the read.
    const auto view = *IntoType<f64>::make(probe_handle(c, {8}, Dtype::scalar(ScalarKind::F64), Probe::Mode::FailAfterDraw));
    ReadContext ctx;
#if VEK_COUNT_LOANS
    const std::size_t before = util::pool_loans_outstanding();
#endif
    auto r = view.read_as_elementwise_pipeline(rs({{0, 8}}), ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
    EXPECT_EQ(r.error().message(), "probe read failed");
    EXPECT_EQ(c->reads.load(), 1);
    EXPECT_EQ(loans(ctx), 0u);
    // The drawn buffer is back in the pool's kept list and nothing is on loan.
    EXPECT_EQ(ctx.pool.kept(Alignment::of(8)), 1u);  // the buffer was drawn, and is back
#if VEK_COUNT_LOANS
    EXPECT_EQ(util::pool_loans_outstanding(), before);
#endif
    // A range error of the node comes back the same way.
    auto bad = view.read_as_elementwise_pipeline(rs({{0, 8}, {0, 1}}), ctx);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Index has different number of dimensions 2 than shape 1");
}

// ---------------------------------------------------------------------------------------------
// Concurrent reads

namespace {

// Release callback for Plain's keep-alive. It adds one to the counter passed as p each time it is
// called.
struct Keeper {
    static void release(void* p) noexcept { static_cast<std::atomic<int>*>(p)->fetch_add(1); }
};

// Everything one reader sees of the nodes, flattened to element bytes in row-major order.
std::vector<std::byte> read_all(const std::vector<const ArrayStorage*>& nodes, const std::vector<Ranges>& regions,
                                ReadContext& ctx) {
    std::vector<std::byte> seen;
    for (const ArrayStorage* n : nodes) {
        for (const Ranges& r : regions) {
            const std::size_t w = n->dtype().itemsize();
            for (bool into_out : {false, true}) {
                const DimDyn ext = ranges_extent(r);
                // A column-major destination, so every node takes its copying path too.
                std::vector<std::byte> mem(w * shape_size(ext.span()) + 1);
                // Column-major byte strides for a two-dimensional region: for 14x1 f64 elements
                // these are {8, 112}.
                ByteStrides ostr{static_cast<int64_t>(w), static_cast<int64_t>(w * ext[0])};
                // The destination starts one byte into mem, which is why mem is sized one byte
                // larger.
                auto out = StridedBuf::slice(std::span(mem).subspan(1), ostr);
                auto res = n->read_data(r, ctx, into_out ? &out : nullptr);
                if (!res.has_value()) {
                    // A failed read adds one marker byte, so failures must also match across
                    // readers. The region 0..21 on 20 rows fails for each node.
                    seen.push_back(std::byte{0xEE});
                    continue;
                }
                // Walks the result by its own strides, so any layout a node returns flattens to
                // the same row-major bytes.
                for (uint64_t i = 0; i < ext[0]; ++i)
                    for (uint64_t j = 0; j < ext[1]; ++j) {
                        const auto off = static_cast<int64_t>(i) * res->strides()[0] +
                                         static_cast<int64_t>(j) * res->strides()[1];
                        const std::byte* p = res->data().data() + off;
                        seen.insert(seen.end(), p, p + w);
                    }
            }
        }
    }
    return seen;
}

}  // namespace

TEST(ConcurrentReads, EightThreadsWithTheirOwnContextsSeeTheSame) {
    auto c = counters();
    std::vector<double> plain_mem(20 * 30);
    for (std::size_t i = 0; i < plain_mem.size(); ++i) plain_mem[i] = static_cast<double>(i) * 0.5;
    std::atomic<int> released{0};
    const ArrayStorageAny probe = probe_handle(c, {20, 30});
    const ArrayStorageAny plain = ArrayStorageAny::make(
        *Plain::make(KeepAlive(&released, Keeper::release), reinterpret_cast<const std::byte*>(plain_mem.data()),
                     U64s{20, 30}, U64s{8, 160}, Dtype::scalar(ScalarKind::F64), {}));
    const ArrayStorageAny scalar = ArrayStorageAny::make(*Scalar<int16_t>::make(U64s{20, 30}, {}, int16_t{-7}));
    const auto view = *IntoType<f64>::make(probe);
    const std::vector<const ArrayStorage*> nodes{&probe, &plain, &scalar, &view};
    const std::vector<Ranges> regions{rs({{0, 20}, {0, 30}}), rs({{3, 17}, {5, 6}}), rs({{19, 20}, {0, 30}}),
                                      rs({{0, 21}, {0, 1}})};

    ReadContext ref_ctx;
    // The reference comes from a single pass on its own context before any thread starts.
    const std::vector<std::byte> reference = read_all(nodes, regions, ref_ctx);

    constexpr int THREADS = 8;
    std::vector<std::vector<std::byte>> results(THREADS);
    std::vector<std::size_t> leftover(THREADS, 0);
    // The latch holds every thread until all eight have their contexts, so their reads overlap.
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            ReadContext ctx;
            start.arrive_and_wait();
            for (int round = 0; round < 20; ++round) {
                auto seen = read_all(nodes, regions, ctx);
                // Each later round must equal round 0. Any difference clears that thread's result,
                // so it fails the comparison below.
                if (round == 0) results[t] = std::move(seen);
                else if (seen != results[t]) results[t].clear();
            }
            leftover[t] = loans(ctx);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(results[t], reference) << "thread " << t;
        EXPECT_EQ(leftover[t], 0u);
    }
    // Two of the nodes read the probe: 2 nodes x 4 regions x (view, destination) per pass.
    EXPECT_EQ(c->reads.load(), 16 * (1 + THREADS * 20));
    // The plain handle is still alive here, so its keep-alive has not been released.
    EXPECT_EQ(released.load(), 0);
}
