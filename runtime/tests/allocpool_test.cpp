/*
 * Checks the aligned allocation helpers on their own, then the pool that hands out fixed-size
 * items at a constant stride. Tables of sizes go through allocation, a write over the full size
 * and release, so a block that is too short shows up under an address sanitizer. The pool tests
 * follow its life cycle: init, alloc until null, status, reset, destroy. Handles that are not
 * pools must be refused, and the captured log shows which calls report that.
 */
#include "runtime/allocpool.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <set>

#include "runtime/tests/logcapture_fixture.h"

namespace {

bool aligned_to(const void* p, size_t a) { return ((uintptr_t)p % a) == 0; }

// Alignments 0, 3, 24 and 2^63 + 1 are not powers of two and must fail with EINVAL. Alignments
// below 8 are accepted but still have to give an 8-byte boundary.
TEST(AlignedTest, AlignmentRules) {
    struct Case {
        size_t a, n;
        bool ok;
        size_t want_align;
    };
    const Case cases[] = {
        {0, 64, false, 0}, {3, 64, false, 0},  {24, 64, false, 0}, {(size_t)1 << 63 | 1, 8, false, 0},
        {1, 10, true, 8},  {2, 10, true, 8},   {4, 3, true, 8},    {8, 8, true, 8},
        {64, 0, true, 64}, {64, 100, true, 64}, {4096, 5, true, 4096}, {1u << 21, 64, true, 1u << 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        for (int zeroed = 0; zeroed < 2; zeroed++) {
            // Cleared on each pass so that an EINVAL left by the previous one cannot satisfy the
            // check.
            errno = 0;
            void* p = zeroed ? aligned_calloc(c.a, c.n) : aligned_malloc(c.a, c.n);
            if (!c.ok) {
                EXPECT_EQ(p, nullptr);
                EXPECT_EQ(errno, EINVAL);
                continue;
            }
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(aligned_to(p, c.want_align));
            // Size 0 must still give a real block with at least one usable byte.
            size_t n = c.n ? c.n : 1;
            if (zeroed) {
                for (size_t i = 0; i < n; i++) ASSERT_EQ(((unsigned char*)p)[i], 0);
            }
            memset(p, 0xab, n);  // the whole size is writable (ASan checks)
            aligned_free(p);
        }
    }
    aligned_free(nullptr);
}

// The sizes passed are the new one, then the old one, and the smaller of the two is what survives:
// 100 bytes when growing to 200, 50 when shrinking to 50. A successful call takes over the old
// block, so only the newest pointer may be used afterwards.
TEST(AlignedTest, ReallocKeepsContent) {
    unsigned char* p = (unsigned char*)aligned_malloc(64, 100);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) p[i] = (unsigned char)i;

    // Grow: the first 100 bytes come along.
    unsigned char* q = (unsigned char*)aligned_realloc(p, 64, 200, 100);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(aligned_to(q, 64));
    for (int i = 0; i < 100; i++) ASSERT_EQ(q[i], i);
    memset(q + 100, 0xee, 100);

    // Shrink: the first 50.
    unsigned char* r = (unsigned char*)aligned_realloc(q, 128, 50, 200);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(aligned_to(r, 128));
    for (int i = 0; i < 50; i++) ASSERT_EQ(r[i], i);

    // A bad alignment leaves the old block alone.
    errno = 0;
    EXPECT_EQ(aligned_realloc(r, 48, 80, 50), nullptr);
    EXPECT_EQ(errno, EINVAL);
    for (int i = 0; i < 50; i++) ASSERT_EQ(r[i], i);

    // From nothing, and with nothing to copy.
    void* fresh = aligned_realloc(nullptr, 16, 32, 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(aligned_to(fresh, 16));
    void* fresh2 = aligned_realloc(fresh, 16, 32, 0);  // old freed, nothing copied
    ASSERT_NE(fresh2, nullptr);
    aligned_free(fresh2);

    // Size 0 frees and gives null.
    EXPECT_EQ(aligned_realloc(r, 64, 0, 50), nullptr);
    // The size-0 call above released r, so r needs no aligned_free.
    EXPECT_EQ(aligned_realloc(nullptr, 64, 0, 0), nullptr);
}

TEST(AllocpoolTest, RoundsAndRunsOut) {
    struct Case {
        int item_size, count;
        int want_size, want_cap;
    };
    // Item sizes round up to a multiple of 8 and counts to a power of two, so 12 x 5 becomes 16 x
    // 8; zero stays zero. Items of size 0 still use up the count: {0, 4} gives the same non-null
    // address four times, then null.
    const Case cases[] = {{12, 5, 16, 8}, {8, 8, 8, 8}, {1, 1, 8, 1}, {32, 100, 32, 128}, {0, 4, 0, 4}, {16, 0, 16, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.item_size << " x " << c.count);
        void* pool = allocpool_init(c.item_size, c.count);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(allocpool_status(pool), 0);
        char* prev = nullptr;
        for (int i = 0; i < c.want_cap; i++) {
            char* item = (char*)allocpool_alloc(pool);
            ASSERT_NE(item, nullptr);
            EXPECT_TRUE(aligned_to(item, 8));
            if (prev) {
                EXPECT_EQ(item - prev, c.want_size);
            }
            // Fresh items are zero and fully usable.
            for (int b = 0; b < c.want_size; b++) ASSERT_EQ(item[b], 0);
            // Filling the whole item also exposes overlap, since the next item must still read as
            // zero.
            memset(item, 0x5a, (size_t)c.want_size);
            prev = item;
        }
        EXPECT_EQ(allocpool_alloc(pool), nullptr);
        EXPECT_EQ(allocpool_status(pool), c.want_cap);
        EXPECT_EQ(allocpool_destroy(pool), 0);
    }
}

TEST(AllocpoolTest, ResetHandsItemsOutAgainUncleared) {
    void* pool = allocpool_init(12, 5);
    ASSERT_NE(pool, nullptr);
    void* first = allocpool_alloc(pool);
    ASSERT_NE(first, nullptr);
    memcpy(first, "remember", 9);
    // The count of 5 was rounded up to 8 and one item is already taken, so seven more empty the
    // pool.
    for (int i = 1; i < 8; i++) ASSERT_NE(allocpool_alloc(pool), nullptr);
    EXPECT_EQ(allocpool_alloc(pool), nullptr);  // the ninth
    EXPECT_EQ(allocpool_status(pool), 8);

    allocpool_reset(pool);
    EXPECT_EQ(allocpool_status(pool), 0);
    void* again = allocpool_alloc(pool);
    EXPECT_EQ(again, first);
    EXPECT_STREQ((const char*)again, "remember");
    EXPECT_EQ(allocpool_status(pool), 1);
    allocpool_reset(nullptr);
    EXPECT_EQ(allocpool_destroy(pool), 0);
}

TEST(AllocpoolTest, RefusesBadSizes) {
    EXPECT_EQ(allocpool_init(-1, 4), nullptr);
    EXPECT_EQ(allocpool_init(8, -4), nullptr);
    EXPECT_EQ(allocpool_init(INT32_MAX, 1), nullptr);           // rounds past int32
    EXPECT_EQ(allocpool_init(8, (1 << 30) + 1), nullptr);       // capacity 2^31
}

TEST(AllocpoolTest, InvalidPoolsAreRejected) {
    logcap_start();
    uint64_t not_a_pool[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(allocpool_alloc(not_a_pool), nullptr);
    EXPECT_EQ(allocpool_alloc(nullptr), nullptr);
    EXPECT_EQ(allocpool_destroy(not_a_pool), -1);
    EXPECT_EQ(allocpool_destroy(nullptr), -1);
    EXPECT_EQ(allocpool_status(not_a_pool), -1);
    EXPECT_EQ(allocpool_status(nullptr), -1);
    allocpool_reset(not_a_pool);
    EXPECT_EQ(not_a_pool[4], 5u);  // untouched

    // A pool copied elsewhere is not the pool.
    void* pool = allocpool_init(8, 2);
    ASSERT_NE(pool, nullptr);
    alignas(8) unsigned char copy[32 + 16];
    memcpy(copy, pool, sizeof(copy));
    EXPECT_EQ(allocpool_alloc(copy), nullptr);
    EXPECT_EQ(allocpool_destroy(pool), 0);

    std::vector<std::string> lines = logcap_lines();
    // One line for each refused allocpool_alloc call: the array, null and the copy. The refused
    // destroy, status and reset calls must log nothing.
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& l : lines) {
        EXPECT_EQ(l.rfind("E", 0), 0u) << l;
        EXPECT_NE(l.find("): allocpool_alloc: bad pool\n"), std::string::npos) << l;
    }
}

}  // namespace
