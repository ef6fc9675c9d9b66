// Pages of `more`: the sweep of each partition.
#include "engine/paging.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>

#include "engine/atomic_word.h"
#include "engine/graph.h"
#include "engine/record.h"
#include "engine/results.h"
#include "engine/search.h"

namespace {

// Ordering key: a NaN distance goes behind every number.
inline float key(float d) { return d == d ? d : INFINITY; }

inline bool nearer(const zolvex_sweep_cand_s& a, const zolvex_sweep_cand_s& b) {
    const float ka = key(a.dist), kb = key(b.dist);
    return ka < kb || (ka == kb && a.id < b.id);
}

// Heap order for std::push_heap and friends: the nearest on top.
inline bool farther(const zolvex_sweep_cand_s& a, const zolvex_sweep_cand_s& b) { return nearer(b, a); }

template <class T>
bool grow(T** a, uint32_t* cap, uint64_t need) {
    if (need <= *cap) return true;
    uint64_t n = *cap ? *cap : 256;
    while (n < need) n *= 2;
    if (n > UINT32_MAX) return false;
    void* p = realloc(*a, (size_t)n * sizeof(T));
    if (p == nullptr) return false;
    *a = (T*)p;
    *cap = (uint32_t)n;
    return true;
}

// Gives id the current page's tag; false when memory is short.
bool tag(zolvex_sweep_s* sw, uint32_t id) {
    if (!grow(&sw->tagged, &sw->tagged_cap, (uint64_t)sw->tagged_count + 1)) return false;
    if (int32find_set(&sw->met, id, zolvex_sweep_tag(sw)) != 0) return false;
    sw->tagged[sw->tagged_count++] = id;
    return true;
}

// The tags the previous page gave become ZOLVEX_SWEEP_EARLIER: a cost of
// what that page met.
void untag_earlier(zolvex_sweep_s* sw) {
    for (uint32_t i = 0; i < sw->tagged_count; i++) {
        const uint32_t id = sw->tagged[i];
        const unsigned char m = int32find_get(&sw->met, id);
        if (m != 0 && m <= ZOLVEX_SWEEP_TAGS) int32find_set(&sw->met, id, ZOLVEX_SWEEP_EARLIER);
    }
    sw->tagged_count = 0;
}

// Marks id met; false when it was met already or the set cannot grow
// (*failed is then set).
bool meet(zolvex_sweep_s* sw, uint32_t id, bool* failed) {
    if (int32find_get(&sw->met, id) != 0) return false;
    // Kept at most half full, so that a lookup ends soon.
    if (sw->met_count + 1 > sw->met.capacity / 2 && zolvex_id_set_grow(&sw->met, sw->met.capacity * 2) != 0) {
        *failed = true;
        return false;
    }
    if (!tag(sw, id)) {
        *failed = true;
        return false;
    }
    sw->met_count++;
    return true;
}

bool pool_push(zolvex_sweep_s* sw, float dist, uint32_t id) {
    if (!grow(&sw->pool, &sw->pool_cap, (uint64_t)sw->pool_count + 1)) return false;
    sw->pool[sw->pool_count++] = {dist, id};
    std::push_heap(sw->pool, sw->pool + sw->pool_count, farther);
    return true;
}

// Whether the session may answer id now: not hidden, not excluded, not
// answered since the query, not rejected by its filter.
bool answerable(hnsw_s* h, const zolvex_session_s* s, uint32_t id) {
    if (zolvex_is_flag_set_internal(h, id, ZOLVEX_FLAG_HIDDEN)) return false;
    return s->filter == nullptr || s->filter(s->filter_data, id, 0) == 0;
}

// Puts id's neighbours that were never met into the pool, loading their
// vectors before measuring any. False when memory is short.
bool expand(hnsw_s* h, zolvex_sweep_s* sw, uint32_t id, const float* q, uint64_t* work) {
    uint32_t* list = zolvex_get_list(h, id);
    if (list == nullptr) return true;
    const uint32_t n = h->neighbors;
    uint32_t ids[2 * ZOLVEX_MAX_CONSTELLATION];
    const float* vecs[2 * ZOLVEX_MAX_CONSTELLATION];
    uint32_t m = 0;
    bool failed = false;
    for (uint32_t i = 0; i < n && i < 2 * ZOLVEX_MAX_CONSTELLATION; i++) {
        const uint32_t nb = atomic_word(list[i]).load(std::memory_order_relaxed);
        if (nb == 0) break;
        if (!meet(sw, nb, &failed)) {
            if (failed) return false;
            continue;
        }
        const float* v = zolvex_get_vector_internal(h, nb);
        if (v == nullptr) continue;
        __builtin_prefetch(v, 0, 3);
        ids[m] = nb;
        vecs[m] = v;
        m++;
    }
    for (uint32_t j = 0; j < m; j++) {
        if (!pool_push(sw, zolvex_get_distance_internal(h, q, vecs[j]), ids[j])) return false;
    }
    *work += m;
    return true;
}

// The pool of a new sweep: the partition's lists of the last answer, and its entry vector.
bool start(zolvex_search_ctx_s* ctx, zolvex_sweep_s* sw, int p, uint64_t* work) {
    hnsw_s* h = ctx->hnsw;
    sw->pool_count = sw->taken_count = 0;
    sw->met_count = 0;
    sw->tagged_count = 0;
    sw->page = 1;
    if (sw->met.slots != nullptr)
        int32find_reset(&sw->met);
    else if (zolvex_id_set_grow(&sw->met, 1024) != 0)
        return false;
    bool failed = false;
    const zolvex_partition_results_s* pl = &ctx->results->lists[p];
    for (const zolvex_results_s* l : {&pl->results, &pl->next}) {
        for (int i = 0; i < l->count; i++) {
            const uint32_t id = l->ids[i] + 1;
            if (meet(sw, id, &failed) && !pool_push(sw, l->dists[i], id)) return false;
            if (failed) return false;
        }
    }
    const uint32_t ep = atomic_word(h->partition_table[p].ep_id).load(std::memory_order_acquire);
    if (ep != 0 && meet(sw, ep, &failed)) {
        (*work)++;
        if (!pool_push(sw, zolvex_get_distance_internal(h, ep, ctx->node.vector), ep)) return false;
    }
    if (failed) return false;
    sw->started = 1;
    return true;
}

// The near heap: the distances (keys) of the limit nearest taken, farthest on top.
void near_add(zolvex_sweep_s* sw, uint32_t* n, uint32_t limit, float d) {
    const float k = key(d);
    if (*n < limit) {
        sw->near[(*n)++] = k;
        std::push_heap(sw->near, sw->near + *n);
    } else if (k < sw->near[0]) {
        std::pop_heap(sw->near, sw->near + *n);
        sw->near[*n - 1] = k;
        std::push_heap(sw->near, sw->near + *n);
    }
}

}  // namespace

void zolvex_sweep_free(zolvex_sweep_s* sw) {
    if (sw == nullptr) return;
    free(sw->pool);
    free(sw->taken);
    free(sw->near);
    free(sw->tagged);
    int32find_free(&sw->met);
    memset(sw, 0, sizeof(*sw));
}

int zolvex_sweep_page(zolvex_search_ctx_s* ctx, zolvex_session_s* s, int p, int limit, uint64_t* work) {
    hnsw_s* h = ctx->hnsw;
    zolvex_sweep_s* sw = &ctx->results->sweep[p];
    const float* q = ctx->node.vector;
    if (limit < 1) limit = 1;
    sw->page++;
    if (sw->started) untag_earlier(sw);
    if (!grow(&sw->near, &sw->near_cap, (uint64_t)limit) || (!sw->started && !start(ctx, sw, p, work))) {
        zolvex_sweep_free(sw);
        return -1;
    }
    // What was taken before and is still not answered (nor deleted, nor
    // excluded since).
    uint32_t n = 0, near = 0;
    for (uint32_t i = 0; i < sw->taken_count; i++) {
        if (answerable(h, s, sw->taken[i].id))
            sw->taken[n++] = sw->taken[i];
        else if (!tag(sw, sw->taken[i].id)) {
            zolvex_sweep_free(sw);
            return -1;
        }
    }
    sw->taken_count = n;
    for (uint32_t i = 0; i < n; i++) near_add(sw, &near, (uint32_t)limit, sw->taken[i].dist);

    const bool shared = h->partitions > 1;
    atomic_word<float> bound(ctx->shared_bound);
    // The partition holds a page nearer than near[0]: the others need not look beyond it.
    auto share = [&] {
        float sb = bound.load(std::memory_order_acquire);
        while (sw->near[0] < sb && !bound.compare_exchange_weak(sb, sw->near[0], std::memory_order_acq_rel)) {
        }
    };
    if (shared && near == (uint32_t)limit) share();
    while (sw->pool_count > 0) {
        const zolvex_sweep_cand_s top = sw->pool[0];
        if (near == (uint32_t)limit && key(top.dist) > sw->near[0]) break;
        if (shared) {
            // FLT_MAX: no partition holds a page yet (+infinity and NaN lie beyond it).
            const float sb = bound.load(std::memory_order_acquire);
            if (sb < FLT_MAX && key(top.dist) > sb) break;
        }
        if (atomic_word(h->exit).load(std::memory_order_relaxed)) break;
        std::pop_heap(sw->pool, sw->pool + sw->pool_count, farther);
        sw->pool_count--;
        if (!expand(h, sw, top.id, q, work)) {
            zolvex_sweep_free(sw);
            return -1;
        }
        if (!answerable(h, s, top.id)) {
            // Judged on this page (a walk of this page leaves it alone).
            if (!tag(sw, top.id)) {
                zolvex_sweep_free(sw);
                return -1;
            }
            continue;
        }
        if (!grow(&sw->taken, &sw->taken_cap, (uint64_t)sw->taken_count + 1)) {
            zolvex_sweep_free(sw);
            return -1;
        }
        sw->taken[sw->taken_count++] = top;
        int32find_set(&sw->met, top.id, ZOLVEX_SWEEP_TAKEN);
        near_add(sw, &near, (uint32_t)limit, top.dist);
        if (shared && near == (uint32_t)limit) share();
    }

    std::sort(sw->taken, sw->taken + sw->taken_count, nearer);
    zolvex_partition_results_s* pl = &ctx->results->lists[p];
    pl->results.merge_index = pl->next.merge_index = 0;
    const uint32_t r = std::min<uint32_t>(sw->taken_count, (uint32_t)limit);
    const uint32_t nx = std::min<uint32_t>(sw->taken_count - r, (uint32_t)limit);
    for (uint32_t i = 0; i < r; i++) {
        pl->results.ids[i] = sw->taken[i].id - 1;
        pl->results.dists[i] = sw->taken[i].dist;
    }
    for (uint32_t i = 0; i < nx; i++) {
        pl->next.ids[i] = sw->taken[r + i].id - 1;
        pl->next.dists[i] = sw->taken[r + i].dist;
    }
    pl->results.count = (int32_t)r;
    pl->next.count = (int32_t)nx;
    return 0;
}

void zolvex_sweep_add(zolvex_search_ctx_s* ctx, int p, const zolvex_results_s* list) {
    zolvex_sweep_s* sw = &ctx->results->sweep[p];
    if (!sw->started) return;  // a sweep that starts later starts from these lists
    bool failed = false;
    for (int i = 0; i < list->count && !failed; i++) {
        const uint32_t id = list->ids[i] + 1;
        if (meet(sw, id, &failed) && !pool_push(sw, list->dists[i], id)) failed = true;
    }
    if (failed) zolvex_sweep_free(sw);
}
