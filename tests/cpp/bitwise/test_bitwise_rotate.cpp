// Rotations of the W-bit pattern by a u32 count modulo W (NumPy has no rotation).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bitwise_fixture.hpp"
#include "ops/bitwise/bitwise.hpp"

using namespace vek;
using namespace vek::test;

namespace {

// One bit position at a time: the top bit comes back in at the bottom (left) or the reverse.
template <class T>
T ref_rotate(T v, uint32_t c, bool left) {
    using U = std::make_unsigned_t<T>;
    constexpr unsigned W = 8 * sizeof(T);
    // The work is done on the unsigned type, so the shifts act on the raw bit pattern, which is
    // cast back to T at the end.
    U x = static_cast<U>(v);
    // The count is reduced modulo W. For u8, a count of 9 is one step, and 4294967295 is seven.
    for (uint32_t i = 0; i < c % W; ++i) {
        if (left) {
            // Left rotation saves bit W−1 and feeds it back in at bit 0.
            const U top = static_cast<U>(x >> (W - 1));
            x = static_cast<U>(static_cast<U>(x << 1) | top);
        } else {
            // Right rotation saves bit 0 and feeds it back in at bit W−1.
            const U bottom = static_cast<U>(x & 1u);
            x = static_cast<U>((x >> 1) | static_cast<U>(bottom << (W - 1)));
        }
    }
    return static_cast<T>(x);
}
template <class T>
T ref_left(T v, uint32_t c) {
    return ref_rotate(v, c, true);
}
template <class T>
T ref_right(T v, uint32_t c) {
    return ref_rotate(v, c, false);
}

// Counts 0 to 3W and large ones whose low bits are known.
std::vector<uint32_t> counts_for(unsigned width) {
    // For 16 bits this gives 49 counts (0 to 48), followed by five large ones.
    std::vector<uint32_t> c;
    for (uint32_t k = 0; k <= 3 * width; ++k) c.push_back(k);
    // Since W divides 2^32, 4294967295 ≡ W−1, 4294967294 ≡ W−2, 2147483648 ≡ 0 and 2147483649 ≡ 1
    // modulo W.
    for (uint32_t k : {4294967295u, 4294967294u, 2147483648u, 2147483649u, 0x12345678u}) c.push_back(k);
    return c;
}

template <class T>
void check_type() {
    const std::vector<uint32_t> c = counts_for(8 * sizeof(T));
    // One value is made for each count, so the two lists pair up element by element.
    const std::vector<T> v = spread_values<T>(c.size());
    // Each variant of the kernel is checked against the bit-by-bit reference for every value and
    // count pair.
    check_all_variants<BitwiseRotateLeftKernel, T, uint32_t>(v, c, ref_left<T>);
    check_all_variants<BitwiseRotateRightKernel, T, uint32_t>(v, c, ref_right<T>);
}

// A chunk whose counts are all equal is rotated by that one count; one whose counts differ
// anywhere, in its last element too, element by element.  Both against the rule.
template <class T>
void check_chunks_of_one_count() {
    SCOPED_TRACE(std::string(scalar_kind_name(scalar_kind_of<T>)));
    constexpr uint32_t W = 8 * sizeof(T);
    const std::vector<T> v = spread_values<T>(300);
    // W and W + 3 test the reduction, and 4294967295 acts as W − 1.
    for (uint32_t c : {0u, 1u, W - 1, W, W + 3, 4294967295u}) {
        for (std::size_t n : {std::size_t{1}, std::size_t{33}, std::size_t{129}, std::size_t{300}}) {
            // Each chunk takes the first n of the 300 values.
            const std::vector<T> a(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
            std::vector<uint32_t> b(n, c);
            for (bool last_differs : {false, true}) {
                // Only the final count changes, so a chunk is uneven just at its end. For c =
                // 4294967295, c + 1 wraps to 0 in u32.
                if (last_differs) b.back() = c + 1;
                std::vector<T> left, right;
                for (std::size_t k = 0; k < n; ++k) {
                    left.push_back(ref_left(a[k], b[k]));
                    right.push_back(ref_right(a[k], b[k]));
                }
                // The reference is computed per element, so it applies whether the kernel takes
                // the single-count path or the per-element path.
                EXPECT_EQ(eval_node<BitwiseRotateLeft<T>>(a, b), left) << "count " << c << ", " << n << " elements";
                EXPECT_EQ(eval_node<BitwiseRotateRight<T>>(a, b), right) << "count " << c << ", " << n << " elements";
            }
        }
    }
}

}  // namespace

TEST(BitwiseRotate, ChunksOfOneCount) {
    check_chunks_of_one_count<int8_t>();
    check_chunks_of_one_count<uint8_t>();
    check_chunks_of_one_count<int16_t>();
    check_chunks_of_one_count<uint16_t>();
    check_chunks_of_one_count<int32_t>();
    check_chunks_of_one_count<uint32_t>();
    check_chunks_of_one_count<int64_t>();
    check_chunks_of_one_count<uint64_t>();
}

TEST(BitwiseRotate, EveryByteValueInEveryVariant) {
    // Every value against every count from 0 to 17 and four large counts.
    std::vector<uint8_t> uv;
    std::vector<int8_t> sv;
    std::vector<uint32_t> c;
    // Counts 0 to 17 cover more than two full turns of 8 bits. Modulo 8 the large counts are 7, 0,
    // 3 and 7.
    const uint32_t counts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                               4294967295u, 4294967288u, 2147483651u, 1000000007u};
    // This makes 256 values × 22 counts = 5632 pairs, with each value repeated across every count.
    for (unsigned x = 0; x < 256; ++x)
        for (uint32_t k : counts) {
            uv.push_back(static_cast<uint8_t>(x));
            // The signed list holds the same bit patterns as the unsigned one.
            sv.push_back(static_cast<int8_t>(static_cast<uint8_t>(x)));
            c.push_back(k);
        }
    check_all_variants<BitwiseRotateLeftKernel, uint8_t, uint32_t>(uv, c, ref_left<uint8_t>);
    check_all_variants<BitwiseRotateRightKernel, uint8_t, uint32_t>(uv, c, ref_right<uint8_t>);
    check_all_variants<BitwiseRotateLeftKernel, int8_t, uint32_t>(sv, c, ref_left<int8_t>);
    check_all_variants<BitwiseRotateRightKernel, int8_t, uint32_t>(sv, c, ref_right<int8_t>);
}

TEST(BitwiseRotate, WideTypesInEveryVariant) {
    check_type<int16_t>();
    check_type<uint16_t>();
    check_type<int32_t>();
    check_type<uint32_t>();
    check_type<int64_t>();
    check_type<uint64_t>();
}

TEST(BitwiseRotate, EdgeValues) {
    using u8s = std::vector<uint8_t>;
    using i8s = std::vector<int8_t>;
    using c32 = std::vector<uint32_t>;
    // 10000001 left by 1 wraps its top bit to give 00000011. 00000001 by 3 gives 00001000, and
    // 11110000 by 4 swaps the nibbles.
    EXPECT_EQ(eval_node<BitwiseRotateLeft<uint8_t>>(u8s{0b10000001, 0b00000001, 0b11110000}, c32{1, 3, 4}),
              (u8s{0b00000011, 0b00001000, 0b00001111}));
    EXPECT_EQ(eval_node<BitwiseRotateRight<uint8_t>>(u8s{0b10000001, 0b00001000, 0b00001111}, c32{1, 3, 4}),
              (u8s{0b11000000, 0b00000001, 0b11110000}));
    // 0 and W leave the value, W + 1 acts as 1, 4294967295 as W - 1.
    EXPECT_EQ(eval_node<BitwiseRotateLeft<uint8_t>>(u8s{0x96, 0x96, 0x96, 0x96}, c32{0, 8, 9, 4294967295u}),
              (u8s{0x96, 0x96, 0x2D, 0x4B}));
    // -128 (0x80) left by 1 wraps to 1, and 64 (0x40) becomes 0x80 = -128. -1 has all bits set and
    // is the same under every count.
    EXPECT_EQ(eval_node<BitwiseRotateLeft<int8_t>>(i8s{-128, 64, -1, -1, 0}, c32{1, 1, 5, 4294967295u, 3}),
              (i8s{1, -128, -1, -1, 0}));
    // Rotating 0x80 right brings in a 0 at the top, giving 64 rather than the -64 that an
    // arithmetic shift gives.
    EXPECT_EQ(eval_node<BitwiseRotateRight<int8_t>>(i8s{-128}, c32{1}), i8s{64});
    // A 4-bit rotation of 0x1234 moves one hex digit from one end to the other.
    EXPECT_EQ(eval_node<BitwiseRotateLeft<int16_t>>(std::vector<int16_t>{0x1234}, c32{4}),
              std::vector<int16_t>{0x2341});
    EXPECT_EQ(eval_node<BitwiseRotateRight<int16_t>>(std::vector<int16_t>{0x1234}, c32{4}),
              std::vector<int16_t>{0x4123});
    // Bit 0 rotated right lands in bit 31, which for i32 is the minimum value.
    EXPECT_EQ(eval_node<BitwiseRotateRight<int32_t>>(std::vector<int32_t>{1}, c32{1}),
              std::vector<int32_t>{std::numeric_limits<int32_t>::min()});
    EXPECT_EQ(eval_node<BitwiseRotateRight<uint32_t>>(std::vector<uint32_t>{1}, c32{1}),
              std::vector<uint32_t>{2147483648u});
    // 64 ≡ 0, 65 ≡ 1 and 4294967295 ≡ 63 modulo 64.
    EXPECT_EQ(eval_node<BitwiseRotateLeft<uint64_t>>(std::vector<uint64_t>{1, 1, 1}, c32{64, 65, 4294967295u}),
              (std::vector<uint64_t>{1, 2, uint64_t{1} << 63}));
    // Left by 4294967295 is right by 1.
    const std::vector<uint64_t> v = spread_values<uint64_t>(50);
    // A left rotation by W − 1 is the same as a right rotation by 1.
    EXPECT_EQ(eval_node<BitwiseRotateLeft<uint64_t>>(v, c32(50, 4294967295u)),
              eval_node<BitwiseRotateRight<uint64_t>>(v, c32(50, 1)));
}

// The count stream has its own element size (4 bytes) beside values of 1, 2 and 8 bytes.
TEST(BitwiseRotate, EveryLayoutAndBroadcastCounts) {
    // The 3×150 shape holds 450 elements, one count for each.
    const U64s shape{3, 150};
    std::vector<uint32_t> c;
    // The products wrap in u32 arithmetic, so large counts appear alongside small ones.
    for (uint32_t k = 0; k < 450; ++k) c.push_back(k * 2654435761u);
    check_layouts<BitwiseRotateLeft<int8_t>>(shape, spread_values<int8_t>(450), c, ref_left<int8_t>);
    check_layouts<BitwiseRotateRight<uint16_t>>(shape, spread_values<uint16_t>(450), c, ref_right<uint16_t>);
    check_layouts<BitwiseRotateLeft<int64_t>>(shape, spread_values<int64_t>(450), c, ref_left<int64_t>);

    // For u8 these counts reduce to 0, 1, 0, 1, 7, and for i32 to 0, 1, 8, 9, 31.
    for (uint32_t count : {0u, 1u, 8u, 9u, 4294967295u}) {
        check_broadcast_count<BitwiseRotateLeft<uint8_t>, uint8_t, uint32_t>(spread_values<uint8_t>(4 * 96), count);
        check_broadcast_count<BitwiseRotateRight<int32_t>, int32_t, uint32_t>(spread_values<int32_t>(4 * 96), count);
    }
}

// A u32 value input rotates the same bits as an i32 one.
TEST(BitwiseRotate, SignedAndUnsignedOfOneWidth) {
    const std::vector<uint32_t> u = spread_values<uint32_t>(100);
    std::vector<int32_t> s;
    // Each signed value has the same bits as its unsigned partner.
    for (uint32_t x : u) s.push_back(static_cast<int32_t>(x));
    std::vector<uint32_t> c;
    for (uint32_t k = 0; k < 100; ++k) c.push_back(k * 3);
    const auto ur = eval_node<BitwiseRotateRight<uint32_t>>(u, c);
    const auto sr = eval_node<BitwiseRotateRight<int32_t>>(s, c);
    // Casting the signed result back to u32 compares bit patterns. Rotation brings bits back in
    // rather than filling with the sign, so the two must agree.
    for (std::size_t k = 0; k < u.size(); ++k) EXPECT_EQ(static_cast<uint32_t>(sr[k]), ur[k]) << k;
}

// The count view is u32 for every value type; other count types are refused when the view is
// made, and a value view must be of the value type.
TEST(BitwiseRotate, CountAndValueTypesAreChecked) {
    const auto i32 = dense_array<int32_t>({2}, {1, 2});
    const auto u64 = dense_array<uint64_t>({2}, {1, 2});
    const auto u8 = dense_array<uint8_t>({2}, {1, 2});
    // Tries to view a handle as u32 counts and returns the message of the refusal.
    auto as_count = [](const ArrayStorageAny& h) {
        auto r = IntoType<uint32_t>::make(h);
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedDtype);
        return r.error().message();
    };
    // Even i32, which has the same width, is refused: the count dtype must be u32 exactly.
    EXPECT_EQ(as_count(i32.handle), "expected dtype u32 but got i32");
    EXPECT_EQ(as_count(u64.handle), "expected dtype u32 but got u64");
    EXPECT_EQ(as_count(u8.handle), "expected dtype u32 but got u8");
    // A value view must match its dtype exactly too.
    auto value = IntoType<int16_t>::make(i32.handle);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message(), "expected dtype i16 but got i32");

    const auto counts = dense_array<uint32_t>({3}, {1, 2, 3});
    // The counts' shape [3] differs from the values' shape [2], so make refuses to build the node.
    auto mismatch = BitwiseRotateLeft<uint8_t>::make(u8.view(), counts.view());
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(mismatch.error().message(), "Op2 shape mismatch between `a` [2] and `b` [3]");
}
