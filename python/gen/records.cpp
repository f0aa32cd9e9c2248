/*
 * Builds the JSON records that describe the module's interface and turns them into a C++ source of
 * exported byte arrays. Builder::build first checks that the class is named as a member of the
 * module. It then walks the class's type-spec slots, turning methods, properties and other slots
 * into member records, and afterwards makes the module-function records. Records come out in a
 * fixed order: module, class, functions, class members, module strings. Each JSON object is
 * assembled from already-serialized pieces by the small helpers below, with annotations and
 * defaults parsed into expression trees. record_id turns qualified names into the decimal ids that
 * link records through `members` and `parent`, and the first fault found stops the whole build
 * with a message naming where it arose.
 */
#include "records.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "array_class.hpp"
#include "array_members.hpp"
#include "type_hint.hpp"

namespace vek::iface {

namespace {

template <class T>
using Expected = std::expected<T, std::string>;
using Fail = std::unexpected<std::string>;

// A JSON object under construction: std::map keeps its keys in ascending order.
using Fields = std::map<std::string, std::string>;

// Values are inserted verbatim, so each must already be JSON text; only keys are escaped here. The
// `size() > 1` test works because `out` holds just "{" until the first pair is written:
// {{"a","1"},{"b","2"}} gives {"a":1,"b":2}.
std::string object(const Fields& fields) {
    std::string out = "{";
    for (const auto& [key, value] : fields) {
        if (out.size() > 1) out += ',';
        write_json_string(key, out);
        out += ':';
        out += value;
    }
    out += '}';
    return out;
}

// Items must already be JSON text; an empty vector gives "[]".
std::string array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += items[i];
    }
    out += ']';
    return out;
}

std::string str(std::string_view text) {
    std::string out;
    write_json_string(text, out);
    return out;
}

std::string expr(const Expr& e) {
    std::string out;
    write_json(e, out);
    return out;
}

// Checks only the byte pattern: the lead byte gives the sequence length (0xxxxxxx one, 110xxxxx
// two, 1110xxxx three, 11110xxx four) and each following byte must be 10xxxxxx. For example, C3 A9
// passes (C3>>5 is 6, so n=2; A9>>6 is 2), while a lone 0x80 gives n=0 and fails.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the string fails here rather than reading past it.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

// Needed because write_json_string copies every byte from 0x20 up unchanged, so invalid UTF-8 in a
// doc would reach the JSON as is.
Expected<std::string> doc_text(std::string_view text, std::string_view where) {
    if (!valid_utf8(text)) return Fail(std::string(where) + ": the doc is not valid UTF-8");
    return str(text);
}

// A null doc becomes "", so every record still carries a `doc` key.
std::string_view or_empty(const char* text) { return text ? text : ""; }

// An expression this file writes itself.
std::string fixed_hint(std::string_view text) {
    // The text is a literal of this file, so a parse failure is a fault in this code, not in the
    // description, and aborts instead of returning a message.
    auto e = parse_type_hint(text);
    if (!e) std::abort();
    return expr(*e);
}

// An annotation or default as a tree; `vek.Array` in a member's return annotation becomes a
// reference to the class record.
Expected<std::string> hint(std::string_view text, std::string_view where, const Expr* class_ref = nullptr,
                           std::string_view class_path = {}) {
    auto e = parse_type_hint(text);
    if (!e) return Fail(std::string(where) + ": " + e.error());
    // Replaces every occurrence of the dotted path anywhere in the tree. For example, "vek.Array |
    // None" with path "vek.Array" becomes a union of the class reference and None.
    if (class_ref) replace_dotted(*e, class_path, *class_ref);
    return expr(*e);
}

// Where a record's contents come from, for messages.
std::string where_of(const py::Signature& sig, std::string_view module) {
    // Gives "vek.add" for a module function and "vek.Array.<name>" for a method.
    return std::string(module) + "." + (sig.owner ? std::string(sig.owner) + "." : "") + sig.name;
}

Expected<std::string> arguments(const py::Signature& sig, bool method, std::string_view where) {
    // Indexed by the parameter kind cast to int, so the kinds must number 0, 1 and 2 in the order
    // of this comment.
    std::vector<std::string> lists[3];  // posonlyargs, args, kwonlyargs
    // Methods get a leading unannotated positional-only `self`, ahead of every declared parameter.
    if (method) lists[0].push_back(object({{"name", str("self")}}));
    for (const py::Param& p : sig.params) {
        const std::string at = std::string(where) + ": parameter '" + p.name + "'";
        Fields entry{{"name", str(p.name)}};
        if (p.annotation) {
            // Parameter annotations and defaults are never given the class reference; only return
            // annotations are.
            auto a = hint(p.annotation, at + " annotation");
            if (!a) return a;
            entry["annotation"] = std::move(*a);
        }
        if (p.default_text) {
            auto d = hint(p.default_text, at + " default");
            if (!d) return d;
            entry["default"] = std::move(*d);
        }
        lists[static_cast<int>(p.kind)].push_back(object(entry));
    }
    // Empty lists are left out, so a function with no parameters gets "{}".
    Fields args;
    if (!lists[0].empty()) args["posonlyargs"] = array(lists[0]);
    if (!lists[1].empty()) args["args"] = array(lists[1]);
    if (!lists[2].empty()) args["kwonlyargs"] = array(lists[2]);
    return object(args);
}

// `id` is the decimal record_id of `path`, and `ref` is the ClassRef tree that replaces `path` in
// return annotations.
struct ClassContext {
    std::string name;  // "Array"
    std::string path;  // "vek.Array"
    std::string id;
    Expr ref;
};

// A function record: a module function (cls null) or a method of the class.
Expected<Fields> function_fields(const py::Signature& sig, std::string_view doc, std::string_view module,
                                 const ClassContext* cls) {
    const std::string where = where_of(sig, module);
    auto args = arguments(sig, cls != nullptr, where);
    if (!args) return Fail(args.error());
    auto d = doc_text(doc, where);
    if (!d) return Fail(d.error());
    Fields f{{"arguments", std::move(*args)}, {"doc", std::move(*d)}, {"name", str(sig.name)}, {"type", str("function")}};
    if (sig.returns) {
        auto r = cls ? hint(sig.returns, where + ": return annotation", &cls->ref, cls->path)
                     : hint(sig.returns, where + ": return annotation");
        if (!r) return Fail(r.error());
        f["returns"] = std::move(*r);
    }
    // Methods name their class as `parent`; module functions instead get an `id`, added by the
    // caller.
    if (cls) f["parent"] = str(cls->id);
    return f;
}

// Holds a reference to the description, which must outlive it. `member_names_` accumulates across
// methods, properties and slots, so a name produced by two different slots fails. build_records
// makes a fresh Builder for each call.
class Builder {
public:
    explicit Builder(const ModuleDescription& m) : m_(m) {}

    Expected<std::vector<Record>> build() {
        if (!m_.cls || !m_.cls->name) return Fail("the module has no class");
        const std::string_view path = m_.cls->name;
        // The class must be named "<module>.<Name>": with module "vek", "vek.Array" passes, while
        // "Array" or "other.Array" fail.
        const std::size_t dot = path.rfind('.');
        if (dot == std::string_view::npos || path.substr(0, dot) != m_.name)
            return Fail("class " + std::string(path) + " is not named as a member of module " + m_.name);
        cls_.name = std::string(path.substr(dot + 1));
        cls_.path = std::string(path);
        cls_.id = std::to_string(record_id(path));
        cls_.ref = Expr::class_ref(cls_.id);
        const std::string module_id = std::to_string(record_id(m_.name));

        // The class first: its members are collected while its slots are read.
        std::vector<Record> members;
        const char* class_doc = nullptr;
        // Stops at the entry whose slot is 0, which ends a PyType_Spec slot array.
        for (const PyType_Slot* s = m_.cls->slots; s->slot != 0; ++s) {
            // A default-constructed Expected<void> holds success, so the Py_tp_doc branch passes
            // the check below.
            Expected<void> r;
            if (s->slot == Py_tp_doc)
                class_doc = static_cast<const char*>(s->pfunc);
            else if (s->slot == Py_tp_methods)
                r = methods(static_cast<const PyMethodDef*>(s->pfunc), members);
            else if (s->slot == Py_tp_getset)
                r = properties(static_cast<const PyGetSetDef*>(s->pfunc), members);
            else
                r = slot(*s, members);
            if (!r) return Fail(r.error());
        }

        std::vector<Record> records;
        // Entries are JSON strings of ids: the class first, then the module functions. Class
        // members are not listed here; they point back through `parent`.
        std::vector<std::string> member_ids{str(cls_.id)};
        // Starts with the module and class ids, so a function whose name or hash equals either one
        // fails as registered twice.
        std::set<std::string> ids{module_id, cls_.id};
        std::vector<Record> functions;
        for (const py::Function* f : m_.functions) {
            const py::Signature& sig = f->signature();
            // An owner marks a method, so one listed among module functions is rejected.
            if (sig.owner)
                return Fail(where_of(sig, m_.name) + ": a module function is declared with an owner, as a method");
            auto fields = function_fields(sig, f->description(), m_.name, nullptr);
            if (!fields) return Fail(fields.error());
            const std::string id = std::to_string(record_id(std::string(m_.name) + "." + sig.name));
            if (!ids.insert(id).second) return Fail(std::string(m_.name) + "." + sig.name + ": registered twice");
            (*fields)["id"] = str(id);
            member_ids.push_back(str(id));
            functions.push_back({std::string("vek_iface_function_") + sig.name, object(*fields)});
        }

        auto mdoc = doc_text(or_empty(m_.doc), m_.name);
        if (!mdoc) return Fail(mdoc.error());
        // The module record goes first, as records.hpp promises.
        records.push_back({"vek_iface_module",
                           object({{"doc", std::move(*mdoc)},
                                   {"id", str(module_id)},
                                   {"incomplete", "false"},
                                   {"members", array(member_ids)},
                                   {"name", str(m_.name)},
                                   {"type", str("module")}})});
        auto cdoc = doc_text(or_empty(class_doc), cls_.path);
        if (!cdoc) return Fail(cdoc.error());
        // The class record has a typing.final decorator and no `members` key.
        records.push_back({"vek_iface_class_" + cls_.name, object({{"decorators", array({fixed_hint("typing.final")})},
                                                                   {"doc", std::move(*cdoc)},
                                                                   {"id", str(cls_.id)},
                                                                   {"name", str(cls_.name)},
                                                                   {"type", str("class")}})});
        // Functions are held back until now so that the module and class records precede them.
        for (Record& r : functions) records.push_back(std::move(r));
        for (Record& r : members) records.push_back(std::move(r));
        // Each module string becomes an attribute record annotated typing.Final[builtins.str],
        // with the module as its parent.
        for (const ModuleString& s : m_.strings) {
            const std::string where = std::string(m_.name) + "." + s.name;
            auto doc = doc_text(or_empty(s.doc), where);
            if (!doc) return Fail(doc.error());
            records.push_back({std::string("vek_iface_attribute_") + s.name,
                               object({{"annotation", fixed_hint("typing.Final[builtins.str]")},
                                                                                     {"doc", std::move(*doc)},
                                                                                     {"name", str(s.name)},
                                                                                     {"parent", str(module_id)},
                                                                                     {"type", str("attribute")}})});
        }

        // Each symbol becomes a definition in one generated source, so two equal symbols are
        // reported here instead of failing to compile.
        std::set<std::string> symbols;
        for (const Record& r : records)
            if (!symbols.insert(r.symbol).second) return Fail("two records are named " + r.symbol);
        return records;
    }

private:
    // Names are checked against every member of the class so far. The symbol is
    // "vek_iface_member_" + class name + "_" + member name.
    Expected<void> member(const std::string& name, Fields fields, std::vector<Record>& out) {
        if (!member_names_.insert(name).second) return Fail(cls_.path + "." + name + ": defined twice");
        out.push_back({"vek_iface_member_" + cls_.name + "_" + name, object(fields)});
        return {};
    }

    Expected<void> methods(const PyMethodDef* defs, std::vector<Record>& out) {
        // A null table yields no members; otherwise the loop ends at the first entry with a null
        // name.
        for (const PyMethodDef* d = defs; d && d->ml_name; ++d) {
            const py::Function* f = py::Function::of(*d);
            if (!f)
                return Fail(cls_.path + "." + d->ml_name + ": a method that is not a py::Function has no signature");
            const py::Signature& sig = f->signature();
            // The owner is compared with the short class name ("Array"), not with the dotted path.
            if (!sig.owner || cls_.name != sig.owner)
                return Fail(where_of(sig, m_.name) + ": a method of " + cls_.path + " is declared without owner \"" +
                            cls_.name + "\"");
            auto fields = function_fields(sig, f->description(), m_.name, &cls_);
            if (!fields) return Fail(fields.error());
            auto r = member(sig.name, std::move(*fields), out);
            if (!r) return r;
        }
        return {};
    }

    Expected<void> properties(const PyGetSetDef* defs, std::vector<Record>& out) {
        for (const PyGetSetDef* g = defs; g && g->name; ++g) {
            const std::string where = cls_.path + "." + g->name;
            const py::PropertyMember* desc = nullptr;
            // Matches by name; if the list held a name twice, the last match would be used.
            for (const py::PropertyMember& p : py::property_members())
                if (std::string_view(p.name) == g->name) desc = &p;
            if (!desc) return Fail(where + ": a property without a description in array_members.cpp");
            auto doc = doc_text(or_empty(g->doc), where);
            if (!doc) return Fail(doc.error());
            // The doc comes from the getset entry and the return annotation from array_members,
            // with the class path replaced by the class reference.
            auto returns = hint(desc->returns, where + ": return annotation", &cls_.ref, cls_.path);
            if (!returns) return Fail(returns.error());
            // A property is written as a function that takes only `self` and carries a `property`
            // decorator.
            Fields f{{"arguments", object({{"posonlyargs", array({object({{"name", str("self")}})})}})},
                     {"decorators", array({fixed_hint("property")})},
                     {"doc", std::move(*doc)},
                     {"name", str(g->name)},
                     {"parent", str(cls_.id)},
                     {"returns", std::move(*returns)},
                     {"type", str("function")}};
            auto r = member(g->name, std::move(f), out);
            if (!r) return r;
        }
        return {};
    }

    Expected<void> slot(const PyType_Slot& s, std::vector<Record>& out) {
        // A hash slot is allowed only when it is set to PyObject_HashNotImplemented.
        if (s.slot == Py_tp_hash && s.pfunc != reinterpret_cast<void*>(PyObject_HashNotImplemented))
            return Fail(cls_.path + ": a hash slot makes `__hash__` a member, which has no description");
        // Slots that produce no member are skipped before the description lookup.
        if (py::slot_without_member(s.slot)) return {};
        bool described = false;
        // Every description entry for this slot adds a member, so one slot can yield several
        // members.
        for (const py::SlotMember& m : py::slot_members()) {
            if (m.slot != s.slot) continue;
            described = true;
            auto fields = function_fields(m.sig, m.doc, m_.name, &cls_);
            if (!fields) return Fail(fields.error());
            auto r = member(m.sig.name, std::move(*fields), out);
            if (!r) return r;
        }
        // A slot with no entry fails and is named by its number.
        if (!described)
            return Fail(cls_.path + ": type slot " + std::to_string(s.slot) +
                        " makes members that array_members.cpp does not describe");
        return {};
    }

    const ModuleDescription& m_;
    ClassContext cls_;
    std::set<std::string> member_names_;
};

}  // namespace

ModuleDescription vek_description() {
    return ModuleDescription{"vek", module_doc(), &py::array_type_spec(), module_functions(), module_strings()};
}

// A fresh Builder per call means `member_names_` starts empty each time.
std::expected<std::vector<Record>, std::string> build_records(const ModuleDescription& module) {
    return Builder(module).build();
}

std::string record_bytes(std::string_view json) {
    const auto n = static_cast<uint32_t>(json.size());
    std::string out;
    // Writes the length least significant byte first, so the layout is little-endian whatever the
    // host. For example, json "{}" gives 02 00 00 00, then "{}", then two zero bytes: 8 bytes in
    // all.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out += json;
    while (out.size() % 4 != 0) out += '\0';
    return out;
}

std::string records_source(std::span<const Record> records) {
    std::string out =
        "// The interface description records of the module, generated at build time from the\n"
        "// description it is registered from.  Not to be edited.\n\n";
    for (const Record& r : records) {
        // `alignas(4)` keeps the u32 header aligned; default visibility and `used` keep each array
        // exported and in the object file though nothing in the program refers to it.
        out += "extern \"C\" __attribute__((visibility(\"default\"), used)) alignas(4) const unsigned char ";
        out += r.symbol;
        out += "[] = {";
        const std::string bytes = record_bytes(r.json);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Starts a new line every 32 bytes; the comma left after the last byte is allowed in a
            // C++ initializer.
            if (i % 32 == 0) out += "\n   ";
            out += ' ';
            out += std::to_string(static_cast<unsigned char>(bytes[i]));
            out += ',';
        }
        out += "\n};\n";
    }
    return out;
}

uint64_t record_id(std::string_view qualified_name) {
    // 64-bit FNV-1a over the bytes of the name; the ids are only as distinct as the hashes, and
    // build checks the module, class and function ids for clashes.
    uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
    for (char c : qualified_name) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    return h;
}

}  // namespace vek::iface
