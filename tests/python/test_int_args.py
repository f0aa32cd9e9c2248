"""Index entries, dims and shape entries are integers by the index protocol: a Python bool is the
integer it is (a[True] is a[1], dim=True is dim 1), and a NumPy bool, which has no __index__, is
no integer at all."""

import operator

import numpy as np
import pytest

import vek

X = np.arange(4 * 5 * 6, dtype=np.int32).reshape(4, 5, 6)
Y = (np.arange(2 * 3 * 4, dtype=np.float64) * 7 % 11).reshape(2, 3, 4)
S = np.arange(2 * 3 * 4, dtype=np.int64).reshape(2, 3, 4)
S121 = np.arange(2, dtype=np.int64).reshape(1, 2, 1)


class Index:
    """An integer by the index protocol alone, as a user's own type may be."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def index_protocol_error(value):
    try:
        operator.index(value)
    except TypeError as e:
        return str(e)
    raise AssertionError(f"{value!r} is an integer")


# What a NumPy bool raises, by where it stands: in an index; as the one int of an int-or-tuple
# argument; as a tuple element or a plain int parameter (the interpreter's own error).
REFUSED = {
    "index": "only integers, slices (`:`), and ellipsis (`...`) are valid indices",
    "item": f"expected an int, or a tuple of ints, got {type(np.True_).__name__}",
    "own": index_protocol_error(np.True_),
}

READS = {
    "a[]": lambda a, i: a[i],
    "numpy": lambda a, i: a.numpy(i),
    "plain": lambda a, i: a.plain(i),
    "vek.slice": lambda a, i: vek.slice(a, i),
    "Array.slice": lambda a, i: a.slice(i),
}
INDICES = {
    "v": lambda f: f(1),
    "v, v": lambda f: (f(1), f(0)),
    "..., v": lambda f: (..., f(1)),
    "slice, v, slice": lambda f: (slice(1, 3), f(0), slice(None)),
}

REDUCTION_METHODS = {"sum": "sum", "mean": "mean", "product": "prod", "max": "max", "min": "min", "all": "all",
                     "any": "any", "var": "var", "std": "std", "argmax": "argmax", "argmin": "argmin"}


def reduction_rows(name, method):
    # argmax and argmin take one dim as a plain int.
    single = "own" if name.startswith("arg") else "item"
    rows = [(f"{name}", lambda f: getattr(vek, name)(Y, dim=f(1)), single, "dim"),
            (f"Array.{method}", lambda f: getattr(vek.asarray(Y), method)(f(0)), single, "dim")]
    if single == "item":
        rows.append((f"{name} tuple", lambda f: getattr(vek, name)(Y, (2, f(1))), "own", "dim"))
    return rows


# (id, the call given f, which turns 0 or 1 into the argument's type; what a NumPy bool raises;
# the parameter the error's note names)
CASES = [
    *[(f"{r} [{i}]", lambda f, read=read, index=index: read(vek.asarray(X), index(f)), "index", None)
      for r, read in READS.items() for i, index in INDICES.items()],
    *[row for name, method in REDUCTION_METHODS.items() for row in reduction_rows(name, method)],
    ("insert_dim", lambda f: vek.insert_dim(S, f(1)), "item", "dim"),
    ("insert_dim tuple", lambda f: vek.insert_dim(S, (0, f(1))), "own", "dim"),
    ("unsqueeze", lambda f: vek.unsqueeze(S, f(1)), "item", "dim"),
    ("Array.insert_dim", lambda f: vek.asarray(S).insert_dim(f(1)), "item", "dim"),
    ("remove_dim", lambda f: vek.remove_dim(S121, f(0)), "item", "dim"),
    ("remove_dim tuple", lambda f: vek.remove_dim(S121, (f(0), 2)), "own", "dim"),
    ("squeeze", lambda f: vek.squeeze(S121, f(0)), "item", "dim"),
    ("Array.squeeze", lambda f: vek.asarray(S121).squeeze((f(0),)), "own", "dim"),
    ("permute_dims list", lambda f: vek.permute_dims(S, [f(1), 2, f(0)]), "own", "dims"),
    ("permute_dims tuple", lambda f: vek.permute_dims(S, (2, f(0), f(1))), "own", "dims"),
    ("Array.permute_dims", lambda f: vek.asarray(S).permute_dims(dims=[f(1), 2, f(0)]), "own", "dims"),
    ("swapdims dim0", lambda f: vek.swapdims(S, f(1), 2), "own", "dim0"),
    ("swapdims dim1", lambda f: vek.swapdims(S, 0, f(1)), "own", "dim1"),
    ("Array.swapdims", lambda f: vek.asarray(S).swapdims(2, f(1)), "own", "dim1"),
    ("flip", lambda f: vek.flip(S, f(1)), "item", "dim"),
    ("flip tuple", lambda f: vek.flip(S, (f(0), 2)), "own", "dim"),
    ("Array.flip", lambda f: vek.asarray(S).flip(f(1)), "item", "dim"),
    ("roll", lambda f: vek.roll(S, 1, f(1)), "own", "dim"),
    ("Array.roll", lambda f: vek.asarray(S).roll(1, dim=f(0)), "own", "dim"),
    ("tile", lambda f: vek.tile(S, 2, f(1)), "own", "dim"),
    ("Array.tile", lambda f: vek.asarray(S).tile(2, f(0)), "own", "dim"),
    ("repeat", lambda f: vek.repeat(S, 2, f(1)), "own", "dim"),
    ("Array.repeat", lambda f: vek.asarray(S).repeat(2, dim=f(0)), "own", "dim"),
    ("concatenate", lambda f: vek.concatenate([S, S], f(1)), "own", "dim"),
    ("stack", lambda f: vek.stack([S, S], dim=f(1)), "own", "dim"),
    ("reshape", lambda f: vek.reshape(S, (f(1), 24)), "own", "shape"),
    ("reshape int", lambda f: vek.reshape(S121[:, :1], f(1)), "item", "shape"),
    ("Array.reshape", lambda f: vek.asarray(S).reshape((4, f(1), 6)), "own", "shape"),
    ("broadcast", lambda f: vek.broadcast(S[:1, :1], (2, f(1), 4)), "own", "shape"),
    ("broadcast int", lambda f: vek.broadcast(S[0, 0, :1], f(0)), "item", "shape"),
    ("Array.broadcast", lambda f: vek.asarray(S[:, :1, 0]).broadcast((2, f(0))), "own", "shape"),
]


def read(result):
    return result.numpy() if isinstance(result, vek.Array) else result


@pytest.mark.parametrize("call, refused, param", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_bool_is_an_integer_and_a_numpy_bool_is_none(call, refused, param):
    want = read(call(int))
    for f in (bool, np.int64, np.uint8, Index):
        np.testing.assert_array_equal(read(call(f)), want, strict=True, err_msg=f.__name__)
    with pytest.raises(TypeError) as e:
        call(np.bool_)
    assert str(e.value) == REFUSED[refused]
    assert getattr(e.value, "__notes__", None) == ([f"while processing '{param}'"] if param else None)
