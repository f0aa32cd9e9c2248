"""Python-level benchmark of reads whose pieces do not line up with a compact array's blocks.

A slice, roll, reshape or flatten of a compact array is read in pieces cut on the view's own grid;
a block that several pieces overlap costs a decode per piece unless the read keeps it.  Each figure
is a ratio, best of --repeat runs, each pair timed in turn in the same process:

  unaligned slice   a 1% box of the array starting off the block grid, against reading exactly the
                    blocks it overlaps (the block-aligned region)
  flatten           vek.flatten(a).numpy() against a.numpy()
  reshape           vek.reshape(a, (n/2, 2n)).numpy() against a.numpy()
  roll              vek.roll(a, n/3, dim).numpy() against a.numpy(), for dims 0 and 1
  reduction         vek.sum of the unaligned slice along dim 1 against the same of the aligned region

The machine may be shared: compare ratios, not times.  Figures, not a test.

    python3 bench/bench_unaligned_python.py [--mib 256] [--repeat 5]
"""

import argparse
import os

import numpy as np

import vek
from bench_read_python import best_pair
from bench_shape_python import field


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="size of the array in MiB (default 256)")
    parser.add_argument("--repeat", type=int, default=5, help="runs per figure; the best is kept (default 5)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)

    side = int(np.sqrt(args.mib * 2**20 / 4)) // 256 * 256
    x = field((side, side), rng)
    block = (256, 256)
    a = vek.compact(x, params={"block_shape": list(block)})
    print(f"vek {vek.__version__} from {os.path.dirname(vek.__file__)}, NumPy {np.__version__}; "
          f"f32 {x.shape}, {x.nbytes / 2**20:.0f} MiB, blocks {block}, best of {args.repeat}")
    print(f"{'case':52} {'ms':>9} {'baseline ms':>12} {'ratio':>7}")

    def row(name, f, g, want, same=np.array_equal):
        got = f()
        if not same(got, want):
            raise SystemExit(f"{name}: result differs from NumPy's")
        del got
        t, tb = best_pair(f, g, args.repeat)
        print(f"  {name:50} {t * 1e3:9.1f} {tb * 1e3:12.1f} {t / tb:7.2f}")

    n = int(side * 0.1)
    lo = side // 3 + 17
    box = (slice(lo, lo + n), slice(lo + 5, lo + 5 + n))
    aligned = tuple(slice(s.start // b * b, -(-s.stop // b) * b) for s, b in zip(box, block))
    print(f"\nunaligned slice {n} x {n} ({n * n / x.size:.1%} of the elements): against its blocks")
    row("vek.slice(a, box).numpy()", lambda: vek.slice(a, box).numpy(), lambda: a.numpy(aligned), x[box])
    row("vek.sum(vek.slice(a, box), 1).numpy()", lambda: vek.sum(vek.slice(a, box), 1).numpy(),
        lambda: vek.sum(vek.slice(a, aligned), 1).numpy(), x[box].astype(np.float64).sum(1),
        lambda got, want: np.allclose(got, want, rtol=1e-5))

    print("\nviews of the whole array: against a.numpy()")
    row("vek.flatten(a).numpy()", lambda: vek.flatten(a).numpy(), a.numpy, x.reshape(-1))
    row("vek.reshape(a, (n/2, 2n)).numpy()", lambda: vek.reshape(a, (side // 2, 2 * side)).numpy(), a.numpy,
        x.reshape(side // 2, 2 * side))
    row("vek.roll(a, n/3, 0).numpy()", lambda: vek.roll(a, side // 3, 0).numpy(), a.numpy, np.roll(x, side // 3, 0))
    row("vek.roll(a, n/3, 1).numpy()", lambda: vek.roll(a, side // 3, 1).numpy(), a.numpy, np.roll(x, side // 3, 1))


if __name__ == "__main__":
    main()
