// The two-input node: construction checks, spec and info, read path and its failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "op2_fixture.hpp"
#include "ops/binary/op2.hpp"
#include "storage_probe.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// Built like greater-than: operands reversed, the user's order reported.
struct RevSubKind {
    using Kernel = SubKernel;
    static constexpr std::string_view NAME = "RevSub";
    // With SWAPPED set, the second argument of make is treated as the user's first operand for
    // messages, spec and children. The kernel still receives the first argument as a.
    static constexpr bool SWAPPED = true;
};
using RevSub = Op2Kind<RevSubKind, f64, f64>;

// A kernel with a parameter: out = a * k + b.
struct AxpyKernel {
    // The default of 1.0 makes a default-constructed kernel compute a + b.
    f64 k = 1.0;
    // The output is f64 whatever the operand types are, so make yields an f64 node.
    template <class, class>
    using Output = f64;
    // TA and TB are ignored. The loop always reads both operands as f64 and passes the contiguity
    // flags IC and OC through unchanged.
    template <bool IC, bool OC, class TA, class TB>
    static void inner_loop(const AxpyKernel& kern, const Operand& a, const Operand& b, PtrMutNoalias out,
                           int64_t out_stride, uint64_t count) {
        // The lambda captures the kernel instance by reference, so the k passed to make is read
        // for every element.
        elementwise::binary_loop<IC, OC, f64, f64, f64>(a, b, out, out_stride, count,
                                                        [&kern](f64 x, f64 y) { return x * kern.k + y; });
    }
};
// SWAPPED is false, so Axpy computes a * k + b with a as the first argument of make.
struct AxpyKind {
    using Kernel = AxpyKernel;
    static constexpr std::string_view NAME = "Axpy";
    static constexpr bool SWAPPED = false;
};
using Axpy = Op2Kind<AxpyKind, f64, f64>;

// Consecutive values from start, e.g. iota_f64(3) is {0, 1, 2} and iota_f64(2, 5.0) is {5, 6}.
std::vector<f64> iota_f64(std::size_t n, f64 start = 0.0) {
    std::vector<f64> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<f64>(i);
    return v;
}

// Returns the sentinel "<built>" when the shapes are accepted. Otherwise it checks that the error
// is InvalidArgument and returns its text, so success and failure cases share one table.
std::string mismatch_message(const U64s& a, const U64s& b) {
    // An empty shape is a 0-d array holding exactly one element, so it gets one value instead of
    // 64.
    auto x = dense_array<f32>(a, std::vector<f32>(a.empty() ? 1 : 64, 1.0f));
    auto y = dense_array<f32>(b, std::vector<f32>(b.empty() ? 1 : 64, 1.0f));
    auto r = Add<f32>::make(x.view(), y.view());
    if (r.has_value()) return "<built>";
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    return r.error().message();
}

}  // namespace

// Construction must not touch the inputs. Reads happen only inside each read_data call.
TEST(Op2Node, BuildsAndReadsWithoutComputingAtConstruction) {
    auto counters = std::make_shared<ProbeCounters>();
    const DimDyn shape{2, 3};
    ArrayStorageAny probe = ArrayStorageAny::make(Probe(counters, shape));
    auto b = dense_array<f64>({2, 3}, {10, 20, 30, 40, 50, 60});

    // The probe is wrapped explicitly. b.view() also ends up as an IntoType child, as the later
    // children checks show.
    auto node = Add<f64>::make(*IntoType<f64>::make(probe), b.view());
    ASSERT_TRUE(node.has_value());
    // Zero reads here shows the sum is computed lazily.
    EXPECT_EQ(counters->reads, 0);
    ArrayStorageAny h = ArrayStorageAny::make(std::move(*node));

    EXPECT_EQ(U64s(h.shape().begin(), h.shape().end()), (U64s{2, 3}));
    EXPECT_EQ(&h.storage().dtype(), &static_dtype<f64>());
    EXPECT_EQ(h.spec().flags(), 0);
    const ArrayStorageInfo info = h.storage().info();
    EXPECT_EQ(info.name(), "Add");
    ASSERT_EQ(info.children().size(), 2u);
    EXPECT_EQ(info.children()[0]->info().name(), "IntoType");
    // Each child is an IntoType wrapper that refers to the original storage, not a copy of it.
    EXPECT_EQ(&static_cast<const IntoType<f64>*>(info.children()[0])->handle().storage(), &probe.storage());
    EXPECT_EQ(&static_cast<const IntoType<f64>*>(info.children()[1])->handle().storage(), &b.handle.storage());
    EXPECT_FALSE(h.storage().as_compact());

    ReadContext ctx;
    // The probe yields each element's row-major index.
    EXPECT_EQ(read_values<f64>(h, ctx), (std::vector<f64>{10, 21, 32, 43, 54, 65}));
    // The region is row 1, columns 1 to 2, i.e. flat indices 4 and 5: 50 + 4 = 54 and 60 + 5 = 65.
    const Range sub[2] = {{1, 2}, {1, 3}};
    EXPECT_EQ(read_values<f64>(h, ctx, sub), (std::vector<f64>{54, 65}));
    // One probe read per read_values call, so each region is fetched in a single read, not per
    // element.
    EXPECT_EQ(counters->reads, 2);
    // Every pooled buffer drawn during the reads has been handed back to the context.
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(Op2Node, ZeroDimAndEmptyShapes) {
    ReadContext ctx;
    {
        // Two 0-d scalars give a 0-d node with an empty shape and one element, 6 * 7 = 42.
        auto node = Mul<int32_t>::make(*IntoType<int32_t>::make(scalar_handle<int32_t>({}, 6)),
                                       *IntoType<int32_t>::make(scalar_handle<int32_t>({}, 7)));
        ASSERT_TRUE(node.has_value());
        EXPECT_TRUE(node->shape().empty());
        EXPECT_EQ(read_values<int32_t>(*node, ctx), std::vector<int32_t>{42});
    }
    {
        // A zero-length dimension still builds, and reading it yields a 2-d buffer with no
        // elements.
        auto a = dense_array<int32_t>({3, 0}, {});
        auto b = dense_array<int32_t>({3, 0}, {});
        auto node = Sub<int32_t>::make(a.view(), b.view());
        ASSERT_TRUE(node.has_value());
        const Ranges r = full_ranges(node->shape());
        auto buf = node->read_data(r, ctx, nullptr);
        ASSERT_TRUE(buf.has_value());
        EXPECT_EQ(buf->ndim(), 2u);
    }
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(Op2Node, ShapeMismatchMessages) {
    struct Case {
        U64s a, b;
        std::string message;
    };
    // No broadcasting takes place: even [] against [1] is rejected, and shapes print in the user's
    // order.
    const Case cases[] = {
        {{2, 3}, {3}, "Op2 shape mismatch between `a` [2, 3] and `b` [3]"},
        {{2, 3}, {3, 2}, "Op2 shape mismatch between `a` [2, 3] and `b` [3, 2]"},
        {{}, {1}, "Op2 shape mismatch between `a` [] and `b` [1]"},
        {{4}, {5}, "Op2 shape mismatch between `a` [4] and `b` [5]"},
    };
    for (const Case& c : cases) EXPECT_EQ(mismatch_message(c.a, c.b), c.message);
    // Equal shapes pass even when they hold zero elements.
    EXPECT_EQ(mismatch_message({2, 0}, {2, 0}), "<built>");
}

TEST(Op2Node, SwappedKindReportsTheUsersOrder) {
    // The user's first operand is b: mismatch message, spec and children follow it.
    auto first = dense_array<f64>({2, 3}, iota_f64(6));
    auto second = dense_array<f64>({3}, iota_f64(3));
    // The user's first operand is first, shape [2, 3], so it is printed as `a` although it is
    // passed second.
    auto bad = RevSub::make(second.view(), first.view());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Op2 shape mismatch between `a` [2, 3] and `b` [3]");

    auto user_first = dense_array<f64>({2}, {10, 20});
    auto user_second = dense_array<f64>({2}, {1, 2});
    auto node = RevSub::make(user_second.view(), user_first.view());
    ASSERT_TRUE(node.has_value());
    // The shared spec part comes from the user's first operand, which is the second argument here.
    EXPECT_EQ(node->spec().shared().get(), user_first.handle.meta().spec.shared.get());
    EXPECT_NE(node->spec().shared().get(), user_second.handle.meta().spec.shared.get());
    const ArrayStorageInfo info = node->info();
    EXPECT_EQ(info.name(), "RevSub");
    EXPECT_EQ(&static_cast<const IntoType<f64>*>(info.children()[0])->handle().storage(),
              &user_first.handle.storage());
    // The kernel still receives a (the user's second operand) first.
    ReadContext ctx;
    // The kernel computes a - b on the make arguments in order: 1 - 10 = -9 and 2 - 20 = -18.
    EXPECT_EQ(read_values<f64>(*node, ctx), (std::vector<f64>{-9, -18}));

    // An unswapped node takes the shared part from a.
    auto plain = Sub<f64>::make(user_second.view(), user_first.view());
    EXPECT_EQ(plain->spec().shared().get(), user_second.handle.meta().spec.shared.get());
}

TEST(Op2Node, FailedConstructionKeepsNoReference) {
    auto a = dense_array<f32>({4}, {1, 2, 3, 4});
    auto b = dense_array<f32>({5}, {1, 2, 3, 4, 5});
    // The count stays 1 after a failed make, so the rejected node released its references to both
    // inputs.
    EXPECT_EQ(a.handle.use_count(), 1);
    {
        auto r = Add<f32>::make(a.view(), b.view());
        ASSERT_FALSE(r.has_value());
    }
    EXPECT_EQ(a.handle.use_count(), 1);
    EXPECT_EQ(b.handle.use_count(), 1);
    {
        auto r = Add<f32>::make(a.view(), a.view());
        ASSERT_TRUE(r.has_value());
        // One reference from the array itself plus one for each operand slot gives 3. All are
        // dropped when the node goes out of scope.
        EXPECT_EQ(a.handle.use_count(), 3);
    }
    EXPECT_EQ(a.handle.use_count(), 1);
}

TEST(Op2Node, OutBufferIsCheckedBeforeAnyInputIsRead) {
    auto counters = std::make_shared<ProbeCounters>();
    ArrayStorageAny probe = ArrayStorageAny::make(Probe(counters, DimDyn{2, 3}));
    auto node = Add<f64>::make(*IntoType<f64>::make(probe), *IntoType<f64>::make(probe));
    ASSERT_TRUE(node.has_value());
    ReadContext ctx;
    const Ranges r = full_ranges(node->shape());

    // A one-stride destination for a 2-d node must be rejected with the exact stride/dimension
    // message.
    Dest wrong_ndim({6}, {1}, sizeof(f64));
    StridedBuf wb = wrong_ndim.buf();
    auto e1 = node->read_data(r, ctx, &wb);
    ASSERT_FALSE(e1.has_value());
    EXPECT_EQ(e1.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(e1.error().message(), "out buffer has 1 strides but array has 2 dimensions");

    std::vector<std::byte> mem(6 * sizeof(f64));
    // A view over plain memory is read-only, so it cannot serve as the output even though its
    // strides fit [2, 3].
    StridedBuf ro = StridedBuf::view(mem, ByteStrides{24, 8});
    auto e2 = node->read_data(r, ctx, &ro);
    ASSERT_FALSE(e2.has_value());
    EXPECT_EQ(e2.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(e2.error().message(), "out buffer must be a writable destination, not a read-only view");

    // Both rejections happen before any probe read, and the bad destination's bytes outside its
    // region stay as they were.
    EXPECT_EQ(counters->reads, 0);
    EXPECT_TRUE(wrong_ndim.untouched_outside());
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(Op2Node, InputErrorsPassThroughAndReturnBuffers) {
    auto ok = std::make_shared<ProbeCounters>();
    auto failing = std::make_shared<ProbeCounters>();
    const DimDyn shape{64, 64};
    ArrayStorageAny good = ArrayStorageAny::make(Probe(ok, shape));
    // FailAfterDraw fails only after drawing a buffer. The zero-loan check therefore proves that
    // the error path returns that buffer.
    ArrayStorageAny bad = ArrayStorageAny::make(Probe(failing, shape, Dtype::scalar(ScalarKind::F64),
                                                      Probe::Mode::FailAfterDraw));
    ReadContext ctx;
    const Ranges r = full_ranges(good.shape());
    // Both operand orders are tried, so the failure propagates whichever input fails.
    for (bool bad_first : {false, true}) {
        auto node = bad_first ? Add<f64>::make(*IntoType<f64>::make(bad), *IntoType<f64>::make(good))
                              : Add<f64>::make(*IntoType<f64>::make(good), *IntoType<f64>::make(bad));
        ASSERT_TRUE(node.has_value());
        auto res = node->read_data(r, ctx, nullptr);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::CodecError);
        EXPECT_EQ(res.error().message(), "probe read failed");
        EXPECT_EQ(loans(ctx), 0u);
    }
    // b is not read when a fails.
    EXPECT_EQ(ok->reads, 1);
    EXPECT_EQ(failing->reads, 2);
}

TEST(Op2Node, HintCostsAndLayoutOrder) {
    auto l1 = dense_array<f32>({2, 3}, std::vector<f32>(6, 1.0f));
    auto l2 = dense_array<f32>({2, 3}, std::vector<f32>(6, 2.0f));
    auto l3 = dense_array<f32>({2, 3}, std::vector<f32>(6, 3.0f));
    // A dense array's cost is 1.
    ASSERT_EQ(l1.handle.meta().spec.dynamic.cost, 1.0f);

    ArrayStorageAny add = ArrayStorageAny::make(*Add<f32>::make(l1.view(), l2.view()));
    // Two cost-1 inputs give 3, and Add(3) with 1 gives 5 below, matching the sum of the input
    // costs plus one.
    EXPECT_EQ(add.meta().spec.dynamic.cost, 3.0f);
    auto mul = Mul<f32>::make(*IntoType<f32>::make(add), l3.view());
    EXPECT_EQ(mul->spec().dynamic().cost, 5.0f);
    // The costlier input's layout order wins.
    EXPECT_EQ(mul->spec().dynamic().read_layout_order, add.meta().spec.dynamic.read_layout_order);

    // Equal costs: the user's first operand's order, whichever order a and b were passed in.
    auto row = dense_array<f64>({2, 3}, iota_f64(6));
    // Strides {1, 2} make this column-major, so its read order differs from the row-major array's.
    auto col = plain_array<f64>({2, 3}, {1, 2}, [](uint64_t k) { return static_cast<f64>(k); });
    const DimOrder row_order = row.handle.meta().spec.dynamic.read_layout_order;
    const DimOrder col_order = col.handle.meta().spec.dynamic.read_layout_order;
    ASSERT_NE(row_order, col_order);
    // With equal costs, plain Sub follows its first argument. RevSub follows its second argument,
    // which is the user's first.
    EXPECT_EQ(Sub<f64>::make(col.view(), row.view())->spec().dynamic().read_layout_order, col_order);
    EXPECT_EQ(Sub<f64>::make(row.view(), col.view())->spec().dynamic().read_layout_order, row_order);
    EXPECT_EQ(RevSub::make(row.view(), col.view())->spec().dynamic().read_layout_order, col_order);
    EXPECT_EQ(RevSub::make(col.view(), row.view())->spec().dynamic().read_layout_order, row_order);
}

TEST(Op2Node, OutputTypeFollowsTheKernelAndKernelValuesAreKept) {
    auto i8 = dense_array<int8_t>({2}, {2, 3});
    auto u8 = dense_array<uint8_t>({2}, {7, 5});
    // Pow's output type is its first operand type, int8_t, not the exponent type.
    auto p = Pow<int8_t, uint8_t>::make(i8.view(), u8.view());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(&p->dtype(), &static_dtype<int8_t>());
    EXPECT_EQ(p->info().name(), "Pow");

    auto f = dense_array<f64>({2}, {2.0, 0.5});
    auto n = dense_array<int32_t>({2}, {-2, 3});
    auto q = Pow<f64, int32_t>::make(f.view(), n.view());
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(&q->dtype(), &static_dtype<f64>());
    ReadContext ctx;
    // Integer powers wrap: 2^7 = 128 becomes -128, and 3^5 = 243 becomes 243 - 256 = -13.
    EXPECT_EQ(read_values<int8_t>(*p, ctx), (std::vector<int8_t>{-128, -13}));
    // A negative integer exponent divides: 2^-2 = 0.25, and 0.5^3 = 0.125.
    EXPECT_EQ(read_values<f64>(*q, ctx), (std::vector<f64>{0.25, 0.125}));

    auto x = dense_array<f64>({3}, {1, 2, 3});
    auto y = dense_array<f64>({3}, {10, 20, 30});
    // The kernel value given to make is stored in the node: 1*4 + 10 = 14, 2*4 + 20 = 28, 3*4 + 30
    // = 42.
    auto axpy = Axpy::make(x.view(), y.view(), AxpyKernel{4.0});
    ASSERT_TRUE(axpy.has_value());
    EXPECT_EQ(axpy->op().kernel().k, 4.0);
    EXPECT_EQ(read_values<f64>(*axpy, ctx), (std::vector<f64>{14, 28, 42}));
}

TEST(Op2Node, PrintedNames) {
    auto a = dense_array<int16_t>({1}, {1});
    EXPECT_EQ(Add<int16_t>::make(a.view(), a.view())->info().name(), "Add");
    EXPECT_EQ(Sub<int16_t>::make(a.view(), a.view())->info().name(), "Sub");
    EXPECT_EQ(Mul<int16_t>::make(a.view(), a.view())->info().name(), "Mul");
    EXPECT_EQ(Div<int16_t>::make(a.view(), a.view())->info().name(), "Div");
    auto e = dense_array<uint16_t>({1}, {1});
    auto pow = Pow<int16_t, uint16_t>::make(a.view(), e.view());
    const ArrayStorageInfo info = pow->info();
    EXPECT_EQ(info.name(), "Pow");
    // Pow's children are IntoType wrappers of each input's own type, int16_t and uint16_t.
    EXPECT_EQ(&static_cast<const IntoType<int16_t>*>(info.children()[0])->handle().storage(), &a.handle.storage());
    EXPECT_EQ(&static_cast<const IntoType<uint16_t>*>(info.children()[1])->handle().storage(), &e.handle.storage());
}
