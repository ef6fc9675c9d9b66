#include "engine/graph.h"

#include <math.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "distance/kernel.h"
#include "distance/l2.h"
#include "distance/vecmath.h"
#include "engine/atomic_word.h"
#include "engine/graph_hash_node.h"
#include "engine/record.h"
#include "engine/search.h"
#include "platform/platform.h"
#include "runtime/clock.h"
#include "runtime/cpu.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "storage/bitstore.h"
#include "storage/blockpool.h"
#include "storage/int32find.h"
#include "storage/vectpool.h"

// ---- helpers shared by every variant (small enough to be inlined into each) ----

namespace {

inline vector_manager_s* store_of(vectpool_c* p) {
    return p != nullptr ? p->manager() : nullptr;
}

// The id's slot, null when the store has none for it.
inline void* slot_of(vector_manager_s* vm, uint32_t id) {
    if (vm == nullptr || id >= vector_count(vm)) return nullptr;
    return vector_get(vm, id);
}

inline void prefetch_slot(vector_manager_s* vm, uint32_t id) {
    void* p = slot_of(vm, id);
    if (p != nullptr) __builtin_prefetch(p, 0, 3);
}

// The cache lines of a vector after its first one (which its gatherer
// prefetched already).
inline void prefetch_vector(const float* p, uint32_t bytes) {
    const char* c = (const char*)p;
    for (uint32_t off = 64; off < bytes; off += 64) __builtin_prefetch(c + off, 0, 3);
}

// List words: acquire / release, so that whoever reads an id also sees the
// vector stored before it was published.
inline uint32_t word_load(const uint32_t* p) {
    return atomic_word<uint32_t>(*const_cast<uint32_t*>(p)).load(std::memory_order_acquire);
}

inline void word_store(uint32_t* p, uint32_t v) {
    atomic_word<uint32_t>(*p).store(v, std::memory_order_release);
}

template <class T>
inline T relaxed_load(T* p) {
    return atomic_word<T>(*p).load(std::memory_order_relaxed);
}

inline uint8_t flag_load(const uint8_t* p) {
    return atomic_word<uint8_t>(*const_cast<uint8_t*>(p)).load(std::memory_order_acquire);
}

inline uint8_t flag_or(uint8_t* p, uint8_t bits) {
    return atomic_word<uint8_t>(*p).fetch_or(bits, std::memory_order_acq_rel);
}

inline uint8_t flag_and(uint8_t* p, uint8_t bits) {
    return atomic_word<uint8_t>(*p).fetch_and(bits, std::memory_order_acq_rel);
}

inline uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

inline float bits_float(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

inline zolvex_nelem_s* elem_of(const linklist_link_s* l) {
    return (zolvex_nelem_s*)l->data;
}

// The stored norm, -1 when the norm store has no slot for id.
inline float stored_norm(hnsw_s* h, uint32_t id) {
    const float* n = (const float*)slot_of(store_of(h->norms), id);
    return n != nullptr ? *n : -1.0f;
}

// n elements on the stack when they fit, else on the heap (p null when that fails).
template <class T, size_t K>
struct small_buf {
    T local[K];
    T* p;
    explicit small_buf(size_t n) : p(n <= K ? local : (T*)malloc(n * sizeof(T))) {}
    ~small_buf() {
        if (p != local) free(p);
    }
    small_buf(const small_buf&) = delete;
    small_buf& operator=(const small_buf&) = delete;
};

// Grows a search heap to hold at least need entries (doubling); false when
// memory is short (the heap stays as it was).
__attribute__((cold, noinline)) bool cand_grow(zolvex_cand_s** heap, uint32_t* cap, uint64_t need) {
    uint64_t n = *cap ? *cap : 256;
    while (n < need) n *= 2;
    if (n > UINT32_MAX) return false;
    void* p = realloc(*heap, (size_t)n * sizeof(zolvex_cand_s));
    if (p == nullptr) return false;
    *heap = (zolvex_cand_s*)p;
    *cap = (uint32_t)n;
    return true;
}

// Binary heaps of candidates: the frontier with its nearest on top
// (HEAP_NEAR), the kept candidates with their farthest on top (HEAP_FAR). A NaN
// distance leaves a heap out of order, never out of bounds.
enum heap_order { HEAP_NEAR, HEAP_FAR };

template <heap_order O>
inline bool heap_above(float a, float b) {
    return O == HEAP_NEAR ? a < b : a > b;
}

template <heap_order O>
inline void heap_up(zolvex_cand_s* a, uint32_t i) {
    zolvex_cand_s x = a[i];
    while (i > 0) {
        uint32_t p = (i - 1) / 2;
        if (!heap_above<O>(x.dist, a[p].dist)) break;
        a[i] = a[p];
        i = p;
    }
    a[i] = x;
}

template <heap_order O>
inline void heap_down(zolvex_cand_s* a, uint32_t n, uint32_t i) {
    zolvex_cand_s x = a[i];
    for (;;) {
        uint32_t c = 2 * i + 1;
        if (c >= n) break;
        if (c + 1 < n && heap_above<O>(a[c + 1].dist, a[c].dist)) c++;
        if (!heap_above<O>(a[c].dist, x.dist)) break;
        a[i] = a[c];
        i = c;
    }
    a[i] = x;
}

// Exact copies of one vector (a document stored twice, empty texts that all
// embed alike) lie at one distance from everything, nearer each other than
// anything else: left to the ordinary rules they fill each other's lists
// and close off from the rest of the graph. A list keeps at most
// copy_links(N) copies of its own vector (N: the list's length), chosen in
// this order: its neighbours in id above and below (a chain through every
// copy, which each copy stays on), for a new vector's own list the first
// copy its search met (where the next copy's search will come in too), then
// the newest (ways to the chain's new end, where the next copy belongs).
// The other slots stay for links elsewhere.
inline uint32_t copy_links(uint32_t n) {
    uint32_t q = n / 8;
    q = q < 2 ? 2 : q > 4 ? 4 : q;  // two at least: a chain both ways
    // A new vector's own list holds n / 2: one slot at least stays for a
    // link elsewhere (lists of 2 and 4 slots keep one copy).
    uint32_t room = n / 2 > 1 ? n / 2 - 1 : 1;
    return q < room ? q : room;
}

// Copies are vectors equal component by component as floats compare: 0.0
// and -0.0 make copies as equal bytes do, and a vector holding a NaN is a
// copy of nothing, not even of its own bytes (its distances never tie
// anyway). Compared 32 components a branch, four at a time (vector compares
// where the target has them): near the speed of comparing the bytes. Kept
// out of line: only ties in linking call it, and inlined it crowds the
// query search's inner loop.
typedef float same_values_v4f __attribute__((vector_size(16)));
typedef int32_t same_values_v4i __attribute__((vector_size(16)));
__attribute__((noinline)) bool same_values(const float* a, const float* b, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        same_values_v4i differ = {0, 0, 0, 0};
        for (size_t j = 0; j < 32; j += 4) {
            same_values_v4f x, y;
            memcpy(&x, a + i + j, sizeof x);
            memcpy(&y, b + i + j, sizeof y);
            differ |= x != y;
        }
        uint64_t w[2];
        memcpy(w, &differ, sizeof w);
        if ((w[0] | w[1]) != 0) return false;
    }
    for (; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// Key of a distance in an indexing search's table of distances met: equal
// distances (0.0 and -0.0 too) give one key.
inline uint32_t distance_key(float d) { return d == 0.0f ? 0u : float_bits(d); }

// An indexing search walks at most TWIN_WALKS copies of the vector it links,
// the newest first of the TWIN_FRONT newest it has met: the newest lead to
// the chain's end, and a copy's other neighbours are the vector's own.
enum : uint32_t { TWIN_WALKS = 16, TWIN_FRONT = 64 };

// Copies met of the vector whose id is nid.
struct twins_s {
    uint32_t below = 0, above = 0;  // nearest in id below and above nid
    uint32_t first = 0;             // met first
    uint32_t top[4] = {};           // the highest ids, highest first
    uint32_t ntop = 0;
};

inline void twins_note(twins_s* t, uint32_t nid, uint32_t id) {
    if (id == nid || id == 0) return;
    if (t->first == 0) t->first = id;
    if (id < nid && id > t->below) t->below = id;
    if (id > nid && (t->above == 0 || id < t->above)) t->above = id;
    uint32_t i = t->ntop;
    if (i == 4) {
        if (id <= t->top[3]) return;
        i = 3;
    } else {
        t->ntop++;
    }
    while (i > 0 && t->top[i - 1] < id) {
        t->top[i] = t->top[i - 1];
        i--;
    }
    t->top[i] = id;
}

// The copies a list keeps, at most q (up to 4) into out; their number.
// own: the new vector's own list, which keeps the first met.
inline uint32_t twins_chosen(const twins_s* t, uint32_t q, bool own, uint32_t* out) {
    uint32_t n = 0;
    auto add = [&](uint32_t id) {
        if (id == 0 || n >= q) return;
        for (uint32_t i = 0; i < n; i++)
            if (out[i] == id) return;
        out[n++] = id;
    };
    add(t->above);  // with one copy to keep: each copy reaches the next, the newest the one before
    add(t->below);
    if (own) add(t->first);
    for (uint32_t i = 0; i < t->ntop; i++) add(t->top[i]);
    return n;
}

__attribute__((cold, noinline)) void log_no_vector(uint32_t id) {
    LOG_E("*** BUG *** null buffer for id: %u\n", id);
}

__attribute__((cold, noinline)) void log_no_list(uint32_t id) {
    LOG_CRITICAL("get graph failed for id: %u\n", id);
}

__attribute__((cold, noinline)) void log_failed_insert(uint32_t nid, uint32_t id, uint32_t n, int i) {
    LOG_CRITICAL("failed adding to list: id %u nid %u lid %u i %d\n", nid, id, n, i);
}

// Position of id in a list, counted from 0; -1 when absent.
__attribute__((cold, noinline)) int list_position(const uint32_t* list, uint32_t n, uint32_t id) {
    for (uint32_t i = 0; i < n; i++)
        if (word_load(list + i) == id) return (int)i;
    return -1;
}

}  // namespace

// ---- the variants: one body, compiled once per instruction-set level ----
// (The macOS build has one body of each, bound directly: no variants, no
// load-time binding.)

#define GRAPH_NS graph_generic
#define GRAPH_FN
#include "engine/graph_body.h"
#undef GRAPH_NS
#undef GRAPH_FN

#if !ZOLVEX_MACOS
#define GRAPH_NS graph_avx2
#define GRAPH_FN __attribute__((target("avx2,fma")))
#include "engine/graph_body.h"
#undef GRAPH_NS
#undef GRAPH_FN

#define GRAPH_NS graph_avx512
#define GRAPH_FN __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma")))
#include "engine/graph_body.h"
#undef GRAPH_NS
#undef GRAPH_FN
#endif

// ---- binding ----

#if ZOLVEX_MACOS

const char* zolvex_graph_variant() { return "generic"; }

#define GRAPH_ENTRY(key, ret, name, impl, params, args) \
    ret name params { return graph_generic::impl args; }

#else

namespace {

enum graph_level_e { GRAPH_GENERIC = 0, GRAPH_AVX2 = 1, GRAPH_AVX512 = 2 };

DISTANCE_RESOLVER_SAFE int graph_level(const cpu_features* f) {
    if (f->avx512f && f->avx512vl && f->avx512bw && f->avx512dq && f->avx2 && f->fma) return GRAPH_AVX512;
    if (f->avx2 && f->fma) return GRAPH_AVX2;
    return GRAPH_GENERIC;
}

}  // namespace

const char* zolvex_graph_variant() {
    static const char* const names[] = {"generic", "avx2", "avx512"};
    return names[graph_level(cpu_features_get())];
}

// Each entry is bound once, while the library loads, to its variant for this CPU.
#define GRAPH_ENTRY(key, ret, name, impl, params, args)                                        \
    extern "C" DISTANCE_RESOLVER_SAFE decltype(&graph_generic::impl) resolve_zolvex_##key(void) { \
        switch (graph_level(cpu_features_get())) {                                             \
        case GRAPH_AVX512:                                                                     \
            return graph_avx512::impl;                                                         \
        case GRAPH_AVX2:                                                                       \
            return graph_avx2::impl;                                                           \
        default:                                                                               \
            return graph_generic::impl;                                                        \
        }                                                                                      \
    }                                                                                          \
    ret name params __attribute__((ifunc("resolve_zolvex_" #key)));

#endif

GRAPH_ENTRY(get_vector_internal, const float*, zolvex_get_vector_internal, get_vector_internal,
            (hnsw_s * hnsw, uint32_t id), (hnsw, id))
GRAPH_ENTRY(get_list, uint32_t*, zolvex_get_list, get_list, (hnsw_s * hnsw, uint32_t id), (hnsw, id))
GRAPH_ENTRY(get_distance_vv, float, zolvex_get_distance_internal, get_distance_vv,
            (hnsw_s * hnsw, const float* a, const float* b), (hnsw, a, b))
GRAPH_ENTRY(get_distance_iv, float, zolvex_get_distance_internal, get_distance_iv,
            (hnsw_s * hnsw, uint32_t id, const float* v), (hnsw, id, v))
GRAPH_ENTRY(get_norm_distance, float, zolvex_get_norm_distance, get_norm_distance,
            (hnsw_s * hnsw, uint32_t id, const float* v), (hnsw, id, v))
GRAPH_ENTRY(get_hash_distance, float, zolvex_get_hash_distance, get_hash_distance,
            (void* ctx, uint32_t id, vector_hash_node_s* node, int normalised), (ctx, id, node, normalised))
GRAPH_ENTRY(get_hash_distance_cached, float, zolvex_get_hash_distance_cached, get_hash_distance_cached,
            (void* ctx, uint32_t id, vector_hash_node_s* node, int normalised), (ctx, id, node, normalised))
GRAPH_ENTRY(set_visited_internal, int, zolvex_set_visited_internal, set_visited_internal,
            (zolvex_session_s * session, uint32_t id, uint8_t flag), (session, id, flag))
GRAPH_ENTRY(is_partition_entry, int, zolvex_is_partition_entry, is_partition_entry, (hnsw_s * hnsw, uint32_t id),
            (hnsw, id))
GRAPH_ENTRY(is_flag_set_internal, int, zolvex_is_flag_set_internal, is_flag_set_internal,
            (hnsw_s * hnsw, uint32_t stored_id, uint8_t mask), (hnsw, stored_id, mask))
GRAPH_ENTRY(set_flag_internal, int, zolvex_set_flag_internal, set_flag_internal,
            (hnsw_s * hnsw, uint32_t stored_id, uint8_t bits), (hnsw, stored_id, bits))
GRAPH_ENTRY(nbrs_alloc, zolvex_nbrs_s*, zolvex_nbrs_alloc, nbrs_alloc, (hnsw_s * hnsw, int n), (hnsw, n))
GRAPH_ENTRY(nbrs_reset, void, zolvex_nbrs_reset, nbrs_reset, (hnsw_s * hnsw, zolvex_nbrs_s* set), (hnsw, set))
GRAPH_ENTRY(nbrs_free, void, zolvex_nbrs_free, nbrs_free, (zolvex_nbrs_s * set), (set))
GRAPH_ENTRY(nbrs_elem_to_link, linklist_link_s*, zolvex_nbrs_elem_to_link, nbrs_elem_to_link,
            (zolvex_nelem_s * element), (element))
GRAPH_ENTRY(set_visited_empty, void, zolvex_set_visited_empty, set_visited_empty, (zolvex_session_s * session),
            (session))
GRAPH_ENTRY(set_visited_free, void, zolvex_set_visited_free, set_visited_free, (zolvex_session_s * session),
            (session))
GRAPH_ENTRY(nbrs_elem_alloc, linklist_link_s*, zolvex_nbrs_elem_alloc, nbrs_elem_alloc, (zolvex_nbrs_s * set),
            (set))
GRAPH_ENTRY(nbrs_add, int, zolvex_nbrs_add, nbrs_add,
            (zolvex_nbrs_s * set, uint32_t id, float dist, int hops, int expanded), (set, id, dist, hops, expanded))
GRAPH_ENTRY(search_candidates, void, zolvex_search_candidates, search_candidates,
            (hnsw_s * hnsw, zolvex_session_s* session, zolvex_nbrs_s* set, zolvex_node_s* node, uint32_t entry,
             zolvex_search_ctx_s* ctx),
            (hnsw, session, set, node, entry, ctx))
GRAPH_ENTRY(select_nbrs, int, zolvex_select_nbrs, select_nbrs,
            (hnsw_s * hnsw, zolvex_nbrs_s* set, zolvex_node_s* node, int count, int copy),
            (hnsw, set, node, count, copy))
GRAPH_ENTRY(connect_nbrs, uint32_t, zolvex_connect_nbrs, connect_nbrs,
            (hnsw_s * hnsw, zolvex_session_s* session, zolvex_nbrs_s* candidates, zolvex_nbrs_s* scratch,
             zolvex_node_s* node, int32find_s* conmap),
            (hnsw, session, candidates, scratch, node, conmap))
GRAPH_ENTRY(update_nbrs, int, zolvex_update_nbrs, update_nbrs,
            (hnsw_s * hnsw, zolvex_session_s* session, zolvex_nbrs_s* scratch, uint32_t id, zolvex_nelem_s* newcomer,
             int depth),
            (hnsw, session, scratch, id, newcomer, depth))

// Not on a hot path: one body.
float zolvex_get_distance_ext(hnsw_s* hnsw, uint32_t id, const float* v) {
    return zolvex_get_distance_internal(hnsw, id + 1, v);
}
