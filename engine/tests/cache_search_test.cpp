#include "engine/cache_search.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <xxhash.h>

#include "runtime/clock.h"
#include "storage/pers_hash.h"
#include "storage/vectpool.h"

namespace {

vectpool_conf_s memory_conf() {
    vectpool_conf_s c;
    memset(&c, 0, sizeof c);
    c.numa_node = -1;
    return c;
}

uint64_t hash_words(std::vector<uint32_t> w) { return XXH64(w.data(), w.size() * 4, 0); }

// Each test has a cache of its own: the fixture is its only user.
class CacheSearch : public ::testing::Test {
  protected:
    vectpool_conf_s conf = memory_conf();
    uint32_t tag = 0;
    void SetUp() override {
        ASSERT_EQ(0, cache_search_init(8, &conf));
        tag = cache_search_new_tag();
    }
    void TearDown() override { cache_search_destroy(); }

    int get(const std::vector<float>& v, uint16_t bound, cache_results_s* out, std::vector<uint32_t>* ids,
            uint32_t max = CACHE_SEARCH_MAX_IDS, int partition = 0, uint32_t t = 0) {
        ids->assign(CACHE_SEARCH_MAX_IDS, 0);
        out->ids = ids->data();
        return cache_search_results_get(v.data(), (int)v.size(), bound, partition, t ? t : tag, out, max);
    }
    int set(const std::vector<float>& v, uint16_t bound, const std::vector<uint32_t>& ids, int partition = 0,
            uint32_t t = 0) {
        return cache_search_results_set(v.data(), (int)v.size(), bound, partition, t ? t : tag, 7, ids.data(),
                                        (uint32_t)ids.size());
    }
    // get's code for a query b after a store for a.
    int code_after(const std::vector<float>& a, const std::vector<float>& b, int pb = 0, uint32_t tb = 0) {
        const uint32_t t = cache_search_new_tag();
        EXPECT_EQ(0, set(a, 100, {1, 2, 3}, 0, t));
        cache_results_s out{};
        std::vector<uint32_t> ids;
        return get(b, 100, &out, &ids, CACHE_SEARCH_MAX_IDS, pb, tb ? tb : t);
    }
};

// Words: components truncated toward zero to 32-bit words (out of range held
// at the ends, NaN 0); near clears bit 0; coarse masks by magnitude and adds
// partition and tag.
TEST_F(CacheSearch, KeysFollowTheWordRules) {
    struct Word {
        float component;
        uint32_t word;
    } words[] = {{-1.7f, 0xFFFFFFFF},         {-0.7f, 0},           {2.9f, 2},           {0.9f, 0},
                 {1e10f, 0x7FFFFFFF},         {-1e10f, 0x80000000}, {NAN, 0},            {4e9f, 0x7FFFFFFF},
                 {-2147483648.0f, 0x80000000}, {INFINITY, 0x7FFFFFFF}, {2147483520.0f, 0x7FFFFF80}};
    for (const Word& w : words) {
        cache_keys_s k;
        const float v[1] = {w.component};
        cache_vector_to_key(v, 1, 0, 0, &k);
        EXPECT_EQ(hash_words({w.word & ~1u}), k.near) << w.component;
        EXPECT_EQ(XXH64(v, 4, 0), k.exact) << w.component;
    }
    struct Mask {
        float component;
        uint32_t coarse;
    } masks[] = {{15, 14}, {17, 16}, {18, 16}, {31, 28}, {33, 32},  {63, 56},
                 {64, 64}, {255, 240}, {256, 256}, {300, 288}, {-1, 0xFFFFFFE0}};
    for (const Mask& m : masks) {
        cache_keys_s k;
        const float v[1] = {m.component};
        EXPECT_EQ(hash_words({m.coarse, 5, 9}), cache_vector_to_key(v, 1, 5, 9, &k)) << m.component;
        EXPECT_EQ(k.coarse, hash_words({m.coarse, 5, 9}));
    }
    // Long vectors are hashed in pieces: the same keys as in one piece.
    std::vector<float> v(1000);
    std::vector<uint32_t> near, coarse;
    for (size_t i = 0; i < v.size(); i++) {
        v[i] = (float)i * 0.75f;
        near.push_back((uint32_t)(int32_t)v[i] & ~1u);
    }
    for (uint32_t w : near)
        coarse.push_back(w < 16 ? w & ~1u : w < 32 ? w & ~3u : w < 64 ? w & ~7u : w < 256 ? w & ~15u : w & ~31u);
    coarse.push_back(3);
    coarse.push_back(0xABCDEF);
    cache_keys_s k;
    EXPECT_EQ(hash_words(coarse), cache_vector_to_key(v.data(), 1000, 3, 0xABCDEF, &k));
    EXPECT_EQ(hash_words(near), k.near);
    EXPECT_EQ(XXH64(v.data(), 4000, 0), k.exact);
}

// What a query is answered with after another's store.
TEST_F(CacheSearch, CodesByKey) {
    const uint32_t other = cache_search_new_tag();
    struct Row {
        const char* what;
        std::vector<float> a, b;
        int partition_b;
        bool other_index;
        int code;
    } rows[] = {
        {"the same vector", {0.9f, 0.5f}, {0.9f, 0.5f}, 0, false, 0},
        {"0.9 and 0.91: near, never exact", {0.9f}, {0.91f}, 0, false, 1},
        {"0.9 and 1.1: words 0 and 1", {0.9f}, {1.1f}, 0, false, 1},
        {"17 and 18: coarse only", {17}, {18}, 0, false, 2},
        {"17 and 40: another entry", {17}, {40}, 0, false, -1},
        {"another partition", {0.9f}, {0.9f}, 1, false, -1},
        {"another index", {0.9f}, {0.9f}, 0, true, -1},
    };
    for (const Row& r : rows) EXPECT_EQ(r.code, code_after(r.a, r.b, r.partition_b, r.other_index ? other : 0)) << r.what;
}

// Every unit vector truncates to the same words: only the very vector may be
// answered as exact.
TEST_F(CacheSearch, DifferentUnitVectorsAreNeverExactHits) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g;
    std::vector<std::vector<float>> vs;
    for (int i = 0; i < 20; i++) {
        std::vector<float> v(784);
        double n = 0;
        for (float& x : v) {
            x = g(rng);
            n += (double)x * x;
        }
        for (float& x : v) x = (float)(x / sqrt(n));
        vs.push_back(v);
    }
    for (size_t i = 0; i + 1 < vs.size(); i++) {
        EXPECT_EQ(1, code_after(vs[i], vs[i + 1])) << i;
        EXPECT_EQ(0, code_after(vs[i], vs[i])) << i;
    }
}

TEST_F(CacheSearch, BoundsCountsAndCopies) {
    const std::vector<float> q = {3.5f, -2.25f, 100};
    std::vector<uint32_t> thirty(30), many(300);
    for (uint32_t i = 0; i < 300; i++) many[i] = 1000 + i;
    for (uint32_t i = 0; i < 30; i++) thirty[i] = 10 + i;
    cache_results_s out{};
    std::vector<uint32_t> ids;

    EXPECT_EQ(-1, get(q, 100, &out, &ids));  // empty entry
    ASSERT_EQ(0, set(q, 100, thirty));
    EXPECT_EQ(2, get(q, 200, &out, &ids));  // stored with a smaller bound
    EXPECT_EQ(0, get(q, 100, &out, &ids, 10));
    EXPECT_EQ(10, out.count);
    EXPECT_EQ(100, out.bound);
    EXPECT_EQ(7u, out.elapsed);
    EXPECT_EQ(std::vector<uint32_t>(thirty.begin(), thirty.begin() + 10), std::vector<uint32_t>(ids.begin(), ids.begin() + 10));
    EXPECT_EQ(0u, ids[10]);

    ASSERT_EQ(0, set(q, 200, many));  // larger bound: overwrites, keeps 220
    EXPECT_EQ(0, get(q, 200, &out, &ids));
    EXPECT_EQ(CACHE_SEARCH_MAX_IDS, out.count);
    EXPECT_EQ(std::vector<uint32_t>(many.begin(), many.begin() + CACHE_SEARCH_MAX_IDS), ids);

    ASSERT_EQ(0, set(q, 50, thirty));  // a smaller bound over a fresh entry: kept
    EXPECT_EQ(0, get(q, 200, &out, &ids));
    EXPECT_EQ(1000u, ids[0]);
    EXPECT_EQ(200, out.bound);
}

TEST_F(CacheSearch, StaleAfterInvalidation) {
    const std::vector<float> q = {1, 2, 3, 4};
    cache_results_s out{};
    std::vector<uint32_t> ids;
    ASSERT_EQ(0, set(q, 100, {5, 6}));
    EXPECT_EQ(0, get(q, 100, &out, &ids));
    zolvex::usleep(20);  // the clock counts microseconds
    cache_search_invalidate();
    EXPECT_EQ(2, get(q, 100, &out, &ids));
    EXPECT_EQ(5u, ids[0]);
    zolvex::usleep(20);
    ASSERT_EQ(0, set(q, 10, {8}));  // a stale entry takes any store
    EXPECT_EQ(0, get(q, 10, &out, &ids));
    EXPECT_EQ(1, out.count);
    EXPECT_EQ(8u, ids[0]);
}

// An entry stamped with the start of its search is stale for an add made
// while that search ran, though it was stored after the add.
TEST_F(CacheSearch, StampedWithWhatTheSearchSaw) {
    const std::vector<float> q = {1, 2, 3, 4};
    cache_results_s out{};
    std::vector<uint32_t> ids;
    const uint32_t found[] = {5, 6};
    const uint64_t started = time_usec();
    zolvex::usleep(20);
    cache_search_invalidate();  // an add while the search runs
    zolvex::usleep(20);
    ASSERT_EQ(0, cache_search_results_set_at(q.data(), (int)q.size(), 100, 0, tag, 0, found, 2, started));
    EXPECT_EQ(2, get(q, 100, &out, &ids));
    // A search that began after the add stores a fresh entry over it.
    const uint64_t later = time_usec();
    const uint32_t again[] = {7};
    ASSERT_EQ(0, cache_search_results_set_at(q.data(), (int)q.size(), 100, 0, tag, 0, again, 1, later));
    EXPECT_EQ(0, get(q, 100, &out, &ids));
    EXPECT_EQ(7u, ids[0]);
}

// The cache lives while it has users; without one every call is a miss, and
// a cache made again starts empty.
TEST_F(CacheSearch, UsersAndMissingCache) {
    const std::vector<float> q = {9};
    cache_results_s out{};
    std::vector<uint32_t> ids;
    ASSERT_EQ(0, set(q, 100, {4}));
    ASSERT_EQ(0, cache_search_init(8, &conf));  // a second user
    cache_search_destroy();
    EXPECT_EQ(0, get(q, 100, &out, &ids));
    cache_search_destroy();  // the last one
    EXPECT_EQ(nullptr, cache_search_table());
    EXPECT_EQ(-1, get(q, 100, &out, &ids));
    EXPECT_EQ(-1, set(q, 100, {4}));
    cache_search_invalidate();
    EXPECT_EQ(0u, cache_search_entry_count());
    cache_search_destroy();  // no user: nothing happens

    ASSERT_EQ(0, cache_search_init(8, nullptr));  // for the fixture's destroy
    EXPECT_EQ(-1, get(q, 100, &out, &ids));
    EXPECT_EQ(1u, cache_search_entry_count());  // the empty entry that get made
}

// Turned off, the cache finds nothing and keeps nothing; back on, it answers
// what it held before.
TEST_F(CacheSearch, SwitchedOff) {
    const std::vector<float> q = {1, 2, 3, 4}, r = {5, 6, 7, 8};
    cache_results_s out{};
    std::vector<uint32_t> ids;
    ASSERT_EQ(0, set(q, 100, {5, 6}));
    cache_search_set_enabled(0);
    EXPECT_EQ(-1, get(q, 100, &out, &ids));
    EXPECT_EQ(0, set(r, 100, {7}));
    cache_search_set_enabled(1);
    EXPECT_EQ(0, get(q, 100, &out, &ids));
    EXPECT_EQ(5u, ids[0]);
    EXPECT_EQ(-1, get(r, 100, &out, &ids));
}

TEST_F(CacheSearch, TagsNeverRepeat) {
    std::vector<uint32_t> tags;
    for (int i = 0; i < 1000; i++) tags.push_back(cache_search_new_tag());
    for (size_t i = 1; i < tags.size(); i++) {
        EXPECT_NE(0u, tags[i]);
        EXPECT_GT(tags[i], tags[i - 1]);
    }
}

// Distinct queries past the bound: the entries and the store's slots stay
// within it, the newest entries stay answerable and the oldest go.
TEST_F(CacheSearch, BoundHoldsAtItsDefault) {
    pers_hash_table_s* t = cache_search_table();
    ASSERT_NE(nullptr, t);
    const uint32_t one[1] = {1};
    const uint32_t keys = CACHE_SEARCH_MAX_ENTRIES + 1000;
    for (uint32_t i = 0; i < keys; i++) {
        // Components in steps of 32 keep every coarse key apart.
        const float v[2] = {(float)(i % 1024) * 32, (float)(i / 1024) * 32};
        ASSERT_EQ(0, cache_search_results_set(v, 2, 100, 0, tag, 1, one, 1));
    }
    EXPECT_LE(cache_search_entry_count(), CACHE_SEARCH_MAX_ENTRIES);
    EXPECT_GE(cache_search_entry_count(), CACHE_SEARCH_MAX_ENTRIES - CACHE_SEARCH_DROP_BATCH);
    EXPECT_LE(t->storage->size(), CACHE_SEARCH_MAX_ENTRIES + 2);  // + the record and slot 0
    cache_results_s out{};
    std::vector<uint32_t> ids;
    const uint32_t last = keys - 1;
    EXPECT_EQ(0, get({(float)(last % 1024) * 32, (float)(last / 1024) * 32}, 100, &out, &ids));
    EXPECT_EQ(-1, get({0, 0}, 100, &out, &ids));  // the oldest went
}

// A million distinct queries (under a lowered bound, which keeps the table's
// chains short and the test fast): memory stays flat throughout.
TEST_F(CacheSearch, BoundHoldsAfterAMillionDistinctKeys) {
    const unsigned max = 2048;
    cache_search_set_max_entries(max);
    pers_hash_table_s* t = cache_search_table();
    const uint32_t one[1] = {1};
    cache_results_s out{};
    uint32_t got[CACHE_SEARCH_MAX_IDS];
    out.ids = got;
    for (uint32_t i = 0; i < 1000000; i++) {
        const float v[2] = {(float)(i % 1024) * 32, (float)(i / 1024) * 32};
        // A new query: a miss that makes its entry, then the store.
        ASSERT_EQ(-1, cache_search_results_get(v, 2, 100, 0, tag, &out, CACHE_SEARCH_MAX_IDS));
        ASSERT_EQ(0, cache_search_results_set(v, 2, 100, 0, tag, 1, one, 1));
        if (i % 4096 == 0) {
            ASSERT_LE(cache_search_entry_count(), max);
            ASSERT_LE(t->storage->size(), max + 2);
        }
    }
    EXPECT_LE(cache_search_entry_count(), max);
    EXPECT_LE(t->storage->size(), max + 2);
    cache_search_set_max_entries(0);
}

}  // namespace
