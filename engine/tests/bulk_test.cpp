// test-label: threaded
// Bulk queries through the public bulk query object: rows equal single
// queries, completion with and without a listener, padding of short and
// refused rows, the id copies, the queue limit, destruction right after
// completion or from inside the listener, and a listener that starts the
// next query and then ends or asks again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/ann/zolvex_query.h"
#include "engine/atomic_word.h"
#include "graph_fixture.h"
#include "search_fixture.h"

namespace {

const int kDim = 16;

std::vector<uint32_t> rows_of(ZolvexBulkQuery* b, int* k = nullptr, int* outputs = nullptr) {
    zolvex_result_ids_s* r = b->getResultIds(1);
    if (!r) return {};
    EXPECT_EQ(1, r->alloced);
    if (k) *k = r->count;
    if (outputs) *outputs = r->outputs;
    std::vector<uint32_t> out(r->ids, r->ids + (size_t)r->count * r->outputs);
    free(r->ids);
    return out;
}

struct Counting : ZolvexBulkQueryListener {
    std::atomic<int> calls{0};
    std::vector<uint32_t> seen;  // the rows as the listener found them
    void ZolvexOnResult(ZolvexBulkQuery* b) override {
        seen = rows_of(b);
        calls++;
    }
};

bool wait_for(const std::atomic<int>& n, int want, int ms = 10000) {
    for (int i = 0; i < ms && n.load() < want; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return n.load() >= want;
}

}  // namespace

// One partition, inline indexing, the same radius: row r is what a query
// session answers for vector r.
TEST(Bulk, RowsEqualSingleQueries) {
    const int n = sfx::size(3000, 1000, 600), count = sfx::size(200, 100, 50), radius = 40;
    std::vector<float> data = gfx_clustered(n, kDim, 8, 31);
    std::vector<float> queries = gfx_clustered(count, kDim, 8, 32);
    Zolvex* z = sfx::build(data, kDim, sfx::Config());
    ASSERT_NE(nullptr, z);
    ZolvexBulkQuery* b = z->createBulkQuerySession(radius);
    ASSERT_EQ(0, b->query(queries.data(), count, kDim, 10));
    int k = 0, outputs = 0;
    std::vector<uint32_t> rows = rows_of(b, &k, &outputs);
    ASSERT_EQ(10, k);
    ASSERT_EQ(count, outputs);
    b->destroy();

    ZolvexQuery* q = z->createQuerySession(radius);
    double recall = 0;
    for (int r = 0; r < count; r++) {
        const float* v = &queries[(size_t)r * kDim];
        std::vector<uint32_t> single = sfx::ask(q, v, kDim, 10);
        std::vector<uint32_t> row(rows.begin() + (size_t)r * 10, rows.begin() + (size_t)(r + 1) * 10);
        EXPECT_EQ(single, row) << "row " << r;
        recall += sfx::overlap(row.data(), 10, sfx::exact(data, kDim, v, 10));
    }
    EXPECT_GE(recall / count, 0.9);
    q->destroy();
    z->destroy();
}

// With a listener: query returns at once and the listener is called once,
// after every row is written. Without: query returns once 60 to 75 percent
// of the rows are done and getResultIds waits for the rest. k 0 gives rows
// of 10; each getResultIds is a copy of its own.
TEST(Bulk, CompletionCopiesAndRowLength) {
    const int n = sfx::size(2000, 2000, 600), count = 100;
    std::vector<float> data = gfx_clustered(n, kDim, 8, 41);
    sfx::Config c;
    c.partitions = 2;
    Zolvex* z = sfx::build(data, kDim, c);
    ASSERT_NE(nullptr, z);
    std::vector<float> queries = gfx_clustered(count, kDim, 8, 42);

    // Never queried: an empty copy like any other, alloced 1, its ids the
    // receiver's to free.
    ZolvexBulkQuery* b = z->createBulkQuerySession();
    for (int copy : {1, 0}) {
        zolvex_result_ids_s* none = b->getResultIds(copy);
        ASSERT_NE(nullptr, none);
        EXPECT_EQ(0, none->outputs);
        EXPECT_EQ(1, none->alloced);
        EXPECT_NE(nullptr, none->ids);
        free(none->ids);
    }

    Counting l;
    b->setListener(&l);
    ASSERT_EQ(0, b->query(queries.data(), count, kDim, 10));
    ASSERT_TRUE(wait_for(l.calls, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, l.calls.load());
    std::vector<uint32_t> rows = rows_of(b);
    EXPECT_EQ(rows, l.seen) << "rows changed after the listener was called";
    for (size_t i = 0; i < rows.size(); i++) ASSERT_LT(rows[i], (uint32_t)n) << "row " << i / 10;

    // No listener; k 0.
    b->setListener(nullptr);
    ASSERT_EQ(0, b->query(queries.data(), count, kDim, 0));
    int done = atomic_word<int32_t>(((ZolvexBulkQueryImpl*)b)->bulk->completed).load();
    EXPECT_GE(done, 60);
    int k = 0, outputs = 0;
    zolvex_result_ids_s* r1 = b->getResultIds(1);
    ASSERT_NE(nullptr, r1);
    uint32_t* first = r1->ids;
    k = r1->count;
    outputs = r1->outputs;
    EXPECT_EQ(10, k);
    EXPECT_EQ(count, outputs);
    zolvex_result_ids_s* r2 = b->getResultIds(1);
    uint32_t* second = r2->ids;
    ASSERT_NE(first, second);
    EXPECT_EQ(0, memcmp(first, second, sizeof(uint32_t) * 10 * count));
    EXPECT_EQ(rows, std::vector<uint32_t>(first, first + 10 * count));
    free(first);
    for (int i = 0; i < 10 * count; i++) ASSERT_LT(second[i], (uint32_t)n);
    free(second);

    // No vectors: complete at once, no rows.
    ASSERT_EQ(0, b->query(queries.data(), 0, kDim, 10));
    zolvex_result_ids_s* empty = b->getResultIds(1);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0, empty->outputs);
    free(empty->ids);
    // No vectors with a listener: it is still called once, or a caller
    // waiting for it would wait for good.
    b->setListener(&l);
    ASSERT_EQ(0, b->query(queries.data(), 0, kDim, 10));
    EXPECT_TRUE(wait_for(l.calls, 2, 2000)) << "listener not called for a bulk query of no vectors";
    EXPECT_TRUE(l.seen.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(2, l.calls.load());
    b->destroy();
    z->destroy();
}

// Rows that find fewer than k are padded with ZOLVEX_NO_ID, never with an
// id; rows the engine refuses complete, all padding, and a query whose every
// row is refused says so (-1), its listener still called once.
TEST(Bulk, ShortAndRefusedRowsArePadded) {
    std::vector<float> queries = sfx::uniform(6, kDim, 51);
    for (int partitions = 1; partitions <= 2; partitions++) {
        sfx::Config c;
        c.partitions = partitions;
        Zolvex* z = sfx::build(sfx::uniform(5, kDim, 50), kDim, c);
        ASSERT_NE(nullptr, z);
        ZolvexBulkQuery* b = z->createBulkQuerySession();
        ASSERT_EQ(0, b->query(queries.data(), 6, kDim, 10));
        std::vector<uint32_t> rows = rows_of(b);
        ASSERT_EQ(60u, rows.size());
        for (int r = 0; r < 6; r++) {
            std::vector<uint32_t> found(rows.begin() + r * 10, rows.begin() + r * 10 + 5);
            std::sort(found.begin(), found.end());
            EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4}), found) << "partitions " << partitions << " row " << r;
            for (int i = 5; i < 10; i++) EXPECT_EQ(ZOLVEX_NO_ID, rows[r * 10 + i]);
        }
        // A radius no query takes is refused where it is set, and the radius
        // stays; should one get past, the engine refuses every row.
        for (int radius : {-1, 65536, 70000}) EXPECT_EQ(-1, b->setRadius(radius)) << radius;
        EXPECT_EQ(0, ((ZolvexBulkQueryImpl*)b)->radius);
        EXPECT_EQ(0, b->setRadius(65535));
        EXPECT_EQ(65535, ((ZolvexBulkQueryImpl*)b)->radius);
        ((ZolvexBulkQueryImpl*)b)->radius = 70000;
        Counting l;
        b->setListener(&l);
        EXPECT_EQ(-1, b->query(queries.data(), 6, kDim, 10));
        ASSERT_TRUE(wait_for(l.calls, 1));
        rows = rows_of(b);
        ASSERT_EQ(60u, rows.size());
        for (uint32_t id : rows) EXPECT_EQ(ZOLVEX_NO_ID, id);
        EXPECT_EQ(1, l.calls.load());
        b->setListener(nullptr);
        EXPECT_EQ(-1, b->query(queries.data(), 6, kDim, 10));  // without a listener too
        // k above 32,767 is refused as a whole: no rows.
        EXPECT_EQ(-1, b->query(queries.data(), 6, kDim, 32768));
        EXPECT_TRUE(rows_of(b).empty());
        b->destroy();
        z->destroy();
    }
    // An index with nothing added refuses every row.
    Zolvex* z = sfx::build({}, kDim, sfx::Config());
    ASSERT_NE(nullptr, z);
    EXPECT_EQ(nullptr, z->createBulkQuerySession(65536));
    EXPECT_EQ(nullptr, z->createBulkQuerySession(-1));
    ZolvexBulkQuery* b = z->createBulkQuerySession();
    Counting l;
    b->setListener(&l);
    EXPECT_EQ(-1, b->query(queries.data(), 6, kDim, 3));
    ASSERT_TRUE(wait_for(l.calls, 1));
    std::vector<uint32_t> rows = rows_of(b);
    EXPECT_EQ(std::vector<uint32_t>(18, ZOLVEX_NO_ID), rows);
    EXPECT_EQ(1, l.calls.load());
    b->destroy();
    z->destroy();
}

// Two search workers and a queue of two: completions hand out the next rows
// from the workers themselves, which never wait for room.
TEST(Bulk, SmallQueueLimitCompletes) {
    const int count = sfx::size(10000, 3000, 1000), n = sfx::size(2000, 2000, 600);
    std::vector<float> data = gfx_clustered(n, kDim, 8, 61);
    sfx::Config c;
    c.partitions = 2;
    c.search_threads = 2;
    c.queue_limit = 2;
    Zolvex* z = sfx::build(data, kDim, c);
    ASSERT_NE(nullptr, z);
    std::vector<float> queries = gfx_clustered(count, kDim, 8, 62);
    ZolvexBulkQuery* b = z->createBulkQuerySession();
    std::vector<uint32_t> rows;
    bool done = sfx::finishes(60, [&] {
        b->query(queries.data(), count, kDim, 10);
        rows = rows_of(b);
    });
    ASSERT_TRUE(done) << "the bulk query did not complete";
    ASSERT_EQ((size_t)count * 10, rows.size());
    for (size_t i = 0; i < rows.size(); i++) ASSERT_LT(rows[i], (uint32_t)n) << "row " << i / 10;
    b->destroy();
    z->destroy();
}

namespace {

struct Tally : ZolvexBulkQueryListener {
    std::atomic<int> calls{0};
    void ZolvexOnResult(ZolvexBulkQuery*) override { calls++; }
};

struct DestroyInside : ZolvexBulkQueryListener {
    std::atomic<int> calls{0};
    void ZolvexOnResult(ZolvexBulkQuery* b) override {
        b->destroy();
        calls++;
    }
};

}  // namespace

// A bulk query object destroyed as soon as its rows are out, and one
// destroyed from inside its listener, 100 times each; a second query waits
// for the first.
TEST(Bulk, DestroyRightAfterCompletion) {
    std::vector<float> data = gfx_clustered(sfx::size(1000, 1000, 300), kDim, 4, 71);
    sfx::Config c;
    c.partitions = 2;
    Zolvex* z = sfx::build(data, kDim, c);
    ASSERT_NE(nullptr, z);
    std::vector<float> queries = gfx_clustered(40, kDim, 4, 72);
    Tally tally;
    for (int i = 0; i < 100; i++) {
        ZolvexBulkQuery* b = z->createBulkQuerySession();
        if (i % 2) b->setListener(&tally);
        ASSERT_EQ(0, b->query(queries.data(), 40, kDim, 5));
        ASSERT_EQ(0, b->query(queries.data() + 20 * kDim, 20, kDim, 5));
        zolvex_result_ids_s* r = b->getResultIds(1);
        ASSERT_EQ(20, r->outputs);
        free(r->ids);
        b->destroy();
    }
    EXPECT_EQ(100, tally.calls.load());
    DestroyInside inside;
    for (int i = 0; i < 100; i++) {
        ZolvexBulkQuery* b = z->createBulkQuerySession();
        b->setListener(&inside);
        ASSERT_EQ(0, b->query(queries.data(), 10 + i % 30, kDim, 5));
    }
    EXPECT_TRUE(wait_for(inside.calls, 100));
    z->destroy();
}

namespace {

// What the first call on a bulk query does after starting the next query
// from inside: destroys the bulk query, starts yet another query, or reads
// the next query's rows.
enum Then { kDestroy, kAgain, kRead };

// The calls of the queries started from the first read the bulk query's rows
// a moment later.
struct ChainThenEnd : ZolvexBulkQueryListener {
    const float* queries = nullptr;
    Then then = kDestroy;
    std::atomic<int> later{0};
    std::atomic<int> bad{0};
    void ZolvexOnResult(ZolvexBulkQuery* b) override {
        if (!b->getUserData()) {
            b->setUserData(this);
            if (b->query(queries, 20, kDim, 5) != 0) bad++;
            if (then == kDestroy) {
                b->destroy();
            } else if (then == kAgain) {
                if (b->query(queries + 20 * kDim, 20, kDim, 5) != 0) bad++;
            } else {
                int k = 0, outputs = 0;
                if (rows_of(b, &k, &outputs).size() != 100 || k != 5 || outputs != 20) bad++;
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int k = 0, outputs = 0;
        std::vector<uint32_t> rows = rows_of(b, &k, &outputs);
        if (k != 5 || outputs != 20 || rows.size() != 100) bad++;
        later++;
    }
};

const char* const kChainVar = "ZOLVEX_BULK_CHAIN_CASE";

struct ChainCase {
    const char* name;
    Then then;
    int threads;  // search workers (0: the default)
};

// With one worker the first call holds the only worker while the queries it
// started wait for one.
const ChainCase kChainCases[] = {
    {"destroy, 1 worker", kDestroy, 1},        {"again, 1 worker", kAgain, 1},
    {"read, 1 worker", kRead, 1},              {"destroy, 2 workers", kDestroy, 2},
    {"again, 2 workers", kAgain, 2},           {"destroy, default workers", kDestroy, 0},
    {"again, default workers", kAgain, 0},     {"read, default workers", kRead, 0},
};

void run_chain_case(const ChainCase& cc) {
    std::vector<float> data = gfx_clustered(sfx::size(1000, 400, 300), kDim, 4, 73);
    sfx::Config c;
    c.partitions = 2;
    c.search_threads = cc.threads;
    Zolvex* z = sfx::build(data, kDim, c);
    ASSERT_NE(nullptr, z);
    std::vector<float> queries = gfx_clustered(40, kDim, 4, 74);
    const int rounds = sfx::size(40, 20, 10);
    ChainThenEnd chain;
    chain.queries = queries.data();
    chain.then = cc.then;
    std::vector<ZolvexBulkQuery*> kept;
    for (int i = 0; i < rounds; i++) {
        ZolvexBulkQuery* b = z->createBulkQuerySession();
        b->setListener(&chain);
        ASSERT_EQ(0, b->query(queries.data(), 10, kDim, 5));
        if (cc.then != kDestroy) kept.push_back(b);
    }
    const int want = cc.then == kAgain ? 2 * rounds : rounds;
    EXPECT_TRUE(wait_for(chain.later, want)) << cc.name;
    for (ZolvexBulkQuery* b : kept) b->destroy();
    EXPECT_EQ(want, chain.later.load());
    EXPECT_EQ(0, chain.bad.load());
    z->destroy();
}

}  // namespace

// The call that started the next query no longer holds the bulk query up:
// destroying it, or starting another query, from that same call waits for
// the next query's own call, which still reads it; reading the next query's
// rows there waits for them. None waits on its own worker for work that only
// a worker can do.
TEST(Bulk, ListenerStartsTheNextQueryThenEndsOrAsksAgain) {
    sfx::each_case_in_a_child(kChainVar, kChainCases, run_chain_case);
}

// The window of contexts: min(search threads, count) divided by the
// partitions that hold vectors, at least 2; a thread setting of 0 (no
// maximum) gives 2.
TEST(Bulk, WindowOfContexts) {
    struct Case {
        int threads, count, entries, window;
    };
    const Case cases[] = {
        {16, 1000, 4, 4}, {8, 1000, 8, 2}, {16, 3, 1, 3}, {0, 1000, 1, 2}, {0, 1000, 4, 2}, {16, 1000, 0, 2},
        {3, 1000, 4, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.window, zolvex_bulk_window(c.threads, c.count, c.entries))
            << "threads " << c.threads << " count " << c.count << " partitions " << c.entries;
}
