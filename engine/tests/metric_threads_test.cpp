// test-label: threaded
// The distance type set from several threads at once (against the advice to
// configure from one thread): on an index that holds vectors, while others
// add and query, the same type again changes nothing and another is refused;
// on an empty index the calls take turns and one of them wins whole. The
// metric objects outlive every index that used them, so nothing reads a
// freed one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "distance/distance.h"
#include "engine/atomic_word.h"
#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "engine/tests/search_fixture.h"
#include "zolvex.h"

namespace {

const int kDim = 16;

// The record's metric fields agree with each other.
void expect_consistent(hnsw_s* h) {
    ASSERT_NE(nullptr, h->metric_object);
    EXPECT_EQ(h->metric_object->get_distance_function(), h->distance_fn);
    switch (h->metric) {
        case ZOLVEX_METRIC_L2SQ: EXPECT_NE(nullptr, dynamic_cast<DistanceL2Square*>(h->metric_object)); break;
        case ZOLVEX_METRIC_L2: EXPECT_NE(nullptr, dynamic_cast<DistanceL2*>(h->metric_object)); break;
        case ZOLVEX_METRIC_IP: EXPECT_NE(nullptr, dynamic_cast<DistanceInnerProduct*>(h->metric_object)); break;
        default: ADD_FAILURE() << "metric " << h->metric;
    }
}

}  // namespace

TEST(MetricThreads, SetAgainFromSeveralThreadsWhileAddingAndQuerying) {
    gfx_log_start();
    const int first = 500, rounds = sfx::size(20000, 4000, 1000);
    Zolvex* z = ZolvexInstance(kDim);
    ASSERT_NE(nullptr, z);
    z->setThreads(2);
    z->setDistanceType(Zolvex::L2);
    std::vector<float> v = ixf::make_vectors(1, first + 64 * 40, kDim);
    ASSERT_EQ((uint32_t)first - 1, z->addVectors(v.data(), first, kDim).end);
    z->waitForIndexReady();
    hnsw_s* h = ixf::record_of(z);
    const DistanceInterface* kept = h->metric_object;

    ixf::Watchdog dog(sfx::size(60, 100, 110), "metric set from several threads");
    std::atomic<int> setters_left{4};
    std::vector<std::thread> threads;
    const Zolvex::DistanceType types[] = {Zolvex::L2, Zolvex::L2, Zolvex::L2, Zolvex::InnerProduct};
    for (Zolvex::DistanceType t : types)
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) z->setDistanceType(t);
            setters_left--;
        });
    threads.emplace_back([&] {
        for (int b = 0; b < 40 && setters_left.load() > 0; b++)
            z->addVectors(&v[(size_t)(first + 64 * b) * kDim], 64, kDim);
    });
    threads.emplace_back([&] {
        ZolvexQuery* q = z->createQuerySession(0, 10);
        ASSERT_NE(nullptr, q);
        for (int i = 0; setters_left.load() > 0; i++) {
            // A vector that was added before: nearest to itself.
            std::vector<uint32_t> got = sfx::ask(q, &v[(size_t)(i % first) * kDim], kDim, 10);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ((uint32_t)(i % first), got[0]);
        }
        q->destroy();
    });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(ZOLVEX_METRIC_L2, h->metric);
    EXPECT_EQ(kept, h->metric_object);
    expect_consistent(h);
    z->destroy();
}

TEST(MetricThreads, DifferentTypesAtOnceOnAnEmptyIndex) {
    gfx_log_start();
    const int rounds = sfx::size(40, 20, 10);
    std::vector<float> v = ixf::make_vectors(5, 50, kDim);
    const Zolvex::DistanceType types[] = {Zolvex::L2Square, Zolvex::L2, Zolvex::InnerProduct, Zolvex::Cosine};
    for (int r = 0; r < rounds; r++) {
        Zolvex* z = ZolvexInstance(kDim);
        ASSERT_NE(nullptr, z);
        z->setThreads(0);
        std::vector<std::thread> threads;
        for (Zolvex::DistanceType t : types)
            threads.emplace_back([z, t] {
                for (int i = 0; i < 20; i++) z->setDistanceType(i % 2 ? t : Zolvex::L2);
            });
        for (std::thread& t : threads) t.join();
        hnsw_s* h = ixf::record_of(z);
        expect_consistent(h);
        ASSERT_EQ(49u, z->addVectors(v.data(), 50, kDim).end);
        ZolvexQuery* q = z->createQuerySession(0, 1);
        ASSERT_NE(nullptr, q);
        if (h->metric != ZOLVEX_METRIC_IP) {
            EXPECT_EQ(std::vector<uint32_t>{7}, sfx::ask(q, &v[7 * kDim], kDim, 1));
        }
        q->destroy();
        z->destroy();
    }
}

// Indexes of one dimension and type share their metric: destroying one
// leaves the others measuring, and a reopened index keeps its stored type
// whatever is set again.
TEST(MetricThreads, AMetricOutlivesTheIndexesThatUsedIt) {
    gfx_log_start();
    std::vector<float> v = ixf::make_vectors(9, 20, kDim);
    Zolvex* a = ZolvexInstance(kDim);
    Zolvex* b = ZolvexInstance(kDim);
    ASSERT_TRUE(a && b);
    a->setDistanceType(Zolvex::InnerProduct);
    b->setDistanceType(Zolvex::InnerProduct);
    const float want = b->distance(&v[0], &v[kDim]);
    a->destroy();
    EXPECT_EQ(want, b->distance(&v[0], &v[kDim]));
    expect_consistent(ixf::record_of(b));
    b->destroy();

    ixf::TempDir dir;
    Zolvex* d = ZolvexOnDiskInstance(kDim, dir.path.c_str(), "kept");
    ASSERT_NE(nullptr, d);
    d->setThreads(0);
    d->setDistanceType(Zolvex::InnerProduct);
    ASSERT_EQ(19u, d->addVectors(v.data(), 20, kDim).end);
    d->destroy();
    d = ZolvexOnDiskInstance(kDim, dir.path.c_str(), "kept");
    ASSERT_NE(nullptr, d);
    hnsw_s* h = ixf::record_of(d);
    for (Zolvex::DistanceType t : {Zolvex::InnerProduct, Zolvex::L2, Zolvex::InnerProduct}) {
        d->setDistanceType(t);
        EXPECT_EQ(ZOLVEX_METRIC_IP, h->metric);
        expect_consistent(h);
    }
    EXPECT_EQ(want, d->distance(&v[0], &v[kDim]));
    d->destroy();
}
