// Element types: the 14 scalar kinds and the run-time element type Dtype.
//
// A Dtype is an immutable value: a scalar kind, or a struct of named fields, optionally repeated
// as a row-major inner array of at most 4 dims.  Invariants of every Dtype built here:
//   - the inner shape has at most 4 dims, each >= 1, with a product P <= 65535;
//   - itemsize is a multiple of P; itemsize / P is the base element size;
//   - a scalar made from its kind has the kind's natural size and alignment;
//   - a struct's fields follow the aligned or the packed layout rule for the base element size
//     and the struct's alignment, so every field lies inside the base element.
// Copies are cheap: scalars hold no heap memory (the 14 static dtypes are constant-initialised),
// and struct dtypes share their immutable field list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "alignment.hpp"
#include "error.hpp"
#include "util/arrayvec.hpp"

namespace vek {

enum class ScalarKind : uint8_t {
    I8 = 0,
    I16 = 1,
    I32 = 2,
    I64 = 3,
    U8 = 4,
    U16 = 5,
    U32 = 6,
    U64 = 7,
    F16 = 8,
    F32 = 9,
    F64 = 10,
    ComplexF32 = 11,
    ComplexF64 = 12,
    Bool = 13,
};

inline constexpr std::size_t SCALAR_KIND_COUNT = 14;

namespace detail {
struct ScalarKindInfo {
    uint16_t size;
    uint16_t alignment;
    std::string_view name;        // display name
    std::string_view debug_name;  // debug name
};
inline constexpr ScalarKindInfo SCALAR_KIND_INFO[SCALAR_KIND_COUNT] = {
    {1, 1, "i8", "I8"},
    {2, 2, "i16", "I16"},
    {4, 4, "i32", "I32"},
    {8, 8, "i64", "I64"},
    {1, 1, "u8", "U8"},
    {2, 2, "u16", "U16"},
    {4, 4, "u32", "U32"},
    {8, 8, "u64", "U64"},
    {2, 2, "f16", "F16"},
    {4, 4, "f32", "F32"},
    {8, 8, "f64", "F64"},
    {8, 4, "Complex<f32>", "ComplexF32"},
    {16, 8, "Complex<f64>", "ComplexF64"},
    {1, 1, "bool", "Bool"},
};
constexpr const ScalarKindInfo& scalar_kind_info(ScalarKind k) {
    const auto i = static_cast<std::size_t>(k);
    if (i >= SCALAR_KIND_COUNT) [[unlikely]]
        panic_assert("(kind as usize) < SCALAR_KIND_COUNT");
    return SCALAR_KIND_INFO[i];
}
}  // namespace detail

constexpr uint16_t scalar_kind_size(ScalarKind k) { return detail::scalar_kind_info(k).size; }
constexpr uint16_t scalar_kind_alignment(ScalarKind k) { return detail::scalar_kind_info(k).alignment; }
// "i8" ... "Complex<f64>", "bool"
constexpr std::string_view scalar_kind_name(ScalarKind k) { return detail::scalar_kind_info(k).name; }
// "I8" ... "ComplexF64", "Bool"
constexpr std::string_view scalar_kind_debug_name(ScalarKind k) { return detail::scalar_kind_info(k).debug_name; }
// The kind of an enumeration value read from outside (0..13); nullopt for anything else.
constexpr std::optional<ScalarKind> scalar_kind_from_value(uint64_t value) {
    if (value >= SCALAR_KIND_COUNT) return std::nullopt;
    return static_cast<ScalarKind>(value);
}

// Largest number of inner dims of a dtype.
inline constexpr std::size_t DTYPE_SHAPE_MAX = 4;
using DtypeShape = ArrayVec<uint16_t, DTYPE_SHAPE_MAX>;

enum class DtypeKind : uint8_t {
    Scalar = 0,
    StructOwned = 1,   // field list owned by the dtype (shared between copies)
    StructStatic = 2,  // field list in static storage, never freed
};

struct DtypeField;
namespace detail {
struct FieldStorage;
}

class Dtype {
public:
    constexpr Dtype(const Dtype& o) noexcept
        : tag_(o.tag_),
          kind_or_aligned_(o.kind_or_aligned_),
          itemsize_(o.itemsize_),
          alignment_(o.alignment_),
          shape_(o.shape_),
          fields_(o.fields_),
          nfields_(o.nfields_),
          owner_(o.owner_) {
        if (owner_) retain(owner_);
    }
    constexpr Dtype(Dtype&& o) noexcept
        : tag_(o.tag_),
          kind_or_aligned_(o.kind_or_aligned_),
          itemsize_(o.itemsize_),
          alignment_(o.alignment_),
          shape_(o.shape_),
          fields_(o.fields_),
          nfields_(o.nfields_),
          owner_(o.owner_) {
        if (o.owner_) {
            o.owner_ = nullptr;
            o.fields_ = nullptr;
            o.nfields_ = 0;
        }
    }
    constexpr Dtype& operator=(const Dtype& o) noexcept {
        Dtype tmp(o);
        swap(tmp);
        return *this;
    }
    constexpr Dtype& operator=(Dtype&& o) noexcept {
        Dtype tmp(std::move(o));
        swap(tmp);
        return *this;
    }
    constexpr ~Dtype() {
        if (owner_) release(owner_);
    }
    constexpr void swap(Dtype& o) noexcept {
        std::swap(tag_, o.tag_);
        std::swap(kind_or_aligned_, o.kind_or_aligned_);
        std::swap(itemsize_, o.itemsize_);
        std::swap(alignment_, o.alignment_);
        std::swap(shape_, o.shape_);
        std::swap(fields_, o.fields_);
        std::swap(nfields_, o.nfields_);
        std::swap(owner_, o.owner_);
    }

    // The static dtype of a kind: natural size and alignment, no inner shape.
    static const Dtype& scalar(ScalarKind kind);

    // A struct with an owned field list.  The fields are copied (names included) in the given
    // order; `shape` is the inner shape and `itemsize` covers the whole element, inner shape
    // included.  Every failure is InvalidArgument.
    static Result<Dtype> new_struct(std::span<const DtypeField> fields, std::span<const uint16_t> shape,
                                    uint16_t itemsize, uint16_t alignment);
    // The same rules for a field list in static storage (names and list must outlive every use);
    // the list is borrowed, not copied.
    static Result<Dtype> new_struct_static(std::span<const DtypeField> fields, std::span<const uint16_t> shape,
                                           uint16_t itemsize, uint16_t alignment);

    // The two layout rules, for a base element of `base_size` bytes and alignment `alignment`.
    static bool is_packed_struct(std::span<const DtypeField> fields, uint16_t base_size, uint16_t alignment);
    static bool is_aligned_struct(std::span<const DtypeField> fields, uint16_t base_size, uint16_t alignment);

    // Replaces the inner shape and rescales itemsize; on failure the dtype is unchanged.
    Status set_shape(std::span<const uint16_t> shape);
    Status set_shape(std::initializer_list<uint16_t> shape) {
        return set_shape(std::span<const uint16_t>(shape.begin(), shape.size()));
    }

    constexpr DtypeKind kind() const { return tag_; }
    constexpr bool is_scalar() const { return tag_ == DtypeKind::Scalar; }
    constexpr bool is_struct() const { return tag_ != DtypeKind::Scalar; }
    // Scalar dtypes only.
    constexpr std::optional<ScalarKind> scalar_kind() const {
        if (!is_scalar()) return std::nullopt;
        return static_cast<ScalarKind>(kind_or_aligned_);
    }
    // Structs only: true for the aligned layout, false for the packed one.
    constexpr std::optional<bool> aligned_layout() const {
        if (is_scalar()) return std::nullopt;
        return kind_or_aligned_ != 0;
    }
    // The fields in declaration order; empty for scalars.  The names stay valid as long as any
    // copy of this dtype lives.
    std::span<const DtypeField> fields() const;

    constexpr uint16_t itemsize() const { return itemsize_; }
    constexpr Alignment alignment() const { return alignment_; }
    constexpr const DtypeShape& shape() const { return shape_; }
    // Product of the inner dims (1 when there are none).
    constexpr uint32_t shape_size() const {
        uint32_t p = 1;
        for (uint16_t d : shape_) p *= d;
        return p;
    }
    // Size of the base element (one struct or one scalar).
    constexpr uint16_t base_itemsize() const { return static_cast<uint16_t>(itemsize_ / shape_size()); }
    // A scalar of its kind's natural size and alignment without inner shape: shown by its name.
    constexpr bool is_plain() const {
        return is_scalar() && shape_.empty() &&
               itemsize_ == scalar_kind_size(static_cast<ScalarKind>(kind_or_aligned_)) &&
               alignment_.value() == scalar_kind_alignment(static_cast<ScalarKind>(kind_or_aligned_));
    }

    // Dtype { scalar: F32, shape: [2, 3], itemsize: 24, alignment: 4 }
    std::string debug() const;
    // The short name of a plain scalar, the debug form of anything else.
    std::string display() const;

    // Equal size, alignment and inner shape, and the same scalar kind or pairwise equal fields
    // (names byte for byte, offsets, dtypes).  The aligned flag takes no part.
    friend bool operator==(const Dtype& a, const Dtype& b);

    // A scalar dtype as a constant value (what the static dtypes are built from); code that
    // needs the dtype of a kind uses Dtype::scalar or static_dtype<T>(), which never copy.
    static constexpr Dtype make_scalar(ScalarKind k) { return Dtype(k); }

private:
    constexpr explicit Dtype(ScalarKind k)
        : tag_(DtypeKind::Scalar),
          kind_or_aligned_(static_cast<uint8_t>(k)),
          itemsize_(scalar_kind_size(k)),
          alignment_(Alignment::of(scalar_kind_alignment(k))) {}
    Dtype() = default;

    static bool fields_equal(std::span<const DtypeField> a, std::span<const DtypeField> b);
    static Result<Dtype> build_struct(std::span<const DtypeField> fields, std::span<const uint16_t> shape,
                                      uint16_t itemsize, uint16_t alignment, bool owned);
    static void retain(detail::FieldStorage* s) noexcept;
    static void release(detail::FieldStorage* s) noexcept;

    DtypeKind tag_ = DtypeKind::Scalar;
    uint8_t kind_or_aligned_ = 0;  // ScalarKind for scalars, the aligned flag for structs
    uint16_t itemsize_ = 0;
    Alignment alignment_;
    DtypeShape shape_;
    const DtypeField* fields_ = nullptr;
    std::size_t nfields_ = 0;
    // Owner of an owned field list, shared by all copies; null for scalars and static lists, so
    // copying those touches no counter.
    detail::FieldStorage* owner_ = nullptr;
};

// One field of a struct: name, byte offset inside the base element, and its own dtype.
struct DtypeField {
    std::string_view name;
    uint16_t offset = 0;
    Dtype dtype;
};

inline std::span<const DtypeField> Dtype::fields() const { return {fields_, nfields_}; }

inline bool operator==(const Dtype& a, const Dtype& b) {
    if (a.itemsize_ != b.itemsize_ || a.alignment_ != b.alignment_ || !(a.shape_ == b.shape_)) return false;
    if (a.is_scalar() || b.is_scalar())
        return a.is_scalar() && b.is_scalar() && a.kind_or_aligned_ == b.kind_or_aligned_;
    return Dtype::fields_equal(a.fields(), b.fields());
}

namespace detail {
inline constinit const Dtype SCALAR_DTYPES[SCALAR_KIND_COUNT] = {
    Dtype::make_scalar(ScalarKind::I8),         Dtype::make_scalar(ScalarKind::I16),
    Dtype::make_scalar(ScalarKind::I32),        Dtype::make_scalar(ScalarKind::I64),
    Dtype::make_scalar(ScalarKind::U8),         Dtype::make_scalar(ScalarKind::U16),
    Dtype::make_scalar(ScalarKind::U32),        Dtype::make_scalar(ScalarKind::U64),
    Dtype::make_scalar(ScalarKind::F16),        Dtype::make_scalar(ScalarKind::F32),
    Dtype::make_scalar(ScalarKind::F64),        Dtype::make_scalar(ScalarKind::ComplexF32),
    Dtype::make_scalar(ScalarKind::ComplexF64), Dtype::make_scalar(ScalarKind::Bool),
};
}  // namespace detail

inline const Dtype& Dtype::scalar(ScalarKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    if (i >= SCALAR_KIND_COUNT) [[unlikely]]
        panic_assert("(kind as usize) < SCALAR_KIND_COUNT");
    return detail::SCALAR_DTYPES[i];
}

// ---- shared dtype checks (inline; cold builders) ----

// "expected dtype {} but got {}", the expected dtype printed first.
VEK_COLD Error fail_check_dtype(const Dtype& actual, const Dtype& expected);
// "arrays of a zero-sized dtype are not supported: {}"
VEK_COLD Error fail_check_dtype_size_nonzero(const Dtype& dtype);

inline Status check_dtype(const Dtype& actual, const Dtype& expected) {
    if (!(actual == expected)) [[unlikely]]
        return std::unexpected(fail_check_dtype(actual, expected));
    return {};
}

inline Status check_dtype_size_nonzero(const Dtype& dtype) {
    if (dtype.itemsize() == 0) [[unlikely]]
        return std::unexpected(fail_check_dtype_size_nonzero(dtype));
    return {};
}

}  // namespace vek

// Display form of a dtype.
template <>
struct fmt::formatter<vek::Dtype> : fmt::formatter<std::string_view> {
    auto format(const vek::Dtype& d, fmt::format_context& ctx) const {
        if (d.is_plain())
            return fmt::formatter<std::string_view>::format(vek::scalar_kind_name(*d.scalar_kind()), ctx);
        return fmt::formatter<std::string_view>::format(d.debug(), ctx);
    }
};
