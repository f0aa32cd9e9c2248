"""Python-level benchmark of the bitwise and logical functions against NumPy on the same data.

Each case reads the whole lazy result into a new NumPy array (`.numpy()`), once with the inputs
NumPy-backed (vek.asarray, no copy) and once compact (vek.compact, default params), and times
NumPy's own expression on the same arrays.  The three are timed in turn, round after round, and
the best time of each is kept, so that a busy machine disturbs them alike; the ratio vek / NumPy
is printed (below 1: vek is faster).  Figures, not a test.

Where the result dtypes differ, vek writes more bytes than NumPy: count_ones gives uint32 counts
(NumPy's bitwise_count uint8), and `a << 3` with a Python int computes in the next wider signed
type for unsigned `a` (NumPy keeps the array's dtype); the `np.uint32(3)` case is the like-for-
like one.

    python3 bench/bench_bitwise_python.py [--mib 256] [--rounds 5]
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


def data(mib, rng):
    n32 = mib * 2**20 // 4
    # Slowly varying u32 values with noise in the low bits: compressible, not trivial.
    u32 = [(np.cumsum(rng.integers(0, 3, n32, dtype=np.uint32), dtype=np.uint32) ^ rng.integers(0, 16, n32, np.uint32))
           .reshape(-1, 4096) for _ in range(2)]
    # Small u8 values, a quarter of them zero.
    u8 = [rng.integers(0, 4, mib * 2**20, dtype=np.uint8).reshape(-1, 4096) for _ in range(2)]
    return u32, u8


def cases(u32, u8, bools):
    """(label, vek expression over (a, b), NumPy expression over (x, y), the NumPy inputs)."""
    out = [
        ("count_ones u32", lambda a, b: vek.count_ones(a), lambda x, y: np.bitwise_count(x), u32),
        ("a & b u32", lambda a, b: a & b, lambda x, y: x & y, u32),
        ("a << 3 u32 (vek: int64 result)", lambda a, b: a << 3, lambda x, y: x << 3, u32),
        ("a << np.uint32(3) u32", lambda a, b: a << np.uint32(3), lambda x, y: x << np.uint32(3), u32),
        ("count_ones u8", lambda a, b: vek.count_ones(a), lambda x, y: np.bitwise_count(x), u8),
        ("a & b u8", lambda a, b: a & b, lambda x, y: x & y, u8),
        ("a << np.uint8(3) u8", lambda a, b: a << np.uint8(3), lambda x, y: x << np.uint8(3), u8),
    ]
    greater = getattr(vek, "greater", None)
    if greater is not None:
        out.append(("logical_and(a > 0, b > 0) u8", lambda a, b: vek.logical_and(greater(a, 0), greater(b, 0)),
                    lambda x, y: np.logical_and(x > 0, y > 0), u8))
    # Without vek.greater: logical_and reads u8 as truth itself, which for unsigned values is a > 0.
    out.append(("logical_and(a, b) u8, i.e. (a > 0) & (b > 0)", lambda a, b: vek.logical_and(a, b),
                lambda x, y: np.logical_and(x > 0, y > 0), u8))
    # The logical operation alone, over bool operands made by NumPy.
    out.append(("logical_and(p, q), p, q bool", lambda a, b: vek.logical_and(a, b), np.logical_and, bools))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--mib", type=int, default=256, help="MiB per input array")
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()

    rng = np.random.default_rng(0)
    u32, u8 = data(args.mib, rng)
    bools = [x > 0 for x in u8]
    inputs = [u32, u8, bools]
    backed = {id(xs): [vek.asarray(x) for x in xs] for xs in inputs}
    compact = {id(xs): [vek.compact(x) for x in xs] for xs in inputs}

    print(f"inputs: {args.mib} MiB per array, best of {args.rounds} rounds; ratio = vek time / NumPy time")
    print("compression ratio of the compact inputs: " + ", ".join(
        f"{name} {sum(x.nbytes for x in xs) / sum(archive_size(c) for c in compact[id(xs)]):.2f}"
        for name, xs in [("u32", u32), ("u8", u8), ("bool", bools)]))
    print(f"{'case':46} {'NumPy':>9} {'backed':>9} {'ratio':>6} {'compact':>9} {'ratio':>6}")
    for label, vf, nf, xs in cases(u32, u8, bools):
        vb, vc = backed[id(xs)], compact[id(xs)]
        # The values agree (in NumPy's result dtype) before anything is timed.
        want = nf(*xs)
        np.testing.assert_array_equal(vf(*vb).numpy().astype(want.dtype), want)
        np.testing.assert_array_equal(vf(*vc).numpy().astype(want.dtype), want)
        del want
        runs = [lambda: nf(*xs), lambda: vf(*vb).numpy(), lambda: vf(*vc).numpy()]
        best = [float("inf")] * 3
        for _ in range(args.rounds):
            for i, run in enumerate(runs):
                t = time.perf_counter()
                run()
                best[i] = min(best[i], time.perf_counter() - t)
        t_np, t_b, t_c = best
        print(f"{label:46} {t_np * 1e3:7.1f}ms {t_b * 1e3:7.1f}ms {t_b / t_np:6.2f} {t_c * 1e3:7.1f}ms {t_c / t_np:6.2f}")


if __name__ == "__main__":
    main()
