"""Run by test_teardown.py as a process of its own: a program that destroys
its index at its end while listeners still run. argv: library, case, the
file it reports into (the core's log shares standard output).

Cases (how the program ends):
  last-line   the script's last line destroys the index while a bulk
              listener (0.3 s left) and an index listener (1 s left) run
  atexit      the same destroy() in an exit handler registered after the
              module's import (it runs before the module's own)
  early-exit  an exit handler registered before the import (it runs after
              the module's own) destroys the index while a result listener
              sleeps 3.5 s, longer than the module's exit waits for it
Reports "destroyed" once destroy() has returned."""
import atexit
import sys
import threading
import time

case = sys.argv[2]


def destroy():
    index.destroy()
    with open(sys.argv[3], "a") as f:
        print("destroyed", file=f)


if case == "early-exit":
    atexit.register(destroy)

import numpy as np  # noqa: E402

import _zolvex  # noqa: E402

assert _zolvex.zolvex_init(sys.argv[1], None, None) == 0
DIM = 16
rows = np.random.default_rng(3).random((3000, DIM), dtype=np.float32)
index = _zolvex.createInstance(DIM)
index.addVectors(rows[:500])
index.waitForIndexReady()
inside = {name: threading.Event() for name in ("bulk", "index", "result")}


def slow(name, seconds):
    inside[name].set()
    time.sleep(seconds)


class Bulk(_zolvex.ZolvexBulkQueryListener):
    def ZolvexOnResult(self, b):
        slow("bulk", 0.3)


class Ready(_zolvex.ZolvexIndexListener):
    def ZolvexOnIndexUpdate(self, ix, count, total):
        slow("index", 1.0)


class Result(_zolvex.ZolvexQueryListener):
    def ZolvexOnResult(self, q):
        slow("result", 3.5)


if case == "early-exit":
    session = index.createQuerySession()
    session.setListener(Result())
    session.query(rows[0], 5)
    inside["result"].wait()
else:
    bulk = index.createBulkQuerySession()
    bulk.setListener(Bulk())
    index.addVectors(rows[500:])
    index.setIndexListener(Ready())
    inside["index"].wait()
    bulk.query(rows[:20], 5)
    inside["bulk"].wait()
    if case == "atexit":
        atexit.register(destroy)
    else:
        destroy()
