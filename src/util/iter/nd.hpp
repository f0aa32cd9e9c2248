// Ordered walk of an integer index box [begin, end), row-major (last dim fastest), the begin
// position first.  Extensions ride along and keep derived per-position values (block pieces,
// buffer offsets) current by incremental updates on each step and each wrap; nothing is ever
// recomputed from the index.
//
// D is the dim-list type: a fixed-rank Dim<K> or DimDyn.  An extension provides
//   bool check_ndim(std::size_t ndim) const   every list it holds has length ndim
//   void advance(std::size_t d, uint64_t i)   dim d stepped forward to index i
//   void rewind(std::size_t d, uint64_t n, uint64_t i)
//                                             dim d (extent n) wrapped back to index i = begin[d]
// Nothing here allocates.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "dimension.hpp"
#include "error.hpp"

namespace vek {

namespace iter_detail {

// Uniform access to the two dim-list families, and the same family over another value type.
template <class D>
struct DimList;

template <std::size_t K>
struct DimList<Dim<K>> {
    template <class T>
    using Of = std::array<T, K>;

    template <class T>
    static Of<T> filled(std::size_t ndim, T value) {
        if (ndim != K) [[unlikely]]
            assert_dim_fail(ndim, K);
        Of<T> d;
        d.fill(value);
        return d;
    }
    template <class T>
    static Of<T> from_span(std::span<const T> s) {
        if (s.size() != K) [[unlikely]]
            assert_dim_fail(s.size(), K);
        Of<T> d;
        for (std::size_t i = 0; i < K; ++i) d[i] = s[i];
        return d;
    }
};

template <>
struct DimList<DimDyn> {
    template <class T>
    using Of = ArrayVec<T, NDIM_MAX>;

    template <class T>
    static Of<T> filled(std::size_t ndim, T value) {
        if (ndim > NDIM_MAX) [[unlikely]]
            panic_assert("ndim <= NDIM_MAX");
        Of<T> d;
        for (std::size_t i = 0; i < ndim; ++i) d.push(value);
        return d;
    }
    template <class T>
    static Of<T> from_span(std::span<const T> s) {
        if (s.size() > NDIM_MAX) [[unlikely]]
            panic_assert("ndim <= NDIM_MAX");
        Of<T> d;
        for (const T& x : s) d.push(x);
        return d;
    }
};

// Offsets wrap like unsigned integers whatever T's signedness (negative strides stored as
// two's complement, or signed strides stepping past zero).
template <std::integral T>
constexpr T wrap_add(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <std::integral T>
constexpr T wrap_sub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
template <std::integral T>
constexpr T wrap_mul(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}

}  // namespace iter_detail

template <class D, class T>
using DimListOf = typename iter_detail::DimList<D>::template Of<T>;

struct NdIterExtNone {
    static constexpr bool check_ndim(std::size_t) { return true; }
    static constexpr void advance(std::size_t, uint64_t) {}
    static constexpr void rewind(std::size_t, uint64_t, uint64_t) {}
};

// Two extensions driven together, the first updated first.
template <class E1, class E2>
struct NdIterExtPair {
    E1 first;
    E2 second;

    bool check_ndim(std::size_t ndim) const { return first.check_ndim(ndim) && second.check_ndim(ndim); }
    void advance(std::size_t d, uint64_t i) {
        first.advance(d, i);
        second.advance(d, i);
    }
    void rewind(std::size_t d, uint64_t n, uint64_t i) {
        first.rewind(d, n, i);
        second.rewind(d, n, i);
    }
};

template <class D, class E = NdIterExtNone>
class NdIter {
public:
    using Dims = D;
    using Ext = E;

    static NdIter new_with_begin(const D& begin, const D& end, E ext) {
        const std::size_t ndim = begin.size();
        bool ok = end.size() == ndim && ext.check_ndim(ndim);
        const uint64_t* b = begin.data();
        const uint64_t* e = end.data();
        for (std::size_t d = 0; ok && d < ndim; ++d) ok = b[d] <= e[d];
        if (!ok) [[unlikely]]
            panic_assert("begin.len() == ndim && end.len() == ndim && ext.check_ndim(ndim) && begin <= end");
        NdIter it(begin, std::move(ext));
        bool empty = false;
        for (std::size_t d = 0; d < ndim; ++d) {
            it.shape_[d] = end[d] - begin[d];
            empty |= it.shape_[d] == 0;
        }
        it.remaining_ = it.shape_;
        it.done_ = empty;
        return it;
    }

    bool done() const { return done_; }
    std::size_t ndim() const { return index_.size(); }
    const D& index() const { return index_; }
    const D& shape() const { return shape_; }
    const E& ext() const { return ext_; }

    // Moves to the next position in row-major order; sets done() after the last one.  A no-op
    // once done.
    void advance() {
        if (done_) [[unlikely]]
            return;
        std::size_t d = index_.size();
        while (d > 0) {
            --d;
            if (--remaining_[d] != 0) {
                ++index_[d];
                ext_.advance(d, index_[d]);
                return;
            }
            remaining_[d] = shape_[d];
            index_[d] -= shape_[d] - 1;
            ext_.rewind(d, shape_[d], index_[d]);
        }
        done_ = true;
    }

    // Hands every remaining position (this iterator, read-only) to f, in order.
    template <class F>
    void for_each(F&& f) {
        while (!done_) {
            f(std::as_const(*this));
            advance();
        }
    }

private:
    NdIter(const D& begin, E ext) : shape_(begin), remaining_(begin), index_(begin), ext_(std::move(ext)) {}

    D shape_;
    D remaining_;
    D index_;
    E ext_;
    bool done_ = true;
};

template <class D>
class NdIterExtBlockOffsetSize;
template <class D, class T>
class NdIterExtStridesOffset;
template <class D, class T, std::size_t N>
class NdIterExtStridesOffsetMulti;

// Assembles the box and its extensions.  Adding an extension to a builder that already has one
// makes the pair (existing, new).
template <class D, class E = NdIterExtNone>
class NdIterBuilder {
public:
    NdIterBuilder(D begin, D end)
        requires std::same_as<E, NdIterExtNone>
        : begin_(std::move(begin)), end_(std::move(end)) {}
    NdIterBuilder(D begin, D end, E ext) : begin_(std::move(begin)), end_(std::move(end)), ext_(std::move(ext)) {}

    const D& begin() const { return begin_; }
    const D& end() const { return end_; }
    const E& ext() const { return ext_; }

    template <class E2>
    auto with_ext(E2 ext) && {
        if constexpr (std::same_as<E, NdIterExtNone>)
            return NdIterBuilder<D, E2>(std::move(begin_), std::move(end_), std::move(ext));
        else
            return NdIterBuilder<D, NdIterExtPair<E, E2>>(std::move(begin_), std::move(end_),
                                                          NdIterExtPair<E, E2>{std::move(ext_), std::move(ext)});
    }

    // Block pieces of the element range [elem_begin, elem_end) cut by block_shape; the box must
    // be the block-index range that covers it (util/iter/block.hpp).
    auto with_block_offset_size_ext(std::span<const uint64_t> elem_begin, std::span<const uint64_t> elem_end,
                                    std::span<const uint64_t> block_shape) && {
        auto ext = NdIterExtBlockOffsetSize<D>::from_range(elem_begin, elem_end, block_shape);
        return std::move(*this).with_ext(std::move(ext));
    }

    // One running offset into a buffer of these strides, starting at begin . strides
    // (util/iter/strides.hpp).
    template <class T>
    auto with_strides_offset_ext(const DimListOf<D, T>& strides) && {
        auto ext = NdIterExtStridesOffset<D, T>::at(begin_, strides);
        return std::move(*this).with_ext(std::move(ext));
    }

    // N running offsets into N buffers, each starting at begin . strides[a].
    template <class T, std::size_t N>
    auto with_strides_offset_multi_ext(const std::array<DimListOf<D, T>, N>& strides) && {
        auto ext = NdIterExtStridesOffsetMulti<D, T, N>::at(begin_, strides);
        return std::move(*this).with_ext(std::move(ext));
    }

    NdIter<D, E> build() && { return NdIter<D, E>::new_with_begin(begin_, end_, std::move(ext_)); }

private:
    D begin_;
    D end_;
    E ext_{};
};

}  // namespace vek
