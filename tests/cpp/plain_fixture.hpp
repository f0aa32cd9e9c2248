// Test arrays of any dtype over memory the test owns (Plain storages); the caller destinations
// and index helpers come from strided_fixture.hpp.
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
#include "strided_fixture.hpp"
#include "test_support.hpp"
#include "util/row_major.hpp"

namespace vek::test {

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
    if (strides.empty() && !shape.empty()) {
        const ByteStrides dense = row_major_strides(shape, dtype.itemsize());
        strides.assign(dense.begin(), dense.end());
    }
    auto mem = strided_bytes(dtype.itemsize(), shape, strides, fill, lead);
    ArrayStorageAny handle = plain_over(mem, lead, shape, strides, dtype);
    return PlainArray{std::move(mem), lead, shape, strides, std::move(handle)};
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

}  // namespace vek::test
