// Inline fixed-capacity vector with an 8-bit count: every per-dim list lives in one of these,
// so building, copying and comparing shapes never allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "error.hpp"

namespace vek {

namespace util::arrayvec {
[[noreturn]] VEK_COLD void extend_panic();
}

// Holds up to N items inline with an 8-bit count; items past the count keep stale values but are
// never read through the interface.
template <class T, std::size_t N>
class ArrayVec {
    static_assert(N <= 255, "the count is 8 bits wide");
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr std::size_t CAPACITY = N;
    using value_type = T;

    constexpr ArrayVec() = default;
    // Overfilling the list stops the program through extend_panic.
    constexpr ArrayVec(std::initializer_list<T> init) { extend(std::span<const T>(init.begin(), init.size())); }
    // Collects from a sequence; the first element beyond N stops the program.
    template <class R>
        requires requires(const R& r) { std::begin(r); std::end(r); }
    // The static_cast lets a range of another numeric type convert element by element.
    static ArrayVec from_range(const R& r) {
        ArrayVec v;
        for (const auto& x : r) v.extend_one(static_cast<T>(x));
        return v;
    }

    constexpr std::size_t size() const { return len_; }
    constexpr std::size_t len() const { return len_; }
    constexpr bool empty() const { return len_ == 0; }
    static constexpr std::size_t capacity() { return N; }

    constexpr T* data() { return items_; }
    constexpr const T* data() const { return items_; }
    constexpr T* begin() { return items_; }
    constexpr T* end() { return items_ + len_; }
    constexpr const T* begin() const { return items_; }
    constexpr const T* end() const { return items_ + len_; }
    constexpr std::span<T> span() { return {items_, len_}; }
    constexpr std::span<const T> span() const { return {items_, len_}; }
    // The implicit conversion lets an ArrayVec pass wherever a span of const T is taken.
    constexpr operator std::span<const T>() const { return span(); }

    constexpr T& operator[](std::size_t i) {
        VEK_ASSERT(i < len_);
        return items_[i];
    }
    constexpr const T& operator[](std::size_t i) const {
        VEK_ASSERT(i < len_);
        return items_[i];
    }
    // On an empty vector len_ - 1 becomes a huge index, which the assertion in operator[] catches.
    constexpr T& back() { return (*this)[len_ - 1]; }
    constexpr const T& back() const { return (*this)[len_ - 1]; }

    // push and extend_one act alike and differ only in how they stop when full.
    constexpr void push(const T& x) {
        if (len_ >= N) [[unlikely]]
            panic_assert("self.len() < Self::CAPACITY");
        items_[len_++] = x;
    }
    constexpr void push_back(const T& x) { push(x); }

    constexpr void insert(std::size_t pos, const T& x) {
        if (len_ >= N) [[unlikely]]
            panic_assert("len < self.capacity()");
        VEK_ASSERT(pos <= len_);
        // Moves items [pos, len) up one, back to front so none is overwritten before it moves;
        // e.g. {1, 2, 3} with insert(1, 9) becomes {1, 9, 2, 3}.
        for (std::size_t i = len_; i > pos; --i) items_[i] = items_[i - 1];
        items_[pos] = x;
        ++len_;
    }

    constexpr T remove(std::size_t pos) {
        VEK_ASSERT(pos < len_);
        T x = items_[pos];
        // Moves later items down one; e.g. remove(0) on {1, 2, 3} returns 1 and leaves {2, 3}.
        for (std::size_t i = pos; i + 1 < len_; ++i) items_[i] = items_[i + 1];
        --len_;
        return x;
    }

    constexpr T pop() {
        VEK_ASSERT(len_ > 0);
        return items_[--len_];
    }

    constexpr void truncate(std::size_t n) {
        // An n at or above the length leaves the vector unchanged.
        if (n < len_) len_ = static_cast<uint8_t>(n);
    }
    constexpr void clear() { len_ = 0; }

    constexpr void extend_one(const T& x) {
        if (len_ >= N) [[unlikely]]
            util::arrayvec::extend_panic();
        items_[len_++] = x;
    }
    constexpr void extend(std::span<const T> xs) {
        for (const T& x : xs) extend_one(x);
    }

    friend constexpr bool operator==(const ArrayVec& a, const ArrayVec& b) {
        // Only live items are compared, so stale items left past len_ by pop or truncate never
        // affect equality.
        return a.len_ == b.len_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    uint8_t len_ = 0;
    T items_[N] = {};
};

}  // namespace vek

template <class T, std::size_t N>
struct fmt::formatter<vek::ArrayVec<T, N>> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    // Writes the items as "[a, b, c]", each with its own formatter; an empty vector prints "[]".
    auto format(const vek::ArrayVec<T, N>& v, fmt::format_context& ctx) const {
        auto out = ctx.out();
        *out++ = '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out = fmt::format_to(out, ", ");
            out = fmt::format_to(out, "{}", v[i]);
        }
        *out++ = ']';
        return out;
    }
};
