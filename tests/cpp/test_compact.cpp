/*
 * Tests read_compact_region and the Compact and CompactMmap storages against a dense reference
 * array from the block-grid fixture. RegionRead connects a Dense source to a RecordingReader, so a
 * test can see which blocks were decoded and whether each went straight into the destination
 * (direct) or through scratch. gather and reference turn a read result and the dense array into
 * C-ordered bytes for comparison. Fixed cases pin down the whole-block fast path, empty regions,
 * the order of request errors and cleanup after a failed decode. Random cases sweep ranks, item
 * sizes, filter chains and five destination layouts, checking values, guard bytes and that no
 * pooled buffer is left on loan.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/ranges.h>

#include "block_grid_fixture.hpp"
#include "storage/any.hpp"
#include "storage/compact.hpp"

using namespace vek;
using namespace vek::test;

namespace {

using Bytes = std::vector<std::byte>;

// A region read through read_compact_region over a synthetic block source.
struct RegionRead {
    Dense dense;
    // Holds a pointer to dense, so dense must be declared first: members are initialized in
    // declaration order.
    RecordingReader reader{&dense};
    ReadContext ctx;
    // Filled by the constructor with the identity order 0..ndim-1, outermost first, which is plain
    // C order.
    DimOrder order;

    // z is the item size in bytes.
    RegionRead(std::vector<uint64_t> shape, std::vector<uint32_t> block, uint16_t z = 4)
        : dense(std::move(shape), std::move(block), z) {
        for (std::size_t d = 0; d < dense.ndim(); ++d) order.push(static_cast<uint8_t>(d));
    }

    // Built fresh for each read, with the natural alignment of the item size.
    BlockGridRead grid() {
        return {dense.shape.span(), dense.block_shape.span(), dense.itemsize, natural_alignment(dense.itemsize),
                reader};
    }
    // A null out makes the read allocate its own pooled destination, as EmptyRegionReturnsAtOnce
    // shows.
    Result<StridedBuf> read(const std::vector<Range>& ranges, StridedBuf* out = nullptr) {
        return read_compact_region(grid(), order.span(), ranges, ctx, out);
    }
};

// The region's elements out of a read result, packed in C order.
Bytes gather(const StridedBuf& buf, std::span<const Range> ranges, uint16_t z) {
    const DimDyn ext = ranges_extent(ranges);
    Bytes out;
    // A zero extent means no elements; without this return, the odometer below would still copy
    // one element at offset 0.
    for (uint64_t e : ext)
        if (e == 0) return out;
    // Odometer over the region, last dimension fastest: extents {2, 3} visit {0,0}, {0,1}, {0,2},
    // {1,0} and so on.
    std::vector<uint64_t> i(ext.size(), 0);
    while (true) {
        int64_t pos = 0;
        // Strides are signed, so a negative stride moves backwards from the buffer start.
        for (std::size_t d = 0; d < ext.size(); ++d) pos += buf.strides()[d] * static_cast<int64_t>(i[d]);
        out.insert(out.end(), buf.data().begin() + pos, buf.data().begin() + pos + z);
        // Increment the last digit and carry into earlier ones whenever a digit reaches its
        // extent.
        std::size_t d = ext.size();
        bool done = true;
        while (d > 0) {
            --d;
            if (++i[d] < ext[d]) {
                done = false;
                break;
            }
            i[d] = 0;
        }
        // done stays true only once every digit has wrapped back to 0. For rank 0 the inner loop
        // never runs, so exactly one element is copied.
        if (done) return out;
    }
}

// The reference: the same region of the dense array, packed in C order.
Bytes reference(const Dense& dense, std::span<const Range> ranges) {
    const DimDyn ext = ranges_extent(ranges);
    // Packed C strides: the last dimension steps by itemsize, and each earlier one steps by the
    // product of the later extents times itemsize.
    const ByteStrides st = c_strides(ext.span(), dense.itemsize);
    uint64_t count = 1;
    // The count is zero if any extent is zero, which gives an empty buffer.
    for (uint64_t e : ext) count *= e;
    Bytes out(count * dense.itemsize);
    dense.reference_read(ranges, out, st.span());
    return out;
}

// A rejected block shape is recorded as a test failure, but the default-constructed parameters are
// still returned.
ArrayParams params_for(const std::vector<uint32_t>& block) {
    ArrayParams p;
    EXPECT_TRUE(p.set_block_shape(block).has_value());
    return p;
}

// order is passed to Dense::table unchanged; the random storage test passes a shuffled permutation
// of all block indices.
Compact make_compact(const Dense& dense, const Dtype& dtype, const EncoderParams& codec = {},
                     std::vector<uint64_t> order = {}) {
    std::vector<uint32_t> block(dense.block_shape.begin(), dense.block_shape.end());
    auto c = Compact::create(dense.table(codec, dtype, std::move(order)), dense.shape, params_for(block));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return std::move(*c);
}

struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const Bytes& content) {
        // mkstemp overwrites the XXXXXX in place, so the name must be a writable array, not a
        // literal.
        char name[] = "/tmp/vek_compact_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        // The whole content is expected to go out in a single write call.
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    // The file is removed when the object goes out of scope, whether the test passes or fails.
    ~TempFile() { std::filesystem::remove(path); }
};

}  // namespace

// ---- which blocks a read decodes, and where ----

TEST(CompactRead, WholeBlockFastPathAndEverythingElse) {
    struct Case {
        Range range;
        std::vector<Decode> decodes;
    };
    // Shape {10} with blocks of 4 gives block 0 = [0,4), block 1 = [4,8) and block 2 = [8,10),
    // which is padded. Only whole interior blocks land direct; partial blocks go through scratch.
    const Case cases[] = {
        {{4, 8}, {direct(1)}},                // one whole interior block, fresh C-ordered destination
        {{8, 10}, {scratch(2)}},              // the padded edge block: one-block flag, block 2
        {{5, 7}, {scratch(1)}},               // inside one block, not aligned: block 1
        {{2, 6}, {scratch(0), scratch(1)}},   // two blocks, no flag
        {{0, 10}, {direct(0), direct(1), scratch(2)}},
    };
    // Each case gets a fresh RegionRead, so the decode lists do not pile up across cases.
    for (const Case& c : cases) {
        RegionRead r({10}, {4});
        auto buf = r.read({c.range});
        ASSERT_TRUE(buf.has_value()) << fmt::format("{}", c.range);
        EXPECT_EQ(r.reader.decodes, c.decodes) << fmt::format("{}", c.range);
        EXPECT_EQ(gather(*buf, std::vector<Range>{c.range}, 4), reference(r.dense, std::vector<Range>{c.range}));
        // On the fast path the block is decoded into the result's own memory, so the first
        // recorded target equals the result's data pointer.
        if (c.range == Range{4, 8}) { EXPECT_EQ(r.reader.targets[0], buf->data().data()); }
    }
}

TEST(CompactRead, WholeBlockIntoAStridedOrTransposedOutGoesThroughScratch) {
    RegionRead a({10}, {4});
    Bytes w(4 * 8, std::byte{0xEE});
    // Stride 8 with item size 4 puts elements in every other 4-byte slot, so block 1 is not
    // contiguous in out and must be copied from scratch.
    StridedBuf out = StridedBuf::slice(w, ByteStrides{8});
    ASSERT_TRUE(a.read({{4, 8}}, &out).has_value());
    EXPECT_EQ(a.reader.decodes, (std::vector<Decode>{scratch(1)}));

    RegionRead b({8, 8}, {4, 4});
    Bytes t(16 * 4, std::byte{0xEE});
    // Element (i, j) sits at byte i*4 + j*16.
    StridedBuf tout = StridedBuf::slice(t, ByteStrides{4, 16});  // a transposed 4 x 4 view
    // Rows 4..8 and columns 0..4 of an 8 x 8 array with 4 x 4 blocks make up grid block (1, 0),
    // index 2 in C order.
    const std::vector<Range> ranges{{4, 8}, {0, 4}};
    ASSERT_TRUE(b.read(ranges, &tout).has_value());
    EXPECT_EQ(b.reader.decodes, (std::vector<Decode>{scratch(2)}));
    // Each element of the transposed view must equal dense element (4+i, j), which is at byte
    // ((4+i)*8 + j)*4.
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            EXPECT_EQ(std::memcmp(t.data() + i * 4 + j * 16, b.dense.bytes.data() + ((4 + i) * 8 + j) * 4, 4), 0);
}

TEST(CompactRead, ZeroDimArrayDecodesBlockZeroInPlace) {
    // A zero-dimensional array holds one 8-byte element in block 0, and it is decoded directly.
    RegionRead r({}, {}, 8);
    auto buf = r.read({});
    ASSERT_TRUE(buf.has_value());
    EXPECT_EQ(r.reader.decodes, (std::vector<Decode>{direct(0)}));
    EXPECT_EQ(gather(*buf, {}, 8), r.dense.bytes);
}

TEST(CompactRead, EmptyRegionReturnsAtOnce) {
    RegionRead r({10, 6}, {4, 3});
    // fail_on = 0 would make decoding block 0 fail; since the region is empty, no decode is ever
    // asked for.
    r.reader.fail_on = 0;  // and every block would be corrupt anyway: none is asked for
    // The extent is {4, 0}, so the C strides are {4*0, 4} = {0, 4}.
    auto pooled = r.read({{3, 7}, {6, 6}});
    ASSERT_TRUE(pooled.has_value());
    EXPECT_EQ(pooled->form(), StridedBuf::Form::Pooled);
    EXPECT_EQ(pooled->strides(), (ByteStrides{0, 4}));
    Bytes w(64);
    StridedBuf out = StridedBuf::slice(w, ByteStrides{24, 4});
    // An empty region read into a caller's slice returns that same slice.
    auto view = r.read({{10, 10}, {0, 6}}, &out);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->data().data(), w.data());
    EXPECT_TRUE(r.reader.decodes.empty());
}

TEST(CompactRead, RequestErrorsComeFirstAndTouchNothing) {
    // Every case below is rejected before any block is decoded, any byte of w is written or any
    // pool buffer is drawn.
    RegionRead r({10, 10, 10}, {4, 4, 4});
    Bytes w(4000, std::byte{0xEE});
    StridedBuf ok_out = StridedBuf::slice(w, ByteStrides{400, 40, 4});
    StridedBuf out2 = StridedBuf::slice(w, ByteStrides{40, 4});
    StridedBuf view = StridedBuf::view(w, ByteStrides{400, 40, 4});
    // The region needs 9*400 + 9*40 + 9*4 + 4 = 4000 bytes, so 3999 is one byte short.
    StridedBuf small = StridedBuf::slice(std::span(w).first(3999), ByteStrides{400, 40, 4});
    // With stride -40 on dimension 1 and extent 2, the second row lies 40 bytes before the start
    // of w.
    StridedBuf negative = StridedBuf::slice(w, ByteStrides{400, -40, 4});
    struct Case {
        std::vector<Range> ranges;
        StridedBuf* out;
        ErrorKind kind;
        std::string message;
    };
    const Range all{0, 10};
    const Case cases[] = {
        {{all, all}, nullptr, ErrorKind::InvalidIndex, "Index has different number of dimensions 2 than shape 3"},
        {{all, {5, 11}, all}, nullptr, ErrorKind::InvalidIndex,
         "Index range 5..11 out of bounds for shape dimension 1 with size 10"},
        {{all, {6, 5}, all}, nullptr, ErrorKind::InvalidIndex,
         "Index range 6..5 out of bounds for shape dimension 1 with size 10"},
        {{all, all, all}, &out2, ErrorKind::InvalidArgument, "out buffer has 2 strides but array has 3 dimensions"},
        {{all, all, all}, &view, ErrorKind::InvalidArgument,
         "out buffer must be a writable destination, not a read-only view"},
        {{all, all, all}, &small, ErrorKind::InvalidBufferSize,
         "out buffer of 3999 bytes does not hold a region of shape [10, 10, 10] with byte strides [400, 40, 4]"},
        {{all, {0, 2}, all}, &negative, ErrorKind::InvalidBufferSize,
         "out buffer of 4000 bytes does not hold a region of shape [10, 2, 10] with byte strides [400, -40, 4]"},
    };
    for (const Case& c : cases) {
        auto res = r.read(c.ranges, c.out);
        ASSERT_FALSE(res.has_value()) << c.message;
        EXPECT_EQ(res.error().kind(), c.kind);
        EXPECT_EQ(res.error().message(), c.message);
    }
    EXPECT_TRUE(r.reader.decodes.empty());
    // The guard fill is intact: no failed request wrote to w.
    EXPECT_EQ(w, Bytes(4000, std::byte{0xEE}));
    // The pool keeps no buffer at 128-byte alignment, so none was drawn and returned.
    EXPECT_EQ(r.ctx.pool.kept(Alignment::of(128)), 0u);  // no buffer was ever drawn
    // The empty range at the end of a dim is valid.
    ASSERT_TRUE(r.read({all, {10, 10}, all}, &ok_out).has_value());
    EXPECT_TRUE(r.reader.decodes.empty());
}

TEST(CompactRead, BlockErrorReturnsThePooledDestination) {
    // A 12 x 12 array with 4 x 4 blocks has a 3 x 3 grid; fail_on = 4 makes the centre block
    // corrupt.
    RegionRead r({12, 12}, {4, 4});
    r.reader.fail_on = 4;
    auto res = r.read({{0, 12}, {0, 12}});
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind(), ErrorKind::CodecError);
    // Blocks 0..4 are decoded in order, and the walk stops at the first failure. In two dimensions
    // a block's rows are not contiguous in the 12 x 12 destination, so these decodes go through
    // scratch.
    EXPECT_EQ(r.reader.decodes.back(), scratch(4));
    EXPECT_EQ(r.reader.decodes.size(), 5u);
    // The pooled destination and the scratch buffer were both returned despite the error.
    EXPECT_EQ(loans(r.ctx), 0u);
    r.reader.decodes.clear();
    // The single-block region is contiguous, so block 4 is decoded directly and fails there.
    res = r.read({{4, 8}, {4, 8}});  // the fast path fails the same way
    EXPECT_EQ(r.reader.decodes, (std::vector<Decode>{direct(4)}));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(loans(r.ctx), 0u);
}

// ---- random regions against a dense reference ----

namespace {

// Pooled means no out buffer; COrder is a caller slice in C order; Transposed is a slice with
// permuted dimensions; Padded adds gaps to the permuted layout; PooledOut passes a caller-made
// pooled buffer.
enum class DestKind { Pooled, COrder, Transposed, Padded, PooledOut };

struct Destination {
    DestKind kind;
    Bytes window;                  // caller forms: the bytes the read may touch, and guards
    std::optional<PoolBuf> pooled;  // PooledOut: the buffer, before it is handed over
    // Byte offset of the region inside the pooled buffer, always a multiple of the alignment.
    std::size_t pooled_offset = 0;
    ByteStrides strides;
    std::optional<StridedBuf> out;
};

// Strides laying the extents out in `perm` order (outermost first), with random gaps after every
// dim in the padded form.
ByteStrides layout(std::span<const uint64_t> ext, const std::vector<std::size_t>& perm, uint16_t z, Alignment a,
                   bool padded, std::mt19937_64& rng) {
    ByteStrides s;
    for (std::size_t d = 0; d < ext.size(); ++d) s.push(0);
    // Strides are assigned from the innermost dimension outwards. Example: ext {2, 3}, perm {1,
    // 0}, z 4 and no padding give dimension 0 stride 4 and dimension 1 stride 8.
    uint64_t next = z;
    for (std::size_t i = perm.size(); i-- > 0;) {
        // In the padded form, each dimension gets 0 to 3 extra alignment units before its stride
        // is fixed.
        if (padded) next += (rng() % 4) * a.value();
        s[perm[i]] = static_cast<int64_t>(next);
        // The max with 1 keeps outer strides nonzero when a dimension has zero extent.
        next *= std::max<uint64_t>(ext[perm[i]], 1);
    }
    return s;
}

// Length = offset of the last element plus one item. Example: ext {2, 3}, strides {12, 4}, z 4
// gives 4 + 12*1 + 4*2 = 24. Zero extents add nothing.
uint64_t window_len(std::span<const uint64_t> ext, const ByteStrides& s, uint16_t z) {
    uint64_t len = z;
    for (std::size_t d = 0; d < ext.size(); ++d)
        if (ext[d] > 0) len += static_cast<uint64_t>(s[d]) * (ext[d] - 1);
    return len;
}

struct RandomCase {
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block;
    std::vector<Range> ranges;
};

RandomCase random_case(std::mt19937_64& rng, std::size_t max_rank) {
    RandomCase c;
    // The rank ranges from 0 to max_rank inclusive.
    const std::size_t rank = rng() % (max_rank + 1);
    // Higher ranks get shorter dimensions, which keeps element counts small: up to 13 for rank 2
    // or less, 6 for rank 4 or less, 4 above that.
    const uint64_t max_len = rank <= 2 ? 13 : rank <= 4 ? 6 : 4;
    for (std::size_t d = 0; d < rank; ++d) {
        // About one dimension in 16 has length zero.
        const uint64_t s = rng() % 16 == 0 ? 0 : 1 + rng() % max_len;
        c.shape.push_back(s);
        // The block length is 1..s, or 1 when s is 0.
        c.block.push_back(static_cast<uint32_t>(1 + rng() % std::max<uint64_t>(s, 1)));
        uint64_t a = rng() % (s + 1), b = rng() % (s + 1);
        if (a > b) std::swap(a, b);
        // Equal endpoints are reopened into a non-empty range 7 times in 8, with b anywhere in
        // a+1..s.
        if (a == b && s > 0 && rng() % 8 != 0) {  // mostly non-empty
            a = rng() % s;
            b = a + 1 + rng() % (s - a);
        }
        c.ranges.push_back({a, b});
    }
    return c;
}

// Reads `ranges` into a random kind of destination with `read` and checks the values, the
// untouched bytes around them and that the read left nothing on loan.
template <class ReadFn>
void check_random_read(const Dense& dense, const std::vector<Range>& ranges, std::mt19937_64& rng, BufferPool& outpool,
                       ReadContext& ctx, ReadFn&& read, const std::string& what) {
    const uint16_t z = dense.itemsize;
    const Alignment a = natural_alignment(z);
    const DimDyn ext = ranges_extent(ranges);
    const std::size_t n = ext.size();
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    const auto kind = static_cast<DestKind>(rng() % 5);
    // Only COrder keeps the identity permutation. Every other kind, including Pooled, passes a
    // shuffled order to read.
    if (kind != DestKind::COrder) std::shuffle(perm.begin(), perm.end(), rng);

    Destination dst{kind, {}, {}, 0, {}, {}};
    std::byte* window = nullptr;
    uint64_t len = 0;
    if (kind != DestKind::Pooled) {
        dst.strides = layout(ext.span(), perm, z, a, kind == DestKind::Padded, rng);
        // Up to two extra items of trailing guard bytes follow the region.
        len = window_len(ext.span(), dst.strides, z) + rng() % 3 * z;
        if (kind == DestKind::PooledOut) {
            dst.pooled_offset = (rng() % 3) * a.value();
            // The pooled buffer has room for the offset plus the window.
            PoolBuf pb = outpool.get(dst.pooled_offset + len, a);
            // window is taken before pb is moved into the StridedBuf.
            window = pb.data() + dst.pooled_offset;
            dst.out.emplace(StridedBuf::pooled(std::move(pb), dst.pooled_offset, dst.strides));
        } else {
            dst.window.assign(len, std::byte{0xEE});
            window = dst.window.data();
            dst.out.emplace(StridedBuf::slice(dst.window, dst.strides));
        }
        // Also fills pooled memory, which may hold leftovers from an earlier use.
        std::memset(window, 0xEE, len);
    }

    DimOrder order;
    // The dimension order for the read matches the layout: outermost first.
    for (std::size_t d : perm) order.push(static_cast<uint8_t>(d));
    {
        // The inner scope ends res, and any pooled buffer it holds, before loans are counted
        // below.
        Result<StridedBuf> res = read(order, dst.out ? &*dst.out : nullptr);
        ASSERT_TRUE(res.has_value()) << what << ": " << res.error().message();
        EXPECT_EQ(gather(*res, ranges, z), reference(dense, ranges)) << what;
        if (window != nullptr) {
            Bytes expected(len, std::byte{0xEE});
            // expected is the guard-filled window with the region written at the destination
            // strides, so any stray write outside the region shows up in the memcmp.
            dense.reference_read(ranges, expected, dst.strides.span());
            EXPECT_EQ(std::memcmp(window, expected.data(), len), 0) << what << " (bytes outside the region written)";
            // A caller-supplied destination must come back as the result, not a copy.
            EXPECT_EQ(res->data().data(), window) << what;
        }
    }
    EXPECT_EQ(loans(ctx), 0u) << what;
}

std::string describe(const RandomCase& c, uint16_t z) {
    return fmt::format("shape [{}] block [{}] ranges [{}] itemsize {}", fmt::join(c.shape, ", "),
                       fmt::join(c.block, ", "), fmt::join(c.ranges, ", "), z);
}

}  // namespace

TEST(CompactRead, RandomRegionsDecodeEachOverlappingBlockOnce) {
    std::mt19937_64 rng(20240611);
    BufferPool outpool;
    const uint16_t itemsizes[] = {1, 2, 3, 4, 8, 12, 16};
    // Indexed by the Decode target converted to int.
    std::size_t targets[2] = {0, 0};  // the walk must see both kinds of decode
    for (int iter = 0; iter < 5000; ++iter) {
        const RandomCase c = random_case(rng, 6);
        const uint16_t z = itemsizes[rng() % std::size(itemsizes)];
        // The iteration number is passed as the fixture's fourth argument, so the array contents
        // differ from case to case.
        Dense dense(c.shape, c.block, z, static_cast<uint32_t>(iter));
        RecordingReader reader{&dense};
        ReadContext ctx;
        const std::string what = describe(c, z);
        check_random_read(
            dense, c.ranges, rng, outpool, ctx,
            [&](const DimOrder& order, StridedBuf* out) {
                const BlockGridRead grid{dense.shape.span(), dense.block_shape.span(), z, natural_alignment(z), reader};
                return read_compact_region(grid, order.span(), c.ranges, ctx, out);
            },
            what);
        std::vector<uint64_t> got;
        for (const Decode& d : reader.decodes) {
            got.push_back(d.index);
            ++targets[static_cast<int>(d.target)];
        }
        // Each overlapping block is decoded exactly once, in the order overlapping_blocks lists.
        EXPECT_EQ(got, dense.overlapping_blocks(c.ranges)) << what;
        // Stops at the first failing case so one fault does not produce thousands of messages.
        if (HasFailure()) break;
    }
    // Over 5000 cases, both the direct and the scratch path must be exercised more than 1000 times
    // each.
    EXPECT_GT(targets[0], 1000u);
    EXPECT_GT(targets[1], 1000u);
}

TEST(CompactStorage, RandomRegionsMatchTheDenseArray) {
    std::mt19937_64 rng(77);
    BufferPool outpool;
    const ScalarKind kinds[] = {ScalarKind::U8, ScalarKind::I16, ScalarKind::F32, ScalarKind::F64,
                                ScalarKind::ComplexF32, ScalarKind::ComplexF64};
    // Four chains: none, byte shuffle, bit shuffle and both.
    const std::vector<std::vector<Filter>> chains = {
        {}, {Filter::ByteShuffle}, {Filter::BitShuffle}, {Filter::ByteShuffle, Filter::BitShuffle}};
    for (int iter = 0; iter < 300; ++iter) {
        RandomCase c = random_case(rng, 6);
        const Dtype& dtype = Dtype::scalar(kinds[rng() % std::size(kinds)]);
        EncoderParams codec;
        ASSERT_TRUE(codec.set_filters(chains[rng() % chains.size()]).has_value());
        Dense dense(c.shape, c.block, dtype.itemsize(), static_cast<uint32_t>(iter));
        // The shuffled block indices are handed to the table builder as its write order.
        std::vector<uint64_t> write_order(dense.nblocks());
        std::iota(write_order.begin(), write_order.end(), uint64_t{0});
        std::shuffle(write_order.begin(), write_order.end(), rng);
        const Compact storage = make_compact(dense, dtype, codec, write_order);
        ReadContext ctx;
        const std::string what = describe(c, dtype.itemsize());
        // Three regions per storage share one ReadContext, so any buffer left on loan would show
        // up in a later check.
        for (int k = 0; k < 3; ++k) {
            check_random_read(
                dense, c.ranges, rng, outpool, ctx,
                [&](const DimOrder&, StridedBuf* out) { return storage.read_data(c.ranges, ctx, out); }, what);
            // Unlike random_case, these follow-up ranges are not reopened, so empty regions come
            // up often.
            c.ranges.clear();  // another region of the same array
            for (uint64_t s : c.shape) {
                uint64_t a = rng() % (s + 1), b = rng() % (s + 1);
                if (a > b) std::swap(a, b);
                c.ranges.push_back({a, b});
            }
        }
        if (HasFailure()) break;
    }
#if VEK_COUNT_LOANS
    EXPECT_EQ(util::pool_loans_outstanding(), 0u);
#endif
}

// ---- the storage ----

TEST(CompactStorage, SpecInfoAndBorrowedTable) {
    // A 9 x 7 array with 4 x 3 blocks has a 3 x 3 grid of 12-item blocks, hence nitems 12*9 = 108.
    Dense dense({9, 7}, {4, 3}, 4);
    const Compact c = make_compact(dense, Dtype::scalar(ScalarKind::F32));
    EXPECT_EQ(c.info().name(), "Compact");
    EXPECT_TRUE(c.info().children().empty());
    EXPECT_EQ(c.spec().flags(), ArraySpec::COMPACT);
    EXPECT_EQ(c.spec().dynamic().cost, 8.0f);
    EXPECT_EQ(c.spec().block_shape(), (BlockShape{4, 3}));
    EXPECT_EQ(c.dtype(), Dtype::scalar(ScalarKind::F32));
    EXPECT_EQ(std::vector<uint64_t>(c.shape().begin(), c.shape().end()), (std::vector<uint64_t>{9, 7}));
    EXPECT_EQ(c.table().nitems(), 12u * 9u);
    EXPECT_EQ(c.table().block_size(), 12u);

    // While alive, a borrowed pointer holds one extra reference to the shared spec; the count
    // returns once it goes out of scope.
    const long shared_before = c.spec().shared().use_count();
    {
        CompactBorrowedPtr b = c.as_compact();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->table.data().data(), c.table().data().data());
        EXPECT_TRUE(std::equal(b->table.locations().begin(), b->table.locations().end(),
                               c.table().locations().begin(), c.table().locations().end()));
        EXPECT_EQ(b->table.codec(), c.table().codec());
        EXPECT_EQ(b->table.element_type(), c.dtype());
        EXPECT_EQ(b->block_shape(), c.block_shape());
        EXPECT_EQ(b->shape, dense.shape);
        EXPECT_EQ(b->spec.shared, c.spec().shared());
        EXPECT_EQ(c.spec().shared().use_count(), shared_before + 1);
    }
    EXPECT_EQ(c.spec().shared().use_count(), shared_before);

    // Through the shared handle.
    const ArrayStorageAny any = ArrayStorageAny::make(make_compact(dense, Dtype::scalar(ScalarKind::F32)));
    EXPECT_EQ(any.storage().info().name(), "Compact");
    ASSERT_NE(any.as_compact(), nullptr);
    ReadContext ctx;
    const std::vector<Range> ranges{{1, 8}, {2, 7}};
    auto buf = any.read_data(ranges, ctx, nullptr);
    ASSERT_TRUE(buf.has_value());
    EXPECT_EQ(gather(*buf, ranges, 4), reference(dense, ranges));
}

TEST(CompactStorage, TableMustFitTheShapeAndBlockShape) {
    Dense dense({9, 7}, {4, 3}, 4);
    const Dtype& f32 = Dtype::scalar(ScalarKind::F32);
    struct Case {
        std::vector<uint64_t> shape;
        std::vector<uint32_t> block;
        ErrorKind kind;
        std::string message;
    };
    // {4, 8} is refused because 8 exceeds 7. {3, 4} gives a 3 x 2 grid of 12 items, 72 in all,
    // against the table's 108. {2, 3} has block size 6 against the table's 12.
    const Case cases[] = {
        {{9, 7}, {4}, ErrorKind::InvalidArgument, "ndim does not match block_shape length: expected 2, got 1"},
        {{9, 7}, {4, 8}, ErrorKind::InvalidArgument, "block_shape [4, 8] is invalid for array shape [9, 7]"},
        {{9, 7}, {3, 4}, ErrorKind::InvalidArgument, "array blocks nitems 108 does not match shape product 72"},
        {{9, 7}, {2, 3}, ErrorKind::InvalidArgument,
         "array blocks have block size 12 that does not match expected 6 from block shape [2, 3]"},
        {{9, 7, 1}, {4, 3, 1}, ErrorKind::InvalidArgument, ""},  // same grid with a unit dim: fits
    };
    for (const Case& c : cases) {
        auto r = Compact::create(dense.table({}, f32), dim_dyn(c.shape), params_for(c.block));
        // An empty message marks a case that must succeed.
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value());
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }

    // An entry list one short of the blocks.
    BlockTableOwned t = dense.table({}, f32);
    // Each BlockLocation2 entry covers two blocks (entry 2 holds blocks 4 and 5 in the next test),
    // so 9 blocks need 5 entries and 4 are refused.
    std::vector<BlockLocation2> locs(t.locations().begin(), t.locations().end() - 1);
    auto shortt = BlockTableOwned::create(Bytes(t.data().begin(), t.data().end()), locs, t.nblocks(), 12,
                                          t.codec());
    auto r = Compact::create(std::move(*shortt), dense.shape, params_for({4, 3}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "block locations length 4 does not match expected 5 for 9 blocks");
}

TEST(CompactStorage, CorruptBlocksFailTheReadAndReturnEveryBuffer) {
    // 16 x 16 with 4 x 4 blocks gives 16 blocks of 16 items, each item 8 bytes.
    Dense dense({16, 16}, {4, 4}, 8);
    const Dtype& f64 = Dtype::scalar(ScalarKind::F64);
    BlockTableOwned good = dense.table({}, f64);
    Bytes data(good.data().begin(), good.data().end());
    const BlockLocation2 loc = good.locations()[2];  // blocks 4 and 5
    data[loc.offsets[1]] ^= std::byte{0x5A};  // the frame's magic number
    std::vector<BlockLocation2> locs(good.locations().begin(), good.locations().end());
    auto t = BlockTableOwned::create(std::move(data), std::move(locs), 16, 16, good.codec());
    const Compact c = std::move(*Compact::create(std::move(*t), dense.shape, params_for({4, 4})));
    ReadContext ctx;
    // Each of the four failing regions touches grid block (1, 1), which is block 5.
    for (const std::vector<Range>& ranges : {std::vector<Range>{{0, 16}, {0, 16}}, std::vector<Range>{{4, 8}, {4, 8}},
                                             std::vector<Range>{{5, 6}, {5, 6}}, std::vector<Range>{{3, 9}, {1, 8}}}) {
        auto r = c.read_data(ranges, ctx, nullptr);
        ASSERT_FALSE(r.has_value()) << fmt::format("{}", fmt::join(ranges, ", "));
        EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
        // A failed decode must still return every buffer it took from the pool.
        EXPECT_EQ(loans(ctx), 0u);
    }
    // Rows 8..16 hold blocks 8..15, none of which is corrupt.
    const std::vector<Range> clear{{8, 16}, {0, 16}};
    auto ok = c.read_data(clear, ctx, nullptr);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(gather(*ok, clear, 8), reference(dense, clear));
}

TEST(CompactStorage, ConcurrentReadsEachWithTheirOwnContext) {
    Dense dense({40, 40}, {8, 8}, 4);
    const Compact c = make_compact(dense, Dtype::scalar(ScalarKind::F32));
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            ReadContext ctx;
            for (int i = 0; i < 50; ++i) {
                // The ranges vary with the thread and the iteration, so the threads read
                // overlapping but different regions.
                const std::vector<Range> ranges{{uint64_t(t), uint64_t(40 - i % 7)}, {uint64_t(i % 5), 40}};
                auto r = c.read_data(ranges, ctx, nullptr);
                if (!r || gather(*r, ranges, 4) != reference(dense, ranges)) ++bad;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- memory-mapped ----

TEST(CompactMmap, ReadsFromAMappedFileAndKeepsTheMapAlive) {
    // 11 x 5 x 6 with 4 x 2 x 6 blocks, 2-byte items.
    Dense dense({11, 5, 6}, {4, 2, 6}, 2);
    const Dtype& i16 = Dtype::scalar(ScalarKind::I16);
    const BlockTableOwned src = dense.table({}, i16);
    // Five bytes of something else, padding to 8, the entries, then the data.
    Bytes file(5, std::byte{0x77});
    file.resize(8, std::byte{0});
    const auto* lp = reinterpret_cast<const std::byte*>(src.locations().data());
    file.insert(file.end(), lp, lp + src.locations().size_bytes());
    const uint64_t data_at = file.size();
    file.insert(file.end(), src.data().begin(), src.data().end());
    TempFile tmp(file);

    // weak tracks the map's lifetime. The local map and sections go away at the end of the block,
    // so only the storage can keep the map alive.
    std::weak_ptr<const Mmap> weak;
    std::optional<CompactMmap> storage;
    {
        auto map = *Mmap::map_path(tmp.path.c_str());
        weak = map;
        auto data = *MappedSection<std::byte>::create(map, data_at, src.data().size());
        auto locs = *MappedSection<BlockLocation2>::create(map, 8, src.locations().size_bytes());
        auto table = *BlockTableMmap::create(std::move(data), std::move(locs), src.nblocks(), src.block_size(),
                                             src.codec());
        auto made = CompactMmap::create(std::move(table), dense.shape, params_for({4, 2, 6}));
        ASSERT_TRUE(made.has_value()) << made.error().message();
        storage.emplace(std::move(*made));
    }
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(storage->info().name(), "Compact");
    ReadContext ctx;
    std::mt19937_64 rng(5);
    BufferPool outpool;
    for (int i = 0; i < 40; ++i) {
        std::vector<Range> ranges;
        for (uint64_t s : dense.shape) {
            uint64_t a = rng() % (s + 1), b = rng() % (s + 1);
            if (a > b) std::swap(a, b);
            ranges.push_back({a, b});
        }
        check_random_read(
            dense, ranges, rng, outpool, ctx,
            [&](const DimOrder&, StridedBuf* out) { return storage->read_data(ranges, ctx, out); }, "mmap");
    }
    {
        CompactBorrowedPtr b = storage->as_compact();
        EXPECT_EQ(b->table.data().data(), storage->table().data().data());
    }
    // Dropping the storage releases the last reference to the map.
    storage.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(CompactMmap, LocationsPastTheDataAreRefusedNotRead) {
    // The data section ends one byte before the last block does, as an archive opened with
    // minimal validation may say.  Reads of other blocks work; reads of that block fail.
    Dense dense({8}, {4}, 4);
    const Dtype& u32 = Dtype::scalar(ScalarKind::U32);
    const BlockTableOwned src = dense.table({}, u32);
    Bytes file;
    const auto* lp = reinterpret_cast<const std::byte*>(src.locations().data());
    file.insert(file.end(), lp, lp + src.locations().size_bytes());
    file.insert(file.end(), src.data().begin(), src.data().end());
    TempFile tmp(file);
    auto map = *Mmap::map_path(tmp.path.c_str());
    // The data section starts right after the 24 location bytes and is one byte shorter than the
    // encoded data.
    auto data = *MappedSection<std::byte>::create(map, 24, src.data().size() - 1);
    auto locs = *MappedSection<BlockLocation2>::create(map, 0, 24);
    // 8 items in blocks of 4 make 2 blocks.
    auto table = *BlockTableMmap::create(std::move(data), std::move(locs), 2, 4, src.codec());
    const CompactMmap c = std::move(*CompactMmap::create(std::move(table), dense.shape, params_for({4})));
    ReadContext ctx;
    const std::vector<Range> first{{0, 4}};
    {
        auto ok = c.read_data(first, ctx, nullptr);
        ASSERT_TRUE(ok.has_value());
        EXPECT_EQ(gather(*ok, first, 4), reference(dense, first));
    }
    const std::vector<Range> all{{0, 8}};
    // The full range touches the cut-off block, which is refused as InvalidArchive before any
    // decode.
    auto bad = c.read_data(all, ctx, nullptr);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArchive);
    EXPECT_EQ(bad.error().message(), "invalid block location: an (offset, len) pair is out of bounds");
    EXPECT_EQ(loans(ctx), 0u);
}
