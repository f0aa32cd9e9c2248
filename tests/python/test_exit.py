"""A daemon thread still inside a vek call when the interpreter exits: the process exits as it
would with NumPy, and a write by path that exit cut short leaves the path as it was."""

import fcntl
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import vek

# The child compacts, reads, reduces or writes in a loop on a daemon thread and returns from its
# main thread while the loop is busy.
CHILD = textwrap.dedent(
    """
    import os, sys, threading, time
    import numpy as np
    import vek

    kind, path = sys.argv[1], sys.argv[2]
    x = np.load(sys.argv[3])
    c = vek.compact(x)
    SLOW = {"compression_level": 19}
    # One block that takes longer to compress than exit waits for a call to stop.
    big = np.random.default_rng(1).standard_normal(8_000_000, dtype=np.float32)
    ONE_BLOCK = {"compression_level": 19, "block_shape": [big.size]}

    def loop():
        while True:
            if kind == "compact":
                vek.compact(x)
            elif kind == "numpy":
                c.numpy()
            elif kind == "mmap":
                vek.read_array(path, mmap=True).numpy()
            elif kind == "sum":
                vek.sum(c * 2).item()
            elif kind == "write":
                vek.write_array(x, path)
                os.remove(path)
            elif kind == "append":
                vek.write_array(x, path, append=True)
            elif kind == "write_slow":  # still compressing when the process exits
                vek.write_array(x, path, params=SLOW)
                print("finished")
            elif kind == "append_slow":
                vek.write_array(x, path, append=True, params=SLOW)
                print("finished")
            elif kind in ("write_block", "write_block_forked"):
                vek.write_array(big, path, params=ONE_BLOCK)
                print("finished")
            elif kind == "append_block":
                vek.write_array(big, path, append=True, params=ONE_BLOCK)
                print("finished")
            elif kind == "append_locked":  # waits for a lock another process holds
                vek.write_array(x, path, append=True)
                print("finished")
            elif kind == "file":
                with open(path, "wb") as f:
                    c.write_to(f)

    threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.5 if "_block" in kind else 0.2)
    if kind.endswith("_forked"):  # the fork leaves the parent's own exit as it was
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
    """
)

KINDS = ["compact", "numpy", "mmap", "sum", "write", "append", "file", "write_slow", "append_slow", "write_block",
         "append_block", "append_locked", "write_block_forked"]
CUT_SHORT = ("_slow", "_block", "_locked", "_forked")
RUNS = 3


def archive_ends(one, size):
    """Where the archives of a file of appends end: an archive pads its block table to an 8-byte
    file position, so one that starts unaligned is longer by the padding."""
    ends, end = [0], 0
    while end < size:
        end = (end + 7) // 8 * 8 + one
        ends.append(end)
    return ends


def test_exit_while_a_daemon_thread_is_inside_a_call(tmp_path):
    x = np.cumsum(np.random.default_rng(0).standard_normal(3_000_000)).astype(np.float32)
    data = tmp_path / "x.npy"
    np.save(data, x)
    single = tmp_path / "single.vek"
    vek.write_array(x, single)

    runs, held = [], []
    for kind in KINDS:
        for i in range(1 if kind.endswith(CUT_SHORT) else RUNS):
            path = tmp_path / f"{kind}{i}.vek"
            if kind in ("mmap", "append_slow", "append_block", "append_locked"):
                path.write_bytes(single.read_bytes())
            if kind == "append_locked":
                holder = open(path, "rb")
                fcntl.flock(holder, fcntl.LOCK_EX)
                held.append(holder)
            child = subprocess.Popen(
                [sys.executable, "-c", CHILD, kind, str(path), str(data)],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            runs.append((kind, path, child))

    one = single.stat().st_size
    for kind, path, child in runs:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, (kind, child.returncode, err)
        assert err == "", (kind, err)
        # Exit does not wait on it past its bound: the child exits all the same.
        assert kind != "append_locked" or "finished" not in out
        if kind.endswith(CUT_SHORT) and "finished" not in out:
            # Cut short, between blocks or inside one: the append is cut back, the file the
            # write created is gone.
            if kind.startswith("append"):
                assert path.read_bytes() == single.read_bytes()
            else:
                assert not path.exists()
        if kind == "write" and path.exists():
            np.testing.assert_array_equal(vek.read_array(path).numpy(), x)
        if kind == "append" and path.exists():
            size = path.stat().st_size
            ends = archive_ends(one, size)
            assert size > 0 and ends[-1] == size, (kind, size, one)
            last = vek.read_array(path, offset=ends[-2])
            np.testing.assert_array_equal(last.numpy(), x)
    for holder in held:
        holder.close()


LATE = textwrap.dedent(
    """
    import sys
    import numpy as np
    import vek

    c = vek.compact(np.arange(1_000_000, dtype=np.float64))

    class Late:
        def __del__(self):
            # Collected by the last collection of interpreter exit, on the main thread.
            print(sys.is_finalizing(), vek.sum(vek.compact(c)).item(), vek.compact(c).numpy()[-1])

    late = Late()
    late.cycle = late
    """
)


def test_the_main_thread_keeps_working_while_the_interpreter_finalizes():
    child = subprocess.run([sys.executable, "-c", LATE], capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout.split() == ["True", "499999500000.0", "999999.0"]


PROMPT = textwrap.dedent(
    """
    import os, sys, threading, time
    import numpy as np
    import vek

    path = sys.argv[1]
    x = np.random.default_rng(0).standard_normal(1_000_000)
    c = vek.compact(x)
    vek.write_array(c * 2, path)
    vek.write_array(c, path, append=True)
    vek.read_array(path).numpy()
    vek.read_array(path, mmap=True)[:10]
    vek.sum(c).item()
    c.numpy()
    t = threading.Thread(target=lambda: vek.compact(x))
    t.start()
    t.join()
    print(time.monotonic())
    """
)


def test_exit_after_finished_calls_is_prompt(tmp_path):
    # Exit waits only for calls still running: one that counted itself in and never out would
    # hold every exit for the whole bound (5 s).
    child = subprocess.run(
        [sys.executable, "-c", PROMPT, str(tmp_path / "a.vek")], capture_output=True, text=True, timeout=120
    )
    exited = time.monotonic()
    assert (child.returncode, child.stderr) == (0, "")
    assert exited - float(child.stdout) < 2.5


# For the scripts that fork: a child that never ends is killed, so that it fails the test instead
# of hanging it.
WAIT_CHILD = textwrap.dedent(
    """
    import os, signal, time

    def wait_child(pid, bound):
        \"\"\"The child's exit code, or "hung" when it has not ended within `bound` seconds.\"\"\"
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"
    """
)

# A thread writes to a path; the main thread forks while it is inside the write, and the child
# exits at once through an ordinary interpreter exit.
FORK_DURING_WRITE = textwrap.dedent(
    """
    import os, sys, threading, time
    import numpy as np
    import vek

    kind, path = sys.argv[1], sys.argv[2]
    x = np.random.default_rng(0).standard_normal(2_000_000)
    if kind == "append":
        vek.write_array(np.arange(1000.0), path)
    start = os.path.getsize(path) if kind == "append" else 0
    t = threading.Thread(target=vek.write_array, args=(x, path),
                         kwargs={"append": kind == "append", "params": {"compression_level": 19}})
    t.start()
    time.sleep(0.3)
    assert t.is_alive()
    forked = time.monotonic()
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    took = time.monotonic() - forked
    t.join()
    print(start, status, took)
    """
)


@pytest.mark.parametrize("kind", ["write", "append"])
def test_a_forked_child_leaves_its_parents_write_alone(tmp_path, kind):
    # The child has none of its parent's other threads: no call of theirs for its exit to wait
    # for, and no write of theirs to take back.
    path = tmp_path / "f.vek"
    child = subprocess.run([sys.executable, "-c", FORK_DURING_WRITE, kind, str(path)], capture_output=True,
                           text=True, timeout=120)
    assert (child.returncode, child.stderr) == (0, "")
    start, status, took = child.stdout.split()
    assert int(status) == 0
    assert float(took) < 2.5
    x = np.random.default_rng(0).standard_normal(2_000_000)
    np.testing.assert_array_equal(vek.read_array(path, offset=int(start)).numpy(), x)
    if kind == "append":
        np.testing.assert_array_equal(vek.read_array(path).numpy(), np.arange(1000.0))


# Forks, from the main thread and from another one, while four threads compact, read, reduce and
# write; each child works through vek and exits, the main thread's children through an ordinary
# exit whose last collection calls vek too.
FORK_DURING_CALLS = WAIT_CHILD + textwrap.dedent(
    """
    import os, sys, threading, time
    import numpy as np
    import vek

    folder = sys.argv[1]
    x = np.random.default_rng(0).standard_normal(200_000)
    c = vek.compact(x)
    stop = threading.Event()

    def busy(i):
        p = os.path.join(folder, f"busy{i}.vek")
        while not stop.is_set():
            vek.write_array(c * 2, p)
            vek.read_array(p).numpy()
            os.remove(p)
            vek.compact(x)
            vek.sum(c).item()
            c.numpy()

    class Late:
        def __init__(self, tag):
            self.tag, self.cycle = tag, self

        def __del__(self):
            with open(os.path.join(folder, f"late{self.tag}"), "w") as f:
                f.write(str(vek.sum(vek.compact(np.arange(10.0))).item()))

    def work(tag):
        y = np.arange(100_000.0) + tag
        p = os.path.join(folder, f"child{tag}.vek")
        a = vek.compact(y)
        vek.write_array(a * 1, p)
        vek.write_array(a, p, append=True)
        ok = np.array_equal(vek.read_array(p).numpy(), y) and vek.sum(a).item() == y.sum()
        return 0 if ok else 1

    def fork(tag, from_main):
        pid = os.fork()
        if pid == 0:
            code = work(tag)
            if not from_main:
                os._exit(code)  # a thread's child never finalizes: its thread ends the process
            Late(tag)
            sys.exit(code)
        return pid

    threads = [threading.Thread(target=busy, args=(i,), daemon=True) for i in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    for tag in range(12):
        from_main = tag % 3 != 2
        begun = time.monotonic()
        if from_main:
            pid = fork(tag, True)
        else:
            box = []
            t = threading.Thread(target=lambda: box.append(fork(tag, False)))
            t.start()
            t.join()
            pid = box[0]
        status = wait_child(pid, 30)
        # Flushed at once: a child forked later would print again what the buffer still held.
        print(tag, status, round(time.monotonic() - begun, 3), flush=True)
        time.sleep(0.02)
    stop.set()
    for t in threads:
        t.join()
    """
)


def test_a_child_forked_while_other_threads_are_inside_calls_works_and_exits(tmp_path):
    child = subprocess.run([sys.executable, "-c", FORK_DURING_CALLS, str(tmp_path)], capture_output=True, text=True,
                           timeout=300)
    assert (child.returncode, child.stderr) == (0, "")
    for line in child.stdout.splitlines():
        tag, status, took = line.split()
        assert status == "0", line
        assert float(took) < 2.5, line
        if int(tag) % 3 != 2:
            assert (tmp_path / f"late{tag}").read_text() == "45.0"
    assert len(child.stdout.splitlines()) == 12


BIG = "np.random.default_rng(0).standard_normal(4_000_000)"
SMALL = "np.arange(1000.0)"
LEVEL9 = {"compression_level": 9}

# A thread writes BIG to the path; the script goes on once the write has created its file.
WRITING = WAIT_CHILD + textwrap.dedent(
    f"""
    import multiprocessing, os, signal, sys, threading, time
    import numpy as np
    import vek

    path = sys.argv[1]
    t = threading.Thread(target=vek.write_array, args=({BIG}, path), kwargs={{"params": {LEVEL9!r}}})
    t.start()
    while not os.path.exists(path):
        time.sleep(0.001)
    time.sleep(0.1)
    """
)

# The main thread forks while the write runs, and the child appends to the same path: it holds no
# descriptor of its parent's write, waits its turn and appends.
FORK_APPEND = WRITING + textwrap.dedent(
    f"""
    alive = t.is_alive()
    pid = os.fork()
    if pid == 0:
        real = os.path.realpath(path)
        held = [fd for fd in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{{fd}}") == real]
        if held:
            os._exit(3)
        vek.write_array({SMALL}, path, append=True)
        os._exit(0)
    t.join()
    written = time.monotonic()
    status = wait_child(pid, 30)
    print(alive, status, round(time.monotonic() - written, 3))
    """
)

# A fork-started pool, alive while the parent appends again to the path its write had open when
# the pool started.
FORK_POOL = WRITING + textwrap.dedent(
    f"""
    pool = multiprocessing.get_context("fork").Pool(2)
    alive = t.is_alive()
    t.join()
    begun = time.monotonic()
    a = threading.Thread(target=vek.write_array, args=({SMALL}, path), kwargs={{"append": True}}, daemon=True)
    a.start()
    a.join(30)
    took = "hung" if a.is_alive() else round(time.monotonic() - begun, 3)
    assert pool.apply(abs, (-2,)) == 2
    pool.terminate()
    pool.join()
    a.join()
    print(alive, took)
    """
)


def archives_in_either_order(path, tmp_path):
    """The two archives of `path` (the big one and the small one) whole, whichever came first."""
    arrays = {"big": eval(BIG), "small": eval(SMALL)}
    sizes = {}
    for name, x in arrays.items():
        alone = tmp_path / f"{name}.vek"
        vek.write_array(x, alone, params=LEVEL9 if name == "big" else None)
        sizes[name] = alone.stat().st_size
    first = "big" if vek.read_array(path).shape == arrays["big"].shape else "small"
    second = "small" if first == "big" else "big"
    np.testing.assert_array_equal(vek.read_array(path).numpy(), arrays[first])
    np.testing.assert_array_equal(vek.read_array(path, offset=sizes[first]).numpy(), arrays[second])


def test_a_child_forked_during_its_parents_write_appends_once_the_write_ends(tmp_path):
    path = tmp_path / "f.vek"
    child = subprocess.run([sys.executable, "-c", FORK_APPEND, str(path)], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    alive, status, after = child.stdout.split()
    assert alive == "True"  # the fork came while the write ran
    assert status == "0", "the child holds a descriptor of its parent's write" if status == "3" else status
    assert float(after) < 10
    archives_in_either_order(path, tmp_path)


def test_a_pool_forked_during_a_write_does_not_hold_up_the_next_append(tmp_path):
    path = tmp_path / "f.vek"
    child = subprocess.run([sys.executable, "-c", FORK_POOL, str(path)], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    alive, took = child.stdout.split()
    assert alive == "True"
    assert took != "hung" and float(took) < 10
    archives_in_either_order(path, tmp_path)


# The lock goes when the write ends, as it is written or as it fails, however many copies of its
# descriptor live on (as in a process forked meanwhile, or one a descriptor was passed to).  A new
# file's failed write removes it, so leaves no lock to test.
@pytest.mark.parametrize("kind, ends", [("write", "written"), ("append", "written"), ("append", "failed")])
def test_the_write_lets_go_of_its_lock_whatever_copies_of_its_descriptor_remain(tmp_path, kind, ends):
    path = tmp_path / "f.vek"
    earlier = b""
    if kind == "append":
        vek.write_array(eval(SMALL), path)
        earlier = path.read_bytes()
    x = eval(BIG)
    array = vek.asarray(x)
    if ends == "failed":  # a division by zero in its last block: the append is cut back
        divisor = np.ones(x.size, np.int64)
        divisor[-1] = 0
        array = vek.asarray((x * 1e6).astype(np.int64)) // divisor
    outcome = []

    def write():
        try:
            vek.write_array(array, path, append=kind == "append", params=LEVEL9)
            outcome.append("written")
        except vek.Panic:
            outcome.append("failed")

    t = threading.Thread(target=write)
    t.start()
    copy = None
    try:
        while copy is None and t.is_alive():
            for fd in os.listdir("/proc/self/fd"):
                try:
                    if os.path.realpath(f"/proc/self/fd/{fd}") == os.path.realpath(path):
                        copy = os.dup(int(fd))
                        break
                except OSError:
                    pass  # a descriptor closed meanwhile
        t.join()
        assert copy is not None, "the write ended before its descriptor was seen"
        assert outcome == [ends]
        with open(path, "rb") as f:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        t.join()
        if copy is not None:
            os.close(copy)
    if ends == "written":
        np.testing.assert_array_equal(vek.read_array(path, offset=len(earlier)).numpy(), x)
    else:
        assert path.read_bytes() == earlier


# The main thread writes BIG; once the write has put bytes in the file, a signal handler forks, and
# the child leaves the handler by sys.exit, by another exception or by returning, then exits as
# usual.  The child opens a report file in the handler, where it takes the lowest free descriptor
# number, that of the write's descriptor the fork let go of, and writes through it how its copy of
# the call ended; the parent prints how its own did, and whether the file was still short of its
# final size at the fork.
FORK_IN_HANDLER = WAIT_CHILD + textwrap.dedent(
    f"""
    import json, os, signal, sys, threading
    import numpy as np
    import vek

    leave, kind, path, report = sys.argv[1:]
    if kind == "append":
        vek.write_array({SMALL}, path)
    start = os.path.getsize(path) if kind == "append" else 0
    x = {BIG}
    forks, reports = [], []

    def handler(signum, frame):
        size = os.path.getsize(path)
        pid = os.fork()
        if pid:
            forks.append((pid, size))
            return
        reports.append(open(report, "w"))
        if leave == "exit":
            sys.exit(0)
        elif leave == "raise":
            raise ValueError("raised by the handler")

    def signal_once_written():
        while not os.path.exists(path) or os.path.getsize(path) <= start:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGUSR1)

    signal.signal(signal.SIGUSR1, handler)
    threading.Thread(target=signal_once_written).start()
    try:
        vek.write_array(x, path, append=kind == "append", params={LEVEL9!r})
        outcome = "returned"
    except BaseException as e:
        outcome = f"{{type(e).__name__}}: {{e}}"
    if not forks:  # the child
        with reports[0] as f:
            f.write(outcome)
        sys.exit(0)
    pid, size = forks[0]
    print(json.dumps([outcome, start < size < os.path.getsize(path), wait_child(pid, 30)]))
    """
)


@pytest.mark.parametrize("kind", ["write", "append"])
@pytest.mark.parametrize("leave", ["exit", "raise", "return"])
def test_a_child_forked_by_a_signal_handler_inside_a_write_leaves_the_write_to_its_parent(tmp_path, leave, kind):
    path, report = tmp_path / "f.vek", tmp_path / "child"
    run = subprocess.run([sys.executable, "-c", FORK_IN_HANDLER, leave, kind, str(path), str(report)],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stderr) == (0, "")
    outcome, during, status = json.loads(run.stdout)
    assert during, "the handler did not run inside the write"
    assert outcome == "returned"
    assert status == 0
    assert report.read_text() == {
        "exit": "SystemExit: 0",
        "raise": "ValueError: raised by the handler",
        "return": f"RuntimeError: the write to {str(path)!r} was left to the parent process: "
                  "this process was forked during it",
    }[leave]
    start = 0
    if kind == "append":
        earlier = tmp_path / "earlier.vek"
        vek.write_array(eval(SMALL), earlier)
        start = earlier.stat().st_size
        assert path.read_bytes()[:start] == earlier.read_bytes()
    np.testing.assert_array_equal(vek.read_array(path, offset=start).numpy(), eval(BIG))
