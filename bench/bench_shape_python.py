"""Python-level benchmark of the shape functions: their views read into NumPy against NumPy's own
copies, on arrays of about 256 MiB.

Prints, best of --repeat runs each, the time of
- a transpose (vek.permute_dims) read into NumPy, into the layout vek picks and into a C-ordered
  output, against np.ascontiguousarray(x.T); from a NumPy array and from a compact one;
- a concatenation of compact arrays read into NumPy against np.concatenate of the NumPy arrays;
- flip and roll read into NumPy against NumPy's flip and roll (made contiguous);
- reshape and flatten read into NumPy against NumPy's reshape copy;
- a 1% slice of a compact array read into NumPy against a read of exactly the blocks it overlaps
  (the block-aligned region), and against the whole array scaled to the overlapped bytes;
each as a ratio to its baseline measured in the same run.  The machine may be shared: compare
ratios, not times.  Figures, not a test.

    python3 bench/bench_shape_python.py [--mib 256] [--repeat 3]
"""

import argparse
import time

import numpy as np

import vek


def best_of(f, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        result = None
        t = time.perf_counter()
        result = f()
        best = min(best, time.perf_counter() - t)
    return best, result


def field(shape, rng):
    """A smooth f32 field with a little noise: compresses like measured data."""
    ny, nx = shape
    y = np.linspace(0, 1, ny, dtype=np.float32)[:, None]
    x = np.linspace(0, 1, nx, dtype=np.float32)[None, :]
    out = 15 + 10 * np.cos(3.1 * y) * np.sin(4.3 * x + 2.0 * y)
    out += rng.normal(0, 0.05, size=(1, nx)).astype(np.float32)
    return np.round(out, 2).astype(np.float32)


class Table:
    def __init__(self, repeat):
        self.repeat = repeat
        print(f"{'case':58} {'ms':>9} {'baseline ms':>12} {'ratio':>7}")
        print("-" * 89)

    def section(self, title):
        print(f"\n{title}")

    def row(self, name, f, want, baseline_s):
        t, got = best_of(f, self.repeat)
        if want is not None and not np.array_equal(got, want):
            raise SystemExit(f"{name}: result differs from NumPy's")
        print(f"  {name:56} {t * 1e3:9.1f} {baseline_s * 1e3:12.1f} {t / baseline_s:7.2f}")
        return t

    def baseline(self, name, f):
        t, got = best_of(f, self.repeat)
        print(f"  {name:56} {t * 1e3:9.1f} {'':>12} {'':>7}")
        return t, got


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="size of the arrays in MiB (default 256)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is kept (default 3)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)

    side = int(np.sqrt(args.mib * 2**20 / 4)) // 256 * 256
    x = field((side, side), rng)
    block = (256, 256)
    a = vek.compact(x, params={"block_shape": list(block)})
    print(f"vek {vek.__version__}, NumPy {np.__version__}; f32 {x.shape}, {x.nbytes / 2**20:.0f} MiB, "
          f"compact blocks {block}, best of {args.repeat}")
    tab = Table(args.repeat)

    tab.section("read of the compact array itself (the decode cost every compact row below includes)")
    t_read, _ = tab.baseline("a.numpy()", lambda: a.numpy())

    tab.section("transpose: ratio to np.ascontiguousarray(x.T)")
    t_np, want = tab.baseline("np.ascontiguousarray(x.T)", lambda: np.ascontiguousarray(x.T))
    out = np.empty(want.shape, x.dtype)
    tab.row("vek.permute_dims(x).numpy()  (vek picks the layout)", lambda: vek.permute_dims(x).numpy(), want, t_np)
    tab.row("vek.permute_dims(x).numpy(out=C-ordered)", lambda: vek.permute_dims(x).numpy(out=out), want, t_np)
    tab.row("vek.permute_dims(a).numpy(out=C-ordered)", lambda: vek.permute_dims(a).numpy(out=out), want, t_np)
    print(f"  {'  the same against a.numpy() + np.ascontiguousarray(x.T)':56}"
          f" {'':9} {(t_read + t_np) * 1e3:12.1f} "
          f"{best_of(lambda: vek.permute_dims(a).numpy(out=out), args.repeat)[0] / (t_read + t_np):7.2f}")
    x3 = x.reshape(64, -1, 256)
    t_np3, want3 = tab.baseline("np.ascontiguousarray(x3.transpose(2, 0, 1))",
                                lambda: np.ascontiguousarray(x3.transpose(2, 0, 1)))
    out3 = np.empty(want3.shape, x.dtype)
    tab.row("vek.permute_dims(x3, (2, 0, 1)).numpy(out=C-ordered)",
            lambda: vek.permute_dims(x3, (2, 0, 1)).numpy(out=out3), want3, t_np3)
    del out, out3, want, want3

    tab.section("concatenate of two compact halves: ratio to np.concatenate of the NumPy halves")
    for dim in (0, 1):
        halves = np.array_split(x, 2, axis=dim)
        parts = [vek.compact(h, params={"block_shape": list(block)}) for h in halves]
        t_np, want = tab.baseline(f"np.concatenate(halves, {dim})", lambda: np.concatenate(halves, dim))
        t_parts, _ = tab.baseline(f"  reading both compact halves", lambda: [p.numpy() for p in parts])
        t = tab.row(f"vek.concatenate(compact halves, {dim}).numpy()",
                    lambda: vek.concatenate(parts, dim).numpy(), want, t_np)
        print(f"  {'  the same against reading both halves':56} {'':9} {t_parts * 1e3:12.1f} {t / t_parts:7.2f}")
        del parts, want

    tab.section("flip and roll: ratio to NumPy's, made contiguous")
    for name, vek_f, np_f in [
        ("flip dim 0", lambda s: vek.flip(s, 0), lambda: np.ascontiguousarray(np.flip(x, 0))),
        ("flip dim 1", lambda s: vek.flip(s, 1), lambda: np.ascontiguousarray(np.flip(x, 1))),
        ("flip both", lambda s: vek.flip(s), lambda: np.ascontiguousarray(np.flip(x))),
        ("roll dim 0 by n/3", lambda s: vek.roll(s, side // 3, 0), lambda: np.roll(x, side // 3, 0)),
        ("roll dim 1 by n/3", lambda s: vek.roll(s, side // 3, 1), lambda: np.roll(x, side // 3, 1)),
    ]:
        t_np, want = tab.baseline(f"NumPy {name}", np_f)
        tab.row(f"vek {name} of x", lambda: vek_f(x).numpy(), want, t_np)
        t = tab.row(f"vek {name} of a", lambda: vek_f(a).numpy(), want, t_np)
        print(f"  {'  the same against a.numpy() + NumPy':56} {'':9} {(t_read + t_np) * 1e3:12.1f} "
              f"{t / (t_read + t_np):7.2f}")
        del want

    tab.section("reshape and flatten: ratio to NumPy's reshape copy")
    for name, shape in [("flatten", None), ("reshape to (n/2, 2n)", (side // 2, 2 * side)),
                        ("reshape to (n, n/256, 256)", (side, side // 256, 256))]:
        target = (x.size,) if shape is None else shape
        t_np, want = tab.baseline(f"NumPy {name} (copied)", lambda: x.reshape(target).copy())
        f = (lambda s: vek.flatten(s)) if shape is None else (lambda s, t=shape: vek.reshape(s, t))
        tab.row(f"vek {name} of x", lambda: f(x).numpy(), want, t_np)
        t = tab.row(f"vek {name} of a", lambda: f(a).numpy(), want, t_np)
        print(f"  {'  the same against a.numpy()':56} {'':9} {t_read * 1e3:12.1f} {t / t_read:7.2f}")
        del want

    tab.section("1% slice of the compact array: against the blocks it overlaps")
    n = int(side * 0.1)
    lo = side // 3 + 17
    box = (slice(lo, lo + n), slice(lo + 5, lo + 5 + n))
    aligned = tuple(slice(s.start // b * b, -(-s.stop // b) * b) for s, b in zip(box, block))
    overlapped = np.prod([s.stop - s.start for s in aligned]) * x.itemsize
    print(f"  slice {n} x {n} ({n * n / x.size:.1%} of the elements); the blocks it overlaps hold "
          f"{overlapped / 2**20:.1f} MiB ({overlapped / x.nbytes:.1%} of the array)")
    t_aligned, _ = tab.baseline("a.numpy(block-aligned region)", lambda: a.numpy(aligned))
    t = tab.row("vek.slice(a, box).numpy()", lambda: vek.slice(a, box).numpy(), x[box], t_aligned)
    tab.row("vek.slice(vek.flip(a, 0), mirrored box).numpy()",
            lambda: vek.slice(vek.flip(a, 0), (slice(side - box[0].stop, side - box[0].start), box[1])).numpy(),
            np.flip(x[box], 0), t_aligned)
    tab.row("vek.slice(a.T, transposed box).numpy()", lambda: vek.slice(a.T, box[::-1]).numpy(), x[box].T, t_aligned)
    share = t_read * overlapped / x.nbytes
    print(f"  {'  vek.slice against a.numpy() scaled to the overlapped bytes':56} {'':9} {share * 1e3:12.1f} "
          f"{t / share:7.2f}")


if __name__ == "__main__":
    main()
