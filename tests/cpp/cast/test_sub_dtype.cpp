/*
 * Tests the node that exposes one named field of a struct-dtype array as an array of its own. The
 * construction tests cover which dtypes and names are refused, with what messages, and that a
 * refusal keeps no reference to the input. They also check the field's dtype, byte offset, shape,
 * spec and info. Reads are tested in two modes. With no destination the result is the input's own
 * buffer, its start moved by the field offset and the parent's strides kept. With a destination
 * only the field's bytes of each element are copied. PooledStruct hands out pooled buffers and
 * counts input reads, so the tests can show when the input is read and when loans return to the
 * pool.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ops/cast/sub_dtype.hpp"
#include "plain_fixture.hpp"
#include "storage/scalar.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// Shared scalar dtypes, used both as field dtypes and as expected results.
const Dtype& I32 = Dtype::scalar(ScalarKind::I32);
const Dtype& F32 = Dtype::scalar(ScalarKind::F32);
const Dtype& U8 = Dtype::scalar(ScalarKind::U8);
const Dtype& F64 = Dtype::scalar(ScalarKind::F64);

// Builds a struct dtype from fields given as name, byte offset and dtype, and unwraps the result
// of new_struct. A non-empty shape gives the struct itself an inner shape.
Dtype make_struct(std::vector<DtypeField> fields, uint16_t itemsize, uint16_t alignment,
                  std::vector<uint16_t> shape = {}) {
    return unwrap(Dtype::new_struct(fields, shape, itemsize, alignment));
}

// {a: i32, b: i32}, aligned.
Dtype pair_i32() { return make_struct({{"a", 0, I32}, {"b", 4, I32}}, 8, 4); }

// Element k of a pair_i32 array holds a = 10k, b = 10k + 1.
PlainArray pairs(const U64s& shape, const I64s& strides = {}) {
    // The callback gets each element's flat index k. For shape {2, 3}, element (1, 2) has k = 5,
    // so a = 50 and b = 51, the values the read tests check.
    return plain_array(pair_i32(), shape, strides, [](std::byte* p, uint64_t k) {
        store<int32_t>(p, static_cast<int32_t>(10 * k));
        store<int32_t>(p + 4, static_cast<int32_t>(10 * k + 1));
    });
}

// Unwraps the field node, for cases expected to succeed.
SubDtype sub(const ArrayStorageAny& h, std::string_view name) { return unwrap(SubDtype::make(h, name)); }

// Returns the refusal message, or "<ok>" when make succeeds. It also checks that every refusal is
// of kind UnsupportedDtype.
std::string make_error(const ArrayStorageAny& h, std::string_view name) {
    Result<SubDtype> r = SubDtype::make(h, name);
    if (r.has_value()) return "<ok>";
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedDtype);
    return r.error().message();
}

// Runs one read with a fresh context and returns its error message, or "<ok>". The buffer of a
// successful read is dropped.
std::string read_error(const ArrayStorage& s, std::span<const Range> ranges, StridedBuf* out = nullptr) {
    ReadContext ctx;
    Result<StridedBuf> r = s.read_data(ranges, ctx, out);
    if (r.has_value()) return "<ok>";
    return r.error().message();
}

// A storage that hands out its region in a pooled buffer (as a computed node does) and counts
// its reads.
class PooledStruct final : public ArrayStorage {
public:
    // The counter is owned by the test and must outlive this storage.
    explicit PooledStruct(PlainArray src, int* reads) : src_(std::move(src)), reads_(reads) {}

    // Counts every call before its own checks, so a count of zero proves the caller never reached
    // this method. Without out, materialize_out_buf yields a pooled buffer from ctx, as the
    // pooled-input test shows; the plain array is then read into it.
    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        ++*reads_;
        VEK_TRY(check_get_range(shape(), ranges));
        VEK_TRY(check_out_buf(out, shape().size()));
        const DimDyn extents = ranges_extent(ranges);
        StridedBuf dst = materialize_out_buf(out, ctx, extents.span(), dtype().itemsize(), dtype().alignment(), {});
        VEK_TRY(src_.handle.read_data(ranges, ctx, &dst));
        return dst;
    }
    std::span<const uint64_t> shape() const override { return src_.handle.shape(); }
    const Dtype& dtype() const override { return src_.handle.dtype(); }
    ArraySpec spec() const override { return src_.handle.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("PooledStruct"); }

private:
    PlainArray src_;
    int* reads_;
};

// The refused cases are a non-struct dtype, names matching no field (by case or at all), an inner
// shape on a scalar or a struct, and a zero-sized field dtype. The last line confirms that a valid
// name still succeeds.
TEST(SubDtypeMake, RefusalsNameTheDtypeAndReleaseTheInput) {
    Dtype shaped_i32 = I32;
    ASSERT_TRUE(shaped_i32.set_shape({2}).has_value());
    const Dtype shaped_struct = make_struct({{"a", 0, I32}}, 8, 4, {2});
    // A struct with no fields and itemsize 0, used as the dtype of field z so that picking z
    // yields a zero-sized element.
    const Dtype empty = make_struct({}, 0, 1);
    const Dtype with_empty = make_struct({{"a", 0, I32}, {"z", 4, empty}}, 4, 4);

    struct Case {
        Dtype dtype;
        std::string name;
        std::string message;
    };
    const std::vector<Case> cases = {
        {I32, "a", "dtype i32 does not have a field named 'a'"},
        {pair_i32(), "A", fmt::format("dtype {} does not have a field named 'A'", pair_i32())},
        {pair_i32(), "", fmt::format("dtype {} does not have a field named ''", pair_i32())},
        // The inner shape is refused before any name is looked at.
        {shaped_i32, "a",
         fmt::format("Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}", shaped_i32)},
        {shaped_struct, "a",
         fmt::format("Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}",
                     shaped_struct)},
        {with_empty, "z", fmt::format("arrays of a zero-sized dtype are not supported: {}", empty)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The fill does nothing because only the dtype matters to make.
        PlainArray a = plain_array(c.dtype, {3}, {}, [](std::byte*, uint64_t) {});
        ArrayStorageAny h = a.handle;
        EXPECT_EQ(make_error(h, c.name), c.message);
        EXPECT_EQ(h.use_count(), 2);  // ours and the PlainArray's: the refused node kept none
    }
    EXPECT_EQ(make_error(pairs({2}).handle, "a"), "<ok>");
}

TEST(SubDtypeMake, ShapeSpecDtypeAndInfo) {
    // Packed: x takes byte 0 and y bytes 1..8, giving itemsize 9 with alignment 1.
    const Dtype inner = make_struct({{"x", 0, U8}, {"y", 1, F64}}, 9, 1);  // packed
    // Layout: p at 0 (4 bytes), q at 4 (9 bytes, ending at 13), and a second p at 13 (1 byte), for
    // 14 bytes in all.
    const Dtype outer = make_struct({{"p", 0, I32}, {"q", 4, inner}, {"p", 13, U8}}, 14, 1);
    PlainArray a = plain_array(outer, {2, 3}, {}, [](std::byte*, uint64_t) {});
    SubDtype q = sub(a.handle, "q");
    EXPECT_EQ(q.dtype(), inner);
    EXPECT_EQ(q.offset(), 4);
    // The field node keeps the parent's full shape; only the element type narrows.
    EXPECT_EQ(std::vector<uint64_t>(q.shape().begin(), q.shape().end()), (std::vector<uint64_t>{2, 3}));
    // Of two fields named "p" the first counts.
    SubDtype p = sub(a.handle, "p");
    EXPECT_EQ(p.dtype(), I32);
    EXPECT_EQ(p.offset(), 0);

    // The input's shared part and hints, not copied, cost unchanged; flag byte 0.
    const ArraySpec in_spec = a.handle.spec();
    // Guards the check below: if the input's flags were already 0, seeing 0 on the field would
    // prove nothing.
    ASSERT_NE(in_spec.flags(), 0);
    const ArraySpec spec = q.spec();
    EXPECT_EQ(spec.flags(), 0);
    EXPECT_EQ(&spec.shared(), &in_spec.shared());
    EXPECT_EQ(&spec.dynamic(), &in_spec.dynamic());
    EXPECT_EQ(spec.dynamic().cost, in_spec.dynamic().cost);

    const ArrayStorageInfo info = q.info();
    EXPECT_EQ(info.name(), "SubDtype");
    ASSERT_EQ(info.children().size(), 1u);
    // The single child is the input handle, which reports its name as Any.
    EXPECT_EQ(info.children()[0]->info().name(), "Any");
    EXPECT_EQ(q.as_compact(), nullptr);
}

// outer and its array are destroyed at the end of the inner block. Reading the field dtype's
// members afterwards checks that the node's dtype stays usable without outer.
TEST(SubDtypeMake, FieldDtypeOutlivesTheParent) {
    const Dtype inner = make_struct({{"x", 0, F32}, {"y", 4, F32}}, 8, 4);
    std::optional<SubDtype> node;
    {
        const Dtype outer = make_struct({{"name", 0, U8}, {"point", 4, inner}}, 12, 4);
        PlainArray a = plain_array(outer, {1}, {}, [](std::byte*, uint64_t) {});
        node.emplace(sub(a.handle, "point"));
    }
    ASSERT_TRUE(node->dtype().is_struct());
    ASSERT_EQ(node->dtype().fields().size(), 2u);
    EXPECT_EQ(node->dtype().fields()[1].name, "y");
    EXPECT_EQ(node->dtype(), inner);
}

// The ranges cover row 1 and columns 1..2 of a {2, 3} array of 8-byte elements. Both fields
// therefore start at element (1, 1), field b 4 bytes later, with row and column strides of 24 and
// 8.
TEST(SubDtypeRead, WithoutDestinationTheInputsBufferIsMovedToTheField) {
    PlainArray a = pairs({2, 3});
    const SubDtype fa = sub(a.handle, "a");
    const SubDtype fb = sub(a.handle, "b");
    ReadContext ctx;
    const Ranges r = {Range{1, 2}, Range{1, 3}};
    const StridedBuf ba = unwrap(fa.read_data(r, ctx, nullptr));
    const StridedBuf bb = unwrap(fb.read_data(r, ctx, nullptr));
    // Zero-copy: the parent's memory, the parent's strides (8 bytes per element, not 4).
    EXPECT_EQ(ba.data().data(), a.at({1, 1}));
    EXPECT_EQ(bb.data().data(), a.at({1, 1}) + 4);
    EXPECT_EQ(ba.form(), StridedBuf::Form::View);
    EXPECT_EQ(std::vector<int64_t>(ba.strides().begin(), ba.strides().end()), (I64s{24, 8}));
    EXPECT_EQ(std::vector<int64_t>(bb.strides().begin(), bb.strides().end()), (I64s{24, 8}));
    EXPECT_EQ(load<int32_t>(bb.data().data() + 8), 51);  // element (1, 2): k = 5
    EXPECT_EQ(load<int32_t>(ba.data().data() + 8), 50);
}

// PooledStruct makes the input return a Pooled buffer. Without a destination the field result
// keeps that buffer at offset 4 for field b, so the loan stays open until b is destroyed at the
// end of the block.
TEST(SubDtypeRead, PooledInputKeepsItsBufferAndReturnsItToThePool) {
    int reads = 0;
    PlainArray src = pairs({4});
    ArrayStorageAny h = ArrayStorageAny::make(PooledStruct(src, &reads));
    const SubDtype fb = sub(h, "b");
    ReadContext ctx;
    {
        const StridedBuf b = unwrap(fb.read_data(full_ranges({4}), ctx, nullptr));
        EXPECT_EQ(b.form(), StridedBuf::Form::Pooled);
        EXPECT_EQ(b.offset(), 4u);
        // Element k of field b sits 8k bytes past the start, since the stride is the parent's 8,
        // and holds 10k + 1.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(load<int32_t>(b.data().data() + 8 * k), 10 * k + 1);
        EXPECT_LOANS(ctx, 1u);
    }
    EXPECT_EQ(loans(ctx), 0u);
    // With a destination the input's pooled buffer goes back at once.
    Dest d({4}, {1}, 4);
    StridedBuf out = d.buf();
    unwrap(fb.read_data(full_ranges({4}), ctx, &out));
    EXPECT_EQ(loans(ctx), 0u);
    for (uint64_t k = 0; k < 4; ++k) EXPECT_EQ(load<int32_t>(d.at({k})), static_cast<int32_t>(10 * k + 1));
    // The input is read once per field read, with or without a destination.
    EXPECT_EQ(reads, 2);
}

// Each field of a packed 14-byte struct is read from rows 1..2 into a transposed destination with
// gaps. Every element is compared byte for byte with the parent element at the field's offset. tag
// (offset 0), v (offset 1) and n (offset 9) cover the first field and odd offsets.
TEST(SubDtypeRead, IntoDestinationCopiesOnlyTheField) {
    // A packed struct puts the f64 at an odd offset, and the last field ends before the element.
    const Dtype d = make_struct({{"tag", 0, U8}, {"v", 1, F64}, {"n", 9, I32}, {"pad", 13, U8}}, 14, 1);
    PlainArray a = plain_array(d, {3, 2}, {}, [](std::byte* p, uint64_t k) {
        store<uint8_t>(p, static_cast<uint8_t>(k));
        store<double>(p + 1, 0.5 + static_cast<double>(k));
        store<int32_t>(p + 9, -static_cast<int32_t>(k));
        store<uint8_t>(p + 13, 0xEE);
    });
    for (const char* name : {"v", "n", "tag"}) {
        SCOPED_TRACE(name);
        const SubDtype f = sub(a.handle, name);
        const std::size_t item = f.dtype().itemsize();
        // Transposed destination with gaps.
        Dest dst({2, 2}, {1, 4}, item);
        StridedBuf out = dst.buf();
        ReadContext ctx;
        const Ranges r = {Range{1, 3}, Range{0, 2}};
        const StridedBuf res = unwrap(f.read_data(r, ctx, &out));
        // The result is the destination itself, at its offset and with its strides, rather than a
        // new buffer.
        EXPECT_EQ(res.data().data(), dst.mem.data() + dst.offset);
        EXPECT_EQ(std::vector<int64_t>(res.strides().begin(), res.strides().end()), dst.strides);
        EXPECT_TRUE(dst.untouched_outside());
        for_each_index({2, 2}, [&](const U64s& idx) {
            // Destination index (i, j) maps to parent element (i + 1, j) because the rows start at
            // 1.
            const std::byte* parent = a.at({idx[0] + 1, idx[1]});
            EXPECT_EQ(std::memcmp(dst.at(idx), parent + f.offset(), item), 0);
        });
        EXPECT_EQ(loans(ctx), 0u);
    }
}

// inner is 16 bytes: id at 0 and pos at 4, 12 bytes long. outer places body at 4, so pos lies at
// byte 4 + 4 = 8 of each 20-byte element.
TEST(SubDtypeRead, FieldWithInnerShapeAndNestedStructs) {
    Dtype vec3 = F32;
    ASSERT_TRUE(vec3.set_shape({3}).has_value());
    const Dtype inner = make_struct({{"id", 0, I32}, {"pos", 4, vec3}}, 16, 4);
    const Dtype outer = make_struct({{"flag", 0, U8}, {"body", 4, inner}}, 20, 4);
    PlainArray a = plain_array(outer, {3}, {}, [](std::byte* p, uint64_t k) {
        store<int32_t>(p + 4, static_cast<int32_t>(100 + k));
        for (int i = 0; i < 3; ++i) store<float>(p + 8 + 4 * i, static_cast<float>(k) + 0.25f * static_cast<float>(i));
    });
    // Nests one field node inside another, so the offsets add up and the element stride stays the
    // outer 20.
    const SubDtype pos = sub(ArrayStorageAny::make(sub(a.handle, "body")), "pos");
    EXPECT_EQ(pos.dtype(), vec3);
    EXPECT_EQ(pos.dtype().itemsize(), 12);

    ReadContext ctx;
    // Without a destination: moved by both offsets.
    const StridedBuf v = unwrap(pos.read_data(full_ranges({3}), ctx, nullptr));
    EXPECT_EQ(v.data().data(), a.at({0}) + 8);
    EXPECT_EQ(v.strides()[0], 20);
    // With one: 12 bytes per element.
    Dest dst({3}, {1}, 12);
    StridedBuf out = dst.buf();
    unwrap(pos.read_data(full_ranges({3}), ctx, &out));
    EXPECT_TRUE(dst.untouched_outside());
    for (uint64_t k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(load<float>(dst.at({k}) + 4 * i), static_cast<float>(k) + 0.25f * static_cast<float>(i));

    // A field with an inner shape cannot be split further.
    Result<SubDtype> deeper = SubDtype::make(ArrayStorageAny::make(pos), "x");
    // pos has inner shape {3}, so taking a field of it is refused with the same message as a
    // shaped scalar.
    ASSERT_FALSE(deeper.has_value());
    EXPECT_EQ(deeper.error().message(),
              fmt::format("Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}", vec3));
}

// Range 1..1 selects zero rows, so nothing is copied and the destination's memory stays untouched.
TEST(SubDtypeRead, EmptyRegionAndZeroDims) {
    PlainArray a = pairs({3, 4});
    const SubDtype fb = sub(a.handle, "b");
    ReadContext ctx;
    const Ranges empty = {Range{1, 1}, Range{0, 4}};
    Dest dst({0, 4}, {4, 1}, 4);
    StridedBuf out = dst.buf();
    const StridedBuf res = unwrap(fb.read_data(empty, ctx, &out));
    EXPECT_EQ(res.data().data(), dst.mem.data() + dst.offset);
    EXPECT_TRUE(dst.untouched_outside());
    // Without a destination: the input's result as it came, start not moved.
    ReadContext ctx2;
    const StridedBuf in_res = unwrap(a.handle.read_data(empty, ctx2, nullptr));
    const StridedBuf res2 = unwrap(fb.read_data(empty, ctx2, nullptr));
    EXPECT_EQ(res2.data().data(), in_res.data().data());

    // A 0-d array: one element.
    PlainArray s = pairs({});
    const SubDtype s_b = sub(s.handle, "b");
    // Empty ranges select the single element of a 0-d array; its field b, with k = 0, is 1.
    const StridedBuf one = unwrap(s_b.read_data({}, ctx, nullptr));
    EXPECT_EQ(one.ndim(), 0u);
    EXPECT_EQ(load<int32_t>(one.data().data()), 1);
    Dest d0({}, {}, 4);
    StridedBuf out0 = d0.buf();
    unwrap(s_b.read_data({}, ctx, &out0));
    EXPECT_EQ(load<int32_t>(d0.at({})), 1);
    EXPECT_TRUE(d0.untouched_outside());
}

// The field node itself checks the dimension count, the destination's stride count and whether the
// destination is writable; reads stays 0 through all three. An out-of-bounds range is left to the
// input, whose call is counted.
TEST(SubDtypeRead, RequestErrorsComeBeforeTheInputIsRead) {
    int reads = 0;
    ArrayStorageAny h = ArrayStorageAny::make(PooledStruct(pairs({4, 2}), &reads));
    const SubDtype fa = sub(h, "a");
    const Ranges one = {Range{0, 4}};
    EXPECT_EQ(read_error(fa, one), "Index has different number of dimensions 1 than shape 2");
    Dest d1({4}, {1}, 4);
    StridedBuf out1 = d1.buf();
    EXPECT_EQ(read_error(fa, full_ranges({4, 2}), &out1), "out buffer has 1 strides but array has 2 dimensions");
    std::vector<std::byte> ro(64);
    // A view over a byte vector is read-only, so it is refused as a destination before any copy.
    StridedBuf view = StridedBuf::view(ro, ByteStrides::from_range(I64s{8, 4}));
    EXPECT_EQ(read_error(fa, full_ranges({4, 2}), &view),
              "out buffer must be a writable destination, not a read-only view");
    EXPECT_EQ(reads, 0);
    // The input's own range check, unchanged.
    const Ranges beyond = {Range{0, 5}, Range{0, 2}};
    EXPECT_EQ(read_error(fa, beyond), "Index range 0..5 out of bounds for shape dimension 0 with size 4");
    EXPECT_EQ(reads, 1);
}

TEST(SubDtypeRead, DestinationOverlappingTheInputIsFilledAsIfDisjoint) {
    // A destination inside the parent's own memory, ahead of the fields still to be read: a
    // straight forward copy would read fields it has already overwritten.
    PlainArray a = pairs({4});
    const SubDtype fb = sub(a.handle, "b");
    // Destination element k is at byte 12 + 4k, while field b of parent element k is at 8k + 4. A
    // forward copy writes destination 0 at byte 12 from byte 4, overwriting field b of element 1
    // before reading it.
    StridedBuf out = StridedBuf::slice(std::span(*a.mem).subspan(12, 16), ByteStrides::from_range(I64s{4}));
    ReadContext ctx;
    unwrap(fb.read_data(full_ranges({4}), ctx, &out));
    // Each slot must hold field b of element k, 10k + 1, as though the memories did not overlap.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(load<int32_t>(a.mem->data() + 12 + 4 * k), 10 * k + 1);
    EXPECT_EQ(loans(ctx), 0u);
}

}  // namespace
