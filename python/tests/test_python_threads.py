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


# Chunks added to one index from a thread pool: every call gets ids of its
# own (a batch the consecutive ids of its rows), and those ids find those rows.
POOL_ADDS = """
    from concurrent.futures import ThreadPoolExecutor
    data = np.random.default_rng(7).random((CHUNKS * ROWS, 8), dtype=np.float32)
    chunks = [data[c * ROWS:(c + 1) * ROWS] for c in range(CHUNKS)]
    ix2 = _zolvex.createInstance(8)
    if THREADS is not None:
        ix2.setThreads(THREADS)
    def add(chunk):
        if ONE_BY_ONE:
            return [ix2.addVector(v) for v in chunk]
        got = ix2.addVectors(chunk)
        return list(range(got.start, got.end + 1))
    with ThreadPoolExecutor(CHUNKS) as pool:
        ids = list(pool.map(add, chunks))
    out(sorted(i for chunk in ids for i in chunk) == list(range(CHUNKS * ROWS)),
        all(len(chunk) == ROWS for chunk in ids))
    ix2.waitForIndexReady()
    s = ix2.createQuerySession()
    wrong = 0
    for chunk_ids, chunk in zip(ids, chunks):
        for r in range(0, ROWS, ROWS // 10):
            s.query(chunk[r], 1)
            wrong += s.getResultIds()[0] != chunk_ids[r]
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


# Callers that share an object with the core's own threads, or with
# destroy(): none may wait for the other for good, and no answer is lost.
SHARED_CASES = [
    # The session's own callbacks ask for copies while its caller does: the
    # filter gets none (its query is in flight), the result callback its own.
    ("own-callbacks-copy-beside-the-caller", """
        more = np.random.default_rng(8).random((2000, 4), dtype=np.float32)
        ix.addVectors(more)
        ix.waitForIndexReady()
        firsts, asked_in_filter = [], set()
        class L(_zolvex.ZolvexQueryListener):
            def ZolvexOnFilter(self, s, i):
                if not asked_in_filter:  # (the filters of several search threads may ask)
                    asked_in_filter.add(s.getResults(1))
                return 0
            def ZolvexOnResult(self, s):
                a, v, d = s.getResults(1), s.getResultIds(), s.getResultDists(1)
                firsts.append((int(a[0]), int(v[0]), len(d)))
        q.setListener(L(), 1)
        wrong = 0
        for i in range(200):
            q.query(rows[i % 100], 10)
            wrong += int(q.getResults(1)[0]) != i % 100
        for _ in range(1000):  # the last result callback may still run
            if len(firsts) == 200:
                break
            threading.Event().wait(0.01)
        out(wrong, asked_in_filter, len(firsts), all(a == v for a, v, _ in firsts))
     """, ["0 {None} 200 True"]),
    # One thread queries with ever other k while others read the session.
    ("query-beside-readers", """
        from concurrent.futures import ThreadPoolExecutor
        more = np.random.default_rng(9).random((3000, 4), dtype=np.float32)
        ix.addVectors(more)
        ix.waitForIndexReady()
        stop = threading.Event()
        def drive():
            for i in range(100000):
                if stop.is_set():
                    return
                q.query(more[i % 3000], 1 + (i * 397) % 2500)
        def read(_):
            sizes = 0
            for j in range(1500):
                got = (q.getResultIds(), q.getResults(1), q.getResultDists(), q.getResults(),
                       q.getResultDists(1))[j % 5]
                sizes += (got.count if j % 5 == 3 else len(got)) <= 2500
            return sizes
        driver = threading.Thread(target=drive)
        driver.start()
        with ThreadPoolExecutor(4) as pool:
            counts = list(pool.map(read, range(4)))
        stop.set()
        driver.join()
        out(counts)
     """, ["[1500, 1500, 1500, 1500]"]),
    # Index listeners that add: on the adding thread inside its add (the add
    # turn is that thread's already), and on an indexing thread while the
    # main thread adds (it waits its turn).
    ("index-listeners-add", """
        more = np.random.default_rng(10).random((4000, 4), dtype=np.float32)
        for threads in (0, 2):
            ix2 = _zolvex.createInstance(4)
            ix2.setThreads(threads)
            done = threading.Event()
            class L(_zolvex.ZolvexIndexListener):
                def ZolvexOnIndexUpdate(self, x, count, total):
                    self.id = ix2.addVector(more[3999])
                    done.set()
            listener = L()
            ix2.setIndexListener(listener, 500)
            got = ix2.addVectors(more[:2000])
            ix2.addVectors(more[2000:3000])
            out(threads, done.wait(20), 0 <= listener.id <= 3000, got.start)
            ix2.waitForIndexReady()
            ix2.destroy()
     """, ["0 True True 0", "2 True True 0"]),
    # A bulk listener starts the next link of a chain of bulk queries from its
    # own call while the main thread reads the same bulk query and another
    # thread starts queries of its own on it (each takes the place of a link,
    # which is refused, and its own call goes on with the chain): every read
    # is a finished answer, 40 rows of 5 whose first ids are (nearly all) the
    # rows' own vectors, and nobody waits for good. Clearing the listener
    # waits for the last callback; a query without one then answers as ever.
    ("bulk-chained-from-its-listener", """
        X = np.random.default_rng(12).random((2000, 16), dtype=np.float32)
        ix2 = _zolvex.createInstance(16)
        ix2.setPatternProbes(2)
        ix2.addVectors(X)
        ix2.waitForIndexReady()
        B = ix2.createBulkQuerySession()
        LINKS = 150
        links, bad = [], []
        chain_done = threading.Event()
        def check(ids, who):
            # The search is approximate: now and then a row misses its own
            # vector. An answer of one query has nearly every row right.
            own = ids[:, 0] - np.arange(40) if ids.shape == (40, 5) else np.array([-1])
            first = int(np.bincount(own[own >= 0]).argmax()) if (own >= 0).any() else -1
            if first < 0 or first % 40 or (own == first).sum() < 36:
                bad.append((who, ids.shape))
        class Chain(_zolvex.ZolvexBulkQueryListener):
            def ZolvexOnResult(self, b):
                check(b.getResultIds(0), "listener")
                links.append(threading.get_ident())
                if len(links) < LINKS:
                    at = 40 * (len(links) % 50)
                    b.query(X[at:at + 40], 5)
                else:
                    chain_done.set()
        listener = Chain()
        B.setListener(listener)
        B.query(X[:40], 5)
        def contend():
            for i in range(10):
                B.query(X[40 * i:40 * i + 40], 5)
        other = threading.Thread(target=contend)
        other.start()
        reads = 0
        while not chain_done.is_set() or other.is_alive():
            check((B.getResultIds(0), B.getResults())[reads % 2], "reader")
            reads += 1
        other.join()
        B.setListener(None)
        calls = len(links)
        B.query(X[80:120], 5)
        check(B.getResultIds(1), "after")
        out(bad[:5], LINKS <= calls <= LINKS + 10, reads > 0, len(links) == calls)
        B.destroy()
        # A listener that starts the next link and then destroys its bulk
        # query, or clears its own listener (which waits for that link's call).
        for end in ("destroy", "clear"):
            B2 = ix2.createBulkQuerySession()
            class Ends(_zolvex.ZolvexBulkQueryListener):
                def __init__(self):
                    super().__init__()
                    self.calls, self.twice = 0, threading.Event()
                def ZolvexOnResult(self, b):
                    self.calls += 1
                    if self.calls == 1:
                        b.query(X[:40], 5)
                        b.destroy() if end == "destroy" else b.setListener(None)
                    else:
                        self.twice.set()
            ends = Ends()
            B2.setListener(ends)
            B2.query(X[40:80], 5)
            out(end, ends.twice.wait(10))
            if end == "clear":
                check(B2.getResultIds(1), end)
                B2.destroy()
            out(ends.calls)
        out(bad[:5])
     """, ["[] True True True", "destroy True", "2", "clear True", "2", "[]"]),
    # A query session's result callback starts its next query, each with a
    # larger k (which needs a larger result block), while the main thread
    # reads copies of the same session: each is the answer of a query that
    # has completed, never the empty one of a query just started.
    ("session-chained-from-its-listener", """
        X = np.random.default_rng(13).random((2000, 16), dtype=np.float32)
        ix2 = _zolvex.createInstance(16)
        ix2.setPatternProbes(2)
        ix2.addVectors(X)
        ix2.waitForIndexReady()
        s = ix2.createQuerySession()
        links, bad = [], []
        chain_done = threading.Event()
        def check(got, who):
            if not 1 <= len(got) <= 400 or (got.dtype == np.int32 and not ((got >= 0) & (got < 2000)).all()):
                bad.append((who, len(got)))
        class Chain(_zolvex.ZolvexQueryListener):
            def ZolvexOnResult(self, q):
                check(q.getResults(1), "listener")
                links.append(1)
                if len(links) < 400:
                    q.query(X[len(links)], 1 + len(links))
                else:
                    chain_done.set()
        listener = Chain()
        s.setListener(listener)
        s.query(X[0], 1)
        reads = 0
        while not chain_done.is_set():
            check((s.getResults(1), s.getResultDists(1))[reads % 2], "reader")
            reads += 1
        out(bad[:5], len(links), reads > 0)
        s.destroy()
     """, ["[] 400 True"]),
    # destroy() while adds wait for their turn: those raise, none crashes.
    ("destroy-while-adds-wait", """
        from concurrent.futures import ThreadPoolExecutor
        more = np.random.default_rng(11).random((2000, 4), dtype=np.float32)
        seen = set()
        for round in range(5):
            ix2 = _zolvex.createInstance(4)
            def add(c):
                try:
                    ix2.addVectors(more[c * 250:(c + 1) * 250])
                    return "added"
                except RuntimeError as e:
                    return str(e)
            with ThreadPoolExecutor(8) as pool:
                results = [pool.submit(add, c) for c in range(8)]
                threading.Event().wait(0.002 * round)
                ix2.destroy()
                seen |= {r.result() for r in results}
        out(seen <= {"added", "in method 'Zolvex_addVectors', the index was destroyed"})
     """, ["True"]),
]


@pytest.mark.parametrize("body,expected", [c[1:] for c in SHARED_CASES], ids=[c[0] for c in SHARED_CASES])
def test_shared_with_the_core_and_with_destroy(tmp_path, body, expected):
    r, reported = run_child(tmp_path, body, timeout=120, MALLOC_PERTURB_="165")
    assert r.returncode == 0, "exit %d\n%s\n%s" % (r.returncode, r.stdout[-2000:], r.stderr[-3000:])
    assert reported == expected, r.stderr[-3000:]
