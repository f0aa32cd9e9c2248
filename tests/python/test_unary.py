"""One-input functions (absolute ... round, exp ... atan, log, the float predicates, real and imag)
and the vek.Array members that forward to them."""

import ctypes
import ctypes.util
import inspect
import math

import numpy as np
import pytest

import vek

RNG = np.random.default_rng(12)
LIBM = ctypes.CDLL(ctypes.util.find_library("m"))

NUMERIC = ["bool", "uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
           "float16", "float32", "float64", "complex64", "complex128"]
FLOATS = ["float16", "float32", "float64"]
SIGNED = ["int8", "int16", "int32", "int64"]
UNSIGNED = ["uint8", "uint16", "uint32", "uint64"]
COMPLEX = ["complex64", "complex128"]
VEK_NAME = {
    "bool": "bool", "int8": "i8", "int16": "i16", "int32": "i32", "int64": "i64", "uint8": "u8", "uint16": "u16",
    "uint32": "u32", "uint64": "u64", "float16": "f16", "float32": "f32", "float64": "f64",
    "complex64": "Complex<f32>", "complex128": "Complex<f64>",
}
TRANSCENDENTAL = ["exp", "log", "sin", "cos", "tan", "asin", "acos", "atan"]

# name: (cast rule, row kinds in table order)
TABLES = {
    "absolute": ("exact", SIGNED + FLOATS + COMPLEX),
    "negative": ("safe", SIGNED + FLOATS + COMPLEX),
    "square": ("exact", SIGNED + UNSIGNED + FLOATS + COMPLEX),
    "sign": ("exact", ["int8", "uint8", "uint16", "int16", "uint32", "int32", "uint64", "int64"] + FLOATS),
    "sqrt": ("safe", FLOATS),
    "floor": ("exact", FLOATS),
    "ceil": ("exact", FLOATS),
    "round": ("exact", FLOATS),
    **{name: ("safe", FLOATS) for name in TRANSCENDENTAL},
    "is_nan": ("exact", FLOATS),
    "is_finite": ("exact", FLOATS),
    "is_infinite": ("exact", FLOATS),
    "real": ("exact", COMPLEX),
    "imag": ("exact", COMPLEX),
}
FUNCTIONS = list(TABLES)


def row_kind(name, dtype):
    """The table's row for an operand of this dtype: Exact keeps the kind, Safe takes the first row
    NumPy's safe casting reaches."""
    rule, kinds = TABLES[name]
    dtype = np.dtype(dtype)
    for k in kinds:
        if (dtype == k) if rule == "exact" else np.can_cast(dtype, k, "safe"):
            return np.dtype(k)
    return None


def result_dtype(name, row):
    if name in ("is_nan", "is_finite", "is_infinite"):
        return np.dtype(bool)
    if name in ("absolute", "real", "imag") and row.kind == "c":
        return np.dtype(np.float32 if row == np.complex64 else np.float64)
    return row


# ---- operand kinds and result dtypes ----

# A Python scalar stands alone, so it is looked up as the 64-bit type of its kind (bool stays bool).
PY_SCALARS = [(True, "bool", "bool"), (3, "int64", "int"), (2**63, "uint64", "uint"), (2.5, "float64", "float"),
              (1.5 - 2j, "complex128", "Complex")]


def operand_cases():
    for d in NUMERIC:
        yield f"array-{d}", np.array([1, 0, 1], d), d, VEK_NAME[d]
        yield f"numpy-scalar-{d}", np.array([1], d)[0], d, VEK_NAME[d]
        yield f"0d-{d}", np.array(1, d), d, VEK_NAME[d]
    for value, d, name in PY_SCALARS:
        yield f"python-{name}", value, d, name
    yield "list-int", [[1, 2], [3, 4]], "int64", "i64"
    yield "list-float", [[1.5], [2.0]], "float64", "f64"
    yield "list-bool", [True, False], "bool", "bool"


OPERANDS = list(operand_cases())
DTYPE_CASES = [(f, *case) for f in FUNCTIONS for case in OPERANDS]


@pytest.mark.parametrize("name, label, operand, dtype, shown", DTYPE_CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in DTYPE_CASES])
def test_result_dtype_follows_the_table_and_refusals_name_the_operand(name, label, operand, dtype, shown):
    f = getattr(vek, name)
    row = row_kind(name, dtype)
    if row is None:
        with pytest.raises(RuntimeError) as e:
            f(operand)
        assert str(e.value) == f"Op {name} does not support operands with dtypes [{shown}]"
        return
    r = f(operand)
    assert r.dtype == result_dtype(name, row)
    assert r.shape == np.shape(operand)
    # A scalar reads what an array of its lookup type reads.
    assert_same(r.numpy(), f(np.asarray(operand, dtype)).numpy(), nan_bits=True)


@pytest.mark.parametrize(
    "name, dtype, want",
    [
        # Rows of the written tables that the promotion rules decide.
        ("negative", "bool", "int8"), ("negative", "uint8", "int16"), ("negative", "uint16", "int32"),
        ("negative", "uint32", "int64"), ("negative", "uint64", "float64"), ("sqrt", "bool", "float16"),
        ("sqrt", "uint8", "float16"), ("sqrt", "int8", "float16"), ("sqrt", "uint16", "float32"),
        ("sqrt", "int16", "float32"), ("sqrt", "uint32", "float64"), ("sqrt", "int64", "float64"),
        ("exp", "int32", "float64"), ("log", "uint8", "float16"), ("absolute", "complex64", "float32"),
        ("absolute", "uint8", None), ("absolute", "bool", None), ("square", "uint8", "uint8"), ("square", "bool", None),
        ("sign", "uint64", "uint64"), ("sign", "complex64", None), ("floor", "int32", None),
        ("is_nan", "int32", None), ("real", "float64", None), ("imag", "complex128", "float64"),
    ],
)
def test_written_table_rows(name, dtype, want):
    if want is None:
        with pytest.raises(RuntimeError) as e:
            getattr(vek, name)(np.zeros(2, dtype))
        assert str(e.value) == f"Op {name} does not support operands with dtypes [{VEK_NAME[dtype]}]"
    else:
        assert getattr(vek, name)(np.zeros(2, dtype)).dtype == np.dtype(want)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_struct_dtype_is_refused_and_shape_is_kept(name):
    f = getattr(vek, name)
    with pytest.raises(RuntimeError) as e:
        f(np.zeros(2, [("x", "<f4"), ("y", "<f4")]))
    assert str(e.value).startswith(f"Op {name} does not support operands with dtypes [")
    x = np.ones((1, 2, 1, 3, 1, 2, 1, 2), "complex64" if name in ("real", "imag") else "float32")
    assert f(x).shape == x.shape


# ---- values against NumPy ----

def float_bits(dtype, values):
    return np.array(values, {2: np.uint16, 4: np.uint32, 8: np.uint64}[np.dtype(dtype).itemsize]).view(dtype)


# NaNs with payloads (quiet, negative, signalling), in each float width.
NAN_BITS = {
    "float16": [0x7E01, 0xFE00, 0x7C01, 0xFDFF],
    "float32": [0x7FC00001, 0xFFC00123, 0x7F800001, 0xFF80FFFF],
    "float64": [0x7FF8000000000001, 0xFFF8000000000123, 0x7FF0000000000001, 0xFFF00000DEADBEEF],
}


def float_values(dtype, n=600):
    dt = np.dtype(dtype)
    fi = np.finfo(dt)
    tiny = fi.smallest_subnormal
    special = [0.0, -0.0, np.inf, -np.inf, tiny, -tiny, fi.smallest_normal - tiny, fi.smallest_normal, fi.max,
               -fi.max, 0.5, -0.5, 1.5, 2.5, -2.5, np.nextafter(dt.type(0.5), dt.type(0)), -0.4, 1.0, -1.0,
               2.0 ** (fi.nmant + 1) + 2, np.pi, 700.0, 88.5, 11.09375, -17.0, 1e10]
    with np.errstate(over="ignore"):
        special = np.array(special, dt)
    spread = RNG.standard_normal(n) * np.exp(RNG.uniform(-8, 8, n))
    unit = RNG.uniform(-1.2, 1.2, n // 3)
    return np.concatenate([special, float_bits(dtype, NAN_BITS[dtype]), spread.astype(dt), unit.astype(dt)])


def values(dtype, n=600):
    dt = np.dtype(dtype)
    if dt == bool:
        return RNG.integers(0, 2, n).astype(bool)
    if dt.kind in "ui":
        info = np.iinfo(dt)
        extremes = [info.min, info.min + 1, info.max - 1, info.max, 0, 1, 2, 16, 255]
        if dt.kind == "i":
            extremes += [-1, -2, -16, -128]
        extremes = np.array([v for v in extremes if info.min <= v <= info.max], dt)
        return np.concatenate([extremes, RNG.integers(info.min, info.max, n, dt, True)])
    if dt.kind == "c":
        part = float_values("float32" if dt == np.complex64 else "float64", n)
        return pair(part, RNG.permutation(part), dt)
    return float_values(dtype, n)


def pair(re, im, dtype):
    z = np.empty(re.shape, dtype)
    z.real, z.imag = re, im
    return z


def bits(x):
    return x.view({1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.uint64}[x.dtype.itemsize])


def assert_same(got, want, nan_bits=False):
    """Bit for bit; NaN only as NaN unless nan_bits (quiet results are checked apart)."""
    assert got.dtype == want.dtype and got.shape == want.shape
    if want.dtype.kind == "c":
        assert_same(got.real.copy(), want.real.copy(), nan_bits)
        assert_same(got.imag.copy(), want.imag.copy(), nan_bits)
        return
    if want.dtype.kind == "f" and not nan_bits:
        nan = np.isnan(want)
        np.testing.assert_array_equal(np.isnan(got), nan)
        got, want = got[~nan], want[~nan]
    np.testing.assert_array_equal(bits(got), bits(want))


def quiet_nan_mask(x):
    """NaN elements whose quiet bit is set."""
    q = {np.dtype(np.float16): 0x0200, np.dtype(np.float32): 0x00400000, np.dtype(np.float64): 1 << 51}[x.dtype]
    return np.isnan(x) & ((bits(x) & q) != 0)


def round_half_away(x):
    t = np.trunc(x)
    d = x - t  # exact
    step = np.where(d >= 0.5, 1, np.where(d <= -0.5, -1, 0)).astype(x.dtype)
    return np.copysign(t + step, x)


def sign_of_float(x):
    one = np.copysign(np.ones_like(x), x)
    return np.where(np.isnan(x), np.array(np.nan, x.dtype), one).astype(x.dtype)


def square_complex(z):
    re, im = z.real, z.imag
    p = re * im
    return pair(re * re - im * im, p + p, z.dtype)


def hypot(z):
    """The C library's hypot of each element's parts, in the element's precision."""
    f = LIBM.hypotf if z.dtype == np.complex64 else LIBM.hypot
    c = ctypes.c_float if z.dtype == np.complex64 else ctypes.c_double
    f.restype, f.argtypes = c, [c, c]
    return np.array([f(float(v.real), float(v.imag)) for v in z], z.real.dtype)


NUMPY_REFERENCE = {
    # NumPy's complex modulus is a vectorised routine of its own, a unit in the last place off.
    "absolute": lambda x: hypot(x) if x.dtype.kind == "c" else np.absolute(x), "negative": np.negative, "sqrt": np.sqrt, "floor": np.floor, "ceil": np.ceil,
    "is_nan": np.isnan, "is_finite": np.isfinite, "is_infinite": np.isinf, "real": np.real, "imag": np.imag,
    "square": lambda x: square_complex(x) if x.dtype.kind == "c" else np.square(x),
    # Where the rules differ from NumPy's: ties away from zero, and zeros keep their sign.
    "round": round_half_away,
    "sign": lambda x: sign_of_float(x) if x.dtype.kind == "f" else np.sign(x),
}
# Bit-exact also for NaN payloads: the sign-bit operations and the component copies.
PAYLOAD_EXACT = {"absolute", "negative", "real", "imag"}

VALUE_CASES = [(f, d) for f in NUMPY_REFERENCE for d in NUMERIC if row_kind(f, d) is not None]


@pytest.mark.parametrize("name, dtype", VALUE_CASES, ids=[f"{f}-{d}" for f, d in VALUE_CASES])
def test_values_are_numpys_bit_for_bit(name, dtype):
    x = values(dtype)
    row = row_kind(name, dtype)
    got = getattr(vek, name)(x).numpy()
    with np.errstate(all="ignore"):
        want = np.asarray(NUMPY_REFERENCE[name](x.astype(row)))
    nan_bits = name in PAYLOAD_EXACT and not (name == "absolute" and row.kind in "fc" and row.itemsize <= 2 or
                                              name == "absolute" and row.kind == "c")
    assert_same(got, want, nan_bits)
    if got.dtype.kind == "f" and name not in ("absolute", "negative", "real", "imag"):
        # Every NaN these make is quiet, also from a signalling input.
        assert np.array_equal(quiet_nan_mask(got), np.isnan(got))


def test_sign_and_round_rules():
    x = np.array([0.5, 1.5, 2.5, -0.5, -2.5, 0.49999997, -0.4, 1.4, 1.6, 2.0**23 + 1], np.float32)
    np.testing.assert_array_equal(vek.round(x).numpy(), [1, 2, 3, -1, -3, 0, -0.0, 1, 2, 2.0**23 + 1])
    assert math.copysign(1, vek.round(x).numpy()[6]) == -1
    s = vek.sign(np.array([0.0, -0.0, np.inf, -np.inf, 1e-45, -3.0], np.float32)).numpy()
    np.testing.assert_array_equal(s, [1, -1, 1, -1, 1, -1])
    for dtype in FLOATS:
        nans = vek.sign(float_bits(dtype, NAN_BITS[dtype])).numpy()
        canonical = {"float16": 0x7E00, "float32": 0x7FC00000, "float64": 0x7FF8000000000000}[dtype]
        assert (bits(nans) == canonical).all()
    # f16 absolute makes a NaN quiet, keeping its payload; the sign bit is cleared.
    np.testing.assert_array_equal(bits(vek.absolute(float_bits("float16", [0x7C01, 0xFE00])).numpy()),
                                  [0x7E01, 0x7E00])


def test_integer_extremes_wrap():
    m = np.array([-128, -127, 0, 5], np.int8)
    np.testing.assert_array_equal(vek.absolute(m).numpy(), [-128, 127, 0, 5])
    np.testing.assert_array_equal(vek.negative(m).numpy(), [-128, 127, 0, -5])
    np.testing.assert_array_equal(vek.square(np.array([12, -12, 16, -128, 127], np.int8)).numpy(),
                                  [-112, -112, 0, 0, 1])
    np.testing.assert_array_equal(vek.negative(np.array([True, False])).numpy(), np.array([-1, 0], np.int8))
    big = np.array([2**64 - 1, 0], np.uint64)
    np.testing.assert_array_equal(vek.negative(big).numpy(), [-(2.0**64), -0.0])


# ---- transcendentals: the C library's function of each width ----

LIBM_NAMES = {"exp": "exp", "log": "log", "sin": "sin", "cos": "cos", "tan": "tan", "asin": "asin",
              "acos": "acos", "atan": "atan"}


def libm(name, dtype):
    f64 = getattr(LIBM, LIBM_NAMES[name])
    f64.restype, f64.argtypes = ctypes.c_double, [ctypes.c_double]
    f32 = getattr(LIBM, LIBM_NAMES[name] + "f")
    f32.restype, f32.argtypes = ctypes.c_float, [ctypes.c_float]
    if dtype == "float64":
        return lambda x: np.array([f64(float(v)) for v in x], np.float64)
    # f16 goes through the f32 function and rounds once to f16.
    def narrowed(x):
        with np.errstate(over="ignore"):
            return np.array([f32(float(v)) for v in x], np.float32).astype(dtype)
    return narrowed


def ordered(x):
    """Floats as integers in the order of their values, one apart per unit in the last place."""
    u = bits(x).astype(np.uint64)
    sign = np.uint64(1) << np.uint64(8 * x.dtype.itemsize - 1)
    magnitude = (u & (sign - np.uint64(1))).astype(np.int64)
    return np.where((u & sign) != 0, -magnitude, magnitude)


TRANSCENDENTAL_CASES = [(f, d) for f in TRANSCENDENTAL for d in FLOATS]


@pytest.mark.parametrize("name, dtype", TRANSCENDENTAL_CASES, ids=[f"{f}-{d}" for f, d in TRANSCENDENTAL_CASES])
def test_transcendentals_are_the_c_library_and_near_numpy(name, dtype):
    x = float_values(dtype)
    got = getattr(vek, name)(x).numpy()
    assert got.dtype == np.dtype(dtype)
    assert_same(got, libm(name, dtype)(x))
    with np.errstate(all="ignore"):
        want = getattr(np, {"asin": "arcsin", "acos": "arccos", "atan": "arctan"}.get(name, name))(x)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    finite = ~np.isnan(want)
    # NumPy uses its own vectorised routines: a few units in the last place apart at most.
    assert np.abs(ordered(got[finite]) - ordered(want[finite])).max() <= {"float16": 1, "float32": 4, "float64": 2}[dtype]


def test_transcendental_edges():
    f16 = np.array([0.0, -0.0, 11.0859375, 11.09375, -17.0, -18.0], np.float16)
    np.testing.assert_array_equal(bits(vek.exp(f16).numpy()), [0x3C00, 0x3C00, 0x7BF7, 0x7C00, 0x0001, 0x0000])
    assert vek.exp(np.array([5], np.uint8)).numpy().tolist() == [148.375]
    r = vek.exp(1)
    assert r.shape == () and r.dtype == np.float64 and r.item() == math.e
    got = vek.acos(np.array([1.0, 0.0, -1.0, 2.0], np.float32)).numpy()
    np.testing.assert_allclose(got[:3], [0, np.pi / 2, np.pi], rtol=1e-7)
    assert math.isnan(got[3])
    got = vek.log(np.array([0.0, -0.0, -1.0, np.inf], np.float32)).numpy()
    assert got[0] == got[1] == -np.inf and math.isnan(got[2]) and got[3] == np.inf


# ---- log with a base ----


def test_log_bases():
    x = np.array([1.0, 2.0, 8.0], np.float32)
    r = vek.log(x, base=2)
    assert r.dtype == np.float32 and "storage=Map<Op1<Ln<" in repr(r)
    np.testing.assert_allclose(r.numpy(), [0, 1, 3], rtol=1e-6)
    np.testing.assert_allclose(vek.log(np.array([1.0, 10.0, 100.0]), 10).numpy(), [0, 1, 2], atol=1e-10)
    for plain in (vek.log(x), vek.log(x, None), vek.log(x, base=None), vek.asarray(x).log()):
        assert "storage=Ln<" in repr(plain)
    near_e = vek.log(x, math.e).numpy()
    np.testing.assert_allclose(near_e, np.log(x), rtol=1e-6)


@pytest.mark.parametrize("dtype", FLOATS)
def test_log_with_a_base_is_ln_times_the_rounded_factor(dtype):
    x = np.abs(float_values(dtype))
    for base in [2, 10, 3, 0.5, 1e-3, np.float32(7.5), True]:
        with np.errstate(divide="ignore"):
            inv = np.float64(1.0) / np.float64(math.log(float(base)))
        if dtype == "float64":
            factor, lnx = np.float64(inv), libm("log", dtype)(x)
        else:
            # The factor is rounded to f32 and then to f16: two roundings.
            factor = np.float32(inv).astype(dtype)
            lnx = libm("log", dtype)(x)
        with np.errstate(all="ignore"):
            if dtype == "float16":
                want = (lnx.astype(np.float32) * np.float32(factor)).astype(np.float16)
            else:
                want = lnx * factor
        assert_same(vek.log(x, base).numpy(), want)


@pytest.mark.parametrize(
    "base, inside",
    [
        (1, [np.inf, np.nan, -np.inf, -np.inf, np.inf]),
        (0, [-0.0, -0.0, 0.0, np.nan, np.nan]),
        (np.inf, [0.0, 0.0, -0.0, np.nan, np.nan]),
        (-2, [np.nan] * 5),
        (np.nan, [np.nan] * 5),
    ],
)
def test_log_bases_without_a_value_of_their_own_give_the_formulas_results(base, inside):
    x = np.array([4.0, 1.0, 0.5, 0.0, np.inf])
    got = vek.log(x, base).numpy()
    assert_same(got, np.array(inside))
    assert vek.log(x.astype(np.float32), base).dtype == np.float32


def test_log_f16_factor_beyond_the_range_is_infinite():
    x = np.array([2.0, 1.0, 0.5], np.float16)
    got = vek.log(x, 1.00001).numpy()
    assert got[0] == np.inf and math.isnan(got[1]) and got[2] == -np.inf
    assert np.isfinite(vek.log(x.astype(np.float32), 1.00001).numpy()).all()
    # ln 8 rounds to f16 before it meets the f16 factor 1/ln 2.
    assert vek.log(np.array([8.0], np.float16), 2).numpy()[0] == 3.0


@pytest.mark.parametrize(
    "base, error, text",
    [("2", TypeError, "must be real number, not str"), (2**2000, OverflowError, "int too large to convert to float"),
     ([2], TypeError, "must be real number, not list")],
)
def test_log_base_conversion_errors_name_the_argument(base, error, text):
    for call in (lambda: vek.log(np.ones(2), base), lambda: vek.asarray(np.ones(2)).log(base=base),
                 # The base is converted before the array is looked at.
                 lambda: vek.log(np.ones(2, np.complex64), base)):
        with pytest.raises(error) as e:
            call()
        assert str(e.value) == text
        assert e.value.__notes__ == ["while processing 'base'"]


def test_log_refuses_complex_after_the_base():
    with pytest.raises(RuntimeError) as e:
        vek.log(np.ones(2, np.complex128), 2.0)
    assert str(e.value) == "Op log does not support operands with dtypes [Complex<f64>]"


# ---- predicates and complex parts ----


def test_predicates_on_the_listed_patterns():
    f = np.array([np.nan, 1.0, np.inf, -1.0], np.float32)
    assert vek.is_nan(f).numpy().tolist() == [True, False, False, False]
    assert vek.is_finite(np.array([1.0, np.nan, np.inf, -np.inf])).numpy().tolist() == [True, False, False, False]
    assert vek.is_infinite(np.array([np.inf, -np.inf, np.nan, 1.0])).numpy().tolist() == [True, True, False, False]
    h = float_bits("float16", [0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFE00, 0x7BFF, 0x0001, 0x8000])
    assert vek.is_nan(h).numpy().tolist() == [False, False, True, True, True, False, False, False]
    assert vek.is_finite(h).numpy().tolist() == [False, False, False, False, False, True, True, True]
    assert vek.is_infinite(h).numpy().tolist() == [True, True, False, False, False, False, False, False]
    r = vek.is_nan(math.nan)
    assert r.shape == () and r.dtype == bool and r.item() is True


def test_complex_parts():
    z = np.array([1 + 2j, 3 - 4j, -5 + 6j], np.complex64)
    re, im = vek.real(z), vek.imag(z)
    assert re.dtype == im.dtype == np.float32 and re.shape == z.shape
    assert re.numpy().tolist() == [1, 3, -5] and im.numpy().tolist() == [2, -4, 6]
    r = vek.real(1 + 2j)
    assert r.shape == () and r.dtype == np.float64 and r.item() == 1.0
    assert vek.imag(np.complex64(1 - 2j)).item() == -2.0
    # The components' bits pass unchanged: signalling NaNs, payloads, minus zero.
    parts = float_bits("float64", [0x7FF0000000000001, 0x8000000000000000, 0xFFF8000000000123, 0x3FF0000000000000])
    w = pair(parts[::2], parts[1::2], np.complex128)
    np.testing.assert_array_equal(bits(vek.real(w).numpy()), bits(parts[::2]))
    np.testing.assert_array_equal(bits(vek.imag(w).numpy()), bits(parts[1::2]))


# ---- layouts and laziness ----

LAYOUT_DTYPE = {"absolute": "int16", "negative": "uint8", "square": "complex64", "sign": "int32",
                "sqrt": "float16", "real": "complex128", "imag": "complex64", "is_nan": "float16",
                "is_finite": "float32", "is_infinite": "float64", "floor": "float32", "ceil": "float64",
                "round": "float16", "exp": "float32", "log": "float64", "sin": "float16", "cos": "float32",
                "tan": "float64", "asin": "float32", "acos": "float16", "atan": "float64"}
SMALL = {"block_shape": [4, 8, 3], "read_size": (64, 256)}
LAYOUTS = {
    "C": lambda x: (x, x),
    "F": lambda x: (np.asfortranarray(x), x),
    "strided": lambda x: (x[::2, 1::3, 1:], x[::2, 1::3, 1:]),
    "transposed": lambda x: (x.transpose(2, 0, 1), x.transpose(2, 0, 1)),
    "broadcast": lambda x: (np.broadcast_to(x[:1, :, :1], x.shape), np.broadcast_to(x[:1, :, :1], x.shape)),
    "compact": lambda x: (vek.compact(x, params=SMALL), x),
    "compact-F": lambda x: (vek.compact(np.asfortranarray(x), params=SMALL), x),
}
LAYOUT_CASES = [(f, layout) for f in FUNCTIONS for layout in LAYOUTS]


@pytest.mark.parametrize("name, layout", LAYOUT_CASES, ids=[f"{f}-{lay}" for f, lay in LAYOUT_CASES])
def test_every_layout_reads_the_same_values(name, layout):
    dtype = LAYOUT_DTYPE[name]
    x = values(dtype, 2000)[: 11 * 17 * 9].reshape(11, 17, 9)
    operand, dense = LAYOUTS[layout](x)
    dense = np.ascontiguousarray(dense)
    f = getattr(vek, name)
    want = f(dense).numpy()
    r = f(operand)
    assert_same(r.numpy(), want, nan_bits=True)
    # Regions read on their own, the output handed in, and a transposed output.
    n0, n1, _ = want.shape
    assert_same(r[1 : n0 - 1, n1 // 3 :, 1], want[1 : n0 - 1, n1 // 3 :, 1], nan_bits=True)
    out = np.empty(want.shape[::-1], want.dtype).T
    assert_same(r.numpy(out=out), want, nan_bits=True)


def test_building_reads_nothing():
    x = np.array([4.0, 9.0, 16.0], np.float32)
    r = vek.sqrt(vek.absolute(x))
    x[:] = [1.0, 25.0, 36.0]  # the NumPy memory is read only now
    np.testing.assert_array_equal(r.numpy(), [1.0, 5.0, 6.0])
    # A division by zero panics when read, never when the chain is built.
    lazy = vek.sqrt(vek.negative(vek.floor_divide(np.array([1, 2], np.int32), np.array([1, 0], np.int32))))
    assert lazy.dtype == np.float64
    with pytest.raises(vek.Panic):
        lazy.numpy()


def test_chain_over_a_compact_array_equals_numpy():
    x = (RNG.standard_normal((300, 257)) * 100).astype(np.float32)
    a = vek.compact(x, params={"block_shape": [32, 32], "read_size": (4096, 16384)})
    r = vek.sqrt(vek.absolute(a) + 1)
    assert r.dtype == np.float32
    want = np.sqrt(np.abs(x) + np.float32(1))
    assert_same(r.numpy(), want)
    assert_same(r[100:133, 31:97], want[100:133, 31:97])
    assert_same(vek.round(vek.exp(a / 100)).compact().numpy(), round_half_away(np.exp(x / np.float32(100))))


# ---- members, signatures, registration ----


def test_members_and_operators_equal_the_functions():
    x = values("float32", 50)
    a = vek.asarray(x)
    for method, name in [("abs", "absolute"), ("negative", "negative"), ("square", "square"), ("sqrt", "sqrt"),
                         ("sign", "sign"), ("floor", "floor"), ("ceil", "ceil"), ("round", "round"), ("exp", "exp"),
                         ("log", "log"), ("sin", "sin"), ("cos", "cos"), ("tan", "tan"), ("asin", "asin"),
                         ("acos", "acos"), ("atan", "atan"), ("is_nan", "is_nan"), ("is_finite", "is_finite"),
                         ("is_infinite", "is_infinite")]:
        assert_same(getattr(a, method)().numpy(), getattr(vek, name)(x).numpy(), nan_bits=True)
    assert_same((-a).numpy(), vek.negative(x).numpy(), nan_bits=True)
    assert_same(abs(a).numpy(), vek.absolute(x).numpy(), nan_bits=True)
    assert_same(a.log(3).numpy(), vek.log(x, 3).numpy(), nan_bits=True)
    assert (-vek.asarray(np.array([1, 2], np.uint8))).dtype == np.int16
    z = vek.asarray(pair(x, x[::-1], np.complex64))
    assert_same(z.real.numpy(), vek.real(z).numpy(), nan_bits=True)
    assert_same(z.imag.numpy(), vek.imag(z).numpy(), nan_bits=True)
    for call in (lambda: abs(vek.asarray(np.zeros(2, np.uint8))), lambda: a.real, lambda: a.imag):
        with pytest.raises(RuntimeError):
            call()
    with pytest.raises(RuntimeError) as e:
        a.real
    assert str(e.value) == "Op real does not support operands with dtypes [f32]"


def test_arguments():
    x = np.array([1.0, 2.0])
    assert_same(vek.negative(array=x).numpy(), -x)
    assert_same(vek.log(array=x, base=2.0).numpy(), np.log2(x))
    for call in (lambda: vek.negative(x, x), lambda: vek.negative(), lambda: vek.sqrt(x, base=2),
                 lambda: vek.log(x, 2, 3), lambda: vek.asarray(x).sqrt(1), lambda: vek.asarray(x).log(2, 3)):
        with pytest.raises(TypeError):
            call()


def test_signatures_and_registration():
    for name in FUNCTIONS:
        want = "(array, base=None)" if name == "log" else "(array)"
        assert str(inspect.signature(getattr(vek, name))) == want
        assert "\n    vek." in getattr(vek, name).__doc__  # an example
    assert str(inspect.signature(vek.Array.log)) == "(self, /, base=None)"
    assert str(inspect.signature(vek.Array.abs)) == "(self, /)"
    names = vek.__all__
    i = names.index("absolute")
    assert names[i : i + 16] == ["absolute", "acos", "asin", "atan", "ceil", "cos", "exp", "floor", "log",
                                 "negative", "round", "sign", "sin", "sqrt", "square", "tan"]
    assert names.index("is_finite") < names.index("is_infinite") < names.index("is_nan") < names.index("imag") \
        < names.index("real")
