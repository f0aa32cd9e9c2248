#include "util/nd_iter_unordered.hpp"

#include <algorithm>

namespace vek {

namespace {

enum class DimOrder : uint8_t { Greater, Less, Equal, Incomparable };

// Whether dim c belongs outside dim l: the first flagged buffer with non-zero strides at both
// dims that tells them apart decides.  Unsigned comparison puts negative strides outermost.
template <std::size_t N>
DimOrder compare_dims(std::size_t c, std::size_t l, const std::array<std::span<const int64_t>, N>& strides,
                      const std::array<bool, N>& order_by) {
    bool usable = false;
    for (std::size_t a = 0; a < N; ++a) {
        if (!order_by[a]) continue;
        const auto sc = static_cast<uint64_t>(strides[a][c]);
        const auto sl = static_cast<uint64_t>(strides[a][l]);
        if (sc == 0 || sl == 0) continue;
        usable = true;
        if (sc > sl) return DimOrder::Greater;
        if (sc < sl) return DimOrder::Less;
    }
    return usable ? DimOrder::Equal : DimOrder::Incomparable;
}

}  // namespace

template <std::size_t N>
NdIterUnordered<N> NdIterUnordered<N>::new_with(std::span<const uint64_t> shape,
                                                const std::array<std::span<const int64_t>, N>& strides,
                                                const std::array<ItemLayout, N>& item_layouts,
                                                const std::array<bool, N>& order_by) {
    for (std::size_t a = 0; a < N; ++a)
        if (strides[a].size() != shape.size()) [[unlikely]]
            panic_assert("strides.len() == shape.len()");

    NdIterUnordered it;
    uint64_t* const ext = it.shape_;
    auto& st = it.strides_;
    std::size_t m = 0;

    bool empty = false;
    for (uint64_t e : shape) empty |= e == 0;
    // An empty region is empty whatever else the shape holds, so zero extents are looked for first.
    if (empty || std::all_of(shape.begin(), shape.end(), [](uint64_t e) { return e == 1; })) {
        ext[0] = empty ? 0 : 1;
        for (std::size_t a = 0; a < N; ++a) st[a][0] = item_layouts[a].itemsize;
        m = 1;
    } else {
        std::size_t order[NDIM_MAX];
        std::size_t kept = 0;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] == 1) continue;
            if (kept == NDIM_MAX) [[unlikely]]
                panic_assert("self.len() < Self::CAPACITY");
            order[kept++] = i;
        }

        // Stable insertion sort, larger strides outward.  An incomparable pair (a broadcast dim)
        // is passed over without ending the scan, so such a dim neither moves on its own nor
        // blocks others.
        for (std::size_t k = 1; k < kept; ++k) {
            const std::size_t c = order[k];
            std::size_t dest = k;
            for (std::size_t j = k; j-- > 0;) {
                const DimOrder o = compare_dims<N>(c, order[j], strides, order_by);
                if (o == DimOrder::Greater)
                    dest = j;
                else if (o != DimOrder::Incomparable)
                    break;
            }
            for (std::size_t j = k; j > dest; --j) order[j] = order[j - 1];
            order[dest] = c;
        }

        // Fuse each dim into the group before it when every buffer steps through the group's
        // innermost member exactly once per full pass of the dim.  Modulo 2^64 this is exact for
        // any strides; an extent product that would overflow is left unfused so the run length
        // stays true.
        for (std::size_t k = 0; k < kept; ++k) {
            const std::size_t c = order[k];
            const uint64_t e = shape[c];
            uint64_t fused = 0;
            bool join = m > 0 && !__builtin_mul_overflow(ext[m - 1], e, &fused);
            for (std::size_t a = 0; join && a < N; ++a)
                join = st[a][m - 1] == e * static_cast<uint64_t>(strides[a][c]);
            if (join) {
                ext[m - 1] = fused;
            } else {
                ext[m] = e;
                ++m;
            }
            for (std::size_t a = 0; a < N; ++a) st[a][m - 1] = static_cast<uint64_t>(strides[a][c]);
        }
    }

    it.ndim_ = static_cast<uint8_t>(m);
    for (std::size_t a = 0; a < N; ++a) {
        const uint64_t mask = item_layouts[a].alignment - 1;
        uint64_t bits = 0;
        for (std::size_t k = 0; k < m; ++k) bits |= st[a][k];
        it.aligned_[a] = (bits & mask) == 0;
        it.inner_contiguous_[a] = st[a][m - 1] == item_layouts[a].itemsize;
    }
    return it;
}

template class NdIterUnordered<1>;
template class NdIterUnordered<2>;
template class NdIterUnordered<3>;

}  // namespace vek
