"""vek.compact and Array.compact: round trips against NumPy, block-wise and piecewise reads, errors."""

import io

import numpy as np
import pytest

import vek

RNG = np.random.default_rng(1)

# Small blocks and a tiny read size: every read spans many blocks and goes piece by piece.
SMALL = {"block_size": 64, "read_size": (64, 256)}

SCALAR_DTYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16"]
STRUCT_DTYPES = [
    np.dtype([("x", "<i4"), ("y", "<f8")]),
    np.dtype([("x", "<i4"), ("y", "<f8")], align=True),
    np.dtype([("v", "<f4", (2, 3)), ("n", "u1")]),
    np.dtype([("p", np.dtype([("a", "u1"), ("b", "<i2")], align=True)), ("q", "<c8")], align=True),
]


def random_array(shape, dtype):
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return RNG.integers(0, 2, size=shape).astype(bool)
    x = np.empty(shape, dtype)
    x.reshape(-1).view(np.uint8)[:] = RNG.integers(0, 256, size=x.nbytes, dtype=np.uint8)
    return x


def raw(a):
    # As raw element bytes: a structured copy would drop padding, a float compare NaN payloads.
    a = np.atleast_1d(a)
    return np.ascontiguousarray(a.view(np.dtype((np.void, a.dtype.itemsize)))).tobytes()


def same(a, b):
    """Equal shape, dtype and element bytes."""
    return a.shape == b.shape and a.dtype == b.dtype and raw(a) == raw(b)


@pytest.mark.parametrize("dtype", SCALAR_DTYPES + STRUCT_DTYPES, ids=str)
def test_round_trip_of_every_dtype(dtype):
    x = random_array((37, 23), dtype)
    a = vek.compact(x, params=SMALL)
    assert repr(a).endswith("storage=Compact)")
    assert a.dtype == x.dtype and a.shape == x.shape
    assert same(a.numpy(), x)
    assert same(a[5:30, 1:22], x[5:30, 1:22])
    assert same(a[..., 7], x[..., 7])


@pytest.mark.parametrize("ndim", range(9))
def test_round_trip_of_every_rank(ndim):
    shape = tuple(RNG.integers(1, 5, size=ndim)) if ndim else ()
    x = random_array(shape, "i2")
    a = vek.compact(x, params=SMALL)
    assert a.shape == x.shape
    assert same(a.numpy(), x)
    if ndim:
        index = tuple(slice(int(n) // 3, int(n)) for n in shape)
        assert same(a[index], x[index])
        assert same(a[(0,) * ndim], x[(0,) * ndim])


@pytest.mark.parametrize(
    "make",
    [
        lambda x: x,
        lambda x: np.asfortranarray(x),
        lambda x: x.transpose(1, 2, 0),
        lambda x: np.repeat(x, 3, axis=2)[:, 1:, ::3],
        lambda x: np.broadcast_to(x[:1], (6,) + x.shape[1:]),
    ],
    ids=["C", "F", "transposed", "strided", "broadcast"],
)
@pytest.mark.parametrize("block_shape", [None, (2, 3, 4), (1, 1, 5), "whole"], ids=str)
def test_round_trip_of_memory_layouts_and_block_shapes(make, block_shape):
    x = make(random_array((6, 19, 21), "f4"))
    n0, n1, n2 = x.shape
    if block_shape == "whole":
        block_shape = x.shape
    elif block_shape:
        block_shape = [min(b, n) for b, n in zip(block_shape, x.shape)]
    a = vek.compact(x, params=dict(SMALL, block_shape=block_shape))
    assert same(a.numpy(), x)
    for index in [(0,), (slice(1, n0 - 1), 3), (..., slice(2, n2 - 1)), (-1, -1, -1), (slice(0, 1), slice(n1 - 1, n1))]:
        assert same(a[index], x[index]), index


def test_large_reads_into_transposed_outputs():
    x = random_array((300, 200), "f8")
    a = vek.compact(x, params={"block_shape": [16, 16], "read_size": 4096})
    out = np.empty((200, 300)).T
    assert a.numpy(out=out) is out and same(out, x)
    part = np.empty((100, 50), order="F")
    a.numpy((slice(50, 150), slice(10, 60)), out=part)
    assert same(part, x[50:150, 10:60])


@pytest.mark.parametrize("dtype", ["u1", "i2", "f4", "c16", STRUCT_DTYPES[0]], ids=str)
@pytest.mark.parametrize("block_shape", [(1, 1, 37), (1, 9, 37), (3, 4, 5), (6, 1, 1)], ids=str)
@pytest.mark.parametrize(
    "out",
    [lambda s, d: np.empty(s, d, order="F"), lambda s, d: np.empty((s[1], s[2], s[0]), d).transpose(2, 0, 1)],
    ids=["F", "permuted"],
)
def test_reads_into_destinations_ordered_across_the_blocks(dtype, block_shape, out):
    # Row blocks, tiles and column blocks, read whole and in part into outputs whose fastest dim
    # is not the last: the copy goes through C-ordered staging and tiles where that pays.
    x = random_array((6, 9, 37), dtype)
    a = vek.compact(x, params={"block_shape": list(block_shape), "read_size": (512, 2048)})
    o = out(x.shape, x.dtype)
    assert a.numpy(out=o) is o and same(o, x)
    part = out((5, 7, 30), x.dtype)
    a.numpy((slice(1, 6), slice(2, 9), slice(3, 33)), out=part)
    assert same(part, x[1:6, 2:9, 3:33])


@pytest.mark.parametrize("dtype", ["f4", "f8", "i8", "c8"])
def test_expressions_reaching_a_compact_array_several_times(dtype):
    # Each compact operand is decoded once per read region and read by every occurrence.
    x, y = random_array((70, 90), "u1").astype(dtype), random_array((70, 90), "u1").astype(dtype)
    a = vek.compact(x, params=SMALL)
    b = vek.compact(y, params=SMALL)
    assert np.array_equal((a * a + b * b - 2 * a * b).numpy(), x * x + y * y - 2 * x * y)
    assert np.array_equal((a * a * a)[3:50, 7], (x * x * x)[3:50, 7])
    s = a * b
    assert np.array_equal((s + s).numpy(), x * y + x * y)


# Two reads of one compact array in one expression whose regions start together and end apart:
# each is decoded for its own region, whichever is read first.  (name, shape, vek expression,
# NumPy's)
SAME_START = [
    ("1-d, shorter first", (10,), lambda a: vek.broadcast(vek.slice(a, slice(0, 1)), (3,)) * vek.slice(a, slice(0, 3)),
     lambda x: np.broadcast_to(x[0:1], (3,)) * x[0:3]),
    ("1-d, longer first", (10,), lambda a: vek.slice(a, slice(0, 3)) * vek.broadcast(vek.slice(a, slice(0, 1)), (3,)),
     lambda x: x[0:3] * np.broadcast_to(x[0:1], (3,))),
    ("2-d, shorter first", (2, 5), lambda a: vek.broadcast(vek.slice(a, slice(0, 1)), (2, 5)) - a,
     lambda x: np.broadcast_to(x[0:1], (2, 5)) - x),
    ("2-d, longer first", (2, 5), lambda a: a - vek.broadcast(vek.slice(a, slice(0, 1)), (2, 5)),
     lambda x: x - np.broadcast_to(x[0:1], (2, 5))),
]


@pytest.mark.parametrize("shape, expr, np_expr", [c[1:] for c in SAME_START], ids=[c[0] for c in SAME_START])
def test_reads_of_one_compact_array_that_start_together_and_end_apart(shape, expr, np_expr):
    x = np.arange(5.0, 15.0).reshape(shape)
    np.testing.assert_array_equal(expr(vek.compact(x)).numpy(), np_expr(x))


def test_compact_of_sequences_scalars_and_arrays():
    a = vek.compact([1, 2, 3])
    assert a.shape == (3,) and a.dtype == np.asarray([1, 2, 3]).dtype
    assert repr(a) == "Array(shape=(3,), dtype=i64, storage=Compact)"
    five = vek.compact(5)
    assert five.shape == () and five.item() == 5 and repr(five).endswith("storage=Compact)")
    assert vek.compact(np.float32(2.5)).item() == 2.5
    again = vek.compact(a)
    assert again is not a and repr(again).endswith("storage=Compact)")
    assert same(again.numpy(), a.numpy())
    method = a.compact(params={"compression_level": 9})
    assert method is not a and same(method.numpy(), a.numpy())
    # Compacting one object twice reuses its cached read context; the result is the same.
    assert same(a.compact().numpy(), a.compact().numpy())


def test_params_shape_the_blocks():
    x = np.arange(64 * 64, dtype=np.float64).reshape(64, 64)
    for params in [
        {"block_shape": [8, 64]},
        {"block_shape": [64, 1], "block_shape_fixed_dims": [False, True]},
        # A free dim's given length is not used: a 0 there is rescaled like any other.
        {"block_shape": [0, 5], "block_shape_fixed_dims": [False, True]},
        {"block_shape": [0, 0], "block_shape_fixed_dims": [False, False]},
        {"block_shape": [4, 0], "block_shape_fixed_dims": [True, False], "block_size": 512},
        {"filters": ["bit-shuffle"]},
        {"filters": []},
        {"compression_level": -5, "codec": "zstd"},
    ]:
        assert same(vek.compact(x, params=params).numpy(), x), params


COMPACT_ERRORS = [
    (np.zeros(4), {"block_shape": [2, 2]}, RuntimeError, "ndim does not match block_shape length: expected 1, got 2"),
    (np.zeros((4, 4)), {"block_shape_fixed_dims": [True, True]}, RuntimeError,
     "block_shape_fixed_dims is specified but block_shape is not specified"),
    (np.zeros(4), {"block_shape": [5]}, RuntimeError, "block_shape [5] is invalid for array shape [4]"),
    # A fixed length beyond its extent is reported with the free dims already rescaled.
    (np.zeros((10, 10), np.float32), {"block_shape": [20, 5], "block_shape_fixed_dims": [True, False]},
     RuntimeError, "block_shape [20, 10] is invalid for array shape [10, 10]"),
    # A 0 is refused for a fixed dim, shown as given, whatever the other dims are.
    (np.zeros((10, 10), np.float32), {"block_shape": [0, 5]}, RuntimeError,
     "block_shape [0, 5] is invalid for array shape [10, 10]"),
    (np.zeros((10, 10), np.float32), {"block_shape": [0, 5], "block_shape_fixed_dims": [True, False]},
     RuntimeError, "block_shape [0, 5] is invalid for array shape [10, 10]"),
    (np.zeros(4), {"read_size": [1, 2]}, TypeError,
     "read_size must be of type ItemOrTuple<u64>: TypeError: expected an int, or a tuple of ints, got list"),
    (np.zeros(4), {"read_size": ()}, ValueError, "read_size must be a scalar or a 2-element tuple, got 0 elements"),
    (np.zeros(4), {"read_size": (1, 2, 3)}, ValueError,
     "read_size must be a scalar or a 2-element tuple, got 3 elements"),
    (object(), {"zz": 1}, TypeError, "Unexpected array params kwargs: zz"),
    (np.zeros((1,) * 9), {"codec": "lz4"}, ValueError, "Unsupported codec: lz4"),
    (np.arange(4)[::-1], None, ValueError, "Negative strides are not supported"),
    (np.zeros((1, 3))[::-1], None, ValueError, "Negative strides are not supported"),
    (np.array(["x"]), None, ValueError, "Unsupported dtype: dtype('<U1')"),
]


@pytest.mark.parametrize("array, params, exc, message", COMPACT_ERRORS, ids=[c[3][:40] for c in COMPACT_ERRORS])
def test_compact_errors(array, params, exc, message):
    with pytest.raises(exc) as e:
        vek.compact(array, params=params)
    assert str(e.value) == message


@pytest.mark.parametrize("read_size", [(8, 2), (64, 8), (5, 0), (0, 5), (0, 0), 0, (0,), (2, 8)], ids=str)
def test_read_size_as_users_write_it(read_size, tmp_path):
    # A swapped pair or a zero is taken as a valid range (the smaller bound raised to at least 1,
    # the larger to at least the smaller): compaction, piecewise reads and archives all work.
    x = np.arange(20000, dtype=np.float32).reshape(100, 200)
    params = {"read_size": read_size, "block_shape": [10, 20]}
    a = vek.compact(x, params=params)
    assert same(a.numpy(), x)
    assert same((vek.asarray(x, params=params) * 2).numpy(), x * 2)
    assert same((a + 1).compact(params=params)[3:50, 7:150], x[3:50, 7:150] + 1)
    vek.write_array(a * 2, tmp_path / "a.vek", params=params)
    assert same(vek.read_array(tmp_path / "a.vek", params=params).numpy(), x * 2)


def test_compact_argument_errors():
    with pytest.raises(TypeError) as e:
        vek.compact([1], params=[("block_size", 4)])
    assert e.value.__notes__ == ["while processing 'params'"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'array'"):
        vek.compact()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        vek.compact([1], {"block_size": 4})


class Interrupting:
    """A number whose __index__ is interrupted, as by Ctrl-C while it runs."""

    def __index__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("params", [{"block_shape": [Interrupting()]}, {"block_size": Interrupting()},
                                    {"read_size": Interrupting()}, {"read_size": (1, Interrupting())},
                                    {"compression_level": Interrupting()}], ids=lambda p: next(iter(p)))
def test_an_interrupt_in_a_params_conversion_goes_on_as_it_is(params, tmp_path):
    x = np.arange(10)
    for call in (lambda: vek.compact(x, params=params), lambda: vek.asarray(x, params=params),
                 lambda: vek.write_array(x, tmp_path / "a.vek", params=params)):
        with pytest.raises(KeyboardInterrupt):
            call()


def test_compacted_array_owns_its_data():
    x = np.arange(100, dtype=np.int32)
    a = vek.compact(x)
    x[:] = -1
    assert np.array_equal(a.numpy(), np.arange(100, dtype=np.int32))


# ---- views cut across the blocks ----
# A slice, roll, reshape or flatten of a compact array is read in pieces on the view's own grid;
# the blocks that several pieces overlap are decoded once per call and reused.  Every read below
# must still give NumPy's bytes, whatever the block shape, the ragged edges and the read size.

VIEW_SHAPES_AND_BLOCKS = [
    ((23, 18), (4, 5)),
    ((23, 18), (3, 7)),
    ((23, 18), (1, 16)),
    ((23, 18), (8, 1)),
    ((11, 9, 7), (5, 2, 3)),
]

# (name, vek view, NumPy equivalent) over an array of at least 2 dims, each at least 9 long.
VIEWS = [
    ("slice", lambda a: vek.slice(a, (slice(3, 9), slice(2, None))), lambda x: x[3:9, 2:]),
    ("roll 0", lambda a: vek.roll(a, 5, 0), lambda x: np.roll(x, 5, 0)),
    ("roll 1", lambda a: vek.roll(a, -4, 1), lambda x: np.roll(x, -4, 1)),
    ("flatten", vek.flatten, lambda x: x.reshape(-1)),
    ("reshape", lambda a: vek.reshape(a, (a.shape[1], -1)), lambda x: x.reshape(x.shape[1], -1)),
    ("roll of a slice", lambda a: vek.roll(vek.slice(a, (slice(1, 8),)), 3, 1),
     lambda x: np.roll(x[1:8], 3, 1)),
]


@pytest.mark.parametrize("read_size", [None, (64, 256)], ids=["default read size", "read in pieces"])
@pytest.mark.parametrize("shape, block_shape", VIEW_SHAPES_AND_BLOCKS, ids=str)
def test_views_cut_across_the_blocks_read_like_numpy(shape, block_shape, read_size):
    x = random_array(shape, "i4")
    params = {"block_shape": list(block_shape)}
    if read_size:
        params["read_size"] = read_size
    a = vek.compact(x, params=params)
    for name, view, np_view in VIEWS:
        v, want = view(a), np_view(x)
        assert same(v.numpy(), want), name
        box = tuple(slice(1, n - 1) for n in want.shape)
        assert same(v.numpy(box), want[box]), name
        out = np.empty(want.shape, want.dtype, order="F")
        v.numpy(out=out)
        assert same(out, want), name
        assert same(vek.compact(v, params={"block_shape": [3] * want.ndim}).numpy(), want), name
        buf = io.BytesIO()
        vek.write_array(v, buf, params={"block_shape": [5] * want.ndim})
        buf.seek(0)
        assert same(vek.read_array(buf).numpy(), want), name
        for axis in range(want.ndim):
            assert np.array_equal(vek.sum(v, axis).numpy(), want.sum(axis, dtype=np.int64)), (name, axis)


# Two views of one compact array in one expression share its blocks within the call; views of two
# arrays with the same block grid keep apart.
def test_views_of_one_and_of_two_compact_arrays_in_one_read():
    x, y = random_array((23, 18), "i4"), random_array((23, 18), "i4")
    params = {"block_shape": [4, 5], "read_size": (64, 256)}
    a, b = vek.compact(x, params=params), vek.compact(y, params=params)
    got = (vek.roll(a, 3, 0) ^ vek.roll(a, -5, 1) ^ vek.roll(b, 7, 1)).numpy()
    assert same(got, np.roll(x, 3, 0) ^ np.roll(x, -5, 1) ^ np.roll(y, 7, 1))
    both = vek.concatenate([vek.flatten(vek.roll(a, 2, 1)), vek.flatten(vek.roll(b, 2, 1))])
    assert same(both.numpy(), np.concatenate([np.roll(x, 2, 1).reshape(-1), np.roll(y, 2, 1).reshape(-1)]))
