/*
 * Checks Roll, a node that shifts its input cyclically along one dim like numpy's roll: output
 * index i along that dim shows input index (i - shift) mod n. Roll::make reduces the signed shift
 * into [0, n) and refuses a dim that is out of range. read_data maps the requested range on the
 * rolled dim to one input range, forwarded with the caller's buffer, or to two ranges when it
 * wraps past the end, each read into its own view of the destination. Recorded inputs (ReadLog)
 * show the input ranges, their destinations, and where an error stops the reads; loans_now checks
 * that pooled buffers come back. A random sweep compares results against a reference built from
 * Dense::at.
 */
#include <gtest/gtest.h>

#include <climits>

#include "ops/shape/roll.hpp"
#include "remap_fixture.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// Builds a Roll and records a test failure with the error message if construction fails.
Roll make_roll(ArrayStorageAny input, int64_t shift, std::size_t dim) {
    auto r = Roll::make(std::move(input), shift, dim);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return std::move(*r);
}

// Reads the whole node into fresh storage and turns it into int32 values for comparison.
std::vector<int32_t> read_all(const ArrayStorage& node) {
    ReadContext ctx;
    return as_i32(read_region(node, whole(node.shape()).span(), Layout::Fresh, ctx));
}

}  // namespace

TEST(Roll, ShiftsCyclicallyLikeNumpy) {
    struct Case {
        U64s shape;
        int64_t shift;
        std::size_t dim;
        uint64_t stored;
        std::vector<int32_t> want;
    };
    // stored is the reduced shift: 7 and -8 both give 2 for length 5 (7 - 5 and -8 + 10), and a
    // shift of plus or minus n gives 0. In the [2, 3] case on dim 1, each row rotates right by
    // one, so row 0 reads 2, 0, 1.
    const Case cases[] = {
        {{5}, 2, 0, 2, {3, 4, 0, 1, 2}},
        {{5}, -1, 0, 4, {1, 2, 3, 4, 0}},
        {{5}, 7, 0, 2, {3, 4, 0, 1, 2}},
        {{5}, -8, 0, 2, {3, 4, 0, 1, 2}},
        {{5}, 5, 0, 0, {0, 1, 2, 3, 4}},
        {{5}, -5, 0, 0, {0, 1, 2, 3, 4}},
        {{2, 3}, 1, 0, 1, {3, 4, 5, 0, 1, 2}},
        {{2, 3}, 1, 1, 1, {2, 0, 1, 5, 3, 4}},
        {{0, 3}, INT64_MIN, 0, 0, {}},  // an empty dim takes any shift
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("shape [{}] shift {} dim {}", fmt::join(c.shape, ", "), c.shift, c.dim));
        std::vector<int32_t> values(count_of(c.shape));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i);
        const Roll roll = make_roll(store(dense_i32(c.shape, values), Source::PlainC), c.shift, c.dim);
        EXPECT_EQ(roll.shift(), c.stored);
        EXPECT_EQ(read_all(roll), c.want);
    }
}

TEST(Roll, ShiftReductionIsExactForEveryLength) {
    // 2^63 is one past INT64_MAX, so these lengths test reduction when n is larger than any int64
    // shift.
    constexpr uint64_t TWO_63 = uint64_t{1} << 63;
    struct Case {
        int64_t shift;
        uint64_t n;
        uint64_t want;
    };
    // -1 mod UINT64_MAX is UINT64_MAX - 1; -2^63 mod 2^63 + 1 is 1, since adding the length once
    // lands on 1; a length of 0 yields 0.
    const Case cases[] = {
        {INT64_MIN, 5, 2},           // -2^63 = -(5 * 1844674407370955162) + 2
        {INT64_MAX, 5, 2},           // 2^63 - 1 = 5 * 1844674407370955161 + 2
        {-1, UINT64_MAX, UINT64_MAX - 1},
        {INT64_MIN, TWO_63, 0},
        {INT64_MIN, TWO_63 + 1, 1},
        {INT64_MAX, TWO_63, TWO_63 - 1},
        {-3, TWO_63 - 1, TWO_63 - 4},
        {3, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shape_ops::roll_reduce_shift(c.shift, c.n), c.want) << c.shift << " mod " << c.n;
}

TEST(Roll, ReadsAtMostTwoInputRangesStraightIntoTheDestination) {
    // Length 5 rolled by 2: output i shows input (i - 2) mod 5.
    const Dense a = dense_i32({5}, {10, 11, 12, 13, 14});
    struct Case {
        Range request;
        std::vector<Range> reads;    // the input ranges, in order
        std::vector<uint64_t> at;    // crossing reads: output position each piece starts at
        std::vector<int32_t> want;
    };
    // With shift 2, request [1, 4) shows input 4, 0, 1. That range wraps, so it is read as [4, 5)
    // into output offset 0 and [0, 2) into offset 1. Requests [2, 4) and [0, 2) map to one
    // contiguous input range, and the empty [2, 2) still forwards one empty read.
    const Case cases[] = {
        {{1, 4}, {{4, 5}, {0, 2}}, {0, 1}, {14, 10, 11}},
        {{2, 4}, {{0, 2}}, {}, {10, 11}},
        {{0, 2}, {{3, 5}}, {}, {13, 14}},
        {{2, 2}, {{0, 0}}, {}, {}},
        {{0, 5}, {{3, 5}, {0, 3}}, {0, 2}, {13, 14, 10, 11, 12}},
    };
    // Each case runs with no buffer and with two caller layouts: the forwarded path must pass the
    // buffer through, and the crossing path must cut views out of it.
    for (const Layout layout : {Layout::Fresh, Layout::RowMajor, Layout::Padded}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} read {}", layout_name(layout), c.request));
            auto log = std::make_shared<ReadLog>();
            const Roll roll = make_roll(recorded(store(a, Source::PlainC), log), 2, 0);
            ReadContext ctx;
            const Ranges request{c.request};
            // A destination shaped like the request with 4-byte items; it is only handed over when
            // the layout is not Fresh.
            OutBuf out(layout, DimDyn{c.request.len()}.span(), 4);
            StridedBuf* given = layout == Layout::Fresh ? nullptr : &out.buf;
            auto r = roll.read_data(request, ctx, given);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(as_i32(gather(*r, DimDyn{c.request.len()}.span(), 4)), c.want);
            ASSERT_EQ(log->reads.size(), c.reads.size());
            for (std::size_t k = 0; k < c.reads.size(); ++k) {
                const ReadRecord& rec = log->reads[k];
                EXPECT_EQ(rec.ranges, Ranges{c.reads[k]}) << k;
                if (c.at.empty()) {
                    // Forwarded: the caller's buffer, or none, goes to the input unchanged.
                    EXPECT_EQ(rec.out, given ? given->data().data() : nullptr);
                    continue;
                }
                // Crossing: a view of the destination from the piece's start to its end.
                const std::span<const std::byte> dst = r->data();
                ASSERT_NE(rec.out, nullptr);
                // Piece k starts at its output offset times the byte stride of dim 0, and its view
                // runs to the end of the destination, so the first piece's view also covers the
                // second piece's positions.
                EXPECT_EQ(rec.out, dst.data() + c.at[k] * r->strides()[0]) << k;
                EXPECT_EQ(rec.out + rec.out_len, dst.data() + dst.size()) << k;
                EXPECT_EQ(rec.out_strides, r->strides());
            }
        }
    }
}

TEST(Roll, ForwardedReadWithoutBufferIsTheInputsOwnView) {
    const Dense a = dense_i32({2, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Roll roll = make_roll(store(a, Source::PlainC), 2, 1);
    ReadContext ctx;
    // With shift 2 on length 5, output columns [2, 5) show input columns [0, 3). That range does
    // not wrap, so the input's own view comes back.
    auto r = roll.read_data(Ranges{{0, 2}, {2, 5}}, ctx, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->form(), StridedBuf::Form::View);
    EXPECT_EQ(r->data().data(), a.mem->data());  // input [0, 3) of dim 1 starts at element 0
    // 20 bytes per row is five int32 values; the view keeps the input's strides.
    EXPECT_EQ(r->strides(), (ByteStrides{20, 4}));
}

TEST(Roll, CrossingReadWithAnEmptyOtherDimReadsNothing) {
    auto log = std::make_shared<ReadLog>();
    const Roll roll = make_roll(recorded(store(random_dense({3, 5}, Dtype::scalar(ScalarKind::F64), 1), Source::PlainC), log), 2, 1);
    ReadContext ctx;
    const std::size_t before = loans_now();
    {
        // Rows [1, 1) are empty while columns [0, 5) would wrap; the empty region must stop the
        // read before either piece is fetched.
        auto r = roll.read_data(Ranges{{1, 1}, {0, 5}}, ctx, nullptr);
        ASSERT_TRUE(r.has_value());
    }
    EXPECT_TRUE(log->reads.empty());
    EXPECT_EQ(loans_now(), before);
}

TEST(Roll, RefusesADimOutOfBoundsAndReleasesTheInput) {
    const ArrayStorageAny input = store(random_dense({2, 3}, Dtype::scalar(ScalarKind::F32), 2), Source::PlainC);
    auto r = Roll::make(input, 1, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidShapeOperation);
    EXPECT_EQ(r.error().message(), "roll dim 2 is out of bounds for array with ndim 2");
    // The handle given to the constructor is gone before the call's full expression ends.
    EXPECT_EQ((void(Roll::make(input, 1, 9)), input.use_count()), 1);
    // A successful make returns a Roll in a temporary that lives until the end of the full
    // expression, so the input has two owners when it is checked.
    EXPECT_EQ((void(Roll::make(input, 1, 0)), input.use_count()), 2);
}

TEST(Roll, ChecksTheRequestBeforeReading) {
    auto log = std::make_shared<ReadLog>();
    const Roll roll = make_roll(recorded(store(random_dense({2, 5}, Dtype::scalar(ScalarKind::F64), 3), Source::PlainC), log), 2, 1);
    Bytes mem(80);
    StridedBuf flat = StridedBuf::slice(mem, ByteStrides{8});
    StridedBuf read_only = StridedBuf::view(mem, ByteStrides{40, 8});
    struct Case {
        Ranges ranges;
        StridedBuf* out;
        ErrorKind kind;
        const char* message;
    };
    // The third case passes a one-stride buffer yet fails on its range, so bounds are checked
    // before the buffer's rank. The last two cases pass a valid request and fail only on the
    // buffer.
    const Case cases[] = {
        {Ranges{{0, 5}}, nullptr, ErrorKind::InvalidIndex, "Index has different number of dimensions 1 than shape 2"},
        {Ranges{{0, 2}, {3, 2}}, nullptr, ErrorKind::InvalidIndex,
         "Index range 3..2 out of bounds for shape dimension 1 with size 5"},
        {Ranges{{0, 3}, {0, 5}}, &flat, ErrorKind::InvalidIndex,
         "Index range 0..3 out of bounds for shape dimension 0 with size 2"},
        {Ranges{{0, 2}, {1, 4}}, &flat, ErrorKind::InvalidArgument, "out buffer has 1 strides but array has 2 dimensions"},
        {Ranges{{0, 2}, {1, 4}}, &read_only, ErrorKind::InvalidArgument,
         "out buffer must be a writable destination, not a read-only view"},
    };
    ReadContext ctx;
    for (const Case& c : cases) {
        auto r = roll.read_data(c.ranges, ctx, c.out);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // None of the refused requests reached the input.
    EXPECT_TRUE(log->reads.empty());
}

TEST(Roll, InputErrorPassesThroughAndReturnsEveryLoan) {
    // A compact input hands back pooled buffers; the second piece's read fails.
    const Dense a = random_dense({3, 6}, Dtype::scalar(ScalarKind::I16), 4);
    for (const int fail_at : {1, 2}) {
        for (const Layout layout : {Layout::Fresh, Layout::RowMajor}) {
            SCOPED_TRACE(fmt::format("read {} fails, {}", fail_at, layout_name(layout)));
            auto log = std::make_shared<ReadLog>();
            log->fail_at = fail_at;
            const Roll roll = make_roll(recorded(store(a, Source::Compact), log), 4, 1);
            ReadContext ctx;
            // Shift 4 on length 6 maps columns [1, 6) to input [3, 6) and then [0, 2), a crossing
            // read in two pieces. fail_at chooses which piece fails, and the logged read count
            // equals it.
            const Ranges request{{0, 3}, {1, 6}};
            OutBuf out(layout, ranges_extent(request).span(), 2);
            const std::size_t before = loans_now();
            {
                auto r = roll.read_data(request, ctx, layout == Layout::Fresh ? nullptr : &out.buf);
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().kind(), ErrorKind::Io);
                EXPECT_EQ(r.error().message(), fmt::format("IO error: read {} failed", fail_at));
            }
            EXPECT_EQ(log->reads.size(), static_cast<std::size_t>(fail_at));
            // Whichever piece fails, every buffer pooled by the compact input must be returned
            // once r is gone.
            EXPECT_EQ(loans_now(), before);
        }
    }
}

TEST(Roll, AnswersWithTheInputsShapeAndHints) {
    const ArrayStorageAny input = store(random_dense({4, 6}, Dtype::scalar(ScalarKind::F32), 5), Source::PlainF);
    // A shift of -3 on length 6 reduces to 3; the node must still report the input's shape, dtype
    // and hints.
    const ArrayStorageAny roll = ArrayStorageAny::make(make_roll(input, -3, 1));
    EXPECT_EQ(dim_dyn(roll.shape()), (DimDyn{4, 6}));
    EXPECT_EQ(roll.dtype(), Dtype::scalar(ScalarKind::F32));
    const ArraySpec spec = roll.spec();
    EXPECT_EQ(spec.flags(), 0);
    // The shared part of the spec is the input's own object, and the flags are dropped.
    EXPECT_EQ(spec.shared().get(), input.spec().shared().get());
    EXPECT_EQ(spec.dynamic(), input.spec().dynamic());
    // The node must describe itself as Roll over exactly one input.
    expect_node_over(roll, "Roll", std::span(&input, 1));
}

TEST(Roll, RandomRegionsMatchTheReference) {
    std::mt19937 rng(20240611);
    const std::vector<Dtype> dtypes = copy_dtypes();
    for (int round = 0; round < 150; ++round) {
        const std::size_t ndim = 1 + rng() % 4;
        U64s shape;
        // Each length is drawn from 0 to 6, so empty dims occur, and any shift is then accepted.
        for (std::size_t d = 0; d < ndim; ++d) shape.push_back(rng() % 7);
        const std::size_t dim = rng() % ndim;
        int64_t shift = static_cast<int64_t>(rng() % 41) - 20;
        // Every tenth round uses INT64_MIN or INT64_MAX to push the shift reduction to its limits.
        if (round % 10 == 0) shift = round % 20 == 0 ? INT64_MIN : INT64_MAX;
        const Dtype& dtype = dtypes[rng() % dtypes.size()];
        const Source how = static_cast<Source>(rng() % 3);
        const Dense a = random_dense(shape, dtype, static_cast<uint32_t>(round));
        SCOPED_TRACE(fmt::format("round {}: shape [{}] dim {} shift {} {} {}", round, fmt::join(shape, ", "), dim, shift,
                                 dtype, source_name(how)));
        const Roll roll = make_roll(store(a, how), shift, dim);
        const int64_t n = static_cast<int64_t>(shape[dim]);
        // np.roll: output i shows input (i - shift) mod n.
        const int64_t s = n == 0 ? 0 : static_cast<int64_t>(((static_cast<__int128>(shift) % n) + n) % n);
        U64s src(ndim);
        auto reference = [&](std::span<const uint64_t> idx) {
            std::copy(idx.begin(), idx.end(), src.begin());
            // Maps an output index back to its source along dim, using the same roll rule with the
            // reduced s.
            src[dim] = static_cast<uint64_t>(((static_cast<int64_t>(idx[dim]) - s) % n + n) % n);
            return a.at(src);
        };
        ReadContext ctx;
        for (int k = 0; k < 6; ++k) {
            Ranges request;
            for (uint64_t len : shape) request.push(random_range(rng, len));
            const Layout layout = static_cast<Layout>(rng() % 4);
            SCOPED_TRACE(fmt::format("read [{}] into {}", fmt::join(request, ", "), layout_name(layout)));
            // Six random regions per round are read into random layouts and compared element by
            // element with the reference.
            EXPECT_EQ(read_region(roll, request, layout, ctx), expected_region(request, reference));
        }
    }
}
