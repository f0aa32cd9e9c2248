// Fixtures of the shape-storage tests: dense reference arrays computed the way NumPy would, the
// inputs built over them (Plain in C or Fortran order, Compact), and a check that reads random
// regions of a storage in every destination form and compares them with the reference.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "array.hpp"
#include "codec/read_context.hpp"
#include "storage/any.hpp"
#include "storage/compact.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"
#include "region_walk.hpp"

namespace vek::test {

// "[a, b, c]" for any sequence of numbers.
template <class R>
std::string list(const R& r) {
    std::string s = "[";
    bool first = true;
    for (const auto& x : r) {
        s += (first ? "" : ", ") + fmt::format("{}", x);
        first = false;
    }
    return s + "]";
}
using Rng = std::mt19937_64;

inline DimDyn unravel(std::span<const uint64_t> shape, uint64_t f) {
    DimDyn idx;
    for (std::size_t d = 0; d < shape.size(); ++d) idx.push(0);
    for (std::size_t d = shape.size(); d-- > 0;) {
        idx[d] = f % shape[d];
        f /= shape[d];
    }
    return idx;
}

// A dense C-order array of elements of any item size.
struct Ref {
    DimDyn shape;
    Dtype dtype;
    Bytes bytes;

    std::size_t itemsize() const { return dtype.itemsize(); }
    std::span<const std::byte> at(std::span<const uint64_t> idx) const {
        return std::span<const std::byte>(bytes).subspan(flat_of(shape.span(), idx) * itemsize(), itemsize());
    }
    friend bool operator==(const Ref& a, const Ref& b) {
        return a.shape == b.shape && a.dtype.itemsize() == b.dtype.itemsize() && a.bytes == b.bytes;
    }
};

inline void PrintTo(const Ref& r, std::ostream* os) {
    *os << fmt::format("shape {} ({} bytes)", r.shape, r.bytes.size());
}

inline Ref random_ref(const DimDyn& shape, const Dtype& dtype, Rng& rng) {
    Ref r{shape, dtype, Bytes(count_of(shape.span()) * dtype.itemsize())};
    for (std::byte& b : r.bytes) b = std::byte(rng() & 0xFF);
    return r;
}

// Element k holds the f64 value k.
inline Ref iota_ref(const DimDyn& shape) {
    Ref r{shape, Dtype::scalar(ScalarKind::F64), Bytes(count_of(shape.span()) * 8)};
    for (uint64_t k = 0; k < count_of(shape.span()); ++k) {
        const double v = static_cast<double>(k);
        std::memcpy(r.bytes.data() + k * 8, &v, 8);
    }
    return r;
}

inline std::vector<double> values_of(const Ref& r) {
    std::vector<double> v(r.bytes.size() / 8);
    if (!v.empty()) std::memcpy(v.data(), r.bytes.data(), v.size() * 8);
    return v;
}

// out shape, and out index -> in index.
inline Ref ref_map(const Ref& in, const DimDyn& out_shape, const std::function<DimDyn(const DimDyn&)>& in_index) {
    Ref out{out_shape, in.dtype, Bytes(count_of(out_shape.span()) * in.itemsize())};
    std::byte* p = out.bytes.data();
    for_each_index(out_shape.span(), [&](const DimDyn& idx) {
        const std::span<const std::byte> e = in.at(in_index(idx).span());
        std::memcpy(p, e.data(), e.size());
        p += e.size();
    });
    return out;
}

inline Ref ref_region(const Ref& in, std::span<const Range> ranges) {
    const DimDyn ext = ranges_extent(ranges);
    return ref_map(in, ext, [&](const DimDyn& idx) {
        DimDyn g = idx;
        for (std::size_t d = 0; d < g.size(); ++d) g[d] += ranges[d].start;
        return g;
    });
}

// The elements of a read result of `extents`, in C order; fails the test if one lies outside
// the result's bytes.
inline Ref gather(const StridedBuf& buf, std::span<const uint64_t> extents, const Dtype& dtype) {
    Ref out{dim_dyn(extents), dtype, {}};
    const std::span<const std::byte> bytes = buf.data();
    const std::size_t w = dtype.itemsize();
    EXPECT_EQ(buf.ndim(), extents.size());
    bool inside = true;
    for_each_index(extents, [&](const DimDyn& idx) {
        int64_t off = 0;
        for (std::size_t d = 0; d < idx.size(); ++d) off += static_cast<int64_t>(idx[d]) * buf.strides()[d];
        if (off < 0 || static_cast<uint64_t>(off) + w > bytes.size()) {
            inside = false;
            out.bytes.insert(out.bytes.end(), w, std::byte{0});
            return;
        }
        out.bytes.insert(out.bytes.end(), bytes.begin() + off, bytes.begin() + off + static_cast<int64_t>(w));
    });
    EXPECT_TRUE(inside) << "an element lies outside the result's bytes";
    return out;
}

inline ByteStrides c_strides(std::span<const uint64_t> shape, uint64_t itemsize) {
    ByteStrides s;
    for (std::size_t d = 0; d < shape.size(); ++d) s.push(0);
    uint64_t next = itemsize;
    for (std::size_t d = shape.size(); d-- > 0;) {
        s[d] = static_cast<int64_t>(next);
        next *= std::max<uint64_t>(shape[d], 1);
    }
    return s;
}

// A Plain over a copy of the reference, its memory in C order or in Fortran order.
inline ArrayStorageAny plain_of(const Ref& r, bool fortran = false) {
    const std::size_t n = r.shape.size();
    const uint64_t w = r.itemsize();
    U64s strides(n);
    uint64_t next = w;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t d = fortran ? i : n - 1 - i;
        strides[d] = next;
        next *= std::max<uint64_t>(r.shape[d], 1);
    }
    auto mem = std::make_shared<Bytes>(std::max<std::size_t>(r.bytes.size(), 1));
    for_each_index(r.shape.span(), [&](const DimDyn& idx) {
        uint64_t off = 0;
        for (std::size_t d = 0; d < n; ++d) off += idx[d] * strides[d];
        std::memcpy(mem->data() + off, r.at(idx.span()).data(), w);
    });
    const std::byte* data = mem->data();
    auto p = Plain::make(std::move(mem), data, r.shape.span(), strides, r.dtype, {});
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return ArrayStorageAny::make(std::move(*p));
}

// A Compact cut in random blocks of 1 to 3 elements per dim.
inline ArrayStorageAny compact_of(const Ref& r, Rng& rng) {
    std::vector<uint32_t> block;
    for (uint64_t n : r.shape)
        block.push_back(static_cast<uint32_t>(std::min<uint64_t>(1 + rng() % 3, std::max<uint64_t>(n, 1))));
    ArrayParams params;
    EXPECT_TRUE(params.set_block_shape(block).has_value());
    params.set_read_size(64, 256);
    ReadContext ctx;
    auto c = compact_with(Array<ArrayStorageAny>(plain_of(r)), params, ctx);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return ArrayStorageAny::make(std::move(*c).into_storage());
}

enum class Dest { Fresh, COrder, Fortran, Padded };
inline const char* dest_name(Dest d) {
    switch (d) {
        case Dest::Fresh: return "fresh";
        case Dest::COrder: return "caller C order";
        case Dest::Fortran: return "caller transposed";
        case Dest::Padded: return "caller padded";
    }
    return "?";
}
inline constexpr Dest ALL_DESTS[] = {Dest::Fresh, Dest::COrder, Dest::Fortran, Dest::Padded};

// A caller's buffer for a region: its memory (filled with a sentinel) and its strides.
struct CallerBuf {
    static constexpr std::byte SENTINEL{0xA5};
    Bytes mem;
    ByteStrides strides;

    CallerBuf(std::span<const uint64_t> extents, std::size_t itemsize, Dest kind) {
        const std::size_t n = extents.size();
        for (std::size_t d = 0; d < n; ++d) strides.push(0);
        uint64_t next = itemsize;
        const uint64_t pad = kind == Dest::Padded ? 1 : 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t d = kind == Dest::Fortran ? i : n - 1 - i;
            strides[d] = static_cast<int64_t>(next);
            next *= std::max<uint64_t>(extents[d], 1) + pad;
        }
        mem.assign(next + (kind == Dest::Padded ? itemsize : 0), SENTINEL);
    }
    StridedBuf buf() { return StridedBuf::slice(mem, strides); }

    // Every byte outside the region's elements still holds the sentinel.
    bool rest_untouched(std::span<const uint64_t> extents, std::size_t itemsize) const {
        std::vector<bool> used(mem.size(), false);
        for_each_index(extents, [&](const DimDyn& idx) {
            int64_t off = 0;
            for (std::size_t d = 0; d < idx.size(); ++d) off += static_cast<int64_t>(idx[d]) * strides[d];
            for (std::size_t b = 0; b < itemsize; ++b) used[static_cast<std::size_t>(off) + b] = true;
        });
        for (std::size_t i = 0; i < mem.size(); ++i)
            if (!used[i] && mem[i] != SENTINEL) return false;
        return true;
    }
};

// Reads `ranges` of `node` into `dest` and compares with the reference's region.  A read into a
// caller's buffer must return a view of that buffer with its own strides and leave every other
// byte alone.  Nothing stays on loan once the result is dropped.
inline void expect_region(const ArrayStorage& node, const Ref& want, std::span<const Range> ranges, Dest dest,
                          ReadContext& ctx) {
    SCOPED_TRACE(fmt::format("region {} into {}", Ranges::from_range(ranges), dest_name(dest)));
    const std::size_t before = loans_now();
    const DimDyn ext = ranges_extent(ranges);
    const Ref expected = ref_region(want, ranges);
    {
        if (dest == Dest::Fresh) {
            Result<StridedBuf> got = node.read_data(ranges, ctx, nullptr);
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(gather(*got, ext.span(), want.dtype), expected);
        } else {
            CallerBuf caller(ext.span(), want.itemsize(), dest);
            StridedBuf out = caller.buf();
            Result<StridedBuf> got = node.read_data(ranges, ctx, &out);
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(got->data().data(), caller.mem.data());
            EXPECT_EQ(got->strides(), caller.strides);
            EXPECT_FALSE(got->is_read_only());
            EXPECT_EQ(gather(*got, ext.span(), want.dtype), expected);
            EXPECT_TRUE(caller.rest_untouched(ext.span(), want.itemsize()));
        }
    }
    EXPECT_EQ(loans_now(), before);
}

inline Ranges random_ranges(std::span<const uint64_t> shape, Rng& rng) {
    Ranges r;
    for (uint64_t n : shape) {
        uint64_t a = rng() % (n + 1);
        uint64_t b = rng() % (n + 1);
        if (rng() % 3 == 0) a = 0, b = n;  // often the whole dim
        if (a > b) std::swap(a, b);
        r.push(Range{a, b});
    }
    return r;
}

// The whole array and a few random regions, each into every destination.
inline void expect_reads(const ArrayStorage& node, const Ref& want, Rng& rng, int regions = 4) {
    ASSERT_EQ(dim_dyn(node.shape()), want.shape);
    ReadContext ctx;
    for (int i = 0; i <= regions; ++i) {
        const Ranges ranges = i == 0 ? whole(want.shape.span()) : random_ranges(want.shape.span(), rng);
        for (Dest d : ALL_DESTS) {
            expect_region(node, want, ranges.span(), d, ctx);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// A random shape of `ndim` dims, each 1 to `max_len` long, length 1 often.
inline DimDyn random_shape(std::size_t ndim, uint64_t max_len, Rng& rng) {
    DimDyn s;
    for (std::size_t d = 0; d < ndim; ++d) s.push(rng() % 3 == 0 ? 1 : 1 + rng() % max_len);
    return s;
}

// Plain in C order, Plain in Fortran order, Compact.
enum class Source { PlainC, PlainF, Compact };
inline constexpr Source ALL_SOURCES[] = {Source::PlainC, Source::PlainF, Source::Compact};
inline const char* source_name(Source s) {
    switch (s) {
        case Source::PlainC: return "Plain C";
        case Source::PlainF: return "Plain F";
        case Source::Compact: return "Compact";
    }
    return "?";
}
inline ArrayStorageAny source_of(const Ref& r, Source s, Rng& rng) {
    switch (s) {
        case Source::PlainC: return plain_of(r, false);
        case Source::PlainF: return plain_of(r, true);
        case Source::Compact: return compact_of(r, rng);
    }
    return plain_of(r);
}

// The error of a failed result; fails the test on a success.
template <class T>
std::pair<ErrorKind, std::string> error_of(const Result<T>& r) {
    if (r.has_value()) {
        ADD_FAILURE() << "expected an error";
        return {ErrorKind::Io, "<no error>"};
    }
    return {r.error().kind(), r.error().message()};
}

using KindMessage = std::pair<ErrorKind, std::string>;

// The names of a chain, outermost first, following first children.
inline std::vector<std::string> chain_names(const ArrayStorage& node) {
    std::vector<std::string> names;
    const ArrayStorage* s = &node;
    while (s != nullptr) {
        ArrayStorageInfo info = s->info();
        names.emplace_back(info.name());
        s = info.children().empty() ? nullptr : info.children()[0];
    }
    return names;
}

// One read an input saw.
struct ReadRecord {
    Ranges ranges;
    bool has_out = false;
    const std::byte* out_data = nullptr;
    ByteStrides out_strides;
};

struct RecordLog {
    std::vector<ReadRecord> reads;
    int fail_at = -1;  // this read (0-based) fails after the inner read has drawn its buffers
};

// Forwards to an inner handle and logs every read; can answer with other hints and flags, and
// fail a chosen read.
class Recorder final : public ArrayStorage {
public:
    Recorder(ArrayStorageAny inner, std::shared_ptr<RecordLog> log) : inner_(std::move(inner)), log_(std::move(log)) {
        spec_ = inner_.spec().to_owned();
    }
    Recorder(ArrayStorageAny inner, std::shared_ptr<RecordLog> log, ArraySpecDynamic hints, uint8_t flags)
        : Recorder(std::move(inner), std::move(log)) {
        spec_.dynamic = std::move(hints);
        spec_.flags = flags;
    }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        ReadRecord rec{Ranges::from_range(ranges), out != nullptr, nullptr, {}};
        if (out) {
            rec.out_data = out->data().data();
            rec.out_strides = out->strides();
        }
        log_->reads.push_back(rec);
        Result<StridedBuf> r = inner_.read_data(ranges, ctx, out);
        if (static_cast<int>(log_->reads.size()) - 1 == log_->fail_at)
            return std::unexpected(Error(ErrorKind::CodecError, "recorded failure"));
        return r;
    }
    std::span<const uint64_t> shape() const override { return inner_.shape(); }
    const Dtype& dtype() const override { return inner_.dtype(); }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Recorder", inner_); }

private:
    ArrayStorageAny inner_;
    std::shared_ptr<RecordLog> log_;
    ArraySpecOwned spec_;
};

inline ArrayStorageAny recorded(ArrayStorageAny inner, std::shared_ptr<RecordLog> log) {
    return ArrayStorageAny::make(Recorder(std::move(inner), std::move(log)));
}

// Hints for an n-dim input: block lengths, fixed bits, weights and dim order as given.
inline ArraySpecDynamic hints_of(BlockShape block, std::initializer_list<bool> fixed, ScaleWeights weights,
                                 DimOrder order, float cost = 3.0f) {
    return ArraySpecDynamic(block, DimBitmap::from_bools(fixed), weights, order, cost);
}

inline ArrayStorageAny hinted(ArrayStorageAny inner, ArraySpecDynamic hints, uint8_t flags = 0,
                              std::shared_ptr<RecordLog> log = std::make_shared<RecordLog>()) {
    return ArrayStorageAny::make(Recorder(std::move(inner), std::move(log), std::move(hints), flags));
}

// f64 values of a read result of `extents`, in C order.
inline std::vector<double> doubles(const StridedBuf& buf, std::span<const uint64_t> extents) {
    return values_of(gather(buf, extents, Dtype::scalar(ScalarKind::F64)));
}

}  // namespace vek::test
