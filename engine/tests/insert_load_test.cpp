// Indexing threads under load: many rounds of many adds, and destroy while
// the threads are busy or idle.
// test-label: threaded
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "zolvex.h"

namespace {

const int kDim = 8;

TEST(InsertLoad, ManyRoundsOfAddsAllConnected) {
    gfx_log_start();
    const int rounds = ixf::sized(20, 4), adds = ixf::sized(20000, 1500);
    for (int round = 0; round < rounds; round++) {
        Zolvex* z = ZolvexInstance(kDim);
        ASSERT_NE(nullptr, z);
        z->setAllocationUnits(8192);
        z->setThreads(8);
        z->setConstellationSize(8);
        hnsw_s* h = ixf::record_of(z);
        std::vector<float> v = ixf::make_vectors((uint64_t)round * 1000000, adds, kDim);
        {
            ixf::Watchdog w(60, "a round of adds");
            zolvex_ids_s ids = z->addVectors(v.data(), adds);
            EXPECT_EQ((uint32_t)adds - 1, ids.end);
            z->waitForIndexReady();
        }
        EXPECT_EQ((uint32_t)adds, h->added) << round;
        EXPECT_EQ((uint32_t)adds, h->completed) << round;
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h)) << round;
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::malformed_lists(h)) << round;
        z->destroy();
        gfx_log_take();
        if (HasFailure()) return;
    }
}

// Destroy with threads at work, with threads idle, and before any layout;
// every few rounds on disk. The sanitizers see what runs after.
TEST(InsertLoad, DestroyWhileIndexingThreadsAreBusy) {
    gfx_log_start();
    ixf::TempDir dir;
    const int rounds = ixf::sized(100, 50);
    std::vector<float> v = ixf::make_vectors(5, 600, kDim);
    for (int round = 0; round < rounds; round++) {
        const int n = (round % 6) * ixf::sized(120, 20);  // 0: never laid out
        const bool on_disk = round % 10 == 9;
        Zolvex* z = on_disk ? ZolvexOnDiskInstance(kDim, dir.path.c_str(), ("busy" + std::to_string(round)).c_str())
                            : ZolvexInstance(kDim);
        ASSERT_NE(nullptr, z) << round;
        z->setAllocationUnits(1024);
        z->setThreads(ixf::sized(4, 2));
        if (n > 0) z->addVectors(v.data(), n);
        {
            ixf::Watchdog w(30, "destroy");
            if (on_disk) z->destroyIndexOnDelete(1);
            z->destroy();
        }
        if (round % 10 == 0) gfx_log_take();
    }
}

}  // namespace
