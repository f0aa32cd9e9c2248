"""The class vek.Array: what it is, its properties and special methods, its text form."""

import gc
import inspect
import threading
import weakref

import numpy as np
import pytest

import vek


def test_class_has_no_constructor_and_cannot_be_subclassed():
    with pytest.raises(TypeError):
        vek.Array()
    with pytest.raises(TypeError):
        type("Sub", (vek.Array,), {})
    assert vek.Array.__module__ == "vek" and vek.Array.__name__ == "Array"


def test_instances_are_unhashable_without_dict_or_weakrefs():
    a = vek.asarray([1, 2, 3])
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(AttributeError):
        a.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(a)
    with pytest.raises(TypeError):
        vek.Array.shape = None


@pytest.mark.parametrize(
    "value, shape",
    [
        (np.zeros((2, 3), np.float32), (2, 3)),
        (np.zeros(5, np.int8), (5,)),
        (np.zeros((0, 4)), (0, 4)),
        (np.zeros((1,) * 8), (1,) * 8),
        (7, ()),
        (np.float16(1), ()),
    ],
)
def test_shape_ndim_size(value, shape):
    a = vek.asarray(value)
    assert a.shape == shape and type(a.shape) is tuple
    assert a.ndim == len(shape)
    assert a.size == int(np.prod(shape))


@pytest.mark.parametrize(
    "value",
    [np.zeros(3, t) for t in ["b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16"]]
    + [np.zeros(2, np.dtype([("x", "<i4"), ("y", "<f8")])), np.zeros(2, np.dtype([("v", "<f4", (2, 3)), ("n", "u1")]))],
)
def test_dtype_is_numpy_dtype_and_cached(value):
    a = vek.asarray(value)
    assert a.dtype == value.dtype
    assert a.dtype is a.dtype


def test_dtype_from_threads_is_one_object():
    # Every thread sees the object that was stored first, never a second conversion.
    a = vek.asarray(np.zeros(4, np.dtype([("x", "<i4"), ("y", "<f8")], align=True)))
    seen = []
    barrier = threading.Barrier(8)

    def read():
        barrier.wait()
        seen.append(a.dtype)

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 8 and all(d is seen[0] for d in seen)


@pytest.mark.parametrize(
    "value, text",
    [
        (np.zeros(5, np.float32), "Array(shape=(5,), dtype=f32, storage=Plain)"),
        (np.zeros((2, 3), np.complex128), "Array(shape=(2, 3,), dtype=Complex<f64>, storage=Plain)"),
        (True, "Array(shape=(), dtype=bool, storage=Scalar)"),
        (1.5, "Array(shape=(), dtype=f64, storage=Scalar)"),
        (np.zeros((), np.dtype([("x", "u1")])),
         "Array(shape=(), dtype=Dtype { fields: [(\"x\", 0, Dtype { scalar: U8, shape: [], itemsize: 1, alignment: 1 })], "
         "shape: [], itemsize: 1, alignment: 1 }, storage=Plain)"),
    ],
)
def test_str_and_repr(value, text):
    a = vek.asarray(value)
    assert repr(a) == text
    assert str(a) == text


def test_len():
    assert len(vek.asarray(np.zeros((0, 4)))) == 0
    assert len(vek.asarray(np.zeros((3, 4)))) == 3
    with pytest.raises(ValueError, match="^zero-dimensional array has no length$"):
        len(vek.asarray(1))


# A lazy array may be longer than Python's sizes reach; its shape still says how long it is.
@pytest.mark.parametrize("shape", [(2**63,), (2**63 + 2, 1), (2**64 - 2,)], ids=repr)
def test_len_beyond_pythons_index_size_names_the_shape(shape):
    a = vek.tile(np.zeros((2,) + shape[1:], np.uint8), shape[0] // 2, 0)
    assert a.shape == shape
    with pytest.raises(OverflowError) as e:
        len(a)
    assert str(e.value) == (f"length {shape[0]} of array of shape [{', '.join(map(str, shape))}] does not fit in "
                            "Python's index size (Py_ssize_t); use a.shape[0]")
    assert len(vek.tile(np.zeros(1, np.uint8), 2**63 - 1)) == 2**63 - 1


@pytest.mark.parametrize("value", [1, [1], [[True]], np.zeros((0,))])
def test_truth_value_is_refused(value):
    with pytest.raises(ValueError) as e:
        bool(vek.asarray(value))
    assert str(e.value) == (
        "the truth value of a vek.Array is ambiguous; use .any() or .all(), and .item() to get a Python bool"
    )


def test_unary_plus():
    a = vek.asarray(np.zeros(3, np.float32))
    assert +a is a
    with pytest.raises(RuntimeError) as e:
        +vek.asarray([True])
    assert str(e.value) == "Op positive does not support operands with dtypes [bool]"
    with pytest.raises(RuntimeError, match=r"^Op positive does not support operands with dtypes \[Dtype \{ fields: "):
        +vek.asarray(np.zeros(2, np.dtype([("x", "<f4")])))


def test_item():
    assert vek.asarray(np.float32(2.5)).item() == 2.5
    assert type(vek.asarray(7).item()) is int
    assert vek.asarray(np.complex64(1 + 2j)).item() == 1 + 2j
    assert vek.asarray(np.array(True)).item() is True
    with pytest.raises(ValueError) as e:
        vek.asarray([1]).item()
    assert str(e.value) == "item() requires a zero-dimensional array, got an array with ndim 1"


def test_plain_reads_into_uncompressed_storage():
    x = np.arange(12, dtype=np.int16).reshape(3, 4)
    p = vek.asarray(x).plain()
    assert repr(p) == "Array(shape=(3, 4,), dtype=i16, storage=Plain)"
    assert np.array_equal(p.numpy(), x)
    row = vek.asarray(x).plain(1)
    assert np.array_equal(row.numpy(), x[1])
    one = vek.asarray(x).plain((1, 2))
    assert repr(one) == "Array(shape=(), dtype=i16, storage=Scalar)" and one.item() == 6


def test_numpy_defers_to_the_class_on_operators():
    assert vek.Array.__array_ufunc__ is None
    # NumPy calls the reflected operator instead of building an object array, and gives up
    # where the class has none.
    r = np.arange(3) - vek.asarray([1, 2, 3])
    assert isinstance(r, vek.Array)
    assert r.numpy().tolist() == [-1, -1, -1]
    with pytest.raises(TypeError):
        np.arange(3) % vek.asarray([1, 2, 3])


def test_signatures_and_docs():
    assert str(inspect.signature(vek.compact)) == "(array, *, dtype=None, params=None)"
    assert str(inspect.signature(vek.asarray)) == "(value, *, dtype=None, params=None)"
    assert str(inspect.signature(vek.Array.numpy)) == "(self, /, index=None, *, out=None)"
    assert str(inspect.signature(vek.Array.plain)) == "(self, /, index=None)"
    assert str(inspect.signature(vek.Array.compact)) == "(self, /, *, params=None)"
    assert str(inspect.signature(vek.Array.item)) == "(self, /)"
    for f in (vek.compact, vek.asarray, vek.Array.numpy, vek.Array.item, vek.Array.plain, vek.Array.compact):
        assert len(inspect.getdoc(f)) > 80, f
    assert "block_shape" in vek.compact.__doc__


def test_registration_order():
    names = vek.__all__
    assert names[0] == "Array" and vek.Array is getattr(vek, "Array")
    assert names.index("compact") < names.index("asarray") < names.index("__version__")


def test_wrapped_numpy_memory_outlives_its_name():
    x = np.arange(1000, dtype=np.float64)
    a = vek.asarray(x)
    del x
    gc.collect()
    assert a.numpy()[999] == 999.0
