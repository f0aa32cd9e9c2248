/*
 * Property check comparing flip reads against a dense reference array.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

TEST(FlipProperty, ReadsMatchTheDenseReference) { property_check(Op::Flip, 0x2407614931); }
