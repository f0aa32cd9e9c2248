"""Arithmetic functions (add, subtract, multiply, divide, floor_divide, power) and the operators
and methods of vek.Array that forward to them."""

import math

import numpy as np
import pytest

import vek

NUMERIC = ["bool", "uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
           "float16", "float32", "float64", "complex64", "complex128"]
ALL_KINDS = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
             "float16", "float32", "float64", "complex64", "complex128"]
DIVIDE_KINDS = ["float16", "float32", "float64", "complex64", "complex128"]
FLOOR_KINDS = ALL_KINDS[:8]
VEK_NAME = {
    "bool": "bool", "int8": "i8", "int16": "i16", "int32": "i32", "int64": "i64", "uint8": "u8", "uint16": "u16",
    "uint32": "u32", "uint64": "u64", "float16": "f16", "float32": "f32", "float64": "f64",
    "complex64": "Complex<f32>", "complex128": "Complex<f64>",
}
TABLES = {"add": ALL_KINDS, "subtract": ALL_KINDS, "multiply": ALL_KINDS, "divide": DIVIDE_KINDS,
          "floor_divide": FLOOR_KINDS}


def row_kind(kinds, *dtypes):
    """The first kind of the table that every operand reaches under NumPy's safe casting."""
    for k in kinds:
        if all(np.can_cast(d, k, "safe") for d in dtypes):
            return np.dtype(k)
    return None


def sample(dtype, n=6, nonzero=False):
    dt = np.dtype(dtype)
    if dt == bool:
        return np.array([True, nonzero, True, True, nonzero, True][:n])
    if dt.kind in "ui":
        info = np.iinfo(dt)
        vals = [info.max, 3, 7, 1, info.min + 1 if dt.kind == "i" else 200 % (info.max + 1), 0 if not nonzero else 5]
        if dt.kind == "i":
            vals[1], vals[3] = -3, -1
        return np.array(vals[:n], dt)
    vals = [1.5, -2.25, 3.0, 0.5, -7.0, 0.0 if not nonzero else 4.0]
    if dt.kind == "c":
        return np.array([complex(v, 1 - v) for v in vals[:n]], dt)
    return np.array(vals[:n], dt)


def trunc_div(x, y):
    q = abs(x) // abs(y)
    return q if (x < 0) == (y < 0) else -q


def expected(op, a, b, kind):
    a, b = a.astype(kind), b.astype(kind)
    if op == "floor_divide":
        flat = [trunc_div(int(x), int(y)) for x, y in zip(a.ravel(), np.broadcast_to(b, a.shape).ravel())]
        return np.array(flat, dtype=object).astype(kind).reshape(a.shape)
    with np.errstate(all="ignore"):
        return getattr(np, {"divide": "true_divide"}.get(op, op))(a, b).astype(kind)


def check_values(got, want):
    assert got.dtype == want.dtype
    if want.dtype.kind in "fc":
        rtol = 1e-3 if want.dtype == np.float16 else 1e-6
        np.testing.assert_allclose(got, want, rtol=rtol, equal_nan=True)
    else:
        np.testing.assert_array_equal(got, want)


PAIRS = [(op, x, y) for op in TABLES for x in NUMERIC for y in NUMERIC]


@pytest.mark.parametrize("op, x, y", PAIRS, ids=[f"{o}-{x}-{y}" for o, x, y in PAIRS])
def test_array_pairs_take_the_narrowest_row_and_match_numpy(op, x, y):
    a = sample(x)
    b = sample(y, nonzero=True)
    kind = row_kind(TABLES[op], x, y)
    f = getattr(vek, op)
    if kind is None:
        with pytest.raises(RuntimeError) as e:
            f(a, b)
        assert str(e.value) == f"Op {op} does not support operands with dtypes [{VEK_NAME[x]}, {VEK_NAME[y]}]"
        return
    r = f(vek.asarray(a), vek.asarray(b))
    assert r.dtype == kind and r.shape == a.shape
    check_values(r.numpy(), expected(op, a, b, kind))
    # NumPy arrays and NumPy scalars are strong operands with their own dtype.
    assert f(a, b[2]).dtype == kind
    assert f(a[1], b).dtype == kind


def test_result_dtypes_agree_with_numpy_except_where_bool_counts_as_u8():
    for x in NUMERIC:
        for y in NUMERIC:
            r = vek.add(np.zeros(1, x), np.zeros(1, y)).dtype
            want = np.result_type(x, y)
            assert r == (np.uint8 if want == bool else want), (x, y)


@pytest.mark.parametrize(
    "op, a, b, dtype",
    [
        ("add", np.array([1, 2], np.uint8), 1, "int16"),
        ("add", np.array([1, 2], np.uint16), 1, "int32"),
        ("add", np.array([1, 2], np.uint32), 1, "int64"),
        ("add", np.array([1, 2], np.uint64), 1, "float64"),
        ("add", np.array([1, 2], np.int8), 1, "int8"),
        ("add", np.array([1, 2], np.float16), 1, "float16"),
        ("add", np.array([1, 2], np.float32), 1.5, "float32"),
        ("add", np.array([1, 2], np.uint8), 1.5, "float16"),
        ("add", np.array([1, 2], np.int32), 1.5, "float64"),
        ("add", np.array([1, 2], np.float32), 1j, "complex64"),
        ("add", np.array([True, False]), True, "uint8"),
        ("subtract", np.array([1, 2], np.uint8), 1, "int16"),
        ("subtract", 1, np.array([1, 2], np.int8), "int8"),
        ("multiply", np.array([1, 2], np.int16), 2, "int16"),
        ("divide", np.array([1, 2], np.uint8), 2, "float16"),
        ("divide", np.array([1, 2], np.int32), 2, "float64"),
        ("divide", np.array([1, 2], np.int16), 2, "float32"),
        ("divide", 3, np.array([1, 2], np.uint8), "float16"),
        ("floor_divide", np.array([7, -7], np.int32), 2, "int32"),
        ("floor_divide", np.array([7, 9], np.uint8), 2, "int16"),
        ("floor_divide", np.array([7, 9], np.uint64), np.uint64(2), "uint64"),
    ],
)
def test_python_scalars_are_weak(op, a, b, dtype):
    r = getattr(vek, op)(a, b)
    assert r.dtype == np.dtype(dtype)
    na = np.asarray(a).astype(dtype)
    nb = np.asarray(b).astype(dtype)
    check_values(r.numpy(), expected(op, na, nb, dtype))


@pytest.mark.parametrize(
    "op, a, b, dtype, value",
    [
        ("add", 1, 2, "int64", 3),
        ("add", 1, 2.0, "float64", 3.0),
        ("add", True, True, "uint8", 2),
        ("add", True, 1, "int64", 2),
        ("subtract", 2**63, 1, "float64", 2.0**63 - 1),
        ("subtract", 2**64 - 1, 1, "float64", 2.0**64),
        ("multiply", 3, 1j, "complex128", 3j),
        ("divide", 1, 2, "float64", 0.5),
        ("floor_divide", 7, 2, "int64", 3),
        ("floor_divide", -7, 2, "int64", -3),
        ("floor_divide", 7, -2, "int64", -3),
    ],
)
def test_two_weak_scalars_count_as_64_bit(op, a, b, dtype, value):
    r = getattr(vek, op)(a, b)
    assert r.shape == () and r.dtype == np.dtype(dtype)
    assert r.item() == value


@pytest.mark.parametrize(
    "op, x, y, a, b, want",
    [
        ("add", "uint8", "uint8", [200], [100], [44]),
        ("add", "int8", "int8", [127], [1], [-128]),
        ("subtract", "uint8", "uint8", [0], [1], [255]),
        ("multiply", "int8", "int8", [16], [16], [0]),
        ("multiply", "uint64", "uint64", [2**63], [2], [0]),
        ("floor_divide", "int32", "int32", [-7, 7, -7, 0], [2, -2, -2, 5], [-3, -3, 3, 0]),
        ("floor_divide", "int64", "int64", [-(2**63) + 1], [-1], [2**63 - 1]),
        ("divide", "float32", "float32", [1.0, -1.0, 0.0], [0.0, 0.0, 0.0], [np.inf, -np.inf, np.nan]),
    ],
)
def test_integers_wrap_and_division_truncates(op, x, y, a, b, want):
    r = getattr(vek, op)(np.array(a, x), np.array(b, y)).numpy()
    np.testing.assert_array_equal(r, np.array(want, r.dtype))


def test_weak_int_truncates_to_the_row_width():
    r = vek.add(np.array([1, 2, -3], np.int8), 300)
    assert r.dtype == np.int8
    np.testing.assert_array_equal(r.numpy(), np.array([1, 2, -3], np.int8) + np.int8(44))


def test_complex_products_and_quotients():
    a = np.array([1 + 2j, -3.5 + 0.25j], np.complex64)
    b = np.array([3 - 1j, 2 + 2j], np.complex64)
    got = vek.multiply(a, b).numpy()
    np.testing.assert_allclose(got, a * b, rtol=1e-6)
    assert got[0] == (1 * 3 - 2 * -1) + (1 * -1 + 2 * 3) * 1j
    np.testing.assert_allclose(vek.divide(a, b).numpy(), a / b, rtol=1e-6)


@pytest.mark.parametrize("x", FLOOR_KINDS)
def test_integer_division_by_zero_panics_when_read(x):
    r = vek.floor_divide(np.array([1, 2, 3], x), np.array([1, 0, 1], x))
    assert r.dtype == np.dtype(x)
    with pytest.raises(vek.Panic) as e:
        r.numpy()
    assert e.value.args == ("attempt to divide by zero",)


@pytest.mark.parametrize("x", ["int8", "int16", "int32", "int64"])
def test_signed_minimum_by_minus_one_panics_when_read(x):
    r = vek.floor_divide(np.array([np.iinfo(x).min], x), np.array([-1], x))
    with pytest.raises(vek.Panic) as e:
        r.numpy()
    assert e.value.args == ("attempt to divide with overflow",)


def test_broadcasting():
    a = np.arange(3, dtype=np.int32).reshape(3, 1)
    b = np.arange(4, dtype=np.int32).reshape(1, 4)
    for op in ["add", "subtract", "multiply", "divide"]:
        r = getattr(vek, op)(a, b)
        assert r.shape == (3, 4)
    np.testing.assert_array_equal(vek.subtract(a, b).numpy(), a - b)
    np.testing.assert_array_equal(vek.multiply(2, np.arange(5)).numpy(), 2 * np.arange(5))
    x = vek.asarray(np.ones((2, 3), np.float32))
    r = vek.add(x, vek.asarray(np.arange(3, dtype=np.float32)))
    np.testing.assert_array_equal(r.numpy(), np.ones((2, 3)) + np.arange(3))


@pytest.mark.parametrize("op", ["add", "subtract", "multiply", "divide", "floor_divide", "power"])
def test_argument_and_shape_errors(op):
    f = getattr(vek, op)
    x = np.zeros((2, 3), np.int32)
    y = np.zeros((3, 2), np.int32)
    r = f(a=np.ones(3, np.int32), b=np.ones(3, np.int32))
    assert r.shape == (3,)
    with pytest.raises(TypeError):
        f(x)
    with pytest.raises(TypeError):
        f(x, x, x)
    with pytest.raises(TypeError):
        f(x, c=x)
    with pytest.raises(RuntimeError) as e:
        f(x, y)
    assert str(e.value) == "operands could not be broadcast together"
    with pytest.raises(OverflowError) as e:
        f(x, 2**64)
    assert str(e.value) == "Integer value is too large to fit in 64 bits"


@pytest.mark.parametrize(
    "op, a, b, names",
    [
        ("floor_divide", np.zeros(2, np.float32), 2, "f32, int"),
        ("floor_divide", np.zeros(2, np.uint64), 2, "u64, int"),
        ("floor_divide", 2, np.zeros(2, np.int8) + 0j, "int, Complex<f64>"),
        ("floor_divide", 1.5, 2, "float, int"),
        ("add", np.zeros(2, [("x", "<i4"), ("y", "<f8")]), 1, None),
    ],
)
def test_dispatch_errors_name_the_operation_and_operands(op, a, b, names):
    with pytest.raises(RuntimeError) as e:
        getattr(vek, op)(a, b)
    if names is None:
        assert str(e.value).startswith(f"Op {op} does not support operands with dtypes [")
        assert str(e.value).endswith(", int]")
    else:
        assert str(e.value) == f"Op {op} does not support operands with dtypes [{names}]"


# ---- power ----

POWER_CASES = [
    # base dtype, exponent (array dtype or a scalar), result dtype, top storage
    ("float32", "float32", "float32", "Pow"),
    ("float32", 2, "float32", "Square"),
    ("float32", 2.0, "float32", "Square"),
    ("float64", 0.5, "float64", "Sqrt"),
    ("float16", 0.5, "float32", "Sqrt"),
    ("float32", np.float32(0.5), "float32", "Sqrt"),
    ("float64", np.float16(2.0), "float64", "Square"),
    ("int32", np.uint32(3), "int32", "Pow"),
    ("int32", 3, "float64", "Pow"),
    ("int8", "int8", "float32", "Pow"),
    ("int32", "int32", "float64", "Pow"),
    ("uint8", "uint64", "float64", "Pow"),
    ("uint8", "uint8", "uint8", "Pow"),
    ("int8", "uint8", "int8", "Pow"),
    ("int16", "uint16", "int16", "Pow"),
    ("uint16", "uint8", "uint16", "Pow"),
    ("int64", "uint32", "int64", "Pow"),
    ("uint64", "uint16", "uint64", "Pow"),
    ("bool", "bool", "uint8", "Pow"),
    ("bool", 3, "float32", "Pow"),
    ("uint8", 2, "float32", "Square"),
    ("uint8", np.uint8(2), "uint8", "Square"),
    ("int64", np.int8(2), "float64", "Square"),
    ("int32", np.uint32(2), "int32", "Square"),
    ("float32", True, "float32", "Pow"),
    ("float32", 2.0000001, "float32", "Pow"),
    ("float32", 2 + 0j, None, None),
    ("float64", np.nan, "float64", "Pow"),
    ("float64", -1.5, "float64", "Pow"),
]


def power_base(dtype):
    if dtype == "bool":
        return np.array([True, False, True])
    if np.dtype(dtype).kind in "ui":
        return np.array([2, 3, 4, 16, 0, 1], dtype)
    return np.array([2.0, 3.0, 4.5, 0.25, 0.0, 1.0], dtype)


@pytest.mark.parametrize("base, exp, dtype, node", POWER_CASES, ids=[str(i) for i in range(len(POWER_CASES))])
def test_power_rows_shortcuts_and_values(base, exp, dtype, node):
    a = power_base(base)
    e = np.array([3, 2, 1, 2, 5, 7][: a.size], exp) if isinstance(exp, str) else exp
    if dtype is None:
        with pytest.raises(RuntimeError) as err:
            vek.power(a, e)
        assert str(err.value) == f"Op power does not support operands with dtypes [{VEK_NAME[base]}, Complex]"
        return
    r = vek.power(a, e)
    assert r.dtype == np.dtype(dtype)
    assert f"storage={node}<" in repr(r)
    got = r.numpy()
    if np.dtype(dtype).kind in "ui":
        # Integer powers wrap: the low bits of the 64-bit power.
        want = (a.astype(np.uint64) ** np.asarray(e).astype(np.uint64)).astype(dtype)
        np.testing.assert_array_equal(got, want)
    else:
        with np.errstate(all="ignore"):
            want = np.power(a.astype(dtype), np.asarray(e).astype(dtype))
        np.testing.assert_allclose(got, want, rtol=1e-6, equal_nan=True)


def test_power_of_two_weak_scalars_is_f64():
    r = vek.power(3, 2)
    assert r.dtype == np.float64 and r.shape == () and r.item() == 9.0
    assert "storage=Square" in repr(r)
    r = vek.power(2, 0.5)
    assert "storage=Sqrt" in repr(r) and r.item() == math.sqrt(2)


def test_power_array_exponent_is_never_a_shortcut():
    two = vek.asarray(np.float32(2.0))
    assert two.shape == ()
    r = vek.power(np.array([1.5, 3.0], np.float32), two)
    assert "storage=Pow" in repr(r) and r.dtype == np.float32
    np.testing.assert_allclose(r.numpy(), [2.25, 9.0])


def test_power_wraps_and_reads_nan():
    np.testing.assert_array_equal(vek.power(np.array([16, 3], np.uint8), np.uint8(2)).numpy(), [0, 9])
    got = vek.power(np.array([-8.0, 4.0]), 1 / 3).numpy()
    assert math.isnan(got[0]) and got[1] == pytest.approx(4 ** (1 / 3))


# Python ints that the general table's exponent slots cannot hold: i32 for a float row, the
# unsigned slot of an integer row (which only ints beyond the signed 64-bit range reach).
BIG_EXPONENTS = [2**31, 2**32, 2**32 + 2, 2**40 + 1, 2**63 - 1, -(2**31) - 1, -(2**63), 2**63, 2**63 + 1, 2**64 - 1]


def big_power_base(dtype):
    dt = np.dtype(dtype)
    if dt == bool:
        return np.array([True, False])
    if dt.kind in "ui":
        info = np.iinfo(dt)
        return np.array([0, 1, 2, 3, info.max] + ([-1, -2, info.min] if dt.kind == "i" else []), dt)
    return np.array([1.5, -2.0, 1.0, -1.0, 0.5, 0.0, -0.5], dt)


@pytest.mark.parametrize("exp", BIG_EXPONENTS)
@pytest.mark.parametrize("base", NUMERIC[:12])
def test_power_python_int_exponents_are_never_cut(base, exp):
    x = big_power_base(base)
    r = vek.power(x, exp)
    # The result dtype of an exponent that fits: float rows for ints of the signed 64-bit
    # range, the base's own row for larger ones.
    if exp < 2**63:
        assert r.dtype == vek.power(x, 3).dtype
    elif np.dtype(base).kind in "biu":
        assert r.dtype == (np.uint8 if base == "bool" else np.dtype(base))
    else:
        assert r.dtype == (np.float64 if base == "float64" else np.float32)
    got = r.numpy()
    if r.dtype.kind in "ui":
        # The whole exponent, with wrapping: the low bits of the 64-bit power.
        want = (x.astype(np.uint64) ** np.uint64(exp)).astype(r.dtype)
    else:
        # A float base takes the int as a float of its own width, as NumPy converts it.
        with np.errstate(all="ignore"):
            want = np.power(x.astype(r.dtype), np.array(exp).astype(r.dtype))
    np.testing.assert_array_equal(got, want)


def test_power_python_int_exponents_examples():
    assert vek.power(np.array([3], np.uint64), 2**64 - 1).numpy()[0] == 12297829382473034411
    np.testing.assert_array_equal((vek.asarray(np.array([1.5, -2.0], np.float32)) ** 2**32).numpy(), [np.inf, np.inf])
    np.testing.assert_array_equal((vek.asarray(np.array([1.5, 2.0])) ** 2**31).numpy(), [np.inf, np.inf])
    np.testing.assert_array_equal(vek.power(np.array([2, 3], np.uint64), 2**63).numpy(), [0, pow(3, 2**63, 2**64)])
    # Two weak scalars count as 64-bit, so nothing is cut there.
    r = vek.power(3, 2**64 - 1)
    assert r.dtype == np.float64 and r.item() == math.inf


def test_power_errors():
    c = np.zeros(2, np.complex64)
    for exp, name in [(2, "int"), (0.5, "float"), (np.float32(3), "f32")]:
        with pytest.raises(RuntimeError) as e:
            vek.power(c, exp)
        assert str(e.value) == f"Op power does not support operands with dtypes [Complex<f32>, {name}]"
    with pytest.raises(RuntimeError) as e:
        vek.power(np.zeros(3, np.float32), np.zeros(2, np.float32))
    assert str(e.value) == "operands could not be broadcast together"


# ---- operators and methods ----


def test_operators_forward_and_reflected_keep_the_written_order():
    x = np.array([1.0, 2.0, 4.0], np.float32)
    a = vek.asarray(x)
    cases = [
        (a + 1, x + 1), (1 + a, 1 + x), (a - 1, x - 1), (1 - a, 1 - x), (a * 3, x * 3), (3 * a, 3 * x),
        (a / 2, x / 2), (2 / a, 2 / x), (a ** 2, x ** 2), (2 ** a, np.float32(2) ** x), (a - a, x - x),
        (x - a, x - x), (np.float32(10) - a, 10 - x), (a.add(1), x + 1), (a.subtract(other=1), x - 1),
        (a.multiply(a), x * x), (a.divide(2), x / 2), (a.pow(exponent=0.5), np.sqrt(x)), (pow(a, 3), x ** 3),
        (pow(a, 2, None), x * x),
    ]
    for got, want in cases:
        assert isinstance(got, vek.Array)
        assert got.dtype == want.dtype
        np.testing.assert_allclose(got.numpy(), want, rtol=1e-6)
    i = vek.asarray(np.array([7, -7, 9], np.int32))
    np.testing.assert_array_equal((i // 2).numpy(), [3, -3, 4])
    np.testing.assert_array_equal((20 // i).numpy(), [2, -2, 2])
    assert (1 - vek.asarray(np.array([0, 1], np.uint8))).numpy().tolist() == [1, 0]


def test_operator_errors_propagate():
    f = vek.asarray(np.array([1.5], np.float32))
    with pytest.raises(RuntimeError) as e:
        f // 2
    assert str(e.value) == "Op floor_divide does not support operands with dtypes [f32, int]"
    with pytest.raises(RuntimeError) as e:
        2 // f
    assert str(e.value) == "Op floor_divide does not support operands with dtypes [int, f32]"
    for call in (lambda: pow(f, 2, 5), lambda: pow(2, f, 5), lambda: f.__rpow__(2, 5)):
        with pytest.raises(NotImplementedError) as e:
            call()
        assert str(e.value) == "modulo argument to pow() is not supported"
    with pytest.raises(TypeError):
        f.add()
    with pytest.raises(TypeError):
        f.pow(2, 3)
    # The conversion's error propagates: no fallback to the other operand's operator.
    with pytest.raises(ValueError) as e:
        f + "text"
    assert str(e.value) == "Unsupported dtype: dtype('<U4')"
    with pytest.raises(ValueError):
        None - f


def test_methods_and_operators_equal_module_functions():
    a = vek.asarray(np.array([1, 2, 3], np.uint8))
    for op, method, result in [("add", a.add(1), a + 1), ("subtract", a.subtract(1), a - 1),
                               ("multiply", a.multiply(1), a * 1), ("divide", a.divide(1), a / 1),
                               ("power", a.pow(np.uint8(3)), a ** np.uint8(3))]:
        want = getattr(vek, op)(a, np.uint8(3) if op == "power" else 1)
        assert method.dtype == result.dtype == want.dtype
        np.testing.assert_array_equal(method.numpy(), want.numpy())
        np.testing.assert_array_equal(result.numpy(), want.numpy())


def test_module_functions_are_registered_in_order():
    names = vek.__all__
    i = names.index("add")
    assert names[i : i + 6] == ["add", "divide", "floor_divide", "multiply", "power", "subtract"]
    assert names[i - 1] == "cast"


def test_signatures():
    import inspect

    for op in ["add", "subtract", "multiply", "divide", "floor_divide", "power"]:
        assert str(inspect.signature(getattr(vek, op))) == "(a, b)"
    for m in ["add", "subtract", "multiply", "divide"]:
        assert str(inspect.signature(getattr(vek.Array, m))) == "(self, /, other)"
    assert str(inspect.signature(vek.Array.pow)) == "(self, /, exponent)"
