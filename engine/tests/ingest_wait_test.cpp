// test-label: threaded
// Waits for indexing under a steady ingest: a wait covers the vectors added
// before it began, every one of them (indexing threads finish vectors out of
// order), and never those added while it waits, so queries, bulk queries and
// waitForIndexReady return while another thread keeps adding faster than
// the index keeps up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "engine/atomic_word.h"
#include "engine/graph.h"
#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "engine/tests/search_fixture.h"
#include "storage/vectpool.h"
#include "zolvex.h"

namespace {

const int kDim = 8;

uint32_t added_now(hnsw_s* h) { return atomic_word(h->added).load(std::memory_order_acquire); }

// Stored ids 1..upto that are not indexed: not connected (list word 1), and
// neither a partition entry point nor a failed add.
std::vector<uint32_t> not_indexed(hnsw_s* h, uint32_t upto) {
    std::vector<uint32_t> out;
    for (uint32_t id = 1; id <= upto; id++) {
        if (zolvex_is_flag_set_internal(h, id, ZOLVEX_FLAG_FAILED) || zolvex_is_partition_entry(h, id)) continue;
        uint32_t* w = (uint32_t*)h->lists->get(id);
        if (atomic_word(w[1]).load(std::memory_order_acquire) == 0) out.push_back(id);
    }
    return out;
}

// Adds 16-row batches on a thread of its own until told to stop, keeping up
// to `backlog` vectors ahead of indexing: the adds outrun indexing for as
// long as they go on. At `cap` vectors since it was last armed it stops by
// itself, which the tests count as failure (a wait that waited for them).
class Adder {
public:
    Adder(Zolvex* z, int backlog, int cap) : z_(z), h_(ixf::record_of(z)), backlog_(backlog), cap_(cap) {
        thread_ = std::thread([this] { run(); });
    }
    ~Adder() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void arm() { since_ = 0; }
    bool capped() const { return capped_; }

private:
    void run() {
        std::vector<float> rows(16 * kDim);
        uint64_t seed = 7000000;
        while (!stop_) {
            if (since_.load() >= cap_) {
                capped_ = true;
                return;
            }
            const uint32_t waiting = added_now(h_) - atomic_word(h_->completed).load(std::memory_order_acquire);
            if ((int)waiting >= backlog_) {
                std::this_thread::yield();
                continue;
            }
            for (int i = 0; i < 16; i++) ixf::fill_vector(seed++, kDim, &rows[(size_t)i * kDim]);
            zolvex_ids_s ids = z_->addVectors(rows.data(), 16, kDim);
            ASSERT_EQ(15u, ids.end - ids.start);
            since_ += 16;
        }
    }

    Zolvex* z_;
    hnsw_s* h_;
    const int backlog_, cap_;
    std::atomic<bool> stop_{false}, capped_{false};
    std::atomic<int> since_{0};
    std::thread thread_;
};

Zolvex* make_index(int threads, int first) {
    Zolvex* z = ZolvexInstance(kDim);
    if (!z) return nullptr;
    z->setAllocationUnits(8192);
    z->setConstellationSize(8);
    z->setThreads(threads);
    std::vector<float> v = ixf::make_vectors(1, first, kDim);
    if (z->addVectors(v.data(), first, kDim).end != (uint32_t)first - 1) {
        z->destroy();
        return nullptr;
    }
    z->waitForIndexReady();
    return z;
}

}  // namespace

// Several indexing threads finish vectors out of order: a wait that began
// once `added` was n returns only when each of those n is indexed, not when
// n vectors are, while adds go on.
TEST(IngestWait, WaitForIndexReadyCoversEveryVectorAddedBeforeIt) {
    gfx_log_start();
    const int backlog = sfx::size(2000, 600, 300), rounds = sfx::size(40, 15, 8);
    Zolvex* z = make_index(8, 200);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    ixf::Watchdog dog(sfx::size(60, 100, 110), "waits under a steady ingest");
    Adder adder(z, backlog, 50 * backlog);
    std::vector<float> batch = ixf::make_vectors(500000, backlog / 2, kDim);
    for (int r = 0; r < rounds && !adder.capped(); r++) {
        // Something to wait for, whatever the adder has left waiting.
        ASSERT_NE(0u, z->addVectors(batch.data(), backlog / 2, kDim).end);
        adder.arm();
        const uint32_t upto = added_now(h);
        z->waitForIndexReady();
        EXPECT_EQ(std::vector<uint32_t>{}, not_indexed(h, upto)) << "round " << r << " of " << upto;
    }
    EXPECT_FALSE(adder.capped()) << "the waits waited for adds made meanwhile";
    adder.stop();
    z->destroy();
}

// A query, a bulk query (with and without a listener), more, refine and
// waitForIndexReady, each on a thread of its own, behind a backlog that a
// steady ingest keeps up: each returns once the vectors added before it are
// indexed; the adder stops only when all have returned.
TEST(IngestWait, QueriesReturnWhileAddsOutrunIndexing) {
    gfx_log_start();
    const int backlog = sfx::size(3000, 800, 400), k = 10;
    Zolvex* z = make_index(1, 500);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    std::vector<float> q = ixf::make_vectors(99, 4, kDim);

    // Sessions with a query behind them, for more and refine.
    ZolvexQuery* paged = z->createQuerySession(0, k);
    ZolvexQuery* refined = z->createQuerySession(0, k);
    ZolvexQuery* fresh = z->createQuerySession(0, k);
    ZolvexBulkQuery* bulk = z->createBulkQuerySession(0);
    ZolvexBulkQuery* heard = z->createBulkQuerySession(0);
    ASSERT_TRUE(paged && refined && fresh && bulk && heard);
    ASSERT_EQ(k, (int)sfx::ask(paged, &q[0], kDim, k).size());
    ASSERT_EQ(k, (int)sfx::ask(refined, &q[0], kDim, k).size());

    std::vector<float> more = ixf::make_vectors(100000, backlog, kDim);
    ASSERT_EQ(499u + backlog, z->addVectors(more.data(), backlog, kDim).end);

    struct Heard : ZolvexBulkQueryListener {
        std::atomic<int> calls{0};
        void ZolvexOnResult(ZolvexBulkQuery*) override { calls++; }
    } listener;
    heard->setListener(&listener);

    std::vector<float> rows = ixf::make_vectors(300, 64, kDim);
    struct Call {
        const char* name;
        std::function<int()> run;  // 0 when it went as it should
        bool waits;                // it waits for the vectors added before it
    };
    Call calls[] = {
        {"query", [&] { return sfx::ask(fresh, &q[kDim], kDim, k).size() == (size_t)k ? 0 : 1; }, true},
        {"bulk query",
         [&] {
             if (bulk->query(rows.data(), 64, kDim, k) != 0) return 1;
             zolvex_result_ids_s* r = bulk->getResultIds(1);
             if (!r) return 1;
             int bad = r->outputs == 64 && r->count == k ? 0 : 1;
             for (int i = 0; i < 64 * k && !bad; i++) bad = r->ids[i] == ZOLVEX_NO_ID;
             free(r->ids);
             return bad;
         },
         true},
        {"bulk query with a listener",
         [&] {
             if (heard->query(rows.data(), 64, kDim, k) != 0) return 1;
             while (listener.calls.load() == 0) std::this_thread::yield();
             return 0;
         },
         true},
        {"more", [&] { return paged->more() == 0 && sfx::ids(paged).size() == (size_t)k ? 0 : 1; }, false},
        {"refine", [&] { return refined->refine() == 0 && sfx::ids(refined).size() == (size_t)k ? 0 : 1; }, false},
        {"waitForIndexReady",
         [&] {
             z->waitForIndexReady();
             return 0;
         },
         true},
    };
    const int n = (int)(sizeof(calls) / sizeof(calls[0]));

    ixf::Watchdog dog(sfx::size(60, 100, 110), "calls under a steady ingest");
    Adder adder(z, backlog, 50 * backlog);
    std::atomic<int> returned{0};
    std::vector<int> results(n, -1);
    std::vector<std::vector<uint32_t>> missing(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            const uint32_t upto = added_now(h);
            results[i] = calls[i].run();
            if (calls[i].waits) missing[i] = not_indexed(h, upto);
            returned++;
        });
    while (returned.load() < n && !adder.capped()) std::this_thread::yield();
    const bool capped = adder.capped();
    adder.stop();
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(capped) << "a call waited for the adds made while it waited";
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(0, results[i]) << calls[i].name;
        EXPECT_EQ(std::vector<uint32_t>{}, missing[i]) << calls[i].name << ": added before it, not indexed";
    }
    paged->destroy();
    refined->destroy();
    fresh->destroy();
    bulk->destroy();
    heard->destroy();
    z->destroy();
}
