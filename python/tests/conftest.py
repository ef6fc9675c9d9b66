"""Shared fixtures of the Python module's tests.

CTest runs each test module with PYTHONPATH at the build tree's python/ folder,
ZOLVEX_LIB naming the real libzolvex.so and ZOLVEX_FAKE_DIR the folder of the
stand-in core libraries (tests/fake_core). Run by hand, the defaults point
into ../../build.
"""
import contextlib
import ctypes
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

_BUILD = os.path.join(os.path.dirname(__file__), "..", "..", "build")
FAKE_DIR = os.path.abspath(os.environ.get("ZOLVEX_FAKE_DIR", os.path.join(_BUILD, "python", "tests", "fake_core")))
REAL_LIB = os.path.abspath(os.environ.get("ZOLVEX_LIB", os.path.join(_BUILD, "libzolvex.so")))
if "PYTHONPATH" not in os.environ:
    sys.path.insert(0, os.path.abspath(os.path.join(_BUILD, "python")))

import _zolvex  # noqa: E402


def fake_path(variant=""):
    """Path of a stand-in core library: "" is the working one, else "b", "v2", "noutils", ..."""
    return os.path.join(FAKE_DIR, "libfakezolvex%s.so" % ("_" + variant if variant else ""))


class FakeCore:
    """The test controls the stand-in library exports, reached through ctypes."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.fake_core_last_call.restype = ctypes.c_char_p
        self.lib.fake_core_set_delay_ms.argtypes = [ctypes.c_int]
        self.lib.fake_core_set_id_base.argtypes = [ctypes.c_uint32]

    def last_call(self):
        return self.lib.fake_core_last_call().decode()

    def delay_ms(self, ms):
        self.lib.fake_core_set_delay_ms(ms)

    def id_base(self, base):
        self.lib.fake_core_set_id_base(base)


@pytest.fixture(scope="module")
def fake():
    """The working stand-in, bound as the module's core library."""
    assert _zolvex.zolvex_init(fake_path(), None, None) == 0
    core = FakeCore(fake_path())
    yield core
    core.delay_ms(0)
    core.id_base(0)


@pytest.fixture
def index(fake):
    """A fresh 4-dimensional index of the stand-in, destroyed afterwards."""
    ix = _zolvex.createInstance(4)
    yield ix
    fake.delay_ms(0)
    fake.id_base(0)
    ix.destroy()


@contextlib.contextmanager
def catching_unraisable():
    """Collects what the module reports as unraisable (from any thread) as
    (exception type, exception text, context text) tuples. Used inside a test
    body: pytest installs its own hook around each test call."""
    seen = []

    def hook(args):
        context = args.err_msg or ""
        if args.object is not None:
            context += " " + str(args.object)
        seen.append((args.exc_type, str(args.exc_value), context))

    old = sys.unraisablehook
    sys.unraisablehook = hook
    try:
        yield seen
    finally:
        sys.unraisablehook = old


def longest_stall(blocking_call):
    """Runs blocking_call() while another Python thread counts up; returns
    (seconds the call took, longest time the counting thread stood still).

    A call that keeps the interpreter lock stalls the counter for all its time."""
    stop = threading.Event()
    worst = []

    def count():
        last = time.monotonic()
        longest = 0.0
        n = 0
        while not stop.is_set():
            n += 1
            now = time.monotonic()
            longest = max(longest, now - last)
            last = now
        worst.append((longest, n))

    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.02)
    start = time.monotonic()
    try:
        blocking_call()
    finally:
        took = time.monotonic() - start
        stop.set()
        counter.join()
    assert worst[0][1] > 0
    return took, worst[0][0]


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


def run_child(tmp_path, body, lib=REAL_LIB, timeout=60, **environment):
    """Runs the prelude and body in a new interpreter, with `environment` added
    to its environment; returns the finished process and the lines it reported."""
    code = PRELUDE + textwrap.dedent(body)
    report = tmp_path / "out.txt"
    report.write_text("")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_zolvex.__file__), **environment)
    r = subprocess.run([sys.executable, "-c", code, lib, str(report)], capture_output=True, text=True,
                       timeout=timeout, env=env)
    return r, report.read_text().splitlines()
