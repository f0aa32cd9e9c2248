// Dim lists: DimDyn for ranks known at run time (0 to NDIM_MAX), Dim<N> for the fixed ranks 1..4
// of the hot loops, and the shared checks on dim counts, read ranges and shape byte sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "error.hpp"
#include "util/arrayvec.hpp"

namespace vek {

inline constexpr std::size_t NDIM_MAX = 8;

using DimDyn = ArrayVec<uint64_t, NDIM_MAX>;
template <std::size_t N>
using Dim = std::array<uint64_t, N>;

// Half-open index range of one dim; prints as "2..6".
struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    constexpr uint64_t len() const { return end - start; }
    friend constexpr bool operator==(const Range&, const Range&) = default;
};
using Ranges = ArrayVec<Range, NDIM_MAX>;

// ---- cold builders (one per check) ----
VEK_COLD Error check_dim_fail(std::size_t count);
[[noreturn]] VEK_COLD void assert_dim_fail(std::size_t count);
[[noreturn]] VEK_COLD void assert_dim_fail(std::size_t count, std::size_t expected_rank);
VEK_COLD Error get_range_fail_ndim(std::size_t ndim_of_shape, std::size_t number_of_ranges);
VEK_COLD Error check_range_fail(std::size_t dim_index, Range range, uint64_t dim_length);
VEK_COLD Error shape_overflow_fail(std::span<const uint64_t> shape, std::size_t itemsize);

// ---- checks (inline: one compare and a branch on success) ----
inline Status check_ndim(std::size_t count) {
    if (count > NDIM_MAX) [[unlikely]]
        return std::unexpected(check_dim_fail(count));
    return {};
}

// A dim list from a sequence that may come from outside (user input, archives, NumPy).
inline Result<DimDyn> dim_dyn_checked(std::span<const uint64_t> dims) {
    VEK_TRY(check_ndim(dims.size()));
    DimDyn d;
    for (uint64_t x : dims) d.push(x);
    return d;
}

// A dim list from a sequence whose length the caller already bounded.
inline DimDyn dim_dyn(std::span<const uint64_t> dims) {
    if (dims.size() > NDIM_MAX) [[unlikely]]
        assert_dim_fail(dims.size());
    DimDyn d;
    for (uint64_t x : dims) d.push(x);
    return d;
}

// A dim list of `count` dims, dim i computed by f(i).
template <class F>
DimDyn dim_dyn_from_fn(std::size_t count, F&& f) {
    if (count > NDIM_MAX) [[unlikely]]
        panic_assert("ndim <= NDIM_MAX");
    DimDyn d;
    for (std::size_t i = 0; i < count; ++i) d.push(static_cast<uint64_t>(f(i)));
    return d;
}

template <std::size_t N>
Dim<N> to_dim(std::span<const uint64_t> dims) {
    static_assert(N >= 1 && N <= 4);
    if (dims.size() != N) [[unlikely]]
        assert_dim_fail(dims.size(), N);
    Dim<N> d;
    for (std::size_t i = 0; i < N; ++i) d[i] = dims[i];
    return d;
}

template <std::size_t N>
DimDyn to_dyn(const Dim<N>& d) {
    return dim_dyn(std::span<const uint64_t>(d.data(), N));
}

inline Status check_get_range(std::span<const uint64_t> shape, std::span<const Range> ranges) {
    if (ranges.size() != shape.size()) [[unlikely]]
        return std::unexpected(get_range_fail_ndim(shape.size(), ranges.size()));
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (ranges[i].start > ranges[i].end || ranges[i].end > shape[i]) [[unlikely]]
            return std::unexpected(check_range_fail(i, ranges[i], shape[i]));
    }
    return {};
}

// Every multiplication is tested, so an overflow before a zero dim is still reported.
inline Result<uint64_t> check_shape_overflow(std::span<const uint64_t> shape, std::size_t itemsize) {
    uint64_t n = 1;
    for (uint64_t d : shape) {
        if (__builtin_mul_overflow(n, d, &n)) [[unlikely]]
            return std::unexpected(shape_overflow_fail(shape, itemsize));
    }
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(itemsize), &n)) [[unlikely]]
        return std::unexpected(shape_overflow_fail(shape, itemsize));
    return n;
}

// Product of the dims; callers use it on shapes already checked with check_shape_overflow.
inline uint64_t shape_size(std::span<const uint64_t> shape) {
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;
    return n;
}

inline DimDyn ranges_extent(std::span<const Range> ranges) {
    return dim_dyn_from_fn(ranges.size(), [&](std::size_t i) { return ranges[i].len(); });
}

}  // namespace vek

template <>
struct fmt::formatter<vek::Range> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(const vek::Range& r, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}..{}", r.start, r.end);
    }
};
