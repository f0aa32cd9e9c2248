// The shape-function frame.  A shape function converts its array argument once, keeps its dtype,
// checks its own arguments and builds one lazy view node; it has no dispatch table and casts
// nothing.  Each operation is one implementation over the array object:
//
//     PyResult<PyRef> flip(PyObject* array, std::optional<ItemOrTuple<int32_t>> dim) {
//         ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));    // always a vek.Array object
//         DimIndexList dims = ...;                                  // checked against in.ndim()
//         if (dims.empty()) return in.unchanged();                  // the caller's own object
//         return in.result(Flip::make(in.storage(), dims.span()));  // new object, input's dtype
//     }
//     constexpr Param FLIP_PARAMS[] = {ARRAY_PARAM, {"dim", DIM_OR_NONE, ParamKind::PositionalOrKeyword, "None"}};
//     constexpr Signature FLIP_SIG{"flip", FLIP_PARAMS};
//     const Function FLIP_FUNCTION(FLIP_SIG, shape_function<FLIP_SIG, flip>, "...");
//     const Function FLIP_METHOD(FLIP_METHOD_SIG, shape_method<FLIP_METHOD_SIG, flip>, "...");
//
// shape_function parses one target per parameter of the implementation, typed as that
// parameter (FromPy converts it); shape_method does the same for all but the first, which is
// self.  So a Signature lists exactly the implementation's parameters, and the module function
// and the method cannot disagree.  Argument checks run after the array has been converted, so
// an argument error never hides an unconvertible array and vice versa, in the Parts' order.
#include "ops/shape.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "array.hpp"
#include "array_class.hpp"
#include "dims.hpp"
#include "index.hpp"
#include "ops/common/frame.hpp"
#include "ops/shape/broadcast.hpp"
#include "ops/shape/concatenate.hpp"
#include "ops/shape/flip.hpp"
#include "ops/shape/insert_dim.hpp"
#include "ops/shape/permute_dims.hpp"
#include "ops/shape/remove_dim.hpp"
#include "ops/shape/repeat.hpp"
#include "ops/shape/reshape.hpp"
#include "ops/shape/roll.hpp"
#include "ops/shape/slice.hpp"
#include "ops/shape/stack.hpp"
#include "ops/shape/tile.hpp"
#include "util/convert.hpp"

namespace vek::py {

namespace {

// ---- the frame ----

// The array argument of a shape function as a vek.Array object: the argument itself when it is
// one, else a new object around the converted operand (a NumPy array wrapped without a copy, a
// Python scalar as a 64-bit 0-d constant).
class ShapeInput {
public:
    // Conversion runs in two steps, and either can fail with a raised error that is passed
    // straight back. First the argument becomes an operand, then the operand becomes a Python
    // array object. The ShapeInput holds an owning reference to that object, so the object
    // outlives every view built from it here.
    static PyResult<ShapeInput> from(PyObject* array) {
        operand::Operand op = VEK_PY_TRY(array_operand_arg(array));
        return ShapeInput(VEK_PY_TRY(std::move(op).into_py_array()));
    }

    // A borrowed pointer. It stays valid only while this ShapeInput, which owns the reference, is
    // alive.
    PyObject* object() const { return object_.get(); }
    // A new reference to the input's storage, for a node to own.
    ArrayStorageAny storage() const { return array_storage(object()); }
    // Looked up from the object's storage again on each call rather than cached. ndim() below is
    // simply its length, so a 0-d array has an empty shape and ndim 0.
    std::span<const uint64_t> shape() const { return array_storage(object()).shape(); }
    std::size_t ndim() const { return shape().size(); }

    // The identity result: the input object itself.
    PyResult<PyRef> unchanged() const { return object_; }
    // A new object around the node, showing the input's NumPy dtype object.
    template <class Node>
    PyResult<PyRef> result(Result<Node>&& node) const {
        // A failed node construction becomes a raised Python error here, before any object is
        // made. On success the node is wrapped as storage and given the input's dtype through
        // like().
        Node built = VEK_PY_TRY(or_raise(std::move(node)));
        return like(object(), ArrayStorageAny::make(std::move(built)));
    }
    // A new object around `storage`, whose dtype is that of `model`.
    static PyResult<PyRef> like(PyObject* model, ArrayStorageAny storage) {
        // The dtype comes from `model`, not from `storage`. Concatenate and stack pass their first
        // input here, so their result shows the dtype object of the first array.
        PyRef dtype = VEK_PY_TRY(array_numpy_dtype(model));
        return new_array(std::move(storage), std::move(dtype));
    }

private:
    // Private, so a ShapeInput can only come from from(). object_ is therefore always a converted
    // array object, never the raw argument.
    explicit ShapeInput(PyRef object) : object_(std::move(object)) {}
    // Owning reference to the converted array. unchanged() hands out a copy of this same
    // reference.
    PyRef object_;
};

// Maps an implementation's function-pointer type to a tuple of its parameter types, with const,
// volatile and reference stripped. For flip(PyObject*, OptDims) the tuple is tuple<PyObject*,
// OptDims>. Only functions returning PyResult<PyRef> match the specialization; for any other type
// the primary template stays undefined, so compilation fails.
template <class F>
struct ImplTraits;
template <class... A>
struct ImplTraits<PyResult<PyRef> (*)(A...)> {
    using Targets = std::tuple<std::remove_cvref_t<A>...>;
};
// Like ImplTraits, but the first parameter (self) is dropped. roll(PyObject*, int64_t,
// std::optional<int32_t>) gives tuple<int64_t, std::optional<int32_t>>, the two values a method
// call must parse.
template <class F>
struct MethodTraits;
template <class Self, class... A>
struct MethodTraits<PyResult<PyRef> (*)(Self, A...)> {
    using Targets = std::tuple<std::remove_cvref_t<A>...>;
};

// On success the new reference is released to the vectorcall caller, which then owns it. On
// failure nullptr is returned, the vectorcall result for an error.
inline PyObject* release_result(PyResult<PyRef>&& r) { return r ? r->release() : nullptr; }

// The vectorcall entry of a module function: every parameter of IMPL is parsed, in order.
template <const Signature& SIG, auto IMPL>
PyObject* shape_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        // Every target is value-initialised first, so each parameter type of IMPL must be
        // default-constructible. The targets are then overwritten by parse_args.
        typename ImplTraits<decltype(IMPL)>::Targets targets{};
        // std::apply expands the tuple into one reference per element. The tuple order is the
        // implementation's parameter order, so SIG must list parameters in that same order and
        // with the same count.
        const bool parsed = std::apply(
            [&](auto&... t) { return parse_args(SIG, args, nargs, kwnames, t...).has_value(); }, targets);
        // parse_args has already failed, so no implementation code runs and nullptr goes back to
        // Python.
        if (!parsed) return nullptr;
        // Each parsed value is moved into IMPL. The array argument is a plain PyObject*, so it is
        // passed through unconverted, and the implementation converts it itself.
        return release_result(std::apply([](auto&... t) { return IMPL(std::move(t)...); }, targets));
    });
}

// The vectorcall entry of a vek.Array method: self is IMPL's array, the rest is parsed.
template <const Signature& SIG, auto IMPL>
PyObject* shape_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        // Targets exclude self, so SIG must be a method signature whose parameter list has the
        // array removed.
        typename MethodTraits<decltype(IMPL)>::Targets targets{};
        const bool parsed = std::apply(
            [&](auto&... t) { return parse_args(SIG, args, nargs, kwnames, t...).has_value(); }, targets);
        if (!parsed) return nullptr;
        // self is passed as IMPL's array argument. ShapeInput::from then converts it like any
        // other array argument.
        return release_result(std::apply([&](auto&... t) { return IMPL(self, std::move(t)...); }, targets));
    });
}

// ---- argument types ----

// `dims` of permute_dims: any sequence of ints but a str.
struct DimSequence {
    // Raw values as given: negative dims are not yet counted from the end, and nothing is checked
    // against an array's ndim.
    std::vector<int32_t> values;
};
// `arrays` of concatenate and stack: the items of any sequence but a str, not yet converted.
struct ArraySequence {
    // Owning references to the items, still unconverted. join_inputs converts them after all
    // arguments have been parsed.
    std::vector<PyRef> items;
};

}  // namespace

// Converts a sequence of dims. to_item_list produces the items, then each is converted to int32.
// The first item that fails to convert ends the conversion with its error, and the values before
// it are discarded.
template <>
struct FromPy<DimSequence> {
    static PyResult<DimSequence> convert(PyObject* obj) {
        std::vector<PyRef> items = VEK_PY_TRY(to_item_list(obj));
        DimSequence out;
        out.values.reserve(items.size());
        // reserve above makes room for every item, so this loop never reallocates.
        for (const PyRef& item : items) out.values.push_back(VEK_PY_TRY(to_i32(item.get())));
        return out;
    }
};
template <>
struct FromPy<ArraySequence> {
    // The items are only collected here. Converting them to arrays waits until the implementation
    // runs.
    static PyResult<ArraySequence> convert(PyObject* obj) { return ArraySequence{VEK_PY_TRY(to_item_list(obj))}; }
};

namespace {

using Dims = ItemOrTuple<int32_t>;
using OptDims = std::optional<ItemOrTuple<int32_t>>;
using Shape = ItemOrTuple<int64_t>;

// Returns a Raised value, so a caller can write `return raise_value(...)` from a function
// returning any PyResult.
VEK_COLD Raised raise_value(std::string_view text) { return raise_text(PyExc_ValueError, text); }

// Formats a shape for error text: shape {2, 3} gives "[2, 3]". The signed overload below formats a
// requested shape, where -1 entries may appear.
std::string list_text(std::span<const uint64_t> v) { return fmt::format("[{}]", fmt::join(v, ", ")); }
std::string list_text(std::span<const int64_t> v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

// ---- dim editing ----

PyResult<PyRef> insert_dim(PyObject* array, Dims dim) {
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    const std::size_t n = in.ndim();
    // k is the number of requested positions. A single int counts as one.
    const std::size_t k = dim.values.size();
    // An empty tuple requests no new dims, so the caller's own object comes back.
    if (k == 0) return in.unchanged();
    // Before any value is looked at, so a tuple of more than 8 dims gets this message too.
    if (n + k > NDIM_MAX)
        return raise(PyExc_ValueError, "Cannot insert dims: output ndim {} exceeds maximum supported {}", n + k, NDIM_MAX);
    DimArray<int32_t> given = VEK_PY_TRY(into_dim_array(dim));
    // Positions are normalized against the output ndim n + k, not the input's. For shape (2, 3)
    // and dim (0, -1), n + k = 4, so the positions become {0, 3}.
    DimIndexList positions = VEK_PY_TRY(normalize_dims(given.span(), n + k));
    // Sorting puts any duplicates next to each other for the check below. It also makes the gaps
    // non-decreasing, in the order the node receives them.
    std::sort(positions.begin(), positions.end());
    DimIndexList gaps;
    for (std::size_t i = 0; i < k; ++i) {
        if (i > 0 && positions[i] == positions[i - 1])
            return raise(PyExc_ValueError, "repeated dim {} in `dim` argument to insert_dim", positions[i]);
        // The i-th new dim, at output position p, follows p - i input dims.
        gaps.push(positions[i] - i);
    }
    return in.result(InsertDim::make(in.storage(), gaps.span()));
}

// Shared by remove_dim and squeeze. Dims are normalized against the input's ndim. No length is
// checked in this file: whether each named dim may be removed is left to RemoveDim::make.
PyResult<PyRef> remove_dims(const ShapeInput& in, const Dims& dim) {
    DimArray<int32_t> given = VEK_PY_TRY(into_dim_array(dim));
    DimIndexList dims = VEK_PY_TRY(normalize_dims(given.span(), in.ndim()));
    // Nothing to remove, so the input object itself is returned.
    if (dims.empty()) return in.unchanged();
    return in.result(RemoveDim::make(in.storage(), dims.span()));
}

PyResult<PyRef> remove_dim(PyObject* array, Dims dim) {
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    return remove_dims(in, dim);
}

PyResult<PyRef> squeeze(PyObject* array, OptDims dim) {
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    // A given `dim` is handled exactly as remove_dim handles it. The length-1 scan below runs only
    // when `dim` is None.
    if (dim) return remove_dims(in, *dim);
    Dims ones{true, {}};
    const std::span<const uint64_t> shape = in.shape();
    // Collects every dim of length 1. Shape (1, 1, 3) gives dims {0, 1} and result shape (3,).
    // When no dim has length 1 the list is empty, and remove_dims returns the input unchanged.
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (shape[d] == 1) ones.values.push_back(static_cast<int32_t>(d));
    return remove_dims(in, ones);
}

// Shared by permute_dims, swapdims and the T property. Only an order whose length equals ndim and
// that has order[i] == i at every position counts as the identity.
PyResult<PyRef> permute(const ShapeInput& in, const DimIndexList& order) {
    bool identity = order.size() == in.ndim();
    // The loop stops at the first misplaced dim. A 0-d array with an empty order and a 1-d array
    // with order [0] are both identities, so they return the input.
    for (std::size_t i = 0; identity && i < order.size(); ++i) identity = order[i] == i;
    if (identity) return in.unchanged();
    return in.result(PermuteDims::make(in.storage(), order.span()));
}

PyResult<PyRef> permute_dims(PyObject* array, std::optional<DimSequence> dims) {
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    const std::size_t n = in.ndim();
    DimIndexList order;
    if (!dims) {
        // Counts down from n - 1 to 0, testing before the decrement so an unsigned d never wraps.
        // For n = 3 this gives order (2, 1, 0); for n = 0 the order is empty, which is the
        // identity.
        for (std::size_t d = n; d-- > 0;) order.push(d);
        return permute(in, order);
    }
    // An order longer than any array's ndim is the wrong length whatever its values; the dim
    // list could not hold it.
    if (dims->values.size() > NDIM_MAX)
        return raise(PyExc_RuntimeError, "dims length {} does not match array ndim {}", dims->values.size(), n);
    // Normalizing checks each value against ndim and counts negative ones from the end. Length and
    // duplicate checks are not done in this function.
    order = VEK_PY_TRY(normalize_dims(dims->values, n));
    return permute(in, order);
}

PyResult<PyRef> swapdims(PyObject* array, int32_t dim0, int32_t dim1) {
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    const std::size_t n = in.ndim();
    // Both dims are normalized against ndim, so -1 names the last dim. An out-of-bounds dim raises
    // before any order is built.
    const std::size_t a = VEK_PY_TRY(normalize_dim_optional(dim0, n));
    const std::size_t b = VEK_PY_TRY(normalize_dim_optional(dim1, n));
    DimIndexList order;
    for (std::size_t d = 0; d < n; ++d) order.push(d);
    // When a == b the swap leaves the identity order, and permute returns the input itself. For n
    // = 3 with dims 0 and -1 the order is (2, 1, 0), turning shape (2, 3, 4) into (4, 3, 2).
    std::swap(order[a], order[b]);
    return permute(in, order);
}

// ---- flip, roll, tile, repeat ----

PyResult<PyRef> flip(PyObject* array, OptDims dim) {
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    const std::size_t n = in.ndim();
    DimIndexList dims;
    if (!dim) {
        // No `dim` means every dim. For a 0-d array this loop adds nothing, so the array is
        // returned unchanged.
        for (std::size_t d = 0; d < n; ++d) dims.push(d);
    } else {
        DimArray<int32_t> given = VEK_PY_TRY(into_dim_array(*dim));
        dims = VEK_PY_TRY(normalize_dims(given.span(), n));
    }
    if (dims.empty()) return in.unchanged();
    return in.result(Flip::make(in.storage(), dims.span()));
}

PyResult<PyRef> roll(PyObject* array, int64_t shift, std::optional<int32_t> dim) {
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    // The dim is checked before the shift. A bad or missing dim is therefore an error even when
    // the shift is 0 and nothing would move.
    const std::size_t d = VEK_PY_TRY(normalize_dim_optional(dim, in.ndim()));
    // Only a zero shift returns the input. A shift that equals the dim's length, or a multiple of
    // it, still builds a Roll node.
    if (shift == 0) return in.unchanged();
    return in.result(Roll::make(in.storage(), shift, d));
}

PyResult<PyRef> tile(PyObject* array, uint64_t repeats, std::optional<int32_t> dim) {
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    // As in roll, the dim is validated before the repeats == 1 shortcut, so the error is the same
    // whatever the count.
    const std::size_t d = VEK_PY_TRY(normalize_dim_optional(dim, in.ndim()));
    // A count of 1 returns the input. A count of 0 still builds a node, which gives an empty dim.
    if (repeats == 1) return in.unchanged();
    return in.result(Tile::make(in.storage(), repeats, d));
}

PyResult<PyRef> repeat(PyObject* array, uint64_t repeats, std::optional<int32_t> dim) {
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    // As in tile, the dim is validated first, and only a count of 1 skips building the node.
    const std::size_t d = VEK_PY_TRY(normalize_dim_optional(dim, in.ndim()));
    if (repeats == 1) return in.unchanged();
    return in.result(Repeat::make(in.storage(), repeats, d));
}

// ---- reshape, flatten, broadcast ----

PyResult<PyRef> reshape_to(const ShapeInput& in, const DimDyn& target) {
    // An exact match of every length returns the input itself. Any other shape goes to the node,
    // and this function does not compare element counts.
    if (std::ranges::equal(target.span(), in.shape())) return in.unchanged();
    return in.result(Reshape::make(in.storage(), target.span()));
}

// Products are checked: a wrapped product could divide the element count and infer a length
// whose reshape is then refused with a misleading message, or accepted with another count.
PyResult<PyRef> reshape(PyObject* array, Shape shape) {
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    DimArray<int64_t> given = VEK_PY_TRY(into_dim_array(shape));
    // Index of the -1 entry, if any. A second -1 is refused.
    std::optional<std::size_t> inferred;
    // Product of the given lengths, excluding -1. A 0 length makes it 0, and the division below is
    // then refused.
    uint64_t known = 1;
    bool known_overflow = false;
    DimDyn target;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const int64_t v = given[i];
        if (v < -1) return raise_value("shape must be non negative or -1");
        if (v == -1) {
            if (inferred) return raise_value("Only one dimension can be inferred (-1)");
            inferred = i;
            // Placeholder length, overwritten once the inferred length is known.
            target.push(0);
            continue;
        }
        // The flag is sticky: once set, `||` skips further multiplications, so `known` is never
        // read after it has wrapped.
        known_overflow = known_overflow || __builtin_mul_overflow(known, static_cast<uint64_t>(v), &known);
        target.push(static_cast<uint64_t>(v));
    }
    if (inferred) {
        uint64_t count = 1;
        bool count_overflow = false;
        // The input's element count, checked for overflow the same way.
        for (uint64_t x : in.shape()) count_overflow = count_overflow || __builtin_mul_overflow(count, x, &count);
        // Each case is refused before dividing. With count == 0 any length would fit, and with
        // known == 0 the division is undefined. For shape (6,) with target (-1, 2): known = 2 and
        // count = 6, so 6 % 2 == 0 and the target becomes (3, 2).
        if (known_overflow || count_overflow || count == 0 || known == 0 || count % known != 0)
            return raise_value("Cannot infer dimension size");
        // count is a multiple of known here, so the inferred length is exact.
        target[*inferred] = count / known;
    }
    return reshape_to(in, target);
}

// The element count goes to the node unsigned: a lazy array may hold more than 2^63 elements.
PyResult<PyRef> flatten(PyObject* array) {
    // A 1-d input gets a target equal to its own shape, so reshape_to returns it unchanged.
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    DimDyn target;
    // Every array's byte size fits in 64 bits, so its element count does.
    target.push(shape_size(in.shape()));
    // Shape (2, 3) becomes the one-dim target (6,).
    return reshape_to(in, target);
}

PyResult<PyRef> broadcast(PyObject* array, Shape shape) {
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    DimArray<int64_t> given = VEK_PY_TRY(into_dim_array(shape));
    const std::span<const uint64_t> have = in.shape();
    // The given shape must have exactly as many entries as the array has dims. No dims are added
    // in front.
    if (given.size() != have.size())
        return raise(PyExc_ValueError, "Cannot broadcast array of shape {} to shape {}: different number of dimensions",
                     list_text(have), list_text(given.span()));
    DimDyn target;
    for (std::size_t d = 0; d < given.size(); ++d) {
        const int64_t v = given[d];
        if (v < -1)
            return raise(PyExc_ValueError, "Invalid broadcast shape dimension: expected non-negative or -1, got {}", v);
        // -1 keeps the array's own length in that dim. Other entries are taken as given, and
        // whether each may be reached from the current length is not checked in this function.
        target.push(v == -1 ? have[d] : static_cast<uint64_t>(v));
    }
    // A target equal to the current shape, for instance all -1, returns the input itself.
    if (std::ranges::equal(target.span(), have)) return in.unchanged();
    return in.result(Broadcast<ArrayStorageAny>::make(in.storage(), target.span()));
}

// ---- slice ----

// A parsed range as the node's item.  A position beyond the signed 64-bit range (a dim longer
// than 2^63, as a broadcast of a 1-byte dtype may have) is written counted from the end, which
// the node reads back exactly (a start is always below the length, so never -0); the end of the
// dim is written as absent.
DimSlice as_dim_slice(Range r, uint64_t length) {
    // Positions up to the largest int64 are kept as they are. A larger one is written as a
    // negative offset from the end: for length 2^63 + 10 and p = 2^63 + 4 it becomes -6.
    auto position = [length](uint64_t p) -> int64_t {
        return p <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(p)
                                                                               : -static_cast<int64_t>(length - p);
    };
    DimSlice s;
    s.start = position(r.start);
    // An end at the dim's length is left absent rather than encoded, so it never needs the
    // negative form.
    if (r.end != length) s.end = position(r.end);
    return s;
}

PyResult<PyRef> slice(PyObject* array, PyObject* index) {
    // Slicing never takes the unchanged path. Even an index that selects everything builds a new
    // object.
    ShapeInput in = VEK_PY_TRY(ShapeInput::from(array));
    const std::span<const uint64_t> shape = in.shape();
    BasicIndex parsed = VEK_PY_TRY(parse_basic_index(index, shape));
    SliceSpec::Items items;
    DimIndexList removed;
    // parse_basic_index gives one range per dim. Dims marked removed, which come from integer
    // indices, are collected so they can be dropped after slicing.
    for (std::size_t d = 0; d < shape.size(); ++d) {
        items.push(as_dim_slice(parsed.ranges[d], shape[d]));
        if (parsed.removed.get(d)) removed.push(d);
    }
    // Building the spec can fail. The failure is raised here, before any node exists.
    SliceSpec spec = VEK_PY_TRY(or_raise(SliceSpec::make(items.span())));
    // With no integer indices, the Slice node alone is the result.
    if (removed.empty()) return in.result(Slice::make(in.storage(), spec));
    // Otherwise the region is sliced first and the integer-indexed dims are removed after. For
    // shape (3, 4) and index (slice(0, 2), 1), slicing gives (2, 1) and removing dim 1 gives (2,).
    Slice sliced = VEK_PY_TRY(or_raise(Slice::make(in.storage(), spec)));
    return in.result(RemoveDim::make(ArrayStorageAny::make(std::move(sliced)), removed.span()));
}

// ---- concatenate, stack ----

// The items of `arrays` as vek.Array objects (their own where they are), with storage handles
// sharing theirs; all of one ndim.
struct JoinInputs {
    // Owning references that keep each converted array object alive. Their order matches the
    // inputs.
    std::vector<PyRef> objects;
    // Storage handles of the same objects, in the same order. These are moved into the join node.
    std::vector<Array<ArrayStorageAny>> arrays;
    // Reads the first array, so it is valid only once `arrays` is non-empty. join_inputs checks
    // that before its first call.
    std::size_t ndim() const { return arrays.front().storage().shape().size(); }
};

// Every item is converted before emptiness and ndim are checked, so an unconvertible item reports
// its conversion error first.
PyResult<JoinInputs> join_inputs(ArraySequence sequence) {
    JoinInputs in;
    in.objects.reserve(sequence.items.size());
    for (const PyRef& item : sequence.items) {
        ShapeInput converted = VEK_PY_TRY(ShapeInput::from(item.get()));
        // unchanged() yields the converted object itself: the caller's own vek.Array, or a new
        // wrapper around a converted item.
        in.objects.push_back(VEK_PY_TRY(converted.unchanged()));
    }
    // Drops the sequence's references to the raw items. The converted objects are now held by
    // `objects`.
    sequence.items.clear();
    in.arrays.reserve(in.objects.size());
    for (const PyRef& obj : in.objects) in.arrays.emplace_back(array_storage(obj.get()));
    // Empty input is refused only after the conversion loop, which does nothing when there are no
    // items.
    if (in.arrays.empty()) return raise_value("arrays must contain at least one array");
    const std::size_t n = in.ndim();
    // Only ndim is compared here. Per-dim lengths and dtypes are not checked in this function.
    for (const Array<ArrayStorageAny>& a : in.arrays)
        if (a.storage().shape().size() != n) return raise_value("All arrays must have the same number of dimensions");
    return in;
}

PyResult<PyRef> concatenate(ArraySequence arrays, int32_t dim) {
    JoinInputs in = VEK_PY_TRY(join_inputs(std::move(arrays)));
    // The dim is normalized before the single-array shortcut, so a bad dim is an error even for
    // one array.
    const std::size_t d = VEK_PY_TRY(normalize_dim_optional(dim, in.ndim()));
    // A single array is returned as is, without building a join node.
    if (in.objects.size() == 1) return in.objects.front();
    Concatenate joined = VEK_PY_TRY(or_raise(Concatenate::make(std::move(in.arrays), d)));
    // The result shows the first array's dtype object.
    return ShapeInput::like(in.objects.front().get(), ArrayStorageAny::make(std::move(joined)));
}

PyResult<PyRef> stack(ArraySequence arrays, int32_t dim) {
    JoinInputs in = VEK_PY_TRY(join_inputs(std::move(arrays)));
    const std::size_t n = in.ndim();
    // Normalized against n + 1 because the new dim may be placed after the last one. For 1-d
    // inputs, dim -1 becomes 1.
    const std::size_t p = VEK_PY_TRY(normalize_dim_optional(dim, n + 1));
    PyObject* first = in.objects.front().get();
    // One array gains its dim as a plain view; at the end it goes through Stack like several.
    if (in.arrays.size() == 1 && p < n) {
        // For one array of shape (2, 3) and dim 0, the result has shape (1, 2, 3). Stack is never
        // involved in this case.
        InsertDim inserted = VEK_PY_TRY(or_raise(InsertDim::make(in.arrays.front().storage(), p)));
        return ShapeInput::like(first, ArrayStorageAny::make(std::move(inserted)));
    }
    Stack joined = VEK_PY_TRY(or_raise(Stack::make(std::move(in.arrays), p)));
    return ShapeInput::like(first, ArrayStorageAny::make(std::move(joined)));
}

// ---- signatures ----

constexpr const char* ANY = "typing.Any";
// Type strings shown for parameters in the signatures. This one is for a single integer-like
// value.
constexpr const char* INDEX = "typing.SupportsIndex";
constexpr const char* INDEX_OR_NONE = "typing.SupportsIndex | None";
constexpr const char* DIM = "typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]";
// Used for the `dim` of squeeze and flip, where None means every dim.
constexpr const char* DIM_OR_NONE = "typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None";
// The text shown for the dims argument of permute_dims, which may also be None.
constexpr const char* DIMS_SEQUENCE = "_typeshed.SupportsGetItem[builtins.int, typing.SupportsIndex] | None";
constexpr const char* ARRAYS_SEQUENCE = "_typeshed.SupportsGetItem[builtins.int, typing.Any]";
// Short name for the parameter kind used by the parameters that are given a default.
constexpr ParamKind POS = ParamKind::PositionalOrKeyword;

// Given only a name and a type string. It is the first entry of every function parameter list here
// and is dropped for methods.
constexpr Param ARRAY_PARAM{"array", ANY};
constexpr Param DIM_PARAM{"dim", DIM};
// The `dim` that may be None, with the default text "None".
constexpr Param DIM_OR_NONE_PARAM{"dim", DIM_OR_NONE, POS, "None"};
// One dim or None. Used by roll, tile and repeat, where None resolves to a dim only for a 1-d
// array.
constexpr Param ONE_DIM_OR_NONE_PARAM{"dim", INDEX_OR_NONE, POS, "None"};
// The dims argument of permute_dims, defaulting to None, which reverses every dim.
constexpr Param DIMS_PARAM{"dims", DIMS_SEQUENCE, POS, "None"};
constexpr Param SHAPE_PARAM{"shape", DIM};
// The repeats count of tile and repeat. It is parsed into uint64_t, so a negative count fails in
// conversion.
constexpr Param REPEATS_PARAM{"repeats", INDEX};
constexpr Param SHIFT_PARAM{"shift", INDEX};
constexpr Param INDEX_PARAM{"index", ANY};
constexpr Param DIM0_PARAM{"dim0", INDEX};
constexpr Param DIM1_PARAM{"dim1", INDEX};

constexpr Param ARRAY_DIM[] = {ARRAY_PARAM, DIM_PARAM};
constexpr Param ARRAY_DIM_OR_NONE[] = {ARRAY_PARAM, DIM_OR_NONE_PARAM};
constexpr Param ARRAY_DIMS[] = {ARRAY_PARAM, DIMS_PARAM};
constexpr Param ARRAY_DIM0_DIM1[] = {ARRAY_PARAM, DIM0_PARAM, DIM1_PARAM};
constexpr Param ARRAY_SHIFT_DIM[] = {ARRAY_PARAM, SHIFT_PARAM, ONE_DIM_OR_NONE_PARAM};
constexpr Param ARRAY_REPEATS_DIM[] = {ARRAY_PARAM, REPEATS_PARAM, ONE_DIM_OR_NONE_PARAM};
constexpr Param ARRAY_SHAPE[] = {ARRAY_PARAM, SHAPE_PARAM};
constexpr Param ARRAY_ONLY[] = {ARRAY_PARAM};
constexpr Param ARRAY_INDEX[] = {ARRAY_PARAM, INDEX_PARAM};
// Concatenate and stack take a sequence rather than an array first, with `dim` defaulting to 0. No
// method signatures are derived from them.
constexpr Param ARRAYS_DIM[] = {{"arrays", ARRAYS_SEQUENCE}, {"dim", INDEX, POS, "0"}};

// Each signature pairs a Python-visible name with a parameter list that must match its
// implementation's parameters one for one.
constexpr Signature INSERT_DIM_SIG{"insert_dim", ARRAY_DIM};
// Same parameters as insert_dim. Both names are bound to the one implementation.
constexpr Signature UNSQUEEZE_SIG{"unsqueeze", ARRAY_DIM};
constexpr Signature REMOVE_DIM_SIG{"remove_dim", ARRAY_DIM};
constexpr Signature SQUEEZE_SIG{"squeeze", ARRAY_DIM_OR_NONE};
constexpr Signature PERMUTE_DIMS_SIG{"permute_dims", ARRAY_DIMS};
constexpr Signature SWAPDIMS_SIG{"swapdims", ARRAY_DIM0_DIM1};
constexpr Signature FLIP_SIG{"flip", ARRAY_DIM_OR_NONE};
constexpr Signature ROLL_SIG{"roll", ARRAY_SHIFT_DIM};
constexpr Signature TILE_SIG{"tile", ARRAY_REPEATS_DIM};
constexpr Signature REPEAT_SIG{"repeat", ARRAY_REPEATS_DIM};
constexpr Signature RESHAPE_SIG{"reshape", ARRAY_SHAPE};
constexpr Signature FLATTEN_SIG{"flatten", ARRAY_ONLY};
constexpr Signature BROADCAST_SIG{"broadcast", ARRAY_SHAPE};
constexpr Signature SLICE_SIG{"slice", ARRAY_INDEX};
constexpr Signature CONCATENATE_SIG{"concatenate", ARRAYS_DIM};
constexpr Signature STACK_SIG{"stack", ARRAYS_DIM};

// Methods: the same parameters without the array, which is self.
constexpr std::span<const Param> without_array(std::span<const Param> params) { return params.subspan(1); }
// without_array removes the leading array parameter, leaving the values parse_args fills for a
// method. "Array" marks these signatures as methods of vek.Array.
constexpr Signature INSERT_DIM_METHOD_SIG{"insert_dim", without_array(ARRAY_DIM), "Array"};
constexpr Signature UNSQUEEZE_METHOD_SIG{"unsqueeze", without_array(ARRAY_DIM), "Array"};
constexpr Signature REMOVE_DIM_METHOD_SIG{"remove_dim", without_array(ARRAY_DIM), "Array"};
constexpr Signature SQUEEZE_METHOD_SIG{"squeeze", without_array(ARRAY_DIM_OR_NONE), "Array"};
constexpr Signature PERMUTE_DIMS_METHOD_SIG{"permute_dims", without_array(ARRAY_DIMS), "Array"};
constexpr Signature SWAPDIMS_METHOD_SIG{"swapdims", without_array(ARRAY_DIM0_DIM1), "Array"};
constexpr Signature FLIP_METHOD_SIG{"flip", without_array(ARRAY_DIM_OR_NONE), "Array"};
constexpr Signature ROLL_METHOD_SIG{"roll", without_array(ARRAY_SHIFT_DIM), "Array"};
constexpr Signature TILE_METHOD_SIG{"tile", without_array(ARRAY_REPEATS_DIM), "Array"};
constexpr Signature REPEAT_METHOD_SIG{"repeat", without_array(ARRAY_REPEATS_DIM), "Array"};
constexpr Signature RESHAPE_METHOD_SIG{"reshape", without_array(ARRAY_SHAPE), "Array"};
constexpr Signature FLATTEN_METHOD_SIG{"flatten", without_array(ARRAY_ONLY), "Array"};
constexpr Signature BROADCAST_METHOD_SIG{"broadcast", without_array(ARRAY_SHAPE), "Array"};
constexpr Signature SLICE_METHOD_SIG{"slice", without_array(ARRAY_INDEX), "Array"};

}  // namespace

// A getter for the T property. Calling permute_dims with no dims reverses every dim, and for
// arrays of ndim 0 or 1 it returns self itself.
PyObject* array_transpose(PyObject* self, void*) noexcept {
    return guard([&]() -> PyObject* { return release_result(permute_dims(self, std::nullopt)); });
}

// ---- module functions ----

const Function INSERT_DIM_FUNCTION(
    INSERT_DIM_SIG, shape_function<INSERT_DIM_SIG, insert_dim>,
    "`array` with new length-1 dims at the output positions `dim` (numpy.expand_dims): a lazy view.\n"
    "\n"
    "array: a vek.Array, or anything vek.asarray takes (wrapped without a copy).\n"
    "dim: an int or a tuple of ints, positions in the result (negative ones count from its\n"
    "end). An empty tuple returns `array` itself.\n"
    "\n"
    "Errors: ValueError when the result would have more than 8 dims, for a position outside\n"
    "the result's dims, and for a position given twice; TypeError for a list.\n"
    "\n"
    "    vek.insert_dim(np.zeros((2, 3)), (0, -1)).shape   # (1, 2, 3, 1)");
// Shares insert_dim, so its errors and results are identical to vek.insert_dim's.
const Function UNSQUEEZE_FUNCTION(UNSQUEEZE_SIG, shape_function<UNSQUEEZE_SIG, insert_dim>,
                                  "Another name of vek.insert_dim: new length-1 dims at the positions `dim`.");
// The RuntimeErrors in this docstring are not raised in this file. remove_dims passes every
// normalized dim on to RemoveDim::make.
const Function REMOVE_DIM_FUNCTION(
    REMOVE_DIM_SIG, shape_function<REMOVE_DIM_SIG, remove_dim>,
    "`array` without the length-1 dims `dim` (numpy.squeeze with an axis): a lazy view.\n"
    "\n"
    "dim: an int or a tuple of ints, dims of `array` (negative ones count from the end). An\n"
    "empty tuple returns `array` itself.\n"
    "\n"
    "Errors: ValueError for a dim out of bounds or more than 8 dims; RuntimeError \"cannot\n"
    "remove dim {} with size {} (only size-1 dims can be removed)\" and \"duplicate dim {}\".\n"
    "\n"
    "    vek.remove_dim(np.zeros((1, 2, 1)), (0, -1)).shape   # (2,)");
const Function SQUEEZE_FUNCTION(
    SQUEEZE_SIG, shape_function<SQUEEZE_SIG, squeeze>,
    "`array` without length-1 dims: those named by `dim`, or all of them (numpy.squeeze).\n"
    "\n"
    "dim: None for every length-1 dim, or an int or a tuple of ints as for vek.remove_dim.\n"
    "An array without length-1 dims is returned itself. A named dim whose length is not 1 is\n"
    "RuntimeError, not ignored.\n"
    "\n"
    "    vek.squeeze(np.zeros((1, 1, 3))).shape   # (3,)");
// A dims sequence longer than the largest ndim is rejected before normalization, with the
// docstring's RuntimeError length message.
const Function PERMUTE_DIMS_FUNCTION(
    PERMUTE_DIMS_SIG, shape_function<PERMUTE_DIMS_SIG, permute_dims>,
    "`array` with its dims reordered (numpy.transpose): result dim i is dim dims[i] of `array`.\n"
    "\n"
    "dims: None to reverse every dim (the property `T`), or a sequence (list, tuple, ...) of\n"
    "ints naming each dim once, negative ones counting from the end. The identity order\n"
    "returns `array` itself. Nothing is copied: reading the result reads `array` in another\n"
    "order, and numpy() lays its output out so that the read is a plain copy.\n"
    "\n"
    "Errors: ValueError for a dim out of bounds; RuntimeError \"dims length {} does not match\n"
    "array ndim {}\" and \"duplicate dim {} in dims {}\"; TypeError for a str.\n"
    "\n"
    "    vek.permute_dims(np.zeros((2, 3, 4)), [2, 0, 1]).shape   # (4, 2, 3)");
const Function SWAPDIMS_FUNCTION(
    SWAPDIMS_SIG, shape_function<SWAPDIMS_SIG, swapdims>,
    "`array` with dims `dim0` and `dim1` exchanged (numpy.swapaxes): a lazy view.\n"
    "\n"
    "Negative dims count from the end; the same dim twice returns `array` itself. ValueError\n"
    "for a dim out of bounds.\n"
    "\n"
    "    vek.swapdims(np.zeros((2, 3, 4)), 0, -1).shape   # (4, 3, 2)");
const Function FLIP_FUNCTION(
    FLIP_SIG, shape_function<FLIP_SIG, flip>,
    "`array` in reverse order along `dim` (numpy.flip): a lazy view.\n"
    "\n"
    "dim: None for every dim, or an int or a tuple of ints (negative ones count from the end).\n"
    "An empty tuple, or a 0-d array without `dim`, returns `array` itself. Reading the result\n"
    "reads the mirrored region of `array` once and copies it reversed.\n"
    "\n"
    "Errors: ValueError for a dim out of bounds; RuntimeError \"duplicate dim {} in flip\".\n"
    "\n"
    "    vek.flip(np.arange(4)).numpy()   # [3, 2, 1, 0]");
// The dim is resolved before the shift is checked, so a missing dim on a 2-d array fails even for
// a shift of 0.
const Function ROLL_FUNCTION(
    ROLL_SIG, shape_function<ROLL_SIG, roll>,
    "`array` shifted cyclically by `shift` along `dim` (numpy.roll with an axis): a lazy view.\n"
    "\n"
    "shift: an int; a positive shift moves elements toward higher indices, and those pushed\n"
    "off the end come back at the start. 0 returns `array` itself.\n"
    "dim: the dim to roll; None only for a 1-d array (a higher-dimensional array is never\n"
    "flattened: ValueError \"dim must be specified for arrays with ndim != 1\").\n"
    "\n"
    "    vek.roll(np.arange(5), 2).numpy()   # [3, 4, 0, 1, 2]");
const Function TILE_FUNCTION(
    TILE_SIG, shape_function<TILE_SIG, tile>,
    "`array` laid end to end `repeats` times along `dim` (numpy.tile along one dim): a lazy view.\n"
    "\n"
    "repeats: a non-negative int (0 gives an empty dim; 1 returns `array` itself; a negative\n"
    "count is OverflowError).\n"
    "dim: the dim to tile; None only for a 1-d array.\n"
    "\n"
    "Errors: ValueError for a dim out of bounds or missing; RuntimeError for an 8-d array (one\n"
    "dim is kept free for reading) and for a length beyond 64 bits.\n"
    "\n"
    "    vek.tile(np.array([1, 2, 3]), 2).numpy()   # [1, 2, 3, 1, 2, 3]");
const Function REPEAT_FUNCTION(
    REPEAT_SIG, shape_function<REPEAT_SIG, repeat>,
    "Each element of `array` `repeats` times in a row along `dim` (numpy.repeat with an axis).\n"
    "\n"
    "repeats: a non-negative int (0 gives an empty dim; 1 returns `array` itself; a negative\n"
    "count is OverflowError).\n"
    "dim: the dim to repeat along; None only for a 1-d array.\n"
    "\n"
    "Errors: as for vek.tile. The result is a lazy view: no element is stored twice.\n"
    "\n"
    "    vek.repeat(np.array([1, 2, 3]), 2).numpy()   # [1, 1, 2, 2, 3, 3]");
// The three ValueErrors come from reshape above. The count mismatch is not checked in this file.
const Function RESHAPE_FUNCTION(
    RESHAPE_SIG, shape_function<RESHAPE_SIG, reshape>,
    "The elements of `array` in C order under another shape (numpy.reshape): a lazy view.\n"
    "\n"
    "shape: an int or a tuple of ints with the same element count; one entry may be -1, the\n"
    "length that makes the count match. The array's own shape returns `array` itself.\n"
    "\n"
    "Errors: ValueError \"shape must be non negative or -1\", \"Only one dimension can be\n"
    "inferred (-1)\", \"Cannot infer dimension size\" (also when the array has no element or\n"
    "the known lengths multiply beyond 64 bits); RuntimeError \"cannot reshape array of shape\n"
    "{} into shape {}\" when the counts differ; TypeError for a list.\n"
    "\n"
    "    vek.reshape(np.arange(6), (-1, 2)).shape   # (3, 2)");
const Function FLATTEN_FUNCTION(
    FLATTEN_SIG, shape_function<FLATTEN_SIG, flatten>,
    "`array` as one dim holding every element in C order (numpy.ravel): a lazy view.\n"
    "\n"
    "A 1-d array is returned itself; a 0-d array gives shape (1,).\n"
    "\n"
    "    vek.flatten(np.arange(6).reshape(2, 3)).numpy()   # [0, 1, 2, 3, 4, 5]");
// ndim is compared before any entry is read, so an entry below -1 in a shape of the wrong length
// reports the ndim error.
const Function BROADCAST_FUNCTION(
    BROADCAST_SIG, shape_function<BROADCAST_SIG, broadcast>,
    "`array` stretched along its length-1 dims to `shape` (numpy.broadcast_to, same ndim).\n"
    "\n"
    "shape: an int or a tuple of ints, one per dim of `array` (no dims are added in front); -1\n"
    "keeps the array's length. A dim of length 1 may take any length, 0 included; the others\n"
    "keep theirs. Nothing is repeated in memory. The array's own shape returns `array` itself.\n"
    "\n"
    "Errors: ValueError for another number of dims or an entry below -1; RuntimeError\n"
    "\"cannot broadcast dim {} from length {} to length {}\".\n"
    "\n"
    "    vek.broadcast(np.array([[1, 2, 3]]), (2, -1)).numpy()   # [[1, 2, 3], [1, 2, 3]]");
// Always builds a new object: slice has no unchanged path, even for an index that selects
// everything.
const Function SLICE_FUNCTION(
    SLICE_SIG, shape_function<SLICE_SIG, slice>,
    "The region of `array` that `index` selects, as a lazy view (a[index] reads it instead).\n"
    "\n"
    "index: integers (which drop their dim), slices of step 1 and at most one ellipsis, or a\n"
    "tuple of them, as for a[index]; bounds are checked strictly, nothing is clamped, and a\n"
    "slice may not start at the end of its dim (slice(4, 4) on a dim of 4 and slice(None) on an\n"
    "empty dim are refused; `...` keeps an empty dim). The result is always a new object. Reading it\n"
    "reads only that region: of a compact array, only the blocks the region overlaps.\n"
    "\n"
    "Errors: IndexError for indices out of bounds, too many indices or two ellipses;\n"
    "ValueError \"slice step must be 1\"; TypeError for other index types (None, lists, floats).\n"
    "\n"
    "    vek.slice(np.arange(12).reshape(3, 4), (slice(0, 2), 1)).numpy()   # [1, 5]");
// A single array comes back as its converted object. Its dim is still checked first.
const Function CONCATENATE_FUNCTION(
    CONCATENATE_SIG, shape_function<CONCATENATE_SIG, concatenate>,
    "The arrays joined end to end along the existing dim `dim` (numpy.concatenate): a lazy view.\n"
    "\n"
    "arrays: a non-empty sequence (not a str) of vek.Array, NumPy arrays or anything\n"
    "vek.asarray takes, all of one ndim and one dtype (nothing is promoted) and of equal\n"
    "lengths outside `dim`. A single array is returned itself.\n"
    "dim: the dim to join along; negative counts from the end.\n"
    "\n"
    "Errors: ValueError for no arrays, different ndims or a dim out of bounds; RuntimeError\n"
    "\"cannot stack arrays of different shapes: {} != {}\" and \"... different dtypes: ...\".\n"
    "\n"
    "    vek.concatenate([np.array([1, 2, 3]), np.array([4, 5])]).numpy()   # [1, 2, 3, 4, 5]");
// One array with a new dim in front of its last is built as an insert-dim view rather than through
// Stack.
const Function STACK_FUNCTION(
    STACK_SIG, shape_function<STACK_SIG, stack>,
    "The arrays joined along a new dim at position `dim` (numpy.stack): a lazy view.\n"
    "\n"
    "arrays: a non-empty sequence (not a str) of arrays of one shape and one dtype (nothing is\n"
    "promoted), as for vek.concatenate.\n"
    "dim: the new dim's position in the result, -(ndim + 1) <= dim <= ndim.\n"
    "\n"
    "Errors: ValueError for no arrays, different ndims or a dim out of bounds; RuntimeError for\n"
    "different shapes or dtypes and for a result of more than 8 dims.\n"
    "\n"
    "    vek.stack([np.array([1, 2]), np.array([3, 4])], dim=1).numpy()   # [[1, 3], [2, 4]]");

// ---- methods ----

const Function INSERT_DIM_METHOD(INSERT_DIM_METHOD_SIG, shape_method<INSERT_DIM_METHOD_SIG, insert_dim>,
                                 "The same as vek.insert_dim(self, dim).");
// The same implementation as INSERT_DIM_METHOD, under a second name.
const Function UNSQUEEZE_METHOD(UNSQUEEZE_METHOD_SIG, shape_method<UNSQUEEZE_METHOD_SIG, insert_dim>,
                                "The same as vek.insert_dim(self, dim).");
const Function REMOVE_DIM_METHOD(REMOVE_DIM_METHOD_SIG, shape_method<REMOVE_DIM_METHOD_SIG, remove_dim>,
                                 "The same as vek.remove_dim(self, dim).");
// A given `dim` follows the remove_dim path; None removes every length-1 dim of self.
const Function SQUEEZE_METHOD(SQUEEZE_METHOD_SIG, shape_method<SQUEEZE_METHOD_SIG, squeeze>,
                              "The same as vek.squeeze(self, dim).");
const Function PERMUTE_DIMS_METHOD(PERMUTE_DIMS_METHOD_SIG, shape_method<PERMUTE_DIMS_METHOD_SIG, permute_dims>,
                                   "The same as vek.permute_dims(self, dims).");
const Function SWAPDIMS_METHOD(SWAPDIMS_METHOD_SIG, shape_method<SWAPDIMS_METHOD_SIG, swapdims>,
                               "The same as vek.swapdims(self, dim0, dim1).");
const Function FLIP_METHOD(FLIP_METHOD_SIG, shape_method<FLIP_METHOD_SIG, flip>, "The same as vek.flip(self, dim).");
const Function ROLL_METHOD(ROLL_METHOD_SIG, shape_method<ROLL_METHOD_SIG, roll>,
                           "The same as vek.roll(self, shift, dim).");
const Function TILE_METHOD(TILE_METHOD_SIG, shape_method<TILE_METHOD_SIG, tile>,
                           "The same as vek.tile(self, repeats, dim).");
const Function REPEAT_METHOD(REPEAT_METHOD_SIG, shape_method<REPEAT_METHOD_SIG, repeat>,
                             "The same as vek.repeat(self, repeats, dim).");
const Function RESHAPE_METHOD(RESHAPE_METHOD_SIG, shape_method<RESHAPE_METHOD_SIG, reshape>,
                              "The same as vek.reshape(self, shape).");
// No parameters remain after self is removed, so the method takes none.
const Function FLATTEN_METHOD(FLATTEN_METHOD_SIG, shape_method<FLATTEN_METHOD_SIG, flatten>,
                              "The same as vek.flatten(self).");
const Function BROADCAST_METHOD(BROADCAST_METHOD_SIG, shape_method<BROADCAST_METHOD_SIG, broadcast>,
                                "The same as vek.broadcast(self, shape).");
// Uses the same slice implementation as the module function, so self[...] and this method share
// index parsing only through parse_basic_index.
const Function SLICE_METHOD(SLICE_METHOD_SIG, shape_method<SLICE_METHOD_SIG, slice>,
                            "The same as vek.slice(self, index): a lazy view, where self[index] reads.");

}  // namespace vek::py
