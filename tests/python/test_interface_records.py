"""The interface description records, read from the built shared library as data (through its
ELF dynamic symbol table, without importing it) and held against the live module."""

import ast
import importlib.util
import inspect
import json
import os
import struct
import subprocess
import sys

import pytest

import vek
from elf_records import exported_records

# The module's functions in registration order, once every family has landed.
ALL_FUNCTIONS = [
    "compact", "read_array", "write_array", "asarray", "cast",
    "add", "divide", "floor_divide", "multiply", "power", "subtract",
    "bitwise_and", "bitwise_left_shift", "bitwise_not", "bitwise_or", "bitwise_right_shift",
    "bitwise_rotate_left", "bitwise_rotate_right", "bitwise_xor", "count_ones", "count_zeros",
    "leading_zeros", "logical_and", "logical_not", "logical_or", "logical_xor", "reverse_bits",
    "swap_bytes", "trailing_zeros",
    "where",
    "equal", "greater", "greater_equal", "isclose", "less", "less_equal", "maximum", "minimum",
    "not_equal",
    "broadcast", "concatenate", "flatten", "flip", "insert_dim", "permute_dims", "remove_dim",
    "repeat", "reshape", "roll", "slice", "squeeze", "stack", "swapdims", "tile", "unsqueeze",
    "absolute", "acos", "asin", "atan", "ceil", "cos", "exp", "floor", "log", "negative", "round",
    "sign", "sin", "sqrt", "square", "tan",
    "is_finite", "is_infinite", "is_nan",
    "all", "any", "argmax", "argmin", "clamp", "max", "mean", "min", "product", "std", "sum", "var",
    "dtype_sub_field",
    "imag", "real",
]

# Entries of the class's dict that are not members of its interface.
NOT_MEMBERS = {"__doc__", "__module__", "__hash__", "__array_ufunc__"}


def module_path():
    # find_spec locates the extension module without loading it.
    return importlib.util.find_spec("vek").origin


@pytest.fixture(scope="module")
def raw():
    return exported_records(module_path())


@pytest.fixture(scope="module")
def records(raw):
    out = {}
    for name, blob in raw.items():
        n, = struct.unpack_from("<I", blob)
        out[name] = json.loads(blob[4:4 + n].decode("utf-8"), object_pairs_hook=unique_keys)
    return out


def unique_keys(pairs):
    keys = [k for k, _ in pairs]
    assert len(set(keys)) == len(keys), keys
    return dict(pairs)


def by_type(records, kind):
    return [r for r in records.values() if r["type"] == kind]


def the(records, kind):
    found = by_type(records, kind)
    assert len(found) == 1
    return found[0]


def members_of_class(records):
    cls = the(records, "class")
    return [r for r in records.values() if r.get("parent") == cls["id"]]


# ---- layout ----

def test_records_are_read_without_importing_the_module():
    code = (
        "import sys, elf_records\n"
        f"records = elf_records.exported_records({module_path()!r})\n"
        "assert 'vek' not in sys.modules\n"
        "print(len(records))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         cwd=os.path.dirname(os.path.abspath(__file__))).stdout
    assert int(out) == 1 + 1 + len(vek.__all__) - 3 + len(live_members()) + 2


def test_layout_length_json_padding(raw):
    assert raw
    for name, blob in raw.items():
        n, = struct.unpack_from("<I", blob)
        assert len(blob) % 4 == 0, name
        assert len(blob) - 4 - n in range(4), name
        assert blob[4 + n:] == bytes(len(blob) - 4 - n), name
        text = blob[4:4 + n].decode("utf-8")
        obj = json.loads(text)
        # Compact: no space between tokens, no trailing NUL; the order of keys is checked below.
        assert json.dumps(obj, separators=(",", ":"), ensure_ascii=False) == text, name
        assert not text.endswith("\0")


NODE_FIELDS = {
    "name": ["id"],
    "attribute": ["value", "attr"],
    "subscript": ["value", "slice"],
    "binop": ["left", "op", "right"],
    "tuple": ["elts"],
    "id": ["id"],
}


def check_expr(node, class_id):
    keys = list(node)
    assert keys[0] == "type", node
    t = node["type"]
    if t == "constant":
        kind = node["kind"]
        if kind in ("none", "ellipsis"):
            assert keys == ["type", "kind"], node
        else:
            assert keys == ["type", "kind", "value"], node
            assert type(node["value"]) is (bool if kind == "bool" else str), node
            assert kind in ("bool", "int", "float", "str"), node
        return
    assert keys[1:] == NODE_FIELDS[t], node
    if t == "binop":
        assert node["op"] == "bitor"
    if t == "id":
        assert node["id"] == class_id
    for child in ("value", "slice", "left", "right"):
        if child in node:
            check_expr(node[child], class_id)
    for child in node.get("elts", []):
        check_expr(child, class_id)


RECORD_KEYS = {
    "module": ["doc", "id", "incomplete", "members", "name", "type"],
    "class": ["decorators", "doc", "id", "name", "type"],
    "attribute": ["annotation", "doc", "name", "parent", "type"],
}


def test_keys_and_expression_trees(records):
    class_id = the(records, "class")["id"]
    for name, r in records.items():
        keys = list(r)
        assert keys == sorted(keys), name
        if r["type"] == "function":
            want = ["arguments", "doc", "name", "returns", "type"]
            want += ["id"] if "parent" not in r else ["parent"]
            if "decorators" in r:
                want.append("decorators")
            assert keys == sorted(want), name
            args = r["arguments"]
            assert list(args) == sorted(args) and set(args) <= {"posonlyargs", "args", "kwonlyargs"}, name
            for entry in [e for lst in args.values() for e in lst]:
                assert list(entry) == sorted(entry) and set(entry) <= {"annotation", "default", "name"}, name
                for key in ("annotation", "default"):
                    if key in entry:
                        check_expr(entry[key], class_id)
            check_expr(r["returns"], class_id)
            for d in r.get("decorators", []):
                check_expr(d, class_id)
        else:
            assert keys == RECORD_KEYS[r["type"]], name
    assert the(records, "module")["incomplete"] is False
    assert the(records, "class")["decorators"] == [
        {"type": "attribute", "value": {"type": "name", "id": "typing"}, "attr": "final"}]
    for a in by_type(records, "attribute"):
        assert unparse(a["annotation"]) == "typing.Final[builtins.str]"


# ---- expression trees against Python's own parser ----

def unparse(node):
    t = node["type"]
    if t == "name":
        return node["id"]
    if t == "attribute":
        return f"{unparse(node['value'])}.{node['attr']}"
    if t == "subscript":
        s = node["slice"]
        inner = ", ".join(unparse(e) for e in s["elts"]) if s["type"] == "tuple" else unparse(s)
        return f"{unparse(node['value'])}[{inner}]"
    if t == "binop":
        return f"{unparse(node['left'])} | {unparse(node['right'])}"
    if t == "id":
        return "vek.Array"
    kind = node["kind"]
    return {"none": "None", "ellipsis": "...", "bool": str(node.get("value"))}.get(kind) or (
        repr(node["value"]) if kind == "str" else node["value"])


def python_tree(text):
    """Python's own parse of an annotation, in the records' node format."""
    return from_ast(ast.parse(text, mode="eval").body, text)


def from_ast(node, text):
    if isinstance(node, ast.Name):
        return {"type": "name", "id": node.id}
    if isinstance(node, ast.Attribute):
        return {"type": "attribute", "value": from_ast(node.value, text), "attr": node.attr}
    if isinstance(node, ast.Subscript):
        return {"type": "subscript", "value": from_ast(node.value, text), "slice": from_ast(node.slice, text)}
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return {"type": "binop", "left": from_ast(node.left, text), "op": "bitor", "right": from_ast(node.right, text)}
    if isinstance(node, ast.Tuple):
        return {"type": "tuple", "elts": [from_ast(e, text) for e in node.elts]}
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
        inner = from_ast(node.operand, text)
        return dict(inner, value="-" + inner["value"])
    if isinstance(node, ast.Constant):
        v = node.value
        if v is None:
            return {"type": "constant", "kind": "none"}
        if v is Ellipsis:
            return {"type": "constant", "kind": "ellipsis"}
        if isinstance(v, bool):
            return {"type": "constant", "kind": "bool", "value": v}
        kind = {int: "int", float: "float", str: "str"}[type(v)]
        value = v if kind == "str" else ast.get_source_segment(text, node)
        return {"type": "constant", "kind": kind, "value": value}
    raise AssertionError(f"unexpected node {ast.dump(node)}")


def all_expressions(records):
    for r in records.values():
        for entry in [e for lst in r.get("arguments", {}).values() for e in lst]:
            for key in ("annotation", "default"):
                if key in entry:
                    yield entry[key]
        for key in ("returns", "annotation"):
            if key in r:
                yield r[key]
        yield from r.get("decorators", [])


def without_class_refs(node):
    """The tree with each reference to the class record written as the name vek.Array."""
    if node.get("type") == "id":
        return python_tree("vek.Array")
    return {k: (without_class_refs(v) if isinstance(v, dict)
                else [without_class_refs(e) for e in v] if isinstance(v, list) else v)
            for k, v in node.items()}


def test_trees_are_what_python_parses(records):
    seen = 0
    for node in all_expressions(records):
        plain = without_class_refs(node)
        assert python_tree(unparse(plain)) == plain, unparse(plain)
        seen += 1
    assert seen > 50


def test_annotations_that_users_read(records):
    fns = {r["name"]: r for r in by_type(records, "function") if "id" in r}
    members = {r["name"]: r for r in members_of_class(records)}
    kw = {e["name"]: e for e in fns["read_array"]["arguments"]["kwonlyargs"]}
    assert unparse(kw["validation"]["annotation"]) == "typing.Literal['minimal', 'strict'] | None"
    assert kw["mmap"]["default"] == {"type": "constant", "kind": "bool", "value": False}
    assert unparse(members["numpy"]["returns"]) == "numpy.typing.NDArray[typing.Any]"
    assert unparse(members["write_to"]["returns"]) == "None"
    assert unparse(fns["add"]["returns"]) == "vek.Array" and fns["add"]["returns"]["type"] == "attribute"
    for name, want in [("shape", "builtins.tuple"), ("ndim", "builtins.int"), ("size", "builtins.int"),
                       ("dtype", "numpy.dtype")]:
        assert unparse(members[name]["returns"]) == want
        assert members[name]["decorators"] == [{"type": "name", "id": "property"}]
    # Every member that returns a vek.Array refers to the class record itself.
    class_id = the(records, "class")["id"]
    for name in ["add", "pow", "plain", "compact", "__add__", "__rpow__", "__pos__"]:
        assert members[name]["returns"] == {"type": "id", "id": class_id}, name
    if "std" in members:
        ddof = {e["name"]: e for e in members["std"]["arguments"]["kwonlyargs"]}["ddof"]
        assert ddof["default"] == {"type": "constant", "kind": "float", "value": "0.0"}


# ---- ids, parents and the module's members ----

def test_ids_parents_and_module_members(records):
    module, cls = the(records, "module"), the(records, "class")
    functions = [r for r in by_type(records, "function") if "id" in r]
    ids = [module["id"], cls["id"]] + [f["id"] for f in functions]
    assert len(set(ids)) == len(ids)
    for i in ids:
        assert i.isdigit() and int(i) < 2**64 and str(int(i)) == i
    by_id = {r["id"]: r for r in records.values() if "id" in r}
    named = [by_id[i]["name"] for i in module["members"]]
    # Registration order: the class, then the functions as vek.__all__ lists them.
    assert named == vek.__all__[:-2]
    assert by_id[module["members"][0]] is cls
    assert sorted(module["members"][1:]) == sorted(f["id"] for f in functions)
    for r in records.values():
        if r["type"] == "attribute":
            assert r["parent"] == module["id"]
        elif "parent" in r:
            assert r["parent"] == cls["id"] and r["type"] == "function"
    assert sorted(a["name"] for a in by_type(records, "attribute")) == ["__version__", "_build_profile"]


def live_members():
    return {name for name in vars(vek.Array) if name not in NOT_MEMBERS}


def test_counts_match_the_live_module(records):
    functions = [r for r in by_type(records, "function") if "id" in r]
    assert len(functions) == len(vek.__all__) - 3
    assert sorted(r["name"] for r in members_of_class(records)) == sorted(live_members())
    assert len(records) == 1 + 1 + len(functions) + len(live_members()) + 2


def test_complete_module_counts(records):
    missing = [f for f in ALL_FUNCTIONS if f not in vek.__all__]
    if len(vek.__all__) < 92:
        pytest.skip(f"{len(missing)} module functions are not registered yet: {', '.join(missing)}")
    assert vek.__all__ == ["Array"] + ALL_FUNCTIONS + ["__version__", "_build_profile"]
    counts = {kind: len(by_type(records, kind)) for kind in ("module", "class", "attribute")}
    counts["function"] = len([r for r in by_type(records, "function") if "id" in r])
    counts["member"] = len(members_of_class(records))
    assert counts == {"module": 1, "class": 1, "function": 89, "member": 100, "attribute": 2}
    assert len(records) == 193  # the NumPy binding layer's utility class has no record here


# ---- signatures and docs against the live objects ----

KINDS = {
    inspect.Parameter.POSITIONAL_ONLY: "posonlyargs",
    inspect.Parameter.POSITIONAL_OR_KEYWORD: "args",
    inspect.Parameter.KEYWORD_ONLY: "kwonlyargs",
}


def described_signature(record):
    out = []
    for kind in ("posonlyargs", "args", "kwonlyargs"):
        for e in record["arguments"].get(kind, []):
            default = ast.literal_eval(unparse(e["default"])) if "default" in e else inspect.Parameter.empty
            out.append((e["name"], kind, default, type(default)))
    return out


def live_signature(obj):
    return [(p.name, KINDS[p.kind], p.default, type(p.default)) for p in inspect.signature(obj).parameters.values()]


def callables(records):
    for r in by_type(records, "function"):
        if "decorators" in r:
            continue  # properties: their getters are not callable objects
        yield r, getattr(vek.Array, r["name"]) if "parent" in r else getattr(vek, r["name"])


def test_signatures_agree_with_inspect(records):
    for r, obj in callables(records):
        assert described_signature(r) == live_signature(obj), r["name"]


def test_docs_agree_with_the_live_objects(records):
    assert the(records, "module")["doc"] == vek.__doc__
    assert the(records, "class")["doc"] == vek.Array.__doc__
    for r, obj in callables(records):
        if isinstance(obj, type(vek.Array.__add__)):
            continue  # slot wrappers keep the interpreter's own doc
        assert r["doc"] == obj.__doc__, r["name"]
    for r in members_of_class(records):
        if "decorators" in r:
            assert r["doc"] == vars(vek.Array)[r["name"]].__doc__, r["name"]
