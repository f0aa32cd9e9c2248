/*
 * Copies a vek array, or the region a basic index selects, into a NumPy ndarray: a fresh one, or a
 * caller's `out`. array_numpy parses the index, then checks or allocates the destination; a fresh
 * array follows the storage's preferred memory order. It describes the destination as a StridedBuf
 * with one stride per array dim and runs to_ndarray_impl, usually with the interpreter lock
 * released. to_ndarray_impl chooses between one direct read of the storage and a per-rank slow
 * path, going by the size of the region. When `out` overlaps memory that a NumPy-backed leaf
 * reads, the read goes into a staging array that is copied into `out` afterwards.
 */
#include "read.hpp"

#include "util/numpy.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "array_class.hpp"
#include "index.hpp"
#include "storage/plain.hpp"
#include "util/gil.hpp"
#include "util/interrupt.hpp"
#include "util/saturating.hpp"

namespace vek::py {

namespace {

// Reads that keep the interpreter lock: plain memory, at most this many bytes.
constexpr uint64_t SMALL_READ_BYTES = 4096;

std::string dtype_text(PyObject* descr) {
    PyRef s = PyRef::steal(PyObject_Str(descr));
    const char* t = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (!t) {
        // The error of a failing str() is cleared, so it cannot replace the ValueError that the
        // caller raises with this text.
        PyErr_Clear();
        return "?";
    }
    return t;
}

// Checks a caller's `out` against the result's dtype and shape.
PyStatus check_out(PyArrayObject* out, PyObject* descr, std::span<const uint64_t> out_shape, const Dtype& dtype) {
    // Checks run in a fixed order: dtype, then exact shape, then writeability. Alignment and
    // strides are checked only for a non-empty shape, since an empty out receives no write.
    if (!PyArray_EquivTypes(PyArray_DESCR(out), reinterpret_cast<PyArray_Descr*>(descr)))
        return raise(PyExc_ValueError, "out has dtype {}, expected {}",
                     dtype_text(reinterpret_cast<PyObject*>(PyArray_DESCR(out))), dtype_text(descr));
    const int ndim = PyArray_NDIM(out);
    bool same = static_cast<std::size_t>(ndim) == out_shape.size();
    for (int d = 0; same && d < ndim; ++d) same = static_cast<uint64_t>(PyArray_DIM(out, d)) == out_shape[d];
    if (!same) {
        std::vector<npy_intp> got(PyArray_DIMS(out), PyArray_DIMS(out) + ndim);
        return raise(PyExc_ValueError, "out has shape [{}], expected [{}]", fmt::join(got, ", "),
                     fmt::join(out_shape, ", "));
    }
    if (!PyArray_ISWRITEABLE(out)) return raise(PyExc_ValueError, "out is not writeable");
    for (uint64_t n : out_shape)
        if (n == 0) return {};
    const uint64_t align = dtype.alignment().value();
    if (reinterpret_cast<uintptr_t>(PyArray_DATA(out)) % align != 0)
        return raise(PyExc_ValueError, "out array is not aligned to {} bytes", align);
    for (int d = 0; d < ndim; ++d) {
        // A dim of extent 0 or 1 never steps by its stride, so any stride is allowed there. For
        // longer dims with an alignment of 8, a stride of 12 is refused and 16 is taken.
        if (out_shape[d] <= 1) continue;
        const npy_intp s = PyArray_STRIDE(out, d);
        if (s < 0) return raise(PyExc_ValueError, "out array has a negative stride {} on dim {}, unsupported", s, d);
        if (s == 0)
            return raise(PyExc_ValueError, "out has a zero stride on dim {}, broadcast views cannot be written into", d);
        if (static_cast<uint64_t>(s) % align != 0)
            return raise(PyExc_ValueError, "out has stride {} on dim {}, which is not a multiple of the dtype alignment {}",
                         s, d, align);
    }
    return {};
}

// Whether any NumPy-backed leaf of the chain reads memory inside `span`.
bool chain_reads_memory(const ArrayStorage& root, AddrRange span) {
    if (span.lo == span.hi) return false;
    // Walks the storage tree depth first through each node's children. Only Plain leaves, which
    // read NumPy memory, are tested, and the first overlapping leaf ends the walk.
    std::vector<const ArrayStorage*> todo{&root};
    while (!todo.empty()) {
        const ArrayStorage* node = todo.back();
        todo.pop_back();
        if (const auto* plain = dynamic_cast<const Plain*>(node)) {
            ByteStrides strides;
            for (uint64_t s : plain->strides()) strides.push(static_cast<int64_t>(s));
            const AddrRange leaf =
                region_addr_range(plain->data(), plain->shape(), strides.span(), plain->dtype().itemsize());
            if (overlaps(leaf, span)) return true;
            continue;
        }
        ArrayStorageInfo info = node->info();
        for (const ArrayStorage* child : info.children()) todo.push_back(child);
    }
    return false;
}

}  // namespace

PyResult<PyRef> numpy_empty_ordered(PyRef descr, std::span<const uint64_t> shape, std::span<const uint8_t> order) {
    VEK_PY_TRY(ensure_numpy());
    const std::size_t ndim = shape.size();
    // Cast to npy_intp such a length turns negative, and NumPy would blame a negative dim.
    for (uint64_t n : shape)
        if (n > static_cast<uint64_t>(NPY_MAX_INTP))
            return raise(PyExc_ValueError,
                         "array of shape [{}] is too big for a NumPy array: a dim of length {} exceeds NumPy's "
                         "largest dim length {}",
                         fmt::join(shape, ", "), n, NPY_MAX_INTP);
    npy_intp dims[NDIM_MAX];
    bool identity = true;
    // An empty order counts as the identity and gives a plain C-ordered array.
    for (std::size_t i = 0; i < order.size(); ++i) identity = identity && order[i] == i;
    if (identity) {
        for (std::size_t d = 0; d < ndim; ++d) dims[d] = static_cast<npy_intp>(shape[d]);
        // PyArray_Empty takes over the descriptor reference, hence the release from the PyRef.
        PyObject* arr = PyArray_Empty(static_cast<int>(ndim), dims, reinterpret_cast<PyArray_Descr*>(descr.release()), 0);
        if (!arr) return raised();
        return PyRef::steal(arr);
    }
    VEK_ASSERT(order.size() == ndim);
    npy_intp inverse[NDIM_MAX];
    // order lists the output dims from outermost to innermost in memory. The array is allocated
    // with its dims in that order, then transposed back to `shape` by the inverse permutation.
    // Shape [2, 3] with order [1, 0] gives dims [3, 2] and inverse [1, 0], so the result is a [2,
    // 3] view whose first dim has the smaller stride.
    for (std::size_t i = 0; i < ndim; ++i) {
        dims[i] = static_cast<npy_intp>(shape[order[i]]);
        inverse[order[i]] = static_cast<npy_intp>(i);
    }
    PyRef base = PyRef::steal(PyArray_Empty(static_cast<int>(ndim), dims, reinterpret_cast<PyArray_Descr*>(descr.release()), 0));
    if (!base) return raised();
    PyArray_Dims perm{inverse, static_cast<int>(ndim)};
    PyRef t = PyRef::steal(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(base.get()), &perm));
    if (!t) return raised();
    return t;
}

Status to_ndarray_impl(const ArrayStorageAny& storage, std::span<const Range> ranges, StridedBuf& dest,
                       ReadContext& ctx) {
    const AnyMeta& m = storage.meta();
    VEK_TRY(check_get_range(m.shape.span(), ranges));
    VEK_TRY(check_out_buf(&dest, m.shape.size()));
    const ArraySpec spec = m.spec.spec();
    // An itemsize of 0 is taken as 1, so the division below never divides by zero.
    const uint64_t itemsize = std::max<uint64_t>(m.dtype.itemsize(), 1);
    // The budget is counted in elements. With a minimum read size of 65536 bytes and an itemsize
    // of 8 it is 8192, so a 100 x 100 region (10000 elements) takes the slow path unless the spec
    // is cheap to read.
    const uint64_t budget = std::max<uint64_t>(spec.read_size().min / itemsize, 1);
    uint64_t count = 1;
    // The element count saturates at UINT64_MAX on overflow and is 0 when any range is empty.
    for (const Range& r : ranges) count = r.len() == 0 ? 0 : (__builtin_mul_overflow(count, r.len(), &count) ? UINT64_MAX : count);
    if ((spec.flags() & ArraySpec::CHEAP_READ) || count <= budget) {
        // One read may still read a compact leaf several times (a reshape, a roll).
        const BlockCacheScope blocks_scope(ctx);
        const ReadScope scope(ctx, storage.storage());
        StridedBuf written = VEK_TRY(storage.storage().read_data(ranges, ctx, &dest));
        (void)written;
        return {};
    }
    // Large regions go through the slow path, instantiated for ranks 1 to 4 and dynamic beyond
    // that.
    switch (m.shape.size()) {
        case 1: VEK_TRY(to_ndarray_buf_slow_dyn<Dim<1>>(storage, ranges, ctx, &dest)); break;
        case 2: VEK_TRY(to_ndarray_buf_slow_dyn<Dim<2>>(storage, ranges, ctx, &dest)); break;
        case 3: VEK_TRY(to_ndarray_buf_slow_dyn<Dim<3>>(storage, ranges, ctx, &dest)); break;
        case 4: VEK_TRY(to_ndarray_buf_slow_dyn<Dim<4>>(storage, ranges, ctx, &dest)); break;
        default: VEK_TRY(to_ndarray_buf_slow_dyn<DimDyn>(storage, ranges, ctx, &dest)); break;
    }
    return {};
}

PyResult<PyRef> array_numpy(PyObject* array, PyObject* index, PyObject* out_obj) {
    VEK_PY_TRY(ensure_numpy());
    const ArrayStorageAny& storage = array_storage(array);
    const AnyMeta& m = storage.meta();
    const std::size_t ndim = m.shape.size();
    const BasicIndex idx = VEK_PY_TRY(parse_basic_index(index, m.shape.span()));

    DimDyn extents;
    DimDyn out_shape;
    ArrayVec<uint8_t, NDIM_MAX> out_pos;  // array dim -> output dim (kept dims only)
    uint64_t count = 1;
    // extents keeps the removed dims at length 1. out_pos gives each array dim the output position
    // of the next kept dim, which is its own position when it is kept. With dim 1 of three
    // removed, out_shape has 2 entries and out_pos is [0, 1, 1].
    for (std::size_t d = 0; d < ndim; ++d) {
        const uint64_t n = idx.ranges[d].len();
        extents.push(n);
        out_pos.push(static_cast<uint8_t>(out_shape.size()));
        if (!idx.removed.get(d)) out_shape.push(n);
        count = sat_mul(count, n);
    }
    // Any empty extent forces the count to 0, so the early return below catches every empty
    // selection.
    for (uint64_t n : extents)
        if (n == 0) count = 0;

    PyRef descr = VEK_PY_TRY(array_numpy_dtype(array));
    PyRef result;
    // A caller's out becomes the result itself once its checks pass; otherwise a fresh array is
    // allocated.
    if (out_obj) {
        auto* out = reinterpret_cast<PyArrayObject*>(out_obj);
        VEK_PY_TRY(check_out(out, descr.get(), out_shape.span(), m.dtype));
        result = PyRef::borrow(out_obj);
    } else {
        // The storage's preferred memory order, with the removed dims left out.
        ArrayVec<uint8_t, NDIM_MAX> order;
        // A layout order of [2, 0, 1] with dim 1 removed and out_pos [0, 1, 1] gives the output
        // order [1, 0]. An order that does not cover every output dim falls back to C order.
        for (uint8_t d : m.spec.dynamic.read_layout_order)
            if (d < ndim && !idx.removed.get(d)) order.push(out_pos[d]);
        // NumPy turns a sub-array element type into trailing C-ordered dims of its own.
        if (order.size() != out_shape.size() || PyDataType_HASSUBARRAY(reinterpret_cast<PyArray_Descr*>(descr.get())))
            order.clear();
        result = VEK_PY_TRY(numpy_empty_ordered(std::move(descr), out_shape.span(), order.span()));
        VEK_ASSERT(static_cast<std::size_t>(PyArray_NDIM(reinterpret_cast<PyArrayObject*>(result.get()))) >=
                   out_shape.size());
    }
    // With nothing to read, the fresh empty array, or the untouched out, is returned as it is.
    if (count == 0) return result;

    // Read through a fresh buffer when `out` is memory that a NumPy-backed leaf reads.
    auto* target = reinterpret_cast<PyArrayObject*>(result.get());
    PyRef staging;
    if (out_obj) {
        ByteStrides out_strides;
        for (int d = 0; d < PyArray_NDIM(target); ++d) out_strides.push(PyArray_STRIDE(target, d));
        const AddrRange out_span =
            region_addr_range(static_cast<const std::byte*>(PyArray_DATA(target)), out_shape.span(),
                              out_strides.span(), static_cast<uint64_t>(PyArray_ITEMSIZE(target)));
        // Writing straight into out while a leaf reads the same bytes could overwrite source
        // elements before they are read. The staging array is C-ordered and is copied into out
        // only after the read.
        if (chain_reads_memory(storage, out_span)) {
            PyRef d2 = VEK_PY_TRY(array_numpy_dtype(array));
            staging = VEK_PY_TRY(numpy_empty_ordered(std::move(d2), out_shape.span(), {}));
            target = reinterpret_cast<PyArrayObject*>(staging.get());
        }
    }

    // The destination: one stride per array dim; a removed dim (extent 1) takes any stride that
    // keeps the addresses in range.
    const uint64_t itemsize = m.dtype.itemsize();
    int64_t strides[NDIM_MAX] = {};
    // Strides are filled from the innermost dim outwards, because a dim's fallback needs the next
    // dim's stride. A removed dim, or a length-1 dim of out with a negative stride, gets the
    // stride C order would give; its extent is 1, so it never moves the address. Two dims, with
    // dim 0 removed and dim 1 holding 5 f64 at stride 8, give strides [40, 8].
    for (std::size_t d = ndim; d-- > 0;) {
        int64_t s = -1;
        if (!idx.removed.get(d)) s = PyArray_STRIDE(target, out_pos[d]);
        if (s < 0) s = d + 1 == ndim ? static_cast<int64_t>(itemsize) : static_cast<int64_t>(extents[d + 1]) * strides[d + 1];
        strides[d] = s;
    }
    uint64_t span = itemsize;
    // span is the byte distance from the start of the first element to the end of the last; count
    // > 0 here makes every extent at least 1, so extents[d] - 1 cannot wrap. A 3 x 4 f64 region
    // with strides [32, 8] spans 8 + 64 + 24 = 96 bytes.
    for (std::size_t d = 0; d < ndim; ++d) span += static_cast<uint64_t>(strides[d]) * (extents[d] - 1);
    StridedBuf dest = StridedBuf::slice(std::span<std::byte>(static_cast<std::byte*>(PyArray_DATA(target)), span),
                                        ByteStrides::from_range(std::span<const int64_t>(strides, ndim)));

    uint64_t bytes = 0;
    // The lock is kept only for a read of at most SMALL_READ_BYTES that the spec marks cheap; any
    // other read, including one whose byte size overflows, runs with the lock released.
    const bool small = !__builtin_mul_overflow(count, itemsize, &bytes) && bytes <= SMALL_READ_BYTES;
    const bool keep_lock = small && (m.spec.flags & ArraySpec::CHEAP_READ);
    bool poisoned = false;
    Status read;
    SignalPoll signals(!keep_lock);
    auto run = [&]() {
        std::optional<ContextGuard> ctx = read_ctx(array);
        // Without a context the cache lock could not be taken. This is only recorded here, because
        // run may be executing without the interpreter lock, and it is raised after run returns.
        if (!ctx) {
            poisoned = true;
            return;
        }
        // The read polls `signals` through the context, so a pending signal can stop it early.
        ctx->ctx().cancel = &signals;
        read = to_ndarray_impl(storage, idx.ranges.span(), dest, ctx->ctx());
    };
    try {
        if (keep_lock)
            run();
        else
            without_gil(run);
    } catch (const std::bad_alloc& e) {
        // An allocation failure during the read becomes a Python error that names the array.
        return raise_no_memory_while(e, [&] { return "reading " + array_phrase(array); });
    }
    // Errors are raised only here, with the interpreter lock held: a lost context first, then a
    // pending signal, then the read's own error.
    if (poisoned) return raise_cache_lock_failed();
    if (signals.raise_pending()) return raised();
    if (!read) return raise_error(read.error());

    // The staged copy runs only after a successful read, so a failed staged read leaves out
    // unchanged.
    if (staging && PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(result.get()), target) < 0) return raised();
    return result;
}

}  // namespace vek::py
