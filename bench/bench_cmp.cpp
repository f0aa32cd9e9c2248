// Comparison, extremum, approximate-equality, clamp and selection nodes over Plain inputs against
// a plain C++ loop over the same buffers with the same rule.
//
//   {LessF32,LessEqualF16,MaximumF32,ApproxEqF64,ClampF32,WhereF32}/Node/N   read into a caller's buffer
//   {...}/Loop/N                                                            the rule written by hand
//
// N = 32 Ki elements (cache-resident) and 4 Mi elements (memory-bound).  Compare each Node figure
// with the Loop figure of the same family and N.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/compare/clamp.hpp"
#include "ops/compare/cmp.hpp"
#include "ops/into_type.hpp"
#include "ops/compare/where_op.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"

using namespace vek;

namespace {

// The same pairing as in the other benches: `mem` serves the hand-written loops and `handle`
// serves the nodes, over the same bytes.
template <class T>
struct Input {
    std::shared_ptr<std::vector<T>> mem;
    ArrayStorageAny handle;
    // Each call wraps `handle` in a new IntoType<T>, and the make result is dereferenced without a
    // check.
    IntoType<T> view() const { return *IntoType<T>::make(handle); }
};

template <class T, class F>
Input<T> plain_input(std::size_t n, F value) {
    auto mem = std::make_shared<std::vector<T>>(n);
    for (std::size_t i = 0; i < n; ++i) (*mem)[i] = value(i);
    const uint64_t shape[1] = {n};
    const uint64_t strides[1] = {sizeof(T)};
    auto p = Plain::make(KeepAlive(mem), reinterpret_cast<const std::byte*>(mem->data()), shape, strides,
                         static_dtype<T>(), {});
    if (!p.has_value()) throw std::runtime_error(p.error().message());
    return Input<T>{mem, ArrayStorageAny::make(std::move(*p))};
}

// fa ranges over -200 .. 299.5 and repeats every 1000 elements. fb ranges over -250 .. 332 and
// repeats every 777. Because the periods differ, which input is larger keeps changing along the
// array. Example: at i = 0, fa is -200 and fb is -250.
f32 fa(std::size_t i) { return static_cast<f32>(i % 1000) * 0.5f - 200.0f; }
f32 fb(std::size_t i) { return static_cast<f32>(i % 777) * 0.75f - 250.0f; }

// Reads `node` over [0, n) into `out` once per iteration.
template <class Out>
void read_into(benchmark::State& state, const ArrayStorage& node, std::vector<Out>& out, int64_t bytes_per_elem) {
    const std::size_t n = out.size();
    const Range r[1] = {{0, n}};
    const ByteStrides s{static_cast<int64_t>(sizeof(Out))};
    ReadContext ctx;
    for (auto _ : state) {
        StridedBuf dst = StridedBuf::slice(std::as_writable_bytes(std::span(out)), s);
        auto res = node.read_data(r, ctx, &dst);
        if (!res.has_value()) throw std::runtime_error(res.error().message());
        benchmark::DoNotOptimize(res->data().data());
        benchmark::ClobberMemory();
    }
    // bytes_per_elem is supplied by each caller as its bytes read plus bytes written per element.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * bytes_per_elem);
}

template <class Out, class F>
void loop(benchmark::State& state, std::vector<Out>& out, int64_t bytes_per_elem, F body) {
    const std::size_t n = out.size();
    for (auto _ : state) {
        Out* __restrict po = out.data();
        // body receives the index and captures its input pointers itself, so one helper serves
        // every family.
        for (std::size_t i = 0; i < n; ++i) po[i] = body(i);
        benchmark::DoNotOptimize(po);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * bytes_per_elem);
}

std::size_t len(const benchmark::State& s) { return static_cast<std::size_t>(s.range(0)); }

void BM_LessF32_Node(benchmark::State& s) {
    const auto a = plain_input<f32>(len(s), fa), b = plain_input<f32>(len(s), fb);
    auto node = make_less(a.view(), b.view());
    std::vector<Bool> out(len(s));
    // 9 bytes per element: two 4-byte f32 inputs read and one 1-byte result written.
    read_into(s, *node, out, 9);
}
void BM_LessF32_Loop(benchmark::State& s) {
    const auto a = plain_input<f32>(len(s), fa), b = plain_input<f32>(len(s), fb);
    const f32* __restrict pa = a.mem->data();
    const f32* __restrict pb = b.mem->data();
    // The baseline writes one byte per result, matching the 1 byte counted for the node's Bool.
    std::vector<uint8_t> out(len(s));
    loop(s, out, 9, [&](std::size_t i) { return static_cast<uint8_t>(pa[i] < pb[i]); });
}

void BM_LessEqualF16_Node(benchmark::State& s) {
    const auto a = plain_input<f16>(len(s), [](std::size_t i) { return f16::from_f32(fa(i)); });
    const auto b = plain_input<f16>(len(s), [](std::size_t i) { return f16::from_f32(fb(i)); });
    auto node = make_less_equal(a.view(), b.view());
    std::vector<Bool> out(len(s));
    // 5 bytes per element: two 2-byte f16 inputs and one result byte.
    read_into(s, *node, out, 5);
}
// The baseline widens both values to f32 in software and compares them.
void BM_LessEqualF16_Loop(benchmark::State& s) {
    const auto a = plain_input<f16>(len(s), [](std::size_t i) { return f16::from_f32(fa(i)); });
    const auto b = plain_input<f16>(len(s), [](std::size_t i) { return f16::from_f32(fb(i)); });
    const f16* __restrict pa = a.mem->data();
    const f16* __restrict pb = b.mem->data();
    std::vector<uint8_t> out(len(s));
    loop(s, out, 5, [&](std::size_t i) { return static_cast<uint8_t>(pa[i].to_f32() <= pb[i].to_f32()); });
}

void BM_MaximumF32_Node(benchmark::State& s) {
    const auto a = plain_input<f32>(len(s), fa), b = plain_input<f32>(len(s), fb);
    auto node = make_maximum(a.view(), b.view());
    std::vector<f32> out(len(s));
    // 12 bytes per element: two f32 inputs and one f32 output.
    read_into(s, *node, out, 12);
}
void BM_MaximumF32_Loop(benchmark::State& s) {
    const auto a = plain_input<f32>(len(s), fa), b = plain_input<f32>(len(s), fb);
    const f32* __restrict pa = a.mem->data();
    const f32* __restrict pb = b.mem->data();
    std::vector<f32> out(len(s));
    const f32 nan = std::bit_cast<f32>(0x7FC00000u);
    loop(s, out, 12, [&](std::size_t i) {
        const f32 x = pa[i], y = pb[i];
        // x != x holds only for NaN, so a NaN in either input yields `nan`. The bitwise |
        // evaluates both tests without a branch. On a tie, or when either value is a zero of
        // either sign, y > x is false and x is returned.
        return (x != x) | (y != y) ? nan : (y > x ? y : x);
    });
}

void BM_ApproxEqF64_Node(benchmark::State& s) {
    const auto a = plain_input<f64>(len(s), [](std::size_t i) { return static_cast<f64>(fa(i)); });
    // b differs from a by 0, 1e-6 or 2e-6, depending on i % 3.
    const auto b = plain_input<f64>(len(s), [](std::size_t i) { return static_cast<f64>(fa(i)) + (i % 3) * 1e-6; });
    // The kernel's two values match the loop baseline below: 1e-7 scales with the larger
    // magnitude, and 1e-9 is the floor.
    auto node = make_approx_eq(a.view(), b.view(), ApproxEqKernel<f64>{1e-7, 1e-9});
    std::vector<Bool> out(len(s));
    // 17 bytes per element: two 8-byte f64 inputs and one result byte.
    read_into(s, *node, out, 17);
}
void BM_ApproxEqF64_Loop(benchmark::State& s) {
    const auto a = plain_input<f64>(len(s), [](std::size_t i) { return static_cast<f64>(fa(i)); });
    const auto b = plain_input<f64>(len(s), [](std::size_t i) { return static_cast<f64>(fa(i)) + (i % 3) * 1e-6; });
    const f64* __restrict pa = a.mem->data();
    const f64* __restrict pb = b.mem->data();
    std::vector<uint8_t> out(len(s));
    loop(s, out, 17, [&](std::size_t i) {
        const f64 x = pa[i], y = pb[i];
        // Exact equality is tested first, so equal infinities count as equal. Any other pair
        // involving an infinity is rejected on the next line. A NaN fails all three tests and
        // yields 0.
        if (x == y) return uint8_t{1};
        if (std::isinf(x) || std::isinf(y)) return uint8_t{0};
        // Example: x = -200 and y = x + 1e-6. The tolerance is max(1e-9, 1e-7 * 200) = 2e-5, and
        // |x - y| = 1e-6 is within it, so the result is 1.
        const f64 t = std::fmax(1e-9, 1e-7 * std::fmax(std::fabs(x), std::fabs(y)));
        return static_cast<uint8_t>(std::fabs(x - y) <= t);
    });
}

void BM_ClampF32_Node(benchmark::State& s) {
    const auto a = plain_input<f32>(len(s), fa);
    auto node = make_clamp_min_max<f32>(a.view(), -50.0f, 50.0f);
    std::vector<f32> out(len(s));
    // 8 bytes per element: one f32 read and one f32 written. The bounds are constants.
    read_into(s, *node, out, 8);
}
void BM_ClampF32_Loop(benchmark::State& s) {
    const auto a = plain_input<f32>(len(s), fa);
    const f32* __restrict pa = a.mem->data();
    std::vector<f32> out(len(s));
    loop(s, out, 8, [&](std::size_t i) {
        const f32 x = pa[i];
        // A NaN fails both comparisons and passes through unchanged.
        return x < -50.0f ? -50.0f : (x > 50.0f ? 50.0f : x);
    });
}

void BM_WhereF32_Node(benchmark::State& s) {
    // The condition is bit 4 (the value 16) of the index product, computed in size_t.
    const auto c = plain_input<Bool>(len(s), [](std::size_t i) { return Bool::from_bool((i * 2654435761u) & 16); });
    const auto x = plain_input<f32>(len(s), fa), y = plain_input<f32>(len(s), fb);
    // The condition goes in as a typed Bool view, while x and y are passed as untyped storage
    // handles.
    auto node = Where::make(c.view(), x.handle, y.handle);
    std::vector<f32> out(len(s));
    // 13 bytes per element: a 1-byte condition, two 4-byte f32 inputs and a 4-byte output.
    read_into(s, *node, out, 13);
}
void BM_WhereF32_Loop(benchmark::State& s) {
    const auto c = plain_input<Bool>(len(s), [](std::size_t i) { return Bool::from_bool((i * 2654435761u) & 16); });
    const auto x = plain_input<f32>(len(s), fa), y = plain_input<f32>(len(s), fb);
    const Bool* __restrict pc = c.mem->data();
    const f32* __restrict px = x.mem->data();
    const f32* __restrict py = y.mem->data();
    std::vector<f32> out(len(s));
    // Any nonzero condition byte selects x.
    loop(s, out, 13, [&](std::size_t i) { return pc[i].byte != 0 ? px[i] : py[i]; });
}

}  // namespace

// 32 << 10 = 32,768 elements. 4 << 20 = 4,194,304 elements, which is 16 MiB per f32 array.
#define VEK_CMP_SIZES ->Arg(32 << 10)->Arg(4 << 20)
BENCHMARK(BM_LessF32_Node) VEK_CMP_SIZES;
BENCHMARK(BM_LessF32_Loop) VEK_CMP_SIZES;
BENCHMARK(BM_LessEqualF16_Node) VEK_CMP_SIZES;
BENCHMARK(BM_LessEqualF16_Loop) VEK_CMP_SIZES;
BENCHMARK(BM_MaximumF32_Node) VEK_CMP_SIZES;
BENCHMARK(BM_MaximumF32_Loop) VEK_CMP_SIZES;
BENCHMARK(BM_ApproxEqF64_Node) VEK_CMP_SIZES;
BENCHMARK(BM_ApproxEqF64_Loop) VEK_CMP_SIZES;
BENCHMARK(BM_ClampF32_Node) VEK_CMP_SIZES;
BENCHMARK(BM_ClampF32_Loop) VEK_CMP_SIZES;
BENCHMARK(BM_WhereF32_Node) VEK_CMP_SIZES;
BENCHMARK(BM_WhereF32_Loop) VEK_CMP_SIZES;

BENCHMARK_MAIN();
