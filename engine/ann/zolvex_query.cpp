// Query and bulk query objects, and the callbacks that reach their listeners.
#include "engine/ann/zolvex_query.h"

#include <string.h>

#include <exception>

#include "distance/vecmath.h"
#include "engine/atomic_word.h"
#include "engine/bulk.h"
#include "engine/record.h"
#include "engine/search.h"
#include "runtime/log.h"

// Call this only from inside a catch block. The bare throw raises the exception being handled
// again so that its type can be sorted here, once for all callbacks; with none in flight it would
// end the process through std::terminate.
void zolvex_listener_threw(const char* called) {
    try {
        throw;
    } catch (const std::exception& e) {
        LOG_E("Error detected when calling '%s': %s\n", called, e.what());
    } catch (...) {
        LOG_E("Error detected when calling '%s': an exception of another type than std::exception\n", called);
    }
}

// Listeners' exceptions end at these callbacks: beyond them lie the
// library's threads, which nothing may unwind.

// Result callback of a query session: cb_data is the query object.
static void zolvex_result_callback(uint32_t sid, const void* query) {
    (void)sid;
    ZolvexQueryImpl* q = (ZolvexQueryImpl*)query;
    // The listener is fetched when the result arrives, not when the query starts, so a missing one
    // simply ends the callback.
    ZolvexQueryListener* l = q ? q->getListener() : nullptr;
    if (!l) return;
    try {
        l->ZolvexOnResult(q);
    } catch (...) {
        zolvex_listener_threw("ZolvexQueryListener.ZolvexOnResult");
    }
}

// Candidate filter of a query session; the engine hands stored ids.
static int zolvex_filter_callback(const void* query, uint32_t id, uint64_t extra) {
    (void)extra;
    ZolvexQueryImpl* q = (ZolvexQueryImpl*)query;
    ZolvexQueryListener* l = q ? q->getListener() : nullptr;
    // Without a listener the answer is 0, the same as when the listener throws, so a failing
    // filter acts like no filter.
    if (!l) return 0;
    try {
        // Stored ids start at 1 and the listener's at 0: stored id 5 is reported as 4.
        return l->ZolvexOnFilter(q, id - 1);
    } catch (...) {
        zolvex_listener_threw("ZolvexQueryListener.ZolvexOnFilter");
        return 0;
    }
}

// sid stays 0 until createQuerySession calls set_sid. If the session could not be set up, the
// object is deleted with sid still 0.
ZolvexQueryImpl::ZolvexQueryImpl(Zolvex* p, hnsw_s* b, int r)
    : parent(p), base(b), radius(r), sid(0), listener(nullptr), user_data(nullptr), objid(0), object(nullptr) {}

ZolvexQueryImpl::~ZolvexQueryImpl() {
    // Waits for a query in flight and for its result callback (unless called
    // from inside that callback), then returns the context to the pool.
    zolvex_search_free(base, sid);
}

void ZolvexQueryImpl::setListener(ZolvexQueryListener* l, int enableFilter) {
    // Stored before the callbacks are installed, so one that runs at once sees the new listener. A
    // null listener removes both callbacks, and the filter is installed only when enableFilter is
    // set too.
    atomic_word<ZolvexQueryListener*>(listener).store(l, std::memory_order_release);
    zolvex_search_set_callbacks(base, sid, (l && enableFilter) ? zolvex_filter_callback : nullptr,
                                l ? zolvex_result_callback : nullptr, this);
}

bool zolvex_query_radius_ok(int r) { return r >= 0 && r <= (int)ZOLVEX_MAX_RADIUS; }

int ZolvexQueryImpl::setRadius(int r) {
    // A refused radius leaves the earlier one in place. An accepted one is used from the next
    // query on, because query passes the field along each time.
    if (!zolvex_query_radius_ok(r)) return -1;
    radius = r;
    return 0;
}

int ZolvexQueryImpl::query(const float* vector, int dim, int k) {
    if (dim <= 0 || (uint32_t)dim != base->dim) {
        // Unlike addVector, a dim of 0 is refused here. The session is told to forget its earlier
        // query, so old results are not taken for an answer to this one.
        zolvex_search_forget(base, sid);
        return -1;
    }
    return zolvex_search(base, sid, vector, radius, k);
}

// more and refine take no vector or radius: they work on what the session behind sid holds, so a
// query has to come first.
int ZolvexQueryImpl::more() { return zolvex_search_more(base, sid); }
int ZolvexQueryImpl::refine() { return zolvex_search_refine(base, sid); }
int ZolvexQueryImpl::filter(uint32_t id) { return zolvex_search_filter(base, sid, id); }
zolvex_results_s* ZolvexQueryImpl::getResults(int copy) { return zolvex_search_result(base, sid, copy); }
zolvex_result_ids_s* ZolvexQueryImpl::getResultIds(int copy) { return zolvex_search_result_ids(base, sid, copy); }
zolvex_result_dists_s* ZolvexQueryImpl::getResultDists(int copy) {
    return zolvex_search_result_dists(base, sid, copy);
}

// ---------------------------------------------------------------------------
// Bulk query

// Result callback of a bulk query: called once, after every row is written.
static void zolvex_result_callback_bulk(uint32_t sid, const void* bulkquery) {
    (void)sid;
    ZolvexBulkQueryImpl* b = (ZolvexBulkQueryImpl*)bulkquery;
    ZolvexBulkQueryListener* l = b ? b->getListener() : nullptr;
    if (!l) return;
    try {
        l->ZolvexOnResult(b);
    } catch (...) {
        zolvex_listener_threw("ZolvexBulkQueryListener.ZolvexOnResult");
    }
}

// The bulk context is created in the initializer list and may be null, which
// createBulkQuerySession checks before handing the object out.
ZolvexBulkQueryImpl::ZolvexBulkQueryImpl(hnsw_s* b, int r)
    : base(b), radius(r), listener(nullptr), user_data(nullptr), bulk(zolvex_bulk_search_create(b)), objid(0) {}

ZolvexBulkQueryImpl::~ZolvexBulkQueryImpl() { zolvex_bulk_search_release(bulk); }

int ZolvexBulkQueryImpl::setRadius(int r) {
    if (!zolvex_query_radius_ok(r)) return -1;
    radius = r;
    return 0;
}

int ZolvexBulkQueryImpl::query(const float* vectors, int count, int dim, int k) {
    // Returns before the engine is called, so the callback does not run for a refused dimension.
    if (dim <= 0 || (uint32_t)dim != base->dim) return -1;
    // The callback is passed only if a listener is set at this moment; one set later is not called
    // for this query. The callback fetches the listener again, so one cleared meanwhile is
    // skipped.
    return zolvex_bulk_search(base, bulk, vectors, count, radius, k,
                              getListener() ? zolvex_result_callback_bulk : nullptr, this);
}

zolvex_result_ids_s* ZolvexBulkQueryImpl::getResultIds(int copy) {
    (void)copy;
    return zolvex_bulk_search_results(base, bulk);
}

void ZolvexBulkQueryImpl::printResults() {
    int k = bulk->view.count, n = bulk->view.outputs;
    log_async(0, NULL, "result k=%u count %u\n", (unsigned)k, (unsigned)n);
    char label[32];
    // The loop condition also tests ids, so a bulk object without a result array prints the
    // summary line and no rows.
    for (int i = 0; i < n && bulk->ids; i++) {
        // Prefix, up to 10 digits, suffix and terminator need at most 6 + 10 + 2 + 1 = 19 bytes,
        // so 32 are enough.
        snprintf(label, sizeof(label), "(bulk %d)\n", i);
        // Rows lie one after another, k ids each: with k = 10, row 3 starts at index 30. The cast
        // makes the product size_t, so many rows cannot overflow an int.
        print_vector(bulk->ids + (size_t)i * k, k, label);
    }
    log_wait_empty();
}
