"""Running out of memory: under an address-space limit a call raises MemoryError whose message
names, as NumPy's does, how much could not be allocated and what for."""

import json
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vek

N = 8 << 20  # 64 MiB of float64

# Both children's first lines: limit_to(headroom) caps the address space at what the process
# already uses plus `headroom` bytes, or reports that it cannot and ends.
LIMIT = textwrap.dedent(
    """
    import json, resource, sys
    import numpy as np
    import vek

    SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)

    def limit_to(headroom):
        with open("/proc/self/status") as f:
            used = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        try:
            resource.setrlimit(resource.RLIMIT_AS, (used + headroom, HARD))
        except (ValueError, OSError) as e:
            print(json.dumps({"skip": f"RLIMIT_AS cannot be set: {e}"}))
            sys.exit(0)
    """
)

# The child makes its operands, then limits its address space to what it already uses plus
# `headroom` bytes (half of the allocation the call must make) and makes the call.
CHILD = LIMIT + textwrap.dedent(
    """
    setup, call, headroom = sys.argv[1], sys.argv[2], int(sys.argv[3])
    x = np.random.default_rng(0).standard_normal({n})
    ns = {{"np": np, "vek": vek, "x": x}}
    exec(setup, ns)

    limit_to(headroom)
    try:
        eval(call, ns)
    except MemoryError as e:
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
        print(json.dumps({{"type": type(e).__name__, "message": str(e)}}))
    else:
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
        print(json.dumps({{"type": None}}))
    """
).format(n=N)

UNITS = {"bytes": 0, "KiB": 10, "MiB": 20, "GiB": 30, "TiB": 40, "PiB": 50, "EiB": 60}


def run_child(script, *args):
    """The JSON the child prints last; skips where the limit cannot be set."""
    if not sys.platform.startswith("linux"):
        pytest.skip("the address-space limit is read from /proc")
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout.splitlines()[-1])
    if "skip" in got:
        pytest.skip(got["skip"])
    return got


def run_limited(setup, call, headroom):
    got = run_child(CHILD, setup, call, headroom)
    assert got["type"] is not None, "the call did not run out of memory"
    return got


def size_of(text):
    number, unit = text.split()
    return float(number) * (1 << UNITS[unit])


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    path = tmp_path_factory.mktemp("memory") / "normals.vek"
    vek.write_array(np.random.default_rng(0).standard_normal(N), str(path))
    return path


# vek's own allocations: the compressed blocks of every block at its compression bound, sized
# up front by compaction, and an archive's data section read into memory.
@pytest.mark.parametrize("case", ["compact", "read_array"])
def test_a_failed_allocation_names_its_size_and_what_it_was_for(case, archive):
    if case == "compact":
        call, expected = "vek.compact(x)", N * 8
        pattern = (
            r"Unable to allocate (?P<size>\S+ \S+) for the compressed blocks while compacting an array with "
            rf"shape \({N},\) and data type float64"
        )
    else:
        call, expected = f"vek.read_array({str(archive)!r})", archive.stat().st_size
        pattern = (
            r"Unable to allocate (?P<size>\S+ \S+) for the compressed blocks while reading an archive from "
            + re.escape(repr(str(archive)))
        )
    got = run_limited("", call, expected // 2)
    assert got["type"] == "MemoryError"
    m = re.fullmatch(pattern, got["message"])
    assert m, got["message"]
    assert size_of(m["size"]) == pytest.approx(expected, rel=0.01)


# A read into a new NumPy array fails in NumPy's own allocation: NumPy's exception and message.
def test_a_read_into_numpy_keeps_numpys_memory_error():
    got = run_limited("a = vek.compact(x)", "a.numpy()", N * 8 // 2)
    want = np._core._exceptions._ArrayMemoryError((N,), np.dtype(np.float64))
    assert (got["type"], got["message"]) == (type(want).__name__, str(want))


# Memory runs out at every step of a compaction in turn, zstd's own included, as the limit rises:
# each of our steps raises MemoryError naming what it could not allocate; zstd's compressor
# running out of its workspace is the codec error naming zstd's own error.
SCAN = LIMIT + textwrap.dedent(
    """
    x = np.random.default_rng(0).standard_normal(1 << 17)
    failures = []
    for quarters in range(1, 257):
        limit_to(quarters * (1 << 18))
        try:
            vek.compact(x, params={"compression_level": 19})
            done = True
        except (MemoryError, RuntimeError) as e:
            done = False
            failures.append([type(e).__name__, str(e)])
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
        if done:
            break
    print(json.dumps({"done": done, "failures": failures}))
    """
)


def test_a_compaction_out_of_memory_raises_memory_error_at_our_steps_and_the_codec_error_at_zstds():
    got = run_child(SCAN)
    assert got["done"], got["failures"][-1:]
    tail = " while compacting an array with shape (131072,) and data type float64"
    # zstd names the error "Allocation error : not enough memory".
    def zstd(kind, m):
        return kind == "RuntimeError" and m.startswith("Failed to compress data with Zstd: Allocation error")

    for kind, m in got["failures"]:
        assert zstd(kind, m) or (kind == "MemoryError" and m.startswith("Unable to allocate ") and m.endswith(tail)), m
    assert any(zstd(*f) for f in got["failures"]), got["failures"]
    whats = {m.removesuffix(tail).split(" for ", 1)[-1] for kind, m in got["failures"] if kind == "MemoryError"}
    assert "the compressed blocks" in whats, got["failures"]
