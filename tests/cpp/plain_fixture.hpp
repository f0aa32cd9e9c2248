// Test arrays over memory the test owns (Plain storages), and caller destinations that show
// every byte a read writes.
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
#include "storage/any.hpp"
#include "storage/buf.hpp"
#include "storage/plain.hpp"
#include "test_support.hpp"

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

inline Ranges full_ranges(const U64s& extents) {
    Ranges r;
    for (uint64_t e : extents) r.push(Range{0, e});
    return r;
}

using testing_support::loans;

template <class T>
T unwrap(Result<T> r) {
    if (!r.has_value()) throw std::runtime_error(r.error().message());
    return std::move(*r);
}

// A Plain array over owned bytes: element idx at mem + offset + sum(idx * strides).
struct PlainArray {
    std::shared_ptr<std::vector<std::byte>> mem;
    std::size_t offset = 0;
    U64s shape;
    I64s strides;  // bytes, non-negative
    ArrayStorageAny handle;

    const std::byte* at(const U64s& idx) const { return mem->data() + offset + offset_of(idx, strides); }
};

// An array of `dtype` elements of `shape` at byte strides `strides` (row-major dense when
// empty), each element's bytes written by fill(element bytes, row-major index).
inline PlainArray plain_array(const Dtype& dtype, const U64s& shape, I64s strides,
                              const std::function<void(std::byte*, uint64_t)>& fill, std::size_t lead = 0) {
    const std::size_t item = dtype.itemsize();
    if (strides.empty() && !shape.empty()) {
        strides.assign(shape.size(), 0);
        int64_t s = static_cast<int64_t>(item);
        for (std::size_t d = shape.size(); d-- > 0;) {
            strides[d] = s;
            s *= static_cast<int64_t>(shape[d]);
        }
    }
    uint64_t span = item;
    bool empty = false;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        empty |= shape[d] == 0;
        if (shape[d] > 0) span += (shape[d] - 1) * static_cast<uint64_t>(strides[d]);
    }
    auto mem = std::make_shared<std::vector<std::byte>>(lead + (empty ? item : span), std::byte{0});
    uint64_t linear = 0;
    for_each_index(shape, [&](const U64s& idx) { fill(mem->data() + lead + offset_of(idx, strides), linear++); });
    const U64s ustrides(strides.begin(), strides.end());
    Plain p = unwrap(Plain::make(KeepAlive(mem), mem->data() + lead, shape, ustrides, dtype, {}));
    return PlainArray{mem, lead, shape, strides, ArrayStorageAny::make(std::move(p))};
}

// A typed array whose element k (row-major) is values[k % values.size()].
template <class T>
PlainArray plain_of(const std::vector<T>& values, const U64s& shape, const I64s& elem_strides = {},
                    std::size_t lead = 0) {
    I64s strides;
    for (int64_t s : elem_strides) strides.push_back(s * static_cast<int64_t>(sizeof(T)));
    return plain_array(
        Dtype::scalar(scalar_kind_of<T>), shape, strides,
        [&](std::byte* p, uint64_t k) { store<T>(p, values[k % values.size()]); }, lead);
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
