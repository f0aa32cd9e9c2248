// Per-dim flags for at most NDIM_MAX dims: an 8-bit mask and an 8-bit length.
// Invariant: bits at and above len are clear.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "dimension.hpp"

namespace vek {

// Bit d holds dim d's flag; the default bitmap is empty.
class DimBitmap {
public:
    constexpr DimBitmap() = default;
    // All len flags start clear, which keeps the invariant trivially.
    explicit DimBitmap(std::size_t len) {
        if (len > NDIM_MAX) [[unlikely]]
            panic_assert("len <= NDIM_MAX");
        len_ = static_cast<uint8_t>(len);
    }
    static DimBitmap from_bools(std::span<const bool> flags) {
        DimBitmap b;
        for (bool f : flags) b.push(f);
        return b;
    }
    static DimBitmap from_bools(std::initializer_list<bool> flags) {
        return from_bools(std::span<const bool>(flags.begin(), flags.size()));
    }
    static DimBitmap from_raw(uint8_t bits, uint8_t len) {
        DimBitmap b(len);
        // Masks off bits at and above len to keep the invariant; e.g. bits 0b1111 with len 2 gives
        // 0b11.
        b.bits_ = len >= 8 ? bits : static_cast<uint8_t>(bits & ((1u << len) - 1));
        return b;
    }

    std::size_t len() const { return len_; }
    uint8_t bits() const { return bits_; }
    bool any() const { return bits_ != 0; }

    bool get(std::size_t dim) const {
        if (dim >= len_) [[unlikely]]
            panic_assert("dim < self.len()");
        return (bits_ >> dim) & 1u;
    }
    void set(std::size_t dim, bool value) {
        if (dim >= len_) [[unlikely]]
            panic_assert("dim < self.len()");
        bits_ = static_cast<uint8_t>(value ? bits_ | (1u << dim) : bits_ & ~(1u << dim));
    }
    void push(bool value) {
        if (len_ >= NDIM_MAX) [[unlikely]]
            panic_assert("bitmap.len() < NDIM_MAX");
        // The length grows first so that set's bound check admits the new dim.
        ++len_;
        set(len_ - 1u, value);
    }
    void insert(std::size_t pos, bool value) {
        if (!(pos <= len_ && len_ < NDIM_MAX)) [[unlikely]]
            panic_assert("pos <= self.len() && self.len() < NDIM_MAX");
        // Bits at and above pos move up one and lower bits stay; e.g. bits 0b101, len 3, insert(1,
        // false) gives 0b1001 with len 4.
        const unsigned mask = 0xFFu << pos;
        bits_ = static_cast<uint8_t>((bits_ & ~mask) | ((bits_ & mask) << 1));
        ++len_;
        set(pos, value);
    }

    // Comparing mask and length is enough only because bits at and above len are always clear.
    friend bool operator==(const DimBitmap&, const DimBitmap&) = default;

private:
    uint8_t bits_ = 0;
    uint8_t len_ = 0;
};

}  // namespace vek
