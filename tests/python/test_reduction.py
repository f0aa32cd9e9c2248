"""Reductions (sum, mean, product, max, min, all, any, var, std, argmax, argmin) and the vek.Array
methods that forward to them."""

import inspect
import itertools
import math
import subprocess
import sys

import numpy as np
import pytest

import vek

RNG = np.random.default_rng(5)

NUMERIC = ["bool", "uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
           "float16", "float32", "float64", "complex64", "complex128"]
VEK_NAME = {
    "bool": "bool", "int8": "i8", "int16": "i16", "int32": "i32", "int64": "i64", "uint8": "u8", "uint16": "u16",
    "uint32": "u32", "uint64": "u64", "float16": "f16", "float32": "f32", "float64": "f64",
    "complex64": "Complex<f32>", "complex128": "Complex<f64>",
}


def sum_dtype(x):
    x = np.dtype(x)
    return np.dtype("int64") if x.kind == "i" else np.dtype("uint64") if x.kind in "ub" else x


def mean_dtype(x):
    return np.dtype("float64") if np.dtype(x).kind in "uib" else np.dtype(x)


def var_dtype(x):
    x = np.dtype(x)
    return np.dtype("float64") if x.kind in "uib" else np.dtype(x.char.lower()) if x.kind == "c" else x


def same_dtype(x):
    return np.dtype(x)


ORDERED = NUMERIC[:12]
# name: (the kinds with a row, the result dtype of a kind)
TABLES = {
    "sum": (NUMERIC, sum_dtype),
    "mean": (NUMERIC, mean_dtype),
    "product": (NUMERIC[1:], sum_dtype),
    "max": (ORDERED, same_dtype),
    "min": (ORDERED, same_dtype),
    "all": (NUMERIC, lambda x: np.dtype(bool)),
    "any": (NUMERIC, lambda x: np.dtype(bool)),
    "var": (NUMERIC, var_dtype),
    "std": (NUMERIC, var_dtype),
    "argmax": (ORDERED, lambda x: np.dtype("uint64")),
    "argmin": (ORDERED, lambda x: np.dtype("uint64")),
}
MULTI = ["sum", "mean", "product", "max", "min", "all", "any", "var", "std"]


def sample(dtype, shape):
    """Values that exercise each kind: wide integers, negative ones, zeros, fractions."""
    dt = np.dtype(dtype)
    n = math.prod(shape)
    if dt == bool:
        return RNG.integers(0, 2, n).astype(bool).reshape(shape)
    if dt.kind in "ui":
        info = np.iinfo(dt)
        return RNG.integers(info.min, info.max, n, dtype=dt, endpoint=True).reshape(shape)
    if dt.kind == "c":
        return (RNG.normal(size=n) + 1j * RNG.normal(size=n)).astype(dt).reshape(shape)
    return RNG.normal(scale=4, size=n).astype(dt).reshape(shape)


def numpy_reduce(name, x, axis, keepdims=False, ddof=0.0):
    """NumPy's answer under vek's rules: integer sums and products wrap in 64 bits."""
    if name in ("sum", "product"):
        f = np.sum if name == "sum" else np.prod
        with np.errstate(over="ignore"):
            return np.asarray(f(x, axis=axis, dtype=sum_dtype(x.dtype), keepdims=keepdims))
    if name == "mean":
        return np.asarray(np.mean(x, axis=axis, dtype=np.float64 if x.dtype.kind in "uib" else None, keepdims=keepdims))
    if name in ("var", "std"):
        f = np.var if name == "var" else np.std
        y = x.astype(np.float64) if x.dtype.kind in "uib" else x
        with np.errstate(all="ignore"):
            return np.asarray(f(y, axis=axis, ddof=ddof, keepdims=keepdims))
    if name in ("argmax", "argmin"):
        return np.asarray(getattr(np, name)(x, axis=axis, keepdims=keepdims)).astype(np.uint64)
    return np.asarray(getattr(np, name)(x, axis=axis, keepdims=keepdims))


def check_close(name, got, want, x):
    assert got.shape == want.shape
    if want.dtype.kind in "fc" and name not in ("max", "min"):
        rtol = {"float16": 2e-2, "float32": 2e-5, "complex64": 2e-5}.get(str(np.dtype(x.dtype)), 1e-12)
        if x.dtype.kind in "uib":
            rtol = 1e-12
        if name in ("var", "std") and x.dtype == np.float16:
            rtol = 5e-2
        scale = np.max(np.abs(want)) if want.size else 0
        np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * scale, equal_nan=True)
    else:
        np.testing.assert_array_equal(got, want)


# ---- the tables ----

CALLS = [(name, kind) for name in TABLES for kind in NUMERIC]


@pytest.mark.parametrize("name, kind", CALLS, ids=[f"{n}-{k}" for n, k in CALLS])
def test_every_kind_takes_its_row_and_matches_numpy(name, kind):
    kinds, out = TABLES[name]
    x = sample(kind, (5, 7))
    f = getattr(vek, name)
    if kind not in kinds:
        with pytest.raises(RuntimeError) as e:
            f(x, dim=1)
        assert str(e.value) == f"Op {name} does not support operands with dtypes [{VEK_NAME[kind]}]"
        return
    for dim in ((0, 1, -1) if name.startswith("arg") else (None, 0, -1, (1, 0), ())):
        r = f(vek.asarray(x), dim)
        assert r.dtype == out(kind)
        check_close(name, r.numpy(), numpy_reduce(name, x, dim), x)


def test_result_dtypes_agree_with_numpy_where_numpy_has_the_same_rule():
    for kind in NUMERIC:
        x = np.zeros(3, kind)
        if kind in ORDERED:
            assert vek.max(x).dtype == np.max(x).dtype
        assert vek.all(x).dtype == np.all(x).dtype
        if np.dtype(kind).kind in "fc":
            assert vek.sum(x).dtype == np.sum(x).dtype
            assert vek.mean(x).dtype == np.mean(x).dtype
            assert vek.var(x).dtype == np.var(x).dtype


# ---- dims and keepdim ----


def dim_subsets(ndim):
    for k in range(ndim + 1):
        for dims in itertools.combinations(range(ndim), k):
            yield dims


SHAPES = [(), (4,), (3, 5), (2, 3, 4), (2, 1, 3, 2), (1, 2, 1, 3, 1), (2, 1, 2, 1, 2, 1, 2, 3)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_every_dim_subset_and_keepdim_match_numpy(shape):
    x = RNG.integers(-50, 50, size=shape).astype(np.int32)
    a = vek.asarray(x)
    subsets = list(dim_subsets(len(shape)))
    if len(shape) > 4:
        subsets = subsets[::7] + [tuple(range(len(shape)))]
    for dims in subsets + [None]:
        # The same dims negative and in reverse order give the same result.
        variants = [dims] if dims is None else [dims, tuple(d - len(shape) for d in reversed(dims))]
        for dim, keepdim in itertools.product(variants, (False, True)):
            for name in ("sum", "max"):
                if name == "max" and dims is not None and any(shape[d] == 0 for d in dims):
                    continue
                r = getattr(vek, name)(a, dim, keepdim=keepdim)
                want = numpy_reduce(name, x, dims, keepdims=keepdim)
                assert r.shape == want.shape, (name, dim, keepdim)
                np.testing.assert_array_equal(r.numpy(), want)


def test_a_single_dim_equals_a_tuple_of_one():
    x = sample("float64", (3, 4, 5))
    for name in MULTI:
        f = getattr(vek, name)
        np.testing.assert_array_equal(f(x, 1).numpy(), f(x, (1,)).numpy())
        np.testing.assert_array_equal(f(x, -1, keepdim=True).numpy(), f(x, (2,), keepdim=True).numpy())


@pytest.mark.parametrize("name", MULTI)
def test_empty_dim_tuple_keeps_the_shape_and_changes_the_dtype(name):
    x = np.array([[1, 2, 3], [4, 5, 6]], np.int8)
    r = getattr(vek, name)(x, ())
    assert r.shape == (2, 3) and r.dtype == TABLES[name][1]("int8")
    assert getattr(vek, name)(x, (), keepdim=True).shape == (2, 3)
    assert getattr(vek, name)(5, None).shape == ()


def test_argext_dims_and_keepdim():
    x = np.array([[1, 5, 3], [4, 2, 6]], np.int32)
    np.testing.assert_array_equal(vek.argmax(x, dim=1).numpy(), [1, 2])
    np.testing.assert_array_equal(vek.argmax(x, dim=0).numpy(), [1, 0, 1])
    np.testing.assert_array_equal(vek.argmin(x, dim=-1).numpy(), [0, 1])
    assert vek.argmax(x, dim=0, keepdim=True).shape == (1, 3)
    assert vek.argmin(x, dim=1, keepdim=True).shape == (2, 1)
    one = vek.argmax(np.array([3, 9, 9, 1]))
    assert one.shape == () and one.dtype == np.uint64 and one.item() == 1
    assert vek.argmax(np.array([3, 9]), keepdim=True).shape == (1,)
    eight = np.zeros((2,) * 8, np.float32)
    assert vek.argmin(eight, dim=7, keepdim=True).shape == (2,) * 7 + (1,)
    y = sample("float64", (2, 3, 4))
    for d in range(-3, 3):
        for keepdim in (False, True):
            r = vek.argmax(y, dim=d, keepdim=keepdim)
            np.testing.assert_array_equal(r.numpy(), np.argmax(y, axis=d, keepdims=keepdim))


# ---- values ----


@pytest.mark.parametrize("kind", ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "bool"])
def test_integer_sums_and_products_wrap_in_64_bits(kind):
    info = np.iinfo(kind) if kind != "bool" else None
    x = (np.full(4000, info.max, kind) if info else np.ones(4000, bool)).reshape(40, 100)
    for name in ("sum", "product"):
        if name == "product" and kind == "bool":
            continue
        for dim in (None, 0, 1):
            got = getattr(vek, name)(vek.compact(x), dim).numpy()
            np.testing.assert_array_equal(got, numpy_reduce(name, x, dim))
    if info and info.min < 0:
        x = np.full(3000, info.min, kind)
        np.testing.assert_array_equal(vek.sum(x).numpy(), np.sum(x, dtype=np.int64))
        np.testing.assert_array_equal(vek.product(x).numpy(), np.prod(x, dtype=np.int64))
    assert vek.sum(np.array([2**64 - 1, 1], np.uint64)).item() == 0
    assert vek.product(np.array([2**62, 4], np.int64)).item() == 0


def test_integer_means_are_exact_where_a_wrapped_sum_would_not_be():
    # The 64-bit sum of these wraps to -2**63; the mean is computed from the exact sum.
    assert vek.mean(np.array([2**63 - 1, 1], np.int64)).item() == 2.0**62
    assert vek.mean(np.array([2**64 - 1] * 3, np.uint64)).item() == float(2**64 - 1)
    assert vek.mean(np.array([-(2**63)] * 5, np.int64)).item() == -(2.0**63)
    assert vek.mean(np.array([True, False, False, False])).item() == 0.25
    x = RNG.integers(-(2**62), 2**62, size=(64, 33))
    exact = [sum(int(v) for v in x[:, j]) / 64 for j in range(33)]
    assert vek.mean(x, dim=0).numpy().tolist() == exact


LANES = {"float16": 64, "float32": 32, "float64": 16, "complex64": 16, "complex128": 8}


@pytest.mark.parametrize("kind", list(LANES))
@pytest.mark.parametrize("n", [1, 31, 2048, 2064, 100_003])
def test_float_sums_and_means_are_within_the_pairwise_bound(kind, n):
    x = (RNG.random(n) - 0.3).astype(kind) if kind[0] == "f" else (RNG.random(n) - 0.3 + 1j * RNG.random(n)).astype(kind)
    eps = float(np.finfo(kind).eps)
    parts = [("real", np.real)] + ([("imag", np.imag)] if kind[0] == "c" else [])
    for layout in (x, np.stack([x, x], 1)[:, 1], vek.compact(x, params={"read_size": 1000})):
        got_sum = vek.sum(layout).item()
        got_mean = vek.mean(layout).item()
        for _, part in parts:
            v = [float(t) for t in part(x)]
            exact = math.fsum(v)
            # Each lane folds at most 2048 / lanes elements in a row; the rest is a tree.
            bound = (2048 / LANES[kind] + math.log2(n) + 2) * eps * math.fsum(abs(t) for t in v)
            assert abs(part(got_sum) - exact) <= bound
            assert abs(part(got_mean) - exact / n) <= bound / n + eps * abs(exact / n)


def strided(x):
    """x as every other element of a wider array."""
    wide = np.zeros(x.shape[:-1] + (2 * x.shape[-1],), x.dtype)
    wide[..., ::2] = x
    return wide[..., ::2]


F16_LAYOUTS = {
    "C": lambda x: x,
    "F": np.asfortranarray,
    "strided": strided,
    "compact": vek.compact,
    # Blocks of 32 elements read 32 at a time: every mean is folded from many blocks.
    "compact, small blocks": lambda x: vek.compact(x, params={"block_size": 64, "read_size": 64}),
}
F16_DIMS = {(3000,): [None, 0], (40, 700): [None, 0, 1, (1, 0)], (6, 40, 50): [None, 0, 2, (0, 1), (1, 2), (2, 0, 1)]}


@pytest.mark.parametrize("layout", list(F16_LAYOUTS))
@pytest.mark.parametrize("shape", list(F16_DIMS), ids=str)
def test_f16_means_sum_in_f32_where_the_f16_sum_overflows(shape, layout):
    # Whole numbers below 1000: every f32 partial sum is exact, so any order of summation gives
    # NumPy's bits (NumPy too sums float16 in float32 and rounds the quotient to float16).
    x = RNG.integers(0, 1000, size=shape).astype(np.float16)
    a = F16_LAYOUTS[layout](x)
    assert np.isinf(vek.sum(a).item())  # the f16 sum keeps its f16 rule
    for dim in F16_DIMS[shape]:
        for keepdim in (False, True):
            got = vek.mean(a, dim, keepdim=keepdim)
            want = np.asarray(np.mean(x, axis=dim, keepdims=keepdim))
            assert got.dtype == np.float16 and got.shape == want.shape, (dim, keepdim)
            np.testing.assert_array_equal(got.numpy(), want, err_msg=f"dim={dim} keepdim={keepdim}")
    # Fractions: the f32 sums round in another order than NumPy's, which moves the f16 result by
    # at most one unit.
    y = (RNG.random(shape) * 1000).astype(np.float16)
    b = F16_LAYOUTS[layout](y)
    for dim in F16_DIMS[shape]:
        want = np.asarray(np.mean(y, axis=dim))
        np.testing.assert_array_max_ulp(vek.mean(b, dim).numpy(), want, maxulp=1)
    # Into a caller's buffer, where no state fits in an f16 element.
    out = np.empty(shape[1:], np.float16)
    vek.mean(a, 0).numpy(out=out)
    np.testing.assert_array_equal(out, np.mean(x, axis=0))


def test_f16_means_that_are_themselves_beyond_f16_are_infinite():
    assert vek.mean(np.full(1000, 100, np.float16)).item() == 100.0
    inf = np.float16(np.inf)
    x = np.array([[1, inf, 2, 3], [-inf, 5, 6, 7], [inf, -inf, 0, 0], [65504, 65504, 65504, 65504]], np.float16)
    for dim in (None, 0, 1):
        with np.errstate(invalid="ignore"):
            want = np.asarray(np.mean(x, axis=dim))
        for layout in ("C", "compact, small blocks"):
            got = vek.mean(F16_LAYOUTS[layout](x), dim).numpy()
            assert got.dtype == np.float16
            np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("layout", list(F16_LAYOUTS))
def test_f16_means_round_the_quotient_once(layout):
    # 12,281 ones and 6 twos: the quotient lies just above the midpoint between 1 and the next
    # float16, and float32 cannot tell it from that midpoint, which ties down to 1.
    x = np.array([1] * 12281 + [2] * 6, np.float16)
    want = np.mean(x)
    assert np.float16(np.float32(12293) / np.float32(12287)) != want
    assert vek.mean(F16_LAYOUTS[layout](x)).numpy().view(np.uint16) == want.view(np.uint16)
    # Every mean of the same values: NumPy rounds one along an axis through float32 first and so
    # gets 1 there, vek rounds each mean once.
    cols = np.stack([x] * 3, 1)
    for data, dim in [(cols, None), (cols, 0), (cols, (0,)), (cols.T, 1), (cols.T, (1, 0))]:
        got = vek.mean(F16_LAYOUTS[layout](data), dim).numpy()
        np.testing.assert_array_equal(got.view(np.uint16), np.full(got.shape, want).view(np.uint16), err_msg=str(dim))


# A float sum starts from -0.0, so sums and means of negative zeros keep their sign, whatever
# path folds them (vector lanes, the elements past them, strided runs, states per output); NumPy
# starts from +0.0 and gives 0.0.
@pytest.mark.parametrize("n", [31, 32, 64, 2050])
@pytest.mark.parametrize("kind", ["float16", "float32", "float64"])
def test_float_sums_and_means_of_negative_zeros_are_negative_zeros(kind, n):
    for layout in ("C", "F", "strided", "compact, small blocks"):
        for shape in [(n,), (3, n), (n, 3)]:
            a = F16_LAYOUTS[layout](np.full(shape, -0.0, kind))
            for dim in [None] + list(range(len(shape))):
                for name in ("sum", "mean"):
                    got = getattr(vek, name)(a, dim).numpy()
                    assert got.dtype == kind and np.all(got == 0) and np.all(np.signbit(got)), \
                        (layout, shape, dim, name)


@pytest.mark.parametrize("shape", list(F16_DIMS), ids=str)
def test_f16_variances_where_the_f16_sum_overflows(shape):
    # NumPy sums float16 in float16 for a variance, so its mean of these reads inf; the answer is
    # the variance of the same values in float64, rounded to float16.
    x = RNG.integers(100, 300, size=shape).astype(np.float16)
    for data in (x, np.full(shape, 100, np.float16)):
        for layout in ("C", "compact, small blocks"):
            a = F16_LAYOUTS[layout](data)
            for dim in F16_DIMS[shape]:
                for name in ("var", "std"):
                    want = getattr(np, name)(data.astype(np.float64), axis=dim)
                    got = getattr(vek, name)(a, dim).numpy()
                    assert got.dtype == np.float16
                    np.testing.assert_array_max_ulp(got, np.asarray(want).astype(np.float16), maxulp=1)


def test_empty_sum_is_zero_product_one_all_true_any_false():
    x = np.zeros((0, 3), np.float32)
    for name, value, dtype in [("sum", 0.0, np.float32), ("product", 1.0, np.float32), ("all", True, bool),
                               ("any", False, bool)]:
        r = getattr(vek, name)(x, 0)
        assert r.dtype == dtype and r.shape == (3,)
        np.testing.assert_array_equal(r.numpy(), np.full(3, value, dtype))
        assert getattr(vek, name)(x, 1).shape == (0,)
    assert vek.sum(np.zeros(0, np.int16)).item() == 0
    assert vek.product(np.zeros((2, 0), np.uint8), 1).numpy().tolist() == [1, 1]
    # A kept dim of length 0 is no empty reduction.
    assert vek.mean(np.zeros((0, 3)), 1).shape == (0,)


@pytest.mark.parametrize("kind", ["float16", "float32", "float64"])
def test_first_nan_wins_and_first_extreme_index_wins(kind):
    x = np.array([[1, 7, 7, -2, -2], [3, np.nan, 9, np.nan, -5], [np.nan, 0, 0, 0, 0]], kind)
    for name in ("max", "min", "argmax", "argmin"):
        for dim in (0, 1):
            np.testing.assert_array_equal(getattr(vek, name)(x, dim).numpy(), numpy_reduce(name, x, dim))
    b = np.array([[False, True, True], [False, False, False]])
    np.testing.assert_array_equal(vek.argmax(b, 1).numpy(), [1, 0])
    np.testing.assert_array_equal(vek.argmin(b, 1).numpy(), [0, 0])
    np.testing.assert_array_equal(vek.max(b, 1).numpy(), [True, False])
    np.testing.assert_array_equal(vek.min(b, 0).numpy(), [False, False, False])


TINY = {"block_shape": [4, 8], "read_size": 16}


@pytest.mark.parametrize("kind", ["uint8", "int16", "int64", "float16", "float32", "float64", "bool"])
def test_extremes_in_later_blocks_of_a_compact_array(kind):
    # Small random values with the extremes (ties and NaNs too) placed in late blocks, read
    # through a read size of a few elements: every reduced dim spans many blocks.
    x = (RNG.integers(0, 3, size=(37, 53)) if kind != "bool" else RNG.integers(0, 2, size=(37, 53))).astype(kind)
    if kind != "bool":
        x[30, 40] = x[35, 50] = 100
        x[20, 45] = x[33, 45] = 100
        x[36, 1] = 0 if np.dtype(kind).kind == "u" else -100
    else:
        x[:, :30] = True
        x[36, 3] = False
    if np.dtype(kind).kind == "f":
        x[25, 52] = x[31, 7] = np.nan
    c = vek.compact(x, params=TINY)
    for name in ("max", "min", "argmax", "argmin", "all", "any"):
        for dim in ((None, 0, 1) if not name.startswith("arg") else (0, 1)):
            np.testing.assert_array_equal(getattr(vek, name)(c, dim).numpy(), numpy_reduce(name, x, dim))
    flat = x.reshape(-1)
    np.testing.assert_array_equal(vek.argmax(vek.compact(flat, params={"read_size": 8})).item(), np.argmax(flat))


def arg_cases(kind, n):
    """Arrays of length n with small values (ties abound) and the extremes placed where a vector
    search can miss them: the ends, the middle, the elements after the last whole 16-, 32- and
    64-byte register, a block edge; a later tie of each; NaNs, signed zeros, the type's ends."""
    dt = np.dtype(kind)
    base = RNG.integers(0, 2 if kind == "bool" else 4, n).astype(dt)
    yield "small values", base
    item = dt.itemsize
    spots = {0, n // 2, n - 1, 1024 // item - 1, 1024 // item}
    spots |= {n - n % (w // item) for w in (16, 32, 64)}
    spots = sorted(k for k in spots if 0 <= k < n)
    if kind == "bool":
        ends = [True, False]
    elif dt.kind == "f":
        ends = [np.inf, -np.inf, 7.0, -7.0]
    else:
        ends = [np.iinfo(dt).max, np.iinfo(dt).min]
    for k in spots:
        for e in ends:
            x = base.copy()
            x[k] = e
            yield f"{e} at {k}", x
            if k + 1 < n:
                x[n - 1] = e
                yield f"{e} at {k} and {n - 1}", x
        if dt.kind == "f":
            x = base.copy()
            x[k] = np.nan
            x[-1] = np.inf
            yield f"nan at {k}", x
            x[n - 1] = np.nan
            yield f"nan at {k} and {n - 1}", x
            # -0.0 and +0.0 are one value: the first of them, whichever its sign.
            for first, second in ((-0.0, 0.0), (0.0, -0.0)):
                z = np.full(n, -1.0 if k % 2 else 1.0, dt)
                z[k] = first
                z[n - 1] = second
                yield f"{first} at {k}, {second} last", z


ARG_KINDS = ["bool", "uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
             "float16", "float32", "float64"]
ARG_LENGTHS = list(range(1, 71)) + [255, 256, 257, 513, 1023, 1025, 4097, 9001]


def check_arg(x, *layouts, dim=None):
    for name in ("argmax", "argmin"):
        want = np.asarray(getattr(np, name)(x, axis=dim)).astype(np.uint64)
        for a in layouts:
            np.testing.assert_array_equal(getattr(vek, name)(a, dim).numpy(), want, err_msg=f"{name} dim {dim}")


@pytest.mark.parametrize("kind", ARG_KINDS)
def test_argext_placed_extremes_match_numpy_over_layouts(kind):
    for n in ARG_LENGTHS:
        for label, x in arg_cases(kind, n):
            try:
                check_arg(x, x)
                # Two contiguous rows, the second reversed: one run per row.
                rows = np.stack([x, x[::-1]])
                check_arg(rows, rows, dim=1)
                if n % 7 == 0 or n > 70 or n < 4:
                    # Strided, columns of a transposed array, small blocks.
                    check_arg(x, np.repeat(x, 2)[::2])
                    check_arg(rows.T, rows.T, np.asfortranarray(rows.T), dim=0)
                    c = vek.compact(rows, params={"block_shape": [1, min(n, 16)], "read_size": 32})
                    check_arg(rows, c, dim=1)
            except AssertionError as e:
                raise AssertionError(f"{kind} n={n}: {label}") from e
    with pytest.raises(RuntimeError, match="reduction on empty dimension not supported"):
        vek.argmax(np.zeros(0, kind))


@pytest.mark.parametrize("name", ["var", "std"])
def test_variance_matches_numpy(name):
    f = getattr(vek, name)
    x = RNG.normal(size=(64, 300))
    for dim in (None, 0, 1, (1, 0)):
        for ddof in (0.0, 1.0, 2.5, -1):
            for layout in (x, np.asfortranarray(x), vek.compact(x, params={"read_size": 4096})):
                got = f(layout, dim, ddof=ddof).numpy()
                np.testing.assert_allclose(got, numpy_reduce(name, x, dim, ddof=ddof), rtol=1e-12)
    eight = np.array([2, 4, 4, 4, 5, 5, 7, 9], np.float32)
    assert vek.var(eight).item() == 4.0 and vek.std(eight).item() == 2.0
    assert vek.var(eight, ddof=1).item() == pytest.approx(32 / 7, rel=1e-6)
    assert vek.var(eight, ddof=1).item() == vek.var(eight, ddof=1.0).item() == vek.var(eight, ddof=True).item()
    assert vek.var(eight, ddof=-8).item() == 2.0


def test_variance_stays_accurate_far_from_zero():
    noise = RNG.normal(scale=1e-3, size=(8, 100_000))
    x = 1e8 + noise
    # The variance of x is the variance of its exact deviations from 1e8.
    d = x - 1e8
    want = np.var(d, axis=1)
    for layout in (x, vek.compact(x)):
        np.testing.assert_allclose(vek.var(layout, 1).numpy(), want, rtol=1e-6)
        np.testing.assert_allclose(vek.std(layout, 1).numpy(), np.sqrt(want), rtol=1e-6)
    f32 = (np.float32(1e4) + RNG.normal(scale=0.5, size=50_000)).astype(np.float32)
    np.testing.assert_allclose(vek.var(f32).item(), np.var(f32.astype(np.float64)), rtol=1e-4)


def test_variance_of_too_few_elements_is_nan():
    x = np.array([[1.0, 2.0, 4.0]])
    assert np.isnan(vek.var(x, 0, ddof=1).numpy()).all()
    assert np.isnan(vek.std(x, 1, ddof=3).numpy()).all()
    assert np.isnan(vek.var(x, 1, ddof=math.nan).numpy()).all()
    assert not np.isnan(vek.var(x, 1, ddof=2.5).numpy()).any()
    for kind, out in [("int32", np.float64), ("uint64", np.float64), ("bool", np.float64), ("float16", np.float16),
                      ("complex64", np.float32), ("complex128", np.float64)]:
        assert vek.var(np.ones(3, kind)).dtype == out and vek.std(np.ones(3, kind)).dtype == out
    c = np.array([1 + 1j, -1 - 1j], np.complex128)
    assert vek.var(c).item() == np.var(c) == 2.0


def test_all_and_any_take_every_kind_as_nonzero_is_true():
    assert vek.all(np.array([1, 2, 0], np.int32)).item() is False
    assert vek.any(np.array([1, 2, 0], np.int32)).item() is True
    c = np.array([[0j, 1j], [0j, 0j]], np.complex64)
    np.testing.assert_array_equal(vek.any(c, 1).numpy(), [True, False])
    assert vek.all(np.array([np.nan, 1.0])).item() is True
    np.testing.assert_array_equal(vek.all(np.array([[True, True], [True, False]]), dim=1).numpy(), [True, False])


def test_array_arguments_of_every_form():
    assert vek.sum([[1, 2], [3, 4]]).item() == 10 and vek.sum([[1, 2], [3, 4]]).dtype == np.int64
    assert vek.sum(5).dtype == np.int64 and vek.sum(True).dtype == np.uint64
    assert vek.mean(2.5).item() == 2.5 and vek.mean(np.float32(2.5)).dtype == np.float32
    assert vek.max(np.int8(-3)).dtype == np.int8
    a = vek.compact(np.arange(12, dtype=np.float32).reshape(3, 4))
    # The node reads the argument's own storage.
    assert repr(vek.sum(a, 0)).endswith("storage=Sum<Compact>)")


def test_reductions_are_lazy_and_compose():
    x = RNG.normal(size=(6, 40, 30)).astype(np.float32)
    a = vek.compact(x, params={"block_shape": [2, 8, 8]})
    r = vek.sum(vek.max(a, dim=0) * 2, dim=1)
    assert r.shape == (40,)
    np.testing.assert_allclose(r.numpy(), (x.max(axis=0) * 2).sum(axis=1), rtol=1e-5)
    np.testing.assert_allclose(vek.mean(vek.var(a, (0, 2)) + 1).item(), (x.var(axis=(0, 2)) + 1).mean(), rtol=1e-5)
    # Building reads nothing: the fault of the input shows only when the result is read.
    bad = vek.floor_divide(np.array([[1, 2], [3, 4]], np.int32), 0)
    r = vek.sum(bad, 1)
    with pytest.raises(vek.Panic):
        r.numpy()


# ---- errors ----

ERRORS = [
    # call, exception, message, note
    ("vek.sum(x, (0, 0))", RuntimeError, "duplicate dim 0", None),
    ("vek.sum(x, (1, -1))", RuntimeError, "duplicate dim 1", None),
    ("vek.var(x, (0, -2))", RuntimeError, "duplicate dim 0", None),
    ("vek.sum(x, 2)", ValueError, "dim 2 is out of bounds for array of dimension 2", None),
    ("vek.min(x, -3)", ValueError, "dim -3 is out of bounds for array of dimension 2", None),
    ("vek.any(5, 0)", ValueError, "dim 0 is out of bounds for array of dimension 0", None),
    ("vek.sum(x, tuple(range(9)))", ValueError, "Number of dimensions 9 exceeds the maximum supported 8", None),
    ("vek.sum(x, [0, 1])", TypeError, "expected an int, or a tuple of ints, got list", "while processing 'dim'"),
    ("vek.mean(x, 1.5)", TypeError, "expected an int, or a tuple of ints, got float", "while processing 'dim'"),
    ("vek.mean(x, (0, 1.5))", TypeError, "'float' object cannot be interpreted as an integer",
     "while processing 'dim'"),
    ("vek.max(x, 2**40)", OverflowError, "Python int too large to convert to C int", "while processing 'dim'"),
    ("vek.sum(x, keepdim=1)", TypeError, "expected bool, got int", "while processing 'keepdim'"),
    ("vek.var(x, keepdim=None)", TypeError, "expected bool, got NoneType", "while processing 'keepdim'"),
    ("vek.var(x, ddof='1')", TypeError, "must be real number, not str", "while processing 'ddof'"),
    ("vek.std(x, ddof=10**400)", OverflowError, "int too large to convert to float", "while processing 'ddof'"),
    ("vek.mean(z, 0)", RuntimeError, "reduction on empty dimension not supported", None),
    ("vek.max(z, (1, 0))", RuntimeError, "reduction on empty dimension not supported", None),
    ("vek.min(z)", RuntimeError, "reduction on empty dimension not supported", None),
    ("vek.std(z)", RuntimeError, "reduction on empty dimension not supported", None),
    ("vek.argmax(z, 0)", RuntimeError, "reduction on empty dimension not supported", None),
    ("vek.product(np.ones(2, bool))", RuntimeError, "Op product does not support operands with dtypes [bool]", None),
    ("vek.max(np.ones(2, complex))", RuntimeError, "Op max does not support operands with dtypes [Complex<f64>]", None),
    ("vek.argmin(np.ones(2, np.complex64))", RuntimeError,
     "Op argmin does not support operands with dtypes [Complex<f32>]", None),
    ("vek.sum(np.zeros(2, [('a', '<i4')]))", RuntimeError, None, None),
    ("vek.argmax(x)", ValueError, "dim must be specified for arrays with ndim != 1", None),
    ("vek.argmax(5)", ValueError, "dim must be specified for arrays with ndim != 1", None),
    ("vek.argmax(5, 0)", ValueError, "dim 0 is out of bounds for array of dimension 0", None),
    ("vek.argmin(y, 3)", ValueError, "dim 3 is out of bounds for array of dimension 3", None),
    ("vek.argmin(y, -4)", ValueError, "dim -4 is out of bounds for array of dimension 3", None),
    ("vek.argmax(x, (1,))", TypeError, "'tuple' object cannot be interpreted as an integer", "while processing 'dim'"),
    ("vek.argmax(x, 1.0)", TypeError, "'float' object cannot be interpreted as an integer", "while processing 'dim'"),
    ("vek.argmax(x, 2**31)", OverflowError, "Python int too large to convert to C int", "while processing 'dim'"),
    ("vek.argmax(x, keepdim=0)", TypeError, "expected bool, got int", "while processing 'keepdim'"),
    # The order of the checks: dim, keepdim, ddof, the array, the dim count, the bounds, dispatch,
    # repeats, empty dims.
    ("vek.sum(ragged, [0], keepdim=1)", TypeError, "expected an int, or a tuple of ints, got list",
     "while processing 'dim'"),
    ("vek.sum(ragged, keepdim=1)", TypeError, "expected bool, got int", "while processing 'keepdim'"),
    ("vek.std(ragged, keepdim=True, ddof='x')", TypeError, "must be real number, not str", "while processing 'ddof'"),
    ("vek.argmax(ragged, 2**31)", OverflowError, "Python int too large to convert to C int", "while processing 'dim'"),
    ("vek.sum(ragged, tuple(range(9)))", ValueError, None, None),
    ("vek.sum(x, (5,) * 9)", ValueError, "Number of dimensions 9 exceeds the maximum supported 8", None),
    ("vek.max(np.ones((2, 2), complex), (0, 5))", ValueError, "dim 5 is out of bounds for array of dimension 2", None),
    ("vek.max(np.ones((2, 2), complex), (0, 0))", RuntimeError,
     "Op max does not support operands with dtypes [Complex<f64>]", None),
    ("vek.mean(z, (0, 0))", RuntimeError, "duplicate dim 0", None),
    ("vek.argmax(np.ones((0, 2), complex), 5)", ValueError, "dim 5 is out of bounds for array of dimension 2", None),
]


@pytest.mark.parametrize("call, exc, message, note", ERRORS, ids=[e[0] for e in ERRORS])
def test_refusals_have_the_type_message_and_order_of_checks(call, exc, message, note):
    env = {"vek": vek, "np": np, "x": np.zeros((2, 3), np.int32), "y": np.zeros((2, 3, 4)),
           "z": np.zeros((0, 3)), "ragged": [[1], [1, 2]]}
    with pytest.raises(exc) as e:
        eval(call, env)
    if message is not None:
        assert str(e.value) == message
    assert getattr(e.value, "__notes__", None) == ([note] if note else None)


def test_keepdim_takes_python_and_numpy_bools_only():
    x = np.ones((2, 3))
    assert vek.sum(x, 0, keepdim=np.True_).shape == (1, 3)
    assert vek.sum(x, 0, keepdim=np.bool_(False)).shape == (3,)
    assert vek.Array.var(vek.asarray(x), keepdim=np.True_).shape == (1, 1)
    for bad in (1, 0, np.int8(1), "yes", 1.0):
        with pytest.raises(TypeError):
            vek.max(x, keepdim=bad)


@pytest.mark.parametrize("name", ["var", "std"])
@pytest.mark.parametrize("ddof", [True, False, np.True_])
def test_ddof_takes_a_bool_as_numpy_does(name, ddof):
    x = np.array([[1.0, 4.0, 9.0], [2.0, 3.0, 7.0]])
    np.testing.assert_allclose(getattr(vek, name)(x, 1, ddof=ddof).numpy(), getattr(np, name)(x, 1, ddof=ddof),
                               rtol=1e-15)
    np.testing.assert_allclose(getattr(vek.asarray(x), name)(ddof=ddof).numpy(), getattr(np, name)(x, ddof=ddof),
                               rtol=1e-15)


def test_binding_errors():
    x = np.ones(3)
    with pytest.raises(TypeError):
        vek.sum()
    with pytest.raises(TypeError):
        vek.sum(x, 0, False)  # keepdim is keyword-only
    with pytest.raises(TypeError):
        vek.sum(x, axis=0)
    with pytest.raises(TypeError):
        vek.var(x, 0, ddof=1, dim=0)
    assert vek.sum(array=x, dim=0).item() == 3.0


# ---- methods, signatures and docs ----

METHODS = {"sum": "sum", "mean": "mean", "prod": "product", "max": "max", "min": "min", "all": "all", "any": "any",
           "var": "var", "std": "std", "argmax": "argmax", "argmin": "argmin"}


def test_methods_equal_the_module_functions():
    x = sample("float32", (3, 4, 5))
    a = vek.compact(x)
    for method, fn in METHODS.items():
        f = getattr(vek, fn)
        m = getattr(a, method)
        kwargs = {"ddof": 1.0} if fn in ("var", "std") else {}
        for dim, keepdim in [(1, False), (-1, True)] + ([] if fn.startswith("arg") else [((2, 0), True), (None, False)]):
            got = m(dim, keepdim=keepdim, **kwargs)
            want = f(a, dim, keepdim=keepdim, **kwargs)
            assert got.shape == want.shape and got.dtype == want.dtype
            np.testing.assert_array_equal(got.numpy(), want.numpy())
    with pytest.raises(TypeError) as e:
        a.sum(dim=[0, 1])
    assert str(e.value) == "expected an int, or a tuple of ints, got list"
    assert a.sum(dim=(0, 1)).shape == (5,)
    with pytest.raises(RuntimeError) as e:
        vek.asarray(np.ones(2, bool)).prod()
    assert str(e.value) == "Op product does not support operands with dtypes [bool]"
    with pytest.raises(TypeError):
        a.sum(a)


SIGNATURES = {
    "sum": "(array, dim=None, *, keepdim=False)",
    "var": "(array, dim=None, *, keepdim=False, ddof=0.0)",
    "argmax": "(array, dim=None, *, keepdim=False)",
}


def test_signatures_and_docs():
    for name in MULTI + ["argmax", "argmin"]:
        want = SIGNATURES["var" if name in ("var", "std") else "argmax" if name.startswith("arg") else "sum"]
        assert str(inspect.signature(getattr(vek, name))) == want
        method = "prod" if name == "product" else name
        assert str(inspect.signature(getattr(vek.Array, method))) == want.replace("(array,", "(self, /,")
        doc = getattr(vek, name).__doc__
        assert "    vek." in doc and "Errors:" in doc
    assert "2**63 - 1" in vek.mean.__doc__ and "exactly" in vek.mean.__doc__


def test_registered_in_all_in_order():
    names = ["all", "any", "argmax", "argmin", "max", "mean", "min", "product", "std", "sum", "var"]
    positions = [vek.__all__.index(n) for n in names]
    assert positions == sorted(positions)


# Read in pieces, an expression asks the reduction it takes for another region in each piece: a
# result kept in the call answers only for the region it was computed for.
@pytest.mark.parametrize("dim", [0, 1])
def test_a_reduction_taken_into_an_expression_read_in_pieces(dim):
    x = RNG.integers(-1000, 1000, size=(40, 300))
    a = vek.compact(x, params={"read_size": 4096})
    got = (a - vek.sum(a, dim, keepdim=True)).numpy()
    np.testing.assert_array_equal(got, x - x.sum(dim, keepdims=True))


CENTRED_CHAIN = """
import numpy as np, vek
rng = np.random.default_rng(0)
x0 = rng.standard_normal((50000, 8))
x = vek.compact(x0, params={"read_size": 65536})
y = x0.copy()
for _ in range(8):
    x = x - vek.mean(x, 0, keepdim=True)
    y = y - y.mean(0, keepdims=True)
np.testing.assert_allclose(x.numpy(), y, atol=1e-12)
np.testing.assert_allclose(vek.compact(x).numpy(), y, atol=1e-12)
np.testing.assert_allclose(vek.sum(x * x, 0).numpy(), (y * y).sum(0), rtol=1e-12)
print("ok")
"""


def test_a_reduction_taken_into_each_step_of_a_chain_is_not_recomputed_per_region():
    # Each step reads the previous step's mean once per region; computed afresh every time, the
    # cost multiplies by the region count at every step and eight steps never finish.
    out = subprocess.run([sys.executable, "-c", CENTRED_CHAIN], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
