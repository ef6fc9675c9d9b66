// Insertion through the public objects: inline indexing, the index listener
// with live indexing threads, idle threads leaving and coming back, and the
// indexing mode changed after the layout.
// test-label: threaded
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/atomic_word.h"
#include "engine/graph.h"
#include "engine/insert.h"
#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "engine/tests/search_fixture.h"
#include "storage/sbf.h"
#include "zolvex.h"

namespace {

const int kDim = 8;

using clock_type = std::chrono::steady_clock;

struct Recorder : ZolvexIndexListener {
    struct call_s {
        uint32_t indexed, added;
        std::thread::id thread;
    };
    std::mutex mu;
    std::vector<call_s> calls;
    void ZolvexOnIndexUpdate(Zolvex*, uint32_t indexed, uint32_t added) override {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back({indexed, added, std::this_thread::get_id()});
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mu);
        return calls.size();
    }
    // Waits up to `seconds` for at least n calls; the calls so far.
    std::vector<call_s> wait_for(size_t n, double seconds) {
        auto end = clock_type::now() + std::chrono::duration<double>(seconds);
        while (size() < n && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
};

uint32_t load(uint32_t& word) { return atomic_word<uint32_t>(word).load(); }
int32_t load(int32_t& word) { return atomic_word<int32_t>(word).load(); }

Zolvex* make_index(int threads) {
    gfx_log_start();
    Zolvex* z = ZolvexInstance(kDim);
    if (z) {
        z->setAllocationUnits(4096);
        z->setThreads(threads);
    }
    return z;
}

TEST(Insert, InlineIndexingIsReadyAtOnce) {
    Zolvex* z = make_index(0);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    Recorder rec;
    z->setIndexListener(&rec, 0);
    EXPECT_EQ(0u, rec.size());
    const int n = 300;
    std::vector<float> v = ixf::make_vectors(11, n, kDim);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(i, z->addVector(v.data() + i * kDim));
        ASSERT_EQ(1, z->isIndexReady()) << i;
        ASSERT_EQ(h->added, h->completed) << i;
    }
    // The listener ran on the adding thread when the first add was indexed.
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(1u, rec.calls[0].indexed);
    EXPECT_EQ(1u, rec.calls[0].added);
    EXPECT_EQ(std::this_thread::get_id(), rec.calls[0].thread);
    EXPECT_EQ(0, h->running_indexers);
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h));
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::malformed_lists(h));
    z->waitForIndexReady();
    z->destroy();
}

TEST(Insert, ListenerWithACountFiresOnceAndAgainWhenRegisteredAgain) {
    Zolvex* z = make_index(4);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    const int n = ixf::sized(3000, 600);
    std::vector<float> v = ixf::make_vectors(21, n + 10, kDim);
    z->addVectors(v.data(), n);
    Recorder rec;
    z->setIndexListener(&rec, 10);
    z->waitForIndexReady();
    auto calls = rec.wait_for(1, 5);
    ASSERT_EQ(1u, calls.size());
    // The count reached (the batch was added before the registration).
    EXPECT_GE(calls[0].indexed, 10u);
    EXPECT_LE(calls[0].indexed, calls[0].added);
    EXPECT_EQ((uint32_t)n, calls[0].added);

    // One-shot: more indexing calls nothing.
    z->addVectors(v.data() + (size_t)n * kDim, 10);
    z->waitForIndexReady();
    EXPECT_EQ((uint32_t)n + 10, h->completed);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1u, rec.size());

    // Registering again after everything is indexed calls at once, here.
    z->setIndexListener(&rec, 0);
    calls = rec.wait_for(2, 0);
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ((uint32_t)n + 10, calls[1].indexed);
    EXPECT_EQ((uint32_t)n + 10, calls[1].added);
    EXPECT_EQ(std::this_thread::get_id(), calls[1].thread);
    // ... and again when nothing was indexed since: the target is met.
    z->setIndexListener(&rec, 0);
    EXPECT_EQ(3u, rec.size());
    z->destroy();
}

// With a count the listener fires once indexing reaches it; with none, once
// everything added is indexed and no add or batch is adding. Inline, every
// vector is indexed as it is added, and a call due during a batch comes when
// the batch ends (an add from it then follows the batch's rows).
TEST(Insert, ListenerFiresAtItsCountOrWhenTheBatchIsIndexed) {
    struct {
        uint32_t count;
        int first, second;           // two batches
        uint32_t indexed, added;     // the call; indexed 0: none
    } rows[] = {
        {0, 50, 0, 50, 50},   // no count: the batch, all of it
        {1, 50, 0, 50, 50},   // count 1: reached at the first vector, told at the batch's end
        {10, 50, 0, 50, 50},
        {50, 50, 0, 50, 50},
        {60, 50, 0, 0, 0},    // not reached yet: no call
        {60, 50, 20, 70, 70}, // reached in the second batch
        {0, 1, 0, 1, 1},      // a batch of one
    };
    for (const auto& r : rows) {
        Zolvex* z = make_index(0);
        ASSERT_NE(nullptr, z);
        Recorder rec;
        z->setIndexListener(&rec, r.count);
        std::vector<float> v = ixf::make_vectors(61, r.first + r.second, kDim);
        z->addVectors(v.data(), r.first);
        if (r.second) z->addVectors(v.data() + (size_t)r.first * kDim, r.second);
        auto calls = rec.wait_for(1, 0);
        if (r.indexed == 0) {
            EXPECT_EQ(0u, calls.size()) << r.count;
        } else {
            ASSERT_EQ(1u, calls.size()) << r.count;
            EXPECT_EQ(r.indexed, calls[0].indexed) << r.count;
            EXPECT_EQ(r.added, calls[0].added) << r.count;
            EXPECT_EQ(std::this_thread::get_id(), calls[0].thread);
        }
        z->destroy();
    }
}

// Indexing threads pinned to the adding thread's one CPU catch up with the
// adds again and again inside a batch (the adding thread is preempted):
// the listener still fires only at its count, or with none once the whole
// batch is indexed, and once. Repeated for a bounded time.
TEST(Insert, ListenerWithIndexingThreadsWaitsForItsCount) {
    cpu_set_t before, one;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(before), &before));
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &before)) cpu++;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));
    const int n = ixf::sized(300, 200);
    std::vector<float> v = ixf::make_vectors(63, n, kDim);
    const auto end = clock_type::now() + std::chrono::milliseconds(ixf::sized(1500, 3000));
    int rounds = 0;
    for (; clock_type::now() < end || rounds < 4; rounds++) {
        const uint32_t count = rounds % 2 ? (uint32_t)n / 2 : 0;
        Zolvex* z = make_index(4);
        ASSERT_NE(nullptr, z);
        // The first vectors seed 16 partitions: indexing counts them at once.
        z->setPatternProbes(16);
        Recorder rec;
        z->setIndexListener(&rec, count);
        z->addVectors(v.data(), n);
        z->waitForIndexReady();
        auto calls = rec.wait_for(1, 5);
        // A second call would come now, if at all.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        calls = rec.wait_for(1, 0);
        z->destroy();
        ASSERT_EQ(1u, calls.size()) << "round " << rounds << " count " << count;
        if (count) {
            ASSERT_GE(calls[0].indexed, count) << "round " << rounds << ": fired at " << calls[0].indexed << " of "
                                               << calls[0].added;
        } else {
            ASSERT_EQ((uint32_t)n, calls[0].indexed) << "round " << rounds;
            ASSERT_EQ((uint32_t)n, calls[0].added) << "round " << rounds;
        }
    }
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(before), &before));
    printf("%d rounds\n", rounds);
}

// The listener adds a vector when its count is reached during a batch:
// the batch's rows keep the consecutive ids from its start, and the
// listener's vector takes an id outside them (after the batch's last when
// the call comes during it). Inline the call comes on the adding thread,
// with indexing threads on one of them while the batch is still adding;
// last, on a thread left from an earlier setting while an inline batch adds.
TEST(Insert, ListenerAddDuringABatchFollowsTheBatch) {
    struct Adder : ZolvexIndexListener {
        const float* v = nullptr;
        std::atomic<int> id{-1};
        std::atomic<uint32_t> added_then{0};
        void ZolvexOnIndexUpdate(Zolvex* z, uint32_t, uint32_t added) override {
            added_then = added;
            id = z->addVector(v);
        }
    };
    struct {
        int threads, then;  // indexing threads for a first batch, then for the batch
        int first, n;       // rows of the two batches
    } rows[] = {{0, 0, 0, 100},
                {0, 0, 0, 1},
                {4, 4, 0, ixf::sized(20000, 1500)},
                {1, 0, ixf::sized(3000, 300), ixf::sized(20000, 1000)}};
    for (const auto& r : rows) {
        const std::string row = std::to_string(r.threads) + " then " + std::to_string(r.then) + " threads, " +
                                std::to_string(r.first) + " + " + std::to_string(r.n) + " rows";
        Zolvex* z = make_index(r.threads);
        ASSERT_NE(nullptr, z);
        hnsw_s* h = ixf::record_of(z);
        const int total = r.first + r.n;
        std::vector<float> v = ixf::make_vectors(71, total + 1, kDim);
        Adder a;
        a.v = v.data() + (size_t)total * kDim;
        if (r.first) z->addVectors(v.data(), r.first);
        z->setThreads(r.then);
        // After a first batch, a count the threads reach soon, while the batch adds.
        uint32_t count = r.n < 50 ? 1 : 50;
        if (r.first) count = std::min(load(h->completed) + 20, (uint32_t)r.first);
        z->setIndexListener(&a, count);
        zolvex_ids_s ids;
        {
            ixf::Watchdog w(60, "the batch and the listener's add");
            ids = z->addVectors(v.data() + (size_t)r.first * kDim, r.n);
            while (a.id.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            z->waitForIndexReady();
            while (load(h->completed) < load(h->added)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(ids.start + (uint32_t)r.n - 1, ids.end) << row;
        const uint32_t lid = (uint32_t)a.id.load();
        EXPECT_TRUE(lid < ids.start || lid > ids.end) << row << ": the listener's add took " << lid;
        if (r.first == 0) EXPECT_EQ((uint32_t)r.n, lid) << row;
        EXPECT_EQ((uint32_t)total + 1, load(h->added)) << row;
        int moved = 0;
        for (int i = 0; i < r.n; i++)
            moved += !ixf::stored_equals(h, ids.start + (uint32_t)i, v.data() + (size_t)(r.first + i) * kDim);
        EXPECT_EQ(0, moved) << row << ": rows not at their ids";
        EXPECT_TRUE(ixf::stored_equals(h, lid, a.v)) << row;
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h)) << row;
        printf("%s: the listener was called with %u added\n", row.c_str(), a.added_then.load());
        z->destroy();
    }
}

// Inline, the listener is called once the add or batch has ended and given
// back its adding turn: a listener that has another thread add, and waits
// for it, does not wait for itself (a hang otherwise, under a watchdog).
TEST(Insert, InlineListenerWaitsForAnAddOnAnotherThread) {
    struct Helper : ZolvexIndexListener {
        const float* v = nullptr;
        std::atomic<int> id{-1};
        void ZolvexOnIndexUpdate(Zolvex* z, uint32_t, uint32_t) override {
            std::thread t([&] { id = z->addVector(v); });
            t.join();
        }
    };
    for (int n : {1, 30}) {
        Zolvex* z = make_index(0);
        ASSERT_NE(nullptr, z);
        std::vector<float> v = ixf::make_vectors(73, n + 1, kDim);
        Helper l;
        l.v = v.data() + (size_t)n * kDim;
        z->setIndexListener(&l, 1);
        ixf::Watchdog w(30, "a listener waiting for an add on another thread");
        if (n == 1)
            EXPECT_EQ(0, z->addVector(v.data()));
        else
            EXPECT_EQ((uint32_t)n - 1, z->addVectors(v.data(), n).end);
        EXPECT_EQ(n, l.id.load()) << n;
        z->destroy();
    }
}

// A listener that registers itself again from inside its call (count 0:
// every batch; count 1: every vector, or inline every batch's end) is never
// called inside its own call; it hears of each new count once, in order, up
// to the last vector.
TEST(Insert, ListenerRegisteredAgainFromItsOwnCall) {
    struct Again : ZolvexIndexListener {
        Zolvex* z = nullptr;
        uint32_t count = 0;
        std::atomic<int> deepest{0};
        std::mutex mu;
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        void ZolvexOnIndexUpdate(Zolvex*, uint32_t indexed, uint32_t added) override {
            // Calls on other threads may overlap (each a registration of its
            // own); a call inside a call is on the same thread.
            static thread_local int depth = 0;
            if (++depth > deepest.load()) deepest = depth;
            {
                std::lock_guard<std::mutex> g(mu);
                calls.push_back({indexed, added});
            }
            z->setIndexListener(this, count);
            depth--;
        }
        std::pair<uint32_t, uint32_t> last() {
            std::lock_guard<std::mutex> g(mu);
            return calls.empty() ? std::pair<uint32_t, uint32_t>{0, 0} : calls.back();
        }
    };
    struct {
        int threads;
        uint32_t count;
    } rows[] = {{0, 0}, {0, 1}, {4, 0}, {4, 1}};
    const int first = 300, second = 50;
    const uint32_t n = first + second;
    std::vector<float> v = ixf::make_vectors(65, (int)n, kDim);
    for (const auto& r : rows) {
        Zolvex* z = make_index(r.threads);
        ASSERT_NE(nullptr, z);
        Again l;
        l.z = z;
        l.count = r.count;
        z->setIndexListener(&l, r.count);
        z->addVectors(v.data(), first);
        z->addVectors(v.data() + (size_t)first * kDim, second);
        z->waitForIndexReady();
        auto end = clock_type::now() + std::chrono::seconds(5);
        while (l.last().first < n && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Registered again after the last call: nothing more to tell.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        z->destroy();
        const std::string row = std::to_string(r.threads) + " threads, count " + std::to_string(r.count);
        EXPECT_EQ(1, l.deepest.load()) << row;
        ASSERT_FALSE(l.calls.empty()) << row;
        EXPECT_EQ(n, l.calls.back().first) << row;
        for (size_t i = 1; i < l.calls.size(); i++) EXPECT_LT(l.calls[i - 1].first, l.calls[i].first) << row;
        if (r.count == 0) {
            for (const auto& c : l.calls) {
                EXPECT_EQ(c.first, c.second) << row;
                EXPECT_TRUE(c.first == (uint32_t)first || c.first == n) << row << ": " << c.first;
            }
        }
        // Inline, calls due during a batch come at its end: one per batch.
        if (r.threads == 0) {
            EXPECT_EQ(2u, l.calls.size()) << row;
        }
    }
}

// A listener that registers itself again and then destroys the index, on
// each thread it can be called on: the rule does not look at the record
// again after such a call (a use after free otherwise). Each case in a child
// process under a watchdog.
TEST(Insert, ListenerRegistersAgainThenDestroys) {
    struct AgainThenDestroy : ZolvexIndexListener {
        std::atomic<int> calls{0};
        void ZolvexOnIndexUpdate(Zolvex* z, uint32_t, uint32_t) override {
            z->setIndexListener(this, 1);
            z->destroy();
            calls++;
        }
    };
    const char* var = "ZOLVEX_TEST_AGAIN_THEN_DESTROY";
    const char* rows[] = {"on the adding thread (inline)", "on an indexing thread", "on the registering thread"};
    if (const char* row = getenv(var)) {
        ixf::Watchdog dog(30, "a listener that registers again and destroys");
        const int which = atoi(row);
        std::vector<float> v = ixf::make_vectors(69, 200, kDim);
        Zolvex* z = make_index(which == 0 ? 0 : 4);
        ASSERT_NE(nullptr, z);
        AgainThenDestroy l;
        if (which == 2) {
            z->addVectors(v.data(), 200);
            z->waitForIndexReady();
            z->setIndexListener(&l, 1);
        } else {
            z->setIndexListener(&l, 1);
            zolvex_ids_s ids = z->addVectors(v.data(), 200);
            EXPECT_EQ(0u, ids.start);
        }
        auto end = clock_type::now() + std::chrono::seconds(10);
        while (l.calls.load() == 0 && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(1, l.calls.load());
        // The teardown of the last two runs on a thread of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(1, l.calls.load());
        return;
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(var, std::to_string(i)))) << rows[i];
}

// The listener, called on an indexing thread at its count, destroys the
// index while the caller's batch is still adding: the batch stops and
// returns the ids it added, and the teardown waits for it (a use after free
// otherwise). In a child process under a watchdog.
TEST(Insert, DestroyFromTheListenerOnAnIndexingThreadDuringABatch) {
    struct Destroyer : ZolvexIndexListener {
        std::atomic<int> calls{0};
        void ZolvexOnIndexUpdate(Zolvex* z, uint32_t, uint32_t) override {
            z->destroy();
            calls++;
        }
    };
    const char* var = "ZOLVEX_TEST_DESTROY_FROM_INDEXER";
    if (getenv(var)) {
        ixf::Watchdog dog(30, "a destroy from the listener during a batch");
        const int n = ixf::sized(20000, 3000);
        std::vector<float> v = ixf::make_vectors(67, n, kDim);
        for (int round = 0; round < 5; round++) {
            Zolvex* z = make_index(4);
            ASSERT_NE(nullptr, z);
            Destroyer d;
            z->setIndexListener(&d, 50);
            zolvex_ids_s ids = z->addVectors(v.data(), n);
            EXPECT_EQ(0u, ids.start);
            EXPECT_GE(ids.end, 49u);
            EXPECT_LE(ids.end, (uint32_t)n - 1);
            auto end = clock_type::now() + std::chrono::seconds(10);
            while (d.calls.load() == 0 && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(1, d.calls.load());
            // The teardown runs on a thread of its own: a new index waits for nothing of it.
            Zolvex* other = make_index(0);
            ASSERT_NE(nullptr, other);
            EXPECT_EQ(0, other->addVector(v.data()));
            other->destroy();
            // Let the teardown finish before the listener goes out of scope.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
    }
    EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(var, "1")));
}

TEST(Insert, IdleThreadsLeaveAfterTwoSecondsAndTheNextAddStartsOne) {
    Zolvex* z = make_index(2);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    std::vector<float> v = ixf::make_vectors(31, 401, kDim);
    z->addVectors(v.data(), 200);
    // Not waitForIndexReady: that tells idle threads to leave at once.
    auto end = clock_type::now() + std::chrono::seconds(10);
    while (load(h->completed) < 200 && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(200u, load(h->completed));
    auto idle_since = clock_type::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GE(load(h->running_indexers), 1);
    while (load(h->running_indexers) > 0 && clock_type::now() < idle_since + std::chrono::seconds(8))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double idle = std::chrono::duration<double>(clock_type::now() - idle_since).count();
    EXPECT_EQ(0, load(h->running_indexers));
    EXPECT_GE(idle, 1.5);

    EXPECT_EQ(200, z->addVector(v.data() + 200 * kDim));
    EXPECT_EQ(1, load(h->running_indexers));
    z->addVectors(v.data() + 201 * kDim, 200);
    {
        ixf::Watchdog w(20, "indexing by the restarted threads");
        z->waitForIndexReady();
    }
    EXPECT_EQ(401u, h->completed);
    // A wait that found work pending told the threads to finish: idle, they
    // leave without waiting out their polls.
    if (load(h->finish) != 0) {
        end = clock_type::now() + std::chrono::seconds(1);
        while (load(h->running_indexers) > 0 && clock_type::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(0, load(h->running_indexers));
    }
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h));
    z->destroy();
}

// The layout prepares both indexing modes: adds after setThreads crossed 0
// (while threads of the old setting may still be at work) are indexed too.
TEST(Insert, ThreadsSettingCrossesZeroAfterTheLayout) {
    struct {
        int before, after;
    } rows[] = {{4, 0}, {0, 4}, {3, 0}};
    const int n = ixf::sized(2000, 150);
    for (const auto& r : rows) {
        Zolvex* z = make_index(r.before);
        ASSERT_NE(nullptr, z);
        hnsw_s* h = ixf::record_of(z);
        std::vector<float> v = ixf::make_vectors(41, 2 * n, kDim);
        z->addVectors(v.data(), n);
        z->setThreads(r.after);
        zolvex_ids_s ids = z->addVectors(v.data() + (size_t)n * kDim, n);
        EXPECT_EQ((uint32_t)n, ids.start);
        EXPECT_EQ((uint32_t)(2 * n - 1), ids.end);
        {
            ixf::Watchdog w(30, "indexing after the mode change");
            z->waitForIndexReady();
            while (load(h->completed) < load(h->added)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(1, z->isIndexReady());
        EXPECT_EQ((uint32_t)(2 * n), h->added) << r.before << "->" << r.after;
        EXPECT_EQ(h->added, h->completed) << r.before << "->" << r.after;
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h)) << r.before << "->" << r.after;
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::malformed_lists(h)) << r.before << "->" << r.after;
        z->destroy();
    }
}

// The index listener destroys the index at the end of an inline batch, or
// from inside a single add: the add or batch returns cleanly, and the
// teardown runs once the adding thread has left the record (a crash or use
// after free otherwise; run in a child process so that a crash fails the
// case).
TEST(Insert, DestroyFromTheListenerDuringAnInlineBatch) {
    struct Destroyer : ZolvexIndexListener {
        int calls = 0;
        uint32_t indexed = 0;
        void ZolvexOnIndexUpdate(Zolvex* z, uint32_t i, uint32_t) override {
            calls++;
            indexed = i;
            z->destroy();
        }
    };
    const char* var = "ZOLVEX_TEST_DESTROY_IN_BATCH";
    const bool batch_rows[] = {true, false};
    if (const char* row = getenv(var)) {
        const bool batch = atoi(row) != 0;
        Zolvex* z = make_index(0);
        ASSERT_NE(nullptr, z);
        Destroyer d;
        z->setIndexListener(&d, 5);
        const int n = 2000;
        std::vector<float> v = ixf::make_vectors(51, n, kDim);
        if (batch) {
            zolvex_ids_s ids = z->addVectors(v.data(), n);
            EXPECT_EQ(0u, ids.start);
            EXPECT_EQ((uint32_t)n - 1, ids.end) << "the call comes once the batch has added every row";
        } else {
            for (int i = 0; d.calls == 0 && i < n; i++) ASSERT_EQ(i, z->addVector(v.data() + (size_t)i * kDim));
        }
        EXPECT_EQ(1, d.calls);
        // Inline, every add is indexed when it returns: the fifth one fires,
        // or the batch's end.
        EXPECT_EQ(batch ? (uint32_t)n : 5u, d.indexed);
        // The index is gone (the sanitizer builds report a leak otherwise);
        // another index works as before.
        Zolvex* other = make_index(0);
        ASSERT_NE(nullptr, other);
        EXPECT_EQ(0, other->addVector(v.data()));
        other->destroy();
        return;
    }
    for (bool batch : batch_rows)
        EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(var, batch ? "1" : "0"))) << (batch ? "batch" : "single adds");
}

// The listener of index A, called as A's batch ends, adds to index B, and
// B's listener destroys A: A's batch is further up the stack than B's add.
// A is torn down only once that batch has left its record (a use after free
// otherwise).
TEST(Insert, DestroyFromANestedAddToAnotherIndex) {
    static Zolvex* a = nullptr;
    static Zolvex* b = nullptr;
    static std::vector<float> v;
    struct DestroysA : ZolvexIndexListener {
        int calls = 0;
        void ZolvexOnIndexUpdate(Zolvex*, uint32_t, uint32_t) override {
            calls++;
            a->destroy();
        }
    };
    struct AddsToB : ZolvexIndexListener {
        bool batch = false;
        int calls = 0;
        void ZolvexOnIndexUpdate(Zolvex*, uint32_t, uint32_t) override {
            calls++;
            if (batch)
                b->addVectors(v.data(), 3);
            else
                b->addVector(v.data());
            // Gives a teardown running elsewhere the time to free A's record.
            usleep(50000);
        }
    };
    const char* var = "ZOLVEX_TEST_DESTROY_NESTED";
    const bool batch_rows[] = {true, false};
    if (const char* row = getenv(var)) {
        const int n = 200;
        v = ixf::make_vectors(53, n, kDim);
        a = make_index(0);
        b = make_index(0);
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        AddsToB la;
        la.batch = atoi(row) != 0;
        DestroysA lb;
        a->setIndexListener(&la, 5);
        b->setIndexListener(&lb, 0);
        zolvex_ids_s ids = a->addVectors(v.data(), n);
        EXPECT_EQ(0u, ids.start);
        EXPECT_EQ((uint32_t)n - 1, ids.end) << "A's listener is called at the end of A's batch";
        EXPECT_EQ(1, la.calls);
        EXPECT_EQ(1, lb.calls);
        // B goes on working.
        EXPECT_EQ(la.batch ? 3 : 1, b->addVector(v.data() + kDim));
        b->destroy();
        return;
    }
    for (bool batch : batch_rows)
        EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(var, batch ? "1" : "0"))) << (batch ? "batch" : "single add");
}

// With one indexing thread, the index listener runs on that thread: a wait
// for the index, or a query (which waits for pending adds), from inside the
// listener must not wait for the thread it runs on. Each case in a child
// process under a watchdog, since the fault is a hang.
TEST(Insert, ListenerOnTheOnlyIndexingThreadWaitsForNothing) {
    struct CallsIn : ZolvexIndexListener {
        int what = 0;
        const float* v = nullptr;
        std::atomic<int> returned{0};
        void ZolvexOnIndexUpdate(Zolvex* z, uint32_t, uint32_t) override {
            if (what == 0) {
                z->waitForIndexReady();
            } else if (what == 1) {
                ZolvexQuery* q = z->createQuerySession();
                if (q) {
                    sfx::ask(q, v, kDim, 3);
                    q->destroy();
                }
            } else {
                ZolvexBulkQuery* b = z->createBulkQuerySession();
                if (b) {
                    b->query(v, 4, kDim, 3);
                    zolvex_result_ids_s* r = b->getResultIds(1);
                    if (r) free(r->ids);
                    b->destroy();
                }
            }
            returned++;
        }
    };
    const char* var = "ZOLVEX_TEST_LISTENER_WAITS";
    const char* rows[] = {"wait", "query", "bulk query"};
    if (const char* row = getenv(var)) {
        ixf::Watchdog dog(30, "a listener calling in on the only indexing thread");
        const int n = SFX_SANITIZED ? 500 : 3000;
        std::vector<float> v = ixf::make_vectors(57, n, kDim);
        Zolvex* z = make_index(1);
        ASSERT_NE(nullptr, z);
        CallsIn l;
        l.what = atoi(row);
        l.v = v.data();
        z->setIndexListener(&l, 10);
        ASSERT_EQ((uint32_t)n - 1, z->addVectors(v.data(), n).end);
        z->waitForIndexReady();
        EXPECT_EQ(1, l.returned.load());
        EXPECT_EQ(1, z->isIndexReady());
        z->destroy();
        return;
    }
    for (int i = 0; i < (int)(sizeof rows / sizeof rows[0]); i++)
        EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(var, std::to_string(i)))) << rows[i];
}

// A vector with a NaN component in the place of a partition's entry point
// (the first vectors added): every other vector of that partition is still
// found by its own query, inline and with indexing threads.
TEST(Insert, NonFiniteEntryPointLosesNoOtherVector) {
    struct row_s {
        int threads;
        int bad;      // caller's id of the vector made non-finite
        float value;  // written into its third component
    };
    const row_s rows[] = {
        {0, 0, NAN}, {0, 1, NAN}, {2, 0, NAN}, {2, 1, NAN}, {2, 0, INFINITY}, {2, 5, NAN},
    };
    const int n = 600;
    for (const row_s& r : rows) {
        Zolvex* z = make_index(r.threads);
        ASSERT_NE(nullptr, z);
        std::vector<float> v = ixf::make_vectors(3, n, kDim);
        v[(size_t)r.bad * kDim + 2] = r.value;
        for (int i = 0; i < n; i++) ASSERT_EQ(i, z->addVector(&v[(size_t)i * kDim]));
        z->waitForIndexReady();
        ZolvexQuery* q = z->createQuerySession();
        ASSERT_NE(nullptr, q);
        int lost = 0;
        for (int i = 0; i < n; i++) {
            if (i == r.bad) continue;
            std::vector<uint32_t> got = sfx::ask(q, &v[(size_t)i * kDim], kDim, 5);
            if (got.empty() || got[0] != (uint32_t)i) lost++;
        }
        EXPECT_EQ(0, lost) << "threads " << r.threads << ", non-finite vector " << r.bad;
        q->destroy();
        z->destroy();
    }
}

// Indexing threads that cannot make their buffers (a candidate set far too
// large for the address space) never report a vector as indexed: each one
// they take becomes a failed add, never answered; once the buffers can be
// made again, the threads index as before.
TEST(Insert, IndexingThreadWithoutBuffersIndexesNothing) {
    const char* var = "ZOLVEX_TEST_NO_BUFFERS";
    if (getenv(var)) {
        // Far more than the address space allows: the allocation fails at once.
        const size_t in_use = ixf::address_space_in_use();
        ASSERT_GT(in_use, 0u);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = (rlim_t)in_use + (4ull << 30);
        ASSERT_EQ(0, setrlimit(RLIMIT_AS, &lim));

        Zolvex* z = make_index(2);
        ASSERT_NE(nullptr, z);
        hnsw_s* h = ixf::record_of(z);
        ZolvexQuery* q = z->createQuerySession();  // lays the index out
        ASSERT_NE(nullptr, q);
        const uint32_t radius = h->radius;
        __atomic_store_n(&h->radius, 0x3FFFFFFFu, __ATOMIC_RELAXED);  // a candidate set of 94 GB
        const int n = 200;
        std::vector<float> v = ixf::make_vectors(61, 2 * n, kDim);
        ASSERT_EQ((uint32_t)n - 1, z->addVectors(v.data(), n).end);
        {
            ixf::Watchdog w(30, "indexing without buffers");
            z->waitForIndexReady();
        }
        EXPECT_EQ(h->added, h->completed);
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h)) << "counted as indexed, neither connected nor failed";
        uint32_t failed = 0;
        for (uint32_t id = 1; id <= (uint32_t)n; id++)
            failed += zolvex_is_flag_set_internal(h, id, ZOLVEX_FLAG_FAILED);
        EXPECT_GT(failed, 0u);

        __atomic_store_n(&h->radius, radius, __ATOMIC_RELAXED);
        ASSERT_EQ((uint32_t)2 * n - 1, z->addVectors(v.data() + (size_t)n * kDim, n).end);
        {
            ixf::Watchdog w(30, "indexing with buffers again");
            z->waitForIndexReady();
        }
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h));
        for (int i = 0; i < 2 * n; i++) {
            std::vector<uint32_t> got = sfx::ask(q, v.data() + (size_t)i * kDim, kDim, 5);
            const bool is_failed = zolvex_is_flag_set_internal(h, (uint32_t)i + 1, ZOLVEX_FLAG_FAILED);
            for (uint32_t id : got)
                EXPECT_FALSE(zolvex_is_flag_set_internal(h, id + 1, ZOLVEX_FLAG_FAILED)) << "answered failed " << id;
            if (i >= n && !is_failed) {
                ASSERT_FALSE(got.empty());
                EXPECT_EQ((uint32_t)i, got[0]);
            }
        }
        q->destroy();
        z->destroy();
        return;
    }
    EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self_allocations_may_fail(var, "1")));
}

}  // namespace

// The label store exists only when the record asks for it; a label replaces
// the previous one and clears the data and deleted marks, data sets its mark.
TEST(Insert, LabelStore) {
    Zolvex* z = ZolvexInstance(4);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = (hnsw_s*)z->get_base(0);
    zolvex_enable_label(h, 1);
    const float v[4] = {1, 2, 3, 4};
    ASSERT_EQ(0, z->addVector(v, 4));
    ASSERT_NE(nullptr, h->labels);
    EXPECT_EQ(0u, zolvex_get_label(h, 1));
    int payload = 7;
    zolvex_set_data(h, 1, &payload, 0);
    EXPECT_EQ(1, zolvex_is_flag_set_internal(h, 1, ZOLVEX_FLAG_DATA));
    z->deleteVector(0);
    EXPECT_EQ((uint64_t)(uintptr_t)&payload, zolvex_set_label(h, 1, 42));
    EXPECT_EQ(42u, zolvex_get_label(h, 1));
    EXPECT_EQ(0, zolvex_is_flag_set_internal(h, 1, ZOLVEX_FLAG_DATA | ZOLVEX_FLAG_DELETED));
    // No slot for an id the vector store does not hold.
    EXPECT_EQ(0u, zolvex_set_label(h, 1000, 5));
    EXPECT_EQ(0u, zolvex_get_label(h, 1000));
    z->destroy();

    Zolvex* plain = ZolvexInstance(4);
    ASSERT_EQ(0, plain->addVector(v, 4));
    hnsw_s* p = (hnsw_s*)plain->get_base(0);
    EXPECT_EQ(nullptr, p->labels);
    EXPECT_EQ(0u, zolvex_set_label(p, 1, 5));
    EXPECT_EQ(0u, zolvex_get_label(p, 1));
    plain->destroy();
}

// An index with a bloom filter (isIndexed): vectors equal as floats compare
// are indexed alike, whatever the signs of their zeros; a vector holding a
// NaN is known by its bytes. A filter that holds the bytes of a vector with
// -0.0 (as earlier builds stored it) still knows that vector.
TEST(Insert, BloomFilterKnowsVectorsByValue) {
    const int dim = 4;
    Zolvex* z = ZolvexInstance(dim);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = (hnsw_s*)z->get_base(0);
    h->bloom_enabled = 1;
    const float a[dim] = {1, 0.0f, -0.0f, 2}, a_signs[dim] = {1, -0.0f, 0.0f, 2}, a_plus[dim] = {1, 0, 0, 2};
    const float other[dim] = {1, 0, 0, 3}, nan_row[dim] = {NAN, 0, -0.0f, 1};
    ASSERT_EQ(0, z->addVector(a, dim));
    ASSERT_EQ(1, z->addVector(nan_row, dim));
    ASSERT_NE(nullptr, h->bloom);
    EXPECT_EQ(1, z->isIndexed(a));
    EXPECT_EQ(1, z->isIndexed(a_signs));
    EXPECT_EQ(1, z->isIndexed(a_plus));
    EXPECT_EQ(0, z->isIndexed(other));
    EXPECT_EQ(1, z->isIndexed(nan_row));
    const float earlier[dim] = {5, -0.0f, 6, 7};
    ASSERT_EQ(1, sbf_add(h->bloom, earlier, sizeof earlier));
    EXPECT_EQ(1, z->isIndexed(earlier));
    z->destroy();
}
