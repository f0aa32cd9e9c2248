/*
 * Parses the small part of Python expression syntax used in annotations and defaults into Expr
 * trees, and writes those trees as JSON. Parsing is recursive descent: union_expr sits over
 * postfix, which sits over atom, and subscript_slice reads bracket contents, so `|` binds loosest
 * and groups from the left. replace_dotted swaps a dotted name anywhere in a tree for another
 * tree. write_json emits every node with "type" first, writing a union as a `bitor` binop.
 */
#include "type_hint.hpp"

#include <cstdio>
#include <utility>

namespace vek::iface {

Expr Expr::name(std::string id) {
    Expr e;
    e.kind = Kind::Name;
    e.text = std::move(id);
    return e;
}

// The base goes in items[0] and the attribute name in `text`, so "a.b.c" becomes
// Attribute(Attribute(Name a, "b"), "c").
Expr Expr::attribute(Expr value, std::string attr) {
    Expr e;
    e.kind = Kind::Attribute;
    e.text = std::move(attr);
    e.items.push_back(std::move(value));
    return e;
}

// The id is kept in `text` and written as a node of type "id".
Expr Expr::class_ref(std::string id) {
    Expr e;
    e.kind = Kind::ClassRef;
    e.text = std::move(id);
    return e;
}

namespace {

// Identifiers are ASCII only; any other byte is rejected where a name is expected.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// Recursive descent over the text; every method leaves pos_ after what it consumed.
class Parser {
public:
    // Keeps only a view, so the text must outlive the parser.
    explicit Parser(std::string_view text) : text_(text) {}

    std::expected<Expr, std::string> parse() {
        auto e = union_expr();
        if (!e) return e;
        skip_space();
        // The whole text must be consumed. For "int x", the name ends at offset 3, nothing takes
        // 'x', and this fails "unexpected text at offset 4".
        if (pos_ != text_.size()) return fail("unexpected text");
        return e;
    }

private:
    // The offset is `pos_` at the failure, so it already counts any spaces skipped before it.
    std::unexpected<std::string> fail(std::string_view what) const {
        return std::unexpected(std::string(what) + " at offset " + std::to_string(pos_) + " in `" +
                               std::string(text_) + "`");
    }

    // Only ' ' counts as space; a tab or newline is an error.
    void skip_space() {
        while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    }

    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }

    std::expected<Expr, std::string> union_expr() {
        auto left = postfix();
        if (!left) return left;
        // Groups from the left: "a | b | c" gives Union(Union(a, b), c). Each side is a postfix
        // expression, so "." and "[]" bind tighter than "|".
        while (take('|')) {
            auto right = postfix();
            if (!right) return right;
            Expr u;
            u.kind = Expr::Kind::Union;
            u.items.push_back(std::move(*left));
            u.items.push_back(std::move(*right));
            *left = std::move(u);
        }
        return left;
    }

    std::expected<Expr, std::string> postfix() {
        auto e = atom();
        if (!e) return e;
        // Constants take no suffix, so in "None.x" the ".x" is left over and parse fails.
        if (e->kind == Expr::Kind::Constant) return e;
        for (;;) {
            if (take('.')) {
                auto attr = identifier();
                if (!attr) return std::unexpected(attr.error());
                *e = Expr::attribute(std::move(*e), std::move(*attr));
            } else if (take('[')) {
                auto slice = subscript_slice();
                if (!slice) return slice;
                if (!take(']')) return fail("expected ']'");
                Expr s;
                s.kind = Expr::Kind::Subscript;
                s.items.push_back(std::move(*e));
                s.items.push_back(std::move(*slice));
                *e = std::move(s);
            } else {
                return e;
            }
        }
    }

    // One expression, or a tuple when a comma follows any element.
    std::expected<Expr, std::string> subscript_slice() {
        auto first = union_expr();
        if (!first) return first;
        skip_space();
        // A single element is returned bare: "tuple[int]" has a Name as its slice, while
        // "tuple[int,]" gives a one-element Tuple.
        if (pos_ >= text_.size() || text_[pos_] != ',') return first;
        Expr t;
        t.kind = Expr::Kind::Tuple;
        t.items.push_back(std::move(*first));
        while (take(',')) {
            skip_space();
            // On a trailing comma the loop stops without consuming ']', which postfix then takes.
            if (pos_ < text_.size() && text_[pos_] == ']') break;  // a trailing comma
            auto next = union_expr();
            if (!next) return next;
            t.items.push_back(std::move(*next));
        }
        return t;
    }

    std::expected<std::string, std::string> identifier() {
        skip_space();
        const std::size_t start = pos_;
        if (pos_ >= text_.size() || !is_ident_start(text_[pos_])) return fail("expected a name");
        while (pos_ < text_.size() && is_ident_char(text_[pos_])) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    static Expr constant(Expr::Const kind, std::string value = {}) {
        Expr e;
        e.kind = Expr::Kind::Constant;
        e.constant = kind;
        e.text = std::move(value);
        return e;
    }

    std::expected<Expr, std::string> atom() {
        if (at_end()) return fail("expected an expression");
        const char c = text_[pos_];
        // Checked before the number case, because '.' also starts a number.
        if (text_.substr(pos_, 3) == "...") {
            pos_ += 3;
            return constant(Expr::Const::Ellipsis);
        }
        if (c == '\'' || c == '"') return string_literal(c);
        // Because '-' leads to number, "-x" fails "expected a number": the '-' is consumed and no
        // digits follow.
        if (is_digit(c) || c == '-' || c == '.') return number();
        if (!is_ident_start(c)) return fail(std::string("unexpected '") + c + "'");
        auto id = identifier();
        if (!id) return std::unexpected(id.error());
        // These three names become constants, so they too take no suffix.
        if (*id == "None") return constant(Expr::Const::None);
        if (*id == "True") return constant(Expr::Const::Bool, "true");
        if (*id == "False") return constant(Expr::Const::Bool, "false");
        return Expr::name(std::move(*id));
    }

    std::expected<Expr, std::string> string_literal(char quote) {
        // The value is the raw text between the quotes: either quote character is accepted, and
        // any backslash fails.
        const std::size_t start = ++pos_;
        while (pos_ < text_.size() && text_[pos_] != quote) {
            if (text_[pos_] == '\\') return fail("escapes in str literals are not supported");
            ++pos_;
        }
        if (pos_ >= text_.size()) return fail("unterminated str literal");
        std::string value(text_.substr(start, pos_ - start));
        ++pos_;
        return constant(Expr::Const::Str, std::move(value));
    }

    // [-]digits[.digits][(e|E)[+|-]digits]; a `.` or an exponent makes it a float.
    std::expected<Expr, std::string> number() {
        const std::size_t start = pos_;
        // Trace of "-1.5e3": the sign is consumed, "1" gives n=1, the '.' makes it a float, "5"
        // gives n=2, and 'e' with "3" ends it. The text is kept verbatim as "-1.5e3". "1." is a
        // valid float, while "." alone has n=0 and fails.
        if (text_[pos_] == '-') ++pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
            return pos_ - from;
        };
        std::size_t n = digits();
        bool is_float = false;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            is_float = true;
            n += digits();
        }
        if (n == 0) return fail("expected a number");
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (digits() == 0) return fail("expected an exponent");
            is_float = true;
        }
        // Rejects text glued to the digits, such as "1_000" or "12ab"; "1e" fails earlier, as a
        // missing exponent.
        if (pos_ < text_.size() && is_ident_char(text_[pos_])) return fail("malformed number");
        return constant(is_float ? Expr::Const::Float : Expr::Const::Int, std::string(text_.substr(start, pos_ - start)));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

const char* const_kind(Expr::Const c) {
    switch (c) {
    case Expr::Const::None: return "none";
    case Expr::Const::Ellipsis: return "ellipsis";
    case Expr::Const::Bool: return "bool";
    case Expr::Const::Int: return "int";
    case Expr::Const::Float: return "float";
    case Expr::Const::Str: return "str";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

}  // namespace

std::expected<Expr, std::string> parse_type_hint(std::string_view text) { return Parser(text).parse(); }

bool is_dotted(const Expr& e, std::string_view dotted) {
    const std::size_t dot = dotted.rfind('.');
    // Matches from the right: "vek.Array" matches only Attribute(Name "vek", "Array"), and a path
    // without a dot matches a bare Name.
    if (dot == std::string_view::npos) return e.kind == Expr::Kind::Name && e.text == dotted;
    return e.kind == Expr::Kind::Attribute && e.text == dotted.substr(dot + 1) &&
           is_dotted(e.items[0], dotted.substr(0, dot));
}

void replace_dotted(Expr& e, std::string_view dotted, const Expr& with) {
    if (is_dotted(e, dotted)) {
        // The replacement is copied, and a matched subtree is not searched further.
        e = with;
        return;
    }
    // Reaches every child, so matches inside subscripts, tuples and unions are replaced too:
    // "list[vek.Array]" becomes a subscript of the class reference.
    for (Expr& item : e.items) replace_dotted(item, dotted, with);
}

void write_json_string(std::string_view text, std::string& out) {
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void write_json(const Expr& e, std::string& out) {
    using K = Expr::Kind;
    // Each case opens an object with "type" first and leaves it open for the shared closing brace
    // below. For example, "int | None" gives
    // {"type":"binop","left":{"type":"name","id":"int"},"op":"bitor","right":{"type":"constant","kind":"none"}}.
    switch (e.kind) {
    case K::Name:
        out += "{\"type\":\"name\",\"id\":";
        write_json_string(e.text, out);
        break;
    case K::Attribute:
        out += "{\"type\":\"attribute\",\"value\":";
        write_json(e.items[0], out);
        out += ",\"attr\":";
        write_json_string(e.text, out);
        break;
    case K::Subscript:
        out += "{\"type\":\"subscript\",\"value\":";
        write_json(e.items[0], out);
        out += ",\"slice\":";
        write_json(e.items[1], out);
        break;
    case K::Union:
        out += "{\"type\":\"binop\",\"left\":";
        write_json(e.items[0], out);
        out += ",\"op\":\"bitor\",\"right\":";
        write_json(e.items[1], out);
        break;
    case K::Tuple:
        out += "{\"type\":\"tuple\",\"elts\":[";
        for (std::size_t i = 0; i < e.items.size(); ++i) {
            if (i > 0) out += ',';
            write_json(e.items[i], out);
        }
        out += ']';
        break;
    case K::Constant:
        out += "{\"type\":\"constant\",\"kind\":\"";
        out += const_kind(e.constant);
        out += '"';
        // Bool values are written as bare true/false. Int, Float and Str values are written as
        // JSON strings of their source text, and None and Ellipsis carry no value.
        if (e.constant == Expr::Const::Bool) {
            out += ",\"value\":";
            out += e.text;
        } else if (e.constant != Expr::Const::None && e.constant != Expr::Const::Ellipsis) {
            out += ",\"value\":";
            write_json_string(e.text, out);
        }
        break;
    case K::ClassRef:
        out += "{\"type\":\"id\",\"id\":";
        write_json_string(e.text, out);
        break;
    }
    out += '}';
}

}  // namespace vek::iface
