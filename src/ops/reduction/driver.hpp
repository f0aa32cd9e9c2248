// The type-erased read driver behind every reduction node, and the two walkers it hands work to.
//
// One read: check the request, take the output (the caller's buffer or a pooled one laid out by
// the node's dim order), put the states in the output when their size and alignment allow and
// in a pooled row-major buffer otherwise, then read the input region tile by tile.  A tile spans
// every reduced dim whole and one read-shape cell along each kept dim; it is read in blocks of
// the read shape (only the reduced dims are ever subdivided), and each block is folded into the
// states by the node's tile callback.  Last, finalize_states turns the states into output
// elements, or fills the output with the kernel's empty value when a reduced dim is empty.
//
// Invariants the kernels rely on:
// - Every state is touched only by the blocks of one tile, folded one after the other.
// - Position index: the elements that fold into one state are numbered row-major over the
//   reduced dims of the region.  The first block of a tile starts at position 0 of every state
//   it covers, and within a block the runs reach a state in increasing position order of their
//   first elements, so "position 0" marks exactly the first contribution: states are never
//   initialised before folding.
// - A multi-state run lies along a kept dim (one position for all its elements); a one-state run
//   lies along reduced dims.
// - Everything the callbacks address lies in the buffers the driver hands them: each block's
//   read result and a caller's output are checked to hold their regions (a stop otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "codec/read_context.hpp"
#include "dimension.hpp"
#include "dtype.hpp"
#include "error.hpp"
#include "storage/buf.hpp"
#include "storage/core_trait.hpp"

namespace vek::reduction {

// A borrowed callable: one object pointer and one entry point, no allocation.
template <class Sig>
class FnRef;

template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
    FnRef(F& f) noexcept  // NOLINT: implicit on purpose, like a function reference
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(static_cast<A>(a)...); }) {}

    R operator()(A... a) const { return call_(obj_, static_cast<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// What the driver hands a node's tile callback for each block it read.
struct ReduceTileArgs {
    std::span<const uint64_t> shape;            // the block's extents, one per input dim
    const StridedBuf& input;                    // the block as the input returned it
    std::byte* states;                          // the state of the block's first element
    uint64_t states_len;                        // state bytes from `states` to the buffer's end
    std::span<const int64_t> states_strides;    // per input dim; 0 along a reduced dim
    std::span<const uint64_t> index_strides;    // per input dim; 0 along a kept dim
    uint64_t index_base;                        // position of the block's first element
};

// One run of states and the matching run of output elements.
struct Finalize1DArgs {
    const std::byte* states;
    int64_t states_stride;
    std::byte* out;
    int64_t out_stride;
    uint64_t len;
    uint64_t count;  // input elements folded into each state; never 0 here
};

// One one-dimensional run of a block: element k at input_ptr + k * input_stride folds into the
// state at states_ptr + k * states_stride and has position index_base + k * index_stride.
struct FoldInnerLoopArgs {
    const std::byte* input_ptr;
    uint64_t input_len;  // carried along; the folds address by stride alone
    std::byte* states_ptr;
    uint64_t states_len;
    uint64_t len;  // at least 1
    int64_t input_stride;
    int64_t states_stride;
    uint64_t index_stride;
    uint64_t index_base;
};

struct FoldInnerLoopFlags {
    bool one_cell;    // states_stride == 0: the whole run folds into one state
    bool contiguous;  // input stride == element size (and, unless one_cell, state stride == state size)
};

using TileFn = FnRef<void(const ReduceTileArgs&)>;
using FinalizeFn = FnRef<void(const Finalize1DArgs&)>;
using FillFn = FnRef<void(std::byte*, uint64_t, int64_t)>;
using FoldFn = FnRef<void(const FoldInnerLoopArgs&, FoldInnerLoopFlags)>;

// Reads the region `ranges` of a reduction node.  `reduced` has one flag per input dim; the r-th
// unflagged dim is output dim r.  Errors: "Index has different number of dimensions {} than
// shape {}", "Index range {} out of bounds for shape dimension {} with size {}", the out-buffer
// checks, and whatever the input's reads return (the pooled buffers are released first).
Result<StridedBuf> read_data_impl(const ArrayStorage& input, std::span<const uint64_t> out_shape,
                                  const Dtype& out_dtype, uint16_t state_size, uint16_t state_align,
                                  std::span<const bool> reduced, bool needs_finalize, TileFn tile,
                                  FinalizeFn finalize, FillFn fill, std::span<const Range> ranges, ReadContext& ctx,
                                  StridedBuf* out, std::span<const uint8_t> out_order);

// Turns the states of a region of `extents` into output elements, run by run.  count == 0: the
// output is filled through `fill` and the states are not read.  Otherwise nothing happens when
// the states are the output and !needs_finalize; else `finalize` sees every (state, output) pair
// once.
void finalize_states(std::span<const uint64_t> extents, std::span<const int64_t> states_strides,
                     std::span<const int64_t> out_strides, const std::byte* states, std::byte* out, uint64_t count,
                     uint16_t state_size, uint16_t state_align, uint16_t itemsize, uint16_t align,
                     bool needs_finalize, FinalizeFn finalize, FillFn fill);

// Walks one block, its states and the position index together and calls `fold` once per run
// (the innermost dim of the order-free walk).  The flags are settled once per block.
void reduce_tile_impl(const ReduceTileArgs& args, uint16_t elem_size, uint16_t elem_align, uint16_t state_size,
                      uint16_t state_align, FoldFn fold);

}  // namespace vek::reduction
