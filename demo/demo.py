"""The Python module at work: index random vectors, query with a filter
listener, answer a bulk query through a listener, and measure recall against
NumPy's brute force.

    PYTHONPATH=build/python python3.11 demo/demo.py build/libzolvex.so

The library's own log goes to a file beside the library (named at the end),
so that what is printed here stays short."""
import os
import sys
import threading
import time
import traceback

import numpy as np

import zolvex

DIM = 32
COUNT = 20000
QUERIES = 200
K = 10


class EvenIdsOnly(zolvex.ZolvexQueryListener):
    """Keeps the candidates with an even id; called on the search threads."""

    def __init__(self):
        super().__init__()
        self.calls = 0
        self.threads = set()

    def ZolvexOnFilter(self, query, id):
        self.calls += 1
        self.threads.add(threading.get_ident())
        return id % 2  # non-zero excludes

    def ZolvexOnResult(self, query):
        pass


class BulkDone(zolvex.ZolvexBulkQueryListener):
    def __init__(self):
        super().__init__()
        self.calls = 0
        self.done = threading.Event()

    def ZolvexOnResult(self, bulk):
        self.calls += 1
        self.done.set()


def run(lib, say):
    assert zolvex.zolvex_init(lib, None, None) == 0, "cannot load " + lib
    rng = np.random.default_rng(1)
    vectors = rng.random((COUNT, DIM), dtype=np.float32)
    queries = rng.random((QUERIES, DIM), dtype=np.float32)

    start = time.monotonic()
    index = zolvex.createInstance(DIM)
    index.addVectors(vectors)
    index.waitForIndexReady()
    say("Python: %d vectors of dimension %d indexed in %.2f s" % (COUNT, DIM, time.monotonic() - start))

    session = index.createQuerySession()
    listener = EvenIdsOnly()
    session.setListener(listener, 1)
    odd = 0
    for q in queries[:20]:
        session.query(q, K)
        odd += int((session.getResultIds() % 2).sum())
    session.destroy()
    say("Python: 20 queries with a filter listener: %d odd ids in the answers; the filter ran %d times on %d "
        "search threads" % (odd, listener.calls, len(listener.threads)))

    bulk = index.createBulkQuerySession()
    bulk_listener = BulkDone()
    bulk.setListener(bulk_listener)
    bulk.query(queries, K)
    bulk_listener.done.wait(60)
    found = bulk.getResultIds(1)
    bulk.destroy()
    truth = np.argsort(((vectors[None, :, :] - queries[:, None, :]) ** 2).sum(axis=2), axis=1)[:, :K]
    recall = np.mean([len(set(found[i].tolist()) & set(truth[i].tolist())) / K for i in range(QUERIES)])
    say("Python: bulk query of %d vectors, its listener called %d time(s): recall@%d %.3f against brute force"
        % (QUERIES, bulk_listener.calls, K, recall))
    index.destroy()


def main():
    lib = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/libzolvex.so")
    log_path = os.path.join(os.path.dirname(lib), "demo_python.log")
    out = os.fdopen(os.dup(1), "w", buffering=1)
    sys.stdout.flush()
    sys.stderr.flush()
    with open(log_path, "w") as log:
        os.dup2(log.fileno(), 1)
        os.dup2(log.fileno(), 2)

    def say(text):
        print(text, file=out)

    try:
        run(lib, say)
    except BaseException:
        traceback.print_exc(file=out)
        sys.exit(1)
    say("(library log: %s)" % log_path)


if __name__ == "__main__":
    main()
