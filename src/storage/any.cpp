#include "storage/any.hpp"

#include <new>
#include <vector>

#include "storage/read_shared.hpp"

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

Result<StridedBuf> ArrayStorageAny::read_node(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const {
    const ArrayStorage& node = storage();
    // A record with one handle is reached twice only through its one parent, which is kept then;
    // so is a leaf, which decides for itself.  Both skip working out what is shared.
    if (out != nullptr || !ctx.memo.active() || use_count() < 2 || node.info().children().empty() ||
        !ctx.memo.keeps(&node))
        return node.read_data(ranges, ctx, out);
    auto read = [&](StridedBuf* o) { return node.read_data(ranges, ctx, o); };
    return read_shared(node, ranges, ctx, nullptr, read);
}

}  // namespace vek
