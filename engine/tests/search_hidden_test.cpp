// test-label: threaded
// Answers past vectors a query must not return: a filter listener or a list
// of excluded ids keeping a small share of the index, and half the index
// deleted, for fresh queries and for queries answered before the deletions
// and asked again. The search walks through them as through any other vector
// and never answers them: answers stay full and near, against brute force
// over the vectors that may be answered, and a partition left without live
// vectors is walked no further than where the other partitions' answer lies.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <float.h>
#include <string.h>

#include "engine/cache_search.h"
#include "engine/graph.h"
#include "engine/record.h"
#include "engine/results.h"
#include "engine/search.h"
#include "engine/search_worker.h"
#include "search_fixture.h"
#include "storage/bitstore.h"

namespace {

const int kDim = 16, kK = 10;
const int kCount = sfx::size(20000, 4000, 2000), kQueries = sfx::size(20, 10, 5);

// Keeps ids divisible by `every`; counts how often each id is asked.
struct KeepEvery : ZolvexQueryListener {
    uint32_t every;
    std::vector<std::atomic<int>> asked;
    KeepEvery(uint32_t e, int n) : every(e), asked((size_t)n) {}
    int ZolvexOnFilter(ZolvexQuery*, uint32_t id) override {
        if (id < asked.size()) asked[id]++;
        return every == 0 || id % every != 0;
    }
    void ZolvexOnResult(ZolvexQuery*) override {}
    int most_asked() {
        int m = 0;
        for (auto& a : asked) m = std::max(m, a.exchange(0));
        return m;
    }
};

struct FilterCase {
    const char* name;
    uint32_t keep;  // 1 in keep answered
    bool listener;  // a filter listener, else a list of filter(id) calls
    int partitions;
};

const FilterCase kFilterCases[] = {
    {"listener, 1 in 10", 10, true, 1},           {"listener, 1 in 100", 100, true, 1},
    {"listener, 1 in 100, 2 partitions", 100, true, 2}, {"filter list, 1 in 10", 10, false, 1},
    {"filter list, 1 in 100", 100, false, 1},
};

}  // namespace

// A filter that keeps 1 in 10 or 1 in 100: every answer full, recall@10
// against brute force over the kept ids at least 0.9, no rejected id
// answered, and the listener asked once at most per id and query.
TEST(SearchHidden, SelectiveFilterAnswersFullAndNear) {
    sfx::each_case_in_a_child("ZOLVEX_FILTER_CASE", kFilterCases, [](const FilterCase& c) {
        std::vector<float> data = sfx::uniform(kCount, kDim, 201);
        std::vector<float> qs = sfx::uniform(kQueries, kDim, 202);
        sfx::Config cfg;
        cfg.partitions = c.partitions;
        cfg.index_threads = 2;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z);
        std::vector<uint32_t> rejected;
        for (uint32_t i = 0; i < (uint32_t)kCount; i++)
            if (i % c.keep != 0) rejected.push_back(i);
        KeepEvery listener(c.keep, kCount);
        ZolvexQuery* q = z->createQuerySession();
        if (c.listener)
            q->setListener(&listener, 1);
        else
            for (uint32_t id : rejected) ASSERT_EQ(0, q->filter(id));
        double recall = 0;
        int short_answers = 0, wrong = 0, asked_twice = 0;
        for (int i = 0; i < kQueries; i++) {
            const float* v = &qs[(size_t)i * kDim];
            std::vector<uint32_t> got = sfx::ask(q, v, kDim, kK);
            short_answers += got.size() != (size_t)kK;
            for (uint32_t id : got) wrong += id % c.keep != 0;
            recall += sfx::overlap(got.data(), (int)got.size(), sfx::exact(data, kDim, v, kK, false, rejected));
            asked_twice += listener.most_asked() > 1;
        }
        recall /= kQueries;
        printf("%s: recall@10 %.3f, %d short answers\n", c.name, recall, short_answers);
        EXPECT_EQ(0, short_answers) << c.name;
        EXPECT_EQ(0, wrong) << c.name;
        EXPECT_GE(recall, 0.9) << c.name;
        EXPECT_EQ(0, asked_twice) << c.name;
        q->destroy();
        z->destroy();
    });
}

// A filter that rejects everything: the query ends (after one walk of the
// index at most) with an empty answer, each id asked once at most. In a
// child under a watchdog: a walk that never ends fails its case alone.
TEST(SearchHidden, RejectAllEndsAfterOneWalk) {
    struct Case {
        const char* name;
        int partitions;
    };
    static const Case cases[] = {{"1 partition", 1}, {"2 partitions", 2}};
    sfx::each_case_in_a_child("ZOLVEX_REJECT_ALL_CASE", cases, [](const Case& c) {
        std::vector<float> data = sfx::uniform(kCount, kDim, 203);
        sfx::Config cfg;
        cfg.partitions = c.partitions;
        cfg.index_threads = 2;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z);
        KeepEvery none(0, kCount);
        ZolvexQuery* q = z->createQuerySession();
        q->setListener(&none, 1);
        for (int i = 0; i < 3; i++) {
            EXPECT_TRUE(sfx::ask(q, &data[(size_t)i * 100 * kDim], kDim, kK).empty()) << c.name;
            EXPECT_EQ(1, none.most_asked()) << c.name;
        }
        q->destroy();
        z->destroy();
    });
}

// Half of the index deleted by three patterns (every odd id, which leaves
// one of two partitions without a live vector; a scattered half; the first
// half): recall@10 against brute force over the live ids within 0.01 of the
// intact index's at the same breadth, answers full, for fresh queries and
// for the same queries asked again (their intact answers in the cache).
TEST(SearchHidden, HalfDeletedAnswersAsWellAsIntact) {
    std::vector<float> data = sfx::uniform(kCount, kDim, 204);
    std::vector<float> qs = sfx::uniform(kQueries * 5, kDim, 205);
    // Spread over [0, 100): every query has a cache entry of its own.
    for (float& x : data) x *= 100;
    for (float& x : qs) x *= 100;
    const int queries = kQueries * 5;
    struct Pattern {
        const char* name;
        bool (*deleted)(uint32_t id);
    };
    const Pattern patterns[] = {
        {"every odd id", [](uint32_t id) { return id % 2 == 1; }},
        {"a scattered half", [](uint32_t id) { return (id * 7919u) % 100 < 50; }},
        {"the first half", [](uint32_t id) { return id < (uint32_t)kCount / 2; }},
    };
    for (int partitions : {1, 2}) {
        sfx::Config cfg;
        cfg.partitions = partitions;
        cfg.index_threads = 2;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z);
        auto pass = [&](const std::vector<uint32_t>& gone, int* short_answers) {
            ZolvexQuery* q = z->createQuerySession(64);
            double recall = 0;
            for (int i = 0; i < queries; i++) {
                const float* v = &qs[(size_t)i * kDim];
                std::vector<uint32_t> got = sfx::ask(q, v, kDim, kK);
                *short_answers += got.size() != (size_t)kK;
                recall += sfx::overlap(got.data(), (int)got.size(), sfx::exact(data, kDim, v, kK, false, gone));
            }
            q->destroy();
            return recall / queries;
        };
        for (const Pattern& p : patterns) {
            std::vector<uint32_t> gone;
            for (uint32_t i = 0; i < (uint32_t)kCount; i++)
                if (p.deleted(i)) gone.push_back(i);
            // A cache of its own: nothing of the pattern before is answered.
            sfx::record(z)->index_tag = cache_search_new_tag();
            int short_intact = 0, short_repeated = 0, short_fresh = 0;
            double intact = pass({}, &short_intact);
            for (uint32_t id : gone) z->deleteVector(id);
            double repeated = pass(gone, &short_repeated);
            sfx::record(z)->index_tag = cache_search_new_tag();
            double fresh = pass(gone, &short_fresh);
            for (uint32_t id : gone) z->deleteVector(id, 1);
            printf("partitions %d, %s deleted: recall@10 intact %.4f, fresh %.4f, repeated %.4f\n", partitions,
                   p.name, intact, fresh, repeated);
            EXPECT_GE(fresh, intact - 0.01) << "partitions " << partitions << ", " << p.name;
            EXPECT_GE(repeated, intact - 0.01) << "partitions " << partitions << ", " << p.name;
            EXPECT_EQ(0, short_fresh + short_repeated) << "partitions " << partitions << ", " << p.name;
        }
        z->destroy();
    }
}

// Every odd id deleted after the queries were answered: stored ids (caller
// ids + 1) alternate between the two partitions, so partition 0 keeps only
// its entry vector (caller id 0) live. Asked again (twice: the first time
// after the deletions searches), partition 1's job answers from the result
// cache without searching; partition 0's job, run after it,
// walks no further than where that answer lies (less than fresh searches of
// both partitions computed), not through its whole partition. The jobs run
// here one after the other, on this thread.
TEST(SearchHidden, CachedAnswerBoundsTheOtherPartitionsWalk) {
    const int dim = 16, n = sfx::size(20000, 4000, 3000);
    // Spread over [0, 100): every query has a cache entry of its own.
    std::vector<float> data = sfx::uniform(n, dim, 206), qs = sfx::uniform(kQueries, dim, 207);
    for (float& x : data) x *= 100;
    for (float& x : qs) x *= 100;
    sfx::Config cfg;
    cfg.partitions = 2;
    Zolvex* z = sfx::build(data, dim, cfg);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = sfx::record(z);
    // Broad enough that one partition searched alone answers as well as both.
    ZolvexQuery* q = z->createQuerySession(64);
    zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(h, q->getSessionId());
    zolvex_nbrs_s* nbrs = zolvex_nbrs_alloc(h, 400);
    bitstore_s* visited = bitstore_init(1000000);
    int32find_s idmap;
    memset(&idmap, 0, sizeof idmap);
    ASSERT_TRUE(ctx && nbrs && visited);

    uint64_t fresh = 0;
    double intact = 0;
    for (int i = 0; i < kQueries; i++) {
        const float* v = &qs[(size_t)i * dim];
        std::vector<uint32_t> got = sfx::ask(q, v, dim, kK);
        intact += sfx::overlap(got.data(), (int)got.size(), sfx::exact(data, dim, v, kK));
        fresh += ctx->visits;
    }
    std::vector<uint32_t> odd;
    for (uint32_t i = 1; i < (uint32_t)n; i += 2) odd.push_back(i);
    for (uint32_t id : odd) z->deleteVector(id);
    uint64_t live_work = 0, deleted_work = 0;
    double recall = 0;
    for (int i = 0; i < kQueries; i++) {
        const float* v = &qs[(size_t)i * dim];
        // Through the interface (the deletions made the cached answers
        // stale: searched again and stored afresh), then the query's two
        // jobs again in the order that shows the walk.
        std::vector<uint32_t> got = sfx::ask(q, v, dim, kK);
        ASSERT_EQ((size_t)kK, got.size());
        recall += sfx::overlap(got.data(), kK, sfx::exact(data, dim, v, kK, false, odd));
        ctx->mode = 0;
        ctx->shared_bound = FLT_MAX;
        ctx->finished_jobs = 0;
        ctx->job_count = 2;
        EXPECT_EQ(0, zolvex_search_internal(ctx, nbrs, &idmap, visited, 1));
        live_work += (uint64_t)nbrs->visits;
        EXPECT_EQ(1, zolvex_search_internal(ctx, nbrs, &idmap, visited, 0));
        deleted_work += (uint64_t)nbrs->visits;
        zolvex_results_s* r = &ctx->results->merged;
        EXPECT_EQ(got, std::vector<uint32_t>(r->ids, r->ids + r->count)) << "query " << i;
    }
    printf("distances: fresh queries %llu; repeated, partition 1 %llu, partition 0 (deleted) %llu; recall@10 "
           "intact %.3f, repeated %.3f\n",
           (unsigned long long)fresh, (unsigned long long)live_work, (unsigned long long)deleted_work,
           intact / kQueries, recall / kQueries);
    EXPECT_GE(recall, intact - 0.01 * kQueries);

    EXPECT_EQ(0u, live_work) << "partition 1 answers from the cache";
    EXPECT_LT(deleted_work, fresh);
    zolvex_nbrs_free(nbrs);
    bitstore_free(visited);
    q->destroy();
    z->destroy();
}
