"""End to end against the real core library (ZOLVEX_LIB): index random
vectors from NumPy, search, and compare with NumPy's brute force.

Skipped, module-wide, while the library does not export its factories yet."""
import ctypes
import threading
import time

import numpy as np
import pytest

import _zolvex
from conftest import REAL_LIB, longest_stall


def _engine_exported():
    try:
        return hasattr(ctypes.CDLL(REAL_LIB), "ZolvexInstance")
    except OSError:
        return False


pytestmark = pytest.mark.skipif(not _engine_exported(),
                                reason="%s does not export ZolvexInstance yet" % REAL_LIB)

DIM = 32
COUNT = 5000
K = 10
# Mean recall@10 of the default settings on uniform random vectors must not
# fall below this: the engine reaches 0.95 to 0.96 here.
RECALL_FLOOR = 0.92


@pytest.fixture(scope="module")
def core():
    assert _zolvex.zolvex_init(REAL_LIB, None, None) == 0


@pytest.fixture(scope="module")
def data(core):
    rng = np.random.default_rng(2024)
    vectors = rng.random((COUNT, DIM), dtype=np.float32)
    queries = rng.random((50, DIM), dtype=np.float32)
    index = _zolvex.createInstance(DIM)
    assert index is not None
    ids = index.addVectors(vectors)
    assert (ids.start, ids.end) == (0, COUNT - 1)
    index.waitForIndexReady()
    yield index, vectors, queries
    index.destroy()


def brute_force(vectors, q, k):
    d = ((vectors - q) ** 2).sum(axis=1)
    order = np.argsort(d, kind="stable")[:k]
    return order, d[order]


def test_search_matches_brute_force(data):
    index, vectors, queries = data
    session = index.createQuerySession()
    recalls = []
    for q in queries:
        assert session.query(q, K) == 0
        ids = session.getResultIds()
        dists = session.getResultDists()
        assert ids.shape == (K,) and dists.shape == (K,)
        truth, _ = brute_force(vectors, q, K)
        recalls.append(len(set(ids.tolist()) & set(truth.tolist())) / K)
        # Distances are the squared Euclidean distances of the ids, nearest first.
        expected = ((vectors[ids] - q) ** 2).sum(axis=1)
        np.testing.assert_allclose(dists, expected, rtol=1e-4, atol=1e-5)
        assert np.all(np.diff(dists) >= 0)
    assert np.mean(recalls) >= RECALL_FLOOR, "mean recall@10 %.3f" % np.mean(recalls)

    copy = session.getResults(1)
    last = session.getResultIds().copy()
    session.destroy()
    assert copy.tolist() == last.tolist()  # the copy outlives its session


def test_bulk_equals_single(data):
    index, vectors, queries = data
    session = index.createQuerySession()
    single = []
    for q in queries[:20]:
        assert session.query(q, K) == 0
        single.append(session.getResultIds().tolist())
    session.destroy()

    bulk = index.createBulkQuerySession()
    assert bulk.query(queries[:20], K) == 0
    rows = bulk.getResultIds(1)
    assert rows.shape == (20, K)
    assert rows.tolist() == single
    bulk.destroy()


def test_waiting_calls_release_the_interpreter_lock(core):
    # waitForIndexReady: a batch large enough that indexing takes a while.
    rng = np.random.default_rng(5)
    index = _zolvex.createInstance(DIM)
    n = 10000
    for _ in range(3):
        index.addVectors(rng.random((n, DIM), dtype=np.float32))
        took, stall = longest_stall(index.waitForIndexReady)
        if took >= 0.2:
            break
        n *= 2
    assert took >= 0.05, "indexing too fast to tell (%.3f s)" % took
    assert stall < max(0.1, 0.6 * took), "waitForIndexReady kept the lock (%.3f of %.3f s)" % (stall, took)

    # A result getter: the filter callback sleeps once (releasing the lock in
    # Python), so the query takes a while and the caller waits in the getter.
    slept = threading.Event()

    class SlowFilter(_zolvex.ZolvexQueryListener):
        def ZolvexOnFilter(self, q, id):
            if not slept.is_set():
                slept.set()
                time.sleep(0.3)
            return 0

        def ZolvexOnResult(self, q):
            pass

    listener = SlowFilter()
    session = index.createQuerySession()
    session.setListener(listener, 1)
    assert session.query(rng.random(DIM, dtype=np.float32), K) == 0
    took, stall = longest_stall(session.getResultIds)
    assert slept.is_set() and stall < 0.6 * took, "the getter kept the lock (%.3f of %.3f s)" % (stall, took)
    session.destroy()
    index.destroy()


def test_preproduction_agreement_does_what_its_documentation_says(core):
    doc = " ".join(_zolvex.Zolvex.this_is_preproduction_software.__doc__.split())
    # An index starts agreed: a batch adds its rows without the call.
    assert "starts agreed" in doc and "refused without it" not in doc
    rows = np.random.default_rng(6).random((30, DIM), dtype=np.float32)
    index = _zolvex.createInstance(DIM)
    got = index.addVectors(rows[:10])
    assert (got.start, got.end) == (0, 9)
    # 0 withdraws it: a batch adds nothing (ids 0, 0); one vector still goes in.
    assert "addVectors adds nothing" in doc and "addVector is not affected" in doc
    index.this_is_preproduction_software(0)
    got = index.addVectors(rows[10:20])
    assert (got.start, got.end) == (0, 0)
    assert index.addVector(rows[10]) == 10
    # Any other value agrees again.
    index.this_is_preproduction_software(2)
    got = index.addVectors(rows[20:30])
    assert (got.start, got.end) == (11, 20)
    index.destroy()


def test_every_dimension_the_factory_takes_stores_and_answers(core):
    # 8,192 once stored nothing at the default settings; 524,288 is the largest
    # an index takes, and one more is refused.
    rng = np.random.default_rng(50)
    for dim in (8192, 524288):
        vectors = rng.random((4, dim), dtype=np.float32)
        index = _zolvex.createInstance(dim)
        assert index is not None, dim
        try:
            ids = index.addVectors(vectors)
            assert (ids.start, ids.end) == (0, 3), dim
            index.waitForIndexReady()
            session = index.createQuerySession()
            assert session is not None, dim
            for i, q in enumerate(vectors):
                assert session.query(q, 2) == 0
                assert session.getResultIds()[0] == i, dim
            session.destroy()
        finally:
            index.destroy()
    assert _zolvex.createInstance(524289) is None
    assert _zolvex.createInstance(2 ** 30 - 1) is None
