// Decode-once within a region read: a storage that keeps its regions (read_shared, as the compact
// storages do) and is reached several times by one expression is decoded once per region, and
// nothing is kept past the read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "array.hpp"
#include "codec/read_context.hpp"
#include "ops/binary/op2.hpp"
#include "ops/into_type.hpp"
#include "ops/reduction/reduction.hpp"
#include "ops/shape/concatenate.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"
#include "storage/read_shared.hpp"
#include "test_support.hpp"

using namespace vek;
using vek::testing_support::loans;

namespace {

using U64s = std::vector<uint64_t>;

// What one counting leaf saw.
struct LeafLog {
    int requests = 0;                  // read_data calls
    std::map<std::vector<uint64_t>, int> decodes;  // per region (flattened ranges): times decoded
    std::size_t max_kept = 0;          // the most memo entries seen at a request
    int fail_on_decode = 0;            // this decode (counted from 1) fails; 0: none
    int decoded = 0;
};

// An f64 leaf whose element at row-major index i is i * scale + offset, read through read_shared
// like a compact storage; every decode is counted.
class CountingLeaf final : public ArrayStorage {
public:
    CountingLeaf(U64s shape, double scale, double offset, uint64_t read_bytes, std::shared_ptr<LeafLog> log)
        : shape_(dim_dyn(shape)), scale_(scale), offset_(offset), log_(std::move(log)) {
        ArrayParams p;
        p.set_read_size(read_bytes, read_bytes);
        spec_ = *p.into_spec(shape_.span(), Dtype::scalar(ScalarKind::F64), ArraySpec::COMPACT);
    }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        ++log_->requests;
        log_->max_kept = std::max(log_->max_kept, ctx.memo.size());
        auto decode = [&](StridedBuf* o) -> Result<StridedBuf> {
            VEK_TRY(check_get_range(shape_.span(), ranges));
            VEK_TRY(check_out_buf(o, shape_.size()));
            if (++log_->decoded == log_->fail_on_decode)
                return std::unexpected(Error(ErrorKind::CodecError, "Failed to decompress data with Zstd: test"));
            std::vector<uint64_t> key;
            for (const Range& r : ranges) key.insert(key.end(), {r.start, r.end});
            ++log_->decodes[key];
            const DimDyn ext = ranges_extent(ranges);
            StridedBuf buf = materialize_out_buf(o, ctx, ext.span(), 8, Alignment::of(8),
                                                 spec_.dynamic.read_layout_order.span());
            std::span<std::byte> bytes = buf.data_mut();
            fill(ranges, ext, buf.strides(), bytes);
            return buf;
        };
        return read_shared(*this, ranges, ctx, out, decode);
    }
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return Dtype::scalar(ScalarKind::F64); }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("CountingLeaf"); }

    double at(uint64_t flat) const { return static_cast<double>(flat) * scale_ + offset_; }

private:
    void fill(std::span<const Range> ranges, const DimDyn& ext, const ByteStrides& strides,
              std::span<std::byte> bytes) const {
        const std::size_t n = ext.size();
        for (uint64_t e : ext)
            if (e == 0) return;
        std::vector<uint64_t> idx(n, 0);
        for (;;) {
            uint64_t flat = 0;
            int64_t off = 0;
            for (std::size_t d = 0; d < n; ++d) {
                flat = flat * shape_[d] + ranges[d].start + idx[d];
                off += static_cast<int64_t>(idx[d]) * strides[d];
            }
            const double v = at(flat);
            std::memcpy(bytes.data() + off, &v, 8);
            std::size_t d = n;
            for (;;) {
                if (d == 0) return;
                --d;
                if (++idx[d] < ext[d]) break;
                idx[d] = 0;
            }
        }
    }

    DimDyn shape_;
    double scale_, offset_;
    ArraySpecOwned spec_;
    std::shared_ptr<LeafLog> log_;
};

ArrayStorageAny leaf(U64s shape, double scale, double offset, std::shared_ptr<LeafLog> log,
                     uint64_t read_bytes = 8 * 64) {
    return ArrayStorageAny::make(CountingLeaf(std::move(shape), scale, offset, read_bytes, std::move(log)));
}

IntoType<double> typed(const ArrayStorageAny& h) { return *IntoType<double>::make(h); }

ArrayStorageAny mul(const ArrayStorageAny& a, const ArrayStorageAny& b) {
    return ArrayStorageAny::make(*Mul<double>::make(typed(a), typed(b)));
}
ArrayStorageAny add(const ArrayStorageAny& a, const ArrayStorageAny& b) {
    return ArrayStorageAny::make(*Add<double>::make(typed(a), typed(b)));
}
ArrayStorageAny sub(const ArrayStorageAny& a, const ArrayStorageAny& b) {
    return ArrayStorageAny::make(*Sub<double>::make(typed(a), typed(b)));
}

Ranges whole(std::span<const uint64_t> shape) {
    Ranges r;
    for (uint64_t s : shape) r.push(Range{0, s});
    return r;
}

// The whole of `root` read piecewise (one read scope per region) into a C-ordered buffer.
std::vector<double> read_all(const ArrayStorageAny& root, ReadContext& ctx) {
    const std::span<const uint64_t> shape = root.shape();
    uint64_t count = 1;
    for (uint64_t s : shape) count *= s;
    std::vector<double> out(count);
    ByteStrides strides;
    for (std::size_t d = 0; d < shape.size(); ++d) strides.push(0);
    for (std::size_t d = shape.size(), s = 8; d-- > 0;) {
        strides[d] = static_cast<int64_t>(s);
        s *= shape[d];
    }
    StridedBuf dst = StridedBuf::slice({reinterpret_cast<std::byte*>(out.data()), count * 8}, strides);
    const Ranges all = whole(shape);
    auto r = to_ndarray_buf_slow_dyn<DimDyn>(root, all.span(), ctx, &dst);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return out;
}

int total_decodes(const LeafLog& log) {
    int n = 0;
    for (const auto& [region, times] : log.decodes) n += times;
    return n;
}

}  // namespace

// Every region of a leaf is decoded exactly once, however many times the expression reaches it;
// a leaf reached once, or two different leaves, are read as before.  Values are the expression's.
TEST(ReadMemo, EachSharedLeafRegionIsDecodedOncePerRead) {
    struct Case {
        const char* name;
        ArrayStorageAny (*build)(const ArrayStorageAny& x, const ArrayStorageAny& y);
        double (*value)(double x, double y);
        int x_uses, y_uses;  // requests of each leaf per region: its uses, a shared subtree's counted once
    };
    const Case cases[] = {
        {"x", [](const ArrayStorageAny& x, const ArrayStorageAny&) { return x; },
         [](double x, double) { return x; }, 1, 0},
        {"x*y", [](const ArrayStorageAny& x, const ArrayStorageAny& y) { return mul(x, y); },
         [](double x, double y) { return x * y; }, 1, 1},
        {"x*x", [](const ArrayStorageAny& x, const ArrayStorageAny&) { return mul(x, x); },
         [](double x, double) { return x * x; }, 2, 0},
        {"x*x*x", [](const ArrayStorageAny& x, const ArrayStorageAny&) { return mul(mul(x, x), x); },
         [](double x, double) { return x * x * x; }, 3, 0},
        {"x*x + y*y - (x+x)*y",
         [](const ArrayStorageAny& x, const ArrayStorageAny& y) { return sub(add(mul(x, x), mul(y, y)), mul(add(x, x), y)); },
         [](double x, double y) { return x * x + y * y - (x + x) * y; }, 4, 3},
        {"t + t with t = x*y (a shared subtree)",
         [](const ArrayStorageAny& x, const ArrayStorageAny& y) {
             const ArrayStorageAny t = mul(x, y);
             return add(t, t);
         },
         [](double x, double y) { return x * y + x * y; }, 1, 1},
    };
    const U64s shape{37, 29};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto xl = std::make_shared<LeafLog>(), yl = std::make_shared<LeafLog>();
        const ArrayStorageAny x = leaf(shape, 0.5, 1.0, xl), y = leaf(shape, -0.25, 3.0, yl);
        const ArrayStorageAny root = c.build(x, y);
        ReadContext ctx;
        const std::vector<double> got = read_all(root, ctx);
        for (uint64_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], c.value(0.5 * double(i) + 1.0, -0.25 * double(i) + 3.0)) << "element " << i;

        for (const auto& [log, uses] : {std::pair{xl, c.x_uses}, std::pair{yl, c.y_uses}}) {
            if (uses == 0) continue;
            ASSERT_GT(log->decodes.size(), 1u);  // several regions
            for (const auto& [region, times] : log->decodes) EXPECT_EQ(times, 1);
            EXPECT_EQ(log->requests, uses * static_cast<int>(log->decodes.size()));
        }
        EXPECT_FALSE(ctx.memo.active());
        EXPECT_EQ(ctx.memo.size(), 0u);
        EXPECT_EQ(loans(ctx), 0u);
    }
}

// A node with inputs that the root reaches by several paths is computed once per region: a chain
// that adds each step to itself reaches its leaf by 2^20 paths, yet the leaf is asked only by the
// first step, twice per region.  Nothing stays kept after the read.
TEST(ReadMemo, ASharedNodeWithInputsIsComputedOncePerRegion) {
    auto log = std::make_shared<LeafLog>();
    const ArrayStorageAny x = leaf({300}, 1.0, -5.0, log);
    ArrayStorageAny t = x;
    for (int i = 0; i < 20; ++i) t = add(t, t);
    // The root reaches the chain's end twice, once through a node that also reads the leaf.
    const ArrayStorageAny root = add(mul(t, x), t);
    ReadContext ctx;
    const std::vector<double> got = read_all(root, ctx);
    for (uint64_t i = 0; i < got.size(); ++i) {
        const double v = static_cast<double>(i) - 5.0;
        ASSERT_EQ(got[i], v * 1048576.0 * v + v * 1048576.0) << "element " << i;
    }
    ASSERT_GT(log->decodes.size(), 1u);
    for (const auto& [region, times] : log->decodes) EXPECT_EQ(times, 1);
    EXPECT_EQ(log->requests, 3 * static_cast<int>(log->decodes.size()));  // t's first step twice, mul once
    EXPECT_FALSE(ctx.memo.active());
    EXPECT_EQ(ctx.memo.size(), 0u);
    EXPECT_EQ(loans(ctx), 0u);
}

// concatenate([t, t]) with t = x*y: each copy of t is read straight into its part of the
// destination, so t keeps nothing itself; only the marks on the leaves under it let the second
// copy's reads of x and y take the first copy's.  The read size puts the whole array in one region
// read.
TEST(ReadMemo, LeavesUnderANodeReadTwiceIntoDestinationsAreDecodedOnce) {
    auto xl = std::make_shared<LeafLog>(), yl = std::make_shared<LeafLog>();
    const U64s shape{37, 29};
    const ArrayStorageAny x = leaf(shape, 0.5, 1.0, xl, 8 * 4096), y = leaf(shape, -0.25, 3.0, yl, 8 * 4096);
    const ArrayStorageAny t = mul(x, y);
    std::vector<Array<ArrayStorageAny>> parts{Array<ArrayStorageAny>(t), Array<ArrayStorageAny>(t)};
    auto cat = Concatenate::make(std::move(parts), 0);
    ASSERT_TRUE(cat.has_value()) << cat.error().message();
    const ArrayStorageAny root = ArrayStorageAny::make(std::move(*cat));
    ReadContext ctx;
    const std::vector<double> got = read_all(root, ctx);
    const uint64_t half = 37 * 29;
    ASSERT_EQ(got.size(), 2 * half);
    for (uint64_t i = 0; i < got.size(); ++i) {
        const double k = static_cast<double>(i % half);
        ASSERT_EQ(got[i], (0.5 * k + 1.0) * (-0.25 * k + 3.0)) << "element " << i;
    }
    const std::map<std::vector<uint64_t>, int> once{{{0, 37, 0, 29}, 1}};
    for (const auto& log : {xl, yl}) {
        EXPECT_EQ(log->requests, 2);  // once per copy
        EXPECT_EQ(log->decodes, once);
    }
    EXPECT_EQ(ctx.memo.hits(), 2u);
    EXPECT_EQ(ctx.memo.size(), 0u);
    EXPECT_EQ(loans(ctx), 0u);
}

// Outside a read scope nothing is kept; and a second read decodes everything again.
TEST(ReadMemo, NothingIsKeptOutsideOrAcrossReads) {
    auto log = std::make_shared<LeafLog>();
    const ArrayStorageAny x = leaf({40}, 1.0, 0.0, log, 8 * 1024);
    const ArrayStorageAny sq = mul(x, x);
    const Ranges all = whole(sq.shape());
    ReadContext ctx;
    {
        auto r = sq.read_data(all.span(), ctx, nullptr);  // no scope
        ASSERT_TRUE(r.has_value());
    }
    EXPECT_EQ(log->requests, 2);
    EXPECT_EQ(total_decodes(*log), 2);
    EXPECT_EQ(ctx.memo.size(), 0u);

    for (int read = 1; read <= 2; ++read) {
        const ReadScope scope(ctx, sq.storage());
        auto r = sq.read_data(all.span(), ctx, nullptr);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(ctx.memo.size(), 1u);  // held while the result is in use
    }
    EXPECT_EQ(ctx.memo.size(), 0u);
    EXPECT_EQ(log->requests, 6);
    EXPECT_EQ(total_decodes(*log), 4);  // 2 without a scope, then once per scoped read
    EXPECT_EQ(ctx.memo.hits(), 2u);
    EXPECT_EQ(ctx.memo.kept_count(), 2u);
}

// A failing decode fails the read as before and leaves nothing kept or lent, also when an earlier
// region of the same read was kept.
TEST(ReadMemo, AFailedDecodeKeepsNothing) {
    for (int fail_on : {1, 2, 5}) {
        SCOPED_TRACE(fail_on);
        auto log = std::make_shared<LeafLog>();
        log->fail_on_decode = fail_on;
        const ArrayStorageAny x = leaf({50, 6}, 1.0, 0.0, log);
        const ArrayStorageAny root = add(mul(x, x), x);
        ReadContext ctx;
        std::vector<double> out(300);
        ByteStrides strides{48, 8};
        StridedBuf dst = StridedBuf::slice({reinterpret_cast<std::byte*>(out.data()), out.size() * 8}, strides);
        const Ranges all = whole(root.shape());
        auto r = to_ndarray_buf_slow_dyn<DimDyn>(root, all.span(), ctx, &dst);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Failed to decompress data with Zstd: test");
        EXPECT_EQ(log->decoded, fail_on);
        EXPECT_FALSE(ctx.memo.active());
        EXPECT_EQ(ctx.memo.size(), 0u);
        EXPECT_EQ(loans(ctx), 0u);
    }
}

// A reduction reads its input tile by tile inside one read: each tile of a shared leaf is decoded
// once, and only the tile in hand is kept, not every tile read so far.
TEST(ReadMemo, ReductionTilesAreKeptOneAtATime) {
    auto log = std::make_shared<LeafLog>();
    const ArrayStorageAny x = leaf({64, 5}, 1.0, -7.0, log, 8 * 40);  // tiles of a few rows
    const uint64_t dims[] = {0};
    const ArrayStorageAny sum = ArrayStorageAny::make(*Sum<double>::make(typed(mul(x, x)), dims));
    ReadContext ctx;
    const Ranges all = whole(sum.shape());
    const ReadScope scope(ctx, sum.storage());
    auto r = sum.read_data(all.span(), ctx, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (uint64_t j = 0; j < 5; ++j) {
        double want = 0;
        for (uint64_t i = 0; i < 64; ++i) {
            const double v = static_cast<double>(i * 5 + j) - 7.0;
            want += v * v;
        }
        double got;
        std::memcpy(&got, r->data().data() + j * r->strides()[0], 8);
        EXPECT_EQ(got, want) << j;
    }
    ASSERT_GT(log->decodes.size(), 3u);
    for (const auto& [region, times] : log->decodes) EXPECT_EQ(times, 1);
    EXPECT_EQ(log->requests, 2 * static_cast<int>(log->decodes.size()));
    EXPECT_LE(log->max_kept, 1u);
}

// A chain that doubles a shared node 60 times is 2^60 paths but 61 nodes: working out what is
// reached twice visits each node a bounded number of times.
TEST(ReadMemo, SharedNodesAreFoundWithoutWalkingEveryPath) {
    auto log = std::make_shared<LeafLog>();
    const ArrayStorageAny x = leaf({3}, 1.0, 1.0, log);
    ArrayStorageAny t = x;
    for (int i = 0; i < 60; ++i) t = add(t, t);
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<const ArrayStorage*> shared = nodes_reached_twice(t.storage());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(std::binary_search(shared.begin(), shared.end(), &x.storage(), std::less<>()));
    EXPECT_FALSE(std::binary_search(shared.begin(), shared.end(), &t.storage(), std::less<>()));
}

// The compact storages take part: a*a + b*b - (a+a)*b over two compact arrays decodes each read
// region of a and b once; every further request is answered from the memo.
TEST(ReadMemo, CompactStoragesDecodeEachRegionOnce) {
    const U64s shape{120, 70};
    std::vector<float> av(120 * 70), bv(120 * 70);
    for (std::size_t i = 0; i < av.size(); ++i) {
        av[i] = static_cast<float>(i % 97) * 0.25f - 3.0f;
        bv[i] = static_cast<float>(i % 31) * -0.5f + 1.0f;
    }
    auto compact = [&](std::vector<float>& v) {
        auto mem = std::make_shared<std::vector<float>>(v);
        const U64s strides{70 * 4, 4};
        auto p = Plain::make(mem, reinterpret_cast<const std::byte*>(mem->data()), shape, strides,
                             Dtype::scalar(ScalarKind::F32), {});
        ArrayParams params;
        EXPECT_TRUE(params.set_block_shape(std::vector<uint32_t>{16, 32}).has_value());
        params.set_read_size(4096, 4096);
        ReadContext ctx;
        auto c = compact_with(Array<ArrayStorageAny>(ArrayStorageAny::make(std::move(*p))), params, ctx);
        EXPECT_TRUE(c.has_value());
        return ArrayStorageAny::make(std::move(*c).into_storage());
    };
    const ArrayStorageAny a = compact(av), b = compact(bv);
    auto t = [](const ArrayStorageAny& h) { return *IntoType<float>::make(h); };
    auto f_mul = [&](const ArrayStorageAny& p, const ArrayStorageAny& q) {
        return ArrayStorageAny::make(*Mul<float>::make(t(p), t(q)));
    };
    auto f_add = [&](const ArrayStorageAny& p, const ArrayStorageAny& q) {
        return ArrayStorageAny::make(*Add<float>::make(t(p), t(q)));
    };
    const ArrayStorageAny root = ArrayStorageAny::make(
        *Sub<float>::make(t(f_add(f_mul(a, a), f_mul(b, b))), t(f_mul(f_add(a, a), b))));

    ReadContext ctx;
    std::vector<float> out(av.size());
    StridedBuf dst = StridedBuf::slice({reinterpret_cast<std::byte*>(out.data()), out.size() * 4}, ByteStrides{280, 4});
    const Ranges all = whole(shape);
    auto r = to_ndarray_buf_slow_dyn<Dim<2>>(root, all.span(), ctx, &dst);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float x = av[i], y = bv[i];
        ASSERT_EQ(out[i], x * x + y * y - (x + x) * y) << i;
    }
    // Per region a and b are kept once each; a is asked 4 times, b 3 times.
    const uint64_t regions = ctx.memo.kept_count() / 2;
    EXPECT_GT(regions, 1u);
    EXPECT_EQ(ctx.memo.kept_count(), 2 * regions);
    EXPECT_EQ(ctx.memo.hits(), 5 * regions);
    EXPECT_EQ(ctx.memo.size(), 0u);
}
