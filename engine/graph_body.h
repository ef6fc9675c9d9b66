// Bodies of the graph's hot functions, compiled once per instruction-set
// level: engine/graph.cpp includes this file once per variant with GRAPH_NS
// naming the variant's namespace and GRAPH_FN its target attribute. Helpers
// shared by every variant (atomics, slot lookups, cold log lines) are
// defined in graph.cpp before the first inclusion. No include guard on purpose.

namespace {
namespace GRAPH_NS {

// What the hot paths read of the record, loaded once per call.
struct view_s {
    hnsw_s* h;
    vector_manager_s* vecs;
    vector_manager_s* lists;
    vector_manager_s* flags;
    vector_manager_s* norms;
    distance_fn_t fn;
    size_t dim;
    uint32_t n;  // list slots
    uint32_t vector_bytes;
    bool self_zero;  // a vector's distance to itself is 0 (the Euclidean kinds)
};

GRAPH_FN static inline void view_init(view_s* v, hnsw_s* h) {
    v->h = h;
    v->vecs = store_of(h->vectors);
    v->lists = store_of(h->lists);
    v->flags = store_of(h->flags);
    v->norms = store_of(h->norms);
    v->fn = h->distance_fn;
    v->dim = h->dim;
    v->n = h->neighbors;
    v->vector_bytes = h->dim * (uint32_t)sizeof(float);
    v->self_zero = h->metric == ZOLVEX_METRIC_L2SQ || h->metric == ZOLVEX_METRIC_L2;
}

// A vector's distance to itself, where copies of it lie. Known for the
// Euclidean kinds; worked out for the inner product, where it is the norm.
GRAPH_FN static inline float self_distance(const view_s* v, const float* p) {
    return v->self_zero ? 0.0f : v->fn(p, p, v->dim);
}

GRAPH_FN static inline const float* vector_of(const view_s* v, uint32_t id) {
    const float* p = (const float*)slot_of(v->vecs, id);
    if (__builtin_expect(p == nullptr, 0)) log_no_vector(id);
    return p;
}

// Whether the stored vector id has no direction: an add stores the norm 0
// for a vector too short to normalise (all zeros, denormal components).
GRAPH_FN static inline bool undirected(const view_s* v, uint32_t id) {
    const float* n = (const float*)slot_of(v->norms, id);
    return n != nullptr && *n == 0.0f;
}

// Whether stored vectors a (at pa) and b (at pb) are copies: equal values,
// or both without a direction and at the distance the metric gives a vector
// and itself (distinct as floats, the metric cannot tell them apart).
GRAPH_FN __attribute__((noinline)) static bool same_point(const view_s* v, uint32_t a, const float* pa, uint32_t b,
                                                          const float* pb) {
    if (same_values(pa, pb, v->dim)) return true;
    return undirected(v, a) && undirected(v, b) && v->fn(pa, pb, v->dim) == self_distance(v, pa);
}

// &word 1 of id's list record.
GRAPH_FN static inline uint32_t* list_of(const view_s* v, uint32_t id) {
    uint32_t* p = (uint32_t*)slot_of(v->lists, id);
    if (__builtin_expect(p == nullptr, 0)) {
        log_no_list(id);
        return nullptr;
    }
    return p + 1;
}

// ---- accessors ----

GRAPH_FN const float* get_vector_internal(hnsw_s* h, uint32_t id) {
    const float* p = (const float*)slot_of(store_of(h->vectors), id);
    if (p == nullptr) log_no_vector(id);
    return p;
}

GRAPH_FN uint32_t* get_list(hnsw_s* h, uint32_t id) {
    uint32_t* p = (uint32_t*)slot_of(store_of(h->lists), id);
    if (p == nullptr) {
        log_no_list(id);
        return nullptr;
    }
    return p + 1;
}

GRAPH_FN float get_distance_vv(hnsw_s* h, const float* a, const float* b) {
    return h->distance_fn(a, b, h->dim);
}

GRAPH_FN float get_distance_iv(hnsw_s* h, uint32_t id, const float* v) {
    const float* p = get_vector_internal(h, id);
    if (p == nullptr) return INFINITY;
    return h->distance_fn(v, p, h->dim);
}

GRAPH_FN float get_norm_distance(hnsw_s* h, uint32_t id, const float* v) {
    const float* p = get_vector_internal(h, id);
    if (p == nullptr) return INFINITY;
    float d = h->distance_fn(v, p, h->dim);
    return l2_square_normalized_dist(d, stored_norm(h, id));
}

GRAPH_FN static inline float hash_distance(hnsw_s* h, uint32_t id, vector_hash_node_s* node, int normalised,
                                           bool cached) {
    vector_manager_s* vm = store_of(h->vectors);
    if (normalised == VECTOR_HASH_PREFETCH) {
        if (!cached && vm != nullptr && id < vector_count(vm)) __builtin_prefetch(vector_get(vm, id), 0, 3);
        return 0;
    }
    const float* p;
    if (cached)
        p = (vm != nullptr && id < vector_count(vm)) ? (const float*)vector_get_cached(vm, id, normalised == 0) : nullptr;
    else
        p = (const float*)slot_of(vm, id);
    if (p == nullptr) {
        log_no_vector(id);
        return INFINITY;
    }
    if (normalised == 0) return h->distance_fn(p, zolvex_hash_node_vector(node), h->dim);
    float d = h->distance_fn(p, zolvex_hash_node_unit(node), h->dim);
    const float n = stored_norm(h, id);
    // A point without a unit-length copy (placed by an older build) is at
    // no unit-sphere distance from anything: never the nearest, rather than
    // a NaN or -inf that wins every comparison.
    if (n == 0.0f || !(n <= FLT_MAX)) return INFINITY;
    return l2_square_normalized_dist(d, n);
}

GRAPH_FN float get_hash_distance(void* ctx, uint32_t id, vector_hash_node_s* node, int normalised) {
    return hash_distance((hnsw_s*)ctx, id, node, normalised, false);
}

GRAPH_FN float get_hash_distance_cached(void* ctx, uint32_t id, vector_hash_node_s* node, int normalised) {
    return hash_distance((hnsw_s*)ctx, id, node, normalised, true);
}

GRAPH_FN int set_visited_internal(zolvex_session_s* s, uint32_t id, uint8_t flag) {
    (void)flag;
    return bitstore_set(s->visited, id);
}

GRAPH_FN int is_partition_entry(hnsw_s* h, uint32_t id) {
    if (id == 0 || id > relaxed_load(&h->max_entry_id)) return 0;
    if (relaxed_load(&h->sharding) == 0) {
        // Ids 1 .. partitions seed the partitions in order; a partition whose
        // first add never completed takes a later vector of its own instead.
        const uint32_t p = zolvex_partition_of(relaxed_load(&h->partitions), id);
        return p < ZOLVEX_MAX_PARTITIONS && relaxed_load(&h->partition_table[p].ep_id) == id;
    }
    uint32_t n = relaxed_load(&h->entry_count);
    if (n > ZOLVEX_BAND_MAP_ENTRIES) n = ZOLVEX_BAND_MAP_ENTRIES;
    for (uint32_t j = 0; j < n; j++) {
        uint16_t p = relaxed_load(&h->band_map[j]);
        if (p < ZOLVEX_MAX_PARTITIONS && relaxed_load(&h->partition_table[p].ep_id) == id) return 1;
    }
    return 0;
}

GRAPH_FN int is_flag_set_internal(hnsw_s* h, uint32_t id, uint8_t mask) {
    uint8_t* f = (uint8_t*)slot_of(store_of(h->flags), id);
    return f != nullptr && (flag_load(f) & mask) != 0;
}

GRAPH_FN int set_flag_internal(hnsw_s* h, uint32_t id, uint8_t bits) {
    uint8_t* f = (uint8_t*)slot_of(store_of(h->flags), id);
    return f == nullptr ? -1 : flag_or(f, bits);
}

// ---- candidate sets ----

GRAPH_FN zolvex_nbrs_s* nbrs_alloc(hnsw_s* h, int n) {
    (void)h;
    zolvex_nbrs_s* s = new (std::nothrow) zolvex_nbrs_s();
    if (s == nullptr) return nullptr;
    // A pool of fewer than two blocks could never grow.
    s->elems = blockpool_create(sizeof(zolvex_nelem_s), n < 2 ? 2 : (size_t)n);
    if (s->elems == nullptr) {
        delete s;
        return nullptr;
    }
    s->capacity = n;
    return s;
}

GRAPH_FN void nbrs_reset(hnsw_s* h, zolvex_nbrs_s* s) {
    (void)h;
    if (s == nullptr) return;
    s->visits = 0;
    s->evicted_count = 0;
    memset(s->evicted, 0, sizeof s->evicted);
    s->dists = nullptr;
    s->bound = FLT_MAX;
    blockpool_reset(s->elems);
    s->list.reset();
    s->spare.reset();
}

GRAPH_FN void nbrs_free(zolvex_nbrs_s* s) {
    if (s == nullptr) return;
    free(s->frontier);
    free(s->kept);
    free(s->copies);
    blockpool_destroy(s->elems);
    delete s;
}

GRAPH_FN linklist_link_s* nbrs_elem_to_link(zolvex_nelem_s* e) {
    return &e->link;
}

GRAPH_FN void set_visited_empty(zolvex_session_s* s) {
    if (s != nullptr && s->visited != nullptr) bitstore_reset(s->visited);
}

GRAPH_FN void set_visited_free(zolvex_session_s* s) {
    if (s == nullptr) return;
    bitstore_free(s->visited);
    s->visited = nullptr;
}

GRAPH_FN static inline linklist_link_s* elem_alloc(zolvex_nbrs_s* s) {
    zolvex_nelem_s* e = (zolvex_nelem_s*)blockpool_alloc(s->elems);
    if (e == nullptr) return nullptr;
    e->link.data = e;
    return &e->link;
}

GRAPH_FN linklist_link_s* nbrs_elem_alloc(zolvex_nbrs_s* s) {
    return elem_alloc(s);
}

// A new unexpanded candidate in the set's list; null when no element could be had.
GRAPH_FN static inline linklist_link_s* add_candidate(zolvex_nbrs_s* s, uint32_t id, float dist, int hops) {
    linklist_link_s* l = elem_alloc(s);
    if (l == nullptr) return nullptr;
    zolvex_nelem_s* e = (zolvex_nelem_s*)l->data;
    e->id = id;
    e->dist = dist;
    e->hops = (int16_t)(hops > INT16_MAX ? INT16_MAX : hops);
    e->zero = 0;
    linklist_insert_sorted(&s->list.list, l, dist);
    return l;
}

GRAPH_FN int nbrs_add(zolvex_nbrs_s* s, uint32_t id, float dist, int hops, int expanded) {
    if (s == nullptr) return 0;
    linklist_link_s* l = add_candidate(s, id, dist, hops);
    if (l == nullptr) return -1;
    l->flag = (uint32_t)expanded;
    return 0;
}

// ---- candidate search ----

// Waits while the candidate's list is empty: until another step connects
// it, the index closes (returns 0: the search ends), the candidate's add is
// known to have failed, or the search has waited its budget (returns 1: the
// candidate is taken as having no neighbours).
GRAPH_FN __attribute__((noinline, cold)) static int wait_connected(hnsw_s* h, const view_s* v, const uint32_t* cl,
                                                                  uint32_t nid, uint32_t id, int candidates,
                                                                  int visits, int* waits, uint64_t* waited_us) {
    const uint8_t* flag = (const uint8_t*)slot_of(v->flags, id);
    while (word_load(cl) == 0 && !is_partition_entry(h, id)) {
        if (relaxed_load(&h->exit) != 0) return 0;
        if (flag != nullptr && (flag_load(flag) & ZOLVEX_FLAG_FAILED) != 0) return 1;
        if (*waited_us >= ZOLVEX_WAIT_BUDGET_US) {
            if (*waited_us != UINT64_MAX) {
                LOG_E("not connected after %u us: nid %u id %u, taken as without neighbours\n", (unsigned)*waited_us,
                      nid, id);
                *waited_us = UINT64_MAX;
            }
            return 1;
        }
        LOG_E("waiting: nid %u id %u l %p wcount %d nodes %d, sc %d maxep %u completed %u\n", nid, id, (const void*)cl,
              *waits, candidates, visits, h->partitions, relaxed_load(&h->completed));
        uint64_t us = *waits == 0 ? 100 + (random32() & 127) : 50;
        uint64_t t0 = time_usec();
        zolvex::usleep_interruptible(us);
        *waited_us += time_usec() - t0;
        (*waits)++;
    }
    return 1;
}

// Whether p is q within the duplicate threshold (squared Euclidean), for a
// metric whose values do not tell: only candidates whose value d lies within
// band of q's own value are measured.
GRAPH_FN static inline bool same_vector(const float* q, const float* p, size_t dim, float d, float self, float band,
                                        float threshold) {
    if (fabsf(d - self) > band) return false;
    return l2_square_default(q, p, dim) < threshold;
}

// Whether a query may keep (answer) the vector id at distance d: not hidden,
// not nearer than the session's lower bound, not rejected by its filter.
// Indexing keeps everything.
GRAPH_FN static inline bool keepable(const view_s* v, const zolvex_session_s* s, bool query, bool min_filter,
                                     uint32_t id, float d) {
    if (!query) return true;
    if (min_filter && d < s->min_dist) return false;
    const uint8_t* f = (const uint8_t*)slot_of(v->flags, id);
    if (f != nullptr && (flag_load(f) & ZOLVEX_FLAG_HIDDEN) != 0) return false;
    return s->filter == nullptr || s->filter(s->filter_data, id, 0) == 0;
}

// Whether id is a failed add or a vector lost with its chunk: no position.
GRAPH_FN static inline bool failed(const view_s* v, uint32_t id) {
    const uint8_t* f = (const uint8_t*)slot_of(v->flags, id);
    return f != nullptr && (flag_load(f) & ZOLVEX_FLAG_FAILED) != 0;
}

// Onto the frontier; false when it cannot grow.
GRAPH_FN static inline bool frontier_push(zolvex_nbrs_s* set, uint32_t* n, float d, uint32_t id) {
    if (__builtin_expect(*n == set->frontier_cap, 0) && !cand_grow(&set->frontier, &set->frontier_cap, (uint64_t)*n + 1))
        return false;
    set->frontier[*n] = {d, id};
    heap_up<HEAP_NEAR>(set->frontier, (*n)++);
    return true;
}

GRAPH_FN static inline zolvex_cand_s frontier_pop(zolvex_nbrs_s* set, uint32_t* n) {
    zolvex_cand_s top = set->frontier[0];
    if (--*n > 0) {
        set->frontier[0] = set->frontier[*n];
        heap_down<HEAP_NEAR>(set->frontier, *n, 0);
    }
    return top;
}

// The kept candidates into the set's list, nearest first (equal distances by
// id), each marked expanded; the heap is sorted in place.
GRAPH_FN static inline void emit_kept(zolvex_nbrs_s* set, uint32_t n, uint32_t nid) {
    zolvex_cand_s* a = set->kept;
    for (uint32_t m = n; m > 1;) {
        zolvex_cand_s top = a[0];
        a[0] = a[--m];
        heap_down<HEAP_FAR>(a, m, 0);
        a[m] = top;
    }
    for (uint32_t i = 1; i < n; i++) {
        zolvex_cand_s x = a[i];
        uint32_t j = i;
        while (j > 0 && a[j - 1].dist == x.dist && a[j - 1].id > x.id) {
            a[j] = a[j - 1];
            j--;
        }
        a[j] = x;
    }
    linklist_t* L = &set->list.list;
    for (uint32_t i = 0; i < n; i++) {
        linklist_link_s* l = elem_alloc(set);
        if (l == nullptr) {
            log_failed_insert(nid, a[i].id, a[i].id, -1);
            return;
        }
        zolvex_nelem_s* e = (zolvex_nelem_s*)l->data;
        e->id = a[i].id;
        e->dist = a[i].dist;
        e->hops = 0;
        e->zero = 0;
        linklist_append(L, l, a[i].dist);
        l->flag = 1;
    }
}

// The copies of the node an indexing search set apart that its list is to
// keep, into the set's list at their distance, each marked expanded.
GRAPH_FN static inline void emit_twins(zolvex_nbrs_s* set, const twins_s* t, uint32_t q, float d, uint32_t nid) {
    uint32_t chosen[4];
    uint32_t n = twins_chosen(t, q, true, chosen);
    for (uint32_t i = 0; i < n; i++) {
        linklist_link_s* l = add_candidate(set, chosen[i], d, 0);
        if (l == nullptr) {
            log_failed_insert(nid, chosen[i], chosen[i], -1);
            return;
        }
        l->flag = 1;
    }
}

GRAPH_FN void search_candidates(hnsw_s* h, zolvex_session_s* s, zolvex_nbrs_s* set, zolvex_node_s* node,
                                uint32_t entry, zolvex_search_ctx_s* ctx) {
    s->dup_id = 0;
    s->hnsw = h;
    view_s v;
    view_init(&v, h);
    linklist_t* L = &set->list.list;
    const int64_t B = s->list_bound < 1 ? 1 : s->list_bound;
    const bool query = s->mode == ZOLVEX_MODE_QUERY;
    const bool dup_on = !query && h->dup_check != 0;
    const float dup_threshold = h->dup_threshold;
    // Below the threshold means "the same vector" only for the Euclidean
    // metrics. With another metric a candidate is a duplicate when its
    // squared Euclidean distance to q is below the threshold; its metric
    // value then lies within |q| * sqrt(threshold) of q's own, which picks
    // the few candidates worth that test.
    const bool dup_metric = dup_on && (h->metric == ZOLVEX_METRIC_NONE || h->metric == ZOLVEX_METRIC_L2SQ ||
                                       h->metric == ZOLVEX_METRIC_L2);
    const bool dup_other = dup_on && !dup_metric && dup_threshold > 0;
    float dup_self = 0, dup_band = 0;
    if (dup_other) {
        dup_self = v.fn(node->vector, node->vector, v.dim);
        const double norm = vector_magnitude(node->vector, (int)v.dim);
        dup_band = (float)(norm * sqrt((double)dup_threshold) * 1.001 + 1e-6 * (1.0 + norm * norm));
    }
    const uint32_t nid = node->id;
    const float* q = node->vector;
    const bool shared = ctx != nullptr && h->partitions > 1;
    // Expansions of this search: the bound other jobs publish is only taken
    // once this job has expanded a full list's worth on its own. Applied
    // earlier, a job that runs after the others (one worker, a busy machine)
    // would stop before its search reached the region that matters.
    int64_t expansions = 0;
    const bool self_check = nid != 0 && relaxed_load(&h->index_threads) <= 1;
    bitstore_s* visited = s->visited;
    const bool min_filter = query && s->min_dist > -FLT_MAX;
    set->evicted_count = 0;

    // Indexing, exact copies: a copy of the node is kept apart from the
    // list, whose bound thus stays with the vectors around the copies and
    // lets the search leave them however many there are. The copies met are
    // noted for the selection, and a few are walked (twin_front). A copy of
    // another vector met already is passed over: it offers no other
    // direction, and a group of copies would otherwise fill the list in
    // place of the vectors around it.
    const bool apart = !query;
    const float self_d = apart ? self_distance(&v, q) : 0.0f;
    const uint32_t twin_q = copy_links(v.n);
    twins_s twins;
    uint32_t twin_front[TWIN_FRONT];  // ascending ids
    uint32_t ntf = 0, twin_walks = 0;
    struct met_s {
        uint32_t bits, id;
    };
    met_s met[256];  // a vector met at each distance, by a hash of the distance
    if (apart) memset(met, 0, sizeof met);
    // A node without a direction has copies among the others without one
    // that lie at its distance to itself (the metric cannot tell them apart).
    const bool flat = apart && nid != 0 && undirected(&v, nid);
    auto is_twin = [&](const float* p, float d, uint32_t id) {
        return d == self_d && (same_values(p, q, v.dim) || (flat && undirected(&v, id)));
    };
    auto twin_met = [&](uint32_t id) {
        twins_note(&twins, nid, id);
        uint32_t i = ntf;
        if (i == TWIN_FRONT) {
            if (id < twin_front[0]) return;
            memmove(twin_front, twin_front + 1, (TWIN_FRONT - 1) * sizeof *twin_front);
            i--;
        } else {
            ntf++;
        }
        while (i > 0 && twin_front[i - 1] > id) {
            twin_front[i] = twin_front[i - 1];
            i--;
        }
        twin_front[i] = id;
    };

    // The kept heap never holds more than B.
    if ((uint64_t)set->kept_cap < (uint64_t)B && !cand_grow(&set->kept, &set->kept_cap, (uint64_t)B)) {
        log_failed_insert(nid, entry, entry, -1);
        return;
    }
    uint32_t nf = 0, nk = 0;
    // An eviction in this expansion has restarted the evicted record.
    bool evicting = false;
    auto keep = [&](uint32_t id, float d) {
        zolvex_cand_s* k = set->kept;
        if (nk < (uint64_t)B) {
            k[nk] = {d, id};
            heap_up<HEAP_FAR>(k, nk++);
        } else {
            // Full: the farthest makes room (the older one at an equal
            // distance), or the newcomer is the one left out.
            zolvex_cand_s out = {d, id};
            if (d <= k[0].dist) {
                out = k[0];
                k[0] = {d, id};
                heap_down<HEAP_FAR>(k, nk, 0);
            }
            if (query) {
                if (!evicting) {
                    evicting = true;
                    set->evicted_count = 0;
                }
                if (set->evicted_count < 10) set->evicted[set->evicted_count++] = out.id;
            }
        }
    };

    // Queries: copies of the vector being expanded met in its list (equal
    // values, or both without a direction) are kept apart from the bounded
    // list, and walked on, up to B of them. Copies lie at one distance from
    // the query; more of them than the bound would fill the list there and
    // end the search, however far the query is from them (a group of
    // all-zero rows amid data around the origin).
    uint32_t ncopies = 0, copies_walked = 0;
    float last_expanded = -FLT_MAX;

    // The list: the kept candidates, then the copies set apart.
    auto emit = [&]() {
        emit_kept(set, nk, nid);
        if (apart) emit_twins(set, &twins, twin_q, self_d, nid);
        for (uint32_t i = 0; i < ncopies; i++) {
            linklist_link_s* l = add_candidate(set, set->copies[i].id, set->copies[i].dist, 0);
            if (l == nullptr) {
                log_failed_insert(nid, set->copies[i].id, set->copies[i].id, -1);
                break;
            }
            l->flag = 1;
        }
    };

    // Candidates already in the list (a query's seeds) start the search:
    // unexpanded ones onto the frontier, those it may answer kept; the list
    // is built again from what the search keeps.
    float start_dist = FLT_MAX;
    const bool seeded = L->head != nullptr;
    if (seeded) {
        start_dist = elem_of(L->head)->dist;
        for (linklist_link_s* l = L->head; l != nullptr;) {
            linklist_link_s* next = l->next;
            zolvex_nelem_s* e = elem_of(l);
            bitstore_set(visited, e->id);
            if (l->flag == 0 && !frontier_push(set, &nf, e->dist, e->id)) log_failed_insert(nid, e->id, e->id, -1);
            if (keepable(&v, s, query, min_filter, e->id, e->dist)) keep(e->id, e->dist);
            blockpool_free(set->elems, e);
            l = next;
        }
        set->list.reset();
    }
    if (!query || !seeded) {
        if (entry == 0) {
            LOG_E("*** BUG *** zero id passed to candidtae\n");
            emit();
            return;
        }
        const float* ev = vector_of(&v, entry);
        if (ev == nullptr) {
            emit();
            return;
        }
        start_dist = v.fn(q, ev, v.dim);
        // A non-finite entry vector (NaN from a bad add) would stop every
        // comparison with the front: it goes behind everything instead.
        if (start_dist != start_dist) start_dist = FLT_MAX;
        if (dup_metric && start_dist < dup_threshold) s->dup_id = entry;
        if (dup_other && same_vector(q, ev, v.dim, start_dist, dup_self, dup_band, dup_threshold)) s->dup_id = entry;
        bitstore_set(visited, entry);
        if (apart && is_twin(ev, start_dist, entry)) {
            twin_met(entry);
        } else {
            if (!frontier_push(set, &nf, start_dist, entry)) {
                log_failed_insert(nid, entry, entry, -1);
                emit();
                return;
            }
            // An entry point whose vector was lost still leads on, but is
            // no neighbour: its slot holds no position.
            if (keepable(&v, s, query, min_filter, entry, start_dist) && (query || !failed(&v, entry)))
                keep(entry, start_dist);
        }
    }

    small_buf<uint32_t, 256> ids(v.n);
    small_buf<const float*, 256> vecs(v.n);
    if (ids.p == nullptr || vecs.p == nullptr) {
        emit();
        return;
    }

    float best = start_dist;
    int waits = 0;
    uint64_t waited_us = 0;
    // Unconnected candidates passed over for a connected one, put back after.
    zolvex_cand_s passed[9];

    for (;;) {
        const bool full = nk >= (uint64_t)B;
        float worst = full ? set->kept[0].dist : FLT_MAX;
        // Past worst nothing is walked on: past the farthest kept once the
        // list is full, and past the bound the query's other jobs share,
        // full or not. A partition that holds little this query may answer
        // (a selective filter, most of it deleted) so stops where the others'
        // answers lie instead of walking on through all of it.
        bool bounded = full;
        if (shared && expansions >= B) {
            atomic_word<float> bound(ctx->shared_bound);
            float sb = bound.load(std::memory_order_acquire);
            if (full && worst < sb) {
                if (!bound.compare_exchange_strong(sb, worst, std::memory_order_acq_rel) && sb <= worst) worst = sb;
            } else {
                worst = sb;
            }
            bounded = true;
        }
        zolvex_cand_s c;
        uint32_t* cl;
        if (ntf > 0 && twin_walks < TWIN_WALKS) {
            // A copy of the node, the newest met first. One not connected
            // yet is not waited for: its neighbours are the node's own.
            c = {self_d, twin_front[--ntf]};
            twin_walks++;
            cl = list_of(&v, c.id);
            if (cl == nullptr || word_load(cl) == 0) continue;
        } else {
            if (nf == 0) break;
            if (bounded && set->frontier[0].dist > worst) break;
            c = frontier_pop(set, &nf);
            if (__builtin_expect(c.id == 0, 0)) {
                LOG_E("*** BUG *** bad e: e %p id %u\n", (void*)set->frontier, c.id);
                break;
            }
            cl = list_of(&v, c.id);
            if (cl != nullptr && __builtin_expect(word_load(cl) == 0, 0)) {
                // Rather expand a connected candidate that is to be expanded anyway.
                int np = 0;
                uint32_t* first_list = cl;
                while (cl != nullptr && word_load(cl) == 0 && nf > 0 && np < 8 && set->visits <= 1023 &&
                       (!bounded || set->frontier[0].dist <= worst)) {
                    passed[np++] = c;
                    c = frontier_pop(set, &nf);
                    cl = list_of(&v, c.id);
                }
                if (np > 0 && cl != nullptr && word_load(cl) == 0) {
                    // None is: the nearest after all.
                    passed[np++] = c;
                    c = passed[0];
                    cl = first_list;
                    passed[0] = passed[--np];
                }
                for (int i = 0; i < np; i++) frontier_push(set, &nf, passed[i].dist, passed[i].id);
            }
        }
        // A copy of the vector expanded before it adds nothing of its own.
        if (c.dist != last_expanded || !query) expansions++;
        last_expanded = c.dist;
        bitstore_set(visited, c.id);
        if (self_check && c.id == nid) {
            LOG_E("*** BUG *** bad nid: id %u n->id %u line %d\n", c.id, nid, 773);
            break;
        }
        if (cl != nullptr && __builtin_expect(word_load(cl) == 0, 0) &&
            !wait_connected(h, &v, cl, nid, c.id, (int)(nf + nk), set->visits, &waits, &waited_us))
            break;
        if (cl == nullptr) continue;

        // The candidate expanded next is most likely the frontier's nearest.
        if (nf > 0) prefetch_slot(v.lists, set->frontier[0].id);

        // Mark the neighbours visited and start loading their vectors before
        // measuring any of them.
        const uint32_t count = v.vecs != nullptr ? vector_count(v.vecs) : 0;
        int m = 0;
        for (uint32_t i = 0; i < v.n; i++) {
            uint32_t n = word_load(cl + i);
            if (n == 0) break;
            if (n == nid || bitstore_set(visited, n)) continue;
            const float* p = n < count ? (const float*)vector_get(v.vecs, n) : vector_of(&v, n);
            if (p == nullptr) continue;
            __builtin_prefetch(p, 0, 3);
            ids.p[m] = n;
            vecs.p[m] = p;
            m++;
        }

        evicting = false;
        const float* cv = nullptr;  // the expanded candidate's vector, once a tie asks for it
        for (int j = 0; j < m; j++) {
            if (j + 1 < m) prefetch_vector(vecs.p[j + 1], v.vector_bytes);
            set->visits++;
            const float d = v.fn(q, vecs.p[j], v.dim);
            // Only what could still be kept is walked on.
            if (bounded && !(d <= worst)) continue;
            const uint32_t n = ids.p[j];
            if (query && __builtin_expect(d == c.dist, 0)) {
                if (cv == nullptr) cv = vector_of(&v, c.id);
                if (cv != nullptr && same_point(&v, c.id, cv, n, vecs.p[j])) {
                    if (copies_walked >= (uint64_t)B) continue;
                    if (!frontier_push(set, &nf, d, n)) {
                        log_failed_insert(nid, c.id, n, list_position(cl, v.n, n));
                        continue;
                    }
                    copies_walked++;
                    if (keepable(&v, s, query, min_filter, n, d) &&
                        (ncopies < set->copies_cap || cand_grow(&set->copies, &set->copies_cap, (uint64_t)ncopies + 1)))
                        set->copies[ncopies++] = {d, n};
                    continue;
                }
            }
            if (d < best) {
                best = d;
                if (dup_metric && d < dup_threshold) {
                    LOG_E("duplicate detected: %u dist %.6f threshold %.6f\n", n, (double)d, (double)dup_threshold);
                    s->dup_id = n;
                }
            }
            if (dup_other && same_vector(q, vecs.p[j], v.dim, d, dup_self, dup_band, dup_threshold)) {
                LOG_E("duplicate detected: %u dist %.6f threshold %.6f\n", n, (double)d, (double)dup_threshold);
                s->dup_id = n;
            }
            if (apart) {
                if (is_twin(vecs.p[j], d, n)) {
                    twin_met(n);
                    continue;
                }
                // Copies lie at one distance: only a vector met at the same
                // distance can be a copy of it.
                const uint32_t dk = distance_key(d);
                met_s* mt = &met[(dk * 0x9E3779B1u) >> 24];
                if (mt->id != 0 && mt->bits == dk) {
                    const float* r = vector_of(&v, mt->id);
                    if (r != nullptr && same_point(&v, mt->id, r, n, vecs.p[j])) continue;
                }
                *mt = {dk, n};
            }
            if (!frontier_push(set, &nf, d, n)) {
                log_failed_insert(nid, c.id, n, list_position(cl, v.n, n));
                continue;
            }
            if (keepable(&v, s, query, min_filter, n, d)) {
                keep(n, d);
                if (nk >= (uint64_t)B) {
                    bounded = true;
                    if (set->kept[0].dist < worst) worst = set->kept[0].dist;
                }
            }
        }
    }
    emit();
}

// ---- selection ----

GRAPH_FN int select_nbrs(hnsw_s* h, zolvex_nbrs_s* set, zolvex_node_s* node, int count, int copy) {
    view_s v;
    view_init(&v, h);
    uint32_t* rec = list_of(&v, node->id);
    if (rec == nullptr) return 0;
    const uint32_t N = v.n;
    if (count > (int)N) count = (int)N;
    if (count < 0) count = 0;
    small_buf<uint32_t, 257> local(copy ? N + 1 : 1);
    small_buf<const float*, 256> kept_vecs((size_t)count + 1);
    small_buf<float, 256> kept_dists((size_t)count + 1);
    small_buf<bool, 256> kept_flat((size_t)count + 1);  // without a direction
    if (local.p == nullptr || kept_vecs.p == nullptr || kept_dists.p == nullptr || kept_flat.p == nullptr) return 0;
    // work[0] is word 0, work[i] slot i.
    uint32_t* work = copy ? local.p : rec - 1;
    word_store(work + 1, 0);
    word_store(work, 0);

    float* dists = set->dists;
    linklist_t* L = &set->list.list;
    uint32_t kept = 0, first = 0;
    float last = 0.0f;
    int rejected = 0;
    // Fewer candidates than asked for: every one is kept.
    const bool take_all = L->size < count;
    // Copies of the node (at its distance to itself, equal values, or both
    // without a direction): only the few a list keeps, whatever the rules
    // below would keep.
    const float* nv = node->vector;
    const float self_d = nv != nullptr ? self_distance(&v, nv) : 0.0f;
    const bool flat = node->id != 0 && undirected(&v, node->id);
    twins_s twins;
    if (nv != nullptr)
        for (const linklist_link_s* l = L->head; l != nullptr; l = l->next) {
            const zolvex_nelem_s* e = elem_of(l);
            // The list is in ascending order and nothing lies below 0.
            if (v.self_zero && e->dist > self_d) break;
            if (e->dist != self_d) continue;
            const float* p = vector_of(&v, e->id);
            if (p != nullptr && (same_values(p, nv, v.dim) || (flat && undirected(&v, e->id))))
                twins_note(&twins, node->id, e->id);
        }
    uint32_t chosen[4];
    const uint32_t nchosen = twins.ntop > 0 ? twins_chosen(&twins, copy_links(N), false, chosen) : 0;
    while (kept < (uint32_t)count) {
        zolvex_nelem_s* e = (zolvex_nelem_s*)set->list.front();
        if (e == nullptr) break;
        const float* p = vector_of(&v, e->id);
        if (p == nullptr) continue;
        if (twins.ntop > 0 && e->dist == self_d && (same_values(p, nv, v.dim) || (flat && undirected(&v, e->id)))) {
            bool keep_it = false;
            for (uint32_t i = 0; i < nchosen; i++) keep_it |= chosen[i] == e->id;
            if (!keep_it) {
                rejected++;
                continue;
            }
        } else if (!take_all && kept > 0) {
            if (L->head != nullptr) prefetch_slot(v.vecs, elem_of(L->head)->id);
            // Nearer to a kept neighbour than to the node, or a copy of one
            // (whatever the metric makes of a vector and itself): no new
            // direction. A kept neighbour without a direction (all zeros,
            // say) stands in only for others without one: amid data around
            // the origin it lies nearer to almost every far candidate than
            // the node does, and had it stood in for them all, every list
            // would leave the far vectors to its one list, which cannot hold
            // the way to each.
            bool near_kept = false;
            int open = -1;  // whether the candidate has a direction; -1: not looked up
            for (uint32_t k = 0; k < kept; k++) {
                if (kept_flat.p[k]) {
                    if (open < 0) open = undirected(&v, e->id) ? 0 : 1;
                    if (open) continue;
                }
                const float dk = v.fn(p, kept_vecs.p[k], v.dim);
                if (dk < e->dist ||
                    (kept_dists.p[k] == e->dist &&
                     (same_values(p, kept_vecs.p[k], v.dim) ||
                      (kept_flat.p[k] && dk == self_distance(&v, kept_vecs.p[k]))))) {
                    near_kept = true;
                    break;
                }
            }
            if (near_kept) {
                rejected++;
                continue;
            }
        }
        kept_vecs.p[kept] = p;
        kept_dists.p[kept] = e->dist;
        kept_flat.p[kept] = undirected(&v, e->id);
        if (kept == 0)
            first = e->id;
        else
            word_store(work + 1 + kept, e->id);
        if (dists != nullptr) dists[kept] = e->dist;
        last = e->dist;
        kept++;
    }
    if (kept < N) word_store(work + 1 + kept, 0);
    word_store(work, float_bits(last));
    if (!copy) {
        // Slot 1 last: readers see the vector unconnected until its list is whole.
        if (kept > 0) word_store(work + 1, first);
        return rejected;
    }
    if (kept == 0) return rejected;  // a list is never emptied
    local.p[1] = first;
    uint32_t words = kept < N ? kept + 2 : N + 1;
    for (uint32_t i = 0; i < words; i++) word_store(rec - 1 + i, local.p[i]);
    return rejected;
}

// ---- reverse links ----

GRAPH_FN int update_nbrs(hnsw_s* h, zolvex_session_s* s, zolvex_nbrs_s* scratch, uint32_t id, zolvex_nelem_s* newcomer,
                         int depth) {
    (void)s;
    view_s v;
    view_init(&v, h);
    uint32_t* fl = list_of(&v, id);
    if (fl == nullptr) return 0;
    const uint32_t N = v.n;
    uint32_t k = 0;  // slot of the first 0
    for (uint32_t i = 0; i < N; i++) {
        uint32_t w = word_load(fl + i);
        if (w == newcomer->id) return 0;
        if (w == 0) {
            k = i + 1;
            break;
        }
    }
    if (k != 0) {
        // Newcomer first, the others one place back; nothing before the new
        // end reads as 0 meanwhile.
        if (k < N) word_store(fl + k, 0);
        for (uint32_t i = k - 1; i >= 1; i--) word_store(fl + i, word_load(fl + i - 1));
        word_store(fl, newcomer->id);
        if (newcomer->dist > bits_float(word_load(fl - 1))) word_store(fl - 1, float_bits(newcomer->dist));
        return 0;
    }
    if (depth > 0 || scratch == nullptr) return 0;

    const float* fv = vector_of(&v, id);
    if (fv == nullptr) return 0;
    nbrs_reset(h, scratch);
    small_buf<uint32_t, 257> ids(N + 1);
    small_buf<const float*, 257> vecs(N + 1);
    small_buf<float, 256> dists(N);
    if (ids.p == nullptr || vecs.p == nullptr || dists.p == nullptr) return 0;
    uint32_t m = 0;
    for (uint32_t i = 0; i < N; i++) {
        uint32_t n = word_load(fl + i);
        const float* p = n != 0 ? vector_of(&v, n) : nullptr;
        if (p == nullptr) continue;
        __builtin_prefetch(p, 0, 3);
        ids.p[m] = n;
        vecs.p[m] = p;
        m++;
    }
    const float* np = vector_of(&v, newcomer->id);
    if (np != nullptr) {
        ids.p[m] = newcomer->id;
        vecs.p[m] = np;
        m++;
    }
    for (uint32_t j = 0; j < m; j++) {
        if (j + 1 < m) prefetch_vector(vecs.p[j + 1], v.vector_bytes);
        if (add_candidate(scratch, ids.p[j], v.fn(fv, vecs.p[j], v.dim), 0) == nullptr) break;
    }
    scratch->dists = dists.p;
    zolvex_node_s fnode = {id, fv, nullptr};
    select_nbrs(h, scratch, &fnode, (int)N, 1);
    scratch->dists = nullptr;
    return 0;
}

// ---- connection ----

GRAPH_FN uint32_t connect_nbrs(hnsw_s* h, zolvex_session_s* s, zolvex_nbrs_s* candidates, zolvex_nbrs_s* scratch,
                               zolvex_node_s* node, int32find_s* conmap) {
    view_s v;
    view_init(&v, h);
    const uint32_t N = v.n;
    small_buf<float, 256> dists(N);
    small_buf<uint32_t, 256> chosen(N);
    if (dists.p == nullptr || chosen.p == nullptr) return 0;
    candidates->dists = dists.p;
    // The new vector may be reachable already (another vector started from
    // it): its own list is written under its update lock, so that a reverse
    // link waits for the whole selection instead of cutting it short.
    uint8_t* own = (uint8_t*)slot_of(v.flags, node->id);
    if (own != nullptr)
        while (flag_or(own, ZOLVEX_FLAG_LOCK) & ZOLVEX_FLAG_LOCK) sched_yield();
    uint32_t* list = list_of(&v, node->id);
    // Reverse links already in the list: made by vectors that chose this one
    // before its selection (they could not wait for it to connect), or
    // before a step done again after a kill. The list may be their only way
    // in, so they follow the selection as far as there is room, as links
    // made after it would. Word 1 at 0: the words after are the hand-off.
    small_buf<uint32_t, 256> early(list != nullptr && word_load(list) != 0 ? N : 1);
    uint32_t nearly = 0;
    if (list != nullptr && word_load(list) != 0 && early.p != nullptr)
        for (uint32_t i = 0; i < N; i++) {
            const uint32_t w = word_load(list + i);
            if (w == 0) break;
            if (w != node->id) early.p[nearly++] = w;
        }
    select_nbrs(h, candidates, node, (int)(N / 2), 0);
    if (list != nullptr && nearly > 0) {
        uint32_t k = 0;
        while (k < N && word_load(list + k) != 0) k++;
        float farthest = k > 0 ? bits_float(word_load(list - 1)) : 0.0f;
        for (uint32_t i = 0; i < nearly && k < N; i++) {
            const uint32_t e = early.p[i];
            bool listed = false;
            for (uint32_t j = 0; j < k && !listed; j++) listed = word_load(list + j) == e;
            const float* ev = listed || failed(&v, e) ? nullptr : vector_of(&v, e);
            if (ev == nullptr) continue;
            const float d = v.fn(node->vector, ev, v.dim);
            // The end stays marked before the id lands, for readers.
            if (k + 1 < N) word_store(list + k + 1, 0);
            word_store(list + k, e);
            dists.p[k++] = d;
            if (d > farthest || k == 1) farthest = d;
        }
        word_store(list - 1, float_bits(farthest));
    }
    if (own != nullptr) flag_and(own, (uint8_t)~ZOLVEX_FLAG_LOCK);
    candidates->dists = nullptr;
    if (list == nullptr) return 0;
    // The selection as written, to tell each slot's distance later.
    uint32_t selected = 0;
    while (selected < N && (chosen.p[selected] = word_load(list + selected)) != 0) selected++;

    bool use_map = conmap != nullptr && conmap->slots != nullptr;
    int retry = 0, attempts = 0;
    for (uint32_t e = 0; e < N;) {
        uint32_t f = word_load(list + e);
        if (f == 0) {
            if (retry == 0) break;
            retry = 0;
            e = 0;
            continue;
        }
        if (f == node->id) {
            LOG_E("*** BUG *** connected to self: %u - %u\n", f, f);
            e++;
            continue;
        }
        if (use_map && int32find_get(conmap, f) != 0) {
            e++;
            continue;
        }
        uint8_t* flag = (uint8_t*)slot_of(v.flags, f);
        if (flag == nullptr) {  // no lock to take, now or later
            e++;
            continue;
        }
        if (flag_or(flag, ZOLVEX_FLAG_LOCK) & ZOLVEX_FLAG_LOCK) {
            retry++;
            e++;
            continue;
        }
        // A full map cannot record f: go on without it. A neighbour met again
        // in a later pass is then linked again, which only repeats work: a
        // link that is there already is not added twice.
        if (use_map && int32find_get_set_forced(conmap, f, 1) == INT32FIND_FULL) use_map = false;
        zolvex_nelem_s newcomer;
        newcomer.id = node->id;
        newcomer.hops = 0;
        newcomer.zero = 0;
        if (e < selected && chosen.p[e] == f) {
            newcomer.dist = dists.p[e];
        } else {
            const float* fv = vector_of(&v, f);
            newcomer.dist = fv != nullptr ? v.fn(node->vector, fv, v.dim) : INFINITY;
        }
        update_nbrs(h, s, scratch, f, &newcomer, 0);
        flag_and(flag, (uint8_t)~ZOLVEX_FLAG_LOCK);
        uint32_t now = word_load(list + e);
        if (now != f) {
            LOG_E("repositioning nid %u new nid %u attempts %d\n", f, now, attempts);
            if (++attempts <= 9) {
                e = 0;
                continue;
            }
        }
        e++;
    }

    uint32_t first = word_load(list);
    // The new vector is reachable now: only from here may it stand in for
    // the older equal one.
    if (s != nullptr && s->dup_id != 0 && first != 0) set_flag_internal(h, s->dup_id, ZOLVEX_FLAG_DUPLICATE);
    return first;
}

}  // namespace GRAPH_NS
}  // namespace
