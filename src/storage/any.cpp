#include "storage/any.hpp"

#include <new>
#include <vector>

namespace vek {

namespace {

// The records queued by releases nested inside the outermost release of this thread.
thread_local constinit std::vector<std::shared_ptr<const AnyInner>>* t_pending = nullptr;

}  // namespace

void ArrayStorageAny::release(std::shared_ptr<const AnyInner>&& inner) noexcept {
    if (t_pending != nullptr) {
        // A shared record only loses a reference: nothing nests.
        if (inner.use_count() > 1) {
            inner.reset();
            return;
        }
        try {
            t_pending->push_back(std::move(inner));
        } catch (const std::bad_alloc&) {
            inner.reset();  // without room to queue, destroy it here, one level deeper
        }
        return;
    }
    std::vector<std::shared_ptr<const AnyInner>> pending;
    t_pending = &pending;
    inner.reset();
    while (!pending.empty()) {
        std::shared_ptr<const AnyInner> next = std::move(pending.back());
        pending.pop_back();
        next.reset();
    }
    t_pending = nullptr;
}

AnyMeta AnyMeta::of(const ArrayStorage& node) {
    const DimDyn shape = dim_dyn(node.shape());  // more than NDIM_MAX dims: a broken node, stop
    Dtype dtype = node.dtype();
    ArraySpecOwned spec = node.spec().to_owned();
    return AnyMeta{std::move(dtype), std::move(spec), shape};
}

}  // namespace vek
