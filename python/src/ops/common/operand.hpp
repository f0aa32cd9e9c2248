// Python arguments as operands: a number that remembers its kind and precision, a reference to an
// existing vek.Array, or a storage handle over NumPy memory.  Conversion never copies array data
// and never computes, with one exception: NumPy memory in non-native byte order is copied to
// native order, since the core reads elements in native order.
#pragma once

#include "util/python.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include "dimension.hpp"
#include "dtype.hpp"
#include "storage/any.hpp"
#include "storage/params.hpp"
#include "util/errors.hpp"
#include "util/pyref.hpp"

namespace vek::py::operand {

// Rank codes; the tag of a Scalar doubles as its rank.
inline constexpr uint8_t RANK_BOOL = 0;
inline constexpr uint8_t RANK_UINT = 1;
inline constexpr uint8_t RANK_INT = 2;
inline constexpr uint8_t RANK_FLOAT = 3;
inline constexpr uint8_t RANK_COMPLEX = 4;
inline constexpr uint8_t RANK_NONE = 255;  // an array whose dtype is not plain
// Precision codes: 0..3 for 8, 16, 32, 64 bits (per component for complex), or weak.
inline constexpr uint8_t PRECISION_WEAK = 255;

// A tagged number.
class Scalar {
public:
    enum class Tag : uint8_t { Bool = 0, UInt = 1, Int = 2, Float = 3, Complex = 4 };

    static Scalar from_bool(bool v) { return Scalar(Tag::Bool, v ? 1 : 0, 0.0, 0.0); }
    static Scalar from_uint(uint64_t v) { return Scalar(Tag::UInt, v, 0.0, 0.0); }
    static Scalar from_int(int64_t v) { return Scalar(Tag::Int, static_cast<uint64_t>(v), 0.0, 0.0); }
    static Scalar from_float(double v) { return Scalar(Tag::Float, 0, v, 0.0); }
    static Scalar from_complex(double re, double im) { return Scalar(Tag::Complex, 0, re, im); }

    // A scalar-only argument (clamp limits, tolerances): Python bool, int, float, complex or a
    // NumPy scalar or 0-d value of a plain dtype; anything else is TypeError "expected a scalar
    // value".
    static PyResult<Scalar> from_any(PyObject* obj);

    Tag tag() const { return tag_; }
    bool as_bool() const { return bits_ != 0; }
    uint64_t as_uint() const { return bits_; }
    int64_t as_int() const { return static_cast<int64_t>(bits_); }
    double as_float() const { return re_; }
    double real() const { return re_; }
    double imag() const { return im_; }

private:
    Scalar(Tag tag, uint64_t bits, double re, double im) : tag_(tag), bits_(bits), re_(re), im_(im) {}

    Tag tag_;
    uint64_t bits_;  // Bool (0 or 1), UInt, Int (two's complement)
    double re_;      // Float, Complex
    double im_;      // Complex
};

struct ScalarOperand {
    ArrayParams params;  // the spec of the constant storage it becomes
    Scalar scalar;
    DimDyn shape;        // empty (0-d) until broadcast
    uint8_t precision;
};

struct PyArrayOperand {
    PyRef array;  // a vek.Array
};

class Operand {
public:
    // obj as an operand.  With scalar_only, only numbers are accepted (see Scalar::from_any).
    // `params` become the spec of a storage made from a NumPy array or a number.
    static PyResult<Operand> from_any_with_params(PyObject* obj, ArrayParams params, bool scalar_only);

    // (rank code, precision code); for arrays by the dtype's kind (never weak).
    std::pair<uint8_t, uint8_t> rank_precision() const;

    // The storage handle: its own, the array's (shared), or a constant storage of the scalar.
    PyResult<ArrayStorageAny> into_array() &&;
    // A vek.Array object: the referenced one itself, or a new one around into_array().
    PyResult<PyRef> into_py_array() &&;
    // The operand converted to `kind` (the dispatch layer's cast to a row's kind).  An array
    // becomes a lazy cast by run-time element type (cast_impl; a vek.Array already of that
    // kind stays as it is); a scalar's value is converted (cast_scalar) and takes the kind's
    // precision, keeping its shape and params.
    PyResult<Operand> cast(ScalarKind kind) &&;

    static Operand from_scalar(ScalarOperand s) { return Operand(std::move(s)); }
    static Operand from_py_array(PyRef array) { return Operand(PyArrayOperand{std::move(array)}); }
    static Operand from_storage(ArrayStorageAny storage) { return Operand(std::move(storage)); }

    const std::variant<ScalarOperand, PyArrayOperand, ArrayStorageAny>& value() const { return value_; }
    std::variant<ScalarOperand, PyArrayOperand, ArrayStorageAny>& value() { return value_; }

private:
    template <class V>
    explicit Operand(V&& v) : value_(std::forward<V>(v)) {}

    std::variant<ScalarOperand, PyArrayOperand, ArrayStorageAny> value_;
};

}  // namespace vek::py::operand
