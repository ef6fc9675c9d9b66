// Candidate searches on Fashion-MNIST beside hnswlib's searchKnn.
//
// The 60,000 training images (784 floats each) are indexed by the graph's
// own indexing steps (constellation 16, i.e. 32 list slots, indexing bound
// 200, each step from the partition's entry point, several threads), and
// into an hnswlib index of the same data (M 16, ef_construction 200). The
// first 1,000 test images are the queries. For bounds 32, 64 and 128, one
// thread: ns per query-mode candidate search from the entry point and per
// searchKnn with ef = bound, each with its recall@10 against brute force.
// It ends with one line per bound:
//   ratio graph-search <bound> <ours_ns/hnswlib_ns> <our recall> <hnswlib recall>
// Each time is the best of several interleaved repetitions, as the machine
// is shared. This file alone is built for the local CPU (hnswlib picks its
// SIMD code at compile time); the library is built as shipped.
//
// Environment: GRAPH_BENCH_THREADS (build threads, default 4).

#include <benchmark/benchmark.h>
#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/best_of.h"
#include "bench/hnswlib_side.h"

#include "bench/fashion_mnist.h"
#include "distance/distance.h"
#include "distance/normalize.h"
#include "engine/graph.h"
#include "engine/record.h"
#include "runtime/cpu.h"
#include "storage/bitstore.h"
#include "storage/int32find.h"
#include "storage/vectpool.h"

namespace {

const int kConstellation = 16, kRadius = 200, kQueries = 1000, kK = 10;
const int kBounds[] = {32, 64, 128};

// ---- a minimal in-memory index: the record and the four stores ----

vectpool_c* new_store(unsigned slot, unsigned align, int pool_id, unsigned units) {
    vectpool_conf_s conf;
    memset(&conf, 0, sizeof conf);
    conf.numa_node = -1;
    return new vectpool_c(slot, (unsigned long long)slot * units, align, pool_id, &conf);
}

hnsw_s* index_create(int dim, unsigned units) {
    hnsw_s* h = (hnsw_s*)calloc(1, sizeof(hnsw_s));
    h->dim = (uint32_t)dim;
    h->vector_bytes = (uint32_t)dim * 4;
    h->link_bytes = 4;
    h->neighbors = 2 * kConstellation;
    h->radius = kRadius;
    h->partitions = 1;
    h->index_threads = 4;
    h->dup_threshold = -FLT_MIN;
    h->metric = ZOLVEX_METRIC_L2SQ;
    h->metric_object = new DistanceL2Square(dim);
    h->distance_fn = h->metric_object->get_distance_function();
    h->vectors = new_store(h->vector_bytes, 64, 1, units);
    h->lists = new_store((h->neighbors + 1) * 4, 32, 2, units);
    h->norms = new_store(4, 1, 3, units);
    h->flags = new_store(1, 1, 4, units * 16);
    return h;
}

uint32_t index_store(hnsw_s* h, const float* v) {
    unsigned id, other;
    float* slot = (float*)h->vectors->alloc(&id, 1);
    h->lists->alloc(&other, 1);
    h->norms->alloc(&other, 1);
    h->flags->alloc(&other, 1);
    memcpy(slot, v, h->vector_bytes);
    memset(h->lists->get(id), 0, 5 * sizeof(uint32_t));
    *(uint8_t*)h->flags->get(id) = 0;
    std::vector<float> unit(h->dim);
    *(float*)h->norms->get(id) = normalize_vector(slot, unit.data(), h->dim);
    return id;
}

// Slot 0 a unit reference vector, stored id 1 the partition's entry point.
void index_fill(hnsw_s* h, const std::vector<float>& data, int rows) {
    std::vector<float> ref(h->dim, 1.0f);
    normalize_vector(ref.data(), ref.data(), h->dim);
    index_store(h, ref.data());
    for (int i = 0; i < rows; i++) index_store(h, &data[(size_t)i * h->dim]);
    ((uint32_t*)h->lists->get(1))[4] = 0xFFFFFFFFu;
    h->partition_table[0].ep_id = 1;
    h->max_entry_id = 1;
    h->entry_count = 1;
    h->added = (uint32_t)rows;
}

// Indexing steps as an indexing thread runs them, ids taken in order.
void index_build(hnsw_s* h, int rows, int threads) {
    std::atomic<uint32_t> next{1};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            zolvex_nbrs_s* cand = zolvex_nbrs_alloc(h, 2 * (int)h->radius);
            zolvex_nbrs_s* scratch = zolvex_nbrs_alloc(h, 2 * (int)h->neighbors);
            bitstore_s* visited = bitstore_init(1000000);
            int32find_s conmap;
            int32find_init(&conmap, 1024, "conmap");
            for (uint32_t id; (id = next.fetch_add(1) + 1) <= (uint32_t)rows;) {
                zolvex_nbrs_reset(h, cand);
                bitstore_reset(visited);
                zolvex_session_s s;
                memset(&s, 0, sizeof s);
                s.mode = ZOLVEX_MODE_INDEX;
                s.list_bound = std::max((int)h->radius, 100);
                s.visited = visited;
                zolvex_node_s node = {id, zolvex_get_vector_internal(h, id), nullptr};
                zolvex_search_candidates(h, &s, cand, &node, 1, nullptr);
                int32find_reset(&conmap);
                zolvex_connect_nbrs(h, &s, cand, scratch, &node, &conmap);
                __atomic_add_fetch(&h->completed, 1, __ATOMIC_RELEASE);
            }
            zolvex_nbrs_free(cand);
            zolvex_nbrs_free(scratch);
            bitstore_free(visited);
            int32find_free(&conmap);
        });
    }
    for (auto& t : pool) t.join();
}

// What a search worker owns, and one query-mode search with it.
struct searcher_s {
    hnsw_s* h;
    zolvex_nbrs_s* set;
    bitstore_s* visited;
    explicit searcher_s(hnsw_s* hn) : h(hn), set(zolvex_nbrs_alloc(hn, 400)), visited(bitstore_init(1000000)) {}
    ~searcher_s() {
        zolvex_nbrs_free(set);
        bitstore_free(visited);
    }
    // The k nearest stored ids found, nearest first.
    int search(const float* q, int bound, uint32_t* out) {
        zolvex_nbrs_reset(h, set);
        bitstore_reset(visited);
        zolvex_session_s s;
        memset(&s, 0, sizeof s);
        s.mode = ZOLVEX_MODE_QUERY;
        s.list_bound = bound;
        s.min_dist = -FLT_MAX;
        s.visited = visited;
        zolvex_node_s node = {0, q, nullptr};
        zolvex_search_candidates(h, &s, set, &node, 1, nullptr);
        int n = 0;
        for (linklist_link_s* l = set->list.get_head(); l != nullptr && n < kK; l = l->next)
            out[n++] = ((zolvex_nelem_s*)l->data)->id;
        return n;
    }
};

// ---- the data ----

struct bench_data_s {
    int rows = 0, dim = 0;
    std::vector<float> base, queries;
    std::vector<uint32_t> truth;  // kK stored ids (row + 1) per query
};

double recall_of(const bench_data_s& d, int q, const uint32_t* found, int n) {
    return fashion_mnist_recall(found, n, &d.truth[(size_t)q * kK], kK);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
#ifndef HAVE_HNSWLIB
    (void)argc;
    (void)argv;
    fprintf(stderr, "hnswlib headers not found (Debian package libhnswlib-dev)\n");
    return 1;
#else
    bench_data_s d;
    int qrows = 0, qdim = 0;
    if (!fashion_mnist_load(FASHION_MNIST_TRAIN, &d.base, &d.rows, &d.dim) ||
        !fashion_mnist_load(FASHION_MNIST_TEST, &d.queries, &qrows, &qdim, kQueries) || qrows < kQueries ||
        qdim != d.dim) {
        fprintf(stderr, "cannot read Fashion-MNIST from %s (Debian package dataset-fashion-mnist)\n",
                FASHION_MNIST_DIR);
        return 1;
    }
    const char* env = getenv("GRAPH_BENCH_THREADS");
    int threads = env != nullptr && atoi(env) > 0 ? atoi(env) : 4;
    printf("CPU: %s (%s), graph variant %s\n", detect_cpu_features().brand, get_cpu_architecture(),
           zolvex_graph_variant());
    printf("Fashion-MNIST: %d vectors of %d floats, %d queries; building with %d threads\n", d.rows, d.dim, kQueries,
           threads);

    hnsw_s* h = index_create(d.dim, 65536);
    index_fill(h, d.base, d.rows);
    auto t0 = std::chrono::steady_clock::now();
    index_build(h, d.rows, threads);
    printf("graph built in %.1f s\n", seconds_since(t0));

    hnswlib::L2Space space(d.dim);
    hnswlib::HierarchicalNSW<float> hn(&space, d.rows, kConstellation, kRadius, 100);
    t0 = std::chrono::steady_clock::now();
    hnswlib_add_rows(&hn, d.base.data(), d.rows, d.dim, threads, 1);
    printf("hnswlib index built in %.1f s\n", seconds_since(t0));
    d.truth = fashion_mnist_truth(d.base, d.rows, d.queries, 0, kQueries, d.dim, kK, h->distance_fn, threads);
    for (uint32_t& id : d.truth) id += 1;  // stored ids

    // Recall at each bound, both sides.
    searcher_s searcher(h);
    std::map<int, double> our_recall, their_recall;
    for (int bound : kBounds) {
        double r = 0, rh = 0;
        hn.setEf((size_t)bound);
        uint32_t found[kK];
        for (int q = 0; q < kQueries; q++) {
            const float* v = &d.queries[(size_t)q * d.dim];
            r += recall_of(d, q, found, searcher.search(v, bound, found));
            auto res = hn.searchKnn(v, kK);
            int n = 0;
            while (!res.empty()) {
                found[n++] = (uint32_t)res.top().second;
                res.pop();
            }
            rh += recall_of(d, q, found, n);
        }
        our_recall[bound] = r / kQueries;
        their_recall[bound] = rh / kQueries;
    }

    for (int bound : kBounds) {
        benchmark::RegisterBenchmark(("graph_search/" + std::to_string(bound) + "/ours").c_str(),
                                     [&, bound](benchmark::State& st) {
                                         uint32_t found[kK];
                                         int q = 0;
                                         for (auto _ : st) {
                                             benchmark::DoNotOptimize(
                                                 searcher.search(&d.queries[(size_t)q * d.dim], bound, found));
                                             q = q + 1 == kQueries ? 0 : q + 1;
                                         }
                                         st.counters["recall@10"] = our_recall[bound];
                                     });
        benchmark::RegisterBenchmark(("graph_search/" + std::to_string(bound) + "/hnswlib").c_str(),
                                     [&, bound](benchmark::State& st) {
                                         hn.setEf((size_t)bound);
                                         int q = 0;
                                         for (auto _ : st) {
                                             auto res = hn.searchKnn(&d.queries[(size_t)q * d.dim], kK);
                                             benchmark::DoNotOptimize(res);
                                             q = q + 1 == kQueries ? 0 : q + 1;
                                         }
                                         st.counters["recall@10"] = their_recall[bound];
                                     });
    }

    // Repetitions interleaved across benchmarks, so that a busy moment on
    // the machine does not land on one side only.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true",
                min_time = "--benchmark_min_time=0.3";
    bool has_reps = false, has_time = false;
    for (int i = 1; i < argc; i++) {
        has_reps |= !strncmp(argv[i], "--benchmark_repetitions", 23);
        has_time |= !strncmp(argv[i], "--benchmark_min_time", 20);
    }
    if (!has_reps) {
        args.push_back(&reps[0]);
        args.push_back(&interleave[0]);
    }
    if (!has_time) args.push_back(&min_time[0]);
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    BestOf reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    for (int bound : kBounds) {
        std::string base = "graph_search/" + std::to_string(bound);
        auto ours = reporter.best.find(base + "/ours"), theirs = reporter.best.find(base + "/hnswlib");
        if (ours == reporter.best.end() || theirs == reporter.best.end()) continue;
        printf("searches/s %d ours %.0f hnswlib %.0f\n", bound, 1e9 / ours->second, 1e9 / theirs->second);
    }
    for (int bound : kBounds) {
        std::string base = "graph_search/" + std::to_string(bound);
        auto ours = reporter.best.find(base + "/ours"), theirs = reporter.best.find(base + "/hnswlib");
        if (ours == reporter.best.end() || theirs == reporter.best.end()) continue;
        printf("ratio graph-search %d %.3f %.4f %.4f\n", bound, ours->second / theirs->second, our_recall[bound],
               their_recall[bound]);
    }
    delete h->vectors;
    delete h->lists;
    delete h->norms;
    delete h->flags;
    delete h->metric_object;
    free(h);
    return 0;
#endif
}
