// The struct-field view: one named field of an array of struct elements, as an array of its own.
//
// Invariants:
// - The field lies inside its parent element (offset + field itemsize <= parent itemsize): every
//   struct Dtype is built with a packed or aligned layout, which guarantees it.
// - Shape and layout hints are the input's, unchanged (no element-wise cost); the flag byte is
//   0.  The node's dtype is its own copy of the field's dtype.
// - A read without a destination is zero-copy: the input's own result with its data start moved
//   to the field, its strides still the parent's.  Its elements need not be aligned for the
//   field's dtype (a packed struct puts fields anywhere); consumers read through byte strides
//   and memcpy.
// - A read with a destination copies the field out of the parent elements; nothing can fail
//   after the input has been read, so a destination is never left half written by this node.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "codec/read_context.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "storage/any.hpp"
#include "storage/buf.hpp"
#include "storage/core_trait.hpp"

namespace vek {

class SubDtype final : public ArrayStorage {
public:
    // Takes over `input`.  Fails (UnsupportedDtype), after releasing `input`, when the input's
    // dtype has an inner shape ("Can only take sub-field of a struct dtype with non-custom shape,
    // but got dtype {}"), has no field of exactly that name, scalars included ("dtype {} does
    // not have a field named '{}'"), or the field is zero-sized ("arrays of a zero-sized dtype
    // are not supported: {}").  Of two fields with the name, the first counts.
    static Result<SubDtype> make(ArrayStorageAny input, std::string_view name);

    const ArrayStorageAny& input() const noexcept { return input_; }
    // The field's byte offset inside one parent element.
    uint16_t offset() const noexcept { return offset_; }

    // Checks the number of ranges ("Index has different number of dimensions {} than shape
    // {}"), then `out` (check_out_buf), then reads the input without a destination.
    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return input_.shape(); }
    const Dtype& dtype() const override { return dtype_; }
    // The input's shared part and hints, flag byte 0.
    ArraySpec spec() const override {
        const ArraySpecOwned& s = input_.meta().spec;
        return ArraySpec(s.shared, s.dynamic, 0);
    }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("SubDtype", input_); }

private:
    SubDtype(ArrayStorageAny input, Dtype dtype, uint16_t offset) noexcept
        : dtype_(std::move(dtype)), offset_(offset), input_(std::move(input)) {}

    Dtype dtype_;
    uint16_t offset_;
    // Declared last: released before the dtype when the node dies.
    ArrayStorageAny input_;
};

VEK_COLD Error sub_dtype_shape_fail(const Dtype& dtype);
VEK_COLD Error sub_dtype_no_field_fail(const Dtype& dtype, std::string_view name);

}  // namespace vek
