/*
 * Property check comparing reshape reads against a dense reference array.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

TEST(ReshapeProperty, ReadsMatchTheDenseReference) { property_check(Op::Reshape, 0x2996412428); }
