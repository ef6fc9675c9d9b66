"""What a user can type must not crash the interpreter: empty and refused
answers, zero-length vectors, read-only arrays, objects used after destroy(),
listeners nobody holds and callbacks that never return.

Cases that crashed run against the real core library (ZOLVEX_LIB), each in a
process of its own, so that a crash fails one case and not the run."""
import gc
import re
import weakref
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _zolvex
from conftest import REAL_LIB, fake_path, run_child

DIM = 4

# A filter that destroys an object (VICTIM: its session `s` or the index `ix`)
# at its first call, while the search goes on calling the filter; the result
# callback still comes. Then other queries keep the heap busy.
FILTER_DESTROYS = """
    first = threading.Lock()  # the filter runs on several search threads at once
    destroyed = threading.Event()
    resulted = threading.Event()
    class L(_zolvex.ZolvexQueryListener):
        def ZolvexOnFilter(self, s, i):
            if first.acquire(blocking=False):
                out(raised(VICTIM.destroy))
                destroyed.set()
            return 0
        def ZolvexOnResult(self, s):
            resulted.set()
    q.setListener(L(), 1)
    q.query(rows[0], 50)
    destroyed.wait(10)
    out(raised(lambda: q.query(rows[1], 3)))
    out(resulted.wait(10))
    gc.collect()
    other = _zolvex.createInstance(4)
    other.addVectors(rows)
    for i in range(200):
        s2 = other.createQuerySession()
        s2.setListener(L(), 1)
        s2.query(rows[i % 100], 5)
        s2.getResultIds()
        s2.destroy()
    out(True)
"""
RAISED_AFTER = "RuntimeError: in method 'ZolvexQuery_query', the query session was destroyed"

# Threads call into sessions of their own (made with MAKE, each call: CALL)
# while the main thread destroys them or their index (DESTROY).
RACE = """
    more = np.random.default_rng(3).random((1000, 4), dtype=np.float32)
    for round in range(20):
        ix = _zolvex.createInstance(4)
        ix.addVectors(more)
        ix.waitForIndexReady()
        def worker(s):
            for i in range(30):
                try:
                    CALL
                except RuntimeError as e:
                    assert "destroyed" in str(e), e
                    return
        sessions = [MAKE for _ in range(2)]
        threads = [threading.Thread(target=worker, args=(s,)) for s in sessions]
        for t in threads:
            t.start()
        DESTROY
        for t in threads:
            t.join()
        ix.destroy()
    out("ok")
"""


def race(make, call, destroy):
    return RACE.replace("MAKE", make).replace("CALL", call).replace("DESTROY", destroy)


# (case, child body, the lines it must report)
CHILD_CASES = [
    # An empty bulk answer: no rows, whatever k says.
    ("bulk-no-rows-huge-k", """
        r = b.query(np.zeros((0, 4), np.float32), 2**27)
        ids = b.getResultIds(1)
        out(r, ids.shape, int(ids.sum()), b.getResults().shape)
     """, ["0 (0, 134217728) 0 (0, 134217728)"]),
    # A refused bulk query: its -1, and no ids.
    ("bulk-refused-k", """
        r = b.query(rows[:3], 100000)
        ids = b.getResultIds(1)
        out(r, ids.shape)
     """, ["-1 (0, 100000)"]),
    ("bulk-one-row-then-none", """
        b.query(rows[7:8], 3)
        one = b.getResultIds(1)
        b.query(rows[:0], 3)
        out(one.shape, int(one[0]), b.getResultIds(1).shape)
     """, ["(3,) 7 (0, 3)"]),
    # Zero-length vectors are refused as a wrong dimension is: nothing stored,
    # nothing read.
    ("addVector-empty", """
        empty = np.zeros(0, np.float32)
        out(ix.addVector(empty), ix.addVector(empty, 5), ix.addVector(np.zeros(3, np.float32)))
        out(ix.addVector(rows[0]))
     """, ["0 0 0", "100"]),
    ("addVectors-no-columns", """
        ids = ix.addVectors(np.zeros((200000, 0), np.float32))
        out(ids.start, ids.end, ix.addVector(rows[0]))
     """, ["0 0 100"]),
    ("queries-of-empty-vectors", """
        out(q.query(np.zeros(0, np.float32), 3), b.query(np.zeros((5, 0), np.float32), 3))
     """, ["-1 -1"]),
    # Objects used after destroy(): every call raises, a second destroy() does nothing.
    ("index-after-destroy", """
        ix2 = _zolvex.createInstance(4)
        ix2.addVectors(rows)
        ix2.destroy()
        out(raised(ix2.getId))
        out(raised(lambda: ix2.addVector(rows[0])))
        out(raised(lambda: ix2.createQuerySession(5)))
        out(raised(ix2.destroy), ix2 == ix2)
     """, ["RuntimeError: in method 'Zolvex_getId', the index was destroyed",
           "RuntimeError: in method 'Zolvex_addVector', the index was destroyed",
           "RuntimeError: in method 'Zolvex_createQuerySession', the index was destroyed",
           "no exception True"]),
    ("session-after-destroy", """
        q.query(rows[0], 3)
        q.destroy()
        out(raised(lambda: q.query(rows[0], 3)))
        out(raised(q.getResultIds))
        out(raised(lambda: q.setListener(None)))
        out(raised(q.destroy))
     """, ["RuntimeError: in method 'ZolvexQuery_query', the query session was destroyed",
           "RuntimeError: in method 'ZolvexQuery_getResultIds', the query session was destroyed",
           "RuntimeError: in method 'ZolvexQuery_setListener', the query session was destroyed",
           "no exception"]),
    ("bulk-after-destroy", """
        b.query(rows[:2], 3)
        b.destroy()
        out(raised(lambda: b.query(rows[:2], 3)))
        out(raised(lambda: b.getResultIds(1)))
        out(raised(b.destroy))
     """, ["RuntimeError: in method 'ZolvexBulkQuery_query', the bulk query was destroyed",
           "RuntimeError: in method 'ZolvexBulkQuery_getResultIds', the bulk query was destroyed",
           "no exception"]),
    # Every wrapper of a destroyed object knows it, and the sessions of a
    # destroyed index go with it.
    ("other-wrappers-after-destroy", """
        q2 = ix.createQuerySession()
        same = ix.getQuerySession(q2.getSessionId())
        q2.destroy()
        out(raised(same.getSessionId))
        parent = q.getParent()
        ix.destroy()
        out(raised(parent.getId))
        out(raised(lambda: q.query(rows[0], 3)))
        out(raised(b.getResults))
     """, ["RuntimeError: in method 'ZolvexQuery_getSessionId', the query session was destroyed",
           "RuntimeError: in method 'Zolvex_getId', the index was destroyed",
           "RuntimeError: in method 'ZolvexQuery_query', the query session was destroyed",
           "RuntimeError: in method 'ZolvexBulkQuery_getResults', the bulk query was destroyed"]),
    # A wrapper of an object destroyed through another wrapper raises, also
    # once the next object of its kind is made (mostly at the same address);
    # one that owns the destroyed object leaves that next object alone.
    ("stale-wrappers-and-the-next-object", """
        kept = []
        called = threading.Semaphore(0)
        class R(_zolvex.ZolvexQueryListener):
            def ZolvexOnResult(self, x):
                kept.append(x)
                called.release()
        class B(_zolvex.ZolvexBulkQueryListener):
            def ZolvexOnResult(self, x):
                kept.append(x)
        def by_id(ix):
            s = ix.createQuerySession()
            return s, ix.getQuerySession(s.getSessionId()), ix.createQuerySession
        def by_result(ix):
            s = ix.createQuerySession()
            s.setListener(R())
            s.query(rows[0], 2)
            called.acquire()
            return s, kept[-1], ix.createQuerySession
        def by_bulk_result(ix):
            b = ix.createBulkQuerySession()
            b.setListener(B())
            b.query(rows[:3], 2)
            b.setListener(None)  # waits for the callback
            return b, kept[-1], ix.createBulkQuerySession
        def by_parent(ix):
            ix2 = _zolvex.createInstance(4)
            return ix2, ix2.createQuerySession().getParent(), lambda: _zolvex.createInstance(4)
        for how, tries in ((by_id, 50), (by_result, 50), (by_bulk_result, 50), (by_parent, 10)):
            stale = 0
            for i in range(tries):
                obj, other, make_next = how(ix)
                obj.destroy()
                nxt = make_next()
                stale += raised(lambda: other.setRadius(5)).startswith("RuntimeError")
                nxt.destroy()
            out(how.__name__, stale)
        for how in (by_id, by_parent):
            obj, other, make_next = how(ix)
            other.thisown = True
            obj.destroy()
            nxt = make_next()
            del other
            gc.collect()
            out(raised(lambda: nxt.setRadius(5)))
            nxt.destroy()
     """, ["by_id 50", "by_result 50", "by_bulk_result 50", "by_parent 10", "no exception", "no exception"]),
    # Services keep their sessions in sets and dicts and take each out after
    # destroy(): from other threads, and from inside the object's own
    # result callback (through the wrapper the callback is handed).
    ("destroyed-wrappers-in-sets-and-dicts", """
        sessions = [ix.createQuerySession() for _ in range(200)]
        live, info = set(sessions), {s: i for i, s in enumerate(sessions)}
        def end(part):
            for s in part:
                s.destroy()
                live.discard(s)
                info.pop(s, None)
        threads = [threading.Thread(target=end, args=(sessions[t::4],)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out(len(live), len(info), len(set(sessions)))
        found, called = [], threading.Semaphore(0)
        class R(_zolvex.ZolvexQueryListener):
            def ZolvexOnResult(self, s):
                s.destroy()
                found.append(byq.pop(s, None))
                called.release()
        class B(_zolvex.ZolvexBulkQueryListener):
            def ZolvexOnResult(self, s):
                s.destroy()
                found.append(byq.pop(s, None))
                called.release()
        byq = {}
        for i in range(50):
            s = ix.createQuerySession()
            s.setListener(R())
            byq[s] = i
            s.query(rows[i], 3)
        for i in range(20):
            s = ix.createBulkQuerySession()
            s.setListener(B())
            byq[s] = 50 + i
            s.query(rows[i:i + 2], 3)
        for i in range(70):
            called.acquire()
        out(len(byq), sorted(f for f in found if f is not None) == list(range(70)))
     """, ["0 0 200", "0 True"]),
    # A view of a session's results keeps them after destroy(), also of its index.
    ("views-outlive-destroy", """
        q.query(rows[5], 10)
        ids, dists, record = q.getResultIds(), q.getResultDists(), q.getResults()
        expected = ids.tolist(), dists.tolist()
        q.destroy()
        busy = [ix.createQuerySession() for _ in range(8)]
        for s in busy:
            s.query(rows[60], 10)
            s.getResultIds()
        out((ids.tolist(), dists.tolist()) == expected, ids[0], dists[0], record.count)
        q3 = ix.createQuerySession()
        q3.query(rows[9], 4)
        last = q3.getResultIds()[1:3]
        kept = last.tolist()
        ix.destroy()
        gc.collect()
        out(last.tolist() == kept)
     """, ["True 5 0.0 10", "True"]),
    # Listeners nobody else holds: the object holds the one set on it.
    ("unheld-query-listener", """
        calls = []
        done = threading.Event()
        class L(_zolvex.ZolvexQueryListener):
            def ZolvexOnFilter(self, s, i):
                calls.append(i)
                return 0
            def ZolvexOnResult(self, s):
                done.set()
        q.setListener(L(), 1)
        gc.collect()
        q.query(rows[0], 3)
        out(len(q.getResultIds()), done.wait(10), len(calls) > 0)
     """, ["3 True True"]),
    ("unheld-bulk-listener", """
        done = threading.Event()
        class L(_zolvex.ZolvexBulkQueryListener):
            def ZolvexOnResult(self, x):
                done.set()
        b.setListener(L())
        gc.collect()
        b.query(rows[:3], 2)
        out(done.wait(10), b.getResultIds(1).shape)
     """, ["True (3, 2)"]),
    # Listeners replaced while the core still calls the one before.
    ("listener-replaced-while-called", """
        class L(_zolvex.ZolvexQueryListener):
            def ZolvexOnFilter(self, s, i):
                return 0
            def ZolvexOnResult(self, s):
                sum(range(200))
        found = 0
        for i in range(300):
            q.setListener(L(), 1)
            q.query(rows[i % 100], 5)
            found += len(q.getResultIds())
        q.setListener(None)
        out(found)
     """, ["1500"]),
    ("unheld-index-listener", """
        done = threading.Event()
        class L(_zolvex.ZolvexIndexListener):
            def ZolvexOnIndexUpdate(self, x, count, total):
                done.set()
        ix.addVectors(np.random.default_rng(2).random((20000, 4), dtype=np.float32))
        ix.setIndexListener(L())
        gc.collect()
        ix.waitForIndexReady()
        out(done.wait(30))
     """, ["True"]),
    # A filter that destroys its session, or the whole index, in the middle
    # of the search calling it: the search's later calls find no listener.
    ("filter-destroys-its-session", FILTER_DESTROYS.replace("VICTIM", "s"), ["no exception", RAISED_AFTER, "True", "True"]),
    ("filter-destroys-the-index", FILTER_DESTROYS.replace("VICTIM", "ix"), ["no exception", RAISED_AFTER, "True", "True"]),
    # One thread destroys what others are calling into: they get the
    # destroyed error, and the object ends after the last call in it.
    ("destroy-while-queried", race("ix.createQuerySession()", "s.query(more[i], 20); s.getResultIds()",
                                   "[s.destroy() for s in sessions]"), ["ok"]),
    ("destroy-while-bulk-queried", race("ix.createBulkQuerySession()", "s.query(more[:300], 10); s.getResultIds(1)",
                                        "[s.destroy() for s in sessions]"), ["ok"]),
    ("destroy-index-while-queried", race("ix.createQuerySession()", "s.query(more[i], 20); s.getResultIds()",
                                         "ix.destroy()"), ["ok"]),
    # One session with a listener driven by three threads at once: a start
    # while another query runs (or is being started) is refused with -1, and
    # the session never wedges; it answers normally afterwards.
    ("one-session-three-threads", """
        more = np.random.default_rng(4).random((2000, 4), dtype=np.float32)
        ix.addVectors(more)
        ix.waitForIndexReady()
        class L(_zolvex.ZolvexQueryListener):
            def ZolvexOnResult(self, s):
                pass
        for enable in (0, 1):
            s = ix.createQuerySession()
            s.setListener(L(), enable)
            rcs = []
            def drive(t):
                for i in range(150):
                    rcs.append(s.query(more[(t * 131 + i) % 2000], 5))
                    s.getResultIds()
            threads = [threading.Thread(target=drive, args=(t,)) for t in range(3)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            out(set(rcs) <= {-1, 0}, 0 in rcs, s.query(rows[7], 3), s.getResults(1).tolist()[0])
            s.destroy()
     """, ["True True 0 7", "True True 0 7"]),
    # The interpreter exits while other threads are inside the core: they end
    # quietly, not through an abort.
    ("exit-with-calls-in-flight", """
        more = np.random.default_rng(3).random((20000, 4), dtype=np.float32)
        ix.addVectors(more)
        def loop(call):
            while True:
                call()
        class L(_zolvex.ZolvexQueryListener):
            def ZolvexOnFilter(self, s, i):
                return 0
            def ZolvexOnResult(self, s):
                pass
        def query_with_filter():
            s = ix.createQuerySession()
            s.setListener(L(), 1)
            loop(lambda: s.query(more[0], 50))
        calls = [query_with_filter, lambda: loop(lambda: q.query(more[1], 50)),
                 lambda: loop(lambda: b.query(more[:200], 10)),
                 lambda: loop(lambda: ix.isIndexReady())]
        for c in calls:
            threading.Thread(target=c, daemon=True).start()
        threading.Event().wait(0.3)
        out("exiting")
     """, ["exiting"]),
]


@pytest.mark.parametrize("body,expected", [c[1:] for c in CHILD_CASES], ids=[c[0] for c in CHILD_CASES])
def test_in_a_child_process(tmp_path, body, expected):
    r, reported = run_child(tmp_path, body)
    assert r.returncode == 0, "exit %d\n%s\n%s" % (r.returncode, r.stdout[-2000:], r.stderr[-3000:])
    assert reported == expected, r.stderr[-3000:]


# (call with an empty vector, what the stand-in core receives)
EMPTY_VECTORS = [
    (lambda ix: ix.addVector(np.zeros(0, np.float32)), "addVector (nil) -1 0"),
    (lambda ix: ix.addVector([], 3), "addVector (nil) -1 3"),
    (lambda ix: ix.addVectors(np.zeros((7, 0), np.float32)), "addVectors (nil) 7 -1"),
    (lambda ix: ix.createQuerySession().query(np.zeros(0, np.float32), 3), "query (nil) -1 3"),
    (lambda ix: ix.createBulkQuerySession().query(np.zeros((2, 0), np.float32), 3), "bulk query (nil) 2 -1 3"),
]


@pytest.mark.parametrize("call,received", EMPTY_VECTORS)
def test_empty_vectors_reach_the_core_as_no_data(index, fake, call, received):
    call(index)
    assert fake.last_call() == received


def read_only_copy(v):
    r = v.copy()
    r.flags.writeable = False
    return r


# Arrays normalize() must not rewrite: (case, make from a writeable float32 array)
READ_ONLY = [
    ("over-bytes", lambda v: np.frombuffer(v.tobytes(), np.float32)),
    ("flag-cleared", read_only_copy),
]


@pytest.mark.parametrize("make", [c[1] for c in READ_ONLY], ids=[c[0] for c in READ_ONLY])
def test_normalize_refuses_read_only_arrays(index, fake, make):
    v = make(np.array([3.0, 4.0], np.float32))
    before = v.tolist()
    with pytest.raises(ValueError, match=r"^Array must be writeable.*float32.*read-only array was given$"):
        index.normalize(v)
    assert v.tolist() == before and not fake.last_call().startswith("normalize")


class QueryListener(_zolvex.ZolvexQueryListener):
    def ZolvexOnResult(self, q):
        pass


class BulkListener(_zolvex.ZolvexBulkQueryListener):
    def ZolvexOnResult(self, b):
        pass


class IndexListener(_zolvex.ZolvexIndexListener):
    def ZolvexOnIndexUpdate(self, ix, count, total):
        pass


# (object the listener is set on, how it is set, listener type)
OWNERS = {
    "query": (lambda ix: ix.createQuerySession(), lambda o, l: o.setListener(l, 1), QueryListener),
    "bulk": (lambda ix: ix.createBulkQuerySession(), lambda o, l: o.setListener(l), BulkListener),
    "index": (lambda ix: ix, lambda o, l: o.setIndexListener(l), IndexListener),
}

# (owner, what ends its hold on the listener)
LETTING_GO = [
    ("query", "replaced"), ("query", "cleared"), ("query", "destroyed"), ("query", "index-destroyed"),
    ("bulk", "replaced"), ("bulk", "cleared"), ("bulk", "destroyed"), ("bulk", "index-destroyed"),
    ("index", "replaced"), ("index", "cleared"), ("index", "destroyed"),
]


@pytest.mark.parametrize("owner,end", LETTING_GO, ids=["-".join(c) for c in LETTING_GO])
def test_an_object_holds_its_listener_until_it_lets_go(fake, owner, end):
    make, set_listener, listener_type = OWNERS[owner]
    ix = _zolvex.createInstance(DIM)
    obj = make(ix)
    listener = listener_type()
    alive = weakref.ref(listener)
    set_listener(obj, listener)
    del listener
    gc.collect()
    assert alive() is not None
    if end == "replaced":
        set_listener(obj, listener_type())
    elif end == "cleared":
        set_listener(obj, None)
    elif end == "destroyed":
        obj.destroy()
    else:
        ix.destroy()
    gc.collect()
    assert alive() is None
    ix.destroy()


STUCK = """
    entered = threading.Event()
    class Stuck(_zolvex.ZolvexQueryListener):
        def ZolvexOnFilter(self, s, i):
            entered.set()
            threading.Event().wait()  # never returns
            return 0
        def ZolvexOnResult(self, s):
            pass
    listener = Stuck()
    q.setListener(listener, 1)
    q.query(rows[0], 3)
    out(entered.wait(10))
"""


@pytest.mark.parametrize("lib", [fake_path(), REAL_LIB], ids=["stand-in", "core"])
def test_exit_gives_up_on_a_callback_that_never_returns(tmp_path, lib):
    r, reported = run_child(tmp_path, STUCK, lib=lib, timeout=30)
    assert r.returncode == 0, r.stderr[-3000:]
    assert reported == ["True"]
    # The core may have several search workers stuck in it.
    assert re.search(r"^zolvex: exiting without waiting further for 'ZolvexQueryListener.ZolvexOnFilter' "
                     r"\(\d+ calls? still running after 3000 ms\)$", r.stderr, re.M), r.stderr[-3000:]


# The process ends while a callback still works, past the exit's wait for
# it: the callback needs the interpreter lock again while the interpreter
# finalises (an object of the main module sleeps in its __del__ meanwhile),
# which ends the callback's thread. The process still ends as its program
# says (sys.exit(3), falling off the end, an uncaught exception).
EXIT_DURING_CALLBACK = """
    import time
    entered = threading.Event()
    def busy():
        entered.set()
        while True:
            WORK
    class Bulk(_zolvex.ZolvexBulkQueryListener):
        def ZolvexOnResult(self, b):
            busy()
    class Session(_zolvex.ZolvexQueryListener):
        def ZolvexOnFilter(self, s, i):
            busy()
        def ZolvexOnResult(self, s):
            busy()
    class Slow:
        def __del__(self):
            time.sleep(0.3)
    slow = Slow()
    START
    out(entered.wait(10))
    END
"""

# (case, what the callback does, how it starts, how the program ends, exit status)
EXIT_CASES = [
    ("bulk-listener-sleeps", "time.sleep(0.01)", "listener = Bulk(); b.setListener(listener); b.query(rows[:20], 5)",
     "sys.exit(3)", 3),
    ("result-callback-sleeps", "time.sleep(0.01)", "listener = Session(); q.setListener(listener); q.query(rows[0], 5)",
     "pass", 0),
    ("filter-computes", "sum(range(1000))", "listener = Session(); q.setListener(listener, 1); q.query(rows[0], 5)",
     "raise ValueError('the end')", 1),
]


def test_exit_while_a_callback_works_ends_with_the_programs_status(tmp_path):
    # Each case three times, all at once: each run waits out the exit's 3 s.
    runs = []
    for name, work, start, end, status in EXIT_CASES:
        body = EXIT_DURING_CALLBACK.replace("WORK", work).replace("START", start).replace("END", end)
        for i in range(3):
            d = tmp_path / ("%s-%d" % (name, i))
            d.mkdir()
            runs.append((name, status, d, body))
    with ThreadPoolExecutor(len(runs)) as pool:
        done = list(pool.map(lambda run: run_child(run[2], run[3], timeout=60), runs))
    for (name, status, _, _), (r, reported) in zip(runs, done):
        assert r.returncode == status, "%s: exit %d\n%s\n%s" % (name, r.returncode, r.stdout[-2000:], r.stderr[-3000:])
        assert reported == ["True"], name
        assert "terminate called" not in r.stderr and "Caught signal" not in r.stdout + r.stderr, name
        assert "exiting without waiting further" in r.stderr, name
