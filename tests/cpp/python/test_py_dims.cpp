// Dim arguments: conversion of an int or a tuple of ints, the 8-dim limit, and resolution of
// signed dims against a dim count.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dims.hpp"
#include "embed.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;

namespace {

// One input to extract_item_or_tuple: a Python expression, plus either the formatted result or,
// when message is set, the expected exception type and exact message.
struct ExtractCase {
    const char* arg;
    const char* expect;  // "i[1]" / "t[0, -1]", or the exception type
    const char* message = nullptr;
};

template <class T>
void check_extract(const ExtractCase& c) {
    SCOPED_TRACE(c.arg);
    PyRef obj = eval(c.arg);
    ASSERT_TRUE(obj);
    // The result is printed as "i" for a lone int or "t" for a tuple, followed by its values, so
    // "1" and "(1,)" differ only in the prefix.
    auto r = extract_item_or_tuple<T>(obj.get());
    // A null message means success is expected; take_error in the assertion's message only runs
    // when the assertion fails.
    if (!c.message) {
        ASSERT_TRUE(r) << take_error().message;
        EXPECT_EQ(fmt::format("{}[{}]", r->is_tuple ? "t" : "i", fmt::join(r->values, ", ")), c.expect);
        return;
    }
    ASSERT_FALSE(r);
    PendingError e = take_error();
    EXPECT_EQ(e.type, c.expect);
    EXPECT_EQ(e.message, c.message);
}

TEST(DimArgs, ExtractsAnIntOrATupleOfInts) {
    // Python bools are ints and pass, and a tuple subclass counts as a tuple. Twelve values are
    // still accepted, because extraction does not apply the eight-dim limit. A wrong outer type
    // names the type, while a bad element reports the element's own conversion error.
    const ExtractCase i32_cases[] = {
        {"1", "i[1]"},
        {"(1,)", "t[1]"},
        {"(0, -1)", "t[0, -1]"},
        {"()", "t[]"},
        {"True", "i[1]"},
        {"np.int16(-3)", "i[-3]"},
        {"(np.uint8(7), False)", "t[7, 0]"},
        // A NumPy bool has no __index__: it is no integer, alone or in a tuple.
        {"np.True_", "TypeError", "expected an int, or a tuple of ints, got bool"},
        {"(0, np.True_)", "TypeError", "'numpy.bool' object cannot be interpreted as an integer"},
        {"type('T', (tuple,), {})((4, 5))", "t[4, 5]"},
        {"tuple(range(12))", "t[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]"},
        {"[0, 1]", "TypeError", "expected an int, or a tuple of ints, got list"},
        {"1.5", "TypeError", "expected an int, or a tuple of ints, got float"},
        {"None", "TypeError", "expected an int, or a tuple of ints, got NoneType"},
        {"np.float64(1)", "TypeError", "expected an int, or a tuple of ints, got float64"},
        {"(0, 1.5)", "TypeError", "'float' object cannot be interpreted as an integer"},
        {"((0,),)", "TypeError", "'tuple' object cannot be interpreted as an integer"},
        {"2**40", "OverflowError", "Python int too large to convert to C int"},
        {"-2**31", "i[-2147483648]"},
        {"(0, 2**31)", "OverflowError", "Python int too large to convert to C int"},
    };
    // At 32 bits, -2**31 fits but 2**31 inside a tuple overflows.
    for (const auto& c : i32_cases) check_extract<int32_t>(c);

    // At 64 bits 2**40 fits and 2**63 is refused; a NumPy bool is refused at every width.
    const ExtractCase i64_cases[] = {
        {"(2**40, -1)", "t[1099511627776, -1]"},
        {"(True, 6)", "t[1, 6]"},
        {"np.int64(6)", "i[6]"},
        {"np.False_", "TypeError", "expected an int, or a tuple of ints, got bool"},
        {"2**63", "OverflowError", "int too big to convert"},
    };
    for (const auto& c : i64_cases) check_extract<int64_t>(c);

    // Unsigned extraction takes the full range up to 2**64 - 1 but refuses any negative int, and a
    // str is refused by its type.
    const ExtractCase u64_cases[] = {
        {"2**64 - 1", "i[18446744073709551615]"},
        {"(True, 8)", "t[1, 8]"},
        {"-1", "OverflowError", "can't convert negative int to unsigned"},
        {"'8'", "TypeError", "expected an int, or a tuple of ints, got str"},
    };
    for (const auto& c : u64_cases) check_extract<uint64_t>(c);
}

TEST(DimArgs, AtMostEightValues) {
    // A lone int becomes a one-element array; eight values and zero values both fit as well.
    ItemOrTuple<int32_t> item{false, {3}};
    auto one = into_dim_array(item);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (DimArray<int32_t>{3}));

    ItemOrTuple<int64_t> eight{true, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto full = into_dim_array(eight);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 8u);

    ItemOrTuple<uint64_t> none{true, {}};
    ASSERT_TRUE(into_dim_array(none));
    EXPECT_TRUE(into_dim_array(none)->empty());

    // Nine values are refused, with a ValueError naming the count.
    ItemOrTuple<int32_t> nine{true, {0, 0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_FALSE(into_dim_array(nine));
    PendingError e = take_error();
    EXPECT_EQ(e.type, "ValueError");
    EXPECT_EQ(e.message, "Number of dimensions 9 exceeds the maximum supported 8");
}

// Dims to resolve against ndim, plus either the resolved list as fmt prints it or the ValueError
// message.
struct NormalizeCase {
    std::vector<int32_t> dims;
    std::size_t ndim;
    const char* expect;  // "[0, 2]" or the message of the ValueError
};

TEST(DimArgs, NormalizeResolvesNegativeDims) {
    // A negative dim counts from the end: -1 on 3 dims is 2, and -8 on 8 dims is 0. Duplicates
    // pass unchanged. A dim outside [-ndim, ndim) is refused and reported by its given value,
    // including INT32_MIN, whose negation does not fit an int32.
    const NormalizeCase cases[] = {
        {{0, -1}, 3, "[0, 2]"},
        {{-2, 1}, 2, "[0, 1]"},
        {{0, 0}, 2, "[0, 0]"},
        {{}, 0, "[]"},
        {{-3}, 2, "dim -3 is out of bounds for array of dimension 2"},
        {{1, 2}, 2, "dim 2 is out of bounds for array of dimension 2"},
        {{0}, 0, "dim 0 is out of bounds for array of dimension 0"},
        {{-1}, 0, "dim -1 is out of bounds for array of dimension 0"},
        {{INT32_MIN}, 8, "dim -2147483648 is out of bounds for array of dimension 8"},
        {{7, -8}, 8, "[7, 0]"},
        // More than 8 dims is refused before any is checked, and never overflows the list.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, "Number of dimensions 9 exceeds the maximum supported 8"},
        {{99, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, "Number of dimensions 10 exceeds the maximum supported 8"},
    };
    for (const NormalizeCase& c : cases) {
        SCOPED_TRACE(fmt::format("{} on ndim {}", fmt::join(c.dims, ","), c.ndim));
        // Both entry points must give the same answer on every case; the only difference between
        // them, whether ndim itself is checked, is shown below.
        for (bool checked_ndim : {false, true}) {
            auto r = checked_ndim ? normalize_dims(c.dims, c.ndim) : normalize_dim_list(c.dims, c.ndim);
            if (r) {
                EXPECT_EQ(fmt::format("{}", *r), c.expect);
                continue;
            }
            PendingError e = take_error();
            EXPECT_EQ(e.type, "ValueError");
            EXPECT_EQ(e.message, c.expect);
        }
    }
    // Only normalize_dims checks the dim count itself.
    const int32_t zero[] = {0};
    // ndim 9 is refused by normalize_dims even though dim 0 is valid, while normalize_dim_list
    // resolves 0 against 9 without objecting.
    EXPECT_FALSE(normalize_dims(zero, 9));
    EXPECT_EQ(take_error().message, "Number of dimensions 9 exceeds the maximum supported 8");
    auto list = normalize_dim_list(zero, 9);
    ASSERT_TRUE(list);
    EXPECT_EQ(fmt::format("{}", *list), "[0]");
}

TEST(DimArgs, OptionalDimDefaultsOnlyForOneDim) {
    // Without a dim, only a 1-dim array defaults to 0. A given dim resolves like the list forms:
    // -1 on 3 dims gives 2.
    EXPECT_EQ(*normalize_dim_optional(std::nullopt, 1), 0u);
    EXPECT_EQ(*normalize_dim_optional(-1, 3), 2u);
    EXPECT_EQ(*normalize_dim_optional(1, 2), 1u);
    for (std::size_t ndim : {0u, 2u}) {
        EXPECT_FALSE(normalize_dim_optional(std::nullopt, ndim));
        EXPECT_EQ(take_error().message, "dim must be specified for arrays with ndim != 1");
    }
    EXPECT_FALSE(normalize_dim_optional(0, 0));
    EXPECT_EQ(take_error().message, "dim 0 is out of bounds for array of dimension 0");
    EXPECT_FALSE(normalize_dim_optional(-3, 2));
    EXPECT_EQ(take_error().message, "dim -3 is out of bounds for array of dimension 2");
}

}  // namespace
