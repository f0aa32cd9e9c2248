// Test fixture of the reduction tests: a leaf over test-owned memory with a chosen memory layout
// and read shape, which records its reads and can fail on request, plus helpers to build typed
// nodes and read their output back in row-major order.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/into_type.hpp"
#include "ops/reduction/reduction.hpp"
#include "storage/any.hpp"
#include "storage/params.hpp"
#include "test_support.hpp"

namespace vek::test {

using U64s = std::vector<uint64_t>;

struct SourceLog {
    std::vector<Ranges> reads;
    std::size_t fail_at = 0;  // this read (counted from 1) fails; 0: none does
};

// How a MemSource lays out its elements.
struct Layout {
    std::vector<uint8_t> order;  // memory order of the dims, outermost first; empty: row-major
    uint64_t gap = 1;            // the innermost memory dim steps by gap elements
};

// Read shape: the block-shape hint, and a read size of exactly its element count, so the driver
// reads blocks of `hint` (clipped to the request).  Empty: one block per request.
struct ReadShape {
    U64s hint;
};

// Element (i0, ...) at sum(i_d * strides_d) bytes from the start of the memory.  Reads without a
// destination return a view from the region's first element.
class MemSource final : public ArrayStorage {
public:
    MemSource(std::shared_ptr<std::vector<std::byte>> mem, const U64s& shape, ByteStrides strides, Dtype dtype,
              ArraySpecOwned spec, std::shared_ptr<SourceLog> log)
        : mem_(std::move(mem)),
          shape_(dim_dyn(shape)),
          strides_(strides),
          dtype_(std::move(dtype)),
          spec_(std::move(spec)),
          log_(std::move(log)) {}

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext&, StridedBuf* out) const override {
        Ranges seen;
        seen.extend(ranges);
        log_->reads.push_back(seen);
        if (log_->reads.size() == log_->fail_at)
            return std::unexpected(Error(ErrorKind::Io, fmt::format("IO error: read {} failed", log_->fail_at)));
        VEK_TRY(check_get_range(shape_.span(), ranges));
        VEK_TRY(check_out_buf(out, shape_.size()));
        uint64_t off = 0;
        for (std::size_t d = 0; d < ranges.size(); ++d) off += ranges[d].start * static_cast<uint64_t>(strides_[d]);
        off = std::min<uint64_t>(off, mem_->size());
        StridedBuf view = StridedBuf::view(std::span<const std::byte>(*mem_).subspan(off), strides_);
        if (out == nullptr) return view;
        const DimDyn ext = ranges_extent(ranges);
        StridedBuf dst = StridedBuf::slice(out->data_mut(), out->strides());
        dst.copy_from(view.data(), strides_.span(), ext.span(), dtype_);
        return dst;
    }
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return dtype_; }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("MemSource"); }

private:
    std::shared_ptr<std::vector<std::byte>> mem_;
    DimDyn shape_;
    ByteStrides strides_;
    Dtype dtype_;
    ArraySpecOwned spec_;
    std::shared_ptr<SourceLog> log_;
};

inline ArraySpecOwned test_spec(std::size_t ndim, const ReadShape& rs, uint16_t itemsize) {
    BlockShape hint;
    DimOrder order;
    ScaleWeights weights;
    uint64_t elems = 1;
    for (std::size_t d = 0; d < ndim; ++d) {
        const uint64_t h = rs.hint.empty() ? uint64_t{1} << 30 : rs.hint[d];
        hint.push(static_cast<uint32_t>(std::min<uint64_t>(h, UINT32_MAX)));
        elems = rs.hint.empty() ? UINT64_MAX / 4 : elems * h;
        order.push(static_cast<uint8_t>(d));
        weights.push(0);
    }
    const uint64_t bytes = rs.hint.empty() ? UINT64_MAX / 2 : elems * itemsize;
    return ArraySpecOwned{std::make_shared<const ArraySpecShared>(ArraySpecShared{ReadSize{bytes, bytes}, 4096, EncoderParams{}}),
                          ArraySpecDynamic(hint, DimBitmap(ndim), weights, order, 1.0f), 0};
}

// A handle over `values` (row-major logical order) laid out as `layout` says.
template <class T>
ArrayStorageAny mem_source(const std::vector<T>& values, const U64s& shape, Layout layout = {}, ReadShape rs = {},
                           std::shared_ptr<SourceLog> log = nullptr) {
    const std::size_t n = shape.size();
    if (layout.order.empty())
        for (std::size_t d = 0; d < n; ++d) layout.order.push_back(static_cast<uint8_t>(d));
    uint64_t count = 1;
    for (uint64_t e : shape) count *= e;
    EXPECT_EQ(values.size(), count);
    // Strides in elements: innermost memory dim steps by gap.
    U64s el_strides(n, 0);
    uint64_t next = layout.gap;
    for (std::size_t i = n; i-- > 0;) {
        el_strides[layout.order[i]] = next;
        next *= std::max<uint64_t>(shape[layout.order[i]], 1);
    }
    auto mem = std::make_shared<std::vector<std::byte>>(std::max<uint64_t>(next, 1) * sizeof(T), std::byte{0xA5});
    ByteStrides strides;
    for (uint64_t s : el_strides) strides.push(static_cast<int64_t>(s * sizeof(T)));
    U64s idx(n, 0);
    for (uint64_t lin = 0; lin < count; ++lin) {
        uint64_t rem = lin, off = 0;
        for (std::size_t d = n; d-- > 0;) {
            off += (rem % shape[d]) * el_strides[d];
            rem /= shape[d];
        }
        std::memcpy(mem->data() + off * sizeof(T), &values[lin], sizeof(T));
    }
    if (!log) log = std::make_shared<SourceLog>();
    return ArrayStorageAny::make(MemSource(std::move(mem), shape, strides, static_dtype<T>(),
                                           test_spec(n, rs, sizeof(T)), std::move(log)));
}

template <class T>
IntoType<T> typed(ArrayStorageAny handle) {
    auto r = IntoType<T>::make(std::move(handle));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

inline Ranges full_ranges(std::span<const uint64_t> shape) {
    Ranges r;
    for (uint64_t e : shape) r.push(Range{0, e});
    return r;
}

// The elements of a read result in row-major order of `extents`.
template <class O>
std::vector<O> values_of(const StridedBuf& buf, std::span<const uint64_t> extents) {
    std::vector<O> out;
    uint64_t count = 1;
    for (uint64_t e : extents) count *= e;
    const std::byte* base = buf.data().data();
    for (uint64_t lin = 0; lin < count; ++lin) {
        uint64_t rem = lin;
        int64_t off = 0;
        for (std::size_t d = extents.size(); d-- > 0;) {
            off += static_cast<int64_t>(rem % extents[d]) * buf.strides()[d];
            rem /= extents[d];
        }
        O v;
        std::memcpy(&v, base + off, sizeof(O));
        out.push_back(v);
    }
    return out;
}

// Reads the whole node (or `ranges`) and returns its elements row-major.
template <class O>
std::vector<O> read_all(const ArrayStorage& node, ReadContext& ctx, std::optional<Ranges> ranges = std::nullopt) {
    const Ranges r = ranges ? *ranges : full_ranges(node.shape());
    Result<StridedBuf> got = node.read_data(r.span(), ctx, nullptr);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    if (!got) return {};
    return values_of<O>(*got, ranges_extent(r.span()).span());
}

using testing_support::loans;
using testing_support::panic_text;

template <class T>
auto bits_of(T x) {
    if constexpr (sizeof(T) == 2)
        return std::bit_cast<uint16_t>(x);
    else if constexpr (sizeof(T) == 4)
        return std::bit_cast<uint32_t>(x);
    else
        return std::bit_cast<uint64_t>(x);
}

}  // namespace vek::test
