// vek.asarray: any array-like as a vek.Array, without compressing it.
#pragma once

#include "util/args.hpp"

namespace vek::py {

extern const Function ASARRAY_FUNCTION;

}  // namespace vek::py
