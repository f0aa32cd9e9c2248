"""Ctrl-C (and any signal handler's exception) stops long calls between blocks; writes by path
are undone."""

import contextlib
import fcntl
import io
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vek

# Slow to compress, quick to compute: an (N, N) outer product of random vectors at level 19.
N = 7000
SLOW = {"compression_level": 19}
RNG = np.random.default_rng(3)
ROW = RNG.standard_normal(N).astype(np.float32)
COL = RNG.standard_normal((N, 1)).astype(np.float32)


def slow_source():
    """The lazy product, and how long compressing all of it would take (from a 1/40 slice)."""
    part = vek.asarray(ROW) * vek.asarray(COL[: N // 40])
    start = time.monotonic()
    vek.compact(part, params=SLOW)
    estimate = 40 * (time.monotonic() - start)
    if estimate < 2:
        pytest.skip(f"compressing takes only {estimate:.1f} s here: too quick to interrupt")
    return vek.asarray(ROW) * vek.asarray(COL), estimate


@contextlib.contextmanager
def sigint_after(seconds):
    """Ctrl-C, sent by another process: a thread of ours could not run while a call holds the
    interpreter lock.  Python's own handler is put in place for it: a shell starts background
    jobs with SIGINT ignored, and the interpreter then leaves it so."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    killer = subprocess.Popen(
        [sys.executable, "-c", f"import os, signal, time; time.sleep({seconds}); os.kill({os.getpid()}, signal.SIGINT)"]
    )
    try:
        yield
    finally:
        killer.kill()
        killer.wait()
        signal.signal(signal.SIGINT, old)


@contextlib.contextmanager
def after(seconds, action):
    timer = threading.Timer(seconds, action)
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        timer.join()


@contextlib.contextmanager
def alarm_raises_timeout():
    def handler(signum, frame):
        raise TimeoutError("alarm")

    old = signal.signal(signal.SIGALRM, handler)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def compact(lazy, path):
    vek.compact(lazy, params=SLOW)


def write_new(lazy, path):
    vek.write_array(lazy, path, params=SLOW)


def append(lazy, path):
    vek.write_array(lazy, path, append=True, params=SLOW)


def write_stream(lazy, path):
    # The interpreter lock stays held, but a writer written in C runs no bytecode.
    vek.write_array(lazy, io.BytesIO(), params=SLOW)


@pytest.mark.parametrize("call", [compact, write_new, append, write_stream])
@pytest.mark.parametrize("signal_kind", ["SIGINT", "alarm"])
def test_a_signal_stops_a_long_call_and_a_write_is_undone(call, signal_kind, tmp_path):
    lazy, estimate = slow_source()
    path = tmp_path / "a.vek"
    if call is append:
        vek.write_array(np.arange(10), path)
    before = path.read_bytes() if path.exists() else None

    start = time.monotonic()
    if signal_kind == "SIGINT":
        with pytest.raises(KeyboardInterrupt), sigint_after(0.5):
            call(lazy, path)
    else:
        with pytest.raises(TimeoutError, match="alarm"), alarm_raises_timeout():
            signal.setitimer(signal.ITIMER_REAL, 0.5)
            call(lazy, path)
    elapsed = time.monotonic() - start
    assert elapsed < estimate / 4, f"stopped after {elapsed:.1f} s of about {estimate:.1f} s"
    assert (path.read_bytes() if path.exists() else None) == before


def test_ctrl_c_while_an_append_waits_for_the_file(tmp_path):
    path = tmp_path / "a.vek"
    vek.write_array(np.arange(10), path)
    before = path.read_bytes()
    with open(path, "rb+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        # Should the wait ignore Ctrl-C, the lock goes after 20 s and the test fails on time.
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt), after(20, lambda: fcntl.flock(held, fcntl.LOCK_UN)), sigint_after(0.5):
            vek.write_array(np.arange(5), path, append=True)
        assert time.monotonic() - start < 10
    assert path.read_bytes() == before


def test_calls_that_are_not_interrupted_are_unchanged(tmp_path):
    # A handler that raises nothing lets the call go on.
    seen = []
    old = signal.signal(signal.SIGUSR1, lambda *a: seen.append(1))
    try:
        lazy = vek.asarray(ROW) * vek.asarray(COL[:200])
        with after(0.05, lambda: os.kill(os.getpid(), signal.SIGUSR1)):
            c = vek.compact(lazy, params=SLOW)
            time.sleep(0.1)
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert seen == [1]
    np.testing.assert_array_equal(c.numpy(), ROW * COL[:200])
