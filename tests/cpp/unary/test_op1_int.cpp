// Integer Neg, Abs, Square and Sign: wrapping results, signed minimums, and the four loops at
// block and step boundaries, directly and through nodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "op1_fixture.hpp"
#include "ops/unary/op1.hpp"

using namespace vek;
using namespace vek::op1test;

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// References in 128-bit arithmetic, reduced modulo 2^N.
template <class T>
T wrap(i128 v) {
    // Truncates through unsigned types, so the value is reduced modulo 2^N and then read as T: for
    // int8, -(-128) = 128 becomes 0x80, which reads as -128.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<u128>(v)));
}
template <class K, class T>
T reference(T x) {
    // Widening to 128 bits makes -v and v * v exact before wrapping, even for the 64-bit minimum.
    const i128 v = x;
    if constexpr (std::is_same_v<K, NegKernel>) return wrap<T>(-v);
    if constexpr (std::is_same_v<K, AbsKernel>) return wrap<T>(v < 0 ? -v : v);
    // The product is taken unsigned, where wrapping is defined; for int8, 12 gives 144, which
    // wraps to -112.
    if constexpr (std::is_same_v<K, SquareKernel>) return wrap<T>(static_cast<i128>(static_cast<u128>(v) * static_cast<u128>(v)));
    // Gives -1, 0 or 1; an unsigned input is never below zero, so any nonzero value gives 1.
    if constexpr (std::is_same_v<K, SignKernel>) return static_cast<T>((v > 0) - (v < 0));
}

template <class T>
std::vector<T> inputs(std::size_t n) {
    using L = std::numeric_limits<T>;
    // For unsigned T, T(-1) is the maximum and min() + 1 is 1, so some edge values repeat.
    std::vector<T> v = {L::min(), L::max(), T(0), T(1), T(-1), T(L::min() + 1), T(L::max() - 1), T(16), T(-16)};
    // The seed differs by width and signedness, so each type draws its own repeatable sequence;
    // the cast keeps only each draw's low bits.
    std::mt19937_64 rng(sizeof(T) * 7 + std::is_signed_v<T>);
    while (v.size() < n) v.push_back(static_cast<T>(rng()));
    return v;
}

template <class K, class T>
void check_pair() {
    SCOPED_TRACE(testing::Message() << K::NAME << " over " << fmt::format("{}", static_dtype<T>()));
    const std::vector<T> in = inputs<T>(300);
    std::vector<T> want;
    for (T x : in) want.push_back(reference<K>(x));
    // Zero, lengths either side of 4, 16, 32, 64 and 128, and the full 300.
    check_stage_loops<Op1Stage<T, K>>(plain_stage<Op1Stage<T, K>>(), in, want,
                                      {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 300});
    const std::vector<T> few(in.begin(), in.begin() + 40);
    const std::vector<T> few_want(want.begin(), want.begin() + 40);
    check_node_reads<T, T>([](IntoType<T> v) { return Op1Kind<IntoType<T>, K>::make(std::move(v)); }, few, few_want);
}

template <class K, class... Ts>
void check_kind() {
    (check_pair<K, Ts>(), ...);
}

// Also checks the reference against the kernel, so the literal expectations in EdgeValues vouch
// for the reference that the loop tests rely on.
template <class K, class T>
std::vector<T> apply(std::vector<T> in) {
    std::vector<T> want;
    for (T x : in) want.push_back(reference<K>(x));
    std::vector<T> got(in.size());
    Op1Stage<T, K> p{OperandTyped<T>(Operand::new_input(StridedBuf::view({}, {}), static_dtype<T>())), K{}};
    p.input.chunk_ptr = reinterpret_cast<const std::byte*>(in.data());
    Op1Stage<T, K>::template inner_loop<true, true>(p, PtrMutNoalias{reinterpret_cast<std::byte*>(got.data()), 0}, 0,
                                                   in.size());
    EXPECT_EQ(got, want) << "the reference disagrees with the kernel";
    return got;
}

}  // namespace

TEST(Op1Int, EdgeValues) {
    using V8 = std::vector<int8_t>;
    EXPECT_EQ(apply<NegKernel>(V8{-128, -1, 0, 127}), (V8{-128, 1, 0, -127}));
    EXPECT_EQ(apply<NegKernel>(std::vector<int64_t>{INT64_MIN}), std::vector<int64_t>{INT64_MIN});
    EXPECT_EQ(apply<AbsKernel>(V8{-128, -127, 0, 5}), (V8{-128, 127, 0, 5}));
    EXPECT_EQ(apply<AbsKernel>(std::vector<int32_t>{-3, 0, 5, -7}), (std::vector<int32_t>{3, 0, 5, 7}));
    EXPECT_EQ(apply<AbsKernel>(std::vector<int16_t>{INT16_MIN}), std::vector<int16_t>{INT16_MIN});
    EXPECT_EQ(apply<AbsKernel>(std::vector<int64_t>{INT64_MIN}), std::vector<int64_t>{INT64_MIN});
    // 16^2 = 256 and (-128)^2 = 16384 wrap to 0, and 127^2 = 16129 = 63 * 256 + 1 gives 1.
    EXPECT_EQ(apply<SquareKernel>(V8{12, -12, 16, -128, 127, 11}), (V8{-112, -112, 0, 0, 1, 121}));
    // 255^2 = 65025 = 254 * 256 + 1, so it gives 1.
    EXPECT_EQ(apply<SquareKernel>(std::vector<uint8_t>{15, 16, 255}), (std::vector<uint8_t>{225, 0, 1}));
    EXPECT_EQ(apply<SquareKernel>(std::vector<int32_t>{2, -3, 4}), (std::vector<int32_t>{4, 9, 16}));
    EXPECT_EQ(apply<SquareKernel>(std::vector<int16_t>{256}), std::vector<int16_t>{0});
    EXPECT_EQ(apply<SquareKernel>(std::vector<uint16_t>{256, 65535}), (std::vector<uint16_t>{0, 1}));
    EXPECT_EQ(apply<SquareKernel>(std::vector<uint32_t>{65536}), std::vector<uint32_t>{0});
    EXPECT_EQ(apply<SquareKernel>(std::vector<int64_t>{int64_t{1} << 32}), std::vector<int64_t>{0});
    EXPECT_EQ(apply<SquareKernel>(std::vector<uint64_t>{uint64_t{1} << 32}), std::vector<uint64_t>{0});
    EXPECT_EQ(apply<SignKernel>(std::vector<int32_t>{3, -5, 0}), (std::vector<int32_t>{1, -1, 0}));
    EXPECT_EQ(apply<SignKernel>(std::vector<uint8_t>{1, 0, 5, 128, 255}), (std::vector<uint8_t>{1, 0, 1, 1, 1}));
    EXPECT_EQ(apply<SignKernel>(V8{-128}), V8{-1});
    EXPECT_EQ(apply<SignKernel>(std::vector<uint64_t>{uint64_t{1} << 63}), std::vector<uint64_t>{1});
    EXPECT_EQ(apply<SignKernel>(std::vector<int64_t>{INT64_MIN}), std::vector<int64_t>{-1});
}

// Signed types only, since Neg and Abs do not accept unsigned ones.
TEST(Op1Int, NegAndAbsLoopsAndNodes) {
    check_kind<NegKernel, int8_t, int16_t, int32_t, int64_t>();
    check_kind<AbsKernel, int8_t, int16_t, int32_t, int64_t>();
}

TEST(Op1Int, SquareLoopsAndNodes) {
    check_kind<SquareKernel, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t>();
}

TEST(Op1Int, SignLoopsAndNodes) {
    check_kind<SignKernel, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t>();
}
