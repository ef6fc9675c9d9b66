// Dimensions at the factories: every dimension an index takes stores and
// answers vectors at the default settings, whatever the machine's memory;
// one beyond the largest is refused at once, with a log line, before
// anything is laid out or made on disk.
//
// Each dimension runs in a child process under a watchdog and, in plain
// builds, an address-space limit, so that a stall or a layout that reaches
// for gigabytes fails the test rather than holding up or exhausting the
// machine. The sanitizers reserve terabytes of shadow address space, so
// their builds run without the limit (the watchdog stays).
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "engine/tests/search_fixture.h"
#include "zolvex.h"

namespace {

const char kVar[] = "ZOLVEX_TEST_DIMENSION";

// Room above what the child holds at its start: the largest reservation a
// layout makes at the default settings (its chunks, 4 GiB at most, and the
// search contexts) with the stacks and malloc arenas of an index's threads,
// which follow the machine's CPUs, fits; a chunk sized by the whole
// machine's memory does not.
uint64_t accepted_room() { return (8ull << 30) + (uint64_t)sysconf(_SC_NPROCESSORS_CONF) * (128ull << 20); }
const uint64_t kRefusedRoom = 1ull << 30;

void limit_address_space(uint64_t room) {
#if !SFX_SANITIZED
    const size_t in_use = ixf::address_space_in_use();
    ASSERT_GT(in_use, 0u);
    struct rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_AS, &lim));
    lim.rlim_cur = (rlim_t)(in_use + room);
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &lim));
#else
    (void)room;
#endif
}

// In the child: an in-memory index of dim at the default settings holds a
// few vectors, each its own nearest.
void store_and_answer(int dim) {
    limit_address_space(accepted_room());
    ixf::Watchdog dog(sfx::size(60, 100, 100), "storing and answering");
    Zolvex* z = ZolvexInstance(dim);
    ASSERT_NE(nullptr, z);
    const int n = 6;
    std::vector<float> v = ixf::make_vectors(4100 + (uint64_t)dim, n, dim);
    zolvex_ids_s ids = z->addVectors(v.data(), n);
    EXPECT_EQ(0u, ids.start);
    EXPECT_EQ((uint32_t)n - 1, ids.end);
    z->waitForIndexReady();
    ZolvexQuery* q = z->createQuerySession();
    ASSERT_NE(nullptr, q);
    for (int i = 0; i < n; i++) {
        std::vector<uint32_t> got = sfx::ask(q, &v[(size_t)i * dim], dim, 3);
        ASSERT_FALSE(got.empty()) << i;
        EXPECT_EQ((uint32_t)i, got[0]) << i;
    }
    q->destroy();
    z->destroy();
}

// In the child: both factories refuse dim and say why; nothing is made on disk.
void refused(int dim) {
    limit_address_space(kRefusedRoom);
    ixf::Watchdog dog(20, "refusing a dimension");
    ixf::TempDir dir;
    gfx_log_start();
    gfx_log_take();
    Zolvex* z = ZolvexInstance(dim);
    EXPECT_EQ(nullptr, z);
    if (z) z->destroy();
    z = ZolvexOnDiskInstance(dim, dir.path.c_str(), "big");
    EXPECT_EQ(nullptr, z);
    if (z) z->destroy();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "a refused dimension made files";
    EXPECT_EQ(2, gfx_log_count(gfx_log_take(), "Invalid vector dimension")) << dim;
}

struct Row {
    int dim;
    bool taken;
};

// The dimensions the first layout could not store (its chunk, rounded up to
// a power of two of slots, outgrew the memory it was capped to), the
// largest the library takes, and beyond it.
const Row kRows[] = {
    {6144, true},
    {8192, true},
    {65536, true},
    {(int)ZOLVEX_MAX_DIM, true},
    {(int)ZOLVEX_MAX_DIM + 1, false},
    {1 << 20, false},
    {1 << 28, false},
    {0x3FFFFFFF, false},
    {0x40000000, false},
    {INT_MAX, false},
};

TEST(Dimension, TakenOnesStoreAndAnswerTheRestAreRefusedAtOnce) {
    if (const char* d = getenv(kVar)) {
        const int dim = atoi(d);
        for (const Row& r : kRows)
            if (r.dim == dim) {
                if (r.taken)
                    store_and_answer(dim);
                else
                    refused(dim);
            }
        return;
    }
    for (const Row& r : kRows)
        EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self_allocations_may_fail(kVar, std::to_string(r.dim))))
            << "dimension " << r.dim << (r.taken ? " (taken)" : " (refused)");
}

// The largest dimension on disk, with as many partitions as an index has:
// their entry-point vectors fit in the block file, and the index stores,
// answers and opens again.
TEST(Dimension, LargestOnDiskWithEveryPartition) {
    const int dim = (int)ZOLVEX_MAX_DIM;
    const int n = 20;
    ixf::TempDir dir;
    std::vector<float> v = ixf::make_vectors(77, n, dim);
    Zolvex* z = ZolvexOnDiskInstance(dim, dir.path.c_str(), "wide");
    ASSERT_NE(nullptr, z);
    z->setAllocationUnits(64);
    z->setPatternProbes((int)ZOLVEX_MAX_PARTITIONS);
    ASSERT_EQ((uint32_t)n - 1, z->addVectors(v.data(), n).end);
    z->waitForIndexReady();
    EXPECT_EQ(ZOLVEX_MAX_PARTITIONS, ixf::record_of(z)->entry_count);
    z->destroy();

    z = ZolvexOnDiskInstance(dim, dir.path.c_str(), "wide");
    ASSERT_NE(nullptr, z);
    ZolvexQuery* q = z->createQuerySession();
    ASSERT_NE(nullptr, q);
    for (int i = 0; i < n; i += 3) {
        std::vector<uint32_t> got = sfx::ask(q, &v[(size_t)i * dim], dim, 3);
        ASSERT_FALSE(got.empty()) << i;
        EXPECT_EQ((uint32_t)i, got[0]) << i;
    }
    q->destroy();
    z->destroyIndexOnDelete(1);
    z->destroy();
}

}  // namespace
