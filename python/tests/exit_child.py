"""Run by test_listeners_engine.py as a process of its own, which ends while
the core still works and calls listeners. argv: library, number of rows,
the file it reports into (the core's log shares standard output).

The exit handler `late` is registered before the module is imported, so it
runs after the module's own handler (they run last-in first-out): it sees an
interpreter that is shutting down. It releases the listeners the core still
holds, then makes the core call them; finally it adds more vectors, so that
indexing threads are at work when the process ends."""
import atexit
import sys
import threading


def report(line):
    with open(sys.argv[3], "a") as f:
        print(line, file=f)


def late():
    global index_listener, filter_listener
    before = len(calls)
    report("ready at shutdown: %d" % index.isIndexReady())
    del index_listener, filter_listener
    # Waits for the pending adds (the index listener's turn), then filters.
    session.query(rows[0], 10)
    ids = session.getResultIds().tolist()
    report("late query: %d ids, odd ones kept: %s" % (len(ids), any(i % 2 for i in ids)))
    report("listener calls after shutdown: %d" % (len(calls) - before))
    index.addVectors(rows)
    index.setIndexListener(third)


atexit.register(late)

import numpy as np  # noqa: E402

import _zolvex  # noqa: E402

assert _zolvex.zolvex_init(sys.argv[1], None, None) == 0
calls = []


class Ready(_zolvex.ZolvexIndexListener):
    def ZolvexOnIndexUpdate(self, ix, count, total):
        calls.append(threading.get_ident())


class Odd(_zolvex.ZolvexQueryListener):
    def ZolvexOnFilter(self, q, id):
        calls.append(threading.get_ident())
        return id % 2

    def ZolvexOnResult(self, q):
        calls.append(threading.get_ident())


rows = np.random.default_rng(7).random((int(sys.argv[2]), 32), dtype=np.float32)
index = _zolvex.createInstance(32)
index.addVectors(rows[:100])
session = index.createQuerySession()
filter_listener = Odd()
session.setListener(filter_listener, 1)
session.query(rows[0], 10)
assert all(i % 2 == 0 for i in session.getResultIds().tolist())
index.addVectors(rows)
index_listener = Ready()
index.setIndexListener(index_listener)  # called when indexing ends: after shutdown
third = Ready()
