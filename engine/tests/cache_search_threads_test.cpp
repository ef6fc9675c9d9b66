// test-label: threaded
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/cache_search.h"
#include "storage/pers_hash.h"
#include "storage/vectpool.h"

namespace {

class CacheSearchThreads : public ::testing::Test {
  protected:
    vectpool_conf_s conf;
    uint32_t tag = 0;
    void SetUp() override {
        memset(&conf, 0, sizeof conf);
        conf.numa_node = -1;
        ASSERT_EQ(0, cache_search_init(8, &conf));
        tag = cache_search_new_tag();
    }
    void TearDown() override {
        cache_search_set_max_entries(0);
        cache_search_destroy();
    }
    int get(const std::vector<float>& v, cache_results_s* out, std::vector<uint32_t>* ids) {
        ids->assign(CACHE_SEARCH_MAX_IDS, 0);
        out->ids = ids->data();
        return cache_search_results_get(v.data(), (int)v.size(), 100, 0, tag, out, CACHE_SEARCH_MAX_IDS);
    }
    int set(const std::vector<float>& v, const std::vector<uint32_t>& ids) {
        return cache_search_results_set(v.data(), (int)v.size(), 100, 0, tag, 1, ids.data(), (uint32_t)ids.size());
    }
};

// Readers never see an entry half written: each store writes one value
// throughout, and invalidates first so that every store overwrites.
TEST_F(CacheSearchThreads, GetAndSetOnOneEntry) {
    const std::vector<float> q = {0.25f, 0.5f};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, hits{0};
    std::vector<std::thread> writers, readers;
    for (uint32_t w = 1; w <= 2; w++)
        writers.emplace_back([&, w] {
            std::vector<uint32_t> ids(50);
            for (uint32_t round = 0; !stop.load(); round++) {
                std::fill(ids.begin(), ids.end(), w * 100000 + round);
                cache_search_invalidate();
                set(q, ids);
            }
        });
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&] {
            std::vector<uint32_t> ids;
            // Each writer's invalidation makes the other's store stale, so on
            // a loaded machine a reader may need more rounds to meet a hit.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int i = 0; i < 3000 || (hits.load() == 0 && std::chrono::steady_clock::now() < until); i++) {
                cache_results_s out{};
                if (get(q, &out, &ids) < 0) continue;
                hits++;
                if (out.count != 50) torn++;
                for (uint32_t k = 1; k < out.count; k++)
                    if (ids[k] != ids[0]) {
                        torn++;
                        break;
                    }
            }
        });
    for (auto& t : readers) t.join();
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(0, torn.load());
    EXPECT_GT(hits.load(), 0);
}

// Threads with distinct queries keep the cache at its bound while they get
// and set: a dropped slot goes to a new key only once nobody holds it, so
// every answer is the asker's own store or a miss.
TEST_F(CacheSearchThreads, DroppingEntriesWhileOthersGetAndSet) {
    const unsigned max = 1024;
    cache_search_set_max_entries(max);
    const int threads_n = 4, per_thread = 10000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < threads_n; w++)
        threads.emplace_back([&, w] {
            std::vector<uint32_t> ids;
            for (int i = 0; i < per_thread; i++) {
                const uint32_t n = (uint32_t)(w * per_thread + i);
                const std::vector<float> v = {(float)(n % 1024) * 32, (float)(n / 1024) * 32};
                set(v, {n, n, n});
                cache_results_s out{};
                const int code = get(v, &out, &ids);
                if (code == 0 ? (out.count != 3 || ids[0] != n || ids[2] != n) : code != -1) wrong++;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_LE(cache_search_entry_count(), max + threads_n);
    EXPECT_LE(cache_search_table()->storage->size(), max + threads_n + 2);
}

}  // namespace
