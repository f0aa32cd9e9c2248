// Inputs, destinations and read helpers shared by the two-input node tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/into_type.hpp"
#include "ops/op2.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"

namespace vek::test {

using U64s = std::vector<uint64_t>;
using I64s = std::vector<int64_t>;

template <class T>
T load_elem(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store_elem(std::byte* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Calls f(idx) for every index tuple of `extents`, last dim fastest.
inline void for_each_index(const U64s& extents, const std::function<void(const U64s&)>& f) {
    for (uint64_t e : extents)
        if (e == 0) return;
    U64s idx(extents.size(), 0);
    for (;;) {
        f(idx);
        std::size_t d = extents.size();
        for (;;) {
            if (d == 0) return;
            --d;
            if (++idx[d] < extents[d]) break;
            idx[d] = 0;
        }
    }
}

inline int64_t offset_of(const U64s& idx, std::span<const int64_t> strides) {
    int64_t off = 0;
    for (std::size_t d = 0; d < idx.size(); ++d) off += static_cast<int64_t>(idx[d]) * strides[d];
    return off;
}

inline Ranges full_ranges(std::span<const uint64_t> extents) {
    Ranges r;
    for (uint64_t e : extents) r.push(Range{0, e});
    return r;
}

// A Plain array in its own memory with element strides (0 repeats one element along a dim).
// Element k of `values`, in row-major logical order, is written to its place; along a
// broadcast dim the last write wins, so at() is the truth.
template <class T>
struct PlainArray {
    std::shared_ptr<std::vector<std::byte>> mem;
    std::size_t offset = 0;
    U64s shape;
    I64s strides;  // bytes
    ArrayStorageAny handle;

    T at(const U64s& idx) const { return load_elem<T>(mem->data() + offset + offset_of(idx, strides)); }
    IntoType<T> view() const { return *IntoType<T>::make(handle); }
};

template <class T>
PlainArray<T> plain_array(const U64s& shape, const I64s& elem_strides, const std::function<T(uint64_t)>& value,
                          std::size_t byte_offset = 0) {
    I64s strides;
    uint64_t span = sizeof(T);
    bool empty = false;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        strides.push_back(elem_strides[d] * static_cast<int64_t>(sizeof(T)));
        empty |= shape[d] == 0;
        if (shape[d] > 0) span += (shape[d] - 1) * static_cast<uint64_t>(strides[d]);
    }
    auto mem = std::make_shared<std::vector<std::byte>>(byte_offset + (empty ? sizeof(T) : span), std::byte{0});
    uint64_t linear = 0;
    for_each_index(shape, [&](const U64s& idx) {
        store_elem<T>(mem->data() + byte_offset + offset_of(idx, strides), value(linear++));
    });
    const U64s ustrides(strides.begin(), strides.end());
    auto p = Plain::make(KeepAlive(mem), mem->data() + byte_offset, shape, ustrides, static_dtype<T>(), {});
    if (!p.has_value()) throw std::runtime_error(p.error().message());
    return PlainArray<T>{mem, byte_offset, shape, strides, ArrayStorageAny::make(std::move(*p))};
}

// Row-major contiguous.
template <class T>
PlainArray<T> dense_array(const U64s& shape, const std::vector<T>& values) {
    I64s es(shape.size(), 1);
    for (std::size_t d = shape.size(); d-- > 1;) es[d - 1] = es[d] * static_cast<int64_t>(shape[d]);
    return plain_array<T>(shape, es, [&](uint64_t k) { return values.at(k); });
}

template <class T>
ArrayStorageAny scalar_handle(const U64s& shape, T value) {
    auto s = Scalar<T>::make(shape, {}, value);
    if (!s.has_value()) throw std::runtime_error(s.error().message());
    return ArrayStorageAny::make(std::move(*s));
}

// A caller's destination in its own memory; bytes outside the elements keep a marker.
struct Dest {
    std::vector<std::byte> mem;
    std::size_t offset = 0;
    U64s shape;
    I64s strides;
    std::size_t itemsize = 0;

    static constexpr std::byte MARK{0xCD};

    Dest(const U64s& shape_, const I64s& elem_strides, std::size_t itemsize_, std::size_t lead = 8,
         std::size_t tail = 8)
        : offset(lead), shape(shape_), itemsize(itemsize_) {
        uint64_t span = itemsize;
        for (std::size_t d = 0; d < shape.size(); ++d) {
            strides.push_back(elem_strides[d] * static_cast<int64_t>(itemsize));
            if (shape[d] > 0) span += (shape[d] - 1) * static_cast<uint64_t>(strides[d]);
        }
        mem.assign(lead + span + tail, MARK);
    }
    StridedBuf buf() { return StridedBuf::slice(std::span(mem).subspan(offset), ByteStrides::from_range(strides)); }
    bool untouched_outside() const {
        std::vector<bool> inside(mem.size(), false);
        for_each_index(shape, [&](const U64s& idx) {
            const int64_t o = static_cast<int64_t>(offset) + offset_of(idx, strides);
            for (std::size_t i = 0; i < itemsize; ++i) inside[static_cast<std::size_t>(o) + i] = true;
        });
        for (std::size_t i = 0; i < mem.size(); ++i)
            if (!inside[i] && mem[i] != MARK) return false;
        return true;
    }
};

template <class T>
T elem(const StridedBuf& b, const U64s& idx) {
    return load_elem<T>(b.data().data() + offset_of(idx, b.strides().span()));
}

// Reads the whole of `s` (or `ranges`) and returns its elements in row-major order.
template <class T>
std::vector<T> read_values(const ArrayStorage& s, ReadContext& ctx, std::span<const Range> ranges,
                           StridedBuf* out = nullptr) {
    auto r = s.read_data(ranges, ctx, out);
    if (!r.has_value()) throw std::runtime_error(r.error().message());
    U64s ext;
    for (const Range& rg : ranges) ext.push_back(rg.end - rg.start);
    std::vector<T> v;
    for_each_index(ext, [&](const U64s& idx) { v.push_back(elem<T>(*r, idx)); });
    return v;
}
template <class T>
std::vector<T> read_values(const ArrayStorage& s, ReadContext& ctx) {
    const Ranges r = full_ranges(s.shape());
    return read_values<T>(s, ctx, r.span());
}

// The message of the Panic that f throws, or "<no panic>".
template <class F>
std::string panic_text(F&& f) {
    try {
        f();
    } catch (const Panic& p) {
        return p.message();
    }
    return "<no panic>";
}

inline std::size_t loans(const ReadContext& ctx) {
#if VEK_COUNT_LOANS
    return ctx.pool.loans();
#else
    (void)ctx;
    return 0;
#endif
}

}  // namespace vek::test
