// Arg-max and arg-min kernels: the first NaN, else the first extreme, over every element type and
// layout; the 16-lane search with its replace and join rules by direct calls; the contiguous
// search of each instruction set the CPU has, by direct calls; multi-state runs, block joins,
// finalisation and construction errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ops/reduction/argext_ops.hpp"
#include "ops/reduction/argext_search.hpp"
#include "ops/reduction/reduction.hpp"
#include "reduction_fixture.hpp"

using namespace vek;
using namespace vek::test;
namespace arg_search = vek::reduction::arg_search;

namespace {

// h builds an f16 from its raw bits; hf converts a float, rounding to the nearest f16.
f16 h(uint16_t b) { return f16::from_bits(b); }
f16 hf(float v) { return f16::from_f32(v); }

// ---- reference rules, written from the behaviour ----

template <class T>
bool ref_nan(T x) {
    // Only the float types can hold NaN; integers and Bool always give false.
    if constexpr (std::is_same_v<T, f16>)
        return std::isnan(x.to_f32());
    else if constexpr (std::is_same_v<T, f32> || std::is_same_v<T, f64>)
        return std::isnan(x);
    else
        return false;
}

// a > b for values that are not NaN; f16 compared after widening.
template <class T>
bool ref_greater(T a, T b) {
    // Bool compares truthiness, so any two non-zero bytes are equal.
    if constexpr (std::is_same_v<T, f16>)
        return a.to_f32() > b.to_f32();
    else if constexpr (std::is_same_v<T, Bool>)
        return (a.byte != 0) > (b.byte != 0);
    else
        return a > b;
}

// What argmax / argmin give: the first NaN, else the first maximum (minimum).
template <class T, bool IsMax>
uint64_t ref_arg(const std::vector<T>& x) {
    // A NaN wins at its first position, so argmax and argmin agree on any input that holds a NaN.
    for (std::size_t i = 0; i < x.size(); ++i)
        if (ref_nan(x[i])) return i;
    std::size_t best = 0;
    // The comparison is strict, so a tie keeps the earlier index: for {3, 7, 7} argmax is 1. x
    // must not be empty.
    for (std::size_t i = 1; i < x.size(); ++i)
        if (IsMax ? ref_greater(x[i], x[best]) : ref_greater(x[best], x[i])) best = i;
    return best;
}

// A candidate: the position reported and the element found there, as ArgState holds them.
template <class T>
struct Sel {
    uint64_t index;
    T value;
};

template <class T, bool IsMax>
bool ref_replace(T v, T x) {
    // A stored NaN is never replaced, a NaN element replaces a number, and otherwise only a
    // strictly better element replaces, so an equal element never moves the index.
    return !ref_nan(v) && (ref_nan(x) || (IsMax ? ref_greater(x, v) : ref_greater(v, x)));
}

template <class T, bool IsMax>
Sel<T> ref_join(Sel<T> a, Sel<T> b) {
    // Joining two candidates: a NaN beats a number; two NaNs, or values that compare equal (0.0
    // and -0.0 included), give the smaller position; otherwise the better value wins.
    const bool an = ref_nan(a.value), bn = ref_nan(b.value);
    if (an && bn) return b.index < a.index ? b : a;
    if (an) return a;
    if (bn) return b;
    if (IsMax ? ref_greater(b.value, a.value) : ref_greater(a.value, b.value)) return b;
    if (IsMax ? ref_greater(a.value, b.value) : ref_greater(b.value, a.value)) return a;
    return b.index < a.index ? b : a;
}

// One one-state run (element k at position base + k * stride): 16 lanes over the whole groups,
// the halving tree, then the tail.
template <class T, bool IsMax>
Sel<T> ref_run(const std::vector<T>& x, uint64_t base, uint64_t stride) {
    // m counts the elements in whole 16-element groups; for 40 elements m is 32, and elements 32
    // to 39 go to the tail loop.
    const std::size_t m = x.size() / 16 * 16;
    auto pos = [&](std::size_t k) { return base + k * stride; };
    Sel<T> best;
    std::size_t k;
    if (m > 0) {
        std::vector<Sel<T>> lanes;
        // Lane j starts with element j and then sees elements j + 16, j + 32, and so on, through
        // the replace rule.
        for (std::size_t j = 0; j < 16; ++j) lanes.push_back({pos(j), x[j]});
        for (std::size_t g = 1; g < m / 16; ++g)
            for (std::size_t j = 0; j < 16; ++j)
                if (ref_replace<T, IsMax>(lanes[j].value, x[g * 16 + j])) lanes[j] = {pos(g * 16 + j), x[g * 16 + j]};
        // The halving tree joins lane i with lane i + w/2 for w = 16, 8, 4, 2, leaving the result
        // in lanes[0].
        for (std::size_t w = 16; w > 1; w /= 2)
            for (std::size_t i = 0; i < w / 2; ++i) lanes[i] = ref_join<T, IsMax>(lanes[i], lanes[i + w / 2]);
        best = lanes[0];
        k = m;
    } else {
        best = {pos(0), x[0]};
        k = 1;
    }
    for (; k < x.size(); ++k)
        if (ref_replace<T, IsMax>(best.value, x[k])) best = {pos(k), x[k]};
    return best;
}

template <class T>
auto raw(T v) {
    if constexpr (std::is_same_v<T, f16>)
        return v.bits;
    else if constexpr (std::is_same_v<T, Bool>)
        return v.byte;
    else
        return bits_of(v);
}

// ---- data: few distinct values, so that ties abound ----

template <class T>
std::vector<T> pool_of() {
    // Few distinct values, so ties are frequent; Bool has three distinct non-zero bytes that all
    // count as true.
    if constexpr (std::is_same_v<T, Bool>) {
        return {Bool{0}, Bool{1}, Bool{2}, Bool{255}};
    } else if constexpr (std::is_same_v<T, f16>) {
        return {hf(-2), hf(1), h(0x0000), h(0x8000), hf(2), h(0x7c00), h(0xfc00), h(0x0001), h(0x8001)};
    } else if constexpr (std::is_same_v<T, f32> || std::is_same_v<T, f64>) {
        const T inf = std::numeric_limits<T>::infinity();
        return {T(-2), T(1), T(0), T(-0.0), T(2), inf, -inf, std::numeric_limits<T>::denorm_min()};
    } else {
        using L = std::numeric_limits<T>;
        // For integers: both ends of the range, their neighbours, and 0 and 1.
        return {L::min(), T(L::min() + 1), T(0), T(1), T(L::max() - 1), L::max()};
    }
}

template <class T>
std::vector<T> nans_of() {
    // Several NaN bit patterns for each float type; integers and Bool have none, so callers skip
    // the NaN rates for them.
    if constexpr (std::is_same_v<T, f16>)
        return {h(0x7c01), h(0xfe00), h(0x7e00)};
    else if constexpr (std::is_same_v<T, f32>)
        return {std::bit_cast<f32>(0x7fc00000u), std::bit_cast<f32>(0xffc12345u), std::bit_cast<f32>(0x7f800001u)};
    else if constexpr (std::is_same_v<T, f64>)
        return {std::bit_cast<f64>(0x7ff8000000000000ull), std::bit_cast<f64>(0xfff0000000000123ull)};
    else
        return {};
}

// Values from the pool; with nan_rate > 0, NaNs of several patterns too.
template <class T>
std::vector<T> sample(std::size_t n, uint32_t seed, double nan_rate = 0.0) {
    // Seeded, so each case is reproducible; for types without NaNs, u is never drawn, because of
    // the short-circuit.
    std::mt19937 rng(seed);
    const std::vector<T> pool = pool_of<T>(), nans = nans_of<T>();
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<T> v;
    for (std::size_t i = 0; i < n; ++i) {
        if (!nans.empty() && u(rng) < nan_rate)
            v.push_back(nans[rng() % nans.size()]);
        else
            v.push_back(pool[rng() % pool.size()]);
    }
    return v;
}

template <class Node, class T>
uint64_t arg_1d(const std::vector<T>& x, uint64_t gap = 1, ReadShape rs = {}) {
    ReadContext ctx;
    auto node = Node::make(typed<T>(mem_source(x, {x.size()}, Layout{{}, gap}, rs)), uint64_t{0});
    EXPECT_TRUE(node.has_value());
    return read_all<uint64_t>(*node, ctx).at(0);
}

// Lengths around one 16-lane group, around 4096 elements (256 groups), and past that, so that runs
// cross the points where the lane counters start over.
const std::vector<std::size_t> RUN_LENGTHS = {1, 2, 15, 16, 17, 31, 32, 33, 100, 1000, 4095, 4096, 4112, 4113, 9000};

template <class T>
void check_runs() {
    for (std::size_t len : RUN_LENGTHS) {
        for (double nan_rate : {0.0, 0.001, 0.3}) {
            if (nan_rate > 0 && nans_of<T>().empty()) continue;
            // The seed mixes in the element size, so types of different sizes get different data.
            const std::vector<T> x = sample<T>(len, static_cast<uint32_t>(len * 7 + sizeof(T)), nan_rate);
            for (uint64_t gap : {1, 2}) {
                SCOPED_TRACE(::testing::Message() << "len " << len << " nan rate " << nan_rate << " gap " << gap);
                EXPECT_EQ((arg_1d<ArgMax<T>>(x, gap)), (ref_arg<T, true>(x)));
                EXPECT_EQ((arg_1d<ArgMin<T>>(x, gap)), (ref_arg<T, false>(x)));
            }
            // Blocks of 50 along the one dim: later runs are joined into the state.
            EXPECT_EQ((arg_1d<ArgMax<T>>(x, 1, ReadShape{{50}})), (ref_arg<T, true>(x)));
            EXPECT_EQ((arg_1d<ArgMin<T>>(x, 2, ReadShape{{50}})), (ref_arg<T, false>(x)));
        }
    }
}

// A direct one-state fold of x at positions base + k * stride into a state holding `stored`.
template <class T, bool IsMax, bool Contiguous>
Sel<T> fold_direct(const std::vector<T>& x, uint64_t base, uint64_t index_stride, Sel<T> stored = {}) {
    // The state starts as stored; the default Sel gives index 0 and a value-initialised (zero)
    // element.
    reduction::ArgState<T> state{stored.index, stored.value};
    reduction::FoldInnerLoopArgs a{};
    a.input_ptr = reinterpret_cast<const std::byte*>(x.data());
    a.input_len = x.size() * sizeof(T);
    a.states_ptr = reinterpret_cast<std::byte*>(&state);
    a.states_len = sizeof(state);
    a.len = x.size();
    a.input_stride = sizeof(T);
    // The kernel reports the position of element k as index_base + k * index_stride.
    a.index_stride = index_stride;
    a.index_base = base;
    reduction::arg_fold_one_cell<T, IsMax, Contiguous>(a);
    return {state.index, state.value};
}

// ---- the contiguous search, called directly ----

// Values that no extreme below beats or ties: strictly inside the type's range.
template <class T>
std::vector<T> middling(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<T> v;
    for (std::size_t i = 0; i < n; ++i) {
        // k spreads over -2 to 2; unsigned types shift it to 1 to 5, and Bool is always false, so
        // the extremes below lie strictly outside these values.
        const int k = static_cast<int>(rng() % 5) - 2;  // -2 .. 2
        if constexpr (std::is_same_v<T, Bool>)
            v.push_back(Bool{0});
        else if constexpr (std::is_same_v<T, f16>)
            v.push_back(hf(float(k)));
        else if constexpr (std::is_unsigned_v<T>)
            v.push_back(T(k + 3));
        else
            v.push_back(T(k));
    }
    return v;
}

// The greatest and least values of T, and a bigger and smaller value than the middling ones
// that the type's ends do not reach.
template <class T>
std::vector<T> extremes_of() {
    // For Bool, 1 and 0x80 are both true and 0 is false; for the integers, 9 and -9 (0 when
    // unsigned) lie beyond the middling range.
    if constexpr (std::is_same_v<T, Bool>)
        return {Bool{1}, Bool{0x80}, Bool{0}};
    else if constexpr (std::is_same_v<T, f16>)
        return {h(0x7c00), h(0xfc00), hf(9), hf(-9), h(0x0000), h(0x8000)};
    else if constexpr (std::is_same_v<T, f32> || std::is_same_v<T, f64>)
        return {std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(), T(9), T(-9), T(0.0), T(-0.0),
                std::numeric_limits<T>::denorm_min()};
    else
        return {std::numeric_limits<T>::max(), std::numeric_limits<T>::min(), T(9), T(std::is_signed_v<T> ? -9 : 0)};
}

template <class T>
uint64_t run_search(arg_search::Fn f, const std::vector<T>& x, std::size_t misalign) {
    // Copied to an odd offset: the kernels must not rely on element alignment.
    std::vector<std::byte> buf(x.size() * sizeof(T) + misalign + 1);
    std::memcpy(buf.data() + misalign, x.data(), x.size() * sizeof(T));
    // The search returns the index counted from the first element, whatever the byte offset.
    return f(buf.data() + misalign, x.size());
}

template <class T>
void check_search(arg_search::Isa isa) {
    const auto& set = arg_search::searches(isa);
    // slot_of<T> selects this element type's entry in the table of searches for the instruction
    // set.
    const arg_search::Fn max = set.max[arg_search::slot_of<T>], min = set.min[arg_search::slot_of<T>];
    // BLOCK is the element count of 1024 bytes: 256 for f32 and 1024 for one-byte types.
    constexpr std::size_t BLOCK = 1024 / sizeof(T);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 70; ++n) lengths.push_back(n);
    // Every length from 1 to 70, then lengths around one, two and five blocks, and one longer
    // length.
    for (std::size_t n : {BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK + 37, 5 * BLOCK + 63, std::size_t{9001}}) lengths.push_back(n);
    auto check = [&](const std::vector<T>& x, const char* what, std::size_t a, std::size_t b) {
        SCOPED_TRACE(::testing::Message() << arg_search::name(isa) << " " << what << " n " << x.size() << " at " << a
                                          << ", " << b);
        // The offsets a % 3 and b % 5 change with the positions under test, so the same data is
        // searched at several misalignments.
        EXPECT_EQ(run_search(max, x, a % 3), (ref_arg<T, true>(x)));
        EXPECT_EQ(run_search(min, x, b % 5), (ref_arg<T, false>(x)));
    };
    for (std::size_t n : lengths) {
        // Positions: the ends, around a 32-byte register and a block, the middle, the elements
        // after the last whole register (for each width), and each of them against a later tie.
        std::vector<std::size_t> at = {0, 1, n / 2, n - 1, n - n % 4, n - n % 8, n - n % 16, n - n % 32};
        for (std::size_t k : {std::size_t{15}, std::size_t{16}, std::size_t{31}, std::size_t{32}, BLOCK - 1, BLOCK,
                              BLOCK + 1})
            at.push_back(k);
        // Positions past the end are dropped; duplicates stay and are just checked twice.
        std::erase_if(at, [&](std::size_t k) { return k >= n; });
        const std::vector<T> base = middling<T>(n, static_cast<uint32_t>(n));
        check(base, "middling", 0, 0);
        for (std::size_t i : at) {
            for (T e : extremes_of<T>()) {
                std::vector<T> x = base;
                x[i] = e;
                check(x, "one extreme", i, i);
                // A tie later on: the next position of the list and the last element.
                const auto next = std::find_if(at.begin(), at.end(), [&](std::size_t k) { return k > i; });
                // The tie lies after i, so the expected index stays i; when no later position is
                // listed, j equals i and is skipped.
                for (std::size_t j : {next == at.end() ? i : *next, n - 1}) {
                    if (j <= i) continue;
                    x[j] = e;
                    check(x, "tie", i, j);
                    // The tie is undone so that each check holds at most one tie.
                    x[j] = base[j];
                }
            }
            for (T nan : nans_of<T>()) {
                std::vector<T> x = base;
                x[i] = nan;
                check(x, "nan", i, i);
                // The greatest and least values after it change nothing.
                x[n - 1] = i + 1 < n ? extremes_of<T>()[0] : x[n - 1];
                if (n > 2 && i + 2 < n) x[n - 2] = extremes_of<T>()[1];
                check(x, "nan before the ends", i, n);
            }
        }
        // Few distinct values with NaNs of several patterns: ties and NaNs everywhere.
        for (double nan_rate : {0.0, 0.01, 0.2}) check(sample<T>(n, static_cast<uint32_t>(n * 3 + 1), nan_rate), "pool", n, 0);
    }
    // Rising and falling runs: every block improves on the one before.
    for (std::size_t n : {BLOCK * 3 + 5, std::size_t{5000}}) {
        std::vector<T> up, down;
        for (std::size_t i = 0; i < n; ++i) {
            const auto k = static_cast<int>(i % 100);
            if constexpr (std::is_same_v<T, Bool>)
                up.push_back(Bool{uint8_t(i * 2 >= n)});
            else if constexpr (std::is_same_v<T, f16>)
                up.push_back(hf(float(i) / 4));
            else
                up.push_back(T(sizeof(T) == 1 ? k : static_cast<int>(i) / 2));
        }
        // The falling run is the rising one reversed, so its greatest value comes first.
        down.assign(up.rbegin(), up.rend());
        check(up, "rising", 0, 0);
        check(down, "falling", 0, 0);
    }
}

}  // namespace

TEST(ReductionArgExtremum, FirstNanElseFirstExtremeOverEveryType) {
    check_runs<f32>();
    check_runs<f64>();
    check_runs<f16>();
    check_runs<int8_t>();
    check_runs<uint8_t>();
    check_runs<int16_t>();
    check_runs<uint16_t>();
    check_runs<int32_t>();
    check_runs<uint32_t>();
    check_runs<int64_t>();
    check_runs<uint64_t>();
    check_runs<Bool>();
}

TEST(ReductionArgExtremum, ContiguousSearchOfEachInstructionSet) {
    for (arg_search::Isa isa : arg_search::ISAS) {
        // A missing instruction set is printed as skipped instead of failing the test.
        if (!arg_search::supported(isa)) {
            std::printf("[ SKIPPED  ] %s: not on this CPU\n", arg_search::name(isa));
            continue;
        }
        check_search<f32>(isa);
        check_search<f64>(isa);
        check_search<f16>(isa);
        check_search<int8_t>(isa);
        check_search<uint8_t>(isa);
        check_search<int16_t>(isa);
        check_search<uint16_t>(isa);
        check_search<int32_t>(isa);
        check_search<uint32_t>(isa);
        check_search<int64_t>(isa);
        check_search<uint64_t>(isa);
        check_search<Bool>(isa);
    }
}

TEST(ReductionArgExtremum, AgreesWithNumpysArgmaxAndArgmin) {
    struct Case {
        std::vector<f64> x;
        uint64_t argmax, argmin;
    };
    const f64 n = NAN, inf = INFINITY;
    const std::vector<Case> cases = {
        {{1.0, n, 5.0, n}, 1, 1},
        {{-0.0, 0.0}, 0, 0},
        {{0.0, -0.0, -1.0}, 0, 2},
        {{2.0, inf, n, inf}, 2, 2},
        {{-inf, 1.0, -inf}, 1, 0},
    };
    // Each case also runs as f32 with gap 2 and as f16; these values convert exactly, so the
    // expected indices carry over.
    for (const Case& c : cases) {
        std::vector<f32> x32(c.x.begin(), c.x.end());
        std::vector<f16> x16;
        for (f64 v : c.x) x16.push_back(hf(float(v)));
        EXPECT_EQ(arg_1d<ArgMax<f64>>(c.x), c.argmax);
        EXPECT_EQ(arg_1d<ArgMin<f64>>(c.x), c.argmin);
        EXPECT_EQ(arg_1d<ArgMax<f32>>(x32, 2), c.argmax);
        EXPECT_EQ(arg_1d<ArgMin<f32>>(x32, 2), c.argmin);
        EXPECT_EQ(arg_1d<ArgMax<f16>>(x16), c.argmax);
        EXPECT_EQ(arg_1d<ArgMin<f16>>(x16), c.argmin);
    }
    // Equal maxima keep the first: 7 at 1, not 2.
    EXPECT_EQ(arg_1d<ArgMax<int32_t>>(std::vector<int32_t>{3, 7, 7}), 1u);
    EXPECT_EQ(arg_1d<ArgMin<uint8_t>>(std::vector<uint8_t>{5, 0, 0, 9}), 1u);
    EXPECT_EQ(arg_1d<ArgMax<uint8_t>>(std::vector<uint8_t>{5, 0, 0, 9}), 3u);
    EXPECT_EQ(arg_1d<ArgMax<int8_t>>(std::vector<int8_t>{127, -128, 127}), 0u);
    EXPECT_EQ(arg_1d<ArgMin<int8_t>>(std::vector<int8_t>{127, -128, 127}), 1u);
    EXPECT_EQ(arg_1d<ArgMax<Bool>>(std::vector<Bool>{Bool{0}, Bool{1}, Bool{1}}), 1u);
    EXPECT_EQ(arg_1d<ArgMin<Bool>>(std::vector<Bool>{Bool{1}, Bool{1}}), 0u);
    // All false: every element ties, so the result is 0.
    EXPECT_EQ(arg_1d<ArgMax<Bool>>(std::vector<Bool>(40, Bool{0})), 0u);
    // Any non-zero byte is true, and all trues are equal.
    EXPECT_EQ(arg_1d<ArgMax<Bool>>(std::vector<Bool>{Bool{0}, Bool{1}, Bool{255}}), 1u);
    // The first false byte is at 2; the true bytes 7 and 1 count as equal.
    EXPECT_EQ(arg_1d<ArgMin<Bool>>(std::vector<Bool>{Bool{7}, Bool{1}, Bool{0}, Bool{0}}), 2u);

    // A 2-d read: along dim 1 one-state runs, along dim 0 a setting run then updating runs.
    ReadContext ctx;
    // As 2x3 the rows are {1, 5, 3} and {4, 2, 6}: along dim 1 argmax is {1, 2}; along dim 0 it
    // compares the column pairs 1/4, 5/2, 3/6, giving {1, 0, 1}.
    const std::vector<int32_t> a = {1, 5, 3, 4, 2, 6};
    // Row-major, column-major, and row-major with a gap of 2 between elements.
    for (const Layout& layout : {Layout{}, Layout{{1, 0}, 1}, Layout{{}, 2}}) {
        ArrayStorageAny src = mem_source(a, {2, 3}, layout);
        EXPECT_EQ(read_all<uint64_t>(*ArgMax<int32_t>::make(typed<int32_t>(src), uint64_t{1}), ctx), (U64s{1, 2}));
        EXPECT_EQ(read_all<uint64_t>(*ArgMax<int32_t>::make(typed<int32_t>(src), uint64_t{0}), ctx), (U64s{1, 0, 1}));
        EXPECT_EQ(read_all<uint64_t>(*ArgMin<int32_t>::make(typed<int32_t>(src), uint64_t{1}), ctx), (U64s{0, 1}));
        EXPECT_EQ(read_all<uint64_t>(*ArgMin<int32_t>::make(typed<int32_t>(src), uint64_t{0}), ctx), (U64s{0, 1, 0}));
    }
    EXPECT_LOANS(ctx, 0u);
}

TEST(ReductionArgExtremum, MultiDimReadsOverLayoutsAndBlocks) {
    // 37 is not a multiple of any block extent below, so partial blocks occur.
    const U64s shape = {6, 37, 5};
    const std::vector<f32> x = sample<f32>(6 * 37 * 5, 9, 0.01);
    ReadContext ctx;
    for (const Layout& layout : {Layout{}, Layout{{2, 0, 1}, 1}, Layout{{1, 2, 0}, 2}}) {
        // One block per request, 4x10x3 blocks, and 1x1x5 blocks.
        for (const ReadShape& rs : {ReadShape{}, ReadShape{{4, 10, 3}}, ReadShape{{1, 1, 5}}}) {
            for (uint64_t dim = 0; dim < 3; ++dim) {
                ArrayStorageAny src = mem_source(x, shape, layout, rs);
                const std::vector<uint64_t> mx = read_all<uint64_t>(*ArgMax<f32>::make(typed<f32>(src), dim), ctx);
                const std::vector<uint64_t> mn = read_all<uint64_t>(*ArgMin<f32>::make(typed<f32>(src), dim), ctx);
                std::size_t o = 0;
                // o walks the output in row-major order; the reduced dim has extent 1 there, and
                // line collects that dim's elements at each output cell.
                for (uint64_t i = 0; i < (dim == 0 ? 1 : shape[0]); ++i)
                    for (uint64_t j = 0; j < (dim == 1 ? 1 : shape[1]); ++j)
                        for (uint64_t k = 0; k < (dim == 2 ? 1 : shape[2]); ++k, ++o) {
                            std::vector<f32> line;
                            for (uint64_t t = 0; t < shape[dim]; ++t) {
                                uint64_t idx[3] = {i, j, k};
                                idx[dim] = t;
                                // Row-major index into x for shape {6, 37, 5}.
                                line.push_back(x[(idx[0] * 37 + idx[1]) * 5 + idx[2]]);
                            }
                            EXPECT_EQ(mx[o], (ref_arg<f32, true>(line))) << dim << " " << o;
                            EXPECT_EQ(mn[o], (ref_arg<f32, false>(line))) << dim << " " << o;
                        }
            }
        }
    }
    // A sub-region of the output.
    auto node = ArgMax<f32>::make(typed<f32>(mem_source(x, shape)), uint64_t{1});
    const std::vector<uint64_t> whole = read_all<uint64_t>(*node, ctx);
    Ranges part;
    part.push(Range{2, 5});
    part.push(Range{1, 4});
    const std::vector<uint64_t> sub = read_all<uint64_t>(*node, ctx, part);
    std::size_t n = 0;
    for (uint64_t a = 2; a < 5; ++a)
        for (uint64_t b = 1; b < 4; ++b) EXPECT_EQ(sub[n++], whole[a * 5 + b]);
    EXPECT_LOANS(ctx, 0u);
}

TEST(ReductionArgExtremum, VectorLanesSpanCounterChunks) {
    // 8-bit counters number 256 groups (4096 elements), 16-bit ones 65536 groups: the extreme
    // and its ties on either side of a chunk end.
    for (std::size_t at : {std::size_t{4095}, std::size_t{4096}, std::size_t{4111}, std::size_t{8193}}) {
        std::vector<uint8_t> u(9000, 3);
        u[at] = 200;
        u[at + 16] = 200;  // same lane, later
        u[at + 1] = 200;   // next lane
        EXPECT_EQ(arg_1d<ArgMax<uint8_t>>(u), at) << at;
        std::vector<int8_t> s(9000, 3);
        // A later tie at 8990 must lose to the one at 'at'.
        s[8990] = -128;
        s[at] = -128;
        EXPECT_EQ(arg_1d<ArgMin<int8_t>>(s), at) << at;
        std::vector<Bool> b(9000, Bool{0});
        b[at] = Bool{9};
        // Bool{9} and Bool{1} are both true, so the earlier one wins.
        b[8999] = Bool{1};
        EXPECT_EQ(arg_1d<ArgMax<Bool>>(b), at) << at;
    }
    // 65536 groups of 16 elements is 1048576 elements.
    const std::size_t chunk16 = std::size_t{65536} * 16;
    for (std::size_t at : {chunk16 - 1, chunk16, chunk16 + 20}) {
        std::vector<f16> x(chunk16 + 64, hf(1.0f));
        x[at] = hf(3.0f);
        x[chunk16 + 40] = hf(3.0f);
        // The tie at chunk16 + 40 lies after every 'at' tried here, so the expected index is 'at'.
        EXPECT_EQ(arg_1d<ArgMax<f16>>(x), std::min(at, chunk16 + 40)) << at;
        // This pattern is placed here as a NaN; it must win for both argmax and argmin.
        x[chunk16 + 50] = h(0xfe01);  // a NaN after the chunk end wins
        EXPECT_EQ(arg_1d<ArgMax<f16>>(x), chunk16 + 50) << at;
        EXPECT_EQ(arg_1d<ArgMin<f16>>(x), chunk16 + 50) << at;
        std::vector<uint16_t> y(chunk16 + 64, 9);
        y[at] = 0;
        y[chunk16 + 33] = 0;
        EXPECT_EQ(arg_1d<ArgMin<uint16_t>>(y), std::min(at, chunk16 + 33)) << at;
    }
}

TEST(ReductionArgExtremum, LaneSearchByDirectCall) {
    // Lengths around the 16 lanes, positions 5k (whole runs) or 1000 + 5k (the lane search
    // alone), f32 and u64 (scalar lanes) alike.
    for (std::size_t len : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{64}, std::size_t{200}}) {
        const std::vector<f32> x = sample<f32>(len, static_cast<uint32_t>(len), 0.02);
        const std::vector<uint64_t> y = sample<uint64_t>(len, static_cast<uint32_t>(len));
        const auto want = ref_run<f32, true>(x, 0, 5);
        // Index and value bits are both compared, so the exact element chosen (which NaN, which
        // zero) must match the reference.
        const auto got = fold_direct<f32, true, true>(x, 0, 5);
        EXPECT_EQ(got.index, want.index) << len;
        EXPECT_EQ(bits_of(got.value), bits_of(want.value)) << len;
        EXPECT_EQ((fold_direct<f32, false, false>(x, 0, 5).index), (ref_run<f32, false>(x, 0, 5).index)) << len;
        EXPECT_EQ((fold_direct<uint64_t, true, true>(y, 0, 3).index), (ref_run<uint64_t, true>(y, 0, 3).index)) << len;
        EXPECT_EQ((fold_direct<uint64_t, false, true>(y, 0, 3).index), (ref_run<uint64_t, false>(y, 0, 3).index)) << len;
        if (len < 16) continue;
        // Only whole 16-element groups are kept, as the lane search takes no tail.
        const std::vector<f32> whole(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(len / 16 * 16));
        reduction::FoldInnerLoopArgs a{};
        a.input_ptr = reinterpret_cast<const std::byte*>(whole.data());
        a.input_stride = 4;
        a.index_base = 1000;
        a.index_stride = 5;
        // Only the input and index fields are set; positions come out as 1000 + 5k.
        const auto lanes = reduction::arg_fold_pairwise<f32, false, true>(a, whole.size());
        const auto want_lanes = ref_run<f32, false>(whole, 1000, 5);
        EXPECT_EQ(lanes.index, want_lanes.index) << len;
        EXPECT_EQ(bits_of(lanes.value), bits_of(want_lanes.value)) << len;
        EXPECT_EQ((reduction::arg_fold_pairwise<f32, true, false>(a, whole.size()).index),
                  (ref_run<f32, true>(whole, 1000, 5).index)) << len;
    }

    // The value is the selected element's bits: the first NaN of two, -0.0 before +0.0.
    std::vector<f32> z(32, -1.0f);
    z[0] = INFINITY;
    z[20] = std::bit_cast<f32>(0x7fc00001u);
    z[3] = std::bit_cast<f32>(0xffc00abcu);
    auto s = fold_direct<f32, true, true>(z, 0, 1);
    EXPECT_EQ(s.index, 3u);
    EXPECT_EQ(bits_of(s.value), 0xffc00abcu);
    std::vector<f32> zeros(32, -1.0f);
    zeros[0] = -0.0f;
    zeros[1] = 0.0f;
    // -0.0 comes first, and 0.0 compares equal, so it does not replace it.
    s = fold_direct<f32, true, true>(zeros, 0, 1);
    EXPECT_EQ(s.index, 0u);
    EXPECT_EQ(bits_of(s.value), bits_of(-0.0f));
    // The maximum in lanes 15 and 0 (elements 15 and 16): the smaller position.
    std::vector<int16_t> lanes(32, 0);
    // Elements 15 and 16 fall in lane 15 of group 0 and lane 0 of group 1; the join must pick
    // position 15.
    lanes[15] = lanes[16] = 9;
    EXPECT_EQ((fold_direct<int16_t, true, true>(lanes, 0, 1).index), 15u);

    // The lane search reads whole groups only: given 40 elements it looks at 0 .. 31.
    std::vector<int32_t> forty(40, 1);
    forty[35] = 50;
    reduction::FoldInnerLoopArgs a{};
    a.input_ptr = reinterpret_cast<const std::byte*>(forty.data());
    a.input_stride = 4;
    a.index_stride = 1;
    // Element 35 lies past the last whole group, so all the elements read are equal and the first
    // wins.
    EXPECT_EQ((reduction::arg_fold_pairwise<int32_t, true, true>(a, 40).index), 0u);

    // A stride of 0 reads one element n times; a negative stride reads backwards.
    std::vector<f64> w = {1, 4, 2, 4, 3};
    a = {};
    reduction::ArgState<f64> st{};
    // The run starts at the last element and steps back 8 bytes at a time, reading 3, 4, 2, 4, 1
    // at positions 0 to 4.
    a.input_ptr = reinterpret_cast<const std::byte*>(w.data() + 4);
    a.states_ptr = reinterpret_cast<std::byte*>(&st);
    a.len = 5;
    a.input_stride = -8;
    a.index_stride = 1;
    reduction::arg_fold_one_cell<f64, true, false>(a);
    EXPECT_EQ(st.index, 1u);  // elements 3, 4, 2, 4, 1: the first 4
    // With stride 0, w[4] = 3 is read 20 times; position 0 sets the state, and equal elements
    // never replace it, so the result is 0.
    a.input_stride = 0;
    a.len = 20;
    reduction::arg_fold_one_cell<f64, false, false>(a);
    EXPECT_EQ(st.index, 0u);
}

TEST(ReductionArgExtremum, JoinIntoAStoredState) {
    struct Case {
        Sel<f64> stored;
        std::vector<f64> run;  // one element at position 9
        uint64_t max_index, min_index;
    };
    const f64 n = NAN;
    const std::vector<Case> cases = {
        {{5, 2.0}, {2.0}, 5, 5},
        {{5, n}, {n}, 5, 5},
        {{5, 1.0}, {n}, 9, 9},
        {{5, 1.0}, {3.0}, 9, 5},
        {{5, -0.0}, {0.0}, 5, 5},
        {{12, 2.0}, {2.0}, 9, 9},  // equal values: the smaller position
    };
    // Max runs the contiguous form and min the strided one, against the same stored state.
    for (const Case& c : cases) {
        EXPECT_EQ((fold_direct<f64, true, true>(c.run, 9, 1, c.stored).index), c.max_index);
        EXPECT_EQ((fold_direct<f64, false, false>(c.run, 9, 1, c.stored).index), c.min_index);
    }
    // Stored (5, NaN) and a run whose NaN is at position 3.
    EXPECT_EQ((fold_direct<f64, true, true>(std::vector<f64>{n}, 3, 1, {5, n}).index), 3u);
    // A run at position 0 overwrites whatever the state held.
    EXPECT_EQ((fold_direct<f64, true, true>(std::vector<f64>{1.0}, 0, 1, {5, n}).index), 0u);
}

TEST(ReductionArgExtremum, MultiStateRuns) {
    // Updating: equal never replaces, a stored NaN stays, a NaN element replaces a number.
    struct Case {
        Sel<f32> stored;
        f32 x;
        uint64_t max_index, min_index;
    };
    // The stored state sits at position 0 and the new element at index_base 3, so 3 is expected
    // whenever the element replaces.
    const std::vector<Case> cases = {
        {{0, 7.0f}, 7.0f, 0, 0},
        {{0, NAN}, INFINITY, 0, 0},
        {{0, 5.0f}, NAN, 3, 3},
        {{0, 5.0f}, 6.0f, 3, 0},
        {{0, 0.0f}, -0.0f, 0, 0},
    };
    for (const Case& c : cases) {
        for (int contiguous = 0; contiguous < 2; ++contiguous) {
            // Two states 16 bytes apart (states_stride), each taking one element; only st[1] is
            // checked.
            reduction::ArgState<f32> st[2] = {{c.stored.index, c.stored.value}, {c.stored.index, c.stored.value}};
            const f32 xs[2] = {c.x, c.x};
            reduction::FoldInnerLoopArgs a{};
            a.input_ptr = reinterpret_cast<const std::byte*>(xs);
            a.states_ptr = reinterpret_cast<std::byte*>(st);
            a.len = 2;
            a.input_stride = 4;
            a.states_stride = 16;
            a.index_base = 3;
            // The last template argument is false here, the updating form; below it is true, the
            // setting form.
            if (contiguous)
                reduction::arg_fold_multi_cell<f32, true, true, false>(a);
            else
                reduction::arg_fold_multi_cell<f32, true, false, false>(a);
            EXPECT_EQ(st[1].index, c.max_index);
            // st[1] is reset before the min run; st[0] keeps what the max run left.
            st[1] = {c.stored.index, c.stored.value};
            reduction::arg_fold_multi_cell<f32, false, false, false>(a);
            EXPECT_EQ(st[1].index, c.min_index);
        }
    }
    // Setting: position and element, whatever the states held.
    reduction::ArgState<uint8_t> st[3] = {{9, 1}, {9, 1}, {9, 1}};
    const uint8_t xs[3] = {0, 5, 0};
    reduction::FoldInnerLoopArgs a{};
    a.input_ptr = reinterpret_cast<const std::byte*>(xs);
    a.states_ptr = reinterpret_cast<std::byte*>(st);
    a.len = 3;
    a.input_stride = 1;
    a.states_stride = 16;
    reduction::arg_fold_multi_cell<uint8_t, false, true, true>(a);
    for (const auto& s : st) EXPECT_EQ(s.index, 0u);
    EXPECT_EQ(st[1].value, 5);
}

TEST(ReductionArgExtremum, FinalizeFillAndConstruction) {
    // Finalize copies the indices; an output stride of 24 writes every third u64.
    reduction::ArgState<f32> st[2] = {{11, 1.0f}, {22, 2.0f}};
    uint64_t out[6] = {0, 0, 0, 0, 0, 0};
    // Two states 16 bytes apart are written to out at 24-byte steps, so to u64 slots 0 and 3.
    const reduction::Finalize1DArgs f{reinterpret_cast<const std::byte*>(st), 16, reinterpret_cast<std::byte*>(out), 24, 2, 7};
    ReductionCallbacks<f32, ArgMaxKernel>::finalize(ArgMaxKernel{}, f);
    EXPECT_EQ(std::vector<uint64_t>(out, out + 6), (U64s{11, 0, 0, 22, 0, 0}));
    // A count of 0 writes nothing, so out[1] stays 0.
    ReductionCallbacks<f32, ArgMaxKernel>::finalize(ArgMaxKernel{}, {f.states, 16, f.out + 8, 8, 0, 7});
    EXPECT_EQ(out[1], 0u);

    // The empty fill has no value: a run of 0 returns, any other stops.
    ReductionCallbacks<int8_t, ArgMinKernel>::fill(ArgMinKernel{}, reinterpret_cast<std::byte*>(out), 0, 8);
    EXPECT_EQ(panic_text([&] { ReductionCallbacks<int8_t, ArgMinKernel>::fill(ArgMinKernel{}, reinterpret_cast<std::byte*>(out), 1, 8); }),
              "internal error: entered unreachable code: empty reduction of a kind without an empty value");

    // Construction: one dim, in bounds and not empty; the input is released on failure.
    ArrayStorageAny src = mem_source(std::vector<f32>{}, {3, 0});
    // The count is taken before make, so a failed make can be shown to hand back its reference to
    // src.
    const long before = src.use_count();
    auto bad = ArgMax<f32>::make(typed<f32>(src), uint64_t{2});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(bad.error().message(), "dim 2 out of bounds for array of ndim 2");
    EXPECT_EQ(src.use_count(), before);
    EXPECT_EQ(ArgMin<f32>::make(typed<f32>(src), uint64_t{1}).error().message(),
              "reduction on empty dimension not supported");
    auto ok = ArgMin<f32>::make(typed<f32>(src), uint64_t{0});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(std::vector<uint64_t>(ok->shape().begin(), ok->shape().end()), (U64s{0}));
    ReadContext ctx;
    EXPECT_TRUE(read_all<uint64_t>(*ok, ctx).empty());
    // The output dtype is the very static u64 dtype object, compared by address.
    EXPECT_EQ(&ok->dtype(), &static_dtype<uint64_t>());
    EXPECT_EQ(ok->info().name(), "ArgMin");
}
