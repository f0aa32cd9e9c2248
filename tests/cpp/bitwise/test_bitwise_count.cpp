// CountOnes, CountZeros, LeadingZeros and TrailingZeros: u32 counts of the W-bit pattern.
// np.bitwise_count agrees with CountOnes for unsigned and non-negative values only: it counts
// the bits of |x| for a negative signed x, where CountOnes counts the two's-complement pattern
// (i8 -1 gives 8, not 1).  The references below are the standard library's bit functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "op1_fixture.hpp"
#include "ops/bitwise/bitwise.hpp"
#include "ops/bitwise/bitwise_count_isa.hpp"
#include "storage/scalar.hpp"

using namespace vek;
using namespace vek::op1test;

namespace {

template <class T>
using U = std::make_unsigned_t<T>;

// Reference counts on the unsigned pattern, so a signed value and the unsigned value with the same
// bits give the same count; the std bit functions take only unsigned types.
struct Ones {
    template <class T>
    uint32_t operator()(T x) const {
        return static_cast<uint32_t>(std::popcount(static_cast<U<T>>(x)));
    }
};
struct Zeros {
    template <class T>
    uint32_t operator()(T x) const {
        // Zeros are the width minus the ones, so for int16_t -1 it is 16 - 16 = 0.
        return static_cast<uint32_t>(8 * sizeof(T)) - static_cast<uint32_t>(std::popcount(static_cast<U<T>>(x)));
    }
};
struct Leading {
    template <class T>
    uint32_t operator()(T x) const {
        // countl_zero of 0 is the full width, 8 for an 8-bit type.
        return static_cast<uint32_t>(std::countl_zero(static_cast<U<T>>(x)));
    }
};
struct Trailing {
    template <class T>
    uint32_t operator()(T x) const {
        // countr_zero of 0 is also the full width.
        return static_cast<uint32_t>(std::countr_zero(static_cast<U<T>>(x)));
    }
};

// Every pattern of an 8- or 16-bit type; for wider types every single bit, every run of low and
// of high ones, and spread values.
template <class T>
std::vector<T> inputs() {
    constexpr unsigned W = 8 * sizeof(T);
    std::vector<T> v;
    if constexpr (W <= 16) {
        // A uint32_t counter is needed: a U<T> counter would wrap to 0 after the maximum, and the
        // loop would never end. This gives 256 or 65536 values.
        for (uint32_t x = 0; x <= std::numeric_limits<U<T>>::max(); ++x) v.push_back(static_cast<T>(static_cast<U<T>>(x)));
    } else {
        v.push_back(0);
        // 0, then four patterns for each bit k (129 values for 32 bits, 257 for 64), then LCG
        // values up to 3000 in all.
        for (unsigned k = 0; k < W; ++k) {
            const U<T> bit = U<T>{1} << k;
            v.push_back(static_cast<T>(bit));
            // Bits 0..k set: for k = 3, 0b1111.
            v.push_back(static_cast<T>(static_cast<U<T>>(bit | (bit - 1))));     // low ones
            // Bits k..W-1 set: for k = 0 every bit, for k = W-1 only the top one.
            v.push_back(static_cast<T>(static_cast<U<T>>(~(bit - 1))));          // high ones
            // Bit k with bit 0; for k = 0 this is just 1.
            v.push_back(static_cast<T>(static_cast<U<T>>(bit | U<T>{1})));       // two bits
        }
        uint64_t s = 777;
        while (v.size() < 3000) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            // The top W bits of the generator's state.
            v.push_back(static_cast<T>(static_cast<U<T>>(s >> (64 - W))));
        }
    }
    return v;
}

template <class K, class T, class Ref>
void check_kernel(const std::vector<T>& in, Ref ref) {
    using P = Op1Stage<T, K>;
    static_assert(std::is_same_v<typename P::Output, uint32_t>);
    // Windows of at most 4096 elements: the 65536 uint16_t patterns give 16 windows, 3000 wide
    // inputs give one.
    for (std::size_t start = 0; start < in.size(); start += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, in.size() - start);
        const std::vector<T> window(in.begin() + static_cast<std::ptrdiff_t>(start),
                                    in.begin() + static_cast<std::ptrdiff_t>(start + n));
        std::vector<uint32_t> want;
        for (T x : window) want.push_back(ref(x));
        // Around the 32- (16-) element block of the all-contiguous loop once, then whole windows.
        std::vector<uint64_t> counts{n};
        // Only the first window runs the short counts; counts longer than the window are dropped,
        // so a 256-element input keeps 0 through 100 and 256.
        if (start == 0) counts = {0, 1, 15, 16, 17, 31, 32, 33, 100, n};
        std::erase_if(counts, [n](uint64_t c) { return c > n; });
        check_stage_loops<P>(plain_stage<P>(), window, want, counts);
        // After a fatal failure, stop here so one wrong kernel doesn't fail every later window as
        // well.
        if (testing::Test::HasFatalFailure()) return;
    }
    // Node reads take only the first 200 inputs (or fewer).
    std::vector<T> few(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(in.size(), 200)));
    std::vector<uint32_t> want;
    for (T x : few) want.push_back(ref(x));
    check_node_reads<T, uint32_t>([](IntoType<T> v) { return Op1Kind<IntoType<T>, K>::make(std::move(v)); }, few,
                                  want);
}

template <class T>
void check_type() {
    // All four count kernels see the same input.
    SCOPED_TRACE(std::string(scalar_kind_name(scalar_kind_of<T>)));
    const std::vector<T> in = inputs<T>();
    check_kernel<CountOnesKernel>(in, Ones{});
    check_kernel<CountZerosKernel>(in, Zeros{});
    check_kernel<LeadingZerosKernel>(in, Leading{});
    check_kernel<TrailingZerosKernel>(in, Trailing{});
}

// The four counts of x through nodes.
template <class T>
std::vector<uint32_t> counts_of(T x) {
    ReadContext ctx;
    // A one-element Scalar of shape {1} holding x, read over the range [0, 1).
    const ArrayStorageAny h = ArrayStorageAny::make(*Scalar<T>::make(std::vector<uint64_t>{1}, {}, x));
    Ranges r;
    r.push(Range{0, 1});
    std::vector<uint32_t> out;
    // Builds one node of the given type over h and appends its single count. The calls below give
    // the order ones, zeros, leading, trailing, the columns of the edge table.
    auto one = [&]<class Node>() {
        const Node node = *Node::make(*IntoType<T>::make(h));
        out.push_back(at<uint32_t>(*node.read_data(r, ctx, nullptr), {0}));
    };
    one.template operator()<CountOnes<IntoType<T>>>();
    one.template operator()<CountZeros<IntoType<T>>>();
    one.template operator()<LeadingZeros<IntoType<T>>>();
    one.template operator()<TrailingZeros<IntoType<T>>>();
    return out;
}

// Every instruction set's all-contiguous loop of `op` against the reference, at an odd address
// and over lengths around the vector and block sizes; it writes exactly `n` counts.  The node
// tests above reach only the best set the machine has.
template <class T, class Ref>
void check_dense_builds(CountOp op, Ref ref) {
    const std::vector<T> in = inputs<T>();
    for (CountIsa isa : COUNT_ISAS) {
        // Sets the machine lacks are skipped, so a run covers only what its CPU has.
        if (!count_isa_supported(isa)) continue;
        SCOPED_TRACE(count_isa_name(isa));
        const CountDenseFn dense = count_dense_kernel(isa, op, sizeof(T));
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{31},
                              std::size_t{32}, std::size_t{33}, std::size_t{255}, in.size()}) {
            // One spare byte in front, so the loop reads from an odd address.
            std::vector<std::byte> src(1 + n * sizeof(T));
            if (n != 0) std::memcpy(src.data() + 1, in.data(), n * sizeof(T));
            // The counts go to dst + 1, between two MARK bytes; those must still read MARK
            // afterward, so no byte before the first count or after the nth count is written.
            std::vector<std::byte> dst(2 + 4 * n, MARK);
            // n ends at the whole input: 256 patterns for uint8_t, 65536 for int16_t, 3000 for the
            // wider types.
            dense(src.data() + 1, dst.data() + 1, n);
            ASSERT_EQ(dst.front(), MARK);
            ASSERT_EQ(dst.back(), MARK);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(load<uint32_t>(dst.data() + 1 + 4 * i), ref(in[i])) << "element " << i << " of " << n;
        }
    }
}

template <class T>
void check_dense_type() {
    SCOPED_TRACE(std::string(scalar_kind_name(scalar_kind_of<T>)));
    check_dense_builds<T>(CountOp::Ones, Ones{});
    check_dense_builds<T>(CountOp::Zeros, Zeros{});
    check_dense_builds<T>(CountOp::LeadingZeros, Leading{});
    check_dense_builds<T>(CountOp::TrailingZeros, Trailing{});
}

}  // namespace

TEST(BitwiseCount, EveryInstructionSetAgreesWithTheReference) {
    // One type of each width, signed and unsigned mixed.
    check_dense_type<uint8_t>();
    check_dense_type<int16_t>();
    check_dense_type<uint32_t>();
    check_dense_type<int64_t>();
}

TEST(BitwiseCount, EveryPatternOfNarrowTypes) {
    check_type<uint8_t>();
    check_type<int8_t>();
    check_type<uint16_t>();
    check_type<int16_t>();
}

TEST(BitwiseCount, WideTypes) {
    check_type<uint32_t>();
    check_type<int32_t>();
    check_type<uint64_t>();
    check_type<int64_t>();
}

// Ones, zeros, leading and trailing zeros; a signed value and the unsigned value of its pattern
// agree.
TEST(BitwiseCount, EdgeTable) {
    using C = std::vector<uint32_t>;
    // Columns: ones, zeros, leading zeros, trailing zeros. int8_t 2 is 0b00000010: one one, seven
    // zeros, six leading, one trailing.
    EXPECT_EQ(counts_of<int8_t>(0), (C{0, 8, 8, 8}));
    EXPECT_EQ(counts_of<int8_t>(1), (C{1, 7, 7, 0}));
    EXPECT_EQ(counts_of<int8_t>(2), (C{1, 7, 6, 1}));
    EXPECT_EQ(counts_of<int8_t>(-1), (C{8, 0, 0, 0}));
    EXPECT_EQ(counts_of<uint8_t>(255), (C{8, 0, 0, 0}));
    // -128 has the pattern of uint8_t 128, only the top bit, so both give the same row.
    EXPECT_EQ(counts_of<int8_t>(-128), (C{1, 7, 0, 7}));
    EXPECT_EQ(counts_of<uint8_t>(128), (C{1, 7, 0, 7}));
    EXPECT_EQ(counts_of<int8_t>(127), (C{7, 1, 1, 0}));
    EXPECT_EQ(counts_of<int16_t>(0), (C{0, 16, 16, 16}));
    EXPECT_EQ(counts_of<int16_t>(1), (C{1, 15, 15, 0}));
    EXPECT_EQ(counts_of<uint16_t>(65535), (C{16, 0, 0, 0}));
    EXPECT_EQ(counts_of<int16_t>(-32768), (C{1, 15, 0, 15}));
    EXPECT_EQ(counts_of<int16_t>(32767), (C{15, 1, 1, 0}));
    EXPECT_EQ(counts_of<int32_t>(0), (C{0, 32, 32, 32}));
    EXPECT_EQ(counts_of<uint32_t>(1), (C{1, 31, 31, 0}));
    EXPECT_EQ(counts_of<int32_t>(-1), (C{32, 0, 0, 0}));
    EXPECT_EQ(counts_of<uint32_t>(4294967295u), (C{32, 0, 0, 0}));
    EXPECT_EQ(counts_of<int32_t>(std::numeric_limits<int32_t>::min()), (C{1, 31, 0, 31}));
    EXPECT_EQ(counts_of<int32_t>(std::numeric_limits<int32_t>::max()), (C{31, 1, 1, 0}));
    // Only bit 16 set: 15 zeros above it and 16 below.
    EXPECT_EQ(counts_of<uint32_t>(1u << 16), (C{1, 31, 15, 16}));
    EXPECT_EQ(counts_of<int64_t>(0), (C{0, 64, 64, 64}));
    EXPECT_EQ(counts_of<int64_t>(1), (C{1, 63, 63, 0}));
    EXPECT_EQ(counts_of<uint64_t>(~uint64_t{0}), (C{64, 0, 0, 0}));
    EXPECT_EQ(counts_of<int64_t>(std::numeric_limits<int64_t>::min()), (C{1, 63, 0, 63}));
    EXPECT_EQ(counts_of<uint64_t>(uint64_t{1} << 63), (C{1, 63, 0, 63}));
    EXPECT_EQ(counts_of<int64_t>(std::numeric_limits<int64_t>::max()), (C{63, 1, 1, 0}));
}

// Four output bytes per element whatever the input width, written through the destination's
// own strides.
TEST(BitwiseCount, U32OutputLayout) {
    ReadContext ctx;
    // Input elements one byte apart, three of them.
    const ArrayStorageAny h = plain_handle<int8_t>({-1, 0, 1}, 1, {3}, {1});
    const auto node = *CountOnes<IntoType<int8_t>>::make(*IntoType<int8_t>::make(h));
    EXPECT_EQ(&node.dtype(), &static_dtype<uint32_t>());
    Ranges r;
    r.push(Range{0, 3});
    const StridedBuf b = *node.read_data(r, ctx, nullptr);
    // The output steps 4 bytes per element, the width of a u32 count, while the input steps one.
    EXPECT_EQ(b.strides()[0], 4);
    const std::byte* p = b.data().data();
    // -1 has 8 ones, 0 has none and 1 has one; each count fills four bytes, low byte first in the
    // expected bytes.
    EXPECT_EQ(std::vector<std::byte>(p, p + 12),
              (std::vector<std::byte>{std::byte{8}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0},
                                      std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0},
                                      std::byte{0}, std::byte{0}}));

    // A 64-bit input into a u32 destination of stride 12 bytes.
    const ArrayStorageAny w = plain_handle<uint64_t>({~uint64_t{0}, 0, 1}, 1, {3}, {1});
    const auto zeros = *LeadingZeros<IntoType<uint64_t>>::make(*IntoType<uint64_t>::make(w));
    // Three slots of 12 bytes, all set to MARK first.
    std::vector<std::byte> mem(36, MARK);
    ByteStrides s;
    s.push(12);
    StridedBuf dest = StridedBuf::slice(mem, s);
    const StridedBuf got = *zeros.read_data(r, ctx, &dest);
    // The result lies in the caller's memory rather than a buffer of its own.
    EXPECT_EQ(got.data().data(), mem.data());
    // Leading zeros of all ones, of 0 and of 1 in 64 bits.
    const uint32_t want[3] = {0, 64, 63};
    for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(load<uint32_t>(mem.data() + 12 * k), want[k]);
    for (std::size_t b2 = 0; b2 < mem.size(); ++b2)
        if (b2 % 12 >= 4) {
            EXPECT_EQ(mem[b2], MARK) << b2;
        }
}
