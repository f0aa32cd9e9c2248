// Test fixture for the shape storages that re-map or join regions (roll, repeat, tile,
// concatenate, stack): dense reference arrays, an input that records what it is asked for,
// destination layouts, and the pool-loan check.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "array.hpp"
#include "codec/read_context.hpp"
#include "storage/any.hpp"
#include "storage/compact.hpp"
#include "storage/plain.hpp"
#include "region_walk.hpp"
#include "util/buf_pool.hpp"

namespace vek::test {

// `node` names itself `name`, has exactly `inputs` as its children in order, and is not compact.
inline void expect_node_over(const ArrayStorageAny& node, std::string_view name,
                             std::span<const ArrayStorageAny> inputs) {
    const ArrayStorageInfo info = node.storage().info();
    EXPECT_EQ(info.name(), name);
    ASSERT_EQ(info.children().size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const auto* child = dynamic_cast<const ArrayStorageAny*>(info.children()[k]);
        ASSERT_NE(child, nullptr) << k;
        EXPECT_TRUE(child->same_node(inputs[k])) << k;
    }
    EXPECT_TRUE(node.as_compact() == nullptr);
}

// The region of `extents` of a read result, as row-major bytes.
inline Bytes gather(const StridedBuf& buf, std::span<const uint64_t> extents, std::size_t itemsize) {
    Bytes out;
    const std::span<const std::byte> bytes = buf.data();
    EXPECT_EQ(buf.ndim(), extents.size());
    for_each_index(extents, [&](std::span<const uint64_t> idx) {
        int64_t off = 0;
        for (std::size_t d = 0; d < idx.size(); ++d) off += static_cast<int64_t>(idx[d]) * buf.strides()[d];
        out.insert(out.end(), bytes.begin() + off, bytes.begin() + off + static_cast<int64_t>(itemsize));
    });
    return out;
}

// A row-major array of random bytes: the reference every read is compared against.
struct Dense {
    U64s shape;
    Dtype dtype;
    std::shared_ptr<Bytes> mem;

    std::size_t itemsize() const { return dtype.itemsize(); }
    // The bytes of one element.
    std::span<const std::byte> at(std::span<const uint64_t> idx) const {
        return std::span<const std::byte>(*mem).subspan(flat_of(shape, idx) * itemsize(), itemsize());
    }
};

inline Dense random_dense(U64s shape, Dtype dtype, uint32_t seed) {
    const uint64_t n = count_of(shape) * dtype.itemsize();
    auto mem = std::make_shared<Bytes>(n);
    std::mt19937 rng(seed);
    for (std::byte& b : *mem) b = std::byte(rng() & 0xFF);
    return Dense{std::move(shape), std::move(dtype), std::move(mem)};
}

// Row-major int32 values.
inline Dense dense_i32(U64s shape, const std::vector<int32_t>& values) {
    EXPECT_EQ(count_of(shape), values.size());
    auto mem = std::make_shared<Bytes>(values.size() * sizeof(int32_t));
    if (!values.empty()) std::memcpy(mem->data(), values.data(), mem->size());
    return Dense{std::move(shape), Dtype::scalar(ScalarKind::I32), std::move(mem)};
}

inline std::vector<int32_t> as_i32(const Bytes& b) {
    std::vector<int32_t> v(b.size() / sizeof(int32_t));
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(int32_t));
    return v;
}

// How an input is stored.
enum class Source { PlainC, PlainF, Compact };
inline const char* source_name(Source s) {
    switch (s) {
        case Source::PlainC: return "plain row-major";
        case Source::PlainF: return "plain column-major";
        case Source::Compact: return "compact";
    }
    return "?";
}

// The dense array behind a Plain storage over its own memory (row-major), over a column-major
// copy, or compacted into blocks of at most 2 per dim.
inline ArrayStorageAny store(const Dense& a, Source how) {
    const std::size_t n = a.shape.size();
    const std::size_t w = a.itemsize();
    U64s strides(n);
    auto make_plain = [&](std::shared_ptr<Bytes> mem) {
        auto p = Plain::make(mem, mem->data(), a.shape, strides, a.dtype, {});
        EXPECT_TRUE(p.has_value()) << p.error().message();
        return ArrayStorageAny::make(std::move(*p));
    };
    uint64_t s = w;
    if (how == Source::PlainF) {
        for (std::size_t d = 0; d < n; ++d) strides[d] = s, s *= a.shape[d];
        auto mem = std::make_shared<Bytes>(a.mem->size());
        for_each_index(a.shape, [&](std::span<const uint64_t> idx) {
            uint64_t off = 0;
            for (std::size_t d = 0; d < n; ++d) off += idx[d] * strides[d];
            std::memcpy(mem->data() + off, a.at(idx).data(), w);
        });
        return make_plain(mem);
    }
    for (std::size_t d = n; d-- > 0;) strides[d] = s, s *= a.shape[d];
    ArrayStorageAny plain = make_plain(a.mem);
    if (how == Source::PlainC) return plain;
    std::vector<uint32_t> block;
    for (uint64_t len : a.shape) block.push_back(static_cast<uint32_t>(std::min<uint64_t>(2, std::max<uint64_t>(len, 1))));
    ArrayParams params;
    EXPECT_TRUE(params.set_block_shape(block).has_value());
    ReadContext ctx;
    auto c = compact_with(Array<ArrayStorageAny>(plain), params, ctx);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return ArrayStorageAny::make(std::move(*c).into_storage());
}

// ---- an input that records its reads ----

struct ReadRecord {
    Ranges ranges;
    const std::byte* out = nullptr;  // the destination's first byte, or null without one
    std::size_t out_len = 0;
    ByteStrides out_strides;
};

struct ReadLog {
    std::vector<ReadRecord> reads;
    int fail_at = 0;  // 1-based read that fails after the inner read ran; 0: none
};

// Forwards every operation to `inner`, logs each read and, on request, fails one.
class Recorder final : public ArrayStorage {
public:
    Recorder(ArrayStorageAny inner, std::shared_ptr<ReadLog> log) : inner_(std::move(inner)), log_(std::move(log)) {}

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        ReadRecord rec;
        rec.ranges = Ranges::from_range(ranges);
        if (out != nullptr) {
            rec.out = out->data().data();
            rec.out_len = out->data().size();
            rec.out_strides = out->strides();
        }
        log_->reads.push_back(rec);
        Result<StridedBuf> r = inner_.read_data(ranges, ctx, out);
        if (static_cast<int>(log_->reads.size()) == log_->fail_at)
            return std::unexpected(Error(ErrorKind::Io, fmt::format("IO error: read {} failed", log_->fail_at)));
        return r;
    }
    std::span<const uint64_t> shape() const override { return inner_.shape(); }
    const Dtype& dtype() const override { return inner_.dtype(); }
    ArraySpec spec() const override { return inner_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Recorder", inner_); }

private:
    ArrayStorageAny inner_;
    std::shared_ptr<ReadLog> log_;
};

inline ArrayStorageAny recorded(ArrayStorageAny inner, std::shared_ptr<ReadLog> log) {
    return ArrayStorageAny::make(Recorder(std::move(inner), std::move(log)));
}

// A storage that only answers its metadata; for the hints of joins.
class Hinted final : public ArrayStorage {
public:
    Hinted(DimDyn shape, Dtype dtype, ArraySpecOwned spec)
        : shape_(shape), dtype_(std::move(dtype)), spec_(std::move(spec)) {}

    Result<StridedBuf> read_data(std::span<const Range>, ReadContext&, StridedBuf*) const override {
        return std::unexpected(Error(ErrorKind::Io, "not readable"));
    }
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return dtype_; }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Hinted"); }

private:
    DimDyn shape_;
    Dtype dtype_;
    ArraySpecOwned spec_;
};

inline ArrayStorageAny hinted(DimDyn shape, ArraySpecDynamic hints, Dtype dtype = Dtype::scalar(ScalarKind::F32)) {
    auto shared = std::make_shared<const ArraySpecShared>(ArraySpecShared{ReadSize{64, 4096}, 16, EncoderParams{}});
    return ArrayStorageAny::make(Hinted(shape, std::move(dtype), ArraySpecOwned{shared, std::move(hints), 3}));
}

// ---- destinations ----

enum class Layout { Fresh, RowMajor, Transposed, Padded };
inline const char* layout_name(Layout l) {
    switch (l) {
        case Layout::Fresh: return "fresh";
        case Layout::RowMajor: return "row-major";
        case Layout::Transposed: return "transposed";
        case Layout::Padded: return "padded";
    }
    return "?";
}

// A caller's buffer for a region of `extents`: memory filled with 0xEE and a slice over it
// whose strides follow the layout (row-major; dims reversed; row-major with one spare element
// after every dim's run).
struct OutBuf {
    Bytes mem;
    StridedBuf buf = StridedBuf::slice({}, {});

    OutBuf(Layout layout, std::span<const uint64_t> extents, std::size_t itemsize) {
        const std::size_t n = extents.size();
        ByteStrides strides;
        for (std::size_t d = 0; d < n; ++d) strides.push(0);
        uint64_t next = itemsize;
        auto place = [&](std::size_t d) {
            strides[d] = static_cast<int64_t>(next);
            next *= extents[d] + (layout == Layout::Padded ? 1 : 0);
        };
        if (layout == Layout::Transposed)
            for (std::size_t d = 0; d < n; ++d) place(d);
        else
            for (std::size_t d = n; d-- > 0;) place(d);
        mem.assign(next + itemsize, std::byte{0xEE});
        buf = StridedBuf::slice(mem, strides);
    }
};

// Reads `ranges` of `node` into the layout and returns the region's row-major bytes; checks that
// a read into a caller's buffer returns a view of that very buffer and that nothing stays on
// loan once the result is dropped.
inline Bytes read_region(const ArrayStorage& node, std::span<const Range> ranges, Layout layout, ReadContext& ctx) {
    const std::size_t w = node.dtype().itemsize();
    const DimDyn extents = ranges_extent(ranges);
    const std::size_t before = loans_now();
    Bytes got;
    {
        std::unique_ptr<OutBuf> out;
        if (layout != Layout::Fresh) out = std::make_unique<OutBuf>(layout, extents.span(), w);
        auto r = node.read_data(ranges, ctx, out ? &out->buf : nullptr);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        if (!r.has_value()) return {};
        if (out) {
            EXPECT_EQ(r->data().data(), out->buf.data().data());
            EXPECT_EQ(r->strides(), out->buf.strides());
        }
        got = gather(*r, extents.span(), w);
    }
    EXPECT_EQ(loans_now(), before);
    return got;
}

// The expected bytes of a region: `source(idx)` names the element shown at output index idx.
inline Bytes expected_region(std::span<const Range> ranges,
                             const std::function<std::span<const std::byte>(std::span<const uint64_t>)>& source) {
    Bytes want;
    const DimDyn extents = ranges_extent(ranges);
    U64s pos(ranges.size());
    for_each_index(extents.span(), [&](std::span<const uint64_t> idx) {
        for (std::size_t d = 0; d < idx.size(); ++d) pos[d] = ranges[d].start + idx[d];
        const std::span<const std::byte> e = source(pos);
        want.insert(want.end(), e.begin(), e.end());
    });
    return want;
}

// Dtypes that reach every copy loop: the word widths, the two-word pairs and the byte-wise copy.
inline std::vector<Dtype> copy_dtypes() {
    std::vector<Dtype> v = {Dtype::scalar(ScalarKind::U8), Dtype::scalar(ScalarKind::I16),
                            Dtype::scalar(ScalarKind::F32), Dtype::scalar(ScalarKind::F64),
                            Dtype::scalar(ScalarKind::ComplexF32), Dtype::scalar(ScalarKind::ComplexF64)};
    const std::vector<DtypeField> odd = {{"x", 0, Dtype::scalar(ScalarKind::U8)},
                                         {"y", 1, Dtype::scalar(ScalarKind::I16)}};
    v.push_back(*Dtype::new_struct(odd, {}, 3, 1));
    return v;
}

// A random range of a dim of length n (empty ranges included).
inline Range random_range(std::mt19937& rng, uint64_t n) {
    uint64_t a = rng() % (n + 1);
    uint64_t b = rng() % (n + 1);
    if (a > b) std::swap(a, b);
    if (rng() % 8 == 0) b = a;
    return Range{a, b};
}

}  // namespace vek::test
