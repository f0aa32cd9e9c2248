/*
 * Unit tests for the parameter records that choose how an array is stored: encoder settings
 * (compression level and filter list), the optional block, read-size and codec fields of
 * ArrayParams, and the tune pass that fills the unset fields from an array shape, dtype and cache
 * sizes. Table-driven cases feed tune and scale_block_shape and compare every derived field. Other
 * tests check that refused setters and refused tunes leave the record as it was, how
 * override_from_storage fills only unset fields from an existing spec, and how into_spec builds a
 * spec without changing the record.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "codec/params.hpp"
#include "dtype.hpp"
#include "storage/params.hpp"

using namespace vek;

namespace {

// Fixed cache sizes keep the expected tune results independent of the machine. In the table the
// default block size equals the first value, 32768.
const CacheSizes CACHES{32768, 262144, 1048576};

// Returns the shared scalar dtype for a kind, so cases can name a ScalarKind instead of building a
// Dtype.
const Dtype& dt(ScalarKind k) { return Dtype::scalar(k); }

// Builds a DimBitmap from expected flags in dimension order, so the table can be compared with the
// bitmap that tune produces.
DimBitmap bits(const std::vector<bool>& flags) {
    DimBitmap b;
    for (bool f : flags) b.push(f);
    return b;
}

// ---- codec settings ----

TEST(EncoderParams, DefaultAndSetters) {
    // A fresh record has level 3 and a single ByteShuffle filter.
    EncoderParams p;
    EXPECT_EQ(p.level, 3);
    EXPECT_EQ(p.filters, (Filters{Filter::ByteShuffle}));

    // Both ends of the accepted range, -128 and 127, are tried, along with 22.
    for (int32_t ok : {-128, 0, 22, 127}) {
        ASSERT_TRUE(p.set_level(ok).has_value());
        EXPECT_EQ(p.level, ok);
    }
    // Values just outside the range and INT32_MIN are refused. A refused call leaves the level at
    // 127, the last accepted value.
    for (int32_t bad : {128, -129, 200, INT32_MIN}) {
        auto r = p.set_level(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(), fmt::format("compression level {} is out of the supported range", bad));
        EXPECT_EQ(p.level, 127);
    }

    // Four entries, including repeats, are the most the list accepts.
    const std::vector<Filter> four{Filter::BitShuffle, Filter::BitShuffle, Filter::ByteShuffle, Filter::BitShuffle};
    ASSERT_TRUE(p.set_filters(four).has_value());
    EXPECT_EQ(p.filters.size(), 4u);
    EXPECT_EQ(p.filters[3], Filter::BitShuffle);
    // An empty list is accepted and clears the filters.
    ASSERT_TRUE(p.set_filters({}).has_value());
    EXPECT_TRUE(p.filters.empty());
    ASSERT_TRUE(p.set_filters(four).has_value());

    // Five entries are refused, and the previous four filters stay in place.
    const std::vector<Filter> five(5, Filter::ByteShuffle);
    auto r = p.set_filters(five);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "At most 4 filters are supported");
    EXPECT_EQ(p.filters, Filters::from_range(four));
}

// Shrinking a four-entry list to one must reset the slots past the new size. Reading through
// data() beyond size() shows those slots back at the zero value instead of the earlier BitShuffle.
TEST(EncoderParams, ShorterListLeavesNoStaleBytes) {
    EncoderParams a;
    ASSERT_TRUE(a.set_filters(std::vector<Filter>(4, Filter::BitShuffle)).has_value());
    ASSERT_TRUE(a.set_filters(std::vector<Filter>{Filter::BitShuffle}).has_value());
    const Filter* raw = a.filters.data();
    EXPECT_EQ(raw[1], Filter::ByteShuffle);  // value 0
    EXPECT_EQ(raw[3], Filter::ByteShuffle);
}

// ---- ArrayParams setters ----

TEST(ArrayParamsSetters, RefusalsAndNormalisation) {
    // Nine dimensions is one over the limit of 8. The refusal leaves block_shape unset instead of
    // partly filled.
    ArrayParams p;
    const std::vector<uint32_t> nine(9, 1);
    auto r = p.set_block_shape(nine);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::TooManyDimensions);
    EXPECT_EQ(r.error().message(), "Too many dimensions: 9 (max=8)");
    EXPECT_FALSE(p.block_shape.has_value());

    // Nine false flags trip the same dimension limit for the fixed-dims setter.
    const bool nine_flags[9] = {};
    auto rf = p.set_block_shape_fixed_dims(nine_flags);
    ASSERT_FALSE(rf.has_value());
    EXPECT_EQ(rf.error().message(), "Too many dimensions: 9 (max=8)");
    EXPECT_FALSE(p.block_shape_fixed_dims.has_value());

    const bool flags[3] = {true, false, true};
    ASSERT_TRUE(p.set_block_shape_fixed_dims(flags).has_value());
    EXPECT_EQ(*p.block_shape_fixed_dims, DimBitmap::from_bools({true, false, true}));

    // set_read_size returns the record so its field can be read directly. A 0 minimum or maximum
    // is raised to 1, and a maximum below the minimum is raised to it: (100, 50) gives (100, 100).
    EXPECT_EQ(p.set_read_size(0, 0).read_size, (ReadSize{1, 1}));
    EXPECT_EQ(p.set_read_size(100, 50).read_size, (ReadSize{100, 100}));
    EXPECT_EQ(p.set_read_size(10, 50).read_size, (ReadSize{10, 50}));
}

TEST(ArrayParamsSetters, CodecDefaultsBeforeLevelAndFilters) {
    // A refused set_level still leaves codec engaged with default settings, because the codec is
    // filled before the level is checked.
    ArrayParams p;
    auto r = p.set_level(200);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "compression level 200 is out of the supported range");
    EXPECT_EQ(p.codec, EncoderParams{});

    ArrayParams f;
    auto rf = f.set_filters(std::vector<Filter>(5, Filter::BitShuffle));
    ASSERT_FALSE(rf.has_value());
    EXPECT_EQ(rf.error().message(), "At most 4 filters are supported");
    EXPECT_EQ(f.codec, EncoderParams{});

    ArrayParams c;
    ASSERT_TRUE(c.set_level(-5).has_value());
    // set_codec keeps an engaged codec as it is, so the level -5 set above survives.
    c.set_codec();  // already set: unchanged
    EXPECT_EQ(c.codec->level, -5);
    EXPECT_EQ(c.codec->filters, (Filters{Filter::ByteShuffle}));
}

// ---- tune ----

struct TuneCase {
    const char* name;
    std::vector<uint64_t> shape;
    ScalarKind kind;
    std::optional<uint64_t> block_size;
    std::optional<std::vector<uint32_t>> block_shape;
    std::optional<std::vector<bool>> fixed;
    BlockShape want_shape;
    std::vector<bool> want_fixed;
    uint64_t want_block_size;
    ReadSize want_read_size;
};

// Applies each given input through its setter, so inputs pass the same checks as user calls.
// EXPECT is used because gtest ASSERT needs a void function.
ArrayParams params_of(const std::optional<uint64_t>& block_size, const std::optional<std::vector<uint32_t>>& shape,
                      const std::optional<std::vector<bool>>& fixed) {
    ArrayParams p;
    p.block_size = block_size;
    if (shape) {
        EXPECT_TRUE(p.set_block_shape(*shape).has_value());
    }
    if (fixed) {
        // The flags go into a plain bool array because std::vector<bool> stores no contiguous
        // bools for a span to view.
        bool flags[NDIM_MAX] = {};
        std::copy(fixed->begin(), fixed->end(), flags);
        EXPECT_TRUE(p.set_block_shape_fixed_dims(std::span<const bool>(flags, fixed->size())).has_value());
    }
    return p;
}

TEST(Tune, Table) {
    using K = ScalarKind;
    // In the table, cases whose block size ends up at the 32768 default expect rs_def. Cases with
    // a smaller given or derived block size (400, 1, 4, 8) expect rs_small.
    const ReadSize rs_def{32768, 131072};
    const ReadSize rs_small{16384, 131072};
    // Three lengths of 2^31 multiply to 2^93, which passes 64 bits.
    const uint64_t h31 = uint64_t{1} << 31;
    // Example for "2-d f32": 32768 bytes / 4 = 8192 elements, and 8 rows of 1000 (8000) fit. For
    // "3-d f32", one 60x70 plane is 4200 elements and two would be 8400, so one plane. A given
    // all-fixed shape sets the block size to its byte size: 10*10*4 = 400.
    const TuneCase cases[] = {
        {"2-d f32", {1000, 1000}, K::F32, {}, {}, {}, {8, 1000}, {false, false}, 32768, rs_def},
        {"f64 rows", {4096, 4096}, K::F64, {}, {}, {}, {1, 4096}, {false, false}, 32768, rs_def},
        {"1-d f32", {1048576}, K::F32, {}, {}, {}, {8192}, {false}, 32768, rs_def},
        {"3-d f32", {50, 60, 70}, K::F32, {}, {}, {}, {1, 60, 70}, {false, false, false}, 32768, rs_def},
        {"overhang rule, u8", {100000}, K::U8, {}, {}, {}, {20480}, {false}, 32768, rs_def},
        {"overhang rule, f16", {7, 100000}, K::F16, {}, {}, {}, {1, 14336}, {false, false}, 32768, rs_def},
        {"block size 400", {1000}, K::F32, 400, {}, {}, {96}, {false}, 400, rs_small},
        {"extent 0 and 1", {0, 10}, K::F32, {}, {}, {}, {1, 10}, {false, false}, 32768, rs_def},
        {"extent 1", {1, 1, 5}, K::F32, {}, {}, {}, {1, 1, 5}, {false, false, false}, 32768, rs_def},
        {"zero dims", {}, K::F32, {}, {}, {}, {}, {}, 32768, rs_def},
        {"given shape fixed by default", {1000, 1000}, K::F32, {}, {{10, 10}}, {}, {10, 10}, {true, true}, 400,
         rs_small},
        {"one free dim", {1000, 1000}, K::F32, {}, {{10, 10}}, {{true, false}}, {10, 512}, {true, false}, 32768,
         rs_def},
        {"all free: as if unset", {1000, 1000}, K::F32, {}, {{10, 10}}, {{false, false}}, {8, 1000},
         {false, false}, 32768, rs_def},
        {"free length beyond extent is rescaled", {10, 10}, K::F32, {}, {{20, 5}}, {{false, true}}, {10, 5},
         {false, true}, 32768, rs_def},
        // A free dim's given length is never used, so a 0 there is no error: it is rescaled.
        {"zero in a free dim", {10, 10}, K::F32, {}, {{0, 5}}, {{false, true}}, {10, 5}, {false, true}, 32768,
         rs_def},
        {"zero in a free dim, rescaled", {1000, 1000}, K::F32, {}, {{0, 10}}, {{false, true}}, {512, 10},
         {false, true}, 32768, rs_def},
        {"zeros in every dim, all free", {10, 10}, K::F32, {}, {{0, 0}}, {{false, false}}, {10, 10},
         {false, false}, 32768, rs_def},
        {"block size 0", {1000, 1000}, K::F32, 0, {}, {}, {1, 1}, {false, false}, 1, rs_small},
        // Boundaries of the scaling rule.  (93, 283): the step is 2 and 26 overhangs 93 by
        // exactly 93 / 8 = 11, which is still small (28 overhangs by 19).  (27, 485): 16 rows fit,
        // and m = 16 reaches 16 * unit exactly, so the step doubles to 2 and 14 wins (a step of 1
        // would give 15).
        {"overhang limit is inclusive", {93, 283}, K::F32, {}, {}, {}, {26, 283}, {false, false}, 32768, rs_def},
        {"step factor from 16 units on", {27, 485}, K::F32, {}, {}, {}, {14, 485}, {false, false}, 32768, rs_def},
        {"extent 0 accepts length 1", {0}, K::F32, {}, {{1}}, {}, {1}, {true}, 4, rs_small},
        {"zero dims, given", {}, K::F64, {}, std::vector<uint32_t>{}, {}, {}, {}, 8, rs_small},
        // Fixed lengths whose product passes 2^64: the free dim gets no budget, nothing divides by 0.
        {"fixed product beyond 64 bits", {h31, h31, h31, 10}, K::U8, {}, {{1u << 31, 1u << 31, 1u << 31, 5}},
         {{true, true, true, false}}, {1u << 31, 1u << 31, 1u << 31, 1}, {true, true, true, false}, 32768, rs_def},
        {"all-fixed byte size saturates", {h31, h31, h31}, K::U8, {}, {{1u << 31, 1u << 31, 1u << 31}}, {},
         {1u << 31, 1u << 31, 1u << 31}, {true, true, true}, UINT64_MAX, {UINT64_MAX, UINT64_MAX}},
    };
    // SCOPED_TRACE labels every failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayParams p = params_of(c.block_size, c.block_shape, c.fixed);
        auto r = p.tune(c.shape, dt(c.kind), CACHES);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*p.block_shape, c.want_shape);
        EXPECT_EQ(*p.block_shape_fixed_dims, bits(c.want_fixed));
        EXPECT_EQ(*p.block_size, c.want_block_size);
        EXPECT_EQ(*p.read_size, c.want_read_size);
        // tune never fills the codec. It stays unset for into_spec to default.
        EXPECT_FALSE(p.codec.has_value());

        // Tuning the result again changes nothing.
        const ArrayParams once = p;
        // A second tune sees every field already set, including all-false flags that count as
        // unset, and must derive the same values.
        ASSERT_TRUE(p.tune(c.shape, dt(c.kind), CACHES).has_value());
        EXPECT_EQ(p.block_shape, once.block_shape);
        EXPECT_EQ(p.block_shape_fixed_dims, once.block_shape_fixed_dims);
        EXPECT_EQ(p.block_size, once.block_size);
        EXPECT_EQ(p.read_size, once.read_size);
    }
}

TEST(Tune, CacheSizesScaleBudgetAndReadSize) {
    // With a 65536 first size the budget doubles: 16384 f32 elements give 16 rows of 1000. The
    // read size becomes (65536, 524288), matching 32768 and 131072 from CACHES by the same ratios.
    ArrayParams p;
    ASSERT_TRUE(p.tune(std::vector<uint64_t>{1000, 1000}, dt(ScalarKind::F32), CacheSizes{65536, 1048576, 0})
                    .has_value());
    EXPECT_EQ(*p.block_shape, (BlockShape{16, 1000}));
    EXPECT_EQ(*p.block_size, 65536u);
    EXPECT_EQ(*p.read_size, (ReadSize{65536, 524288}));

    // A read size that was already set is kept whatever the cache sizes are.
    ArrayParams given;
    given.read_size = ReadSize{7, 9};
    ASSERT_TRUE(given.tune(std::vector<uint64_t>{10}, dt(ScalarKind::F32), CACHES).has_value());
    EXPECT_EQ(*given.read_size, (ReadSize{7, 9}));
}

struct TuneErrorCase {
    const char* name;
    std::vector<uint64_t> shape;
    std::optional<std::vector<uint32_t>> block_shape;
    std::optional<std::vector<bool>> fixed;
    ErrorKind kind;
    const char* message;
};

// Each case sets block_size and read_size nowhere, so the checks after a refusal show that tune
// committed nothing.
TEST(Tune, Refusals) {
    const TuneErrorCase cases[] = {
        {"nine dims", std::vector<uint64_t>(9, 2), {}, {}, ErrorKind::TooManyDimensions,
         "Too many dimensions: 9 (max=8)"},
        {"fixed dims alone", {10, 10}, {}, {{true, true}}, ErrorKind::InvalidArgument,
         "block_shape_fixed_dims is specified but block_shape is not specified"},
        {"fixed count", {4, 4}, {{2, 2}}, {{true, true, true}}, ErrorKind::InvalidArgument,
         "ndim does not match block_shape_fixed_dims length: expected 2, got 3"},
        {"shape length", {4, 4}, {{2, 2, 2}}, {}, ErrorKind::InvalidArgument,
         "ndim does not match block_shape length: expected 2, got 3"},
        {"zero, all fixed", {10, 10}, {{0, 5}}, {}, ErrorKind::InvalidArgument,
         "block_shape [0, 5] is invalid for array shape [10, 10]"},
        {"zero in a fixed dim next to a free one", {10, 10}, {{0, 5}}, {{true, false}}, ErrorKind::InvalidArgument,
         "block_shape [0, 5] is invalid for array shape [10, 10]"},
        {"zeros in a fixed and a free dim", {10, 10}, {{0, 0}}, {{true, false}}, ErrorKind::InvalidArgument,
         "block_shape [0, 0] is invalid for array shape [10, 10]"},
        {"beyond the extent", {10}, {{20}}, {}, ErrorKind::InvalidArgument,
         "block_shape [20] is invalid for array shape [10]"},
        // Fixed lengths are checked after the free dims are rescaled, and the rescaled shape is
        // shown: here the free dim gets the whole extent ...
        {"fixed length beyond the extent next to a free dim", {10, 10}, {{20, 5}}, {{true, false}},
         ErrorKind::InvalidArgument, "block_shape [20, 10] is invalid for array shape [10, 10]"},
        // ... and here none of the budget, which fixed lengths whose product passes 2^64 leave.
        {"fixed lengths beyond the extents", {10, 10, 10, 10}, {{1u << 31, 1u << 31, 1u << 31, 5}},
         {{true, true, true, false}}, ErrorKind::InvalidArgument,
         "block_shape [2147483648, 2147483648, 2147483648, 1] is invalid for array shape [10, 10, 10, 10]"},
    };
    // A refused tune must leave the shape and flags as params_of set them, and must leave
    // block_size and read_size unset.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayParams p = params_of(std::nullopt, c.block_shape, c.fixed);
        const ArrayParams before = p;
        auto r = p.tune(c.shape, dt(ScalarKind::F32), CACHES);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(p.block_shape, before.block_shape);
        EXPECT_EQ(p.block_shape_fixed_dims, before.block_shape_fixed_dims);
        EXPECT_FALSE(p.block_size.has_value());
        EXPECT_FALSE(p.read_size.has_value());
    }
}

// A zero-sized dtype is refused with UnsupportedDtype, but only after the dimension count. Nine
// dims still report TooManyDimensions. into_spec refuses it as well.
TEST(Tune, ZeroSizedDtypeRefusedAfterDimCount) {
    // A struct dtype with no fields, itemsize 0 and alignment 1.
    const Dtype empty = Dtype::new_struct({}, {}, 0, 1).value();
    ArrayParams p;
    auto r = p.tune(std::vector<uint64_t>{10}, empty, CACHES);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(r.error().message(),
              "arrays of a zero-sized dtype are not supported: "
              "Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }");
    EXPECT_FALSE(p.block_shape.has_value());
    auto r9 = p.tune(std::vector<uint64_t>(9, 1), empty, CACHES);
    EXPECT_EQ(r9.error().kind(), ErrorKind::TooManyDimensions);
    EXPECT_FALSE(p.into_spec(std::vector<uint64_t>{10}, empty, 0, CACHES).has_value());
}

// Leaving out the cache argument must match passing cache_sizes(). The block size then equals its
// l1 value.
TEST(Tune, ProcessCacheSizesByDefault) {
    ArrayParams a;
    ArrayParams b;
    ASSERT_TRUE(a.tune(std::vector<uint64_t>{1000, 1000}, dt(ScalarKind::F32)).has_value());
    ASSERT_TRUE(b.tune(std::vector<uint64_t>{1000, 1000}, dt(ScalarKind::F32), cache_sizes()).has_value());
    EXPECT_EQ(a.block_shape, b.block_shape);
    EXPECT_EQ(a.read_size, b.read_size);
    EXPECT_EQ(*a.block_size, cache_sizes().l1);
}

// ---- scale_block_shape ----

TEST(ScaleBlockShape, Table) {
    // Here `free` true marks a dim that may be scaled, the opposite sense of the fixed flags. The
    // budget counts elements: budget 100 gives 96, the same as tune with block size 400 on f32
    // (400 / 4 = 100).
    const struct {
        const char* name;
        std::vector<uint32_t> start;
        std::vector<bool> free;
        uint64_t budget;
        std::vector<uint64_t> shape;
        BlockShape want;
    } cases[] = {
        {"fixed dims keep their start", {3, 1}, {false, true}, 8192, {1000, 1000}, {3, 1000}},
        {"start is a unit of the free length", {1, 7}, {true, true}, 8192, {1000, 100000}, {7, 1120}},
        {"zero start of a free dim", {0}, {true}, 100, {1000}, {96}},
        {"zero start of a fixed dim", {0, 1}, {false, true}, 100, {5, 1000}, {0, 96}},
        {"2^30 cap", {1}, {true}, UINT64_MAX, {uint64_t{1} << 40}, {1u << 30}},
        {"whole extent up to 2^30", {1}, {true}, UINT64_MAX, {uint64_t{1} << 30}, {1u << 30}},
        {"huge extent, overhang stays in range", {1}, {true}, 8192, {UINT64_MAX}, {8192}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // As in params_of, a bool array backs the span, since vector<bool> cannot.
        bool free[NDIM_MAX] = {};
        std::copy(c.free.begin(), c.free.end(), free);
        const std::span<const bool> free_span(free, c.free.size());
        // scale_block_shape is static, so the scaling rule is checked apart from any record.
        EXPECT_EQ(ArrayParams::scale_block_shape(c.start, free_span, c.budget, c.shape), c.want);
    }
}

// ---- override_from_storage and into_spec ----

struct FakeStorage {
    ArraySpecOwned owned;
    ArraySpec spec() const { return owned.spec(); }
};

// Builds a compact source spec whose codec (level 5, BitShuffle) differs from the defaults, so the
// tests can tell which values came from the source.
FakeStorage compact_source() {
    EncoderParams codec;
    EXPECT_TRUE(codec.set_level(5).has_value());
    EXPECT_TRUE(codec.set_filters(std::vector<Filter>{Filter::BitShuffle}).has_value());
    return FakeStorage{ArraySpecOwned{
        std::make_shared<const ArraySpecShared>(ArraySpecShared{{100, 200}, 1600, codec}),
        ArraySpecDynamic({4, 100}, DimBitmap::from_bools({true, false}), {0, 0}, {0, 1}, 8.0f),
        ArraySpec::COMPACT,
    }};
}

// Each field is filled from the source only if it is unset. Here the level 9 record keeps its
// default filters, not the source's BitShuffle, because the whole codec counts as set.
TEST(OverrideFromStorage, FillsOnlyUnsetFields) {
    const FakeStorage src = compact_source();

    ArrayParams user;
    ASSERT_TRUE(user.set_level(9).has_value());
    user.override_from_storage(src);
    EXPECT_EQ(user.codec->level, 9);
    EXPECT_EQ(user.codec->filters, (Filters{Filter::ByteShuffle}));  // codec counts as set
    EXPECT_EQ(*user.block_shape, (BlockShape{4, 100}));
    EXPECT_EQ(*user.block_shape_fixed_dims, DimBitmap::from_bools({true, false}));
    EXPECT_EQ(*user.block_size, 1600u);
    EXPECT_EQ(*user.read_size, (ReadSize{100, 200}));

    // A record with no codec takes the source codec unchanged.
    ArrayParams empty;
    empty.override_from_storage(src.spec());
    EXPECT_EQ(empty.codec, src.owned.shared->codec);

    // Fixed dims without lengths are replaced together with the lengths.
    ArrayParams fixed_only;
    const bool flags[2] = {false, true};
    ASSERT_TRUE(fixed_only.set_block_shape_fixed_dims(flags).has_value());
    fixed_only.override_from_storage(src);
    EXPECT_EQ(*fixed_only.block_shape_fixed_dims, DimBitmap::from_bools({true, false}));

    // A set block shape is kept and its fixed flags stay unset. The source's flags are taken only
    // together with its lengths.
    ArrayParams set;
    const uint32_t mine[2] = {2, 2};
    ASSERT_TRUE(set.set_block_shape(mine).has_value());
    set.block_size = 7;
    set.set_read_size(1, 2);
    set.override_from_storage(src);
    EXPECT_EQ(*set.block_shape, (BlockShape{2, 2}));
    EXPECT_FALSE(set.block_shape_fixed_dims.has_value());
    EXPECT_EQ(*set.block_size, 7u);
    EXPECT_EQ(*set.read_size, (ReadSize{1, 2}));
}

// into_spec tunes a copy and wraps the result in an owned spec. The dynamic part gets cost 1, zero
// weights, identity orders and all-false flags, and the record itself stays untuned.
TEST(IntoSpec, LeafSpec) {
    ArrayParams p;
    auto r = p.into_spec(std::vector<uint64_t>{50, 60, 70}, dt(ScalarKind::F32), ArraySpec::CHEAP_READ, CACHES);
    ASSERT_TRUE(r.has_value());
    const ArraySpec spec = r->spec();
    EXPECT_EQ(spec.flags(), ArraySpec::CHEAP_READ);
    EXPECT_EQ(spec.block_shape(), (BlockShape{1, 60, 70}));
    EXPECT_EQ(spec.block_size(), 32768u);
    EXPECT_EQ(spec.read_size(), (ReadSize{32768, 131072}));
    EXPECT_EQ(spec.codec(), EncoderParams{});
    EXPECT_EQ(spec.dynamic().cost, 1.0f);
    EXPECT_EQ(spec.dynamic().weights, (ScaleWeights{0, 0, 0}));
    EXPECT_EQ(spec.dynamic().read_layout_order, (DimOrder{0, 1, 2}));
    EXPECT_EQ(spec.dynamic().scale_order, (DimOrder{0, 1, 2}));
    EXPECT_EQ(spec.dynamic().block_shape_fixed_dims, DimBitmap(3));
    EXPECT_FALSE(p.block_shape.has_value());  // the record itself is not tuned

    ArrayParams with_codec;
    ASSERT_TRUE(with_codec.set_level(1).has_value());
    auto rc = with_codec.into_spec(std::vector<uint64_t>{10}, dt(ScalarKind::U8), ArraySpec::COMPACT, CACHES);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(rc->spec().codec().level, 1);
    EXPECT_EQ(rc->flags, ArraySpec::COMPACT);

    // A zero in a fixed dim is refused with the same message tune gives.
    ArrayParams bad;
    ASSERT_TRUE(bad.set_block_shape(std::vector<uint32_t>{0}).has_value());
    auto rb = bad.into_spec(std::vector<uint64_t>{10}, dt(ScalarKind::U8), 0, CACHES);
    ASSERT_FALSE(rb.has_value());
    EXPECT_EQ(rb.error().message(), "block_shape [0] is invalid for array shape [10]");
}

// Assigning the field directly skips the setter's raise to 1. into_spec then throws Panic on its
// read-size assertion, and the try block fails the test if nothing is thrown.
TEST(IntoSpec, BrokenReadSizeStops) {
    ArrayParams p;
    p.read_size = ReadSize{0, 0};  // assigned directly, bypassing the setter
    try {
        (void)p.into_spec(std::vector<uint64_t>{10}, dt(ScalarKind::U8), 0, CACHES);
        FAIL() << "no stop";
    } catch (const Panic& e) {
        EXPECT_EQ(e.message(), "assertion failed: spec.read_size().min > 0");
    }
}

// spec() gives a view that holds no extra reference, so use_count stays 1. to_owned copies the
// shared_ptr, raising the count to 2 and pointing at the same shared part.
TEST(ArraySpec, ToOwnedSharesTheSharedPart) {
    const FakeStorage src = compact_source();
    const ArraySpec spec = src.spec();
    EXPECT_EQ(src.owned.shared.use_count(), 1);
    const ArraySpecOwned copy = spec.to_owned();
    EXPECT_EQ(src.owned.shared.use_count(), 2);
    EXPECT_EQ(copy.shared.get(), src.owned.shared.get());
    EXPECT_EQ(copy.dynamic, src.owned.dynamic);
    EXPECT_EQ(copy.flags, ArraySpec::COMPACT);
    EXPECT_EQ(spec.block_size(), 1600u);
}

}  // namespace
