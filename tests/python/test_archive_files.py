"""vek.read_array, vek.write_array and Array.write_to: paths, memory maps and file-like objects."""

import concurrent.futures
import errno
import fcntl
import io
import os
import pathlib
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import vek

RNG = np.random.default_rng(7)

# Small blocks: every array spans several blocks, and the archives several 8 KiB buffers.
SMALL = {"block_size": 64}

SCALAR_DTYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16"]
STRUCT_DTYPES = [
    np.dtype([("x", "<i4"), ("y", "<f8")]),
    np.dtype([("x", "<i4"), ("y", "<f8")], align=True),
    np.dtype([("v", "<f4", (2, 3)), ("n", "u1")]),
]
SHAPES = [(), (0, 3), (7,), (3, 4, 5), (2, 1, 3, 1, 2, 1, 2, 2)]


def random_array(shape, dtype):
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return RNG.integers(0, 2, size=shape).astype(bool)
    x = np.empty(shape, dtype)
    x.reshape(-1).view(np.uint8)[:] = RNG.integers(0, 256, size=x.nbytes, dtype=np.uint8)
    return x


def raw(a):
    a = np.atleast_1d(a)
    return np.ascontiguousarray(a.view(np.dtype((np.void, a.dtype.itemsize)))).tobytes()


def same(a, b):
    """Equal shape, dtype and element bytes."""
    return a.shape == b.shape and a.dtype == b.dtype and raw(a) == raw(b)


def archive_bytes(array, **kw):
    buf = io.BytesIO()
    vek.write_array(array, buf, **kw)
    return buf.getvalue()


# ---- round trips ----


def write_then_read(source, mode, path):
    if mode in ("path", "mmap"):
        vek.write_array(source, path)
        return vek.read_array(path, mmap=mode == "mmap")
    if mode == "bytesio":
        buf = io.BytesIO()
        source.write_to(buf) if isinstance(source, vek.Array) else vek.write_array(source, buf)
        buf.seek(0)
        return vek.read_array(buf)
    with open(path, "wb") as f:
        vek.write_array(source, f)
    with open(path, "rb") as f:
        return vek.read_array(f)


@pytest.mark.parametrize("mode", ["path", "mmap", "bytesio", "file"])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("dtype", SCALAR_DTYPES + STRUCT_DTYPES, ids=str)
def test_round_trip(tmp_path, dtype, shape, mode):
    x = random_array(shape, dtype)
    # A NumPy source is compressed while it is written; a compact one has its blocks copied.
    for name, source in [("lazy", x), ("compact", vek.compact(x, params=SMALL))]:
        path = tmp_path / f"{name}.vek"
        b = write_then_read(source, mode, path)
        assert repr(b).endswith("storage=Compact)")
        assert b.shape == x.shape and b.dtype == x.dtype
        assert same(b.numpy(), x), name


def test_scalars_sequences_and_path_kinds(tmp_path):
    vek.write_array(5, str(tmp_path / "five.vek"))
    assert vek.read_array(os.fsencode(tmp_path / "five.vek")).item() == 5
    vek.write_array([[1.5, 2.5]], tmp_path / "seq.vek")
    assert same(vek.read_array(pathlib.Path(tmp_path / "seq.vek")).numpy(), np.array([[1.5, 2.5]]))


def test_mmap_reads_on_demand_and_outlives_the_call(tmp_path):
    x = random_array((64, 50), "f4")
    vek.write_array(x, tmp_path / "m.vek", params={"block_shape": [8, 10]})
    b = vek.read_array(tmp_path / "m.vek", mmap=np.True_)
    assert same(b[10:20, 3:7], x[10:20, 3:7])
    assert same(b.compact().numpy(), x)


def test_file_like_objects_read_and_write_at_their_position():
    x = random_array((40, 3), "i4")
    buf = io.BytesIO()
    buf.write(b"HEAD")
    vek.write_array(x, buf)
    data = buf.getvalue()
    assert data[:4] == b"HEAD" and data[4:8] == b"vek1"
    buf.seek(4)
    assert same(vek.read_array(buf).numpy(), x)
    # The reader takes no position first: its first call is a read.
    calls = []

    class Recording(io.BytesIO):
        def read(self, n=-1):
            calls.append("read")
            return super().read(n)

        def tell(self):
            calls.append("tell")
            return super().tell()

    assert same(vek.read_array(Recording(data[4:])).numpy(), x)
    assert calls[0] == "read" and "tell" not in calls


# ---- appended archives ----


def test_appended_archives_read_back_by_offset_and_len(tmp_path):
    path = tmp_path / "both.vek"
    a = random_array((30, 7), "f8")
    c = random_array((5, 4, 3), "u2")
    vek.write_array(a, path, append=True)  # a missing path is created
    first = path.stat().st_size
    vek.write_array(vek.compact(c, params=SMALL), path, append=True)
    second = path.stat().st_size - first
    for mmap in (False, True):
        assert same(vek.read_array(path, len=first, mmap=mmap).numpy(), a)
        assert same(vek.read_array(path, offset=first, len=second, mmap=mmap).numpy(), c)
        assert same(vek.read_array(path, offset=first, mmap=mmap).numpy(), c)
    # Through a stream: two archives one after the other, the second read from its start.
    buf = io.BytesIO()
    vek.write_array(a, buf)
    vek.write_array(c, buf)
    buf.seek(first)
    assert same(vek.read_array(buf).numpy(), c)
    buf.seek(0)
    assert same(vek.read_array(buf, len=first).numpy(), a)


def test_writing_a_compact_array_copies_its_blocks():
    x = (np.arange(3000, dtype=np.int64) % 17).reshape(60, 50)
    a = vek.compact(x, params=SMALL)
    default = archive_bytes(a)
    for params in [{"compression_level": 19}, {"block_shape": [60, 50]}, {"filters": []}]:
        assert archive_bytes(a, params=params) == default
        buf = io.BytesIO()
        a.write_to(buf, params=params)
        assert buf.getvalue() == default
    # A source that is not compact is compressed with the params given.
    assert archive_bytes(x, params=SMALL) != archive_bytes(x, params={"block_shape": [60, 50]})


# ---- several writers ----


def descriptor_position(data, start):
    """Where the section descriptor of the archive at `start` lies: after the magic and the
    three messages, each behind its varint length."""
    assert data[start : start + 4] == b"vek1"
    pos = start + 4
    for _ in range(3):
        n = shift = 0
        while True:
            b = data[pos]
            pos += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                break
        pos += n
    return pos


def archives_in(path):
    """(offset, length) of each archive in a file of archives written one after another."""
    data = path.read_bytes()
    spans, pos = [], 0
    while pos < len(data):
        _, _, data_offset, data_len = struct.unpack_from("<4Q", data, descriptor_position(data, pos))
        spans.append((pos, data_offset + data_len))
        pos += data_offset + data_len
    return spans


def tagged(tag):
    """An array of several blocks (with SMALL) that tells which write it came from."""
    return np.arange(500, dtype=np.int64) + tag * 1000


def tags_in(path):
    tags = []
    for offset, length in archives_in(path):
        x = vek.read_array(path, offset=offset, len=length).numpy()
        tag = int(x[0]) // 1000
        assert same(x, tagged(tag))
        tags.append(tag)
    return sorted(tags)


# Starts at a given time, so that the processes' appends overlap.
APPENDER = """
import numpy as np, sys, time, vek
path, first, count, start = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
time.sleep(max(0.0, start - time.time()))
for tag in range(first, first + count):
    vek.write_array(np.arange(500, dtype=np.int64) + tag * 1000, path, append=True, params={"block_size": 64})
"""


@pytest.mark.parametrize("workers, count", [("threads", 8), ("processes", 4)])
def test_concurrent_appends_all_arrive_whole(tmp_path, workers, count):
    path = tmp_path / "many.vek"
    per = 10
    if workers == "threads":

        def append_all(first):
            for tag in range(first, first + per):
                vek.write_array(tagged(tag), path, append=True, params=SMALL)

        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            for f in [pool.submit(append_all, w * per) for w in range(count)]:
                f.result()
    else:
        start = time.time() + 2
        procs = [
            subprocess.Popen([sys.executable, "-c", APPENDER, str(path), str(w * per), str(per), str(start)])
            for w in range(count)
        ]
        assert [p.wait(timeout=120) for p in procs] == [0] * count
    assert tags_in(path) == list(range(count * per))


def test_an_append_waits_for_the_file_and_a_read_does_not(tmp_path):
    path = tmp_path / "a.vek"
    vek.write_array(tagged(0), path, params=SMALL)
    with open(path, "rb+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        writer = threading.Thread(target=vek.write_array, args=(tagged(1), path), kwargs={"append": True})
        writer.start()
        writer.join(0.5)
        assert writer.is_alive()
        for mmap in (False, True):
            assert same(vek.read_array(path, mmap=mmap).numpy(), tagged(0))
    writer.join(60)  # closing `held` dropped its lock
    assert not writer.is_alive()
    assert tags_in(path) == [0, 1]


# ---- refusals by path ----


def test_existing_path_without_append_is_refused_and_left_alone(tmp_path):
    path = tmp_path / "a.vek"
    vek.write_array(np.arange(10), path)
    before = path.read_bytes()
    with pytest.raises(FileExistsError) as e:
        vek.write_array(np.arange(20), path)
    assert e.value.filename == str(path)
    assert path.read_bytes() == before


def test_missing_paths(tmp_path):
    missing = tmp_path / "nope.vek"
    with pytest.raises(FileNotFoundError) as e:
        vek.read_array(missing)
    assert e.value.filename == str(missing)
    with pytest.raises(FileNotFoundError):
        vek.read_array(missing, mmap=True)
    # With len given the size is not needed: the reader's open reports it.
    with pytest.raises(RuntimeError, match="^IO error: "):
        vek.read_array(missing, len=100)
    with pytest.raises(FileNotFoundError):
        vek.write_array(np.arange(3), tmp_path / "no_dir" / "a.vek")
    with pytest.raises(IsADirectoryError):
        vek.write_array(np.arange(3), tmp_path, append=True)


FIFO_CALLS = [
    "vek.read_array(path)",
    "vek.read_array(path, mmap=True)",
    "vek.read_array(path, len=100)",
    "vek.read_array(path, offset=0, len=100, mmap=True)",
    "vek.write_array(np.arange(3), path, append=True)",
]


def test_a_fifo_is_refused_at_once(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    code = textwrap.dedent(
        f"""
        import numpy as np, vek
        path = {str(fifo)!r}
        for call in {FIFO_CALLS!r}:
            try:
                eval(call)
                print("no error")
            except OSError as e:
                print(type(e).__name__, e.errno, e.strerror, e.filename)
        """
    )
    # In a child with a time limit: a FIFO that blocks open() fails the test instead of the run.
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.splitlines() == [f"OSError {errno.ESPIPE} Not a regular file (a FIFO) {fifo}"] * len(FIFO_CALLS)


# (link name, where it points, file the append creates); each link's target is missing.
DANGLING_LINKS = [
    ("abs.vek", "{tmp}/made-abs.vek", "made-abs.vek"),
    ("sub/rel.vek", "made-rel.vek", "sub/made-rel.vek"),
    ("chain.vek", "sub/chain2.vek", "sub/made-chain.vek"),
]


def test_an_append_through_a_link_to_nothing_creates_its_target(tmp_path):
    (tmp_path / "sub").mkdir()
    os.symlink("made-chain.vek", tmp_path / "sub" / "chain2.vek")
    for link, target, _ in DANGLING_LINKS:
        os.symlink(target.format(tmp=tmp_path), tmp_path / link)
    code = textwrap.dedent(
        f"""
        import numpy as np, vek
        for link in {[link for link, _, _ in DANGLING_LINKS]!r}:
            try:
                vek.write_array(vek.floor_divide(np.arange(4), 0), link, append=True)
            except vek.Panic:
                pass
            vek.write_array(np.arange(3), link, append=True)
            vek.write_array(np.arange(5), link, append=True)
        print("done")
        """
    )
    # In a child with a time limit, from the links' directory: a write that loops on the link
    # fails the test instead of the run.
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert out.returncode == 0 and out.stdout == "done\n", out.stderr
    reference = tmp_path / "reference.vek"
    vek.write_array(np.arange(3), reference, append=True)
    vek.write_array(np.arange(5), reference, append=True)
    for link, _, made in DANGLING_LINKS:
        assert (tmp_path / link).is_symlink()
        # The failed first write left nothing behind; the other two follow each other.
        assert (tmp_path / made).read_bytes() == reference.read_bytes()


def test_an_append_by_path_to_a_file_without_a_name(tmp_path):
    code = textwrap.dedent(
        f"""
        import os, numpy as np, vek
        unlinked = os.open({str(tmp_path / "gone.vek")!r}, os.O_RDWR | os.O_CREAT, 0o644)
        os.unlink({str(tmp_path / "gone.vek")!r})
        for fd in (os.memfd_create("vek"), unlinked):
            path = f"/proc/self/fd/{{fd}}"
            vek.write_array(np.arange(3), path, append=True)
            size = os.fstat(fd).st_size
            try:
                vek.write_array(vek.floor_divide(np.arange(4), 0), path, append=True)
            except vek.Panic:
                pass
            vek.write_array(np.arange(5), path, append=True)
            print(vek.read_array(path, len=size).numpy().tolist(),
                  vek.read_array(path, offset=size, mmap=True).numpy().tolist())
        """
    )
    # In a child with a time limit: a write that waits for the path to name the file again
    # fails the test instead of the run.
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[0, 1, 2] [0, 1, 2, 3, 4]"] * 2


def test_paths_that_cannot_seek_are_refused(tmp_path):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(tmp_path / "sock"))
        for call in (lambda p: vek.read_array(p), lambda p: vek.write_array(np.arange(3), p, append=True)):
            with pytest.raises(OSError) as e:
                call(tmp_path / "sock")
            assert (e.value.errno, e.value.strerror) == (errno.ESPIPE, "Not a regular file (a socket)")
    for kw in ({}, {"mmap": True}, {"len": 10}):
        with pytest.raises(IsADirectoryError):
            vek.read_array(tmp_path, **kw)
    # A device that seeks holds no archive, but is read like a file.
    with pytest.raises(RuntimeError, match="^invalid vek file: invalid header magic"):
        vek.read_array("/dev/zero", len=100)


def test_offset_and_len_beyond_the_file(tmp_path):
    path = tmp_path / "a.vek"
    vek.write_array(np.arange(10), path)
    size = path.stat().st_size
    cases = [
        (dict(offset=size + 1), ValueError, "offset is out of bounds"),
        (dict(offset=size + 1, len=0), ValueError, "offset is out of bounds"),
        (dict(offset=size), RuntimeError, "vek file too short: length=0"),
        # A len the file cannot hold is refused before anything is read or allocated.
        (dict(len=size + 1), ValueError, "offset + len is out of bounds"),
        (dict(offset=1, len=size), ValueError, "offset + len is out of bounds"),
        (dict(offset=size, len=2**64 - 1), ValueError, "offset + len is out of bounds"),
        (dict(len=2**64 - 1, mmap=True), ValueError, "offset + len is out of bounds"),
    ]
    for kw, exc, text in cases:
        with pytest.raises(exc) as e:
            vek.read_array(path, **kw)
        assert str(e.value) == text, kw
    with pytest.raises(OverflowError) as e:
        vek.read_array(path, offset=-1)
    assert "while processing 'offset'" in e.value.__notes__[0]
    with pytest.raises(TypeError) as e:
        vek.read_array(path, len=1.0)
    assert "while processing 'len'" in e.value.__notes__[0]


def test_paths_with_a_nul_are_refused(tmp_path):
    for bad in [str(tmp_path / "x.vek") + "\0y", os.fsencode(tmp_path / "x.vek") + b"\0y"]:
        with pytest.raises(ValueError, match="null"):
            vek.write_array(np.arange(3), bad)
        with pytest.raises(ValueError, match="null"):
            vek.read_array(bad)
    assert list(tmp_path.iterdir()) == []


def test_validation_values(tmp_path):
    path = tmp_path / "a.vek"
    vek.write_array(np.arange(10), path)
    for value in (None, "strict", "minimal"):
        assert same(vek.read_array(path, validation=value).numpy(), np.arange(10))
    with pytest.raises(ValueError) as e:
        vek.read_array(path, validation="lax")
    assert str(e.value) == "invalid validation value: 'lax'"
    with pytest.raises(TypeError):
        vek.read_array(path, validation=1)


def test_flags_are_bools(tmp_path):
    with pytest.raises(TypeError) as e:
        vek.read_array(tmp_path / "a.vek", mmap=1)
    assert str(e.value) == "expected bool, got int" and "while processing 'mmap'" in e.value.__notes__[0]
    with pytest.raises(TypeError):
        vek.write_array(np.arange(3), tmp_path / "a.vek", append="yes")
    with pytest.raises(TypeError):
        vek.write_array(np.arange(3), tmp_path / "a.vek", params=[("block_size", 4)])
    assert list(tmp_path.iterdir()) == []


def test_params_errors_come_first():
    with pytest.raises(TypeError, match="^Unexpected array params kwargs: zz$"):
        vek.read_array(object(), params={"zz": 1})
    with pytest.raises(TypeError, match="^Unexpected array params kwargs: zz$"):
        vek.write_array(np.arange(3), object(), params={"zz": 1})


# ---- failed writes by path leave no partial archive ----


def test_core_error_removes_the_new_file_and_keeps_an_appended_one(tmp_path):
    # The params reach the archive writer only, after the file is open: an existing vek.Array
    # takes none of them on conversion.
    path = tmp_path / "a.vek"
    source = vek.asarray(np.arange(10))
    bad = {"block_shape": [2, 2]}
    with pytest.raises(RuntimeError, match="^ndim does not match block_shape length: expected 1, got 2$"):
        source.write_to(path, params=bad)
    with pytest.raises(RuntimeError):
        source.write_to(path, append=True, params=bad)
    assert not path.exists()
    vek.write_array(np.arange(10), path)
    before = path.read_bytes()
    with pytest.raises(RuntimeError):
        vek.write_array(source, path, append=True, params=bad)
    assert path.read_bytes() == before


def test_failed_appends_racing_a_good_one_to_a_new_path_leave_its_archive(tmp_path):
    # An appender that fails after creating the file, but got the lock only after another wrote
    # its archive there, cuts back to that archive instead of removing the file.  The race is
    # narrow, so it is run many times, each appender taking each place in the start order.
    failing = vek.floor_divide(np.arange(4), 0)  # panics while it is read, after the open
    want = archive_bytes(tagged(1), params=SMALL)
    errors = []

    def append(x, path, barrier):
        barrier.wait()
        try:
            vek.write_array(x, path, append=True, params=SMALL)
        except vek.Panic:
            pass
        except Exception as e:  # reported by the main thread
            errors.append(e)

    for trial in range(1000):
        path = tmp_path / f"{trial}.vek"
        barrier = threading.Barrier(3)
        order = [failing, tagged(1), failing]
        order = order[trial % 3:] + order[:trial % 3]
        threads = [threading.Thread(target=append, args=(x, path, barrier)) for x in order]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        assert path.exists(), f"trial {trial}: the good archive was removed"
        assert path.read_bytes() == want, f"trial {trial}"
        assert same(vek.read_array(path).numpy(), tagged(1))


def test_full_disk_is_a_runtime_error():
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with pytest.raises(RuntimeError, match="^IO error: No space left on device"):
        vek.write_array(np.arange(10), "/dev/full", append=True)


def test_a_write_cut_short_by_the_file_size_limit_is_undone(tmp_path):
    # Bytes beyond the limit fail with EFBIG after earlier blocks reached the file.
    path = tmp_path / "a.vek"
    vek.write_array(np.arange(100), path)
    before = path.read_bytes()
    code = textwrap.dedent(
        f"""
        import resource, signal, numpy as np, vek
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({len(before) + 100_000}, resource.RLIM_INFINITY))
        x = np.random.default_rng(0).integers(0, 2**63, size=200_000)
        for target, append in [({str(path)!r}, True), ({str(tmp_path / "new.vek")!r}, False)]:
            try:
                vek.write_array(x, target, append=append)
            except RuntimeError as e:
                print(e)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["IO error: File too large"] * 2
    assert path.read_bytes() == before
    assert not (tmp_path / "new.vek").exists()


# ---- file-like objects ----


class Methods:
    """A file-like object with only the named methods, over a BytesIO."""

    def __init__(self, names, data=b""):
        self.inner = io.BytesIO(data)
        for name in names:
            setattr(self, name, getattr(self.inner, name))


def test_missing_methods():
    for names, text in [
        ((), "Expected a file path or a file-like object with a 'read' method"),
        (("read",), "Object must have a 'seek' method"),
        (("read", "seek"), "Object must have a 'tell' method"),
    ]:
        with pytest.raises(TypeError) as e:
            vek.read_array(Methods(names))
        assert str(e.value) == text
    for names, text in [
        (("read", "seek", "tell"), "Expected a file path or a file-like object with a 'write' method"),
        (("write", "tell"), "Object must have a 'seek' method"),
        (("write", "seek"), "Object must have a 'tell' method"),
    ]:
        with pytest.raises(TypeError) as e:
            vek.write_array(np.arange(3), Methods(names))
        assert str(e.value) == text
    # flush is optional.
    w = Methods(("write", "seek", "tell"))
    vek.write_array(np.arange(3), w)
    assert same(vek.read_array(io.BytesIO(w.inner.getvalue())).numpy(), np.arange(3))


def test_offset_and_mmap_are_refused_for_readers():
    data = archive_bytes(np.arange(3))
    for kw, text in [
        (dict(offset=0), "offset is not supported for file-like readers"),
        (dict(offset=4, mmap=True), "offset is not supported for file-like readers"),
        (dict(mmap=True), "mmap=True is not supported for file-like readers"),
    ]:
        with pytest.raises(ValueError) as e:
            vek.read_array(io.BytesIO(data), **kw)
        assert str(e.value) == text


class Reader(io.BytesIO):
    """Reads through `result(n, data)`."""

    def __init__(self, data, result):
        super().__init__(data)
        self.result = result

    def read(self, n=-1):
        return self.result(n, super().read(n))


def raise_(exc):
    raise exc


@pytest.mark.parametrize(
    "result, text",
    [
        (lambda n, d: d + b"\0" * (n + 1 - len(d)), "IO error: read() returned 8193 bytes for a request of 8192"),
        (lambda n, d: raise_(ValueError("boom")), "IO error: ValueError: boom"),
        (lambda n, d: d.decode("latin-1"), "IO error: TypeError: Can't extract `str` to `Vec`"),
        (lambda n, d: 5, "IO error: TypeError: 'int' object cannot be converted to 'Sequence'"),
        (lambda n, d: [300], "IO error: ValueError: byte must be in range(0, 256)"),
        (lambda n, d: d[:6] if n == 8192 else d, "IO error: failed to fill whole buffer"),
    ],
    ids=["too-many", "raises", "str", "int", "byte-range", "ends-early"],
)
def test_misbehaving_readers(result, text):
    with pytest.raises(RuntimeError) as e:
        vek.read_array(Reader(archive_bytes(np.arange(3)), result))
    assert str(e.value) == text


def claim_huge_data_section(data):
    """The archive with its descriptor claiming a data section of 2**40 bytes."""
    pos = descriptor_position(data, 0)
    out = bytearray(data)
    out[pos + 24 : pos + 32] = (2**40).to_bytes(8, "little")
    return bytes(out)


def test_claimed_lengths_cost_only_what_arrives(tmp_path):
    data = claim_huge_data_section(archive_bytes(np.arange(1000)))
    path = tmp_path / "a.vek"
    path.write_bytes(data)
    with pytest.raises(RuntimeError):
        vek.read_array(path)
    with pytest.raises(RuntimeError):
        vek.read_array(path, mmap=True)

    # A stream that goes on with 8 MiB of zeros: the reader keeps reading, but never asks
    # read() for a size that only the header claims.
    asked = []

    class Endless:
        def __init__(self):
            self.inner = io.BytesIO(data)
            self.zeros = 8 << 20

        def read(self, n):
            asked.append(n)
            got = self.inner.read(n)
            if not got and self.zeros:
                got = bytes(min(n, self.zeros))
                self.zeros -= len(got)
            return got

        def seek(self, offset, whence=0):
            return self.inner.seek(offset, whence)

        def tell(self):
            return self.inner.tell()

    with pytest.raises(RuntimeError, match="^IO error: failed to fill whole buffer$"):
        vek.read_array(Endless())
    assert sum(asked) > 8 << 20 and max(asked) <= 1 << 20


@pytest.mark.parametrize(
    "result", [bytearray, memoryview, list, lambda d: None if not d else d], ids=["bytearray", "memoryview", "list", "none-at-end"]
)
def test_readers_may_return_any_byte_sequence(result):
    x = random_array((50, 3), "u1")
    b = vek.read_array(Reader(archive_bytes(x), lambda n, d: result(d)))
    assert same(b.numpy(), x)


class Writer(io.BytesIO):
    """Writes through `result(chunk)`, which returns what write() reports."""

    def __init__(self, result, seek_none=False):
        super().__init__()
        self.result = result
        self.seek_none = seek_none

    def write(self, b):
        return self.result(self, b)

    def seek(self, *args):
        pos = super().seek(*args)
        return None if self.seek_none else pos


def test_writers_that_report_none_partial_counts_or_seek_none():
    x = random_array((300, 7), "f8")
    want = archive_bytes(x, params=SMALL)
    cases = [
        lambda w, b: (io.BytesIO.write(w, b), None)[1],
        lambda w, b: io.BytesIO.write(w, bytes(b)[:100]),
    ]
    for result in cases:
        for seek_none in (False, True):
            w = Writer(result, seek_none)
            vek.write_array(x, w, params=SMALL)
            assert w.getvalue() == want


@pytest.mark.parametrize(
    "result, text",
    [
        (lambda w, b: len(b) + 1, "IO error: write() reported {} bytes written for a buffer of {}"),
        (lambda w, b: 0, "IO error: failed to write whole buffer"),
        (lambda w, b: -1, "IO error: OverflowError: can't convert negative int to unsigned"),
        (lambda w, b: raise_(OSError("disk")), "IO error: OSError: disk"),
    ],
    ids=["too-many", "zero", "negative", "raises"],
)
def test_misbehaving_writers(result, text):
    sizes = []

    def record(w, b):
        sizes.append(len(b))
        return result(w, b)

    with pytest.raises(RuntimeError) as e:
        vek.write_array(np.arange(3), Writer(record))
    assert str(e.value) == text.format(sizes[0] + 1, sizes[0])


def test_writers_get_bytes_they_may_keep():
    # A writer that keeps what it is handed, unread, until the end: later writes must not
    # change what it holds.
    x = random_array((300, 70), "f8")
    kept = []

    class Keeping:
        pos = 0

        def write(self, b):
            kept.append((self.pos, b))
            self.pos += len(b)

        def seek(self, offset, whence=0):
            self.pos = {0: 0, 1: self.pos}[whence] + offset
            return self.pos

        def tell(self):
            return self.pos

    vek.write_array(x, Keeping(), params=SMALL)
    out = bytearray()
    for pos, b in kept:
        assert type(b) is bytes and 0 < len(b) <= 8192
        out.extend(bytes(max(0, pos - len(out))))  # a seek past the end leaves zeros
        out[pos : pos + len(b)] = b
    assert bytes(out) == archive_bytes(x, params=SMALL)


def test_final_flush_failure_is_a_plain_os_error():
    # The archive writer flushes at its end; the second flush is the final one.
    class Flaky(io.BytesIO):
        flushes = 0

        def flush(self):
            self.flushes += 1
            if self.flushes == 2:
                raise ValueError("second flush")

    with pytest.raises(OSError) as e:
        vek.write_array(np.arange(3), Flaky())
    assert type(e.value) is OSError and str(e.value) == "ValueError: second flush"

    class Broken(io.BytesIO):
        def flush(self):
            raise ValueError("no flush")

    with pytest.raises(RuntimeError, match="^IO error: ValueError: no flush$"):
        vek.write_array(np.arange(3), Broken())


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_inside_methods_propagate_unchanged(exc):
    data = archive_bytes(np.arange(3))
    raised = exc("stop")
    with pytest.raises(exc) as e:
        vek.read_array(Reader(data, lambda n, d: raise_(raised)))
    assert e.value is raised
    with pytest.raises(exc) as e:
        vek.write_array(np.arange(3), Writer(lambda w, b: raise_(raised)))
    assert e.value is raised

    class FailingFlush(io.BytesIO):
        def flush(self):
            raise raised

    with pytest.raises(exc) as e:
        vek.write_array(np.arange(3), FailingFlush())
    assert e.value is raised

    class FailingSeek(io.BytesIO):
        def seek(self, *args):
            raise raised

    with pytest.raises(exc) as e:
        vek.write_array(np.arange(3), FailingSeek())
    assert e.value is raised


# ---- the interpreter lock ----


def test_lock_released_for_paths_and_held_for_file_like(tmp_path):
    # With a long switch interval the other thread runs only when this one lets go of the lock.
    x = RNG.random(4_000_000)
    ticks = [0]
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.0001)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    thread = threading.Thread(target=tick)
    thread.start()
    try:
        path = tmp_path / "a.vek"
        before = ticks[0]
        vek.write_array(x, path)
        wrote = ticks[0] - before
        before = ticks[0]
        vek.read_array(path)
        read = ticks[0] - before

        seen = []

        class Watching(io.BytesIO):
            def write(self, b):
                seen.append(ticks[0])
                return super().write(b)

            def read(self, n=-1):
                seen.append(ticks[0])
                return super().read(n)

        small = x[:200_000]
        before = ticks[0]
        w = Watching()
        vek.write_array(small, w)
        w.seek(0)
        vek.read_array(w)
        stream = ticks[0] - before
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old)
    assert wrote > 0 and read > 0
    assert stream == 0 and set(seen) == {before}
