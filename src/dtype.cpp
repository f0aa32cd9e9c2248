/*
 * Builds and checks struct dtypes, changes a dtype's inner shape, compares field lists and formats
 * dtypes for debug and error text. build_struct is the one path behind new_struct and
 * new_struct_static. It checks the inner shape, derives the base element size, and accepts the
 * fields under the aligned rule or else the packed rule. For an owned list it copies every name
 * into one FieldStorage block, which is shared by every copy of the dtype through retain and
 * release.
 */
#include "dtype.hpp"

#include <atomic>
#include <vector>

#include <fmt/format.h>

namespace vek {

namespace detail {
// One heap block per owned field list: the names (one buffer the fields' views point into) and
// the fields.  Immutable after construction, shared by every copy of the dtype.
struct FieldStorage {
    // Starts at 1 for the Dtype that build_struct returns. retain can be relaxed because a new
    // reference always comes from a live one. release uses acq_rel so the thread that deletes sees
    // every earlier use.
    std::atomic<std::size_t> refs{1};
    // All field names joined with no separator; each field's name view is a slice of this buffer
    // taken by position.
    std::string names;
    std::vector<DtypeField> fields;
};
}  // namespace detail

void Dtype::retain(detail::FieldStorage* s) noexcept { s->refs.fetch_add(1, std::memory_order_relaxed); }

void Dtype::release(detail::FieldStorage* s) noexcept {
    // fetch_sub returns the value before the decrement, so 1 means this was the last reference.
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

namespace {

VEK_COLD Error dtype_error(std::string message) { return Error(ErrorKind::InvalidArgument, std::move(message)); }

// Product of inner dims in 16 bits, every multiplication tested; nullopt on overflow.
std::optional<uint16_t> shape_product(std::span<const uint16_t> shape) {
    uint16_t p = 1;
    for (uint16_t d : shape) {
        // On overflow the builtin returns true (the wrapped product is dropped). Examples: [255,
        // 257] gives 65535, [256, 256] gives nullopt, and an empty shape gives 1.
        if (__builtin_mul_overflow(p, d, &p)) return std::nullopt;
    }
    return p;
}

// Rounds r up to a multiple of the power of two a.  r stays far below 2^32 (at most two 16-bit
// quantities), so nothing wraps.
uint32_t round_up(uint32_t r, uint32_t a) { return (r / a + (r % a != 0)) * a; }

}  // namespace

// The running end is kept in 32 bits: in 16 bits it wraps, and a struct whose fields overrun
// its item size would pass.  Any field ending past the base element is refused outright.
bool Dtype::is_packed_struct(std::span<const DtypeField> fields, uint16_t base_size, uint16_t alignment) {
    if (alignment != 1) return false;
    uint32_t end = 0;
    for (const DtypeField& f : fields) {
        // Fields must follow each other with no gap, in list order. Example: i16 at 0 and i32 at 2
        // end at 6, which is packed for base_size 6.
        if (f.offset != end) return false;
        end += f.dtype.itemsize();
        if (end > base_size) return false;
    }
    // No trailing padding is allowed; an empty list is packed only when base_size is 0.
    return end == base_size;
}

bool Dtype::is_aligned_struct(std::span<const DtypeField> fields, uint16_t base_size, uint16_t alignment) {
    uint16_t max_align = 1;
    for (const DtypeField& f : fields) max_align = std::max(max_align, f.dtype.alignment().value());
    // The struct's alignment must equal the largest field alignment (1 for no fields).
    if (alignment != max_align) return false;
    uint32_t end = 0;
    for (const DtypeField& f : fields) {
        // Each field must sit exactly at the next offset aligned for it. Example: i8 at 0, then
        // i32 must be at round_up(1, 4) = 4, so end is 8.
        end = round_up(end, f.dtype.alignment().value());
        if (f.offset != end) return false;
        end += f.dtype.itemsize();
        if (end > base_size) return false;
    }
    // Trailing padding runs up to the struct alignment: for the example above base_size must be 8.
    return base_size == round_up(end, alignment);
}

Result<Dtype> Dtype::build_struct(std::span<const DtypeField> fields, std::span<const uint16_t> shape,
                                  uint16_t itemsize, uint16_t alignment, bool owned) {
    if (shape.size() > DTYPE_SHAPE_MAX)
        return std::unexpected(dtype_error(
            fmt::format("Dtype shape length exceeds the maximum supported dim number {}", DTYPE_SHAPE_MAX)));
    const std::optional<uint16_t> product = shape_product(shape);
    if (!product) return std::unexpected(dtype_error("Dtype shape overflow"));
    // Also guards the division and modulo on the next lines against a zero divisor.
    if (*product == 0) return std::unexpected(dtype_error("Dtype shape has zero elements"));
    if (itemsize % *product != 0)
        return std::unexpected(dtype_error("Dtype itemsize is not a multiple of the shape product"));
    // Example: itemsize 24 with shape [2, 3] gives P = 6 and base_size 4.
    const auto base_size = static_cast<uint16_t>(itemsize / *product);

    bool aligned;
    // Aligned is tested first, so a layout that meets both rules is recorded as aligned. Example:
    // u8 at 0 and u8 at 1, base 2, alignment 1.
    if (is_aligned_struct(fields, base_size, alignment))
        aligned = true;
    else if (is_packed_struct(fields, base_size, alignment))
        aligned = false;
    else
        return std::unexpected(dtype_error("field offsets are not in a valid packed or aligned layout"));

    Dtype d;
    d.tag_ = owned ? DtypeKind::StructOwned : DtypeKind::StructStatic;
    d.kind_or_aligned_ = aligned ? 1 : 0;
    d.itemsize_ = itemsize;
    // Both layout rules admit only the powers of two 1..32768 as the alignment.
    d.alignment_ = Alignment::of(alignment);
    d.shape_ = DtypeShape::from_range(shape);
    if (!owned) {
        // Borrows the caller's array; nothing is copied or counted.
        d.fields_ = fields.data();
        d.nfields_ = fields.size();
        return d;
    }
    // An owned dtype with no fields allocates no storage, so owner_ stays null.
    if (fields.empty()) return d;
    auto storage = std::make_unique<detail::FieldStorage>();
    std::size_t name_bytes = 0;
    for (const DtypeField& f : fields) name_bytes += f.name.size();
    storage->names.reserve(name_bytes);
    for (const DtypeField& f : fields) storage->names.append(f.name);
    storage->fields.reserve(fields.size());
    std::size_t pos = 0;
    for (const DtypeField& f : fields) {
        storage->fields.push_back(
            DtypeField{std::string_view(storage->names).substr(pos, f.name.size()), f.offset, f.dtype});
        pos += f.name.size();
    }
    d.fields_ = storage->fields.data();
    d.nfields_ = storage->fields.size();
    // Hands the count of 1 to d. If an earlier step throws, the unique_ptr frees the partial
    // block.
    d.owner_ = storage.release();
    return d;
}

Result<Dtype> Dtype::new_struct(std::span<const DtypeField> fields, std::span<const uint16_t> shape,
                                uint16_t itemsize, uint16_t alignment) {
    return build_struct(fields, shape, itemsize, alignment, true);
}

Result<Dtype> Dtype::new_struct_static(std::span<const DtypeField> fields, std::span<const uint16_t> shape,
                                       uint16_t itemsize, uint16_t alignment) {
    return build_struct(fields, shape, itemsize, alignment, false);
}

Status Dtype::set_shape(std::span<const uint16_t> shape) {
    if (shape.size() > DTYPE_SHAPE_MAX)
        return std::unexpected(dtype_error(
            fmt::format("Dtype shape length exceeds the maximum supported dim number {}", DTYPE_SHAPE_MAX)));
    const std::optional<uint16_t> new_product = shape_product(shape);
    if (!new_product) return std::unexpected(dtype_error("Dtype shape overflow"));
    if (*new_product == 0) return std::unexpected(dtype_error("Dtype shape has zero elements"));
    // Product of the current shape. set_shape does not check the new shape against the fields.
    const uint32_t current = shape_size();
    if (current == 0)
        return std::unexpected(dtype_error(fmt::format(
            "Cannot set the shape of a dtype whose current shape has zero elements: {}", shape_)));
    if (itemsize_ % current != 0) panic_assert("self.itemsize().is_multiple_of(current_shape_size)");
    // Keeps the base size and scales it by the new product. Example: itemsize 24, shape [2, 3]
    // (base 4) set to [4] gives 16.
    const uint32_t new_itemsize = itemsize_ / current * uint32_t{*new_product};
    // Example: a 16-byte base with shape [4096, 2] (product 8192) would need 131072 bytes and is
    // refused.
    if (new_itemsize > UINT16_MAX) return std::unexpected(dtype_error("Dtype shape overflow"));
    // Fields change only after every check has passed, so a failed call leaves the dtype as it
    // was.
    itemsize_ = static_cast<uint16_t>(new_itemsize);
    shape_ = DtypeShape::from_range(shape);
    return {};
}

bool Dtype::fields_equal(std::span<const DtypeField> a, std::span<const DtypeField> b) {
    if (a.size() != b.size()) return false;
    // The same pointer and size mean the same list, for example copies that share storage or one
    // static array.
    if (a.data() == b.data()) return true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Order matters: the same fields in a different order compare unequal.
        if (a[i].name != b[i].name || a[i].offset != b[i].offset || !(a[i].dtype == b[i].dtype)) return false;
    }
    return true;
}

namespace {
// Recurses into each field's dtype, so nested structs print in full inside the parentheses.
void write_debug(const Dtype& d, fmt::memory_buffer& out) {
    auto it = std::back_inserter(out);
    fmt::format_to(it, "Dtype {{ ");
    if (d.is_scalar()) {
        fmt::format_to(it, "scalar: {}", scalar_kind_debug_name(*d.scalar_kind()));
    } else {
        fmt::format_to(it, "fields: [");
        bool first = true;
        for (const DtypeField& f : d.fields()) {
            // Each field prints as ("name", offset, Dtype { ... }), joined by ", ", with the name
            // escaped by debug_quote.
            fmt::format_to(it, "{}({}, {}, ", first ? "" : ", ", debug_quote(f.name), f.offset);
            write_debug(f.dtype, out);
            out.push_back(')');
            first = false;
        }
        out.push_back(']');
    }
    fmt::format_to(it, ", shape: {}, itemsize: {}, alignment: {} }}", d.shape(), d.itemsize(), d.alignment());
}
}  // namespace

std::string Dtype::debug() const {
    fmt::memory_buffer out;
    write_debug(*this, out);
    return fmt::to_string(out);
}

std::string Dtype::display() const { return fmt::format("{}", *this); }

Error fail_check_dtype(const Dtype& actual, const Dtype& expected) {
    return Error(ErrorKind::UnsupportedDtype, fmt::format("expected dtype {} but got {}", expected, actual));
}

Error fail_check_dtype_size_nonzero(const Dtype& dtype) {
    return Error(ErrorKind::UnsupportedDtype, fmt::format("arrays of a zero-sized dtype are not supported: {}", dtype));
}

}  // namespace vek
