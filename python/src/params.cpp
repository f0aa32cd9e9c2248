/*
 * Turns the Python `params` dict into an ArrayParams in three stages. First every str key is
 * copied, with its value, into a map sorted by key text. Then each known key is taken out of the
 * map and converted by its own converter, and any key still left is refused. Only after that are
 * the converted values handed to the ArrayParams setters, whose failures become ValueError.
 * Conversion failures are rewritten to name the key and the type it expected.
 */
#include "params.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "dims.hpp"
#include "util/convert.hpp"
#include "util/numpy.hpp"
#include "util/pyref.hpp"

namespace vek::py {

namespace {

// ---- value converters: each fails with its own Python error set ----

PyResult<uint32_t> to_u32(PyObject* obj) {
    // The 64-bit conversion runs first, so negative ints and non-ints fail there; 4294967296
    // passes it and is refused here.
    const uint64_t v = VEK_PY_TRY(to_u64(obj));
    if (v > std::numeric_limits<uint32_t>::max())
        return raise(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    return static_cast<uint32_t>(v);
}

PyResult<std::vector<uint32_t>> to_u32_list(PyObject* obj) {
    // Items convert in order, and the first failing item ends the whole list with its error.
    std::vector<PyRef> items = VEK_PY_TRY(to_item_list(obj));
    std::vector<uint32_t> out;
    out.reserve(items.size());
    for (const PyRef& item : items) out.push_back(VEK_PY_TRY(to_u32(item.get())));
    return out;
}

PyResult<std::vector<bool>> to_bool_list(PyObject* obj) {
    std::vector<PyRef> items = VEK_PY_TRY(to_item_list(obj));
    std::vector<bool> out;
    out.reserve(items.size());
    for (const PyRef& item : items) out.push_back(VEK_PY_TRY(to_bool(item.get())));
    return out;
}

PyResult<std::string> to_string(PyObject* obj) {
    Str s = VEK_PY_TRY(to_str(obj));
    return std::string(s.text);
}

PyResult<std::vector<std::string>> to_string_list(PyObject* obj) {
    std::vector<PyRef> items = VEK_PY_TRY(to_item_list(obj));
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const PyRef& item : items) out.push_back(VEK_PY_TRY(to_string(item.get())));
    return out;
}

// "ValueError: text" of the pending exception; the exception itself is returned (owned).
std::string describe_exception(PyObject* exc) {
    // A failing str() must not leave its error pending while the caller builds its own message, so
    // it is cleared and a placeholder text is used.
    std::string name = type_name(exc);
    PyRef text = PyRef::steal(PyObject_Str(exc));
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!s) {
        PyErr_Clear();
        return name + ": <exception str() failed>";
    }
    return fmt::format("{}: {}", name, s);
}

PyRef fetch_exception() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing turns a lazily set error into a real exception instance, so it can carry its
    // traceback and later serve as a cause; the type and traceback references are dropped and only
    // the value is kept.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return PyRef::steal(value);
}

// Replaces the pending conversion error by "{key} must be of type {type}: {cause}", chained to it.
VEK_COLD Raised raise_key_type(std::string_view key, std::string_view type) {
    // KeyboardInterrupt and the like are no conversion error: they go on as they are.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return raised();
    // With no pending error the value is null and the message ends in <unknown error>; otherwise a
    // str given for block_size reads "block_size must be of type u64: " followed by the
    // converter's own error.
    PyRef cause = fetch_exception();
    std::string text = cause ? describe_exception(cause.get()) : std::string("<unknown error>");
    std::string message = fmt::format("{} must be of type {}: {}", key, type, text);
    // Decoding with "replace" substitutes any byte sequence that is not valid UTF-8 instead of
    // failing.
    PyRef py_message = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!py_message) return raised();
    PyRef err = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, py_message.get()));
    if (!err) return raised();
    // The original error becomes the __cause__ of the new TypeError, so a traceback shows both.
    if (cause) PyException_SetCause(err.get(), cause.release());  // steals the cause
    PyErr_SetObject(PyExc_TypeError, err.get());
    return raised();
}

// Converts map[key] (absent or None: nothing) with convert; the entry leaves the map.
template <class T, class F>
PyResult<std::optional<T>> take_key(std::map<std::string, PyRef>& map, const char* key, const char* type,
                                    F&& convert) {
    // Empty results are built in place: GCC 12 warns of the unset payload of a moved one.
    auto it = map.find(key);
    if (it == map.end()) return PyResult<std::optional<T>>(std::in_place);
    PyRef value = std::move(it->second);
    // The entry leaves the map even when its value is None, so a None value is never reported as
    // an unexpected key.
    map.erase(it);
    if (value.get() == Py_None) return PyResult<std::optional<T>>(std::in_place);
    auto r = convert(value.get());
    // The converter's error is still pending here, and it is the one raise_key_type rewrites.
    if (!r) return raise_key_type(key, type);
    return std::optional<T>(std::move(*r));
}

// Only these exact spellings are known; any other name gives nothing and the caller raises.
std::optional<Filter> filter_from_name(std::string_view name) {
    if (name == "byte-shuffle") return Filter::ByteShuffle;
    if (name == "bit-shuffle") return Filter::BitShuffle;
    return std::nullopt;
}

}  // namespace

PyResult<ArrayParams> resolve_array_params(PyObject* params) {
    ArrayParams out;
    // A missing or None dict leaves every field of the default ArrayParams unset.
    if (!params || params == Py_None) return out;
    if (!PyDict_Check(params)) return raise_wrong_type("dict", params);

    // Keys ordered by their bytes, so left-over keys are reported in a stable order.
    std::map<std::string, PyRef> map;
    {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        // Each key must be a str; the first one that is not ends the call with the conversion
        // error.
        while (PyDict_Next(params, &pos, &key, &value)) {
            Str k = VEK_PY_TRY(to_str(key));
            map.emplace(std::string(k.text), PyRef::borrow(value));
        }
    }

    // Keys are taken in this fixed order, so when several have bad types the first one in this
    // list is reported.
    auto block_shape = VEK_PY_TRY(take_key<std::vector<uint32_t>>(map, "block_shape", "Vec<u32>", to_u32_list));
    auto fixed_dims =
        VEK_PY_TRY(take_key<std::vector<bool>>(map, "block_shape_fixed_dims", "Vec<bool>", to_bool_list));
    auto block_size = VEK_PY_TRY(take_key<uint64_t>(map, "block_size", "u64", to_u64));
    auto read_size =
        VEK_PY_TRY(take_key<ItemOrTuple<uint64_t>>(map, "read_size", "ItemOrTuple<u64>", extract_item_or_tuple<uint64_t>));
    auto codec = VEK_PY_TRY(take_key<std::string>(map, "codec", "String", to_string));
    auto level = VEK_PY_TRY(take_key<int32_t>(map, "compression_level", "i32", to_i32));
    auto filters = VEK_PY_TRY(take_key<std::vector<std::string>>(map, "filters", "Vec<String>", to_string_list));

    // What is left matches no known key; the map's order lists the names sorted, so zeta and alpha
    // are reported as "alpha, zeta".
    if (!map.empty()) {
        std::string keys;
        for (const auto& [k, v] : map) {
            if (!keys.empty()) keys += ", ";
            keys += k;
        }
        return raise(PyExc_TypeError, "Unexpected array params kwargs: {}", keys);
    }

    // More than NDIM_MAX entries cannot describe any array: an argument error.
    if (block_shape) {
        auto r = out.set_block_shape(*block_shape);
        if (!r) return raise_text(PyExc_ValueError, r.error().message());
    }
    if (fixed_dims) {
        // The size check has to come before the copy, because flags holds only NDIM_MAX entries; a
        // shorter list leaves the rest false, and only the given count is passed on.
        if (fixed_dims->size() > NDIM_MAX) return raise_text(PyExc_ValueError, check_dim_fail(fixed_dims->size()).message());
        bool flags[NDIM_MAX] = {};
        std::copy(fixed_dims->begin(), fixed_dims->end(), flags);
        auto r = out.set_block_shape_fixed_dims(std::span<const bool>(flags, fixed_dims->size()));
        if (!r) return raise_text(PyExc_ValueError, r.error().message());
    }
    if (block_size) out.block_size = *block_size;
    if (read_size) {
        const auto& v = read_size->values;
        // A scalar or a one-element tuple sets both read sizes to the same value, and a pair sets
        // them in order; an empty or longer tuple is refused, so (1, 2, 3) is reported as 3
        // elements.
        if (!read_size->is_tuple)
            out.set_read_size(v[0], v[0]);
        else if (v.size() == 1)
            out.set_read_size(v[0], v[0]);
        else if (v.size() == 2)
            out.set_read_size(v[0], v[1]);
        else
            return raise(PyExc_ValueError, "read_size must be a scalar or a 2-element tuple, got {} elements", v.size());
    }
    if (codec) {
        // Only zstd is accepted, so set_codec takes no argument.
        if (*codec != "zstd") return raise(PyExc_ValueError, "Unsupported codec: {}", *codec);
        out.set_codec();
    }
    if (level) VEK_PY_TRY(or_raise(out.set_level(*level)));
    if (filters) {
        std::vector<Filter> list;
        list.reserve(filters->size());
        // Names map one to one, in their given order, and the first unknown name stops the call;
        // an empty list reaches set_filters as an empty list.
        for (const std::string& name : *filters) {
            auto f = filter_from_name(name);
            if (!f) return raise(PyExc_ValueError, "Unsupported filter: {}", name);
            list.push_back(*f);
        }
        VEK_PY_TRY(or_raise(out.set_filters(list)));
    }
    return out;
}

}  // namespace vek::py
