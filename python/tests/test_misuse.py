"""What a user can type must not crash the interpreter: empty and refused
answers, zero-length vectors, read-only arrays, objects used after destroy(),
listeners nobody holds and callbacks that never return.

Cases that crashed run against the real core library (ZOLVEX_LIB), each in a
process of its own, so that a crash fails one case and not the run."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _zolvex
from conftest import REAL_LIB, fake_path

DIM = 4

# Every child starts with an indexed index `ix` of 100 vectors `rows`, a query
# session `q` and a bulk query `b`; it reports with out(...).
PRELUDE = """
import gc, sys, threading
import numpy as np
import _zolvex
assert _zolvex.zolvex_init(sys.argv[1], None, None) == 0
rows = np.random.default_rng(1).random((100, 4), dtype=np.float32)
ix = _zolvex.createInstance(4)
ix.addVectors(rows)
ix.waitForIndexReady()
q = ix.createQuerySession()
b = ix.createBulkQuerySession()

def out(*args):
    print("OUT", *args, flush=True)

def raised(call):
    try:
        call()
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)
    return "no exception"
"""


def run_child(body, lib=REAL_LIB, timeout=60, env=None):
    code = PRELUDE + textwrap.dedent(body)
    environ = dict(os.environ, PYTHONPATH=os.path.dirname(_zolvex.__file__), **(env or {}))
    return subprocess.run([sys.executable, "-c", code, lib], capture_output=True, text=True, timeout=timeout,
                          env=environ)


def outputs(r):
    return [line[4:] for line in r.stdout.splitlines() if line.startswith("OUT ")]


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
]


@pytest.mark.parametrize("body,expected", [c[1:] for c in CHILD_CASES], ids=[c[0] for c in CHILD_CASES])
def test_in_a_child_process(body, expected):
    r = run_child(body)
    assert r.returncode == 0, "exit %d\n%s\n%s" % (r.returncode, r.stdout[-2000:], r.stderr[-3000:])
    assert outputs(r) == expected, r.stderr[-3000:]
