"""Python-level benchmark: .vek archives by path, memory-mapped and through io.BytesIO, against
np.save / np.load (also with mmap_mode="r") of the same array.

For one array of about `--mib` MiB (a smooth float32 field rounded to two decimals, the kind of
data block compression is for) it prints, per operation, the best time of `--repeat` runs, the
throughput in MiB/s of the array's uncompressed size, the ratio against the matching NumPy
operation measured in the same run, and the bytes the file or stream holds.  "open" rows only
open the archive; "+ numpy()" rows also decode everything into a NumPy array.  Files live in
`--dir` (default: a temporary directory) and are read back from the page cache; nothing is
synchronised to disk, by either library.  Figures, not a test.

    python3 bench/bench_archive_python.py [--mib 256] [--repeat 3] [--dir /tmp]
"""

import argparse
import io
import os
import shutil
import tempfile
import time

import numpy as np

import vek


def smooth_f32(mib, rng):
    ny = nx = 512
    nz = max(1, mib * 2**20 // (ny * nx * 4))
    z, y, x = (np.linspace(0, 1, n, dtype=np.float32) for n in (nz, ny, nx))
    out = np.empty((nz, ny, nx), np.float32)
    for k in range(nz):
        out[k] = 15 + 10 * np.cos(3.1 * z[k] + 2.0 * y[:, None]) * np.sin(4.3 * x[None, :] + 1.0)
    out += rng.normal(0, 0.05, size=(ny, nx)).astype(np.float32)
    return np.round(out, 2, out=out)


def best_of(repeat, setup, run):
    """Best time of run(setup()) over `repeat` rounds, and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        arg = setup()
        t = time.perf_counter()
        result = run(arg)
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mib", type=int, default=256, help="array size in MiB (default 256)")
    ap.add_argument("--repeat", type=int, default=3, help="runs per operation; the best is shown")
    ap.add_argument("--dir", default=None, help="directory for the files (default: a temporary one)")
    args = ap.parse_args()

    x = smooth_f32(args.mib, np.random.default_rng(0))
    mib = x.nbytes / 2**20
    work = tempfile.mkdtemp(prefix="vek-bench-", dir=args.dir)
    npy = os.path.join(work, "x.npy")
    vk = os.path.join(work, "x.vek")
    compact = vek.compact(x)

    def fresh(path):
        def setup():
            if os.path.exists(path):
                os.remove(path)
            return path

        return setup

    def nothing():
        return None

    rows = []  # (name, seconds, the NumPy row it is compared with, or None)
    times = {}

    def measure(name, setup, run, baseline=None):
        t, result = best_of(args.repeat, setup, run)
        times[name] = t
        rows.append((name, t, baseline))
        return result

    try:
        # NumPy
        measure("np.save(path)", fresh(npy), lambda p: np.save(p, x))
        npy_size = os.path.getsize(npy)
        loaded = measure("np.load(path)", nothing, lambda _: np.load(npy))
        assert np.array_equal(loaded, x)
        measure("np.load(path, mmap_mode='r') open", nothing, lambda _: np.load(npy, mmap_mode="r"))
        measure("np.load(path, mmap_mode='r') + copy", nothing, lambda _: np.array(np.load(npy, mmap_mode="r")))
        npy_buf = io.BytesIO()
        measure("np.save(BytesIO)", lambda: io.BytesIO(), lambda b: (np.save(b, x), b)[1])
        np.save(npy_buf, x)
        measure("np.load(BytesIO)", lambda: (npy_buf.seek(0), npy_buf)[1], lambda b: np.load(b))

        # vek by path
        measure("write_array(ndarray, path)", fresh(vk), lambda p: vek.write_array(x, p), "np.save(path)")
        measure("write_array(compact, path)", fresh(vk), lambda p: vek.write_array(compact, p), "np.save(path)")
        vek_size = os.path.getsize(vk)
        measure("read_array(path) open", nothing, lambda _: vek.read_array(vk), "np.load(path)")
        back = measure("read_array(path) + numpy()", nothing, lambda _: vek.read_array(vk).numpy(), "np.load(path)")
        assert np.array_equal(back, x)
        measure(
            "read_array(path, mmap=True) open",
            nothing,
            lambda _: vek.read_array(vk, mmap=True),
            "np.load(path, mmap_mode='r') open",
        )
        back = measure(
            "read_array(path, mmap=True) + numpy()",
            nothing,
            lambda _: vek.read_array(vk, mmap=True).numpy(),
            "np.load(path, mmap_mode='r') + copy",
        )
        assert np.array_equal(back, x)

        # vek through io.BytesIO
        buf = measure(
            "write_array(ndarray, BytesIO)",
            lambda: io.BytesIO(),
            lambda b: (vek.write_array(x, b), b)[1],
            "np.save(BytesIO)",
        )
        measure(
            "write_array(compact, BytesIO)",
            lambda: io.BytesIO(),
            lambda b: (vek.write_array(compact, b), b)[1],
            "np.save(BytesIO)",
        )
        stream_size = len(buf.getvalue())
        measure(
            "read_array(BytesIO) open",
            lambda: (buf.seek(0), buf)[1],
            lambda b: vek.read_array(b),
            "np.load(BytesIO)",
        )
        back = measure(
            "read_array(BytesIO) + numpy()",
            lambda: (buf.seek(0), buf)[1],
            lambda b: vek.read_array(b).numpy(),
            "np.load(BytesIO)",
        )
        assert np.array_equal(back, x)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"array: {x.shape} float32, {mib:.0f} MiB; best of {args.repeat}")
    print(f"sizes: .npy {npy_size / 2**20:.1f} MiB, .vek {vek_size / 2**20:.1f} MiB "
          f"(ratio {npy_size / vek_size:.2f}), BytesIO archive {stream_size / 2**20:.1f} MiB")
    print(f"{'operation':42} {'seconds':>9} {'MiB/s':>9}  vs NumPy")
    for name, t, baseline in rows:
        ratio = f"{times[baseline] / t:6.2f}x" if baseline else "   base"
        print(f"{name:42} {t:9.4f} {mib / t:9.0f}  {ratio}")
    print("vs NumPy: the NumPy row's time divided by this row's (above 1: vek is faster).")


if __name__ == "__main__":
    main()
