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
#include "engine/paging.h"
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

static bool linked(hnsw_s* h, uint32_t id) {
    uint32_t* l = zolvex_get_list(h, id);
    return l && atomic_word(*l).load(std::memory_order_acquire) != 0;
}

// The session's exclusions (and, for a continuation, what its answers since
// the last query returned) in front of its filter callback: the sets are
// asked first, so the callback is never asked about an id they turn away.
struct job_filter_s {
    int32find_s* excluded;  // null when the session excludes nothing
    int32find_s* returned;  // null outside a continuation
    int32find_s* met;       // a page's walk after its sweep: what the sweep judged
    unsigned char met_tag;  // the sweep's tag of this page
    zolvex_filter_fn fn;
    const void* data;
};

static int exclusion_filter(const void* p, uint32_t id, uint64_t extra) {
    const job_filter_s* jf = (const job_filter_s*)p;
    if (jf->excluded && int32find_get(jf->excluded, id) != 0) return 1;
    if (jf->returned && int32find_get(jf->returned, id) != 0) return 1;
    if (jf->met) {
        // Judged by the sweep: taken answers, and what it passed on this
        // page does not (the rest is judged afresh).
        const unsigned char m = int32find_get(jf->met, id);
        if (m == ZOLVEX_SWEEP_TAKEN) return 0;
        if (m == jf->met_tag) return 1;
    }
    return jf->fn ? jf->fn(jf->data, id, extra) : 0;
}

// Seeds the candidate set with ids (stored) at their fresh distances. What
// the session may not answer is left to the search, which walks through it.
// The distances computed.
static int seed(zolvex_search_ctx_s* ctx, zolvex_session_s* s, zolvex_nbrs_s* nbrs, const uint32_t* ids, int n,
                 int hops) {
    hnsw_s* h = ctx->hnsw;
    uint32_t stored = h->vectors->size();
    int measured = 0;
    for (int i = 0; i < n; i++) {
        uint32_t id = ids[i];
        if (id == 0 || id >= stored) continue;
        if (zolvex_set_visited_internal(s, id, 0)) continue;
        float d = zolvex_get_distance_internal(h, id, ctx->node.vector);
        measured++;
        zolvex_nbrs_add(nbrs, id, d, hops, 0);
    }
    return measured;
}

// Seeds from a partition list (0-based ids with their kept distances); those
// already marked visited are left out.
static void seed_list(zolvex_session_s* s, zolvex_nbrs_s* nbrs, const zolvex_results_s* list) {
    for (int i = 0; i < list->count; i++) {
        uint32_t id = list->ids[i] + 1;
        if (zolvex_set_visited_internal(s, id, 0)) continue;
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

void zolvex_search_worker_finish_empty(zolvex_search_ctx_s* ctx) {
    fill_bulk_row(ctx);
    zolvex_search_complete(ctx);
}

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

// The session of a job of ctx's query on partition p. Excluded ids, and for
// more what was returned since the query, go in front of the session's
// filter callback (jf holds them): walked through like rejected ones, never
// answered.
static void job_session(zolvex_search_ctx_s* ctx, int mode, int p, int32find_s* idmap, bitstore_s* visited,
                        job_filter_s* jf, zolvex_session_s* s) {
    zolvex_search_results_s* b = ctx->results;
    memset(s, 0, sizeof(*s));
    s->mode = ZOLVEX_MODE_QUERY;
    s->list_bound = ctx->breadth;
    s->partition = p;
    s->min_dist = -FLT_MAX;  // no bound
    s->idmap = idmap;
    s->visited = visited;
    s->filter_data = atomic_word(ctx->cb_data).load(std::memory_order_relaxed);
    s->filter = atomic_word(ctx->filter_cb).load(std::memory_order_acquire);
    *jf = {nullptr, nullptr, nullptr, 0, s->filter, s->filter_data};
    if (b->filter.slots && b->filter_count > 0) jf->excluded = &b->filter;
    if (mode == 2 && b->returned.slots && b->returned_count > 0) jf->returned = &b->returned;
    if (jf->excluded || jf->returned) {
        s->filter = exclusion_filter;
        s->filter_data = jf;
    }
}

// A job that answers from the cache searches nothing, yet the query's other
// jobs must learn where its answer lies, as a search would tell them: the
// farthest of the first `breadth` candidates it may answer, once k are.
static void share_cached_bound(zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs) {
    hnsw_s* h = ctx->hnsw;
    if (h->partitions <= 1) return;
    float far = FLT_MAX;
    int live = 0;
    for (linklist_link_s* l = nbrs->list.get_head(); l && live < ctx->breadth; l = l->next) {
        const zolvex_nelem_s* e = (const zolvex_nelem_s*)l->data;
        if (zolvex_is_flag_set_internal(h, e->id, ZOLVEX_FLAG_HIDDEN)) continue;
        far = e->dist;
        live++;
    }
    if (live < ctx->k) return;
    atomic_word<float> bound(ctx->shared_bound);
    float sb = bound.load(std::memory_order_acquire);
    while (far < sb && !bound.compare_exchange_weak(sb, far, std::memory_order_acq_rel)) {
    }
}

// A search that goes on from the lists the last answer left in partition p
// (read before the collection rewrites them): refine (1) searches again
// around the partition's part of that answer; a walk for more (2) goes on
// from it and from the candidates that followed it, walking through
// everything answered since the query, and from the partition's first
// vector as well, which it reaches only when the rest of the way runs dry.
// The distances computed.
static uint64_t continue_search(zolvex_search_ctx_s* ctx, zolvex_session_s* s, zolvex_nbrs_s* nbrs, int mode, int p) {
    hnsw_s* h = ctx->hnsw;
    zolvex_partition_results_s* pl = &ctx->results->lists[p];
    seed_list(s, nbrs, &pl->results);
    if (mode == 2) {
        seed_list(s, nbrs, &pl->next);
        uint32_t ep = h->partition_table[p].ep_id;
        if (ep && !zolvex_set_visited_internal(s, ep, 0))
            zolvex_nbrs_add(nbrs, ep, zolvex_get_distance_internal(h, ep, ctx->node.vector), 0, 0);
    }
    if (nbrs->list.size() > 0) zolvex_search_candidates(h, s, nbrs, &ctx->node, 0, ctx);
    return (uint64_t)nbrs->visits;
}

// The partition's share of the answer and, outside a bulk query, the
// candidates that follow it.
static void collect(zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs, int p, int limit) {
    zolvex_partition_results_s* pl = &ctx->results->lists[p];
    pl->results.count = pl->next.count = 0;
    pl->results.merge_index = pl->next.merge_index = 0;
    zolvex_search_collect_results(ctx, nbrs, &pl->results, limit);
    if (!ctx->bulk) zolvex_search_collect_results(ctx, nbrs, &pl->next, limit);
}

static void merge(zolvex_search_ctx_s* ctx, int limit) {
    zolvex_search_results_s* b = ctx->results;
    int P = (int)ctx->hnsw->partitions;
    if (P > 1) {
        zolvex_merge_results(b, P, limit);
    } else {
        zolvex_results_s* R = &b->lists[0].results;
        b->merged.count = R->count;
        b->merged_next.count = b->lists[0].next.count;
        R->merge_index = R->count;
    }
}

// A page of more that came back short: the sweeps may have passed vectors
// linked in after them. Before it is taken for the end, every job's walk
// runs on this thread through everything, and what it finds joins the
// sweeps' pools.
static void page_by_walk(zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs, int32find_s* idmap, bitstore_s* visited,
                         int limit) {
    hnsw_s* h = ctx->hnsw;
    atomic_word(ctx->shared_bound).store(FLT_MAX, std::memory_order_relaxed);
    uint64_t work = 0;
    for (int i = 0; i < ctx->job_count; i++) {
        int p = (int)ctx->jobs[i].partition;
        zolvex_session_s s;
        job_filter_s jf;
        job_session(ctx, 2, p, idmap, visited, &jf, &s);
        zolvex_sweep_s* sw = &ctx->results->sweep[p];
        if (sw->started) {
            jf.met = &sw->met;
            jf.met_tag = zolvex_sweep_tag(sw);
            s.filter = exclusion_filter;
            s.filter_data = &jf;
        }
        zolvex_nbrs_reset(h, nbrs);
        zolvex_set_visited_empty(&s);
        work += continue_search(ctx, &s, nbrs, 2, p);
        collect(ctx, nbrs, p, limit);
        zolvex_sweep_add(ctx, p, &ctx->results->lists[p].results);
        zolvex_sweep_add(ctx, p, &ctx->results->lists[p].next);
    }
    atomic_word(ctx->visits).fetch_add(work, std::memory_order_relaxed);
    merge(ctx, limit);
}

int zolvex_search_internal(zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs, int32find_s* idmap, bitstore_s* visited,
                           int p) {
    hnsw_s* h = ctx->hnsw;
    zolvex_search_results_s* b = ctx->results;
    zolvex_partition_results_s* pl = &b->lists[p];
    zolvex_results_s* R = &pl->results;
    zolvex_results_s* N = &pl->next;
    job_mark_s mark(ctx);
    int mode = ctx->mode;
    int limit = ctx->k < b->capacity ? ctx->k : b->capacity;

    zolvex_session_s s;
    job_filter_s jf;
    job_session(ctx, mode, p, idmap, visited, &jf, &s);
    zolvex_nbrs_reset(h, nbrs);
    zolvex_set_visited_empty(&s);
    uint64_t work = 0;
    bool swept = false;

    if (mode == 0 || (mode == 1 && R->count == 0)) {
        // Taken before anything of the partition is read: the cache entry
        // this search stores counts as fresh only for adds before it.
        const uint64_t seen_at = time_usec() - 1;
        const float* query = ctx->node.vector;
        uint32_t entry = partition_entry(ctx, p);
        R->count = N->count = 0;
        R->merge_index = N->merge_index = 0;

        uint32_t cached[CACHE_IDS];
        cache_results_s got;
        memset(&got, 0, sizeof(got));
        got.ids = cached;
        uint16_t bound = ctx->breadth > 0xFFFF ? 0xFFFF : (uint16_t)ctx->breadth;
        int code = cache_search_results_get(query, (int)h->dim, bound, p, h->index_tag, &got, CACHE_IDS);
        // A session that excludes ids never takes a cached answer as it stands.
        bool excludes = s.filter != nullptr;
        if (code == 0 && excludes) code = 1;
        bool run = true;
        if (code >= 0) {
            int n = got.count < ctx->breadth ? got.count : ctx->breadth;
            work += seed(ctx, &s, nbrs, cached, n, code == 0 ? 1 : 0);
            // Only an exact hit stored since the last add or delete is the
            // answer as it stands (and bounds the other partitions).
            int hidden;
            run = code != 0 || live_up_to(h, nbrs, ctx->k, &hidden) < ctx->k;
            if (!run) {
                share_cached_bound(ctx, nbrs);
            } else if (entry && !zolvex_set_visited_internal(&s, entry, 0)) {
                // Another query's answer, or one that lost vectors, may lead
                // the search but not replace its start: a search from it
                // alone can stay in the wrong region.
                zolvex_nbrs_add(nbrs, entry, zolvex_get_distance_internal(h, entry, query), 0, 0);
                work++;
            }
        }
        // A partition waiting for its entry point (its first add was cut
        // short) holds nothing to search.
        if (entry == 0 && nbrs->list.size() == 0) run = false;
        if (run) {
            uint64_t t0 = time_usec();
            zolvex_search_candidates(h, &s, nbrs, &ctx->node, entry, ctx);
            work += (uint64_t)nbrs->visits;
            uint32_t elapsed = (uint32_t)(time_usec() - t0);
            // A list shaped by this session's exclusions or filter would
            // answer other sessions' identical queries: kept out of the cache.
            if (!excludes) {
                uint32_t ids[CACHE_STORE_IDS];
                uint32_t n = cache_ids(nbrs, ids);
                cache_search_results_set_at(query, (int)h->dim, bound, p, h->index_tag, elapsed, ids, n, seen_at);
            }
        }
    } else if (mode == 1) {
        work += continue_search(ctx, &s, nbrs, 1, p);
    } else if (zolvex_sweep_page(ctx, &s, p, limit, &work) == 0) {
        swept = true;
    } else {
        // Without memory for the sweep: a walk through everything.
        work += continue_search(ctx, &s, nbrs, 2, p);
    }
    atomic_word(ctx->visits).fetch_add(work, std::memory_order_relaxed);
    if (!swept) collect(ctx, nbrs, p, limit);

    // Read before the count: once the last job has finished, the session may
    // already run its next query.
    int jobs = ctx->job_count;
    if (atomic_word(ctx->finished_jobs).fetch_add(1, std::memory_order_acq_rel) + 1 < jobs) return 0;

    merge(ctx, limit);
    if (mode == 2 && b->merged.count < limit) page_by_walk(ctx, nbrs, idmap, visited, limit);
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
