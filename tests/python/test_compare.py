"""Comparisons, maximum and minimum, isclose, clamp, where and dtype_sub_field, with the rich
comparisons and the clamp and cast methods of vek.Array."""

import inspect
import operator

import numpy as np
import pytest

import vek

NUMERIC = ["bool", "uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
           "float16", "float32", "float64", "complex64", "complex128"]
REAL = NUMERIC[:12]
INTS = NUMERIC[1:9]
ORDERED_KINDS = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
                 "float16", "float32", "float64", "bool"]
EQUALITY_KINDS = ORDERED_KINDS[:11] + ["complex64", "complex128", "bool"]
ISCLOSE_KINDS = ["float16", "float32", "float64", "complex64", "complex128"]
VEK_NAME = {
    "bool": "bool", "int8": "i8", "int16": "i16", "int32": "i32", "int64": "i64", "uint8": "u8", "uint16": "u16",
    "uint32": "u32", "uint64": "u64", "float16": "f16", "float32": "f32", "float64": "f64",
    "complex64": "Complex<f32>", "complex128": "Complex<f64>",
}
COMPARISONS = {"equal": np.equal, "not_equal": np.not_equal, "less": np.less, "less_equal": np.less_equal,
               "greater": np.greater, "greater_equal": np.greater_equal}
ORDERINGS = ["less", "less_equal", "greater", "greater_equal"]
TABLES = {**{op: ORDERED_KINDS for op in ORDERINGS}, "equal": EQUALITY_KINDS, "not_equal": EQUALITY_KINDS,
          "maximum": ORDERED_KINDS, "minimum": ORDERED_KINDS, "isclose": ISCLOSE_KINDS}
RTOL, ATOL = 0.1, 0.5


def row_kind(kinds, *dtypes):
    """The first kind of the table that every operand reaches under safe casting."""
    for k in kinds:
        if all(np.can_cast(d, k, "safe") for d in dtypes):
            return np.dtype(k)
    return None


def sample(dtype):
    """Eight values of `dtype` with the hard cases of its kind: extremes, NaN, zeros of both signs."""
    dt = np.dtype(dtype)
    if dt == bool:
        return np.array([False, True, True, False, True, False, True, False])
    if dt.kind in "ui":
        info = np.iinfo(dt)
        return np.array([0, 1, 2, 3, 100, info.max, info.min, 7], dt)
    if dt.kind == "f":
        return np.array([0.0, 1.0, 2.5, -0.0, np.nan, np.inf, -np.inf, 7.25], dt)
    return np.array([0, 1 + 1j, 2.5, -0.0, complex(np.nan, 0), 1j, complex(1, np.nan), 7.25 - 2j], dt)


def other(dtype):
    """A second operand for sample(dtype): the same values partly in other places."""
    return sample(dtype)[[0, 2, 1, 3, 4, 6, 5, 7]]


def ref_isclose(a, b, rtol, atol):
    """The symmetric rule, in the operands' own float arithmetic (NumPy rounds f16 steps alike)."""
    if a.dtype.kind == "c":
        re = ref_isclose(a.real, b.real, rtol, np.real(atol))
        im = ref_isclose(a.imag, b.imag, rtol, np.imag(atol) if np.iscomplexobj(atol) else atol)
        return re & im
    t = a.dtype.type
    # Tolerances reach f16 by way of f32, like every conversion to f16.
    conv = (lambda v: t(np.float32(v))) if t is np.float16 else t  # noqa: E731
    with np.errstate(all="ignore"):
        d = np.abs(a - b)
        m = np.where(np.abs(b) > np.abs(a), np.abs(b), np.abs(a))
        tol = np.fmax(conv(atol), conv(rtol) * m)
        return (a == b) | (~np.isinf(a) & ~np.isinf(b) & (d <= tol))


def expected(op, a, b, kind):
    with np.errstate(all="ignore"):
        a, b = np.asarray(a).astype(kind), np.asarray(b).astype(kind)
        if op == "isclose":
            return ref_isclose(a, b, RTOL, ATOL)
        if op in COMPARISONS:
            return COMPARISONS[op](a, b)
        return getattr(np, op)(a, b)


def call(op, a, b):
    return vek.isclose(a, b, RTOL, ATOL) if op == "isclose" else getattr(vek, op)(a, b)


PAIRS = [(x, y) for x in NUMERIC for y in NUMERIC]


@pytest.mark.parametrize("x, y", PAIRS, ids=[f"{x}-{y}" for x, y in PAIRS])
def test_array_pairs_take_the_narrowest_row(x, y):
    a, b = sample(x), other(y)
    for op, kinds in TABLES.items():
        kind = row_kind(kinds, x, y)
        if kind is None:
            with pytest.raises(RuntimeError) as e:
                call(op, vek.asarray(a), b)
            assert str(e.value) == f"Op {op} does not support operands with dtypes [{VEK_NAME[x]}, {VEK_NAME[y]}]"
            continue
        want = expected(op, a, b, kind)
        r = call(op, vek.asarray(a), b)
        assert r.dtype == want.dtype and r.shape == a.shape, op
        np.testing.assert_array_equal(r.numpy(), want, err_msg=op)
        # NumPy scalars are operands of their own dtype.
        np.testing.assert_array_equal(call(op, a, b[5]).numpy(), expected(op, a, b[5], kind), err_msg=op)
        np.testing.assert_array_equal(call(op, a[6], b).numpy(), expected(op, a[6], b, kind), err_msg=op)


def weak_row(kinds, x, scalar):
    """The first kind of the table that the array reaches under safe casting and the Python
    scalar under the weak rule: a bool goes anywhere, an int to signed, float and complex kinds
    (one from 2**63 to unsigned ones too), a float to float and complex kinds, a complex to
    complex kinds."""
    big = type(scalar) is int and scalar >= 2**63
    ranks = {bool: "biufc", int: "uifc" if big else "ifc", float: "fc", complex: "c"}[type(scalar)]
    for k in kinds:
        if np.can_cast(x, k, "safe") and np.dtype(k).kind in ranks:
            return np.dtype(k)
    return None


@pytest.mark.parametrize("x", NUMERIC)
@pytest.mark.parametrize("scalar", [True, 3, -2, 2.5, 1 + 1j, 2**63], ids=repr)
def test_weak_python_scalars_follow_the_array(x, scalar):
    a = sample(x)
    for op, kinds in TABLES.items():
        kind = weak_row(kinds, x, scalar)
        for args in [(a, scalar), (scalar, a)]:
            if kind is None:
                with pytest.raises(RuntimeError) as e:
                    call(op, *args)
                name = {bool: "bool", int: "uint" if scalar == 2**63 else "int", float: "float",
                        complex: "Complex"}[type(scalar)]
                names = [VEK_NAME[x], name] if args[0] is a else [name, VEK_NAME[x]]
                assert str(e.value) == f"Op {op} does not support operands with dtypes [{', '.join(names)}]"
                continue
            r = call(op, *args)
            if op in ("maximum", "minimum"):
                assert r.dtype == kind, (op, kind)
            if scalar == 2**63 and kind.kind in "iu":
                continue  # compared by value (see below); maximum and minimum wrap it
            np.testing.assert_array_equal(r.numpy(), expected(op, *args, kind), err_msg=f"{op} {kind}")


@pytest.mark.parametrize(
    "op, a, b, want",
    [
        # The row a pair reaches shows in values that only that kind gives.
        ("equal", np.array([2**53 + 1], np.uint64), 2**53, True),                # f64
        ("equal", np.array([2**63], np.uint64), np.array([2**63 - 1], np.int64), True),  # f64
        ("less", np.array([200], np.uint8), np.array([-1], np.int8), False),     # i16
        ("less", np.array([1], np.int8), 1.0001, False),                         # f16
        ("less", np.array([1], np.uint8), 1.0001, False),                        # f16
        ("less", np.array([1], np.int16), 1.00000001, False),                    # f32
        ("less", np.array([1], np.int32), 1.00000001, True),                     # f64
        ("less", np.array([1], np.float16), 1.0001, False),                      # f16
        ("equal", np.array([0.1], np.float16), 0.1, True),                       # f16
        ("equal", np.array([0.1], np.float32), 0.1, True),                       # f32
        ("equal", np.array([0.1], np.complex64), 0.1, True),                     # Complex<f32>
        ("equal", np.array([0.1], np.complex64), np.array([0.1]), False),        # Complex<f64>
        ("equal", 0.1 + 0j, np.array([0.1], np.float32), True),                  # Complex<f32>
        ("equal", 0.1 + 0j, np.array([0.1], np.float64), True),                  # Complex<f64>
        ("equal", np.array([True]), 1, True),                                    # i8
        ("greater", np.array([True, False]), np.array([False, False]), [True, False]),  # u8
        ("less", 1, 2, True),
        ("equal", 1, 1.0, True),
        ("less", True, False, False),
        ("less", 2**63, 2**63 + 1, True),
        ("equal", 2**63 - 1, 2**63, True),                                       # f64
    ],
)
def test_weak_python_scalars_and_telling_rows(op, a, b, want):
    r = getattr(vek, op)(a, b)
    assert r.dtype == np.bool_
    np.testing.assert_array_equal(r.numpy(), np.array(want))


def test_two_python_scalars_give_0_d_results():
    for op, a, b in [("less", 1, 2), ("equal", 1, 1.0), ("maximum", 1, 2.5), ("maximum", True, False)]:
        r = getattr(vek, op)(a, b)
        assert r.shape == ()
    assert vek.maximum(1, 2).dtype == np.int64 and vek.maximum(1, 2).item() == 2
    assert vek.maximum(1, 2.5).dtype == np.float64 and vek.maximum(1, 2.5).item() == 2.5
    assert vek.maximum(True, False).dtype == np.uint8 and vek.maximum(True, False).item() == 1


PY_COMPARISONS = {"equal": operator.eq, "not_equal": operator.ne, "less": operator.lt, "less_equal": operator.le,
                  "greater": operator.gt, "greater_equal": operator.ge}
OUT_OF_RANGE = [
    ("int8", [300, -300, 2**63, 2**64 - 1, -(2**63)]),
    ("bool", [300, -129, 2**63]),
    ("uint8", [100000, -100000]),
    ("uint16", [2**40, -(2**40)]),
    ("int16", [40000, -40000]),
    ("uint32", [2**63, 2**64 - 1]),
    ("int32", [2**31, -(2**31) - 1, 2**63]),
    ("int64", [2**63, 2**64 - 1]),
]


@pytest.mark.parametrize("dtype, values", OUT_OF_RANGE)
def test_python_ints_beyond_the_row_compare_by_value(dtype, values):
    x = np.array([[0, 1, 2], [3, 4, 5]], dtype)
    if dtype != "bool":
        info = np.iinfo(dtype)
        x = np.array([[info.min, info.max, 0], [1, info.max - 1, info.min + 1]], dtype)
    ints = x.astype(object)  # compared as Python ints: exactly
    for v in values:
        for op, f in PY_COMPARISONS.items():
            for a, b, want in [(x, v, f(ints, v)), (v, x, f(v, ints))]:
                r = getattr(vek, op)(a, b)
                assert r.dtype == np.bool_ and r.shape == x.shape
                np.testing.assert_array_equal(r.numpy(), want.astype(bool), err_msg=f"{op}({a!r}, {b!r})")


def test_arithmetic_maximum_and_minimum_keep_wrapping_python_ints():
    x = np.array([1, 50], np.int8)
    assert vek.maximum(x, 300).dtype == np.int8
    assert vek.maximum(x, 300).numpy().tolist() == [44, 50]
    assert vek.minimum(x, 300).numpy().tolist() == [1, 44]
    assert vek.minimum(np.array([1], np.uint8), 100000).numpy().tolist() == [-31072]  # in i16


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_nan_and_signed_zeros(dtype):
    nan_bits = {"float16": [0x7E00, 0x7C01, 0xFE00, 0x7FFF, 0xFC01],
                "float32": [0x7FC00000, 0x7F800001, 0xFFC00000, 0x7FFFFFFF],
                "float64": [0x7FF8000000000000, 0x7FF0000000000001, 0xFFF8000000000000]}[dtype]
    udt = {"float16": np.uint16, "float32": np.uint32, "float64": np.uint64}[dtype]
    nans = np.array(nan_bits, udt).view(dtype)
    for y in (nans, np.ones_like(nans), np.float64(1.0), 1):
        for op in COMPARISONS:
            for a, b in [(nans, y), (y, nans)]:
                got = getattr(vek, op)(a, b).numpy()
                assert got.tolist() == [op == "not_equal"] * len(nans), (op, a, b)
    zeros = np.array([0.0, -0.0], dtype)
    neg = np.array([-0.0, 0.0], dtype)
    want = {"equal": True, "not_equal": False, "less": False, "greater": False, "less_equal": True,
            "greater_equal": True}
    for op, w in want.items():
        assert getattr(vek, op)(zeros, neg).numpy().tolist() == [w, w]


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_maximum_and_minimum_give_the_canonical_nan(dtype):
    udt = {"float16": np.uint16, "float32": np.uint32, "float64": np.uint64}[dtype]
    canonical = {"float16": 0x7E00, "float32": 0x7FC00000, "float64": 0x7FF8000000000000}[dtype]
    payload = {"float16": 0xFC01, "float32": 0xFF800001, "float64": 0xFFF0000000000001}[dtype]
    odd_nan = np.array([payload], udt).view(dtype)[0]
    a = np.array([odd_nan, 1.0, odd_nan, 2.0], dtype)
    b = np.array([2.0, odd_nan, odd_nan, 3.0], dtype)
    for f, last in [(vek.maximum, 3.0), (vek.minimum, 2.0)]:
        got = f(a, b).numpy()
        assert got.dtype == np.dtype(dtype)
        assert got.view(udt)[:3].tolist() == [canonical] * 3
        assert got[3] == last
    np.testing.assert_array_equal(vek.maximum(np.array([np.nan, 1.0], np.float32), [2.0, 3.0]).numpy(), [np.nan, 3.0])


def test_complex_equality_needs_both_parts():
    a = np.array([1 + 2j, 1 + 2j, complex(np.nan, 1), complex(1, np.nan), 0j], np.complex64)
    b = np.array([1 + 2j, 1 + 3j, complex(np.nan, 1), complex(1, np.nan), -0j], np.complex64)
    assert vek.equal(a, b).numpy().tolist() == [True, False, False, False, True]
    assert vek.not_equal(a, b).numpy().tolist() == [False, True, True, True, False]


# ---- isclose ----


@pytest.mark.parametrize(
    "a, b, rtol, atol, want",
    [
        (np.array([1.0, 2.0, 3.0], np.float32), [1.0, 2.01, 4.0], 0.0, 0.02, [True, True, False]),
        (np.array([np.nan, 1.0], np.float32), [np.nan, 1.0], 0.0, 0.0, [False, True]),
        (np.array([np.inf, -np.inf], np.float32), [np.inf, np.inf], 0.0, 0.0, [True, False]),
        (np.array([1 + 2j], np.complex64), np.array([1.01 + 2.1j], np.complex64), 0.0, complex(0.02, 0.2), [True]),
        (np.array([1 + 2j], np.complex64), np.array([1.01 + 2.1j], np.complex64), 0.0, 0.02, [False]),
        (np.array([4096.0], np.float16), np.array([3.0], np.float16), 0.0, 4092, [True]),
        (np.array([4096.0], np.float16), np.array([2.0], np.float16), 0.0, 4092, [False]),
        (np.array([10.0]), 10.5, 0.1, np.nan, [True]),
        (np.array([1.0]), 1.5, -1.0, 1.0, [True]),
        (np.array([1.0]), 1.5, -1.0, -1.0, [False]),
        (np.array([1e30]), -1e30, 0.0, np.inf, [True]),
        (np.array([3e38], np.float32), np.array([-3e38], np.float32), 1.0, 0.0, [False]),
        (np.array([0.0]), -0.0, np.nan, np.nan, [True]),
        # Symmetric: np.isclose(10, 11, rtol=0.095, atol=0) is False one way and True the other.
        (np.array([10.0, 11.0]), [11.0, 10.0], 0.095, 0, [True, True]),
        (np.array([1, 2], np.int32), np.array([1, 3], np.int32), 0, 1, [True, True]),  # as f64
        (True, np.array([True, False]), 0, 0, [True, False]),
    ],
)
def test_isclose_fixtures(a, b, rtol, atol, want):
    r = vek.isclose(a, b, rtol, atol)
    assert r.dtype == np.bool_
    assert r.numpy().tolist() == want


def test_isclose_matches_the_symmetric_rule_on_random_data():
    rng = np.random.default_rng(5)
    for dtype in ["float16", "float32", "float64", "complex64", "complex128"]:
        a = (rng.standard_normal(4000) * 10).astype(dtype)
        if np.dtype(dtype).kind == "c":
            a = a + 1j * (rng.standard_normal(4000) * 10).astype(dtype)
        b = (a * (1 + rng.standard_normal(4000) * 1e-3) + rng.standard_normal(4000) * 1e-3).astype(dtype)
        for rtol, atol in [(1e-3, 1e-4), (0.0, 1e-3), (1e-2, 0.0)]:
            got = vek.isclose(a, b, rtol, atol).numpy()
            np.testing.assert_array_equal(got, ref_isclose(a, b, rtol, atol))
            assert 0 < got.sum() < got.size


def test_isclose_tolerance_errors():
    f = np.array([1.0, 2.0])
    c = np.array([1.0, 2.0], np.complex64)
    for a in (f, f.astype(np.float32), f.astype(np.float16), c, c.astype(np.complex128), np.array([1], np.int8)):
        with pytest.raises(TypeError) as e:
            vek.isclose(a, a, 1j, 0.0)
        assert str(e.value) == "a complex can't be cast to a real type for rtol or atol"
    for a in (f, f.astype(np.float16), np.array([1], np.int64)):
        with pytest.raises(TypeError) as e:
            vek.isclose(a, a, 0.0, 1j)
        assert str(e.value) == "a complex can't be cast to a real type for rtol or atol"
    assert vek.isclose(c, c, 0.0, 1j).numpy().all()
    # A tolerance is checked before the operands, and named in a note.
    with pytest.raises(TypeError) as e:
        vek.isclose("not an array", f, [1], 0.0)
    assert str(e.value) == "expected a scalar value"
    assert e.value.__notes__ == ["while processing 'rtol'"]
    with pytest.raises(TypeError) as e:
        vek.isclose(f, f, 0.0, f)
    assert e.value.__notes__ == ["while processing 'atol'"]
    with pytest.raises(TypeError):
        vek.isclose(f, f, 0.0)
    assert vek.isclose(f, f, np.float32(0.5), np.int8(0)).numpy().all()
    assert vek.isclose(np.zeros((3, 1)), np.zeros((1, 4)), 0, 0).shape == (3, 4)


# ---- clamp ----


@pytest.mark.parametrize("dtype", REAL)
def test_clamp_matches_clip_inside_the_range(dtype):
    x = sample(dtype)
    if dtype == "bool":
        lo, hi = True, True
    elif np.dtype(dtype).kind in "ui":
        lo, hi = 1, 99
    else:
        lo, hi = -1.5, 2.25
    tlo, thi = x.dtype.type(lo), x.dtype.type(hi)
    for args, want in [((lo, hi), np.minimum(np.maximum(x, tlo), thi)), ((lo, None), np.maximum(x, tlo)),
                       ((None, hi), np.minimum(x, thi))]:
        r = vek.clamp(x, *args)
        assert r.dtype == x.dtype
        np.testing.assert_array_equal(r.numpy(), want.astype(x.dtype))
        np.testing.assert_array_equal(vek.asarray(x).clamp(*args).numpy(), r.numpy())


@pytest.mark.parametrize(
    "dtype, lo, hi",
    [
        ("int8", None, 300), ("int8", -300, None), ("int8", 100, 200), ("int8", -200, -100), ("int8", 200, 150),
        ("uint8", -1, None), ("uint8", -1, 10), ("uint8", None, -5), ("uint8", 2**63, None), ("uint8", None, 2**64 - 1),
        ("int64", None, 2**63), ("int64", 2**64 - 1, None), ("uint64", -(2**63), 2**64 - 1), ("uint16", -1, 70000),
        ("int32", -(2**40), 2**40), ("uint32", 5, 2**33), ("bool", -1, None), ("bool", None, 2), ("bool", 5, 9),
    ],
)
def test_integer_limits_saturate_to_the_type(dtype, lo, hi):
    info = np.iinfo(dtype) if dtype != "bool" else None
    x = np.array([False, True, True, False]) if dtype == "bool" else np.array(
        [info.min, info.min + 1, 0, 1, 100, 127, info.max - 1, info.max], dtype)
    lo_, hi_ = (0, 1) if info is None else (info.min, info.max)
    sat = lambda v, d: d if v is None else min(max(v, lo_), hi_)  # noqa: E731
    got = vek.clamp(x, lo, hi)
    assert got.dtype == x.dtype
    want = np.clip(x.astype(object), sat(lo, lo_), sat(hi, hi_)).astype(x.dtype)
    np.testing.assert_array_equal(got.numpy(), want)


@pytest.mark.parametrize(
    "x, lo, hi, want",
    [
        (np.array([-3, 0, 5, 10], np.int32), 0, 7, [0, 0, 5, 7]),
        (np.array([-3, 0, 5, 10], np.int32), 2, None, [2, 2, 5, 10]),
        (np.array([-3, 0, 5, 10], np.int32), None, 4, [-3, 0, 4, 4]),
        (np.array([0, 1, 3, 200], np.uint8), None, 2.9, [0, 1, 2, 2]),
        (np.array([0, 1, 3, 200], np.uint8), -5.0, None, [0, 1, 3, 200]),
        (np.array([0, 1, 3, 200], np.uint8), None, 1e10, [0, 1, 3, 200]),
        (np.array([0, 1, 3, 200], np.uint8), 3, 3, [3, 3, 3, 3]),
        (np.array([0, 201, 255], np.uint8), None, 200, [0, 200, 200]),
        (np.array([-5, 5], np.int16), np.float32(-2.7), np.uint8(3), [-2, 3]),
        (np.array([np.nan, -1.0, 2.0], np.float32), None, 1.0, [np.nan, -1.0, 1.0]),
        (np.array([np.nan, -1.0, 2.0], np.float32), np.nan, None, [np.nan, -1.0, 2.0]),
        (np.array([-0.0, 0.5], np.float64), 0.0, 0.0, [-0.0, 0.0]),
        (np.array([0.125, np.inf, -1.0], np.float16), 0.25, 65504, [0.25, 65504, 0.25]),
        (np.array([False, True]), True, None, [True, True]),
        (np.array([False, True]), None, False, [False, False]),
        (5, 0, None, 5),
        (5.5, None, 1, 1.0),
    ],
)
def test_clamp_fixtures(x, lo, hi, want):
    got = vek.clamp(x, lo, hi).numpy()
    assert got.dtype == np.asarray(x).dtype  # Python scalars: their 64-bit dtype
    np.testing.assert_array_equal(got, np.array(want, got.dtype))
    if isinstance(x, np.ndarray) and x.dtype.kind == "f":
        assert np.array_equal(np.signbit(got), np.signbit(np.array(want, got.dtype)))


@pytest.mark.parametrize(
    "x, lo, hi",
    [
        (np.array([1, 2], np.int32), 4, 3),
        (np.array([1.0, 2.0]), np.nan, 1.0),
        (np.array([1.0, 2.0], np.float16), 1.0, np.nan),
        (np.array([True]), True, False),
        (np.array([1, 2], np.uint8), 10, 9.5),
    ],
)
def test_clamp_limits_out_of_order(x, lo, hi):
    with pytest.raises(ValueError) as e:
        vek.clamp(x, lo, hi)
    assert str(e.value) == "min must be less than or equal to max"


def test_clamp_without_limits_returns_its_operand():
    for x in (np.arange(4, dtype=np.int32), np.array([1 + 2j], np.complex64),
              np.zeros(2, [("x", "<i4"), ("y", "<f8")])):
        a = vek.asarray(x)
        assert vek.clamp(a) is a
        assert vek.clamp(a, None, None) is a
        assert a.clamp() is a
        r = vek.clamp(x)
        assert isinstance(r, vek.Array) and r.dtype == x.dtype
        x[...] = x[::-1].copy()
        assert r.numpy().tobytes() == x.tobytes()  # wrapped, not copied
    assert vek.clamp(7).dtype == np.int64 and vek.clamp(np.float32(2)).dtype == np.float32


def test_clamp_errors():
    f = np.array([1.0, 2.0])
    for lo, hi in [(1j, None), (None, 2j), (0, 1 + 0j), (1j, 2j)]:
        with pytest.raises(TypeError) as e:
            vek.clamp(f, lo, hi)
        assert str(e.value) == "clamp does not support complex limits; pass a real-valued min and max"
    for lo in ([1], np.array([1, 2]), "1", vek.asarray(np.float64(1))):
        with pytest.raises(TypeError) as e:
            vek.clamp(f, lo)
        assert str(e.value) == "expected a scalar value"
    with pytest.raises(OverflowError):
        vek.clamp(f, max=2**64)
    with pytest.raises(RuntimeError) as e:
        vek.clamp(np.array([1j], np.complex64), 0.0, 1.0)
    assert str(e.value) == "Op clamp does not support operands with dtypes [Complex<f32>]"
    with pytest.raises(RuntimeError) as e:
        vek.clamp(1j, 0.0)
    assert str(e.value) == "Op clamp does not support operands with dtypes [Complex]"
    with pytest.raises(TypeError):
        vek.clamp(f, 0, 1, 2)
    with pytest.raises(TypeError):
        vek.asarray(f).clamp(low=0)


# ---- where ----


def selected_bytes(c, x, y):
    """np.where on the raw element bytes: NaN payloads and padding included."""
    size = x.dtype.itemsize
    xb = np.ascontiguousarray(x).view(np.uint8).reshape(-1, size)
    yb = np.ascontiguousarray(y).view(np.uint8).reshape(-1, size)
    return np.where(c.reshape(-1, 1), xb, yb).tobytes()


@pytest.mark.parametrize("dtype", NUMERIC + ["<i4,<i4,<i4", "<i2,i1,i1", [("v", "<i2", (2,))]], ids=str)
def test_where_selects_whole_elements_of_any_dtype(dtype):
    rng = np.random.default_rng(3)
    dt = np.dtype(dtype)
    n = 37  # groups of 16, 8 and 4 and a tail
    x, y = (np.frombuffer(rng.bytes(n * dt.itemsize), dt).copy() for _ in range(2))
    if dt == bool:
        x, y = rng.integers(0, 2, n).astype(bool), rng.integers(0, 2, n).astype(bool)
    c = rng.integers(0, 2, n).astype(bool)
    r = vek.where(c, x, y)
    assert r.dtype == x.dtype and r.shape == (n,)
    assert r.numpy().tobytes() == selected_bytes(c, x, y)
    cs, xs, ys = c[::2][:18], x[1::2], y[::2][:18]
    assert vek.where(cs, xs, ys).numpy().tobytes() == selected_bytes(cs, xs, ys)


def test_where_fixtures():
    c = np.array([True, False, True, False])
    r = vek.where(c, np.array([1, 2, 3, 4], np.int32), np.array([10, 20, 30, 40], np.int32))
    assert r.numpy().tolist() == [1, 20, 3, 40]
    c2 = np.array([[True, False, True], [False, True, False]])
    r = vek.where(c2, np.zeros((2, 3), np.int64), np.array([7, 8, 9]))
    assert r.shape == (2, 3) and r.numpy().tolist() == [[0, 8, 0], [7, 0, 9]]
    assert vek.where(True, np.arange(3), np.zeros(3, np.int64)).numpy().tolist() == [0, 1, 2]
    assert vek.where(np.bool_(False), np.arange(3), 5).numpy().tolist() == [5, 5, 5]
    r = vek.where(c, 1.0, 2.0)
    assert r.dtype == np.float64 and r.numpy().tolist() == [1.0, 2.0, 1.0, 2.0]
    r = vek.where(True, 1, 2)
    assert r.dtype == np.int64 and r.shape == () and r.item() == 1
    r = vek.where(np.zeros((3, 1), bool), np.zeros((1, 4), np.float32), np.float32(7))
    assert r.shape == (3, 4) and (r.numpy() == 7).all()
    cond = vek.asarray(np.array([3, -1, 0])) > 0
    assert vek.where(cond, np.array([1, 2, 3]), -1).numpy().tolist() == [1, -1, -1]


def test_where_errors():
    c = np.array([True, False])
    f32 = np.zeros(2, np.float32)
    for cond, x, y, text in [
        (np.array([1, 0]), f32, f32, "expected dtype bool but got i64"),
        (c, f32, 0.0, "x and y arrays must have the same dtype, got f32 and f64"),
        (c, np.zeros(2, np.int32), np.zeros(2, np.int64), "x and y arrays must have the same dtype, got i32 and i64"),
        (c, f32, np.zeros(3, np.float32), "operands could not be broadcast together"),
        (np.array([1.0, 0.0]), f32, np.zeros(2, np.int8), "expected dtype bool but got f64"),
    ]:
        with pytest.raises(RuntimeError) as e:
            vek.where(cond, x, y)
        assert str(e.value) == text
    assert vek.where(vek.cast(np.array([1, 0]), "bool"), f32 + 1, f32).numpy().tolist() == [1.0, 0.0]
    with pytest.raises(TypeError):
        vek.where(c, f32)


def test_where_returns_the_dtype_object_of_x_as_given():
    plain = np.dtype([("x", "<i4"), ("y", "<f8")])
    titled = np.dtype({"names": ["x", "y"], "formats": ["<i4", "<f8"], "titles": ["X title", None]})
    x = vek.cast(np.zeros(3, plain), titled)
    assert x.dtype == titled
    y = np.ones(3, plain)
    for cond in (np.array([True, False, True]), np.array([[True], [False]])):  # the second broadcasts x
        r = vek.where(cond, x, y)
        assert r.dtype is x.dtype
        assert r.dtype.fields["x"][2:] == ("X title",)
    nx = np.zeros(3, titled)
    assert vek.where(np.array([[True], [False]]), nx, nx).dtype is nx.dtype
    r = vek.where(np.array([[True], [False]]), x, y).numpy()
    assert r.dtype == titled and r["y"].tolist() == [[0, 0, 0], [1, 1, 1]]


def test_where_reads_only_the_regions_it_is_asked_for():
    # Division by zero in the last column of x, and of y: only a read that reaches it fails.
    d = np.ones((4, 6), np.int32)
    d[:, 5] = 0
    x = vek.floor_divide(np.full((4, 6), 8, np.int32), d)
    y = vek.floor_divide(np.full((4, 6), 9, np.int32), np.where(np.arange(6) == 4, 0, 1).astype(np.int32))
    r = vek.where(np.eye(4, 6, dtype=bool), x, y)
    assert r[:, :4].tolist() == np.where(np.eye(4, 6, dtype=bool), 8, 9)[:, :4].tolist()
    for region in ((slice(None), 4), (slice(None), 5), ...):
        with pytest.raises(vek.Panic):
            r[region]


def test_where_into_an_out_that_shares_memory_with_x_or_y():
    rng = np.random.default_rng(7)
    for dtype in ["int8", "float32", "complex128"]:
        c = rng.integers(0, 2, (9, 9)).astype(bool)
        base_x = rng.integers(-50, 50, (9, 9)).astype(dtype)
        base_y = rng.integers(-50, 50, (9, 9)).astype(dtype)
        for name in ["x", "y", "x.T", "y.T", "x broadcast"]:
            x, y = base_x.copy(), base_y.copy()
            xin = x[:1] if name == "x broadcast" else x
            want = np.where(c, xin, y)
            r = vek.where(c, xin, y)
            out = {"x": x, "y": y, "x.T": x.T, "y.T": y.T, "x broadcast": x}[name]
            got = r.numpy(out=out)
            assert got is out
            np.testing.assert_array_equal(out, want, err_msg=f"{dtype} {name}")
    # The condition computed from the same memory as the output.
    x = rng.standard_normal((9, 9)).astype(np.float32)
    want = np.where(x > 0, x, -x)
    vek.where(vek.asarray(x) > 0, x, vek.asarray(x) * -1).numpy(out=x)
    np.testing.assert_array_equal(x, want)


# ---- layouts ----

SMALL = {"block_size": 64, "read_size": (64, 256)}


def layouts(x):
    """(name, vek.Array, NumPy array of the values it holds) for each layout of x's values."""
    big = np.zeros((x.shape[0] * 2, x.shape[1] * 3), x.dtype)
    big[::2, ::3] = x
    bx = np.broadcast_to(x[3:4], x.shape)
    return [
        ("C", vek.asarray(np.ascontiguousarray(x)), x),
        ("F", vek.asarray(np.asfortranarray(x)), x),
        ("strided", vek.asarray(big[::2, ::3]), x),
        ("broadcast", vek.asarray(bx), bx),
        ("compact", vek.compact(x, params={"block_shape": [4, 3]}), x),
        ("piecewise", vek.compact(np.asfortranarray(x), params=SMALL), x),
    ]


def layout_values(dtype):
    rng = np.random.default_rng(11)
    x = (rng.integers(-4, 5, (13, 11)) / 2).astype(dtype)
    if np.dtype(dtype).kind == "f":
        x[2, 3] = np.nan
        x[7, 1] = -0.0
    return x


@pytest.mark.parametrize("dtype", ["float32", "int16", "float16"])
def test_every_layout(dtype):
    x = layout_values(dtype)
    y = layout_values(dtype)[::-1].copy()
    pairs = list(zip(layouts(x), layouts(y))) + list(zip(layouts(x), layouts(y)[::-1]))
    for (name_a, a, na), (name_b, b, nb) in pairs:
        where = f"{name_a} with {name_b}"
        cases = [(getattr(vek, op)(a, b), f(na, nb)) for op, f in COMPARISONS.items()]
        cases += [(vek.maximum(a, b), np.maximum(na, nb)), (vek.minimum(a, b), np.minimum(na, nb)),
                  (a < 0.75, na < 0.75), (0.75 <= a, 0.75 <= na),
                  (vek.clamp(a, -1, 1.5), np.clip(na, -1, 1.5).astype(na.dtype)),
                  (vek.where(a > b, a, b), np.where(na > nb, na, nb)),
                  (vek.where(nb > 0, a, vek.clamp(b, max=0)), np.where(nb > 0, na, np.minimum(nb, 0)))]
        if dtype != "int16":
            cases.append((vek.isclose(a, b, 0.25, 0.5), ref_isclose(na, nb, 0.25, 0.5)))
        for got, want in cases:
            assert got.dtype == want.dtype, where
            np.testing.assert_array_equal(got.numpy(), want, err_msg=where)
            np.testing.assert_array_equal(got[2:11, 3:9], want[2:11, 3:9], err_msg=where)
            np.testing.assert_array_equal(got.numpy(out=np.empty(want.shape, want.dtype, order="F")), want,
                                          err_msg=where)


# ---- operators and methods ----


def test_rich_comparisons_forward_to_the_functions():
    x = np.array([-1.0, 0.0, 2.0, np.nan], np.float32)
    a = vek.asarray(x)
    cases = [(a == 0, x == 0), (a != 0, x != 0), (a < 1, x < 1), (a <= 0, x <= 0), (a > 0, x > 0), (a >= 0, x >= 0),
             (0 == a, x == 0), (1 < a, 1 < x), (0 >= a, 0 >= x), (a == a, x == x), (x < a, x < x),
             (np.float32(0) <= a, 0 <= x), (a > x[::-1].copy(), x > x[::-1])]
    for got, want in cases:
        assert isinstance(got, vek.Array) and got.dtype == np.bool_
        np.testing.assert_array_equal(got.numpy(), want)
    i8 = vek.asarray(np.array([1, 2, 3], np.int8))
    assert (i8 == 300).numpy().tolist() == [False] * 3
    assert (i8 < 1000).numpy().tolist() == [True] * 3
    assert (1000 < i8).numpy().tolist() == [False] * 3


def test_rich_comparisons_never_fall_back_to_identity():
    a = vek.asarray(np.array([1, 2], np.int32))
    with pytest.raises(ValueError) as e:
        a == "x"
    assert str(e.value) == "Unsupported dtype: dtype('<U1')"
    with pytest.raises(ValueError):
        a != None  # noqa: E711
    c = vek.asarray(np.array([1j], np.complex64))
    with pytest.raises(RuntimeError) as e:
        c < 1j
    assert str(e.value) == "Op less does not support operands with dtypes [Complex<f32>, Complex]"
    with pytest.raises(RuntimeError) as e:
        2 < c
    assert str(e.value) == "Op greater does not support operands with dtypes [Complex<f32>, int]"
    assert (c == 1j).numpy().tolist() == [True]


def test_greater_keeps_the_written_order_in_its_node():
    a = vek.compact(np.arange(3.0))
    b = np.arange(3.0)[::-1].copy()
    assert repr(vek.greater(a, b)).endswith("storage=Greater<Compact, Plain>)")
    assert repr(vek.less(b, a)).endswith("storage=Less<Plain, Compact>)")
    np.testing.assert_array_equal(vek.greater(a, b).numpy(), vek.less(b, a).numpy())
    assert repr(vek.less(np.array([True]), np.array([False]))).endswith("storage=Less<Cast<Plain>, Cast<Plain>>)")
    with pytest.raises(RuntimeError) as e:
        vek.greater(1j, 2)
    assert str(e.value) == "Op greater does not support operands with dtypes [Complex, int]"


def test_dispatch_errors_name_the_operation_and_operands():
    s = np.zeros(2, [("x", "<i4"), ("y", "<f8")])
    for op in list(TABLES) + ["clamp"]:
        with pytest.raises(RuntimeError) as e:
            call(op, s, 1) if op != "clamp" else vek.clamp(s, 1)
        assert str(e.value).startswith(f"Op {op} does not support operands with dtypes [Dtype {{")
    for op in ORDERINGS + ["maximum", "minimum"]:
        with pytest.raises(RuntimeError) as e:
            getattr(vek, op)(np.zeros(2, np.complex64), np.zeros(2, np.complex64))
        assert str(e.value) == f"Op {op} does not support operands with dtypes [Complex<f32>, Complex<f32>]"
    for op in list(TABLES):
        with pytest.raises(RuntimeError) as e:
            call(op, np.zeros((2, 3)), np.zeros((3, 2)))
        assert str(e.value) == "operands could not be broadcast together"
        with pytest.raises(OverflowError):
            call(op, np.zeros(2), 2**64)
        with pytest.raises(TypeError):
            getattr(vek, op)(np.zeros(2))


def test_cast_method():
    a = vek.asarray(np.array([1.7, -2.5, np.nan]))
    r = a.cast(np.int32)
    assert r.dtype == np.int32 and r.numpy().tolist() == [1, -2, 0]
    assert a.cast(dtype="float32").dtype == np.float32
    with pytest.raises(TypeError) as e:
        a.cast(None)
    assert str(e.value) == "dtype must be a dtype-like object, not None"
    with pytest.raises(TypeError) as e:
        vek.asarray(np.zeros(1, np.complex64)).cast("float32")
    assert str(e.value) == "Unsupported cast from Complex<f32> to f32"


# ---- dtype_sub_field ----


def test_dtype_sub_field():
    inner = np.dtype([("a", "u1"), ("b", "<i2")], align=True)
    dt = np.dtype([("x", "<i4"), ("y", "<f8"), ("v", "<f4", (2,)), ("p", inner)])
    rng = np.random.default_rng(2)
    s = np.frombuffer(rng.bytes(30 * dt.itemsize), dt).reshape(5, 6).copy()
    for a in (s, vek.asarray(s), vek.compact(s, params=SMALL), vek.asarray(np.asfortranarray(s))):
        for name in ["x", "y", "v"]:
            f = vek.dtype_sub_field(a, name)
            assert f.shape == (5, 6) and f.dtype == s.dtype[name]
            assert f.numpy().tobytes() == np.ascontiguousarray(s[name]).tobytes()
        p = vek.dtype_sub_field(a, "p")
        assert p.dtype == inner
        b = vek.dtype_sub_field(p, sub_field="b")
        assert b.dtype == np.int16 and b.numpy().tolist() == s["p"]["b"].tolist()
        assert vek.dtype_sub_field(a, "x")[1:3, 2].tolist() == s["x"][1:3, 2].tolist()


def test_dtype_sub_field_errors():
    dt = np.dtype([("x", "<i4"), ("v", "<f4", (2,))])
    s = np.zeros(3, dt)
    with pytest.raises(RuntimeError) as e:
        vek.add(s, 1)
    struct_name = str(e.value)[len("Op add does not support operands with dtypes ["):-len(", int]")]
    for a, name, text in [
        (s, "z", f"dtype {struct_name} does not have a field named 'z'"),
        (s, "X", f"dtype {struct_name} does not have a field named 'X'"),
        (np.zeros(3, np.int32), "x", "dtype i32 does not have a field named 'x'"),
        (5, "x", "dtype i64 does not have a field named 'x'"),
    ]:
        with pytest.raises(RuntimeError) as e:
            vek.dtype_sub_field(a, name)
        assert str(e.value) == text
    v = vek.dtype_sub_field(s, "v")
    with pytest.raises(RuntimeError) as e:
        vek.dtype_sub_field(v, "x")
    assert str(e.value).startswith("Can only take sub-field of a struct dtype with non-custom shape, but got dtype ")
    with pytest.raises(TypeError) as e:
        vek.dtype_sub_field(s, 3)
    assert e.value.__notes__ == ["while processing 'sub_field'"]


# ---- registration ----


def test_signatures_and_registration():
    for op in ["equal", "not_equal", "less", "less_equal", "greater", "greater_equal", "maximum", "minimum"]:
        assert str(inspect.signature(getattr(vek, op))) == "(a, b)"
        assert len(getattr(vek, op).__doc__) > 80
    assert str(inspect.signature(vek.isclose)) == "(a, b, rtol, atol)"
    assert str(inspect.signature(vek.clamp)) == "(array, min=None, max=None)"
    assert str(inspect.signature(vek.where)) == "(condition, x, y)"
    assert str(inspect.signature(vek.dtype_sub_field)) == "(array, sub_field)"
    assert str(inspect.signature(vek.Array.clamp)) == "(self, /, min=None, max=None)"
    assert str(inspect.signature(vek.Array.cast)) == "(self, /, dtype)"
    names = vek.__all__
    i = names.index("where")
    assert names[i:i + 10] == ["where", "equal", "greater", "greater_equal", "isclose", "less", "less_equal",
                               "maximum", "minimum", "not_equal"]
    assert names.index("subtract") < i < names.index("clamp") < names.index("dtype_sub_field")
