// test-label: threaded
// Query sessions under threads: many sessions while vectors are added, query
// objects destroyed from inside their result callback or while it runs, and
// indexes destroyed with queries in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "graph_fixture.h"
#include "search_fixture.h"

namespace {

const int kDim = 16;

const int kQueriesPerThread = sfx::size(500, 40, 20);

}  // namespace

// 16 threads query on their own sessions while another thread adds: every
// query is taken and answered with ids of vectors added so far, nearest first.
TEST(SearchThreads, SessionsWhileAdding) {
    const int first = sfx::size(2000, 2000, 500), later = sfx::size(3000, 3000, 500);
    std::vector<float> data = gfx_clustered(first + later, kDim, 8, 21);
    sfx::Config c;
    c.partitions = 2;
    c.index_threads = 2;
    std::vector<float> head(data.begin(), data.begin() + (size_t)first * kDim);
    Zolvex* z = sfx::build(head, kDim, c);
    ASSERT_NE(nullptr, z);
    // Sessions are made before the threads start (context creation is not
    // the place for a race of first sessions).
    std::vector<ZolvexQuery*> sessions;
    for (int t = 0; t < 16; t++) sessions.push_back(z->createQuerySession());

    std::thread adder([&] {
        for (int i = first; i < first + later; i += 100) {
            zolvex_ids_s r = z->addVectors(&data[(size_t)i * kDim], 100, kDim);
            EXPECT_EQ((uint32_t)i, r.start);
        }
    });
    std::atomic<int> refused{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([&, t] {
            ZolvexQuery* q = sessions[t];
            for (int i = 0; i < kQueriesPerThread; i++) {
                const float* v = &data[(size_t)((t * 131 + i * 17) % first) * kDim];
                if (q->query(v, kDim, 10) != 0) {
                    refused++;
                    continue;
                }
                zolvex_results_s* r = q->getResults(0);
                std::set<uint32_t> unique(r->ids, r->ids + r->count);
                bool ok = r->count == 10 && unique.size() == 10;
                for (int j = 0; j < r->count && ok; j++) {
                    ok = r->ids[j] < (uint32_t)(first + later) && (j == 0 || r->dists[j - 1] <= r->dists[j]);
                }
                if (!ok) bad++;
            }
        });
    for (std::thread& t : threads) t.join();
    adder.join();
    EXPECT_EQ(0, refused.load());
    EXPECT_EQ(0, bad.load());
    for (ZolvexQuery* q : sessions) q->destroy();
    z->destroy();
}

namespace {

// Destroys its query object from inside the result callback.
struct SelfDestroy : ZolvexQueryListener {
    std::atomic<int> done{0};
    void ZolvexOnResult(ZolvexQuery* q) override {
        // The answer is readable here, before the object goes.
        if (q->getResultIds(0)->count != 10) done.fetch_add(1000);
        q->destroy();
        done++;
    }
};

Zolvex* small_index(int n, int partitions, uint64_t seed) {
    sfx::Config c;
    c.partitions = partitions;
    return sfx::build(gfx_clustered(n, kDim, 4, seed), kDim, c);
}

}  // namespace

// A query object may be destroyed from inside its own result callback.
TEST(SearchThreads, DestroyFromInsideResultCallback) {
    Zolvex* z = small_index(sfx::size(1000, 500, 200), 2, 3);
    ASSERT_NE(nullptr, z);
    std::vector<float> v(kDim, 0.1f);
    SelfDestroy l;
    for (int i = 0; i < 100; i++) {
        ZolvexQuery* q = z->createQuerySession();
        q->setListener(&l, 0);
        v[i % kDim] += 0.01f;
        ASSERT_EQ(0, q->query(v.data(), kDim, 10));
    }
    for (int i = 0; i < 5000 && l.done.load() < 100; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(100, l.done.load());
    z->destroy();
}

namespace {

// Its result callback takes a while and then still uses the query object.
struct SlowResult : ZolvexQueryListener {
    std::atomic<bool> started{false}, finished{false};
    void ZolvexOnResult(ZolvexQuery* q) override {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        q->setUserData(q);
        finished = true;
    }
};

}  // namespace

// destroy() waits for a query in flight and for a result callback that is
// still running after the answer was handed out.
TEST(SearchThreads, DestroyWaitsForResultCallback) {
    Zolvex* z = small_index(sfx::size(1000, 500, 200), 2, 4);
    ASSERT_NE(nullptr, z);
    std::vector<float> v(kDim, 0.2f);
    for (int read_first = 0; read_first < 2; read_first++) {
        SlowResult l;
        ZolvexQuery* q = z->createQuerySession();
        q->setListener(&l, 0);
        v[0] += 0.5f;
        ASSERT_EQ(0, q->query(v.data(), kDim, 10));
        if (read_first) {
            EXPECT_EQ(10, q->getResultIds(0)->count);
            for (int i = 0; i < 5000 && !l.started; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        q->destroy();
        EXPECT_TRUE(l.finished) << "destroy returned while the result callback ran";
    }
    z->destroy();
}

// Destroying an index waits for the queries in flight; their callbacks
// (which release their sessions) all run before it returns. 100 indexes,
// four at a time.
TEST(SearchThreads, DestroyIndexWithQueriesInFlight) {
    const std::vector<float> data = gfx_clustered(sfx::size(300, 24, 24), kDim, 4, 5);
    const int n = (int)(data.size() / kDim), rounds = sfx::size(100, 100, 20);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int round = t; round < rounds; round += 4) {
                sfx::Config c;
                c.partitions = 1 + round % 2;
                Zolvex* z = sfx::build(data, kDim, c);
                if (!z) {
                    failed++;
                    continue;
                }
                SelfDestroy l;
                int queued = 0;
                for (int i = 0; i < 4; i++) {
                    ZolvexQuery* q = z->createQuerySession();
                    q->setListener(&l, 0);
                    if (q->query(&data[(size_t)((i * 7 + round) % n) * kDim], kDim, 10) == 0)
                        queued++;
                    else
                        q->destroy();
                }
                z->destroy();
                if (queued != 4 || l.done.load() != 4) failed++;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failed.load());
}

// A session released as soon as its answer is out is taken again at once by
// the next one: the worker that completed its query has let go of it.
TEST(SearchThreads, SessionReleasedRightAfterAnswer) {
    Zolvex* z = small_index(sfx::size(1000, 500, 200), 2, 6);
    ASSERT_NE(nullptr, z);
    std::vector<float> v(kDim, 0.3f);
    for (int i = 0; i < sfx::size(2000, 500, 300); i++) {
        ZolvexQuery* q = z->createQuerySession();
        v[i % kDim] += 0.001f;
        ASSERT_EQ(0, q->query(v.data(), kDim, 10));
        ASSERT_EQ(10, q->getResultIds(0)->count);
        q->destroy();
    }
    z->destroy();
}

namespace {

// Asks the next query from inside the result callback of the last one.
struct Chain : ZolvexQueryListener {
    const std::vector<float>* data = nullptr;
    std::atomic<int> answered{0}, wrong{0};
    int total = 0;
    void ZolvexOnResult(ZolvexQuery* q) override {
        int n = answered.load();  // the query this callback answers
        zolvex_result_ids_s* r = q->getResultIds(0);
        if (r->count != 10 || r->ids[0] != (uint32_t)n) wrong++;
        answered++;
        if (n + 1 < total && q->query(&(*data)[(size_t)(n + 1) * kDim], kDim, 10) != 0) wrong++;
    }
};

}  // namespace

// A result callback may start the session's next query at once; each query
// of the chain gets its own answer and the last one completes the session.
TEST(SearchThreads, NextQueryFromInsideResultCallback) {
    std::vector<float> data = gfx_clustered(sfx::size(1000, 500, 200), kDim, 4, 8);
    sfx::Config c;
    c.partitions = 2;
    Zolvex* z = sfx::build(data, kDim, c);
    ASSERT_NE(nullptr, z);
    Chain l;
    l.data = &data;
    l.total = sfx::size(200, 100, 50);
    ZolvexQuery* q = z->createQuerySession();
    q->setListener(&l, 0);
    ASSERT_EQ(0, q->query(&data[0], kDim, 10));
    for (int i = 0; i < 10000 && l.answered.load() < l.total; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(l.total, l.answered.load());
    EXPECT_EQ(0, l.wrong.load());
    EXPECT_EQ((uint32_t)l.total - 1, sfx::ids(q).at(0));
    q->destroy();
    z->destroy();
}

// Another session repeats a query while an exact copy of its vector is
// added: once the add is indexed, the same query finds the copy, whatever
// the repeated query left in the cache meanwhile.
TEST(SearchThreads, RepeatedQueryFindsAVectorAddedWhileItRan) {
    const int n = sfx::size(5000, 2000, 1000), rounds = sfx::size(40, 15, 8);
    for (int index_threads : {0, 2}) {
        sfx::Config c;
        c.index_threads = index_threads;
        Zolvex* z = sfx::build(sfx::uniform(n, kDim, 101), kDim, c);
        ASSERT_NE(nullptr, z);
        std::vector<float> fresh = sfx::uniform(rounds, kDim, 102);
        ZolvexQuery* repeater = z->createQuerySession();
        ZolvexQuery* asker = z->createQuerySession();
        int missed = 0;
        for (int r = 0; r < rounds; r++) {
            const float* v = &fresh[(size_t)r * kDim];
            std::atomic<bool> stop{false};
            std::atomic<int> asked{0};
            std::thread rep([&] {
                while (!stop) {
                    sfx::ask(repeater, v, kDim, 10);
                    asked++;
                }
            });
            while (asked.load() < 2) std::this_thread::yield();
            zolvex_ids_s id = z->addVectors(v, 1, kDim);
            z->waitForIndexReady();
            // A few more repeats after the add, then the question.
            int after = asked.load() + 2;
            while (asked.load() < after) std::this_thread::yield();
            stop = true;
            rep.join();
            std::vector<uint32_t> got = sfx::ask(asker, v, kDim, 10);
            missed += got.empty() || got[0] != id.start;
        }
        EXPECT_EQ(0, missed) << "index threads " << index_threads;
        repeater->destroy();
        asker->destroy();
        z->destroy();
    }
}

namespace {

// Counts the result callbacks of its session.
struct CountResults : ZolvexQueryListener {
    std::atomic<int> results{0};
    void ZolvexOnResult(ZolvexQuery*) override { results++; }
};

}  // namespace

// One session started by three threads at once (a misuse): one start wins,
// the others are refused with -1 and leave its query alone; none wedges the
// session. Each round the threads start a query, more or refine together,
// then the winners read the answer. Each accepted start completes once
// (one result callback), and the session answers normally afterwards.
TEST(SearchThreads, OneSessionStartedByThreeThreadsAtOnce) {
    std::vector<float> data = gfx_clustered(sfx::size(2000, 1000, 400), kDim, 4, 9);
    const int n = (int)(data.size() / kDim), rounds = sfx::size(1000, 300, 100);
    sfx::Config c;
    c.partitions = 2;
    Zolvex* z = sfx::build(data, kDim, c);
    ASSERT_NE(nullptr, z);
    for (bool listener : {false, true}) {
        CountResults l;
        ZolvexQuery* q = z->createQuerySession();
        if (listener) q->setListener(&l, 0);
        ASSERT_EQ(0, q->query(&data[0], kDim, 10));
        ASSERT_EQ(10, q->getResultIds(0)->count);
        std::atomic<int> accepted{1}, wrong{0};
        {
            ixf::Watchdog dog(sfx::size(30, 60, 120), "three threads starting one session");
            std::barrier sync(3);
            std::mutex reading;
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; t++)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < rounds; i++) {
                        const float* v = &data[(size_t)((t * 131 + i * 17) % n) * kDim];
                        int op = (i + t) % 3;
                        sync.arrive_and_wait();
                        int rc = op == 0 ? q->query(v, kDim, 10) : op == 1 ? q->more() : q->refine();
                        sync.arrive_and_wait();
                        if (rc == 0) {
                            accepted++;
                            // Two may have won one after the other: the session's
                            // record is read by one at a time.
                            std::lock_guard<std::mutex> one(reading);
                            zolvex_result_ids_s* r = q->getResultIds(0);
                            if (!r || r->count != 10) wrong++;
                        } else if (rc != -1) {
                            wrong++;
                        }
                    }
                });
            for (std::thread& t : threads) t.join();
            std::vector<uint32_t> got = sfx::ask(q, &data[(size_t)5 * kDim], kDim, 10);
            EXPECT_EQ(10u, got.size());
            if (!got.empty()) {
                EXPECT_EQ(5u, got[0]);
            }
            accepted++;
            for (int i = 0; i < 5000 && listener && l.results.load() < accepted.load(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(0, wrong.load());
        EXPECT_GE(accepted.load(), rounds);  // one start of every round at least
        if (listener) {
            EXPECT_EQ(accepted.load(), l.results.load());
        }
        q->destroy();
    }
    z->destroy();
}
