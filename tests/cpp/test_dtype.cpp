#include <gtest/gtest.h>

#include "dtype.hpp"
#include "element_type.hpp"

using namespace vek;

TEST(Dtype, StaticComplexF32) {
    const Dtype& d = static_dtype<Complex<f32>>();
    EXPECT_EQ(d.itemsize(), 8);
    EXPECT_EQ(d.alignment().value(), 4);
    EXPECT_EQ(fmt::format("{}", d), "Complex<f32>");
}
