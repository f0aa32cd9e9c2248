"""Python-level benchmark: vek.compact of large arrays against plain libzstd on the same blocks.

For each size, a smooth float32 series (the cumulative sum of standard normals) is compacted in
one call, and the same blocks are compressed by a plain loop over libzstd (through ctypes, one
reused context, level 3, each frame into one reused buffer): the floor.  The floor's blocks are
byte-shuffled before its timing starts, so it times zstd alone (and a ctypes call per block): a
little less than the same loop with the shuffle in it.  Both run on the calling thread and are
timed in that thread's CPU time (page faults included), which the other processes of a shared
machine disturb less than wall time; the wall-time ratio is printed beside it.  Each figure is
the best of `--repeat` turns; each vek call makes a new array (the previous one is dropped
outside the timing).

Printed per size: the best times, floor / vek (goal >= 0.9 at every size) in CPU and in wall
time, floor_kept / vek (the floor keeping every frame in fresh memory backed by huge pages, as
vek's output is: what storing a result costs the floor itself), the minor page faults of the best
vek call and the compressed size of both.  Figures, not a test.

    python3 bench/bench_compact_large_python.py [--mib 64,256,1024] [--repeat 3] [--block-kib 48]
"""

import argparse
import ctypes
import mmap
import resource
import time

import numpy as np

import vek
from bench_python import archive_size
from bench_read_python import zstd_library

LEVEL = 3


def smooth_series(nbytes, rng):
    x = rng.standard_normal(nbytes // 4, dtype=np.float32)
    return np.cumsum(x, out=x)


def shuffled_blocks(x, block):
    """The blocks of `x` of `block` elements, the last one zero-padded, each byte-shuffled:
    an array of (nblocks, itemsize, block) bytes."""
    nfull, rest = divmod(x.size, block)
    out = np.zeros((nfull + (rest != 0), x.itemsize, block), np.uint8)
    out[:nfull] = x[: nfull * block].view(np.uint8).reshape(nfull, block, x.itemsize).transpose(0, 2, 1)
    if rest:
        out[nfull, :, :rest] = x[nfull * block:].view(np.uint8).reshape(rest, x.itemsize).T
    return out


def floor_pass(lib, cctx, blocks, frame):
    """CPU and wall seconds of compressing every block into `frame`, and the bytes written."""
    nblocks, block_bytes = blocks.shape[0], blocks.shape[1] * blocks.shape[2]
    base = blocks.ctypes.data
    cap = len(frame)
    compress = lib.ZSTD_compressCCtx
    total = 0
    c0, w0 = time.thread_time(), time.perf_counter()
    for i in range(nblocks):
        total += compress(cctx, frame, cap, base + i * block_bytes, block_bytes, LEVEL)
    return time.thread_time() - c0, time.perf_counter() - w0, total


def floor_kept_pass(lib, cctx, blocks, bound):
    """The floor, but every frame kept, one after another, in fresh memory of the blocks' bound
    backed by huge pages as vek's output is: what storing the result costs the floor itself."""
    nblocks, block_bytes = blocks.shape[0], blocks.shape[1] * blocks.shape[2]
    base = blocks.ctypes.data
    compress = lib.ZSTD_compressCCtx
    c0, w0 = time.thread_time(), time.perf_counter()
    out = mmap.mmap(-1, nblocks * bound, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_HUGEPAGE"):
        out.madvise(mmap.MADV_HUGEPAGE)
    view = ctypes.c_char.from_buffer(out)
    dst = ctypes.addressof(view)
    total = 0
    for i in range(nblocks):
        total += compress(cctx, dst + total, bound, base + i * block_bytes, block_bytes, LEVEL)
    cpu, wall = time.thread_time() - c0, time.perf_counter() - w0
    del view
    out.close()
    return cpu, wall, total


def vek_pass(x, params):
    """CPU and wall seconds and minor faults of one vek.compact call, and its result."""
    f0 = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
    c0, w0 = time.thread_time(), time.perf_counter()
    a = vek.compact(x, params=params)
    cpu, wall = time.thread_time() - c0, time.perf_counter() - w0
    return cpu, wall, resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - f0, a


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", default="64,256,1024", help="comma-separated sizes in MiB (default 64,256,1024)")
    parser.add_argument("--repeat", type=int, default=3, help="calls per figure; the best is kept (default 3)")
    parser.add_argument("--block-kib", type=int, default=48, help="block size in KiB (default 48)")
    args = parser.parse_args()
    lib = zstd_library()
    if lib is None:
        raise SystemExit("libzstd not found: no floor to measure against")
    lib.ZSTD_createCCtx.restype = ctypes.c_void_p
    lib.ZSTD_freeCCtx.argtypes = [ctypes.c_void_p]
    lib.ZSTD_compressCCtx.restype = ctypes.c_size_t
    lib.ZSTD_compressCCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                      ctypes.c_size_t, ctypes.c_int]
    cctx = lib.ZSTD_createCCtx()

    block = args.block_kib * 1024 // 4
    params = {"block_shape": [block]}
    rng = np.random.default_rng(0)
    print(f"vek {vek.__version__}, NumPy {np.__version__}; smooth f32 (cumsum of normals), blocks of "
          f"{args.block_kib} KiB, zstd level {LEVEL}, best of {args.repeat}; times in thread CPU seconds\n")
    header = (f"{'MiB':>5} {'vek s':>7} {'floor s':>8} {'floor/vek':>9} {'(wall)':>7} {'kept/vek':>8}"
              f" {'vek faults':>10} {'vek MB':>8} {'floor MB':>9}")
    print(header)
    print("-" * len(header))
    for mib in (int(s) for s in args.mib.split(",")):
        x = smooth_series(mib * 2**20, rng)
        blocks = shuffled_blocks(x, block)
        bound = lib.ZSTD_compressBound(blocks.shape[1] * blocks.shape[2])
        frame = ctypes.create_string_buffer(bound)
        inf = float("inf")
        vek_cpu = vek_wall = floor_cpu = floor_wall = kept_cpu = inf
        faults = size = floor_bytes = 0
        # Turn by turn, so a busy spell of the machine falls on all.
        for k in range(args.repeat):
            cpu, wall, floor_bytes = floor_pass(lib, cctx, blocks, frame)
            if floor_bytes > blocks.shape[0] * bound:  # an error code was added in
                raise SystemExit("libzstd failed")
            floor_cpu, floor_wall = min(floor_cpu, cpu), min(floor_wall, wall)
            cpu, _, kept_bytes = floor_kept_pass(lib, cctx, blocks, bound)
            if kept_bytes != floor_bytes:
                raise SystemExit("libzstd failed")
            kept_cpu = min(kept_cpu, cpu)
            cpu, wall, flt, a = vek_pass(x, params)
            if cpu < vek_cpu:
                vek_cpu, faults = cpu, flt
            vek_wall = min(vek_wall, wall)
            if k == 0:
                size = archive_size(a)
            del a
        del blocks
        print(f"{mib:5d} {vek_cpu:7.3f} {floor_cpu:8.3f} {floor_cpu / vek_cpu:9.2f} {floor_wall / vek_wall:7.2f}"
              f" {kept_cpu / vek_cpu:8.2f} {faults:10d} {size / 1e6:8.1f} {floor_bytes / 1e6:9.1f}")
        del x
    lib.ZSTD_freeCCtx(cctx)


if __name__ == "__main__":
    main()
