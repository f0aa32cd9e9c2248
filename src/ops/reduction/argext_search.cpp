/*
 * Chooses the table of contiguous arg-extremum search functions. A baseline table is built here
 * from the shared kernels, over 128-bit SSE2 registers or, without SSE2, over 8-byte words. On
 * x86-64 the AVX2 and AVX-512 tables can be used instead. best() checks the CPU once and keeps the
 * widest table it supports.
 */
#include "ops/reduction/argext_search.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "error.hpp"
#include "ops/reduction/argext_search_kernels.hpp"

namespace vek::reduction::arg_search {

#if defined(__x86_64__)
const Searches& searches_avx2();
const Searches& searches_avx512();
#endif

namespace {

#if defined(__SSE2__)
struct V128 {
    static constexpr std::size_t W = 16;
    template <class M>
    static uint64_t movemask(M m) {
        // The result has one bit per byte, the top bit of that byte, so each mask lane wider than
        // a byte sets several adjacent bits.
        return static_cast<unsigned>(_mm_movemask_epi8((__m128i)m));
    }
};
constexpr Searches BASELINE = make_searches<V128>();
#else
// Without a known vector set: 8-byte registers, the mask gathered byte by byte.
struct V64 {
    static constexpr std::size_t W = 8;
    template <class M>
    static uint64_t movemask(M m) {
        unsigned char b[8];
        __builtin_memcpy(b, &m, 8);
        uint64_t r = 0;
        // Keeps each byte's top bit, giving the same layout as the SSE2 movemask over 8 bytes:
        // bytes ff,00,ff,00,... give r = 0b0101.
        for (unsigned i = 0; i < 8; ++i) r |= static_cast<uint64_t>(b[i] >> 7) << i;
        return r;
    }
};
constexpr Searches BASELINE = make_searches<V64>();
#endif

}  // namespace

bool supported(Isa isa) {
    switch (isa) {
        case Isa::Baseline: return true;
        case Isa::Avx2:
#if defined(__x86_64__)
            // Also true only when the OS saves the upper register halves.
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
        case Isa::Avx512:
#if defined(__x86_64__)
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512dq");
#else
            return false;
#endif
    }
    // Reached only for a value outside the three enumerators.
    return false;
}

const char* name(Isa isa) {
    switch (isa) {
        case Isa::Baseline: return "baseline";
        case Isa::Avx2: return "avx2";
        case Isa::Avx512: return "avx512";
    }
    return "unknown";
}

const Searches& searches(Isa isa) {
    VEK_ASSERT(supported(isa));
#if defined(__x86_64__)
    if (isa == Isa::Avx2) return searches_avx2();
    if (isa == Isa::Avx512) return searches_avx512();
#endif
    return BASELINE;
}

const Searches& best() {
    // This function-local static is set once, safely across threads, on the first call, so the CPU
    // is probed only once.
    static const Searches& chosen = searches(supported(Isa::Avx512) ? Isa::Avx512
                                             : supported(Isa::Avx2)   ? Isa::Avx2
                                                                      : Isa::Baseline);
    return chosen;
}

}  // namespace vek::reduction::arg_search
