// Type promotion of operands: which element kinds an operand may be converted to under a row's
// cast rule, and the conversion of a scalar's value to a kind.
//
// Ranks order bool < unsigned < signed < float < complex; a kind has the rank and the precision
// (0..3 for 8..64 bits, per component for complex) of its type.  An operand's rank and
// precision come from operand::Operand::rank_precision; precision 255 marks a weak operand (a
// Python number or a bool), whose width is not fixed.
#pragma once

#include <cstdint>
#include <utility>

#include "dtype.hpp"
#include "ops/common/operand.hpp"

namespace vek::py {

// How one input of a dispatch row accepts an operand.
//   Exact  the same rank and precision; a weak operand matches every precision of its rank
//   Safe   every value of the operand survives (64-bit integers are admitted to f64 and
//          Complex<f64>, rounding large values); bool goes everywhere
//   Any    everything except complex to a kind that is neither complex nor bool
enum class CastKind : uint8_t { Exact = 0, Safe = 1, Any = 2 };

// (rank, precision) of an element kind.
constexpr std::pair<uint8_t, uint8_t> kind_rank_precision(ScalarKind kind) {
    switch (kind) {
        case ScalarKind::I8: return {operand::RANK_INT, 0};
        case ScalarKind::I16: return {operand::RANK_INT, 1};
        case ScalarKind::I32: return {operand::RANK_INT, 2};
        case ScalarKind::I64: return {operand::RANK_INT, 3};
        case ScalarKind::U8: return {operand::RANK_UINT, 0};
        case ScalarKind::U16: return {operand::RANK_UINT, 1};
        case ScalarKind::U32: return {operand::RANK_UINT, 2};
        case ScalarKind::U64: return {operand::RANK_UINT, 3};
        case ScalarKind::F16: return {operand::RANK_FLOAT, 1};
        case ScalarKind::F32: return {operand::RANK_FLOAT, 2};
        case ScalarKind::F64: return {operand::RANK_FLOAT, 3};
        case ScalarKind::ComplexF32: return {operand::RANK_COMPLEX, 2};
        case ScalarKind::ComplexF64: return {operand::RANK_COMPLEX, 3};
        case ScalarKind::Bool: return {operand::RANK_BOOL, 0};
    }
    return {operand::RANK_NONE, 0};
}

// Whether an operand of (rank, precision) may go to `target` under `cast`.  Pure and branch-only:
// the dispatch search calls it for every row and input.
constexpr bool is_cast_allowed(CastKind cast, uint8_t rank, uint8_t precision, ScalarKind target) {
    const auto [trank, tprec] = kind_rank_precision(target);
    const bool weak = precision == operand::PRECISION_WEAK;
    switch (cast) {
        case CastKind::Exact:
            return rank == trank && (weak || precision == tprec);
        case CastKind::Safe:
            if (rank == operand::RANK_BOOL) return true;
            if (rank == operand::RANK_NONE || trank < rank) return false;
            if (weak) return true;
            if (rank == trank) return precision <= tprec;
            if (rank == operand::RANK_UINT && trank == operand::RANK_INT) return tprec > precision;
            if (rank == operand::RANK_UINT || rank == operand::RANK_INT)
                return target == ScalarKind::F64 || target == ScalarKind::ComplexF64 || tprec > precision;
            return precision <= tprec;  // float to complex, per component
        case CastKind::Any:
            return rank != operand::RANK_COMPLEX || trank == operand::RANK_COMPLEX || trank == operand::RANK_BOOL;
    }
    return false;
}

// The value of `s` as an element of `kind`, kept in the scalar's own representation of that
// kind's rank: integers wrap to the kind's width (two's complement), floats truncate toward
// zero and saturate into an integer kind (NaN gives 0), and a value narrowed to f16, f32 or
// Complex<f32> is held as the f64 of the narrowed value.  A complex value goes only to the
// complex kinds and bool: anything else is TypeError "Unsupported cast from Complex<f64> to
// {kind}".
PyResult<operand::Scalar> cast_scalar(const operand::Scalar& s, ScalarKind kind);

}  // namespace vek::py
