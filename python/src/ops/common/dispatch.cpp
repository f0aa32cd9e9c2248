/*
 * Builds the RuntimeError raised when no dispatch row accepts a call's operands, with each operand
 * named by its kind, and the panic for a typed view that does not match the array dispatch
 * converted.
 */
#include "ops/common/dispatch.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "array_class.hpp"

namespace vek::py {

namespace {

using operand::Operand;
using operand::PyArrayOperand;
using operand::Scalar;
using operand::ScalarOperand;

// A scalar by rank and its own (unadjusted) precision.
std::string_view scalar_name(Scalar::Tag tag, uint8_t precision) {
    static constexpr std::string_view NAMES[5][5] = {
        {"bool", "bool", "bool", "bool", "bool"},
        {"u8", "u16", "u32", "u64", "uint"},
        {"i8", "i16", "i32", "i64", "int"},
        {"f16", "f16", "f32", "f64", "float"},
        {"Complex<f32>", "Complex<f32>", "Complex<f32>", "Complex<f64>", "Complex"},
    };
    // A weak precision (255) picks the last column, so a Python int is named "int". Other
    // precisions above 3 are clamped to 3: a float of precision 2 gives "f32" and one of precision
    // 0 gives "f16". The rows follow the Scalar::Tag order.
    const std::size_t p = precision == operand::PRECISION_WEAK ? 4 : precision <= 3 ? precision : 3;
    return NAMES[static_cast<std::size_t>(tag)][p];
}

std::string operand_name(const Operand& op) {
    if (const auto* s = std::get_if<ScalarOperand>(&op.value())) return std::string(scalar_name(s->scalar.tag(), s->precision));
    if (const auto* a = std::get_if<PyArrayOperand>(&op.value())) return array_storage(a->array.get()).dtype().display();
    return std::get<ArrayStorageAny>(op.value()).dtype().display();
}

}  // namespace

Raised unsupported_dtype_error(const char* name, std::span<const Operand> operands) {
    std::string names;
    // Names follow operand order, joined by ", ": a u8 array plus a Python int gives "[u8, int]".
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (i > 0) names += ", ";
        names += operand_name(operands[i]);
    }
    return raise_error(Error(ErrorKind::UnsupportedDtype,
                             fmt::format("Op {} does not support operands with dtypes [{}]", name, names)));
}

namespace dispatch_detail {

void view_failed(const Error& error) {
    panic("called `Result::unwrap()` on an `Err` value: " + std::string(error.message()));
}

}  // namespace dispatch_detail

}  // namespace vek::py
