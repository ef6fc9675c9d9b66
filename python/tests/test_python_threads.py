"""Several Python threads on one object of the real core library (ZOLVEX_LIB):
result copies taken at once from one session or bulk query, also by a filter
listener on several search threads.

Each case runs in a process of its own (a double free fails the case, not the
run), with MALLOC_PERTURB_ set so that freed memory never passes for an answer."""
import pytest

from conftest import run_child

# Threads read the answer of one session (and of one bulk query) at once,
# each call CALL `READS` times; every copy is the answer and is freed once.
READERS = """
    from concurrent.futures import ThreadPoolExecutor
    more = np.random.default_rng(5).random((2000, 4), dtype=np.float32)
    ix.addVectors(more)
    ix.waitForIndexReady()
    q.query(rows[3], 10)
    ids, dists = q.getResultIds().copy(), q.getResultDists().copy()
    b.query(rows[:20], 5)
    rows_ids = b.getResultIds(1)
    def read(_):
        bad = 0
        for _ in range(READS):
            got = CALL
            bad += not np.array_equal(got, EXPECTED)
        return bad
    with ThreadPoolExecutor(4) as pool:
        out(sum(pool.map(read, range(8))))
"""

# (case, call, what each call must give)
READER_CALLS = [
    ("ids-copies", "q.getResults(1)", "ids"),
    ("dists-copies", "q.getResultDists(1)", "dists"),
    ("views-and-copies", "(q.getResultIds(), q.getResults(1), q.getResultDists(1))[_ % 3]",
     "(ids, ids, dists)[_ % 3]"),
    ("record-and-views", "(q.getResults().count, q.getResultIds(), q.getResultDists())[_ % 3]",
     "(len(ids), ids, dists)[_ % 3]"),
    ("bulk-copies", "b.getResultIds(1)", "rows_ids"),
    ("bulk-results", "b.getResults()", "rows_ids"),
]


@pytest.mark.parametrize("call,expected", [c[1:] for c in READER_CALLS], ids=[c[0] for c in READER_CALLS])
def test_threads_reading_one_answer(tmp_path, call, expected):
    body = READERS.replace("READS", "1500").replace("CALL", call).replace("EXPECTED", expected)
    r, reported = run_child(tmp_path, body, MALLOC_PERTURB_="165")
    assert r.returncode == 0, "exit %d\n%s\n%s" % (r.returncode, r.stdout[-2000:], r.stderr[-3000:])
    assert reported == ["0"], r.stderr[-3000:]


# A filter asks a helper session for its answer, from every search thread
# that runs a partition of the query at once.
FILTER_READS_HELPER = """
    ix2 = _zolvex.createInstance(4)
    ix2.setPatternProbes(4)
    ix2.addVectors(np.random.default_rng(6).random((4000, 4), dtype=np.float32))
    ix2.waitForIndexReady()
    helper = ix2.createQuerySession()
    helper.query(rows[1], 10)
    expected = helper.getResults(1)
    bad = []
    callers = set()
    class Reads(_zolvex.ZolvexQueryListener):
        def ZolvexOnFilter(self, s, i):
            callers.add(threading.get_ident())
            for got in (helper.getResults(1), helper.getResultDists(1), helper.getResultIds()):
                if len(got) != 10:
                    bad.append(len(got))
            if not np.array_equal(helper.getResults(1), expected):
                bad.append(i)
            return 0
        def ZolvexOnResult(self, s):
            pass
    s = ix2.createQuerySession()
    s.setListener(Reads(), 1)
    for i in range(30):
        s.query(rows[i], 20)
        s.getResultIds()
    out(bad[:5], len(callers) > 1)
"""


def test_filters_on_several_search_threads_read_a_helper_session(tmp_path):
    r, reported = run_child(tmp_path, FILTER_READS_HELPER, MALLOC_PERTURB_="165")
    assert r.returncode == 0, "exit %d\n%s\n%s" % (r.returncode, r.stdout[-2000:], r.stderr[-3000:])
    assert reported == ["[] True"], r.stderr[-3000:]
