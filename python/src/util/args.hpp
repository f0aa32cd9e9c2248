// Built-in functions with the vectorcall convention (METH_FASTCALL | METH_KEYWORDS) and their
// argument parser.
//
// A function is declared once as a Signature (its parameters in order, each with its annotation
// and, for optional ones, the default shown in the text signature) and defined as a Function,
// whose docstring starts with the text signature so that inspect.signature works:
//
//     constexpr py::Param LOG_PARAMS[] = {{"array", "typing.Any"},
//                                         {"base", "builtins.float | None", py::ParamKind::PositionalOrKeyword, "None"}};
//     constexpr py::Signature LOG_SIG{"log", LOG_PARAMS};
//
// Annotations and the return annotation are Python expressions over fully qualified names
// (typing.Any, builtins.int, builtins.tuple[typing.SupportsIndex, ...], numpy.dtype, vek.Array)
// joined with `|`; the interface description of the module is generated from them.
//
//     PyObject* log_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
//         return py::guard([&]() -> PyObject* {
//             PyObject* array = nullptr;
//             std::optional<double> base;
//             if (!py::parse_args(LOG_SIG, args, nargs, kwnames, array, base)) return nullptr;
//             ...
//         });
//     }
//     const py::Function LOG(LOG_SIG, log_py, "Natural logarithm, or the logarithm to base.");
//
// parse_args takes one target per parameter, in order.  A target of type T is converted with
// FromPy<T> (convert.hpp; PyObject* takes the object as it is); py::with(target, fn) uses the
// converter fn(PyObject*) -> PyResult<T> instead.  A parameter that was not given leaves its
// target untouched, so targets start at their defaults.  A failed conversion keeps its own
// exception and gains the note "while processing '<name>'".  Missing, surplus, repeated and
// unknown arguments raise TypeError before anything is converted.
#pragma once

#include "util/python.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/convert.hpp"
#include "util/errors.hpp"

namespace vek::py {

enum class ParamKind : uint8_t { PositionalOnly, PositionalOrKeyword, KeywordOnly };

struct Param {
    const char* name;
    // The annotation as a Python expression; null when the parameter has none.
    const char* annotation = nullptr;
    ParamKind kind = ParamKind::PositionalOrKeyword;
    // The default as the text signature shows it ("None", "False", "0.0"); null when required.
    const char* default_text = nullptr;
    constexpr bool required() const { return default_text == nullptr; }
};

struct Signature {
    const char* name;  // the Python name
    std::span<const Param> params;
    // The class of a method: messages then name "Array.numpy()" and the text signature starts
    // with "$self".  Null for module functions.
    const char* owner = nullptr;
    // The return annotation as a Python expression.
    const char* returns = "vek.Array";
};

// "add(a, b)", "numpy($self, index=None, *, out=None)".
std::string text_signature(const Signature& sig);

// Matches the call's arguments to the parameters: slots[i] receives the borrowed object given
// for params[i], or null.  Fails with TypeError on missing, surplus, repeated or unknown ones.
PyStatus collect_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PyObject** slots);

// A parse target with its own converter.
template <class T, class F>
struct With {
    T* target;
    F convert;
};
template <class T, class F>
With<T, std::decay_t<F>> with(T& target, F&& convert) {
    return {&target, std::forward<F>(convert)};
}

namespace detail {

template <class X>
struct IsWith : std::false_type {};
template <class T, class F>
struct IsWith<With<T, F>> : std::true_type {};

VEK_COLD void note_param(const Param& param);

template <class X>
bool convert_param(const Param& param, PyObject* obj, X&& target) {
    if (!obj) return true;
    using D = std::remove_cvref_t<X>;
    if constexpr (IsWith<D>::value) {
        auto r = target.convert(obj);
        if (!r) {
            note_param(param);
            return false;
        }
        *target.target = std::move(*r);
    } else if constexpr (std::is_same_v<D, PyObject*>) {
        target = obj;
    } else {
        auto r = FromPy<D>::convert(obj);
        if (!r) {
            note_param(param);
            return false;
        }
        target = std::move(*r);
    }
    return true;
}

template <class... Targets, std::size_t... I>
PyStatus convert_params(const Signature& sig, PyObject* const* slots, std::index_sequence<I...>,
                        Targets&&... targets) {
    bool ok = (convert_param(sig.params[I], slots[I], std::forward<Targets>(targets)) && ...);
    if (!ok) return raised();
    return {};
}

[[noreturn]] VEK_COLD void target_count_mismatch(const Signature& sig, std::size_t targets);

}  // namespace detail

template <class... Targets>
PyStatus parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Targets&&... targets) {
    constexpr std::size_t N = sizeof...(Targets);
    if (sig.params.size() != N) [[unlikely]]
        detail::target_count_mismatch(sig, N);
    PyObject* slots[N == 0 ? 1 : N] = {};
    VEK_PY_TRY(collect_args(sig, args, nargs, kwnames, slots));
    return detail::convert_params(sig, slots, std::make_index_sequence<N>(), std::forward<Targets>(targets)...);
}

using FastcallFn = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A built-in function or method definition: its signature, implementation and docstring (the
// text signature line, "--", an empty line, then doc).  Defined as a namespace-scope constant;
// its PyMethodDef lives as long as the process.
class Function {
public:
    Function(const Signature& sig, FastcallFn impl, std::string_view doc);
    Function(const Function&) = delete;
    Function& operator=(const Function&) = delete;

    const Signature& signature() const { return sig_; }
    const char* name() const { return sig_.name; }
    const std::string& doc() const { return doc_; }
    // The doc without its text-signature header: what `__doc__` shows.
    std::string_view description() const { return std::string_view(doc_).substr(header_len_); }
    PyMethodDef* def() const { return &def_; }

    // The Function whose definition `def` is (or copies, as a method table does); null for a
    // definition that no Function made.
    static const Function* of(const PyMethodDef& def);

private:
    const Signature& sig_;
    std::string doc_;
    std::size_t header_len_;
    mutable PyMethodDef def_;
};

// A class's method table: the functions' definitions and the closing empty entry.  Build it when
// the class is created (not during static initialisation) and keep it for the class's life.
std::vector<PyMethodDef> method_table(std::initializer_list<const Function*> methods);

}  // namespace vek::py
