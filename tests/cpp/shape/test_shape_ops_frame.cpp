/*
 * Tests the shared helpers of the shape operations, then the behaviour that every shape storage
 * must share. The first tests call the helpers directly: request validation order, row-major
 * position walking, element strides, bounded sub-views and copying between memory regions that
 * overlap. The rest build each storage in kinds() over a small [1, 3] input and drive it through
 * read_data. They cover the metadata each storage reports, refusal of malformed requests before
 * the input is read, range errors, and two storages reading one input from separate threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/shape/frame.hpp"
#include "shape_ops_steps.hpp"

#include <thread>

using namespace vek;
using namespace vek::shape_ops;
using namespace vek::test;

namespace {

// One shared f64 dtype, so tests can compare dtypes by reference.
const Dtype& F64 = Dtype::scalar(ScalarKind::F64);

// Views a vector of doubles as writable bytes, 8 bytes per element, for building StridedBufs over
// test memory.
std::span<std::byte> bytes_of(std::vector<double>& v) {
    return {reinterpret_cast<std::byte*>(v.data()), v.size() * sizeof(double)};
}

}  // namespace

// Each case is built so that a check made later would also fail, which proves that the earlier
// check wins.
TEST(ShapeFrame, RequestChecksRunCountThenRangesThenBuffer) {
    const DimDyn shape{3, 4};
    std::vector<double> mem(12);
    // One stride for a 2-dim shape, so this buffer fails the dimension-count check.
    StridedBuf bad_ndim = StridedBuf::slice(bytes_of(mem), ByteStrides{8});
    // A view is read-only. The strides {32, 8} match a row-major [3, 4] f64 layout, so only
    // writability is wrong.
    StridedBuf read_only = StridedBuf::view(bytes_of(mem), ByteStrides{32, 8});
    struct Case {
        const char* name;
        Ranges ranges;
        const StridedBuf* out;
        ErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {"count before ranges", Ranges{{0, 9}}, &bad_ndim, ErrorKind::InvalidIndex,
         "Index has different number of dimensions 1 than shape 2"},
        {"range before buffer", Ranges{{0, 3}, {3, 2}}, &bad_ndim, ErrorKind::InvalidIndex,
         "Index range 3..2 out of bounds for shape dimension 1 with size 4"},
        {"end past length", Ranges{{0, 4}, {0, 4}}, nullptr, ErrorKind::InvalidIndex,
         "Index range 0..4 out of bounds for shape dimension 0 with size 3"},
        {"buffer ndim", Ranges{{0, 3}, {4, 4}}, &bad_ndim, ErrorKind::InvalidArgument,
         "out buffer has 1 strides but array has 2 dimensions"},
        {"read-only buffer", Ranges{{3, 3}, {0, 4}}, &read_only, ErrorKind::InvalidArgument,
         "out buffer must be a writable destination, not a read-only view"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // check_request returns an empty Status on success, so has_value() means the request was
        // accepted.
        Status s = check_request(shape.span(), c.ranges.span(), c.out);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), c.kind);
        EXPECT_EQ(s.error().message(), c.message);
    }
    // Ranges of the form n..n at the very end of each dim, here 3..3 and 4..4, are empty but
    // valid.
    EXPECT_TRUE(check_request(shape.span(), Ranges{{3, 3}, {4, 4}}.span(), nullptr).has_value());
    // A 0-dim shape with no ranges is a valid request.
    EXPECT_TRUE(check_request(std::span<const uint64_t>{}, std::span<const Range>{}, nullptr).has_value());
}

// Only the dims flagged in walked vary, and the last walked dim changes fastest. A callback error
// ends the walk at once and is returned.
TEST(ShapeFrame, WalkVisitsWalkedDimsRowMajorAndStopsAtTheFirstError) {
    const DimDyn extents{2, 5, 3};
    // Dim 1 is not walked, so every position holds 0 there. The walk gives 2 x 3 = 6 positions,
    // not 30.
    const bool walked[] = {true, false, true};
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    Status s = walk_positions(extents.span(), walked, [&](const DimDyn& p) -> Status {
        EXPECT_EQ(p[1], 0u);
        seen.emplace_back(p[0], p[2]);
        return {};
    });
    ASSERT_TRUE(s.has_value());
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(seen, want);

    int calls = 0;
    // Failing on the second call must stop the walk, so the call count stays at 2.
    s = walk_positions(extents.span(), walked, [&](const DimDyn&) -> Status {
        if (++calls == 2) return std::unexpected(Error(ErrorKind::Io, "stop"));
        return {};
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "stop");
    EXPECT_EQ(calls, 2);

    calls = 0;
    // A walked dim of length 0 means there are no positions, so the callback is never called.
    const DimDyn empty{2, 0};
    const bool both[] = {true, true};
    EXPECT_TRUE(walk_positions(empty.span(), both, [&](const DimDyn&) -> Status { return ++calls, Status{}; }));
    EXPECT_EQ(calls, 0);
    // With no dims the walk visits one empty position, like a scalar.
    EXPECT_TRUE(walk_positions(std::span<const uint64_t>{}, std::span<const bool>{}, [&](const DimDyn& p) -> Status {
        EXPECT_EQ(p.size(), 0u);
        ++calls;
        return {};
    }));
    EXPECT_EQ(calls, 1);
}

// Each stride is the product of the extents after it, counted in elements.
TEST(ShapeFrame, ElementStridesAreRowMajor) {
    // For {2, 3, 4}: 3 x 4 = 12, then 4, then 1 for the last dim.
    EXPECT_EQ(element_strides(DimDyn{2, 3, 4}.span()), (DimDyn{12, 4, 1}));
    EXPECT_EQ(element_strides(DimDyn{5}.span()), (DimDyn{1}));
    EXPECT_EQ(element_strides(DimDyn{}.span()), (DimDyn{}));
    // A zero leading extent does not affect any stride, since only later extents enter the
    // product.
    EXPECT_EQ(element_strides(DimDyn{0, 3}.span()), (DimDyn{3, 1}));
}

// sub_view moves the start by a byte offset and runs to the end of the parent buffer. Offsets
// outside 0..=size raise Panic.
TEST(ShapeFrame, SubViewStaysInsideItsBuffer) {
    std::vector<double> mem(6);
    // Six doubles, 48 bytes, laid out as [2, 3] row-major.
    StridedBuf dst = StridedBuf::slice(bytes_of(mem), ByteStrides{24, 8});
    StridedBuf v = sub_view(dst, 16, ByteStrides{8});
    EXPECT_EQ(v.data().data(), bytes_of(mem).data() + 16);
    // 48 - 16 = 32 bytes remain after the offset.
    EXPECT_EQ(v.data().size(), 32u);
    EXPECT_FALSE(v.is_read_only());
    // An offset equal to the buffer size gives an empty view rather than an error.
    EXPECT_EQ(sub_view(dst, 48, ByteStrides{}).data().size(), 0u);
    EXPECT_THROW(sub_view(dst, 49, ByteStrides{}), Panic);
    EXPECT_THROW(sub_view(dst, -8, ByteStrides{}), Panic);
    // 2 x 24 + 1 x 8 = 56 bytes.
    EXPECT_EQ(byte_offset(DimDyn{2, 1}.span(), ByteStrides{24, 8}.span()), 56);
}

TEST(ShapeFrame, CopyIntoOverlappingMemoryGoesThroughATemporary) {
    // A shifted window copied onto itself: an element-by-element forward copy would smear
    // element 0 over the whole row.
    std::vector<double> mem = {0, 1, 2, 3, 4};
    ReadContext ctx;
    std::span<const std::byte> all = bytes_of(mem);
    // Five 8-byte elements from the start cover the whole span.
    ASSERT_TRUE(region_overlaps(all.data(), DimDyn{5}.span(), ByteStrides{8}.span(), 8, all));
    // A zero-extent region covers no bytes, so it overlaps nothing.
    EXPECT_FALSE(region_overlaps(all.data(), DimDyn{0}.span(), ByteStrides{8}.span(), 8, all));
    // Two elements cover bytes 0..16, which only touch the span that starts at byte 16. Touching
    // does not count as overlap.
    EXPECT_FALSE(region_overlaps(all.data(), DimDyn{2}.span(), ByteStrides{8}.span(), 8, all.subspan(16)));
    // The destination starts one element in, and the source is elements 0..3 of the same memory.
    StridedBuf shifted = StridedBuf::slice(bytes_of(mem).subspan(8), ByteStrides{8});
    copy_region(shifted, all.first(32), ByteStrides{8}.span(), DimDyn{4}.span(), F64, ctx);
    // Every source value lands one place to the right, unchanged, as if the source had been copied
    // aside first.
    EXPECT_EQ(mem, (std::vector<double>{0, 0, 1, 2, 3}));
#if VEK_COUNT_LOANS
    // Any temporary borrowed from the context pool must be returned by the end of the copy.
    EXPECT_EQ(ctx.pool.loans(), 0u);
#endif
}

// ---------------------------------------------------------------------------------------------
// what every shape storage answers

namespace {

// One storage kind under test, with what it must report when built over the shared [1, 3] input.
struct Kind {
    const char* name;
    std::function<Result<ArrayStorageAny>(ArrayStorageAny)> build;  // over an input of shape [1, 3]
    DimDyn shape;
    // Flags expected on the output. Only InsertDim and RemoveDim keep CHEAP_READ, and none keep
    // COMPACT.
    uint8_t flags;       // for an input flagged COMPACT | CHEAP_READ
    // True for kinds whose read_data rejects a wrong output buffer before a wrong number of
    // ranges.
    bool out_first;      // checks the output buffer before the number of ranges
};

// The lambdas capture the index arrays by value, because the returned builders outlive this call.
std::vector<Kind> kinds() {
    const std::size_t gap0 = 0;
    const std::size_t one[] = {1};
    const std::size_t zero[] = {0};
    const std::size_t swap[] = {1, 0};
    return {
        {"Broadcast", [](ArrayStorageAny in) { return wrap(Broadcast<ArrayStorageAny>::make(in, DimDyn{2, 3}.span())); },
         {2, 3}, 0, false},
        {"Broadcast",
         [=](ArrayStorageAny in) -> Result<ArrayStorageAny> {
             // Inserting at gap 0 turns [1, 3] into [1, 1, 3], which is then broadcast to [2, 1,
             // 3]. This entry's child is the InsertDim, not the input.
             InsertDim ins = VEK_TRY(InsertDim::make(in, gap0));
             return wrap(Broadcast<InsertDim>::make(std::move(ins), DimDyn{2, 1, 3}.span()));
         },
         {2, 1, 3}, 0, false},
        {"InsertDim", [=](ArrayStorageAny in) { return wrap(InsertDim::make(in, one)); }, {1, 1, 3}, ArraySpec::CHEAP_READ, true},
        {"RemoveDim", [=](ArrayStorageAny in) { return wrap(RemoveDim::make(in, zero)); }, {3}, ArraySpec::CHEAP_READ, true},
        {"PermuteDims", [=](ArrayStorageAny in) { return wrap(PermuteDims::make(in, swap)); }, {3, 1}, 0, false},
        {"Reshape", [](ArrayStorageAny in) { return wrap(Reshape::make(in, DimDyn{3}.span())); }, {3}, 0, false},
        {"Slice",
         [](ArrayStorageAny in) {
             // Dim 0 takes 0..1 with step 1. Dim 1 takes the whole length with step 2, which keeps
             // 2 of its 3 elements.
             const DimSlice items[] = {{0, 1, 1}, {{}, {}, 2}};
             return wrap(Slice::make(in, *SliceSpec::make(items)));
         },
         {1, 2}, 0, false},
        {"Flip", [=](ArrayStorageAny in) { return wrap(Flip::make(in, one)); }, {1, 3}, 0, false},
    };
}

}  // namespace

// Every kind must name itself, have exactly one child that leads to the input, and keep the
// input's dtype and shared spec. None of them exposes a compact form.
TEST(ShapeStorages, AnswerNameShapeDtypeSpecAndChild) {
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.name);
        // The input is flagged COMPACT | CHEAP_READ, so the expected flags show which of these
        // each kind passes on.
        ArrayStorageAny in = hinted(plain_of(iota_ref({1, 3})), hints_of({1, 3}, {false, false}, {0, 0}, {0, 1}),
                                    ArraySpec::COMPACT | ArraySpec::CHEAP_READ);
        auto node = k.build(in);
        ASSERT_TRUE(node.has_value()) << node.error().message();
        const ArrayStorage& s = node->storage();
        EXPECT_EQ(s.info().name(), k.name);
        ASSERT_EQ(s.info().children().size(), 1u);
        const ArrayStorage* child = s.info().children()[0];
        // For the nested Broadcast entry, go down one more level to reach the input.
        if (child->info().name() == "InsertDim") child = child->info().children()[0];
        // The child must be the very same storage object, not a copy of it.
        EXPECT_EQ(&dynamic_cast<const ArrayStorageAny*>(child)->storage(), &in.storage());
        EXPECT_EQ(dim_dyn(s.shape()), k.shape);
        EXPECT_EQ(&s.dtype(), &in.dtype());
        EXPECT_EQ(s.spec().flags(), k.flags);
        EXPECT_EQ(s.spec().shared().get(), in.spec().shared().get());
        EXPECT_EQ(s.as_compact(), nullptr);
        // One reference is held by the local variable and one by the built node.
        EXPECT_EQ(in.use_count(), 2);  // held once by the storage
        // Replacing the result with an error destroys the node, which must drop its reference to
        // the input.
        node = std::unexpected(Error(ErrorKind::Io, "dropped"));
        EXPECT_EQ(in.use_count(), 1);
    }
}

// Each malformed request must fail with the expected error, and the recording input must log no
// reads.
TEST(ShapeStorages, MalformedRequestsAreRefusedBeforeAnyRead) {
    std::vector<double> mem(64);
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.name);
        auto log = std::make_shared<RecordLog>();
        auto node = k.build(recorded(plain_of(iota_ref({1, 3})), log));
        ASSERT_TRUE(node.has_value());
        // n is the output's number of dims, so too_many has n + 1 ranges and short_strides has n -
        // 1 strides.
        const std::size_t n = k.shape.size();
        ReadContext ctx;
        const Ranges all = whole(k.shape.span());
        Ranges too_many = all;
        too_many.push(Range{0, 1});
        ByteStrides short_strides;
        // d + 1 < n avoids unsigned underflow when n is 0 and leaves exactly n - 1 strides.
        for (std::size_t d = 0; d + 1 < n; ++d) short_strides.push(8);
        ByteStrides good_strides = c_strides(k.shape.span(), 8);
        StridedBuf wrong_ndim = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), short_strides);
        StridedBuf read_only = StridedBuf::view(std::as_bytes(std::span(mem)), good_strides);

        const std::string count_msg = fmt::format("Index has different number of dimensions {} than shape {}", n + 1, n);
        const std::string ndim_msg = fmt::format("out buffer has {} strides but array has {} dimensions", n - 1, n);
        EXPECT_EQ(error_of(node->read_data(too_many.span(), ctx, nullptr)), (KindMessage{ErrorKind::InvalidIndex, count_msg}));
        // Both the range count and the buffer are wrong here, and which error appears depends on
        // each kind's check order.
        EXPECT_EQ(error_of(node->read_data(too_many.span(), ctx, &wrong_ndim)),
                  (k.out_first ? KindMessage{ErrorKind::InvalidArgument, ndim_msg} : KindMessage{ErrorKind::InvalidIndex, count_msg}));
        EXPECT_EQ(error_of(node->read_data(all.span(), ctx, &wrong_ndim)), (KindMessage{ErrorKind::InvalidArgument, ndim_msg}));
        EXPECT_EQ(error_of(node->read_data(all.span(), ctx, &read_only)),
                  (KindMessage{ErrorKind::InvalidArgument, "out buffer must be a writable destination, not a read-only view"}));
        // No check may reach the input before the request has been refused.
        EXPECT_TRUE(log->reads.empty());
#if VEK_COUNT_LOANS
        EXPECT_EQ(ctx.pool.loans(), 0u);
#endif
    }
}

// For each kind, an empty range len..len at the end of the last dim is accepted, and len..len+1 is
// reported as out of bounds.
TEST(ShapeStorages, RangeChecksNameTheDimAndAcceptEmptyRangesAtTheEnd) {
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.name);
        auto node = k.build(plain_of(iota_ref({1, 3})));
        ASSERT_TRUE(node.has_value());
        // Every kind's output has at least one dim, so last never underflows.
        const std::size_t last = k.shape.size() - 1;
        const uint64_t len = k.shape[last];
        ReadContext ctx;
        Ranges r = whole(k.shape.span());
        r[last] = Range{len, len};
        EXPECT_TRUE(node->read_data(r.span(), ctx, nullptr).has_value());
        r[last] = Range{len, len + 1};
        // RemoveDim and PermuteDims leave the bounds to their input, which names its own dim.
        const auto [kind, message] = error_of(node->read_data(r.span(), ctx, nullptr));
        EXPECT_EQ(kind, ErrorKind::InvalidIndex);
        // Only the start of the message is compared, because the dim number and size depend on
        // which storage reports the error.
        EXPECT_TRUE(message.starts_with(fmt::format("Index range {}..{} out of bounds for shape dimension", len, len + 1))) << message;
    }
}

// Two storages over the same input run 50 random reads each, at the same time, and each result
// must match its own reference.
TEST(ShapeStorages, TwoStoragesOverOneInputReadAtOnce) {
    const Ref r = iota_ref({64, 32});
    ArrayStorageAny in = plain_of(r);
    const std::size_t t[] = {1, 0};
    auto a = PermuteDims::make(in, t);
    auto b = Flip::make(in, t);
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Each thread makes its own Rng and ReadContext, so the only thing the threads share is the
    // input storage.
    auto run = [&](const ArrayStorage& s, Ref want) {
        Rng rng(7);
        for (int i = 0; i < 50; ++i) {
            ReadContext ctx;
            const Ranges ranges = random_ranges(want.shape.span(), rng);
            auto got = s.read_data(ranges.span(), ctx, nullptr);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(gather(*got, ranges_extent(ranges).span(), r.dtype), ref_region(want, ranges.span()));
        }
    };
    // The reference for the transpose takes output position o from input position (o[1], o[0]).
    const Ref transposed = ref_map(r, DimDyn{32, 64}, [](const DimDyn& o) { return DimDyn{o[1], o[0]}; });
    // With t = {1, 0}, Flip reverses both dims, so output o shows input (63 - o[0], 31 - o[1]).
    const Ref flipped = ref_map(r, r.shape, [](const DimDyn& o) { return DimDyn{63 - o[0], 31 - o[1]}; });
    std::thread ta([&] { run(*a, transposed); });
    std::thread tb([&] { run(*b, flipped); });
    ta.join();
    tb.join();
}
