"""Reading into NumPy: numpy(), indexing and numpy(out=...), with NumPy as the oracle."""

import numpy as np
import pytest

import vek

X = np.arange(4 * 5 * 6, dtype=np.int32).reshape(4, 5, 6)

GOOD_INDICES = [
    (),
    ...,
    0,
    -1,
    np.int64(2),
    (1, 2, 3),
    (-4, -5, -6),
    slice(1, 3),
    slice(1, 1),
    slice(-2, None),
    slice(0, 10**20),
    (..., 0),
    (0, ..., 0),
    (0, 1, 2, ...),
    (slice(None), 2),
    (-2, slice(-3, None), slice(0, 6)),
]


@pytest.mark.parametrize("index", GOOD_INDICES, ids=repr)
def test_indexing_equals_numpy(index):
    a = vek.asarray(X)
    got = a[index]
    want = X[index]
    assert isinstance(got, np.ndarray) and got.dtype == want.dtype
    assert got.shape == np.shape(want)
    assert np.array_equal(got, want)
    assert np.array_equal(a.numpy(index), want)


class Index:
    """An integer by the index protocol alone, as a user's own type may be."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# Where NumPy takes them as integers (NumPy integers and __index__ types anywhere, bools as slice
# bounds), so does the index.
@pytest.mark.parametrize("index", [slice(True, None), (slice(None), slice(False, True)),
                                   (slice(True, 3), 1, slice(True)), np.int64(1), (np.uint8(1), Index(2)),
                                   slice(Index(1), np.int16(3))], ids=repr)
def test_bools_as_slice_bounds_and_other_integer_types_index_like_numpy(index):
    a = vek.asarray(X)
    want = X[index]
    for got in (a[index], a.numpy(index), vek.slice(a, index).numpy()):
        assert got.shape == want.shape
        assert np.array_equal(got, want)


def test_whole_array_reads():
    a = vek.asarray(X)
    for got in (a.numpy(), a.numpy(None), a[...], a[()]):
        assert np.array_equal(got, X)
        assert got.base is None or got.base is not X  # a copy, never a view of the source


# (index, exception, message); the messages are the library's, where NumPy's differ.
BAD_INDICES = [
    ((0, 0, 0, 0), IndexError, "too many indices for array: array is 3-dimensional, but 4 were indexed"),
    ((0,) * 9, IndexError, "too many indices for array: array is 3-dimensional, but 9 were indexed"),
    ((...,) + (0,) * 8, IndexError, "too many indices for array: array is 3-dimensional, but 9 were indexed"),
    ((..., ..., 1.5) + (9,) * 6, IndexError, "too many indices for array: array is 3-dimensional, but 9 were indexed"),
    (1.5, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    (None, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    ([0, 1], TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    ((9, 1.5), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    ((..., ...), IndexError, "an index can only have a single ellipsis ('...')"),
    (4, IndexError, "index 4 is out of bounds for dim 0 with size 4"),
    ((0, -6), IndexError, "index -6 is out of bounds for dim 1 with size 5"),
    (slice(4, 5), IndexError, "slice start 4 is out of bounds for dim 0 with size 4"),
    (slice(5, 5), IndexError, "slice start 5 is out of bounds for dim 0 with size 4"),
    ((0, slice(5, 4)), IndexError, "slice start 5 is out of bounds for dim 1 with size 5"),
    (slice(0, 5), IndexError, "slice stop 5 is out of bounds for dim 0 with size 4"),
    (slice(3, -3), IndexError, "slice start 3 must be <= stop -3 for dim 0"),
    (slice(None, None, 2), ValueError, "slice step must be 1"),
    (slice(None, None, -1), ValueError, "slice step must be 1"),
    (slice(None, None, 0), ValueError, "slice step cannot be zero"),
]


@pytest.mark.parametrize("index, exc, message", BAD_INDICES, ids=[repr(c[0]) for c in BAD_INDICES])
def test_refused_indices(index, exc, message):
    a = vek.asarray(X)
    with pytest.raises(exc) as e:
        a[index]
    assert str(e.value) == message
    if index is not None:  # numpy(None) means no index
        with pytest.raises(exc):
            a.numpy(index)


class Interrupting:
    """An index whose __index__ is interrupted, as by Ctrl-C while it runs."""

    def __index__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("index", [Interrupting(), (0, Interrupting()), (..., Interrupting())], ids=repr)
def test_an_interrupt_in_an_index_conversion_goes_on_as_it_is(index):
    a = vek.asarray(X)
    for read in (lambda: a[index], lambda: a.numpy(index), lambda: vek.slice(a, index)):
        with pytest.raises(KeyboardInterrupt):
            read()


# An index holds at most 8 items, an ellipsis among them or not, even one that would stand for
# no dim of an 8-d array; 8 items with an ellipsis read as NumPy reads them.
@pytest.mark.parametrize("index", [(...,) + (0,) * 8, (0,) * 8 + (...,), (0, 1) * 2 + (...,) + (slice(1, 2),) * 4,
                                   (...,) + (1,) * 7, (1,) * 4 + (...,) + (slice(1, 2),) * 3], ids=repr)
def test_an_index_of_an_8_d_array_has_at_most_8_items(index):
    x = np.arange(2**8).reshape((2,) * 8)
    for a in (vek.asarray(x), vek.compact(x)):
        reads = (lambda: a[index], lambda: a.numpy(index), lambda: vek.slice(a, index).numpy())
        if len(index) > 8:
            for read in reads:
                with pytest.raises(IndexError) as e:
                    read()
                assert str(e.value) == "too many indices for array: array is 8-dimensional, but 9 were indexed"
            continue
        want = x[index]
        for read in reads:
            got = read()
            assert got.shape == want.shape and np.array_equal(got, want)


def test_zero_d_and_empty_dims():
    s = vek.asarray(np.array(3.5))
    assert s[()] == 3.5 and s[...].shape == ()
    with pytest.raises(IndexError) as e:
        s[0]
    assert str(e.value) == "too many indices for array: array is 0-dimensional, but 1 were indexed"
    empty = vek.asarray(np.zeros((0, 3)))
    assert empty.numpy().shape == (0, 3)
    assert empty[...].shape == (0, 3)
    with pytest.raises(IndexError, match="^slice start 0 is out of bounds for dim 0 with size 0$"):
        empty[0:1]


SOURCES = {"numpy": vek.asarray, "compact": vek.compact, "lazy": lambda v: vek.asarray(v) + 0}

# A slice must start at an element of its dim, so an empty range at the end of a dim is refused
# (NumPy selects it), on dims of every length; the first item out of bounds is named.
EMPTY_AT_END = [
    ((0,), slice(None), "slice start 0 is out of bounds for dim 0 with size 0"),
    ((0,), slice(0, 0), "slice start 0 is out of bounds for dim 0 with size 0"),
    ((5,), slice(5, 5), "slice start 5 is out of bounds for dim 0 with size 5"),
    ((5,), slice(5, None), "slice start 5 is out of bounds for dim 0 with size 5"),
    ((5,), slice(5, 10**20), "slice start 5 is out of bounds for dim 0 with size 5"),
    ((4, 5, 6), (slice(4, None), 1), "slice start 4 is out of bounds for dim 0 with size 4"),
    ((4, 5, 6), (slice(4, 4), slice(0, 9)), "slice start 4 is out of bounds for dim 0 with size 4"),
    ((4, 5, 6), (0, slice(5, 5), slice(6, None)), "slice start 5 is out of bounds for dim 1 with size 5"),
    ((2, 0, 3), (slice(None), slice(0, 0), slice(1, 2)), "slice start 0 is out of bounds for dim 1 with size 0"),
    ((2, 0, 3), (1, ..., slice(3, 3)), "slice start 3 is out of bounds for dim 2 with size 3"),
]


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("shape, index, message", EMPTY_AT_END, ids=repr)
def test_a_slice_may_not_start_at_the_end_of_its_dim(shape, index, message, source):
    a = SOURCES[source](np.arange(int(np.prod(shape)), dtype=np.float64).reshape(shape))
    for read in (lambda: a[index], lambda: a.numpy(index), lambda: vek.slice(a, index)):
        with pytest.raises(IndexError) as e:
            read()
        assert str(e.value) == message


# An ellipsis, an empty index, no index and omitted trailing dims read an empty dim whole.
@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("shape, index", [((0,), ...), ((0,), ()), ((2, 0, 3), ...), ((2, 0, 3), ()),
                                          ((2, 0, 3), 1), ((2, 0, 3), (..., 2)), ((2, 0, 3), (slice(1, 2),)),
                                          ((3, 0), (-1, ...))], ids=repr)
def test_an_empty_dim_reads_whole_without_a_slice(shape, index, source):
    x = np.arange(int(np.prod(shape)), dtype=np.float64).reshape(shape)
    a = SOURCES[source](x)
    want = x[index]
    for got in (a[index], a.numpy(index), vek.slice(a, index).numpy()):
        assert got.shape == want.shape and got.dtype == want.dtype
    assert a.numpy().shape == shape and a.numpy(None).shape == shape


@pytest.mark.parametrize(
    "make",
    [
        lambda x: x,
        lambda x: np.asfortranarray(x),
        lambda x: x.transpose(2, 0, 1),
        lambda x: np.repeat(x, 2, axis=1)[:, ::2, 1::2],
        lambda x: np.broadcast_to(x[:1], (3, 5, 6)),
        lambda x: np.frombuffer(b"\0" + x.tobytes(), dtype=x.dtype, offset=1).reshape(x.shape),
        lambda x: x.astype(x.dtype.newbyteorder(">")),
    ],
    ids=["C", "F", "transposed", "strided", "broadcast", "misaligned", "big-endian"],
)
def test_layouts_of_wrapped_numpy_memory(make):
    src = make(X.astype(np.float64) / 7)
    a = vek.asarray(src)
    assert a.dtype == np.dtype(np.float64)  # native, whatever the source's byte order
    assert np.array_equal(a.numpy(), src)
    assert np.array_equal(a[1:, 2], src[1:, 2])


def test_output_follows_the_source_memory_order():
    f = np.asfortranarray(X)
    got = vek.asarray(f).numpy()
    assert got.flags.f_contiguous and not got.flags.c_contiguous
    assert vek.asarray(X).numpy().flags.c_contiguous


@pytest.mark.parametrize(
    "out",
    [
        lambda: np.empty((6, 5, 4), np.int32).T,
        lambda: np.empty((8, 10, 12), np.int32)[::2, ::2, ::2],
        lambda: np.empty((4, 5, 6), np.int32, order="F"),
    ],
    ids=["transposed", "strided", "F"],
)
def test_out_is_filled_and_returned(out):
    o = out()
    r = vek.asarray(X).numpy(out=o)
    assert r is o
    assert np.array_equal(o, X)


def test_out_of_an_indexed_region():
    o = np.zeros((1, 5), np.int32)
    assert np.array_equal(vek.asarray(X).numpy((slice(2, 3), slice(None), 4), out=o), X[2:3, :, 4])


def _strided(shape, strides, dtype=np.float64, writeable=True):
    base = np.zeros(64, dtype)
    return np.lib.stride_tricks.as_strided(base, shape=shape, strides=strides, writeable=writeable)


BAD_OUTS = [
    (lambda: np.empty(6, np.float32), "out has dtype float32, expected float64"),
    (lambda: np.empty(5), "out has shape [5], expected [6]"),
    (lambda: np.empty((1, 6)), "out has shape [1, 6], expected [6]"),
    (lambda: np.broadcast_to(np.zeros(1), (6,)), "out is not writeable"),
    (lambda: _strided((6,), (0,)), "out has a zero stride on dim 0, broadcast views cannot be written into"),
    (lambda: np.empty(12)[::-2], "out array has a negative stride -16 on dim 0, unsupported"),
    (lambda: np.frombuffer(bytearray(57), np.float64, count=6, offset=1), "out array is not aligned to 8 bytes"),
    (lambda: _strided((6,), (12,)), "out has stride 12 on dim 0, which is not a multiple of the dtype alignment 8"),
]


@pytest.mark.parametrize("out, message", BAD_OUTS, ids=[m for _, m in BAD_OUTS])
def test_refused_outs(out, message):
    a = vek.asarray(np.arange(6.0))
    with pytest.raises(ValueError) as e:
        a.numpy(out=out())
    assert str(e.value) == message


# Unlike an operand, an out= array is checked only on the dims it steps along.
def test_an_out_array_may_have_a_negative_stride_on_a_dim_of_length_1():
    out = np.zeros((1, 3))[::-1]
    assert out.strides[0] < 0
    r = vek.asarray(np.arange(3.0).reshape(1, 3)).numpy(out=out)
    assert r is out and out.tolist() == [[0.0, 1.0, 2.0]]


def test_out_checks_on_empty_results_stop_after_writeable():
    a = vek.asarray(np.zeros((0, 3)))
    assert a.numpy(out=_strided((0, 3), (-8, 0))).shape == (0, 3)
    with pytest.raises(ValueError, match="^out is not writeable$"):
        a.numpy(out=_strided((0, 3), (8, 8), writeable=False))


def test_out_must_be_an_ndarray():
    with pytest.raises(TypeError) as e:
        vek.asarray([1.0]).numpy(out=[0.0])
    assert str(e.value) == "expected numpy.ndarray, got list"
    assert e.value.__notes__ == ["while processing 'out'"]


def test_out_that_the_source_reads_gets_the_old_values():
    x = np.arange(36, dtype=np.float64).reshape(6, 6)
    want = x.T.copy()
    a = vek.asarray(x.T)
    a.numpy(out=x)
    assert np.array_equal(x, want)


@pytest.mark.parametrize("params", [{}, {"read_size": 8000}], ids=["default", "read in pieces"])
@pytest.mark.parametrize("shift", [50000, 1, -1000], ids=["half", "one element", "before"])
def test_out_that_partly_overlaps_the_source(params, shift):
    # Each piece of a computed read would overwrite source elements a later piece reads, and no
    # single piece's output overlaps its own input: only a check of the whole `out` against the
    # source memory sees it.
    n = 100000
    x = np.arange(n + 2000 + abs(shift), dtype=np.int64)
    start = 1000 if shift < 0 else 0
    source = x[start:start + n]
    want = source + 1
    out = x[start + shift:start + shift + n]
    r = (vek.asarray(source, params=params) + 1).numpy(out=out)
    assert r is out
    assert np.array_equal(out, want)


# A lazy tile is longer than the signed 64-bit range: bounds past it name real positions there.
@pytest.mark.parametrize("sl", [slice(2**63 + 3, 2**63 + 8), slice(2**63 - 1, 2**63 + 2), slice(2**63 - 3, 2**63 - 1),
                                slice(-5, None), slice(-2**63 - 7, -2**63 - 2), slice(10 * 2**60 - 3, 2**70)])
def test_slice_bounds_beyond_the_signed_range_on_a_longer_dim(sl):
    a = vek.tile(np.arange(10, dtype=np.uint8), 2**60)
    n = a.shape[0]
    expected = np.array([i % 10 for i in range(*sl.indices(n))], np.uint8)
    np.testing.assert_array_equal(a[sl], expected)
    np.testing.assert_array_equal(vek.slice(a, sl).numpy(), expected)


def test_slice_start_beyond_every_position_of_a_longer_dim_is_refused():
    a = vek.tile(np.arange(10, dtype=np.uint8), 2**60)
    with pytest.raises(IndexError, match="^slice start 18446744073709551616 is out of bounds for dim 0 "):
        a[2**64:]


# An integer index is a signed 64-bit value on a dim longer than that range too: the far
# positions of such a dim are reached from its end.
@pytest.mark.parametrize("i", [-1, -5, -(2**63), -(2**63) + 3, 2**63 - 1, 7, np.int64(-2)], ids=repr)
def test_integer_index_in_the_signed_range_on_a_longer_dim(i):
    a = vek.tile(np.arange(10, dtype=np.uint8), 2**60)
    expected = range(a.shape[0])[int(i)] % 10
    assert a[i] == expected
    assert vek.slice(a, i).item() == expected
    assert a.numpy((i,)) == expected


@pytest.mark.parametrize("i", [2**63, 2**63 + 7, np.uint64(2**63 + 2), 10 * 2**60 - 1, 2**64, -(2**63) - 1,
                               -10 * 2**60], ids=repr)
def test_integer_index_beyond_the_signed_range_is_no_index_on_a_longer_dim(i):
    a = vek.tile(np.arange(10, dtype=np.uint8), 2**60)
    for read in (lambda: a[i], lambda: a.numpy((i,)), lambda: vek.slice(a, i), lambda: a[..., i]):
        with pytest.raises(TypeError) as e:
            read()
        assert str(e.value) == "only integers, slices (`:`), and ellipsis (`...`) are valid indices"


def test_the_last_element_of_a_dim_of_nearly_2_to_the_64_is_read_from_the_end():
    a = vek.repeat(vek.asarray(np.arange(4, dtype=np.uint8)), 2**62 - 1)
    # Each of 0..3 repeated 2**62 - 1 times: position 2**63 - 4 holds 1.
    assert a.shape == (2**64 - 4,) and a[-1] == 3 and a[-(2**63)] == 1
    for i in (2**63, 2**64):
        with pytest.raises(TypeError, match=r"^only integers, slices \(`:`\), and ellipsis"):
            a[i]
    with pytest.raises(IndexError, match="^index -9223372036854775808 is out of bounds for dim 0 with size 5$"):
        vek.asarray(np.zeros(5))[-(2**63)]


# A dim of exactly 2**63 - 1: a start clamped to the signed range would be its end.
@pytest.mark.parametrize("sl", [slice(2**63, None), slice(2**63, 2**63 + 5), slice(2**64, None)])
def test_slice_start_beyond_a_dim_of_the_signed_maximum_is_refused(sl):
    a = vek.broadcast(np.zeros(1, np.uint8), 2**63 - 1)
    with pytest.raises(IndexError, match="^slice start .* is out of bounds for dim 0 with size 9223372036854775807$"):
        a[sl]
    with pytest.raises(IndexError):
        vek.slice(a, sl)


# A lazy array may be longer than any NumPy dim (2**63 - 1): a read into NumPy memory of such a
# shape says so, where the length cast to NumPy's signed size would blame a negative dim.
def test_a_read_longer_than_any_numpy_dim_says_the_array_is_too_big():
    with pytest.raises(Exception) as numpy_error:
        np.empty((2**62, 4), np.uint8)
    a = vek.tile(np.zeros(2, np.uint8), 2**62)
    rows = vek.tile(np.arange(2, dtype=np.uint8).reshape(1, 2), 2**62, 1)
    widest = vek.flatten(vek.broadcast(np.zeros((3, 1), np.uint8), (3, 6148914691236517205)))
    n = 2**63
    for read, shape in [(a.numpy, [n]), (lambda: a[...], [n]), (lambda: a.numpy((slice(None),)), [n]),
                        (a.plain, [n]), (rows.numpy, [1, n]), (lambda: rows[0], [n]),
                        (lambda: rows.plain((..., slice(0, None))), [1, n]), (widest.numpy, [2**64 - 1])]:
        with pytest.raises(type(numpy_error.value)) as e:
            read()
        assert str(e.value) == (f"array of shape {shape} is too big for a NumPy array: a dim of length {max(shape)} "
                                f"exceeds NumPy's largest dim length {2**63 - 1}")
    # NumPy's largest dim itself is no too-big dim: an empty array with it reads.
    empty = vek.broadcast(np.zeros((0, 1), np.uint8), (0, n - 1))
    for read, shape in [(empty.numpy, (0, n - 1)), (lambda: empty[...], (0, n - 1)), (empty.plain, (0, n - 1)),
                        (empty.T.numpy, (n - 1, 0))]:
        want = np.zeros(shape, np.uint8)
        got = read()
        assert (got.shape, got.dtype) == (want.shape, want.dtype)
    # The check is on the result: a region of the array reads as usual.
    assert rows[0, 2**62 + 1] == 1
    np.testing.assert_array_equal(rows.numpy((0, slice(-3, None))), [1, 0, 1])
    with pytest.raises(ValueError, match=rf"^out has shape \[3\], expected \[{n}\]$"):
        a.numpy(out=np.empty(3, np.uint8))


# Lazy dims at and past the signed 64-bit maximum, with the element at each position.
HUGE_DIMS = [
    (2**63 - 1, lambda: vek.broadcast(np.array([7], np.uint8), 2**63 - 1), lambda i: 7),
    (2**63, lambda: vek.tile(np.arange(8, dtype=np.uint8), 2**60), lambda i: i % 8),
    (2**63 + 8, lambda: vek.tile(np.arange(8, dtype=np.uint8), 2**60 + 1), lambda i: i % 8),
]


# The last positions and the end of such a dim: a position of exactly 2**63 - 1 taken as one
# counted from the end would name the dim's start instead.
@pytest.mark.parametrize("start, stop", [(-1, None), (-1, 0), (-2, -1), (-2, None)],
                         ids=["n-1:", "n-1:n", "n-2:n-1", "n-2:"])
@pytest.mark.parametrize("n, make, at", HUGE_DIMS, ids=["2**63-1", "2**63", "2**63+8"])
def test_the_last_position_and_the_end_of_a_dim_at_the_signed_maximum_and_past_it(n, make, at, start, stop):
    a = make()
    assert a.shape == (n,)
    sl = slice(n + start, None if stop is None else n + stop)
    want = np.array([at(i) for i in range(n)[sl]], np.uint8)
    view = vek.slice(a, sl)
    assert view.shape == want.shape
    for got in (view.numpy(), a[sl], a.numpy(sl)):
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


# Its end is no start: the start is checked against the exact length, not one clamped to 2**63 - 1.
@pytest.mark.parametrize("stop", [None, "n", 2**70], ids=["n:", "n:n", "n:2**70"])
@pytest.mark.parametrize("n, make, at", HUGE_DIMS, ids=["2**63-1", "2**63", "2**63+8"])
def test_a_slice_may_not_start_at_the_end_of_a_dim_at_the_signed_maximum_and_past_it(n, make, at, stop):
    a = make()
    sl = slice(n, n if stop == "n" else stop)
    for read in (lambda: vek.slice(a, sl), lambda: a[sl], lambda: a.numpy(sl)):
        with pytest.raises(IndexError) as e:
            read()
        assert str(e.value) == f"slice start {n} is out of bounds for dim 0 with size {n}"
