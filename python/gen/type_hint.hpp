// Annotations and defaults of the interface description: the Python expression texts that
// Signatures carry ("typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None",
// "typing.Literal['minimal', 'strict'] | None", "0.0") parsed into expression trees and written
// as the records' JSON.
//
// The grammar is the part of Python's expression syntax that annotations over qualified names
// use: names, attributes, subscripts (a comma inside the brackets makes a tuple), `|` unions
// (left-associative), None, True, False, `...`, and int, float and str literals (a leading `-`
// belongs to the number; strings have no escapes).  Anything else is refused with a message
// that quotes the text, so that a mistyped annotation stops the build instead of turning into
// a wrong record.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vek::iface {

struct Expr {
    enum class Kind { Name, Attribute, Subscript, Union, Tuple, Constant, ClassRef };
    enum class Const { None, Ellipsis, Bool, Int, Float, Str };

    Kind kind = Kind::Name;
    Const constant = Const::None;
    // Name: the identifier; Attribute: the attribute name; Constant: the value as written
    // ("true"/"false" for a bool, the literal's text for numbers, the contents for a str);
    // ClassRef: the referenced record's id.
    std::string text;
    // Attribute: {value}; Subscript: {value, slice}; Union: {left, right}; Tuple: the elements.
    std::vector<Expr> items;

    static Expr name(std::string id);
    static Expr attribute(Expr value, std::string attr);
    static Expr class_ref(std::string id);
};

std::expected<Expr, std::string> parse_type_hint(std::string_view text);

// Whether `e` is the dotted name `dotted` ("vek.Array": the attribute Array of the name vek).
bool is_dotted(const Expr& e, std::string_view dotted);
// Replaces every occurrence of the dotted name in `e` by `with`.
void replace_dotted(Expr& e, std::string_view dotted, const Expr& with);

// Appends the node as JSON: `type` first, then the node's fields in their fixed order.
void write_json(const Expr& e, std::string& out);
// Appends `text` as a JSON string, escaped the way Python's json module escapes it with
// ensure_ascii=False (so a record reads back and re-serialises to the same bytes).
void write_json_string(std::string_view text, std::string& out);

}  // namespace vek::iface
