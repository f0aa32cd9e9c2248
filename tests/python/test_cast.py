"""vek.cast, and the dtype argument of vek.asarray and vek.compact."""

import inspect
import math

import numpy as np
import pytest

import vek

REAL = ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16", "float32", "float64"]
COMPLEX = ["complex64", "complex128"]
INTS = [t for t in REAL if t.startswith(("int", "uint"))]
FLOATS = ["float16", "float32", "float64"]
VEK_NAME = {
    "bool": "bool", "int8": "i8", "int16": "i16", "int32": "i32", "int64": "i64", "uint8": "u8", "uint16": "u16",
    "uint32": "u32", "uint64": "u64", "float16": "f16", "float32": "f32", "float64": "f64",
    "complex64": "Complex<f32>", "complex128": "Complex<f64>",
}


def source_values(src, dst):
    """Values of `src` whose conversion to `dst` NumPy's astype defines the way vek does."""
    if src == "bool":
        return np.array([False, True, True, False])
    if src in INTS:
        info = np.iinfo(src)
        return np.array([0, 1, 2, 100, 127, info.max, info.min, info.max - 1, info.min + 1, info.max // 3], src)
    if src in COMPLEX:
        return np.array([0, 1 + 2j, -3.5 - 0j, 1e-30j, complex(np.nan, 0), complex(0, -np.inf)], src)
    if dst in INTS:
        # Inside every integer target; outside it the two differ (see test_float_to_int_saturates).
        return np.array([0.0, -0.0, 0.5, 1.7, 2.5, 99.99, 126.9, 127.0], src)
    return np.array([0.0, -0.0, 0.1, -1.7, 2.5, 1e-7, 6e-8, 65504.0, -70000.0, 1e30, np.inf, -np.inf, np.nan], src)


PAIRS = [(s, d) for s in REAL for d in REAL + COMPLEX] + [(s, d) for s in COMPLEX for d in COMPLEX + ["bool"]]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("src, dst", PAIRS, ids=[f"{s}-{d}" for s, d in PAIRS])
def test_every_supported_pair_matches_astype(src, dst):
    x = source_values(src, dst)
    r = vek.cast(vek.asarray(x), dst)
    assert r.dtype == np.dtype(dst)
    got = r.numpy()
    want = x.astype(dst)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    if dst in FLOATS:  # signs of zeros and infinities too
        assert np.array_equal(np.signbit(got), np.signbit(want))


def saturated(v, dst):
    info = np.iinfo(dst)
    if math.isnan(v):
        return 0
    if math.isinf(v):
        return info.max if v > 0 else info.min
    return min(max(math.trunc(v), info.min), info.max)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("src", FLOATS)
@pytest.mark.parametrize("dst", INTS)
def test_float_to_int_truncates_and_saturates(src, dst):
    # NumPy leaves out-of-range values to the platform; vek saturates and maps NaN to 0.
    x = np.array([np.nan, np.inf, -np.inf, 1e20, -1e20, 300.7, -300.7, -1.5, -0.5, 65504, -65504,
                  2.0**31 + 0.5, -(2.0**31) - 1, 2.0**32, 2.0**63, -(2.0**63), 2.0**64, 1.9, -1.9], src)
    got = vek.cast(x, dst).numpy()
    want = np.array([saturated(float(v), dst) for v in x], dst)
    np.testing.assert_array_equal(got, want)


def test_f64_to_f16_rounds_through_f32():
    # 1 + 2**-11 + 2**-40 rounds to 1 + 2**-11 in f32, a tie that goes to the even 1.0 in f16
    # (NumPy's single rounding gives 1 + 2**-10).
    x = np.array([1 + 2.0**-11 + 2.0**-40, 65519.0, 65520.0, -1e300])
    got = vek.cast(x, np.float16).numpy()
    np.testing.assert_array_equal(got, np.array([1.0, 65504.0, np.inf, -np.inf], np.float16))


def test_to_bool_is_not_zero():
    b = vek.cast(np.array([0, 1, -2, 0], np.int32), bool)
    assert b.numpy().tolist() == [False, True, True, False]
    f = vek.cast(np.array([0.0, -0.0, np.nan, 1e-300]), "bool")
    assert f.numpy().tolist() == [False, False, True, True]
    c = vek.cast(np.array([0j, complex(0, np.nan), complex(-0.0, 0.0), 2j], np.complex64), np.bool_)
    assert c.numpy().tolist() == [False, True, False, True]


def test_python_and_numpy_scalars_cast_as_64_bit_constants():
    assert vek.cast(300.7, np.uint8).item() == 255
    assert vek.cast(-1, np.uint16).item() == 65535
    assert vek.cast(float("nan"), np.int32).item() == 0
    r = vek.cast(True, "int8")
    assert r.dtype == np.int8 and r.item() == 1 and r.shape == ()
    assert vek.cast(np.float32(0.1), np.float64).item() == float(np.float32(0.1))
    assert vek.cast([[1.5, -2.5]], "i2").numpy().tolist() == [[1, -2]]


@pytest.mark.parametrize("src", COMPLEX)
@pytest.mark.parametrize("dst", REAL[1:])
def test_complex_to_real_is_refused(src, dst):
    with pytest.raises(TypeError) as e:
        vek.cast(np.zeros(2, src), dst)
    assert str(e.value) == f"Unsupported cast from {VEK_NAME[src]} to {VEK_NAME[dst]}"


def test_dtype_argument_errors():
    a = vek.asarray(np.arange(4, dtype=np.int32))
    with pytest.raises(TypeError) as e:
        vek.cast(a, None)
    assert str(e.value) == "dtype must be a dtype-like object, not None"
    with pytest.raises(TypeError) as e:
        vek.cast(a, "flaot32")
    with pytest.raises(TypeError) as numpy_error:
        np.dtype("flaot32")
    assert str(e.value) == str(numpy_error.value)
    with pytest.raises(ValueError) as e:
        vek.cast(a, "datetime64[ns]")
    assert str(e.value) == "Unsupported dtype: dtype('<M8[ns]')"
    with pytest.raises(TypeError) as e:
        vek.cast(a, ("f4", (3,)))
    assert str(e.value) == "Unsupported cast from i32 to Dtype { scalar: F32, shape: [3], itemsize: 12, alignment: 4 }"
    # The array is converted before the dtype is looked at.
    with pytest.raises(ValueError) as e:
        vek.cast(np.zeros(9 * (1,)), None)
    assert str(e.value) == "Number of dimensions 9 exceeds the maximum supported 8"
    with pytest.raises(TypeError):
        vek.cast(a)
    with pytest.raises(TypeError):
        vek.cast(a, "f4", "f8")


STRUCT = np.dtype([("x", "<i4"), ("y", "<i4")])
STRUCT_TEXT = ('Dtype { fields: [("x", 0, Dtype { scalar: I32, shape: [], itemsize: 4, alignment: 4 }), '
               '("y", 4, Dtype { scalar: I32, shape: [], itemsize: 4, alignment: 4 })], shape: [], itemsize: 8, '
               'alignment: 1 }')


def test_struct_dtypes_cast_only_to_themselves():
    s = np.zeros(3, STRUCT)
    s["x"] = [1, 2, 3]
    same = vek.cast(s, STRUCT)
    assert repr(same) == f"Array(shape=(3,), dtype={STRUCT_TEXT}, storage=Plain)"
    assert same.numpy()["x"].tolist() == [1, 2, 3]
    with pytest.raises(TypeError) as e:
        vek.cast(s, np.int32)
    assert str(e.value) == f"Unsupported cast from {STRUCT_TEXT} to i32"
    with pytest.raises(TypeError) as e:
        vek.cast(np.zeros(3, np.int32), STRUCT)
    assert str(e.value) == f"Unsupported cast from i32 to {STRUCT_TEXT}"


def test_cast_to_own_dtype_shares_the_storage():
    x = np.arange(4, dtype=np.float32)
    a = vek.asarray(x)
    d = np.dtype("float32")
    r = vek.cast(a, d)
    assert r is not a
    assert r.dtype is d
    assert repr(r) == "Array(shape=(4,), dtype=f32, storage=Plain)"
    x[1] = 7
    assert r.numpy().tolist() == [0, 7, 2, 3]


def test_cast_is_lazy_and_reports_the_given_descriptor():
    x = np.arange(4, dtype=np.int32)
    d = np.dtype(np.float64)
    r = vek.cast(x, d)
    assert repr(r) == "Array(shape=(4,), dtype=f64, storage=Cast<Plain>)"
    assert r.dtype is d
    x[0] = 10  # nothing was read when the cast was built
    assert r.numpy().tolist() == [10.0, 1.0, 2.0, 3.0]
    big = vek.cast(np.arange(6, dtype=np.uint8).reshape(2, 3), ">i4")
    assert big.dtype == np.dtype("int32") and big.numpy().tolist() == [[0, 1, 2], [3, 4, 5]]


def test_asarray_dtype():
    a = vek.asarray(np.arange(3, dtype=np.int16))
    assert vek.asarray(a) is a
    assert vek.asarray(a, dtype=None) is a
    same = vek.asarray(a, dtype=np.int16)
    assert same is not a and repr(same) == "Array(shape=(3,), dtype=i16, storage=Plain)"
    f = vek.asarray(a, dtype="float64")
    assert repr(f) == "Array(shape=(3,), dtype=f64, storage=Cast<Plain>)"
    assert f.numpy().tolist() == [0.0, 1.0, 2.0]
    lst = vek.asarray([1, 2, 3], dtype=np.float32)
    assert lst.dtype == np.float32 and lst.numpy().tolist() == [1.0, 2.0, 3.0]
    five = vek.asarray(5, dtype="u1", params={"compression_level": 5})
    assert five.shape == () and five.item() == 5 and five.dtype == np.uint8
    with pytest.raises(TypeError) as e:
        vek.asarray(np.zeros(2, np.complex128), dtype="f8")
    assert str(e.value) == "Unsupported cast from Complex<f64> to f64"
    with pytest.raises(TypeError):
        vek.asarray([1], "f4")  # dtype is keyword-only
    with pytest.raises(TypeError):
        vek.asarray([1], dtype="f4", params=[1])


def test_compact_dtype():
    c = vek.compact([1, 2, 3], dtype="float32")
    assert repr(c) == "Array(shape=(3,), dtype=f32, storage=Compact)"
    assert c.numpy().tolist() == [1.0, 2.0, 3.0]
    x = np.linspace(-300, 300, 1001)
    s = vek.compact(x, dtype=np.int8, params={"block_shape": [100]})
    np.testing.assert_array_equal(s.numpy(), np.array([saturated(v, "int8") for v in x], np.int8))
    assert repr(vek.compact(x, dtype=None)) == "Array(shape=(1001,), dtype=f64, storage=Compact)"
    with pytest.raises(TypeError) as e:
        vek.compact(np.zeros(3, np.complex128), dtype="i4")
    assert str(e.value) == "Unsupported cast from Complex<f64> to i32"
    # params are checked first, then the array, then the dtype.
    with pytest.raises(Exception) as params_error:
        vek.compact(np.zeros(3), params={"bogus": 1})
    with pytest.raises(type(params_error.value)) as e:
        vek.compact(np.zeros(3, np.complex128), dtype="i4", params={"bogus": 1})
    assert str(e.value) == str(params_error.value)
    with pytest.raises(RuntimeError) as e:
        vek.compact(np.zeros(4), dtype="f4", params={"block_shape": [2, 2]})
    assert str(e.value) == "ndim does not match block_shape length: expected 1, got 2"
    with pytest.raises(TypeError):
        vek.compact(np.zeros(3), "f4")  # dtype is keyword-only


def test_signatures_and_registration():
    assert str(inspect.signature(vek.cast)) == "(array, dtype)"
    names = vek.__all__
    assert names[1:6] == ["compact", "read_array", "write_array", "asarray", "cast"]
