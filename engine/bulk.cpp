// Bulk search.
#include "engine/bulk.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "engine/atomic_word.h"
#include "engine/insert.h"
#include "engine/record.h"
#include "engine/search.h"
#include "runtime/clock.h"
#include "runtime/cpu.h"
#include "runtime/log.h"
#include "runtime/random.h"

using zolvex::msleep;
using zolvex::usleep_interruptible;

enum : int { kStarting = 1, kClosing = 2 };

// One thread's result record of a bulk query.
struct zolvex_bulk_view_s {
    pthread_t owner;
    zolvex_result_ids_s view;
    zolvex_bulk_view_s* next;
};

// A thread's work on a record: a start, a completion (whose callback may
// run in it) or a result request. Counted in the record's `busy`. A record
// released from inside its own work here is freed by the outermost of these
// frames, when it ends.
struct bulk_frame_s {
    zolvex_bulk_search_s* bulk;
    uint32_t cb_gen;     // the query whose completion callback runs in this frame (0: none)
    bool starting;       // holds the record's start
    bool finish_owed;    // a completion in here left the query's completion to this start
    uint32_t owed_sid;
    bool release;
    bulk_frame_s* outer;
};
static thread_local bulk_frame_s* tl_bulk_frames = nullptr;

static void free_record(zolvex_bulk_search_s* bulk);

namespace {
class bulk_frame {
public:
    explicit bulk_frame(zolvex_bulk_search_s* bulk) : f_{bulk, 0, false, false, 0, false, tl_bulk_frames} {
        atomic_word(bulk->busy).fetch_add(1, std::memory_order_acq_rel);
        tl_bulk_frames = &f_;
    }
    ~bulk_frame() {
        tl_bulk_frames = f_.outer;
        zolvex_bulk_search_s* bulk = f_.bulk;
        const bool release = f_.release;
        // The last touch of the record, unless its release was left to this frame.
        atomic_word(bulk->busy).fetch_sub(1, std::memory_order_acq_rel);
        if (release) free_record(bulk);
    }
    bulk_frame(const bulk_frame&) = delete;
    bulk_frame& operator=(const bulk_frame&) = delete;

    bulk_frame_s f_;
};
}  // namespace

static int own_frames(const zolvex_bulk_search_s* bulk, bulk_frame_s** outermost) {
    int n = 0;
    for (bulk_frame_s* f = tl_bulk_frames; f; f = f->outer) {
        if (f->bulk != bulk) continue;
        n++;
        if (outermost) *outermost = f;
    }
    return n;
}

static bulk_frame_s* own_start(const zolvex_bulk_search_s* bulk) {
    for (bulk_frame_s* f = tl_bulk_frames; f; f = f->outer)
        if (f->bulk == bulk && f->starting) return f;
    return nullptr;
}

static bool inside_callback_of(const zolvex_bulk_search_s* bulk, uint32_t gen) {
    for (bulk_frame_s* f = tl_bulk_frames; f; f = f->outer)
        if (f->bulk == bulk && f->cb_gen == gen) return true;
    return false;
}

static bool done_set(zolvex_bulk_search_s* bulk) {
    return atomic_word(bulk->done.done).load(std::memory_order_acquire) != 0;
}

zolvex_bulk_search_s* zolvex_bulk_search_create(hnsw_s* h) {
    zolvex_bulk_search_s* bulk = (zolvex_bulk_search_s*)calloc(1, sizeof(zolvex_bulk_search_s));
    if (!bulk) return nullptr;
    if (pthread_mutex_init(&bulk->mutex, nullptr) != 0) {
        free(bulk);
        return nullptr;
    }
    if (cond_init(&bulk->done) != 0) {
        pthread_mutex_destroy(&bulk->mutex);
        free(bulk);
        return nullptr;
    }
    cond_set(&bulk->done);
    bulk->hnsw = h;  // for the record's life: read without the mutex
    return bulk;
}

static void free_record(zolvex_bulk_search_s* bulk) {
    free(bulk->vectors);
    free(bulk->ids);
    free(bulk->ctxs);
    for (zolvex_bulk_view_s* v = bulk->views; v;) {
        zolvex_bulk_view_s* next = v->next;
        free(v);
        v = next;
    }
    cond_destroy(&bulk->done);
    pthread_mutex_destroy(&bulk->mutex);
    free(bulk);
}

// The record's rows are in flight (or a start hands them out) and this
// thread waits for them: a search worker runs their queued jobs itself (it
// may hold the worker they need, or the room in the queue a start waits
// for), any other thread waits a moment.
static void wait_rows(zolvex_bulk_search_s* bulk) {
    if (!is_search_thread()) {
        if (done_set(bulk))
            usleep_interruptible(50);
        else
            cond_wait_timeout(&bulk->done, 10);
        return;
    }
    hnsw_s* h = bulk->hnsw;
    bool took = false;
    for (int w = 0;; w++) {
        pthread_mutex_lock(&bulk->mutex);
        if (w >= bulk->window) {
            pthread_mutex_unlock(&bulk->mutex);
            break;
        }
        // A context cannot be let go while one of its jobs is held here.
        zolvex_search_ctx_s* ctx = bulk->ctxs[w];
        uint32_t parts[16];
        int n = 0;
        if (ctx) {
            const int jobs = atomic_word(ctx->job_count).load(std::memory_order_relaxed);
            for (int i = 0; i < jobs && i < 16; i++)
                if (zolvex_search_take_job(h, ctx, i, &parts[n])) n++;
        }
        pthread_mutex_unlock(&bulk->mutex);
        for (int i = 0; i < n; i++) zolvex_search_run_job(h, ctx, nullptr, nullptr, nullptr, parts[i]);
        took = took || n > 0;
    }
    if (took) return;
    if (done_set(bulk))
        usleep_interruptible(50);
    else
        cond_wait_timeout(&bulk->done, 1);
}

// Lets go of a context of the record; under `mutex`.
static void let_go(zolvex_bulk_search_s* bulk, zolvex_search_ctx_s* ctx) {
    for (int w = 0; w < bulk->window; w++)
        if (bulk->ctxs[w] == ctx) bulk->ctxs[w] = nullptr;
    zolvex_search_release_ctx(bulk->hnsw, ctx);
    atomic_word(bulk->live).fetch_sub(1, std::memory_order_acq_rel);
}

void zolvex_bulk_search_release(zolvex_bulk_search_s* bulk) {
    if (!bulk) return;
    atomic_word(bulk->state).fetch_or(kClosing, std::memory_order_acq_rel);
    // The query in flight completes (its callback called, its starts
    // refused), then every other thread lets go. A search worker runs the
    // rows' jobs itself: from inside the record's own callback it holds a
    // worker they may need. A start never holds its turn while a callback
    // runs in it.
    bulk_frame_s* outermost = nullptr;
    const int own = own_frames(bulk, &outermost);
    for (;;) {
        if ((atomic_word(bulk->state).load(std::memory_order_acquire) & kStarting) ||
            atomic_word(bulk->live).load(std::memory_order_acquire) > 0)
            wait_rows(bulk);
        else if (atomic_word(bulk->busy).load(std::memory_order_acquire) > own)
            usleep_interruptible(50);
        else
            break;
    }
    if (own == 0)
        free_record(bulk);
    else
        outermost->release = true;
}

// The query's last row is done: `done`, then the caller's callback, once.
// Left to the start when it runs in one on this thread: the start holds the
// record's turn, which the callback may want.
static void finish(zolvex_bulk_search_s* bulk, uint32_t sid) {
    if (bulk_frame_s* start = own_start(bulk)) {
        start->finish_owed = true;
        start->owed_sid = sid;
        return;
    }
    auto cb = bulk->callback;
    const void* data = bulk->cb_data;
    const uint32_t gen = bulk->generation;
    // Known before `done`: a start waiting for its turn waits for the callback too.
    if (cb) atomic_word(bulk->cb_gen).store(gen, std::memory_order_release);
    cond_broadcast(&bulk->done);
    if (!cb) return;
    bulk_frame_s* frame = tl_bulk_frames;  // this completion's own frame
    const uint32_t outer_gen = frame->cb_gen;
    frame->cb_gen = gen;
    cb(sid, data);
    frame->cb_gen = outer_gen;
    uint32_t expect = gen;
    atomic_word(bulk->cb_gen).compare_exchange_strong(expect, 0, std::memory_order_acq_rel);
}

static void pad_row(zolvex_bulk_search_s* bulk, uint32_t r) {
    uint32_t* row = bulk->ids + (size_t)r * bulk->k;
    for (int i = 0; i < bulk->k; i++) row[i] = ZOLVEX_NO_ID;
}

// Hands the context the next waiting row, or lets it go when none waits. A
// refused row counts as completed. True when a
// refused row here completed the query. *refused (when given) counts the
// rows refused here.
static bool submit(zolvex_bulk_search_s* bulk, zolvex_search_ctx_s* ctx, int* refused = nullptr) {
    hnsw_s* h = bulk->hnsw;
    bool last = false;
    for (;;) {
        pthread_mutex_lock(&bulk->mutex);
        if ((int)bulk->submitted >= bulk->count) {
            let_go(bulk, ctx);
            pthread_mutex_unlock(&bulk->mutex);
            return last;
        }
        const uint32_t r = bulk->submitted++;
        ctx->bulk_row = (int32_t)r;
        ctx->bulk_dest = bulk->ids + (size_t)r * bulk->k;
        const float* v = bulk->vectors + (size_t)r * h->dim;
        const int radius = bulk->radius, k = bulk->k;
        pthread_mutex_unlock(&bulk->mutex);
        // The row is not complete until its query is: the buffers stay.
        if (zolvex_search(h, ctx->sid, v, radius, k) == 0) return last;
        if (refused) (*refused)++;
        pad_row(bulk, r);
        pthread_mutex_lock(&bulk->mutex);
        if (atomic_word(bulk->completed).fetch_add(1, std::memory_order_acq_rel) + 1 == bulk->count) last = true;
        pthread_mutex_unlock(&bulk->mutex);
    }
}

int zolvex_bulk_window(int threads, int count, int entries) {
    if (threads < 0) threads = 0;
    int window = threads < count ? threads : count;
    window = entries > 0 ? window / entries : 2;
    return window < 2 ? 2 : window;
}

void zolvex_bulk_search_callback(uint32_t sid, const void* p) {
    zolvex_bulk_search_s* bulk = (zolvex_bulk_search_s*)p;
    bulk_frame frame(bulk);
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(bulk->hnsw, sid);
    pthread_mutex_lock(&bulk->mutex);
    bool last = atomic_word(bulk->completed).fetch_add(1, std::memory_order_acq_rel) + 1 == bulk->count;
    const bool all_out = (int)bulk->submitted >= bulk->count;
    if (all_out && ctx) let_go(bulk, ctx);
    pthread_mutex_unlock(&bulk->mutex);
    if (!all_out && ctx && submit(bulk, ctx)) last = true;
    if (last) finish(bulk, sid);
}

// Waits for the record's turn to start a query (see bulk.h); false once the
// record is being released.
static bool take_turn(zolvex_bulk_search_s* bulk, bulk_frame_s* frame) {
    for (;;) {
        int state = atomic_word(bulk->state).load(std::memory_order_acquire);
        if (state & kClosing) return false;
        const uint32_t cb = atomic_word(bulk->cb_gen).load(std::memory_order_acquire);
        const bool complete = done_set(bulk);
        const bool called = cb == 0 || inside_callback_of(bulk, cb);
        if (!(state & kStarting) && complete && called) {
            if (atomic_word(bulk->state).compare_exchange_strong(state, state | kStarting,
                                                                 std::memory_order_acq_rel)) {
                // Another start may have come and gone since the look above.
                const uint32_t cb2 = atomic_word(bulk->cb_gen).load(std::memory_order_acquire);
                if (done_set(bulk) && (cb2 == 0 || inside_callback_of(bulk, cb2))) {
                    frame->starting = true;
                    return true;
                }
                atomic_word(bulk->state).fetch_and(~kStarting, std::memory_order_acq_rel);
            }
            continue;
        }
        if (!complete)
            wait_rows(bulk);
        else
            usleep_interruptible(50);
    }
}

// Ends the start: the turn goes, then the completion left to it, if any.
static void end_start(zolvex_bulk_search_s* bulk, bulk_frame_s* frame) {
    frame->starting = false;
    atomic_word(bulk->state).fetch_and(~kStarting, std::memory_order_acq_rel);
    if (frame->finish_owed) {
        frame->finish_owed = false;
        finish(bulk, frame->owed_sid);
    }
}

int zolvex_bulk_search(hnsw_s* h, zolvex_bulk_search_s* bulk, const float* vectors, int count, int radius, int k,
                       void (*callback)(uint32_t sid, const void* cb_data), const void* cb_data) {
    if (!h || !bulk) return -1;
    bulk_frame frame(bulk);
    if (!take_turn(bulk, &frame.f_)) {
        LOG_E("bulk query refused: the bulk query is being destroyed\n");
        return -1;
    }
    LOG_E("bulk queries %d radius %d k %d\n", count, radius, k);
    const int rows = count < 0 ? 0 : count;
    const int kk = k < 1 ? 10 : k;
    float* vecs = nullptr;
    uint32_t* ids = nullptr;
    bool failed = false;
    if (rows > 0 && vectors) {
        vecs = (float*)malloc((size_t)rows * h->dim * sizeof(float));
        ids = (uint32_t*)malloc((size_t)rows * (size_t)kk * sizeof(uint32_t));
        failed = !vecs || !ids || kk > ZOLVEX_MAX_K;
        if (failed) {
            if (kk > ZOLVEX_MAX_K)
                LOG_E("bulk query of %d vectors refused: k %d above %d\n", count, k, (int)ZOLVEX_MAX_K);
            else
                LOG_E("bulk query of %d vectors and k %d refused: not enough memory\n", count, k);
            free(vecs);
            free(ids);
            vecs = nullptr;
            ids = nullptr;
        } else {
            memcpy(vecs, vectors, (size_t)rows * h->dim * sizeof(float));
        }
    }
    const int n = vecs ? rows : 0;
    const int window =
        n ? zolvex_bulk_window(h->search_threads, n, (int)atomic_word(h->entry_count).load(std::memory_order_acquire))
          : 0;
    zolvex_search_ctx_s** ctxs = window ? (zolvex_search_ctx_s**)calloc((size_t)window, sizeof(*ctxs)) : nullptr;
    // Rows wait for the vectors added before this start, never for later ones.
    const uint32_t wait_upto = zolvex_wait_target(h);

    // The record is this start's: the last query has completed, its
    // callback returned, no context is held.
    pthread_mutex_lock(&bulk->mutex);
    free(bulk->vectors);
    free(bulk->ids);
    free(bulk->ctxs);
    bulk->vectors = vecs;
    bulk->ids = ids;
    bulk->ctxs = ctxs;
    bulk->window = ctxs ? window : 0;
    bulk->count = n;
    bulk->submitted = 0;
    atomic_word(bulk->completed).store(0, std::memory_order_relaxed);
    bulk->k = kk;
    bulk->radius = radius;
    bulk->callback = callback;
    bulk->cb_data = cb_data;
    bulk->no_wait = zolvex_indexing_thread_of(h);
    bulk->wait_upto = wait_upto;
    bulk->generation++;
    bulk->started = 1;
    cond_reset(&bulk->done);
    pthread_mutex_unlock(&bulk->mutex);

    if (failed) {
        cond_broadcast(&bulk->done);
        end_start(bulk, &frame.f_);
        return -1;
    }
    if (n == 0) {
        // Complete at once; a listener still hears of it, once (it may release the record).
        frame.f_.finish_owed = true;
        frame.f_.owed_sid = 0;
        end_start(bulk, &frame.f_);
        return 0;
    }

    int made = 0;
    // Rows refused on this thread: all of them means the query as a whole
    // was refused.
    int refused = 0;
    bool last = false;
    for (int w = 0; w < bulk->window && !last; w++) {
        zolvex_search_ctx_s* ctx = zolvex_search_init_ctx(h, kk);
        if (!ctx) break;
        made++;
        ctx->result_cb = zolvex_bulk_search_callback;
        ctx->cb_data = bulk;
        ctx->bulk = bulk;
        pthread_mutex_lock(&bulk->mutex);
        bulk->ctxs[w] = ctx;
        atomic_word(bulk->live).fetch_add(1, std::memory_order_acq_rel);
        pthread_mutex_unlock(&bulk->mutex);
        uint32_t sid = ctx->sid;
        if (submit(bulk, ctx, &refused)) {
            last = true;
            finish(bulk, sid);
        }
    }
    if (made == 0) {
        // No context at all: every row is refused.
        LOG_E("bulk query without a search context: %d rows left empty\n", n);
        for (int r = 0; r < n; r++) pad_row(bulk, (uint32_t)r);
        pthread_mutex_lock(&bulk->mutex);
        bulk->submitted = (uint32_t)n;
        atomic_word(bulk->completed).store(n);
        pthread_mutex_unlock(&bulk->mutex);
        refused = n;
        finish(bulk, 0);
    }
    const uint32_t gen = bulk->generation;
    end_start(bulk, &frame.f_);
    const int rc = refused == n ? -1 : 0;
    if (callback || rc != 0) return rc;
    uint32_t p = random32_max(60, 75);
    int want = (int)((int64_t)p * n / 100);
    if (want > n) want = n;
    // Until most rows are done, or the record has moved on.
    while (atomic_word(bulk->completed).load(std::memory_order_acquire) < want && !done_set(bulk)) {
        pthread_mutex_lock(&bulk->mutex);
        const bool moved = bulk->generation != gen;
        pthread_mutex_unlock(&bulk->mutex);
        if (moved) break;
        usleep_interruptible(500);
    }
    return 0;
}

// This thread's result record of the bulk query; under `mutex`.
static zolvex_result_ids_s* view_of_this_thread(zolvex_bulk_search_s* bulk) {
    const pthread_t me = pthread_self();
    for (zolvex_bulk_view_s* v = bulk->views; v; v = v->next)
        if (pthread_equal(v->owner, me)) return &v->view;
    zolvex_bulk_view_s* v = (zolvex_bulk_view_s*)calloc(1, sizeof(zolvex_bulk_view_s));
    if (!v) return nullptr;
    v->owner = me;
    v->next = bulk->views;
    bulk->views = v;
    return &v->view;
}

zolvex_result_ids_s* zolvex_bulk_search_results(hnsw_s* h, zolvex_bulk_search_s* bulk) {
    (void)h;
    if (!bulk) {
        LOG_E("null bulk search detected\n");
        return nullptr;
    }
    bulk_frame frame(bulk);
    for (;;) {
        if (!done_set(bulk)) {
            wait_rows(bulk);
            continue;
        }
        pthread_mutex_lock(&bulk->mutex);
        // A start from another thread may have come meanwhile: its rows then.
        if (!done_set(bulk)) {
            pthread_mutex_unlock(&bulk->mutex);
            continue;
        }
        zolvex_result_ids_s* view = view_of_this_thread(bulk);
        // Never started: an empty copy, as a query of no vectors gives.
        const size_t n = bulk->started ? (size_t)bulk->count * bulk->k : 0;
        uint32_t* copy = view ? (uint32_t*)malloc((n ? n : 1) * sizeof(uint32_t)) : nullptr;
        if (!copy) {
            pthread_mutex_unlock(&bulk->mutex);
            return nullptr;
        }
        if (n) memcpy(copy, bulk->ids, n * sizeof(uint32_t));
        view->count = bulk->started ? bulk->k : 0;
        view->outputs = bulk->started ? bulk->count : 0;
        view->alloced = 1;
        view->ids = copy;
        bulk->view = *view;
        pthread_mutex_unlock(&bulk->mutex);
        return view;
    }
}
