// Shifts by count AND (W - 1).  NumPy's np.left_shift and np.right_shift agree for counts from 0
// to W - 1 only: NumPy shifts everything out for larger counts (1 << 8 is 0 in u8, -128 >> 9
// is -1 in i8) and has no rule for negative counts.  Here the count is reduced to its low
// log2(W) bits, so those cases are tested against that rule.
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

// The rule, computed with arithmetic instead of shifts: n = low bits of the count; left is
// v * 2^n modulo 2^W, right is floor(v / 2^n) (v read as T).
template <class T>
unsigned effective(T c) {
    using U = std::make_unsigned_t<T>;
    return static_cast<unsigned>(static_cast<U>(c) % (8 * sizeof(T)));
}
template <class T>
T ref_left(T v, T c) {
    using U = std::make_unsigned_t<T>;
    U r = static_cast<U>(v);
    for (unsigned i = 0; i < effective(c); ++i) r = static_cast<U>(r * 2u);
    return static_cast<T>(r);
}
template <class T>
T ref_right(T v, T c) {
    const unsigned n = effective(c);
    if constexpr (std::is_signed_v<T>) {
        // floor division by 2^n, in steps (2^n may not fit T).
        int64_t x = v;
        for (unsigned i = 0; i < n; ++i) x = (x - (((x % 2) + 2) % 2)) / 2;
        return static_cast<T>(x);
    } else {
        uint64_t x = v;
        for (unsigned i = 0; i < n; ++i) x /= 2;
        return static_cast<T>(x);
    }
}

template <class T>
void all_byte_pairs(std::vector<T>& a, std::vector<T>& b) {
    for (unsigned x = 0; x < 256; ++x)
        for (unsigned y = 0; y < 256; ++y) {
            a.push_back(static_cast<T>(static_cast<uint8_t>(x)));
            b.push_back(static_cast<T>(static_cast<uint8_t>(y)));
        }
}

// Values spread over T against counts from -2W to 3W and the extremes.
template <class T>
void check_wide() {
    constexpr int64_t W = 8 * sizeof(T);
    std::vector<T> counts;
    for (int64_t c = std::is_signed_v<T> ? -2 * W : 0; c <= 3 * W; ++c) counts.push_back(static_cast<T>(c));
    counts.push_back(std::numeric_limits<T>::max());
    counts.push_back(std::numeric_limits<T>::min());
    const std::vector<T> values = spread_values<T>(counts.size());
    check_all_variants<BitwiseShiftLeftKernel, T, T>(values, counts, ref_left<T>);
    check_all_variants<BitwiseShiftRightKernel, T, T>(values, counts, ref_right<T>);
}

template <class T>
struct Row {
    T v, c, left, right;
};

template <class T>
void check_rows(std::initializer_list<Row<T>> rows) {
    std::vector<T> v, c, left, right;
    for (const Row<T>& r : rows) {
        v.push_back(r.v);
        c.push_back(r.c);
        left.push_back(r.left);
        right.push_back(r.right);
    }
    EXPECT_EQ(eval_node<BitwiseShiftLeft<T>>(v, c), left);
    EXPECT_EQ(eval_node<BitwiseShiftRight<T>>(v, c), right);
}

// A chunk whose counts are all equal is shifted by that one count; one whose counts differ
// anywhere, in its last element too, element by element.  Both against the rule.
template <class T>
void check_chunks_of_one_count() {
    SCOPED_TRACE(std::string(scalar_kind_name(scalar_kind_of<T>)));
    constexpr int64_t W = 8 * sizeof(T);
    const std::vector<T> v = spread_values<T>(300);
    for (int64_t c : {int64_t{0}, int64_t{1}, W - 1, W, W + 3, int64_t{-1}, -W - 1}) {
        for (std::size_t n : {std::size_t{1}, std::size_t{33}, std::size_t{129}, std::size_t{300}}) {
            const std::vector<T> a(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
            std::vector<T> b(n, static_cast<T>(c));
            for (bool last_differs : {false, true}) {
                if (last_differs) b.back() = static_cast<T>(c + 1);
                std::vector<T> left, right;
                for (std::size_t k = 0; k < n; ++k) {
                    left.push_back(ref_left(a[k], b[k]));
                    right.push_back(ref_right(a[k], b[k]));
                }
                EXPECT_EQ(eval_node<BitwiseShiftLeft<T>>(a, b), left) << "count " << c << ", " << n << " elements";
                EXPECT_EQ(eval_node<BitwiseShiftRight<T>>(a, b), right) << "count " << c << ", " << n << " elements";
            }
        }
    }
}

}  // namespace

TEST(BitwiseShift, ChunksOfOneCount) {
    check_chunks_of_one_count<int8_t>();
    check_chunks_of_one_count<uint8_t>();
    check_chunks_of_one_count<int16_t>();
    check_chunks_of_one_count<uint16_t>();
    check_chunks_of_one_count<int32_t>();
    check_chunks_of_one_count<uint32_t>();
    check_chunks_of_one_count<int64_t>();
    check_chunks_of_one_count<uint64_t>();
}

TEST(BitwiseShift, EdgeTable) {
    check_rows<int8_t>({{1, 0, 1, 1},
                        {1, 7, -128, 0},
                        {1, 8, 1, 1},
                        {1, 9, 2, 0},
                        {1, -1, -128, 0},
                        {-128, 1, 0, -64},
                        {-128, 7, 0, -1},
                        {-128, 8, -128, -128},
                        {-128, 9, 0, -64},
                        {-128, -1, 0, -1},
                        {-5, 1, -10, -3}});
    check_rows<uint8_t>({{128, 7, 0, 1}, {128, 8, 128, 128}, {128, 9, 0, 64}, {128, 255, 0, 1}, {255, 12, 240, 15}});
    check_rows<int16_t>({{1, 15, -32768, 0}, {1, 16, 1, 1}, {-32768, -1, 0, -1}});
    check_rows<uint16_t>({{32768, 17, 0, 16384}});
    check_rows<int32_t>({{1, 31, std::numeric_limits<int32_t>::min(), 0}, {1, 32, 1, 1}, {1, 33, 2, 0}, {-8, -31, -16, -4}});
    check_rows<uint32_t>({{2147483648u, 4294967295u, 0, 1}});
    check_rows<int64_t>({{1, 63, std::numeric_limits<int64_t>::min(), 0},
                         {1, 64, 1, 1},
                         {std::numeric_limits<int64_t>::min(), -1, 0, -1}});
    check_rows<uint64_t>({{uint64_t{1} << 63, 64, uint64_t{1} << 63, uint64_t{1} << 63},
                          {uint64_t{1} << 63, 65, 0, uint64_t{1} << 62}});
    // Single bits moved by 1, 2 and 3.
    check_rows<uint8_t>({{0b00000001, 1, 0b00000010, 0b00000000},
                         {0b00000010, 2, 0b00001000, 0b00000000},
                         {0b00000100, 3, 0b00100000, 0b00000000},
                         {0b10000000, 1, 0b00000000, 0b01000000},
                         {0b00100000, 2, 0b10000000, 0b00001000},
                         {0b00001000, 3, 0b01000000, 0b00000001}});
}

TEST(BitwiseShift, EveryByteValueAndCountInEveryVariant) {
    std::vector<int8_t> sv, sc;
    all_byte_pairs(sv, sc);
    check_all_variants<BitwiseShiftLeftKernel, int8_t, int8_t>(sv, sc, ref_left<int8_t>);
    check_all_variants<BitwiseShiftRightKernel, int8_t, int8_t>(sv, sc, ref_right<int8_t>);
    std::vector<uint8_t> uv, uc;
    all_byte_pairs(uv, uc);
    check_all_variants<BitwiseShiftLeftKernel, uint8_t, uint8_t>(uv, uc, ref_left<uint8_t>);
    check_all_variants<BitwiseShiftRightKernel, uint8_t, uint8_t>(uv, uc, ref_right<uint8_t>);
}

TEST(BitwiseShift, WideTypesInEveryVariant) {
    check_wide<int16_t>();
    check_wide<uint16_t>();
    check_wide<int32_t>();
    check_wide<uint32_t>();
    check_wide<int64_t>();
    check_wide<uint64_t>();
}

// One chunk of 127, 128 and 129 i8 elements: the 128-byte block and the remainder reduce the
// count alike.
TEST(BitwiseShift, BlockAndRemainder) {
    const int8_t counts[] = {8, 9, -1, 3, 0, 7, 15, -8};
    for (std::size_t n : {127u, 128u, 129u}) {
        std::vector<int8_t> v, c;
        for (std::size_t k = 0; k < n; ++k) {
            v.push_back(static_cast<int8_t>(k * 37 + 128));
            c.push_back(counts[k % 8]);
        }
        std::vector<int8_t> left, right;
        for (std::size_t k = 0; k < n; ++k) {
            left.push_back(ref_left(v[k], c[k]));
            right.push_back(ref_right(v[k], c[k]));
        }
        EXPECT_EQ(eval_node<BitwiseShiftLeft<int8_t>>(v, c), left) << n;
        EXPECT_EQ(eval_node<BitwiseShiftRight<int8_t>>(v, c), right) << n;
    }
}

TEST(BitwiseShift, EveryLayoutAndBroadcastCounts) {
    const U64s shape{5, 70};
    const std::vector<int32_t> v = spread_values<int32_t>(350);
    std::vector<int32_t> c;
    for (int k = 0; k < 350; ++k) c.push_back(k % 101 - 40);
    check_layouts<BitwiseShiftLeft<int32_t>>(shape, v, c, ref_left<int32_t>);
    check_layouts<BitwiseShiftRight<int32_t>>(shape, v, c, ref_right<int32_t>);
    const std::vector<uint16_t> u = spread_values<uint16_t>(350);
    std::vector<uint16_t> uc;
    for (int k = 0; k < 350; ++k) uc.push_back(static_cast<uint16_t>(k * 7));
    check_layouts<BitwiseShiftRight<uint16_t>>(shape, u, uc, ref_right<uint16_t>);

    const std::vector<int64_t> w = spread_values<int64_t>(4 * 96);
    for (int64_t count : {int64_t{0}, int64_t{1}, int64_t{63}, int64_t{64}, int64_t{65}, int64_t{-1}}) {
        check_broadcast_count<BitwiseShiftLeft<int64_t>, int64_t, int64_t>(w, count);
        check_broadcast_count<BitwiseShiftRight<int64_t>, int64_t, int64_t>(w, count);
    }
}

// Left shifts see only bit patterns; right shifts differ between i32 and u32 exactly when bit
// 31 is set and the effective count is not 0.
TEST(BitwiseShift, SignedAndUnsignedOfOneWidth) {
    const std::vector<uint32_t> u = spread_values<uint32_t>(200);
    std::vector<int32_t> s;
    for (uint32_t x : u) s.push_back(static_cast<int32_t>(x));
    std::vector<uint32_t> uc;
    std::vector<int32_t> sc;
    for (int k = 0; k < 200; ++k) {
        uc.push_back(static_cast<uint32_t>(k * 5));
        sc.push_back(k * 5);
    }
    const auto ul = eval_node<BitwiseShiftLeft<uint32_t>>(u, uc);
    const auto sl = eval_node<BitwiseShiftLeft<int32_t>>(s, sc);
    const auto ur = eval_node<BitwiseShiftRight<uint32_t>>(u, uc);
    const auto sr = eval_node<BitwiseShiftRight<int32_t>>(s, sc);
    for (std::size_t k = 0; k < u.size(); ++k) {
        EXPECT_EQ(static_cast<uint32_t>(sl[k]), ul[k]) << k;
        const bool differ = (u[k] >> 31) != 0 && uc[k] % 32 != 0;
        EXPECT_EQ(static_cast<uint32_t>(sr[k]) != ur[k], differ) << k;
    }
}
