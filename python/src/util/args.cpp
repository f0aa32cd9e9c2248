/*
 * Implements the argument parser and the Function definitions declared in args.hpp. collect_args
 * counts the positional parameters, copies the positional arguments into slots, places each
 * keyword argument by name, and only then checks for missing required ones. The raise_* helpers
 * build TypeError messages in the interpreter's own wording. Function's constructor checks the
 * signature, puts the text signature at the head of the docstring, fills a PyMethodDef and
 * registers itself in a process-wide list. Function::of searches that list to map a method-table
 * copy back to its Function.
 */
#include "util/args.hpp"

#include <fmt/format.h>

namespace vek::py {

namespace {

// Methods read "Array.numpy()" and module functions "log()".
std::string display_name(const Signature& sig) {
    return sig.owner ? fmt::format("{}.{}()", sig.owner, sig.name) : fmt::format("{}()", sig.name);
}

bool is_positional(const Param& p) { return p.kind != ParamKind::KeywordOnly; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as the interpreter lists missing arguments.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names give "'a' and 'b'". For three names, i=1 adds ", " and i=2 adds ", and ",
        // which gives "'a', 'b', and 'c'".
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

VEK_COLD Raised raise_too_many_positional(const Signature& sig, std::size_t min, std::size_t max, Py_ssize_t given) {
    // With min=1, max=2 and given=3 this reads "log() takes from 1 to 2 positional arguments but 3
    // were given".
    std::string takes = min == max ? fmt::format("{} positional argument{}", max, max == 1 ? "" : "s")
                                   : fmt::format("from {} to {} positional arguments", min, max);
    return raise(PyExc_TypeError, "{} takes {} but {} {} given", display_name(sig), takes, given,
                 given == 1 ? "was" : "were");
}

VEK_COLD Raised raise_keyword_error(const Signature& sig, const char* what, PyObject* key) {
    // %U formats the key str object itself, so the keyword name appears exactly as the caller
    // wrote it.
    PyErr_Format(PyExc_TypeError, "%s %s '%U'", display_name(sig).c_str(), what, key);
    return raised();
}

// Only one group is reported. Missing positional parameters take precedence, and keyword-only ones
// are named only when every positional parameter was given.
VEK_COLD Raised raise_missing(const Signature& sig, PyObject* const* slots) {
    std::vector<const char*> positional, keyword;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        if (!slots[i] && p.required()) (is_positional(p) ? positional : keyword).push_back(p.name);
    }
    const bool pos = !positional.empty();
    const auto& names = pos ? positional : keyword;
    return raise(PyExc_TypeError, "{} missing {} required {} argument{}: {}", display_name(sig), names.size(),
                 pos ? "positional" : "keyword-only", names.size() == 1 ? "" : "s", quoted_list(names));
}

// A linear scan over the parameter names. It returns -1 when no parameter has that name.
std::ptrdiff_t find_param(const Signature& sig, PyObject* key) {
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// Panics rather than raising a Python error. Kinds must not decrease in enum order, and no
// required positional parameter may follow an optional one. collect_args depends on both rules: it
// fills positional slots in order and reports min_positional as a contiguous count.
void check_signature(const Signature& sig) {
    bool optional_positional = false;
    ParamKind last = ParamKind::PositionalOnly;
    for (const Param& p : sig.params) {
        if (p.kind < last) panic(fmt::format("{}: parameter '{}' is out of kind order", sig.name, p.name));
        last = p.kind;
        if (is_positional(p)) {
            if (p.required() && optional_positional)
                panic(fmt::format("{}: required parameter '{}' follows an optional one", sig.name, p.name));
            optional_positional |= !p.required();
        }
    }
}

// Every Function, so that a method table can be traced back to the signatures it came from.
std::vector<const Function*>& all_functions() {
    // A function-local static, so the vector exists before any namespace-scope Function registers
    // itself, whatever the initialisation order across translation units.
    static std::vector<const Function*> functions;
    return functions;
}

}  // namespace

// With owner set and parameters a (positional-only), b, and c=None (keyword-only), this gives
// "name($self, a, /, b, *, c=None)".
std::string text_signature(const Signature& sig) {
    std::string out = fmt::format("{}(", sig.name);
    bool first = true;
    auto item = [&](std::string_view text) {
        if (!first) out += ", ";
        out += text;
        first = false;
    };
    if (sig.owner) item("$self");
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        if (p.kind == ParamKind::KeywordOnly && (i == 0 || sig.params[i - 1].kind != ParamKind::KeywordOnly)) item("*");
        item(p.required() ? std::string(p.name) : fmt::format("{}={}", p.name, p.default_text));
        const bool next_positional_only = i + 1 < sig.params.size() && sig.params[i + 1].kind == ParamKind::PositionalOnly;
        const bool last_positional_only = p.kind == ParamKind::PositionalOnly && !next_positional_only;
        if (last_positional_only) item("/");
    }
    out += ")";
    return out;
}

PyStatus collect_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PyObject** slots) {
    const std::size_t nparams = sig.params.size();
    std::size_t max_positional = 0, min_positional = 0;
    for (const Param& p : sig.params) {
        if (!is_positional(p)) continue;
        ++max_positional;
        if (p.required()) ++min_positional;
    }
    // Slots are cleared first because the missing-argument check treats null as not given.
    for (std::size_t i = 0; i < nparams; ++i) slots[i] = nullptr;

    if (nargs < 0 || static_cast<std::size_t>(nargs) > max_positional) [[unlikely]]
        return raise_too_many_positional(sig, min_positional, max_positional, nargs);
    // check_signature keeps positional parameters first, so the first nargs slots are exactly the
    // positional parameters.
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];

    // Vectorcall passes keyword values after the positional ones in args, named in the same order
    // by the kwnames tuple; hence args[nargs + k] below.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const std::ptrdiff_t i = find_param(sig, key);
        if (i < 0) [[unlikely]]
            return raise_keyword_error(sig, "got an unexpected keyword argument", key);
        if (sig.params[static_cast<std::size_t>(i)].kind == ParamKind::PositionalOnly) [[unlikely]]
            return raise_keyword_error(sig, "got some positional-only arguments passed as keyword arguments:", key);
        // Set already, either by a positional argument or by an earlier keyword.
        if (slots[i]) [[unlikely]]
            return raise_keyword_error(sig, "got multiple values for argument", key);
        slots[i] = args[nargs + k];
    }

    // Checked only after every keyword is placed, so a required parameter given by keyword is not
    // reported as missing.
    for (std::size_t i = 0; i < nparams; ++i) {
        if (!slots[i] && sig.params[i].required()) [[unlikely]]
            return raise_missing(sig, slots);
    }
    return {};
}

namespace detail {

void note_param(const Param& param) { add_note(fmt::format("while processing '{}'", param.name)); }

void target_count_mismatch(const Signature& sig, std::size_t targets) {
    panic(fmt::format("{}: {} parse targets for {} parameters", sig.name, targets, sig.params.size()));
}

}  // namespace detail

Function::Function(const Signature& sig, FastcallFn impl, std::string_view doc) : sig_(sig) {
    check_signature(sig);
    doc_ = fmt::format("{}\n--\n\n", text_signature(sig));
    // header_len_ marks where the header ends, so description() can skip it.
    header_len_ = doc_.size();
    doc_ += doc;
    def_.ml_name = sig.name;
    // The interpreter calls through the type that ml_flags names.
    def_.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(impl));
    def_.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def_.ml_doc = doc_.c_str();
    all_functions().push_back(this);
}

// A linear search. Both ml_doc and ml_meth must match, which also holds for a PyMethodDef copied
// by method_table.
const Function* Function::of(const PyMethodDef& def) {
    // The doc text is each Function's own allocation: its address identifies the Function.
    for (const Function* f : all_functions())
        if (f->def_.ml_doc == def.ml_doc && f->def_.ml_meth == def.ml_meth) return f;
    return nullptr;
}

std::vector<PyMethodDef> method_table(std::initializer_list<const Function*> methods) {
    std::vector<PyMethodDef> table;
    table.reserve(methods.size() + 1);
    for (const Function* f : methods) table.push_back(*f->def());
    // The all-null entry is the terminator CPython looks for at the end of a method table.
    table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return table;
}

}  // namespace vek::py
