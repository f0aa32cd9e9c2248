// A strided operand of an element-wise pipeline stage.
//
// Two forms:
// - input: owns its read result (a view releases nothing, a pooled buffer goes back to its pool
//   when the operand dies);
// - output: borrows the destination's bytes and stride list, which must outlive the operand.
// Both refer to the dtype of their elements, which must outlive them too.  The chunk pointer and
// byte stride are null and 0 until the pipeline sets them before each element-loop call; element
// loops read them (and nothing else) out of the input operands of their stage.
//
// Every element of an operand's region lies inside its bytes (from data() on): StridedBuf keeps
// no bytes below its data start, so a negative stride reaches only memory the region starts above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "dtype.hpp"
#include "element_type.hpp"
#include "error.hpp"
#include "storage/buf.hpp"

namespace vek {

class Operand {
public:
    // Takes the read result without copying its data; allocates nothing.
    static Operand new_input(StridedBuf buf, const Dtype& dtype) noexcept { return Operand(std::move(buf), dtype); }

    // Borrows the destination's writable bytes, strides and ndim.  A read-only view stops with
    // "data_mut on a read-only StridedBuf view".
    static Operand new_output(StridedBuf& dst, const Dtype& dtype) {
        const std::span<std::byte> bytes = dst.data_mut();
        return Operand(bytes, dst.strides(), dtype);
    }

    Operand(Operand&&) noexcept = default;
    Operand& operator=(Operand&&) noexcept = default;
    Operand(const Operand&) = delete;
    Operand& operator=(const Operand&) = delete;

    bool is_output() const noexcept { return !input_.has_value(); }

    // The owned read result of an input operand; stops on the output operand.
    const StridedBuf& source() const {
        if (!input_.has_value()) [[unlikely]]
            panic_assert("operand.is_input()");
        return *input_;
    }
    const Dtype& dtype() const noexcept { return *dtype_; }

    std::size_t ndim() const noexcept { return strides().size(); }
    std::span<const int64_t> strides() const noexcept {
        return input_.has_value() ? input_->strides().span() : out_strides_->span();
    }
    // The operand's bytes: element (i0, ...) is at byte sum(i_d * stride_d) from their start.
    std::span<const std::byte> bytes() const {
        if (input_.has_value()) return input_->data();
        return {out_bytes_.data(), out_bytes_.size()};
    }
    // The output's writable bytes; stops on an input operand.
    std::span<std::byte> bytes_mut() const {
        if (input_.has_value()) [[unlikely]]
            panic_assert("operand.is_output()");
        return out_bytes_;
    }

    // The current chunk, written by the pipeline before every element-loop call.
    const std::byte* chunk_ptr = nullptr;
    int64_t chunk_stride = 0;

private:
    Operand(StridedBuf buf, const Dtype& dtype) noexcept : input_(std::move(buf)), dtype_(&dtype) {}
    Operand(std::span<std::byte> bytes, const ByteStrides& strides, const Dtype& dtype) noexcept
        : out_bytes_(bytes), out_strides_(&strides), dtype_(&dtype) {}

    std::optional<StridedBuf> input_;       // input form
    std::span<std::byte> out_bytes_;        // output form
    const ByteStrides* out_strides_ = nullptr;
    const Dtype* dtype_;
};

// An operand whose elements are of type T.
template <Element T>
class OperandTyped : public Operand {
public:
    using Type = T;
    explicit OperandTyped(Operand op) noexcept : Operand(std::move(op)) {}
};

}  // namespace vek
