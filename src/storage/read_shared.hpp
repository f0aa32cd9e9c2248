// The read of a node that keeps its regions in read scopes (see storage/read_memo.hpp).
#pragma once

#include <concepts>
#include <span>
#include <type_traits>

#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "error.hpp"
#include "storage/buf.hpp"
#include "storage/read_memo.hpp"

namespace vek {

// A node's own read of a region into a destination (or, with none, into memory it returns),
// borrowed for one call.
class RegionReadRef {
public:
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, RegionReadRef>)
    RegionReadRef(F& f) noexcept  // NOLINT: implicit by design
        : obj_(&f), fn_([](void* o, StridedBuf* out) -> Result<StridedBuf> { return (*static_cast<F*>(o))(out); }) {}

    Result<StridedBuf> operator()(StridedBuf* out) const { return fn_(obj_, out); }

private:
    void* obj_;
    Result<StridedBuf> (*fn_)(void*, StridedBuf*);
};

// The read of a node that keeps its regions in read scopes (the compact storages): outside a scope,
// for a node the root reaches once, or with a destination, `read(out)` as it is; otherwise the kept
// region as a read-only view, or `read(nullptr)` kept for the rest of the innermost scope and
// handed out as a view.  Errors of `read` are returned unchanged and keep nothing.
Result<StridedBuf> read_shared(const ArrayStorage& node, std::span<const Range> ranges, ReadContext& ctx,
                               StridedBuf* out, RegionReadRef read);

// The read of a reduction's region without a destination while a call is open (see
// storage/result_cache.hpp): the kept copy as a read-only view, or `read(nullptr)`, copied and kept
// when this is the region's second request.
Result<StridedBuf> read_kept_result(const void* node, std::span<const Range> ranges, const Dtype& dtype,
                                    ReadContext& ctx, RegionReadRef read);

}  // namespace vek
