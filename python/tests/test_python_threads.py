"""Several Python threads on one object of the real core library (ZOLVEX_LIB):
result copies taken at once from one session or bulk query, also by a filter
listener on several search threads, and adds to one index from a thread pool.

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


# Chunks added to one index from a thread pool: each call gets the
# consecutive ids of its own rows, and those ids find those rows.
POOL_ADDS = """
    from concurrent.futures import ThreadPoolExecutor
    data = np.random.default_rng(7).random((CHUNKS * ROWS, 8), dtype=np.float32)
    chunks = [data[c * ROWS:(c + 1) * ROWS] for c in range(CHUNKS)]
    ix2 = _zolvex.createInstance(8)
    if THREADS is not None:
        ix2.setThreads(THREADS)
    def add(chunk):
        if ONE_BY_ONE:
            ids = [ix2.addVector(v) for v in chunk]
            return ids[0], ids[-1], ids == list(range(ids[0], ids[0] + len(ids)))
        got = ix2.addVectors(chunk)
        return got.start, got.end, True
    with ThreadPoolExecutor(CHUNKS) as pool:
        ranges = list(pool.map(add, chunks))
    out(sorted((end - start + 1, whole) for start, end, whole in ranges) == [(ROWS, True)] * CHUNKS,
        sorted(start for start, _, _ in ranges) == list(range(0, CHUNKS * ROWS, ROWS)))
    ix2.waitForIndexReady()
    s = ix2.createQuerySession()
    wrong = 0
    for (start, _, _), chunk in zip(ranges, chunks):
        for r in range(0, ROWS, ROWS // 10):
            s.query(chunk[r], 1)
            wrong += s.getResultIds()[0] != start + r
    out(wrong)
"""

# (case, chunks, rows per chunk, indexing threads (None: as the index starts), one addVector per row)
POOL_CASES = [
    ("addVectors", 8, 2500, None, False),
    ("addVectors-inline-indexing", 8, 500, 0, False),
    ("addVector", 6, 400, None, True),
]


@pytest.mark.parametrize("chunks,rows,threads,one_by_one", [c[1:] for c in POOL_CASES],
                         ids=[c[0] for c in POOL_CASES])
def test_adds_from_a_thread_pool_get_their_own_ids(tmp_path, chunks, rows, threads, one_by_one):
    body = (POOL_ADDS.replace("CHUNKS", str(chunks)).replace("ROWS", str(rows)).replace("THREADS", str(threads))
            .replace("ONE_BY_ONE", str(one_by_one)))
    r, reported = run_child(tmp_path, body, timeout=120)
    assert r.returncode == 0, "exit %d\n%s\n%s" % (r.returncode, r.stdout[-2000:], r.stderr[-3000:])
    assert reported == ["True True", "0"], r.stderr[-3000:]
