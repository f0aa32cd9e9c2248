// And, Or and Xor: integer bit patterns (as np.bitwise_and, np.bitwise_or and np.bitwise_xor,
// which agree with them for every integer type) and bool truth tables, every loop variant,
// reads in every layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "bitwise_fixture.hpp"
#include "ops/bitwise/bitwise.hpp"

using namespace vek;
using namespace vek::test;

namespace {

template <class T>
using U = std::make_unsigned_t<T>;

// Each reference works on the unsigned pattern and casts back, so signed results have the same
// bits as unsigned ones.
template <class T>
T and_of(T x, T y) {
    return static_cast<T>(static_cast<U<T>>(x) & static_cast<U<T>>(y));
}
template <class T>
T or_of(T x, T y) {
    return static_cast<T>(static_cast<U<T>>(x) | static_cast<U<T>>(y));
}
template <class T>
T xor_of(T x, T y) {
    return static_cast<T>(static_cast<U<T>>(x) ^ static_cast<U<T>>(y));
}

// Every (x, y) pair of one-byte patterns.
template <class T>
void all_byte_pairs(std::vector<T>& a, std::vector<T>& b) {
    // 256 * 256 = 65536 pairs appended in order, y changing fastest; the int8_t casts cover
    // -128..127.
    for (unsigned x = 0; x < 256; ++x)
        for (unsigned y = 0; y < 256; ++y) {
            a.push_back(static_cast<T>(static_cast<uint8_t>(x)));
            b.push_back(static_cast<T>(static_cast<uint8_t>(y)));
        }
}

template <class T>
void check_wide_type() {
    const std::vector<T> a = spread_values<T>(300);
    // Both calls run the same generator, so after dropping the first 10 (the edge values) b[i]
    // equals a[i + 10].
    std::vector<T> b = spread_values<T>(310);
    b.erase(b.begin(), b.begin() + 10);  // other partners than a's
    check_all_variants<AndKernel, T, T>(a, b, and_of<T>);
    check_all_variants<OrKernel, T, T>(a, b, or_of<T>);
    check_all_variants<XorKernel, T, T>(a, b, xor_of<T>);
}

}  // namespace

TEST(BitwiseLogic, EveryByteCombinationInEveryVariant) {
    std::vector<uint8_t> ua, ub;
    all_byte_pairs(ua, ub);
    check_all_variants<AndKernel, uint8_t, uint8_t>(ua, ub, and_of<uint8_t>);
    check_all_variants<OrKernel, uint8_t, uint8_t>(ua, ub, or_of<uint8_t>);
    check_all_variants<XorKernel, uint8_t, uint8_t>(ua, ub, xor_of<uint8_t>);
    std::vector<int8_t> sa, sb;
    all_byte_pairs(sa, sb);
    check_all_variants<AndKernel, int8_t, int8_t>(sa, sb, and_of<int8_t>);
    check_all_variants<OrKernel, int8_t, int8_t>(sa, sb, or_of<int8_t>);
    check_all_variants<XorKernel, int8_t, int8_t>(sa, sb, xor_of<int8_t>);
}

TEST(BitwiseLogic, WideTypesInEveryVariant) {
    check_wide_type<int16_t>();
    check_wide_type<uint16_t>();
    check_wide_type<int32_t>();
    check_wide_type<uint32_t>();
    check_wide_type<int64_t>();
    check_wide_type<uint64_t>();
}

TEST(BitwiseLogic, EdgeValues) {
    // -1 has every bit set, so And gives the other operand and Xor its complement: ~90 = -91.
    EXPECT_EQ(eval_node<And<int8_t>>(std::vector<int8_t>{-1}, std::vector<int8_t>{90}), std::vector<int8_t>{90});
    // -128 is the top bit alone; adding bit 0 gives -127.
    EXPECT_EQ(eval_node<Or<int8_t>>(std::vector<int8_t>{-128}, std::vector<int8_t>{1}), std::vector<int8_t>{-127});
    EXPECT_EQ(eval_node<Xor<int8_t>>(std::vector<int8_t>{-1}, std::vector<int8_t>{90}), std::vector<int8_t>{-91});
    // -1 ^ 0x00FF is 0xFF00, -256 as int16_t.
    EXPECT_EQ(eval_node<Xor<int16_t>>(std::vector<int16_t>{-1}, std::vector<int16_t>{255}),
              std::vector<int16_t>{-256});
    EXPECT_EQ(eval_node<Xor<uint16_t>>(std::vector<uint16_t>{65535}, std::vector<uint16_t>{255}),
              std::vector<uint16_t>{65280});
    const uint64_t top = uint64_t{1} << 63, all = ~uint64_t{0};
    EXPECT_EQ(eval_node<Or<uint64_t>>(std::vector<uint64_t>{top}, std::vector<uint64_t>{1}),
              std::vector<uint64_t>{top + 1});
    const std::vector<uint64_t> xs{0, 1, top, 0x0123456789ABCDEFull, all};
    // And with all ones returns every x unchanged.
    EXPECT_EQ(eval_node<And<uint64_t>>(std::vector<uint64_t>(xs.size(), all), xs), xs);
    // INT32_MIN & -1 keeps INT32_MIN; -1 & INT32_MAX keeps INT32_MAX.
    EXPECT_EQ(eval_node<And<int32_t>>(std::vector<int32_t>{std::numeric_limits<int32_t>::min(), -1},
                                      std::vector<int32_t>{-1, std::numeric_limits<int32_t>::max()}),
              (std::vector<int32_t>{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}));
}

TEST(BitwiseLogic, AnArrayWithItself) {
    const std::vector<int32_t> x = spread_values<int32_t>(200);
    const auto a = dense_array<int32_t>({200}, x);
    ReadContext ctx;
    // The same view as both inputs: x & x and x | x give x, and x ^ x gives 0.
    EXPECT_EQ(read_values<int32_t>(*And<int32_t>::make(a.view(), a.view()), ctx), x);
    EXPECT_EQ(read_values<int32_t>(*Or<int32_t>::make(a.view(), a.view()), ctx), x);
    EXPECT_EQ(read_values<int32_t>(*Xor<int32_t>::make(a.view(), a.view()), ctx), std::vector<int32_t>(200, 0));
}

// Any non-zero byte is true and results are 0 or 1: bytes 2 and 0xFF, which NumPy views can
// hold, behave as 1 (as in np.logical_and, np.logical_or and np.logical_xor).
TEST(BitwiseLogic, BoolTruthTablesWithForeignTrueBytes) {
    // 5 * 5 = 25 pairs, every byte against every byte.
    const uint8_t bytes[] = {0, 1, 2, 0x80, 0xFF};
    std::vector<Bool> a, b;
    for (uint8_t x : bytes)
        for (uint8_t y : bytes) {
            a.push_back(Bool{x});
            b.push_back(Bool{y});
        }
    // Repeat past one 128-byte block so blocks and remainders both run.
    const std::vector<Bool> a25 = a, b25 = b;
    // Six more copies give 7 * 25 = 175 elements, more than 128.
    for (int rep = 0; rep < 6; ++rep) {
        a.insert(a.end(), a25.begin(), a25.end());
        b.insert(b.end(), b25.begin(), b25.end());
    }
    // Turns a C++ bool into a Bool byte of 0 or 1.
    auto bit = [](bool v) { return Bool{static_cast<uint8_t>(v)}; };
    check_all_variants<AndKernel, Bool, Bool>(a, b, [&](Bool x, Bool y) { return bit(x.byte != 0 && y.byte != 0); });
    check_all_variants<OrKernel, Bool, Bool>(a, b, [&](Bool x, Bool y) { return bit(x.byte != 0 || y.byte != 0); });
    check_all_variants<XorKernel, Bool, Bool>(a, b,
                                              [&](Bool x, Bool y) { return bit((x.byte != 0) != (y.byte != 0)); });

    // The plain tables through nodes.
    const std::vector<Bool> p{Bool{0}, Bool{0}, Bool{1}, Bool{1}}, q{Bool{0}, Bool{1}, Bool{0}, Bool{1}};
    // Compares raw bytes, so a true stored as anything other than 1 would show.
    auto bytes_of = [](const std::vector<Bool>& v) {
        std::vector<uint8_t> r;
        for (Bool x : v) r.push_back(x.byte);
        return r;
    };
    EXPECT_EQ(bytes_of(eval_node<And<Bool>>(p, q)), (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(bytes_of(eval_node<Or<Bool>>(p, q)), (std::vector<uint8_t>{0, 1, 1, 1}));
    EXPECT_EQ(bytes_of(eval_node<Xor<Bool>>(p, q)), (std::vector<uint8_t>{0, 1, 1, 0}));
}

TEST(BitwiseLogic, EveryLayoutGivesTheSameValues) {
    // 7 x 129: rows longer than one 128-byte block of i8, with a remainder.
    const U64s shape{7, 129};
    const std::vector<int8_t> a8 = spread_values<int8_t>(7 * 129);
    // Offset by 5, so b's values are not paired with the same a values.
    std::vector<int8_t> b8 = spread_values<int8_t>(7 * 129 + 5);
    b8.erase(b8.begin(), b8.begin() + 5);
    check_layouts<Xor<int8_t>>(shape, a8, b8, xor_of<int8_t>);
    check_layouts<And<int8_t>>(shape, a8, b8, and_of<int8_t>);

    const std::vector<uint64_t> a64 = spread_values<uint64_t>(7 * 129);
    std::vector<uint64_t> b64 = spread_values<uint64_t>(7 * 129 + 3);
    b64.erase(b64.begin(), b64.begin() + 3);
    check_layouts<Or<uint64_t>>(shape, a64, b64, or_of<uint64_t>);

    std::vector<Bool> ab, bb;
    for (std::size_t k = 0; k < 7 * 129; ++k) {
        // a holds 0 at multiples of 3, 0xFF at other multiples of 5 and 1 elsewhere; b holds 0 at
        // multiples of 4 and 1 elsewhere.
        ab.push_back(Bool{static_cast<uint8_t>(k % 3 == 0 ? 0 : (k % 5 == 0 ? 0xFF : 1))});
        bb.push_back(Bool{static_cast<uint8_t>(k % 4 == 0 ? 0 : 1)});
    }
    check_layouts<Xor<Bool>>(shape, ab, bb, [](Bool x, Bool y) {
        return Bool{static_cast<uint8_t>((x.byte != 0) != (y.byte != 0))};
    });
}

// And with the scalar 15 keeps the low four bits whatever the array's layout.
TEST(BitwiseLogic, ScalarOperand) {
    const std::vector<uint16_t> a = spread_values<uint16_t>(4 * 96);
    // 384 values: 128 rows of 3 columns, then 4 rows of 96.
    check_broadcast_count<And<uint16_t>, uint16_t, uint16_t>(a, 15);
    const auto x = dense_array<uint16_t>({4, 96}, a);
    const auto n = *And<uint16_t>::make(x.view(), *IntoType<uint16_t>::make(scalar_handle<uint16_t>({4, 96}, 15)));
    ReadContext ctx;
    const std::vector<uint16_t> got = read_values<uint16_t>(n, ctx);
    // For an unsigned value, keeping the low four bits equals the remainder modulo 16.
    for (std::size_t k = 0; k < a.size(); ++k) ASSERT_EQ(got[k], a[k] % 16) << k;
}
