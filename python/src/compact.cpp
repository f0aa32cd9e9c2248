/*
 * Implements vek.compact, which parses its arguments and hands them to compact_impl, a body shared
 * with Array.compact. compact_impl turns any array-like into a vek.Array, casts it when a dtype is
 * given and reads the params dict a second time. It then releases the interpreter lock and
 * compresses while holding a read context borrowed from the source array, with a signal poll as
 * the cancel hook. Lock poisoning, a pending signal and a compression error are recorded inside
 * the detached section, then raised in that order once the lock is held again, and the result
 * storage becomes a new vek.Array.
 */
#include "compact.hpp"

#include <optional>

#include "array_class.hpp"
#include "ops/cast.hpp"
#include "ops/common/operand.hpp"
#include "params.hpp"
#include "storage/compact.hpp"
#include "util/convert.hpp"
#include "util/gil.hpp"
#include "util/interrupt.hpp"

namespace vek::py {

namespace {

// `array` has the default kind, positional or keyword; `dtype` and `params` can only be passed by
// keyword.
constexpr Param COMPACT_PARAMS[] = {
    {"array", "typing.Any"},
    {"dtype", "typing.Any | None", ParamKind::KeywordOnly, "None"},
    {"params", "builtins.dict | None", ParamKind::KeywordOnly, "None"},
};
constexpr Signature COMPACT_SIG{"compact", COMPACT_PARAMS};

// parse_args fills the outputs in COMPACT_PARAMS order and returns false with the error already
// set. `dtype` starts as Py_None, so omitting it and passing None both reach compact_impl as null.
PyObject* compact_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* array = nullptr;
        PyObject* dtype = Py_None;
        std::optional<Dict> params;
        if (!parse_args(COMPACT_SIG, args, nargs, kwnames, array, dtype, params)) return nullptr;
        auto r = compact_impl(array, dtype == Py_None ? nullptr : dtype, params ? params->obj : nullptr);
        // release passes the new reference to the interpreter; null tells the interpreter an
        // exception is set.
        return r ? r->release() : nullptr;
    });
}

}  // namespace

PyResult<PyRef> compact_impl(PyObject* array, PyObject* dtype, PyObject* params) {
    // Params are resolved before the input is converted, so a bad dict is reported ahead of any
    // problem with `array`.
    ArrayParams leaf_params = VEK_PY_TRY(resolve_array_params(params));
    operand::Operand op = VEK_PY_TRY(operand::Operand::from_any_with_params(array, std::move(leaf_params), false));
    // The operand becomes a vek.Array object, which is what array_storage, read_ctx and
    // array_phrase below take.
    PyRef source = VEK_PY_TRY(std::move(op).into_py_array());
    // The cast happens before anything is compressed, so an unsupported cast fails early. `source`
    // then holds the cast array, and later steps read from it.
    if (dtype) source = VEK_PY_TRY(cast_array_to(source.get(), dtype));
    // Converting the input may have run Python code that changed the dictionary: read it again.
    ArrayParams compact_params = VEK_PY_TRY(resolve_array_params(params));

    // Built while the lock is held, from the storage handle of `source`; `source` also keeps the
    // array alive for the context guard, which only borrows it.
    Array<ArrayStorageAny> input(array_storage(source.get()));
    // The detached lambda cannot return a PyResult, so its outcomes go into these two variables.
    // `compacted` stays empty when the context cannot be had.
    bool poisoned = false;
    std::optional<Result<Array<Compact>>> compacted;
    SignalPoll signals(true);
    // bad_alloc is caught outside without_gil, so array_phrase, which needs the interpreter lock,
    // runs with the lock held.
    try {
        without_gil([&]() {
            // read_ctx touches no Python object, which is why it may be called here without the
            // interpreter lock.
            std::optional<ContextGuard> ctx = read_ctx(source.get());
            if (!ctx) {
                poisoned = true;
                return;
            }
            // The compressor checks this poll between blocks; the signal itself is raised later,
            // by raise_pending under the lock.
            ctx->ctx().cancel = &signals;
            compacted.emplace(compact_with(input, std::move(compact_params), ctx->ctx()));
        });
    } catch (const std::bad_alloc& e) {
        return raise_no_memory_while(e, [&] { return "compacting " + array_phrase(source.get()); });
    }
    // Checked first because `compacted` is empty when poisoned. A pending signal is raised before
    // a compression error, so an interrupted call reports the interrupt.
    if (poisoned) return raise_cache_lock_failed();
    if (signals.raise_pending()) return raised();
    if (!*compacted) return raise_error(compacted->error());
    // No dtype object is passed, so the new array's NumPy dtype is converted on first request and
    // then cached.
    return new_array(ArrayStorageAny::make(std::move(**compacted).into_storage()));
}

const Function COMPACT_FUNCTION(
    COMPACT_SIG, compact_py,
    "Computes `array` and compresses it into blocks held in memory: a new vek.Array.\n"
    "\n"
    "array: a vek.Array (any lazy chain is evaluated region by region), a NumPy array or scalar,\n"
    "a Python scalar or a nested sequence (anything numpy.asarray takes).\n"
    "dtype: None, or anything numpy.dtype() takes: the elements are cast to it first (see\n"
    "vek.cast); None keeps the element type.\n"
    "params: None, or a dict that sets the layout and the codec; unset keys are inherited from\n"
    "the source or chosen from the dtype, the shape and the CPU caches:\n"
    "    block_shape             block lengths, one per dim (list or tuple of ints)\n"
    "    block_shape_fixed_dims  per dim, whether its block length is kept as given (bools)\n"
    "    block_size              target block size in bytes (int)\n"
    "    read_size               bytes per read region: an int or a (min, max) tuple\n"
    "    codec                   \"zstd\"\n"
    "    compression_level       zstd level, -128..127 (default 3)\n"
    "    filters                 list of \"byte-shuffle\" / \"bit-shuffle\" (default [\"byte-shuffle\"])\n"
    "\n"
    "Each block is filtered and zstd-compressed on its own, so reading a region later decodes\n"
    "only the blocks it overlaps. The data is always recompressed, also when `array` is compact.\n"
    "The interpreter lock is released while compressing; Ctrl-C stops the call between blocks\n"
    "(KeyboardInterrupt).\n"
    "\n"
    "Errors: TypeError or ValueError for a bad `params` (reported before any problem with\n"
    "`array`), ValueError for arrays of more than 8 dims or with negative strides, RuntimeError\n"
    "for a block shape that does not fit the array, TypeError \"Unsupported cast from {} to {}\"\n"
    "for a `dtype` the array cannot be cast to (checked before anything is compressed),\n"
    "RecursionError for a lazy chain nested deeper than the thread's stack can evaluate,\n"
    "MemoryError naming the size and what it was for when memory runs out (RuntimeError \"Failed\n"
    "to compress data with Zstd: ...\" when zstd's compressor runs out of its workspace).\n"
    "\n"
    "    a = vek.compact(x, params={\"block_shape\": [64, 64]})\n"
    "    a[10:20, 5]        # decodes only the overlapping blocks");

}  // namespace vek::py
