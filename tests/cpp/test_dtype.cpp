/*
 * Tests the dtype model: the scalar kinds and their one static dtype each, reshaping with
 * set_shape under the 16-bit item size, building struct dtypes under the packed and aligned layout
 * rules, equality, the display and debug text, the shared dtype checks, and the bit-exact
 * conversions between half and single precision. Helpers at the top build shaped dtypes and
 * structs that later tests reuse. Every table-driven test tags each row with SCOPED_TRACE, so a
 * failure names its row. The half-precision tests also check the conversions against an
 * independent oracle built from f16_value and a binary search.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dtype.hpp"
#include "element_type.hpp"

using namespace vek;

namespace {

// Copies base and gives the copy the new shape. A refusal is recorded as a test failure, and the
// copy is returned as set_shape left it, so the caller's later expectations still run.
Dtype shaped(const Dtype& base, std::vector<uint16_t> shape) {
    Dtype d = base;
    auto r = d.set_shape(shape);
    if (!r) ADD_FAILURE() << r.error().message();
    return d;
}

// References to the process-wide static dtypes. Tests copy them before reshaping, and
// ReshapesAndRescalesItemsize checks that the static dtype keeps its item size.
const Dtype& I32 = static_dtype<int32_t>();
const Dtype& U8 = static_dtype<uint8_t>();
const Dtype& F32 = static_dtype<f32>();

// ---- scalar kinds and static dtypes ----

struct KindRow {
    ScalarKind kind;
    uint8_t value;
    const char* debug_name;
    const char* name;
    uint16_t size;
    uint16_t alignment;
};

// One row per ScalarKind in enum order, values 0 to 13, each with both names and its natural size
// and alignment. Complex kinds are pairs of floats, so ComplexF32 has size 8 but alignment 4.
const KindRow KIND_ROWS[] = {
    {ScalarKind::I8, 0, "I8", "i8", 1, 1},
    {ScalarKind::I16, 1, "I16", "i16", 2, 2},
    {ScalarKind::I32, 2, "I32", "i32", 4, 4},
    {ScalarKind::I64, 3, "I64", "i64", 8, 8},
    {ScalarKind::U8, 4, "U8", "u8", 1, 1},
    {ScalarKind::U16, 5, "U16", "u16", 2, 2},
    {ScalarKind::U32, 6, "U32", "u32", 4, 4},
    {ScalarKind::U64, 7, "U64", "u64", 8, 8},
    {ScalarKind::F16, 8, "F16", "f16", 2, 2},
    {ScalarKind::F32, 9, "F32", "f32", 4, 4},
    {ScalarKind::F64, 10, "F64", "f64", 8, 8},
    {ScalarKind::ComplexF32, 11, "ComplexF32", "Complex<f32>", 8, 4},
    {ScalarKind::ComplexF64, 12, "ComplexF64", "Complex<f64>", 16, 8},
    {ScalarKind::Bool, 13, "Bool", "bool", 1, 1},
};

// For every row, the kind round-trips through its byte value and its names. Dtype::scalar must
// give a plain, unshaped, fieldless dtype whose display is the short name and whose debug form
// spells out kind, size and alignment.
TEST(ScalarKind, TableOfKinds) {
    for (const KindRow& row : KIND_ROWS) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<uint8_t>(row.kind), row.value);
        EXPECT_EQ(scalar_kind_from_value(row.value), row.kind);
        EXPECT_EQ(scalar_kind_debug_name(row.kind), row.debug_name);
        EXPECT_EQ(scalar_kind_name(row.kind), row.name);

        const Dtype& d = Dtype::scalar(row.kind);
        EXPECT_EQ(d.kind(), DtypeKind::Scalar);
        EXPECT_EQ(d.scalar_kind(), row.kind);
        EXPECT_EQ(d.itemsize(), row.size);
        EXPECT_EQ(d.alignment().value(), row.alignment);
        EXPECT_TRUE(d.shape().empty());
        EXPECT_TRUE(d.fields().empty());
        // A scalar has no struct layout, so the aligned/packed flag is absent rather than false.
        EXPECT_EQ(d.aligned_layout(), std::nullopt);
        EXPECT_EQ(fmt::format("{}", d), row.name);
        EXPECT_EQ(d.debug(), fmt::format("Dtype {{ scalar: {}, shape: [], itemsize: {}, alignment: {} }}",
                                         row.debug_name, row.size, row.alignment));
    }
    // 14 is the first value past the last kind, Bool at 13. Both it and the top byte value must
    // map to no kind.
    EXPECT_EQ(scalar_kind_from_value(14), std::nullopt);
    EXPECT_EQ(scalar_kind_from_value(255), std::nullopt);
}

// Walks the types of a TypeList in order and checks each against its ScalarKind. index counts the
// types, so the list must name them in enum order from 0, and the final count must equal
// SCALAR_KIND_COUNT.
template <class... Ts>
void check_element_types(TypeList<Ts...>) {
    std::size_t index = 0;
    auto one = [&]<class T>() {
        constexpr ScalarKind k = ScalarElement<T>::KIND;
        SCOPED_TRACE(scalar_kind_name(k));
        EXPECT_EQ(static_cast<std::size_t>(k), index++);
        EXPECT_EQ(sizeof(T), scalar_kind_size(k));
        EXPECT_EQ(alignof(T), scalar_kind_alignment(k));
        // Compile-time checks that the kind-to-type and type-to-kind mappings agree in both
        // directions.
        static_assert(std::is_same_v<ElementOf<k>, T>);
        static_assert(Ty<T>::KIND == k && std::is_same_v<typename Ty<T>::Type, T>);
        static_assert(scalar_kind_of<T> == k);
        // Exactly one static dtype per type, reached by every route.
        EXPECT_EQ(&static_dtype<T>(), &Dtype::scalar(k));
        EXPECT_EQ(&ScalarElement<T>::DTYPE, &Dtype::scalar(k));
    };
    (one.template operator()<Ts>(), ...);
    EXPECT_EQ(index, SCALAR_KIND_COUNT);
}

TEST(ScalarElement, EveryTypeHasItsKindAndOneStaticDtype) {
    check_element_types(ElementTypes{});
    // Plain bool, char and long double have no scalar kind, so they must not satisfy Element. The
    // byte-sized Bool wrapper stands for booleans instead.
    static_assert(!Element<bool> && !Element<char> && !Element<long double>);
}

TEST(ScalarElement, BoolIsAByteReadAsNonZero) {
    // Bool stores one byte, and value() tests that byte for non-zero. A stored 2 therefore reads
    // true and compares equal to from_bool(true), whose byte is 1.
    Bool raw{};
    const uint8_t byte = 2;  // NumPy views may hold any byte value
    std::memcpy(&raw, &byte, 1);
    EXPECT_TRUE(raw.value());
    EXPECT_TRUE(raw == Bool::from_bool(true));
    EXPECT_EQ(Bool::from_bool(true).byte, 1);
    EXPECT_EQ(Bool::from_bool(false).byte, 0);
    EXPECT_FALSE(Bool{0}.value());
}

// ---- set_shape ----

TEST(DtypeSetShape, ReshapesAndRescalesItemsize) {
    // The item size is the scalar size times the shape product. F32 with {2, 3} is 4 * 6 = 24, and
    // {6} keeps 24. The empty shape brings it back to 4, makes it equal to F32 again and displays
    // it as plain f32.
    Dtype d = F32;
    ASSERT_TRUE(d.set_shape({2, 3}));
    EXPECT_EQ(d.itemsize(), 24);
    EXPECT_EQ(d.shape(), (DtypeShape{2, 3}));
    EXPECT_EQ(fmt::format("{}", d), "Dtype { scalar: F32, shape: [2, 3], itemsize: 24, alignment: 4 }");
    ASSERT_TRUE(d.set_shape({6}));
    EXPECT_EQ(d.itemsize(), 24);
    EXPECT_EQ(d.shape(), (DtypeShape{6}));
    ASSERT_TRUE(d.set_shape({}));
    EXPECT_EQ(d.itemsize(), 4);
    EXPECT_EQ(fmt::format("{}", d), "f32");
    EXPECT_EQ(d, F32);
    // The static dtype itself is untouched.
    EXPECT_EQ(F32.itemsize(), 4);
}

// One refused reshape: the scalar kind, the requested shape and the exact error text.
struct SetShapeFail {
    ScalarKind kind;
    std::vector<uint16_t> shape;
    const char* message;
};

TEST(DtypeSetShape, RefusalsLeaveTheDtypeUnchanged) {
    // Each row asks for more than four dims or for more bytes than the 16-bit item size holds. U8
    // {256, 256} needs 65536 bytes, F64 {8192} is 8 * 8192 = 65536, and ComplexF64 {64, 64} is 16
    // * 4096 = 65536, one past the largest item size.
    const SetShapeFail cases[] = {
        {ScalarKind::F32, {1, 1, 1, 1, 1}, "Dtype shape length exceeds the maximum supported dim number 4"},
        {ScalarKind::U8, {256, 256}, "Dtype shape overflow"},
        // Every multiplication is tested, so the overflow wins over a later zero...
        {ScalarKind::U8, {256, 256, 0}, "Dtype shape overflow"},
        // ...and a zero met first hides the large dims after it.
        {ScalarKind::U8, {0, 256, 256}, "Dtype shape has zero elements"},
        {ScalarKind::F32, {3, 0}, "Dtype shape has zero elements"},
        // Product fits, the new item size does not.
        {ScalarKind::F64, {8192}, "Dtype shape overflow"},
        {ScalarKind::ComplexF64, {64, 64}, "Dtype shape overflow"},
    };
    for (const SetShapeFail& c : cases) {
        SCOPED_TRACE(c.message);
        // Starting from shape {2} rather than a plain scalar means that a refusal which reset the
        // dtype would show up as a change.
        Dtype d = shaped(Dtype::scalar(c.kind), {2});
        const Dtype before = d;
        auto r = d.set_shape(c.shape);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(d, before);
        EXPECT_EQ(d.itemsize(), before.itemsize());
    }
}

// The largest item sizes that fit. 8191 f64 values take 8 * 8191 = 65528 bytes. 65535 u8 values
// take 65535 bytes, whether shaped {65535} or {3, 5, 17, 257}, since 3 * 5 * 17 * 257 = 65535.
TEST(DtypeSetShape, LimitsOfTheItemsize) {
    Dtype d = static_dtype<f64>();
    ASSERT_TRUE(d.set_shape({8191}));
    EXPECT_EQ(d.itemsize(), 65528);
    Dtype u = U8;
    ASSERT_TRUE(u.set_shape({65535}));
    EXPECT_EQ(u.itemsize(), 65535);
    ASSERT_TRUE(u.set_shape({3, 5, 17, 257}));
    EXPECT_EQ(u.itemsize(), 65535);
}

// ---- new_struct ----

struct F {
    // A test-side field row with a literal name, turned into a DtypeField by make_struct.
    const char* name;
    uint16_t offset;
    Dtype dtype;
};

// Builds the DtypeField list from the rows and passes it, with the inner shape, item size and
// alignment, to Dtype::new_struct. The Result comes back unchanged, so callers see refusals as
// they are.
Result<Dtype> make_struct(std::vector<F> fs, std::vector<uint16_t> shape, uint16_t itemsize, uint16_t alignment) {
    std::vector<DtypeField> fields;
    for (F& f : fs) fields.push_back(DtypeField{f.name, f.offset, f.dtype});
    return Dtype::new_struct(fields, shape, itemsize, alignment);
}

struct StructCase {
    const char* what;
    std::vector<F> fields;
    std::vector<uint16_t> shape;
    uint16_t itemsize;
    uint16_t alignment;
    std::optional<bool> aligned;  // nullopt: refused with `message`
    const char* message;
};

// Error text shared by every layout refusal of new_struct.
const char* const LAYOUT = "field offsets are not in a valid packed or aligned layout";

TEST(DtypeNewStruct, LayoutRules) {
    const Dtype i16 = static_dtype<int16_t>();
    const Dtype u16 = static_dtype<uint16_t>();
    const Dtype u32 = static_dtype<uint32_t>();
    const Dtype f32x3 = shaped(F32, {3});
    // A field of 65535 bytes, the item size limit, used to push field ends past 16 bits.
    const Dtype bytes_65535 = shaped(U8, {65535});
    const Dtype bytes_2 = shaped(U8, {2});
    // 32767 u16 values take 65534 bytes, so rounding that end up to alignment 4 gives 65536.
    const Dtype halves_32767 = shaped(u16, {32767});
    // An 8-byte struct of alignment 4, with a u8 at 0 and an i32 at 4, nested in later rows.
    const Dtype inner = make_struct({{"p", 0, U8}, {"q", 4, I32}}, {}, 8, 4).value();

    // Worked rows: in "natural padding" the u8 ends at 1, which rounds up to 4 for the i32, and 4
    // + 4 = 8 is already a multiple of 4. In "packed" each field starts where the last one ended
    // (0, then 1) and the struct ends at 5 with alignment 1. "inner shape" has an 8-byte base
    // times {2}, so 16.
    const StructCase cases[] = {
        {"natural padding", {{"a", 0, U8}, {"b", 4, I32}}, {}, 8, 4, true, nullptr},
        {"aligned offsets need alignment 4", {{"a", 0, U8}, {"b", 4, I32}}, {}, 8, 1, std::nullopt, LAYOUT},
        {"packed", {{"a", 0, U8}, {"b", 1, I32}}, {}, 5, 1, false, nullptr},
        {"packed layout with alignment 4", {{"a", 0, U8}, {"b", 1, I32}}, {}, 5, 4, std::nullopt, LAYOUT},
        {"trailing padding beyond the alignment", {{"a", 0, U8}, {"b", 4, I32}}, {}, 12, 4, std::nullopt, LAYOUT},
        {"trailing padding to the alignment", {{"a", 0, I32}, {"b", 4, U8}}, {}, 8, 4, true, nullptr},
        {"itemsize short of the last field", {{"a", 0, I32}, {"b", 4, U8}}, {}, 4, 4, std::nullopt, LAYOUT},
        {"decreasing offsets", {{"a", 4, I32}, {"b", 0, I32}}, {}, 8, 4, std::nullopt, LAYOUT},
        {"overlapping fields", {{"a", 0, I32}, {"b", 2, i16}}, {}, 4, 4, std::nullopt, LAYOUT},
        {"gap between one-byte fields", {{"a", 0, U8}, {"b", 2, U8}}, {}, 3, 1, std::nullopt, LAYOUT},
        {"one-byte fields satisfy both rules", {{"a", 0, U8}, {"b", 1, U8}}, {}, 2, 1, true, nullptr},
        {"alignment above the largest field's", {{"a", 0, I32}}, {}, 8, 8, std::nullopt, LAYOUT},
        {"alignment not a power of two", {{"a", 0, U8}}, {}, 3, 3, std::nullopt, LAYOUT},
        {"alignment 0", {{"a", 0, U8}}, {}, 1, 0, std::nullopt, LAYOUT},
        {"empty struct", {}, {}, 0, 1, true, nullptr},
        {"empty struct with an itemsize", {}, {}, 2, 1, std::nullopt, LAYOUT},
        {"empty struct with alignment 2", {}, {}, 0, 2, std::nullopt, LAYOUT},
        {"inner shape", {{"a", 0, I32}, {"b", 4, I32}}, {2}, 16, 4, true, nullptr},
        {"shaped field", {{"a", 0, U8}, {"b", 4, f32x3}}, {}, 16, 4, true, nullptr},
        {"nested struct", {{"a", 0, U8}, {"s", 4, inner}, {"c", 12, i16}}, {}, 16, 4, true, nullptr},
        {"nested struct packed", {{"a", 0, U8}, {"s", 1, inner}, {"c", 9, i16}}, {}, 11, 1, false, nullptr},
        {"zero-sized fields", {{"a", 0, make_struct({}, {}, 0, 1).value()}, {"b", 0, U8}}, {}, 1, 1, true, nullptr},
        {"five dims", {{"a", 0, U8}}, {1, 1, 1, 1, 1}, 1, 1, std::nullopt,
         "Dtype shape length exceeds the maximum supported dim number 4"},
        {"shape product overflow", {{"a", 0, U8}}, {256, 256}, 0, 1, std::nullopt, "Dtype shape overflow"},
        {"zero dim", {{"a", 0, U8}}, {3, 0}, 0, 1, std::nullopt, "Dtype shape has zero elements"},
        {"itemsize not a multiple", {{"a", 0, I32}, {"b", 4, I32}}, {2}, 15, 4, std::nullopt,
         "Dtype itemsize is not a multiple of the shape product"},
        // Fields that end past 65535 bytes: a 16-bit running end would wrap to 1 (packed) ...
        {"packed end wraps past 65535", {{"a", 0, bytes_65535}, {"b", 65535, bytes_2}}, {}, 1, 1, std::nullopt,
         LAYOUT},
        {"packed end wraps to 0", {{"a", 0, bytes_65535}, {"b", 65535, U8}}, {}, 0, 1, std::nullopt, LAYOUT},
        // ... or round up to 65536 = 0 (aligned), letting b overlap a inside a 4-byte struct.
        {"aligned end wraps past 65535", {{"a", 0, halves_32767}, {"b", 0, u32}}, {}, 4, 4, std::nullopt, LAYOUT},
        {"largest packed struct", {{"a", 0, bytes_65535}}, {}, 65535, 1, true, nullptr},
        {"field ending at 65535", {{"a", 0, U8}, {"b", 1, shaped(U8, {65534})}}, {}, 65535, 1, true, nullptr},
    };
    // Each row expects either a refusal with its exact kind and message, or an accepted struct
    // whose flag, size, alignment, shape and fields all match what was passed in.
    for (const StructCase& c : cases) {
        SCOPED_TRACE(c.what);
        Result<Dtype> r = make_struct(c.fields, c.shape, c.itemsize, c.alignment);
        if (!c.aligned) {
            // An unexpected acceptance is reported with the built dtype's debug text. The row is
            // then skipped, so the error accessors are never called on a value.
            if (r) {
                ADD_FAILURE() << "accepted " << r->debug();
                continue;
            }
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
            EXPECT_EQ(r.error().message(), c.message);
            continue;
        }
        if (!r) {
            ADD_FAILURE() << r.error().message();
            continue;
        }
        const Dtype& d = *r;
        EXPECT_EQ(d.kind(), DtypeKind::StructOwned);
        // Where both rules hold, as for one-byte fields or the empty struct, the rows expect true,
        // so the aligned reading is the one reported.
        EXPECT_EQ(d.aligned_layout(), c.aligned);
        EXPECT_EQ(d.scalar_kind(), std::nullopt);
        EXPECT_EQ(d.itemsize(), c.itemsize);
        EXPECT_EQ(d.alignment().value(), c.alignment);
        // The vector shape goes through DtypeShape::from_range so that it compares with the stored
        // inner shape.
        EXPECT_EQ(d.shape(), DtypeShape::from_range(c.shape));
        ASSERT_EQ(d.fields().size(), c.fields.size());
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(d.fields()[i].name, c.fields[i].name);
            EXPECT_EQ(d.fields()[i].offset, c.fields[i].offset);
            EXPECT_EQ(d.fields()[i].dtype, c.fields[i].dtype);
        }
    }
}

// is_aligned_struct and is_packed_struct judge one base element. For two i32 fields the base is 8
// bytes, so an item size of 16 fails the aligned test, even though a shape of {2} would make the
// whole dtype 16 bytes.
TEST(DtypeNewStruct, LayoutTestsTakeTheBaseElement) {
    const std::vector<DtypeField> fields = {{"a", 0, I32}, {"b", 4, I32}};
    EXPECT_TRUE(Dtype::is_aligned_struct(fields, 8, 4));
    EXPECT_FALSE(Dtype::is_packed_struct(fields, 8, 4));
    EXPECT_TRUE(Dtype::is_packed_struct(fields, 8, 1));
    EXPECT_FALSE(Dtype::is_aligned_struct(fields, 8, 1));
    EXPECT_FALSE(Dtype::is_aligned_struct(fields, 16, 4));
    EXPECT_TRUE(Dtype::is_aligned_struct({}, 0, 1));
    EXPECT_TRUE(Dtype::is_packed_struct({}, 0, 1));
    EXPECT_FALSE(Dtype::is_packed_struct({}, 1, 1));

    // The shaped struct keeps base_itemsize 8 and a shape product of 2, so its itemsize is 16.
    // Reshaping to {3, 2} gives 8 * 6 = 48 and keeps the fields and the aligned flag.
    Dtype d = make_struct({{"a", 0, I32}, {"b", 4, I32}}, {2}, 16, 4).value();
    EXPECT_EQ(d.base_itemsize(), 8);
    EXPECT_EQ(d.shape_size(), 2u);
    // The inner shape of a struct can be replaced like any other.
    ASSERT_TRUE(d.set_shape({3, 2}));
    EXPECT_EQ(d.itemsize(), 48);
    EXPECT_EQ(d.fields().size(), 2u);
    EXPECT_EQ(d.aligned_layout(), true);
}

TEST(DtypeNewStruct, OwnsItsNames) {
    // The struct copies the field names when it is built. Changing the source strings and clearing
    // the field vector afterwards must not change what it reports.
    std::string a = "alpha", b = "beta";
    std::vector<DtypeField> fields = {{a, 0, F32}, {b, 4, I32}};
    Dtype d = Dtype::new_struct(fields, {}, 8, 4).value();
    a.assign("XXXXX");
    b.assign("YYYY");
    fields.clear();
    EXPECT_EQ(d.fields()[0].name, "alpha");
    EXPECT_EQ(d.fields()[1].name, "beta");

    // Copies share the immutable list and outlive the original.
    std::optional<Dtype> original = std::move(d);
    Dtype copy = *original;
    Dtype assigned = U8;
    assigned = copy;
    original.reset();
    EXPECT_EQ(copy.fields()[1].name, "beta");
    EXPECT_EQ(assigned, copy);
    // After the move, moved still has the fields and compares equal to assigned.
    Dtype moved = std::move(copy);
    EXPECT_EQ(moved.fields()[0].name, "alpha");
    EXPECT_EQ(moved, assigned);
}

// ---- equality ----

const DtypeField STATIC_XY[] = {{"x", 0, Dtype::make_scalar(ScalarKind::F32)},
                                {"y", 4, Dtype::make_scalar(ScalarKind::I32)}};

TEST(DtypeEq, ScalarsStructsAndShapes) {
    // Equality compares content, not storage. Owned and borrowed field lists with the same names,
    // offsets and dtypes are equal, and nested structs are compared field by field.
    const Dtype xy = make_struct({{"x", 0, F32}, {"y", 4, I32}}, {}, 8, 4).value();
    const Dtype xy_static = Dtype::new_struct_static(STATIC_XY, {}, 8, 4).value();
    EXPECT_EQ(xy_static.kind(), DtypeKind::StructStatic);
    // new_struct_static keeps a pointer to the caller's array, and copies keep pointing at the
    // same array, so the array must outlive all of them.
    EXPECT_EQ(xy_static.fields().data(), STATIC_XY);  // borrowed, not copied
    const Dtype xy_static_copy = xy_static;
    EXPECT_EQ(xy_static_copy.fields().data(), STATIC_XY);

    const Dtype v = make_struct({{"v", 0, I32}}, {}, 4, 4).value();
    const Dtype xz = make_struct({{"x", 0, F32}, {"z", 4, I32}}, {}, 8, 4).value();
    const Dtype xy_u = make_struct({{"x", 0, F32}, {"y", 4, static_dtype<uint32_t>()}}, {}, 8, 4).value();
    const Dtype x = make_struct({{"x", 0, F32}}, {}, 4, 4).value();
    const Dtype xy2 = make_struct({{"x", 0, F32}, {"y", 4, I32}}, {2}, 16, 4).value();
    const Dtype nested_a = make_struct({{"s", 0, xy}}, {}, 8, 4).value();
    const Dtype nested_b = make_struct({{"s", 0, xy_static}}, {}, 8, 4).value();
    const Dtype nested_c = make_struct({{"s", 0, xz}}, {}, 8, 4).value();

    struct Pair {
        const char* what;
        const Dtype& a;
        const Dtype& b;
        bool equal;
    };
    const Dtype f32x2 = shaped(F32, {2});
    const Dtype f32x6 = shaped(F32, {6});
    const Dtype f32x2x3 = shaped(F32, {2, 3});
    // Each pair is checked both ways round, so equality must be symmetric, including scalar
    // against struct. f32 {2} and Complex<f32> share size 8 and alignment 4 but still differ in
    // kind.
    const Pair pairs[] = {
        {"owned and static names", xy, xy_static, true},
        {"struct and its copy", xy, Dtype(xy), true},
        {"scalar and one-field struct", I32, v, false},
        {"one-field struct and scalar", v, I32, false},
        {"field names differ", xy, xz, false},
        {"field dtypes differ", xy, xy_u, false},
        {"field counts differ", xy, x, false},
        {"inner shapes differ", xy, xy2, false},
        {"nested owned and static", nested_a, nested_b, true},
        {"nested field names differ", nested_a, nested_c, false},
        {"same kind", F32, Dtype::scalar(ScalarKind::F32), true},
        {"kinds of one size", F32, I32, false},
        {"shaped f32 and Complex<f32>", f32x2, static_dtype<Complex<f32>>(), false},
        {"[6] and [2, 3]", f32x6, f32x2x3, false},
        {"shaped and plain", f32x6, F32, false},
        {"equal shapes", f32x6, shaped(F32, {6}), true},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.what);
        EXPECT_EQ(p.a == p.b, p.equal);
        EXPECT_EQ(p.b == p.a, p.equal);
    }
}

// ---- display and debug forms ----

TEST(DtypeFormat, DisplayIsDebugForAnythingButPlainScalars) {
    // Only a plain scalar displays as its short name. Structs, the empty one included, and shaped
    // scalars display as the full debug form, so debug(), fmt and display() must give the same
    // text for every row.
    const Dtype xy = make_struct({{"x", 0, F32}, {"y", 4, I32}}, {}, 8, 4).value();
    const std::string xy_debug =
        "Dtype { fields: [(\"x\", 0, Dtype { scalar: F32, shape: [], itemsize: 4, alignment: 4 }), "
        "(\"y\", 4, Dtype { scalar: I32, shape: [], itemsize: 4, alignment: 4 })], shape: [], itemsize: 8, "
        "alignment: 4 }";
    struct Row {
        Dtype d;
        std::string text;
    };
    // Field names are printed in quotes, with quote, backslash and newline escaped. A nested
    // struct prints its own full debug form in place. The row with shape {4} has a 3-byte field,
    // so its item size is 3 * 4 = 12.
    const Row rows[] = {
        {xy, xy_debug},
        {make_struct({}, {}, 0, 1).value(), "Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }"},
        {shaped(F32, {2, 3}), "Dtype { scalar: F32, shape: [2, 3], itemsize: 24, alignment: 4 }"},
        {make_struct({{"a\"b\\c\n", 0, shaped(U8, {3})}}, {4}, 12, 1).value(),
         "Dtype { fields: [(\"a\\\"b\\\\c\\n\", 0, Dtype { scalar: U8, shape: [3], itemsize: 3, alignment: 1 })], "
         "shape: [4], itemsize: 12, alignment: 1 }"},
        {make_struct({{"s", 0, xy}, {"b", 8, static_dtype<Bool>()}}, {}, 12, 4).value(),
         "Dtype { fields: [(\"s\", 0, " + xy_debug +
             "), (\"b\", 8, Dtype { scalar: Bool, shape: [], itemsize: 1, alignment: 1 })], shape: [], "
             "itemsize: 12, alignment: 4 }"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.d.debug(), r.text);
        EXPECT_EQ(fmt::format("{}", r.d), r.text);
        EXPECT_EQ(r.d.display(), r.text);
    }
    // Complex<f64> is a plain scalar, so display gives just its name.
    EXPECT_EQ(static_dtype<Complex<f64>>().display(), "Complex<f64>");
}

// ---- shared checks ----

TEST(DtypeChecks, MessagesPrintTheExpectedDtypeFirst) {
    // check_dtype takes the actual dtype first and the expected one second, yet its message names
    // the expected dtype first. Both are shown in display form, so a shaped dtype appears in full.
    EXPECT_TRUE(check_dtype(F32, Dtype::scalar(ScalarKind::F32)));
    auto r = check_dtype(U8, F32);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(r.error().message(), "expected dtype f32 but got u8");

    auto s = check_dtype(shaped(F32, {2}), F32);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "expected dtype f32 but got Dtype { scalar: F32, shape: [2], itemsize: 8, alignment: 4 }");

    // check_dtype_size_nonzero refuses dtypes of item size 0 with UnsupportedDtype and appends the
    // dtype's debug form to the message.
    EXPECT_TRUE(check_dtype_size_nonzero(U8));
    auto z = check_dtype_size_nonzero(make_struct({}, {}, 0, 1).value());
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(z.error().message(),
              "arrays of a zero-sized dtype are not supported: Dtype { fields: [], shape: [], itemsize: 0, "
              "alignment: 1 }");
    // A struct whose only field is zero-sized is zero-sized too, inner shape or not.
    const Dtype empty = make_struct({}, {}, 0, 1).value();
    // The inner shape multiplies the base size, and 5 * 0 is still 0.
    EXPECT_FALSE(check_dtype_size_nonzero(make_struct({{"e", 0, empty}}, {5}, 0, 1).value()));
}

// ---- half precision ----

// The value of a finite f16 pattern, computed from its fields in double (exact); the pattern
// 0x7C00 counts as 2^16, the value an overflowing rounding reaches.
double f16_value(uint16_t h) {
    // Splits the pattern into its five exponent bits and ten fraction bits. A zero exponent gives
    // the subnormal m * 2^-24; any other exponent adds the implicit 1024 and scales by 2^(e - 25).
    // For 0x3C00, e = 15 and m = 0, so the value is 1024 * 2^-10 = 1.
    const int e = (h >> 10) & 0x1F;
    const int m = h & 0x3FF;
    const double mag = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
    return (h & 0x8000) ? -mag : mag;
}

// A NaN has every exponent bit set and a non-zero fraction. The same exponent with a zero fraction
// is an infinity.
bool is_f16_nan(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0; }

TEST(F16, WideningIsExactForAllPatterns) {
    // All 65536 patterns must widen exactly: the sign bit is kept, NaNs become quiet and keep
    // their payload, infinities stay infinities, and finite values keep the same number. None may
    // become an f32 subnormal, because the smallest f16 subnormal, 2^-24, is a normal f32.
    for (uint32_t i = 0; i < 65536; ++i) {
        const auto h = static_cast<uint16_t>(i);
        const uint32_t w = f16_bits_to_f32_bits(h);
        const float f = std::bit_cast<float>(w);
        const bool negative = (h & 0x8000) != 0;
        EXPECT_EQ(w >> 31, negative ? 1u : 0u) << std::hex << h;
        if (is_f16_nan(h)) {
            // Quiet NaN carrying the ten fraction bits at the top of the f32 fraction.
            ASSERT_TRUE(std::isnan(f)) << std::hex << h;
            // Bit 22 is the f32 quiet bit. The low nine f16 fraction bits land at f32 bits 13 to
            // 21, and the 13 bits below them stay zero.
            EXPECT_EQ(w & 0x00400000u, 0x00400000u) << std::hex << h;
            EXPECT_EQ((w >> 13) & 0x1FFu, h & 0x1FFu) << std::hex << h;
            EXPECT_EQ(w & 0x1FFFu, 0u) << std::hex << h;
        } else if ((h & 0x7FFF) == 0x7C00) {
            EXPECT_EQ(f, negative ? -INFINITY : INFINITY);
        } else {
            ASSERT_EQ(static_cast<double>(f), f16_value(h)) << std::hex << h;
            EXPECT_NE(std::fpclassify(f), FP_SUBNORMAL);
        }
        // The f16 class must widen to the same bits as the free function.
        EXPECT_EQ(std::bit_cast<uint32_t>(f16::from_bits(h).to_f32()), w);
    }
}

TEST(F16, WideningLandmarks) {
    // Fixed f16 patterns, each paired with the exact f32 bits it must widen to.
    const std::pair<uint16_t, uint32_t> cases[] = {
        {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x0001, 0x33800000}, {0x0200, 0x38000000},
        {0x03FF, 0x387FC000}, {0x8001, 0xB3800000}, {0x0400, 0x38800000}, {0x3C00, 0x3F800000},
        {0x7BFF, 0x477FE000}, {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000}, {0x7E00, 0x7FC00000},
        {0x7C01, 0x7FC02000}, {0x7DFF, 0x7FFFE000}, {0x7FFF, 0x7FFFE000}, {0xFE00, 0xFFC00000},
    };
    for (auto [h, w] : cases) EXPECT_EQ(f16_bits_to_f32_bits(h), w) << std::hex << h;
}

TEST(F16, RoundTripQuietsOnlySignallingNaNs) {
    // Widening then narrowing must give back every pattern except the signalling NaNs (fraction
    // bit 9 clear), which come back with that bit set. There are 511 such fractions, 1 to 0x1FF,
    // for each sign, hence 1022 changes.
    int changed = 0;
    for (uint32_t i = 0; i < 65536; ++i) {
        const auto h = static_cast<uint16_t>(i);
        const uint16_t back = f32_bits_to_f16_bits(f16_bits_to_f32_bits(h));
        const bool signalling = is_f16_nan(h) && (h & 0x0200) == 0;
        ASSERT_EQ(back, signalling ? (h | 0x0200) : h) << std::hex << h;
        changed += back != h;
    }
    EXPECT_EQ(changed, 1022);
}

// Nearest-even narrowing found by search over the ordered positive f16 values: an oracle
// independent of the bit manipulation under test.
uint16_t reference_narrow(uint32_t bits) {
    // Reads the bits as a float and moves the sign bit into the f16 position.
    const float x = std::bit_cast<float>(bits);
    const uint16_t sign = (bits >> 16) & 0x8000;
    // A NaN keeps its top ten fraction bits and is forced quiet by 0x7E00, which sets every
    // exponent bit and bit 9.
    if (std::isnan(x)) return static_cast<uint16_t>(sign | 0x7E00 | ((bits & 0x7FFFFF) >> 13));
    const double a = std::fabs(static_cast<double>(x));
    if (std::isinf(x)) return sign | 0x7C00;
    uint16_t lo = 0, hi = 0x7C00;  // f16_value(lo) <= a < f16_value(hi) once a < 2^16
    // f16_value(0x7C00) is 65536, so every magnitude below that has a bracket with lo <= a < hi.
    // Larger magnitudes go straight to infinity.
    if (a >= 65536.0) return sign | 0x7C00;
    // Binary search: the bracket is kept on every step and shrinks until lo and hi are
    // neighbouring patterns.
    while (hi - lo > 1) {
        const auto mid = static_cast<uint16_t>((lo + hi) / 2);
        (f16_value(mid) <= a ? lo : hi) = mid;
    }
    // Rounds to nearest, and a tie goes to the even pattern. For a = 65520 the neighbours are
    // 0x7BFF (65504) and 0x7C00 (65536); the tie goes to the even 0x7C00, infinity, as the table
    // expects.
    const double midpoint = (f16_value(lo) + f16_value(hi)) / 2;
    uint16_t r;
    if (a < midpoint)
        r = lo;
    else if (a > midpoint)
        r = hi;
    else
        r = (lo & 1) ? hi : lo;
    return sign | r;
}

TEST(F16, NarrowingTable) {
    // Gives the bits of a float literal, so table rows can mix float values and raw patterns.
    auto f = [](float v) { return std::bit_cast<uint32_t>(v); };
    // Each row is checked against the function under test, the oracle and f16::from_f32, so the
    // oracle is itself checked against hand-chosen answers.
    const std::pair<uint32_t, uint16_t> cases[] = {
        // overflow
        {f(65504.0f), 0x7BFF}, {f(65519.0f), 0x7BFF}, {f(65519.99609375f), 0x7BFF}, {f(65520.0f), 0x7C00},
        {f(65536.0f), 0x7C00}, {f(-65520.0f), 0xFC00}, {f(3.4028235e38f), 0x7C00}, {f(-1e10f), 0xFC00},
        // underflow and subnormals
        {f(0x1p-24f), 0x0001}, {f(0x1p-25f), 0x0000}, {f(-0x1p-25f), 0x8000}, {0x33000001, 0x0001},
        {0x32FFFFFF, 0x0000}, {f(1e-8f), 0x0000}, {f(3e-8f), 0x0001}, {0x00000001, 0x0000}, {0x80000001, 0x8000},
        {f(-1e-10f), 0x8000}, {f(0.0f), 0x0000}, {f(-0.0f), 0x8000},
        {f(3 * 0x1p-25f), 0x0002}, {f(5 * 0x1p-25f), 0x0002}, {f(7 * 0x1p-25f), 0x0004},
        // 0x387FE000 = 6.1005353927612305e-05, the tie between 0x03FF and 2^-14, goes to the even 0x0400
        {0x387FE000, 0x0400}, {0x387FDFFF, 0x03FF}, {0x387FF000, 0x0400}, {f(0x1p-14f), 0x0400},
        // normals, ties to even, carries out of a binade
        {f(0.1f), 0x2E66}, {f(1.0f), 0x3C00}, {f(1.0f + 0x1p-11f), 0x3C00}, {f(1.0f + 3 * 0x1p-11f), 0x3C02},
        {f(2047.5f), 0x6800}, {f(2049.0f), 0x6800}, {f(2051.0f), 0x6802}, {f(4097.0f), 0x6C00},
        {f(4098.0f), 0x6C00}, {f(4099.0f), 0x6C01}, {f(4102.0f), 0x6C02}, {f(-1.0f), 0xBC00},
        {f(127.0f), 0x57F0}, {f(-128.0f), 0xD800}, {f(255.0f), 0x5BF8}, {f(32767.0f), 0x7800},
        {f(-32768.0f), 0xF800},
        // infinities and NaNs
        {0x7F800000, 0x7C00}, {0xFF800000, 0xFC00}, {0x7FC00000, 0x7E00}, {0x7F800001, 0x7E00},
        {0xFFBFFFFF, 0xFFFF}, {0x7FA00000, 0x7F00}, {0x7F802000, 0x7E01}, {0xFFC00000, 0xFE00},
    };
    for (auto [bits, expected] : cases) {
        EXPECT_EQ(f32_bits_to_f16_bits(bits), expected) << std::hex << bits;
        EXPECT_EQ(reference_narrow(bits), expected) << "oracle " << std::hex << bits;
        EXPECT_EQ(f16::from_f32(std::bit_cast<float>(bits)).bits, expected);
    }
    // Both conversions must work at compile time. 0x3555 has e = 13 and m = 341, so its value is
    // (1024 + 341) * 2^-12 = 1365 / 4096 = 0.333251953125.
    static_assert(f16::from_f32(1.0f).bits == 0x3C00 && f16::from_bits(0x3555).to_f32() == 0.333251953125f);
}

TEST(F16, NarrowingMatchesNearestEvenAtEveryBoundary) {
    // ASSERT_EQ inside the lambda only returns from the lambda. The loops therefore go on after a
    // mismatch, and gtest still records the failure.
    auto check = [](uint32_t bits) {
        ASSERT_EQ(f32_bits_to_f16_bits(bits), reference_narrow(bits)) << std::hex << bits;
    };
    // Every f16 value, every midpoint between neighbours, and the f32 values on either side.
    for (uint32_t p = 0; p < 0x7C00; ++p) {
        const double mid = (f16_value(static_cast<uint16_t>(p)) + f16_value(static_cast<uint16_t>(p + 1))) / 2;
        for (float v : {static_cast<float>(f16_value(static_cast<uint16_t>(p))), static_cast<float>(mid)}) {
            // Each f16 value and each midpoint needs at most 12 significant bits, so the float
            // conversions are exact. The neighbours one step toward zero and toward infinity catch
            // rounding that is off on either side of a boundary.
            for (float s : {v, std::nextafter(v, 0.0f), std::nextafter(v, INFINITY)}) {
                check(std::bit_cast<uint32_t>(s));
                check(std::bit_cast<uint32_t>(-s));
            }
        }
    }
    // A spread over all f32 patterns, NaNs and subnormals included.
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4093) check(static_cast<uint32_t>(bits));
}

}  // namespace
