"""Python-level benchmark of selection, clamping and approximate equality.

Three expressions over two f32 arrays of `--mib` MiB each:

    where(a > 0, a, b)          numpy.where(a > 0, a, b)
    clamp(a, -1, 1)             numpy.clip(a, -1, 1)
    isclose(a, b, 1e-5, 1e-8)   numpy.isclose(a, b, 1e-5, 1e-8)

each read whole with numpy(), on NumPy-backed input (vek.asarray) and on compact input
(vek.compact).  Baselines measured in the same run: the NumPy expression on the same data, and for
compact input the decompression alone (numpy() of each compact input the expression reads) and
decompression followed by the NumPy expression.  Figures are best-of-`--repeat` times and ratios
(below 1.0 means vek is faster), not a test.

    python3 bench/bench_compare_python.py [--mib 256] [--repeat 3]
"""

import argparse
import io
import time

import numpy as np

import vek


def best_of(f, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def archive_size(x):
    buf = io.BytesIO()
    x.write_to(buf)
    return buf.tell()


def field(mib, seed):
    """A smooth field around 0 with noise, rounded to 0.01: compressible, about half positive."""
    rng = np.random.default_rng(seed)
    nx = 1024
    ny = mib * 2**20 // (4 * nx)
    y = np.linspace(0, 6, ny, dtype=np.float32)[:, None]
    x = np.linspace(0, 9, nx, dtype=np.float32)[None, :]
    out = 1.5 * np.sin(y + 0.7 * seed) * np.cos(x - seed)
    out += rng.normal(0, 0.02, size=(1, nx)).astype(np.float32)
    return np.round(out, 2, out=out)


def symmetric_isclose(a, b, rtol, atol):
    # The library's rule, symmetric in a and b (numpy.isclose scales rtol by |b| and adds atol):
    # the check of the results, not a timed baseline.
    d = np.abs(a - b)
    m = np.maximum(np.abs(a), np.abs(b))
    return (a == b) | (np.isfinite(a) & np.isfinite(b) & (d <= np.maximum(np.float32(atol), np.float32(rtol) * m)))


# (name, vek expression, NumPy expression timed against it, the expected result, inputs read)
EXPRESSIONS = [
    ("where(a > 0, a, b)", lambda a, b: vek.where(a > 0, a, b), lambda a, b: np.where(a > 0, a, b), None, 2),
    ("clamp(a, -1, 1)", lambda a, b: vek.clamp(a, -1, 1), lambda a, b: np.clip(a, -1, 1), None, 1),
    ("isclose(a, b, 1e-5, 1e-8)", lambda a, b: vek.isclose(a, b, 1e-5, 1e-8),
     lambda a, b: np.isclose(a, b, 1e-5, 1e-8), lambda a, b: symmetric_isclose(a, b, 1e-5, 1e-8), 2),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    a, b = field(args.mib, 1), field(args.mib, 2)
    va, vb = vek.asarray(a), vek.asarray(b)
    ca, cb = vek.compact(a), vek.compact(b)
    print(f"two f32 arrays of shape {a.shape} ({a.nbytes / 2**20:.0f} MiB each), compressed "
          f"{a.nbytes / archive_size(ca):.1f}x and {b.nbytes / archive_size(cb):.1f}x; best of {args.repeat}")
    print("the machine may be shared: compare the ratios, not the times\n")

    for name, vek_f, np_f, check_f, inputs in EXPRESSIONS:
        # Results are right before anything is timed.
        want = (check_f or np_f)(a, b)
        np.testing.assert_array_equal(vek_f(va, vb).numpy(), want)
        np.testing.assert_array_equal(vek_f(ca, cb).numpy(), want)
        del want

        runs = {
            "numpy": lambda: np_f(a, b),
            "plain": lambda: vek_f(va, vb).numpy(),
            "decode": lambda: (ca.numpy(), cb.numpy()) if inputs == 2 else ca.numpy(),
            "decode_np": lambda: np_f(ca.numpy(), cb.numpy()),
            "compact": lambda: vek_f(ca, cb).numpy(),
        }
        # Interleaved, so that a burst of load on the shared machine hits every variant alike.
        t = dict.fromkeys(runs, float("inf"))
        for _ in range(args.repeat):
            for key, f in runs.items():
                t[key] = min(t[key], best_of(f, 1))

        print(name)
        print(f"  NumPy-backed   vek {t['plain'] * 1e3:8.1f} ms   NumPy {t['numpy'] * 1e3:8.1f} ms   "
              f"vek / NumPy {t['plain'] / t['numpy']:5.2f}   (goal <= 1.00)")
        print(f"  compact        vek {t['compact'] * 1e3:8.1f} ms   decompress {t['decode'] * 1e3:8.1f} ms   "
              f"vek / decompress {t['compact'] / t['decode']:5.2f}   (goal <= 1.25)")
        print(f"                 decompress-then-NumPy {t['decode_np'] * 1e3:8.1f} ms   "
              f"vek / decompress-then-NumPy {t['compact'] / t['decode_np']:5.2f}")

if __name__ == "__main__":
    main()
