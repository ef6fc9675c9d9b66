"""Ending indexes while their listeners run, with the real core library
(ZOLVEX_LIB): a program that destroys its index at its end finishes, a
destroy() returns once the index is closed, and a bulk query's listener
chain gives way to other threads."""
import faulthandler
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import _zolvex
from conftest import REAL_LIB

DIM = 16


@pytest.fixture(scope="module")
def core():
    assert _zolvex.zolvex_init(REAL_LIB, None, None) == 0


@pytest.fixture(scope="module")
def rows():
    return np.random.default_rng(44).random((2000, DIM), dtype=np.float32)


@pytest.mark.parametrize("case", ["last-line", "atexit", "early-exit"])
def test_program_that_destroys_its_index_at_its_end_finishes(case):
    """The child hangs for good when it fails: its watchdog is the timeout."""
    child = os.path.join(os.path.dirname(__file__), "teardown_child.py")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_zolvex.__file__))
    try:
        r = subprocess.run([sys.executable, child, REAL_LIB, case], capture_output=True, text=True, timeout=20,
                           env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail("the program did not end: %s" % (e.stdout or b"")[-1000:])
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert "destroyed" in r.stdout
    assert "Caught signal" not in r.stdout + r.stderr


@pytest.fixture
def watchdog():
    """A hang ends the run with every thread's traceback rather than lasting."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.mark.parametrize("busy", ["bulk-listener", "index-listener"])
def test_destroy_returns_once_the_index_is_closed(core, rows, watchdog, busy):
    """destroy() on another thread than the running listener waits for it: the
    index's files are closed and unlocked when it returns."""
    inside = threading.Event()

    def slow():
        inside.set()
        time.sleep(0.5)

    class Bulk(_zolvex.ZolvexBulkQueryListener):
        def ZolvexOnResult(self, b):
            slow()

    class Ready(_zolvex.ZolvexIndexListener):
        def ZolvexOnIndexUpdate(self, ix, count, total):
            slow()

    with tempfile.TemporaryDirectory() as d:
        ix = _zolvex.createOnDiskInstance(DIM, d, "closing")
        ix.addVectors(rows[:1000])
        ix.waitForIndexReady()
        if busy == "bulk-listener":
            b = ix.createBulkQuerySession()
            b.setListener(Bulk())
            b.query(rows[:10], 5)
        else:
            ix.addVectors(rows[1000:])
            ix.setIndexListener(Ready())
        assert inside.wait(10)
        ix.destroy()
        again = _zolvex.createOnDiskInstance(DIM, d, "closing")
        assert again is not None
        again.destroy()


@pytest.mark.parametrize("call", ["clear-listener", "query"])
def test_a_bulk_chain_gives_way_to_another_thread(core, rows, watchdog, call):
    """A listener that starts the next bulk query from each call: another
    thread clearing the listener or starting a query of its own returns
    promptly instead of waiting for a turn the chain keeps taking."""
    ix = _zolvex.createInstance(DIM)
    ix.addVectors(rows)
    ix.waitForIndexReady()
    b = ix.createBulkQuerySession()
    calls = []
    chaining = threading.Event()
    stop = threading.Event()

    class Chain(_zolvex.ZolvexBulkQueryListener):
        def ZolvexOnResult(self, q):
            calls.append(1)
            if len(calls) > 3:
                chaining.set()
            if not stop.is_set():
                q.query(rows[:8], 5)

    b.setListener(Chain())
    assert b.query(rows[:8], 5) == 0
    assert chaining.wait(10)
    answer = []
    done = threading.Event()

    def other():
        if call == "clear-listener":
            b.setListener(None)
        else:
            answer.append(b.query(rows[8:16], 5))
        done.set()

    t = threading.Thread(target=other)
    t.start()
    returned = done.wait(5)
    stop.set()
    t.join(10)
    try:
        assert returned, "the call waited for the chain"
        if call == "clear-listener":
            made = len(calls)
            time.sleep(0.2)
            assert len(calls) == made  # the chain ended
        else:
            assert answer == [0]
    finally:
        ix.destroy()


def test_a_bulk_chain_that_calls_back_from_inside_its_starts_is_cut():
    """Empty bulk queries complete inside their start, so a chain of them nests
    one listener call in the next, here on a search worker with its small
    stack: it is cut (the start refused) long before the stack runs out. In a
    process of its own: the fault crashes."""
    code = """if 1:
        import sys
        import threading
        import numpy as np
        import _zolvex
        assert _zolvex.zolvex_init(sys.argv[1], None, None) == 0
        ix = _zolvex.createInstance(8)
        ix.addVectors(np.random.default_rng(1).random((200, 8), dtype=np.float32))
        ix.waitForIndexReady()
        b = ix.createBulkQuerySession()
        answers, cut = [], threading.Event()
        class Chain(_zolvex.ZolvexBulkQueryListener):
            def ZolvexOnResult(self, q):
                answers.append(q.query(np.zeros((0, 8), np.float32), 2))
                if answers[-1] != 0:
                    cut.set()
        b.setListener(Chain())
        b.query(np.ones((4, 8), np.float32), 2)
        assert cut.wait(10)
        b.setListener(None)
        print("refused", answers.count(-1), "of", sorted(set(answers)), file=sys.stderr, flush=True)
        ix.destroy()
    """
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_zolvex.__file__))
    r = subprocess.run([sys.executable, "-c", code, REAL_LIB], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert "refused 1 of [-1, 0]" in r.stderr  # standard output is the library's log
