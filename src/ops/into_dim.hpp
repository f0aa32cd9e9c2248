// Fixed-rank views: a View whose array is certified to have exactly the dims of D (Dim<1..4>,
// or DimDyn for any count), so rank-specialised code can take its shape as a fixed list.
//
// The view adds nothing to a read: every operation goes to the viewed handle.  It is transparent
// in printed chains (one child, the view).
#pragma once

#include <cstddef>
#include <span>

#include "dimension.hpp"
#include "error.hpp"
#include "storage/core_trait.hpp"
#include "storage/view.hpp"

namespace vek {

// InvalidShapeOperation "Cannot convert array with shape {} to dimension with ndim={}".
VEK_COLD Error into_dim_fail(std::span<const uint64_t> shape, std::size_t ndim);

template <class D>
class IntoDim;

template <class D>
inline constexpr bool is_fixed_dim_v = false;
template <std::size_t N>
inline constexpr bool is_fixed_dim_v<Dim<N>> = true;

template <class D>
class IntoDim final : public ArrayStorage {
    static_assert(is_fixed_dim_v<D> || std::is_same_v<D, DimDyn>);

public:
    using Dims = D;

    // Wraps the view when its array has the rank of D (any rank for DimDyn).
    static Result<IntoDim> make(View view) {
        if constexpr (is_fixed_dim_v<D>) {
            const std::span<const uint64_t> shape = view.handle().shape();
            if (shape.size() != std::tuple_size_v<D>) [[unlikely]]
                return std::unexpected(into_dim_fail(shape, std::tuple_size_v<D>));
        }
        return IntoDim(view);
    }

    const View& view() const noexcept { return view_; }
    const ArrayStorageAny& handle() const noexcept { return view_.handle(); }

    // The shape as a D.
    D dims() const {
        const std::span<const uint64_t> shape = view_.handle().shape();
        if constexpr (is_fixed_dim_v<D>)
            return to_dim<std::tuple_size_v<D>>(shape);
        else
            return dim_dyn(shape);
    }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        return view_.read_data(ranges, ctx, out);
    }
    std::span<const uint64_t> shape() const override { return view_.shape(); }
    const Dtype& dtype() const override { return view_.dtype(); }
    ArraySpec spec() const override { return view_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("IntoDim", view_); }
    CompactBorrowedPtr as_compact() const override { return view_.as_compact(); }

private:
    explicit IntoDim(View view) noexcept : view_(view) {}

    View view_;
};

}  // namespace vek
