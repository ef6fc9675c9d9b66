// Costs of the engine's lookups:
// - the partition entry-point structure on 100,000 random unit vectors of
//   dimension 128 in one partition (c = 32): ns per vector_hash_search of a
//   random query, and per vector_hash_add_point while the structure grows
//   from empty to 100,000 (distance computations per call as a counter);
// - the result cache at dimension 784: ns per get that hits (with 1 entry
//   held and with 65,472, just under the bound, where the table's chains are
//   longest), per get of a new query (a miss, at the bound, where every miss
//   makes an entry and drops the oldest in batches), and per set
//   (overwriting one entry, with 1 and 65,472 entries held; includes one
//   cache_search_invalidate, which makes every set overwrite).
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "distance/distance.h"
#include "engine/cache_search.h"
#include "engine/vector_hash.h"
#include "storage/pmalloc.h"
#include "storage/vectpool.h"

namespace {

vectpool_conf_s memory_conf() {
    vectpool_conf_s c;
    memset(&c, 0, sizeof c);
    c.numa_node = -1;
    return c;
}

// ---- entry-point structure ----

const int HASH_DIM = 128;
const uint32_t HASH_POINTS = 100000;

struct space_s {
    int dim;
    std::vector<float> v;  // by stored id; id 0 unused
    distance_fn_t l2;
    uint64_t calls = 0;
    const float* at(uint32_t id) const { return v.data() + (size_t)id * (size_t)dim; }
};

void fill_unit(std::mt19937& rng, float* u, int dim) {
    std::normal_distribution<float> g;
    double n = 0;
    for (int i = 0; i < dim; i++) {
        u[i] = g(rng);
        n += (double)u[i] * u[i];
    }
    for (int i = 0; i < dim; i++) u[i] = (float)(u[i] / sqrt(n));
}

space_s& hash_space() {
    static space_s* s = [] {
        space_s* x = new space_s;
        x->dim = HASH_DIM;
        x->v.resize((size_t)(HASH_POINTS + 1 + 1000) * HASH_DIM);  // points, then 1000 queries
        std::mt19937 rng(42);
        for (uint32_t id = 1; id <= HASH_POINTS + 1000; id++) fill_unit(rng, x->v.data() + (size_t)id * HASH_DIM, HASH_DIM);
        static DistanceL2Square metric(HASH_DIM);
        x->l2 = metric.get_distance_function();
        return x;
    }();
    return *s;
}

float space_distance(void* ctx, uint32_t id, vector_hash_node_s* node, int normalised) {
    space_s* s = (space_s*)ctx;
    s->calls++;
    return s->l2(s->at(id), normalised ? node->unit : node->vector, (size_t)s->dim);
}

struct hash_bench_s {
    vectpool_conf_s conf = memory_conf();
    persistent_malloc_s* pm = persistent_malloc_init(nullptr, 0);
    vectpool_c* pool = vector_hash_pool(7, &conf);
    vector_hash_s* h = nullptr;
    explicit hash_bench_s(space_s& s) {
        h = vector_hash_init(HASH_DIM, HASH_DIM, 32, pool, pm, 10, space_distance, &s);
        vector_hash_set_ep_id(h, 1, s.at(1));
    }
    ~hash_bench_s() {
        vector_hash_destroy(h, pm);
        delete pool;
        persistent_malloc_destroy(pm);
    }
    int add(space_s& s, uint32_t id) {
        vector_hash_node_s n{}, out{};
        n.id = id;
        n.vector = n.unit = s.at(id);
        n.norm = 1.0f;
        return vector_hash_add_point(h, &n, &out);
    }
};

void BM_vector_hash_search(benchmark::State& state) {
    space_s& s = hash_space();
    hash_bench_s b(s);
    for (uint32_t id = 2; id <= HASH_POINTS; id++) b.add(s, id);
    s.calls = 0;
    uint32_t i = 0;
    uint64_t found = 0;
    for (auto _ : state) {
        vector_hash_node_s n{}, out{};
        n.vector = n.unit = s.at(HASH_POINTS + 1 + i % 1000);
        vector_hash_search(b.h, &n, &out);
        found += out.id != 0;
        i++;
    }
    state.counters["distances"] = benchmark::Counter((double)s.calls / (double)state.iterations());
    state.counters["found"] = benchmark::Counter((double)found / (double)state.iterations());
    state.counters["points"] = b.h->points;
}
BENCHMARK(BM_vector_hash_search);

// One pass from an empty structure to 100,000 points.
void BM_vector_hash_add_point(benchmark::State& state) {
    space_s& s = hash_space();
    hash_bench_s b(s);
    s.calls = 0;
    uint32_t id = 2;
    for (auto _ : state) benchmark::DoNotOptimize(b.add(s, id++));
    state.counters["distances"] = benchmark::Counter((double)s.calls / (double)state.iterations());
    state.counters["points"] = b.h->points;
}
BENCHMARK(BM_vector_hash_add_point)->Iterations(HASH_POINTS - 1);

// ---- result cache ----

const int CACHE_DIM = 784;

// Query i: a fixed random unit vector whose first two components make the
// coarse key of every i distinct.
struct queries_s {
    std::vector<float> v = std::vector<float>(CACHE_DIM);
    queries_s() {
        std::mt19937 rng(9);
        fill_unit(rng, v.data(), CACHE_DIM);
    }
    const float* at(uint32_t i) {
        v[0] = (float)(i % 1024) * 32;
        v[1] = (float)(i / 1024) * 32;
        return v.data();
    }
};

struct cache_bench_s {
    vectpool_conf_s conf = memory_conf();
    uint32_t tag;
    uint32_t ids[CACHE_SEARCH_MAX_IDS];
    queries_s q;
    explicit cache_bench_s(uint32_t entries) {
        cache_search_init(8, &conf);
        tag = cache_search_new_tag();
        for (uint32_t i = 0; i < CACHE_SEARCH_MAX_IDS; i++) ids[i] = i + 1;
        for (uint32_t i = 0; i < entries; i++)
            cache_search_results_set(q.at(i), CACHE_DIM, 100, 0, tag, 50, ids, CACHE_SEARCH_MAX_IDS);
    }
    ~cache_bench_s() { cache_search_destroy(); }
};

void BM_cache_get_hit(benchmark::State& state) {
    const uint32_t entries = (uint32_t)state.range(0);
    cache_bench_s c(entries);
    uint32_t out_ids[CACHE_SEARCH_MAX_IDS];
    cache_results_s out{out_ids, 0, 0, 0};
    uint32_t i = 0;
    int64_t exact = 0;
    for (auto _ : state) {
        // Spread over the stored queries: every place in the table's chains.
        exact += cache_search_results_get(c.q.at((i * 7919u) % entries), CACHE_DIM, 100, 0, c.tag, &out,
                                          CACHE_SEARCH_MAX_IDS) == 0;
        i++;
    }
    state.counters["exact"] = benchmark::Counter((double)exact / (double)state.iterations());
}
BENCHMARK(BM_cache_get_hit)->Arg(1)->Arg(CACHE_SEARCH_MAX_ENTRIES - CACHE_SEARCH_DROP_BATCH);

void BM_cache_get_miss(benchmark::State& state) {
    cache_bench_s c(CACHE_SEARCH_MAX_ENTRIES);
    uint32_t out_ids[CACHE_SEARCH_MAX_IDS];
    cache_results_s out{out_ids, 0, 0, 0};
    uint32_t i = CACHE_SEARCH_MAX_ENTRIES;
    int64_t misses = 0;
    for (auto _ : state)
        misses += cache_search_results_get(c.q.at(i++), CACHE_DIM, 100, 0, c.tag, &out, CACHE_SEARCH_MAX_IDS) < 0;
    state.counters["miss"] = benchmark::Counter((double)misses / (double)state.iterations());
    state.counters["entries"] = cache_search_entry_count();
}
BENCHMARK(BM_cache_get_miss);

void BM_cache_set(benchmark::State& state) {
    const uint32_t entries = (uint32_t)state.range(0);
    cache_bench_s c(entries);
    uint32_t i = 0;
    for (auto _ : state) {
        cache_search_invalidate();
        benchmark::DoNotOptimize(cache_search_results_set(c.q.at((i * 7919u) % entries), CACHE_DIM, 100, 0, c.tag,
                                                          50, c.ids, CACHE_SEARCH_MAX_IDS));
        i++;
    }
}
BENCHMARK(BM_cache_set)->Arg(1)->Arg(CACHE_SEARCH_MAX_ENTRIES - CACHE_SEARCH_DROP_BATCH);

}  // namespace

BENCHMARK_MAIN();
