/*
 * Property check comparing slice reads against a dense reference array.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

TEST(SliceProperty, ReadsMatchTheDenseReference) { property_check(Op::Slice, 0x2899170); }
