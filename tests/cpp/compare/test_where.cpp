// Three-way selection: out = condition ? x : y over any one dtype, moved as raw bytes.
// np.where(condition, x, y) gives the same elements for arrays of one dtype and shape; the
// expected values here are taken element by element from the inputs' own bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "op2_fixture.hpp"
#include "ops/compare/cmp.hpp"
#include "ops/compare/where_op.hpp"
#include "storage_probe.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// A Plain array of any dtype in its own memory; element k (row-major) gets bytes from `seed`.
struct RawArray {
    // Shared owner of the element bytes; the same buffer backs the Plain handle below, and `at`
    // reads the expected values straight from it.
    std::shared_ptr<std::vector<std::byte>> mem;
    U64s shape;
    // Byte strides, already multiplied by the itemsize, kept signed for offset_of.
    I64s strides;
    std::size_t itemsize;
    ArrayStorageAny handle;

    // The element at index zero sits at mem->data(), so an element's address is that start plus
    // its byte offset from offset_of over the byte strides.
    const std::byte* at(const U64s& idx) const { return mem->data() + offset_of(idx, strides); }
};

// Sizes the buffer to reach the end of the last element. For example, shape {2, 3}, element
// strides {1, 2} and itemsize 4 give byte strides {4, 8} and span 4 + 1*4 + 2*8 = 24. Every
// element is then filled with its own byte pattern in row-major order.
RawArray raw_array(const U64s& shape, const I64s& elem_strides, const Dtype& dtype, uint8_t seed) {
    const std::size_t itemsize = dtype.itemsize();
    I64s strides;
    uint64_t span = itemsize;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        strides.push_back(elem_strides[d] * static_cast<int64_t>(itemsize));
        // An empty dimension adds nothing, and skipping it keeps shape[d] - 1 from wrapping. The
        // span then stays one itemsize.
        if (shape[d] > 0) span += (shape[d] - 1) * static_cast<uint64_t>(strides[d]);
    }
    // Bytes that belong to no element stay zero. Under a stride of 0, several indices share one
    // offset, so the last index written there decides its bytes.
    auto mem = std::make_shared<std::vector<std::byte>>(span + 1, std::byte{0});
    uint64_t k = 0;
    for_each_index(shape, [&](const U64s& idx) {
        for (std::size_t j = 0; j < itemsize; ++j)
            (*mem)[static_cast<std::size_t>(offset_of(idx, strides)) + j] =
                static_cast<std::byte>(seed + k * 29 + j * 7);
        ++k;
    });
    // Plain takes its strides as unsigned values, so the signed byte strides are converted here.
    const U64s ustrides(strides.begin(), strides.end());
    auto p = Plain::make(KeepAlive(mem), mem->data(), shape, ustrides, dtype, {});
    // Turns a refused Plain into an exception carrying its message, so a bad layout stops the test
    // at once.
    if (!p.has_value()) throw std::runtime_error(p.error().message());
    return RawArray{mem, shape, strides, itemsize, ArrayStorageAny::make(std::move(*p))};
}

// Condition from a pattern of bytes: non-zero bytes other than 1 appear too.
PlainArray<Bool> condition(const U64s& shape, const I64s& elem_strides, uint64_t salt = 0) {
    // Element k is 0 in about a third of cases, otherwise 0x41 or 1. A where that tested for
    // exactly 1 instead of non-zero would show up here. The salt shifts the pattern between calls.
    return plain_array<Bool>(shape, elem_strides, [salt](uint64_t k) {
        const uint64_t h = (k + salt) * 2654435761u;
        return Bool{static_cast<uint8_t>((h >> 7) % 3 == 0 ? 0 : ((h >> 9) % 5 == 0 ? 0x41 : 1))};
    });
}

// Every element of `r` over `ranges` equals x's bytes where the condition is non-zero, else y's.
void expect_selected(const StridedBuf& r, std::span<const Range> ranges, const PlainArray<Bool>& c,
                     const RawArray& x, const RawArray& y) {
    U64s ext;
    // The extent of the region in each dimension. The result buffer `r` is indexed from zero over
    // these extents.
    for (const Range& rg : ranges) ext.push_back(rg.end - rg.start);
    int bad = 0;
    for_each_index(ext, [&](const U64s& idx) {
        U64s at(idx.size());
        // Shifts the region-relative index back to the array index used to look up the condition
        // and the inputs.
        for (std::size_t d = 0; d < idx.size(); ++d) at[d] = idx[d] + ranges[d].start;
        // Any non-zero condition byte selects x, matching the selection rule under test.
        const std::byte* want = c.at(at).byte != 0 ? x.at(at) : y.at(at);
        // The result's strides are in bytes, so offset_of gives the element relative to the start
        // of the result's data.
        const std::byte* got = r.data().data() + offset_of(idx, r.strides().span());
        // Compares raw bytes of one itemsize, so float NaNs and struct padding compare exactly.
        // Only the first five mismatches are reported, to keep a broken loop's output short.
        if (std::memcmp(got, want, x.itemsize) != 0 && bad++ < 5) ADD_FAILURE() << "wrong element at " << fmt::format("{}", fmt::join(at, ","));
    });
}

// Every input uses all-zero strides, a single element broadcast over its shape, so mismatched
// shapes need no real memory. Returns "<built>" when Where accepts the inputs. Otherwise it checks
// the error kind and that each handle is back to one owner.
std::string where_error(const U64s& cs, const U64s& xs, const U64s& ys, const Dtype& xd, const Dtype& yd,
                        ErrorKind kind) {
    // Salt 0 and stride 0 make every condition element the same byte.
    auto c = condition(cs, I64s(cs.size(), 0));
    auto x = raw_array(xs, I64s(xs.size(), 0), xd, 1);
    auto y = raw_array(ys, I64s(ys.size(), 0), yd, 2);
    auto w = Where::make(c.view(), x.handle, y.handle);
    if (w.has_value()) return "<built>";
    // A refused node keeps no reference.
    EXPECT_EQ(x.handle.use_count(), 1);
    EXPECT_EQ(y.handle.use_count(), 1);
    EXPECT_EQ(c.handle.use_count(), 1);
    EXPECT_EQ(w.error().kind(), kind);
    return w.error().message();
}

// A reference to the scalar i32 dtype, shared by the tests below.
const Dtype& I32 = Dtype::scalar(ScalarKind::I32);

}  // namespace

TEST(Where, SelectsElementByElement) {
    ReadContext ctx;
    auto c = dense_array<Bool>({4}, {Bool{1}, Bool{0}, Bool{1}, Bool{0}});
    auto x = dense_array<int32_t>({4}, {1, 2, 3, 4});
    auto y = dense_array<int32_t>({4}, {10, 20, 30, 40});
    auto w = Where::make(c.view(), x.handle, y.handle);
    ASSERT_TRUE(w.has_value());
    // Condition {1, 0, 1, 0} takes x at positions 0 and 2 and y elsewhere, giving {1, 20, 3, 40}.
    EXPECT_EQ(read_values<int32_t>(*w, ctx), (std::vector<int32_t>{1, 20, 3, 40}));

    // y broadcast along dim 0 (stride 0): the strided loop.
    auto c2 = dense_array<Bool>({2, 3}, {Bool{1}, Bool{0}, Bool{1}, Bool{0}, Bool{1}, Bool{0}});
    auto zeros = dense_array<int32_t>({2, 3}, std::vector<int32_t>(6, 0));
    // Element strides {0, 1} make both rows share three ints. The later row-major writes k = 3, 4,
    // 5 leave 7, 8, 9 in them.
    auto row = plain_array<int32_t>({2, 3}, {0, 1}, [](uint64_t k) { return static_cast<int32_t>(7 + k % 3); });
    auto w2 = Where::make(c2.view(), zeros.handle, row.handle);
    ASSERT_TRUE(w2.has_value());
    // Traced: the condition takes zeros at 0, 2 and 4, and row values 8, 7 and 9 at 1, 3 and 5.
    EXPECT_EQ(read_values<int32_t>(*w2, ctx), (std::vector<int32_t>{0, 8, 0, 7, 0, 9}));

    for (uint8_t v : {0, 1}) {
        // A condition broadcast over both dimensions, so every element reads the one byte v.
        auto all = plain_array<Bool>({2, 3}, {0, 0}, [v](uint64_t) { return Bool{v}; });
        auto wb = Where::make(all.view(), zeros.handle, row.handle);
        EXPECT_EQ(read_values<int32_t>(*wb, ctx),
                  v ? std::vector<int32_t>(6, 0) : (std::vector<int32_t>{7, 8, 9, 7, 8, 9}));
    }
    // After all reads, no buffer from ctx may stay on loan.
    EXPECT_LOANS(ctx, 0u);
}

TEST(Where, ConstructionErrors) {
    const Dtype& i64 = Dtype::scalar(ScalarKind::I64);
    EXPECT_EQ(where_error({2}, {2}, {2}, I32, i64, ErrorKind::UnsupportedDtype),
              "x and y arrays must have the same dtype, got i32 and i64");
    // The dtype is tested before the shapes.
    EXPECT_EQ(where_error({2}, {3}, {4}, I32, i64, ErrorKind::UnsupportedDtype),
              "x and y arrays must have the same dtype, got i32 and i64");
    // Shapes must match exactly: y of shape [3] is refused next to [2, 3] rather than broadcast.
    EXPECT_EQ(where_error({2, 3}, {2, 3}, {3}, I32, I32, ErrorKind::InvalidArgument),
              "condition, x, and y arrays must have the same shape, got [2, 3], [2, 3], and [3]");
    EXPECT_EQ(where_error({3}, {2, 3}, {2, 3}, I32, I32, ErrorKind::InvalidArgument),
              "condition, x, and y arrays must have the same shape, got [3], [2, 3], and [2, 3]");
    // A zero-dimensional shape [] is not equal to [1], even though both hold one element.
    EXPECT_EQ(where_error({}, {1}, {}, I32, I32, ErrorKind::InvalidArgument),
              "condition, x, and y arrays must have the same shape, got [], [1], and []");
    // Equal dtypes are full dtype equality: a struct never equals a scalar of its size, and two
    // structs differ by a field name.
    const std::vector<DtypeField> fa = {{"a", 0, I32}};
    const std::vector<DtypeField> fb = {{"b", 0, I32}};
    const Dtype sa = *Dtype::new_struct(fa, {}, 4, 4);
    const Dtype sb = *Dtype::new_struct(fb, {}, 4, 4);
    // The message names the struct dtype through its debug text and the scalar as i32.
    const std::string msg = where_error({2}, {2}, {2}, sa, I32, ErrorKind::UnsupportedDtype);
    EXPECT_EQ(msg, fmt::format("x and y arrays must have the same dtype, got {} and i32", sa.debug()));
    // Structs whose only difference is a field name are refused.
    EXPECT_NE(where_error({2}, {2}, {2}, sa, sb, ErrorKind::UnsupportedDtype), "<built>");
    // A struct built separately from the same fields compares equal, so Where accepts it.
    EXPECT_EQ(where_error({2}, {2}, {2}, sa, *Dtype::new_struct(fa, {}, 4, 4), ErrorKind::UnsupportedDtype),
              "<built>");
}

TEST(Where, InfoSpecAndHints) {
    auto c = condition({2, 3}, {3, 1});
    // x's element strides {1, 2} over shape {2, 3} lay it out column-major, unlike the row-major
    // condition and y.
    auto x = raw_array({2, 3}, {1, 2}, Dtype::scalar(ScalarKind::F32), 3);  // column-major
    auto y = raw_array({2, 3}, {3, 1}, Dtype::scalar(ScalarKind::F32), 4);
    auto w = Where::make(c.view(), x.handle, y.handle);
    ASSERT_TRUE(w.has_value());
    const ArrayStorageInfo info = w->info();
    EXPECT_EQ(info.name(), "Where");
    ASSERT_EQ(info.children().size(), 3u);
    EXPECT_EQ(info.children()[0]->info().name(), "IntoType");
    // The condition child is a typed wrapper whose handle points at the very storage of c.
    EXPECT_EQ(&static_cast<const IntoType<Bool>*>(info.children()[0])->handle().storage(), &c.handle.storage());
    EXPECT_EQ(info.children()[1]->info().name(), "Any");
    EXPECT_TRUE(static_cast<const ArrayStorageAny*>(info.children()[1])->same_node(x.handle));
    EXPECT_TRUE(static_cast<const ArrayStorageAny*>(info.children()[2])->same_node(y.handle));
    EXPECT_EQ(w->dtype(), Dtype::scalar(ScalarKind::F32));
    EXPECT_EQ(U64s(w->shape().begin(), w->shape().end()), (U64s{2, 3}));
    // The node's shared spec is x's own shared spec object, compared by pointer.
    EXPECT_EQ(w->spec().shared().get(), x.handle.meta().spec.shared.get());
    EXPECT_EQ(w->spec().flags(), 0);
    EXPECT_FALSE(w->as_compact());
    // Three leaves of cost 1 and the node's own 1; equal costs: the condition's layout order.
    EXPECT_EQ(w->spec().dynamic().cost, 4.0f);
    EXPECT_EQ(w->spec().dynamic().read_layout_order, c.handle.meta().spec.dynamic.read_layout_order);
    // A costlier x decides the order.
    ArrayStorageAny eq = ArrayStorageAny::make(*make_equal(*IntoType<f32>::make(x.handle), *IntoType<f32>::make(x.handle)));
    auto w2 = Where::make(*IntoType<Bool>::make(c.handle), eq, eq);
    EXPECT_EQ(w2->spec().dynamic().read_layout_order, eq.meta().spec.dynamic.read_layout_order);
    // Confirms the two layout orders really differ, so the check above tells the two sources
    // apart.
    EXPECT_NE(eq.meta().spec.dynamic.read_layout_order, c.handle.meta().spec.dynamic.read_layout_order);
}

TEST(Where, LoopKindsByItemSizeAndAlignment) {
    struct Case {
        uint64_t itemsize, alignment;
        WhereLoopKind kind;
    };
    const Case cases[] = {
        {1, 1, WhereLoopKind::Bytes1},    {2, 2, WhereLoopKind::Bytes2},    {4, 2, WhereLoopKind::Bytes4},
        {4, 4, WhereLoopKind::Bytes4},    {8, 4, WhereLoopKind::Bytes8},    {8, 8, WhereLoopKind::Bytes8},
        {16, 8, WhereLoopKind::Bytes16},  {16, 16, WhereLoopKind::Bytes16}, {12, 4, WhereLoopKind::Generic},
        {4, 1, WhereLoopKind::Generic},   {2, 1, WhereLoopKind::Generic},   {8, 2, WhereLoopKind::Generic},
        {16, 4, WhereLoopKind::Generic},  {0, 1, WhereLoopKind::Generic},   {3, 1, WhereLoopKind::Generic},
        {32, 8, WhereLoopKind::Generic},
    };
    // Each fixed-width loop needs its exact item size and at least the alignment listed. A lower
    // alignment, or sizes such as 0, 3, 12 and 32, falls back to Generic.
    for (const Case& c : cases) EXPECT_EQ(where_loop_kind(c.itemsize, c.alignment), c.kind) << c.itemsize << "/" << c.alignment;
    const std::vector<std::byte> buf(64);
    std::vector<std::byte> out(64);
    // The fields are output, y, condition, count 1, byte strides 4, 4 and 1, and itemsize 4.
    const WhereRun run{out.data(), buf.data(), buf.data(), 1, 4, 4, 1, 4};
    // An 8-byte loop given a run of 4-byte items must panic on its size assertion instead of
    // copying.
    EXPECT_EQ(panic_text([&] { where_select(WhereLoopKind::Bytes8, true, run); }),
              "assertion failed: itemsize == size_of::<T>()");
}

TEST(Where, EveryLoopOverRunLengthsAndStrides) {
    // Runs of 0 to 40 cover whole groups, tails and runs shorter than a group; strides include 0
    // (a broadcast y or condition) and negative steps.
    const WhereLoopKind kinds[] = {WhereLoopKind::Bytes1, WhereLoopKind::Bytes2, WhereLoopKind::Bytes4,
                                   WhereLoopKind::Bytes8, WhereLoopKind::Bytes16, WhereLoopKind::Generic};
    // Item widths matching `kinds` one for one. Generic runs with 12-byte items, which no fixed
    // loop accepts.
    const uint64_t sizes[] = {1, 2, 4, 8, 16, 12};
    struct Steps {
        int64_t out, y, cond;
    };
    const Steps dense{1, 1, 1};
    // Element steps for out, y and the condition, in that order.
    const Steps strided[] = {{2, 1, 3}, {1, 0, 1}, {-1, 2, 0}, {3, -2, -1}};
    for (std::size_t ki = 0; ki < 6; ++ki) {
        const uint64_t w = sizes[ki];
        for (uint64_t n = 0; n <= 40; ++n) {
            // Variant 0 is the contiguous case with every step 1. Variants 1 to 4 take the strided
            // steps above and the non-contiguous path.
            for (int variant = 0; variant < 5; ++variant) {
                const bool contiguous = variant == 0;
                const Steps s = contiguous ? dense : strided[variant - 1];
                auto span_of = [&](int64_t step, uint64_t size) {
                    // Bytes spanned by n items at |step| plus 8 spare. For example, n = 5, step -2
                    // and size 4 give (4*2 + 1)*4 + 8 = 44.
                    return (n == 0 ? 1 : (n - 1) * static_cast<uint64_t>(step < 0 ? -step : step) + 1) * size + 8;
                };
                std::vector<std::byte> out(span_of(s.out, w)), y(span_of(s.y, w)), cond(span_of(s.cond, 1));
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(i * 13 + 1);
                for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::byte>(i * 17 + 200);
                for (std::size_t i = 0; i < cond.size(); ++i)
                    cond[i] = static_cast<std::byte>((i * 7) % 3 == 0 ? 0 : (i % 4 == 1 ? 0x80 : 1));
                auto base = [&](std::vector<std::byte>& v, int64_t step, uint64_t size) {
                    // A negative step starts at the last item so that stepping back stays inside
                    // the buffer. With n = 5, step -2 and size 4, the start is byte 32.
                    return v.data() + (step < 0 ? (n - 1) * static_cast<uint64_t>(-step) * size : 0);
                };
                const std::vector<std::byte> before = out;
                // With no items, base is not called, since n - 1 would wrap. The buffer start is
                // used instead.
                std::byte* op = n ? base(out, s.out, w) : out.data();
                const std::byte* yp = n ? base(y, s.y, w) : y.data();
                const std::byte* cp = n ? base(cond, s.cond, 1) : cond.data();
                // Output and y strides are in bytes. The condition's step is already bytes, since
                // each condition item is one byte.
                const WhereRun run{op, yp, cp, n, s.out * static_cast<int64_t>(w), s.y * static_cast<int64_t>(w), s.cond,
                                   w};
                // The output plays the part of x. The run overwrites only items whose condition
                // byte is zero with y's, so every other byte, gaps and spare included, must equal
                // `before`.
                where_select(kinds[ki], contiguous, run);
                std::vector<std::byte> want = before;
                // Byte offset of the first output item, non-zero when its step is negative.
                const std::size_t ob = static_cast<std::size_t>(op - out.data());
                for (uint64_t k = 0; k < n; ++k) {
                    const int64_t ik = static_cast<int64_t>(k);
                    if (cp[ik * s.cond] == std::byte{0})
                        std::memcpy(want.data() + ob + ik * s.out * static_cast<int64_t>(w),
                                    yp + ik * s.y * static_cast<int64_t>(w), w);
                }
                // Compares the whole buffer, so a stray write into a gap or the spare bytes fails
                // as well.
                if (out != want) ADD_FAILURE() << "kind " << ki << " run " << n << " variant " << variant;
            }
        }
    }
}

TEST(Where, StructAndComplexDtypesThroughEveryLayout) {
    // A 12-byte struct of three i32 has no fixed-width loop and goes through Generic.
    const std::vector<DtypeField> three = {{"a", 0, I32}, {"b", 4, I32}, {"c", 8, I32}};
    const std::vector<DtypeField> packed = {{"x", 0, Dtype::scalar(ScalarKind::U8)},
                                            {"y", 1, Dtype::scalar(ScalarKind::I16)},
                                            {"z", 3, Dtype::scalar(ScalarKind::U8)}};
    Dtype pair_i16 = Dtype::scalar(ScalarKind::I16);
    // Gives the i16 dtype a shape of {2}, so one item holds two i16 values.
    ASSERT_TRUE(pair_i16.set_shape({2}).has_value());
    const Dtype dtypes[] = {
        Dtype::scalar(ScalarKind::Bool),       Dtype::scalar(ScalarKind::F16), Dtype::scalar(ScalarKind::F32),
        Dtype::scalar(ScalarKind::ComplexF32), Dtype::scalar(ScalarKind::F64), Dtype::scalar(ScalarKind::ComplexF64),
        *Dtype::new_struct(three, {}, 12, 4),  *Dtype::new_struct(packed, {}, 4, 1), pair_i16,
    };
    const U64s shape{9, 21};
    struct Layout {
        const char* name;
        I64s c, x, y;
    };
    // Element strides for the condition, x and y. Stride 0 repeats one row, or one element, across
    // a dimension.
    const Layout layouts[] = {
        {"dense", {21, 1}, {21, 1}, {21, 1}},
        {"transposed condition", {1, 9}, {21, 1}, {21, 1}},
        {"broadcast y", {21, 1}, {21, 1}, {0, 1}},
        {"constant condition and y", {0, 0}, {1, 9}, {0, 0}},
        {"all transposed", {1, 9}, {1, 9}, {1, 9}},
    };
    struct Target {
        const char* name;
        bool given;
        I64s strides;
    };
    // "fresh" passes no destination. The others give a destination with gaps (strides {44, 2}) or
    // a transposed one.
    const Target targets[] = {{"fresh", false, {}}, {"dense", true, {21, 1}}, {"strided", true, {44, 2}},
                              {"transposed", true, {1, 9}}};
    // Rows 2 to 6 and columns 3 to 19, an extent of 5 by 17.
    const Range part[2] = {{2, 7}, {3, 20}};
    for (const Dtype& dt : dtypes)
        for (const Layout& l : layouts)
            for (const Target& t : targets)
                for (bool partial : {false, true}) {
                    SCOPED_TRACE(fmt::format("{} {} -> {}{}", dt, l.name, t.name, partial ? " (part)" : ""));
                    auto c = condition(shape, l.c);
                    auto x = raw_array(shape, l.x, dt, 10);
                    auto y = raw_array(shape, l.y, dt, 90);
                    auto w = Where::make(c.view(), x.handle, y.handle);
                    ASSERT_TRUE(w.has_value());
                    const Ranges full = full_ranges(shape);
                    const std::span<const Range> ranges = partial ? std::span<const Range>(part) : full.span();
                    U64s ext;
                    for (const Range& rg : ranges) ext.push_back(rg.end - rg.start);
                    ReadContext ctx;
                    std::optional<Dest> dest;
                    std::optional<StridedBuf> db;
                    if (t.given) {
                        dest.emplace(ext, t.strides, dt.itemsize());
                        db.emplace(dest->buf());
                    }
                    {
                        auto r = w->read_data(ranges, ctx, t.given ? &*db : nullptr);
                        ASSERT_TRUE(r.has_value()) << r.error().message();
                        expect_selected(*r, ranges, c, x, y);
                        if (t.given) {
                            // A given destination is written in place, and the result points at
                            // its region.
                            EXPECT_EQ(r->data().data(), dest->mem.data() + dest->offset);
                            EXPECT_TRUE(dest->untouched_outside());
                        }
                    }
                    EXPECT_LOANS(ctx, 0u);
                }
}

TEST(Where, EmptyAndZeroDimRegions) {
    ReadContext ctx;
    auto c0 = dense_array<Bool>({}, {Bool{0}});
    auto x0 = dense_array<f64>({}, {1.5});
    auto y0 = dense_array<f64>({}, {-2.5});
    auto w0 = Where::make(c0.view(), x0.handle, y0.handle);
    ASSERT_TRUE(w0.has_value());
    // The zero-dimensional condition holds 0, so the single element comes from y.
    EXPECT_EQ(read_values<f64>(*w0, ctx), std::vector<f64>{-2.5});

    auto ce = dense_array<Bool>({3, 0}, {});
    auto xe = dense_array<int16_t>({3, 0}, {});
    auto we = Where::make(ce.view(), xe.handle, xe.handle);
    ASSERT_TRUE(we.has_value());
    // An empty {3, 0} region must leave every destination byte outside it unchanged.
    Dest dest({3, 0}, {1, 1}, 2);
    StridedBuf db = dest.buf();
    auto r = we->read_data(full_ranges(we->shape()), ctx, &db);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(dest.untouched_outside());
    EXPECT_LOANS(ctx, 0u);
}

TEST(Where, ReadErrorsInOrder) {
    auto cc = std::make_shared<ProbeCounters>();
    auto cx = std::make_shared<ProbeCounters>();
    auto cy = std::make_shared<ProbeCounters>();
    const DimDyn shape{2, 3, 4};
    // This condition probe fails its read only after drawing a buffer, which tests that a failed
    // read returns its loan.
    auto cond_probe = ArrayStorageAny::make(Probe(cc, shape, Dtype::scalar(ScalarKind::Bool), Probe::Mode::FailAfterDraw));
    auto x = ArrayStorageAny::make(Probe(cx, shape));
    auto y = ArrayStorageAny::make(Probe(cy, shape));
    auto w = Where::make(*IntoType<Bool>::make(cond_probe), x, y);
    ASSERT_TRUE(w.has_value());
    ReadContext ctx;

    const Range two[2] = {{0, 2}, {0, 3}};
    // Two ranges against a three-dimensional shape are refused as an invalid index before any
    // input is read.
    auto e0 = w->read_data(two, ctx, nullptr);
    ASSERT_FALSE(e0.has_value());
    EXPECT_EQ(e0.error().kind(), ErrorKind::InvalidIndex);
    EXPECT_EQ(e0.error().message(), "Index has different number of dimensions 2 than shape 3");

    const Ranges r = full_ranges(shape.span());
    Dest d2({2, 12}, {12, 1}, 8);
    StridedBuf b2 = d2.buf();
    auto e1 = w->read_data(r, ctx, &b2);
    EXPECT_EQ(e1.error().message(), "out buffer has 2 strides but array has 3 dimensions");
    std::vector<std::byte> mem(24 * 8);
    // A view over plain memory is read-only and cannot serve as a destination.
    StridedBuf ro = StridedBuf::view(mem, ByteStrides{96, 32, 8});
    auto e2 = w->read_data(r, ctx, &ro);
    EXPECT_EQ(e2.error().message(), "out buffer must be a writable destination, not a read-only view");
    // All three argument errors come before any input is read.
    EXPECT_EQ(cc->reads + cx->reads + cy->reads, 0);

    // The condition fails first: neither y nor x is read.
    auto e3 = w->read_data(r, ctx, nullptr);
    EXPECT_EQ(e3.error().message(), "probe read failed");
    EXPECT_EQ(cc->reads, 1);
    EXPECT_EQ(cx->reads + cy->reads, 0);

    // y fails after the condition's buffer was drawn: x is not read, nothing stays on loan.
    auto good_cond = dense_array<Bool>({2, 3, 4}, std::vector<Bool>(24, Bool{1}));
    // Reuses y's counters for a y that fails after drawing its buffer.
    auto bad_y = ArrayStorageAny::make(Probe(cy, shape, Dtype::scalar(ScalarKind::F64), Probe::Mode::FailAfterDraw));
    auto w2 = Where::make(good_cond.view(), x, bad_y);
    EXPECT_FALSE(w2->read_data(r, ctx, nullptr).has_value());
    // x is never read once y has failed.
    EXPECT_EQ(cx->reads, 0);
    EXPECT_LOANS(ctx, 0u);

    // Reads go condition, y, then x into the output.
    auto w3 = Where::make(good_cond.view(), x, y);
    auto ok = w3->read_data(r, ctx, nullptr);
    ASSERT_TRUE(ok.has_value());
    // x's read received the output buffer, while y's read got none and went to a separate buffer.
    EXPECT_NE(cx->last_out.load(), nullptr);
    EXPECT_EQ(cy->last_out.load(), nullptr);
}

TEST(Where, DestinationSharingMemoryWithAnInputStillSelectsTheInputsValues) {
    // out is y's own memory: x must not overwrite y before y is selected from.
    ReadContext ctx;
    auto c = condition({6, 40}, {40, 1}, 3);
    auto x = raw_array({6, 40}, {40, 1}, I32, 1);
    auto y = raw_array({6, 40}, {40, 1}, I32, 2);
    // Same seed and layout as y, so it keeps y's original bytes after y is overwritten.
    auto y_copy = raw_array({6, 40}, {40, 1}, I32, 2);
    auto w = Where::make(c.view(), x.handle, y.handle);
    ASSERT_TRUE(w.has_value());
    // The destination is y's own memory with y's strides.
    StridedBuf into_y = StridedBuf::slice(*y.mem, ByteStrides::from_range(y.strides));
    const Ranges r = full_ranges(w->shape());
    auto res = w->read_data(r, ctx, &into_y);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->data().data(), y.mem->data());
    // Expected values come from the copy, since y itself now holds the result.
    expect_selected(*res, r.span(), c, x, y_copy);

    // out is the condition's memory (bool x and y).
    auto cb = condition({300}, {1}, 5);
    // Saved before the read, because the read overwrites the condition's memory.
    const std::vector<std::byte> cond_before(cb.mem->begin(), cb.mem->begin() + 300);
    auto xb = plain_array<Bool>({300}, {1}, [](uint64_t) { return Bool{1}; });
    auto yb = plain_array<Bool>({300}, {1}, [](uint64_t) { return Bool{0}; });
    auto wb = Where::make(cb.view(), xb.handle, yb.handle);
    StridedBuf into_c = StridedBuf::slice(*cb.mem, ByteStrides{1});
    auto rb = wb->read_data(full_ranges(wb->shape()), ctx, &into_c);
    ASSERT_TRUE(rb.has_value());
    for (std::size_t i = 0; i < 300; ++i)
        EXPECT_EQ(static_cast<uint8_t>((*cb.mem)[i]), cond_before[i] != std::byte{0} ? 1 : 0) << i;
    EXPECT_LOANS(ctx, 0u);
}

TEST(Where, SelectsByAComparison) {
    // where(a > b, a, b) is maximum(a, b) wherever neither is NaN.
    auto a = dense_array<f32>({5}, {1, -2, 3, 0, 7});
    auto b = dense_array<f32>({5}, {2, -3, 3, -1, 9});
    ArrayStorageAny gt = ArrayStorageAny::make(*make_greater(a.view(), b.view()));
    auto w = Where::make(*IntoType<Bool>::make(gt), a.handle, b.handle);
    ASSERT_TRUE(w.has_value());
    ReadContext ctx;
    // a > b is {0, 1, 0, 1, 0}, so b, a, b, a, b gives {2, -2, 3, 0, 9}. At 3 versus 3, b is
    // chosen.
    EXPECT_EQ(read_values<f32>(*w, ctx), (std::vector<f32>{2, -2, 3, 0, 9}));
    EXPECT_EQ(read_values<f32>(*make_maximum(a.view(), b.view()), ctx), (std::vector<f32>{2, -2, 3, 0, 9}));
    EXPECT_LOANS(ctx, 0u);
}
