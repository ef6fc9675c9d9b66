// test-label: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/graph.h"
#include "engine/record.h"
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
