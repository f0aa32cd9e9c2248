// Loops of the float predicates: one byte 0 or 1 per element.
#include <bit>
#include <cstdint>
#include <type_traits>

#include "ops/unary/logical1.hpp"
#include "ops/unary/op1_loops.hpp"

namespace vek {

namespace {

template <class T>
struct FloatLayout;
template <>
struct FloatLayout<f16> {
    using U = uint16_t;
    static constexpr U ABS = 0x7FFFu;
    static constexpr U INF = 0x7C00u;
    static U bits(f16 x) { return x.bits; }
};
template <>
struct FloatLayout<f32> {
    using U = uint32_t;
    static constexpr U ABS = 0x7FFFFFFFu;
    static constexpr U INF = 0x7F800000u;
    static U bits(f32 x) { return std::bit_cast<U>(x); }
};
template <>
struct FloatLayout<f64> {
    using U = uint64_t;
    static constexpr U ABS = 0x7FFFFFFFFFFFFFFFu;
    static constexpr U INF = 0x7FF0000000000000u;
    static U bits(f64 x) { return std::bit_cast<U>(x); }
};

}  // namespace

// f16 tests its bits; f32 and f64 use the equivalent IEEE compares on the magnitude (x != x;
// |x| < inf; |x| == inf), which vector units have for 64-bit lanes where integer compares are
// missing.
template <class T>
[[gnu::always_inline]] inline T magnitude(T x) {
    using L = FloatLayout<T>;
    return std::bit_cast<T>(static_cast<typename L::U>(L::bits(x) & L::ABS));
}

template <class T>
struct Op1Elem<IsNanKernel, T> {
    [[gnu::always_inline]] static Bool apply(const IsNanKernel&, T x) {
        using L = FloatLayout<T>;
        if constexpr (std::is_same_v<T, f16>)
            return Bool::from_bool((L::bits(x) & L::ABS) > L::INF);
        else
            return Bool::from_bool(x != x);
    }
};
template <class T>
struct Op1Elem<IsFiniteKernel, T> {
    [[gnu::always_inline]] static Bool apply(const IsFiniteKernel&, T x) {
        using L = FloatLayout<T>;
        if constexpr (std::is_same_v<T, f16>)
            return Bool::from_bool((L::bits(x) & L::INF) != L::INF);
        else
            return Bool::from_bool(magnitude(x) < std::bit_cast<T>(L::INF));
    }
};
template <class T>
struct Op1Elem<IsInfiniteKernel, T> {
    [[gnu::always_inline]] static Bool apply(const IsInfiniteKernel&, T x) {
        using L = FloatLayout<T>;
        if constexpr (std::is_same_v<T, f16>)
            return Bool::from_bool((L::bits(x) & L::ABS) == L::INF);
        else
            return Bool::from_bool(magnitude(x) == std::bit_cast<T>(L::INF));
    }
};

#define VEK_OP1_INSTANTIATE_STAGE(K, T) VEK_OP1_INSTANTIATE_LOOPS(Op1Stage<T, K>);
VEK_LOGICAL1_STAGES(VEK_OP1_INSTANTIATE_STAGE)

}  // namespace vek
