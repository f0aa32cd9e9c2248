// Unary kinds read through their nodes against a plain C++ loop computing the same values.
//
//   <Kind><Type>/Node    the node over a Plain input of 64 Ki contiguous elements (cache
//                        resident), read into a caller's buffer: the pipeline plus the loops
//   <Kind><Type>/Plain   a plain loop over the same buffers calling the library function, or the
//                        obvious expression, per element
// Compare each Node figure with the Plain figure of the same kind (same run).
#include <benchmark/benchmark.h>
#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/unary/complex.hpp"
#include "ops/into_type.hpp"
#include "ops/unary/logical1.hpp"
#include "ops/unary/op1.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"

using namespace vek;

namespace {

// 65536 elements, read whole on every iteration by both the Node and the Plain benchmark of each
// pair.
constexpr std::size_t N = 64 * 1024;

template <class T>
T value(std::size_t i) {
    // Values step by 0.013 from -9.0 up to 1998 * 0.013 - 9.0 = 16.974 and repeat every 1999
    // elements, so both signs and fractional parts reach each kind.
    const f64 x = static_cast<f64>(i % 1999) * 0.013 - 9.0;
    // f16 has no direct conversion here, so it goes through from_f32; a complex input takes x as
    // its real part and x * 0.5 as its imaginary part.
    if constexpr (std::is_same_v<T, f16>)
        return f16::from_f32(static_cast<f32>(x));
    else if constexpr (std::is_same_v<T, Complex<f32>> || std::is_same_v<T, Complex<f64>>)
        return T(static_cast<typename T::value_type>(x), static_cast<typename T::value_type>(x * 0.5));
    else
        return static_cast<T>(x);
}

template <class T>
std::shared_ptr<std::vector<T>> inputs() {
    // Held by shared_ptr so that node_bench can hand it to Plain through KeepAlive and the storage
    // keeps the buffer alive.
    auto v = std::make_shared<std::vector<T>>(N);
    for (std::size_t i = 0; i < N; ++i) (*v)[i] = value<T>(i);
    return v;
}

template <class Node, class T>
void node_bench(benchmark::State& state) {
    using Out = typename Node::Type;
    const auto in = inputs<T>();
    // Strides are in bytes: one contiguous dimension of sizeof(T) steps.
    const std::vector<uint64_t> shape{N}, strides{sizeof(T)};
    const ArrayStorageAny h = ArrayStorageAny::make(
        *Plain::make(KeepAlive(in), reinterpret_cast<const std::byte*>(in->data()), shape, strides, static_dtype<T>(), {}));
    // IntoType<T> gives the type-erased handle the static element type T that the unary node is
    // built over; Node::Type then names the output element type used for out.
    const Node node = *Node::make(*IntoType<T>::make(h));
    std::vector<Out> out(N);
    ReadContext ctx;
    const Range r[1] = {{0, N}};
    for (auto _ : state) {
        // Rebuilt on every iteration, so its setup is part of the timed read; the destination is
        // contiguous with a stride of sizeof(Out) bytes.
        StridedBuf dst = StridedBuf::slice(std::as_writable_bytes(std::span(out)), ByteStrides{sizeof(Out)});
        // read_data fills dst over the single range [0, N) and returns the buffer holding the
        // result.
        StridedBuf res = *node.read_data(r, ctx, &dst);
        benchmark::DoNotOptimize(res.data().data());
        benchmark::ClobberMemory();
    }
    // Items count elements, so Node and Plain figures of one kind compare directly.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(N));
}

template <class T, class Out, class F>
void plain_bench(benchmark::State& state, F f) {
    const auto in = inputs<T>();
    std::vector<Out> out(N);
    for (auto _ : state) {
        const T* src = in->data();
        Out* dst = out.data();
        // The reference loop calls f once per element with no nodes or strides involved.
        for (std::size_t i = 0; i < N; ++i) dst[i] = f(src[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(N));
}

// Expands to BM_<Name>_Node and BM_<Name>_Plain and registers both; expr is the body of a lambda
// whose parameter is x of type T, and it must yield Out.
#define VEK_BENCH_PAIR(Name, Node, T, Out, expr)                                                   \
    void BM_##Name##_Node(benchmark::State& s) { node_bench<Node, T>(s); }                         \
    void BM_##Name##_Plain(benchmark::State& s) { plain_bench<T, Out>(s, [](T x) { return expr; }); } \
    BENCHMARK(BM_##Name##_Node);                                                                   \
    BENCHMARK(BM_##Name##_Plain);

VEK_BENCH_PAIR(AbsI32, Abs<IntoType<int32_t>>, int32_t, int32_t, x < 0 ? -x : x)
VEK_BENCH_PAIR(SquareU8, Square<IntoType<uint8_t>>, uint8_t, uint8_t, static_cast<uint8_t>(x * x))
VEK_BENCH_PAIR(NegF32, Neg<IntoType<f32>>, f32, f32, -x)
VEK_BENCH_PAIR(SignF32, Sign<IntoType<f32>>, f32, f32, std::isnan(x) ? x : std::copysign(1.0f, x))
VEK_BENCH_PAIR(FloorF32, Floor<IntoType<f32>>, f32, f32, std::floor(x))
VEK_BENCH_PAIR(RoundF32, Round<IntoType<f32>>, f32, f32, std::round(x))
VEK_BENCH_PAIR(FloorF64, Floor<IntoType<f64>>, f64, f64, std::floor(x))
VEK_BENCH_PAIR(SqrtF32, Sqrt<IntoType<f32>>, f32, f32, std::sqrt(x))
VEK_BENCH_PAIR(ExpF32, Exp<IntoType<f32>>, f32, f32, ::expf(x))
VEK_BENCH_PAIR(SinF64, Sin<IntoType<f64>>, f64, f64, ::sin(x))
VEK_BENCH_PAIR(IsNanF32, IsNan<IntoType<f32>>, f32, Bool, Bool::from_bool(x != x))
VEK_BENCH_PAIR(SquareF16, Square<IntoType<f16>>, f16, f16, f16::from_f32(x.to_f32() * x.to_f32()))
VEK_BENCH_PAIR(FloorF16, Floor<IntoType<f16>>, f16, f16, f16::from_f32(std::floor(x.to_f32())))
VEK_BENCH_PAIR(ExpF16, Exp<IntoType<f16>>, f16, f16, f16::from_f32(::expf(x.to_f32())))
VEK_BENCH_PAIR(AbsC64, Abs<IntoType<Complex<f32>>>, Complex<f32>, f32, ::hypotf(x.real(), x.imag()))
VEK_BENCH_PAIR(SquareC128, Square<IntoType<Complex<f64>>>, Complex<f64>, Complex<f64>,
               Complex<f64>(x.real() * x.real() - x.imag() * x.imag(), 2 * x.real() * x.imag()))

}  // namespace

// Supplies main, which runs every benchmark registered in this file.
BENCHMARK_MAIN();
