// The AVX-512 set of the contiguous arg-extremum search: the shared kernels over 512-bit
// registers.  Only called when the CPU has AVX-512 F, BW and DQ.
#include "ops/reduction/argext_search.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq")
#endif

#include "ops/reduction/argext_search_kernels.hpp"

namespace vek::reduction::arg_search {

namespace {

struct V512 {
    static constexpr std::size_t W = 64;
    template <class M>
    static uint64_t movemask(M m) {
        return _mm512_movepi8_mask((__m512i)m);
    }
};

constexpr Searches AVX512 = make_searches<V512>();

}  // namespace

const Searches& searches_avx512() { return AVX512; }

}  // namespace vek::reduction::arg_search

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // __x86_64__
