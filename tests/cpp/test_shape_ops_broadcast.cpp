/*
 * Property checks compare broadcast reads, plain and over an inserted dimension, against a dense
 * reference.
 */
#include <gtest/gtest.h>

#include "shape_ops_steps.hpp"

using namespace vek;
using namespace vek::test;

TEST(BroadcastProperty, ReadsMatchTheDenseReference) { property_check(Op::Broadcast, 0x3243231748); }

TEST(BroadcastProperty, OverInsertDimReadsMatchTheDenseReference) { property_check(Op::BroadcastInsert, 0x5eed); }
