/*
 * Tests the conversion between Dtype and the archive's schema::Dtype message. dtype_to_proto
 * writes scalar kinds shifted up by one, marks them little-endian and lists struct fields
 * recursively; dtype_from_proto reads them back and validates them. Builders make well-formed and
 * malformed messages directly, and wire_round_trip passes them through the encoder and decoder so
 * that the same results must also hold after serialization. The malformed cases pin down the exact
 * error text and the order in which checks run. The nesting tests check the depth limit
 * DTYPE_NESTING_MAX against both the converter and the wire decoder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/dtype_proto.hpp"
#include "archive/schema/vek_v1.hpp"
#include "dtype.hpp"
#include "element_type.hpp"

using namespace vek;
namespace schema = vek::archive::schema;
using ProtoField = schema::dtype_struct::Field;

namespace {

// ---- message builders ----

schema::Dtype scalar_msg(int32_t kind, uint32_t itemsize, uint32_t alignment, std::vector<uint32_t> shape = {},
                         int32_t endianness = 1) {
    // Builds a scalar message from raw numbers. Kind and endianness are cast into their enums
    // without checks, so out-of-range values can be sent. Endianness 1 is the little-endian value
    // the writer produces, and 2 is refused as big-endian.
    schema::Dtype m;
    m.kind = schema::DtypeScalar{static_cast<schema::DtypeScalarKind>(kind),
                                 static_cast<schema::DtypeEndianness>(endianness)};
    m.shape = std::move(shape);
    m.itemsize = itemsize;
    m.alignment = alignment;
    return m;
}

// Natural scalars by kind number: 1 i8 ... 14 bool.
schema::Dtype u8_msg() { return scalar_msg(5, 1, 1); }
// Wire kinds are ScalarKind values plus one: I32 is 2 in ScalarKind and 3 here, and F32 is 9 and
// 10.
schema::Dtype i32_msg() { return scalar_msg(3, 4, 4); }
schema::Dtype f32_msg() { return scalar_msg(10, 4, 4); }

// Builds a struct message. Fields keep their order, and item size, alignment and shape are written
// as given, with no layout check.
schema::Dtype struct_msg(std::vector<ProtoField> fields, uint32_t itemsize, uint32_t alignment,
                         std::vector<uint32_t> shape = {}) {
    schema::Dtype m;
    m.kind = schema::DtypeStruct{std::move(fields)};
    m.shape = std::move(shape);
    m.itemsize = itemsize;
    m.alignment = alignment;
    return m;
}

// The dtype is optional so that cases can leave a field without one.
ProtoField pfield(std::string name, uint32_t offset, std::optional<schema::Dtype> dtype) {
    return ProtoField{std::move(name), offset, std::move(dtype)};
}

// Leaves kind unset, giving a message that is neither scalar nor struct.
schema::Dtype no_kind_msg(uint32_t itemsize, uint32_t alignment, std::vector<uint32_t> shape = {}) {
    schema::Dtype m;
    m.shape = std::move(shape);
    m.itemsize = itemsize;
    m.alignment = alignment;
    return m;
}

// ---- dtype builders ----

Dtype shaped(const Dtype& base, std::vector<uint16_t> shape) {
    // A refused shape is recorded as a test failure, and the copy is returned as set_shape left
    // it.
    Dtype d = base;
    if (auto r = d.set_shape(shape); !r) ADD_FAILURE() << r.error().message();
    return d;
}

Dtype make_struct(std::vector<DtypeField> fields, uint16_t itemsize, uint16_t alignment,
                  std::vector<uint16_t> shape = {}) {
    // On refusal, records the failure and returns U8, so a broken fixture still yields some dtype
    // and the test can go on.
    Result<Dtype> r = Dtype::new_struct(fields, shape, itemsize, alignment);
    if (!r) {
        ADD_FAILURE() << r.error().message();
        return Dtype::scalar(ScalarKind::U8);
    }
    return std::move(*r);
}

const Dtype& U8 = static_dtype<uint8_t>();
const Dtype& I32 = static_dtype<int32_t>();
const Dtype& F32 = static_dtype<f32>();
const Dtype& F64 = static_dtype<f64>();

// The aligned flags of a dtype and of every nested struct, depth first (equality ignores them).
std::string layout_flags(const Dtype& d) {
    // Records the layout flag of each struct level depth first: "s" for a scalar, and "A(" or "P("
    // followed by the fields in order. Every non-scalar must carry a flag, because it is
    // dereferenced.
    if (d.is_scalar()) return "s";
    std::string out = *d.aligned_layout() ? "A(" : "P(";
    for (const DtypeField& f : d.fields()) out += layout_flags(f.dtype);
    return out + ")";
}

// Encodes the message to bytes and decodes it again. A decode failure is recorded and yields a
// default message, which later checks then reject.
schema::Dtype wire_round_trip(const schema::Dtype& m) {
    std::vector<uint8_t> bytes;
    m.encode(bytes);
    auto decoded = schema::Dtype::decode(bytes);
    if (!decoded) {
        ADD_FAILURE() << decoded.error().message();
        return {};
    }
    return std::move(*decoded);
}

// A chain of `levels` dtypes: structs of one field "f" at offset 0, around a u8 leaf.
schema::Dtype nested_msg(std::size_t levels, schema::Dtype leaf = u8_msg()) {
    // levels counts the leaf, so 1 gives the leaf itself and 3 gives two struct wrappers. Each
    // wrapper has item size 1 and alignment 1 to match a u8 leaf at offset 0.
    schema::Dtype cur = std::move(leaf);
    for (std::size_t i = 1; i < levels; ++i) {
        std::vector<ProtoField> fields;
        fields.push_back(pfield("f", 0, std::move(cur)));
        cur = struct_msg(std::move(fields), 1, 1);
    }
    return cur;
}

// ---- writing ----

TEST(DtypeToProto, ScalarsCarryKindPlusOneAndLittleEndian) {
    // For each kind k the message carries k + 1, along with the dtype's own item size and
    // alignment. F64 shaped {2, 3} gives kind 11 and 6 * 8 = 48 bytes.
    EXPECT_EQ(dtype_to_proto(F32), f32_msg());
    for (std::size_t k = 0; k < SCALAR_KIND_COUNT; ++k) {
        const Dtype& d = Dtype::scalar(static_cast<ScalarKind>(k));
        SCOPED_TRACE(d.display());
        const schema::Dtype m = dtype_to_proto(d);
        EXPECT_EQ(m, scalar_msg(static_cast<int32_t>(k) + 1, d.itemsize(), d.alignment().value()));
    }
    EXPECT_EQ(dtype_to_proto(shaped(F64, {2, 3})), scalar_msg(11, 48, 8, {2, 3}));
}

TEST(DtypeToProto, StructsListEveryFieldWithItsDtype) {
    // The inner struct holds two f32 at 0 and a u8 at 8, padded to 12 with alignment 4. The outer
    // puts it at 4, giving 16 bytes per element, and shape {2} makes that 32.
    const Dtype inner = make_struct({{"x", 0, shaped(F32, {2})}, {"y", 8, U8}}, 12, 4);
    const Dtype outer = make_struct({{"a", 0, U8}, {"b", 4, inner}}, 32, 4, {2});

    const schema::Dtype inner_msg =
        struct_msg({pfield("x", 0, scalar_msg(10, 8, 4, {2})), pfield("y", 8, u8_msg())}, 12, 4);
    EXPECT_EQ(dtype_to_proto(outer),
              struct_msg({pfield("a", 0, u8_msg()), pfield("b", 4, inner_msg)}, 32, 4, {2}));

    // dtype_to_proto_fields converts a field list on its own. A scalar's field list is empty, and
    // so is the result.
    const std::vector<ProtoField> fields = dtype_to_proto_fields(outer.fields());
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[1], pfield("b", 4, inner_msg));
    EXPECT_TRUE(dtype_to_proto_fields(F32.fields()).empty());

    const Dtype empty = make_struct({}, 0, 1);
    EXPECT_EQ(dtype_to_proto(empty), struct_msg({}, 0, 1));
}

// ---- round trips ----

TEST(DtypeProtoRoundTrip, EveryBuildableDtypeComesBackEqual) {
    // Layout of nested: p is packed and spans 0 to 5; q, the aligned struct shaped {2}, starts at
    // 8 and takes 16 bytes to 24; the empty e sits at 24 with no size; r, f64 {1, 2}, takes 24 to
    // 40. With alignment 8 the element is 40 bytes, and shape {3} gives 120.
    const Dtype packed = make_struct({{"a", 0, U8}, {"b", 1, I32}}, 5, 1);
    const Dtype aligned = make_struct({{"a", 0, U8}, {"b", 4, I32}}, 8, 4);
    const Dtype bytes_only = make_struct({{"a", 0, U8}, {"b", 1, shaped(U8, {3})}}, 4, 1);  // both rules hold
    const Dtype empty = make_struct({}, 0, 1);
    const Dtype nested = make_struct(
        {{"p", 0, packed}, {"q", 8, shaped(aligned, {2})}, {"e", 24, empty}, {"r", 24, shaped(F64, {1, 2})}}, 120,
        8, {3});

    std::vector<std::pair<const char*, Dtype>> cases;
    for (std::size_t k = 0; k < SCALAR_KIND_COUNT; ++k)
        cases.emplace_back("scalar", Dtype::scalar(static_cast<ScalarKind>(k)));
    cases.emplace_back("f32 [2, 3]", shaped(F32, {2, 3}));
    cases.emplace_back("f32 [16383]", shaped(F32, {16383}));
    cases.emplace_back("u8 [65535]", shaped(U8, {65535}));
    cases.emplace_back("Complex<f64> [1, 2, 1, 3]", shaped(Dtype::scalar(ScalarKind::ComplexF64), {1, 2, 1, 3}));
    cases.emplace_back("packed", packed);
    cases.emplace_back("aligned", aligned);
    cases.emplace_back("fields of alignment 1", bytes_only);
    cases.emplace_back("empty struct", empty);
    cases.emplace_back("shaped aligned struct", shaped(aligned, {2, 2}));
    cases.emplace_back("nested", nested);

    for (const auto& [name, d] : cases) {
        SCOPED_TRACE(fmt::format("{}: {}", name, d.debug()));
        const schema::Dtype m = dtype_to_proto(d);
        // Each dtype is read back twice, from the message as built and after a wire round trip.
        // Both copies must match in equality, in debug text (names and offsets) and in layout
        // flags.
        for (const schema::Dtype& read : {m, wire_round_trip(m)}) {
            Result<Dtype> back = dtype_from_proto(read);
            ASSERT_TRUE(back.has_value()) << back.error().message();
            EXPECT_EQ(*back, d);
            EXPECT_EQ(back->debug(), d.debug());  // names and offsets as well
            EXPECT_EQ(layout_flags(*back), layout_flags(d));
            // Read-back structs are always owned.
            EXPECT_EQ(back->kind(), d.is_scalar() ? DtypeKind::Scalar : DtypeKind::StructOwned);
        }
    }
    // The outer struct and q are aligned, p is packed, the empty struct reads as aligned, and
    // scalars show as s.
    EXPECT_EQ(layout_flags(nested), "A(P(ss)A(ss)A()s)");
    EXPECT_EQ(layout_flags(bytes_only), "A(ss)");
}

TEST(DtypeProtoRoundTrip, ReadsNaturalScalarsFromPlainMessages) {
    Result<Dtype> f = dtype_from_proto(f32_msg());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f, F32);
    EXPECT_EQ(f->display(), "f32");

    Result<Dtype> b = dtype_from_proto(scalar_msg(14, 1, 1));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->scalar_kind(), ScalarKind::Bool);

    Result<Dtype> s = dtype_from_proto(scalar_msg(10, 24, 4, {2, 3}));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->debug(), "Dtype { scalar: F32, shape: [2, 3], itemsize: 24, alignment: 4 }");
}

// ---- malformed messages ----

struct BadCase {
    const char* what;
    schema::Dtype msg;
    ErrorKind kind;
    std::string message;
};

// The rows pin down the order of checks by pairing two defects and expecting the first one. The
// order is: alignment, item size, shape length and product, kind, scalar kind, endianness, the
// scalar's natural alignment and item size, and last the dtype's own shape rules.
std::vector<BadCase> bad_cases() {
    const auto A = ErrorKind::InvalidArchive;
    std::vector<BadCase> c;

    // Alignment first, before anything else is looked at.
    c.push_back({"alignment 0, kind missing", no_kind_msg(4, 0), A, "invalid dtype alignment: 0"});
    c.push_back({"alignment 3", scalar_msg(10, 4, 3), A, "invalid dtype alignment: 3"});
    c.push_back({"alignment 65536", scalar_msg(10, 4, 65536), A, "invalid dtype alignment: 65536"});
    c.push_back({"alignment 2^31", scalar_msg(10, 4, 0x80000000u), A, "invalid dtype alignment: 2147483648"});
    c.push_back({"alignment before itemsize", scalar_msg(10, 70000, 6), A, "invalid dtype alignment: 6"});

    c.push_back({"itemsize 65536", scalar_msg(10, 65536, 4), A,
                 "dtype itemsize exceeds maximum supported itemsize: 65536"});
    c.push_back({"itemsize u32 max, before shape",
                 scalar_msg(10, 0xFFFFFFFFu, 4, {1, 1, 1, 1, 1, 1, 1, 1, 1}), A,
                 "dtype itemsize exceeds maximum supported itemsize: 4294967295"});

    // The message allows up to eight dims. The dtype allows only four, and that limit is reported
    // later with an "invalid dtype shape:" prefix, as in the "five dims" row.
    c.push_back({"nine dims", scalar_msg(5, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1}), ErrorKind::TooManyDimensions,
                 "Too many dimensions: 9 (max=8)"});
    // A single dim above 65535, or a running product above it, overflows. The product is checked
    // as it grows, so a later zero does not hide the overflow.
    c.push_back({"dim 65536", scalar_msg(5, 1, 1, {65536}), A, "dtype shape has too many elements (size overflow)"});
    c.push_back({"dim u32 max", scalar_msg(5, 1, 1, {2, 0xFFFFFFFFu}), A,
                 "dtype shape has too many elements (size overflow)"});
    c.push_back({"product 65536", scalar_msg(5, 1, 1, {256, 256}), A,
                 "dtype shape has too many elements (size overflow)"});
    c.push_back({"overflow before a later zero", scalar_msg(5, 0, 1, {300, 300, 0}), A,
                 "dtype shape has too many elements (size overflow)"});
    c.push_back({"shape before kind", no_kind_msg(1, 1, {65536}), A,
                 "dtype shape has too many elements (size overflow)"});

    c.push_back({"kind missing", no_kind_msg(4, 4), A, "dtype kind is missing (not a scalar or struct)"});

    // Only kinds 1 to 14 are valid. 0 and anything outside that range, including the int32
    // extremes, give the same unknown-kind error.
    for (int32_t k : {0, 15, -1, -2, INT32_MIN, INT32_MAX})
        c.push_back({"scalar kind out of 1..14", scalar_msg(k, 1, 1), A, "unknown dtype scalar kind (unspecified)"});
    c.push_back({"kind before endianness", scalar_msg(0, 4, 4, {}, 2), A, "unknown dtype scalar kind (unspecified)"});

    c.push_back({"big-endian", scalar_msg(10, 4, 4, {}, 2), A, "big-endian dtypes are not supported"});
    for (int32_t e : {0, 3, -1})
        c.push_back({"endianness neither", scalar_msg(10, 4, 4, {}, e), A,
                     "unknown dtype endianness (not little or big)"});
    c.push_back({"endianness before alignment", scalar_msg(11, 8, 4, {}, 0), A,
                 "unknown dtype endianness (not little or big)"});

    c.push_back({"f64 aligned to 4", scalar_msg(11, 8, 4), A,
                 "dtype alignment 4 does not match expected alignment 8 for scalar kind F64"});
    c.push_back({"Complex<f32> aligned to 8", scalar_msg(12, 8, 8), A,
                 "dtype alignment 8 does not match expected alignment 4 for scalar kind ComplexF32"});
    c.push_back({"f32 [2, 3] itemsize 20", scalar_msg(10, 20, 4, {2, 3}), A,
                 "dtype itemsize 20 does not match expected itemsize 24 for scalar kind F32 with shape size 6"});
    // The expected size is computed wider than 16 bits: 16 * 65535 = 1048560 for ComplexF64 shaped
    // {65535}.
    c.push_back({"expected itemsize beyond 16 bits", scalar_msg(13, 65535, 8, {65535}), A,
                 "dtype itemsize 65535 does not match expected itemsize 1048560 for scalar kind ComplexF64 with "
                 "shape size 65535"});
    // u8 [0] expects an item size of 1 * 0 = 0, so 1 is a mismatch. With item size 0 the match
    // passes, and set_shape then refuses the zero-element shape.
    c.push_back({"u8 [0] itemsize 1", scalar_msg(5, 1, 1, {0}), A,
                 "dtype itemsize 1 does not match expected itemsize 0 for scalar kind U8 with shape size 0"});

    c.push_back({"u8 [0] itemsize 0", scalar_msg(5, 0, 1, {0}), A,
                 "invalid dtype shape: Dtype shape has zero elements"});
    c.push_back({"five dims", scalar_msg(10, 4, 4, {1, 1, 1, 1, 1}), A,
                 "invalid dtype shape: Dtype shape length exceeds the maximum supported dim number 4"});

    // Structs.
    c.push_back({"field offset 65536", struct_msg({pfield("a", 65536, u8_msg())}, 1, 1), A,
                 "dtype struct field offset exceeds maximum supported offset"});
    c.push_back({"offset before missing dtype", struct_msg({pfield("a", 70000, std::nullopt)}, 1, 1), A,
                 "dtype struct field offset exceeds maximum supported offset"});
    c.push_back({"second field without dtype",
                 struct_msg({pfield("a", 0, u8_msg()), pfield("b", 1, std::nullopt), pfield("c", 70000, u8_msg())},
                            2, 1),
                 A, "dtype struct field is missing dtype"});
    // Errors from a field's own dtype are passed up unchanged, with no prefix, at any depth.
    // Layout and shape refusals of the struct itself carry "invalid dtype: ".
    c.push_back({"field alignment 3, unwrapped", struct_msg({pfield("a", 0, scalar_msg(5, 1, 3))}, 1, 1), A,
                 "invalid dtype alignment: 3"});
    c.push_back({"field with nine dims, unwrapped",
                 struct_msg({pfield("a", 0, scalar_msg(5, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1}))}, 1, 1),
                 ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"});
    c.push_back({"nested field error, unwrapped",
                 struct_msg({pfield("s", 0, struct_msg({pfield("x", 0, no_kind_msg(1, 1))}, 1, 1))}, 1, 1), A,
                 "dtype kind is missing (not a scalar or struct)"});
    c.push_back({"fields in neither layout",
                 struct_msg({pfield("a", 0, u8_msg()), pfield("b", 4, i32_msg())}, 8, 1), A,
                 "invalid dtype: field offsets are not in a valid packed or aligned layout"});
    c.push_back({"trailing padding beyond the alignment",
                 struct_msg({pfield("a", 0, u8_msg()), pfield("b", 4, i32_msg())}, 12, 4), A,
                 "invalid dtype: field offsets are not in a valid packed or aligned layout"});
    c.push_back({"decreasing offsets", struct_msg({pfield("a", 1, u8_msg()), pfield("b", 0, u8_msg())}, 2, 1), A,
                 "invalid dtype: field offsets are not in a valid packed or aligned layout"});
    // A 16-bit running end would wrap to 1 here and accept a field that lies past the element.
    c.push_back({"field end past 65535",
                 struct_msg({pfield("a", 0, scalar_msg(5, 65535, 1, {65535})), pfield("b", 65535, scalar_msg(5, 1, 1))},
                            0, 1),
                 A, "invalid dtype: field offsets are not in a valid packed or aligned layout"});
    c.push_back({"struct dim 0", struct_msg({pfield("a", 0, f32_msg())}, 0, 4, {0}), A,
                 "invalid dtype: Dtype shape has zero elements"});
    c.push_back({"struct five dims", struct_msg({pfield("a", 0, f32_msg())}, 4, 4, {1, 1, 1, 1, 1}), A,
                 "invalid dtype: Dtype shape length exceeds the maximum supported dim number 4"});
    c.push_back({"struct itemsize not a multiple", struct_msg({pfield("a", 0, f32_msg())}, 10, 4, {3}), A,
                 "invalid dtype: Dtype itemsize is not a multiple of the shape product"});
    c.push_back({"empty struct of itemsize 2", struct_msg({}, 2, 1), A,
                 "invalid dtype: field offsets are not in a valid packed or aligned layout"});
    return c;
}

TEST(DtypeFromProto, MalformedMessagesGiveExactErrors) {
    // Each malformed message must fail with its exact message and error kind.
    for (const BadCase& c : bad_cases()) {
        SCOPED_TRACE(c.what);
        Result<Dtype> r = dtype_from_proto(c.msg);
        ASSERT_FALSE(r.has_value()) << r->debug();
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().kind(), c.kind);
    }
}

// The same defects arrive intact through the wire codec (enums keep negative numbers).
TEST(DtypeFromProto, MalformedMessagesFailTheSameAfterTheWire) {
    // Only the message is compared here. The decoded message must still carry each defect,
    // including negative enum values.
    for (const BadCase& c : bad_cases()) {
        SCOPED_TRACE(c.what);
        Result<Dtype> r = dtype_from_proto(wire_round_trip(c.msg));
        ASSERT_FALSE(r.has_value()) << r->debug();
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// ---- nesting depth ----

TEST(DtypeFromProto, NestingIsBoundedAndSafeAtTheBound) {
    // DTYPE_NESTING_MAX levels, counting the leaf, is the deepest chain accepted. Reading it twice
    // gives two separate trees.
    const schema::Dtype deepest = nested_msg(DTYPE_NESTING_MAX);
    Result<Dtype> a = dtype_from_proto(deepest);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    Result<Dtype> b = dtype_from_proto(deepest);
    ASSERT_TRUE(b.has_value());

    // Two independent field trees: equality walks every level.
    EXPECT_EQ(*a, *b);
    std::size_t levels = 1;
    // Counts levels by following each struct's first field down to the leaf.
    for (const Dtype* d = &*a; d->is_struct(); d = &d->fields()[0].dtype) ++levels;
    EXPECT_EQ(levels, DTYPE_NESTING_MAX);
    EXPECT_EQ(dtype_to_proto(*a), deepest);

    // A different leaf at the bottom tells the two apart.
    Result<Dtype> c = dtype_from_proto(nested_msg(DTYPE_NESTING_MAX, scalar_msg(1, 1, 1)));
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(*a == *c);

    // One level more is refused with InvalidArchive, and the message names the depth limit.
    Result<Dtype> too_deep = dtype_from_proto(nested_msg(DTYPE_NESTING_MAX + 1));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().kind(), ErrorKind::InvalidArchive);
    EXPECT_EQ(too_deep.error().message(), "dtype nesting exceeds the maximum supported depth 100");

    // A defect at the deepest level comes back unchanged.
    Result<Dtype> bad_leaf = dtype_from_proto(nested_msg(DTYPE_NESTING_MAX, scalar_msg(5, 1, 2)));
    ASSERT_FALSE(bad_leaf.has_value());
    EXPECT_EQ(bad_leaf.error().message(), "dtype alignment 2 does not match expected alignment 1 for scalar kind U8");
}

// Whatever nesting the wire decoder accepts, the conversion accepts too.
TEST(DtypeFromProto, DeepestDecodableMessageConverts) {
    // Grows the chain one level at a time until the decoder refuses, keeping the last message it
    // decoded. The loop therefore ends with levels one past that message's depth.
    std::size_t levels = 1;
    std::optional<schema::Dtype> deepest;
    for (;; ++levels) {
        std::vector<uint8_t> bytes;
        nested_msg(levels).encode(bytes);
        auto decoded = schema::Dtype::decode(bytes);
        if (!decoded) break;
        deepest = std::move(*decoded);
    }
    ASSERT_TRUE(deepest.has_value());
    // At least two levels must decode, and the deepest decodable chain must fit within
    // DTYPE_NESTING_MAX, convert, and write back unchanged.
    ASSERT_GT(levels, 2u);
    EXPECT_LE(levels - 1, DTYPE_NESTING_MAX);
    Result<Dtype> d = dtype_from_proto(*deepest);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(dtype_to_proto(*d), *deepest);
}

}  // namespace
