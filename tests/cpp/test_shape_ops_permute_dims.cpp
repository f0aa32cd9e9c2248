/*
 * Property check comparing permute-dims reads against a dense reference array.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

TEST(PermuteDimsProperty, ReadsMatchTheDenseReference) { property_check(Op::PermuteDims, 0x5764212); }
