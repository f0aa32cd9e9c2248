// Not, ReverseBits and SwapBytes.  Not agrees with np.invert (np.logical_not for bool) and
// SwapBytes with ndarray.byteswap; NumPy has no bit reversal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "op1_fixture.hpp"
#include "ops/bitwise/bitwise.hpp"

using namespace vek;
using namespace vek::op1test;

namespace {

// Reference for Not: complementing the unsigned form and casting back gives the two's-complement
// pattern, so int8_t 5 (0x05) becomes 0xFA, which is -6 as EdgeValues expects.
template <class T>
T ref_not(T x) {
    return static_cast<T>(~static_cast<std::make_unsigned_t<T>>(x));
}
template <class T>
T ref_reverse(T x) {
    using U = std::make_unsigned_t<T>;
    // W is the width in bits, 8 for a one-byte type up to 64 for an eight-byte one.
    constexpr unsigned W = 8 * sizeof(T);
    const U u = static_cast<U>(x);
    U r = 0;
    // Bit k of the input sets bit W-1-k of the result, so 0xAA (bits 7, 5, 3, 1) becomes 0x55
    // (bits 0, 2, 4, 6).
    for (unsigned k = 0; k < W; ++k)
        if ((u >> k) & 1u) r = static_cast<U>(r | static_cast<U>(U{1} << (W - 1 - k)));
    return static_cast<T>(r);
}
template <class T>
T ref_swap(T x) {
    // Reference for SwapBytes: reversing the object's bytes gives the byte-swapped value on either
    // host byte order, so uint16_t 0x0102 becomes 0x0201.
    unsigned char b[sizeof(T)];
    std::memcpy(b, &x, sizeof b);
    std::reverse(b, b + sizeof b);
    T r;
    std::memcpy(&r, b, sizeof b);
    return r;
}

// Every pattern of an 8- or 16-bit type; 5000 spread over a wider one, edges first.
template <class T>
std::vector<T> inputs() {
    using U = std::make_unsigned_t<T>;
    std::vector<T> v;
    if constexpr (sizeof(T) <= 2) {
        // The counter is uint32_t because a counter of type U could never exceed U's maximum and
        // the loop would not end; this yields 256 or 65536 values, each pattern once.
        for (uint32_t x = 0; x <= std::numeric_limits<U>::max(); ++x) v.push_back(static_cast<T>(static_cast<U>(x)));
    } else {
        // Five edges come first: zero, one, all ones, the largest signed value and the smallest
        // signed pattern.
        for (U e : {U{0}, U{1}, static_cast<U>(~U{0}), static_cast<U>(~U{0} >> 1), static_cast<U>((~U{0} >> 1) + 1)})
            v.push_back(static_cast<T>(e));
        uint64_t s = 12345;
        while (v.size() < 5000) {
            // A 64-bit linear congruential step from a fixed seed, so every run draws the same
            // values.
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            // Keeps the top 8*sizeof(T) bits of the state: 32 of them for a 32-bit type, all 64
            // for a 64-bit one.
            v.push_back(static_cast<T>(static_cast<U>(s >> (64 - 8 * sizeof(T)))));
        }
    }
    return v;
}

// The four loops of the stage over `in`, in windows of at most 4096 elements, against want.
template <class K, class T, class Ref>
void check_loops(const std::vector<T>& in, Ref ref) {
    using P = Op1Stage<T, K>;
    using Out = typename P::Output;
    // The 65536 patterns of a 16-bit type are checked as 16 windows; the 5000 wide inputs as one
    // window of 4096 and one of 904.
    for (std::size_t start = 0; start < in.size(); start += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, in.size() - start);
        const std::vector<T> window(in.begin() + static_cast<std::ptrdiff_t>(start),
                                    in.begin() + static_cast<std::ptrdiff_t>(start + n));
        std::vector<Out> want;
        for (T x : window) want.push_back(ref(x));
        // Below, at and above one 128-byte block once, then whole windows.
        std::vector<uint64_t> counts{n};
        // Only the first window also tries the small counts; a uint8_t block holds 128 elements,
        // giving 127, 128 and 129, and a 64-bit block holds 16, giving 15, 16 and 17.
        if (start == 0) counts = {0, 1, 128 / sizeof(T) - 1, 128 / sizeof(T), 128 / sizeof(T) + 1, n};
        // Counts larger than the window are dropped, since the loops can only be given elements
        // the window holds.
        std::erase_if(counts, [n](uint64_t c) { return c > n; });
        check_stage_loops<P>(plain_stage<P>(), window, want, counts);
        // Stops at the first fatal failure so later windows do not repeat it.
        if (testing::Test::HasFatalFailure()) return;
    }
}

template <class K, class T, class Ref>
void check_reads(Ref ref) {
    std::vector<T> in = inputs<T>();
    // Node reads use at most the first 300 inputs, which for narrow types are the patterns 0 to
    // 299.
    in.resize(std::min<std::size_t>(in.size(), 300));
    std::vector<T> want;
    for (T x : in) want.push_back(ref(x));
    // The factory wraps each input node in the operator node of kernel K, the same operation the
    // loop checks ran directly.
    check_node_reads<T, T>([](IntoType<T> v) { return Op1Kind<IntoType<T>, K>::make(std::move(v)); }, in, want);
}

template <class T>
void check_type() {
    // Names the element type in every failure reported below.
    SCOPED_TRACE(std::string(scalar_kind_name(scalar_kind_of<T>)));
    const std::vector<T> in = inputs<T>();
    check_loops<NotKernel>(in, ref_not<T>);
    check_loops<ReverseBitsKernel>(in, ref_reverse<T>);
    check_loops<SwapBytesKernel>(in, ref_swap<T>);
    check_reads<NotKernel, T>(ref_not<T>);
    check_reads<ReverseBitsKernel, T>(ref_reverse<T>);
    check_reads<SwapBytesKernel, T>(ref_swap<T>);
}

// Evaluates Node over a one-dimensional array holding `in`: it reads the whole range [0, n) and
// copies each element of the result out in order.
template <class Node, class T>
std::vector<T> eval(std::vector<T> in) {
    ReadContext ctx;
    const ArrayStorageAny h = plain_handle(in, 1, {in.size()}, {1});
    // Both make results are dereferenced without a check, so the inputs used here must build valid
    // nodes.
    const auto node = *Node::make(*IntoType<T>::make(h));
    Ranges r;
    r.push(Range{0, in.size()});
    const StridedBuf b = *node.read_data(r, ctx, nullptr);
    std::vector<T> out;
    for (uint64_t k = 0; k < in.size(); ++k) out.push_back(at<T>(b, {k}));
    return out;
}

}  // namespace

TEST(BitwiseUnary, EveryPatternOfNarrowTypes) {
    check_type<uint8_t>();
    check_type<int8_t>();
    check_type<uint16_t>();
    check_type<int16_t>();
}

TEST(BitwiseUnary, WideTypes) {
    check_type<uint32_t>();
    check_type<int32_t>();
    check_type<uint64_t>();
    check_type<int64_t>();
}

TEST(BitwiseUnary, EdgeValues) {
    EXPECT_EQ((eval<Not<IntoType<uint8_t>>>(std::vector<uint8_t>{0x0F, 0xF0, 0x00})),
              (std::vector<uint8_t>{0xF0, 0x0F, 0xFF}));
    // ~0 is all ones, which is -1 as int32_t.
    EXPECT_EQ((eval<Not<IntoType<int32_t>>>(std::vector<int32_t>{0})), std::vector<int32_t>{-1});
    EXPECT_EQ((eval<Not<IntoType<int8_t>>>(std::vector<int8_t>{5})), std::vector<int8_t>{-6});
    // The complement of 0x8000000000000000 is 0x7FFFFFFFFFFFFFFF, the largest int64_t.
    EXPECT_EQ((eval<Not<IntoType<int64_t>>>(std::vector<int64_t>{std::numeric_limits<int64_t>::min()})),
              std::vector<int64_t>{std::numeric_limits<int64_t>::max()});

    EXPECT_EQ((eval<ReverseBits<IntoType<uint8_t>>>(std::vector<uint8_t>{0x01, 0x80, 0xAA})),
              (std::vector<uint8_t>{0x80, 0x01, 0x55}));
    // -128 is 0x80, whose only set bit moves to bit 0, and 1 moves back to 0x80.
    EXPECT_EQ((eval<ReverseBits<IntoType<int8_t>>>(std::vector<int8_t>{1, -128})), (std::vector<int8_t>{-128, 1}));
    EXPECT_EQ((eval<ReverseBits<IntoType<uint16_t>>>(std::vector<uint16_t>{1})), std::vector<uint16_t>{0x8000});
    // All ones reversed stay all ones.
    EXPECT_EQ((eval<ReverseBits<IntoType<int32_t>>>(std::vector<int32_t>{-1})), std::vector<int32_t>{-1});
    EXPECT_EQ((eval<ReverseBits<IntoType<uint64_t>>>(std::vector<uint64_t>{0x0123456789ABCDEFull})),
              std::vector<uint64_t>{0xF7B3D591E6A2C480ull});

    EXPECT_EQ((eval<SwapBytes<IntoType<uint32_t>>>(std::vector<uint32_t>{0x12345678})),
              std::vector<uint32_t>{0x78563412});
    EXPECT_EQ((eval<SwapBytes<IntoType<uint16_t>>>(std::vector<uint16_t>{0x0102})), std::vector<uint16_t>{0x0201});
    // 255 is 0x00FF; swapped it is 0xFF00, which is -256 as int16_t.
    EXPECT_EQ((eval<SwapBytes<IntoType<int16_t>>>(std::vector<int16_t>{255})), std::vector<int16_t>{-256});
    // 1 is 0x00000001; swapped it is 0x01000000, that is 16777216.
    EXPECT_EQ((eval<SwapBytes<IntoType<int32_t>>>(std::vector<int32_t>{1})), std::vector<int32_t>{16777216});
    EXPECT_EQ((eval<SwapBytes<IntoType<uint64_t>>>(std::vector<uint64_t>{0x0102030405060708ull})),
              std::vector<uint64_t>{0x0807060504030201ull});
    // One byte has nothing to swap.
    std::vector<uint8_t> bytes(300);
    // k * 7 wraps modulo 256, and 300 one-byte elements span more than one 128-byte block.
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 7);
    EXPECT_EQ(eval<SwapBytes<IntoType<uint8_t>>>(bytes), bytes);
    EXPECT_EQ((eval<SwapBytes<IntoType<int8_t>>>(std::vector<int8_t>{-128, -1, 0, 127})),
              (std::vector<int8_t>{-128, -1, 0, 127}));
}

// Any non-zero byte is true, so Not of every true byte is 0 and Not of 0 is 1.
TEST(BitwiseUnary, NotOfBool) {
    std::vector<Bool> in;
    std::vector<Bool> want;
    // Every byte value is used as a Bool, and only byte 0 expects the result 1.
    for (unsigned b = 0; b < 256; ++b) {
        in.push_back(Bool{static_cast<uint8_t>(b)});
        want.push_back(Bool{static_cast<uint8_t>(b == 0)});
    }
    using P = Op1Stage<Bool, NotKernel>;
    // Counts below, at and above the 128-element block of a one-byte type, then all 256.
    check_stage_loops<P>(plain_stage<P>(), in, want, {0, 1, 127, 128, 129, 256});
    const std::vector<Bool> small(in.begin(), in.begin() + 40), small_want(want.begin(), want.begin() + 40);
    check_node_reads<Bool, Bool>([](IntoType<Bool> v) { return Not<IntoType<Bool>>::make(std::move(v)); }, small,
                                 small_want);
    // Bool{2} is a true that is not byte 1, and Not still gives byte 0 for it.
    const std::vector<Bool> got = eval<Not<IntoType<Bool>>>(std::vector<Bool>{Bool{1}, Bool{0}, Bool{2}});
    EXPECT_EQ(got[0].byte, 0);
    EXPECT_EQ(got[1].byte, 1);
    EXPECT_EQ(got[2].byte, 0);
}
