// The generator of the interface description records: the annotation parser, the record bytes,
// and the faults in a description that must stop the build instead of producing a record.
#include <gtest/gtest.h>

#include <string>

#include "array_members.hpp"
#include "embed.hpp"
#include "records.hpp"
#include "type_hint.hpp"

using namespace vek;
using namespace vek::iface;
using namespace vek::py;

namespace {

// Returns the parsed tree as JSON, or the parser's message prefixed with "error: ", so that both
// outcomes can be compared as plain strings.
std::string tree(std::string_view text) {
    auto e = parse_type_hint(text);
    if (!e) return "error: " + e.error();
    std::string out;
    write_json(*e, out);
    return out;
}

// Shorthands for the expected JSON.
std::string name(const char* id) { return std::string("{\"type\":\"name\",\"id\":\"") + id + "\"}"; }
// The key order here must match the JSON writer's byte for byte, because trees are compared as
// text.
std::string attr(const std::string& value, const char* a) {
    return "{\"type\":\"attribute\",\"value\":" + value + ",\"attr\":\"" + a + "\"}";
}
// A dotted name is an attribute node over a name node; `dotted("typing", "Any")` stands for
// `typing.Any`.
std::string dotted(const char* module, const char* a) { return attr(name(module), a); }
std::string sub(const std::string& value, const std::string& slice) {
    return "{\"type\":\"subscript\",\"value\":" + value + ",\"slice\":" + slice + "}";
}
// A binary-or node; nesting it on the left expresses left association.
std::string bitor_(const std::string& l, const std::string& r) {
    return "{\"type\":\"binop\",\"left\":" + l + ",\"op\":\"bitor\",\"right\":" + r + "}";
}
// Builds only two-element tuples; the one-element tuple case in the table is written out by hand.
std::string tuple(const std::string& a, const std::string& b) { return "{\"type\":\"tuple\",\"elts\":[" + a + "," + b + "]}"; }
// Without a value, only the kind is written, as for None and the ellipsis. An unquoted value is a
// raw JSON literal, as for the bools, while ints and floats keep their source text as strings:
// `constant("int", "-7")` gives {"type":"constant","kind":"int","value":"-7"}.
std::string constant(const char* kind, const char* value = nullptr, bool quoted = true) {
    std::string out = std::string("{\"type\":\"constant\",\"kind\":\"") + kind + "\"";
    if (value) out += std::string(",\"value\":") + (quoted ? "\"" : "") + value + (quoted ? "\"" : "");
    return out + "}";
}

TEST(TypeHint, Trees) {
    // Shared nodes, reused by the union cases below.
    const std::string none = constant("none");
    const std::string index = dotted("typing", "SupportsIndex");
    const struct {
        const char* text;
        std::string want;
    } cases[] = {
        {"typing.Any", dotted("typing", "Any")},
        {"property", name("property")},
        {"None", none},
        {"False", constant("bool", "false", false)},
        {"True", constant("bool", "true", false)},
        {"0.0", constant("float", "0.0")},
        {"-1.5e-3", constant("float", "-1.5e-3")},
        {"0", constant("int", "0")},
        {"-7", constant("int", "-7")},
        {"'strict'", constant("str", "strict")},
        {"\"a b\"", constant("str", "a b")},
        {"...", constant("ellipsis")},
        {"numpy.typing.NDArray[typing.Any]", sub(attr(dotted("numpy", "typing"), "NDArray"), dotted("typing", "Any"))},
        // Unions are left-associative, as Python's `|`.
        {"typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None",
         bitor_(bitor_(index, sub(dotted("builtins", "tuple"), tuple(index, constant("ellipsis")))), none)},
        {"typing.Literal['minimal', 'strict'] | None",
         bitor_(sub(dotted("typing", "Literal"), tuple(constant("str", "minimal"), constant("str", "strict"))), none)},
        // A trailing comma still makes a tuple; spacing does not matter.
        {"builtins.tuple[ builtins.int , ]", sub(dotted("builtins", "tuple"), "{\"type\":\"tuple\",\"elts\":[" +
                                                                                 dotted("builtins", "int") + "]}")},
        {"typing.Final[builtins.str]", sub(dotted("typing", "Final"), dotted("builtins", "str"))},
    };
    // Each case's text is printed on failure, so a mismatch shows which hint failed.
    for (const auto& c : cases) EXPECT_EQ(tree(c.text), c.want) << c.text;
}

// Offsets count bytes into the text; for "typing.Any |", which is 12 bytes long, the missing
// operand is reported at offset 12, its end.
TEST(TypeHint, UnparseableTextIsRefusedWithTheText) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "expected an expression at offset 0 in ``"},
        {"typing.Any |", "expected an expression at offset 12 in `typing.Any |`"},
        {"builtins.tuple[builtins.int", "expected ']' at offset 27 in `builtins.tuple[builtins.int`"},
        {"typing.Any[]", "unexpected ']' at offset 11 in `typing.Any[]`"},
        {"typing.", "expected a name at offset 7 in `typing.`"},
        {"builtins.int or None", "unexpected text at offset 13 in `builtins.int or None`"},
        {"typing.Optional(int)", "unexpected text at offset 15 in `typing.Optional(int)`"},
        {"None.x", "unexpected text at offset 4 in `None.x`"},
        {"'open", "unterminated str literal at offset 5 in `'open`"},
        {"'it\\'s'", "escapes in str literals are not supported at offset 3 in `'it\\'s'`"},
        {"-x", "expected a number at offset 1 in `-x`"},
        {"1x", "malformed number at offset 1 in `1x`"},
        {"1e", "expected an exponent at offset 2 in `1e`"},
        {"typing.Any\t", "unexpected text at offset 10 in `typing.Any\t`"},
    };
    // Every message carries the "error: " prefix that `tree` adds.
    for (const auto& c : cases) EXPECT_EQ(tree(c.text), std::string("error: ") + c.message) << c.text;
}

TEST(TypeHint, JsonStringsEscapeAsPythonsJsonModule) {
    std::string out;
    write_json_string("a\"b\\c\nd\te\x01\x1f\x7f/\xc3\xa9", out);
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f\x7f/\xc3\xa9\"");
}

// A record is a 4-byte little-endian length, then the JSON, then zero bytes up to the next
// multiple of four.
TEST(Records, BytesArePaddedToAMultipleOfFour) {
    // Lengths 0 to 8 cover every remainder modulo 4 at least twice.
    for (std::size_t n = 0; n < 9; ++n) {
        const std::string json(n, 'x');
        const std::string bytes = record_bytes(json);
        EXPECT_EQ(bytes.size() % 4, 0u) << n;
        // For n = 5, the record is 4 + 5 + 3 = 12 bytes; for n = 4 it is 8 bytes, with no padding.
        EXPECT_EQ(bytes.size(), 4 + n + (4 - n % 4) % 4) << n;
        // For n below 256, the length fits in the first byte and the other three are zero.
        EXPECT_EQ(bytes.substr(0, 4), std::string({static_cast<char>(n), 0, 0, 0})) << n;
        EXPECT_EQ(bytes.substr(4, n), json);
        EXPECT_EQ(bytes.substr(4 + n), std::string(bytes.size() - 4 - n, '\0'));
    }
    // The mask leaves 0x0304, that is 772 bytes, so the prefix reads 04 03 00 00, showing the low
    // byte first and zero high bytes.
    EXPECT_EQ(record_bytes(std::string(0x01020304 & 0xFFFF, 'x')).substr(0, 4), std::string("\x04\x03\x00\x00", 4));
}

// ---- a small description of a module, and the faults the build must stop at ----

PyObject* never_called(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return nullptr; }

// One parameter of each kind; defaults are given as source text and come out as typed constants in
// the record.
constexpr Param SCALE_PARAMS[] = {
    {"a", "typing.Any", ParamKind::PositionalOnly},
    {"factor", "builtins.float", ParamKind::PositionalOrKeyword, "1.0"},
    {"exact", "builtins.bool", ParamKind::KeywordOnly, "False"},
};
constexpr Signature SCALE_SIG{"scale", SCALE_PARAMS};
// The implementation is a stub that returns null; these tests only build records from the
// description.
const Function SCALE(SCALE_SIG, never_called, "Scales a.");

// Its annotation stops short of an operand, which is the parse failure at offset 12 seen in the
// fault cases.
constexpr Param BAD_PARAMS[] = {{"a", "typing.Any |"}};
constexpr Signature BAD_SIG{"bad", BAD_PARAMS};
const Function BAD(BAD_SIG, never_called, "");

// The third field names an owner, which makes this a method of the class Thing.
constexpr Signature OWNED_SIG{"owned", {}, "Thing"};
const Function OWNED(OWNED_SIG, never_called, "A method of Thing.");
// Owned by a class that is not the fixture's.
constexpr Signature WRONG_OWNER_SIG{"stray", {}, "Other"};
const Function WRONG_OWNER(WRONG_OWNER_SIG, never_called, "");
// Declared with no owner, as a module function would be.
constexpr Signature OWNERLESS_SIG{"ownerless", {}};
const Function OWNERLESS(OWNERLESS_SIG, never_called, "");

// Serves as getter, slot function and raw method alike; the fault cases cast it to whatever each
// table needs.
PyObject* get_nothing(PyObject*, void*) { return nullptr; }
// Any hash slot other than `PyObject_HashNotImplemented` makes `__hash__` a member, which the
// fault cases require to be refused.
Py_hash_t some_hash(PyObject*) { return 0; }

// A minimal module "mod" with one function, one string and a class Thing that has a method, a
// property, a doc, a disabled hash and one number slot. Each fault case changes a single piece of
// a fresh fixture.
struct Fixture {
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getset;
    // The slots point into `methods` and `getset`, so replacing or growing either vector means
    // repointing these slots.
    std::vector<PyType_Slot> slots;
    // `slots` stays null here and is set in `build`, once the slot list is final.
    PyType_Spec spec{"mod.Thing", 16, 0, Py_TPFLAGS_DEFAULT, nullptr};
    std::vector<const Function*> functions{&SCALE};
    ModuleString strings[1] = {{"__version__", "1", "The version."}};

    // The method table comes from `method_table`, which turns the `Function` declarations into
    // Python method definitions.
    Fixture() {
        methods = method_table({&OWNED});
        // CPython requires a sentinel entry of nulls at the end of a getset table.
        getset = {{"ndim", get_nothing, nullptr, "Dims.", nullptr}, {nullptr, nullptr, nullptr, nullptr, nullptr}};
        // Left without a terminator, so fault cases can append slots; `build` adds it.
        slots = {{Py_tp_doc, const_cast<char*>("A thing.")},
                 {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
                 {Py_tp_methods, methods.data()},
                 {Py_tp_getset, getset.data()},
                 {Py_nb_negative, reinterpret_cast<void*>(get_nothing)}};
    }
    // The terminator is appended before the data pointer is taken, because `push_back` may
    // reallocate the vector.
    std::expected<std::vector<Record>, std::string> build() {
        slots.push_back({0, nullptr});
        spec.slots = slots.data();
        return build_records(ModuleDescription{"mod", "A module.", &spec, functions, strings});
    }
};

// Records come out in a fixed order: module, class, function, the class's members, then module
// strings. Within each record, the JSON keys appear sorted.
TEST(Records, SmallModule) {
    Fixture f;
    auto records = f.build();
    ASSERT_TRUE(records) << records.error();
    // Ids are written as decimal strings derived from the qualified name.
    const std::string mod = std::to_string(record_id("mod"));
    const std::string thing = std::to_string(record_id("mod.Thing"));
    const std::string scale = std::to_string(record_id("mod.scale"));
    // The self parameter carries no annotation.
    const std::string self = "{\"name\":\"self\"}";
    // Scale's record lists only the param kinds it has, and, with no return type in its signature,
    // it returns `vek.Array`. The class gets a `typing.final` decorator, and the string becomes an
    // attribute annotated `typing.Final[builtins.str]`.
    const std::pair<const char*, std::string> want[] = {
        {"vek_iface_module", "{\"doc\":\"A module.\",\"id\":\"" + mod + "\",\"incomplete\":false,\"members\":[\"" +
                                 thing + "\",\"" + scale + "\"],\"name\":\"mod\",\"type\":\"module\"}"},
        {"vek_iface_class_Thing", "{\"decorators\":[" + dotted("typing", "final") + "],\"doc\":\"A thing.\",\"id\":\"" +
                                      thing + "\",\"name\":\"Thing\",\"type\":\"class\"}"},
        {"vek_iface_function_scale",
         "{\"arguments\":{\"args\":[{\"annotation\":" + dotted("builtins", "float") + ",\"default\":" +
             constant("float", "1.0") + ",\"name\":\"factor\"}],\"kwonlyargs\":[{\"annotation\":" +
             dotted("builtins", "bool") + ",\"default\":" + constant("bool", "false", false) +
             ",\"name\":\"exact\"}],\"posonlyargs\":[{\"annotation\":" + dotted("typing", "Any") +
             ",\"name\":\"a\"}]},\"doc\":\"Scales a.\",\"id\":\"" + scale +
             "\",\"name\":\"scale\",\"returns\":" + dotted("vek", "Array") + ",\"type\":\"function\"}"},
        {"vek_iface_member_Thing_owned", "{\"arguments\":{\"posonlyargs\":[" + self +
                                             "]},\"doc\":\"A method of Thing.\",\"name\":\"owned\",\"parent\":\"" +
                                             thing + "\",\"returns\":" + dotted("vek", "Array") +
                                             ",\"type\":\"function\"}"},
        {"vek_iface_member_Thing_ndim", "{\"arguments\":{\"posonlyargs\":[" + self + "]},\"decorators\":[" +
                                            name("property") + "],\"doc\":\"Dims.\",\"name\":\"ndim\",\"parent\":\"" +
                                            thing + "\",\"returns\":" + dotted("builtins", "int") +
                                            ",\"type\":\"function\"}"},
        {"vek_iface_member_Thing___neg__", "{\"arguments\":{\"posonlyargs\":[" + self +
                                               "]},\"doc\":\"-self: vek.negative(self).\",\"name\":\"__neg__\","
                                               "\"parent\":\"" +
                                               thing + "\",\"returns\":" + dotted("vek", "Array") +
                                               ",\"type\":\"function\"}"},
        {"vek_iface_attribute___version__",
         "{\"annotation\":" + sub(dotted("typing", "Final"), dotted("builtins", "str")) +
             ",\"doc\":\"The version.\",\"name\":\"__version__\",\"parent\":\"" + mod + "\",\"type\":\"attribute\"}"},
    };
    // Seven records: one each for the module, the class and the function, three members, and one
    // attribute.
    ASSERT_EQ(records->size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ((*records)[i].symbol, want[i].first);
        EXPECT_EQ((*records)[i].json, want[i].second) << want[i].first;
    }
}

// Builds the full description: Array's own `add` method must return Array referenced by id, and
// the module function `add` must not.
TEST(Records, TheClassIsReferencedByIdFromItsMembersReturns) {
    auto records = build_records(vek_description());
    ASSERT_TRUE(records) << records.error();
    const std::string ref = "\"returns\":{\"type\":\"id\",\"id\":\"" + std::to_string(record_id("vek.Array")) + "\"}";
    // Each flag is set only where its record is found, so a missing record also fails the test.
    bool add_function = false, add_method = false;
    for (const Record& r : *records) {
        if (r.symbol == "vek_iface_function_add") add_function = r.json.find(ref) == std::string::npos;
        if (r.symbol == "vek_iface_member_Array_add") add_method = r.json.find(ref) != std::string::npos;
    }
    EXPECT_TRUE(add_function);
    EXPECT_TRUE(add_method);
}

TEST(Records, FaultsInTheDescriptionStopTheBuild) {
    const struct {
        const char* name;
        // Mutates a fresh fixture to introduce exactly one fault.
        void (*change)(Fixture&);
        const char* message;
    } cases[] = {
        {"unparseable annotation", [](Fixture& f) { f.functions.push_back(&BAD); },
         "mod.bad: parameter 'a' annotation: expected an expression at offset 12 in `typing.Any |`"},
        {"a function registered twice", [](Fixture& f) { f.functions.push_back(&SCALE); },
         "mod.scale: registered twice"},
        {"a method as module function", [](Fixture& f) { f.functions.push_back(&OWNED); },
         "mod.Thing.owned: a module function is declared with an owner, as a method"},
        {"a module function as method", [](Fixture& f) { f.methods = method_table({&OWNED, &OWNERLESS}); },
         "mod.ownerless: a method of mod.Thing is declared without owner \"Thing\""},
        {"a method of another class", [](Fixture& f) { f.methods = method_table({&WRONG_OWNER}); },
         "mod.Other.stray: a method of mod.Thing is declared without owner \"Thing\""},
        {"a raw method definition",
         [](Fixture& f) {
             // Inserted at the front, so the raw entry is checked before `owned`; the loop below
             // repoints the slot after this reallocation.
             f.methods.insert(f.methods.begin(), PyMethodDef{"raw", reinterpret_cast<PyCFunction>(get_nothing),
                                                             METH_NOARGS, "Raw."});
         },
         "mod.Thing.raw: a method that is not a py::Function has no signature"},
        {"an undescribed property",
         [](Fixture& f) { f.getset.insert(f.getset.begin(), PyGetSetDef{"weight", get_nothing, nullptr, "", nullptr}); },
         "mod.Thing.weight: a property without a description in array_members.cpp"},
        {"an undescribed slot", [](Fixture& f) { f.slots.push_back({Py_tp_iter, reinterpret_cast<void*>(get_nothing)}); },
         "mod.Thing: type slot 62 makes members that array_members.cpp does not describe"},
        {"a real hash", [](Fixture& f) { f.slots[1].pfunc = reinterpret_cast<void*>(some_hash); },
         "mod.Thing: a hash slot makes `__hash__` a member, which has no description"},
        {"a slot member twice", [](Fixture& f) { f.slots.push_back({Py_nb_negative, nullptr}); },
         "mod.Thing.__neg__: defined twice"},
        {"a class of another module", [](Fixture& f) { f.spec.name = "other.Thing"; },
         "class other.Thing is not named as a member of module mod"},
        {"a doc that is not UTF-8", [](Fixture& f) { f.slots[0].pfunc = const_cast<char*>("caf\xe9"); },
         "mod.Thing: the doc is not valid UTF-8"},
    };
    // A new fixture per case keeps each case's change from leaking into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.change(f);
        // The method table may have been rebuilt: point the slot at the current one.
        for (PyType_Slot& s : f.slots)
            if (s.slot == Py_tp_methods) s.pfunc = f.methods.data();
            else if (s.slot == Py_tp_getset) s.pfunc = f.getset.data();
        // `build` appends the slot terminator after the change, so appended slots come before it.
        auto r = f.build();
        ASSERT_FALSE(r);
        // The message names the qualified member and the fault, and must match exactly.
        EXPECT_EQ(r.error(), c.message);
    }
}

}  // namespace
