"""Python-level benchmark: vek.compact and Array.numpy against a NumPy copy and against peers.

Prints, for four data sets, the throughput of compressing and of reading everything back, each
also as a multiple of the time of `x.copy()` measured in the same run, and the compression
ratio; then the cost of `a[i, j]` on a compact array against NumPy indexing, and of
`vek.asarray(x)`.  Peers (blosc2 with one thread and with its default threads, zarr with a zstd
codec) are measured where installed; a missing peer is reported.  Figures, not a test.

    python3 bench/bench_python.py [--mib 256] [--repeat 3]
"""

import argparse
import io
import importlib
import time

import numpy as np

import vek


def archive_size(a):
    """Bytes of `a` as a .vek archive: its compressed blocks plus the headers and block table."""
    buf = io.BytesIO()
    a.write_to(buf)
    return buf.tell()


def best_of(f, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        result = f()
        best = min(best, time.perf_counter() - t)
    return best, result


def per_call(f, n, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        for _ in range(n):
            f()
        best = min(best, (time.perf_counter() - t) / n)
    return best


# ---- data sets (each about `mib` MiB) ----


def smooth_f32(mib, rng):
    ny = nx = 512
    nz = max(1, mib * 2**20 // (ny * nx * 4))
    z, y, x = (np.linspace(0, 1, n, dtype=np.float32) for n in (nz, ny, nx))
    out = np.empty((nz, ny, nx), np.float32)
    for k in range(nz):
        out[k] = 15 + 10 * np.cos(3.1 * z[k] + 2.0 * y[:, None]) * np.sin(4.3 * x[None, :] + 1.0)
    out += rng.normal(0, 0.05, size=(ny, nx)).astype(np.float32)
    return np.round(out, 2, out=out)


def counters_i64(mib, rng):
    n = mib * 2**20 // 8
    steps = rng.integers(0, 4, size=n, dtype=np.int64)
    return np.cumsum(steps).reshape(-1, 4096)


def random_f64(mib, rng):
    return rng.standard_normal(mib * 2**20 // 8).reshape(-1, 4096)


def mostly_zeros_f64(mib, rng):
    n = mib * 2**20 // 8
    x = np.zeros(n)
    hits = rng.integers(0, n, size=n // 100)
    x[hits] = rng.standard_normal(hits.size)
    return x.reshape(-1, 4096)


DATASETS = [
    ("smooth f32 field", smooth_f32),
    ("increasing i64 counters", counters_i64),
    ("random f64", random_f64),
    ("mostly zeros f64", mostly_zeros_f64),
]


# ---- tools: (name, compress(x) -> handle, read(handle) -> ndarray, size(handle) -> bytes) ----


def vek_tool():
    return ("vek", vek.compact, lambda a: a.numpy(), archive_size)


def blosc2_tools(blosc2):
    def make(nthreads):
        cparams = blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=3, filters=[blosc2.Filter.SHUFFLE], nthreads=nthreads)
        dparams = blosc2.DParams(nthreads=nthreads)
        return (
            lambda x: blosc2.asarray(x, cparams=cparams, dparams=dparams),
            lambda b: b[...],
            lambda b: b.schunk.cbytes,
        )

    default = blosc2.nthreads
    return [("blosc2 1 thread", *make(1)), (f"blosc2 {default} threads", *make(default))]


def zarr_tool(zarr):
    def compress(x):
        chunks = tuple(min(n, c) for n, c in zip(x.shape, (64,) * (x.ndim - 2) + (256, 256)))
        z = zarr.create_array(
            store=zarr.storage.MemoryStore(), shape=x.shape, chunks=chunks, dtype=x.dtype,
            compressors=zarr.codecs.ZstdCodec(level=3),
        )
        z[...] = x
        return z

    return ("zarr zstd", compress, lambda z: z[...], lambda z: z.nbytes_stored())


def peers():
    tools, missing = [], []
    try:
        tools += blosc2_tools(importlib.import_module("blosc2"))
    except ImportError:
        missing.append("blosc2")
    try:
        tools.append(zarr_tool(importlib.import_module("zarr")))
    except ImportError:
        missing.append("zarr")
    return tools, missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="size of each data set in MiB (default 256)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is kept (default 3)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)

    peer_tools, missing = peers()
    print(f"vek {vek.__version__}, NumPy {np.__version__}; {args.mib} MiB per data set, best of {args.repeat}")
    for name in missing:
        print(f"peer {name}: not installed, skipped")
    print()
    header = f"{'data set':24} {'tool':18} {'compress MiB/s':>14} {'x copy':>7} {'read MiB/s':>11} {'x copy':>7} {'ratio':>7}"
    print(header)
    print("-" * len(header))

    compact_arrays = {}
    for ds_name, make in DATASETS:
        x = make(args.mib, rng)
        mib = x.nbytes / 2**20
        t_copy, _ = best_of(lambda: x.copy(), args.repeat)
        print(f"{ds_name:24} {'x.copy()':18} {mib / t_copy:14.0f} {1.0:7.2f} {'':>11} {'':>7} {'':>7}")
        for tool, compress, read, size in [vek_tool()] + peer_tools:
            t_c, handle = best_of(lambda: compress(x), args.repeat)
            t_r, back = best_of(lambda: read(handle), args.repeat)
            if not np.array_equal(back, x):
                raise SystemExit(f"{tool} did not read back {ds_name} unchanged")
            ratio = x.nbytes / size(handle)
            print(f"{'':24} {tool:18} {mib / t_c:14.0f} {t_c / t_copy:7.2f} {mib / t_r:11.0f} {t_r / t_copy:7.2f} {ratio:7.2f}")
            if tool == "vek":
                compact_arrays[ds_name] = (x, handle)
            del handle, back

    print("\nsingle reads: a[i, j] on the compact array against x[i, j] on the NumPy array")
    for ds_name, (x, a) in compact_arrays.items():
        idx = [tuple(int(v) for v in rng.integers(0, x.shape[:2])) for _ in range(200)]
        it = iter(idx * 10)
        t_vek = per_call(lambda: a[next(it)], len(idx))
        it = iter(idx * 10)
        t_np = per_call(lambda: x[next(it)], len(idx))
        part = a[idx[0]]
        print(f"  {ds_name:24} result shape {str(part.shape):8} {t_vek * 1e6:9.1f} us   NumPy {t_np * 1e6:7.2f} us"
              f"   ({t_vek / t_np:.0f}x)")

    x = compact_arrays[DATASETS[0][0]][0]
    t_wrap = per_call(lambda: vek.asarray(x), 2000)
    t_np = per_call(lambda: np.asarray(x), 2000)
    print(f"\nvek.asarray(x) of a {x.nbytes / 2**20:.0f} MiB array: {t_wrap * 1e6:.2f} us"
          f"   (np.asarray(x) {t_np * 1e6:.2f} us)")


if __name__ == "__main__":
    main()
