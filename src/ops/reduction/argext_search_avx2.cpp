// The AVX2 set of the contiguous arg-extremum search: the shared kernels over 256-bit
// registers.  Only called when the CPU has AVX2.
#include "ops/reduction/argext_search.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "ops/reduction/argext_search_kernels.hpp"

namespace vek::reduction::arg_search {

namespace {

struct V256 {
    static constexpr std::size_t W = 32;
    template <class M>
    static uint64_t movemask(M m) {
        return static_cast<unsigned>(_mm256_movemask_epi8((__m256i)m));
    }
};

constexpr Searches AVX2 = make_searches<V256>();

}  // namespace

const Searches& searches_avx2() { return AVX2; }

}  // namespace vek::reduction::arg_search

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // __x86_64__
