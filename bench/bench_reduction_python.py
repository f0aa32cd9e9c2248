"""Python-level benchmark of the reductions: NumPy-backed and compact arrays against NumPy and
against decompression alone.

For a 2-d and a 3-d array of each dtype (f32, f64; f16 for sums), `sum`, `max` and `mean` over
every element and along each axis, `var` and `argmax` along the last axis:
  - on the NumPy-backed array (vek.asarray), as a multiple of NumPy's time for the same reduction;
  - on a compact copy, as a multiple of the time to decompress it alone (`a.numpy(out=...)`).
Then the peak memory that a full `sum` over a 1 GiB compact array adds to the process (measured
in a child process whose allocator maps large buffers afresh), against its compressed size and
its read region.  Ratios measured in one run survive a noisy machine;
figures, not a test.

    python3 bench/bench_reduction_python.py [--mib 256] [--repeat 3] [--mem-mib 1024]
"""

import argparse
import gc
import io
import os
import subprocess
import sys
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


def archive_size(a):
    buf = io.BytesIO()
    a.write_to(buf)
    return buf.tell()


def smooth(shape, dtype, rng):
    """A smooth field with a little noise, rounded: compresses like measured data."""
    n = int(np.prod(shape))
    t = np.linspace(0, 40, n, dtype=np.float32)
    x = 100 + 20 * np.sin(t) + rng.normal(0, 0.5, n).astype(np.float32)
    return np.round(x, 2).astype(dtype).reshape(shape)


def shapes(mib, dtype):
    n = mib * 2**20 // np.dtype(dtype).itemsize
    return [(n // 4096, 4096), (n // (256 * 512), 256, 512)]


def cases(ndim, dtype):
    """(label, function of a vek array or None for NumPy's, NumPy function)."""
    out = []
    names = ["sum"] if dtype == "float16" else ["sum", "max", "mean"]
    for name in names:
        for dim in [None] + list(range(ndim)):
            axis = "all" if dim is None else f"dim {dim}"
            out.append((f"{name} {axis}", lambda a, n=name, d=dim: getattr(vek, n)(a, d).numpy(),
                        lambda x, n=name, d=dim: getattr(np, n)(x, axis=d)))
    if dtype != "float16":
        last = ndim - 1
        out.append((f"var dim {last}", lambda a: vek.var(a, last).numpy(), lambda x: np.var(x, axis=last)))
        out.append((f"argmax dim {last}", lambda a: vek.argmax(a, last).numpy(), lambda x: np.argmax(x, axis=last)))
    return out


def status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def peak_extra(f):
    """Bytes by which f() raises the process's peak resident size above its size before."""
    with open("/proc/self/clear_refs", "w") as f_reset:
        f_reset.write("5")  # the peak restarts from the current resident size
    base = status_bytes("VmRSS:")
    f()
    return status_bytes("VmHWM:") - base


def memory_child(mib):
    """Runs in a process whose allocator maps every buffer of 64 KiB or more afresh, so that
    reused heap pages cannot hide a buffer from the resident size."""
    rng = np.random.default_rng(0)
    x = smooth((mib * 2**20 // 4 // 8192, 8192), "float32", rng)
    for label, params in [("default params", None), ("read_size 1 MiB", {"read_size": 2**20}),
                          ("read_size 4 MiB", {"read_size": 4 * 2**20})]:
        a = vek.compact(x, params=params)
        size = archive_size(a)
        gc.collect()
        extra = peak_extra(lambda: vek.sum(a).item())
        line = (f"  {label:16} compressed {size / 2**20:7.1f} MiB   peak extra {extra / 2**20:6.2f} MiB"
                f"   = {extra / size:.4f} x compressed")
        if params:
            line += f"   = {extra / params['read_size']:.2f} read regions"
        print(line, flush=True)
        del a


def memory_section(mib):
    print(f"\npeak memory that a full sum over a {mib} MiB compact f32 array adds to the process")
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0")
    r = subprocess.run([sys.executable, __file__, "--mem-child", str(mib)], env=env)
    if r.returncode != 0:
        print(f"  not measured: the child exited with {r.returncode}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="size of each array in MiB (default 256)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is kept (default 3)")
    parser.add_argument("--mem-mib", type=int, default=1024, help="size of the memory test array (default 1024)")
    parser.add_argument("--mem-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.mem_child:
        memory_child(args.mem_child)
        return
    rng = np.random.default_rng(0)
    print(f"vek {vek.__version__}, NumPy {np.__version__}; {args.mib} MiB per array, best of {args.repeat}")
    print("plain: vek over NumPy memory / NumPy;  compact: vek over the compact copy / its decompression alone\n")
    header = (f"{'dtype':8} {'shape':16} {'reduction':14} {'NumPy ms':>9} {'plain ms':>9} {'/NumPy':>7}"
              f" {'decomp ms':>10} {'compact ms':>11} {'/decomp':>8}")
    print(header)
    print("-" * len(header))
    for dtype in ["float32", "float64", "float16"]:
        for shape in shapes(args.mib, dtype):
            x = smooth(shape, dtype, rng)
            plain = vek.asarray(x)
            compact = vek.compact(x)
            out = np.empty_like(x)
            t_decomp = best_of(lambda: compact.numpy(out=out), args.repeat)
            ratio = x.nbytes / archive_size(compact)
            print(f"{dtype:8} {str(shape):16} {'(ratio)':14} {'':>9} {'':>9} {'':>7} {t_decomp * 1e3:10.1f}"
                  f" {'':>11} {ratio:7.2f}x")
            for label, vek_f, np_f in cases(len(shape), dtype):
                with np.errstate(over="ignore"):
                    t_np = best_of(lambda: np_f(x), args.repeat)
                t_plain = best_of(lambda: vek_f(plain), args.repeat)
                t_compact = best_of(lambda: vek_f(compact), args.repeat)
                print(f"{'':8} {'':16} {label:14} {t_np * 1e3:9.1f} {t_plain * 1e3:9.1f} {t_plain / t_np:7.2f}"
                      f" {'':>10} {t_compact * 1e3:11.1f} {t_compact / t_decomp:8.2f}")
            del x, plain, compact, out
            gc.collect()
    memory_section(args.mem_mib)


if __name__ == "__main__":
    main()
