"""Python-level benchmark of argmax and argmin against NumPy.

For each dtype, a 1-d array (no dim) and a 2-d array (n/4096, 4096) along each axis, each of
about --mib MiB of random values (so that the running extreme rarely moves): vek over the same
NumPy memory (vek.asarray) and over a compact copy (vek.compact), against np.argmax / np.argmin
on the NumPy array.  The calls run alternately, each figure the best of --repeat runs; the last
column is vek's time over NumPy's.  Every result is checked against NumPy first.  Figures, not a
test.

    python3 bench/bench_argext_python.py [--mib 64] [--repeat 5] [--dtypes float32,int16] [--no-compact] [--inner]
"""

import argparse
import gc
import time

import numpy as np

import vek

DTYPES = ["float32", "float64", "int32", "uint8", "int64"]


def data(n, dtype, rng, inner):
    if dtype == "bool":
        return rng.random(n, dtype=np.float32) < 0.001
    if np.dtype(dtype).kind == "f":
        return rng.normal(0, 100, n).astype(dtype)
    info = np.iinfo(dtype)
    # Integers may reach the type's ends, where vek's search stops early; --inner keeps them out.
    lo, hi = (info.min + 1, info.max - 1) if inner else (info.min, info.max)
    return rng.integers(lo, hi, n, dtype=dtype, endpoint=True)


def interleaved(fs, repeat):
    best = [float("inf")] * len(fs)
    for _ in range(repeat):
        for i, f in enumerate(fs):
            t = time.perf_counter()
            f()
            best[i] = min(best[i], time.perf_counter() - t)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=64, help="size of each array in MiB (default 64)")
    parser.add_argument("--repeat", type=int, default=5, help="runs per figure; the best is kept (default 5)")
    parser.add_argument("--dtypes", default=",".join(DTYPES), help="comma-separated dtypes")
    parser.add_argument("--no-compact", action="store_true", help="NumPy-backed arrays only")
    parser.add_argument("--inner", action="store_true", help="integers strictly inside the type's range")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"vek {vek.__version__}, NumPy {np.__version__}; {args.mib} MiB per array, best of {args.repeat}"
          + ("; integers inside the type's range" if args.inner else ""))
    header = f"{'dtype':8} {'shape':14} {'input':7} {'reduction':10} {'NumPy ms':>9} {'vek ms':>9} {'vek/NumPy':>9}"
    print(header)
    print("-" * len(header))
    for dtype in args.dtypes.split(","):
        n = args.mib * 2**20 // np.dtype(dtype).itemsize // 4096 * 4096
        flat = data(n, dtype, rng, args.inner)
        for shape in [(n,), (n // 4096, 4096)]:
            x = flat.reshape(shape)
            inputs = [("numpy", vek.asarray(x))]
            if not args.no_compact:
                inputs.append(("compact", vek.compact(x)))
            for label, a in inputs:
                for name in ["argmax", "argmin"]:
                    for dim in [None] if len(shape) == 1 else range(len(shape)):
                        vf, nf = getattr(vek, name), getattr(np, name)
                        want = nf(x, axis=dim)
                        got = vf(a, dim).numpy()
                        if not np.array_equal(got, want):
                            raise SystemExit(f"{dtype} {shape} {label} {name} dim {dim}: vek and NumPy disagree")
                        t_np, t_vek = interleaved([lambda: nf(x, axis=dim), lambda: vf(a, dim).numpy()], args.repeat)
                        print(f"{dtype:8} {str(shape):14} {label:7} {name + ' ' + str(dim):10} {t_np * 1e3:9.2f}"
                              f" {t_vek * 1e3:9.2f} {t_vek / t_np:9.2f}", flush=True)
            del inputs
        del flat, x
        gc.collect()


if __name__ == "__main__":
    main()
