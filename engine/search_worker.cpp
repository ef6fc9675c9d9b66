// Search workers and the per-partition job of a query.
#include "engine/search_worker.h"

#include <float.h>
#include <string.h>

#include <atomic>

#include "distance/normalize.h"
#include "engine/atomic_word.h"
#include "engine/cache_search.h"
#include "engine/graph.h"
#include "engine/layout.h"
#include "engine/record.h"
#include "engine/results.h"
#include "engine/search.h"
#include "engine/vector_hash.h"
#include "runtime/clock.h"
#include "runtime/jobq.h"
#include "runtime/thread.h"
#include "storage/bitstore.h"
#include "storage/int32find.h"
#include "storage/mempool.h"
#include "storage/vectpool.h"
#include "zolvex.h"

using zolvex::msleep;
using zolvex::usleep_interruptible;

static thread_local int tl_search_worker = 0;

int is_search_thread() { return tl_search_worker; }

// The session whose job runs on this thread: its filter callback runs inside
// the job, and the session's calls from there must not wait for the query.
static thread_local zolvex_search_ctx_s* tl_job_ctx = nullptr;

zolvex_search_ctx_s* zolvex_search_job_ctx() { return tl_job_ctx; }

namespace {
struct job_mark_s {
    zolvex_search_ctx_s* outer;
    explicit job_mark_s(zolvex_search_ctx_s* ctx) : outer(tl_job_ctx) { tl_job_ctx = ctx; }
    ~job_mark_s() { tl_job_ctx = outer; }
};
}  // namespace

enum : uint32_t { CACHE_IDS = 220, CACHE_STORE_IDS = CACHE_IDS + 10 };

static bool excluded(zolvex_search_ctx_s* ctx, zolvex_filter_fn filter, const void* data, uint32_t id) {
    int32find_s* set = &ctx->results->filter;
    if (set->slots && int32find_get(set, id) != 0) return true;
    return filter && filter(data, id, 0) != 0;
}

static bool linked(hnsw_s* h, uint32_t id) {
    uint32_t* l = zolvex_get_list(h, id);
    return l && atomic_word(*l).load(std::memory_order_acquire) != 0;
}

// The session's exclusions in front of its filter callback.
struct job_filter_s {
    zolvex_search_results_s* block;
    zolvex_filter_fn fn;
    const void* data;
};

static int exclusion_filter(const void* p, uint32_t id, uint64_t extra) {
    const job_filter_s* jf = (const job_filter_s*)p;
    if (int32find_get(&jf->block->filter, id) != 0) return 1;
    return jf->fn ? jf->fn(jf->data, id, extra) : 0;
}

// Seeds the candidate set with ids (stored) at their fresh distances; ids the
// session excludes never become seeds.
static void seed(zolvex_search_ctx_s* ctx, zolvex_session_s* s, zolvex_nbrs_s* nbrs, const uint32_t* ids, int n,
                 int hops) {
    hnsw_s* h = ctx->hnsw;
    uint32_t stored = h->vectors->size();
    for (int i = 0; i < n; i++) {
        uint32_t id = ids[i];
        if (id == 0 || id >= stored) continue;
        if (zolvex_set_visited_internal(s, id, 0)) continue;
        if (excluded(ctx, s->filter, s->filter_data, id)) continue;
        float d = zolvex_get_distance_internal(h, id, ctx->node.vector);
        zolvex_nbrs_add(nbrs, id, d, hops, 0);
    }
}

// Seeds from a partition list (0-based ids with their kept distances). The
// session may have excluded ids, or changed its filter, since the list was
// made: both are asked again. mark: seeds are marked visited (those already
// marked are left out).
static void seed_list(zolvex_search_ctx_s* ctx, zolvex_session_s* s, zolvex_nbrs_s* nbrs, zolvex_results_s* list,
                      int from, bool mark) {
    for (int i = from; i < list->count; i++) {
        uint32_t id = list->ids[i] + 1;
        if (mark && zolvex_set_visited_internal(s, id, 0)) continue;
        if (excluded(ctx, s->filter, s->filter_data, id)) continue;
        zolvex_nbrs_add(nbrs, id, list->dists[i], 0, 0);
    }
}

// The list's ids, nearest first, then the ids the search trimmed last: what the cache keeps.
static uint32_t cache_ids(zolvex_nbrs_s* nbrs, uint32_t* out) {
    uint32_t n = 0;
    for (linklist_link_s* l = nbrs->list.get_head(); l && n < CACHE_IDS; l = l->next)
        out[n++] = ((zolvex_nelem_s*)l->data)->id;
    for (uint32_t i = 0; i < nbrs->evicted_count && i < 10 && n < CACHE_STORE_IDS; i++) out[n++] = nbrs->evicted[i];
    return n;
}

static void fill_bulk_row(zolvex_search_ctx_s* ctx) {
    if (!ctx->bulk_dest) return;
    zolvex_results_s* m = &ctx->results->merged;
    int k = ctx->k;
    int n = m->count < k ? m->count : k;
    memcpy(ctx->bulk_dest, m->ids, (size_t)n * sizeof(uint32_t));
    for (int i = n; i < k; i++) ctx->bulk_dest[i] = ZOLVEX_NO_ID;
}

// After the merge: where each partition's share of the answer ends, so that
// `more` continues exactly after it.
static void note_boundaries(zolvex_search_ctx_s* ctx, int partitions) {
    zolvex_search_results_s* b = ctx->results;
    for (int p = 0; p < partitions && p < ZOLVEX_RESULT_PARTITIONS; p++) {
        zolvex_partition_results_s* pl = &b->lists[p];
        int taken = pl->results.merge_index;
        if (taken <= 0) continue;
        float d = pl->results.dists[taken - 1];
        int first = taken - 1;
        while (first > 0 && pl->results.dists[first - 1] == d) first--;
        pl->floor = d;
        pl->boundary_count = 0;
        for (int i = first; i < taken && pl->boundary_count < 4; i++)
            pl->boundary_ids[pl->boundary_count++] = pl->results.ids[i];
    }
}

void zolvex_search_worker_finish_empty(zolvex_search_ctx_s* ctx) {
    fill_bulk_row(ctx);
    zolvex_search_complete(ctx);
}

// Candidates the answer leaves out: deleted, duplicate or failed vectors.
// Live candidates of the list (not deleted, duplicate or failed), counted up
// to k only: the walk stops there, so a list without deletions costs k looks.
// *hidden gets the hidden ones passed on the way (all of them when fewer
// than k are live).
static int live_up_to(hnsw_s* h, zolvex_nbrs_s* nbrs, int k, int* hidden) {
    int live = 0;
    *hidden = 0;
    for (linklist_link_s* l = nbrs->list.get_head(); l && live < k; l = l->next) {
        if (zolvex_is_flag_set_internal(h, ((zolvex_nelem_s*)l->data)->id, ZOLVEX_FLAG_HIDDEN))
            (*hidden)++;
        else
            live++;
    }
    return live;
}

// Deleted vectors stay in the graph, and a search keeps them in its list,
// where they take places of the answer: when they leave fewer than k others,
// the partition is searched again with room for them, a few times at most.
// restart(s, nbrs) puts back what the search starts from (marks and seeds)
// after the reset; entry 0 starts from the nearest seed.
template <class Restart>
static void widen_past_hidden(zolvex_search_ctx_s* ctx, zolvex_session_s* s, zolvex_nbrs_s* nbrs, uint32_t entry,
                              Restart restart) {
    hnsw_s* h = ctx->hnsw;
    int breadth = s->list_bound;
    for (int round = 0; round < 3; round++) {
        int hidden;
        if (live_up_to(h, nbrs, ctx->k, &hidden) >= ctx->k || hidden == 0 || breadth >= 65535) return;
        breadth = breadth * 2 + hidden < 65535 ? breadth * 2 + hidden : 65535;
        zolvex_nbrs_reset(h, nbrs);
        zolvex_set_visited_empty(s);
        s->list_bound = breadth;
        restart(s, nbrs);
        if (entry == 0 && nbrs->list.size() == 0) return;
        zolvex_search_candidates(h, s, nbrs, &ctx->node, entry, ctx);
    }
}

// Where a search of partition p for the context's query starts.
static uint32_t partition_entry(zolvex_search_ctx_s* ctx, int p) {
    hnsw_s* h = ctx->hnsw;
    zolvex_partition_s* part = &h->partition_table[p];
    vector_hash_node_s probe, found;
    memset(&probe, 0, sizeof(probe));
    memset(&found, 0, sizeof(found));
    probe.id = ctx->node.id;
    probe.vector = (float*)ctx->node.vector;
    probe.unit = ctx->node.unit;
    if (part->hash) vector_hash_search(part->hash, &probe, &found);
    uint32_t entry = found.id ? found.id : part->ep_id;
    // A start not linked into the graph yet (added a moment ago, or an
    // add that failed) leads nowhere: the partition's first vector does.
    if (entry != part->ep_id && part->ep_id && !linked(h, entry)) entry = part->ep_id;
    return entry;
}

int zolvex_search_internal(zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs, int32find_s* idmap, bitstore_s* visited,
                           int p) {
    hnsw_s* h = ctx->hnsw;
    zolvex_search_results_s* b = ctx->results;
    zolvex_partition_results_s* pl = &b->lists[p];
    zolvex_results_s* R = &pl->results;
    zolvex_results_s* N = &pl->next;
    job_mark_s mark(ctx);

    zolvex_session_s s;
    memset(&s, 0, sizeof(s));
    s.mode = ZOLVEX_MODE_QUERY;
    s.list_bound = ctx->breadth;
    s.partition = p;
    s.min_dist = -FLT_MAX;  // no bound
    s.idmap = idmap;
    s.visited = visited;
    s.filter_data = atomic_word(ctx->cb_data).load(std::memory_order_relaxed);
    s.filter = atomic_word(ctx->filter_cb).load(std::memory_order_acquire);
    // Excluded ids are kept out of the candidate list like rejected ones:
    // there they would take the places of the answer.
    job_filter_s jf = {b, s.filter, s.filter_data};
    if (b->filter.slots && b->filter_count > 0) {
        s.filter = exclusion_filter;
        s.filter_data = &jf;
    }
    zolvex_nbrs_reset(h, nbrs);
    zolvex_set_visited_empty(&s);

    uint32_t skip = 0;  // a start candidate the session excludes
    int mode = ctx->mode;
    if (mode == 0 || (mode == 1 && R->count == 0)) {
        // Taken before anything of the partition is read: the cache entry
        // this search stores counts as fresh only for adds before it.
        const uint64_t seen_at = time_usec() - 1;
        const float* query = ctx->node.vector;
        uint32_t entry = partition_entry(ctx, p);
        R->count = N->count = 0;
        R->merge_index = N->merge_index = 0;
        pl->floor = -FLT_MAX;
        pl->boundary_count = 0;

        uint32_t cached[CACHE_IDS];
        cache_results_s got;
        memset(&got, 0, sizeof(got));
        got.ids = cached;
        uint16_t bound = ctx->breadth > 0xFFFF ? 0xFFFF : (uint16_t)ctx->breadth;
        int code = cache_search_results_get(query, (int)h->dim, bound, p, h->index_tag, &got, CACHE_IDS);
        // A session that excludes ids never takes a cached answer as it stands.
        bool excludes = s.filter || (b->filter.slots && b->filter_count > 0);
        if (code == 0 && excludes) code = 1;
        bool run = true;
        if (code >= 0) {
            int n = got.count < ctx->breadth ? got.count : ctx->breadth;
            seed(ctx, &s, nbrs, cached, n, code == 0 ? 1 : 0);
            // A cached answer that deletions have thinned out is searched again.
            int hidden;
            run = code != 0 || live_up_to(h, nbrs, ctx->k, &hidden) < ctx->k;
        }
        if (run) {
            // The start candidate is taken without a look at the filter: an
            // excluded one is left out of the answer. It is the start when no
            // seed is, and on every re-search; asked once.
            bool entry_asked = false;
            auto ask_entry = [&]() {
                if (entry_asked || !entry) return;
                entry_asked = true;
                if (excluded(ctx, s.filter, s.filter_data, entry)) skip = entry;
            };
            if (nbrs->list.size() == 0) ask_entry();
            uint64_t t0 = time_usec();
            zolvex_search_candidates(h, &s, nbrs, &ctx->node, entry, ctx);
            widen_past_hidden(ctx, &s, nbrs, entry, [&](zolvex_session_s*, zolvex_nbrs_s*) { ask_entry(); });
            uint32_t elapsed = (uint32_t)(time_usec() - t0);
            // A list shaped by this session's exclusions or filter would
            // answer other sessions' identical queries: kept out of the cache.
            if (!excludes) {
                uint32_t ids[CACHE_STORE_IDS];
                uint32_t n = cache_ids(nbrs, ids);
                cache_search_results_set_at(query, (int)h->dim, bound, p, h->index_tag, elapsed, ids, n, seen_at);
            }
        }
    } else {
        // refine (1) or more (2): seeded from the lists the last answer left
        // (read before the collection below rewrites them).
        s.min_dist = mode == 2 ? pl->floor : -FLT_MAX;
        // Marked visited: for more, what was already returned (this
        // partition's share of the last answer), for refine the whole last
        // answer; and the ids at the boundary distance.
        const int returned = mode == 2 ? R->merge_index : R->count;
        auto marks = [R, pl, returned](zolvex_session_s* ss, zolvex_nbrs_s*) {
            for (int i = 0; i < returned; i++) zolvex_set_visited_internal(ss, R->ids[i] + 1, 0);
            for (int i = 0; i < pl->boundary_count; i++)
                zolvex_set_visited_internal(ss, pl->boundary_ids[i] + 1, 0);
        };
        auto start = [ctx, R, N, mode, returned, marks](zolvex_session_s* ss, zolvex_nbrs_s* set) {
            marks(ss, set);
            if (mode == 2) {
                seed_list(ctx, ss, set, R, returned, true);
                seed_list(ctx, ss, set, N, 0, true);
            } else {
                seed_list(ctx, ss, set, R, 0, false);
            }
        };
        start(&s, nbrs);
        if (nbrs->list.size() > 0) {
            zolvex_search_candidates(h, &s, nbrs, &ctx->node, 0, ctx);
            widen_past_hidden(ctx, &s, nbrs, 0, start);
        }
        int hidden;
        if (mode == 2 && live_up_to(h, nbrs, ctx->k, &hidden) < ctx->k) {
            // The last lists led to too few (they ran out, or deletions fill
            // the way): the partition is searched from its entry point, beyond
            // the floor of what it has given so far, which the bound keeps out.
            uint32_t entry = partition_entry(ctx, p);
            if (entry) {
                zolvex_nbrs_reset(h, nbrs);
                zolvex_set_visited_empty(&s);
                s.list_bound = ctx->breadth;
                marks(&s, nbrs);
                // The start is taken without the bound or the filter.
                float d = zolvex_get_distance_internal(h, entry, ctx->node.vector);
                if (d <= s.min_dist || excluded(ctx, s.filter, s.filter_data, entry)) skip = entry;
                zolvex_search_candidates(h, &s, nbrs, &ctx->node, entry, ctx);
                widen_past_hidden(ctx, &s, nbrs, entry, marks);
            }
        }
    }

    int limit = ctx->k < b->capacity ? ctx->k : b->capacity;
    R->count = N->count = 0;
    R->merge_index = N->merge_index = 0;
    zolvex_search_collect_results(ctx, nbrs, R, limit, skip);
    if (!ctx->bulk) zolvex_search_collect_results(ctx, nbrs, N, limit, skip);

    // Read before the count: once the last job has finished, the session may
    // already run its next query.
    int jobs = ctx->job_count;
    if (atomic_word(ctx->finished_jobs).fetch_add(1, std::memory_order_acq_rel) + 1 < jobs) return 0;

    int P = (int)h->partitions;
    if (P > 1) {
        zolvex_merge_results(b, P, limit);
    } else {
        b->merged.count = R->count;
        b->merged_next.count = N->count;
        R->merge_index = R->count;
    }
    note_boundaries(ctx, P);
    fill_bulk_row(ctx);
    return 1;
}

void* zolvex_search_thread(void* arg) {
    hnsw_s* h = (hnsw_s*)arg;
    tl_search_worker = 1;
    atomic_word(h->search_alive).fetch_add(1, std::memory_order_acq_rel);
    jobq_s* q = h->job_queue;
    jobs_thread_s t;
    jobq_thread_init(q, &t);
    bitstore_s* visited = bitstore_init(1000000);
    thread_set_self_priority((thread_priority_level_t)2);
    zolvex_nbrs_s* nbrs = zolvex_nbrs_alloc(h, 400);
    int32find_s idmap;
    memset(&idmap, 0, sizeof(idmap));
    int slot = zolvex_get_thread_index(h);

    for (;;) {
        jobs_s* j = jobq_get(q, 1000);
        if (j) {
            zolvex_search_job_s* job = (zolvex_search_job_s*)j;
            zolvex_search_ctx_s* ctx = job->ctx;
            if (!nbrs || !visited) {
                // Without its buffers the worker still completes the query, empty-handed.
                int jobs = ctx->job_count;
                if (atomic_word(ctx->finished_jobs).fetch_add(1) + 1 >= jobs) zolvex_search_worker_finish_empty(ctx);
                continue;
            }
            if (zolvex_search_internal(ctx, nbrs, &idmap, visited, (int)job->partition)) zolvex_search_complete(ctx);
            continue;
        }
        if (jobq_thread_should_exit(q, &t, atomic_word(h->exit).load())) break;
    }

    // The queue keeps one worker until the index goes, so no worker leaves an
    // index idle of workers before teardown: the context pool (and the result
    // blocks its free items carry) is released there, with the index.
    zolvex_nbrs_free(nbrs);
    bitstore_free(visited);
    zolvex_free_thread_index(h, slot);
    // Last touch of the record.
    atomic_word(h->search_alive).fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
}
