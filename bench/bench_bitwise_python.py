"""Python-level benchmark of the bitwise and logical functions against NumPy on the same data.

For each case, reads the whole lazy result into a new NumPy array (`.numpy()`) with the inputs
NumPy-backed (vek.asarray, no copy) and compact (vek.compact, default params), and times NumPy's
own expression on the same arrays.  Prints the best of `--repeat` runs and the ratio vek / NumPy
(below 1: vek is faster).  Figures, not a test; the ratios survive a busy machine better than the
times.

    python3 bench/bench_bitwise_python.py [--mib 256] [--repeat 3]
"""

import argparse
import io
import time

import numpy as np

import vek


def archive_size(a):
    buf = io.BytesIO()
    a.write_to(buf)
    return buf.tell()


def best_of(f, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def data(mib, rng):
    n32 = mib * 2**20 // 4
    # Slowly varying u32 values with noise in the low bits: compressible, not trivial.
    u32 = [(np.cumsum(rng.integers(0, 3, n32, dtype=np.uint32), dtype=np.uint32) ^ rng.integers(0, 16, n32, np.uint32))
           .reshape(-1, 4096) for _ in range(2)]
    # Small u8 values, a quarter of them zero.
    u8 = [rng.integers(0, 4, mib * 2**20, dtype=np.uint8).reshape(-1, 4096) for _ in range(2)]
    return u32, u8


def cases(u32, u8):
    """(label, vek expression over (a, b), NumPy expression over (x, y), the NumPy data)."""
    greater = getattr(vek, "greater", None)
    out = [
        ("count_ones u32", lambda a, b: vek.count_ones(a), lambda x, y: np.bitwise_count(x), u32),
        ("a & b u32", lambda a, b: a & b, lambda x, y: x & y, u32),
        ("a << 3 u32 (vek: i64 result)", lambda a, b: a << 3, lambda x, y: x << 3, u32),
        ("a << np.uint32(3) u32", lambda a, b: a << np.uint32(3), lambda x, y: x << np.uint32(3), u32),
        ("count_ones u8", lambda a, b: vek.count_ones(a), lambda x, y: np.bitwise_count(x), u8),
        ("a & b u8", lambda a, b: a & b, lambda x, y: x & y, u8),
        ("a << 3 u8 (vek: i16 result)", lambda a, b: a << 3, lambda x, y: x << 3, u8),
    ]
    if greater is not None:
        out.append(("logical_and(a > 0, b > 0) u8", lambda a, b: vek.logical_and(greater(a, 0), greater(b, 0)),
                    lambda x, y: np.logical_and(x > 0, y > 0), u8))
    # Without comparisons: logical_and casts u8 to bool itself, which for unsigned values is a > 0.
    out.append(("logical_and(a, b) u8 == (a > 0) & (b > 0)", lambda a, b: vek.logical_and(a, b),
                lambda x, y: np.logical_and(x > 0, y > 0), u8))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--mib", type=int, default=256, help="MiB per input array")
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()

    rng = np.random.default_rng(0)
    u32, u8 = data(args.mib, rng)
    backed = {id(u32): [vek.asarray(x) for x in u32], id(u8): [vek.asarray(x) for x in u8]}
    compact = {id(u32): [vek.compact(x) for x in u32], id(u8): [vek.compact(x) for x in u8]}
    # Bool operands made by NumPy, for logical_and itself.
    bools = [x > 0 for x in u8]
    bool_backed = [vek.asarray(x) for x in bools]
    bool_compact = [vek.compact(x) for x in bools]

    print(f"inputs: {args.mib} MiB per array, best of {args.repeat}; ratio = vek time / NumPy time")
    print(f"{'case':46} {'NumPy':>9} {'backed':>9} {'ratio':>6} {'compact':>9} {'ratio':>6}")

    def row(label, vf, nf, xs, vb, vc):
        t_np = best_of(lambda: nf(*xs), args.repeat)
        # The values agree (in NumPy's result dtype) before anything is timed.
        want = nf(*xs)
        np.testing.assert_array_equal(vf(*vb).numpy().astype(want.dtype), want)
        del want
        t_b = best_of(lambda: vf(*vb).numpy(), args.repeat)
        t_c = best_of(lambda: vf(*vc).numpy(), args.repeat)
        print(f"{label:46} {t_np * 1e3:7.1f}ms {t_b * 1e3:7.1f}ms {t_b / t_np:6.2f} {t_c * 1e3:7.1f}ms {t_c / t_np:6.2f}")

    for label, vf, nf, xs in cases(u32, u8):
        row(label, vf, nf, xs, backed[id(xs)], compact[id(xs)])
    row("logical_and(p, q), p, q bool from NumPy", lambda a, b: vek.logical_and(a, b), np.logical_and, bools,
        bool_backed, bool_compact)
    for name, xs, cs in [("u32", u32, compact[id(u32)]), ("u8", u8, compact[id(u8)]), ("bool", bools, bool_compact)]:
        raw = sum(x.nbytes for x in xs)
        packed = sum(archive_size(c) for c in cs)
        print(f"compact {name} inputs: compression ratio {raw / packed:.2f}")


if __name__ == "__main__":
    main()
