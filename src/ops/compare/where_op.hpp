// Three-way selection: out = condition ? x : y, element by element.
//
// Where does not look at its values: x and y may hold any one dtype (scalars, structs, inner
// shapes) and elements are moved as raw bytes.  A read takes the condition's and y's regions as
// the inputs lend them, reads x straight into the output and copies y over it wherever the
// condition is false.  The select loop is chosen once per read by item size and alignment.
//
// Invariants (set by make, never re-tested): x and y have equal dtypes; condition, x and y have
// equal shapes; the condition is bool (its view guarantees it).  Condition bytes are read as
// "non-zero is true".  A caller's destination that shares bytes with the condition's or y's
// region is filled through a pooled buffer, so x never overwrites what the selection still reads.
#pragma once

#include <cstdint>
#include <span>

#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "element_type.hpp"
#include "error.hpp"
#include "ops/into_type.hpp"
#include "storage/any.hpp"
#include "storage/buf.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"

namespace vek {

class Where final : public ArrayStorage {
public:
    // Takes over the three handles; on failure all three are released.  Fails with
    // UnsupportedDtype "x and y arrays must have the same dtype, got {} and {}" first, then with
    // InvalidArgument "condition, x, and y arrays must have the same shape, got {}, {}, and {}".
    static Result<Where> make(IntoType<Bool> condition, ArrayStorageAny x, ArrayStorageAny y);

    Where(Where&&) noexcept = default;

    const IntoType<Bool>& condition() const noexcept { return condition_; }
    const ArrayStorageAny& x() const noexcept { return x_; }
    const ArrayStorageAny& y() const noexcept { return y_; }
    const ArraySpecDynamic& hints() const noexcept { return hints_; }

    // Refuses a range list of another length (InvalidIndex), then the destination; reads the
    // condition, y, and x into the output, in that order.  Input errors pass unchanged.
    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override;
    std::span<const uint64_t> shape() const override { return condition_.handle().shape(); }
    const Dtype& dtype() const override { return x_.meta().dtype; }
    ArraySpec spec() const override { return ArraySpec(x_.meta().spec.shared, hints_, 0); }
    ArrayStorageInfo info() const override;

private:
    Where(IntoType<Bool> condition, ArrayStorageAny x, ArrayStorageAny y, ArraySpecDynamic hints) noexcept;

    IntoType<Bool> condition_;
    ArrayStorageAny x_;
    ArrayStorageAny y_;
    ArraySpecDynamic hints_;
};

// ---- the select loops (exposed for tests) ----

// One run of a selection: element k of each operand lies at its pointer + k * its stride.
// Where cond[k] is zero, itemsize bytes of y[k] are copied over out[k]; other elements of out
// are left as they are.
struct WhereRun {
    std::byte* out = nullptr;
    const std::byte* y = nullptr;
    const std::byte* cond = nullptr;
    uint64_t count = 0;
    int64_t out_stride = 0;
    int64_t y_stride = 0;
    int64_t cond_stride = 0;
    uint64_t itemsize = 0;
};

enum class WhereLoopKind : uint8_t {
    Bytes1,   // u8 elements, groups of 16
    Bytes2,   // u16 elements, groups of 16
    Bytes4,   // two u16 per element, groups of 16
    Bytes8,   // two u32 per element, groups of 8
    Bytes16,  // two u64 per element, groups of 4
    Generic,  // itemsize bytes per element, one at a time
};

// The loop for elements of this item size and alignment: 1 (align 1), 2 (2), 4 (2 or 4),
// 8 (4 or 8), 16 (8 or 16); anything else is generic.
WhereLoopKind where_loop_kind(uint64_t itemsize, uint64_t alignment);

// Runs one loop over one run.  `contiguous`: every stride equals its element size (1 for the
// condition), so the grouped form may be used; the strides are then not read.  A sized loop
// stops when run.itemsize is not its element size.
void where_select(WhereLoopKind kind, bool contiguous, const WhereRun& run);

}  // namespace vek
