// Search sessions: contexts, starting queries, continuations, exclusions and
// the result requests.
#include "engine/search.h"

#include <float.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "distance/normalize.h"
#include "engine/atomic_word.h"
#include "engine/bulk.h"
#include "engine/graph.h"
#include "engine/insert.h"
#include "engine/layout.h"
#include "engine/record.h"
#include "engine/results.h"
#include "engine/search_worker.h"
#include "runtime/clock.h"
#include "runtime/cond.h"
#include "runtime/cpu.h"
#include "runtime/jobq.h"
#include "runtime/log.h"
#include "storage/bitstore.h"
#include "storage/int32find.h"
#include "storage/mempool.h"

using zolvex::msleep;
using zolvex::usleep_interruptible;

// The result callback this thread is running, and whether that callback
// released its own context (then the context is not touched afterwards).
static thread_local zolvex_search_ctx_s* tl_cb_ctx = nullptr;
static thread_local int tl_cb_released = 0;
// How many of the session's callbacks counted in its `cb_active` run on this
// thread (one, or more when a query started from a callback completes
// inline and calls it again): a release from here waits only for the others.
static thread_local int tl_cb_own = 0;

// Called from inside the session's own filter callback (its query's job
// runs on this thread) or its own result callback: a wait for the session's
// query in flight would wait on this very thread, which may be the only
// worker left to run it.
static bool inside_own_callback(zolvex_search_ctx_s* ctx) {
    return zolvex_search_job_ctx() == ctx || tl_cb_ctx == ctx;
}

static size_t ctx_item_size(hnsw_s* h) { return sizeof(zolvex_search_ctx_s) + 64 + 2 * (size_t)h->query_stride; }

static inline char* align32(char* p) { return (char*)(((uintptr_t)p + 31) & ~(uintptr_t)31); }

int zolvex_search_global_init(hnsw_s* h) {
    if (!h) return -1;
    if (atomic_word(h->job_queue).load(std::memory_order_acquire)) return 0;
    // The first sessions of an index may be opened side by side: one of them
    // sets up the queue and the pool, the others then use those.
    static std::mutex setup;
    std::lock_guard<std::mutex> hold(setup);
    if (atomic_word(h->job_queue).load(std::memory_order_acquire)) return 0;
    if (zolvex_init_memory(h) != 0) return -1;
    jobq_s* q = jobq_init();
    if (!q) return -1;
    int threads = h->search_threads < 0 ? cpu_count() : h->search_threads;
    jobq_set_threads_config(q, (unsigned)threads, 1, 1000);
    jobq_set_blocking(q, h->search_queue_limit > 0 ? (unsigned)h->search_queue_limit : 0);
    h->query_stride = h->vector_bytes + 64;
    mempool_s* pool = mempool_init((int)ctx_item_size(h), 128, 128, 0, 1);
    if (!pool) {
        jobq_cleanup(q);
        return -1;
    }
    mutex_create(&h->context_mutex);
    h->context_pool = pool;
    atomic_word(h->job_queue).store(q, std::memory_order_release);
    return 0;
}

// Releases the result blocks the pool's free items carry, then the pool and the queue.
static void free_carried(void* data, void** value, int in_use, void* arg) {
    (void)arg;
    if (in_use) {
        zolvex_search_ctx_s* ctx = (zolvex_search_ctx_s*)data;
        zolvex_results_block_free(ctx->results);
        ctx->results = nullptr;
    } else if (*value) {
        zolvex_results_block_free((zolvex_search_results_s*)*value);
    }
    *value = nullptr;
}

void zolvex_search_global_free(hnsw_s* h) {
    if (!h) return;
    if (h->context_pool) {
        mempool_visit(h->context_pool, free_carried, nullptr);
        mempool_destroy(h->context_pool);
        h->context_pool = nullptr;
        mutex_delete(&h->context_mutex);
    }
    if (h->job_queue) {
        jobq_cleanup(h->job_queue);
        h->job_queue = nullptr;
    }
}

zolvex_search_ctx_s* zolvex_search_get_ctx(hnsw_s* h, uint32_t sid) {
    if (!h || !sid || !h->context_pool) return nullptr;
    return (zolvex_search_ctx_s*)mempool_get_from_id(h->context_pool, sid);
}

int zolvex_search_results_alloc(hnsw_s* h, zolvex_search_ctx_s* ctx, int k) {
    int n = k > ZOLVEX_RESULT_MIN_CAPACITY ? k : ZOLVEX_RESULT_MIN_CAPACITY;
    zolvex_search_results_s* old = ctx->results;
    if (old && old->capacity >= n) return 0;
    // Views of a viewed block may still be read: it is kept until the session
    // ends. Growing at least twofold then keeps all the blocks kept smaller
    // than the one in use.
    const bool keep = old && old->viewed;
    if (keep) {
        const int twice = old->capacity > ZOLVEX_MAX_K / 2 ? ZOLVEX_MAX_K : 2 * old->capacity;
        if (n < twice) n = twice;
    }
    zolvex_search_results_s* b = zolvex_results_block_alloc(n, (int)h->partitions);
    if (!b) return -1;
    if (old) {
        // The session's exclusions, and what it has answered since its last
        // query, carry over to the larger block.
        b->filter = old->filter;
        b->filter_count = old->filter_count;
        memset(&old->filter, 0, sizeof(old->filter));
        b->returned = old->returned;
        b->returned_count = old->returned_count;
        memset(&old->returned, 0, sizeof(old->returned));
        memcpy(b->sweep, old->sweep, sizeof(b->sweep));
        memset(old->sweep, 0, sizeof(old->sweep));
        b->kept = keep ? old : old->kept;
        if (!keep) {
            old->kept = nullptr;
            zolvex_results_block_free(old);
        }
    }
    ctx->results = b;
    return 0;
}

// The pages of `more` start again from the next answer.
static void forget_sweeps(zolvex_search_results_s* b) {
    if (b == nullptr) return;
    for (zolvex_sweep_s& sw : b->sweep) zolvex_sweep_free(&sw);
}

// A new query: nothing has been answered since it.
static void forget_returned(zolvex_search_results_s* b) {
    if (b->returned.slots) int32find_reset(&b->returned);
    b->returned_count = 0;
    forget_sweeps(b);
}

// Records the session's last answer as returned, before a continuation or a
// refinement replaces it. -1 when the record cannot grow.
static int note_returned(zolvex_search_results_s* b) {
    const zolvex_results_s* m = &b->merged;
    int32find_s* set = &b->returned;
    uint32_t want = (uint32_t)b->returned_count + (uint32_t)(m->count > 0 ? m->count : 0);
    // Kept at most half full, so that a lookup ends soon.
    if (!set->slots || want > set->capacity / 2) {
        uint32_t cap = set->capacity ? set->capacity : 64;
        while (want > cap / 2) cap *= 2;
        if (zolvex_id_set_grow(set, cap) != 0) return -1;
    }
    for (int i = 0; i < m->count; i++) {
        uint32_t key = m->ids[i] + 1;
        if (int32find_get(set, key) != 0) continue;
        if (int32find_set(set, key, 1) != 0) return -1;
        b->returned_count++;
    }
    return 0;
}

static void empty_lists(zolvex_search_results_s* b) {
    for (int p = 0; p < ZOLVEX_RESULT_PARTITIONS; p++) {
        b->lists[p].results.count = b->lists[p].results.merge_index = 0;
        b->lists[p].next.count = b->lists[p].next.merge_index = 0;
    }
    b->merged.count = b->merged_next.count = 0;
    b->merged.merge_index = b->merged_next.merge_index = 0;
}

zolvex_search_ctx_s* zolvex_search_init_ctx(hnsw_s* h, int k) {
    if (zolvex_search_global_init(h) != 0) return nullptr;
    unsigned id = 0;
    void* carried = nullptr;
    char* item = (char*)mempool_alloc(h->context_pool, &id, &carried);
    if (!item) return nullptr;
    zolvex_search_ctx_s* ctx = (zolvex_search_ctx_s*)item;
    memset(ctx, 0, sizeof(*ctx));
    ctx->results = (zolvex_search_results_s*)carried;
    if (zolvex_search_results_alloc(h, ctx, k < 1 ? 10 : k) != 0) {
        mempool_free(h->context_pool, ctx, ctx->results);
        return nullptr;
    }
    empty_lists(ctx->results);
    if (ctx->results->filter.slots) int32find_reset(&ctx->results->filter);
    ctx->results->filter_count = 0;
    forget_returned(ctx->results);
    cond_init(&ctx->done);
    cond_set(&ctx->done);
    ctx->hnsw = h;
    ctx->sid = id;
    ctx->k = 10;
    ctx->node.id = 0;
    char* v = align32(item + sizeof(zolvex_search_ctx_s));
    ctx->node.vector = (float*)v;
    ctx->node.unit = (float*)align32(v + h->query_stride);
    // Nothing of the item's last session's query is left behind.
    memset(v, 0, (size_t)h->query_stride);
    memset(ctx->node.unit, 0, (size_t)h->query_stride);
    return ctx;
}

uint32_t zolvex_search_init(hnsw_s* h, int k, void* user_data) {
    zolvex_search_ctx_s* ctx = zolvex_search_init_ctx(h, k);
    if (!ctx) return 0;
    ctx->user_data = user_data;
    return ctx->sid;
}

void* zolvex_search_get_userdata(hnsw_s* h, uint32_t sid) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    return ctx ? ctx->user_data : nullptr;
}

void zolvex_search_set_callbacks(hnsw_s* h, uint32_t sid, zolvex_filter_fn filter_cb, zolvex_result_fn result_cb,
                                 void* cb_data) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (!ctx) return;
    atomic_word(ctx->cb_data).store(cb_data, std::memory_order_relaxed);
    atomic_word(ctx->filter_cb).store(filter_cb, std::memory_order_relaxed);
    atomic_word(ctx->result_cb).store(result_cb, std::memory_order_release);
}

void zolvex_search_set_cbdata(hnsw_s* h, uint32_t sid, void* cb_data) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (ctx) atomic_word(ctx->cb_data).store(cb_data, std::memory_order_release);
}

void zolvex_search_release_ctx(hnsw_s* h, zolvex_search_ctx_s* ctx) {
    if (!h || !ctx) return;
    if (tl_cb_ctx == ctx) tl_cb_released = 1;
    // The session's views and pages end with it; its block goes on to the next session.
    zolvex_results_block_forget_views(ctx->results);
    forget_sweeps(ctx->results);
    mempool_free(h->context_pool, ctx, ctx->results);
}

void zolvex_search_free(hnsw_s* h, uint32_t sid) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (!ctx) return;
    if (inside_own_callback(ctx)) {
        pthread_mutex_lock(&ctx->done.mutex);
        if (atomic_word(ctx->in_progress).load(std::memory_order_acquire) & 1) {
            // The query in flight cannot be waited for from here: the worker
            // that completes it releases the context, calling no callback.
            ctx->free_pending = 1;
            atomic_word(ctx->result_cb).store(nullptr, std::memory_order_relaxed);
            atomic_word(ctx->filter_cb).store(nullptr, std::memory_order_relaxed);
            pthread_mutex_unlock(&ctx->done.mutex);
            if (tl_cb_ctx == ctx && zolvex_search_job_ctx() != ctx) {
                // A callback of an earlier query may still run on another
                // worker (it started the query in flight): it goes first. From
                // here on this thread's callback frames leave the context
                // alone, and the last count let go lets the worker release it.
                while (atomic_word(ctx->cb_active).load(std::memory_order_acquire) > tl_cb_own) usleep_interruptible(50);
                tl_cb_released = 1;
                atomic_word(ctx->cb_active).fetch_sub(tl_cb_own, std::memory_order_release);
                tl_cb_own = 0;
            }
            return;
        }
        pthread_mutex_unlock(&ctx->done.mutex);
    }
    cond_wait_for_done(&ctx->done);
    // The completing worker sets the event while it holds the event's mutex:
    // once the mutex has been had here, that worker has let go of it.
    pthread_mutex_lock(&ctx->done.mutex);
    pthread_mutex_unlock(&ctx->done.mutex);
    // A result callback still running on a worker keeps the context (and the
    // caller's object it was handed). Released from inside a callback of its
    // own, the session waits for the others: the next query, started from
    // this callback, may have completed and called back on another worker.
    const int own = tl_cb_ctx == ctx ? tl_cb_own : 0;
    while (atomic_word(ctx->cb_active).load(std::memory_order_acquire) > own) usleep_interruptible(50);
    zolvex_search_release_ctx(h, ctx);
}

void zolvex_search_complete(zolvex_search_ctx_s* ctx) {
    zolvex_result_fn cb = atomic_word(ctx->result_cb).load(std::memory_order_acquire);
    const void* data = atomic_word(ctx->cb_data).load(std::memory_order_relaxed);
    uint32_t sid = ctx->sid;
    // A bulk query's callback hands its context on to the next row, after
    // which another worker may release it and a new session take it: the
    // callback is counted for sessions only, which outlive it.
    bool counted = cb && !ctx->bulk;
    // Clearing the in-flight bit and setting the event is one step for a new
    // query on this session, which resets the event under the same mutex.
    pthread_mutex_lock(&ctx->done.mutex);
    atomic_word(ctx->in_progress).fetch_and(~1, std::memory_order_release);
    const bool release = ctx->free_pending != 0;
    if (counted && !release) atomic_word(ctx->cb_active).fetch_add(1, std::memory_order_relaxed);
    atomic_word(ctx->done.done).store(1, std::memory_order_release);
    pthread_cond_broadcast(&ctx->done.cond);
    pthread_mutex_unlock(&ctx->done.mutex);
    if (release) {
        // Released from inside its own callback while this query ran: after
        // any result callback of the session still running elsewhere.
        while (atomic_word(ctx->cb_active).load(std::memory_order_acquire) > 0) usleep_interruptible(50);
        zolvex_search_release_ctx(ctx->hnsw, ctx);
        return;
    }
    if (!cb) return;
    zolvex_search_ctx_s* outer = tl_cb_ctx;
    int outer_released = tl_cb_released;
    int outer_own = tl_cb_own;
    tl_cb_ctx = ctx;
    tl_cb_released = 0;
    tl_cb_own = (outer == ctx && !outer_released ? outer_own : 0) + (counted ? 1 : 0);
    cb(sid, data);
    if (counted && !tl_cb_released) atomic_word(ctx->cb_active).fetch_sub(1, std::memory_order_release);
    // Released in there: the frames of the same session below this one held
    // counts that went with the release, and must not touch the context.
    if (tl_cb_released && outer == ctx) outer_released = 1;
    tl_cb_ctx = outer;
    tl_cb_released = outer_released;
    tl_cb_own = outer_own;
}

// The partitions a query's jobs search; their count.
static int choose_partitions(hnsw_s* h, zolvex_search_ctx_s* ctx, uint32_t* parts) {
    // Adds publish a partition's entry point before they count the partition.
    const uint32_t entries = atomic_word(h->entry_count).load(std::memory_order_acquire);
    if (!h->sharding) {
        uint32_t n = entries;
        if (n > h->partitions) n = h->partitions;
        if (n > ZOLVEX_RESULT_PARTITIONS) n = ZOLVEX_RESULT_PARTITIONS;
        for (uint32_t i = 0; i < n; i++) parts[i] = i;
        return (int)n;
    }
    if (entries == 0) return 0;
    // Band 0 always belongs to partition 0 (its map entry reads 0 like an
    // empty band); every other band is listed by a non-zero entry.
    int listed[ZOLVEX_BAND_MAP_ENTRIES];
    int n = 0;
    for (int b = 0; b < 20 && b < (int)ZOLVEX_BAND_MAP_ENTRIES; b++)
        if (b == 0 || atomic_word(h->band_map[b]).load(std::memory_order_acquire)) listed[n++] = b;
    int best = 0;
    float best_d = FLT_MAX;
    for (int i = 0; i < n; i++) {
        float d = ctx->norm - (float)listed[i] * h->band_width;
        if (d < 0) d = -d;
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    int count = 0;
    auto partition_of = [&](int band) { return (uint32_t)atomic_word(h->band_map[band]).load(std::memory_order_acquire); };
    parts[count++] = partition_of(listed[best]);
    if (best > 0) parts[count++] = partition_of(listed[best - 1]);
    if (best + 1 < n) parts[count++] = partition_of(listed[best + 1]);
    return count;
}

// A query, more or refine being started: bit 1 of `in_progress`, taken
// before the context is touched and handed over to bit 0 when the jobs are
// queued (or dropped on a refusal). A second caller of the same session
// (another thread: a misuse) is refused instead of rewriting the query
// under the first one's jobs, which would leave it in flight for good.
static const int kStarting = 2;

// False, with the session's state, when a query is in flight or starting.
static bool claim_start(zolvex_search_ctx_s* ctx, int* state) {
    *state = atomic_word(ctx->in_progress).load(std::memory_order_relaxed);
    do {
        if (*state & (1 | kStarting)) return false;
    } while (!atomic_word(ctx->in_progress).compare_exchange_weak(*state, *state | kStarting,
                                                                  std::memory_order_acq_rel));
    return true;
}

static int drop_start(zolvex_search_ctx_s* ctx, int rc) {
    if (rc != 0) atomic_word(ctx->in_progress).fetch_and(~kStarting, std::memory_order_acq_rel);
    return rc;
}

// The result callback of the last query may still read its answer: the next
// query must neither regrow nor rewrite it under its feet. Started from
// inside that callback, the query goes ahead (the callback is its caller).
static void wait_callbacks(zolvex_search_ctx_s* ctx) {
    if (tl_cb_ctx == ctx) return;
    while (atomic_word(ctx->cb_active).load(std::memory_order_acquire) > 0) usleep_interruptible(20);
}

int zolvex_search_add_queue(hnsw_s* h, zolvex_search_ctx_s* ctx) {
    wait_callbacks(ctx);
    // In flight from here, and no longer starting: a result callback of this
    // very query may start the next one.
    int state = atomic_word(ctx->in_progress).load(std::memory_order_relaxed);
    do {
        if (state & 1) {
            LOG_E("*** BUG *** search is already in progress\n");
            return -1;
        }
    } while (!atomic_word(ctx->in_progress).compare_exchange_weak(state, (state | 1) & ~kStarting,
                                                                  std::memory_order_acq_rel));
    atomic_word(ctx->finished_jobs).store(0, std::memory_order_relaxed);
    atomic_word(ctx->visits).store(0, std::memory_order_relaxed);
    uint32_t parts[ZOLVEX_RESULT_PARTITIONS];
    int n = atomic_word(h->added).load(std::memory_order_acquire) ? choose_partitions(h, ctx, parts) : 0;
    pthread_mutex_lock(&ctx->done.mutex);
    atomic_word(ctx->done.done).store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&ctx->done.mutex);
    // Also read by a result request from another thread (a misuse) that
    // sees the query in flight before its jobs are counted.
    atomic_word(ctx->job_count).store(n, std::memory_order_relaxed);
    bool used[ZOLVEX_RESULT_PARTITIONS] = {};
    for (int i = 0; i < n; i++) used[parts[i]] = true;
    zolvex_search_results_s* b = ctx->results;
    for (int p = 0; p < ZOLVEX_RESULT_PARTITIONS; p++) {
        if (used[p]) continue;
        b->lists[p].results.count = b->lists[p].results.merge_index = 0;
        b->lists[p].next.count = b->lists[p].next.merge_index = 0;
    }
    if (n == 0) {
        // Nothing to search: the query completes with an empty answer.
        b->merged.count = b->merged_next.count = 0;
        zolvex_search_worker_finish_empty(ctx);
        return 0;
    }
    jobq_s* q = h->job_queue;
    // A search worker (a bulk query handing out its next row) never waits for
    // room in the queue: only workers make room.
    bool worker = is_search_thread();
    for (int i = 0; i < n; i++) {
        ctx->jobs[i].ctx = ctx;
        ctx->jobs[i].partition = parts[i];
        // Waiting for room is only safe while a worker runs to make it: the
        // first queries of an index (or a worker that failed to start) have none.
        if (worker || jobq_thread_count_active(q) == 0)
            jobq_add_unlimited(q, &ctx->jobs[i].link, 0);
        else
            jobq_add(q, &ctx->jobs[i].link, 0);
        // A worker for each queued job that no waiting worker will take, started
        // before the next add may wait: so the partitions of a query are searched
        // side by side, and room is made whatever the limit.
        int need = jobq_size(q) - jobq_thread_count_waiting(q);
        if (need > 0) jobq_thread_launch(q, zolvex_search_thread, h, need, 0, 1);
    }
    return 0;
}

static int breadth_for(hnsw_s* h, int radius, int k) {
    int breadth = radius > k ? radius : k;
    if (h->validate && breadth < 2 * k) breadth = 2 * k;
    if (breadth < (int)h->neighbors) breadth = (int)h->neighbors;
    return breadth;
}

static int start_query(hnsw_s* h, zolvex_search_ctx_s* ctx, const float* v, int radius, int k);

int zolvex_search(hnsw_s* h, uint32_t sid, const float* v, int radius, int k) {
    if (!h) return -1;
    if (!v || !sid) {
        LOG_E("*** BUG *** null v %p or sid %u\n", (const void*)v, sid);
        return -1;
    }
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (!ctx) {
        LOG_E("unable to find sid: %u or search already in progress: %d\n", sid, -1);
        return -1;
    }
    int busy;
    if (!claim_start(ctx, &busy)) {
        LOG_E("unable to find sid: %u or search already in progress: %d\n", sid, busy);
        return -1;
    }
    return drop_start(ctx, start_query(h, ctx, v, radius, k));
}

// The rest of zolvex_search, with the session claimed.
static int start_query(hnsw_s* h, zolvex_search_ctx_s* ctx, const float* v, int radius, int k) {
    // From here on a refused query leaves the session nothing to continue:
    // more and refine would go on from another query than the caller asked.
    if (k > ZOLVEX_MAX_K || radius > (int)ZOLVEX_MAX_RADIUS) {
        LOG_E("query refused: k %d radius %d (k at most %d, radius at most %d)\n", k, radius, (int)ZOLVEX_MAX_K,
              (int)ZOLVEX_MAX_RADIUS);
        ctx->asked = 0;
        return -1;
    }
    wait_callbacks(ctx);
    // A result request may be reading the block (one made from another
    // thread while this query is started from the session's result callback).
    pthread_mutex_lock(&ctx->done.mutex);
    const int room = zolvex_search_results_alloc(h, ctx, k);
    pthread_mutex_unlock(&ctx->done.mutex);
    if (room != 0) {
        ctx->asked = 0;
        return -1;
    }
    if (k <= 0) k = 10;
    ctx->breadth = breadth_for(h, radius < 0 ? 0 : radius, k);
    ctx->k = k;
    atomic_word(ctx->finished_jobs).store(0);
    ctx->mode = 0;
    forget_returned(ctx->results);
    atomic_word(ctx->shared_bound).store(FLT_MAX);
    ctx->query_seq = (int32_t)(atomic_word(h->query_seq).fetch_add(1) + 1);
    ctx->node.id = 0;
    memcpy((void*)ctx->node.vector, v, h->vector_bytes);
    zolvex_expand_vector(h, (float*)ctx->node.vector);
    // Written once here: the partition jobs read it side by side.
    normalize_vector(ctx->node.vector, ctx->node.unit, h->dim);
    if (h->sharding) ctx->norm = zolvex_get_norm_distance(h, 1, ctx->node.unit);
    ctx->asked = 1;
    // A bulk query's rows wait for the vectors added before it began.
    if (!ctx->bulk)
        zolvex_wait_finish_adding(h);
    else if (!ctx->bulk->no_wait)
        zolvex_wait_indexed(h, ctx->bulk->wait_upto);
    if (atomic_word(h->completed).load(std::memory_order_acquire) != 0) return zolvex_search_add_queue(h, ctx);
    ctx->asked = 0;
    if (atomic_word(h->added).load() == 0)
        LOG_CRITICAL("No vectors were indexed, add vectors and try again\n");
    else
        LOG_E("*** BUG *** zero completed nodes, should not happen\n");
    return -1;
}

void zolvex_search_forget(hnsw_s* h, uint32_t sid) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (ctx && !(atomic_word(ctx->in_progress).load(std::memory_order_acquire) & (1 | kStarting))) ctx->asked = 0;
}

int zolvex_search_more(hnsw_s* h, uint32_t sid) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (!ctx) {
        LOG_E("search id not found: %u\n", sid);
        return -1;
    }
    int busy;
    if (!claim_start(ctx, &busy)) {
        LOG_E("search is already in progress: %u\n", sid);
        return -1;
    }
    if (!ctx->asked) {
        LOG_E("no query to continue on session %u\n", sid);
        return drop_start(ctx, -1);
    }
    if (note_returned(ctx->results) != 0) return drop_start(ctx, -1);
    ctx->mode = 2;
    atomic_word(ctx->finished_jobs).store(0);
    // The bound the last answer's jobs shared lies before what follows it.
    atomic_word(ctx->shared_bound).store(FLT_MAX);
    return drop_start(ctx, zolvex_search_add_queue(h, ctx));
}

int zolvex_search_refine(hnsw_s* h, uint32_t sid) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (!ctx) return -1;
    int busy;
    if (!claim_start(ctx, &busy)) {
        LOG_E("*** BUG *** search is already in progress\n");
        return -1;
    }
    if (!ctx->asked) {
        LOG_E("no query to refine on session %u\n", sid);
        return drop_start(ctx, -1);
    }
    if (note_returned(ctx->results) != 0) return drop_start(ctx, -1);
    forget_sweeps(ctx->results);
    ctx->mode = 1;
    atomic_word(ctx->finished_jobs).store(0);
    return drop_start(ctx, zolvex_search_add_queue(h, ctx));
}

int zolvex_search_filter(hnsw_s* h, uint32_t sid, uint32_t id) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (!ctx || id == 0xFFFFFFFFu) return -1;
    if (atomic_word(ctx->in_progress).load(std::memory_order_acquire) & 1) {
        // From inside the session's own callbacks the query is not waited for
        // (and its jobs read the set).
        if (inside_own_callback(ctx)) return -1;
        cond_wait_for_done(&ctx->done);
    }
    int32find_s* set = &ctx->results->filter;
    if (!set->slots && zolvex_id_set_grow(set, 2 * (uint32_t)ctx->results->capacity) != 0) return -1;
    if (int32find_get(set, id + 1) != 0) return 0;
    // The set grows before it fills, so that no exclusion is ever refused.
    zolvex_search_results_s* b = ctx->results;
    if ((uint32_t)b->filter_count + 1 > set->capacity / 2 && zolvex_id_set_grow(set, set->capacity * 2) != 0) return -1;
    if (int32find_set(set, id + 1, 2) != 0) return -1;
    b->filter_count++;
    return 0;
}

int zolvex_search_refine_vector(hnsw_s* h, uint32_t sid, const float* v, const void* data) {
    (void)h;
    (void)sid;
    (void)v;
    (void)data;
    return -1;
}

// Records the result requests return inside a session's result callback:
// the callback of one query may still read while the session's caller, or
// the callback of its next query on another worker, reads too.
static thread_local zolvex_results_s tl_cb_copy;
static thread_local zolvex_result_ids_s tl_cb_ids_view;
static thread_local zolvex_result_dists_s tl_cb_dists_view;

// Buffers of a calling thread that runs its own query's jobs while it waits
// for the answer; kept for the thread's life.
struct helper_buffers_s {
    zolvex_nbrs_s* nbrs = nullptr;
    bitstore_s* visited = nullptr;
    int32find_s idmap{};
    ~helper_buffers_s() {
        zolvex_nbrs_free(nbrs);
        bitstore_free(visited);
    }
    bool ready(hnsw_s* h) {
        if (!nbrs) nbrs = zolvex_nbrs_alloc(h, 400);
        if (!visited) visited = bitstore_init(1000000);
        return nbrs && visited;
    }
};
static thread_local helper_buffers_s tl_helper;

// Waits until the session's query is done. A caller waiting for its answer
// would only sleep while its jobs wait for a worker to wake: it runs the ones
// no worker has taken yet itself. Only sessions without a result callback:
// that callback would then run inside this call, where it may not destroy
// the session it was called for. A search worker does so too (another
// session's callback asking this one): it may be the only worker there is.
static bool wait_answer(hnsw_s* h, zolvex_search_ctx_s* ctx) {
    // Asked from inside the session's own callbacks while a query runs: the
    // answer may need this very thread.
    if (inside_own_callback(ctx) && (atomic_word(ctx->in_progress).load(std::memory_order_acquire) & 1)) return false;
    if ((atomic_word(ctx->in_progress).load(std::memory_order_acquire) & 1) && !atomic_word(ctx->result_cb).load() &&
        h->job_queue) {
        int n = atomic_word(ctx->job_count).load(std::memory_order_relaxed);
        for (int i = 0; i < n; i++) {
            if (!tl_helper.ready(h)) break;
            if (!jobq_take(h->job_queue, &ctx->jobs[i].link)) continue;
            if (zolvex_search_internal(ctx, tl_helper.nbrs, &tl_helper.idmap, tl_helper.visited,
                                       (int)ctx->jobs[i].partition))
                zolvex_search_complete(ctx);
        }
    }
    cond_wait_for_done(&ctx->done);
    return true;
}

// The session's current result block, held for a result request: a larger
// block does not take its place meanwhile (see zolvex_search), and one that
// the request hands out pointers into is marked viewed.
namespace {
class answer_block {
public:
    answer_block(zolvex_search_ctx_s* ctx, bool view) : mutex_(&ctx->done.mutex) {
        pthread_mutex_lock(mutex_);
        b = ctx->results;
        if (view) b->viewed = 1;
    }
    ~answer_block() { pthread_mutex_unlock(mutex_); }
    answer_block(const answer_block&) = delete;
    answer_block& operator=(const answer_block&) = delete;

    zolvex_search_results_s* b;

private:
    pthread_mutex_t* mutex_;
};
}  // namespace

zolvex_results_s* zolvex_search_result(hnsw_s* h, uint32_t sid, int copy) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (!ctx || !wait_answer(h, ctx)) return nullptr;
    answer_block held(ctx, !copy);
    zolvex_search_results_s* b = held.b;
    if (!copy) return &b->merged;
    zolvex_results_s* c = tl_cb_ctx == ctx ? &tl_cb_copy : &b->copy;
    int n = b->merged.count;
    uint32_t* ids = (uint32_t*)malloc((size_t)(n ? n : 1) * sizeof(uint32_t));
    float* dists = (float*)malloc((size_t)(n ? n : 1) * sizeof(float));
    if (!ids || !dists) {
        free(ids);
        free(dists);
        return nullptr;
    }
    memcpy(ids, b->merged.ids, (size_t)n * sizeof(uint32_t));
    memcpy(dists, b->merged.dists, (size_t)n * sizeof(float));
    c->count = n;
    c->merge_index = b->merged.merge_index;
    c->alloced = 1;
    c->ids = ids;
    c->dists = dists;
    return c;
}

zolvex_result_ids_s* zolvex_search_result_ids(hnsw_s* h, uint32_t sid, int copy) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (!ctx || !wait_answer(h, ctx)) return nullptr;
    answer_block held(ctx, !copy);
    zolvex_search_results_s* b = held.b;
    zolvex_result_ids_s* view = tl_cb_ctx == ctx ? &tl_cb_ids_view : &ctx->ids_view;
    int n = b->merged.count;
    uint32_t* ids = b->merged.ids;
    if (copy) {
        ids = (uint32_t*)malloc((size_t)(n ? n : 1) * sizeof(uint32_t));
        if (!ids) return nullptr;
        memcpy(ids, b->merged.ids, (size_t)n * sizeof(uint32_t));
    }
    view->count = n;
    view->outputs = 1;
    view->alloced = copy ? 1 : 0;
    view->ids = ids;
    return view;
}

zolvex_result_dists_s* zolvex_search_result_dists(hnsw_s* h, uint32_t sid, int copy) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (!ctx || !wait_answer(h, ctx)) return nullptr;
    answer_block held(ctx, !copy);
    zolvex_search_results_s* b = held.b;
    zolvex_result_dists_s* view = tl_cb_ctx == ctx ? &tl_cb_dists_view : &ctx->dists_view;
    int n = b->merged.count;
    float* d = b->merged.dists;
    if (copy) {
        d = (float*)malloc((size_t)(n ? n : 1) * sizeof(float));
        if (!d) return nullptr;
        memcpy(d, b->merged.dists, (size_t)n * sizeof(float));
    }
    view->count = n;
    view->alloced = copy ? 1 : 0;
    view->dists = d;
    return view;
}
