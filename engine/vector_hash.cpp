#include "engine/vector_hash.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <atomic>
#include <new>

#include "distance/distance.h"
#include "engine/atomic_word.h"
#include "platform/platform.h"
#include "runtime/log.h"
#include "storage/pmalloc.h"
#include "storage/vectpool.h"

namespace {

// Readers walk the trees while the adding thread writes them: every shared
// word goes through one of these. Ids and lids are published with release so
// that a reader who sees one also sees the units written before it.
inline uint32_t load_relaxed(const uint32_t& w) {
    return atomic_word<uint32_t>(const_cast<uint32_t&>(w)).load(std::memory_order_relaxed);
}
inline uint32_t load_acquire(const uint32_t& w) {
    return atomic_word<uint32_t>(const_cast<uint32_t&>(w)).load(std::memory_order_acquire);
}
inline void store_relaxed(uint32_t& w, uint32_t v) {
    atomic_word<uint32_t>(w).store(v, std::memory_order_relaxed);
}
inline void store_release(uint32_t& w, uint32_t v) {
    atomic_word<uint32_t>(w).store(v, std::memory_order_release);
}
inline float load_float(const float& w) {
    return atomic_word<float>(const_cast<float&>(w)).load(std::memory_order_relaxed);
}
inline void store_float(float& w, float v) { atomic_word<float>(w).store(v, std::memory_order_relaxed); }
inline void add_relaxed(uint32_t& w, uint32_t v) {
    atomic_word<uint32_t>(w).fetch_add(v, std::memory_order_relaxed);
}

[[maybe_unused]] const float BAND_WIDTH = 0.1f;  // the macOS build takes 10 d + 0.5 in one step
const float NEAR_ENOUGH = 0.1f;

inline uint32_t fanout(const vector_hash_s* h, float x) {
    if (x >= 0.799f) return h->fanout_high;
    if (x >= 0.2f) return h->fanout_mid;
    return h->fanout_low;
}

// The f units of the array at lid, or null when the pool does not hold them
// all (a lid from a damaged or foreign pool never leads outside the pool).
vector_hash_link_s* array_at(vector_hash_s* h, uint32_t lid, uint32_t f) {
    if (lid == 0 || (uint64_t)lid + f > h->pool->size()) return nullptr;
    return (vector_hash_link_s*)h->pool->get(lid);
}

// Band distance of a unit vector; false when it is not a number. raw is the
// band before it is limited to the last one.
bool band_of(const vector_hash_s* h, const float* unit, float* d, int* band, int* raw) {
    const float dist = h->kernel(h->ep_vector, unit, (size_t)h->ep_dim);
    if (dist != dist) return false;
#if ZOLVEX_MACOS
    // That build takes 10 d + 0.5 in one fused step; it can differ at band edges.
    const float q = fmaf(dist, 10.0f, 0.5f);
#else
    const float q = (dist + 0.05f) / BAND_WIDTH;
#endif
    int r = q < 1000.0f ? (int)q : 1000;  // large or infinite distances: last band
    if (r < 0) r = 0;
    *d = dist;
    *raw = r;
    *band = r < (int)h->band_count ? r : (int)h->band_count - 1;
    return true;
}

// Whether v (n floats) can serve as a direction: finite, not all zeros.
bool is_direction(const float* v, int n) {
    bool nonzero = false;
    for (int i = 0; i < n; i++) {
        if (!(fabsf(v[i]) <= FLT_MAX)) return false;
        nonzero |= v[i] != 0.0f;
    }
    return nonzero;
}

void clear_out(vector_hash_node_s* out) {
    out->id = 0;
    out->dist = FLT_MAX;
    out->stored = 0;
    out->placed = 0;
}

}  // namespace

vectpool_c* vector_hash_pool(int pool_id, vectpool_conf_s* conf) {
    vectpool_c* p = new (std::nothrow) vectpool_c(VECTOR_HASH_UNIT_BYTES, VECTOR_HASH_POOL_CHUNK, 1, pool_id, conf);
    if (p && !p->ok()) {
        delete p;
        return nullptr;
    }
    return p;
}

// The bands of a structure without points.
static void clear_bands(vector_hash_band_s* bands) {
    memset(bands, 0, (size_t)VECTOR_HASH_BANDS * VECTOR_HASH_BAND_BYTES);
    float x = 0.0f;
    for (uint32_t i = 0; i < VECTOR_HASH_BANDS; i++) {
        bands[i].x = x;
        bands[i].max_norm = FLT_MIN;
        bands[i].min_norm = FLT_MAX;
        x += 0.1f;
    }
}

vector_hash_s* vector_hash_init(int dim, int ep_dim, int c, vectpool_c* pool, persistent_malloc_s* pm,
                                uint32_t block_base, vector_hash_distance_fn callback, void* ctx) {
    if (dim <= 0 || ep_dim <= 0 || ep_dim > dim || c <= 0 || c > (int)VECTOR_HASH_MAX_C || !pool || !pool->ok() ||
        !pm || !callback || block_base > UINT32_MAX - 2) {
        LOG_E("entry-point structure %u: bad arguments (dim %d ep_dim %d c %d)\n", block_base, dim, ep_dim, c);
        return nullptr;
    }
    unsigned existing = 0;
    vector_hash_s* h = (vector_hash_s*)persistent_malloc(pm, block_base, VECTOR_HASH_RECORD_BYTES, &existing);
    float* ep = nullptr;
    vector_hash_band_s* bands = nullptr;
    DistanceL2Square* metric = nullptr;
    unsigned unused = 0;
    const size_t ep_bytes = (size_t)ep_dim * sizeof(float);
    const size_t band_bytes = (size_t)VECTOR_HASH_BANDS * VECTOR_HASH_BAND_BYTES;

    if (!h) goto fail;
    memset(h, 0, VECTOR_HASH_RECORD_BYTES);
    h->dim = dim;
    h->ep_dim = ep_dim;
    h->fanout_high = 4u * (uint32_t)c;
    h->fanout_low = (uint32_t)c;
    h->fanout_mid = 2u * (uint32_t)c;
    h->callback = callback;
    h->ctx = ctx;
    h->pool = pool;

    ep = (float*)persistent_malloc(pm, (uint64_t)block_base + 1, ep_bytes, &existing);
    if (!ep) goto fail;
    if (existing < ep_bytes) memset(ep, 0, ep_bytes);  // a new block holds whatever was there
    h->ep_vector = ep;
    // A kept entry-point vector that is no direction (its entry point had
    // none, in a build that stored it anyway) is replaced by the next one.
    h->directed = is_direction(ep, ep_dim) ? 1 : 0;

    // Unit 0 of a new pool is never an array, so a lid of 0 means none.
    if (!pool->alloc(&unused, 1)) goto fail;

    metric = new (std::nothrow) DistanceL2Square(dim);
    if (!metric) goto fail;
    h->metric = metric;
    h->kernel = metric->get_distance_function();

    bands = (vector_hash_band_s*)persistent_malloc(pm, (uint64_t)block_base + 2, band_bytes, &existing);
    if (!bands) goto fail;
    h->bands = bands;
    h->band_count = VECTOR_HASH_BANDS;
    if (existing < band_bytes) {
        clear_bands(bands);
    } else {
        // A tree whose first array lies beyond the units the node pool
        // restored went with a damaged node chunk: it is dropped, and the
        // partition's entry point stands in, rather than followed to nothing
        // by every search (and its units handed out again under it).
        uint32_t dropped = 0;
        for (uint32_t i = 0; i < VECTOR_HASH_BANDS; i++) {
            const uint32_t lid = bands[i].lid;
            if (lid != 0 && !array_at(h, lid, fanout(h, bands[i].x))) {
                bands[i].lid = 0;
                dropped++;
            }
        }
        if (dropped)
            LOG_CRITICAL("entry-point structure %u: %u trees lost with their node chunk are dropped\n", block_base,
                         dropped);
    }
    return h;

fail:
    LOG_E("entry-point structure %u: its blocks or first unit could not be had\n", block_base);
    delete metric;
    persistent_free(pm, bands);
    persistent_free(pm, ep);
    persistent_free(pm, h);
    return nullptr;
}

void vector_hash_destroy(vector_hash_s* hash, persistent_malloc_s* pm) {
    if (!hash) return;
    delete hash->metric;
    hash->metric = nullptr;
    hash->kernel = nullptr;
    persistent_free(pm, hash->bands);
    persistent_free(pm, hash->ep_vector);
    persistent_free(pm, hash);
}

void vector_hash_reset(vector_hash_s* hash) {
    if (!hash) return;
    store_relaxed(hash->ep_id, 0);
    clear_bands(hash->bands);
    store_relaxed(hash->points, 0);
}

// Writes the entry-point vector, then publishes it: searches read it only
// once they have seen it published.
static void set_direction(vector_hash_s* hash, const float* unit) {
    memcpy(hash->ep_vector, unit, (size_t)hash->ep_dim * sizeof(float));
    store_release(hash->directed, 1);
}

void vector_hash_set_ep_id(vector_hash_s* hash, uint32_t id, const float* unit) {
    if (!hash) return;
    if (load_relaxed(hash->ep_id) != 0) LOG_E("entry point was already set: %u\n", id);
    store_relaxed(hash->ep_id, id);
    if (unit && is_direction(unit, hash->ep_dim)) set_direction(hash, unit);
}

// Starts loading the stored vectors of an array's points before any of
// their distances is taken.
static void prefetch_array(vector_hash_s* hash, vector_hash_link_s* a, uint32_t f, vector_hash_node_s* node) {
    for (uint32_t i = 0; i < f; i++) {
        const uint32_t id = load_relaxed(a[i].id);
        if (id == 0) break;
        hash->callback(hash->ctx, id, node, VECTOR_HASH_PREFETCH);
    }
}

int vector_hash_add_point(vector_hash_s* hash, vector_hash_link_s* link, float x, vector_hash_node_s* node,
                          vector_hash_node_s* out, int depth) {
    const uint32_t f = fanout(hash, x);
    const uint32_t link_id = load_relaxed(link->id);
    if (link_id >= node->id || (depth > 0 && link_id == 0)) {
        LOG_E("*** BUG *** ep->id %u > n->id %u depth %d\n", link_id, node->id, depth);
        return -1;
    }
    uint32_t lid = load_relaxed(link->lid);  // only this thread writes it
    if (lid == 0) {
        unsigned first = 0;
        vector_hash_link_s* fresh = (vector_hash_link_s*)hash->pool->alloc(&first, f);
        if (!fresh) return -1;
        store_relaxed(fresh[0].lid, 0);
        store_relaxed(fresh[0].id, 0);
        store_release(link->lid, first);
        add_relaxed(hash->arrays, 1);
        lid = first;
    }
    vector_hash_link_s* a = array_at(hash, lid, f);
    if (!a) {
        LOG_E("*** BUG *** buffer failed for id %u\n", lid);
        return -1;
    }

    prefetch_array(hash, a, f, node);
    uint32_t i = 0;
    int best = -1;
    float best_dist = FLT_MAX;
    for (; i < f; i++) {
        const uint32_t id = load_relaxed(a[i].id);
        if (id == 0) break;
        const float d = hash->callback(hash->ctx, id, node, 1);
        if (best < 0 || d < best_dist) {
            best = (int)i;
            best_dist = d;
        }
    }

    if (i < f && best_dist > x && out->dist > x) {
        // The terminator goes in first: a reader who sees the new id finds
        // the array still ended after it.
        if (i + 1 < f) {
            store_relaxed(a[i + 1].lid, 0);
            store_relaxed(a[i + 1].id, 0);
        }
        store_relaxed(a[i].lid, 0);
        store_release(a[i].id, node->id);
        add_relaxed(hash->points, 1);
        out->stored = 1;
        out->placed = 1;
        return depth + 1;
    }

    out->stored = 0;
    if (best < 0) return depth;
    if (best_dist < out->dist) {
        out->id = load_relaxed(a[best].id);
        out->dist = best_dist;
    }
    if (out->dist <= NEAR_ENOUGH || x * 0.5f < NEAR_ENOUGH) return 0;
    return vector_hash_add_point(hash, &a[best], x * 0.5f, node, out, depth + 1);
}

int vector_hash_add_point(vector_hash_s* hash, vector_hash_node_s* node, vector_hash_node_s* out) {
    if (!out) return -1;
    clear_out(out);
    if (!hash || !node || !node->unit) return -1;
    if (!load_relaxed(hash->directed)) {
        // The partition's entry point had no direction: this vector's is
        // the structure's from now on (only this thread writes it).
        if (!is_direction(node->unit, hash->ep_dim)) return -1;
        set_direction(hash, node->unit);
        return 0;
    }
    float d;
    int b, r;
    if (!band_of(hash, node->unit, &d, &b, &r)) return -1;
    out->dist = d;
    out->band = b;

    vector_hash_band_s* band = &hash->bands[b];
    store_relaxed(band->ep_id, load_relaxed(hash->ep_id));
    add_relaxed(band->count, 1);
    if (node->norm < load_float(band->min_norm)) store_float(band->min_norm, node->norm);
    if (node->norm > load_float(band->max_norm)) store_float(band->max_norm, node->norm);

    if (d <= NEAR_ENOUGH) return 0;
    return vector_hash_add_point(hash, (vector_hash_link_s*)band, band->x, node, out, 0);
}

int vector_hash_search_point(vector_hash_s* hash, vector_hash_link_s* link, float x, vector_hash_node_s* node,
                             vector_hash_node_s* out, int depth) {
    for (;;) {
        if (x < NEAR_ENOUGH) return 0;
        if (depth > 0 && load_relaxed(link->id) == 0) {
            LOG_E("*** BUG *** null ep id: depth %d\n", depth);
            return 0;
        }
        const uint32_t f = fanout(hash, x);
        const uint32_t lid = load_acquire(link->lid);
        if (lid == 0) {
            if (depth == 0) LOG_E("*** BUG *** ep->lid zero\n");
            return 0;
        }
        vector_hash_link_s* a = array_at(hash, lid, f);
        if (!a) {
            LOG_E("*** BUG *** null l for ep->lid %u\n", lid);
            return 0;
        }
        prefetch_array(hash, a, f, node);
        int best = -1;
        uint32_t best_id = 0;
        float best_dist = FLT_MAX;
        for (uint32_t i = 0; i < f; i++) {
            const uint32_t id = load_acquire(a[i].id);
            if (id == 0) break;
            const float d = hash->callback(hash->ctx, id, node, 0);
            if (best < 0 || d < best_dist) {
                best = (int)i;
                best_id = id;
                best_dist = d;
            }
        }
        if (best < 0) return 0;
        if (best_dist < out->dist) {
            out->id = best_id;
            out->dist = best_dist;
        }
        depth++;
        x *= 0.5f;
        if (x < NEAR_ENOUGH) return 0;
        link = &a[best];
    }
}

int vector_hash_search(vector_hash_s* hash, vector_hash_node_s* node, vector_hash_node_s* out) {
    if (!out) return 0;
    clear_out(out);
    if (!hash || !node || !node->unit) return 0;
    if (!load_acquire(hash->directed)) return 0;  // no direction yet, so no point either
    float d;
    int b, r;
    if (!band_of(hash, node->unit, &d, &b, &r)) return 0;
    out->dist = d;
    out->band = b;

    // A band is searched when it has a tree, whatever its ep_id: after a
    // reopen the structure has no entry id, yet its trees are sound.
    vector_hash_band_s* bands = hash->bands;
    if (load_acquire(bands[b].lid) == 0) return 0;
    out->dist = FLT_MAX;
    out->count = load_relaxed(bands[b].count);
    out->max_norm = load_float(bands[b].max_norm);
    out->min_norm = load_float(bands[b].min_norm);
    vector_hash_search_point(hash, (vector_hash_link_s*)&bands[b], bands[b].x, node, out, 0);
    if (out->dist < NEAR_ENOUGH) return 0;

    if (b >= 1 && load_acquire(bands[b - 1].lid) != 0) {
        vector_hash_search_point(hash, (vector_hash_link_s*)&bands[b - 1], bands[b - 1].x, node, out, 0);
        if (out->dist < NEAR_ENOUGH) return 0;
    }
    if (r + 1 < (int)hash->band_count && load_acquire(bands[r + 1].lid) != 0)
        vector_hash_search_point(hash, (vector_hash_link_s*)&bands[r + 1], bands[r + 1].x, node, out, 0);
    return 0;
}
