// Operand broadcasting: operands of several shapes brought to their common shape by NumPy's
// rules, before dispatch, so that element-wise nodes always see identical input shapes.
//
// A scalar only records the shape (its constant storage is made later, by into_array); an array
// gains at most two lazy views, InsertDim for missing leading dims and Broadcast for stretched
// ones; an operand already of the common shape passes through untouched.  Nothing is read.
// Every operand is consumed: returned on success, released on failure.
#pragma once

#include "util/python.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dimension.hpp"
#include "error.hpp"
#include "ops/common/operand.hpp"
#include "util/errors.hpp"

namespace vek::py {

// The shape an operand has (a scalar's recorded shape; 0-d until broadcast).
std::span<const uint64_t> operand_shape(const operand::Operand& op);

// `op` brought to `shape`, to which it must broadcast (the callers below guarantee it).  Fails
// with Broadcast's error, e.g. when the element count of `shape` overflows.
Result<operand::Operand> broadcast_operand(operand::Operand op, std::span<const uint64_t> shape);

// The operands at their common shape, in order.  Fails with RuntimeError "operands could not be
// broadcast together" when two dims, neither of them 1, differ; or with the message of
// broadcast_operand's error.  Fewer than two operands come back unchanged.
PyResult<std::vector<operand::Operand>> broadcast_operands_dyn(std::vector<operand::Operand> operands);

// The same for two operands.
PyResult<std::array<operand::Operand, 2>> broadcast_operands(std::array<operand::Operand, 2> operands);

}  // namespace vek::py
