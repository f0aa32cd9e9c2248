"""Python-level benchmark of unary chains: vek against NumPy, and compact input against
"decompress, then NumPy".

For f32 and f64 arrays of about `mib` MiB each (a smooth field with noise, rounded to two
decimals, so that it compresses), and for the chains sqrt(abs(a)), exp(a) and round(a), it
prints the time of reading the chain with numpy():
  - over the NumPy array, as a multiple of NumPy's own expression (np.sqrt(np.abs(x)) makes a
    temporary; np.round rounds halfway cases to even where vek.round rounds them away from zero,
    at the same cost);
  - over the compact array, as a multiple of decompressing alone (a.numpy()) and of
    decompressing and then running NumPy's expression.
Ratios below 1 mean vek is faster.  Figures measured in one run, best of `repeat`; not a test.

    python3 bench/bench_unary_python.py [--mib 256] [--repeat 3]
"""

import argparse
import io
import time

import numpy as np

import vek

CHAINS = [
    ("sqrt(abs(a))", lambda a: vek.sqrt(vek.absolute(a)), lambda x: np.sqrt(np.abs(x))),
    ("exp(a)", vek.exp, np.exp),
    ("round(a)", vek.round, np.round),
]


def best_of(f, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def field(mib, dtype, rng):
    nx = 4096
    ny = max(1, mib * 2**20 // (nx * np.dtype(dtype).itemsize))
    y = np.linspace(0, 1, ny, dtype=dtype)[:, None]
    x = np.linspace(0, 1, nx, dtype=dtype)[None, :]
    out = (8 * np.cos(3.1 * y + 2.0 * x) * np.sin(4.3 * x + 1.0 * y)).astype(dtype)
    out += rng.normal(0, 0.05, size=nx).astype(dtype)
    return np.round(out, 2, out=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="size of each array in MiB (default 256)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is kept (default 3)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"vek {vek.__version__}, NumPy {np.__version__}; {args.mib} MiB per array, best of {args.repeat}")
    print("times in ms; 'x NumPy' = vek / NumPy on the same input, 'x decompress' = vek on compact input /"
          " a.numpy() alone,\n'x dec+NumPy' = vek on compact input / (a.numpy() then NumPy's expression)\n")
    header = (f"{'dtype':6} {'chain':14} {'NumPy':>8} {'vek':>8} {'x NumPy':>8} | {'decompress':>10} {'dec+NumPy':>10}"
              f" {'vek compact':>11} {'x decompress':>12} {'x dec+NumPy':>11}")
    print(header)
    print("-" * len(header))
    for dtype in ("float32", "float64"):
        x = field(args.mib, dtype, rng)
        a = vek.compact(x)
        t_dec = best_of(lambda: a.numpy(), args.repeat)
        for name, chain, numpy_chain in CHAINS:
            with np.errstate(all="ignore"):
                t_np = best_of(lambda: numpy_chain(x), args.repeat)
                t_vek = best_of(lambda: chain(x).numpy(), args.repeat)
                t_dec_np = best_of(lambda: numpy_chain(a.numpy()), args.repeat)
            t_vek_c = best_of(lambda: chain(a).numpy(), args.repeat)
            print(f"{dtype:6} {name:14} {t_np * 1e3:8.1f} {t_vek * 1e3:8.1f} {t_vek / t_np:8.2f} | {t_dec * 1e3:10.1f}"
                  f" {t_dec_np * 1e3:10.1f} {t_vek_c * 1e3:11.1f} {t_vek_c / t_dec:12.2f} {t_vek_c / t_dec_np:11.2f}")
        buf = io.BytesIO()
        a.write_to(buf)
        print(f"{'':6} compact {dtype}: {buf.tell() / x.nbytes:.0%} of {x.nbytes / 2**20:.0f} MiB")


if __name__ == "__main__":
    main()
