// The shared, type-erased handle through which lazy chains are joined.
//
// Invariants:
// - One allocation holds the reference count and the record: the node and its AnyMeta side by
//   side.  Cloning a handle is one atomic increment; the last release destroys the node (which
//   releases its inputs' handles in turn), then the meta.
// - The meta is computed once, at wrap time, and equals what the node answers (nodes never
//   change), so shape, dtype and spec are answered without a call into the node.
// - The record never moves, so references from storage(), meta(), shape(), dtype() and spec()
//   stay valid while any handle to it lives.
// - Reads through a handle check the thread's stack first (util/stack_guard): every recursion of
//   a lazy chain crosses a handle, so a chain too deep for the thread fails with
//   StackExhausted instead of overflowing.  Releases are iterative for the same reason: a
//   handle released while another release on the same thread is destroying a node is queued
//   and destroyed by the outermost release, so dropping a deep chain takes constant stack.
#pragma once

#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "element_type.hpp"
#include "error.hpp"
#include "storage/core_trait.hpp"
#include "storage/operand.hpp"
#include "storage/params.hpp"
#include "util/stack_guard.hpp"

namespace vek {

// What a handle caches of its node.
struct AnyMeta {
    Dtype dtype;           // a copy; an owned field list is shared with the node's dtype (immutable)
    ArraySpecOwned spec;   // shares the node's ArraySpecShared, copies its hints and flags
    DimDyn shape;

    // Stops with "Too many dimensions: {} (max={})" when the node has more than NDIM_MAX dims.
    static AnyMeta of(const ArrayStorage& node);
};

// The interface behind a handle.
class AnyInner {
public:
    virtual ~AnyInner() = default;
    virtual const ArrayStorage& storage() const noexcept = 0;
    virtual const AnyMeta& meta() const noexcept = 0;
};

// One node of type S and its meta in one record.  The meta is declared first so that it is
// destroyed last, after the node.
template <class S>
class AnyInnerImpl final : public AnyInner {
public:
    explicit AnyInnerImpl(S&& node) : meta_(AnyMeta::of(node)), node_(std::move(node)) {}

    const ArrayStorage& storage() const noexcept override { return node_; }
    const AnyMeta& meta() const noexcept override { return meta_; }
    const S& node() const noexcept { return node_; }

private:
    AnyMeta meta_;
    S node_;
};

class ArrayStorageAny final : public ArrayStorage {
public:
    // Wraps a node.  Fails only when memory runs out; a node with more than NDIM_MAX dims stops.
    // If the wrap stops, the node is released.
    template <class S>
        requires(std::is_base_of_v<ArrayStorage, S> && !std::is_same_v<std::remove_cvref_t<S>, ArrayStorageAny>)
    static ArrayStorageAny make(S node) {
        return ArrayStorageAny(std::make_shared<const AnyInnerImpl<S>>(std::move(node)));
    }

    // Moves a record from its own allocation into a new shared one and frees the first.
    template <class S>
    static ArrayStorageAny from_inner_box(std::unique_ptr<AnyInnerImpl<S>> record) {
        VEK_ASSERT(record != nullptr);
        return ArrayStorageAny(std::make_shared<const AnyInnerImpl<S>>(std::move(*record)));
    }

    ArrayStorageAny(const ArrayStorageAny&) = default;
    ArrayStorageAny(ArrayStorageAny&&) noexcept = default;
    // The old record goes through release() too.
    ArrayStorageAny& operator=(const ArrayStorageAny& o) {
        if (this != &o) ArrayStorageAny(o).swap(*this);
        return *this;
    }
    ArrayStorageAny& operator=(ArrayStorageAny&& o) noexcept {
        if (this != &o) ArrayStorageAny(std::move(o)).swap(*this);
        return *this;
    }
    ~ArrayStorageAny() override {
        if (inner_) release(std::move(inner_));
    }

    const AnyInner& inner() const noexcept { return *inner_; }
    const ArrayStorage& storage() const noexcept { return inner_->storage(); }
    const AnyMeta& meta() const noexcept { return inner_->meta(); }
    // Handles to this record, this one included.
    long use_count() const noexcept { return inner_.use_count(); }
    // True when both handles share one record.
    bool same_node(const ArrayStorageAny& o) const noexcept { return inner_ == o.inner_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        VEK_TRY(check_stack_depth());
        return read_node(ranges, ctx, out);
    }
    std::span<const uint64_t> shape() const override { return meta().shape.span(); }
    const Dtype& dtype() const override { return meta().dtype; }
    ArraySpec spec() const override { return meta().spec.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Any", storage()); }
    CompactBorrowedPtr as_compact() const override { return storage().as_compact(); }

    // The region as an input operand of element type T: the wrapped node reads it with no
    // destination (a view of its own memory or a buffer from ctx's pool), and the operand
    // refers to the cached dtype.  Nothing is fused across a handle.
    template <Element T>
    Result<OperandTyped<T>> read_as_elementwise_pipeline(std::span<const Range> ranges, ReadContext& ctx) const {
        const AnyMeta& m = meta();
        VEK_TRY(check_dtype(m.dtype, static_dtype<T>()));
        VEK_TRY(check_stack_depth());
        StridedBuf buf = VEK_TRY(read_node(ranges, ctx, nullptr));
        return OperandTyped<T>(Operand::new_input(std::move(buf), m.dtype));
    }

private:
    // The wrapped node's read.  Inside a read scope, a node with inputs that the root reaches by
    // more than one path computes each region once and keeps it for the scope (read_shared): a
    // chain that uses each step's result twice (x = x * x + x) would otherwise recompute every
    // step once per path, 2^n times for n steps.  Leaves keep what they decode themselves.
    Result<StridedBuf> read_node(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const;

    explicit ArrayStorageAny(std::shared_ptr<const AnyInner> inner) noexcept : inner_(std::move(inner)) {}

    void swap(ArrayStorageAny& o) noexcept { inner_.swap(o.inner_); }
    static void release(std::shared_ptr<const AnyInner>&& inner) noexcept;

    std::shared_ptr<const AnyInner> inner_;
};

}  // namespace vek
