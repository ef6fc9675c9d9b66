"""Run by test_listeners.py with FAKE_CORE_TICKER=1: the stand-in core keeps
calling the filter callback from its own thread until the process exits, and
once more from its exit handler, after the interpreter has gone."""
import sys
import time

import numpy as np

import _zolvex

assert _zolvex.zolvex_init(sys.argv[1], None, None) == 0
index = _zolvex.createInstance(2)
index.addVector(np.zeros(2, np.float32))
session = index.createQuerySession()


class Busy(_zolvex.ZolvexQueryListener):
    def ZolvexOnFilter(self, q, id):
        return 5

    def ZolvexOnResult(self, q):
        pass


listener = Busy()
listener.__disown__()  # the core may call it for the rest of the process
session.setListener(listener, 1)  # starts the calls
time.sleep(0.1)
# Falling off the end: the interpreter shuts down under the calls.
