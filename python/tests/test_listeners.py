"""Listener types and their bridges: Python listeners called from the core's
threads, failures reported as unraisable, and no call into an interpreter
that is shutting down."""
import gc
import os
import subprocess
import sys
import threading
import time
import weakref

import numpy as np
import pytest

import _zolvex
from conftest import catching_unraisable, fake_path

DIM = 4


@pytest.fixture
def filled(index):
    rows = np.random.default_rng(3).random((30, DIM), dtype=np.float32)
    index.addVectors(rows)
    return index, rows


def wait_for(cond, timeout=5.0):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.005)


# (type, its method without a default, the arguments it takes)
LISTENER_TYPES = [
    (_zolvex.ZolvexQueryListener, "ZolvexOnResult", (None,)),
    (_zolvex.ZolvexBulkQueryListener, "ZolvexOnResult", (None,)),
    (_zolvex.ZolvexIndexListener, "ZolvexOnIndexUpdate", (None, 1, 2)),
]


@pytest.mark.parametrize("base,method,args", LISTENER_TYPES, ids=lambda v: getattr(v, "__name__", None))
def test_listener_types_are_for_subclassing(base, method, args):
    name = base.__name__
    assert base.__module__ == "zolvex"
    with pytest.raises(RuntimeError, match=r"^accessing abstract class or protected constructor$"):
        base()
    sub = type("Sub", (base,), {})
    listener = sub()  # no __init__ of its own
    with pytest.raises(TypeError, match=r"^new_%s expected 0 arguments, got 1$" % name):
        sub(1)
    with pytest.raises(TypeError, match=r"^new_%s\(\) does not take keyword arguments$" % name):
        sub(x=1)
    with pytest.raises(RuntimeError, match="%s::%s" % (name, method)):
        getattr(listener, method)(*args)


@pytest.mark.parametrize("base", [t[0] for t in LISTENER_TYPES], ids=lambda t: t.__name__)
def test_disown(base):
    disown = getattr(_zolvex, "disown_" + base.__name__)
    text = r"^in method 'disown_%s', argument 1 of type '%s \*'$" % (base.__name__, base.__name__)
    assert disown(None) is None
    for wrong in (1, _zolvex.ZolvexResults()):
        with pytest.raises(TypeError, match=text):
            disown(wrong)

    sub = type("Sub", (base,), {})
    # The function: the bridge keeps the object, whose own flag stays set.
    listener = sub()
    alive = weakref.ref(listener)
    assert disown(listener) is None and listener.thisown
    del listener
    gc.collect()
    assert alive() is not None

    # The method: a weak proxy back, the own flag cleared, the object kept.
    listener = sub()
    alive = weakref.ref(listener)
    proxy = listener.__disown__()
    assert isinstance(proxy, weakref.ProxyType) and not listener.thisown
    del listener
    gc.collect()
    assert alive() is not None and proxy.thisown is False


def test_base_methods(fake):
    class Q(_zolvex.ZolvexQueryListener):
        pass

    q = Q()
    assert _zolvex.ZolvexQueryListener.ZolvexOnFilter(q, None, 3) == 0
    with pytest.raises(RuntimeError, match="ZolvexQueryListener::ZolvexOnResult"):
        q.ZolvexOnResult(None)
    with pytest.raises(TypeError, match=r"^in method 'ZolvexQueryListener_ZolvexOnFilter', argument 3 of type 'uint32_t'$"):
        q.ZolvexOnFilter(None, "x")


def test_filter_and_result_callbacks(filled):
    index, rows = filled
    calls = []

    class Odd(_zolvex.ZolvexQueryListener):
        def ZolvexOnFilter(self, q, id):
            return id % 2 == 1  # True excludes

        def ZolvexOnResult(self, q):
            calls.append((q, threading.get_ident()))

    session = index.createQuerySession()
    listener = Odd()
    session.setListener(listener, 1)
    assert session.query(rows[0], 10) == 0
    ids = session.getResultIds().tolist()
    assert ids and all(i % 2 == 0 for i in ids)
    wait_for(lambda: calls)
    q, thread = calls[0]
    assert q == session and q is not session  # a new wrapper of the same session
    assert thread != threading.get_ident()  # called on the core's thread
    session.destroy()


def test_filter_default_keeps_every_candidate(filled):
    index, rows = filled

    class OnlyResult(_zolvex.ZolvexQueryListener):
        def ZolvexOnResult(self, q):
            pass

    session = index.createQuerySession()
    listener = OnlyResult()  # kept referenced while the core may call it
    session.setListener(listener, 1)
    session.query(rows[0], 30)
    assert sorted(session.getResultIds().tolist()) == list(range(30))
    session.destroy()


def test_callback_failures_are_reported_and_the_core_goes_on(filled):
    index, rows = filled

    class Undecided:
        def __bool__(self):
            raise TypeError("undecided")

    class Bad(_zolvex.ZolvexQueryListener):
        def ZolvexOnFilter(self, q, id):
            return Undecided() if id == 0 else 0

        def ZolvexOnResult(self, q):
            raise ValueError("listener failed")

    session = index.createQuerySession()
    listener = Bad()
    session.setListener(listener, 1)
    with catching_unraisable() as seen:
        session.query(rows[0], 3)
        assert session.getResultIds()[0] == 0  # the bad answer keeps the candidate
        wait_for(lambda: len(seen) >= 2)
    assert (TypeError, "undecided") in [s[:2] for s in seen]
    assert any(s[0] is ValueError and "Error detected when calling 'ZolvexQueryListener.ZolvexOnResult'" in s[2]
               for s in seen)
    assert any("in output value of type 'int'" in s[2] for s in seen)
    session.destroy()


def test_index_listener_called_at_once_on_the_calling_thread(filled):
    index, rows = filled
    seen = []

    class Ready(_zolvex.ZolvexIndexListener):
        def ZolvexOnIndexUpdate(self, ix, count, total):
            seen.append((ix, count, total, threading.get_ident()))

    listener = Ready()
    index.setIndexListener(listener)
    assert len(seen) == 1
    ix, count, total, thread = seen[0]
    assert ix == index and (count, total) == (30, 30) and thread == threading.get_ident()

    class Missing(_zolvex.ZolvexIndexListener):
        pass

    missing = Missing()
    with catching_unraisable() as reported:
        index.setIndexListener(missing)
    assert len(reported) == 1
    exc, text, context = reported[0]
    assert exc is RuntimeError and "ZolvexIndexListener::ZolvexOnIndexUpdate" in text
    assert "Error detected when calling 'ZolvexIndexListener.ZolvexOnIndexUpdate'" in context


def test_bulk_listener(filled):
    index, rows = filled
    done = threading.Event()
    seen = []

    class Bulk(_zolvex.ZolvexBulkQueryListener):
        def ZolvexOnResult(self, b):
            seen.append(b)
            done.set()

    bulk = index.createBulkQuerySession()
    listener = Bulk()
    bulk.setListener(listener)
    assert bulk.query(rows[:4], 2) == 0
    assert done.wait(5)
    assert len(seen) == 1 and isinstance(seen[0], _zolvex.ZolvexBulkQuery)
    assert bulk.getResultIds(1)[:, 0].tolist() == [0, 1, 2, 3]
    bulk.destroy()


def test_disowned_listener_lives_on(filled):
    index, rows = filled
    results = []

    class Keep(_zolvex.ZolvexQueryListener):
        def ZolvexOnResult(self, q):
            results.append(1)

    listener = Keep()
    proxy = listener.__disown__()
    assert isinstance(proxy, weakref.ProxyType) and not listener.thisown
    _zolvex.disown_ZolvexQueryListener(listener)  # a second disown changes nothing
    session = index.createQuerySession()
    session.setListener(listener)
    del listener
    proxy.ZolvexOnResult(None)  # still alive
    session.query(rows[1], 2)
    session.getResultIds()
    wait_for(lambda: len(results) >= 2)
    session.destroy()


def test_a_listener_does_not_take_the_lock_while_waiting(filled, fake):
    """A callback arriving while a Python thread waits in the core gets the lock."""
    index, rows = filled
    got = threading.Event()

    class Ready(_zolvex.ZolvexIndexListener):
        def ZolvexOnIndexUpdate(self, ix, count, total):
            got.set()

    fake.delay_ms(200)  # the stand-in then reports from a thread of its own
    listener = Ready()
    index.setIndexListener(listener)
    index.waitForIndexReady()
    assert got.wait(5)


def test_callbacks_after_shutdown_do_nothing():
    """A core thread keeps calling a listener while and after the interpreter
    exits: it must neither crash nor hang, and late calls answer 0."""
    child = os.path.join(os.path.dirname(__file__), "late_callback_child.py")
    env = dict(os.environ, FAKE_CORE_TICKER="1", PYTHONPATH=os.path.dirname(_zolvex.__file__))
    r = subprocess.run([sys.executable, child, fake_path()], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    assert "fake core: callbacks answered non-zero while alive: 1\n" in r.stderr
    assert "fake core: late callback answered 0\n" in r.stderr
