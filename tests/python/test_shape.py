"""Shape functions (insert_dim ... stack), the vek.Array methods and the property T that forward
to them, and how their views read: against NumPy over 0- to 8-d inputs in every storage kind."""

import inspect
import zlib

import numpy as np
import pytest

import vek

SHAPES = [
    (), (5,), (0,), (3, 4), (4, 0), (2, 3, 4), (1, 3, 1), (2, 0, 3), (2, 1, 3, 2), (3, 1, 2, 1, 2),
    (2, 2, 1, 2, 1, 2), (1, 2, 2, 1, 2, 1, 2), (2, 1, 2, 1, 1, 2, 1, 2),
]


def data(shape, offset=0):
    n = int(np.prod(shape, dtype=np.int64))
    return ((np.arange(n, dtype=np.int64) * 37 + offset) % 1009).reshape(shape)


def strided(x):
    """x as a NumPy view that is contiguous in no dim."""
    if x.ndim == 0:
        return x
    big = np.zeros(tuple(2 * n for n in x.shape), x.dtype)
    big[tuple(slice(None, None, 2) for _ in x.shape)] = x
    return big[tuple(slice(None, None, 2) for _ in x.shape)]


# Every kind of storage a shape view reads from: NumPy memory in any order, compact blocks (small
# blocks and small read regions make every read span and split blocks), and a lazy node.
LAYOUTS = {
    "numpy": lambda x: x,
    "numpy-F": lambda x: np.array(x, order="F"),
    "strided": strided,
    "compact": vek.compact,
    "compact-small-blocks": lambda x: vek.compact(x, params={"block_shape": [min(2, max(n, 1)) for n in x.shape], "read_size": 64}),
    "lazy": lambda x: vek.add(vek.compact(x), 0),
}


def random_box(shape, rng):
    """A non-empty sub-region of a non-empty shape, as a tuple of slices."""
    box = []
    for n in shape:
        a = int(rng.integers(0, n))
        box.append(slice(a, int(rng.integers(a + 1, n + 1))))
    return tuple(box)


def check(got, want, source, rng):
    assert isinstance(got, vek.Array)
    assert got.shape == want.shape
    if isinstance(source, vek.Array):
        assert got.dtype is source.dtype
    else:
        assert got.dtype == want.dtype
    np.testing.assert_array_equal(got.numpy(), want)
    if want.size:
        box = random_box(want.shape, rng)
        np.testing.assert_array_equal(got.numpy(box), want[box])


def some_dims(n, rng, k):
    """k distinct dims of n, some written negative."""
    dims = rng.permutation(n)[:k]
    return tuple(int(d) - n if rng.integers(2) else int(d) for d in dims)


def reshape_targets(shape, rng):
    size = int(np.prod(shape, dtype=np.int64))
    targets = [(size,), tuple(reversed(shape)), shape + (1,), (1,) + shape]
    if size:
        targets += [-1, (1, -1, 1)]
        if shape:
            with_gap = list(shape)
            with_gap[int(rng.integers(len(shape)))] = -1
            targets.append(tuple(with_gap))
    return [t for t in targets if not isinstance(t, tuple) or len(t) <= 8]


def random_index(shape, rng):
    """A basic index over `shape`: integers, slices (some bounds negative) and full dims, the
    latter sometimes left out at the end or written as one ellipsis."""
    full = slice(None)
    items = []
    for n in shape:
        kind = int(rng.integers(3))
        if n == 0 or kind == 2:
            items.append(full)
        elif kind == 0:
            items.append(int(rng.integers(-n, n)))
        else:
            a = int(rng.integers(0, n))
            b = int(rng.integers(a, n + 1))
            items.append(slice(a - n if rng.integers(2) else a, b if rng.integers(2) or b == n else b - n))
    empty = [d for d, n in enumerate(shape) if n == 0]
    if empty:
        # A slice item is refused on an empty dim: an ellipsis covers those dims.
        return tuple(items[: empty[0]] + [...] + items[empty[-1] + 1:])
    mode = int(rng.integers(3))
    if mode == 1:
        while items and items[-1] == full:
            items.pop()
    elif mode == 2:
        p = int(rng.integers(0, len(items) + 1))
        q = p
        while q < len(items) and items[q] == full:
            q += 1
        items[p:q] = [...]
        if len(items) > 8:  # an index tuple holds at most 8 items, an ellipsis included
            items.remove(...)
    return tuple(items)


def numpy_index(x, index):
    got = x[index]
    return np.asarray(got)


def cases(op, shape, rng):
    """(args, want_fn) pairs: vek.<op>(array, *args) reads like want_fn(x)."""
    n = len(shape)
    out = []
    if op == "insert_dim":
        for k in range(1, min(3, 8 - n) + 1):
            pos = some_dims(n + k, rng, k)
            out.append(((pos,), lambda x, p=pos: np.expand_dims(x, p)))
        if n < 8:
            out.append(((-1,), lambda x: np.expand_dims(x, -1)))
    elif op == "squeeze":
        out.append(((), np.squeeze))
        ones = tuple(d - n for d in range(n) if shape[d] == 1)
        if ones:
            out.append(((ones[:1],), lambda x, d=ones[:1]: np.squeeze(x, d)))
    elif op == "remove_dim":
        ones = tuple(d for d in range(n) if shape[d] == 1)
        if ones:
            out.append(((ones,), lambda x, d=ones: np.squeeze(x, d)))
            out.append(((ones[-1] - n,), lambda x, d=ones[-1]: np.squeeze(x, d)))
    elif op == "permute_dims":
        out.append(((), np.transpose))
        perm = [int(d) - n if rng.integers(2) else int(d) for d in rng.permutation(n)]
        out.append(((perm,), lambda x, p=perm: np.transpose(x, [d % n for d in p])))
    elif op == "swapdims":
        if n:
            a, b = (int(d) for d in rng.integers(-n, n, 2))
            out.append(((a, b), lambda x, a=a, b=b: np.swapaxes(x, a, b)))
    elif op == "flip":
        out.append(((), np.flip))
        if n:
            dims = some_dims(n, rng, int(rng.integers(1, n + 1)))
            out.append(((dims,), lambda x, d=dims: np.flip(x, d)))
            out.append(((-1,), lambda x: np.flip(x, -1)))
    elif op == "roll":
        for d in [some_dims(n, rng, 1)[0]] if n else []:
            m = shape[d]
            for shift in (int(rng.integers(-2 * m - 2, 2 * m + 3)), 1, -1):
                out.append(((shift, d), lambda x, s=shift, d=d: np.roll(x, s, axis=d)))
        if n == 1:
            out.append(((3,), lambda x: np.roll(x, 3)))
    elif op in ("tile", "repeat"):
        for d in [some_dims(n, rng, 1)[0]] if 0 < n < 8 else []:
            for r in (0, 2, 3):
                if op == "tile":
                    reps = [1] * n
                    reps[d] = r
                    out.append(((r, d), lambda x, reps=tuple(reps): np.tile(x, reps)))
                else:
                    out.append(((r, d), lambda x, r=r, d=d: np.repeat(x, r, axis=d)))
        if n == 1:
            out.append(((2,), lambda x: np.tile(x, 2) if op == "tile" else np.repeat(x, 2)))
    elif op == "reshape":
        for t in reshape_targets(shape, rng):
            out.append(((t,), lambda x, t=t: np.reshape(x, t)))
    elif op == "flatten":
        out.append(((), np.ravel))
    elif op == "broadcast":
        target = tuple(int(rng.integers(0, 4)) if m == 1 else (-1 if rng.integers(2) else m) for m in shape)
        real = tuple(m if t == -1 else t for t, m in zip(target, shape))
        out.append(((target,), lambda x, t=real: np.broadcast_to(x, t)))
    elif op == "slice":
        for _ in range(3):
            index = random_index(shape, rng)
            out.append(((index,), lambda x, i=index: numpy_index(x, i)))
        out.append(((...,), lambda x: x))
    return out


SHAPE_OPS = ["insert_dim", "squeeze", "remove_dim", "permute_dims", "swapdims", "flip", "roll", "tile", "repeat",
             "reshape", "flatten", "broadcast", "slice"]


def case_rng(op, shape):
    return np.random.default_rng(zlib.crc32(f"{op}{shape}".encode()))


# Only the pairs with something to check (remove_dim needs a length-1 dim, tile an ndim below 8).
GRID = [(op, shape) for op in SHAPE_OPS for shape in SHAPES if cases(op, shape, case_rng(op, shape))]


@pytest.mark.parametrize("op, shape", GRID, ids=[f"{op}-{'x'.join(map(str, s)) or 'scalar'}" for op, s in GRID])
def test_views_read_like_numpy_in_every_layout(op, shape):
    rng = case_rng(op, shape)
    x = data(shape)
    for args, want_fn in cases(op, shape, rng):
        want = want_fn(x)
        for name, layout in LAYOUTS.items():
            source = layout(x)
            try:
                check(getattr(vek, op)(source, *args), want, source, rng)
            except AssertionError as e:
                raise AssertionError(f"{op}{args} over {name}") from e


JOIN_SHAPES = [s for s in SHAPES if s]


@pytest.mark.parametrize("shape", JOIN_SHAPES, ids=["x".join(map(str, s)) for s in JOIN_SHAPES])
def test_joins_read_like_numpy_in_every_layout(shape):
    rng = np.random.default_rng(zlib.crc32(repr(shape).encode()))
    n = len(shape)
    x = data(shape)
    kinds = list(LAYOUTS.values())
    d = int(rng.integers(n))
    parts = np.array_split(x, 3, axis=d)
    for i, layout in enumerate(kinds):
        # The parts in mixed layouts, the first deciding the dtype object.
        items = [kinds[(i + j) % len(kinds)](p) for j, p in enumerate(parts)]
        for dim in (d, d - n):
            check(vek.concatenate(items, dim=dim), x, items[0], rng)
        if n < 8:
            others = [layout(x), kinds[(i + 1) % len(kinds)](data(shape, 5)), layout(data(shape, 9))]
            p = int(rng.integers(-(n + 1), n + 1))
            check(vek.stack(others, p), np.stack([data(shape), data(shape, 5), data(shape, 9)], p), others[0], rng)
            check(vek.stack(others[:1], dim=p), np.stack([x], p), others[0], rng)


def test_stack_of_zero_d_arrays_and_scalars():
    got = vek.stack([np.int16(3), np.array(4, np.int16), vek.asarray(np.int16(5))])
    assert got.shape == (3,) and got.dtype == np.int16
    np.testing.assert_array_equal(got.numpy(), [3, 4, 5])
    np.testing.assert_array_equal(vek.stack([[1, 2], (3, 4)], dim=-1).numpy(), [[1, 3], [2, 4]])


@pytest.mark.parametrize("dtype", ["bool", "uint8", "int8", "float16", "float32", "complex64", "complex128", "uint64"])
def test_every_dtype_passes_through_unchanged(dtype):
    x = data((3, 4)).astype(dtype)
    a = vek.compact(x)
    for got, want in [
        (vek.flip(a, 1), np.flip(x, 1)),
        (a.T, x.T),
        (vek.roll(a, 1, 0), np.roll(x, 1, 0)),
        (vek.concatenate([a, a[1:]]), np.concatenate([x, x[1:]])),
        (vek.reshape(a, (2, 6)), x.reshape(2, 6)),
    ]:
        assert got.dtype is a.dtype
        np.testing.assert_array_equal(got.numpy(), want)


def test_struct_dtypes_keep_their_fields():
    x = np.zeros(4, [("a", "<i4"), ("b", "<f8")])
    x["a"] = [1, 2, 3, 4]
    x["b"] = [0.5, 1.5, 2.5, 3.5]
    for got, want in [
        (vek.flip(x), x[::-1]),
        (vek.tile(x, 2), np.tile(x, 2)),
        (vek.reshape(x, (2, 2)), x.reshape(2, 2)),
        (vek.stack([x, x]), np.stack([x, x])),
        (vek.slice(x, slice(1, 3)), x[1:3]),
    ]:
        assert got.dtype == x.dtype and got.dtype.names == ("a", "b")
        np.testing.assert_array_equal(got.numpy(), want)


@pytest.mark.parametrize(
    "value, dtype",
    [(5, "int64"), (2**64 - 1, "uint64"), (2.5, "float64"), (True, "bool"), (1j, "complex128"),
     (np.float32(1.5), "float32"), (np.int8(-3), "int8")],
)
def test_scalars_become_zero_d_arrays_of_their_own_or_64_bit_kind(value, dtype):
    got = vek.insert_dim(value, 0)
    assert got.shape == (1,) and got.dtype == np.dtype(dtype)
    assert got.numpy().tolist() == [value]
    assert vek.flatten(value).shape == (1,)


# ---- the result object ----


def test_calls_that_change_nothing_return_the_input_object():
    a23 = vek.asarray(data((2, 3)))
    a1 = vek.asarray(data((4,)))
    a0 = vek.asarray(np.int64(7))
    a13 = vek.asarray(data((1, 3)))
    a234 = vek.asarray(data((2, 3, 4)))
    same = [
        (vek.insert_dim(a23, ()), a23), (vek.unsqueeze(a23, ()), a23), (vek.remove_dim(a13, ()), a13),
        (vek.squeeze(a23), a23), (vek.squeeze(a0), a0), (vek.permute_dims(a23, [0, 1]), a23),
        (vek.permute_dims(a23, (-2, -1)), a23), (vek.permute_dims(a1), a1), (vek.permute_dims(a0), a0),
        (a1.T, a1), (a0.T, a0), (vek.swapdims(a234, 1, -2), a234), (vek.flip(a23, ()), a23), (vek.flip(a0), a0),
        (vek.roll(a1, 0), a1), (vek.roll(a23, 0, 1), a23), (vek.tile(a1, 1), a1), (vek.repeat(a23, 1, 0), a23),
        (vek.reshape(a23, (2, 3)), a23), (vek.reshape(a23, (-1, 3)), a23), (vek.flatten(a1), a1),
        (vek.broadcast(a13, (-1, 3)), a13), (vek.broadcast(a13, (1, 3)), a13), (vek.concatenate([a1]), a1),
        (a13.squeeze(()), a13), (a23.reshape((2, 3)), a23), (a1.flatten(), a1),
    ]
    for got, want in same:
        assert got is want
    # These always make a new view, even one that reads like the input.
    for got in [vek.slice(a23, ...), vek.slice(a23, ()), vek.stack([a1]), vek.roll(a1, 4), vek.tile(a23, 1, 0).T]:
        assert got is not a23 and got is not a1
    np.testing.assert_array_equal(vek.roll(a1, 4).numpy(), a1.numpy())


def test_a_numpy_argument_is_viewed_without_a_copy():
    x = data((2, 3))
    got = vek.flip(x, 0)
    x[0, 0] = -1
    assert got.numpy()[1, 0] == -1
    single = vek.concatenate([x])
    assert isinstance(single, vek.Array) and single.numpy()[0, 0] == -1


def test_results_show_the_input_dtype_object_and_cache_it():
    a = vek.compact(data((2, 3)))
    r = vek.reshape(a, 6)
    assert r.dtype is a.dtype
    assert vek.stack([a, a]).dtype is a.dtype
    assert vek.concatenate([a, np.zeros((1, 3), np.int64)]).dtype is a.dtype


# ---- methods and T ----

METHODS = [
    ("insert_dim", (0,)), ("unsqueeze", ((0, -1),)), ("remove_dim", (1,)), ("squeeze", ()), ("squeeze", (1,)),
    ("permute_dims", ()), ("permute_dims", ([2, 0, 1],)), ("swapdims", (0, 2)), ("flip", ()), ("flip", ((0, 2),)),
    ("roll", (2, -1)), ("tile", (2, 1)), ("repeat", (3, 0)), ("reshape", ((4, -1),)), ("flatten", ()),
    ("broadcast", ((2, 3, 2),)), ("slice", ((1, ..., slice(0, 1)),)),
]


@pytest.mark.parametrize("name, args", METHODS, ids=[f"{m}{a}" for m, a in METHODS])
def test_methods_equal_the_module_functions(name, args):
    a = vek.compact(data((2, 1, 2)))
    got = getattr(a, name)(*args)
    want = getattr(vek, "insert_dim" if name == "unsqueeze" else name)(a, *args)
    assert got.shape == want.shape and got.dtype is a.dtype
    np.testing.assert_array_equal(got.numpy(), want.numpy())


def test_t_reverses_every_dim():
    x = data((2, 3, 4))
    a = vek.compact(x)
    assert a.T.shape == (4, 3, 2)
    np.testing.assert_array_equal(a.T.numpy(), x.T)
    np.testing.assert_array_equal(a.T.T.numpy(), x)


def test_keyword_arguments_and_text_signatures():
    x = data((2, 3))
    np.testing.assert_array_equal(vek.roll(array=x, shift=1, dim=1).numpy(), np.roll(x, 1, 1))
    np.testing.assert_array_equal(vek.concatenate(arrays=[x, x], dim=1).numpy(), np.concatenate([x, x], 1))
    np.testing.assert_array_equal(vek.asarray(x).tile(repeats=2, dim=0).numpy(), np.tile(x, (2, 1)))
    signatures = {
        vek.insert_dim: "(array, dim)", vek.squeeze: "(array, dim=None)", vek.permute_dims: "(array, dims=None)",
        vek.swapdims: "(array, dim0, dim1)", vek.roll: "(array, shift, dim=None)",
        vek.repeat: "(array, repeats, dim=None)", vek.reshape: "(array, shape)", vek.flatten: "(array)",
        vek.slice: "(array, index)", vek.stack: "(arrays, dim=0)", vek.Array.flip: "(self, /, dim=None)",
        vek.Array.flatten: "(self, /)", vek.Array.swapdims: "(self, /, dim0, dim1)",
    }
    for f, text in signatures.items():
        assert str(inspect.signature(f)) == text, f
    with pytest.raises(TypeError):
        vek.flip(x, 0, 1)
    with pytest.raises(TypeError):
        vek.roll(x)
    with pytest.raises(TypeError):
        vek.stack([x], axis=0)


# ---- refusals ----

A23 = data((2, 3))
A121 = data((1, 2, 1))
A8 = data((1,) * 8)


def zero_d():
    return np.int64(1)


class LongLen(list):
    """A list whose __len__ claims far more items than it holds."""

    def __len__(self):
        return 2**62


ERRORS = [
    # insert_dim / unsqueeze
    (lambda: vek.insert_dim(A23, (0, -4)), ValueError, "repeated dim 0 in `dim` argument to insert_dim"),
    (lambda: vek.unsqueeze(A23, (3, -1)), ValueError, "repeated dim 3 in `dim` argument to insert_dim"),
    (lambda: vek.insert_dim(A23, [0, 2]), TypeError, "expected an int, or a tuple of ints, got list"),
    (lambda: vek.insert_dim(A23, 1.5), TypeError, "expected an int, or a tuple of ints, got float"),
    (lambda: vek.insert_dim(A8, 0), ValueError, "Cannot insert dims: output ndim 9 exceeds maximum supported 8"),
    (lambda: vek.insert_dim(5, (0,) * 9), ValueError, "Cannot insert dims: output ndim 9 exceeds maximum supported 8"),
    (lambda: vek.insert_dim(A23, 3), ValueError, "dim 3 is out of bounds for array of dimension 3"),
    (lambda: vek.insert_dim(A23, (0, -5)), ValueError, "dim -5 is out of bounds for array of dimension 4"),
    (lambda: vek.insert_dim(A23, 2**31), OverflowError, None),
    # remove_dim / squeeze
    (lambda: vek.remove_dim(A121, 1), RuntimeError,
     "cannot remove dim 1 with size 2 (only size-1 dims can be removed)"),
    (lambda: vek.squeeze(A121, (0, 1)), RuntimeError,
     "cannot remove dim 1 with size 2 (only size-1 dims can be removed)"),
    (lambda: vek.remove_dim(A121, (0, -3)), RuntimeError, "duplicate dim 0"),
    (lambda: vek.remove_dim(A121, 3), ValueError, "dim 3 is out of bounds for array of dimension 3"),
    (lambda: vek.remove_dim(A121, (0,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda: vek.squeeze(zero_d(), 0), ValueError, "dim 0 is out of bounds for array of dimension 0"),
    # permute_dims / swapdims
    (lambda: vek.permute_dims(A23, [0]), RuntimeError, "dims length 1 does not match array ndim 2"),
    (lambda: vek.permute_dims(A23, [0, 1, 1]), RuntimeError, "dims length 3 does not match array ndim 2"),
    (lambda: vek.permute_dims(A23, [0, -2]), RuntimeError, "duplicate dim 0 in dims [0, 0]"),
    (lambda: vek.permute_dims(A23, [0, 2]), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: vek.permute_dims(A23, [0] * 9), RuntimeError, "dims length 9 does not match array ndim 2"),
    (lambda: vek.permute_dims(A23, [99] * 12), RuntimeError, "dims length 12 does not match array ndim 2"),
    (lambda: vek.permute_dims(A23, "01"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda: vek.permute_dims(A23, 1), TypeError, "expected a sequence, got int"),
    (lambda: vek.permute_dims(A23, [0, 1.0]), TypeError, None),
    (lambda: vek.swapdims(zero_d(), 0, 0), ValueError, "dim 0 is out of bounds for array of dimension 0"),
    (lambda: vek.swapdims(A23, 0, 2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: vek.swapdims(A23, -3, 5), ValueError, "dim -3 is out of bounds for array of dimension 2"),
    # flip / roll / tile / repeat
    (lambda: vek.flip(A23, (0, -2)), RuntimeError, "duplicate dim 0 in flip"),
    (lambda: vek.flip(A23, [0]), TypeError, "expected an int, or a tuple of ints, got list"),
    (lambda: vek.flip(A23, 2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: vek.flip(A23, (0,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda: vek.roll(A23, 1), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: vek.roll(A23, 0), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: vek.roll(zero_d(), 1), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: vek.roll(zero_d(), 1, 0), ValueError, "dim 0 is out of bounds for array of dimension 0"),
    (lambda: vek.roll(A23, 2**63, 0), OverflowError, None),
    (lambda: vek.tile(A23, 1, 5), ValueError, "dim 5 is out of bounds for array of dimension 2"),
    (lambda: vek.tile(A23, -1, 0), OverflowError, None),
    (lambda: vek.repeat(zero_d(), 2), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: vek.tile(A8, 2, 0), RuntimeError,
     "tile requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"),
    (lambda: vek.repeat(A8, 2, 0), RuntimeError,
     "repeat requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"),
    (lambda: vek.tile(np.zeros(2, np.uint8), 2**63), RuntimeError,
     "tile overflow: shape[0] (2) * repeats (9223372036854775808) exceeds u64"),
    (lambda: vek.repeat(np.zeros(3, np.uint8), 2**63, 0), RuntimeError,
     "repeat overflow: shape[0] (3) * repeats (9223372036854775808) exceeds u64"),
    (lambda: vek.tile(np.zeros(3, np.int64), 2**62), RuntimeError,
     "shape has overflowed u64 product with itemsize 8: [13835058055282163712]"),
    # reshape / flatten / broadcast
    (lambda: vek.reshape(A23, (4, -1)), ValueError, "Cannot infer dimension size"),
    (lambda: vek.reshape(A23, (0, -1)), ValueError, "Cannot infer dimension size"),
    (lambda: vek.reshape(np.zeros((0, 3)), (-1, 3)), ValueError, "Cannot infer dimension size"),
    (lambda: vek.reshape(A23, (3, 6148914691236517206, -1)), ValueError, "Cannot infer dimension size"),
    (lambda: vek.reshape(A23, (-1, -1)), ValueError, "Only one dimension can be inferred (-1)"),
    (lambda: vek.reshape(A23, (-2, 3)), ValueError, "shape must be non negative or -1"),
    (lambda: vek.reshape(A23, (-1, -2)), ValueError, "shape must be non negative or -1"),
    (lambda: vek.reshape(A23, (4, 2)), RuntimeError, "cannot reshape array of shape [2, 3] into shape [4, 2]"),
    (lambda: vek.reshape(A23, (3, 6148914691236517206, 1)), RuntimeError,
     "cannot reshape array of shape [2, 3] into shape [3, 6148914691236517206, 1]"),
    (lambda: vek.reshape(A23, [6]), TypeError, "expected an int, or a tuple of ints, got list"),
    (lambda: vek.reshape(A23, (1,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda: vek.reshape(A23, 2**63), OverflowError, None),
    (lambda: vek.broadcast(data((1, 3)), 3), ValueError,
     "Cannot broadcast array of shape [1, 3] to shape [3]: different number of dimensions"),
    (lambda: vek.broadcast(data((1, 3)), (1, 1, 3)), ValueError,
     "Cannot broadcast array of shape [1, 3] to shape [1, 1, 3]: different number of dimensions"),
    (lambda: vek.broadcast(data((1, 3)), (2, -2)), ValueError,
     "Invalid broadcast shape dimension: expected non-negative or -1, got -2"),
    (lambda: vek.broadcast(A23, (4, 3)), RuntimeError, "cannot broadcast dim 0 from length 2 to length 4"),
    (lambda: vek.broadcast(np.zeros(1, np.int64), 2**62), RuntimeError,
     "shape has overflowed u64 product with itemsize 8: [4611686018427387904]"),
    # slice
    (lambda: vek.slice(np.arange(4), slice(0, 5)), IndexError, "slice stop 5 is out of bounds for dim 0 with size 4"),
    (lambda: vek.slice(np.arange(4), slice(4, 4)), IndexError, "slice start 4 is out of bounds for dim 0 with size 4"),
    (lambda: vek.slice(np.arange(4), slice(3, 1)), IndexError, "slice start 3 must be <= stop 1 for dim 0"),
    (lambda: vek.slice(np.arange(4), slice(0, 4, 2)), ValueError, "slice step must be 1"),
    (lambda: vek.slice(np.arange(4), slice(0, 4, 0)), ValueError, "slice step cannot be zero"),
    (lambda: vek.slice(np.arange(4), 4), IndexError, "index 4 is out of bounds for dim 0 with size 4"),
    (lambda: vek.slice(np.arange(4), -5), IndexError, "index -5 is out of bounds for dim 0 with size 4"),
    (lambda: vek.slice(np.zeros(0), slice(None)), IndexError, "slice start 0 is out of bounds for dim 0 with size 0"),
    (lambda: vek.slice(np.zeros((3, 0)), (slice(1, 3), slice(0, 0))), IndexError,
     "slice start 0 is out of bounds for dim 1 with size 0"),
    (lambda: vek.slice(A23, (..., ...)), IndexError, "an index can only have a single ellipsis ('...')"),
    (lambda: vek.slice(A23, (0, 0, 0)), IndexError,
     "too many indices for array: array is 2-dimensional, but 3 were indexed"),
    (lambda: vek.slice(zero_d(), 0), IndexError,
     "too many indices for array: array is 0-dimensional, but 1 were indexed"),
    (lambda: vek.slice(A23, (0,) * 9), IndexError,
     "too many indices for array: array is 2-dimensional, but 9 were indexed"),
    (lambda: vek.slice(np.zeros((1,) * 8), (...,) + (0,) * 8), IndexError,
     "too many indices for array: array is 8-dimensional, but 9 were indexed"),
    (lambda: vek.slice(A23, 1.5), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    (lambda: vek.slice(A23, [0, 1]), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    (lambda: vek.slice(A23, None), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    (lambda: vek.slice(A23, np.array([0, 1])), TypeError,
     "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    # concatenate / stack
    (lambda: vek.concatenate([]), ValueError, "arrays must contain at least one array"),
    (lambda: vek.stack(()), ValueError, "arrays must contain at least one array"),
    (lambda: vek.concatenate("ab"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda: vek.stack(5), TypeError, "expected a sequence, got int"),
    (lambda: vek.concatenate([np.arange(3), 5]), ValueError, "All arrays must have the same number of dimensions"),
    (lambda: vek.concatenate([vek.asarray(np.arange(3, dtype=np.int32)), np.arange(2.0)]), RuntimeError,
     "cannot stack arrays of different dtypes: i32 != f64"),
    (lambda: vek.concatenate([np.zeros((2, 4)), np.zeros((3, 5))], dim=1), RuntimeError,
     "cannot stack arrays of different shapes: [2, 4] != [3, 5]"),
    (lambda: vek.concatenate([np.zeros((2, 4)), np.zeros((3, 4)), np.zeros((3, 1))], dim=0), RuntimeError,
     "cannot stack arrays of different shapes: [5, 4] != [3, 1]"),
    (lambda: vek.concatenate([zero_d(), zero_d()]), ValueError, "dim 0 is out of bounds for array of dimension 0"),
    (lambda: vek.concatenate([A23, A23], dim=-3), ValueError, "dim -3 is out of bounds for array of dimension 2"),
    (lambda: vek.concatenate([A23], dim=2**31), OverflowError, None),
    (lambda: vek.concatenate([A23, "x"]), ValueError, None),
    (lambda: vek.stack([np.arange(3), np.arange(4)]), RuntimeError, "cannot stack arrays of different shapes: [3] != [4]"),
    (lambda: vek.stack([np.arange(3), np.arange(3.0)]), RuntimeError, "cannot stack arrays of different dtypes: i64 != f64"),
    (lambda: vek.stack([np.arange(3), np.arange(3)], 2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: vek.stack([A8, A8]), RuntimeError, "Too many dimensions: 9 (max=8)"),
    (lambda: vek.stack([A8], 0), RuntimeError, "Too many dimensions: 9 (max=8)"),
    (lambda: vek.stack([A8], 8), RuntimeError, "Too many dimensions: 9 (max=8)"),
    # A sequence's claimed length is not trusted: its items end where it says so.
    (lambda: vek.concatenate(LongLen([A23, A23])), IndexError, "list index out of range"),
    (lambda: vek.stack(LongLen([A23])), IndexError, "list index out of range"),
    (lambda: vek.permute_dims(A23, LongLen([1, 0])), IndexError, "list index out of range"),
    (lambda: vek.compact(A23, params={"block_shape": LongLen([1, 1])}), TypeError,
     "block_shape must be of type Vec<u32>: IndexError: list index out of range"),
    (lambda: vek.compact(A23, params={"filters": LongLen(["byte-shuffle"])}), TypeError,
     "filters must be of type Vec<String>: IndexError: list index out of range"),
]


@pytest.mark.parametrize("call, exc, text", ERRORS, ids=[str(i) for i in range(len(ERRORS))])
def test_refusals_have_their_type_and_message(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value) == text


def test_argument_conversion_errors_name_the_parameter():
    for call, name in [
        (lambda: vek.flip(A23, [0]), "dim"),
        (lambda: vek.roll(A23, 1.5, 0), "shift"),
        (lambda: vek.tile(A23, -1, 0), "repeats"),
        (lambda: vek.permute_dims(A23, "10"), "dims"),
        (lambda: vek.reshape(A23, (2, "3")), "shape"),
        (lambda: vek.concatenate([A23], dim=None), "dim"),
        (lambda: vek.asarray(A23).swapdims(0, 1.0), "dim1"),
    ]:
        with pytest.raises((TypeError, OverflowError)) as e:
            call()
        assert e.value.__notes__ == [f"while processing '{name}'"]


# Where NumPy takes a bool as the integer it is, so does vek: a shift, a count, a slice bound.
@pytest.mark.parametrize("call, want", [
    (lambda x: vek.roll(x, True, 1), lambda x: np.roll(x, True, 1)),
    (lambda x: vek.asarray(x).roll(False, 0), lambda x: np.roll(x, False, 0)),
    (lambda x: vek.repeat(x, True, 0), lambda x: np.repeat(x, True, 0)),
    (lambda x: vek.repeat(x, False, 1), lambda x: np.repeat(x, False, 1)),
    (lambda x: vek.tile(x[0], True), lambda x: np.tile(x[0], True)),
    (lambda x: vek.tile(x[0], False), lambda x: np.tile(x[0], False)),
    (lambda x: vek.slice(x, (slice(True, None), slice(False, True))), lambda x: x[True:, False:True]),
], ids=["roll", "Array.roll", "repeat", "repeat 0", "tile", "tile 0", "slice"])
def test_bools_taken_as_integers_where_numpy_takes_them(call, want):
    got = call(A23).numpy()
    expected = want(A23)
    assert got.shape == expected.shape and np.array_equal(got, expected)


def test_argument_errors_come_before_array_errors_and_array_errors_before_checks():
    with pytest.raises(TypeError) as e:
        vek.flip("not an array", [0])
    assert str(e.value) == "expected an int, or a tuple of ints, got list"
    with pytest.raises(ValueError) as e:
        vek.flip(np.array(["a", "b"]), 5)
    assert "out of bounds" not in str(e.value)


# ---- faults mended beyond the letter of the design ----


def test_flatten_counts_beyond_the_signed_range():
    # 3 * 6148914691236517205 = 2**64 - 1 elements of one byte: the largest array there can be.
    rows = np.array([[1], [2], [3]], np.uint8)
    b = vek.broadcast(rows, (3, 6148914691236517205))
    f = vek.flatten(b)
    assert f.shape == (2**64 - 1,) and b.flatten().shape == f.shape
    assert vek.slice(f, -1).item() == 3
    np.testing.assert_array_equal(f.numpy(slice(6148914691236517203, 6148914691236517207)), [1, 1, 2, 2])
    np.testing.assert_array_equal(vek.slice(f, slice(-2, None)).numpy(), [3, 3])
    # Positions 2**63 and 2**63 + 1, counted from the end.
    np.testing.assert_array_equal(vek.slice(f, slice(-(2**63 - 1), -(2**63 - 3))).numpy(), [2, 2])
    assert vek.slice(f, -(2**63 - 1)).item() == 2
    np.testing.assert_array_equal(vek.reshape(f, (3, -1)).numpy((slice(None), 0)), [1, 2, 3])
    # 2**64 - 2 elements: as a signed count this would be -2.
    g = vek.flatten(vek.broadcast(rows[:2], (2, 2**63 - 1)))
    assert g.shape == (2**64 - 2,)
    np.testing.assert_array_equal(g.numpy(slice(2**63 - 3, -(2**63 - 2))), [1, 1, 2])


def test_reshape_inference_does_not_trust_a_wrapped_product():
    # 3 * 6148914691236517206 wraps to 2, which divides 6: a wrapping product would infer 3.
    with pytest.raises(ValueError) as e:
        vek.reshape(A23, (3, 6148914691236517206, -1))
    assert str(e.value) == "Cannot infer dimension size"
    with pytest.raises(ValueError):
        vek.reshape(A23, (2**32, 2**32, -1))


def test_permute_dims_refuses_orders_longer_than_any_array_before_reading_them():
    for order in ([0] * 9, list(range(9)), [-1] * 20):
        with pytest.raises(RuntimeError) as e:
            vek.permute_dims(data((1,) * 8), order)
        assert str(e.value) == f"dims length {len(order)} does not match array ndim 8"


# ---- composition and reads ----


def test_views_compose_lazily_with_elementwise_nodes():
    x = data((6, 10)).astype(np.int32)
    a = vek.compact(x, params={"block_shape": [2, 4]})
    lazy = vek.slice(vek.flip(a, 0), (slice(1, None), ...)) * 2
    assert isinstance(lazy, vek.Array) and "Slice<Flip<Compact>>" in repr(lazy)
    np.testing.assert_array_equal(lazy.numpy(), np.flip(x, 0)[1:, ...] * 2)
    # Indexing reads straight away, and the element-wise step then runs in NumPy.
    np.testing.assert_array_equal(vek.flip(a, 0)[1:, ...] * 2, np.flip(x, 0)[1:, ...] * 2)
    chains = [
        (vek.permute_dims(a + a), (x + x).T),
        (vek.roll(a * 3, -4, 1), np.roll(x * 3, -4, 1)),
        (vek.concatenate([a - 1, vek.flip(a, 1)], dim=1), np.concatenate([x - 1, x[:, ::-1]], 1)),
        (vek.reshape(vek.tile(a, 2, 0) + vek.repeat(a, 2, 0), (4, 30)), (np.tile(x, (2, 1)) + np.repeat(x, 2, 0)).reshape(4, 30)),
        (vek.stack([a, vek.broadcast(vek.slice(a, (slice(0, 1), ...)), (6, -1))], -1), np.stack([x, np.broadcast_to(x[:1], x.shape)], -1)),
    ]
    for got, want in chains:
        np.testing.assert_array_equal(got.numpy(), want)
        np.testing.assert_array_equal(vek.compact(got).numpy(), want)


@pytest.mark.skipif(not hasattr(vek, "sum"), reason="reductions are not in this build")
def test_reductions_over_shape_views():
    x = data((6, 10)).astype(np.int32)
    a = vek.compact(x, params={"block_shape": [2, 4]})
    got = vek.sum(vek.slice(vek.flip(a, 0), (slice(1, None), ...)) * 2, dim=0)
    np.testing.assert_array_equal(got.numpy(), np.sum(np.flip(x, 0)[1:, ...] * 2, axis=0))


def archive_with_broken_blocks(path, x, block, keep):
    """x written as an archive whose blocks fail to decode, except those whose region `keep`
    (a tuple of slices) overlaps."""
    vek.write_array(x, path, params={"block_shape": list(block), "filters": []})
    raw = bytearray(path.read_bytes())
    magic = b"\x28\xb5\x2f\xfd"
    grid = [range(0, n, b) for n, b in zip(x.shape, block)]
    broken = 0
    for origin in np.ndindex(*(len(g) for g in grid)):
        lo = [i * b for i, b in zip(origin, block)]
        content = x[tuple(slice(s, s + b) for s, b in zip(lo, block))].tobytes()
        at = raw.find(content)
        assert at > 0 and raw.find(content, at + 1) < 0, "block content must be stored once, verbatim"
        overlaps = all(k.start < s + b and s < k.stop for k, s, b in zip(keep, lo, block))
        if not overlaps:
            frame = raw.rfind(magic, 0, at)
            raw[frame:frame + 4] = b"\0\0\0\0"
            broken += 1
    path.write_bytes(bytes(raw))
    assert broken > 0
    return vek.read_array(str(path))


def test_reads_decode_only_the_blocks_they_need(tmp_path):
    # Random bytes do not compress: each block is stored verbatim and can be found and broken.
    x = np.random.default_rng(7).integers(0, 256, (64, 64), dtype=np.uint8)
    keep = (slice(20, 40), slice(5, 9))
    a = archive_with_broken_blocks(tmp_path / "a.vek", x, (16, 16), keep)
    with pytest.raises(RuntimeError):
        a.numpy()
    want = x[keep]
    reads = [
        (vek.slice(a, keep), want),
        (vek.slice(vek.flip(a, (0, 1)), (slice(24, 44), slice(55, 59))), want[::-1, ::-1]),
        (vek.slice(a.T, (slice(5, 9), slice(20, 40))), want.T),
        (vek.slice(vek.roll(a, 16, 0), (slice(36, 56), slice(5, 9))), want),
        (vek.slice(vek.roll(a, -16, 1), (slice(20, 40), slice(53, 57))), want),
        (vek.slice(vek.tile(a, 3, 0), (slice(148, 168), slice(5, 9))), want),
        (vek.slice(vek.repeat(a, 2, 1), (slice(20, 40), slice(10, 18))), np.repeat(want, 2, 1)),
        (vek.slice(vek.concatenate([x[:1], a, a]), (slice(85, 105), slice(5, 9))), want),
        (vek.slice(vek.stack([a, a], 1), (slice(20, 40), 1, slice(5, 9))), want),
        (vek.slice(vek.reshape(a, (64, 4, 16)), (slice(20, 40), 0, slice(5, 9))), want),
        (vek.slice(vek.insert_dim(a, 1), (slice(20, 40), 0, slice(5, 9))), want),
        (vek.slice(a, keep) * 1, want.astype(np.int16)),
    ]
    for got, expect in reads:
        np.testing.assert_array_equal(got.numpy(), expect)
    # A region one column wider does reach a broken block.
    for wider in [vek.slice(a, (slice(20, 40), slice(5, 17))), vek.slice(vek.flip(a, 0), (slice(24, 44), ...))]:
        with pytest.raises(RuntimeError):
            wider.numpy()
