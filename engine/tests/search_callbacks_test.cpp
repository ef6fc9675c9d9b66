// test-label: threaded
// Session calls made from inside the session's own callbacks, and the answer
// a result callback reads while the session's caller moves on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "graph_fixture.h"
#include "index_fixture.h"
#include "search_fixture.h"

namespace {

const int kDim = 16;
const char* const kCaseVar = "ZOLVEX_CALLBACK_CASE";

enum Call {
    kFilter, kResults, kResultIds, kResultDists, kQuery, kMore, kRefine,
    // From the result callback, after starting the session's next query there:
    kNextThenIds, kNextThenFilter, kNextThenDestroy,
    // more() there, then destroy() with it running; a refused query there, then more().
    kMoreThenDestroy, kRefusedThenMore,
};

const int kAnswerOrNull = 2;

struct CallCase {
    const char* name;
    Call call;
    bool in_filter;  // from the filter callback, else from the result callback
    int expect;      // 0 or -1 for calls with a code; 1 (an answer), 0 (null) or kAnswerOrNull for result requests
    int threads = 0; // search workers (0: the default)
};

const CallCase kCases[] = {
    {"filter() inside the filter callback", kFilter, true, -1},
    {"getResults() inside the filter callback", kResults, true, 0},
    {"getResultIds() inside the filter callback", kResultIds, true, 0},
    {"getResultDists() inside the filter callback", kResultDists, true, 0},
    {"query() inside the filter callback", kQuery, true, -1},
    {"more() inside the filter callback", kMore, true, -1},
    {"refine() inside the filter callback", kRefine, true, -1},
    {"filter() inside the result callback", kFilter, false, 0},
    {"getResults() inside the result callback", kResults, false, 1},
    {"getResultIds() inside the result callback", kResultIds, false, 1},
    {"getResultDists() inside the result callback", kResultDists, false, 1},
    {"more() inside the result callback", kMore, false, 0},
    {"refine() inside the result callback", kRefine, false, 0},
    // One worker: the next query cannot run before the callback returns.
    {"getResultIds() on the next query, inside the result callback", kNextThenIds, false, 0, 1},
    {"filter() with the next query running, inside the result callback", kNextThenFilter, false, -1, 1},
    {"destroy() with the next query running, inside the result callback", kNextThenDestroy, false, 0, 1},
    // With workers free the next query may be answered before the call: an
    // answer or null, never a wait.
    {"getResultIds() on the next query, inside the result callback, 8 workers", kNextThenIds, false, kAnswerOrNull, 8},
    {"destroy() with the next query running, inside the result callback, 8 workers", kNextThenDestroy, false, 0, 8},
    {"destroy() with more() running, inside the result callback", kMoreThenDestroy, false, 0, 1},
    {"destroy() with more() running, inside the result callback, 8 workers", kMoreThenDestroy, false, 0, 8},
    {"more() after a refused query, inside the result callback", kRefusedThenMore, false, -1},
};

// Makes the case's call once, from the callback the case names.
struct Caller : ZolvexQueryListener {
    const CallCase* c;
    const float* v;
    std::atomic<bool> made{false};
    std::atomic<int> got{99};
    int make(ZolvexQuery* q) {
        switch (c->call) {
            case kFilter: return q->filter(3);
            case kResults: return q->getResults(0) ? 1 : 0;
            case kResultIds: return q->getResultIds(0) ? 1 : 0;
            case kResultDists: return q->getResultDists(0) ? 1 : 0;
            case kQuery: return q->query(v, kDim, 10);
            case kMore: return q->more();
            case kRefine: return q->refine();
            case kNextThenIds:
                if (q->query(v, kDim, 10) != 0) return 98;
                return q->getResultIds(0) ? 1 : 0;
            case kNextThenFilter:
                if (q->query(v, kDim, 10) != 0) return 98;
                return q->filter(3);
            case kNextThenDestroy:
                if (q->query(v, kDim, 10) != 0) return 98;
                q->destroy();
                return 0;
            case kMoreThenDestroy:
                if (q->more() != 0) return 98;
                q->destroy();
                return 0;
            case kRefusedThenMore:
                if (q->query(v, kDim, 40000) != -1 || q->query(v, kDim + 1, 10) != -1) return 98;
                return q->more();
        }
        return 99;
    }
    int ZolvexOnFilter(ZolvexQuery* q, uint32_t) override {
        if (c->in_filter && !made.exchange(true)) got = make(q);
        return 0;
    }
    void ZolvexOnResult(ZolvexQuery* q) override {
        if (!c->in_filter && !made.exchange(true)) got = make(q);
    }
};

void run_case(const CallCase& c) {
    std::vector<float> data = gfx_clustered(sfx::size(1000, 400, 300), kDim, 8, 81);
    for (int partitions = 1; partitions <= 2; partitions++) {
        sfx::Config cfg;
        cfg.partitions = partitions;
        cfg.search_threads = c.threads;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z);
        ZolvexQuery* q = z->createQuerySession();
        Caller l;
        l.c = &c;
        l.v = &data[5 * kDim];
        // A session destroyed from its result callback has no filter callback
        // (its next query's jobs would call into the destroyed object).
        const bool destroys = c.call == kNextThenDestroy || c.call == kMoreThenDestroy;
        q->setListener(&l, destroys ? 0 : 1);
        ASSERT_EQ(0, q->query(&data[7 * kDim], kDim, 10));
        for (int i = 0; i < 5000 && l.got == 99; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (c.expect == kAnswerOrNull)
            EXPECT_TRUE(l.got.load() == 0 || l.got.load() == 1) << "partitions " << partitions << ": " << l.got.load();
        else
            EXPECT_EQ(c.expect, l.got.load()) << "partitions " << partitions;
        if (destroys) {
            // Gone with its query: a new session works.
            ZolvexQuery* other = z->createQuerySession();
            EXPECT_EQ(10u, sfx::ask(other, &data[9 * kDim], kDim, 10).size());
            other->destroy();
            z->destroy();
            continue;
        }
        // The session goes on: its answer is had, and it takes the next query.
        std::vector<uint32_t> got = sfx::ids(q);
        q->setListener(nullptr, 0);
        EXPECT_EQ(10u, sfx::ask(q, &data[9 * kDim], kDim, 10).size());
        q->destroy();
        z->destroy();
    }
}

}  // namespace

// From inside a session's own callbacks every call acts at once or is
// refused; none waits for the query that runs the callback.
TEST(SearchCallbacks, OwnCallsFromInsideCallbacksNeverWaitOnThemselves) { sfx::each_case_in_a_child(kCaseVar, kCases, run_case); }

namespace {

// Reads the answer's ids slowly: the caller's next query must not free or
// rewrite them meanwhile.
struct SlowReader : ZolvexQueryListener {
    std::atomic<int> started{0}, calls{0}, changed{0};
    void ZolvexOnResult(ZolvexQuery* q) override {
        started++;
        zolvex_result_ids_s* r = q->getResultIds(0);
        if (r && r->count > 0) {
            std::vector<uint32_t> first(r->ids, r->ids + r->count);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int i = 0; i < r->count; i++)
                if (r->ids[i] != first[(size_t)i]) changed++;
        }
        calls++;
    }
};

}  // namespace

// The caller starts the next query, with a larger k, while the result
// callback of the last one still reads that answer.
TEST(SearchCallbacks, AnswerStaysWhileItsCallbackReads) {
    std::vector<float> data = gfx_clustered(2000, kDim, 8, 82);
    Zolvex* z = sfx::build(data, kDim, sfx::Config());
    ASSERT_NE(nullptr, z);
    ZolvexQuery* q = z->createQuerySession(0, 10);
    SlowReader l;
    q->setListener(&l, 0);
    int k = 10;
    for (int i = 0; i < 6; i++) {
        if (q->query(&data[(size_t)(i * 31) * kDim], kDim, k) != 0) {
            ADD_FAILURE() << "query " << i << " refused";
            break;
        }
        // Once the callback has started, the next query comes while it reads.
        for (int w = 0; w < 10000 && l.started.load() <= i; w++) std::this_thread::sleep_for(std::chrono::microseconds(100));
        k *= 2;
    }
    ASSERT_TRUE(sfx::finishes(10, [&] { sfx::ids(q); }));
    for (int i = 0; i < 5000 && l.calls.load() < 6; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(6, l.calls.load());
    EXPECT_EQ(0, l.changed.load());
    q->destroy();
    z->destroy();
}

namespace {

const char* const kOtherVar = "ZOLVEX_OTHER_SESSION_CASE";

struct OtherCase {
    const char* name;
    bool in_filter;  // from the filter callback, else from the result callback
    int threads;     // search workers
};

const OtherCase kOtherCases[] = {
    {"result callback, 1 worker", false, 1},
    {"filter callback, 1 worker", true, 1},
    {"result callback, 2 workers", false, 2},
    {"filter callback, 2 workers", true, 2},
};

// Asks another session (without a callback) and reads its answer, once.
struct AsksOther : ZolvexQueryListener {
    const OtherCase* c;
    ZolvexQuery* other;
    const float* v;
    std::atomic<bool> made{false};
    std::atomic<int> got{-1};
    void ask() {
        if (made.exchange(true)) return;
        got = (int)sfx::ask(other, v, kDim, 10).size();
    }
    int ZolvexOnFilter(ZolvexQuery*, uint32_t) override {
        if (c->in_filter) ask();
        return 0;
    }
    void ZolvexOnResult(ZolvexQuery*) override {
        if (!c->in_filter) ask();
    }
};

void run_other_case(const OtherCase& c) {
    std::vector<float> data = gfx_clustered(sfx::size(1000, 400, 300), kDim, 8, 83);
    for (int partitions = 1; partitions <= 2; partitions++) {
        sfx::Config cfg;
        cfg.partitions = partitions;
        cfg.search_threads = c.threads;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z);
        ZolvexQuery* q = z->createQuerySession();
        ZolvexQuery* other = z->createQuerySession();
        AsksOther l;
        l.c = &c;
        l.other = other;
        l.v = &data[5 * kDim];
        q->setListener(&l, c.in_filter ? 1 : 0);
        ASSERT_EQ(0, q->query(&data[7 * kDim], kDim, 10));
        EXPECT_EQ(10u, sfx::ids(q).size()) << "partitions " << partitions;
        for (int i = 0; i < 5000 && l.got == -1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(10, l.got.load()) << "partitions " << partitions;
        q->destroy();
        other->destroy();
        z->destroy();
    }
}

}  // namespace

// A callback may ask another session and wait for its answer, even when
// the callback holds the only search worker.
TEST(SearchCallbacks, AnotherSessionsAnswerFromInsideACallback) { sfx::each_case_in_a_child(kOtherVar, kOtherCases, run_other_case); }

namespace {

const char* const kThrowVar = "ZOLVEX_THROW_CASE";

enum Thrown { kFilterThrows, kResultThrows, kBulkResultThrows, kIndexListenerThrows };

struct ThrowCase {
    const char* name;
    Thrown where;
    bool standard;  // a std::exception, else an int
};

const ThrowCase kThrowCases[] = {
    {"filter throws std::runtime_error", kFilterThrows, true},
    {"filter throws an int", kFilterThrows, false},
    {"result listener throws std::runtime_error", kResultThrows, true},
    {"result listener throws an int", kResultThrows, false},
    {"bulk result listener throws", kBulkResultThrows, true},
    {"index listener throws", kIndexListenerThrows, false},
};

[[noreturn]] void throw_one(bool standard) {
    if (standard) throw std::runtime_error("listener failed");
    throw 7;
}

// Its filter rejects even ids and throws for odd ones; its result call throws.
struct ThrowingListener : ZolvexQueryListener {
    bool standard = true;
    std::atomic<int> results{0};
    int ZolvexOnFilter(ZolvexQuery*, uint32_t id) override {
        if (id % 2 == 0) return 1;
        throw_one(standard);
    }
    void ZolvexOnResult(ZolvexQuery*) override {
        results++;
        throw_one(standard);
    }
};

struct ThrowingBulkListener : ZolvexBulkQueryListener {
    std::atomic<int> results{0};
    void ZolvexOnResult(ZolvexBulkQuery*) override {
        results++;
        throw_one(true);
    }
};

struct ThrowingIndexListener : ZolvexIndexListener {
    std::atomic<int> calls{0};
    void ZolvexOnIndexUpdate(Zolvex*, uint32_t, uint32_t) override {
        calls++;
        throw_one(false);
    }
};

void run_throw_case(const ThrowCase& c) {
    const int n = sfx::size(1000, 400, 300);
    std::vector<float> data = gfx_clustered(n, kDim, 8, 83);
    for (int partitions = 1; partitions <= 2; partitions++) {
        sfx::Config cfg;
        cfg.partitions = partitions;
        cfg.index_threads = 2;
        if (c.where == kIndexListenerThrows) {
            // Called on an indexing thread, or on the adding thread.
            Zolvex* z = ZolvexInstance(kDim);
            ASSERT_NE(nullptr, z);
            z->setPatternProbes(partitions);
            z->setThreads(partitions == 1 ? 0 : 2);
            ThrowingIndexListener l;
            z->setIndexListener(&l, (uint32_t)n / 2);
            z->addVectors(data.data(), n, kDim);
            z->waitForIndexReady();
            EXPECT_EQ(1, l.calls.load()) << c.name;
            z->setIndexListener(&l, 0);  // met already: called on this thread
            EXPECT_EQ(2, l.calls.load()) << c.name;
            ZolvexQuery* q = z->createQuerySession();
            EXPECT_EQ(10u, sfx::ask(q, &data[3 * kDim], kDim, 10).size()) << c.name;
            q->destroy();
            z->destroy();
            continue;
        }
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z);
        if (c.where == kBulkResultThrows) {
            ZolvexBulkQuery* b = z->createBulkQuerySession();
            ThrowingBulkListener l;
            b->setListener(&l);
            for (int round = 0; round < 2; round++) {
                ASSERT_EQ(0, b->query(data.data(), 20, kDim, 10)) << c.name;
                zolvex_result_ids_s* r = b->getResultIds(1);
                ASSERT_NE(nullptr, r);
                EXPECT_EQ(20, r->outputs) << c.name;
                EXPECT_EQ(0u, r->ids[0]) << c.name;
                free(r->ids);
                for (int i = 0; i < 5000 && l.results < round + 1; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(2, l.results.load()) << c.name;
            b->destroy();
            z->destroy();
            continue;
        }
        ZolvexQuery* q = z->createQuerySession();
        ThrowingListener l;
        l.standard = c.standard;
        q->setListener(&l, c.where == kFilterThrows ? 1 : 0);
        for (int round = 0; round < 3; round++) {
            const float* v = &data[(size_t)(5 + round) * kDim];
            std::vector<uint32_t> got = sfx::ask(q, v, kDim, 10);
            ASSERT_EQ(10u, got.size()) << c.name << ", round " << round;
            if (c.where == kFilterThrows) {
                // A filter that throws keeps the candidate: the odd ids are answered.
                std::vector<uint32_t> even;
                for (uint32_t i = 0; i < (uint32_t)n; i += 2) even.push_back(i);
                for (uint32_t id : got) EXPECT_EQ(1u, id % 2) << c.name;
                EXPECT_GE(sfx::overlap(got.data(), 10, sfx::exact(data, kDim, v, 10, false, even)), 0.8) << c.name;
            } else {
                EXPECT_GE(sfx::overlap(got.data(), 10, sfx::exact(data, kDim, v, 10)), 0.9) << c.name;
            }
        }
        for (int i = 0; i < 5000 && l.results < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(3, l.results.load()) << c.name;
        q->destroy();
        z->destroy();
    }
}

}  // namespace

// A C++ listener that throws is treated as a Python listener that raises:
// the exception is logged at the boundary, a filter that throws keeps the
// candidate, and the search, the query and the index go on.
TEST(SearchCallbacks, ThrowingListenersAreCaughtAndTheWorkGoesOn) {
    sfx::each_case_in_a_child(kThrowVar, kThrowCases, run_throw_case);
}

namespace {

// The first result callback starts the next query and, once that query's
// callback runs on another worker, destroys the session.
struct DestroysWhileNextRuns : ZolvexQueryListener {
    const float* v = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> next_running{false}, next_done{false}, done_when_destroyed{false}, destroyed{false};
    void ZolvexOnResult(ZolvexQuery* q) override {
        if (calls++ == 0) {
            if (q->query(v, kDim, 10) != 0) return;
            for (int i = 0; i < 5000 && !next_running; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            q->destroy();
            done_when_destroyed = next_done.load();
            destroyed = true;
            return;
        }
        next_running = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The session is still there to be read.
        q->getResultIds(0);
        next_done = true;
    }
};

}  // namespace

// destroy() from inside a result callback returns only after a callback of
// the same session that runs on another worker has returned.
TEST(SearchCallbacks, DestroyInsideACallbackWaitsForTheSessionsOtherCallback) {
    std::vector<float> data = gfx_clustered(sfx::size(1000, 400, 300), kDim, 8, 84);
    for (int partitions = 1; partitions <= 2; partitions++) {
        sfx::Config cfg;
        cfg.partitions = partitions;
        cfg.search_threads = 4;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z);
        ZolvexQuery* q = z->createQuerySession();
        DestroysWhileNextRuns l;
        l.v = &data[5 * kDim];
        q->setListener(&l, 0);
        ASSERT_EQ(0, q->query(&data[7 * kDim], kDim, 10));
        for (int i = 0; i < 10000 && !l.destroyed; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(l.destroyed.load()) << "partitions " << partitions;
        EXPECT_TRUE(l.next_running.load()) << "partitions " << partitions;
        EXPECT_TRUE(l.done_when_destroyed.load()) << "partitions " << partitions;
        ZolvexQuery* other = z->createQuerySession();
        EXPECT_EQ(10u, sfx::ask(other, &data[9 * kDim], kDim, 10).size());
        other->destroy();
        z->destroy();
    }
}
