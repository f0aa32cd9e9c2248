// The reduction read driver: request checks, output and states placement, tiles and blocks,
// empty reductions, read errors, and the finalize pass.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/reduction/reduction.hpp"
#include "reduction_fixture.hpp"
#include "storage/plain.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// Draws n integers uniformly from the closed range [lo, hi] with a 64-bit Mersenne Twister and
// casts each to T, so a fixed seed always rebuilds the same input and a failing case can be rerun.
template <class T>
std::vector<T> random_values(std::size_t n, uint32_t seed, int64_t lo, int64_t hi) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> dist(lo, hi);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(dist(rng));
    return v;
}

// Reference of an integer reduction: row-major walk, folding with `op` into one accumulator per
// output element (kept dims in order).
template <class Acc, class T, class Op>
std::vector<Acc> ref_reduce(const std::vector<T>& x, const U64s& shape, const std::vector<bool>& reduced, Acc init,
                            Op op) {
    // The output shape keeps the unreduced dims in their original order, so its product is the
    // output element count; with every dim reduced the shape is empty and the count stays 1,
    // giving one accumulator.
    U64s out_shape;
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (!reduced[d]) out_shape.push_back(d < shape.size() ? shape[d] : 0);
    uint64_t out_count = 1;
    for (uint64_t e : out_shape) out_count *= e;
    std::vector<Acc> acc(out_count, init);
    // Each input element is mapped to its output slot by peeling coordinates from the last dim to
    // the first; only kept dims add to o, with mul as the row-major stride over kept dims alone.
    // For shape {2, 3} with dim 1 reduced, lin 4 gives i 1 on dim 1 (skipped), then i 1 on dim 0,
    // so o is 1.
    for (uint64_t lin = 0; lin < x.size(); ++lin) {
        uint64_t rem = lin, o = 0, mul = 1;
        for (std::size_t d = shape.size(); d-- > 0;) {
            const uint64_t i = rem % shape[d];
            rem /= shape[d];
            if (!reduced[d]) {
                o += i * mul;
                mul *= shape[d];
            }
        }
        // Elements fold in row-major order, so op sees them in the same order for every output
        // slot; wrapping integer accumulators therefore give a single exact expected value.
        acc[o] = op(acc[o], x[lin]);
    }
    return acc;
}

// Turns a reduced-dim mask into ascending dim indices, for example {false, true} becomes {1}, the
// form the reduction factories take.
U64s dims_of(const std::vector<bool>& reduced) {
    U64s d;
    for (std::size_t i = 0; i < reduced.size(); ++i)
        if (reduced[i]) d.push_back(i);
    return d;
}

// A destination over test memory: `bytes` bytes, strides in bytes, data starting `offset` in.
struct OutMem {
    // Owns offset plus bytes of memory, all set to fill (0xEE by default), so any byte the
    // reduction did not write can be seen afterwards.
    std::vector<std::byte> mem;
    StridedBuf buf;
    // The view starts offset bytes into mem, so an offset of 1 gives a destination whose data is
    // not aligned to its element size.
    OutMem(std::size_t bytes, std::size_t offset, ByteStrides strides, std::byte fill = std::byte{0xEE})
        : mem(bytes + offset, fill),
          buf(StridedBuf::slice(std::span<std::byte>(mem).subspan(offset), strides)) {}
};

// A storage whose reads return fewer bytes than the region needs.
class ShortReads final : public ArrayStorage {
public:
    explicit ShortReads(ArraySpecOwned spec) : spec_(std::move(spec)) {}
    // Ignores the requested ranges and always returns an 8-byte view with a 4-byte stride, two f32
    // elements, while shape() reports ten; the driver's check that block bytes cover the region
    // must reject it.
    Result<StridedBuf> read_data(std::span<const Range>, ReadContext&, StridedBuf*) const override {
        ByteStrides s;
        s.push(4);
        return StridedBuf::view(std::span<const std::byte>(bytes_, 8), s);
    }
    std::span<const uint64_t> shape() const override { return shape_; }
    const Dtype& dtype() const override { return static_dtype<f32>(); }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("ShortReads"); }

private:
    uint64_t shape_[1] = {10};
    std::byte bytes_[8] = {};
    ArraySpecOwned spec_;
};

}  // namespace

// Each case is a bad request or a bad output buffer; the shared checks at the end show that all of
// them fail before the source is read and leave nothing on loan in the context.
TEST(ReductionDriver, RequestErrorsComeBeforeAnyRead) {
    auto log = std::make_shared<SourceLog>();
    ArrayStorageAny src = mem_source(std::vector<f32>(20, 1.0f), {4, 5}, {}, {}, log);
    // Reducing dim 1 of the (4, 5) source leaves a 1-d output of length 4; reducing both dims
    // leaves a 0-d output, which takes an empty range list.
    auto rows = Sum<f32>::make(typed<f32>(src), U64s{1});
    auto all = Sum<f32>::make(typed<f32>(src), U64s{0, 1});
    ASSERT_TRUE(rows && all);

    // One stride fits the 1-d output of rows; two strides give a destination with the wrong rank.
    ByteStrides one, two;
    one.push(4);
    two.push(4);
    two.push(16);
    OutMem wrong_ndim(64, 0, two);
    std::byte ro[16] = {};
    // A read-only view has the right rank and size but must still be refused as an output.
    StridedBuf read_only = StridedBuf::view(std::span<const std::byte>(ro, 16), one);

    struct Case {
        const ArrayStorage* node;
        Ranges ranges;
        StridedBuf* out;
        ErrorKind kind;
        std::string message;
    };
    // A reversed range such as 3..2 is reported with the same out-of-bounds message as a range
    // past the end of the dim.
    const std::vector<Case> cases = {
        {&*rows, Ranges{}, nullptr, ErrorKind::InvalidIndex, "Index has different number of dimensions 0 than shape 1"},
        {&*rows, Ranges{{2, 5}}, nullptr, ErrorKind::InvalidIndex,
         "Index range 2..5 out of bounds for shape dimension 0 with size 4"},
        {&*rows, Ranges{{3, 2}}, nullptr, ErrorKind::InvalidIndex,
         "Index range 3..2 out of bounds for shape dimension 0 with size 4"},
        {&*all, Ranges{{0, 1}}, nullptr, ErrorKind::InvalidIndex,
         "Index has different number of dimensions 1 than shape 0"},
        {&*rows, Ranges{{0, 4}}, &wrong_ndim.buf, ErrorKind::InvalidArgument,
         "out buffer has 2 strides but array has 1 dimensions"},
        {&*rows, Ranges{{0, 4}}, &read_only, ErrorKind::InvalidArgument,
         "out buffer must be a writable destination, not a read-only view"},
    };
    ReadContext ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Result<StridedBuf> r = c.node->read_data(c.ranges.span(), ctx, c.out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_TRUE(log->reads.empty());
    EXPECT_EQ(loans(ctx), 0u);
}

// The range 2..2 asks for zero elements: the result still points at the caller's buffer, no byte
// of it changes, and the pooled path also succeeds, all without reading the source.
TEST(ReductionDriver, EmptyRequestReadsNothingAndWritesNothing) {
    auto log = std::make_shared<SourceLog>();
    ArrayStorageAny src = mem_source(std::vector<int32_t>(12, 7), {3, 4}, {}, {}, log);
    auto node = Sum<int32_t>::make(typed<int32_t>(src), U64s{0});
    ByteStrides s;
    s.push(8);
    OutMem out(32, 0, s);
    ReadContext ctx;
    const Ranges r{{2, 2}};
    Result<StridedBuf> got = node->read_data(r.span(), ctx, &out.buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data().data(), out.buf.data().data());
    for (std::byte b : out.mem) EXPECT_EQ(b, std::byte{0xEE});
    Result<StridedBuf> pooled = node->read_data(r.span(), ctx, nullptr);
    ASSERT_TRUE(pooled.has_value());
    EXPECT_TRUE(log->reads.empty());
}

// Dim 1 has size 0, so every kept element reduces over nothing and must hold the operation's empty
// value: 0x80000000 for the f32 sum and 0x8000 for the f16 sum are the negative-zero bit patterns,
// integer sums give 0, products give 1, All gives true and Any gives false.
TEST(ReductionDriver, EmptyReducedDimFillsEveryRequestedElementWithTheEmptyValue) {
    auto log = std::make_shared<SourceLog>();
    const U64s shape = {3, 0};
    ReadContext ctx;
    auto sum_f32 = Sum<f32>::make(typed<f32>(mem_source(std::vector<f32>{}, shape, {}, {}, log)), U64s{1});
    for (f32 v : read_all<f32>(*sum_f32, ctx)) EXPECT_EQ(bits_of(v), 0x80000000u);
    auto sum_f16 = Sum<f16>::make(typed<f16>(mem_source(std::vector<f16>{}, shape, {}, {}, log)), U64s{1});
    for (f16 v : read_all<f16>(*sum_f16, ctx)) EXPECT_EQ(v.bits, 0x8000);
    auto sum_i8 = Sum<int8_t>::make(typed<int8_t>(mem_source(std::vector<int8_t>{}, shape, {}, {}, log)), U64s{1});
    // The int8 sum is read back as int64 and the uint16 product as uint64, the widened result
    // types of those reductions.
    EXPECT_EQ(read_all<int64_t>(*sum_i8, ctx), (std::vector<int64_t>{0, 0, 0}));
    auto prod_u16 =
        Product<uint16_t>::make(typed<uint16_t>(mem_source(std::vector<uint16_t>{}, shape, {}, {}, log)), U64s{1});
    EXPECT_EQ(read_all<uint64_t>(*prod_u16, ctx), (std::vector<uint64_t>{1, 1, 1}));
    auto prod_f64 = Product<f64>::make(typed<f64>(mem_source(std::vector<f64>{}, shape, {}, {}, log)), U64s{1});
    EXPECT_EQ(read_all<f64>(*prod_f64, ctx), (std::vector<f64>{1.0, 1.0, 1.0}));
    auto sum_c64 = Sum<Complex<f32>>::make(
        typed<Complex<f32>>(mem_source(std::vector<Complex<f32>>{}, shape, {}, {}, log)), U64s{1});
    // The complex sum's empty value is a negative-zero real part and a positive-zero imaginary
    // part.
    for (Complex<f32> v : read_all<Complex<f32>>(*sum_c64, ctx)) {
        EXPECT_EQ(bits_of(v.real()), 0x80000000u);
        EXPECT_EQ(bits_of(v.imag()), 0u);
    }
    auto prod_c128 = Product<Complex<f64>>::make(
        typed<Complex<f64>>(mem_source(std::vector<Complex<f64>>{}, shape, {}, {}, log)), U64s{1});
    for (Complex<f64> v : read_all<Complex<f64>>(*prod_c128, ctx)) {
        EXPECT_EQ(v.real(), 1.0);
        EXPECT_EQ(bits_of(v.imag()), 0u);
    }
    auto all = All<Bool>::make(typed<Bool>(mem_source(std::vector<Bool>{}, shape, {}, {}, log)), U64s{1});
    auto any = Any<Bool>::make(typed<Bool>(mem_source(std::vector<Bool>{}, shape, {}, {}, log)), U64s{1});
    EXPECT_EQ(read_all<uint8_t>(*all, ctx), (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(read_all<uint8_t>(*any, ctx), (std::vector<uint8_t>{0, 0, 0}));

    // Into a strided destination: only the requested elements are written.
    ByteStrides s;
    // A 16-byte stride over 48 bytes gives three slots. Requesting elements 1..3 writes two 8-byte
    // int64 zeros into slots 0 and 1, bytes 0..8 and 16..24, and leaves bytes 8..16 and 24..48 at
    // 0xEE.
    s.push(16);
    OutMem out(48, 0, s);
    const Ranges r{{1, 3}};
    ASSERT_TRUE(sum_i8->read_data(r.span(), ctx, &out.buf).has_value());
    for (std::size_t i = 0; i < out.mem.size(); ++i)
        EXPECT_EQ(out.mem[i], (i < 8 || (i >= 16 && i < 24)) ? std::byte{0} : std::byte{0xEE}) << i;
    EXPECT_TRUE(log->reads.empty());
}

// The inputs lie in half the int64 range but the reference sums in uint64, so sums that wrap are
// still compared exactly, modulo 2^64.
TEST(ReductionDriver, BlocksSubdivideOnlyTheReducedDimsAndIntegersStayExact) {
    const U64s shape = {6, 10};
    const std::vector<int64_t> x = random_values<int64_t>(60, 1, INT64_MIN / 2, INT64_MAX / 2);
    // Each dim mask is tried in three source layouts; Layout's order and gap fields are also
    // printed in the trace.
    const std::vector<Layout> layouts = {{}, {{1, 0}, 1}, {{}, 3}};
    for (const std::vector<bool>& reduced :
         {std::vector<bool>{false, true}, {true, false}, {true, true}, {false, false}}) {
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(::testing::Message() << "dims " << reduced[0] << reduced[1] << " gap " << layout.gap
                                              << " order " << layout.order.size());
            auto log = std::make_shared<SourceLog>();
            // The read shape {2, 3} over a (6, 10) array gives a grid of 3 row cells by 4 column
            // cells, since ceil(10 / 3) is 4.
            ArrayStorageAny src = mem_source(x, shape, layout, ReadShape{{2, 3}}, log);
            ReadContext ctx;
            auto sum = Sum<int64_t>::make(typed<int64_t>(src), dims_of(reduced));
            const auto want = ref_reduce<uint64_t>(x, shape, reduced, uint64_t{0},
                                                   [](uint64_t a, int64_t v) { return a + static_cast<uint64_t>(v); });
            const auto got = read_all<uint64_t>(*sum, ctx);
            EXPECT_EQ(got, want);
            // Every read lies in one read-shape cell along each kept dim and inside the region.
            for (const Ranges& rd : log->reads)
                for (std::size_t d = 0; d < 2; ++d) {
                    const uint64_t h = d == 0 ? 2 : 3;
                    EXPECT_LE(rd[d].end - rd[d].start, h);
                    // A read stays inside one cell along a dim when its start and its last index
                    // fall in the same cell: for h 3, a read over 3..6 has start / 3 and 5 / 3
                    // both equal to 1.
                    EXPECT_EQ(rd[d].start / h, (rd[d].end - 1) / h);
                }
            // Twelve reads, one per grid cell, whichever dims are reduced, and also when none are.
            EXPECT_EQ(log->reads.size(), 3u * 4u);

            auto mx = Max<int64_t>::make(typed<int64_t>(src), dims_of(reduced));
            EXPECT_EQ(read_all<int64_t>(*mx, ctx),
                      ref_reduce<int64_t>(x, shape, reduced, INT64_MIN, [](int64_t a, int64_t v) { return std::max(a, v); }));
            auto mean = Mean<int64_t>::make(typed<int64_t>(src), dims_of(reduced));
            const auto mean_got = read_all<f64>(*mean, ctx);
            // The mean is checked against an exact __int128 sum divided by the element count, so
            // the mean must not take on the wrapping of the int64 sum. The count is 10 when only
            // dim 1 is reduced, 60 when both are, and 1 when neither is.
            const auto exact = ref_reduce<__int128>(x, shape, reduced, __int128{0},
                                                    [](__int128 a, int64_t v) { return a + v; });
            const uint64_t count = (reduced[0] ? 6 : 1) * (reduced[1] ? 10 : 1);
            ASSERT_EQ(mean_got.size(), exact.size());
            for (std::size_t i = 0; i < exact.size(); ++i)
                EXPECT_EQ(mean_got[i], static_cast<f64>(exact[i]) / static_cast<f64>(count));
            EXPECT_EQ(loans(ctx), 0u);
        }
    }
}

// With dim 1 reduced, a request for rows 1..4 reads only those rows but always reads whole
// columns. The row cells of height 2 anchored at 0 are clipped to 1..2 and 2..4, and each is cut
// into the four column cells, giving eight reads in row-major order.
TEST(ReductionDriver, TilesReadTheReducedDimsWholeAndKeptDimsFromTheRequest) {
    auto log = std::make_shared<SourceLog>();
    ArrayStorageAny src = mem_source(random_values<int32_t>(6 * 10, 2, -9, 9), {6, 10}, {}, ReadShape{{2, 3}}, log);
    auto node = Sum<int32_t>::make(typed<int32_t>(src), U64s{1});
    ReadContext ctx;
    const Ranges r{{1, 4}};
    ASSERT_TRUE(node->read_data(r.span(), ctx, nullptr).has_value());
    // Tiles: rows 1..2 and 2..4 (grid of 2 anchored at 0), each cut into columns 0..3 .. 9..10.
    std::vector<Ranges> want;
    for (Range rows : {Range{1, 2}, Range{2, 4}})
        for (Range cols : {Range{0, 3}, Range{3, 6}, Range{6, 9}, Range{9, 10}}) want.push_back(Ranges{rows, cols});
    EXPECT_EQ(log->reads, want);
}

// Float results follow the runs, and the runs follow the read shape, which the input's read-shape
// heuristic derives from the request.  Requests that keep the read shape give the same bits.
TEST(ReductionDriver, RowSumsAreTheSameForRequestsWithTheSameReadShape) {
    const U64s shape = {8, 50};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1e3f, 1e3f);
    std::vector<f32> x(400);
    for (f32& v : x) v = dist(rng);
    ArrayStorageAny src = mem_source(x, shape, {}, ReadShape{{3, 7}});
    ReadContext ctx;
    auto node = Sum<f32>::make(typed<f32>(src), U64s{1});
    const std::vector<f32> whole = read_all<f32>(*node, ctx);
    // These row ranges start on the 3-row read-shape boundaries, so each partial read sums the
    // same runs in the same order as the full read and must give the same bits.
    for (Range rows : {Range{0, 3}, Range{3, 6}, Range{6, 8}}) {
        const std::vector<f32> part = read_all<f32>(*node, ctx, Ranges{rows});
        ASSERT_EQ(part.size(), rows.len());
        for (uint64_t i = 0; i < rows.len(); ++i) EXPECT_EQ(bits_of(part[i]), bits_of(whole[rows.start + i]));
    }
}

// Each case reduces dim 0 of a (4, 6) f32 array into a caller buffer of six slots filled with 0xFF
// bytes, so output slots are NaN until they are written.
TEST(ReductionDriver, CallerOutputHoldsTheStatesWhenAlignedElseAPooledBufferDoes) {
    const U64s shape = {4, 6};
    std::vector<f32> x(24);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * static_cast<f32>(i) - 1.0f;
    ArrayStorageAny src = mem_source(x, shape);
    auto node = Sum<f32>::make(typed<f32>(src), U64s{0});
    ReadContext ref_ctx;
    const std::vector<f32> want = read_all<f32>(*node, ref_ctx);

    struct Case {
        std::size_t offset;
        int64_t stride;
        bool pooled_states;
    };
    // Offset 0 with stride 4 or 12 keeps every f32 slot 4-byte aligned, so the states live in the
    // output. Offset 1 or stride 6 breaks that alignment, so the states go to a pooled buffer and
    // the pool keeps one 4-byte-aligned buffer afterwards.
    for (const Case& c : {Case{0, 4, false}, Case{1, 4, true}, Case{0, 12, false}, Case{0, 6, true}}) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " stride " << c.stride);
        ByteStrides s;
        s.push(c.stride);
        OutMem out(6 * static_cast<std::size_t>(c.stride), c.offset, s, std::byte{0xFF});  // NaN garbage
        ReadContext ctx;
        Result<StridedBuf> got = node->read_data(full_ranges(node->shape()).span(), ctx, &out.buf);
        ASSERT_TRUE(got.has_value());
        // The result always points at the caller's buffer, whichever place held the states.
        EXPECT_EQ(got->data().data(), out.buf.data().data());
        const std::vector<f32> v = values_of<f32>(*got, node->shape());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bits_of(v[i]), bits_of(want[i]));
        EXPECT_EQ(ctx.pool.kept(Alignment::of(4)), c.pooled_states ? 1u : 0u);
        EXPECT_EQ(loans(ctx), 0u);
    }
}

// The row means are (1+2+3+4)/4 = 2.5, -2.5 and (7+7+7+8)/4 = 7.25. f64 and int32 inputs must give
// the same f64 results when the mean's states live in an 8-byte-stride output.
TEST(ReductionDriver, MeanFinalizesStatesThatLiveInTheOutput) {
    const U64s shape = {3, 4};
    const std::vector<int32_t> xi = {1, 2, 3, 4, -1, -2, -3, -4, 7, 7, 7, 8};
    std::vector<f64> xf(xi.begin(), xi.end());
    ReadContext ctx;
    ByteStrides s;
    s.push(8);
    for (int kind = 0; kind < 2; ++kind) {
        OutMem out(24, 0, s);
        Result<StridedBuf> got =
            kind == 0 ? Mean<f64>::make(typed<f64>(mem_source(xf, shape)), U64s{1})
                            ->read_data(Ranges{{0, 3}}.span(), ctx, &out.buf)
                      : Mean<int32_t>::make(typed<int32_t>(mem_source(xi, shape)), U64s{1})
                            ->read_data(Ranges{{0, 3}}.span(), ctx, &out.buf);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(values_of<f64>(*got, U64s{3}), (std::vector<f64>{2.5, -2.5, 7.25}));
    }
    // A 0-d output: every dim reduced, one element, no ranges.
    auto all = Mean<int32_t>::make(typed<int32_t>(mem_source(xi, shape)), U64s{1, 0});
    EXPECT_EQ(read_all<f64>(*all, ctx), (std::vector<f64>{29.0 / 12.0}));
    auto sum_all = Sum<int32_t>::make(typed<int32_t>(mem_source(xi, shape)), U64s{0, 1});
    EXPECT_EQ(read_all<int64_t>(*sum_all, ctx), (std::vector<int64_t>{29}));
}

// The read shape {4, 2} over (4, 10) calls for five column reads, and the source log makes the
// third one fail. For both the pooled and the caller output, the error is returned as it came, no
// read is issued after the failure, and nothing stays on loan.
TEST(ReductionDriver, InputErrorEndsTheReadAndReturnsEveryBuffer) {
    for (bool with_out : {false, true}) {
        auto log = std::make_shared<SourceLog>();
        log->fail_at = 3;
        ArrayStorageAny src = mem_source(std::vector<f64>(40, 1.0), {4, 10}, {}, ReadShape{{4, 2}}, log);
        auto node = Mean<f64>::make(typed<f64>(src), U64s{1});
        ReadContext ctx;
        ByteStrides s;
        s.push(8);
        OutMem out(32, 0, s);
        Result<StridedBuf> got = node->read_data(Ranges{{0, 4}}.span(), ctx, with_out ? &out.buf : nullptr);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), ErrorKind::Io);
        EXPECT_EQ(got.error().message(), "IO error: read 3 failed");
        EXPECT_EQ(log->reads.size(), 3u);
        EXPECT_EQ(loans(ctx), 0u);
    }
}

// With CancelAfter(2) as the cancel hook, exactly two input reads happen before the Cancelled
// error, so cancellation is checked before an input read is issued.
TEST(ReductionDriver, CancellationComesBeforeAnInputRead) {
    auto log = std::make_shared<SourceLog>();
    ArrayStorageAny src = mem_source(std::vector<f64>(40, 1.0), {4, 10}, {}, ReadShape{{4, 2}}, log);
    auto node = Sum<f64>::make(typed<f64>(src), U64s{1});
    ReadContext ctx;
    testing_support::CancelAfter cancel(2);
    ctx.cancel = &cancel;
    Result<StridedBuf> got = node->read_data(Ranges{{0, 4}}.span(), ctx, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(log->reads.size(), 2u);
    EXPECT_EQ(loans(ctx), 0u);
}

// Reducing the only dim of ShortReads leaves a 0-d output, so the empty range list is a valid
// request. The source then returns 8 bytes for a 10-element region, and the driver must stop with
// this message.
TEST(ReductionDriver, BuffersThatDoNotHoldTheirRegionStop) {
    ReadContext ctx;
    auto node = Sum<f32>::make(typed<f32>(ArrayStorageAny::make(ShortReads(test_spec(1, {}, 4)))), U64s{0});
    EXPECT_EQ(panic_text([&] { (void)node->read_data(Ranges{}.span(), ctx, nullptr); }),
              "reduction: the input block bytes do not hold every element of the region");

    auto rows = Sum<f32>::make(typed<f32>(mem_source(std::vector<f32>(12, 1.0f), {4, 3})), U64s{1});
    ByteStrides s;
    s.push(4);
    // Each row of the (4, 3) array reduces to one element; a 12-byte output with a 4-byte stride
    // holds three f32 slots for the four rows requested.
    OutMem out(12, 0, s);  // three elements for a request of four
    EXPECT_EQ(panic_text([&] { (void)rows->read_data(Ranges{{0, 4}}.span(), ctx, &out.buf); }),
              "reduction: the output bytes do not hold every element of the region");
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(ReductionDriver, PlainInputInAnyLayout) {
    // A column-major (3, 5) u16 array read through Plain, summed over each dim.
    std::vector<uint16_t> col(15);
    for (std::size_t i = 0; i < col.size(); ++i) col[i] = static_cast<uint16_t>(60000 + i);
    auto mem = std::make_shared<std::vector<std::byte>>(col.size() * 2);
    std::memcpy(mem->data(), col.data(), mem->size());
    // Byte strides {2, 6} place element (r, c) at byte 2r + 6c, that is col[r + 3c], so Plain
    // presents the column-major buffer as a (3, 5) array.
    Plain p = *Plain::make(KeepAlive(mem), mem->data(), U64s{3, 5}, U64s{2, 6}, static_dtype<uint16_t>(), {});
    ArrayStorageAny h = ArrayStorageAny::make(std::move(p));
    ReadContext ctx;
    // Element (r, c) is col[c * 3 + r].
    std::vector<uint64_t> rows(3, 0), cols(5, 0);
    for (uint64_t r = 0; r < 3; ++r)
        for (uint64_t c = 0; c < 5; ++c) {
            // The values start at 60000, so the row and column sums exceed the uint16 range, and
            // the expected results use uint64 to match the widened sum output.
            rows[r] += col[c * 3 + r];
            cols[c] += col[c * 3 + r];
        }
    EXPECT_EQ(read_all<uint64_t>(*Sum<uint16_t>::make(typed<uint16_t>(h), U64s{1}), ctx), rows);
    EXPECT_EQ(read_all<uint64_t>(*Sum<uint16_t>::make(typed<uint16_t>(h), U64s{0}), ctx), cols);
    // The minimum over both dims is col[0], the smallest stored value.
    EXPECT_EQ(read_all<uint16_t>(*Min<uint16_t>::make(typed<uint16_t>(h), U64s{0, 1}), ctx),
              (std::vector<uint16_t>{60000}));
}

TEST(ReductionDriver, NoReducedDimsGivesEachElementsFirstState) {
    // Every state receives exactly one element: sums and extrema keep its bits (NaN payloads,
    // -0.0), a complex sum turns an imaginary -0.0 into +0.0.
    const std::vector<f32> x = {std::bit_cast<f32>(0xffc12345u), -0.0f, 1.5f, std::bit_cast<f32>(0x7f800001u),
                                -INFINITY, 3.0f};
    ReadContext ctx;
    for (const Layout& layout : {Layout{}, Layout{{1, 0}, 1}, Layout{{}, 2}}) {
        ArrayStorageAny src = mem_source(x, {2, 3}, layout, ReadShape{{1, 2}});
        // With no reduced dims each output element is its input element passed through one state.
        // The empty f32 sum is -0.0, and -0.0 + x is x for any non-NaN x, so even a -0.0 input
        // keeps its sign.
        const auto sums = read_all<f32>(*Sum<f32>::make(typed<f32>(src), U64s{}), ctx);
        const auto maxs = read_all<f32>(*Max<f32>::make(typed<f32>(src), U64s{}), ctx);
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(bits_of(sums[i]), bits_of(x[i])) << i;
            EXPECT_EQ(bits_of(maxs[i]), bits_of(x[i])) << i;
        }
    }
    const std::vector<Complex<f64>> c = {{1.0, -0.0}, {-0.0, 2.0}};
    const auto cs = read_all<Complex<f64>>(*Sum<Complex<f64>>::make(typed<Complex<f64>>(mem_source(c, {2})), U64s{}), ctx);
    // The complex sum state starts with a +0.0 imaginary part, and +0.0 + -0.0 is +0.0, while the
    // -0.0 real part of the second element stays -0.0 because the real part of the state starts at
    // -0.0.
    EXPECT_EQ(bits_of(cs[0].imag()), 0u);
    EXPECT_EQ(bits_of(cs[1].real()), bits_of(-0.0));

    // A 0-d input: one element in, one out.
    auto zero_d = Mean<int16_t>::make(typed<int16_t>(mem_source(std::vector<int16_t>{-7}, {})), U64s{});
    EXPECT_EQ(read_all<f64>(*zero_d, ctx), (std::vector<f64>{-7.0}));
}
