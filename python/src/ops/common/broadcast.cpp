/*
 * Brings several operands to the one shape NumPy's broadcasting rules give them.
 * broadcast_operands_dyn first folds all shapes pairwise through combine, so a mismatch is found
 * before any operand is touched. Then broadcast_operand moves each operand to that shape. A scalar
 * only records the shape. An array gains an InsertDim view for missing leading dims and a
 * Broadcast view for stretched ones. operand_shape reads the shape from whichever of the three
 * operand variants is held, and the fixed two-operand form goes through the vector path.
 */
#include "ops/common/broadcast.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "array_class.hpp"
#include "ops/shape/broadcast.hpp"
#include "ops/shape/insert_dim.hpp"
#include "storage/any.hpp"

namespace vek::py {

namespace {

using operand::Operand;
using operand::PyArrayOperand;
using operand::ScalarOperand;

bool same_shape(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The NumPy combination of two shapes, right-aligned; nullopt when they do not broadcast.
std::optional<DimDyn> combine(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    const std::size_t n = std::max(a.size(), b.size());
    DimDyn out;
    // The output is filled with n ones first so that it can be written by index from the back.
    for (std::size_t i = 0; i < n; ++i) out.push(1);
    for (std::size_t i = 0; i < n; ++i) {
        const uint64_t d1 = i < a.size() ? a[a.size() - 1 - i] : 1;
        const uint64_t d2 = i < b.size() ? b[b.size() - 1 - i] : 1;
        uint64_t d;
        // A 1 on either side yields the other dim, including 0: (0) with (1) gives 0, while (0)
        // with (5) fails.
        if (d1 == d2 || d2 == 1) d = d1;
        else if (d1 == 1) d = d2;
        else return std::nullopt;
        out[n - 1 - i] = d;
    }
    return out;
}

VEK_COLD Raised raise_incompatible() {
    return raise_error(Error(ErrorKind::InvalidShapeOperation, "operands could not be broadcast together"));
}

}  // namespace

std::span<const uint64_t> operand_shape(const Operand& op) {
    if (const auto* s = std::get_if<ScalarOperand>(&op.value())) return s->shape.span();
    if (const auto* a = std::get_if<PyArrayOperand>(&op.value())) return array_storage(a->array.get()).shape();
    return std::get<ArrayStorageAny>(op.value()).shape();
}

Result<Operand> broadcast_operand(Operand op, std::span<const uint64_t> shape) {
    if (shape.size() > NDIM_MAX) [[unlikely]]
        panic_assert("shape.len() <= NDIM_MAX");
    // An operand already at the target shape is returned untouched, so no view is added.
    if (same_shape(operand_shape(op), shape)) return op;
    if (auto* s = std::get_if<ScalarOperand>(&op.value())) {
        s->shape = dim_dyn(shape);
        return op;
    }
    // A Python array contributes its storage handle, and a storage operand is moved out. The
    // operand itself is then released.
    ArrayStorageAny storage = std::holds_alternative<PyArrayOperand>(op.value())
                                  ? array_storage(std::get<PyArrayOperand>(op.value()).array.get())
                                  : std::move(std::get<ArrayStorageAny>(op.value()));
    { Operand released = std::move(op); }
    const std::size_t n = storage.shape().size();
    VEK_ASSERT(n <= shape.size());
    if (n < shape.size()) {
        const std::array<std::size_t, NDIM_MAX> zeros{};
        // shape.size()-n zero positions add that many leading dims. For storage (4) and target
        // (3,4), one insert gives (1,4), and Broadcast then stretches it to (3,4). For target
        // (1,4), the InsertDim view alone already matches.
        InsertDim inserted = VEK_TRY(InsertDim::make(std::move(storage), std::span(zeros.data(), shape.size() - n)));
        if (same_shape(inserted.shape(), shape)) return Operand::from_storage(ArrayStorageAny::make(std::move(inserted)));
        return Operand::from_storage(ArrayStorageAny::make(VEK_TRY(Broadcast<InsertDim>::make(std::move(inserted), shape))));
    }
    return Operand::from_storage(ArrayStorageAny::make(VEK_TRY(Broadcast<ArrayStorageAny>::make(std::move(storage), shape))));
}

PyResult<std::vector<Operand>> broadcast_operands_dyn(std::vector<Operand> operands) {
    if (operands.size() < 2) return operands;
    DimDyn common = dim_dyn(operand_shape(operands[0]));
    for (std::size_t i = 1; i < operands.size(); ++i) {
        std::optional<DimDyn> next = combine(common.span(), operand_shape(operands[i]));
        // The first pair with unequal dims, neither of them 1, stops the fold before any operand
        // is converted.
        if (!next) return raise_incompatible();
        common = *next;
    }
    std::vector<Operand> out;
    out.reserve(operands.size());
    for (Operand& op : operands) {
        Result<Operand> b = broadcast_operand(std::move(op), common.span());
        if (!b) return raise_error(b.error());
        out.push_back(std::move(*b));
    }
    return out;
}

PyResult<std::array<Operand, 2>> broadcast_operands(std::array<Operand, 2> operands) {
    std::vector<Operand> list;
    list.reserve(2);
    for (Operand& op : operands) list.push_back(std::move(op));
    std::vector<Operand> out = VEK_PY_TRY(broadcast_operands_dyn(std::move(list)));
    // broadcast_operands_dyn returns one operand per input, so two in always gives two out.
    if (out.size() != 2) [[unlikely]]
        panic("internal error: entered unreachable code");
    return std::array<Operand, 2>{std::move(out[0]), std::move(out[1])};
}

}  // namespace vek::py
