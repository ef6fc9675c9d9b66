"""Result arrays that view a session's buffers (getResultIds(), getResultDists()
and the getResults() record) against the real core library (ZOLVEX_LIB): a
later query that needs more room than the session had moves its answers to
a larger buffer, and a view of the earlier one must never read freed memory.

Each case runs in a process of its own with MALLOC_PERTURB_ set, so that
memory the process frees is overwritten at once: a view that reads it shows
the pattern, and writes into it break the heap (a crash fails the case)."""
import pytest

from conftest import run_child

# After each regrowing query a view shows the answer it was made for or, at
# most, the next answer, never freed memory; writing into it breaks nothing.
REGROWN = """
    more = np.random.default_rng(4).random((3000, 4), dtype=np.float32)
    ix.addVectors(more)
    ix.waitForIndexReady()
    s = ix.createQuerySession()
    views = []
    k = 5
    for round in range(6):
        s.query(rows[round], k)
        ids, dists, record = s.getResultIds(), s.getResultDists(), s.getResults()
        answer = ids.tolist(), dists.tolist(), record.count
        k = k * 4 + 7  # beyond the session's room: a larger buffer
        s.query(rows[round + 1], k)
        nxt = s.getResultIds()
        seen = ids.tolist(), dists.tolist(), record.count
        if seen != answer and seen[0] != nxt.tolist()[:len(seen[0])]:
            out("view changed", round, seen[0][:3], answer[0][:3])
        ids[:] = -1
        dists[:] = 1e30
        record.count = 7
        views.append((ids, dists, record))
    for i in range(40):
        s.query(rows[i % 100], 100 + 50 * i)
        s.getResultIds()
    gc.collect()
    out(all((v[0] == -1).all() and (v[1] == 1e30).all() and v[2].count == 7 for v in views))
    # Views kept across destroy(): the session's buffers live until the last goes.
    s.destroy()
    for i in range(20):
        t = ix.createQuerySession()
        t.query(rows[i], 2000)
        t.getResultIds()
        t.destroy()
    out(all((v[0] == -1).all() and v[2].count == 7 for v in views))
    del views
    gc.collect()
    out("done")
"""


@pytest.mark.parametrize("perturb", ["165", "90"])
def test_views_survive_a_larger_query(tmp_path, perturb):
    r, reported = run_child(tmp_path, REGROWN, MALLOC_PERTURB_=perturb)
    assert r.returncode == 0, "exit %d\n%s\n%s" % (r.returncode, r.stdout[-2000:], r.stderr[-3000:])
    assert reported == ["True", "True", "done"], r.stderr[-3000:]
