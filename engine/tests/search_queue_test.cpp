// test-label: threaded
// The search job queue's limits: whatever the worker count and the queue
// limit, every query and every bulk query completes, also the first ones of
// an index (no worker running yet) and many at once. Each case runs in its
// own process under a watchdog, so a hang fails the case instead of the run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "graph_fixture.h"
#include "index_fixture.h"
#include "search_fixture.h"

namespace {

const int kDim = 16;
const char* const kCaseVar = "ZOLVEX_QUEUE_CASE";

struct QueueCase {
    const char* name;
    int threads;     // setQueryThreads
    int limit;       // its queue limit
    int partitions;
    int callers;     // threads making their first query at once
    bool bulk;       // a bulk query instead of single ones
    int rounds;      // fresh indexes, one after another
    bool open_together = false;  // each caller opens its own session, all at once
};

const QueueCase kCases[] = {
    {"4 workers, limit 1, 2 partitions", 4, 1, 2, 1, false, 3},
    {"4 workers, limit 3, 4 partitions", 4, 3, 4, 1, false, 3},
    {"2 workers, limit 1, 4 partitions", 2, 1, 4, 1, false, 3},
    {"8 workers, limit 2, 2 partitions, 8 first queries at once", 8, 2, 2, 8, false, 10},
    {"1 worker, limit 1, 4 partitions, 8 first queries at once", 1, 1, 4, 8, false, 5},
    {"bulk: 3 workers, limit 1, 4 partitions", 3, 1, 4, 1, true, 3},
    {"bulk: 1 worker, limit 2, 4 partitions", 1, 2, 4, 1, true, 3},
    // The first sessions of an index set up its search state: opened side by side.
    {"8 first sessions opened at once, 1 partition", 8, 0, 1, 8, false, 20, true},
    {"8 first sessions opened at once, 2 partitions", 4, 2, 2, 8, false, 20, true},
};

void run_case(const QueueCase& c) {
    const int n = sfx::size(800, 400, 300);
    std::vector<float> data = gfx_clustered(n, kDim, 8, 71);
    const int rounds = sfx::size(c.rounds, (c.rounds + 1) / 2, (c.rounds + 2) / 3);
    for (int round = 0; round < rounds; round++) {
        sfx::Config cfg;
        cfg.partitions = c.partitions;
        cfg.search_threads = c.threads;
        cfg.queue_limit = c.limit;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z);
        ASSERT_EQ(c.partitions, (int)sfx::record(z)->entry_count) << "every partition holds vectors";
        if (c.bulk) {
            ZolvexBulkQuery* b = z->createBulkQuerySession();
            std::vector<float> queries = gfx_clustered(50, kDim, 8, 72);
            ASSERT_EQ(0, b->query(queries.data(), 50, kDim, 10));
            zolvex_result_ids_s* r = b->getResultIds(1);
            ASSERT_NE(nullptr, r);
            EXPECT_EQ(50, r->outputs);
            for (int i = 0; i < 50 * 10; i++) EXPECT_LT(r->ids[i], (uint32_t)n);
            free(r->ids);
            b->destroy();
        } else {
            // Sessions first, queries together.
            std::vector<ZolvexQuery*> sessions(c.callers, nullptr);
            if (!c.open_together)
                for (int t = 0; t < c.callers; t++) sessions[t] = z->createQuerySession();
            std::atomic<int> good{0}, ready{0};
            std::vector<std::thread> callers;
            for (int t = 0; t < c.callers; t++)
                callers.emplace_back([&, t] {
                    if (c.open_together) {
                        ready++;
                        while (ready.load() < c.callers) std::this_thread::yield();
                        sessions[t] = z->createQuerySession();
                        if (!sessions[t]) return;
                    }
                    for (int i = 0; i < 5; i++) {
                        std::vector<uint32_t> got = sfx::ask(sessions[t], &data[(size_t)(t * 37 + i) * kDim], kDim, 10);
                        bool in_range = true;
                        for (uint32_t id : got) in_range = in_range && id < (uint32_t)n;
                        if (got.size() == 10 && in_range) good++;
                    }
                });
            for (auto& th : callers) th.join();
            EXPECT_EQ(5 * c.callers, good.load());
            for (ZolvexQuery* q : sessions)
                if (q) q->destroy();
        }
        z->destroy();
    }
}

}  // namespace

TEST(SearchQueue, EveryQueryCompletesWhateverTheLimits) { sfx::each_case_in_a_child(kCaseVar, kCases, run_case); }

namespace {

const char* const kFirstAddVar = "ZOLVEX_FIRST_ADD_CASE";

// On a fresh index, the first add and the first query session at once: both
// lay out the index's stores; neither may run on a half-made layout.
void first_add_with_first_session() {
    const int n = 300, rounds = sfx::size(30, 15, 8);
    std::vector<float> data = gfx_clustered(n, kDim, 8, 73);
    for (int round = 0; round < rounds; round++) {
        Zolvex* z = ZolvexInstance(kDim);
        ASSERT_NE(nullptr, z);
        z->setThreads(0);
        std::atomic<int> ready{0};
        std::thread adder([&] {
            ready++;
            while (ready.load() < 2) std::this_thread::yield();
            z->addVectors(data.data(), n, kDim);
        });
        std::thread asker([&] {
            ready++;
            while (ready.load() < 2) std::this_thread::yield();
            ZolvexQuery* q = z->createQuerySession();
            if (!q) return;
            // Refused while nothing is indexed yet, else answered.
            sfx::ask(q, &data[0], kDim, 10);
            q->destroy();
        });
        adder.join();
        asker.join();
        z->waitForIndexReady();
        ZolvexQuery* q = z->createQuerySession();
        for (int i = 0; i < 10; i++) {
            std::vector<uint32_t> got = sfx::ask(q, &data[(size_t)i * kDim], kDim, 10);
            ASSERT_EQ(10u, got.size()) << "round " << round;
            for (uint32_t id : got) ASSERT_LT(id, (uint32_t)n);
        }
        q->destroy();
        z->destroy();
    }
}

}  // namespace

TEST(SearchQueue, FirstAddAndFirstSessionAtOnce) {
    if (getenv(kFirstAddVar)) {
        ixf::Watchdog dog(sfx::size(10, 30, 60), "first add and first session at once");
        first_add_with_first_session();
        return;
    }
    EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(kFirstAddVar, "1")));
}
