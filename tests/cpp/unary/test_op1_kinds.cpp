// The catalogue of unary kinds (which element types each exists for, output dtypes, printed
// names; every node type builds, links and reads) and the logarithm with a base.
#include <gtest/gtest.h>
#include <math.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "op1_fixture.hpp"
#include "ops/unary/complex.hpp"
#include "ops/unary/logical1.hpp"
#include "ops/map.hpp"
#include "ops/unary/op1.hpp"
#include "storage/scalar.hpp"

using namespace vek;
using namespace vek::op1test;

namespace {

// Counts, by a fold over the list, the element types K accepts.
template <class K, class... Ts>
constexpr int accepted(TypeList<Ts...>) {
    return (0 + ... + (K::template ACCEPTS<Ts> ? 1 : 0));
}
// Sums those counts over the given kinds, giving the number of kind and element type pairs.
template <class... Ks>
constexpr int node_types() {
    return (0 + ... + accepted<Ks>(ElementTypes{}));
}

// Fixes the total at 91 pairs, so adding or dropping a kind or an accepted type must change this
// number.
static_assert(node_types<NegKernel, AbsKernel, SquareKernel, SignKernel, FloorKernel, CeilKernel, RoundKernel,
                         SqrtKernel, ExpKernel, LnKernel, SinKernel, CosKernel, TanKernel, AsinKernel, AcosKernel,
                         AtanKernel, IsNanKernel, IsFiniteKernel, IsInfiniteKernel, RealKernel<f32>, RealKernel<f64>,
                         ImaginaryKernel<f32>, ImaginaryKernel<f64>>() == 91);
// Neg and Abs exist for 9 element types, Square for 13 and Sign for 11.
static_assert(accepted<NegKernel>(ElementTypes{}) == 9 && accepted<AbsKernel>(ElementTypes{}) == 9);
static_assert(accepted<SquareKernel>(ElementTypes{}) == 13 && accepted<SignKernel>(ElementTypes{}) == 11);
static_assert(SquareKernel::ACCEPTS<uint16_t> && SignKernel::ACCEPTS<uint64_t>);
static_assert(!NegKernel::ACCEPTS<uint8_t> && !AbsKernel::ACCEPTS<uint32_t> && !SquareKernel::ACCEPTS<Bool>);
static_assert(!SqrtKernel::ACCEPTS<int32_t> && !ExpKernel::ACCEPTS<Complex<f32>> && SqrtKernel::ACCEPTS<f16>);
// Op1KernelFor agrees with ACCEPTS here: Neg is missing on uint8_t and present on int8_t.
static_assert(!Op1KernelFor<NegKernel, uint8_t> && Op1KernelFor<NegKernel, int8_t>);

// One range [0, e) per axis, selecting the whole array.
Ranges all_of(std::span<const uint64_t> shape) {
    Ranges r;
    for (uint64_t e : shape) r.push(Range{0, e});
    return r;
}

// Follows each node's only child downward, collecting names, and stops at the first node with no
// child or more than one, whose name is still included.
std::vector<std::string_view> chain(const ArrayStorage& node) {
    std::vector<std::string_view> names;
    const ArrayStorage* s = &node;
    for (;;) {
        const ArrayStorageInfo info = s->info();
        names.push_back(info.name());
        if (info.children().size() != 1) return names;
        s = info.children()[0];
    }
}

// Builds the kind over a 2 x 3 constant of type T, checks its dtype, name and hints, and reads
// it whole with and without a destination.
template <class K, class T>
void check_node_type() {
    // A constant 2 x 3 array holding T{}.
    const ArrayStorageAny input = ArrayStorageAny::make(*Scalar<T>::make(std::vector<uint64_t>{2, 3}, {}, T{}));
    using Node = Op1Kind<IntoType<T>, K>;
    using Out = typename Node::Type;
    const Node node = *Node::make(*IntoType<T>::make(input));
    // Compared by address, since each element type has a single dtype object.
    EXPECT_EQ(&node.dtype(), &static_dtype<Out>());
    // The kind sits directly over IntoType, with no layer in between.
    EXPECT_EQ(chain(node), (std::vector<std::string_view>{K::NAME, "IntoType", "Any", "Scalar"}));
    // The kind adds exactly one to its input's cost and sets no flags.
    EXPECT_EQ(node.spec().dynamic().cost, input.spec().dynamic().cost + 1.0f);
    EXPECT_EQ(node.spec().flags(), 0);
    ReadContext ctx;
    // Reads first without a destination, then into mem with row-major strides of 3 and 1 elements,
    // so element (i, j) lands at mem[i * 3 + j]; the two reads must agree bit for bit.
    const StridedBuf a = *node.read_data(all_of(node.shape()), ctx, nullptr);
    std::vector<Out> mem(6);
    ByteStrides s;
    s.push(3 * sizeof(Out));
    s.push(sizeof(Out));
    StridedBuf dest = StridedBuf::slice(std::as_writable_bytes(std::span(mem)), s);
    const StridedBuf b = *node.read_data(all_of(node.shape()), ctx, &dest);
    for (uint64_t i = 0; i < 2; ++i)
        for (uint64_t j = 0; j < 3; ++j) EXPECT_TRUE(same_bits(at<Out>(a, {i, j}), mem[i * 3 + j]));
}

template <class K, class... Ts>
void check_kind(TypeList<Ts...>) {
    // if constexpr keeps Op1Kind from being instantiated for types K does not accept.
    auto one = [&]<class T>() {
        if constexpr (K::template ACCEPTS<T>) check_node_type<K, T>();
    };
    (one.template operator()<Ts>(), ...);
}

template <class... Ks>
void check_kinds() {
    (check_kind<Ks>(ElementTypes{}), ...);
}

}  // namespace

// Abs of a complex input yields its real dtype, and IsNan yields bool.
TEST(Op1Kinds, OutputDtypes) {
    const ArrayStorageAny c64 = ArrayStorageAny::make(*Scalar<Complex<f64>>::make(std::vector<uint64_t>{4}, {}, {}));
    const ArrayStorageAny c32 = ArrayStorageAny::make(*Scalar<Complex<f32>>::make(std::vector<uint64_t>{4}, {}, {}));
    const ArrayStorageAny h = ArrayStorageAny::make(*Scalar<f16>::make(std::vector<uint64_t>{4}, {}, {}));
    EXPECT_EQ(fmt::format("{}", Abs<IntoType<Complex<f64>>>::make(*IntoType<Complex<f64>>::make(c64))->dtype()), "f64");
    EXPECT_EQ(fmt::format("{}", Abs<IntoType<Complex<f32>>>::make(*IntoType<Complex<f32>>::make(c32))->dtype()), "f32");
    EXPECT_EQ(fmt::format("{}", IsNan<IntoType<f16>>::make(*IntoType<f16>::make(h))->dtype()), "bool");
    using RealNode = Real<IntoType<Complex<f32>>, f32>;
    // The predicates and parts are built as a bare Op1 and wrapped.
    const RealNode re(*Op1<IntoType<Complex<f32>>, RealKernel<f32>>::make(*IntoType<Complex<f32>>::make(c32)));
    EXPECT_EQ(fmt::format("{}", re.dtype()), "f32");
    EXPECT_EQ(re.info().name(), "Real");
    const Imaginary<IntoType<Complex<f64>>, f64> im(
        *Op1<IntoType<Complex<f64>>, ImaginaryKernel<f64>>::make(*IntoType<Complex<f64>>::make(c64)));
    EXPECT_EQ(fmt::format("{}", im.dtype()), "f64");
    EXPECT_EQ(im.info().name(), "Imaginary");
    EXPECT_EQ(im.shape().size(), 1u);
}

TEST(Op1Kinds, EveryNodeTypeBuildsAndReads) {
    check_kinds<NegKernel, AbsKernel, SquareKernel, SignKernel, FloorKernel, CeilKernel, RoundKernel, SqrtKernel>();
    check_kinds<ExpKernel, LnKernel, SinKernel, CosKernel, TanKernel, AsinKernel, AcosKernel, AtanKernel>();
    check_kinds<IsNanKernel, IsFiniteKernel, IsInfiniteKernel, RealKernel<f32>, RealKernel<f64>, ImaginaryKernel<f32>,
                ImaginaryKernel<f64>>();
}

// Neither kind changes the shape or dynamic hints, and the use count of 3 is h itself plus one
// held under each of the two nodes.
TEST(Op1Kinds, TwoKindsOverOneInputShareShapeAndHints) {
    const ArrayStorageAny h = ArrayStorageAny::make(*Scalar<f32>::make(std::vector<uint64_t>{3, 5}, {}, 1.0f));
    const auto a = *Exp<IntoType<f32>>::make(*IntoType<f32>::make(h));
    const auto b = *Floor<IntoType<f32>>::make(*IntoType<f32>::make(h));
    EXPECT_EQ(a.spec().dynamic(), b.spec().dynamic());
    EXPECT_TRUE(std::equal(a.shape().begin(), a.shape().end(), b.shape().begin(), b.shape().end()));
    EXPECT_EQ(h.use_count(), 3);
}

// ---- logarithm with a base ----

namespace {

// One-dimensional handle over v's values.
template <class T>
ArrayStorageAny values_handle(const std::vector<T>& v) {
    return plain_handle(v, 1, {v.size()}, {1});
}

// Builds log_base over x with the given factor and reads every element back.
template <class T>
std::vector<T> read_log_base(const std::vector<T>& x, f64 inv_ln_base) {
    const LogBase<T> node = *log_base(*IntoType<T>::make(values_handle(x)), inv_ln_base);
    ReadContext ctx;
    Ranges r;
    r.push(Range{0, x.size()});
    const StridedBuf b = *node.read_data(r, ctx, nullptr);
    std::vector<T> out;
    for (uint64_t i = 0; i < x.size(); ++i) out.push_back(at<T>(b, {i}));
    return out;
}

constexpr f64 INF = std::numeric_limits<f64>::infinity();

}  // namespace

// A base-2 logarithm is a Map over an Op1 over Ln, costing two more than its input.
TEST(Op1LogBase, ChainCostAndLnChild) {
    const std::vector<f64> x = {1, 2, 8, 100, 0.5};
    const ArrayStorageAny h = values_handle(x);
    const LogBase<f64> node = *log_base(*IntoType<f64>::make(h), inv_ln_base_of(2.0));
    EXPECT_EQ(chain(node), (std::vector<std::string_view>{"Map", "Op1", "Ln", "IntoType", "Any", "Plain"}));
    EXPECT_EQ(node.spec().dynamic().cost, h.spec().dynamic().cost + 2.0f);
    EXPECT_EQ(node.spec().flags(), 0);
    EXPECT_EQ(&node.dtype(), &static_dtype<f64>());

    ReadContext ctx;
    Ranges r;
    r.push(Range{0, 5});
    const StridedBuf b = *node.read_data(r, ctx, nullptr);
    // The Ln child reached through info reads plain natural logarithms.
    const ArrayStorage& ln = *node.info().children()[0]->info().children()[0];
    const StridedBuf l = *ln.read_data(r, ctx, nullptr);
    const f64 f = 1.0 / ::log(2.0);
    for (uint64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(at<f64>(l, {i}), ::log(x[i]));
        // Exact equality: each result is ln x times the factor, rounded once, with the factor
        // equal to 1 / ln 2 computed here.
        EXPECT_EQ(at<f64>(b, {i}), ::log(x[i]) * f);
    }
}

TEST(Op1LogBase, ValuesPerTypeAndLayout) {
    std::vector<f32> x32;
    std::vector<f64> x64;
    // x runs from 0.37 to 110.63 in steps of 0.37.
    for (int i = 1; i < 300; ++i) {
        x32.push_back(static_cast<f32>(i) * 0.37f);
        x64.push_back(static_cast<f64>(i) * 0.37);
    }
    const f64 inv = inv_ln_base_of(10.0);
    std::vector<f32> want32;
    // The f32 expectation narrows the f64 factor to f32 first and multiplies in f32.
    for (f32 v : x32) want32.push_back(::logf(v) * static_cast<f32>(inv));
    std::vector<f64> want64;
    for (f64 v : x64) want64.push_back(::log(v) * inv);
    check_node_reads<f32, f32>([&](IntoType<f32> v) { return log_base(std::move(v), inv); }, x32, want32);
    check_node_reads<f64, f64>([&](IntoType<f64> v) { return log_base(std::move(v), inv); }, x64, want64);

    // f16: ln rounded to f16, times the f16 factor in f32, rounded again.
    std::vector<f16> x16;
    std::vector<f16> want16;
    const f16 factor = f16::from_f32(static_cast<f32>(inv));
    // Every 97th positive pattern from 0x0001 up to below 0x7C00, subnormals included.
    for (uint32_t b = 0x0001; b < 0x7C00; b += 97) {
        const f16 h = f16::from_bits(static_cast<uint16_t>(b));
        x16.push_back(h);
        want16.push_back(f16::from_f32(f16::from_f32(::logf(h.to_f32())).to_f32() * factor.to_f32()));
    }
    check_node_reads<f16, f16>([&](IntoType<f16> v) { return log_base(std::move(v), inv); }, x16, want16);
    // Two roundings: with the factor 0x3DC5 (1/ln 2), ln 8 rounds to 0x4029 and the product to 3.
    EXPECT_EQ(LogBaseFactor<f16>::from_f64(inv_ln_base_of(2.0)).inv_ln_base.bits, 0x3DC5);
    EXPECT_EQ(read_log_base<f16>({f16::from_bits(0x4800)}, inv_ln_base_of(2.0))[0].bits, 0x4200);
}

TEST(Op1LogBase, SpecialValuesAndUncheckedBases) {
    const std::vector<f64> x = {0.0, -0.0, 1.0, INF, -2.0, -INF, NAN, 4.0, 0.25};
    auto expect_row = [&](f64 base, std::vector<f64> want) {
        SCOPED_TRACE(testing::Message() << "base " << base);
        const std::vector<f64> got = read_log_base(x, inv_ln_base_of(base));
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (std::isnan(want[i]))
                EXPECT_TRUE(std::isnan(got[i])) << "x = " << x[i] << ": " << got[i];
            else
                EXPECT_TRUE(same_bits(got[i], want[i])) << "x = " << x[i] << ": " << got[i] << ", want " << want[i];
        }
    };
    //            +0     -0     1     inf   -2   -inf  NaN  4     0.25
    expect_row(2.0, {-INF, -INF, 0.0, INF, NAN, NAN, NAN, 2.0, -2.0});
    // A negative factor flips every sign: ln 1 = +0 gives -0, and ln 4 gives -2.
    expect_row(0.5, {INF, INF, -0.0, -INF, NAN, NAN, NAN, -2.0, 2.0});
    // The factor is infinite: ln 1 = 0 times it is NaN, and every other result becomes an infinity
    // with ln x's sign.
    expect_row(1.0, {-INF, -INF, NAN, INF, NAN, NAN, NAN, INF, -INF});
    // The results match a factor of -0: the infinite logarithms of ±0 and inf times zero give NaN,
    // while ln 0.25 is negative and gives +0; base -0 gives the same row.
    expect_row(0.0, {NAN, NAN, -0.0, NAN, NAN, NAN, NAN, -0.0, 0.0});
    expect_row(-0.0, {NAN, NAN, -0.0, NAN, NAN, NAN, NAN, -0.0, 0.0});
    // The factor is +0, so ln 4 gives +0 and ln 0.25 gives -0, while the infinite logarithms give
    // NaN.
    expect_row(INF, {NAN, NAN, 0.0, NAN, NAN, NAN, NAN, 0.0, -0.0});
    // A negative or NaN base has a NaN logarithm, so every result is NaN.
    for (f64 base : {-3.0, -INF, f64(NAN)}) expect_row(base, std::vector<f64>(9, NAN));

    // A finite f64 factor beyond f32's range is an infinite f32 factor: base 1 + 1e-40.
    const LogBaseFactor<f32> huge = LogBaseFactor<f32>::from_f64(1e39);
    EXPECT_EQ(huge.inv_ln_base, std::numeric_limits<f32>::infinity());
    // ln 1 = 0 times the infinite factor is NaN; ln 2 and ln 0.5 give infinities of their own
    // signs, and ln 0 = -inf gives -inf.
    const std::vector<f32> r = read_log_base<f32>({1.0f, 2.0f, 0.5f, 0.0f}, 1e39);
    EXPECT_TRUE(std::isnan(r[0]));
    EXPECT_EQ(r[1], std::numeric_limits<f32>::infinity());
    EXPECT_EQ(r[2], -std::numeric_limits<f32>::infinity());
    EXPECT_EQ(r[3], -std::numeric_limits<f32>::infinity());
    // f16: the factor rounds to infinity from the midpoint between 65504 and 2^16 on.
    EXPECT_EQ(LogBaseFactor<f16>::from_f64(65519.0).inv_ln_base.bits, 0x7BFF);
    EXPECT_EQ(LogBaseFactor<f16>::from_f64(65520.0).inv_ln_base.bits, 0x7C00);
    EXPECT_EQ(LogBaseFactor<f16>::from_f64(-1e6).inv_ln_base.bits, 0xFC00);
    // The same four cases as the f32 check above, in f16, with a factor of 1e6 that already rounds
    // to infinity.
    const std::vector<f16> r16 = read_log_base<f16>(
        {f16::from_bits(0x3C00), f16::from_bits(0x4000), f16::from_bits(0x3800), f16::from_bits(0x0000)}, 1e6);
    // Masking the sign and testing above the infinity pattern accepts a NaN of either sign and any
    // payload.
    EXPECT_TRUE((r16[0].bits & 0x7FFF) > 0x7C00);
    EXPECT_EQ(r16[1].bits, 0x7C00);
    EXPECT_EQ(r16[2].bits, 0xFC00);
    EXPECT_EQ(r16[3].bits, 0xFC00);
}
