"""What a user can type must not crash the interpreter: empty and refused
answers, zero-length vectors, read-only arrays, objects used after destroy(),
listeners nobody holds and callbacks that never return.

Cases that crashed run against the real core library (ZOLVEX_LIB), each in a
process of its own, so that a crash fails one case and not the run."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _zolvex
from conftest import REAL_LIB, fake_path

DIM = 4

# Every child starts with an indexed index `ix` of 100 vectors `rows`, a query
# session `q` and a bulk query `b`; it reports with out(...), into a file of
# its own (the core's log shares standard output).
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
    with open(sys.argv[2], "a") as f:
        print(*args, file=f)

def raised(call):
    try:
        call()
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)
    return "no exception"
"""


def run_child(tmp_path, body, lib=REAL_LIB, timeout=60):
    """Runs the prelude and body in a new interpreter; returns the finished
    process and the lines it reported."""
    code = PRELUDE + textwrap.dedent(body)
    report = tmp_path / "out.txt"
    report.write_text("")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_zolvex.__file__))
    r = subprocess.run([sys.executable, "-c", code, lib, str(report)], capture_output=True, text=True,
                       timeout=timeout, env=env)
    return r, report.read_text().splitlines()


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
