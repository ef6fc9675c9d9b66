// Query and bulk query objects.
//
// ZolvexQueryImpl is the caller's handle on one query session of its index;
// ZolvexBulkQueryImpl on the state of one bulk query, which the engine owns.
// Each operation checks its arguments and makes one engine call. Destroying
// either refuses every start from then on and waits for the query in flight
// and its callbacks; from inside its own callback it waits for the work on
// other threads only, and the engine releases the state once that callback
// has returned (engine/search.h, engine/bulk.h). Neither may outlive its
// index.
#pragma once

#include <stdint.h>

#include <atomic>

#include "engine/atomic_word.h"
#include "engine/bulk.h"
#include "zolvex.h"

struct hnsw_s;

// A query radius the sessions take: 0 (the breadth k and the index give) to
// ZOLVEX_MAX_RADIUS.
bool zolvex_query_radius_ok(int radius);

// Called from a catch block around a listener's call: logs the exception
// in flight ("Error detected when calling '<called>': ..."). A listener that
// throws is treated as the Python bridge treats one that raises: reported,
// and the library's thread goes on (a filter then keeps the candidate).
void zolvex_listener_threw(const char* called);

class ZolvexQueryImpl : public ZolvexQuery {
public:
    ZolvexQueryImpl(Zolvex* parent, hnsw_s* base, int radius);
    ~ZolvexQueryImpl() override;

    void destroy() override { delete this; }
    Zolvex* getParent() override { return parent; }
    int get_objid() override { return objid; }
    uint32_t getSessionId() override { return sid; }
    void* getObject() override { return object; }
    void setObject(void* o) override { object = o; }
    void setListener(ZolvexQueryListener* listener, int enableFilter = 0) override;
    void setUserData(void* data) override { user_data = data; }
    void* getUserData() override { return user_data; }
    int setRadius(int radius) override;
    int query(const float* vector, int dim, int k) override;
    int more() override;
    int refine() override;
    int filter(uint32_t id) override;
    zolvex_results_s* getResults(int copy) override;
    zolvex_result_ids_s* getResultIds(int copy = 0) override;
    zolvex_result_dists_s* getResultDists(int copy = 0) override;

    void set_sid(uint32_t s) { sid = s; }
    // The listener may be changed while a callback reads it on a worker.
    ZolvexQueryListener* getListener() {
        return atomic_word<ZolvexQueryListener*>(listener).load(std::memory_order_acquire);
    }

    Zolvex* parent;
    hnsw_s* base;
    int32_t radius;
    uint32_t sid;
    ZolvexQueryListener* listener;
    void* user_data;
    int32_t objid;
    void* object;
};

class ZolvexBulkQueryImpl : public ZolvexBulkQuery {
public:
    ZolvexBulkQueryImpl(hnsw_s* base, int radius);
    ~ZolvexBulkQueryImpl() override;

    void destroy() override { delete this; }
    int get_objid() override { return objid; }
    void setListener(ZolvexBulkQueryListener* l) override {
        atomic_word<ZolvexBulkQueryListener*>(listener).store(l, std::memory_order_release);
    }
    void setUserData(void* data) override { user_data = data; }
    void* getUserData() override { return user_data; }
    int setRadius(int radius) override;
    int query(const float* vectors, int count, int dim, int k) override;
    zolvex_result_ids_s* getResultIds(int copy) override;
    void printResults() override;

    ZolvexBulkQueryListener* getListener() {
        return atomic_word<ZolvexBulkQueryListener*>(listener).load(std::memory_order_acquire);
    }

    hnsw_s* base;
    int32_t radius;
    ZolvexBulkQueryListener* listener;
    void* user_data;
    zolvex_bulk_search_s* bulk;  // null when it could not be had (the object is then not handed out)
    int32_t objid;
};
