// test-label: threaded
#include "storage/mempool.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "logcap_fixture.h"

namespace {

class MemPool : public ::testing::Test {
  protected:
    mempool_s* pool = nullptr;
    void SetUp() override {
        logcap_init();
        logcap_take();
    }
    void TearDown() override { mempool_destroy(pool); }
};

mempool_item_s* header(void* data) { return (mempool_item_s*)((char*)data - sizeof(mempool_item_s)); }

}  // namespace

TEST_F(MemPool, StrideAndHeader) {
    struct {
        int size;
        uint32_t stride;
    } cases[] = {{0, 40}, {1, 40}, {7, 40}, {8, 48}, {40, 80}, {41, 80}, {100, 136}};
    for (auto& c : cases) {
        mempool_s* p = mempool_init(c.size, 0, 0, 0, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->stride, c.stride) << c.size;
        EXPECT_EQ(p->items_per_chunk, 256u);
        char* a = (char*)mempool_alloc(p, nullptr, nullptr);
        char* b = (char*)mempool_alloc(p, nullptr, nullptr);
        EXPECT_EQ(b - a, (long)c.stride);
        EXPECT_EQ((uintptr_t)a % 8, 0u);
        memset(a, 0xEE, (size_t)c.size + 1);  // one spare byte beyond the size asked for
        EXPECT_EQ(header(b)->marker, MEMPOOL_MARKER);
        mempool_destroy(p);
    }
    EXPECT_EQ(mempool_init(-1, 0, 0, 0, 0), nullptr);
}

TEST_F(MemPool, IdsAreStableAndFreedItemsComeBackWithTheirValue) {
    pool = mempool_init(16, 4, 0, 0, 1);
    unsigned id[3];
    void* v = (void*)1;
    void* d[3];
    for (int i = 0; i < 3; i++) {
        d[i] = mempool_alloc(pool, &id[i], &v);
        ASSERT_NE(d[i], nullptr);
        EXPECT_EQ(id[i], (unsigned)i + 1);
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(mempool_get_from_id(pool, id[i]), d[i]);
    }
    int token;
    mempool_free(pool, d[1], &token);
    EXPECT_EQ(pool->in_use, 2u);
    EXPECT_EQ(mempool_get_from_id(pool, 2), nullptr);
    unsigned again;
    EXPECT_EQ(mempool_alloc(pool, &again, &v), d[1]);
    EXPECT_EQ(again, 2u);
    EXPECT_EQ(v, &token);
    EXPECT_EQ(header(d[1])->value, nullptr);  // handed over, not kept
    EXPECT_EQ(header(d[1])->next, nullptr);
    EXPECT_EQ(mempool_get_from_id(pool, 2), d[1]);
    // Carving continues with the next id; the chunk boundary changes nothing.
    for (unsigned i = 4; i < 10; i++) {
        unsigned n;
        void* x = mempool_alloc(pool, &n, nullptr);
        EXPECT_EQ(n, i);
        EXPECT_EQ(mempool_get_from_id(pool, i), x);
    }
    auto lines = logcap_take();
    EXPECT_EQ(logcap_count(lines, "block is already free\n"), 1);
}

TEST_F(MemPool, FreeListIsFirstInFirstOut) {
    pool = mempool_init(8, 8, 0, 0, 0);
    void* d[6];
    for (auto& x : d) x = mempool_alloc(pool, nullptr, nullptr);
    unsigned id = 99;
    mempool_alloc(pool, &id, nullptr);
    EXPECT_EQ(id, 0u);  // no ids in this pool
    const int order[] = {4, 1, 5, 0};
    for (int i : order) mempool_free(pool, d[i], nullptr);
    for (int i : order) EXPECT_EQ(mempool_alloc(pool, nullptr, nullptr), d[i]);
}

TEST_F(MemPool, LookupRefusals) {
    pool = mempool_init(8, 4, 0, 0, 1);
    void* a = mempool_alloc(pool, nullptr, nullptr);
    EXPECT_EQ(mempool_get_from_id(pool, 0), nullptr);
    EXPECT_EQ(mempool_get_from_id(pool, 2), nullptr);       // not given yet
    EXPECT_EQ(mempool_get_from_id(pool, 1000000), nullptr);  // beyond the map
    EXPECT_EQ(mempool_get_from_id(nullptr, 1), nullptr);
    mempool_free(pool, a, nullptr);
    EXPECT_EQ(mempool_get_from_id(pool, 1), nullptr);
    // A corrupted header is reported, not returned.
    a = mempool_alloc(pool, nullptr, nullptr);
    header(a)->id = 7;
    EXPECT_EQ(mempool_get_from_id(pool, 1), nullptr);
    header(a)->id = 1;
    auto lines = logcap_take();
    EXPECT_EQ(logcap_count(lines, "block is already free\n"), 1);
    EXPECT_EQ(logcap_count(lines, "*** BUG *** mempool id does not match: 7 1\n"), 1);
    mempool_s* plain = mempool_init(8, 4, 0, 0, 0);
    mempool_alloc(plain, nullptr, nullptr);
    EXPECT_EQ(mempool_get_from_id(plain, 1), nullptr);
    mempool_destroy(plain);
}

TEST_F(MemPool, MaximumCutsTheLastChunk) {
    pool = mempool_init(8, 64, 0, 100, 1);
    std::vector<void*> items;
    for (int i = 0; i < 100; i++) {
        void* x = mempool_alloc(pool, nullptr, nullptr);
        ASSERT_NE(x, nullptr) << i;
        items.push_back(x);
    }
    EXPECT_EQ(pool->items_total, 100u);  // 64 + 36
    EXPECT_EQ(mempool_alloc(pool, nullptr, nullptr), nullptr);
    EXPECT_EQ(pool->full, 1);
    EXPECT_EQ(mempool_alloc(pool, nullptr, nullptr), nullptr);  // full: no second message
    auto lines = logcap_take();
    EXPECT_EQ(logcap_count(lines, "pool maxsize exceeded: max 100 current 100\n"), 1);

    mempool_free(pool, items[10], nullptr);
    EXPECT_EQ(mempool_alloc(pool, nullptr, nullptr), items[10]);
    EXPECT_EQ(mempool_alloc(pool, nullptr, nullptr), nullptr);

    // A larger maximum lets the pool grow again.
    mempool_set_max_poolsize(pool, 110);
    for (int i = 0; i < 10; i++) EXPECT_NE(mempool_alloc(pool, nullptr, nullptr), nullptr) << i;
    EXPECT_EQ(mempool_alloc(pool, nullptr, nullptr), nullptr);
    EXPECT_EQ(pool->items_total, 110u);
    mempool_set_max_poolsize(nullptr, 5);
}

// A chunk's items area is at most 4 GiB (its length is a 32-bit field): a
// count that would not fit is cut to what does, so that large items and
// large chunks still get a chunk. Only the pages of the items carved are
// touched, so the big chunks cost address space, not memory.
TEST_F(MemPool, ChunksOfLargeItemsAreCutToWhatFits) {
    struct Case {
        const char* what;
        int item_size, per_chunk, max_items;
        uint32_t want_items;  // items of the first chunk
    };
    const uint32_t mib20 = 20u << 20, s16k = (16384 & ~7u) + 40 + 40, s4k = (4096 & ~7u) + 40 + 40;
    const Case cases[] = {
        {"20 MiB items, 256 a chunk", 20 << 20, 0, 0, UINT32_MAX / (mib20 + 40)},
        {"16 KiB cache entries, 2.7 M of them", 16384 + 40, 270000, 2700000, UINT32_MAX / s16k},
        {"4 KiB cache entries, 10.3 M of them", 4096 + 40, 1030000, 10300000, UINT32_MAX / s4k},
        {"just fits", 4096 + 40, (int)(UINT32_MAX / s4k), 0, UINT32_MAX / s4k},
        {"small items keep their count", 64, 1000, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // A sanitizer writes the shadow of a whole 4 GiB chunk when it is freed
        // (half a GiB and seconds): the optimised build covers those.
        if ((uint64_t)c.want_items * ((uint32_t)(c.item_size & ~7) + 40) > (1u << 30)) continue;
#endif
        mempool_s* p = mempool_init(c.item_size, c.per_chunk, 0, c.max_items, 0);
        ASSERT_NE(p, nullptr);
        char* a = (char*)mempool_alloc(p, nullptr, nullptr);
        EXPECT_EQ(p->items_total, c.want_items);
        if (a == nullptr) {
            ADD_FAILURE() << "no item";
            mempool_destroy(p);
            continue;
        }
        memset(a, 1, (size_t)c.item_size);
        char* b = (char*)mempool_alloc(p, nullptr, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ((size_t)(b - a), (size_t)p->stride);
        EXPECT_EQ(logcap_count(logcap_take(), "pool"), 0);
        mempool_destroy(p);
    }
}

// A chunk the heap refuses is logged once, until a chunk is had again. The
// heap is made to refuse by a limit on the address space, which the
// sanitizers' own reservations do not allow.
TEST_F(MemPool, RefusedChunkIsLoggedOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space limit under a sanitizer";
#endif
    FILE* f = fopen("/proc/self/statm", "r");
    ASSERT_NE(f, nullptr);
    unsigned long pages = 0;
    ASSERT_EQ(fscanf(f, "%lu", &pages), 1);
    fclose(f);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    const rlim_t room = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (256u << 20);
    if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < room) GTEST_SKIP() << "address space already limited";
    pool = mempool_init(20 << 20, 0, 0, 0, 0);  // chunks of 204 items, 4 GiB
    struct rlimit lim = old;
    lim.rlim_cur = room;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0);
    void* a = mempool_alloc(pool, nullptr, nullptr);
    void* b = mempool_alloc(pool, nullptr, nullptr);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    auto lines = logcap_take();
    EXPECT_EQ(logcap_count(lines, "pool chunk refused: 204 items of 20971560 bytes\n"), 1);
    EXPECT_EQ(logcap_count(lines, "pool"), 1);
    EXPECT_EQ(pool->items_total, 0u);
    EXPECT_EQ(pool->full, 0);  // not full: a later chunk may be had
    EXPECT_NE(mempool_alloc(pool, nullptr, nullptr), nullptr);
    EXPECT_EQ(pool->items_total, 204u);
}

TEST_F(MemPool, FirstChunkIsNeverCut) {
    pool = mempool_init(8, 10, 50, 20, 0);
    for (int i = 0; i < 50; i++) ASSERT_NE(mempool_alloc(pool, nullptr, nullptr), nullptr) << i;
    EXPECT_EQ(mempool_alloc(pool, nullptr, nullptr), nullptr);
    EXPECT_EQ(logcap_count(logcap_take(), "pool maxsize exceeded: max 20 current 50\n"), 1);
}

TEST_F(MemPool, MisuseIsRefused) {
    pool = mempool_init(24, 4, 0, 0, 1);
    mempool_s* other = mempool_init(24, 4, 0, 0, 1);
    void* a = mempool_alloc(pool, nullptr, nullptr);
    void* b = mempool_alloc(other, nullptr, nullptr);

    mempool_free(pool, a, nullptr);
    mempool_free(pool, a, nullptr);
    mempool_free_auto(a, nullptr);
    EXPECT_EQ(pool->in_use, 0u);

    mempool_free(pool, b, nullptr);  // belongs to the other pool
    EXPECT_EQ(other->in_use, 1u);
    EXPECT_EQ(header(b)->in_use, 1);
    mempool_free_auto(b, nullptr);
    EXPECT_EQ(other->in_use, 0u);

    char fake[64] = {};
    mempool_free(pool, fake + 32, nullptr);
    mempool_free_auto(fake + 32, nullptr);
    mempool_item_s* h = (mempool_item_s*)fake;
    h->marker = MEMPOOL_MARKER;
    mempool_free_auto(fake + 32, nullptr);

    // A foreign pointer need not even be aligned like an item.
    alignas(8) char odd[80] = {};
    mempool_free(pool, odd + 37, nullptr);
    mempool_free_auto(odd + 37, nullptr);

    mempool_s copy = *pool;  // self pointer does not match
    EXPECT_EQ(mempool_alloc(&copy, nullptr, nullptr), nullptr);
    mempool_free(&copy, a, nullptr);
    mempool_free(nullptr, a, nullptr);
    mempool_free(pool, nullptr, nullptr);
    mempool_free_auto(nullptr, nullptr);
    EXPECT_EQ(mempool_alloc(nullptr, nullptr, nullptr), nullptr);

    auto lines = logcap_take();
    EXPECT_EQ(logcap_count(lines, "*** BUG *** double free detected "), 2);
    EXPECT_EQ(logcap_count(lines, "bad pool on free\n"), 2);
    EXPECT_EQ(logcap_count(lines, "*** BUG *** bad data "), 4);
    EXPECT_EQ(logcap_count(lines, " 0 59ac\n"), 4);
    EXPECT_EQ(logcap_count(lines, "*** BUG *** null pool in block "), 1);
    EXPECT_EQ(logcap_count(lines, "): bad pool\n"), 1);
    EXPECT_EQ(pool->in_use, 0u);
    mempool_destroy(other);
}

TEST_F(MemPool, ResetKeepsFirstChunk) {
    pool = mempool_init(8, 4, 6, 0, 1);
    std::vector<void*> items;
    for (int i = 0; i < 14; i++) items.push_back(mempool_alloc(pool, nullptr, nullptr));  // chunks of 6, 4, 4
    EXPECT_EQ(pool->items_total, 14u);

    EXPECT_EQ(mempool_reset(pool, 0, 0), -1);  // items in use
    EXPECT_EQ(pool->in_use, 14u);
    EXPECT_EQ(mempool_get_from_id(pool, 14), items[13]);
    EXPECT_EQ(logcap_count(logcap_take(), "*** BUG *** mempool is not empty: 14\n"), 1);

    for (void* x : items) mempool_free(pool, x, nullptr);
    EXPECT_EQ(mempool_reset(pool, 0, 0), 0);
    EXPECT_EQ(logcap_count(logcap_take(), "restoring pool: id 0 len 288 capacity 6\n"), 1);
    EXPECT_EQ(pool->items_total, 6u);
    EXPECT_EQ(pool->chunk_head, pool->chunk_tail);
    unsigned id;
    EXPECT_EQ(mempool_alloc(pool, &id, nullptr), items[0]);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(mempool_get_from_id(pool, 2), nullptr);  // old ids are gone
    for (int i = 1; i < 6; i++) EXPECT_EQ(mempool_alloc(pool, nullptr, nullptr), items[(size_t)i]);
    void* fresh = mempool_alloc(pool, &id, nullptr);  // a new chunk after the kept one
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(id, 7u);

    // Forced: everything goes, items in use included.
    EXPECT_EQ(mempool_reset(pool, 0, 1), 0);
    EXPECT_EQ(pool->chunk_head, nullptr);
    EXPECT_EQ(pool->items_total, 0u);
    EXPECT_EQ(mempool_reset(nullptr, 0, 0), -1);
}

TEST_F(MemPool, ResetWithoutFirstChunkCountFreesAll) {
    for (int free_all : {0, 1}) {
        mempool_s* p = mempool_init(8, 4, free_all ? 4 : 0, 0, 0);
        void* x = mempool_alloc(p, nullptr, nullptr);
        mempool_free(p, x, nullptr);
        EXPECT_EQ(mempool_reset(p, free_all, 0), 0);
        EXPECT_EQ(p->chunk_head, nullptr);
        EXPECT_NE(mempool_alloc(p, nullptr, nullptr), nullptr);
        mempool_destroy(p);
    }
    EXPECT_EQ(logcap_count(logcap_take(), "restoring pool"), 0);
}

TEST_F(MemPool, LookupsWhileTheMapGrows) {
    // Readers look up every id published so far while the owner keeps
    // allocating, so the id map is replaced under them; many rounds of growth
    // give the sanitizers many chances to see a reader on a replaced map.
    const unsigned total = 16384;
    long wrong = 0, lookups = 0;
    for (int round = 0; round < 40; round++) {
        mempool_s* p = mempool_init(8, 64, 0, 0, 1);
        ASSERT_NE(p, nullptr);
        std::vector<void*> data(total + 1, nullptr);
        std::atomic<unsigned> published{0};
        std::atomic<bool> stop{false};
        std::atomic<long> seen{0}, bad{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; r++) {
            readers.emplace_back([&, r] {
                unsigned i = (unsigned)r;
                while (!stop.load(std::memory_order_acquire)) {
                    unsigned top = published.load(std::memory_order_acquire);
                    if (top == 0) continue;
                    unsigned id = 1 + (i++ * 7919u) % top;
                    if (mempool_get_from_id(p, id) != data[id]) bad++;
                    // The newest item must be live memory holding its id.
                    void* x = mempool_get_from_id(p, top);
                    if (x == nullptr || *(unsigned*)x != top) bad++;
                    seen++;
                }
            });
        }
        for (unsigned i = 1; i <= total; i++) {
            unsigned id;
            void* x = mempool_alloc(p, &id, nullptr);
            ASSERT_NE(x, nullptr);
            ASSERT_EQ(id, i);
            *(unsigned*)x = id;
            data[id] = x;
            published.store(id, std::memory_order_release);
        }
        // Bounded wait so that every reader has had a turn, even on a loaded machine.
        for (int i = 0; i < 1000 && seen.load() < 100; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        for (auto& t : readers) t.join();
        wrong += bad.load();
        lookups += seen.load();
        mempool_destroy(p);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(lookups, 0);
}

TEST_F(MemPool, ConcurrentAllocAndFree) {
    pool = mempool_init(32, 16, 0, 0, 1);
    const int threads = 4, rounds = 3000;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
            void* held[8];
            unsigned ids[8];
            for (int r = 0; r < rounds; r++) {
                int n = 1 + r % 8;
                for (int i = 0; i < n; i++) {
                    held[i] = mempool_alloc(pool, &ids[i], nullptr);
                    if (held[i] == nullptr) {
                        bad++;
                        return;
                    }
                    memset(held[i], t, 32);
                }
                for (int i = 0; i < n; i++) {
                    if (mempool_get_from_id(pool, ids[i]) != held[i]) bad++;
                    for (int j = 0; j < 32; j++)
                        if (((unsigned char*)held[i])[j] != t) bad++;
                    mempool_free(pool, held[i], nullptr);
                }
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(pool->in_use, 0u);
    EXPECT_LE(pool->items_total, (uint32_t)(threads * 8 + 16));
}

TEST_F(MemPool, RacingDoubleFreeHasOneWinner) {
    pool = mempool_init(8, 64, 0, 0, 0);
    const int n = 200;
    std::vector<void*> items;
    for (int i = 0; i < n; i++) items.push_back(mempool_alloc(pool, nullptr, nullptr));
    std::atomic<int> go{0};
    auto freer = [&] {
        go++;
        while (go.load() < 2) {
        }
        for (void* x : items) mempool_free(pool, x, nullptr);
    };
    std::thread a(freer), b(freer);
    a.join();
    b.join();
    EXPECT_EQ(pool->in_use, 0u);
    EXPECT_EQ(logcap_count(logcap_take(), "*** BUG *** double free detected "), n);
    // Every item is on the free list exactly once.
    std::vector<void*> again;
    for (int i = 0; i < n; i++) again.push_back(mempool_alloc(pool, nullptr, nullptr));
    std::sort(again.begin(), again.end());
    EXPECT_EQ(std::unique(again.begin(), again.end()), again.end());
    EXPECT_EQ(pool->items_total, 256u);  // four chunks of 64, nothing carved since
}
