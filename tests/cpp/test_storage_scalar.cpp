/*
 * Exercises Scalar<T>, a storage of any shape whose every element is one stored value. Reading
 * without a destination yields a view of that single value with all-zero strides. Reading with a
 * destination fills the region in the destination's own layout, possibly misaligned, and writes no
 * byte outside it. A typed suite runs the read paths for each element type, and further tests
 * cover empty regions, request checks, construction errors and the spec Scalar reports.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/read_context.hpp"
#include "storage/scalar.hpp"
#include "test_support.hpp"

using vek::testing_support::panic_text;

using namespace vek;

namespace {

using U64s = std::vector<uint64_t>;
using I64s = std::vector<int64_t>;


// Builds a Ranges from a brace list, so each case's region fits on one line.
Ranges rs(std::initializer_list<Range> r) { return Ranges(r); }
I64s vec(const ByteStrides& s) { return I64s(s.begin(), s.end()); }

// memcpy reads a T from any address, which the misaligned destinations below need.
template <class T>
T load(const std::byte* p) {
    T x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// Compares bytes rather than using ==, so -0.0 and 0.0 count as different and types without
// operator== still compare.
template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Gives one fixed value per element type. The complex f64 sample starts with -0.0, which only a
// bitwise check tells apart from 0.0.
template <class T>
T sample();
template <> int8_t sample() { return -5; }
template <> int16_t sample() { return -1234; }
template <> int32_t sample() { return -123456789; }
template <> int64_t sample() { return INT64_MIN + 3; }
template <> uint8_t sample() { return 0xA5; }
template <> uint16_t sample() { return 0xBEEF; }
template <> uint32_t sample() { return 0xDEADBEEF; }
template <> uint64_t sample() { return 0x0123456789ABCDEFull; }
template <> f16 sample() { return f16::from_bits(0x3E00); }
template <> f32 sample() { return -3.75f; }
template <> f64 sample() { return 1e300; }
template <> Complex<f32> sample() { return {1.5f, -2.5f}; }
template <> Complex<f64> sample() { return {-0.0, 6.25}; }
template <> Bool sample() { return Bool::from_bool(true); }

// Memory for a destination at a chosen misalignment, filled with a marker byte.
struct Mem {
    std::vector<std::byte> bytes;
    std::size_t shift;
    // The 16 extra bytes cover the at most 15 bytes of padding used to reach alignment, plus the
    // shift.
    Mem(std::size_t len, std::size_t shift) : bytes(len + 16 + shift, std::byte{0xCC}), shift(shift) {}
    std::span<std::byte> span(std::size_t len) {
        auto base = reinterpret_cast<uintptr_t>(bytes.data());
        // The padding is zero when the base is already aligned. For example, base % 16 = 5 gives a
        // padding of 11, and with shift 1 the span starts 12 bytes in.
        std::size_t pad = (16 - base % 16) % 16;
        return std::span(bytes).subspan(pad + shift, len);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// every element type

template <class T>
class ScalarOfEachType : public testing::Test {};
using ElementTypeList = testing::Types<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, f16,
                                       f32, f64, Complex<f32>, Complex<f64>, Bool>;
TYPED_TEST_SUITE(ScalarOfEachType, ElementTypeList);

// One 4x5 Scalar per type is read as a view, into four hand-made layouts, and into a pooled
// destination.
TYPED_TEST(ScalarOfEachType, ReadsAsViewDenseFillAndStridedCopy) {
    using T = TypeParam;
    const T v = sample<T>();
    const auto s = *Scalar<T>::make(U64s{4, 5}, {}, v);
    EXPECT_EQ(s.dtype(), static_dtype<T>());
    EXPECT_EQ(s.info().name(), "Scalar");
    EXPECT_TRUE(s.info().children().empty());
    EXPECT_TRUE(s.as_compact() == nullptr);
    ReadContext ctx;

    // The view is one element wide and points at the stored value itself; zero strides repeat it
    // over the 3x5 region.
    auto view = s.read_data(rs({{1, 4}, {0, 5}}), ctx, nullptr);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->form(), StridedBuf::Form::View);
    EXPECT_EQ(view->data().size(), sizeof(T));
    EXPECT_EQ(view->data().data(), reinterpret_cast<const std::byte*>(&s.value()));
    EXPECT_EQ(vec(view->strides()), (I64s{0, 0}));

    const auto w = static_cast<int64_t>(sizeof(T));
    struct Layout {
        const char* name;
        I64s strides;
        std::size_t shift;
    };
    // Padded rows leave a gap of 2w per row that must keep the marker, and a shift of 1 misaligns
    // every element with w > 1.
    const Layout layouts[] = {
        {"dense row-major", {5 * w, w}, 0},
        {"column-major", {w, 3 * w}, 0},
        {"padded rows", {7 * w, w}, 0},
        {"dense but misaligned", {5 * w, w}, 1},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        // The last written element is (2, 4), so the length is 2*s0 + 4*s1 + w. Dense row-major
        // gives 10w + 4w + w = 15w, which is exactly 15 elements.
        const std::size_t len = static_cast<std::size_t>(2 * l.strides[0] + 4 * l.strides[1] + w);
        Mem mem(len, l.shift);
        auto bytes = mem.span(len);
        auto out = StridedBuf::slice(bytes, ByteStrides::from_range(l.strides));
        auto r = s.read_data(rs({{1, 4}, {0, 5}}), ctx, &out);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->form(), StridedBuf::Form::Slice);
        EXPECT_EQ(r->data().data(), bytes.data());
        EXPECT_EQ(vec(r->strides()), l.strides);
        // The loop marks each byte of each written element, so any other byte still holding the
        // marker proves the fill stayed inside the region.
        std::vector<bool> hit(len, false);
        for (int64_t i = 0; i < 3; ++i)
            for (int64_t j = 0; j < 5; ++j) {
                const int64_t off = i * l.strides[0] + j * l.strides[1];
                EXPECT_TRUE(same_bits(load<T>(bytes.data() + off), v));
                for (int64_t k = 0; k < w; ++k) hit[static_cast<std::size_t>(off + k)] = true;
            }
        for (std::size_t k = 0; k < len; ++k) {
            if (!hit[k]) {
                EXPECT_EQ(bytes[k], std::byte{0xCC}) << "byte " << k << " outside the region was written";
            }
        }
    }
    EXPECT_EQ(ctx.pool.kept(Alignment::of(1)), 0u);  // nothing so far drew from the pool

    // A fresh pooled destination, dense in column-major order.
    {
        // For a 3x5 shape with order {1, 0}, the destination is column-major with strides {w, 3w},
        // aligned for the dtype.
        StridedBuf fresh = materialize_out_buf(nullptr, ctx, U64s{3, 5}, sizeof(T), static_dtype<T>().alignment(),
                                               DimOrder{1, 0});
        auto r = s.read_data(rs({{1, 4}, {0, 5}}), ctx, &fresh);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->data().data(), fresh.data().data());
        for (int64_t i = 0; i < 3; ++i)
            for (int64_t j = 0; j < 5; ++j)
                EXPECT_TRUE(same_bits(load<T>(fresh.data().data() + i * w + j * 3 * w), v));
    }
#if VEK_COUNT_LOANS
    // Zero loans means the pooled destination went back to the pool when its block ended.
    EXPECT_EQ(ctx.pool.loans(), 0u);
#endif
}

// ---------------------------------------------------------------------------------------------
// the cases of the constant storage

TEST(Scalar, ViewOfTheValueWhateverTheRegion) {
    const auto s = *Scalar<f64>::make(U64s{3, 4}, {}, 2.5);
    ReadContext ctx;
    // Any region, even an empty one, gives the same one-element view.
    for (const Ranges& r : {rs({{0, 3}, {1, 3}}), rs({{0, 0}, {0, 4}}), rs({{3, 3}, {4, 4}})}) {
        auto v = s.read_data(r, ctx, nullptr);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->data().size(), 8u);
        EXPECT_EQ(load<double>(v->data().data()), 2.5);
        EXPECT_EQ(vec(v->strides()), (I64s{0, 0}));
    }
}

TEST(Scalar, DenseAndStridedDestinationsGetTheSameValues) {
    const auto s = *Scalar<f64>::make(U64s{3, 4}, {}, 2.5);
    ReadContext ctx;
    // The second set of strides, {8, 24}, is column-major for the 3x2 region. Both layouts cover
    // exactly the 6 doubles, so every slot must end up 2.5.
    for (const I64s& strides : {I64s{16, 8}, I64s{8, 24}}) {
        std::vector<double> mem(6, 0.0);
        auto out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides::from_range(strides));
        ASSERT_TRUE(s.read_data(rs({{0, 3}, {1, 3}}), ctx, &out).has_value());
        EXPECT_EQ(mem, std::vector<double>(6, 2.5));
    }
}

TEST(Scalar, ZeroDimComplexWritesSixteenBytes) {
    const Complex<f64> v{1.0, -2.0};
    const auto s = *Scalar<Complex<f64>>::make(U64s{}, {}, v);
    ReadContext ctx;
    Mem mem(16, 0);
    auto bytes = mem.span(16);
    // A 0-d destination has no strides; the fill writes one 16-byte complex at its start.
    auto out = StridedBuf::slice(bytes, ByteStrides{});
    auto r = s.read_data({}, ctx, &out);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ndim(), 0u);
    EXPECT_TRUE(same_bits(load<Complex<f64>>(bytes.data()), v));
}

TEST(Scalar, EmptyRegionWritesNothingAndReturnsTheDestination) {
    const auto s = *Scalar<uint8_t>::make(U64s{3, 4}, {}, uint8_t{9});
    ReadContext ctx;
    // {0, 1} includes a zero stride. No layout may be touched when rows 1..1 leave the region
    // empty.
    for (const I64s& strides : {I64s{4, 1}, I64s{0, 1}, I64s{1, 3}}) {
        std::vector<std::byte> mem(12, std::byte{0xCC});
        auto out = StridedBuf::slice(mem, ByteStrides::from_range(strides));
        auto r = s.read_data(rs({{1, 1}, {0, 4}}), ctx, &out);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->data().data(), mem.data());
        EXPECT_EQ(vec(r->strides()), strides);
        EXPECT_EQ(mem, std::vector<std::byte>(12, std::byte{0xCC}));
    }
}

TEST(Scalar, RequestChecksComeInOrderAndWriteNothing) {
    const auto s = *Scalar<int32_t>::make(U64s{4, 5}, {}, 7);
    ReadContext ctx;
    std::vector<int32_t> mem(20, 0);
    auto good = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{20, 4});
    auto wrong_ndim = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), ByteStrides{4});
    auto read_only = StridedBuf::view(std::as_bytes(std::span(mem)), ByteStrides{20, 4});
    struct Case {
        Ranges ranges;
        StridedBuf* out;
        ErrorKind kind;
        const char* message;
    };
    // In the second case, dim 1's 0..9 is also out of bounds, but dim 0 is reported because dims
    // are checked in order. In the third case, the index rank error comes before the out buffer's
    // stride count.
    const Case cases[] = {
        {rs({{0, 4}, {2, 6}}), &good, ErrorKind::InvalidIndex,
         "Index range 2..6 out of bounds for shape dimension 1 with size 5"},
        {rs({{3, 2}, {0, 9}}), &good, ErrorKind::InvalidIndex,
         "Index range 3..2 out of bounds for shape dimension 0 with size 4"},
        {rs({{0, 4}, {0, 5}, {0, 1}}), &wrong_ndim, ErrorKind::InvalidIndex,
         "Index has different number of dimensions 3 than shape 2"},
        {rs({{0, 4}}), nullptr, ErrorKind::InvalidIndex, "Index has different number of dimensions 1 than shape 2"},
        {rs({{0, 4}, {0, 5}}), &wrong_ndim, ErrorKind::InvalidArgument,
         "out buffer has 1 strides but array has 2 dimensions"},
        {rs({{0, 4}, {0, 5}}), &read_only, ErrorKind::InvalidArgument,
         "out buffer must be a writable destination, not a read-only view"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = s.read_data(c.ranges, ctx, c.out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // No failed request wrote into the destination.
    EXPECT_EQ(mem, std::vector<int32_t>(20, 0));
    // Empty ranges at the end of each dim are valid.
    EXPECT_TRUE(s.read_data(rs({{4, 4}, {5, 5}}), ctx, nullptr).has_value());
}

TEST(Scalar, ConstructionFailures) {
    const U64s nine(9, 1);
    auto r = Scalar<f32>::make(nine, {}, 1.0f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::TooManyDimensions);
    EXPECT_EQ(r.error().message(), "Too many dimensions: 9 (max=8)");

    ArrayParams fixed_only;
    const bool flags[] = {true, false};
    ASSERT_TRUE(fixed_only.set_block_shape_fixed_dims(flags).has_value());
    // A fixed-dims mask without a block shape is rejected by make, just as it is for Plain.
    auto e = Scalar<f32>::make(U64s{10, 10}, fixed_only, 1.0f);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "block_shape_fixed_dims is specified but block_shape is not specified");
}

TEST(Scalar, SpecIsCheapToReadAndCostsNothing) {
    const auto s = *Scalar<f32>::make(U64s{1000, 1000}, {}, 1.0f);
    const ArraySpec spec = s.spec();
    EXPECT_EQ(spec.flags(), ArraySpec::CHEAP_READ);
    // Scalar reports zero cost and zero weights, where Plain reports a cost of 1.
    EXPECT_EQ(spec.dynamic().cost, 0.0f);
    EXPECT_EQ(spec.dynamic().weights, (ScaleWeights{0, 0}));
    EXPECT_EQ(spec.dynamic().read_layout_order, (DimOrder{0, 1}));
    EXPECT_EQ(spec.dynamic().scale_order, (DimOrder{0, 1}));
    // No fixed dims named: the block shape is chosen automatically (it depends on the caches).
    const BlockShape automatic =
        ArrayParams{}.into_spec(U64s{1000, 1000}, static_dtype<f32>(), 0)->spec().block_shape();
    EXPECT_EQ(spec.block_shape(), automatic);
    EXPECT_EQ(spec.dynamic().block_shape_fixed_dims.bits(), 0u);
    EXPECT_EQ(spec.dynamic().block_shape_fixed_dims.len(), 2u);

    ArrayParams given;
    const uint32_t bs[] = {10, 10};
    ASSERT_TRUE(given.set_block_shape(bs).has_value());
    // A block shape alone is ignored: the automatic choice still wins.
    EXPECT_EQ(Scalar<f32>::make(U64s{1000, 1000}, given, 1.0f)->spec().block_shape(), automatic);
    const bool fixed[] = {true, false};
    ASSERT_TRUE(given.set_block_shape_fixed_dims(fixed).has_value());
    const auto pinned_node = *Scalar<f32>::make(U64s{1000, 1000}, given, 1.0f);
    const ArraySpec pinned = pinned_node.spec();
    // With dim 0 fixed, dim 0 keeps the requested 10, and the fixed-dims mask has only bit 0 set.
    EXPECT_EQ(pinned.block_shape()[0], 10u);
    EXPECT_EQ(pinned.dynamic().block_shape_fixed_dims.bits(), 1u);
}

TEST(Scalar, ShortDenseDestinationStops) {
    const auto s = *Scalar<f64>::make(U64s{4}, {}, 1.0);
    ReadContext ctx;
    std::vector<double> mem(4, 0.0);
    // Only 24 bytes back a dense 4-element f64 region that needs 32.
    auto out = StridedBuf::slice(std::as_writable_bytes(std::span(mem)).first(24), ByteStrides{8});
    // The read must panic with this text instead of writing past the slice, and the trailing check
    // shows no byte was written before the panic.
    EXPECT_EQ(panic_text([&] { (void)s.read_data(rs({{0, 4}}), ctx, &out); }),
              "Scalar fill: the out buffer is shorter than the region");
    EXPECT_EQ(mem, std::vector<double>(4, 0.0));
}
