#include "archive/dtype_proto.hpp"

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "dimension.hpp"
#include "util/arrayvec.hpp"

namespace vek {

namespace schema = archive::schema;

schema::Dtype dtype_to_proto(const Dtype& dtype) {
    schema::Dtype out;
    if (const std::optional<ScalarKind> kind = dtype.scalar_kind()) {
        out.kind = schema::DtypeScalar{
            .kind = static_cast<schema::DtypeScalarKind>(static_cast<int32_t>(*kind) + 1),
            .endianness = schema::DtypeEndianness::Little,
        };
    } else {
        out.kind = schema::DtypeStruct{.fields = dtype_to_proto_fields(dtype.fields())};
    }
    out.shape.assign(dtype.shape().begin(), dtype.shape().end());
    out.itemsize = dtype.itemsize();
    out.alignment = dtype.alignment().value();
    return out;
}

std::vector<schema::dtype_struct::Field> dtype_to_proto_fields(std::span<const DtypeField> fields) {
    std::vector<schema::dtype_struct::Field> out;
    out.reserve(fields.size());
    for (const DtypeField& f : fields) {
        out.push_back(schema::dtype_struct::Field{
            .name = std::string(f.name),
            .offset = f.offset,
            .dtype = dtype_to_proto(f.dtype),
        });
    }
    return out;
}

namespace {

// Entries that passed the dims count check: at most NDIM_MAX, each at most 65535.
using ProtoShape = ArrayVec<uint16_t, NDIM_MAX>;

VEK_COLD std::unexpected<Error> archive_fail(std::string message) {
    return std::unexpected<Error>(Error(ErrorKind::InvalidArchive, std::move(message)));
}

Result<Dtype> convert(const schema::Dtype& m, std::size_t level);

Result<Dtype> convert_scalar(const schema::DtypeScalar& s, const schema::Dtype& m, const ProtoShape& shape,
                             uint16_t shape_size) {
    // The enumeration is a signed 32-bit number on the wire: only 1..14 name a kind.
    const auto value = static_cast<int32_t>(s.kind);
    if (value < 1 || value > static_cast<int32_t>(SCALAR_KIND_COUNT))
        return archive_fail("unknown dtype scalar kind (unspecified)");
    const auto kind = static_cast<ScalarKind>(value - 1);

    if (s.endianness == schema::DtypeEndianness::Big) return archive_fail("big-endian dtypes are not supported");
    if (s.endianness != schema::DtypeEndianness::Little)
        return archive_fail("unknown dtype endianness (not little or big)");

    const uint16_t natural_alignment = scalar_kind_alignment(kind);
    if (m.alignment != natural_alignment)
        return archive_fail(fmt::format("dtype alignment {} does not match expected alignment {} for scalar kind {}",
                                        m.alignment, natural_alignment, scalar_kind_debug_name(kind)));

    // At most 16 * 65535: no overflow in 32 bits.
    const uint32_t expected_itemsize = uint32_t{scalar_kind_size(kind)} * shape_size;
    if (m.itemsize != expected_itemsize)
        return archive_fail(fmt::format(
            "dtype itemsize {} does not match expected itemsize {} for scalar kind {} with shape size {}",
            m.itemsize, expected_itemsize, scalar_kind_debug_name(kind), shape_size));

    Dtype d = Dtype::scalar(kind);
    if (Status st = d.set_shape(shape.span()); !st)
        return archive_fail(fmt::format("invalid dtype shape: {}", st.error().message()));
    return d;
}

Result<Dtype> convert_struct(const schema::DtypeStruct& s, const schema::Dtype& m, const ProtoShape& shape,
                             std::size_t level) {
    // Each entry stands for a field message already held in memory.
    std::vector<DtypeField> fields;
    fields.reserve(s.fields.size());
    for (const schema::dtype_struct::Field& f : s.fields) {
        if (f.offset > UINT16_MAX) return archive_fail("dtype struct field offset exceeds maximum supported offset");
        if (!f.dtype) return archive_fail("dtype struct field is missing dtype");
        // A nested failure is the answer as it stands.
        Dtype field_dtype = VEK_TRY(convert(*f.dtype, level + 1));
        // The name is copied by new_struct; the view lives as long as the message.
        fields.push_back(DtypeField{f.name, static_cast<uint16_t>(f.offset), std::move(field_dtype)});
    }
    // itemsize and alignment were range-checked before the kind was looked at.
    Result<Dtype> d = Dtype::new_struct(fields, shape.span(), static_cast<uint16_t>(m.itemsize),
                                        static_cast<uint16_t>(m.alignment));
    if (!d) return archive_fail(fmt::format("invalid dtype: {}", d.error().message()));
    return d;
}

Result<Dtype> convert(const schema::Dtype& m, std::size_t level) {
    if (level > DTYPE_NESTING_MAX)
        return archive_fail(fmt::format("dtype nesting exceeds the maximum supported depth {}", DTYPE_NESTING_MAX));

    if (m.alignment == 0 || !std::has_single_bit(m.alignment) || m.alignment > 32768)
        return archive_fail(fmt::format("invalid dtype alignment: {}", m.alignment));
    if (m.itemsize > UINT16_MAX)
        return archive_fail(fmt::format("dtype itemsize exceeds maximum supported itemsize: {}", m.itemsize));

    VEK_TRY(check_ndim(m.shape.size()));
    // The product is taken in 16 bits, first dim to last; a zero dim is left to the kind's own
    // checks (it makes the product 0 and nothing afterwards can overflow).
    ProtoShape shape;
    uint16_t shape_size = 1;
    for (uint32_t dim : m.shape) {
        if (dim > UINT16_MAX || __builtin_mul_overflow(shape_size, static_cast<uint16_t>(dim), &shape_size))
            return archive_fail("dtype shape has too many elements (size overflow)");
        shape.push(static_cast<uint16_t>(dim));
    }

    if (!m.kind) return archive_fail("dtype kind is missing (not a scalar or struct)");
    if (const auto* scalar = std::get_if<schema::DtypeScalar>(&*m.kind))
        return convert_scalar(*scalar, m, shape, shape_size);
    return convert_struct(std::get<schema::DtypeStruct>(*m.kind), m, shape, level);
}

}  // namespace

Result<Dtype> dtype_from_proto(const schema::Dtype& proto) { return convert(proto, 1); }

}  // namespace vek
