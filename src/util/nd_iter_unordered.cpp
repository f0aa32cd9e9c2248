#include "util/nd_iter_unordered.hpp"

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
    auto degenerate = [&](uint64_t extent) {
        it.shape_.push(extent);
        for (std::size_t a = 0; a < N; ++a) {
            it.strides_[a].push(item_layouts[a].itemsize);
            it.aligned_[a] = true;
            it.inner_contiguous_[a] = true;
        }
        return it;
    };

    // An empty region is empty whatever else the shape holds, so zero extents are looked for first.
    for (uint64_t e : shape)
        if (e == 0) return degenerate(0);
    ArrayVec<std::size_t, NDIM_MAX> order;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] != 1) order.push(i);
    if (order.empty()) return degenerate(1);

    // Stable insertion sort, larger strides outward.  An incomparable pair (a broadcast dim) is
    // passed over without ending the scan, so such a dim neither moves on its own nor blocks others.
    for (std::size_t k = 1; k < order.size(); ++k) {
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

    // Fuse each dim into the group before it when every buffer steps through the group's innermost
    // member exactly once per full pass of the dim.  Modulo 2^64 this is exact for any strides; an
    // extent product that would overflow is left unfused so the run length stays true.
    for (std::size_t c : order) {
        const uint64_t e = shape[c];
        bool join = !it.shape_.empty();
        uint64_t fused = 0;
        if (join) join = !__builtin_mul_overflow(it.shape_.back(), e, &fused);
        for (std::size_t a = 0; join && a < N; ++a)
            join = it.strides_[a].back() == e * static_cast<uint64_t>(strides[a][c]);
        if (join) {
            it.shape_.back() = fused;
            for (std::size_t a = 0; a < N; ++a) it.strides_[a].back() = static_cast<uint64_t>(strides[a][c]);
        } else {
            it.shape_.push(e);
            for (std::size_t a = 0; a < N; ++a) it.strides_[a].push(static_cast<uint64_t>(strides[a][c]));
        }
    }

    for (std::size_t a = 0; a < N; ++a) {
        const uint64_t mask = item_layouts[a].alignment - 1;
        bool aligned = true;
        for (uint64_t s : it.strides_[a]) aligned &= (s & mask) == 0;
        it.aligned_[a] = aligned;
        it.inner_contiguous_[a] = it.strides_[a].back() == item_layouts[a].itemsize;
    }
    return it;
}

template class NdIterUnordered<1>;
template class NdIterUnordered<2>;
template class NdIterUnordered<3>;

}  // namespace vek
