"""Bitwise and logical functions (and, or, xor, shifts, rotations, not, bit counts, bit reversal,
byte swap, logical and/or/xor/not) and the operators of vek.Array that forward to them."""

import inspect

import numpy as np
import pytest

import vek

NUMERIC = ["bool", "uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
           "float16", "float32", "float64", "complex64", "complex128"]
INTS = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64"]
VEK_NAME = {
    "bool": "bool", "int8": "i8", "int16": "i16", "int32": "i32", "int64": "i64", "uint8": "u8", "uint16": "u16",
    "uint32": "u32", "uint64": "u64", "float16": "f16", "float32": "f32", "float64": "f64",
    "complex64": "Complex<f32>", "complex128": "Complex<f64>",
}
LOGIC_OPS = ["bitwise_and", "bitwise_or", "bitwise_xor"]
SHIFT_OPS = ["bitwise_left_shift", "bitwise_right_shift"]
ROTATE_OPS = ["bitwise_rotate_left", "bitwise_rotate_right"]
LOGICAL2_OPS = ["logical_and", "logical_or", "logical_xor"]
COUNT_OPS = ["count_ones", "count_zeros", "leading_zeros", "trailing_zeros"]
INT_UNARY_OPS = COUNT_OPS + ["reverse_bits", "swap_bytes"]
UNARY_OPS = ["bitwise_not"] + INT_UNARY_OPS + ["logical_not"]
BINARY_OPS = LOGIC_OPS + SHIFT_OPS + ROTATE_OPS + LOGICAL2_OPS
# Search order of each table's rows (value kinds for the rotations, whose count is always u32).
TABLE_KINDS = {**{op: ["bool"] + INTS for op in LOGIC_OPS}, **{op: INTS for op in SHIFT_OPS},
               **{op: ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"] for op in ROTATE_OPS}}


def width(dt):
    return 8 * np.dtype(dt).itemsize


def bits(x):
    """The unsigned view of an integer array: its two's-complement patterns."""
    x = np.ascontiguousarray(x)
    return x.view(f"u{x.dtype.itemsize}")


def per_element(f, x):
    w = width(x.dtype)
    return np.array([f(int(v), w) for v in bits(x).ravel().tolist()], np.uint64).reshape(x.shape)


def rotate(x, counts, left):
    u = bits(x)
    w = width(x.dtype)
    k = (np.asarray(counts, np.uint32) & (w - 1)).astype(u.dtype)
    back = (w - k).astype(u.dtype)
    # NumPy shifts by the full width give 0, which is what the k = 0 case needs.
    r = (u << k) | (u >> back) if left else (u >> k) | (u << back)
    return r.view(x.dtype)


# NumPy where it defines the result; the counts of shifts are first reduced to count & (W - 1)
# (NumPy gives 0 for counts of W or more and leaves negative counts undefined).
ORACLE2 = {
    "bitwise_and": np.bitwise_and,
    "bitwise_or": np.bitwise_or,
    "bitwise_xor": np.bitwise_xor,
    "bitwise_left_shift": lambda a, b: np.left_shift(a, b & (width(a.dtype) - 1)),
    "bitwise_right_shift": lambda a, b: np.right_shift(a, b & (width(a.dtype) - 1)),
    "bitwise_rotate_left": lambda a, b: rotate(a, b, True),
    "bitwise_rotate_right": lambda a, b: rotate(a, b, False),
    "logical_and": np.logical_and,
    "logical_or": np.logical_or,
    "logical_xor": np.logical_xor,
}
# np.bitwise_count counts the absolute value of signed integers, so it gets the bit patterns.
ORACLE1 = {
    "bitwise_not": np.invert,
    "count_ones": lambda x: np.bitwise_count(bits(x)).astype(np.uint32),
    "count_zeros": lambda x: (width(x.dtype) - np.bitwise_count(bits(x))).astype(np.uint32),
    "leading_zeros": lambda x: per_element(lambda v, w: w - v.bit_length(), x).astype(np.uint32),
    "trailing_zeros": lambda x: per_element(lambda v, w: (v & -v).bit_length() - 1 if v else w, x).astype(np.uint32),
    "reverse_bits": lambda x: per_element(lambda v, w: int(f"{v:0{w}b}"[::-1], 2), x).astype(bits(x).dtype)
    .view(x.dtype),
    "swap_bytes": lambda x: x.byteswap(),
    "logical_not": np.logical_not,
}


def sample(dtype, n=12, seed=0):
    """Edge values of the dtype followed by random ones."""
    dt = np.dtype(dtype)
    rng = np.random.default_rng(seed)
    if dt == bool:
        return rng.integers(0, 2, n).astype(bool)
    if dt.kind in "ui":
        info = np.iinfo(dt)
        edges = [0, 1, 2, info.max, info.min, info.max // 2 + 1, width(dt) - 1, width(dt), width(dt) + 1]
        if dt.kind == "i":
            edges += [-1, -width(dt), -(width(dt) + 1)]
        rand = rng.integers(info.min, info.max, n, dtype=dt, endpoint=True)
        return np.concatenate([np.array(edges, dt), rand])[:n]
    vals = [0.0, -0.0, 1.5, np.nan, -np.inf, 0.25, -2.0, 0.0, 3.0, np.inf, -0.5, 0.0][:n]
    if dt.kind == "c":
        return np.array([complex(v, 0 if i % 3 else v) for i, v in enumerate(vals)], dt)
    return np.array(vals, dt)


def row_kind(op, x, y):
    """The first row of the table that both operands reach (NumPy's safe casting is the rule)."""
    if op in LOGICAL2_OPS:
        return np.dtype(bool)
    if op in ROTATE_OPS and not np.can_cast(y, np.uint32, "safe"):
        return None
    operands = [x] if op in ROTATE_OPS else [x, y]
    for k in TABLE_KINDS[op]:
        if all(np.can_cast(d, k, "safe") for d in operands):
            return np.dtype(k)
    return None


def expected2(op, a, b, kind):
    if op in LOGICAL2_OPS:
        return ORACLE2[op](a, b)
    count_kind = np.uint32 if op in ROTATE_OPS else kind
    return ORACLE2[op](a.astype(kind), b.astype(count_kind)).astype(kind)


PAIRS = [(op, x, y) for op in BINARY_OPS for x in NUMERIC for y in NUMERIC]


@pytest.mark.parametrize("op, x, y", PAIRS, ids=[f"{o}-{x}-{y}" for o, x, y in PAIRS])
def test_array_pairs_take_the_table_row_and_match_numpy(op, x, y):
    a, b = sample(x), sample(y, seed=1)
    kind = row_kind(op, x, y)
    f = getattr(vek, op)
    if kind is None:
        with pytest.raises(RuntimeError) as e:
            f(a, b)
        assert str(e.value) == f"Op {op} does not support operands with dtypes [{VEK_NAME[x]}, {VEK_NAME[y]}]"
        return
    r = f(vek.asarray(a), vek.asarray(b))
    assert r.dtype == kind and r.shape == a.shape
    np.testing.assert_array_equal(r.numpy(), expected2(op, a, b, kind))
    # NumPy scalars are strong operands of their own dtype.
    assert f(a, b[3]).dtype == kind
    assert f(a[3], b).dtype == kind


UNARY_CASES = [(op, x) for op in UNARY_OPS for x in NUMERIC]


@pytest.mark.parametrize("op, x", UNARY_CASES, ids=[f"{o}-{x}" for o, x in UNARY_CASES])
def test_unary_functions_take_the_operand_kind_and_match_the_oracle(op, x):
    a = sample(x, n=40)
    f = getattr(vek, op)
    accepted = op == "logical_not" or x in INTS or (op == "bitwise_not" and x == "bool")
    if not accepted:
        with pytest.raises(RuntimeError) as e:
            f(a)
        assert str(e.value) == f"Op {op} does not support operands with dtypes [{VEK_NAME[x]}]"
        return
    r = f(a)
    want = ORACLE1[op](a)
    assert r.dtype == want.dtype and r.shape == a.shape
    np.testing.assert_array_equal(r.numpy(), want)
    assert f(a[5]).dtype == want.dtype


@pytest.mark.parametrize(
    "x, values, zeros, leading, trailing",
    [
        ("uint8", [0, 1, 2, 255, 128, 127], [8, 7, 7, 0, 7, 1], [8, 7, 6, 0, 0, 1], [8, 0, 1, 0, 7, 0]),
        ("int16", [0, 1, -1, -32768, 32767], [16, 15, 0, 15, 1], [16, 15, 0, 0, 1], [16, 0, 0, 15, 0]),
        ("uint32", [0, 1, 2**16, 2**31], [32, 31, 31, 31], [32, 31, 15, 0], [32, 0, 16, 31]),
        ("int64", [0, 1, -1, -(2**63)], [64, 63, 0, 63], [64, 63, 0, 0], [64, 0, 0, 63]),
    ],
)
def test_bit_counts_of_zero_and_the_sign_bit(x, values, zeros, leading, trailing):
    a = np.array(values, x)
    for op, want in [("count_zeros", zeros), ("leading_zeros", leading), ("trailing_zeros", trailing)]:
        r = getattr(vek, op)(a)
        assert r.dtype == np.uint32
        assert r.numpy().tolist() == want, op


@pytest.mark.parametrize(
    "op, x, a, b, want",
    [
        # Counts of W or more, and negative counts, are taken modulo W.
        ("bitwise_left_shift", "int8", [1, 1, 1, -128, 1], [8, 9, -1, 8, 7], [1, 2, -128, -128, -128]),
        ("bitwise_right_shift", "int8", [-128, -128, -128, -5, 1], [1, 8, -1, 1, 9], [-64, -128, -1, -3, 0]),
        ("bitwise_right_shift", "uint8", [128, 128, 128, 255], [9, 8, 255, 12], [64, 128, 1, 15]),
        ("bitwise_left_shift", "int32", [1, -8], [33, -31], [2, -16]),
        ("bitwise_right_shift", "uint64", [2**63, 2**63], [64, 65], [2**63, 2**62]),
        ("bitwise_rotate_left", "uint8", [0b10000001, 0b00000001, 0b11110000, 5], [1, 3, 4, 8],
         [0b00000011, 0b00001000, 0b00001111, 5]),
        ("bitwise_rotate_right", "uint8", [0b10000001, 0b00001000, 0b10000001], [1, 3, 2**32 - 1],
         [0b11000000, 0b00000001, 0b00000011]),
        ("bitwise_rotate_left", "int8", [-128, 64, -1], [1, 1, 5], [1, -128, -1]),
        ("bitwise_rotate_left", "int16", [0x1234], [4], [0x2341]),
        ("bitwise_rotate_right", "int32", [1], [1], [-(2**31)]),
        ("bitwise_rotate_left", "uint64", [1, 1, 1], [64, 65, 2**32 - 1], [1, 2, 2**63]),
    ],
)
def test_shift_and_rotation_counts_wrap(op, x, a, b, want):
    count_dtype = np.uint32 if op in ROTATE_OPS else x
    r = getattr(vek, op)(np.array(a, x), np.array(b, count_dtype))
    assert r.dtype == np.dtype(x)
    assert r.numpy().tolist() == want


@pytest.mark.parametrize(
    "op, x, a, want",
    [
        ("reverse_bits", "uint8", [0x01, 0x80, 0xAA], [0x80, 0x01, 0x55]),
        ("reverse_bits", "int8", [1, -128], [-128, 1]),
        ("reverse_bits", "uint16", [1], [0x8000]),
        ("reverse_bits", "int32", [-1, 0], [-1, 0]),
        ("swap_bytes", "uint32", [0x12345678], [0x78563412]),
        ("swap_bytes", "int16", [255], [-256]),
        ("swap_bytes", "uint64", [0x0102030405060708], [0x0807060504030201]),
        ("swap_bytes", "int8", [-3, 7], [-3, 7]),
        ("bitwise_not", "int64", [-(2**63)], [2**63 - 1]),
    ],
)
def test_bit_reversal_and_byte_swap(op, x, a, want):
    r = getattr(vek, op)(np.array(a, x))
    assert r.dtype == np.dtype(x)
    assert r.numpy().tolist() == want


@pytest.mark.parametrize(
    "op, a, b, dtype",
    [
        ("bitwise_and", np.array([True, False]), 3, "int8"),
        ("bitwise_and", np.array([True, False]), True, "bool"),
        ("bitwise_xor", np.array([True, False]), np.array([1, 2], np.uint8), "uint8"),
        ("bitwise_or", np.array([1, 2], np.uint8), 1, "int16"),
        ("bitwise_or", np.array([1, 2], np.uint16), 1, "int32"),
        ("bitwise_or", np.array([1, 2], np.uint32), -1, "int64"),
        ("bitwise_or", np.array([1, 2], np.int32), 300, "int32"),
        ("bitwise_and", np.array([1, 2], np.uint64), 2**64 - 1, "uint64"),
        ("bitwise_and", 6, 3, "int64"),
        ("bitwise_xor", True, False, "bool"),
        ("bitwise_left_shift", np.array([True, False]), np.array([True, True]), "uint8"),
        ("bitwise_left_shift", np.array([1, 2], np.uint8), np.array([1, 2], np.uint32), "uint32"),
        ("bitwise_right_shift", np.array([0x80], np.uint8), 9, "int16"),
        ("bitwise_left_shift", np.array([1, 2], np.int8), 300, "int8"),
        ("bitwise_left_shift", 1, 3, "int64"),
        ("bitwise_rotate_left", np.array([1, 2], np.uint8), np.uint32(3), "uint8"),
        ("bitwise_rotate_left", np.array([1, 2], np.uint8), True, "uint8"),
        ("bitwise_rotate_left", np.array([True, False]), np.uint8(1), "int8"),
        ("bitwise_rotate_right", np.array([1, 2], np.int16), 2**63 + 1, "int16"),
        ("bitwise_rotate_right", 3, True, "int64"),
        ("logical_and", np.array([0.0, 0.5]), 0.5, "bool"),
        ("logical_or", np.array([0, 3], np.int16), 0, "bool"),
        ("logical_xor", 0, 2.5, "bool"),
        ("logical_and", np.array([0j, 1j]), True, "bool"),
    ],
)
def test_python_scalars_are_weak(op, a, b, dtype):
    r = getattr(vek, op)(a, b)
    assert r.dtype == np.dtype(dtype)
    na = np.asarray(a)
    if op in LOGICAL2_OPS:
        want = ORACLE2[op](na, np.asarray(b))
    else:
        # A Python int reaches the row's kind truncated to its width.
        nb = np.asarray(b)
        want = ORACLE2[op](na.astype(dtype), nb.astype(np.uint32 if op in ROTATE_OPS else dtype)).astype(dtype)
    np.testing.assert_array_equal(r.numpy(), want)


def test_weak_counts_truncate_to_the_row_width():
    # 300 is the i8 value 44, so i8 shifts by 44 & 7 = 4; u8 with a Python count computes in i16.
    assert vek.bitwise_left_shift(np.array([1], np.int8), 300).numpy().tolist() == [16]
    assert vek.bitwise_right_shift(np.array([0x80], np.uint8), 9).numpy().tolist() == [0]
    assert vek.bitwise_right_shift(np.array([0x80], np.uint8), np.uint8(9)).numpy().tolist() == [0x40]
    # The Python bool True counts 1; 2**63 + 1 is a u32 count of 1.
    assert vek.bitwise_rotate_left(np.array([0x81], np.uint8), True).numpy().tolist() == [3]
    assert vek.bitwise_rotate_right(np.array([2], np.int16), 2**63 + 1).numpy().tolist() == [1]


@pytest.mark.parametrize(
    "op, arg, dtype, value",
    [
        # A lone Python int takes the i64 row (u64 above the i64 range), like every other function.
        ("bitwise_not", 200, "int64", -201),
        ("bitwise_not", 5, "int64", -6),
        ("bitwise_not", 2**64 - 1, "uint64", 0),
        ("bitwise_not", True, "bool", False),
        ("count_ones", -1, "uint32", 64),
        ("count_ones", 255, "uint32", 8),
        ("count_zeros", 0, "uint32", 64),
        ("leading_zeros", 2**63, "uint32", 0),
        ("trailing_zeros", 8, "uint32", 3),
        ("reverse_bits", 1, "int64", -(2**63)),
        ("swap_bytes", 1, "int64", 2**56),
        ("logical_not", 0.0, "bool", True),
        ("logical_not", float("nan"), "bool", False),
        ("logical_not", 0j, "bool", True),
    ],
)
def test_lone_python_scalars(op, arg, dtype, value):
    r = getattr(vek, op)(arg)
    assert r.shape == () and r.dtype == np.dtype(dtype)
    assert r.item() == value


@pytest.mark.parametrize(
    "op, args, names",
    [
        ("bitwise_and", (np.zeros(2, np.uint64), 1), "u64, int"),
        ("bitwise_or", (np.zeros(2, np.int64), np.zeros(2, np.uint64)), "i64, u64"),
        ("bitwise_xor", (np.zeros(2, np.int32), 1.5), "i32, float"),
        ("bitwise_left_shift", (1, 2j), "int, Complex"),
        ("bitwise_rotate_left", (np.zeros(2, np.uint8), 3), "u8, int"),
        ("bitwise_rotate_right", (np.zeros(2, np.uint8), np.zeros(2, np.int32)), "u8, i32"),
        ("bitwise_rotate_right", (np.zeros(2, np.uint8), np.uint64(1)), "u8, u64"),
        ("bitwise_not", (1.5,), "float"),
        ("count_ones", (True,), "bool"),
        ("swap_bytes", (np.zeros(2, np.float16),), "f16"),
    ],
)
def test_dispatch_errors_name_the_function_and_operands(op, args, names):
    with pytest.raises(RuntimeError) as e:
        getattr(vek, op)(*args)
    assert str(e.value) == f"Op {op} does not support operands with dtypes [{names}]"


@pytest.mark.parametrize("op", BINARY_OPS + UNARY_OPS)
def test_struct_dtypes_and_argument_errors(op):
    f = getattr(vek, op)
    s = np.zeros(2, [("x", "<i4"), ("y", "<f8")])
    x = np.zeros((2, 3), np.int32)
    binary = op in BINARY_OPS
    with pytest.raises(RuntimeError) as e:
        f(s, 1) if binary else f(s)
    assert str(e.value).startswith(f"Op {op} does not support operands with dtypes [Dtype")
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError):
        f(x, x, x)
    with pytest.raises(OverflowError) as e:
        f(x, 2**64) if binary else f(2**64)
    assert str(e.value) == "Integer value is too large to fit in 64 bits"
    if binary:
        assert f(a=x, b=x.astype(np.uint32)).shape == (2, 3)
        with pytest.raises(RuntimeError) as e:
            f(x, np.zeros((3, 2), np.int32))
        assert str(e.value) == "operands could not be broadcast together"
    else:
        assert f(array=x).shape == (2, 3)


# ---- bool bytes other than 0 and 1 ----


def test_any_nonzero_bool_byte_is_true():
    raw = np.array([0, 1, 2, 255, 0, 2], np.uint8)
    a = raw.view(bool)
    b = np.array([0, 0, 1, 1, 2, 254], np.uint8).view(bool)
    ta, tb = raw != 0, b.view(np.uint8) != 0
    for op, want in [("bitwise_and", ta & tb), ("bitwise_or", ta | tb), ("bitwise_xor", ta ^ tb),
                     ("logical_and", ta & tb), ("logical_or", ta | tb), ("logical_xor", ta ^ tb)]:
        got = getattr(vek, op)(a, b).numpy()
        assert got.view(np.uint8).tolist() == want.astype(np.uint8).tolist(), op
    for op in ["bitwise_not", "logical_not"]:
        assert getattr(vek, op)(a).numpy().view(np.uint8).tolist() == [1, 0, 0, 0, 1, 0], op


# ---- layouts ----

SHAPE = (11, 301)  # rows longer than one 128-byte block of 8-bit elements, with a remainder
SMALL_BLOCKS = {"block_shape": [4, 24], "read_size": 2048}


def layouts(x):
    """vek operands holding the values of x in several memory layouts."""
    wide = np.zeros((x.shape[0] * 2, x.shape[1] * 3), x.dtype)
    wide[::2, ::3] = x
    return [
        ("numpy", x),
        ("C", vek.asarray(np.ascontiguousarray(x))),
        ("F", vek.asarray(np.asfortranarray(x))),
        ("strided", vek.asarray(wide[::2, ::3])),
        ("compact", vek.compact(x, params=SMALL_BLOCKS)),
    ]


def layout_operands(op, dtype):
    rng = np.random.default_rng(7)
    if op in LOGICAL2_OPS + ["logical_not"]:
        a = rng.choice(np.array([0.0, -0.0, np.nan, 1.5, -np.inf], np.float32), SHAPE)
        return a, rng.integers(-2, 3, SHAPE).astype(np.int16)
    info = np.iinfo(dtype)
    a = rng.integers(info.min, info.max, SHAPE, dtype=dtype, endpoint=True)
    if op in ROTATE_OPS:
        return a, rng.integers(0, 2**32, SHAPE, dtype=np.uint32, endpoint=False)
    if op in SHIFT_OPS:
        w = width(dtype)
        return a, rng.integers(max(info.min, -3 * w), min(info.max, 3 * w), SHAPE, dtype=dtype)
    return a, rng.integers(info.min, info.max, SHAPE, dtype=dtype, endpoint=True)


def want_of(op, a, b=None):
    if b is None:
        return ORACLE1[op](a)
    kind = np.dtype(bool) if op in LOGICAL2_OPS else a.dtype
    return expected2(op, a, b, kind)


LAYOUT_CASES = [(op, d) for op in BINARY_OPS + UNARY_OPS for d in ["uint8", "int16", "int32", "uint64"]
                if not (op.startswith("logical") and d != "uint8")]


@pytest.mark.parametrize("op, dtype", LAYOUT_CASES, ids=[f"{o}-{d}" for o, d in LAYOUT_CASES])
def test_every_layout_gives_the_same_values(op, dtype):
    a, b = layout_operands(op, dtype)
    f = getattr(vek, op)
    unary = op in UNARY_OPS
    if unary:
        if op in ("reverse_bits", "leading_zeros", "trailing_zeros"):
            a = a[:, :40]  # the per-element oracle is slow
        want = want_of(op, a)
        for name, x in layouts(a):
            np.testing.assert_array_equal(f(x).numpy(), want, err_msg=name)
        got = f(vek.asarray(a))
    else:
        want = want_of(op, a, b)
        for (name_a, x), (name_b, y) in zip(layouts(a), reversed(layouts(b))):
            np.testing.assert_array_equal(f(x, y).numpy(), want, err_msg=f"{name_a}, {name_b}")
        # Broadcast operands: one row against the array, and a single element against it.
        np.testing.assert_array_equal(f(vek.compact(a[3:4], params={"block_shape": [1, 24]}), b).numpy(),
                                      want_of(op, np.broadcast_to(a[3:4], SHAPE), b))
        np.testing.assert_array_equal(f(a, b[5, 7]).numpy(), want_of(op, a, np.broadcast_to(b[5, 7], SHAPE)))
        np.testing.assert_array_equal(f(vek.asarray(np.broadcast_to(a[:, :1], SHAPE)), b).numpy(),
                                      want_of(op, np.broadcast_to(a[:, :1], SHAPE), b))
        got = f(vek.compact(a, params=SMALL_BLOCKS), b)
    # A strided destination and a region read.
    out = np.zeros(want.shape, want.dtype, order="F")
    got.numpy(out=out)
    np.testing.assert_array_equal(out, want)
    np.testing.assert_array_equal(got[2:7, 5:30], want[2:7, 5:30])


# ---- operators ----


def test_operators_forward_and_reflected_equal_the_functions():
    x = np.array([[1, 200, 7], [0, 128, 255]], np.uint8)
    y = np.array([9, 3, 255], np.uint8)
    a, b = vek.asarray(x), vek.compact(y)
    cases = [
        (a & b, vek.bitwise_and(x, y)), (a | b, vek.bitwise_or(x, y)), (a ^ b, vek.bitwise_xor(x, y)),
        (a << b, vek.bitwise_left_shift(x, y)), (a >> b, vek.bitwise_right_shift(x, y)), (~a, vek.bitwise_not(x)),
        (a & 3, vek.bitwise_and(x, 3)), (3 & a, vek.bitwise_and(3, x)), (1 << a, vek.bitwise_left_shift(1, x)),
        (a << 1, vek.bitwise_left_shift(x, 1)), (200 >> a, vek.bitwise_right_shift(200, x)),
        (y ^ a, vek.bitwise_xor(y, x)), (y >> a, vek.bitwise_right_shift(y, x)), (True | a, vek.bitwise_or(True, x)),
        (np.uint8(5) << a, vek.bitwise_left_shift(np.uint8(5), x)),
    ]
    for got, want in cases:
        assert isinstance(got, vek.Array)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got.numpy(), want.numpy())
    # The written order is kept: 1 << a shifts 1, a << 1 shifts a.
    assert (1 << vek.asarray(np.array([3], np.int8))).numpy().tolist() == [8]
    t = vek.asarray(np.array([True, False]))
    assert (~t).dtype == np.bool_ and (~t).numpy().tolist() == [False, True]
    assert (t & True).dtype == np.bool_


def test_operator_errors_propagate():
    f = vek.asarray(np.array([1.5], np.float32))
    with pytest.raises(RuntimeError) as e:
        ~f
    assert str(e.value) == "Op bitwise_not does not support operands with dtypes [f32]"
    with pytest.raises(RuntimeError) as e:
        1 << f
    assert str(e.value) == "Op bitwise_left_shift does not support operands with dtypes [int, f32]"
    with pytest.raises(RuntimeError) as e:
        vek.asarray(np.array([1], np.uint64)) & -1
    assert str(e.value) == "Op bitwise_and does not support operands with dtypes [u64, int]"
    with pytest.raises(ValueError):
        vek.asarray(np.array([1], np.uint8)) | "text"


# ---- registration ----


def test_module_functions_are_registered_in_order():
    names = vek.__all__
    i = names.index("bitwise_and")
    assert names[i - 1] == "subtract"
    assert names[i : i + 18] == [
        "bitwise_and", "bitwise_left_shift", "bitwise_not", "bitwise_or", "bitwise_right_shift",
        "bitwise_rotate_left", "bitwise_rotate_right", "bitwise_xor", "count_ones", "count_zeros",
        "leading_zeros", "logical_and", "logical_not", "logical_or", "logical_xor", "reverse_bits",
        "swap_bytes", "trailing_zeros",
    ]


def test_signatures_and_docs():
    for op in BINARY_OPS:
        assert str(inspect.signature(getattr(vek, op))) == "(a, b)"
        assert getattr(vek, op).__doc__.startswith("Element-wise")
    for op in UNARY_OPS:
        assert str(inspect.signature(getattr(vek, op))) == "(array)"
        assert getattr(vek, op).__doc__.startswith("Element-wise")
