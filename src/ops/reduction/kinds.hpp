// The eleven reduction kinds: their kernel types and what each (element type, kernel) pair
// answers without reading data: printed name, output element type, the size and alignment of
// one fold state, whether the finalize pass must run over states that live in the output, and
// whether an empty reduced dim is refused at construction.
//
// ReductionTraits<T, K> is defined exactly for the pairs that have a node; any other pair is an
// incomplete type, so a node over it does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "element_type.hpp"

namespace vek {

struct SumKernel {};
struct ProductKernel {};
struct MeanKernel {};
struct MaxKernel {};
struct MinKernel {};
struct AllKernel {};
struct AnyKernel {};
// The variance kernels carry the delta degrees of freedom, stored unchanged.
struct VarianceKernel {
    double ddof = 0.0;
};
struct StandardDeviationKernel {
    double ddof = 0.0;
};
struct ArgMaxKernel {};
struct ArgMinKernel {};

namespace reduction {

template <class T>
inline constexpr bool is_signed_int = std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                                      std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;
template <class T>
inline constexpr bool is_unsigned_int = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                                        std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;
template <class T>
inline constexpr bool is_int = is_signed_int<T> || is_unsigned_int<T>;
template <class T>
inline constexpr bool is_float = std::is_same_v<T, f16> || std::is_same_v<T, f32> || std::is_same_v<T, f64>;
template <class T>
inline constexpr bool is_complex = std::is_same_v<T, Complex<f32>> || std::is_same_v<T, Complex<f64>>;
template <class T>
inline constexpr bool is_bool = std::is_same_v<T, Bool>;
// The twelve types with an order: bool, the integers and the real floats.
template <class T>
inline constexpr bool is_ordered = is_bool<T> || is_int<T> || is_float<T>;

// The element type of a sum or product: i64 for signed integers, u64 for unsigned ones and
// bool, the element type itself for floats and complex numbers.
template <class T>
using SumOut = std::conditional_t<is_signed_int<T>, int64_t,
                                  std::conditional_t<is_unsigned_int<T> || is_bool<T>, uint64_t, T>>;

// The mean of bool and the integers is an f64.
template <class T>
using MeanOut = std::conditional_t<is_int<T> || is_bool<T>, f64, T>;

// The variance of complex numbers is real, of the component type.
template <class T>
using VarianceOut = std::conditional_t<is_int<T> || is_bool<T>, f64,
                                       std::conditional_t<std::is_same_v<T, Complex<f32>>, f32,
                                                          std::conditional_t<std::is_same_v<T, Complex<f64>>, f64, T>>>;

// The running sum of a mean over bool and the integers is 128 bits wide (signed for signed
// inputs), so a mean of in-range values never wraps; f16 sums in f32, so a mean of in-range
// values never overflows; the other floats keep the sum's own state.
using MeanWideState = unsigned __int128;

template <class T>
using MeanState = std::conditional_t<is_int<T> || is_bool<T>, MeanWideState,
                                     std::conditional_t<std::is_same_v<T, f16>, f32, T>>;

template <class O, std::size_t Size, std::size_t Align, bool Finalize, bool RejectsEmpty, bool OneDim = false>
struct TraitsBase {
    using Out = O;
    static constexpr uint16_t STATE_SIZE = Size;
    static constexpr uint16_t STATE_ALIGN = Align;
    static constexpr bool NEEDS_FINALIZE = Finalize;
    static constexpr bool REJECTS_EMPTY = RejectsEmpty;
    static constexpr bool ONE_DIM = OneDim;
};

}  // namespace reduction

template <Element T, class K>
struct ReductionTraits;

template <Element T>
struct ReductionTraits<T, SumKernel>
    : reduction::TraitsBase<reduction::SumOut<T>, sizeof(reduction::SumOut<T>), alignof(reduction::SumOut<T>), false,
                            false> {
    static constexpr std::string_view NAME = "Sum";
};

template <Element T>
    requires(!reduction::is_bool<T>)
struct ReductionTraits<T, ProductKernel>
    : reduction::TraitsBase<reduction::SumOut<T>, sizeof(reduction::SumOut<T>), alignof(reduction::SumOut<T>), false,
                            false> {
    static constexpr std::string_view NAME = "Product";
};

template <Element T>
struct ReductionTraits<T, MeanKernel>
    : reduction::TraitsBase<reduction::MeanOut<T>, sizeof(reduction::MeanState<T>), alignof(reduction::MeanState<T>),
                            true, true> {
    static constexpr std::string_view NAME = "Mean";
};

template <Element T>
    requires reduction::is_ordered<T>
struct ReductionTraits<T, MaxKernel> : reduction::TraitsBase<T, sizeof(T), alignof(T), false, true> {
    static constexpr std::string_view NAME = "Max";
};

template <Element T>
    requires reduction::is_ordered<T>
struct ReductionTraits<T, MinKernel> : reduction::TraitsBase<T, sizeof(T), alignof(T), false, true> {
    static constexpr std::string_view NAME = "Min";
};

template <>
struct ReductionTraits<Bool, AllKernel> : reduction::TraitsBase<Bool, 1, 1, false, false> {
    static constexpr std::string_view NAME = "All";
};

template <>
struct ReductionTraits<Bool, AnyKernel> : reduction::TraitsBase<Bool, 1, 1, false, false> {
    static constexpr std::string_view NAME = "Any";
};

// Running moments: mean, m2 and count (24 bytes), or mean re, mean im, m2 and count for complex
// inputs (32 bytes).  Their fold routines live with the variance kernels.
template <Element T>
struct ReductionTraits<T, VarianceKernel>
    : reduction::TraitsBase<reduction::VarianceOut<T>, reduction::is_complex<T> ? 32 : 24, 8, true, true> {
    static constexpr std::string_view NAME = "Variance";
};

template <Element T>
struct ReductionTraits<T, StandardDeviationKernel>
    : reduction::TraitsBase<reduction::VarianceOut<T>, reduction::is_complex<T> ? 32 : 24, 8, true, true> {
    static constexpr std::string_view NAME = "StandardDeviation";
};

// Position and value of the selected element (16 bytes).  Their fold routines live with the
// arg-extremum kernels.
template <Element T>
    requires reduction::is_ordered<T>
struct ReductionTraits<T, ArgMaxKernel> : reduction::TraitsBase<uint64_t, 16, 8, true, true, true> {
    static constexpr std::string_view NAME = "ArgMax";
};

template <Element T>
    requires reduction::is_ordered<T>
struct ReductionTraits<T, ArgMinKernel> : reduction::TraitsBase<uint64_t, 16, 8, true, true, true> {
    static constexpr std::string_view NAME = "ArgMin";
};

template <class K>
inline constexpr bool kernel_has_ddof = std::is_same_v<K, VarianceKernel> || std::is_same_v<K, StandardDeviationKernel>;

}  // namespace vek
