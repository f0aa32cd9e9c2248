// Memory the tests lay out themselves: index walks and byte offsets over strided regions,
// Plain arrays over owned bytes, and caller destinations that show every byte a read writes.
// The node fixtures (op2_fixture.hpp, plain_fixture.hpp) and the pipeline tests build on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "ops/into_type.hpp"
#include "storage/any.hpp"
#include "storage/buf.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"

namespace vek::test {

using U64s = std::vector<uint64_t>;
using I64s = std::vector<int64_t>;

template <class T>
T load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(std::byte* p, const T& v) {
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
inline Ranges full_ranges(const U64s& extents) { return full_ranges(std::span<const uint64_t>(extents)); }

template <class T>
T elem(const StridedBuf& b, const U64s& idx) {
    return load<T>(b.data().data() + offset_of(idx, b.strides().span()));
}

// Owned bytes for a region of `shape` at byte `strides` (non-negative) whose element 0 lies
// `lead` bytes in, each element written by fill(element bytes, row-major index); an empty region
// still gets one element's room.
inline std::shared_ptr<std::vector<std::byte>> strided_bytes(std::size_t itemsize, const U64s& shape,
                                                             const I64s& strides,
                                                             const std::function<void(std::byte*, uint64_t)>& fill,
                                                             std::size_t lead) {
    uint64_t span = itemsize;
    bool empty = false;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        empty |= shape[d] == 0;
        if (shape[d] > 0) span += (shape[d] - 1) * static_cast<uint64_t>(strides[d]);
    }
    auto mem = std::make_shared<std::vector<std::byte>>(lead + (empty ? itemsize : span), std::byte{0});
    uint64_t linear = 0;
    for_each_index(shape, [&](const U64s& idx) { fill(mem->data() + lead + offset_of(idx, strides), linear++); });
    return mem;
}

// A Plain storage over `mem` from byte `lead` on.
inline ArrayStorageAny plain_over(const std::shared_ptr<std::vector<std::byte>>& mem, std::size_t lead,
                                  const U64s& shape, const I64s& strides, const Dtype& dtype) {
    const U64s ustrides(strides.begin(), strides.end());
    auto p = Plain::make(KeepAlive(mem), mem->data() + lead, shape, ustrides, dtype, {});
    if (!p.has_value()) throw std::runtime_error(p.error().message());
    return ArrayStorageAny::make(std::move(*p));
}

// A typed Plain array in its own memory with element strides (0 repeats one element along a
// dim).  Element k of `value`, in row-major logical order, is written to its place; along a
// broadcast dim the last write wins, so at() is the truth.
template <class T>
struct StridedArray {
    std::shared_ptr<std::vector<std::byte>> mem;
    std::size_t offset = 0;  // byte offset of element 0
    U64s shape;
    I64s strides;  // bytes
    ArrayStorageAny handle;

    T at(const U64s& idx) const { return load<T>(mem->data() + offset + offset_of(idx, strides)); }
    IntoType<T> view() const { return *IntoType<T>::make(handle); }
};

template <class T>
StridedArray<T> strided_array(const U64s& shape, const I64s& elem_strides, const std::function<T(uint64_t)>& value,
                              std::size_t byte_offset = 0) {
    I64s strides;
    for (std::size_t d = 0; d < shape.size(); ++d) strides.push_back(elem_strides[d] * static_cast<int64_t>(sizeof(T)));
    auto mem = strided_bytes(
        sizeof(T), shape, strides, [&](std::byte* p, uint64_t k) { store<T>(p, value(k)); }, byte_offset);
    ArrayStorageAny handle = plain_over(mem, byte_offset, shape, strides, static_dtype<T>());
    return StridedArray<T>{std::move(mem), byte_offset, shape, strides, std::move(handle)};
}

template <class T>
ArrayStorageAny scalar_handle(const U64s& shape, T value) {
    auto s = Scalar<T>::make(shape, {}, value);
    if (!s.has_value()) throw std::runtime_error(s.error().message());
    return ArrayStorageAny::make(std::move(*s));
}

// A caller's destination in its own memory, every byte a marker until written.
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
    const std::byte* at(const U64s& idx) const { return mem.data() + offset + offset_of(idx, strides); }
    // Bytes outside every element position still hold the marker.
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

}  // namespace vek::test
