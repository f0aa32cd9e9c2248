// A strided operand of an element-wise pipeline stage.
//
// An input operand owns its read result (a view releases nothing, a pooled buffer goes back to
// its pool when the operand dies) and refers to the dtype of its elements, which must outlive
// it.  The chunk pointer and byte stride are zero until the pipeline sets them for each chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "dtype.hpp"
#include "element_type.hpp"
#include "storage/buf.hpp"

namespace vek {

class Operand {
public:
    // Takes the read result without copying its data; allocates nothing.
    static Operand new_input(StridedBuf buf, const Dtype& dtype) noexcept { return Operand(std::move(buf), dtype); }

    Operand(Operand&&) noexcept = default;
    Operand& operator=(Operand&&) noexcept = default;

    const StridedBuf& source() const noexcept { return source_; }
    const Dtype& dtype() const noexcept { return *dtype_; }

    // The current chunk, written by the pipeline before every element-loop call.
    const std::byte* chunk_ptr = nullptr;
    int64_t chunk_stride = 0;

private:
    Operand(StridedBuf buf, const Dtype& dtype) noexcept : source_(std::move(buf)), dtype_(&dtype) {}

    StridedBuf source_;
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
