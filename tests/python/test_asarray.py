"""vek.asarray and the conversion of Python values into arrays (operands)."""

import enum

import numpy as np
import pytest

import vek


class Small(enum.IntEnum):
    TWO = 2


# (value, vek dtype name, storage, value read back)
SCALARS = [
    (True, "bool", "Scalar", True),
    (np.bool_(False), "bool", "Scalar", False),
    (5, "i64", "Scalar", 5),
    (-1, "i64", "Scalar", -1),
    (2**63 - 1, "i64", "Scalar", 2**63 - 1),
    (-(2**63), "i64", "Scalar", -(2**63)),
    (2**63, "u64", "Scalar", 2**63),
    (2**64 - 1, "u64", "Scalar", 2**64 - 1),
    (Small.TWO, "i64", "Scalar", 2),
    (1.5, "f64", "Scalar", 1.5),
    (1 + 2j, "Complex<f64>", "Scalar", 1 + 2j),
    (np.float64(1.5), "f64", "Scalar", 1.5),
    (np.float32(0.1), "f32", "Scalar", float(np.float32(0.1))),
    (np.float16(0.1), "f16", "Scalar", float(np.float16(0.1))),
    (np.float16(np.inf), "f16", "Scalar", float("inf")),
    (np.int8(-3), "i8", "Scalar", -3),
    (np.int16(-300), "i16", "Scalar", -300),
    (np.int32(7), "i32", "Scalar", 7),
    (np.uint8(255), "u8", "Scalar", 255),
    (np.uint16(65535), "u16", "Scalar", 65535),
    (np.uint32(2**32 - 1), "u32", "Scalar", 2**32 - 1),
    (np.uint64(2**64 - 1), "u64", "Scalar", 2**64 - 1),
    (np.complex64(0.1 - 2j), "Complex<f32>", "Scalar", complex(np.complex64(0.1 - 2j))),
    (np.array(0.25, np.float32), "f32", "Scalar", 0.25),
    (np.array(-4, ">i2"), "i16", "Scalar", -4),
]


@pytest.mark.parametrize("value, dtype, storage, back", SCALARS, ids=[repr(s[0]) for s in SCALARS])
def test_scalars_become_constants_of_their_exact_type(value, dtype, storage, back):
    a = vek.asarray(value)
    assert repr(a) == f"Array(shape=(), dtype={dtype}, storage={storage})"
    got = a.item()
    assert got == back and type(got) is type(back if not isinstance(back, bool) else True)
    if not isinstance(value, (int, float, complex)):
        assert a.numpy().dtype == np.asarray(value).dtype.newbyteorder("=")


@pytest.mark.parametrize("value", [2**64, -(2**63) - 1], ids=repr)
def test_integers_beyond_64_bits(value):
    with pytest.raises(OverflowError) as e:
        vek.asarray(value)
    assert str(e.value) == "Integer value is too large to fit in 64 bits"


@pytest.mark.parametrize(
    "value",
    [
        [[1, 2], [3, 4]],
        [1.5, 2.5],
        [True, False],
        [[1 + 1j]],
        ((1, 2), (3, 4)),
        range(5),
    ],
    ids=repr,
)
def test_sequences_become_what_numpy_makes_of_them(value):
    a = vek.asarray(value)
    want = np.asarray(value)
    assert repr(a).endswith("storage=Plain)")
    assert a.dtype == want.dtype and a.shape == want.shape
    assert np.array_equal(a.numpy(), want)


def test_numpy_arrays_are_wrapped_without_copying():
    x = np.zeros((3, 4), np.float32)
    a = vek.asarray(x)
    x[1, 2] = 5
    assert a[1, 2] == 5


def test_structured_dtypes():
    packed = np.dtype([("x", "<i4"), ("y", "<f8")])
    aligned = np.dtype([("x", "<i4"), ("y", "<f8")], align=True)
    nested = np.dtype([("p", packed), ("v", "<u2", (3,))])
    for dt in (packed, aligned, nested):
        x = np.zeros(5, dt)
        x.view(np.uint8)[:] = np.arange(x.nbytes, dtype=np.uint8)
        a = vek.asarray(x)
        assert a.dtype == dt
        assert a.numpy().tobytes() == x.tobytes()
    zero_d = vek.asarray(np.zeros((), packed))
    assert repr(zero_d).endswith("storage=Plain)") and zero_d.shape == ()
    assert zero_d.item() == (0, 0.0)


def test_big_endian_structs_are_read_in_native_order():
    x = np.array([(1, 2.5), (-3, 4.25)], dtype=[("a", ">i4"), ("b", ">f8")])
    a = vek.asarray(x)
    assert a.dtype == np.dtype([("a", "<i4"), ("b", "<f8")])
    got = a.numpy()
    assert got["a"].tolist() == [1, -3] and got["b"].tolist() == [2.5, 4.25]


def test_asarray_of_an_array_is_the_array():
    a = vek.asarray([1, 2])
    assert vek.asarray(a) is a
    assert vek.asarray(a, params={"block_size": 64}) is a


REFUSED = [
    (np.zeros((1,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (np.arange(5)[::-1], ValueError, "Negative strides are not supported"),
    (np.zeros((2, 3))[:, ::-1], ValueError, "Negative strides are not supported"),
    (np.arange(5)[::-1][:1], ValueError, "Negative strides are not supported"),
    (np.flip(np.arange(1.0)), ValueError, "Negative strides are not supported"),
    (np.zeros((1, 3))[::-1], ValueError, "Negative strides are not supported"),
    (
        np.zeros(3, np.dtype([])),
        ValueError,
        "arrays of a zero-sized dtype are not supported: Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }",
    ),
    (np.array(["a"]), ValueError, "Unsupported dtype: dtype('<U1')"),
    (np.array([None]), ValueError, "Unsupported dtype: dtype('O')"),
]


@pytest.mark.parametrize("value, exc, message", REFUSED, ids=[r[2][:40] for r in REFUSED])
def test_refused_values(value, exc, message):
    with pytest.raises(exc) as e:
        vek.asarray(value)
    assert str(e.value) == message


# A negative stride is refused on every dim, also on one that is never stepped along (length 0 or
# 1), where NumPy calls the view C-contiguous and np.ascontiguousarray hands it back unchanged;
# x.copy() is the remedy.
NEVER_STEPPED = [
    np.arange(1)[::-1],
    np.arange(6).reshape(3, 2)[::-1][:1],
    np.arange(6).reshape(2, 3)[::-1][1:],
    np.arange(6).reshape(2, 3)[:, ::-1][:, :1],
    np.zeros((1, 3))[::-1],
    np.arange(4)[::-1][:0],
    np.lib.stride_tricks.as_strided(np.zeros(3), (3, 0), (-8, 8)),
]


@pytest.mark.parametrize("x", NEVER_STEPPED, ids=lambda x: f"{x.shape}{x.strides}")
def test_negative_strides_are_refused_on_dims_never_stepped_along_too(x, tmp_path):
    uses = [vek.asarray, vek.compact, lambda v: vek.write_array(v, tmp_path / "x.vek"), vek.flip, vek.sum, vek.sqrt,
            lambda v: vek.add(v, 1), lambda v: vek.asarray(np.zeros(x.shape)) * v, lambda v: vek.where(True, v, 0),
            lambda v: vek.concatenate([v, v])]
    if x.flags.c_contiguous:  # np.ascontiguousarray hands such a view back as it is
        uses.append(lambda v: vek.asarray(np.ascontiguousarray(v)))
    for use in uses:
        with pytest.raises(ValueError) as e:
            use(x)
        assert str(e.value) == "Negative strides are not supported"
    assert not (tmp_path / "x.vek").exists()
    want = x.copy()
    for a in (vek.asarray(x.copy()), vek.compact(x.copy())):
        np.testing.assert_array_equal(a.numpy(), want)


def test_numpy_errors_pass_through():
    with pytest.raises(ValueError, match="inhomogeneous"):
        vek.asarray([[1], [1, 2]])


def test_params_argument():
    with pytest.raises(TypeError) as e:
        vek.asarray([1], params=[1])
    assert str(e.value) == "expected dict, got list"
    assert e.value.__notes__ == ["while processing 'params'"]
    # A params error is reported before a problem with the value.
    with pytest.raises(TypeError, match="^Unexpected array params kwargs: zz$"):
        vek.asarray(np.zeros((1,) * 9), params={"zz": 1})
    a = vek.asarray(np.zeros((4, 4)), params={"block_shape": [2, 2], "compression_level": 5})
    assert a.shape == (4, 4)
    # A block shape that cannot describe the array is judged where it is used, not here.
    with pytest.raises(RuntimeError, match="^ndim does not match block_shape length: expected 1, got 2$"):
        vek.asarray(np.zeros(4), params={"block_shape": [2, 2]})
