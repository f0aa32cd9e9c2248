// NdIter extensions that carry running offsets into strided buffers.  Offsets start at the
// offset of the begin position (begin . strides) and then only ever move by one stride per step,
// or back by (extent - 1) strides on a wrap.  All arithmetic wraps, so negative strides stored as
// unsigned values (or signed strides crossing zero) work.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/iter/nd.hpp"

namespace vek {

namespace iter_detail {
template <class T, class D, class L>
T dot_wrapping(const D& index, const L& strides) {
    T acc{0};
    for (std::size_t d = 0; d < index.size(); ++d) acc = wrap_add(acc, wrap_mul(static_cast<T>(index[d]), strides[d]));
    return acc;
}
}  // namespace iter_detail

template <class D, class T = uint64_t>
class NdIterExtStridesOffset {
public:
    using Strides = DimListOf<D, T>;

    // Starts at `begin`'s offset; begin must have the strides' length.
    static NdIterExtStridesOffset at(const D& begin, const Strides& strides) {
        if (begin.size() != strides.size()) [[unlikely]]
            panic_assert("begin.len() == strides.len()");
        return NdIterExtStridesOffset(strides, iter_detail::dot_wrapping<T>(begin, strides));
    }
    NdIterExtStridesOffset(const Strides& strides, T offset) : strides_(strides), offset_(offset) {}

    bool check_ndim(std::size_t ndim) const { return strides_.size() == ndim; }
    void advance(std::size_t d, uint64_t) { offset_ = iter_detail::wrap_add(offset_, strides_[d]); }
    void rewind(std::size_t d, uint64_t n, uint64_t) {
        offset_ = iter_detail::wrap_sub(offset_, iter_detail::wrap_mul(static_cast<T>(n - 1), strides_[d]));
    }

    T offset() const { return offset_; }
    const Strides& strides() const { return strides_; }

private:
    Strides strides_;
    T offset_;
};

template <class D, class T, std::size_t N>
class NdIterExtStridesOffsetMulti {
public:
    using Strides = DimListOf<D, T>;

    static NdIterExtStridesOffsetMulti at(const D& begin, const std::array<Strides, N>& strides) {
        std::array<T, N> offsets{};
        for (std::size_t a = 0; a < N; ++a) {
            if (begin.size() != strides[a].size()) [[unlikely]]
                panic_assert("begin.len() == strides.len()");
            offsets[a] = iter_detail::dot_wrapping<T>(begin, strides[a]);
        }
        return NdIterExtStridesOffsetMulti(strides, offsets);
    }
    NdIterExtStridesOffsetMulti(const std::array<Strides, N>& strides, const std::array<T, N>& offsets)
        : strides_(strides), offsets_(offsets) {}

    bool check_ndim(std::size_t ndim) const {
        for (const Strides& s : strides_)
            if (s.size() != ndim) return false;
        return true;
    }
    void advance(std::size_t d, uint64_t) {
        for (std::size_t a = 0; a < N; ++a) offsets_[a] = iter_detail::wrap_add(offsets_[a], strides_[a][d]);
    }
    void rewind(std::size_t d, uint64_t n, uint64_t) {
        const T back = static_cast<T>(n - 1);
        for (std::size_t a = 0; a < N; ++a)
            offsets_[a] = iter_detail::wrap_sub(offsets_[a], iter_detail::wrap_mul(back, strides_[a][d]));
    }

    const std::array<T, N>& offsets() const { return offsets_; }
    const std::array<Strides, N>& strides() const { return strides_; }

private:
    std::array<Strides, N> strides_;
    std::array<T, N> offsets_;
};

}  // namespace vek
