/*
 * Reports which shuffle instruction sets the build and CPU support, picks the best one, names each
 * set and maps it to its table of four kernels. Both the best set and its table sit in
 * function-local statics, so the CPU probe runs at most once and every later call returns the same
 * table.
 */
#include "codec/filter/shuffle_isa.hpp"

#include "codec/filter/shuffle_variants.hpp"
#include "error.hpp"

namespace vek {

bool shuffle_isa_supported(ShuffleIsa isa) {
    switch (isa) {
        case ShuffleIsa::Baseline: return true;
        case ShuffleIsa::Avx2:
#if VEK_SHUFFLE_AVX2
            // Also true only when the OS saves the upper register halves.
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    // Reached only by a value outside the two enumerators.
    return false;
}

ShuffleIsa shuffle_isa_best() {
    // Initialized once, on first call, under the language's thread-safe static initialization.
    static const ShuffleIsa best =
        shuffle_isa_supported(ShuffleIsa::Avx2) ? ShuffleIsa::Avx2 : ShuffleIsa::Baseline;
    return best;
}

const char* shuffle_isa_name(ShuffleIsa isa) {
    switch (isa) {
        case ShuffleIsa::Baseline: return "baseline";
        case ShuffleIsa::Avx2: return "avx2";
    }
    return "unknown";
}

namespace shuffle_detail {

namespace {

// Field order is byte encode, byte decode, bit encode, bit decode.
constexpr ShuffleKernels kBaseline = {byte_encode_baseline, byte_decode_baseline,
                                      bit_encode_baseline, bit_decode_baseline};
#if VEK_SHUFFLE_AVX2
constexpr ShuffleKernels kAvx2 = {byte_encode_avx2, byte_decode_avx2, bit_encode_avx2,
                                  bit_decode_avx2};
#endif

}  // namespace

const ShuffleKernels& shuffle_kernels(ShuffleIsa isa) {
    VEK_ASSERT(shuffle_isa_supported(isa));
#if VEK_SHUFFLE_AVX2
    if (isa == ShuffleIsa::Avx2) return kAvx2;
#endif
    return kBaseline;
}

const ShuffleKernels& shuffle_kernels_best() {
    // Binds to a constexpr table with static storage, so the reference stays valid for the
    // program's lifetime.
    static const ShuffleKernels& best = shuffle_kernels(shuffle_isa_best());
    return best;
}

}  // namespace shuffle_detail
}  // namespace vek
