// The memory layout through the public objects: it runs once, from whichever
// first use comes first, and its configuration box shows the settings as
// the layout adjusted them.
// test-label: threaded
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/layout.h"
#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "storage/vectpool.h"
#include "zolvex.h"

namespace {

const int kDim = 8;

int count(const std::vector<std::string>& lines, const std::string& text) { return gfx_log_count(lines, text); }

TEST(Layout, FirstQuerySessionLaysOutAndPrintsTheBoxOnce) {
    gfx_log_start();
    gfx_log_take();
    Zolvex* z = ZolvexInstance(kDim);
    ASSERT_NE(nullptr, z);
    z->setAllocationUnits(1000);
    z->setThreads(1);
    hnsw_s* h = ixf::record_of(z);
    EXPECT_EQ(nullptr, h->vectors);
    EXPECT_EQ(0, count(gfx_log_take(), "Current Configuration"));

    ZolvexQuery* q = z->createQuerySession();
    ASSERT_NE(nullptr, q);
    EXPECT_NE(nullptr, h->vectors);
    EXPECT_EQ(1, count(gfx_log_take(), "Current Configuration"));

    // Neither adds nor further sessions lay it out again.
    std::vector<float> v = ixf::make_vectors(1, 20, kDim);
    z->addVectors(v.data(), 20);
    z->waitForIndexReady();
    ZolvexBulkQuery* b = z->createBulkQuerySession();
    ZolvexQuery* q2 = z->createQuerySession();
    EXPECT_EQ(0, count(gfx_log_take(), "Current Configuration"));
    // Slot 0 holds the reference vector: the first add is stored id 1.
    EXPECT_EQ(21u, h->vectors->size());
    EXPECT_EQ(20u, h->added);
    q2->destroy();
    if (b) b->destroy();
    q->destroy();
    z->destroy();
}

TEST(Layout, BoxShowsTheAdjustedConfiguration) {
    gfx_log_start();
    ixf::TempDir dir;
    struct {
        const char* what;
        int constellation, radius, probes;
        bool on_disk;
        uint64_t cache;
        std::vector<std::string> want, absent;
    } rows[] = {
        {"defaults", 0, 0, 0, false, 0,
         {"Constellation Size: 16", "Radius: 100", "Pattern Probe Sequences: 2", "Index Type: In-Memory",
          "Allocation Units: 1,000", "Sharding Enabled: No"},
         {"Disk Index Cache"}},
        {"small radius", 0, 50, 0, false, 0, {"Radius: 100"}, {}},
        {"large constellation", 80, 0, 0, false, 0, {"Constellation Size: 80", "Radius: 160"}, {}},
        {"too many probes", 0, 0, 40, false, 0, {"Pattern Probe Sequences: 16"}, {}},
        {"on disk", 0, 0, 0, true, 0, {"Index Type: On-Disk Hybrid", "Disk Index Cache: Disabled"}, {}},
        {"on disk with cache", 0, 0, 0, true, 20000000,
         {"Index Type: On-Disk Hybrid", "Disk Index Cache: 20 MB"}, {}},
    };
    int n = 0;
    for (const auto& r : rows) {
        gfx_log_take();
        std::string name = "box" + std::to_string(n++);
        Zolvex* z = r.on_disk ? ZolvexOnDiskInstance(kDim, dir.path.c_str(), name.c_str()) : ZolvexInstance(kDim);
        ASSERT_NE(nullptr, z) << r.what;
        z->setAllocationUnits(1000);
        z->setThreads(0);
        if (r.constellation) {
            EXPECT_EQ(0, z->setConstellationSize(r.constellation));
        }
        if (r.radius) {
            EXPECT_EQ(0, z->setRadius(r.radius));
        }
        if (r.probes) z->setPatternProbes(r.probes);
        if (r.cache) z->enableDiskCache(r.cache);
        std::vector<float> v = ixf::make_vectors(7, 1, kDim);
        EXPECT_EQ(0, z->addVector(v.data()));
        std::vector<std::string> lines = gfx_log_take();
        EXPECT_EQ(1, count(lines, "Current Configuration")) << r.what;
        for (const std::string& w : r.want) EXPECT_EQ(1, count(lines, w)) << r.what << ": " << w;
        for (const std::string& w : r.absent) EXPECT_EQ(0, count(lines, w)) << r.what << ": " << w;
        z->destroyIndexOnDelete(1);
        z->destroy();
    }
}

// Slots a store's chunk holds for `units`: the next power of two.
uint64_t rounded(uint64_t units) {
    uint64_t p = 1;
    while (p < units) p <<= 1;
    return p;
}

// What a layout reserves with its chunks, as the stores round them up, must
// fit: in memory within the budget of any machine, and at the default units
// within 4 GiB on disk too (its files are reserved in full), for every
// dimension an index takes. The largest power of two that fits is taken, not
// less; units a caller sets for an on-disk index are kept.
TEST(Layout, ChunksFitWhatTheyReserveAfterRounding) {
    const uint64_t kDefaultBound = 1ull << 32;
    const uint64_t machines[] = {64000000ull, 512000000ull, 2000000000ull, 8000000000ull, 21500000000ull,
                                 64000000000ull, 1000000000000ull};
    const uint32_t dims[] = {1, 16, 128, 1024, 1536, 4096, 6000, 6144, 8192, 12000, 65536, ZOLVEX_MAX_DIM};
    const uint64_t set[] = {0, 1, 1000, 1000000, 1ull << 31, UINT32_MAX};
    hnsw_s h;
    memset(&h, 0, sizeof(h));
    h.component_bytes = h.link_bytes = 4;
    for (uint32_t constellation : {16u, (uint32_t)ZOLVEX_MAX_CONSTELLATION})
        for (uint32_t dim : dims) {
            h.dim = dim;
            h.vector_bytes = 4 * dim;
            h.neighbors = 2 * constellation;
            const uint64_t unit = zolvex_unit_bytes(&h);
            EXPECT_GE(unit, (uint64_t)4 * dim + (2 * constellation + 1) * 4 + 4 + 16) << dim;
            for (uint64_t s : set) {
                const std::string what = "dim " + std::to_string(dim) + " constellation " +
                                         std::to_string(constellation) + " units " + std::to_string(s);
                const uint64_t asked = s ? std::min<uint64_t>(s, 1ull << 31) : (uint64_t)ZOLVEX_DEFAULT_ALLOC_UNITS;
                const uint64_t disk = zolvex_chunk_units(s, unit, false, 0);
                if (s) {
                    EXPECT_EQ(asked, disk) << what;
                } else {
                    EXPECT_GE(disk, 1u) << what;
                    EXPECT_LE(rounded(disk) * unit, std::max(kDefaultBound, unit)) << what;
                    if (disk < asked) {
                        EXPECT_GT(rounded(2 * disk) * unit, kDefaultBound) << what;
                    }
                }
                for (uint64_t available : machines) {
                    const uint64_t budget = zolvex_memory_budget(available);
                    const uint64_t bound = s ? budget : std::min(budget, kDefaultBound);
                    const uint64_t u = zolvex_chunk_units(s, unit, true, budget);
                    const std::string at = what + " available " + std::to_string(available);
                    EXPECT_GE(u, 1u) << at;
                    EXPECT_LE(u, asked) << at;
                    EXPECT_LE(rounded(u) * unit, std::max(bound, unit)) << at;
                    if (u < asked) {
                        EXPECT_GT(rounded(2 * u) * unit, bound) << at;
                    }
                }
            }
        }
    // The default units stand where they fit: the README's file sizes for
    // dimensions 16 and 128.
    h.neighbors = 32;
    for (uint32_t dim : {16u, 128u}) {
        h.vector_bytes = 4 * dim;
        EXPECT_EQ(1000000u, zolvex_chunk_units(0, zolvex_unit_bytes(&h), false, 0)) << dim;
        EXPECT_EQ(1000000u, zolvex_chunk_units(0, zolvex_unit_bytes(&h), true, 60000000000ull)) << dim;
    }
}

TEST(Layout, MemoryBudget) {
    struct {
        uint64_t available, budget;
    } rows[] = {{64000000000ull, 60000000000ull},
                {10000000000ull, 8000000000ull},
                {2000000000ull, 1600000000ull},
                {0, 0}};
    for (const auto& r : rows) EXPECT_EQ(r.budget, zolvex_memory_budget(r.available)) << r.available;
}

}  // namespace
