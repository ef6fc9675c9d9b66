// test-label: threaded
// Query sessions and bulk queries destroyed while a chain of their listener
// calls runs (each result call starts the next query: query, more, refine,
// or a bulk query), from another thread or from inside one of the calls
// while the chain's next call runs on another worker; and two threads
// starting queries on one bulk query. Nothing reaches a destroyed object,
// and no listener call runs once destroy() has returned (but the one it was
// called from).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph_fixture.h"
#include "search_fixture.h"

namespace {

const int kDim = 16;
const int kBulkRows = 8;
const int kBulkK = 5;

enum Start { kQuery, kMore, kRefine, kBulk };
enum Where { kOtherThread, kInsideResult, kInsideFilter };

struct ChainCase {
    Start start;
    Where where;
    const char* name;
};

const ChainCase kFromOtherThread[] = {
    {kQuery, kOtherThread, "query chain, destroy() from another thread"},
    {kMore, kOtherThread, "more chain, destroy() from another thread"},
    {kRefine, kOtherThread, "refine chain, destroy() from another thread"},
    {kBulk, kOtherThread, "bulk chain, destroy() from another thread"},
};

const ChainCase kFromInside[] = {
    {kQuery, kInsideResult, "query chain, destroy() inside a result call"},
    {kMore, kInsideResult, "more chain, destroy() inside a result call"},
    {kRefine, kInsideResult, "refine chain, destroy() inside a result call"},
    {kBulk, kInsideResult, "bulk chain, destroy() inside a result call"},
    {kQuery, kInsideFilter, "query chain, destroy() inside a filter call"},
    {kMore, kInsideFilter, "more chain, destroy() inside a filter call"},
};

// Search workers and partitions of the index; each child process runs one.
struct ChainConfig {
    const char* name;
    int workers, partitions;
};

const ChainConfig kConfigs[] = {
    {"1 worker, 1 partition", 1, 1},   {"1 worker, 2 partitions", 1, 2},   {"1 worker, 4 partitions", 1, 4},
    {"4 workers, 1 partition", 4, 1},  {"4 workers, 2 partitions", 4, 2}, {"4 workers, 4 partitions", 4, 4},
    {"8 workers, 1 partition", 8, 1},  {"8 workers, 2 partitions", 8, 2}, {"8 workers, 4 partitions", 8, 4},
};

// The listener calls of one object: how many run, how many began in all,
// and how many began once destroy() had returned.
struct Calls {
    std::atomic<int> running{0}, total{0}, late{0};
    std::atomic<bool> gone{false};
    void enter() {
        running++;
        total++;
        if (gone) late++;
    }
    void leave() { running--; }
};

// Ends the chain from inside call number `end_at`: starts the next query
// (or not, from a filter call), lets the next call begin on another worker
// for up to `linger_us`, then destroys the object.
struct Ending {
    int end_at = -1;
    int linger_us = 0;
    std::atomic<bool> ended{false};  // the ending call has returned
    std::atomic<int> bad{0};
};

template <class Object>
void end_inside(Object* o, Calls& calls, Ending& e, const std::atomic<int>& entered, int mine) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(e.linger_us);
    while (entered.load() <= mine + 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    o->destroy();
    // Only this call is left: none runs elsewhere, and none begins hereafter.
    if (calls.running.load() != 1) e.bad++;
    calls.gone = true;
}

struct SessionChain : ZolvexQueryListener {
    Start start = kQuery;
    Where where = kOtherThread;
    const float* v = nullptr;
    Calls calls;
    Ending e;
    std::atomic<int> results{0}, filters{0};

    int next(ZolvexQuery* q) {
        switch (start) {
            case kMore: return q->more();
            case kRefine: return q->refine();
            default: return q->query(v, kDim, 10);
        }
    }
    int ZolvexOnFilter(ZolvexQuery* q, uint32_t) override {
        calls.enter();
        int n = filters++;
        if (where == kInsideFilter && n == e.end_at) {
            end_inside(q, calls, e, filters, n);
            calls.leave();
            e.ended = true;
            return 0;
        }
        calls.leave();
        return 0;
    }
    void ZolvexOnResult(ZolvexQuery* q) override {
        calls.enter();
        int n = results++;
        // The answer of the query that called back is read.
        zolvex_result_ids_s* r = q->getResultIds(0);
        if (r && r->count > 0 && r->ids[0] == ZOLVEX_NO_ID) e.bad++;
        next(q);
        if (where == kInsideResult && n == e.end_at) {
            end_inside(q, calls, e, results, n);
            calls.leave();
            e.ended = true;
            return;
        }
        calls.leave();
    }
};

struct BulkChain : ZolvexBulkQueryListener {
    Where where = kOtherThread;
    const float* rows = nullptr;
    uint32_t n = 0;  // vectors in the index
    Calls calls;
    Ending e;
    std::atomic<int> results{0};

    void ZolvexOnResult(ZolvexBulkQuery* b) override {
        calls.enter();
        int mine = results++;
        zolvex_result_ids_s* r = b->getResultIds(1);
        if (!r || r->count != kBulkK || r->outputs != kBulkRows) {
            e.bad++;
        } else {
            for (int i = 0; i < kBulkK * kBulkRows; i++)
                if (r->ids[i] >= n && r->ids[i] != ZOLVEX_NO_ID) e.bad++;
        }
        if (r) free(r->ids);
        b->query(rows, kBulkRows, kDim, kBulkK);
        if (where == kInsideResult && mine == e.end_at) {
            end_inside(b, calls, e, results, mine);
            calls.leave();
            e.ended = true;
            return;
        }
        calls.leave();
    }
};

// After destroy() has returned: no call runs, and none begins a while later.
void expect_quiet(Calls& calls, const char* what) {
    const int running = calls.running.load();
    const int total = calls.total.load();
    calls.gone = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(0, running) << what;
    EXPECT_EQ(total, calls.total.load()) << what;
    EXPECT_EQ(0, calls.late.load()) << what;
}

bool wait_flag(const std::atomic<bool>& f) {
    for (int i = 0; i < 10000 && !f; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return f.load();
}

// The round's chain ends: destroyed from here after the delay, or by one of
// its own calls. Then no call runs, and none came out wrong.
template <class Obj, class Listener>
void end_round(Obj* o, Listener& l, bool from_here, int delay_us, const std::string& what) {
    if (from_here) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        o->destroy();
    } else if (!wait_flag(l.e.ended)) {
        ADD_FAILURE() << what << ": the chain did not end";
        o->destroy();
        return;
    }
    expect_quiet(l.calls, what.c_str());
    EXPECT_EQ(0, l.e.bad.load()) << what;
}

void run_round(Zolvex* z, const ChainCase& c, const std::vector<float>& data, std::mt19937& rng,
               const std::string& what) {
    const float* v = &data[(size_t)(rng() % 50) * kDim];
    const int end_at = (int)(rng() % 3);
    const int linger_us = (int)(rng() % 3) * 400;
    const int delay_us = (int)(rng() % 3001);
    if (c.start == kBulk) {
        ZolvexBulkQuery* b = z->createBulkQuerySession();
        ASSERT_NE(nullptr, b);
        BulkChain l;
        l.where = c.where;
        l.rows = v;
        l.n = (uint32_t)(data.size() / kDim);
        l.e.end_at = c.where == kOtherThread ? -1 : end_at;
        l.e.linger_us = linger_us;
        b->setListener(&l);
        ASSERT_EQ(0, b->query(v, kBulkRows, kDim, kBulkK)) << what;
        end_round(b, l, c.where == kOtherThread, delay_us, what);
        return;
    }
    ZolvexQuery* q = z->createQuerySession();
    ASSERT_NE(nullptr, q);
    SessionChain l;
    l.start = c.start;
    l.where = c.where;
    l.v = v;
    // A filter call that ends the chain comes some way into the chain (a
    // few pages of more pass fewer than a hundred candidates).
    l.e.end_at = c.where == kOtherThread ? -1 : c.where == kInsideFilter ? 5 + end_at * 40 : end_at;
    l.e.linger_us = linger_us;
    q->setListener(&l, 1);
    ASSERT_EQ(0, q->query(v, kDim, 10)) << what;
    end_round(q, l, c.where == kOtherThread, delay_us, what);
}

template <size_t N>
void run_chains(const ChainConfig& config, const ChainCase (&cases)[N]) {
    std::vector<float> data = gfx_clustered(sfx::size(1500, 300, 200), kDim, 8, 91);
    const int rounds = sfx::size(24, 8, 6);
    sfx::Config cfg;
    cfg.partitions = config.partitions;
    cfg.search_threads = config.workers;
    Zolvex* z = sfx::build(data, kDim, cfg);
    ASSERT_NE(nullptr, z);
    std::mt19937 rng(1234 + (unsigned)(config.workers * 10 + config.partitions));
    for (const ChainCase& c : cases) {
        for (int round = 0; round < rounds; round++) {
            std::string what = std::string(c.name) + ", " + config.name + ", round " + std::to_string(round);
            run_round(z, c, data, rng, what);
            if (::testing::Test::HasFatalFailure()) break;
        }
    }
    // The index goes on answering.
    ZolvexQuery* q = z->createQuerySession();
    EXPECT_EQ(10u, sfx::ask(q, &data[3 * kDim], kDim, 10).size());
    q->destroy();
    z->destroy();
}

}  // namespace

// Each listener call starts the next query (query, more, refine, or a bulk
// query), with 1, 4 and 8 search workers on 1, 2 and 4 partitions.
// destroy() comes from the main thread 0 to 3 ms after the first query.
TEST(ReleaseChain, DestroyFromAnotherThreadWhileTheChainRuns) {
    sfx::each_case_in_a_child("ZOLVEX_CHAIN_OTHER_CASE", kConfigs,
                              [](const ChainConfig& c) { run_chains(c, kFromOtherThread); });
}

// The same, destroy() from inside a call (after it started the next query,
// with the next call free to begin on another worker and start another), or
// from inside a filter call of a query in flight.
TEST(ReleaseChain, DestroyInsideACallWhileTheChainRuns) {
    sfx::each_case_in_a_child("ZOLVEX_CHAIN_INSIDE_CASE", kConfigs,
                              [](const ChainConfig& c) { run_chains(c, kFromInside); });
}

namespace {

struct TwoCase {
    const char* name;
    int workers;
};

const TwoCase kTwoCases[] = {{"1 worker", 1}, {"4 workers", 4}};

void run_two_case(const TwoCase& c) {
    const int n = sfx::size(1500, 600, 400);
    std::vector<float> data = gfx_clustered(n, kDim, 8, 92);
    sfx::Config cfg;
    cfg.partitions = 2;
    cfg.search_threads = c.workers;
    Zolvex* z = sfx::build(data, kDim, cfg);
    ASSERT_NE(nullptr, z);
    ZolvexBulkQuery* b = z->createBulkQuerySession();
    ASSERT_NE(nullptr, b);
    const int rounds = sfx::size(30, 10, 5), count = 20;
    std::atomic<int> refused{0}, bad{0};
    auto drive = [&](int seed) {
        for (int i = 0; i < rounds; i++) {
            const float* rows = &data[(size_t)((seed * 7 + i) % 40) * kDim];
            if (b->query(rows, count, kDim, kBulkK) != 0) refused++;
            zolvex_result_ids_s* r = b->getResultIds(1);
            if (!r || r->count != kBulkK || r->outputs != count) {
                bad++;
                continue;
            }
            for (int j = 0; j < kBulkK * count; j++)
                if (r->ids[j] >= (uint32_t)n) bad++;
            free(r->ids);
        }
    };
    std::thread other(drive, 1);
    drive(2);
    other.join();
    // A second start waits for the first to complete: none is refused.
    EXPECT_EQ(0, refused.load()) << c.name;
    EXPECT_EQ(0, bad.load()) << c.name;
    b->destroy();
    z->destroy();
}

}  // namespace

// Two threads query one bulk query (no listener) and read its rows, at once:
// the starts take turns, each reader gets a whole copy of its own.
TEST(ReleaseChain, TwoThreadsQueryOneBulkQuery) {
    sfx::each_case_in_a_child("ZOLVEX_TWO_BULK_CASE", kTwoCases, run_two_case);
}

namespace {

struct Counting : ZolvexQueryListener {
    std::atomic<int> calls{0};
    void ZolvexOnResult(ZolvexQuery*) override { calls++; }
};

struct CountingBulk : ZolvexBulkQueryListener {
    std::atomic<int> calls{0};
    void ZolvexOnResult(ZolvexBulkQuery*) override { calls++; }
};

// Its result call destroys another session and a bulk query, both with a
// query in flight and a listener of their own.
struct DestroysOthers : ZolvexQueryListener {
    ZolvexQuery* session = nullptr;
    ZolvexBulkQuery* bulk = nullptr;
    std::atomic<bool> done{false};
    void ZolvexOnResult(ZolvexQuery*) override {
        if (done) return;
        session->destroy();
        bulk->destroy();
        done = true;
    }
};

const TwoCase kOtherCases[] = {{"1 worker", 1}, {"2 workers", 2}};

void run_others_case(const TwoCase& c) {
    std::vector<float> data = gfx_clustered(sfx::size(1500, 600, 400), kDim, 8, 93);
    sfx::Config cfg;
    cfg.partitions = 2;
    cfg.search_threads = c.workers;
    Zolvex* z = sfx::build(data, kDim, cfg);
    ASSERT_NE(nullptr, z);
    for (int round = 0; round < sfx::size(20, 8, 4); round++) {
        ZolvexQuery* a = z->createQuerySession();
        Counting lb;
        CountingBulk lc;
        DestroysOthers la;
        la.session = z->createQuerySession();
        la.bulk = z->createBulkQuerySession();
        la.session->setListener(&lb, 0);
        la.bulk->setListener(&lc);
        ASSERT_EQ(0, la.bulk->query(data.data(), 40, kDim, kBulkK));
        ASSERT_EQ(0, la.session->query(&data[5 * kDim], kDim, 10));
        a->setListener(&la, 0);
        ASSERT_EQ(0, a->query(&data[7 * kDim], kDim, 10));
        ASSERT_TRUE(wait_flag(la.done)) << c.name << ", round " << round;
        // Their queries completed, each calling its listener once.
        EXPECT_EQ(1, lb.calls.load()) << c.name << ", round " << round;
        EXPECT_EQ(1, lc.calls.load()) << c.name << ", round " << round;
        a->destroy();
    }
    z->destroy();
}

}  // namespace

// A result call destroys other objects whose queries are in flight: the
// worker it runs on runs their searches itself when no other worker is free.
TEST(ReleaseChain, DestroyOtherObjectsFromACallback) {
    sfx::each_case_in_a_child("ZOLVEX_DESTROY_OTHERS_CASE", kOtherCases, run_others_case);
}

namespace {

struct DestroysItself : ZolvexBulkQueryListener {
    std::atomic<int> calls{0};
    void ZolvexOnResult(ZolvexBulkQuery* b) override {
        calls++;
        b->destroy();
    }
};

}  // namespace

// A bulk query that completes inside its own start (no rows, or every row
// refused) calls its listener there, which destroys it: the start returns
// without touching it again.
TEST(ReleaseChain, BulkDestroyedByTheListenerCalledInsideItsStart) {
    std::vector<float> rows = gfx_clustered(6, kDim, 2, 94);
    Zolvex* empty = sfx::build({}, kDim, sfx::Config());
    Zolvex* full = sfx::build(gfx_clustered(200, kDim, 4, 95), kDim, sfx::Config());
    ASSERT_NE(nullptr, empty);
    ASSERT_NE(nullptr, full);
    struct Case {
        Zolvex* z;
        int count, rc;
    };
    for (const Case& c : {Case{full, 0, 0}, Case{empty, 6, -1}}) {
        DestroysItself l;
        ZolvexBulkQuery* b = c.z->createBulkQuerySession();
        ASSERT_NE(nullptr, b);
        b->setListener(&l);
        EXPECT_EQ(c.rc, b->query(rows.data(), c.count, kDim, 3)) << c.count << " rows";
        EXPECT_EQ(1, l.calls.load()) << c.count << " rows";
    }
    empty->destroy();
    full->destroy();
}
