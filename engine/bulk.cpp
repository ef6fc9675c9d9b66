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

// The record whose completion callback this thread runs, and whether that
// callback released the record (nothing may touch it afterwards).
static thread_local zolvex_bulk_search_s* tl_bulk_cb = nullptr;
static thread_local int tl_bulk_released = 0;

void zolvex_bulk_search_clear(zolvex_bulk_search_s* bulk) { memset(bulk, 0, sizeof(*bulk)); }

// Waits until the record's query (if any) has completed and no other thread works on it.
// The completion callback's own thread counts as working on it only until it
// has released the record (by starting the next query): from then on the
// callback of that query, on another worker, may still be reading it.
static void settle(zolvex_bulk_search_s* bulk) {
    if (!bulk->started) return;
    cond_wait_for_done(&bulk->done);
    int own = tl_bulk_cb == bulk && !tl_bulk_released ? 1 : 0;
    while (atomic_word(bulk->busy).load(std::memory_order_acquire) > own) usleep_interruptible(50);
}

static void release_buffers(zolvex_bulk_search_s* bulk) {
    free(bulk->vectors);
    free(bulk->ids);
    bulk->vectors = nullptr;
    bulk->ids = nullptr;
    if (bulk->started) {
        cond_destroy(&bulk->done);
        pthread_mutex_destroy(&bulk->mutex);
        bulk->started = 0;
    }
}

void zolvex_bulk_search_release(zolvex_bulk_search_s* bulk) {
    if (!bulk) return;
    settle(bulk);
    if (tl_bulk_cb == bulk) tl_bulk_released = 1;
    release_buffers(bulk);
}

// The last row: `done`, then the caller's callback, once. True when that
// callback released the record.
static bool finish(zolvex_bulk_search_s* bulk, uint32_t sid) {
    auto cb = bulk->callback;
    const void* data = bulk->cb_data;
    cond_broadcast(&bulk->done);
    if (!cb) return false;
    zolvex_bulk_search_s* outer = tl_bulk_cb;
    int outer_released = tl_bulk_released;
    tl_bulk_cb = bulk;
    tl_bulk_released = 0;
    cb(sid, data);
    bool released = tl_bulk_released != 0;
    tl_bulk_cb = outer;
    tl_bulk_released = outer_released;
    return released;
}

static void pad_row(zolvex_bulk_search_s* bulk, uint32_t r) {
    uint32_t* row = bulk->ids + (size_t)r * bulk->k;
    for (int i = 0; i < bulk->k; i++) row[i] = ZOLVEX_NO_ID;
}

// Hands the context the next waiting row, or releases it when none waits.
// A refused row counts as completed. True when the record was released by
// the completion callback run from here. *refused (when given) counts the
// rows refused here.
static bool submit(zolvex_bulk_search_s* bulk, zolvex_search_ctx_s* ctx, int* refused = nullptr) {
    hnsw_s* h = bulk->hnsw;
    for (;;) {
        pthread_mutex_lock(&bulk->mutex);
        if ((int)bulk->submitted >= bulk->count) {
            zolvex_search_release_ctx(h, ctx);
            pthread_mutex_unlock(&bulk->mutex);
            return false;
        }
        uint32_t r = bulk->submitted++;
        ctx->bulk_row = (int32_t)r;
        ctx->bulk_dest = bulk->ids + (size_t)r * bulk->k;
        pthread_mutex_unlock(&bulk->mutex);
        const float* v = bulk->vectors + (size_t)r * h->dim;
        if (zolvex_search(h, ctx->sid, v, bulk->radius, bulk->k) == 0) return false;
        if (refused) (*refused)++;
        pad_row(bulk, r);
        pthread_mutex_lock(&bulk->mutex);
        bool last = atomic_word(bulk->completed).fetch_add(1, std::memory_order_acq_rel) + 1 == bulk->count;
        if (last) zolvex_search_release_ctx(h, ctx);
        pthread_mutex_unlock(&bulk->mutex);
        if (last) return finish(bulk, ctx->sid);
    }
}

void zolvex_search_add(zolvex_bulk_search_s* bulk, zolvex_search_ctx_s* ctx) { submit(bulk, ctx); }

int zolvex_bulk_window(int threads, int count, int entries) {
    if (threads < 0) threads = 0;
    int window = threads < count ? threads : count;
    window = entries > 0 ? window / entries : 2;
    return window < 2 ? 2 : window;
}

void zolvex_bulk_search_callback(uint32_t sid, const void* p) {
    zolvex_bulk_search_s* bulk = (zolvex_bulk_search_s*)p;
    atomic_word(bulk->busy).fetch_add(1, std::memory_order_acq_rel);
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(bulk->hnsw, sid);
    bool released = false;
    pthread_mutex_lock(&bulk->mutex);
    bool last = atomic_word(bulk->completed).fetch_add(1, std::memory_order_acq_rel) + 1 == bulk->count;
    bool all_out = (int)bulk->submitted >= bulk->count;
    if (all_out && ctx) zolvex_search_release_ctx(bulk->hnsw, ctx);
    pthread_mutex_unlock(&bulk->mutex);
    if (!all_out && ctx) released = submit(bulk, ctx);
    if (!released && last) released = finish(bulk, sid);
    if (!released) atomic_word(bulk->busy).fetch_sub(1, std::memory_order_acq_rel);
}

int zolvex_bulk_search(hnsw_s* h, zolvex_bulk_search_s* bulk, const float* vectors, int count, int radius, int k,
                       void (*callback)(uint32_t sid, const void* cb_data), const void* cb_data) {
    if (!h || !bulk) return -1;
    settle(bulk);
    // Asked again from inside its own completion callback: that callback's
    // frame leaves the record alone from here on.
    if (tl_bulk_cb == bulk) tl_bulk_released = 1;
    LOG_E("bulk queries %d radius %d k %d\n", count, radius, k);
    release_buffers(bulk);
    memset(bulk, 0, sizeof(*bulk));
    pthread_mutex_init(&bulk->mutex, nullptr);
    cond_init(&bulk->done);
    bulk->started = 1;
    bulk->hnsw = h;
    bulk->no_wait = zolvex_indexing_thread_of(h);
    bulk->wait_upto = zolvex_wait_target(h);
    bulk->count = count < 0 ? 0 : count;
    bulk->radius = radius;
    bulk->k = k < 1 ? 10 : k;
    bulk->callback = callback;
    bulk->cb_data = cb_data;
    if (bulk->count < 1 || !vectors) {
        bulk->count = 0;
        cond_set(&bulk->done);
        // Complete at once; a listener still hears of it, once (it may release the record).
        if (callback) finish(bulk, 0);
        return 0;
    }
    size_t floats = (size_t)bulk->count * h->dim;
    size_t nids = (size_t)bulk->count * (size_t)bulk->k;
    bulk->vectors = (float*)malloc(floats * sizeof(float));
    bulk->ids = (uint32_t*)malloc(nids * sizeof(uint32_t));
    if (!bulk->vectors || !bulk->ids || bulk->k > ZOLVEX_MAX_K) {
        if (bulk->k > ZOLVEX_MAX_K)
            LOG_E("bulk query of %d vectors refused: k %d above %d\n", count, k, (int)ZOLVEX_MAX_K);
        else
            LOG_E("bulk query of %d vectors and k %d refused: not enough memory\n", count, k);
        free(bulk->vectors);
        free(bulk->ids);
        bulk->vectors = nullptr;
        bulk->ids = nullptr;
        bulk->count = 0;
        cond_set(&bulk->done);
        return -1;
    }
    memcpy(bulk->vectors, vectors, floats * sizeof(float));

    const int window = zolvex_bulk_window(h->search_threads, bulk->count,
                                          (int)atomic_word(h->entry_count).load(std::memory_order_acquire));

    atomic_word(bulk->busy).fetch_add(1, std::memory_order_acq_rel);
    bool released = false;
    int made = 0;
    // Rows refused on this thread: all of them means the query as a whole
    // was refused (the record may be gone by then: the completion callback
    // may release it).
    const int rows = bulk->count;
    int refused = 0;
    for (int w = 0; w < window && !released; w++) {
        zolvex_search_ctx_s* ctx = zolvex_search_init_ctx(h, bulk->k);
        if (!ctx) break;
        made++;
        ctx->result_cb = zolvex_bulk_search_callback;
        ctx->cb_data = bulk;
        ctx->bulk = bulk;
        released = submit(bulk, ctx, &refused);
    }
    if (!released && made == 0) {
        // No context at all: every row is refused.
        LOG_E("bulk query without a search context: %d rows left empty\n", bulk->count);
        for (int r = 0; r < bulk->count; r++) pad_row(bulk, (uint32_t)r);
        pthread_mutex_lock(&bulk->mutex);
        bulk->submitted = (uint32_t)bulk->count;
        atomic_word(bulk->completed).store(bulk->count);
        pthread_mutex_unlock(&bulk->mutex);
        refused = rows;
        released = finish(bulk, 0);
    }
    const int rc = refused == rows ? -1 : 0;
    if (released) return rc;
    atomic_word(bulk->busy).fetch_sub(1, std::memory_order_acq_rel);
    if (callback || rc != 0) return rc;
    uint32_t p = random32_max(60, 75);
    int want = (int)((int64_t)p * bulk->count / 100);
    if (want > bulk->count) want = bulk->count;
    while (atomic_word(bulk->completed).load(std::memory_order_acquire) < want) usleep_interruptible(500);
    return 0;
}

zolvex_result_ids_s* zolvex_bulk_search_results(hnsw_s* h, zolvex_bulk_search_s* bulk) {
    (void)h;
    if (!bulk) {
        LOG_E("null bulk search detected\n");
        return nullptr;
    }
    // Never started: an empty copy, as a query of no vectors gives.
    if (bulk->started) cond_wait_for_done(&bulk->done);
    size_t n = bulk->started ? (size_t)bulk->count * bulk->k : 0;
    uint32_t* copy = (uint32_t*)malloc((n ? n : 1) * sizeof(uint32_t));
    if (!copy) return nullptr;
    if (n) memcpy(copy, bulk->ids, n * sizeof(uint32_t));
    bulk->view.count = bulk->started ? bulk->k : 0;
    bulk->view.outputs = bulk->started ? bulk->count : 0;
    bulk->view.alloced = 1;
    bulk->view.ids = copy;
    return &bulk->view;
}
