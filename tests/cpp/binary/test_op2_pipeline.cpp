// The two-input stage through whole nodes: strided, transposed, broadcast and constant inputs,
// caller destinations in any layout, sub-regions, chunking and the choice of loop variant.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "op2_fixture.hpp"

using namespace vek;
using namespace vek::test;

namespace {

struct LoopCall {
    bool ic, oc;
    uint64_t count;
    int64_t b_stride;
};

// Sub<f32> that records every element-loop call.
struct LoggedSubKernel {
    std::vector<LoopCall>* log = nullptr;
    template <class TA, class TB>
    using Output = TA;
    template <bool IC, bool OC, class TA, class TB>
    static void inner_loop(const LoggedSubKernel& k, const Operand& a, const Operand& b, PtrMutNoalias out,
                           int64_t out_stride, uint64_t count) {
        k.log->push_back({IC, OC, count, b.chunk_stride});
        SubKernel::inner_loop<IC, OC, TA, TB>(SubKernel{}, a, b, out, out_stride, count);
    }
};
struct LoggedSubKind {
    using Kernel = LoggedSubKernel;
    static constexpr std::string_view NAME = "LoggedSub";
    static constexpr bool SWAPPED = false;
};
using LoggedSub = Op2Kind<LoggedSubKind, f32, f32>;

// Input layouts over a 2-d shape, as element strides (0: broadcast along that dim).
struct Layout {
    const char* name;
    std::function<I64s(const U64s&)> strides;
    bool constant = false;  // a Scalar storage instead of a Plain array
};
const Layout LAYOUTS[] = {
    {"row-major", [](const U64s& s) { return I64s{static_cast<int64_t>(s[1]), 1}; }},
    {"column-major", [](const U64s& s) { return I64s{1, static_cast<int64_t>(s[0])}; }},
    {"strided", [](const U64s& s) { return I64s{static_cast<int64_t>(3 * s[1] + 1), 3}; }},
    {"row broadcast", [](const U64s&) { return I64s{0, 1}; }},
    {"column broadcast", [](const U64s&) { return I64s{1, 0}; }},
    {"constant", [](const U64s&) { return I64s{0, 0}; }, true},
};

// Destinations: none (a pooled buffer), or a caller's buffer in one of these layouts.
struct DestLayout {
    const char* name;
    std::function<I64s(const U64s&)> strides;
};
const DestLayout DESTS[] = {
    {"pooled", nullptr},
    {"dense", [](const U64s& s) { return I64s{static_cast<int64_t>(s[1]), 1}; }},
    {"transposed", [](const U64s& s) { return I64s{1, static_cast<int64_t>(s[0])}; }},
    {"strided", [](const U64s& s) { return I64s{static_cast<int64_t>(2 * s[1] + 3), 2}; }},
};

template <class T>
T value_for(uint64_t k, uint64_t salt) {
    if constexpr (std::is_integral_v<T>) return static_cast<T>((k * 2654435761u + salt * 97) % 1000) - T(500);
    else return static_cast<T>(static_cast<f64>((k * 40503u + salt * 31) % 2000) / 8.0 - 100.0);
}

template <class T>
PlainArray<T> make_input(const Layout& l, const U64s& shape, uint64_t salt, ArrayStorageAny* constant) {
    auto arr = plain_array<T>(shape, l.strides(shape), [salt](uint64_t k) { return value_for<T>(k, salt); }, 8);
    if (l.constant) *constant = scalar_handle<T>(shape, value_for<T>(salt, salt));
    return arr;
}

// Every layout of a and b with every destination, over the whole shape and over a sub-region;
// the result at each index must be f(a[idx], b[idx]).
template <class Node, class TA, class TB, class F>
void check_layouts(const U64s& shape, F f) {
    using Out = typename Node::Output;
    ReadContext ctx;
    for (const Layout& la : LAYOUTS)
        for (const Layout& lb : LAYOUTS) {
            ArrayStorageAny ca = scalar_handle<TA>({1}, TA{}), cb = scalar_handle<TB>({1}, TB{});
            auto a = make_input<TA>(la, shape, 1, &ca);
            auto b = make_input<TB>(lb, shape, 2, &cb);
            const ArrayStorageAny& ha = la.constant ? ca : a.handle;
            const ArrayStorageAny& hb = lb.constant ? cb : b.handle;
            auto node = Node::make(*IntoType<TA>::make(ha), *IntoType<TB>::make(hb));
            ASSERT_TRUE(node.has_value());
            const TA ka = value_for<TA>(1, 1);
            const TB kb = value_for<TB>(2, 2);
            for (const DestLayout& dl : DESTS)
                for (bool sub : {false, true}) {
                    SCOPED_TRACE(std::string(la.name) + " - " + lb.name + " -> " + dl.name + (sub ? ", sub-region" : ""));
                    Ranges ranges = full_ranges(shape);
                    if (sub) ranges = Ranges{Range{1, shape[0] - 1}, Range{2, shape[1] - 1}};
                    U64s ext;
                    for (const Range& r : ranges) ext.push_back(r.end - r.start);
                    std::optional<Dest> dest;
                    std::optional<StridedBuf> out;
                    if (dl.strides) {
                        dest.emplace(ext, dl.strides(ext), sizeof(Out));
                        out.emplace(dest->buf());
                    }
                    {
                        auto res = node->read_data(ranges, ctx, out ? &*out : nullptr);
                        ASSERT_TRUE(res.has_value());
                        if (dest) {
                            EXPECT_EQ(res->data().data(), dest->mem.data() + dest->offset);
                        }
                        for_each_index(ext, [&](const U64s& idx) {
                            const U64s at{idx[0] + ranges[0].start, idx[1] + ranges[1].start};
                            const TA x = la.constant ? ka : a.at(at);
                            const TB y = lb.constant ? kb : b.at(at);
                            const Out want = f(x, y);
                            const Out got = elem<Out>(*res, idx);
                            ASSERT_TRUE(same_bits(got, want))
                                << idx[0] << "," << idx[1] << ": " << +got << " vs " << +want;
                        });
                    }
                    if (dest) {
                        EXPECT_TRUE(dest->untouched_outside());
                    }
                    EXPECT_EQ(loans(ctx), 0u);
                }
        }
}

}  // namespace

TEST(Op2Pipeline, EveryInputLayoutWithEveryDestination) {
    // Inner runs both below and above the staging threshold of 64.
    check_layouts<Sub<int32_t>, int32_t, int32_t>({5, 37}, [](int32_t x, int32_t y) { return x - y; });
    check_layouts<Sub<int32_t>, int32_t, int32_t>({3, 150}, [](int32_t x, int32_t y) { return x - y; });
    check_layouts<Div<f64>, f64, f64>({4, 70}, [](f64 x, f64 y) { return x / y; });
    // Inputs of two types; the power wraps, so any method of computing it gives these bits.
    check_layouts<Pow<int8_t, uint8_t>, int8_t, uint8_t>({6, 9}, [](int8_t x, uint8_t y) {
        uint8_t r = 1;
        for (unsigned k = 0; k < y; ++k) r = static_cast<uint8_t>(r * static_cast<uint8_t>(x));
        return static_cast<int8_t>(r);
    });
}

TEST(Op2Pipeline, ChunksAndVariantChoice) {
    ReadContext ctx;
    std::vector<LoopCall> log;
    auto run = [&](const ArrayStorageAny& a, const ArrayStorageAny& b, std::span<const Range> ranges,
                   StridedBuf* out = nullptr) {
        log.clear();
        auto node = LoggedSub::make(*IntoType<f32>::make(a), *IntoType<f32>::make(b), LoggedSubKernel{&log});
        auto res = node->read_data(ranges, ctx, out);
        EXPECT_TRUE(res.has_value());
        std::vector<f32> v;
        const uint64_t n = ranges.empty() ? 1 : ranges[0].end - ranges[0].start;
        for (uint64_t i = 0; i < n; ++i) v.push_back(elem<f32>(*res, ranges.empty() ? U64s{} : U64s{i}));
        return v;
    };

    // A contiguous run of 10000: two calls, 8192 and 1808, dense.
    auto big = dense_array<f32>({10000}, std::vector<f32>(10000, 5.0f));
    const Range all[1] = {{0, 10000}};
    EXPECT_EQ(run(big.handle, big.handle, all), std::vector<f32>(10000, 0.0f));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].count, 8192u);
    EXPECT_EQ(log[1].count, 1808u);
    EXPECT_TRUE(log[0].ic && log[0].oc);

    // a - 1 on a run of 64 or more: the constant is staged and the dense loop runs.
    ArrayStorageAny one = scalar_handle<f32>({10000}, 1.0f);
    const Range run64[1] = {{0, 64}};
    EXPECT_EQ(run(big.handle, one, run64), std::vector<f32>(64, 4.0f));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].ic && log[0].oc);
    EXPECT_EQ(log[0].b_stride, 4);
    // On a shorter run b stays at stride 0 and the strided-inputs loop runs: same values.
    const Range run63[1] = {{0, 63}};
    EXPECT_EQ(run(big.handle, one, run63), std::vector<f32>(63, 4.0f));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].ic);
    EXPECT_TRUE(log[0].oc);
    EXPECT_EQ(log[0].b_stride, 0);

    // A strided caller destination: the output flag is off.
    Dest dest({100}, {3}, sizeof(f32));
    StridedBuf out = dest.buf();
    const Range r100[1] = {{0, 100}};
    EXPECT_EQ(run(big.handle, big.handle, r100, &out), std::vector<f32>(100, 0.0f));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].ic);
    EXPECT_FALSE(log[0].oc);
    EXPECT_TRUE(dest.untouched_outside());

    // One element: one call of count 1.  An empty region: no call.
    const Range single[1] = {{7, 8}};
    EXPECT_EQ(run(big.handle, one, single), std::vector<f32>{4.0f});
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].count, 1u);
    const Range empty[1] = {{5, 5}};
    EXPECT_TRUE(run(big.handle, one, empty).empty());
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(Op2Pipeline, ChainsOfNodesReadThroughTheirHandles) {
    // (a - b) * c / d over three dims, the inner nodes evaluated into pooled buffers.
    auto a = plain_array<f64>({3, 4, 70}, {280, 70, 1}, [](uint64_t k) { return static_cast<f64>(k); });
    auto b = plain_array<f64>({3, 4, 70}, {0, 1, 4}, [](uint64_t k) { return static_cast<f64>(k % 13); });
    auto c = plain_array<f64>({3, 4, 70}, {1, 3, 12}, [](uint64_t k) { return static_cast<f64>(k % 5) + 1.0; });
    ArrayStorageAny d = scalar_handle<f64>({3, 4, 70}, 4.0);
    ArrayStorageAny sub = ArrayStorageAny::make(*Sub<f64>::make(a.view(), b.view()));
    ArrayStorageAny mul = ArrayStorageAny::make(*Mul<f64>::make(*IntoType<f64>::make(sub), c.view()));
    auto div = Div<f64>::make(*IntoType<f64>::make(mul), *IntoType<f64>::make(d));
    ASSERT_TRUE(div.has_value());
    ReadContext ctx;
    const Ranges r{Range{1, 3}, Range{0, 4}, Range{5, 69}};
    const auto got = read_values<f64>(*div, ctx, r.span());
    std::size_t k = 0;
    for_each_index({2, 4, 64}, [&](const U64s& idx) {
        const U64s at{idx[0] + 1, idx[1], idx[2] + 5};
        EXPECT_EQ(got[k++], (a.at(at) - b.at(at)) * c.at(at) / 4.0);
    });
    EXPECT_EQ(loans(ctx), 0u);
}
