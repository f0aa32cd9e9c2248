"""Python-level benchmark of fixed costs, repeated operands and read layouts.

Every figure is the best of several runs, and where it has a baseline the two are timed in turn in
the same process, so the ratio survives a loaded machine:

  small expression   (A + B).numpy() of two 10-element NumPy-backed arrays, a fresh node each time,
                     against NumPy's A + B
  small compact      vek.compact of a 10-element array
  single element     a[i, j] at random places of a compact f32 array against decompressing, in the
                     same order, the blocks that hold them with plain libzstd (through ctypes; the
                     byte-unshuffle and the interpreter's call overhead are not in the baseline)
  repeated operands  (a*a + b*b - 2*a*b).numpy() against (a + b).numpy() over the same two compact
                     f32 arrays
  whole read         a.numpy() against (a + 0).numpy() on a compact array
  C-to-F read        a.numpy(out=<F-ordered array>) of a compact u8 array against
                     np.asfortranarray of the same data in memory, and against a.numpy()

    python3 bench/bench_read_python.py [--mib 256] [--cf-mib 1024] [--repeat 5]
"""

import argparse
import ctypes
import ctypes.util
import os
import time

import numpy as np

import vek
from bench_python import per_call


def best_pair(f, g, repeat):
    """Best times of f and g, run in turn so both see the same machine."""
    tf = tg = float("inf")
    for k in range(repeat):
        for which in ((0, 1) if k % 2 == 0 else (1, 0)):
            t = time.perf_counter()
            r = (f, g)[which]()
            dt = time.perf_counter() - t
            del r
            if which == 0:
                tf = min(tf, dt)
            else:
                tg = min(tg, dt)
    return tf, tg


def zstd_library():
    name = ctypes.util.find_library("zstd")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_createDCtx.restype = ctypes.c_void_p
    lib.ZSTD_decompressDCtx.restype = ctypes.c_size_t
    lib.ZSTD_decompressDCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                        ctypes.c_size_t]
    return lib


def block_decode_seconds(lib, x, block, idx, repeat):
    """Best time per index of decompressing, with plain libzstd, the frame (byte-shuffled, level 3)
    of the block that holds it, in the order of `idx`."""
    frames, bufs = {}, []
    for i, j in idx:
        key = (i // block[0], j // block[1])
        if key not in frames:
            b = x[key[0] * block[0]:(key[0] + 1) * block[0], key[1] * block[1]:(key[1] + 1) * block[1]]
            src = np.ascontiguousarray(np.ascontiguousarray(b).reshape(-1).view(np.uint8).reshape(-1, x.itemsize).T)
            src = src.tobytes()
            bound = lib.ZSTD_compressBound(ctypes.c_size_t(len(src)))
            frame = ctypes.create_string_buffer(bound)
            n = lib.ZSTD_compress(frame, ctypes.c_size_t(bound), src, ctypes.c_size_t(len(src)), 3)
            frames[key] = (frame, n, len(src))
        bufs.append(frames[key])
    dst = ctypes.create_string_buffer(bufs[0][2])
    dctx = ctypes.c_void_p(lib.ZSTD_createDCtx())
    it = iter(bufs * 10000)

    def call():
        frame, n, size = next(it)
        return lib.ZSTD_decompressDCtx(dctx, dst, size, frame, n)

    if call() != bufs[0][2]:
        raise SystemExit("libzstd could not decode its own frame")
    return per_call(call, len(bufs), repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="size of each operand of the expressions (MiB)")
    parser.add_argument("--cf-mib", type=int, default=1024, help="size of the u8 array of the C-to-F read (MiB)")
    parser.add_argument("--repeat", type=int, default=5, help="runs per figure; the best is kept")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"vek {vek.__version__}, NumPy {np.__version__}, {os.cpu_count()} CPUs; best of {args.repeat}\n")

    A, B = np.arange(10.0), np.arange(10.0) * 2
    t_vek = per_call(lambda: (vek.asarray(A) + vek.asarray(B)).numpy(), 20000, args.repeat)
    t_np = per_call(lambda: A + B, 20000, args.repeat)
    print(f"small expression  (A + B).numpy(), fresh node: {t_vek * 1e6:7.2f} us   NumPy A + B {t_np * 1e6:.2f} us"
          f"   (goal < 2 us)")
    t_c = per_call(lambda: vek.compact(A), 20000, args.repeat)
    print(f"small compact     vek.compact of 10 elements:  {t_c * 1e6:7.2f} us   (goal < 5 us)")

    x = rng.standard_normal((4096, 4096)).astype(np.float32)
    block = (64, 128)
    a = vek.compact(x, params={"block_shape": list(block)})
    idx = [tuple(int(v) for v in rng.integers(0, 4096, 2)) for _ in range(256)]
    it = iter(idx * 10000)
    t_get = per_call(lambda: a[next(it)], len(idx), args.repeat)
    lib = zstd_library()
    if lib is None:
        print(f"single element    a[i, j]: {t_get * 1e6:.1f} us   (libzstd not found: no baseline)")
    else:
        t_dec = block_decode_seconds(lib, x, block, idx, args.repeat)
        print(f"single element    a[i, j]: {t_get * 1e6:7.1f} us   its {block[0]}x{block[1]} f32 block through libzstd "
              f"{t_dec * 1e6:.1f} us   difference {(t_get - t_dec) * 1e6:.1f} us   (goal <= 2 us)")
    del a, x

    n = args.mib * 2**20 // 4
    xa = rng.standard_normal(n).astype(np.float32).reshape(-1, 4096)
    xb = rng.standard_normal(n).astype(np.float32).reshape(-1, 4096)
    a, b = vek.compact(xa), vek.compact(xb)
    t_expr, t_sum = best_pair(lambda: (a * a + b * b - 2 * a * b).numpy(), lambda: (a + b).numpy(), args.repeat)
    print(f"repeated operands {args.mib} MiB f32 each: a*a + b*b - 2*a*b {t_expr:.3f} s, a + b {t_sum:.3f} s,"
          f" ratio {t_expr / t_sum:.2f}   (goal <= 1.1)")
    t_whole, t_plus = best_pair(lambda: a.numpy(), lambda: (a + 0).numpy(), args.repeat)
    print(f"whole read        {args.mib} MiB f32: a.numpy() {t_whole:.3f} s, (a + 0).numpy() {t_plus:.3f} s,"
          f" ratio {t_whole / t_plus:.2f}   (goal <= 1)")
    del a, b, xa, xb

    n = args.cf_mib * 2**20
    u = rng.integers(0, 4, n, dtype=np.uint8).reshape(-1, 32768)
    c = vek.compact(u)
    f_out = np.empty(u.shape, np.uint8, order="F")
    t_cf, t_np = best_pair(lambda: c.numpy(out=f_out), lambda: np.asfortranarray(u), max(2, args.repeat // 2))
    if not np.array_equal(f_out, u):
        raise SystemExit("C-to-F read differs")
    t_whole, t_plus = best_pair(lambda: c.numpy(), lambda: (c + 0).numpy(), max(2, args.repeat // 2))
    print(f"C-to-F read       {args.cf_mib} MiB u8 {u.shape}: into F order {t_cf:.3f} s, np.asfortranarray "
          f"{t_np:.3f} s, ratio {t_cf / t_np:.2f} (goal <= 1); into C order {t_whole:.3f} s, (c + 0) {t_plus:.3f} s")


if __name__ == "__main__":
    main()
