// test-label: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "engine/graph.h"
#include "engine/record.h"
#include "storage/bitstore.h"
#include "storage/vectpool.h"
#include "graph_fixture.h"

// Eight indexing threads link the graph at once while two threads search
// it; afterwards every vector is connected and recall holds.
TEST(GraphThreads, IndexAndSearchTogether) {
#ifdef __SANITIZE_THREAD__
    const int kCount = 1500;  // the thread sanitizer runs far slower
#else
    const int kCount = 5000;
#endif
    const int kDim = 32, kQueries = 200, kIndexers = 8, kSearchers = 2;
    hnsw_s* h = gfx_create(kDim, 16, 100);
    h->index_threads = kIndexers;
    std::vector<float> data = gfx_clustered(kCount, kDim, 5, 1);
    std::vector<float> queries = gfx_clustered(kQueries, kDim, 5, 1000);
    for (int i = 0; i < kCount; i++) gfx_store(h, &data[(size_t)i * kDim]);

    std::atomic<uint32_t> next{1};  // the entry point (id 1) is never indexed
    std::atomic<int> indexing{kIndexers};
    std::atomic<long> searches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kIndexers; t++) {
        threads.emplace_back([&] {
            gfx_indexer* x = gfx_indexer_new(h);
            for (uint32_t id; (id = next.fetch_add(1) + 1) <= (uint32_t)kCount;) gfx_index_step(h, x, id, 1);
            gfx_indexer_free(x);
            indexing.fetch_sub(1);
        });
    }
    for (int t = 0; t < kSearchers; t++) {
        threads.emplace_back([&, t] {
            gfx_searcher* s = gfx_searcher_new(h);
            for (int q = t; indexing.load() > 0; q = (q + 1) % kQueries) {
                std::vector<uint32_t> found = gfx_query(h, s, &queries[(size_t)q * kDim], 50, 10);
                ASSERT_FALSE(found.empty());
                for (uint32_t id : found) ASSERT_TRUE(id >= 1 && id <= (uint32_t)kCount);
                searches.fetch_add(1);
            }
            gfx_searcher_free(s);
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_GT(searches.load(), 0);
    EXPECT_EQ((uint32_t)kCount - 1, h->completed);
    EXPECT_EQ(0, gfx_unconnected(h));
    gfx_searcher* s = gfx_searcher_new(h);
    double recall = 0;
    for (int q = 0; q < kQueries; q++) {
        const float* v = &queries[(size_t)q * kDim];
        recall += gfx_overlap(gfx_query(h, s, v, 100, 10), gfx_exact(h, v, 10));
    }
    EXPECT_GE(recall / kQueries, 0.95);
    gfx_searcher_free(s);
    gfx_destroy(h);
}

// A vector reachable before its own indexing step (another vector started
// from it) gets a reverse link while its own selection writes its list: the
// list must come out whole, never cut to one neighbour.
TEST(GraphThreads, ReverseLinkDuringTheNewVectorsSelection) {
    // A wide constellation makes the selection a good part of the step.
    const int kDim = 32, kBase = 600, kProbes = 9;
#ifdef __SANITIZE_THREAD__
    const int kTrials = 100;
#else
    const int kTrials = 300;
#endif
    hnsw_s* h = gfx_create(kDim, 64, 300);
    h->index_threads = 2;
    std::vector<float> data = gfx_clustered(kBase + kProbes + kTrials, kDim, 1, 11);
    gfx_build(h, std::vector<float>(data.begin(), data.begin() + (size_t)kBase * kDim));
    gfx_indexer* x = gfx_indexer_new(h);
    zolvex_nbrs_s* scratch = zolvex_nbrs_alloc(h, 2 * (int)h->neighbors);

    // When the selection runs within a step (after the search), to aim the
    // reverse links at it: the medians of a few probes.
    using us = std::chrono::duration<double, std::micro>;
    std::vector<double> search_us, step_us;
    for (int p = 0; p < kProbes; p++) {
        uint32_t probe = gfx_store(h, &data[(size_t)(kBase + p) * kDim]);
        zolvex_nbrs_reset(h, x->candidates);
        bitstore_reset(x->visited);
        zolvex_session_s s = {};
        s.mode = ZOLVEX_MODE_INDEX;
        s.list_bound = (int)h->radius;
        s.visited = x->visited;
        zolvex_node_s node = {probe, (const float*)h->vectors->get(probe), nullptr};
        auto t0 = std::chrono::steady_clock::now();
        zolvex_search_candidates(h, &s, x->candidates, &node, 1, nullptr);
        search_us.push_back(us(std::chrono::steady_clock::now() - t0).count());
        t0 = std::chrono::steady_clock::now();
        gfx_index_step(h, x, probe, 1);
        step_us.push_back(us(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(search_us.begin(), search_us.end());
    std::sort(step_us.begin(), step_us.end());
    const double from = search_us[kProbes / 2] * 0.9, span = step_us[kProbes / 2] - from;

    std::mt19937 rng(5);
    int short_lists = 0;
    for (int t = 1; t < kTrials; t++) {
        uint32_t id = gfx_store(h, &data[(size_t)(kBase + kProbes + t) * kDim]);
        const uint32_t other = 1 + rng() % kBase;
        const double delay_us = from + span * (double)(rng() % 1000) / 1000.0;
        std::atomic<bool> go{false};
        std::thread linker([&] {
            while (!go.load()) {
            }
            auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(delay_us);
            while (std::chrono::steady_clock::now() < until) {
            }
            // A reverse link as a connection makes it: under the vector's update lock.
            uint8_t* flag = (uint8_t*)h->flags->get(id);
            while (__atomic_fetch_or(flag, (uint8_t)ZOLVEX_FLAG_LOCK, __ATOMIC_ACQ_REL) & ZOLVEX_FLAG_LOCK)
                std::this_thread::yield();
            zolvex_nelem_s newcomer = {};
            newcomer.id = other;
            newcomer.dist = h->distance_fn((const float*)h->vectors->get(id), (const float*)h->vectors->get(other), kDim);
            zolvex_update_nbrs(h, nullptr, scratch, id, &newcomer, 0);
            __atomic_fetch_and(flag, (uint8_t)~ZOLVEX_FLAG_LOCK, __ATOMIC_RELEASE);
        });
        go.store(true);
        gfx_index_step(h, x, id, 1);
        linker.join();
        const uint32_t* w = (const uint32_t*)h->lists->get(id);
        uint32_t len = 0;
        while (len < h->neighbors && w[1 + len] != 0) len++;
        if (len < 2) short_lists++;
    }
    EXPECT_EQ(0, short_lists) << "lists cut short by a reverse link, of " << kTrials - 1;
    zolvex_nbrs_free(scratch);
    gfx_indexer_free(x);
    gfx_destroy(h);
}
