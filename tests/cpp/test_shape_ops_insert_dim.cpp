/*
 * Property checks compare insert-dim and remove-dim reads against a dense reference, each with a
 * fixed seed.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

TEST(InsertDimProperty, ReadsMatchTheDenseReference) { property_check(Op::InsertDim, 0x1861518602); }

TEST(RemoveDimProperty, ReadsMatchTheDenseReference) { property_check(Op::RemoveDim, 0x7e40); }
