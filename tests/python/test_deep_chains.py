"""Lazy chains nested deeper than a thread's stack can evaluate: RecursionError, never a crash."""

import resource
import threading

import numpy as np
import pytest

import vek

X = np.arange(6, dtype=np.float64)
MESSAGE = "nested too deeply to evaluate on this thread"


def chain(depth):
    e = vek.asarray(X)
    for _ in range(depth):
        e = e + 1
    return e


def on_thread(fn, stack_size):
    """fn() on a new thread with the given stack size: ("value", result) or ("error", exception)."""
    out = []

    def run():
        try:
            out.append(("value", fn()))
        except BaseException as e:
            out.append(("error", e))

    old = threading.stack_size(stack_size)
    try:
        t = threading.Thread(target=run)
        t.start()
    finally:
        threading.stack_size(old)
    t.join()
    return out[0]


def write_and_read(e, path):
    vek.write_array(e, path)
    return vek.read_array(path).numpy()


# Each evaluates the chain (a read into NumPy, an indexed read, a compaction, a write by path)
# and returns what it read.
EVALUATIONS = {
    "numpy": lambda e, path: e.numpy(),
    "getitem": lambda e, path: e[2:],
    "compact": lambda e, path: vek.compact(e).numpy(),
    "write": write_and_read,
}


def expected(how, depth):
    return (X + depth)[2:] if how == "getitem" else X + depth


@pytest.mark.parametrize("how", EVALUATIONS)
def test_chain_too_deep_for_a_small_thread_stack(how, tmp_path):
    # 200 levels used to overflow a 256 KiB stack.
    e = chain(1000)
    path = tmp_path / "deep.vek"
    kind, got = on_thread(lambda: EVALUATIONS[how](e, path), 256 * 1024)
    assert kind == "error" and isinstance(got, RecursionError), got
    assert MESSAGE in str(got)
    assert not path.exists()  # a refused write leaves nothing behind
    # The array is unchanged and evaluates where the stack has room.
    np.testing.assert_array_equal(e.numpy(), X + 1000)
    kind, got = on_thread(lambda: EVALUATIONS[how](e, tmp_path / "big.vek"), 64 * 1024 * 1024)
    assert kind == "value"
    np.testing.assert_array_equal(got, expected(how, 1000))


def test_shallow_chain_on_a_small_thread_stack():
    kind, got = on_thread(lambda: chain(20).numpy(), 256 * 1024)
    assert kind == "value"
    np.testing.assert_array_equal(got, X + 20)


@pytest.mark.parametrize("how", EVALUATIONS)
def test_chains_on_the_main_thread(how, tmp_path):
    # A few thousand levels still evaluate on the main thread.
    np.testing.assert_array_equal(EVALUATIONS[how](chain(2000), tmp_path / "a.vek"), expected(how, 2000))

    soft, _ = resource.getrlimit(resource.RLIMIT_STACK)
    if soft == resource.RLIM_INFINITY or soft > 64 * 1024 * 1024:
        pytest.skip("the main thread's stack may grow without bound")
    with pytest.raises(RecursionError, match=MESSAGE):
        EVALUATIONS[how](chain(100_000), tmp_path / "b.vek")
    assert not (tmp_path / "b.vek").exists()


def test_dropping_a_deep_chain_on_a_small_thread_stack():
    def build_and_drop():
        e = chain(20_000)
        del e
        return True

    assert on_thread(build_and_drop, 256 * 1024) == ("value", True)
