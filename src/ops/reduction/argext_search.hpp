// The contiguous arg-extremum search: over n adjacent elements, the offset of the first NaN if
// there is one, else of the first element that holds their maximum (minimum).  When positions
// grow along a run this is the element that the 16-lane search selects (its lanes keep their
// first NaN or first best element, and the join prefers a NaN, then the better value, then
// the smaller position), so the one-state fold hands such runs to it.
//
// It works in blocks of 1 KiB: a block is first only asked whether any element is a NaN or beats
// the best so far (one compare per register); only then is it searched again, from the cache,
// for its first NaN or its extreme and the first element equal to that (IEEE equality, so -0.0
// and +0.0 are one value).  The first block, and each block after one that improved, skips the
// first look, so that rising data pays for it once.  A NaN ends the search, and so does the
// greatest (least) value of an integer or bool type.  The elements after the last whole register
// go one by one.
//
// One set per instruction set, each tested against a plain loop; the kernels pick the widest set
// the CPU has once, on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "element_type.hpp"

namespace vek::reduction::arg_search {

enum class Isa : uint8_t {
    Baseline = 0,  // SSE2 on x86-64, always present
    Avx2 = 1,
    Avx512 = 2,  // F, BW and DQ
};

inline constexpr Isa ISAS[] = {Isa::Baseline, Isa::Avx2, Isa::Avx512};

// The element types, as indexes into a set.
enum Slot : std::size_t { BOOL, I8, U8, I16, U16, I32, U32, I64, U64, F16, F32, F64, SLOTS };

template <class T>
inline constexpr Slot slot_of = std::is_same_v<T, Bool>       ? BOOL
                                : std::is_same_v<T, int8_t>   ? I8
                                : std::is_same_v<T, uint8_t>  ? U8
                                : std::is_same_v<T, int16_t>  ? I16
                                : std::is_same_v<T, uint16_t> ? U16
                                : std::is_same_v<T, int32_t>  ? I32
                                : std::is_same_v<T, uint32_t> ? U32
                                : std::is_same_v<T, int64_t>  ? I64
                                : std::is_same_v<T, uint64_t> ? U64
                                : std::is_same_v<T, f16>      ? F16
                                : std::is_same_v<T, f32>      ? F32
                                : std::is_same_v<T, f64>      ? F64
                                                              : SLOTS;

// n >= 1 elements at p, which need no alignment; a bool is any byte, non-zero meaning true.
using Fn = uint64_t (*)(const std::byte* p, uint64_t n);

struct Searches {
    Fn max[SLOTS];
    Fn min[SLOTS];
};

bool supported(Isa isa);
const char* name(Isa isa);
// Stops when the CPU lacks the set.
const Searches& searches(Isa isa);
const Searches& best();

}  // namespace vek::reduction::arg_search
