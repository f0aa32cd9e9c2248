// What every shape storage shares: the read-request check, the ways a read hands its result
// back, and small helpers for the views and copies those need.
//
// A shape storage presents one or more inputs under another shape.  It is complete when its
// constructor returns, holds its inputs through shared handles and keeps no state between
// reads, so one storage may be read from several threads at once, each with its own context.
//
// A read answers in one of these forms:
// - zero copy: the input's own result (pooled or not) with only its dims and strides rewritten
//   (`restride`);
// - pass-through: the input writes straight into a view of the caller's memory (`sub_view`), and
//   the caller gets `out_view` of its own buffer back;
// - copy: the input's result copied into the caller's buffer (`copy_region`, storage/buf.hpp);
// - assembled: a `destination` (the caller's buffer or a pooled one laid out in the storage's
//   dim order) filled by several input reads or copies;
// - forwarded: the input's result for shifted ranges, untouched.
// Errors of the inputs pass through unchanged; pooled buffers go back to their pool on every
// path, errors included (RAII).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "storage/any.hpp"
#include "storage/buf.hpp"
#include "storage/params.hpp"
#include "util/arrayvec.hpp"
#include "util/iter/nd.hpp"

namespace vek {

class ReadContext;

// Dim indices of one array (dim maps, permutations), at most NDIM_MAX.
using DimIndices = ArrayVec<uint8_t, NDIM_MAX>;

namespace shape_ops {

// Checks of a read request in the usual order: the number of ranges, then every range against
// the shape (first failing dim), then the output buffer.
Status check_request(std::span<const uint64_t> shape, std::span<const Range> ranges, const StridedBuf* out);

// True when some extent is 0.
inline bool any_empty(std::span<const uint64_t> extents) {
    for (uint64_t e : extents)
        if (e == 0) return true;
    return false;
}

// The spec of a storage: the shared part of `input`'s cached spec with the storage's own hints
// and flag byte.  `hints` must live as long as the returned spec is used (a field of the node).
inline ArraySpec spec_over(const ArrayStorageAny& input, const ArraySpecDynamic& hints, uint8_t flags) {
    return ArraySpec(input.meta().spec.shared, hints, flags);
}

// Zero-copy form: the same data and ownership under other dims and byte strides.
inline StridedBuf restride(StridedBuf buf, const ByteStrides& strides) {
    buf.set_strides(strides);
    return buf;
}

// A writable view of the caller's buffer with its own dims and strides: what a read into a
// caller's buffer returns.
inline StridedBuf out_view(StridedBuf& out) { return StridedBuf::slice(out.data_mut(), out.strides()); }

// A writable view of `dst` whose element 0 lies `offset` bytes past dst's element 0, with
// `strides` (any number of dims).  Stops when the offset lies outside dst's bytes.
StridedBuf sub_view(StridedBuf& dst, int64_t offset, const ByteStrides& strides);

// A writable view of exactly `len` bytes of `dst` from `offset` on, with `strides`.  Stops when
// those bytes are not all inside dst.
StridedBuf exact_sub_view(StridedBuf& dst, int64_t offset, uint64_t len, const ByteStrides& strides);

// Sum over the dims of index[d] * strides[d], in bytes (wrapping; positions inside a buffer
// always fit).  `index` and `strides` have one entry per dim.
int64_t byte_offset(std::span<const uint64_t> index, std::span<const int64_t> strides);

// The destination of an assembled read: a writable view of `out` when given, else a pooled
// buffer for `extents` at the dtype's itemsize and alignment laid out in `order` (outermost
// first, the last entry innermost).
StridedBuf destination(StridedBuf* out, ReadContext& ctx, std::span<const uint64_t> extents, const Dtype& dtype,
                       std::span<const uint8_t> order);

// Row-major element strides of a shape: the last dim 1, each earlier dim the next one's stride
// times the next one's length (wrapping; a shape whose element count fits never wraps).
DimDyn element_strides(std::span<const uint64_t> shape);

// Calls f(position) for every combination of positions 0 <= p[d] < extents[d] over the dims
// with walked[d] set, in row-major order (last dim fastest); other dims hold position 0.  Stops
// at the first error f returns and returns it.  `walked` has one entry per dim.  No call when a
// walked extent is 0.
template <class F>
Status walk_positions(std::span<const uint64_t> extents, std::span<const bool> walked, F&& f) {
    VEK_ASSERT(extents.size() == walked.size() && extents.size() <= NDIM_MAX);
    DimDyn begin;
    DimDyn end;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        begin.push(0);
        end.push(walked[d] ? extents[d] : 1);
    }
    auto it = NdIter<DimDyn>::new_with_begin(begin, end, NdIterExtNone{});
    while (!it.done()) {
        VEK_TRY(f(std::as_const(it.index())));
        it.advance();
    }
    return {};
}

}  // namespace shape_ops
}  // namespace vek
