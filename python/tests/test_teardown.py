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
from conftest import REAL_LIB, run_child

DIM = 16


@pytest.fixture(scope="module")
def core():
    assert _zolvex.zolvex_init(REAL_LIB, None, None) == 0


@pytest.fixture(scope="module")
def rows():
    return np.random.default_rng(44).random((2000, DIM), dtype=np.float32)


@pytest.mark.parametrize("case", ["last-line", "atexit", "early-exit"])
def test_program_that_destroys_its_index_at_its_end_finishes(tmp_path, case):
    """The child hangs for good when it fails: its watchdog is the timeout."""
    child = os.path.join(os.path.dirname(__file__), "teardown_child.py")
    report = tmp_path / "report.txt"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_zolvex.__file__))
    try:
        r = subprocess.run([sys.executable, child, REAL_LIB, case, str(report)], capture_output=True, text=True,
                           timeout=20, env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail("the program did not end: %s" % (e.stderr or b"")[-1000:])
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert report.read_text() == "destroyed\n"
    assert "Caught signal" not in r.stdout + r.stderr


@pytest.fixture
def watchdog():
    """A hang ends the run with every thread's traceback rather than lasting."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def destroy_while_a_listener_runs(rows, name, busy, destroy_inside):
    """A bulk or index listener of an on-disk index runs slowly (and first
    destroys the index itself, with destroy_inside); meanwhile this thread
    destroys the index and reopens its name at once."""
    inside = threading.Event()
    index = []

    def slow():
        if destroy_inside:
            index[0].destroy()  # from inside: returns at once
        inside.set()
        time.sleep(0.4)

    class Bulk(_zolvex.ZolvexBulkQueryListener):
        def ZolvexOnResult(self, b):
            slow()

    class Ready(_zolvex.ZolvexIndexListener):
        def ZolvexOnIndexUpdate(self, x, count, total):
            slow()

    with tempfile.TemporaryDirectory() as d:
        ix = _zolvex.createOnDiskInstance(DIM, d, name)
        index.append(ix)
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
        again = _zolvex.createOnDiskInstance(DIM, d, name)
        assert again is not None
        again.destroy()


@pytest.mark.parametrize("busy", ["bulk-listener", "index-listener"])
def test_destroy_returns_once_the_index_is_closed(core, rows, watchdog, busy):
    """destroy() on another thread than the running listener waits for it: the
    index's files are closed and unlocked when it returns."""
    destroy_while_a_listener_runs(rows, "closing", busy, False)


@pytest.mark.parametrize("busy", ["bulk-listener", "index-listener"])
def test_a_destroy_waits_for_one_made_inside_a_listener(core, rows, watchdog, busy):
    """A listener destroys its index and returns later: a destroy() of the
    index made meanwhile on another thread returns once the files are closed."""
    destroy_while_a_listener_runs(rows, "inside", busy, True)


@pytest.mark.parametrize("first", ["another-thread", "the-slow-callback", "a-filter"])
def test_every_destroy_returns_once_the_index_is_closed(core, rows, watchdog, first):
    """Two destroy() calls on one on-disk index while a third thread waits in
    getResultIds() behind a slow result callback: the second destroy() returns
    only once the files are closed (also when the first is made from inside
    that callback or the query's filter, and returns at once), so each
    destroyer can open the name again as soon as its destroy() has returned."""
    opened = threading.Lock()  # one opening at a time: each sees only the other's destroy
    for round in range(4):
        inside, first_call = threading.Event(), threading.Lock()
        reopened = []

        def destroy_then_open(ix, d):
            ix.destroy()
            with opened:
                again = _zolvex.createOnDiskInstance(DIM, d, "twice")
                reopened.append(again is not None)
                if again is not None:
                    again.destroy()

        class Slow(_zolvex.ZolvexQueryListener):
            def ZolvexOnFilter(self, q, id):
                if first_call.acquire(blocking=False):  # filters run on several threads
                    q.getParent().destroy()  # from inside: returns at once
                    inside.set()
                return 0

            def ZolvexOnResult(self, q):
                if first == "the-slow-callback":
                    q.getParent().destroy()  # from inside: returns at once
                inside.set()
                time.sleep(0.3)

        with tempfile.TemporaryDirectory() as d:
            ix = _zolvex.createOnDiskInstance(DIM, d, "twice")
            ix.addVectors(rows[:500])
            ix.waitForIndexReady()
            q = ix.createQuerySession()
            q.setListener(Slow(), int(first == "a-filter"))
            q.query(rows[0], 5)
            waiting = threading.Thread(target=_try, args=(q.getResultIds,))
            waiting.start()
            assert inside.wait(10)
            destroyers = [threading.Thread(target=destroy_then_open, args=(ix, d))
                          for _ in range(2 if first == "another-thread" else 1)]
            for t in destroyers:
                t.start()
            for t in destroyers + [waiting]:
                t.join()
            assert reopened == [True] * len(destroyers), "round %d" % round


def _try(call):
    try:
        call()
    except RuntimeError:
        pass  # destroyed while it waited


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


def test_a_bulk_chain_that_calls_back_from_inside_its_starts_is_cut(tmp_path):
    """Empty bulk queries complete inside their start, so a chain of them nests
    one listener call in the next, here on a search worker with its small
    stack: it is cut (the start refused) long before the stack runs out. In a
    process of its own: the fault crashes."""
    body = """
        ix8 = _zolvex.createInstance(8)
        ix8.addVectors(np.random.default_rng(1).random((200, 8), dtype=np.float32))
        ix8.waitForIndexReady()
        b8 = ix8.createBulkQuerySession()
        answers, cut = [], threading.Event()
        class Chain(_zolvex.ZolvexBulkQueryListener):
            def ZolvexOnResult(self, q):
                answers.append(q.query(np.zeros((0, 8), np.float32), 2))
                if answers[-1] != 0:
                    cut.set()
        b8.setListener(Chain())
        b8.query(np.ones((4, 8), np.float32), 2)
        assert cut.wait(10)
        b8.setListener(None)
        out("refused", answers.count(-1), "of", sorted(set(answers)))
        ix8.destroy()
    """
    r, reported = run_child(tmp_path, body)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert reported == ["refused 1 of [-1, 0]"], r.stderr[-2000:]


FORKED_CHILD_EXITS = """
    import os
    release = threading.Event()
    inside = [threading.Event(), threading.Event()]
    class Bulk(_zolvex.ZolvexBulkQueryListener):
        def ZolvexOnResult(self, x):
            inside[0].set()
            release.wait(30)
    class Result(_zolvex.ZolvexQueryListener):
        def ZolvexOnResult(self, x):
            inside[1].set()
            release.wait(30)
    b.setListener(Bulk())
    b.query(rows[:4], 2)
    q.setListener(Result())
    q.query(rows[0], 2)
    out(all(e.wait(10) for e in inside))
    errors = sys.argv[2] + ".child"
    pid = os.fork()
    if pid == 0:
        # Never touches an index; what it prints is read back.
        os.dup2(os.open(errors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 2)
        sys.exit(0)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    release.set()
    with open(errors) as f:
        out(status, repr(f.read()))
"""


def test_a_forked_child_does_not_wait_for_its_parents_callbacks(tmp_path):
    """A child forked while the parent's listeners run ends with sys.exit()
    without waiting for them: they run only in the parent."""
    r, reported = run_child(tmp_path, FORKED_CHILD_EXITS)
    assert r.returncode == 0, r.stderr[-3000:]
    assert reported == ["True", "0 ''"]
