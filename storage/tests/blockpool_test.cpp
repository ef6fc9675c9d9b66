/*
 * Checks a pool of equal-sized blocks and a set of such pools that picks one by request size. The
 * single-pool tests follow the order in which blocks are handed out, growth by half the total,
 * reuse after a free and the state after a reset. The multi-pool tests rely on the 4-byte size
 * stored just before each pointer, which is what leads a free back to the right pool.
 */
#include "storage/blockpool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

// A pool of zero blocks is refused, and a block size of 1 is raised to 8. The first block handed
// out lies above the second, hence a - b and not b - a.
TEST(BlockPool, CreateRules) {
    EXPECT_EQ(blockpool_create(16, 0), nullptr);
    blockpool_s* p = blockpool_create(1, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->block_size, 8u);
    char* a = (char*)blockpool_alloc(p);
    char* b = (char*)blockpool_alloc(p);
    EXPECT_EQ(a - b, 8);
    blockpool_destroy(p);
    blockpool_destroy(nullptr);
}

TEST(BlockPool, HighestAddressFirstThenGrowsByHalf) {
    blockpool_s* p = blockpool_create(24, 10);
    ASSERT_NE(p, nullptr);
    char* prev = nullptr;
    for (int i = 0; i < 10; i++) {
        char* b = (char*)blockpool_alloc(p);
        ASSERT_NE(b, nullptr);
        if (prev) {
            EXPECT_EQ(prev - b, 24) << "block " << i;
        }
        prev = b;
    }
    // Totals 10 -> 15 -> 22 -> 33: each growth adds half the total, rounded down.
    const size_t totals[] = {15, 22, 33};
    size_t handed = 10;
    for (size_t t : totals) {
        // The first allocation of each stage finds every block in use and forces one growth; the
        // rest use up exactly what it added, so total and in_use meet again at t.
        for (; handed < t; handed++) ASSERT_NE(blockpool_alloc(p), nullptr);
        EXPECT_EQ(p->total, t);
        EXPECT_EQ(p->in_use, t);
    }
    blockpool_destroy(p);
}

// Half of 1 rounds down to 0, so growth adds nothing and the second allocation fails until the
// block comes back.
TEST(BlockPool, SingleBlockPoolCannotGrow) {
    blockpool_s* p = blockpool_create(32, 1);
    ASSERT_NE(p, nullptr);
    void* a = blockpool_alloc(p);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(blockpool_alloc(p), nullptr);
    blockpool_free(p, a);
    EXPECT_EQ(blockpool_alloc(p), a);
    blockpool_destroy(p);
}

TEST(BlockPool, FreeIsLifoAndResetRestoresOrder) {
    blockpool_s* p = blockpool_create(44, 8);
    ASSERT_NE(p, nullptr);
    std::vector<void*> first;
    for (int i = 0; i < 20; i++) first.push_back(blockpool_alloc(p));  // grows twice
    std::set<void*> distinct(first.begin(), first.end());
    EXPECT_EQ(distinct.size(), first.size());
    blockpool_free(p, first[3]);
    blockpool_free(p, first[7]);
    EXPECT_EQ(p->in_use, 18u);
    EXPECT_EQ(blockpool_alloc(p), first[7]);
    EXPECT_EQ(blockpool_alloc(p), first[3]);
    blockpool_free(p, nullptr);
    blockpool_free(nullptr, first[0]);

    // By the half rule the total goes 8, 12, 18, 27, so 27 blocks exist here and the reset must
    // keep them all.
    size_t total = p->total;
    blockpool_reset(p);
    EXPECT_EQ(p->in_use, 0u);
    EXPECT_EQ(p->total, total);
    // The oldest chunk is linked last, so it is handed out first again.
    for (int i = 0; i < 8; i++) EXPECT_EQ(blockpool_alloc(p), first[i]) << i;
    // All blocks free again: the whole total is available without growth.
    for (size_t i = 8; i < total; i++) ASSERT_NE(blockpool_alloc(p), nullptr);
    EXPECT_EQ(p->total, total);
    blockpool_destroy(p);
}

TEST(BlockPool, OddSizedBlocksHoldCallerData) {
    // 44-byte blocks sit on 4-byte boundaries; write every byte and read back
    // after the pool has relinked its free list (ASan/UBSan watch the links).
    blockpool_s* p = blockpool_create(44, 3);
    ASSERT_NE(p, nullptr);
    std::vector<unsigned char*> blocks;
    // Starting from 3 blocks the total grows 4, 6, 9, 13, 19, 28, 42, 63, so the 50 blocks come
    // from many chunks.
    for (int i = 0; i < 50; i++) {
        unsigned char* b = (unsigned char*)blockpool_alloc(p);
        ASSERT_NE(b, nullptr);
        memset(b, i, 44);
        blocks.push_back(b);
    }
    // Freed blocks go back on the free list between live ones; the odd blocks must keep all 44
    // bytes.
    for (int i = 0; i < 50; i += 2) blockpool_free(p, blocks[i]);
    for (int i = 1; i < 50; i += 2)
        for (int j = 0; j < 44; j++) ASSERT_EQ(blocks[i][j], i);
    blockpool_destroy(p);
}

TEST(MultiPool, CreateRejects) {
    size_t sizes[] = {32, 64};
    EXPECT_EQ(multipool_create(nullptr, 2, 10), nullptr);
    EXPECT_EQ(multipool_create(sizes, 0, 10), nullptr);
    EXPECT_EQ(multipool_create(sizes, 2, 0), nullptr);
}

TEST(MultiPool, ClassChoiceAndSizeHeader) {
    size_t sizes[] = {32, 64, 128};
    multipool_s* mp = multipool_create(sizes, 3, 4);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->min_size, 32u);
    EXPECT_EQ(mp->max_size, 128u);
    struct {
        size_t request;
        // The smallest class that fits serves the request: 33 goes to 64, 100 to 128, and 129
        // exceeds the largest.
        uint32_t cls;  // 0: none
    } cases[] = {{0, 32}, {32, 32}, {33, 64}, {64, 64}, {100, 128}, {128, 128}, {129, 0}};
    for (auto& c : cases) {
        char* p = (char*)multipool_alloc(mp, c.request);
        if (c.cls == 0) {
            EXPECT_EQ(p, nullptr) << c.request;
            continue;
        }
        ASSERT_NE(p, nullptr) << c.request;
        uint32_t stored;
        memcpy(&stored, p - 4, 4);
        EXPECT_EQ(stored, c.cls) << c.request;
        memset(p, 0xAB, c.cls);  // the whole class size is the caller's
        multipool_free(mp, p);
    }
    // Requests 33 and 64 were both served here. in_use at 0 shows that each free found this pool
    // again, and 68 is the 64-byte class plus its 4-byte header.
    blockpool_s* p64 = mp->pools[1];
    EXPECT_EQ(p64->block_size, 68u);
    EXPECT_EQ(p64->in_use, 0u);
    multipool_destroy(mp);
}

TEST(MultiPool, UnknownSizeIsReportedAndIgnored) {
    size_t sizes[] = {32, 64};
    multipool_s* mp = multipool_create(sizes, 2, 4);
    ASSERT_NE(mp, nullptr);
    char* p = (char*)multipool_alloc(mp, 40);
    ASSERT_NE(p, nullptr);
    // The request for 40 came from the 64-byte class. With 48 in the header no class matches, so
    // the block stays in use until the pool is reset.
    uint32_t bogus = 48;
    memcpy(p - 4, &bogus, 4);
    // Capture starts just before the free, since the text is compared whole and any earlier output
    // would break the match.
    testing::internal::CaptureStderr();
    multipool_free(mp, p);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Error: Attempted to free unknown block size 48\n");
    EXPECT_EQ(mp->pools[1]->in_use, 1u);
    multipool_reset(mp);
    EXPECT_EQ(mp->pools[1]->in_use, 0u);
    multipool_destroy(mp);
}

TEST(MultiPool, SelfTest) { EXPECT_EQ(blockpool_test(), 0); }
