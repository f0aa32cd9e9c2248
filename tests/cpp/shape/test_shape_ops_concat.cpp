/*
 * These tests check Concatenate, which joins inputs along an existing dim, and Stack, which joins
 * them along a new one. They compare the read values with NumPy's results across destination
 * layouts, both in fixed cases and in randomized cases against a dense reference. Recording
 * wrappers log each input's ranges and destination pointers, which shows that inputs only read
 * their overlap with the request and write straight into their slot of the caller's buffer.
 * Further tests cover refusals, which must come in a fixed order and leave no handle held, the
 * merging of layout hints, and read errors, which must stop the read and return every loan.
 */
#include <gtest/gtest.h>

#include "ops/shape/concatenate.hpp"
#include "ops/shape/stack.hpp"
#include "remap_fixture.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using Arrays = std::vector<Array<ArrayStorageAny>>;

// Each Array is built from a copy of the handle, so the list's handles and the returned Arrays
// share their storage.
Arrays arrays(std::initializer_list<ArrayStorageAny> handles) {
    Arrays v;
    for (const ArrayStorageAny& h : handles) v.emplace_back(h);
    return v;
}

template <class Node>
Node made(Result<Node> r) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return std::move(*r);
}

ArrayStorageAny i32(U64s shape, std::vector<int32_t> values) { return store(dense_i32(std::move(shape), values), Source::PlainC); }

// Metadata-only inputs for the checks and the hints.
ArrayStorageAny meta_only(DimDyn shape, Dtype dtype = Dtype::scalar(ScalarKind::F32)) {
    ArraySpecDynamic h;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        h.block_shape.push(1);
        h.weights.push(0);
        h.read_layout_order.push(static_cast<uint8_t>(d));
    }
    h.block_shape_fixed_dims = DimBitmap(shape.size());
    return hinted(shape, h, std::move(dtype));
}

std::vector<Range> ranges_read(const ReadLog& log) {
    std::vector<Range> v;
    // Records the first range of each read, or an empty Range for a 0-d read, so that 1-d cases
    // compare as plain lists.
    for (const ReadRecord& r : log.reads) v.push_back(r.ranges.empty() ? Range{} : r.ranges[0]);
    return v;
}

// A join's inputs and dim, and the refusal they must meet.
struct JoinRefusal {
    std::vector<ArrayStorageAny> inputs;
    std::size_t dim;
    ErrorKind kind;
    const char* message;
};

// Node::make refuses every case with its error, and a refused make keeps none of the handles it
// was given.
template <class Node>
void expect_join_refusals(std::span<const JoinRefusal> cases) {
    for (const JoinRefusal& c : cases) {
        Arrays inputs;
        for (const ArrayStorageAny& h : c.inputs) inputs.emplace_back(h);
        // The first make checks the refusal's kind and message. held then counts the handles that
        // inputs and c.inputs keep, two per input.
        auto r = Node::make(inputs, c.dim);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
        long held = 0;
        for (const ArrayStorageAny& h : c.inputs) held += h.use_count();
        // inputs (one copy each) and c.inputs: two handles per node while the call runs.
        EXPECT_EQ((void(Node::make(Arrays(inputs), c.dim)), [&] {
                      long n = 0;
                      for (const ArrayStorageAny& h : c.inputs) n += h.use_count();
                      return n;
                  }()),
                  held);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Concatenate

TEST(Concatenate, JoinsAlongAnExistingDimLikeNumpy) {
    struct Case {
        Arrays inputs;
        std::size_t dim;
        U64s shape;
        std::vector<int32_t> want;
    };
    // Joining [2, 2] and [2, 1] along dim 1 interleaves rows: [1, 2 | 5] and [3, 4 | 6]. The later
    // cases cover an empty input in the middle, all-empty inputs and a single input.
    const Case cases[] = {
        {arrays({i32({3}, {1, 2, 3}), i32({2}, {4, 5})}), 0, {5}, {1, 2, 3, 4, 5}},
        {arrays({i32({2, 2}, {1, 2, 3, 4}), i32({1, 2}, {5, 6})}), 0, {3, 2}, {1, 2, 3, 4, 5, 6}},
        {arrays({i32({2, 2}, {1, 2, 3, 4}), i32({2, 1}, {5, 6})}), 1, {2, 3}, {1, 2, 5, 3, 4, 6}},
        {arrays({i32({2, 3}, {1, 2, 3, 4, 5, 6}), i32({2, 4}, {7, 8, 9, 10, 11, 12, 13, 14})}), 1, {2, 7},
         {1, 2, 3, 7, 8, 9, 10, 4, 5, 6, 11, 12, 13, 14}},
        {arrays({i32({2}, {1, 2}), i32({0}, {}), i32({1}, {3})}), 0, {3}, {1, 2, 3}},
        {arrays({i32({0, 2}, {}), i32({0, 2}, {})}), 0, {0, 2}, {}},
        {arrays({i32({2}, {8, 9})}), 0, {2}, {8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("shape [{}]", fmt::join(c.shape, ", ")));
        const Concatenate cat = made(Concatenate::make(c.inputs, c.dim));
        EXPECT_EQ(U64s(cat.shape().begin(), cat.shape().end()), c.shape);
        ReadContext ctx;
        // The same C-order values are expected whatever the destination layout.
        for (const Layout layout : {Layout::Fresh, Layout::RowMajor, Layout::Transposed})
            EXPECT_EQ(as_i32(read_region(cat, whole(cat.shape()).span(), layout, ctx)), c.want) << layout_name(layout);
    }
}

TEST(Concatenate, EachOverlappingInputWritesItsPartStraightIntoTheDestination) {
    // Inputs of lengths 3, 0 and 2: spans [0, 3), [3, 3) and [3, 5).
    struct Case {
        Range request;
        std::vector<std::vector<Range>> reads;  // per input
        std::vector<uint64_t> at;               // output offset of each read, in read order
        std::vector<int32_t> want;
    };
    // An input is read only if its span ends past the request's start. For [2, 4), the empty
    // input's span [3, 3) ends at 3 > 2, so it is read as [0, 0) at offset 1. For [3, 5), that
    // same span ends at 3, which is not past 3, so it is skipped.
    const Case cases[] = {
        {{2, 4}, {{{2, 3}}, {{0, 0}}, {{0, 1}}}, {0, 1, 1}, {3, 4}},
        {{3, 5}, {{}, {}, {{0, 2}}}, {0}, {4, 5}},
        {{0, 3}, {{{0, 3}}, {}, {}}, {0}, {1, 2, 3}},
        {{1, 5}, {{{1, 3}}, {{0, 0}}, {{0, 2}}}, {0, 2, 2}, {2, 3, 4, 5}},
    };
    for (const Layout layout : {Layout::Fresh, Layout::RowMajor}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} read {}", layout_name(layout), c.request));
            std::vector<std::shared_ptr<ReadLog>> logs;
            Arrays inputs;
            const std::vector<std::pair<U64s, std::vector<int32_t>>> data = {{{3}, {1, 2, 3}}, {{0}, {}}, {{2}, {4, 5}}};
            for (const auto& [shape, values] : data) {
                logs.push_back(std::make_shared<ReadLog>());
                inputs.emplace_back(recorded(i32(shape, values), logs.back()));
            }
            const Concatenate cat = made(Concatenate::make(std::move(inputs), 0));
            ReadContext ctx;
            OutBuf out(layout, DimDyn{c.request.len()}.span(), 4);
            // Fresh passes no destination, so the node allocates its own. RowMajor gives a caller
            // buffer of 4-byte elements.
            auto r = cat.read_data(Ranges{c.request}, ctx, layout == Layout::Fresh ? nullptr : &out.buf);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(as_i32(gather(*r, DimDyn{c.request.len()}.span(), 4)), c.want);
            // A 1-d destination of unit stride is contiguous: each input sees exactly its part.
            std::size_t nth = 0;
            for (std::size_t k = 0; k < logs.size(); ++k) {
                ASSERT_EQ(ranges_read(*logs[k]), c.reads[k]) << "input " << k;
                for (const ReadRecord& rec : logs[k]->reads) {
                    const std::span<const std::byte> dst = r->data();
                    // Each read writes at the destination plus its output offset times the byte
                    // stride. For example, input 2 in request [1, 5) starts at output 2, which is
                    // 8 bytes in.
                    EXPECT_EQ(rec.out, dst.data() + c.at[nth] * r->strides()[0]) << "input " << k;
                    EXPECT_EQ(rec.out_len, rec.ranges[0].len() * 4);
                    EXPECT_EQ(rec.out_strides, ByteStrides{4});
                    ++nth;
                }
            }
        }
    }
}

TEST(Concatenate, ContiguousPartsOnlyWhenNoRequestedExtentBeforeTheDimExceedsOne) {
    // Join [2, 3] and [2, 2] along dim 1 and read into a row-major caller buffer.
    for (const Range rows : {Range{1, 2}, Range{0, 2}}) {
        SCOPED_TRACE(fmt::format("rows {}", rows));
        auto log_a = std::make_shared<ReadLog>();
        auto log_b = std::make_shared<ReadLog>();
        const Dense a = random_dense({2, 3}, Dtype::scalar(ScalarKind::F64), 1);
        const Dense b = random_dense({2, 2}, Dtype::scalar(ScalarKind::F64), 2);
        const Concatenate cat = made(Concatenate::make(
            arrays({recorded(store(a, Source::Compact), log_a), recorded(store(b, Source::PlainF), log_b)}), 1));
        // Columns [1, 5) of the joined length 5 take columns 1 and 2 from a and columns 0 and 1
        // from b, so b's part starts 2 doubles (16 bytes) after a's.
        const Ranges request{rows, Range{1, 5}};
        OutBuf out(Layout::RowMajor, ranges_extent(request).span(), 8);
        ReadContext ctx;
        auto r = cat.read_data(request, ctx, &out.buf);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(log_a->reads.size(), 1u);
        ASSERT_EQ(log_b->reads.size(), 1u);
        // With one row, each part is a contiguous 16-byte run, so each input is handed compact
        // strides {16, 8}. With two rows, a sees the destination's row stride of 32, and b's
        // window runs from 16 bytes in to the end of the buffer.
        if (rows.len() == 1) {
            EXPECT_EQ(log_a->reads[0].out_len, 2u * 8);
            EXPECT_EQ(log_a->reads[0].out_strides, (ByteStrides{16, 8}));
            EXPECT_EQ(log_b->reads[0].out, log_a->reads[0].out + 16);
            EXPECT_EQ(log_b->reads[0].out_strides, (ByteStrides{16, 8}));
        } else {
            EXPECT_EQ(log_a->reads[0].out_strides, (ByteStrides{32, 8}));
            EXPECT_EQ(log_b->reads[0].out, log_a->reads[0].out + 16);
            EXPECT_EQ(log_b->reads[0].out_len, out.mem.size() - 16);
        }
        auto both = [&](std::span<const uint64_t> idx) {
            // Joined columns below 3 come from a. Later columns come from b, shifted down by 3.
            const U64s at{idx[0], idx[1] < 3 ? idx[1] : idx[1] - 3};
            return idx[1] < 3 ? a.at(at) : b.at(at);
        };
        EXPECT_EQ(gather(*r, ranges_extent(request).span(), 8), expected_region(request, both));
    }
}

TEST(Concatenate, FindsTheFirstOverlappingInputAmongMany) {
    // 40 inputs of length 1 (bisection) and 20 (scan): a read of [37, 39) reads inputs 37 and 38.
    for (const std::size_t count : {std::size_t{40}, std::size_t{20}}) {
        std::vector<std::shared_ptr<ReadLog>> logs;
        Arrays inputs;
        for (std::size_t k = 0; k < count; ++k) {
            logs.push_back(std::make_shared<ReadLog>());
            inputs.emplace_back(recorded(i32({1}, {static_cast<int32_t>(k)}), logs.back()));
        }
        const Concatenate cat = made(Concatenate::make(std::move(inputs), 0));
        ReadContext ctx;
        const Range request = count == 40 ? Range{37, 39} : Range{17, 19};
        EXPECT_EQ(as_i32(read_region(cat, Ranges{request}.span(), Layout::Fresh, ctx)),
                  (std::vector<int32_t>{static_cast<int32_t>(request.start), static_cast<int32_t>(request.start + 1)}));
        for (std::size_t k = 0; k < count; ++k)
            EXPECT_EQ(logs[k]->reads.size(), k == request.start || k == request.start + 1 ? 1u : 0u) << k;
    }
    // Empty spans share their end with a neighbour: the first input that ends past the position
    // wins, on both paths.
    std::vector<uint64_t> ends = {0, 0, 2, 2, 5};
    struct Case {
        uint64_t pos;
        std::size_t want;
    };
    // With ends {0, 0, 2, 2, 5}, position 0 or 1 lands in input 2, position 2 or 4 in input 4, and
    // position 5 is past every end, so the answer is the input count, 5. Padding the front with 35
    // zero ends shifts each answer by 35 on the longer path.
    for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2, 4}, Case{4, 4}, Case{5, 5}}) {
        EXPECT_EQ(shape_ops::first_end_after(ends, c.pos), c.want) << c.pos;
        std::vector<uint64_t> long_ends(40, 0);
        std::copy(ends.begin(), ends.end(), long_ends.end() - 5);
        EXPECT_EQ(shape_ops::first_end_after(long_ends, c.pos), c.want + 35) << c.pos;
    }
}

TEST(Concatenate, EmptyRequestsReadNothing) {
    auto log = std::make_shared<ReadLog>();
    const Concatenate cat = made(Concatenate::make(
        arrays({recorded(i32({2, 2}, {1, 2, 3, 4}), log), recorded(i32({1, 2}, {5, 6}), log)}), 0));
    const Concatenate none = made(Concatenate::make(arrays({recorded(i32({0}, {}), log)}), 0));
    ReadContext ctx;
    const std::size_t before = loans_now();
    {
        // Any zero-length range, on the join dim or on another dim, must trigger no input read,
        // even though one log is shared by every input.
        ASSERT_TRUE(cat.read_data(Ranges{{0, 3}, {1, 1}}, ctx, nullptr).has_value());
        ASSERT_TRUE(cat.read_data(Ranges{{2, 2}, {0, 2}}, ctx, nullptr).has_value());
        ASSERT_TRUE(none.read_data(Ranges{{0, 0}}, ctx, nullptr).has_value());
    }
    EXPECT_TRUE(log->reads.empty());
    EXPECT_EQ(loans_now(), before);
}

TEST(Concatenate, RefusesBadInputsInOrderAndReleasesThemAll) {
    constexpr uint64_t TWO_62 = uint64_t{1} << 62;
    const Dtype f32 = Dtype::scalar(ScalarKind::F32);
    const Dtype i32t = Dtype::scalar(ScalarKind::I32);
    // The checks run in order: input count, dim bounds, then each input against the shape
    // accumulated so far and its dtype. For [2, 3], [1, 3], [4, 5], the running shape [3, 3] is
    // what mismatches. For the same input, shape is checked before dtype. An earlier input's dtype
    // error wins over a later input's shape error. Two 2^62 lengths sum to 2^63, which fits in u64
    // but overflows with itemsize 4. On dim 1, 2^63 + 2^63 overflows the sum itself.
    const JoinRefusal cases[] = {
        {{}, 0, ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays"},
        {{meta_only({2, 3}), meta_only({2, 3})}, 2, ErrorKind::InvalidShapeOperation,
         "concat dim 2 out of bounds for arrays with ndim 2"},
        {{meta_only({}), meta_only({})}, 0, ErrorKind::InvalidShapeOperation,
         "concat dim 0 out of bounds for arrays with ndim 0"},
        {{meta_only({2, 3}), meta_only({2, 4})}, 0, ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [2, 3] != [2, 4]"},
        {{meta_only({2, 3}), meta_only({1, 3}), meta_only({4, 5})}, 0, ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [3, 3] != [4, 5]"},
        {{meta_only({2, 3}), meta_only({2})}, 0, ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [2, 3] != [2]"},
        {{meta_only({2, 3}, i32t), meta_only({2, 3}, f32)}, 0, ErrorKind::UnsupportedDtype,
         "cannot stack arrays of different dtypes: i32 != f32"},
        {{meta_only({2, 3}, i32t), meta_only({2, 4}, f32)}, 0, ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [2, 3] != [2, 4]"},
        {{meta_only({2, 3}), meta_only({1, 3}, i32t), meta_only({1, 4})}, 0, ErrorKind::UnsupportedDtype,
         "cannot stack arrays of different dtypes: f32 != i32"},
        {{meta_only({TWO_62}), meta_only({TWO_62})}, 0, ErrorKind::InvalidShapeOperation,
         "shape has overflowed u64 product with itemsize 4: [9223372036854775808]"},
        {{meta_only({0, 2 * TWO_62}), meta_only({0, 2 * TWO_62})}, 1, ErrorKind::InvalidShapeOperation,
         "concat overflow: shape[1] (9223372036854775808) + 9223372036854775808 exceeds u64"},
    };
    expect_join_refusals<Concatenate>(cases);
}

TEST(Concatenate, MergesTheInputsHintsInProportionToTheirLengths) {
    // Input a: length 1 along dim 0, cost 1, all weight on dim 0; input b: length 3, cost 3, all
    // weight on dim 1.  Shares 1/4 and 3/4: cost 1 + 1/4 + 9/4 = 3.5; weight of dim 0
    // (1/4) / 3.5, of dim 1 (9/4) / 3.5; the order of the costlier input; the larger block per
    // dim, fixed only where all inputs agree and one fixes it.
    const ArrayStorageAny a = hinted(DimDyn{1, 5}, ArraySpecDynamic(BlockShape{4, 8}, DimBitmap::from_bools({true, false}),
                                                                    ScaleWeights{65535, 0}, DimOrder{0, 1}, 1.0f));
    const ArrayStorageAny b = hinted(DimDyn{3, 5}, ArraySpecDynamic(BlockShape{4, 2}, DimBitmap::from_bools({true, true}),
                                                                    ScaleWeights{0, 65535}, DimOrder{1, 0}, 3.0f));
    const Concatenate cat = made(Concatenate::make(arrays({a, b}), 0));
    const ArraySpecDynamic want(BlockShape{4, 8}, DimBitmap::from_bools({true, false}),
                                ScaleWeights{q(0.25 / 3.5), q(2.25 / 3.5)}, DimOrder{1, 0}, 3.5f);
    EXPECT_EQ(cat.spec().dynamic(), want);
    EXPECT_EQ(cat.spec().flags(), 0);
    // Besides the merged dynamic hints, the flags are cleared and the shared part is taken from
    // the first input.
    EXPECT_EQ(cat.spec().shared().get(), a.spec().shared().get());
}

TEST(Concatenate, AnswersWithTheFirstInputsDtypeAndEveryInputAsChild) {
    const std::vector<ArrayStorageAny> in = {i32({2}, {1, 2}), i32({1}, {3}), i32({3}, {4, 5, 6})};
    const ArrayStorageAny cat = ArrayStorageAny::make(made(Concatenate::make(arrays({in[0], in[1], in[2]}), 0)));
    EXPECT_EQ(dim_dyn(cat.shape()), DimDyn{6});
    EXPECT_EQ(cat.dtype(), Dtype::scalar(ScalarKind::I32));
    // The node must report the first input's dtype and each input as a child, in order.
    expect_node_over(cat, "Concatenate", in);
}

TEST(Concatenate, InputErrorStopsTheReadAndReturnsEveryLoan) {
    auto log = std::make_shared<ReadLog>();
    // One log is shared by the first two inputs, so its read counter runs across both. The third
    // input's log must stay empty because the read stops at the failure.
    log->fail_at = 2;
    auto after = std::make_shared<ReadLog>();
    const Dtype f64 = Dtype::scalar(ScalarKind::F64);
    const Concatenate cat = made(Concatenate::make(
        arrays({recorded(store(random_dense({2, 2}, f64, 1), Source::Compact), log),
                recorded(store(random_dense({2, 2}, f64, 2), Source::Compact), log),
                recorded(store(random_dense({2, 2}, f64, 3), Source::Compact), after)}),
        1));
    ReadContext ctx;
    for (const Layout layout : {Layout::Fresh, Layout::Transposed}) {
        log->reads.clear();
        OutBuf out(layout, DimDyn{2, 5}.span(), 8);
        const std::size_t before = loans_now();
        {
            auto r = cat.read_data(Ranges{{0, 2}, {1, 6}}, ctx, layout == Layout::Fresh ? nullptr : &out.buf);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), ErrorKind::Io);
            EXPECT_EQ(r.error().message(), "IO error: read 2 failed");
        }
        EXPECT_EQ(log->reads.size(), 2u);
        EXPECT_TRUE(after->reads.empty());
        EXPECT_EQ(loans_now(), before);
    }
}

TEST(Concatenate, RandomRegionsMatchTheReference) {
    std::mt19937 rng(3);
    const std::vector<Dtype> dtypes = copy_dtypes();
    for (int round = 0; round < 120; ++round) {
        const std::size_t ndim = 1 + rng() % 4;
        const std::size_t dim = rng() % ndim;
        // Every 20th round joins 35 inputs, so that lookup among many inputs is exercised. With
        // more than 10 inputs, lengths are 0 or 1 along the dim; otherwise they are 0..3, so empty
        // inputs occur often.
        const std::size_t count = round % 20 == 0 ? 35 : 1 + rng() % 4;
        U64s base;
        for (std::size_t d = 0; d < ndim; ++d) base.push_back(1 + rng() % 4);
        const Dtype& dtype = dtypes[rng() % dtypes.size()];
        std::vector<Dense> parts;
        std::vector<uint64_t> starts;
        Arrays inputs;
        uint64_t total = 0;
        for (std::size_t k = 0; k < count; ++k) {
            U64s shape = base;
            shape[dim] = rng() % (count > 10 ? 2 : 4);
            parts.push_back(random_dense(shape, dtype, static_cast<uint32_t>(round * 100 + k)));
            // The cast picks one of the first three storage sources.
            inputs.emplace_back(store(parts.back(), static_cast<Source>(rng() % 3)));
            starts.push_back(total);
            total += shape[dim];
        }
        SCOPED_TRACE(fmt::format("round {}: {} inputs over [{}] joined along {} {}", round, count, fmt::join(base, ", "),
                                 dim, dtype));
        const Concatenate cat = made(Concatenate::make(std::move(inputs), dim));
        ASSERT_EQ(cat.shape()[dim], total);
        // np.concatenate: position i of the dim lies in the last input that starts at or before it.
        U64s src(ndim);
        auto reference = [&](std::span<const uint64_t> idx) {
            // Searching backward finds the covering input. An empty input never matches, because
            // its start would have to be below its own end.
            std::size_t k = count;
            while (k-- > 0)
                if (starts[k] <= idx[dim] && idx[dim] < starts[k] + parts[k].shape[dim]) break;
            std::copy(idx.begin(), idx.end(), src.begin());
            src[dim] -= starts[k];
            return parts[k].at(src);
        };
        ReadContext ctx;
        for (int j = 0; j < 5; ++j) {
            Ranges request;
            for (uint64_t len : cat.shape()) request.push(random_range(rng, len));
            const Layout layout = static_cast<Layout>(rng() % 4);
            SCOPED_TRACE(fmt::format("read [{}] into {}", fmt::join(request, ", "), layout_name(layout)));
            EXPECT_EQ(read_region(cat, request, layout, ctx), expected_region(request, reference));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Stack

TEST(Stack, JoinsAlongANewDimLikeNumpy) {
    struct Case {
        Arrays inputs;
        std::size_t dim;
        U64s shape;
        std::vector<int32_t> want;
    };
    // Stacking scalars gives a 1-d result, a single input at dim 1 gives [3, 1], and inputs of
    // extent 0 stay empty. Values interleave according to where the new dim sits.
    const Case cases[] = {
        {arrays({i32({3}, {1, 2, 3}), i32({3}, {4, 5, 6})}), 0, {2, 3}, {1, 2, 3, 4, 5, 6}},
        {arrays({i32({3}, {1, 2, 3}), i32({3}, {4, 5, 6})}), 1, {3, 2}, {1, 4, 2, 5, 3, 6}},
        {arrays({i32({2, 2}, {1, 2, 3, 4}), i32({2, 2}, {5, 6, 7, 8})}), 2, {2, 2, 2}, {1, 5, 2, 6, 3, 7, 4, 8}},
        {arrays({i32({2, 2}, {1, 2, 3, 4}), i32({2, 2}, {5, 6, 7, 8})}), 1, {2, 2, 2}, {1, 2, 5, 6, 3, 4, 7, 8}},
        {arrays({i32({}, {7}), i32({}, {8}), i32({}, {9})}), 0, {3}, {7, 8, 9}},
        {arrays({i32({3}, {1, 2, 3})}), 1, {3, 1}, {1, 2, 3}},
        {arrays({i32({0, 2}, {}), i32({0, 2}, {})}), 1, {0, 2, 2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("shape [{}]", fmt::join(c.shape, ", ")));
        const Stack st = made(Stack::make(c.inputs, c.dim));
        EXPECT_EQ(U64s(st.shape().begin(), st.shape().end()), c.shape);
        ReadContext ctx;
        for (const Layout layout : {Layout::Fresh, Layout::RowMajor, Layout::Transposed, Layout::Padded})
            EXPECT_EQ(as_i32(read_region(st, whole(st.shape()).span(), layout, ctx)), c.want) << layout_name(layout);
    }
}

TEST(Stack, ReadsOnlyTheInputsInTheRequestedRangeIntoTheirSlots) {
    // Three inputs of shape [2, 3] (f32).  At dim 0 every slot of a row-major destination is one
    // run: the input sees exactly its 24 bytes, row-major.  At dim 1 the output's length 2 before
    // the new dim rules that out: the input sees the destination's strides without the new dim.
    const Dtype f32 = Dtype::scalar(ScalarKind::F32);
    for (const std::size_t dim : {std::size_t{0}, std::size_t{1}}) {
        std::vector<std::shared_ptr<ReadLog>> logs;
        std::vector<Dense> parts;
        Arrays inputs;
        for (int k = 0; k < 3; ++k) {
            logs.push_back(std::make_shared<ReadLog>());
            parts.push_back(random_dense({2, 3}, f32, static_cast<uint32_t>(k)));
            inputs.emplace_back(recorded(store(parts.back(), Source::PlainC), logs.back()));
        }
        const Stack st = made(Stack::make(std::move(inputs), dim));
        Ranges request{{0, 2}, {0, 3}};
        // The new dim's range [1, 3) selects inputs 1 and 2, so input 0 must not be read.
        request.insert(dim, Range{1, 3});
        const DimDyn extents = ranges_extent(request);
        SCOPED_TRACE(fmt::format("dim {}", dim));
        OutBuf out(Layout::RowMajor, extents.span(), 4);
        ReadContext ctx;
        auto r = st.read_data(request, ctx, &out.buf);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(logs[0]->reads.empty());
        for (std::size_t k = 1; k < 3; ++k) {
            ASSERT_EQ(logs[k]->reads.size(), 1u) << k;
            const ReadRecord& rec = logs[k]->reads[0];
            EXPECT_EQ(rec.ranges, (Ranges{{0, 2}, {0, 3}}));
            // Slot k - 1 starts one stride of the new dim further in. With f32 extents [2, 2, 3],
            // row-major strides are {24, 12, 4}. At dim 0 the slot step is 24 bytes and the part
            // is one run. At dim 1 the step is 12 bytes, and the input sees strides {24, 4} with
            // its window ending at the buffer's end.
            EXPECT_EQ(rec.out, out.mem.data() + (k - 1) * out.buf.strides()[dim]);
            if (dim == 0) {
                EXPECT_EQ(rec.out_len, 24u);
                EXPECT_EQ(rec.out_strides, (ByteStrides{12, 4}));
            } else {
                EXPECT_EQ(rec.out + rec.out_len, out.mem.data() + out.mem.size());
                EXPECT_EQ(rec.out_strides, (ByteStrides{24, 4}));
            }
        }
        auto reference = [&](std::span<const uint64_t> idx) {
            U64s at(idx.begin(), idx.end());
            const uint64_t k = at[dim];
            at.erase(at.begin() + static_cast<std::ptrdiff_t>(dim));
            return parts[k].at(at);
        };
        EXPECT_EQ(gather(*r, extents.span(), 4), expected_region(request, reference));
    }
}

TEST(Stack, EmptyRequestsReadNothing) {
    auto log = std::make_shared<ReadLog>();
    const Stack st = made(Stack::make(
        arrays({recorded(i32({2, 2}, {1, 2, 3, 4}), log), recorded(i32({2, 2}, {5, 6, 7, 8}), log)}), 1));
    ReadContext ctx;
    const std::size_t before = loans_now();
    {
        // Zero-length ranges on the new dim or on an existing dim must trigger no input read and
        // leave no loan open.
        ASSERT_TRUE(st.read_data(Ranges{{0, 2}, {0, 2}, {1, 1}}, ctx, nullptr).has_value());
        ASSERT_TRUE(st.read_data(Ranges{{0, 2}, {1, 1}, {0, 2}}, ctx, nullptr).has_value());
    }
    EXPECT_TRUE(log->reads.empty());
    EXPECT_EQ(loans_now(), before);
}

TEST(Stack, RefusesBadInputsInOrderAndReleasesThemAll) {
    constexpr uint64_t TWO_62 = uint64_t{1} << 62;
    const Dtype f32 = Dtype::scalar(ScalarKind::F32);
    const Dtype i32t = Dtype::scalar(ScalarKind::I32);
    const DimDyn seven{1, 1, 1, 1, 1, 1, 1};
    const DimDyn eight{1, 1, 1, 1, 1, 1, 1, 1};
    // Shapes are compared before dtypes for each input. The new dim may go at any position from 0
    // to ndim, so dim 3 on 2-d inputs is refused. Stacking eight dims makes nine, over the
    // maximum. Two [2^62] inputs at dim 1 give [2^62, 2], which overflows with itemsize 4.
    const JoinRefusal cases[] = {
        {{}, 0, ErrorKind::InvalidShapeOperation, "cannot stack zero arrays"},
        {{meta_only({2, 3}), meta_only({3, 2})}, 0, ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [2, 3] != [3, 2]"},
        {{meta_only({2, 3}), meta_only({2, 3, 1})}, 0, ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [2, 3] != [2, 3, 1]"},
        {{meta_only({2, 3}, i32t), meta_only({3, 2}, f32)}, 0, ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [2, 3] != [3, 2]"},
        {{meta_only({2, 3}), meta_only({2, 3}, i32t), meta_only({3, 3})}, 0, ErrorKind::UnsupportedDtype,
         "cannot stack arrays of different dtypes: f32 != i32"},
        {{meta_only({2, 3}), meta_only({2, 3})}, 3, ErrorKind::InvalidShapeOperation,
         "dim out of bounds: dim 3 >= array ndim 2"},
        {{meta_only(eight), meta_only(eight)}, 0, ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
        {{meta_only({TWO_62}), meta_only({TWO_62})}, 1, ErrorKind::InvalidShapeOperation,
         "shape has overflowed u64 product with itemsize 4: [4611686018427387904, 2]"},
    };
    expect_join_refusals<Stack>(cases);
    // Seven dims make eight; the new dim may go last.
    const Stack wide = made(Stack::make(arrays({meta_only(seven), meta_only(seven)}), 7));
    EXPECT_EQ(dim_dyn(wide.shape()), (DimDyn{1, 1, 1, 1, 1, 1, 1, 2}));
}

TEST(Stack, HintsMakeRoomForTheNewDim) {
    // Both inputs: block [4, 8] with dim 0 fixed, weights [100, 200], order [1, 0], cost 1.
    // Merged: cost 2 and half the weights; then block 1, weight 0, not fixed, a don't-care place
    // in the order for the new dim.
    const ArraySpecDynamic h(BlockShape{4, 8}, DimBitmap::from_bools({true, false}), ScaleWeights{100, 200},
                             DimOrder{1, 0}, 1.0f);
    struct Case {
        std::size_t dim;
        ArraySpecDynamic want;
    };
    // Each case puts the new dim at a different place in the merged order. The input dims keep
    // their relative order {1, 0}, with indices shifted past the new dim.
    const Case cases[] = {
        {0, ArraySpecDynamic(BlockShape{1, 4, 8}, DimBitmap::from_bools({false, true, false}), ScaleWeights{0, 50, 100},
                             DimOrder{0, 2, 1}, 2.0f)},
        {1, ArraySpecDynamic(BlockShape{4, 1, 8}, DimBitmap::from_bools({true, false, false}), ScaleWeights{50, 0, 100},
                             DimOrder{1, 2, 0}, 2.0f)},
        {2, ArraySpecDynamic(BlockShape{4, 8, 1}, DimBitmap::from_bools({true, false, false}), ScaleWeights{50, 100, 0},
                             DimOrder{1, 0, 2}, 2.0f)},
    };
    for (const Case& c : cases) {
        const ArrayStorageAny a = hinted(DimDyn{3, 5}, h);
        const Stack st = made(Stack::make(arrays({a, hinted(DimDyn{3, 5}, h)}), c.dim));
        EXPECT_EQ(st.spec().dynamic(), c.want) << "dim " << c.dim;
        EXPECT_EQ(st.spec().flags(), 0);
        EXPECT_EQ(st.spec().shared().get(), a.spec().shared().get());
    }
}

TEST(Stack, AnswersWithTheFirstInputsDtypeAndEveryInputAsChild) {
    const std::vector<ArrayStorageAny> in = {i32({2}, {1, 2}), i32({2}, {3, 4})};
    const ArrayStorageAny st = ArrayStorageAny::make(made(Stack::make(arrays({in[0], in[1]}), 1)));
    EXPECT_EQ(dim_dyn(st.shape()), (DimDyn{2, 2}));
    EXPECT_EQ(st.dtype(), Dtype::scalar(ScalarKind::I32));
    expect_node_over(st, "Stack", in);
}

TEST(Stack, InputErrorStopsTheReadAndReturnsEveryLoan) {
    auto log = std::make_shared<ReadLog>();
    // Only the middle input's log fails, at fail_at = 1. The first input is read once before that,
    // and the third never is.
    log->fail_at = 1;
    auto first = std::make_shared<ReadLog>();
    auto after = std::make_shared<ReadLog>();
    const Dtype u8 = Dtype::scalar(ScalarKind::U8);
    const Stack st = made(Stack::make(arrays({recorded(store(random_dense({3, 2}, u8, 1), Source::Compact), first),
                                              recorded(store(random_dense({3, 2}, u8, 2), Source::Compact), log),
                                              recorded(store(random_dense({3, 2}, u8, 3), Source::Compact), after)}),
                                      2));
    ReadContext ctx;
    for (const Layout layout : {Layout::Fresh, Layout::RowMajor}) {
        log->reads.clear();
        first->reads.clear();
        OutBuf out(layout, DimDyn{3, 2, 3}.span(), 1);
        const std::size_t before = loans_now();
        {
            auto r = st.read_data(Ranges{{0, 3}, {0, 2}, {0, 3}}, ctx, layout == Layout::Fresh ? nullptr : &out.buf);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), "IO error: read 1 failed");
        }
        EXPECT_EQ(first->reads.size(), 1u);
        EXPECT_TRUE(after->reads.empty());
        EXPECT_EQ(loans_now(), before);
    }
}

TEST(Stack, RandomRegionsMatchTheReference) {
    std::mt19937 rng(5);
    const std::vector<Dtype> dtypes = copy_dtypes();
    for (int round = 0; round < 120; ++round) {
        // Every 30th round forces 0-d inputs, and other rounds use 0..3 dims of extent 0..3. The
        // new dim may go at any position from 0 to ndim.
        const std::size_t ndim = round % 30 == 0 ? 0 : rng() % 4;
        const std::size_t dim = rng() % (ndim + 1);
        const std::size_t count = 1 + rng() % 4;
        U64s shape;
        for (std::size_t d = 0; d < ndim; ++d) shape.push_back(rng() % 4);
        const Dtype& dtype = dtypes[rng() % dtypes.size()];
        std::vector<Dense> parts;
        Arrays inputs;
        for (std::size_t k = 0; k < count; ++k) {
            parts.push_back(random_dense(shape, dtype, static_cast<uint32_t>(round * 100 + k)));
            inputs.emplace_back(store(parts.back(), static_cast<Source>(rng() % 3)));
        }
        SCOPED_TRACE(fmt::format("round {}: {} inputs of [{}] stacked at {} {}", round, count, fmt::join(shape, ", "),
                                 dim, dtype));
        const Stack st = made(Stack::make(std::move(inputs), dim));
        // np.stack: output (p[0], ..., k, ..., p[n-1]) shows position p of input k.
        auto reference = [&](std::span<const uint64_t> idx) {
            U64s at(idx.begin(), idx.end());
            const uint64_t k = at[dim];
            at.erase(at.begin() + static_cast<std::ptrdiff_t>(dim));
            return parts[k].at(at);
        };
        ReadContext ctx;
        for (int j = 0; j < 5; ++j) {
            Ranges request;
            for (uint64_t len : st.shape()) request.push(random_range(rng, len));
            // The cast draws from all four destination layouts, including Padded.
            const Layout layout = static_cast<Layout>(rng() % 4);
            SCOPED_TRACE(fmt::format("read [{}] into {}", fmt::join(request, ", "), layout_name(layout)));
            EXPECT_EQ(read_region(st, request, layout, ctx), expected_region(request, reference));
        }
    }
}
