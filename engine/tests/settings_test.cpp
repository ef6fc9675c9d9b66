// Settings given late, and a reopened index given other settings: the values
// that shape stored data stay those the index was laid out or built with, so
// adds and queries go on answering right; operations on a reopened index work
// from its first call.
// test-label: threaded
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "engine/tests/search_fixture.h"
#include "zolvex.h"

namespace {

const int kDim = 8;
const char* kCaseVar = "ZOLVEX_TEST_SETTINGS_CASE";

// Runs case 0 .. cases - 1 of a table each in a child process, so that a
// crash fails its case instead of the test binary.
template <class F>
void each_case_in_child(int cases, F run) {
    if (const char* c = getenv(kCaseVar)) {
        run(atoi(c));
        return;
    }
    for (int i = 0; i < cases; i++)
        EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(kCaseVar, std::to_string(i)))) << "case " << i;
}

// Ids first..last whose own vector's query does not answer them first.
std::vector<uint32_t> not_found_first(ZolvexQuery* q, const std::vector<float>& v, uint32_t first, uint32_t last) {
    std::vector<uint32_t> out;
    for (uint32_t id = first; id <= last; id++) {
        std::vector<uint32_t> got = sfx::ask(q, &v[(size_t)id * kDim], kDim, 5);
        if (got.empty() || got[0] != id) out.push_back(id);
    }
    return out;
}

Zolvex* memory_index() {
    gfx_log_start();
    Zolvex* z = ZolvexInstance(kDim);
    if (z) {
        z->setAllocationUnits(4096);
        z->setThreads(0);
    }
    return z;
}

// The partition count changed after the first add or query: every later add
// and query keeps using the count the layout took.
TEST(Settings, PartitionCountAfterLayoutChangesNothing) {
    struct row_s {
        bool session_first;  // a query session exists before the change
        int before, probes, after;
    };
    const row_s rows[] = {
        {false, 100, 8, 100},  // more partitions: adds and their queries
        {true, 100, 16, 100},  // a session sized for the layout's count
        {true, 100, 1, 0},     // fewer partitions than the session answers from
    };
    each_case_in_child((int)(sizeof rows / sizeof rows[0]), [&](int i) {
        const row_s& r = rows[i];
        Zolvex* z = memory_index();
        ASSERT_NE(nullptr, z);
        hnsw_s* h = ixf::record_of(z);
        const int n = r.before + r.after;
        std::vector<float> v = ixf::make_vectors(300 + i, n, kDim);
        for (int id = 0; id < r.before; id++) ASSERT_EQ(id, z->addVector(&v[(size_t)id * kDim]));
        ZolvexQuery* q = z->createQuerySession();
        ASSERT_NE(nullptr, q);
        if (r.session_first) {
            ASSERT_TRUE(not_found_first(q, v, 0, (uint32_t)r.before - 1).empty());
        }
        z->setPatternProbes(r.probes);
        EXPECT_EQ(2u, h->partitions);
        for (int id = r.before; id < n; id++) ASSERT_EQ(id, z->addVector(&v[(size_t)id * kDim])) << id;
        EXPECT_EQ(std::vector<uint32_t>{}, not_found_first(q, v, 0, (uint32_t)n - 1));
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h));
        q->destroy();
        z->destroy();
    });
}

// List slots are sized once: after the layout the constellation size stays;
// the radius still acts at once.
TEST(Settings, ConstellationSizeAfterLayoutIsRefused) {
    each_case_in_child(1, [&](int) {
        Zolvex* z = memory_index();
        ASSERT_NE(nullptr, z);
        hnsw_s* h = ixf::record_of(z);
        const int n = 600;
        std::vector<float> v = ixf::make_vectors(900, n, kDim);
        for (int id = 0; id < n / 2; id++) ASSERT_EQ(id, z->addVector(&v[(size_t)id * kDim]));
        EXPECT_EQ(-1, z->setConstellationSize(512));
        EXPECT_EQ(32u, h->neighbors);
        EXPECT_EQ(0, z->setConstellationSize(16)) << "the size in use is no change";
        EXPECT_EQ(0, z->setRadius(150));
        EXPECT_EQ(150u, h->radius);
        for (int id = n / 2; id < n; id++) ASSERT_EQ(id, z->addVector(&v[(size_t)id * kDim]));
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::malformed_lists(h));
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h));
        ZolvexQuery* q = z->createQuerySession();
        ASSERT_NE(nullptr, q);
        EXPECT_EQ(std::vector<uint32_t>{}, not_found_first(q, v, 0, (uint32_t)n - 1));
        q->destroy();
        z->destroy();
    });
}

// ---- reopened on-disk indexes ----

const char* kName = "shaped";
const int kStored = 500;

// An on-disk index of kStored vectors built with 4 partitions, constellation
// size 8 and 512 allocation units, closed again.
void build_stored(const std::string& dir, const std::vector<float>& v) {
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.c_str(), kName);
    ASSERT_NE(nullptr, z);
    z->setAllocationUnits(512);
    z->setPatternProbes(4);
    ASSERT_EQ(0, z->setConstellationSize(8));
    z->setThreads(2);
    ASSERT_EQ((uint32_t)kStored - 1, z->addVectors(v.data(), kStored, kDim).end);
    z->waitForIndexReady();
    z->destroy();
}

TEST(Settings, ReopenedIndexKeepsItsShapingValues) {
    gfx_log_start();
    ixf::TempDir dir;
    std::vector<float> v = ixf::make_vectors(1500, kStored + 100, kDim);
    build_stored(dir.path, v);

    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), kName);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    z->setPatternProbes(1);
    EXPECT_EQ(-1, z->setConstellationSize(16));
    EXPECT_EQ(0, z->setConstellationSize(8));
    z->setAllocationUnits(4096);
    z->setDistanceType(Zolvex::InnerProduct);
    EXPECT_EQ(4u, h->partitions);
    EXPECT_EQ(16u, h->neighbors);
    EXPECT_EQ(512u, h->alloc_units);
    EXPECT_EQ(ZOLVEX_METRIC_L2SQ, h->metric);

    ZolvexQuery* q = z->createQuerySession();
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(4u, h->partitions);
    for (uint32_t k = 0; k < 4; k++) EXPECT_EQ(k + 1, h->partition_table[k].ep_id) << k;
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::malformed_lists(h));
    EXPECT_EQ(std::vector<uint32_t>{}, not_found_first(q, v, 0, kStored - 1));
    // Adds go on in the stored shape.
    for (int id = kStored; id < kStored + 100; id++) ASSERT_EQ(id, z->addVector(&v[(size_t)id * kDim]));
    z->waitForIndexReady();
    EXPECT_EQ(std::vector<uint32_t>{}, not_found_first(q, v, kStored, kStored + 99));
    q->destroy();
    z->destroy();

    // An index that never held a vector takes new values.
    Zolvex* e = ZolvexOnDiskInstance(kDim, dir.path.c_str(), "empty");
    ASSERT_NE(nullptr, e);
    e->destroy();
    e = ZolvexOnDiskInstance(kDim, dir.path.c_str(), "empty");
    ASSERT_NE(nullptr, e);
    e->setPatternProbes(3);
    EXPECT_EQ(0, e->setConstellationSize(12));
    EXPECT_EQ(3u, ixf::record_of(e)->partitions);
    EXPECT_EQ(24u, ixf::record_of(e)->neighbors);
    e->destroy();
}

// The first operation on a reopened index may be a delete or a distance.
TEST(Settings, ReopenedIndexDeletesAndMeasuresFromTheFirstCall) {
    gfx_log_start();
    ixf::TempDir dir;
    std::vector<float> v = ixf::make_vectors(2100, kStored, kDim);
    build_stored(dir.path, v);

    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), kName);
    ASSERT_NE(nullptr, z);
    EXPECT_EQ(0.0f, z->distance(7u, &v[7 * kDim]));
    z->destroy();

    z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), kName);
    ASSERT_NE(nullptr, z);
    z->deleteVector(0);
    ZolvexQuery* q = z->createQuerySession();
    ASSERT_NE(nullptr, q);
    std::vector<uint32_t> got = sfx::ask(q, &v[0], kDim, 5);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(0u, got[0]);
    for (uint32_t id : got) EXPECT_NE(0u, id);
    q->destroy();
    z->destroy();

    // The delete was stored with the index.
    z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), kName);
    ASSERT_NE(nullptr, z);
    q = z->createQuerySession();
    got = sfx::ask(q, &v[0], kDim, 5);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(0u, got[0]);
    q->destroy();
    z->destroy();

    // An empty new index has nothing to delete or measure.
    Zolvex* e = memory_index();
    ASSERT_NE(nullptr, e);
    e->deleteVector(0);
    EXPECT_TRUE(isnan(e->distance(0u, &v[0])));
    e->destroy();
}

}  // namespace
