// Address intervals of memory, for the tests whether two buffers or regions share bytes.  An
// empty interval shares none, so an empty buffer or region never counts as overlapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vek {

// Addresses [lo, hi); empty when lo >= hi.
struct AddrRange {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
};

// The addresses of a buffer's bytes.
template <class T, std::size_t E>
AddrRange addr_range(std::span<T, E> items) {
    const auto lo = reinterpret_cast<uintptr_t>(items.data());
    return {lo, lo + items.size_bytes()};
}

// True when a and b share an address.
constexpr bool overlaps(AddrRange a, AddrRange b) { return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi; }

// True when the two buffers share a byte.
template <class A, std::size_t EA, class B, std::size_t EB>
bool overlaps(std::span<A, EA> a, std::span<B, EB> b) {
    return overlaps(addr_range(a), addr_range(b));
}

}  // namespace vek
