"""vek in one minute: compress a smooth 3-d field in memory, read parts of it back.

Run it with `scripts/demo` (which installs what is missing and builds vek first), or after
`pip install .` with `python3 examples/quickstart.py [--mib N]`.
"""

import argparse
import io
import os
import time

import numpy as np

import vek


def smooth_field(shape, seed=0):
    """A temperature-like field: a few smooth waves plus weather, kept at 0.01 precision."""
    rng = np.random.default_rng(seed)
    z, y, x = (np.linspace(0, 1, n, dtype=np.float32) for n in shape)
    field = np.empty(shape, np.float32)
    for k in range(shape[0]):  # slab by slab, so no temporary of the whole size is made
        slab = 15 + 10 * np.cos(3.1 * z[k] + 2.0 * y[:, None]) * np.sin(4.3 * x[None, :] + 1.0)
        slab += 2 * np.sin(9.0 * x[None, :] * y[:, None] + 5.0 * z[k])
        field[k] = slab
    field += rng.normal(0, 0.05, size=shape[1:]).astype(np.float32)  # one sensor pattern for all levels
    np.round(field, 2, out=field)
    return field


def archive_size(a):
    """Bytes of `a` as a .vek archive: its compressed blocks plus the headers and block table."""
    buf = io.BytesIO()
    a.write_to(buf)
    return buf.tell()


def timed(f, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        result = f()
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="size of the field in MiB (default 256)")
    args = parser.parse_args()

    ny = nx = 512
    nz = max(1, args.mib * 2**20 // (ny * nx * 4))
    print(f"vek {vek.__version__}: building a smooth float32 field of shape ({nz}, {ny}, {nx}) ...")
    x = smooth_field((nz, ny, nx))
    mib = x.nbytes / 2**20

    t_copy, _ = timed(lambda: x.copy())
    t_compact, a = timed(lambda: vek.compact(x), repeat=1)
    print(f"\n{a!r}")
    nbytes = archive_size(a)
    print(f"raw size        {mib:10.1f} MiB")
    print(f"compressed      {nbytes / 2**20:10.1f} MiB   ratio {x.nbytes / nbytes:.2f}x")
    print(f"vek.compact     {t_compact:10.3f} s     {mib / t_compact:8.0f} MiB/s   ({t_compact / t_copy:.1f}x a NumPy copy)")
    t_read, back = timed(lambda: a.numpy())
    print(f"a.numpy()       {t_read:10.3f} s     {mib / t_read:8.0f} MiB/s   ({t_read / t_copy:.1f}x a NumPy copy)")
    print(f"x.copy()        {t_copy:10.3f} s     {mib / t_copy:8.0f} MiB/s")
    assert np.array_equal(back, x)

    print("\nreading parts: only the blocks a region overlaps are decoded")
    checks = [
        ("a[nz // 2]", (nz // 2,)),
        ("a[:, 100:140, 7]", (slice(None), slice(100, 140), 7)),
        ("a[..., -1]", (Ellipsis, -1)),
        ("a[3, 10:20, 30:40]", (min(3, nz - 1), slice(10, 20), slice(30, 40))),
    ]
    for text, index in checks:
        t, part = timed(lambda: a[index])
        assert np.array_equal(part, x[index]), text
        print(f"  {text:22} shape {str(part.shape):14} {t * 1e3:8.3f} ms   equals NumPy's")

    out = np.empty(x.shape, np.float32, order="F")
    a.numpy(out=out)
    assert np.array_equal(out, x)
    print("  a.numpy(out=<Fortran-ordered array>) equals NumPy's")
    print("\nlazy operations: built at once, computed block by block when read")
    t_build, anomaly = timed(lambda: a - a.mean(dim=0, keepdim=True))
    hot = vek.sum(anomaly > 1, dim=(1, 2))
    print(f"  {hot!r}")
    t_hot, counts = timed(lambda: hot.numpy(), repeat=1)
    expected = ((x - a.mean(dim=0, keepdim=True).numpy()) > 1).sum(axis=(1, 2))
    assert np.array_equal(counts, expected)
    print(f"  built in {t_build * 1e6:.0f} us; read in {t_hot:.3f} s; cells more than 1 degree above the mean"
          f" per level: {counts[:4].tolist()} ... equals NumPy's")
    path = "quickstart_anomaly.vek"
    t_write, _ = timed(lambda: vek.write_array(vek.cast(anomaly, np.float16), path), repeat=1)
    b = vek.read_array(path, mmap=True)
    print(f"  vek.write_array(vek.cast(anomaly, np.float16), {path!r}): {t_write:.3f} s,"
          f" {os.path.getsize(path) / 2**20:.1f} MiB on disk; read back {b!r}")
    os.remove(path)

    print(f"\nvek.asarray([[1, 2], [3, 4]]) -> {vek.asarray([[1, 2], [3, 4]])!r}")
    print(f"vek.asarray(np.float32(2.5)).item() -> {vek.asarray(np.float32(2.5)).item()}")


if __name__ == "__main__":
    main()
