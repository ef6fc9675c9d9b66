// test-label: threaded
#include "storage/data_cache.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logcap_fixture.h"
#include "storage/vectpool.h"
#include "storefile_fixture.h"

namespace {

// Empties the captured log before each test, so that a test counting log lines sees only its own.
class DataCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        logcap_init();
        logcap_take();
    }
};

// Fills the whole entry with one byte made from key and version, modulo 256, so that a mix of two
// writes is visible. Key 5 gives 36 in version 0 and 49 in version 1.
std::vector<uint8_t> data_of(unsigned key, size_t n, unsigned version = 0) {
    return std::vector<uint8_t>(n, (uint8_t)(key * 7 + version * 13 + 1));
}

TEST_F(DataCacheTest, CreationAndBuckets) {
    // A slot size of zero, a limit of zero and the mode without caching are each refused.
    EXPECT_EQ(nullptr, data_cache_init(0, 10, DATA_CACHE_COPY));
    EXPECT_EQ(nullptr, data_cache_init(16, 0, DATA_CACHE_COPY));
    EXPECT_EQ(nullptr, data_cache_init(16, 10, DATA_CACHE_NONE));
    struct {
        unsigned max;
        unsigned buckets;
    } cases[] = {{1, 16}, {10, 16}, {64, 16}, {67, 16}, {68, 32}, {100, 32}, {100000, 4096}, {4000000, 4096}};
    // The bucket counts fit max / 4 rounded up to a power of two and held between 16 and 4096: 67
    // / 4 is 16 and stays 16, 68 / 4 is 17 and becomes 32, and 100000 / 4 is cut to 4096.
    for (auto& c : cases) {
        data_cache_s* dc = data_cache_init(16, c.max, DATA_CACHE_COPY);
        ASSERT_NE(nullptr, dc);
        EXPECT_EQ(c.buckets, dc->bucket_count) << c.max;
        EXPECT_EQ(56u, dc->stride);
        data_cache_destroy(dc);
    }
    data_cache_s* dc = data_cache_init(16, 10, DATA_CACHE_LOCK);
    ASSERT_NE(nullptr, dc);
    // A locking cache stores no slot bytes, so its stride is the 56 of the copying one less the
    // 16-byte slot.
    EXPECT_EQ(40u, dc->stride);
    data_cache_destroy(dc);
    data_cache_destroy(nullptr);
}

// Runs twice. Untouched, key 1 is the oldest of ten and falls to the eleventh; in the second run a
// get makes key 1 recent, so key 2 goes instead.
TEST_F(DataCacheTest, LeastRecentlyUsedIsEvicted) {
    for (int touch = 0; touch < 2; touch++) {
        data_cache_s* dc = data_cache_init(32, 10, DATA_CACHE_COPY);
        ASSERT_NE(nullptr, dc);
        for (unsigned k = 1; k <= 10; k++) ASSERT_EQ(1, data_cache_add(dc, k, data_of(k, 32).data()));
        if (touch) {
            ASSERT_NE(nullptr, data_cache_get(dc, 1));
        }
        ASSERT_EQ(1, data_cache_add(dc, 11, data_of(11, 32).data()));
        unsigned evicted = touch ? 2 : 1;
        // These gets change the order of use as well, but nothing is added afterwards, so they
        // evict nothing.
        for (unsigned k = 1; k <= 11; k++) {
            void* p = data_cache_get(dc, k);
            if (k == evicted) {
                EXPECT_EQ(nullptr, p) << k;
            } else {
                ASSERT_NE(nullptr, p) << k;
                EXPECT_EQ(0, memcmp(p, data_of(k, 32).data(), 32)) << k;
            }
        }
        unsigned entries = 0, max = 0, highest = 0;
        data_cache_stats(dc, &entries, &max, &highest);
        EXPECT_EQ(10u, entries);
        EXPECT_EQ(10u, max);
        EXPECT_EQ(11u, highest);
        data_cache_destroy(dc);
    }
}

// Large slots with many entries ask the entry pool for chunks of more than
// 4 GiB; the pool cuts them to what fits and the cache caches. Only the
// entries added are touched, so these cost address space, not memory.
TEST_F(DataCacheTest, LargeSlotsWithManyEntriesStillCache) {
    struct Case {
        size_t slot;
        unsigned max_entries;
    } cases[] = {{16384, 2700000}, {4096, 10400000}, {16384, 4000000000u}, {1 << 20, 100000}};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer writes the shadow of a whole 4 GiB chunk when it is freed
    // (half a GiB and seconds a case): the optimised build runs these.
    GTEST_SKIP() << "4 GiB chunks under a sanitizer";
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slot) + " bytes x " + std::to_string(c.max_entries));
        data_cache_s* dc = data_cache_init(c.slot, c.max_entries, DATA_CACHE_COPY);
        ASSERT_NE(nullptr, dc);
        for (unsigned k = 1; k <= 3; k++) EXPECT_EQ(1, data_cache_add(dc, k, data_of(k, c.slot).data()));
        for (unsigned k = 1; k <= 3; k++) {
            // A fresh zeroed buffer for each key, so bytes left from the previous key cannot pass
            // for a hit.
            std::vector<uint8_t> got(c.slot);
            ASSERT_EQ(1, data_cache_get_copy(dc, k, got.data())) << k;
            EXPECT_EQ(got, data_of(k, c.slot)) << k;
        }
        unsigned entries = 0;
        data_cache_stats(dc, &entries, nullptr, nullptr);
        EXPECT_EQ(3u, entries);
        // Cutting the chunk to what fits is silent: no captured line may mention the pool.
        EXPECT_EQ(0, logcap_count(logcap_take(), "pool"));
        data_cache_destroy(dc);
    }
}

TEST_F(DataCacheTest, KeysReplaceRemoveAndClear) {
    data_cache_s* dc = data_cache_init(8, 4, DATA_CACHE_COPY);
    ASSERT_NE(nullptr, dc);
    // Key 0 is not a valid key here; a null source and a null cache are refused in the same way,
    // with 0 and no crash.
    EXPECT_EQ(0, data_cache_add(dc, 0, data_of(0, 8).data()));
    EXPECT_EQ(0, data_cache_add(dc, 5, nullptr));
    EXPECT_EQ(0, data_cache_add(nullptr, 5, data_of(5, 8).data()));
    EXPECT_EQ(nullptr, data_cache_get(dc, 0));
    EXPECT_EQ(nullptr, data_cache_get(dc, 99));  // above the highest key

    ASSERT_EQ(1, data_cache_add(dc, 5, data_of(5, 8).data()));
    ASSERT_EQ(1, data_cache_add(dc, 5, data_of(5, 8, 1).data()));  // replaced in place
    unsigned entries = 0;
    data_cache_stats(dc, &entries, nullptr, nullptr);
    EXPECT_EQ(1u, entries);
    uint8_t out[8];
    ASSERT_EQ(1, data_cache_get_copy(dc, 5, out));
    EXPECT_EQ(0, memcmp(out, data_of(5, 8, 1).data(), 8));
    EXPECT_EQ(0, data_cache_get_copy(dc, 6, out));

    EXPECT_EQ(1, data_cache_remove(dc, 5));
    EXPECT_EQ(0, data_cache_remove(dc, 5));
    EXPECT_EQ(0, data_cache_remove(dc, 500));
    EXPECT_EQ(nullptr, data_cache_get(dc, 5));

    // A full cache, cleared, takes max entries new keys without evicting.
    for (unsigned k = 1; k <= 4; k++) data_cache_add(dc, k, data_of(k, 8).data());
    data_cache_clear(dc);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    unsigned highest = 1;
    data_cache_stats(dc, &entries, nullptr, &highest);
    EXPECT_EQ(0u, entries);
    EXPECT_EQ(0u, highest);
    // These four keys fill the cache to its limit of 4. All of them being found afterwards shows
    // that the clear gave back every entry.
    for (unsigned k = 10; k < 14; k++) ASSERT_EQ(1, data_cache_add(dc, k, data_of(k, 8).data()));
    for (unsigned k = 10; k < 14; k++) EXPECT_NE(nullptr, data_cache_get(dc, k)) << k;

    // A lowered limit is reached as new keys arrive.
    data_cache_set_max_entries(dc, 2);
    // The gets above left 10 as the oldest and 13 as the newest. With the limit now 2, this single
    // add drops 10, 11 and 12 and keeps 13 beside 20.
    ASSERT_EQ(1, data_cache_add(dc, 20, data_of(20, 8).data()));
    data_cache_stats(dc, &entries, nullptr, nullptr);
    EXPECT_EQ(2u, entries);
    EXPECT_NE(nullptr, data_cache_get(dc, 20));
    EXPECT_NE(nullptr, data_cache_get(dc, 13));
    EXPECT_EQ(nullptr, data_cache_get(dc, 10));
    data_cache_destroy(dc);
}

TEST_F(DataCacheTest, LockingModeIsBoundedAndAnswersNoGets) {
    // Slots used by different keys lie 4096 bytes apart, so with pages of that size each lock
    // covers a page of its own.
    std::vector<uint8_t> slots(4096 * 8, 1);
    data_cache_s* dc = data_cache_init(64, 3, DATA_CACHE_LOCK);
    ASSERT_NE(nullptr, dc);
    EXPECT_EQ(1, data_cache_add(dc, 1, &slots[0]));
    EXPECT_EQ(1, data_cache_add(dc, 1, &slots[0]));  // locked once
    unsigned entries = 0;
    data_cache_stats(dc, &entries, nullptr, nullptr);
    EXPECT_EQ(1u, entries);
    // The key is held, as the entry count shows, yet gets find nothing: in this mode callers read
    // the slot itself.
    EXPECT_EQ(nullptr, data_cache_get(dc, 1));
    uint8_t out[64];
    EXPECT_EQ(0, data_cache_get_copy(dc, 1, out));
    EXPECT_EQ(1, data_cache_add(dc, 2, &slots[4096]));
    EXPECT_EQ(1, data_cache_add(dc, 3, &slots[8192]));
    // At its limit: further slots are not locked, without a log line each.
    for (unsigned k = 4; k < 2000; k++) EXPECT_EQ(0, data_cache_add(dc, k, &slots[(k % 8) * 4096]));
    // A key that is already locked still answers 1 at the limit; only new keys are turned away.
    EXPECT_EQ(1, data_cache_add(dc, 2, &slots[4096]));
    data_cache_stats(dc, &entries, nullptr, nullptr);
    EXPECT_EQ(3u, entries);
    EXPECT_EQ(0, data_cache_remove(dc, 2));
    // Keys 4 to 1999 make 1996 refused adds, and not one of them may have logged.
    EXPECT_EQ(0u, logcap_take().size());
    data_cache_destroy(dc);
}

// Entries are uniform bytes naming their key and version; a torn copy shows mixed bytes.
bool uniform_for(const uint8_t* p, size_t n, unsigned key) {
    for (size_t i = 1; i < n; i++)
        if (p[i] != p[0]) return false;
    // A reader cannot know which version is current, so any of the 64 that the writers cycle
    // through will do. As 13 is odd they give 64 different bytes out of 256, and bytes of another
    // key are caught when they fall outside those.
    for (unsigned v = 0; v < 64; v++)
        if (p[0] == (uint8_t)(key * 7 + v * 13 + 1)) return true;
    return false;
}

// Three readers copy entries out while one writer keeps replacing, evicting and removing them.
// Every copy must consist of one repeated byte that belongs to the key asked for.
TEST_F(DataCacheTest, ReadersNeverSeeAnEntryBeingOverwritten) {
    const size_t n = 512;
    data_cache_s* dc = data_cache_init(n, 16, DATA_CACHE_COPY);
    ASSERT_NE(nullptr, dc);
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, hits{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&, t] {
            std::vector<uint8_t> buf(n);
            // Each thread has its own seed, and rand_r keeps its state there, so the readers share
            // no generator.
            unsigned seed = (unsigned)t + 7;
            while (!done.load(std::memory_order_relaxed)) {
                unsigned key = 1 + rand_r(&seed) % 40;
                // Copies into the thread's own buffer, so the check below runs on bytes that no
                // other thread can change.
                if (data_cache_get_copy(dc, key, buf.data())) {
                    hits++;
                    if (!uniform_for(buf.data(), n, key)) torn++;
                }
            }
        });
    }
    std::thread writer([&] {
        std::vector<std::vector<uint8_t>> versions;
        for (unsigned i = 0; i < 20000; i++) {
            unsigned key = 1 + i % 40;  // 40 keys through 16 entries: constant eviction
            auto d = data_of(key, n, i % 64);
            data_cache_add(dc, key, d.data());
            // 97 has no factor in common with 40, so the removals move through different keys
            // instead of hitting the same few.
            if (i % 97 == 0) data_cache_remove(dc, key);
        }
    });
    // The writer finishes before done is set, so the readers overlap all of its work. They are
    // joined before the cache is destroyed because they still use it until then.
    writer.join();
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(0, torn.load());
    data_cache_destroy(dc);
}

TEST_F(DataCacheTest, StoreReadsThroughItsCache) {
    store_tmpdir_s dir;
    vectpool_conf_s conf = {};
    conf.dir = dir.path.c_str();
    conf.persistent = 1;
    conf.numa_node = -1;
    // Far fewer entries than the 40 vectors added below, so reads through the store meet both hits
    // and misses.
    conf.cache_entries = 8;
    conf.cache_mode = DATA_CACHE_COPY;
    vector_manager_s* vm = vector_create(64, 64 * 16, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    ASSERT_NE(nullptr, vm->cache);
    for (unsigned i = 0; i < 40; i++) {
        unsigned id = 0;
        uint8_t* p = (uint8_t*)vector_add(vm, &id, 1);
        ASSERT_NE(nullptr, p);
        // The same byte as data_of(id, 64) in version 0, so uniform_for accepts a slot as well as
        // a cached copy.
        memset(p, (int)(id * 7 + 1), 64);
    }
    // A miss gives the slot itself and, asked to, caches it.
    EXPECT_EQ(vector_get(vm, 5), vector_get_cached(vm, 5, 0));
    // The read before this one passed 0 as its last argument, so the miss must not have filled the
    // cache.
    EXPECT_EQ(nullptr, data_cache_get(vm->cache, 5));
    EXPECT_EQ(vector_get(vm, 5), vector_get_cached(vm, 5, 1));
    const uint8_t* c = (const uint8_t*)vector_get_cached(vm, 5, 0);
    EXPECT_NE(vector_get(vm, 5), c);  // a copy now
    EXPECT_TRUE(uniform_for(c, 64, 5));
    // vector_cache with a source of the caller's, or the slot itself.
    auto other = data_of(6, 64, 3);
    vector_cache(vm, 6, other.data());
    EXPECT_EQ(0, memcmp(vector_get_cached(vm, 6, 0), other.data(), 64));
    vector_cache(vm, 7, nullptr);
    EXPECT_EQ(0, memcmp(vector_get_cached(vm, 7, 0), vector_get(vm, 7), 64));

    // Readers through the store while another thread refreshes the cache.
    std::atomic<bool> done{false};
    std::atomic<long> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; t++) {
        readers.emplace_back([&, t] {
            unsigned seed = (unsigned)t + 3;
            while (!done.load(std::memory_order_relaxed)) {
                // Ids run from 1 to 39. Id 0 is left out because the cache refuses key 0.
                unsigned id = 1 + rand_r(&seed) % 39;
                const uint8_t* p = (const uint8_t*)vector_get_cached(vm, id, 0);
                // The check reads through the returned pointer, so a cached result has to stay
                // whole after the call, while the main thread refreshes the same ids.
                if (!uniform_for(p, 64, id)) torn++;
            }
        });
    }
    for (unsigned i = 0; i < 20000; i++) {
        unsigned id = 1 + i % 39;
        auto d = data_of(id, 64, i % 64);
        vector_cache(vm, id, d.data());
    }
    done = true;
    // The readers must end before vector_destroy, since they call into the store and read its
    // memory.
    for (auto& r : readers) r.join();
    EXPECT_EQ(0, torn.load());
    vector_destroy(vm);

    // A locking cache pins slots and hands out the slots themselves.
    conf.cache_mode = DATA_CACHE_LOCK;
    // Opens the same persistent directory again after the first manager is destroyed; the 40
    // vectors are found without adding any.
    vm = vector_create(64, 64 * 16, 0, 1, &conf);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(40u, vector_count(vm));
    EXPECT_EQ(vector_get(vm, 9), vector_get_cached(vm, 9, 1));
    unsigned entries = 0;
    data_cache_stats(vm->cache, &entries, nullptr, nullptr);
    EXPECT_EQ(1u, entries);
    vector_destroy(vm);
}

}  // namespace
