"""Python listeners called by the real core library (ZOLVEX_LIB) from its
search workers and indexing threads: what they receive, how often, from
which thread, what their failures do, and that no call that waits in the
core keeps the interpreter lock that a callback needs."""
import contextlib
import faulthandler
import functools
import io
import operator
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _zolvex
from conftest import REAL_LIB

DIM = 16
COUNT = 2000
K = 10
PARTITIONS = 4


@pytest.fixture(scope="module")
def core():
    assert _zolvex.zolvex_init(REAL_LIB, None, None) == 0


@pytest.fixture(scope="module")
def rows():
    return np.random.default_rng(18).random((COUNT, DIM), dtype=np.float32)


@pytest.fixture(scope="module")
def index(core, rows):
    """An indexed index of several partitions: a query runs one search job,
    on a search worker of its own, per partition."""
    ix = _zolvex.createInstance(DIM)
    ix.setPatternProbes(PARTITIONS)
    ix.addVectors(rows)
    ix.waitForIndexReady()
    yield ix
    ix.destroy()


@pytest.fixture
def watchdog(request):
    """A deadlock ends the run with every thread's traceback on the real
    standard error (not pytest's capture, lost at exit), not with a hang."""
    capman = request.config.pluginmanager.getplugin("capturemanager")
    with capman.global_and_fixture_disabled() if capman else contextlib.nullcontext():
        out = os.fdopen(os.dup(sys.__stderr__.fileno()), "w")
    faulthandler.dump_traceback_later(30, exit=True, file=out)
    yield
    faulthandler.cancel_dump_traceback_later()
    out.close()


@contextlib.contextmanager
def default_reports():
    """Failures of callbacks reported the interpreter's own way, on standard
    error (pytest otherwise collects them itself while a test runs)."""
    old = sys.unraisablehook
    sys.unraisablehook = sys.__unraisablehook__
    try:
        yield
    finally:
        sys.unraisablehook = old


def main_thread():
    return threading.main_thread().ident


def test_result_listener_called_once_per_query_from_a_search_worker(index, rows, watchdog):
    calls = []
    sessions = {}
    tags = {}  # a session's id is its own while it lives

    class Results(_zolvex.ZolvexQueryListener):
        def __init__(self):
            super().__init__()
            self.answered = threading.Event()

        def ZolvexOnFilter(self, q, id):  # not enabled: never called
            calls.append(("filter", id))
            return 0

        def ZolvexOnResult(self, q):
            tag = tags[q.getSessionId()]
            # The answer is complete: its nearest id is the query vector's own.
            calls.append((tag, q == sessions[tag] and q is not sessions[tag], threading.get_ident(),
                          q.getResults(1)[0]))
            self.answered.set()

    def run(tag):
        session = index.createQuerySession()
        tags[session.getSessionId()] = tag
        sessions[tag] = session
        listener = Results()
        session.setListener(listener, 0)
        for i in range(10 * tag, 10 * tag + 10):
            listener.answered.clear()
            assert session.query(rows[i], K) == 0
            # A session has one reader at a time: the results are the listener's to read.
            assert listener.answered.wait(10)
        session.destroy()  # waits for the last result callback

    # Sessions in several Python threads at once, each waiting in the core.
    workers = [threading.Thread(target=run, args=(t,)) for t in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()

    assert len(calls) == 40 and all(c[0] != "filter" for c in calls)
    python_threads = {w.ident for w in workers} | {main_thread()}
    for tag in range(4):
        got = [c for c in calls if c[0] == tag]
        # Once per query, with a new wrapper of the session, on a search worker.
        assert sorted(first for _, _, _, first in got) == list(range(10 * tag, 10 * tag + 10))
        assert all(same for _, same, _, _ in got)
        assert all(thread not in python_threads for _, _, thread, _ in got)


def test_filter_from_several_search_workers_at_once(index, rows, watchdog):
    seen = set()
    callers = set()
    two_inside = threading.Event()

    class EvenOnly(_zolvex.ZolvexQueryListener):
        def ZolvexOnFilter(self, q, id):
            me = threading.get_ident()
            if me not in callers:
                callers.add(me)
                if len(callers) >= 2:
                    two_inside.set()
                else:
                    # The first worker stays here until a second one arrives.
                    two_inside.wait(5)
            seen.add(id)
            return id % 2 == 1  # True excludes

        def ZolvexOnResult(self, q):
            pass

    session = index.createQuerySession()
    listener = EvenOnly()
    session.setListener(listener, 1)
    for i in range(0, 40, 3):
        assert session.query(rows[i], K) == 0
        ids = session.getResultIds().tolist()
        assert len(ids) == K and all(i % 2 == 0 for i in ids)
        # The filter saw the ids the answers are made of (0-based, as returned).
        assert set(ids) <= seen
        if i % 2 == 0:
            assert ids[0] == i  # the query vector itself, an even id, is kept
    session.destroy()
    assert two_inside.is_set() and main_thread() not in callers
    assert seen <= set(range(COUNT))


class Target(_zolvex.ZolvexQueryListener):
    """Answers `answer` for the id `target` (0 for the others)."""

    def __init__(self, target, answer):
        super().__init__()
        self.target, self.answer = target, answer

    def ZolvexOnFilter(self, q, id):
        if id != self.target:
            return 0
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer

    def ZolvexOnResult(self, q):
        pass


class ResultOnly(_zolvex.ZolvexQueryListener):
    def ZolvexOnResult(self, q):
        pass


class Undecided:
    """An answer whose truth value cannot be had."""

    def __bool__(self):
        raise ValueError("undecided")


FILTER_ANSWERS = [
    # (answer for the target id, target excluded, text reported on standard error):
    # the answer's truth value decides.
    (True, True, None),
    (1, True, None),
    (-7, True, None),
    (2**40, True, None),
    (0, False, None),
    (False, False, None),
    (None, False, None),
    ("no", True, None),
    ("", False, None),
    (3.0, True, None),
    (np.bool_(True), True, None),
    (np.bool_(False), False, None),
    (np.int32(1), True, None),
    (np.int64(-7), True, None),
    (np.uint8(0), False, None),
    (np.float32(0.5), True, None),
    (np.array([1, 2]), False, "ValueError: The truth value of an array with more than one element is ambiguous"),
    (Undecided(), False, "ValueError: undecided"),
    (ValueError("refused"), False, "Error detected when calling 'ZolvexQueryListener.ZolvexOnFilter'"),
    ("base method", False, None),  # ZolvexOnFilter not overridden: the default keeps all
]


@pytest.mark.parametrize("answer,excluded,report", FILTER_ANSWERS, ids=lambda v: repr(v)[:20])
def test_filter_answers(index, rows, capsys, answer, excluded, report):
    target = 77
    listener = ResultOnly() if isinstance(answer, str) and answer == "base method" else Target(target, answer)
    session = index.createQuerySession()
    session.setListener(listener, 1)
    with default_reports():
        assert session.query(rows[target], K) == 0
        ids = session.getResultIds().tolist()
        session.destroy()
    err = capsys.readouterr().err
    assert len(ids) == K
    assert (target not in ids) == excluded
    if not excluded:
        assert ids[0] == target
    if report is None:
        assert err == ""
    else:
        assert err.count("Exception ignored in") == 1 and report in err
    if isinstance(answer, Exception):
        assert "Traceback" in err and "ValueError: refused" in err
    elif report is not None:
        # A truth value that cannot be had is reported as a bad answer.
        assert "in output value of type 'int'" in err


def test_failures_are_reported_and_the_work_completes(core, index, rows, capsys, watchdog):
    done = threading.Event()

    class RaisingResult(_zolvex.ZolvexQueryListener):
        def ZolvexOnResult(self, q):
            raise ValueError("result refused")

    class RaisingBulk(_zolvex.ZolvexBulkQueryListener):
        def ZolvexOnResult(self, b):
            done.set()
            raise KeyError("bulk refused")

    class NoMethod(_zolvex.ZolvexIndexListener):
        pass

    with default_reports():
        session = index.createQuerySession()
        result_listener = RaisingResult()
        session.setListener(result_listener)
        assert session.query(rows[5], K) == 0
        assert session.getResultIds().tolist()[0] == 5
        session.destroy()  # after the result callback

        bulk = index.createBulkQuerySession()
        bulk_listener = RaisingBulk()
        bulk.setListener(bulk_listener)
        assert bulk.query(rows[:20], K) == 0
        assert done.wait(10)
        bulk.destroy()  # after the bulk callback

        fresh = _zolvex.createInstance(DIM)
        no_method = NoMethod()
        fresh.setIndexListener(no_method)
        fresh.addVectors(rows[:300])
        fresh.waitForIndexReady()
        fresh.destroy()  # after its indexing threads
    err = capsys.readouterr().err
    for text in ("Error detected when calling 'ZolvexQueryListener.ZolvexOnResult'", "ValueError: result refused",
                 "Error detected when calling 'ZolvexBulkQueryListener.ZolvexOnResult'", "KeyError: 'bulk refused'",
                 "Error detected when calling 'ZolvexIndexListener.ZolvexOnIndexUpdate'",
                 "RuntimeError: SWIG director pure virtual method called ZolvexIndexListener::ZolvexOnIndexUpdate"):
        assert text in err
    assert err.count("Exception ignored in") == 3


class Counts(_zolvex.ZolvexIndexListener):
    def __init__(self):
        super().__init__()
        self.calls = []
        self.called = threading.Event()

    def ZolvexOnIndexUpdate(self, ix, count, total):
        self.calls.append((ix, count, total, threading.get_ident()))
        self.called.set()


@pytest.mark.parametrize("threads", [None, 0], ids=["indexing-threads", "inline"])
def test_index_listener_with_a_count(core, rows, threads, watchdog):
    ix = _zolvex.createInstance(DIM)
    if threads is not None:
        ix.setThreads(threads)
    listener = Counts()
    ix.setIndexListener(listener, 100)
    assert listener.calls == []
    n = 1500
    ix.addVectors(rows[:n])
    ix.waitForIndexReady()
    assert listener.called.wait(10)
    time.sleep(0.05)
    assert len(listener.calls) == 1
    got, count, total, thread = listener.calls[0]
    assert got == ix and got is not ix
    # The counts of that moment: the count reached, or everything added so far indexed.
    assert 0 < total <= n and (count >= 100 or count >= total) and count <= n
    if threads == 0:
        # Inline, the adding thread indexes: the first add already indexed all there was.
        assert thread == main_thread() and count == total
    else:
        assert thread != main_thread()

    # Registering again once everything is indexed calls back at once, here.
    again = Counts()
    ix.setIndexListener(again, 100)
    assert [c[1:] for c in again.calls] == [(n, n, main_thread())]
    ix.destroy()


def test_bulk_listener_called_once_after_every_row(index, rows, watchdog):
    calls = []
    done = threading.Event()

    class Bulk(_zolvex.ZolvexBulkQueryListener):
        def ZolvexOnResult(self, b):
            calls.append((b, threading.get_ident(), b.getResultIds(1)))
            done.set()  # the caller reads the results only after this

    bulk = index.createBulkQuerySession()
    listener = Bulk()
    bulk.setListener(listener)
    for rounds in (1, 2):  # once per bulk query
        done.clear()
        assert bulk.query(rows[:60], K) == 0
        assert done.wait(10)
        time.sleep(0.05)
        assert len(calls) == rounds
        b, thread, ids = calls[-1]
        assert b == bulk and b is not bulk and thread != main_thread()
        # Every row was written when the listener ran: each finds its own vector first.
        assert ids.shape == (60, K) and ids[:, 0].tolist() == list(range(60)) and (ids >= 0).all()
        assert bulk.getResultIds(1).tolist() == ids.tolist()
    bulk.destroy()


def test_query_destroyed_inside_its_result_callback(index, rows, watchdog):
    destroyed = []
    all_done = threading.Event()

    class DestroyOnResult(_zolvex.ZolvexQueryListener):
        def ZolvexOnResult(self, q):
            first = q.getResults(1)[0]
            q.destroy()
            destroyed.append(first)
            if len(destroyed) == 20:
                all_done.set()

    listener = DestroyOnResult()
    for i in range(20):
        session = index.createQuerySession()
        session.setListener(listener)
        assert session.query(rows[i], K) == 0
        del session  # stale once its callback has run
    assert all_done.wait(10)
    assert sorted(destroyed) == list(range(20))
    # The index goes on serving sessions.
    session = index.createQuerySession()
    assert session.query(rows[3], K) == 0 and session.getResultIds()[0] == 3
    session.destroy()


# ------------------------------------------------------------ no deadlock
#
# Each case makes a callback arrive while the main thread waits in a core
# call. The callback sleeps first (releasing the lock in Python) and then needs
# the lock back to finish; the waiting call in turn needs the callback to
# finish. A call that kept the lock while waiting would hang here until the
# watchdog fires. Callbacks on the caller's own thread: see the test after.

class Slow:
    def __init__(self):
        self.started = threading.Event()
        self.threads = []

    def run(self):
        self.threads.append(threading.get_ident())
        self.started.set()
        time.sleep(0.2)
        self.threads.append(sum(range(1000)))  # Python work after the sleep: needs the lock


class SlowIndexListener(_zolvex.ZolvexIndexListener):
    def __init__(self):
        super().__init__()
        self.slow = Slow()

    def ZolvexOnIndexUpdate(self, ix, count, total):
        self.slow.run()


class SlowQueryListener(_zolvex.ZolvexQueryListener):
    def __init__(self, in_filter):
        super().__init__()
        self.slow = Slow()
        self.in_filter = in_filter

    def ZolvexOnFilter(self, q, id):
        if self.in_filter and not self.slow.started.is_set():
            self.slow.run()
        return 0

    def ZolvexOnResult(self, q):
        if not self.in_filter:
            self.slow.run()


class SlowBulkListener(_zolvex.ZolvexBulkQueryListener):
    def __init__(self):
        super().__init__()
        self.slow = Slow()

    def ZolvexOnResult(self, b):
        self.slow.run()


def indexing_in_progress(target_left=10):
    """An index still indexing with one thread, and a listener that this thread
    calls with a few vectors still to index: the rest waits for the callback."""
    rng = np.random.default_rng(81)
    for n in (2000, 8000):
        ix = _zolvex.createInstance(DIM)
        ix.setThreads(1)
        ix.addVectors(rng.random((n, DIM), dtype=np.float32))
        listener = SlowIndexListener()
        ix.setIndexListener(listener, n - target_left)
        if not listener.slow.started.is_set():
            return ix, listener
        ix.waitForIndexReady()
        ix.destroy()  # indexed before the registration: try a larger batch
    pytest.fail("indexing too fast to leave work pending")


def case_wait_for_index_ready(index, rows):
    ix, listener = indexing_in_progress()
    ix.waitForIndexReady()
    return listener, ix.destroy


def case_query_waiting_for_adds(index, rows):
    ix, listener = indexing_in_progress()
    session = ix.createQuerySession()
    assert session.query(rows[0], K) == 0  # waits for the pending adds

    def cleanup():
        session.destroy()
        ix.destroy()
    return listener, cleanup


def case_index_destroy(index, rows):
    ix, listener = indexing_in_progress()
    # Destroying stops indexing after the vector in hand: here, after the callback.
    assert listener.slow.started.wait(10)
    ix.destroy()  # waits for its indexing thread
    return listener, lambda: None


def query_case(call, in_filter):
    def case(index, rows):
        session = index.createQuerySession()
        listener = SlowQueryListener(in_filter)
        session.setListener(listener, 1)
        assert session.query(rows[1], K) == 0
        call(session)
        return listener, (lambda: None) if call is destroy else session.destroy
    return case


def destroy(obj):
    obj.destroy()


def case_bulk_destroy(index, rows):
    bulk = index.createBulkQuerySession()
    listener = SlowBulkListener()
    bulk.setListener(listener)
    assert bulk.query(rows[:30], K) == 0
    bulk.destroy()  # waits for the bulk callback
    return listener, lambda: None


BLOCKING_CALLS = [
    ("Zolvex.waitForIndexReady", case_wait_for_index_ready),
    ("ZolvexQuery.query", case_query_waiting_for_adds),
    ("Zolvex.destroy", case_index_destroy),
    ("ZolvexQuery.getResultIds", query_case(lambda s: s.getResultIds(), True)),
    ("ZolvexQuery.getResults", query_case(lambda s: s.getResults(), True)),
    ("ZolvexQuery.getResultDists", query_case(lambda s: s.getResultDists(), True)),
    ("ZolvexQuery.filter", query_case(lambda s: s.filter(3), True)),
    ("ZolvexQuery.destroy", query_case(destroy, False)),
    ("ZolvexBulkQuery.destroy", case_bulk_destroy),
]


@pytest.mark.parametrize("case", [c[1] for c in BLOCKING_CALLS], ids=[c[0] for c in BLOCKING_CALLS])
def test_no_deadlock_while_waiting_in_the_core(index, rows, watchdog, case):
    listener, cleanup = case(index, rows)  # kept referenced while the core may call it
    slow = listener.slow
    assert slow.started.wait(10)
    end = time.monotonic() + 10
    while len(slow.threads) < 2 and time.monotonic() < end:
        time.sleep(0.01)
    assert slow.threads[0] != main_thread() and len(slow.threads) == 2
    cleanup()


def own_thread_set_index_listener(rows, listener):
    ix = _zolvex.createInstance(DIM)
    ix.addVectors(rows[:200])
    ix.waitForIndexReady()
    # Everything is indexed already: called at once, on this thread.
    return ix, functools.partial(ix.setIndexListener, listener)


def own_thread_inline_add(rows, listener):
    ix = _zolvex.createInstance(DIM)
    ix.setThreads(0)
    ix.setIndexListener(listener)
    # The adding thread indexes, and calls back once all it added is indexed.
    return ix, functools.partial(ix.addVectors, rows[:50])


@pytest.mark.parametrize("case", [own_thread_set_index_listener, own_thread_inline_add],
                         ids=["Zolvex.setIndexListener", "Zolvex.addVectors (inline indexing)"])
def test_callback_on_the_callers_own_thread_comes_with_the_lock_released(core, rows, watchdog, case):
    """A callback on the caller's own thread cannot deadlock on the lock; what
    shows that the call released the lock is another thread that ran inside it.

    That thread waits for the lock while this one keeps it in C code, long
    enough for the waiting thread to ask for it; from then on nothing but C
    runs up to the callback (map, partial, sum, print to a StringIO), so the
    interpreter has no point at which it would hand the lock over by itself.
    Only the call's own release of the lock lets the other thread run, and it
    runs before this thread goes on (the interpreter forces the switch)."""
    ran = []
    out = io.StringIO()

    class Listener(_zolvex.ZolvexIndexListener):
        pass

    listener = Listener()
    # A function stored on the instance is what the bridge calls: here a C one.
    listener.ZolvexOnIndexUpdate = functools.partial(print, ran, file=out)
    ix, call = case(rows, listener)

    go = threading.Event()

    def other():
        go.wait()
        ran.append("other")

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.01)
    try:
        t = threading.Thread(target=other)
        t.start()
        go.set()
        list(map(operator.call, [functools.partial(sum, range(2 * 10**7)), call]))
    finally:
        sys.setswitchinterval(interval)
    t.join()
    ix.destroy()
    assert out.getvalue().startswith("['other'] <Zolvex Object of type 'Zolvex *'")
    assert out.getvalue().count("\n") == 1


def test_process_exits_cleanly_while_the_core_calls_listeners(tmp_path):
    """A process ends while indexing threads still work and listeners are set:
    no crash, no hang, and no callback reaches the interpreter once it shuts
    down (a filter then keeps every candidate)."""
    child = os.path.join(os.path.dirname(__file__), "exit_child.py")
    report = tmp_path / "report.txt"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_zolvex.__file__))
    r = subprocess.run([sys.executable, child, REAL_LIB, "20000", str(report)], capture_output=True, text=True,
                       timeout=60, env=env)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert "Caught signal" not in r.stdout + r.stderr
    assert report.read_text().splitlines() == [
        "ready at shutdown: 0",  # the late calls did come after shutdown
        "late query: 10 ids, odd ones kept: True",
        "listener calls after shutdown: 0",
    ], r.stderr[-2000:]
