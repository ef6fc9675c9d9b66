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

// A session's work on this thread: one of its result callbacks (counted in
// `cb_active` for a session, not for a bulk query's context), one of its jobs
// with the query's completion, or a result request running its jobs. A
// session released from inside its own work here is returned to the pool
// by the outermost of these frames, when it ends.
struct session_frame_s {
    zolvex_search_ctx_s* ctx;
    bool callback;
    bool release;
    session_frame_s* outer;
};
static thread_local session_frame_s* tl_frames = nullptr;

namespace {
// Pushed for a scope; end() pops it and says whether the release was left to it.
class session_frame {
public:
    session_frame(zolvex_search_ctx_s* ctx, bool callback) : f_{ctx, callback, false, tl_frames} { tl_frames = &f_; }
    bool end() {
        tl_frames = f_.outer;
        return f_.release;
    }
    session_frame(const session_frame&) = delete;
    session_frame& operator=(const session_frame&) = delete;

private:
    session_frame_s f_;
};
}  // namespace

static bool in_callback_of(const zolvex_search_ctx_s* ctx) {
    for (session_frame_s* f = tl_frames; f; f = f->outer)
        if (f->ctx == ctx && f->callback) return true;
    return false;
}

// Called from inside the session's own filter callback (its query's job
// runs on this thread) or its own result callback: a wait for the session's
// query in flight would wait on this very thread, which may be the only
// worker left to run it.
static bool inside_own_callback(zolvex_search_ctx_s* ctx) {
    return zolvex_search_job_ctx() == ctx || in_callback_of(ctx);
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
    // The session's views and pages end with it; its block goes on to the next session.
    zolvex_results_block_forget_views(ctx->results);
    forget_sweeps(ctx->results);
    mempool_free(h->context_pool, ctx, ctx->results);
}

// A query, more or refine being started: bit 1 of `in_progress`, taken
// before the context is touched and handed over to bit 0 when the jobs are
// queued (or dropped on a refusal). A second caller of the same session
// (another thread: a misuse) is refused instead of rewriting the query
// under the first one's jobs, which would leave it in flight for good.
static const int kStarting = 2;
// The session is being released: nothing starts any more.
static const int kClosing = 4;

// Buffers of a thread that runs jobs of a query it waits for (a caller
// asking for its answer, or a search worker that would otherwise hold a
// worker the query needs); kept for the thread's life.
struct helper_buffers_s {
    zolvex_nbrs_s* nbrs = nullptr;
    bitstore_s* visited = nullptr;
    int32find_s idmap{};
    bool in_use = false;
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

static void run_in_frame(hnsw_s* h, zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs, int32find_s* idmap,
                         bitstore_s* visited, uint32_t partition);

void zolvex_search_run_job(hnsw_s* h, zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs, int32find_s* idmap,
                           bitstore_s* visited, uint32_t partition) {
    if (nbrs) {
        run_in_frame(h, ctx, nbrs, idmap, visited, partition);
        return;
    }
    // A job run here from inside another one's filter callback (which may
    // wait for yet another query) gets buffers of its own.
    helper_buffers_s nested;
    helper_buffers_s* b = tl_helper.in_use ? &nested : &tl_helper;
    if (!b->ready(h)) {
        // Without buffers the job still finishes, empty-handed.
        zolvex_search_drop_job(ctx);
        return;
    }
    const bool outer = b->in_use;
    b->in_use = true;
    run_in_frame(h, ctx, b->nbrs, &b->idmap, b->visited, partition);
    b->in_use = outer;
}

static void run_in_frame(hnsw_s* h, zolvex_search_ctx_s* ctx, zolvex_nbrs_s* nbrs, int32find_s* idmap,
                         bitstore_s* visited, uint32_t partition) {
    // A bulk query's context is let go from inside its completion (and its
    // item may serve a new session before this frame ends): the bulk query
    // keeps frames of its own.
    if (ctx->bulk) {
        if (zolvex_search_internal(ctx, nbrs, idmap, visited, (int)partition)) zolvex_search_complete(ctx);
        return;
    }
    session_frame frame(ctx, false);
    if (zolvex_search_internal(ctx, nbrs, idmap, visited, (int)partition)) zolvex_search_complete(ctx);
    if (frame.end()) zolvex_search_release_ctx(h, ctx);
}

int zolvex_search_take_job(hnsw_s* h, zolvex_search_ctx_s* ctx, int i, uint32_t* partition) {
    if (!h->job_queue || i < 0 || i >= ZOLVEX_RESULT_PARTITIONS) return 0;
    if (!jobq_take(h->job_queue, &ctx->jobs[i].link)) return 0;
    *partition = ctx->jobs[i].partition;
    return 1;
}

void zolvex_search_drop_job(zolvex_search_ctx_s* ctx) {
    // Read before the count: once the last job has finished, the session may
    // already run its next query.
    const int jobs = atomic_word(ctx->job_count).load(std::memory_order_relaxed);
    if (atomic_word(ctx->finished_jobs).fetch_add(1, std::memory_order_acq_rel) + 1 >= jobs) {
        ctx->results->merged.count = ctx->results->merged_next.count = 0;
        zolvex_search_worker_finish_empty(ctx);
    }
}

// Takes the queued jobs of the context's query back and runs them here (or
// drops them); true when it took any.
static bool take_jobs(hnsw_s* h, zolvex_search_ctx_s* ctx, bool run) {
    // Without buffers the jobs are better left to the workers.
    if (run && !tl_helper.in_use && !tl_helper.ready(h)) return false;
    bool took = false;
    const int n = atomic_word(ctx->job_count).load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++) {
        uint32_t p;
        if (!zolvex_search_take_job(h, ctx, i, &p)) continue;
        took = true;
        if (run)
            zolvex_search_run_job(h, ctx, nullptr, nullptr, nullptr, p);
        else
            zolvex_search_drop_job(ctx);
    }
    return took;
}

// The outermost of this thread's frames in the session, or null.
static session_frame_s* outermost_frame(const zolvex_search_ctx_s* ctx) {
    session_frame_s* found = nullptr;
    for (session_frame_s* f = tl_frames; f; f = f->outer)
        if (f->ctx == ctx) found = f;
    return found;
}

static int own_callbacks(const zolvex_search_ctx_s* ctx) {
    int n = 0;
    for (session_frame_s* f = tl_frames; f; f = f->outer)
        if (f->ctx == ctx && f->callback) n++;
    return n;
}

// The session closing, with no work of it on this thread: waits for a start
// under way, the query in flight and the result callbacks running. A search
// worker runs the queued jobs itself: it may hold the worker they need.
static void settle(hnsw_s* h, zolvex_search_ctx_s* ctx) {
    const bool worker = is_search_thread() != 0;
    for (;;) {
        const int state = atomic_word(ctx->in_progress).load(std::memory_order_acquire);
        if (state & kStarting) {
            usleep_interruptible(50);
            continue;
        }
        if (state & 1) {
            if (!(worker && take_jobs(h, ctx, true))) cond_wait_timeout(&ctx->done, worker ? 1 : 10);
            continue;
        }
        // The completing worker sets the event while it holds the event's
        // mutex: once the mutex has been had here, that worker has let go of it.
        pthread_mutex_lock(&ctx->done.mutex);
        pthread_mutex_unlock(&ctx->done.mutex);
        // A result callback still running keeps the context (and the caller's object it was handed).
        while (atomic_word(ctx->cb_active).load(std::memory_order_acquire) > 0) usleep_interruptible(50);
        // Nothing starts once closing: what was under way has ended.
        if (!(atomic_word(ctx->in_progress).load(std::memory_order_acquire) & (1 | kStarting))) return;
    }
}

void zolvex_search_free(hnsw_s* h, uint32_t sid) {
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, sid);
    if (!ctx) return;
    atomic_word(ctx->in_progress).fetch_or(kClosing, std::memory_order_acq_rel);
    // Every job runs inside a frame of its session (zolvex_search_run_job).
    session_frame_s* own = outermost_frame(ctx);
    if (!own) {
        settle(h, ctx);
        zolvex_search_release_ctx(h, ctx);
        return;
    }
    // From inside the session's own work on this thread, which cannot be
    // waited for. The caller's object goes at once: no further result
    // callback, and this thread's job no longer calls the filter.
    pthread_mutex_lock(&ctx->done.mutex);
    ctx->abandoned = 1;
    pthread_mutex_unlock(&ctx->done.mutex);
    atomic_word(ctx->filter_cb).store(nullptr, std::memory_order_release);
    const int own_jobs = zolvex_search_job_ctx() == ctx ? 1 : 0;
    if (own_jobs) zolvex_search_job_disarm(ctx);
    // The query in flight: its queued jobs are taken back, those running
    // elsewhere waited for (but this thread's own).
    for (;;) {
        const int state = atomic_word(ctx->in_progress).load(std::memory_order_acquire);
        if (state & kStarting) {
            usleep_interruptible(50);
            continue;
        }
        if (!(state & 1)) break;
        take_jobs(h, ctx, false);
        if (own_jobs && atomic_word(ctx->finished_jobs).load(std::memory_order_acquire) + own_jobs >=
                            atomic_word(ctx->job_count).load(std::memory_order_relaxed))
            break;
        usleep_interruptible(50);
    }
    pthread_mutex_lock(&ctx->done.mutex);
    pthread_mutex_unlock(&ctx->done.mutex);
    // The session's callbacks on other threads (one may have started the
    // query just dropped) go first.
    const int mine = own_callbacks(ctx);
    while (atomic_word(ctx->cb_active).load(std::memory_order_acquire) > mine) usleep_interruptible(50);
    // This thread's job frame (a filter callback's) completes the query and
    // ends after it; a callback frame ends after its callback.
    own->release = true;
}

void zolvex_search_complete(zolvex_search_ctx_s* ctx) {
    // Clearing the in-flight bit and setting the event is one step for a new
    // query on this session, which resets the event under the same mutex.
    pthread_mutex_lock(&ctx->done.mutex);
    zolvex_result_fn cb = ctx->abandoned ? nullptr : atomic_word(ctx->result_cb).load(std::memory_order_acquire);
    const void* data = atomic_word(ctx->cb_data).load(std::memory_order_relaxed);
    const uint32_t sid = ctx->sid;
    // A bulk query's callback hands its context on to the next row, after
    // which another worker may release it and a new session take it: the
    // callback is counted for sessions only, which outlive it.
    const bool counted = cb && !ctx->bulk;
    atomic_word(ctx->in_progress).fetch_and(~1, std::memory_order_release);
    if (counted) atomic_word(ctx->cb_active).fetch_add(1, std::memory_order_relaxed);
    atomic_word(ctx->done.done).store(1, std::memory_order_release);
    pthread_cond_broadcast(&ctx->done.cond);
    pthread_mutex_unlock(&ctx->done.mutex);
    if (!cb) return;
    if (!counted) {
        // A bulk query's: not a frame of the context (see zolvex_search_run_job).
        cb(sid, data);
        return;
    }
    session_frame frame(ctx, true);
    cb(sid, data);
    const bool release = frame.end();
    atomic_word(ctx->cb_active).fetch_sub(1, std::memory_order_release);
    // Released in there: the release was left to this frame, the outermost.
    if (release) zolvex_search_release_ctx(ctx->hnsw, ctx);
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

// False, with the session's state, when a query is in flight or starting.
static bool claim_start(zolvex_search_ctx_s* ctx, int* state) {
    *state = atomic_word(ctx->in_progress).load(std::memory_order_relaxed);
    do {
        if (*state & (1 | kStarting | kClosing)) return false;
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
// False when the session is being released meanwhile: the start is refused.
static bool wait_callbacks(zolvex_search_ctx_s* ctx) {
    if (in_callback_of(ctx)) return true;
    while (atomic_word(ctx->cb_active).load(std::memory_order_acquire) > 0) {
        if (atomic_word(ctx->in_progress).load(std::memory_order_acquire) & kClosing) return false;
        usleep_interruptible(20);
    }
    return true;
}

int zolvex_search_add_queue(hnsw_s* h, zolvex_search_ctx_s* ctx) {
    if (!wait_callbacks(ctx)) return -1;
    // In flight from here, and no longer starting: a result callback of this
    // very query may start the next one.
    int state = atomic_word(ctx->in_progress).load(std::memory_order_relaxed);
    do {
        if (state & 1) {
            LOG_E("*** BUG *** search is already in progress\n");
            return -1;
        }
        if (state & kClosing) return -1;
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
    if (!wait_callbacks(ctx)) {
        ctx->asked = 0;
        return -1;
    }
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
        // Its filter callback may release the session from in there.
        session_frame frame(ctx, false);
        take_jobs(h, ctx, true);
        if (frame.end()) {
            zolvex_search_release_ctx(h, ctx);
            return false;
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
    zolvex_results_s* c = in_callback_of(ctx) ? &tl_cb_copy : &b->copy;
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
    zolvex_result_ids_s* view = in_callback_of(ctx) ? &tl_cb_ids_view : &ctx->ids_view;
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
    zolvex_result_dists_s* view = in_callback_of(ctx) ? &tl_cb_dists_view : &ctx->dists_view;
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
