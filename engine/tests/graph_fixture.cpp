/*
 * Builds a small graph index in memory, runs indexing and search steps on it directly, and
 * measures the results against brute force. Four stores hold the vectors, link lists, norms and
 * flags, and one id addresses the same slot in each of them. gfx_create must come first because it
 * fills slot 0 with the reference vector, so stored vectors start at id 1. Vectors are stored
 * before they are indexed, and an indexer or searcher is reused from call to call with its scratch
 * state reset at the start of each. A separate part captures log lines through the logger's
 * callback into a list guarded by a mutex.
 */
#include "graph_fixture.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "distance/distance.h"
#include "distance/normalize.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "storage/vectpool.h"

namespace {
const unsigned kUnits = 16384;  // slots per chunk

// The chunk size follows from the slot size: a 32-byte slot gives chunks of 32 * 16384 = 524288
// bytes. A store that cannot be set up ends the process, so callers never check for one.
vectpool_c* new_store(unsigned slot, unsigned align, int pool_id) {
    vectpool_conf_s conf;
    memset(&conf, 0, sizeof conf);
    conf.numa_node = -1;
    vectpool_c* p = new vectpool_c(slot, (unsigned long long)slot * kUnits, align, pool_id, &conf);
    if (!p->ok()) abort();
    return p;
}

// Takes one slot in each store; the ids agree.
uint32_t take_slot(hnsw_s* h) {
    unsigned id, id2;
    if (h->vectors->alloc(&id, 1) == nullptr) abort();
    h->lists->alloc(&id2, 1);
    h->norms->alloc(&id2, 1);
    h->flags->alloc(&id2, 1);
    if (id2 != id) abort();
    // Clears list words 0 to 4, which gfx_unconnected relies on to tell an unlinked vector. A list
    // slot has neighbors + 1 words, so constellation must be at least 2 for five words to fit.
    memset(h->lists->get(id), 0, 5 * sizeof(uint32_t));
    *(uint8_t*)h->flags->get(id) = 0;
    return id;
}
}  // namespace

hnsw_s* gfx_create(int dim, int constellation, int radius, bool l2) {
    // Zeroed memory matters here: entry_count 0 makes the first gfx_store set the entry point, and
    // dup_check stays 0, so gfx_index_step connects every vector until a test turns it on.
    hnsw_s* h = (hnsw_s*)calloc(1, sizeof(hnsw_s));
    h->dim = (uint32_t)dim;
    h->vector_bytes = (uint32_t)dim * 4;
    h->link_bytes = 4;
    h->neighbors = (uint32_t)constellation * 2;
    h->radius = (uint32_t)radius;
    h->partitions = 1;
    h->index_threads = 1;
    h->dup_threshold = -FLT_MIN;
    h->metric_object = l2 ? (DistanceInterface*)new DistanceL2Square(dim) : (DistanceInterface*)new DistanceInnerProduct(dim);
    h->distance_fn = h->metric_object->get_distance_function();
    h->vectors = new_store(h->vector_bytes, 64, 1);
    h->lists = new_store((h->neighbors + 1) * 4, 32, 2);
    h->norms = new_store(4, 1, 3);
    h->flags = new_store(1, 1, 4);
    // Slot 0: a random unit-length reference vector.
    uint32_t id = take_slot(h);
    float* v = (float*)h->vectors->get(id);
    std::mt19937 rng(7);
    for (int i = 0; i < dim; i++) v[i] = (float)(rng() % 1000) / 1000.0f;
    normalize_vector(v, v, (size_t)dim);
    *(float*)h->norms->get(id) = 1.0f;
    return h;
}

// The record came from calloc, so free runs no destructors and everything it owns has to be
// deleted first.
void gfx_destroy(hnsw_s* h) {
    delete h->vectors;
    delete h->lists;
    delete h->norms;
    delete h->flags;
    delete h->metric_object;
    free(h);
}

uint32_t gfx_store(hnsw_s* h, const float* v) {
    uint32_t id = take_slot(h);
    float* slot = (float*)h->vectors->get(id);
    memcpy(slot, v, h->vector_bytes);
    // The normalized copy is thrown away; only the returned norm is kept, and the stored vector
    // stays as given.
    std::vector<float> unit(h->dim);
    *(float*)h->norms->get(id) = normalize_vector(slot, unit.data(), h->dim);
    if (h->entry_count == 0) {
        uint32_t* words = (uint32_t*)h->lists->get(id);
        words[4] = 0xFFFFFFFFu;
        h->partition_table[0].ep_id = id;
        h->max_entry_id = id;
        h->entry_count = 1;
    }
    // Ids run on from slot 0, so the last id is also the number of vectors stored: after three,
    // added is 3.
    h->added = id;
    return id;
}

gfx_indexer* gfx_indexer_new(hnsw_s* h) {
    gfx_indexer* x = new gfx_indexer();
    // Sizes come from the record: constellation 16 and radius 100 give 200 candidates and 2 * 32 =
    // 64 scratch entries. An indexer therefore belongs with the record it was made for.
    x->candidates = zolvex_nbrs_alloc(h, 2 * (int)h->radius);
    x->scratch = zolvex_nbrs_alloc(h, 2 * (int)h->neighbors);
    x->visited = bitstore_init(1000000);
    int32find_init(&x->conmap, 1024, "conmap");
    return x;
}

void gfx_indexer_free(gfx_indexer* x) {
    zolvex_nbrs_free(x->candidates);
    zolvex_nbrs_free(x->scratch);
    bitstore_free(x->visited);
    int32find_free(&x->conmap);
    delete x;
}

uint32_t gfx_index_step(hnsw_s* h, gfx_indexer* x, uint32_t id, uint32_t entry, bool connect_duplicates) {
    zolvex_nbrs_reset(h, x->candidates);
    bitstore_reset(x->visited);
    // Clears dup_id as well, so a duplicate reported by the previous step cannot carry over into
    // this one.
    memset(&x->session, 0, sizeof x->session);
    x->session.mode = ZOLVEX_MODE_INDEX;
    x->session.list_bound = std::max((int)h->radius, 100);
    x->session.visited = x->visited;
    zolvex_node_s node = {id, (const float*)h->vectors->get(id), nullptr};
    zolvex_search_candidates(h, &x->session, x->candidates, &node, entry, nullptr);
    // With one partition, id 1 never counts as a duplicate, which keeps the entry point connected.
    // The return value is the raw dup_id, so it can be nonzero even when dup_check is off and the
    // vector was connected.
    bool duplicate = x->session.dup_id != 0 && h->dup_check && id > h->partitions;
    if (duplicate && !connect_duplicates) {
        __atomic_add_fetch(&h->duplicates, 1, __ATOMIC_RELAXED);
    } else {
        int32find_reset(&x->conmap);
        zolvex_connect_nbrs(h, &x->session, x->candidates, x->scratch, &node, &x->conmap);
    }
    // Counted for skipped duplicates too, so completed tracks steps finished, not vectors linked.
    __atomic_add_fetch(&h->completed, 1, __ATOMIC_RELEASE);
    return x->session.dup_id;
}

// Needs a fresh record: it assumes that row 0 gets id 1 and row n - 1 gets id n. Everything is
// stored before the first step, and a single row leaves nothing to index.
void gfx_build(hnsw_s* h, const std::vector<float>& data) {
    size_t n = data.size() / h->dim;
    for (size_t i = 0; i < n; i++) gfx_store(h, &data[i * h->dim]);
    gfx_indexer* x = gfx_indexer_new(h);
    for (uint32_t id = 2; id <= n; id++) gfx_index_step(h, x, id, 1);
    gfx_indexer_free(x);
}

gfx_searcher* gfx_searcher_new(hnsw_s* h) {
    gfx_searcher* s = new gfx_searcher();
    s->set = zolvex_nbrs_alloc(h, 400);
    s->visited = bitstore_init(1000000);
    return s;
}

void gfx_searcher_free(gfx_searcher* s) {
    zolvex_nbrs_free(s->set);
    bitstore_free(s->visited);
    delete s;
}

std::vector<uint32_t> gfx_query(hnsw_s* h, gfx_searcher* s, const float* q, int bound, int k, uint32_t entry) {
    zolvex_nbrs_reset(h, s->set);
    bitstore_reset(s->visited);
    zolvex_session_s session;
    memset(&session, 0, sizeof session);
    session.mode = ZOLVEX_MODE_QUERY;
    session.list_bound = bound;
    // Inner-product distances can be negative, so the zero left by memset would not be a lower
    // limit for them.
    session.min_dist = -FLT_MAX;
    session.visited = s->visited;
    zolvex_node_s node = {0, q, nullptr};
    zolvex_search_candidates(h, &session, s->set, &node, entry, nullptr);
    std::vector<uint32_t> out;
    // Stops at k or at the end of the list, so a search that found fewer returns fewer.
    for (linklist_link_s* l = s->set->list.get_head(); l != nullptr && (int)out.size() < k; l = l->next)
        out.push_back(((zolvex_nelem_s*)l->data)->id);
    return out;
}

std::vector<float> gfx_clustered(int n, int dim, int clusters, uint64_t seed) {
    // The centres use their own fixed seed, so two calls with the same clusters and dim but
    // different seeds draw from the same clusters. That lets queries differ from the stored data
    // yet lie near it.
    std::mt19937_64 centres_rng(12345);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> centres((size_t)clusters * dim);
    for (float& c : centres) c = uni(centres_rng);
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.25f);
    std::vector<float> out((size_t)n * dim);
    for (int i = 0; i < n; i++) {
        size_t c = (size_t)(rng() % (uint64_t)clusters);
        for (int j = 0; j < dim; j++) out[(size_t)i * dim + j] = centres[c * dim + j] + normal(rng);
    }
    return out;
}

std::vector<uint32_t> gfx_exact(hnsw_s* h, const float* q, int k) {
    std::vector<std::pair<float, uint32_t>> all;
    uint32_t count = h->vectors->size();
    // Starts at 1 to keep the reference vector out of the answer. Equal distances are ordered by
    // lower id, since the pairs compare distance first and id second.
    for (uint32_t id = 1; id < count; id++)
        all.push_back({h->distance_fn(q, (const float*)h->vectors->get(id), h->dim), id});
    std::partial_sort(all.begin(), all.begin() + std::min<size_t>((size_t)k, all.size()), all.end());
    std::vector<uint32_t> out;
    for (int i = 0; i < k && i < (int)all.size(); i++) out.push_back(all[i].second);
    return out;
}

// Order is ignored and extra found ids cost nothing: 9 of 10 exact ids found gives 0.9. With no
// exact ids the share is 1.
double gfx_overlap(const std::vector<uint32_t>& found, const std::vector<uint32_t>& exact) {
    int hit = 0;
    for (uint32_t id : exact)
        if (std::find(found.begin(), found.end(), id) != found.end()) hit++;
    return exact.empty() ? 1.0 : (double)hit / (double)exact.size();
}

int gfx_unconnected(hnsw_s* h) {
    int n = 0;
    uint32_t count = h->vectors->size();
    for (uint32_t id = 2; id < count; id++)
        if (__atomic_load_n(zolvex_get_list(h, id), __ATOMIC_ACQUIRE) == 0) n++;
    return n;
}

// ---- log capture ----

namespace {
std::mutex g_log_mu;
std::vector<std::string> g_log_lines;
std::atomic<unsigned> g_log_marker{0};

// Copies the text under the lock, as lines may arrive while a test thread is reading the list.
void log_capture(int, const char*, const char* text, const char*) {
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log_lines.emplace_back(text);
}
}  // namespace

void gfx_log_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        // If log_init fails, no callback is installed; gfx_log_take then waits out its whole loop
        // and returns no lines.
        if (log_init(1 << 20, 0) == 0) {
            log_setfd(0);
            log_set_callback(log_capture);
        }
    });
}

std::vector<std::string> gfx_log_take() {
    gfx_log_start();
    // The logger keeps order: once the marker is out, so is everything before it.
    std::string marker = "gfx marker " + std::to_string(++g_log_marker) + "\n";
    // The counter makes each marker unique, so a take cannot stop at an earlier one. The search
    // compares whole lines, hence the newline in the marker.
    log_async(0, NULL, "%s", marker.c_str());
    for (int i = 0; i < 20000; i++) {
        {
            std::lock_guard<std::mutex> g(g_log_mu);
            auto it = std::find(g_log_lines.begin(), g_log_lines.end(), marker);
            if (it != g_log_lines.end()) {
                std::vector<std::string> out(g_log_lines.begin(), it);
                // Removes the marker along with the lines before it; lines logged after it stay
                // for the next take.
                g_log_lines.erase(g_log_lines.begin(), it + 1);
                return out;
            }
        }
        zolvex::usleep(500);
    }
    // Reached after 20000 waits of 500 microseconds, about 10 seconds, without the marker; hands
    // over whatever has been captured so far.
    std::lock_guard<std::mutex> g(g_log_mu);
    std::vector<std::string> out;
    out.swap(g_log_lines);
    return out;
}

// Counts lines, not occurrences: a line holding the text twice adds 1.
int gfx_log_count(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) n++;
    return n;
}
