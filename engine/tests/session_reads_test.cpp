// test-label: threaded
// A session's answer copied by its caller and by its result callback at the
// same time: each gets records of its own, and the session's next query
// waits until the callback has let go of the answer it reads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <random>
#include <vector>

#include "zolvex.h"

namespace {

struct ReadingListener : ZolvexQueryListener {
    std::atomic<int> calls{0};
    std::vector<uint32_t> firsts;  // the nearest id each callback read, in order
    void ZolvexOnResult(ZolvexQuery* q) override {
        zolvex_results_s* r = q->getResults(1);
        zolvex_result_ids_s* ids = q->getResultIds(1);
        if (r) {
            if (r->count > 0) firsts.push_back(r->ids[0]);
            free(r->ids);
            free(r->dists);
        }
        if (ids) free(ids->ids);
        calls++;
    }
};

TEST(SessionReads, CallbackAndCallerCopyTheAnswerAtOnce) {
    const int dim = 8, n = 2000;
    Zolvex* z = ZolvexInstance(dim);
    ASSERT_NE(nullptr, z);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u;
    std::vector<float> data((size_t)n * dim);
    for (float& x : data) x = u(rng);
    z->addVectors(data.data(), n, dim);
    z->waitForIndexReady();
    ZolvexQuery* q = z->createQuerySession(0, 10);
    ReadingListener l;
    q->setListener(&l, 0);
    const int rounds = 300;
    for (int i = 0; i < rounds; i++) {
        ASSERT_EQ(0, q->query(&data[(size_t)(i % n) * dim], dim, 10));
        zolvex_result_ids_s* ids = q->getResultIds(1);
        zolvex_results_s* r = q->getResults(1);
        ASSERT_NE(nullptr, ids);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(1, ids->alloced);
        EXPECT_EQ((uint32_t)(i % n), ids->ids[0]);
        free(ids->ids);
        free(r->ids);
        free(r->dists);
    }
    q->destroy();
    EXPECT_EQ(rounds, l.calls.load());
    ASSERT_EQ((size_t)rounds, l.firsts.size());
    for (int i = 0; i < rounds; i++) EXPECT_EQ((uint32_t)(i % n), l.firsts[(size_t)i]) << "callback " << i;
    z->destroy();
}

}  // namespace
