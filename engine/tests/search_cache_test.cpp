// test-label: threaded
// Queries answered with the result cache's help are answered as well as the
// same queries asked with the cache off, whatever was asked or deleted
// before them: a query asked again after its answer was deleted, round after
// round, and a query for a stored vector asked right after an unrelated one
// on data whose queries all share one cache entry.
#include <gtest/gtest.h>

#include <stdio.h>

#include <random>
#include <vector>

#include "engine/cache_search.h"
#include "search_fixture.h"

namespace {

const int kDim = 32, kK = 10;

// The cache off for the life of one object.
struct CacheOff {
    CacheOff() { cache_search_set_enabled(0); }
    ~CacheOff() { cache_search_set_enabled(1); }
};

// n vectors uniform in [lo, hi).
std::vector<float> spread(int n, float lo, float hi, uint64_t seed) {
    std::vector<float> v = sfx::uniform(n, kDim, seed);
    for (float& x : v) x = lo + x * (hi - lo);
    return v;
}

// n vectors in tight clusters around `clusters` centres inside [lo, hi).
std::vector<float> clustered(int n, int clusters, float lo, float hi, uint64_t seed) {
    std::mt19937 g((uint32_t)seed);
    std::uniform_real_distribution<float> centre(lo + 0.1f * (hi - lo), hi - 0.1f * (hi - lo));
    std::normal_distribution<float> noise(0, 0.01f * (hi - lo));
    std::vector<float> c((size_t)clusters * kDim), v((size_t)n * kDim);
    for (float& x : c) x = centre(g);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < kDim; j++) v[(size_t)i * kDim + j] = c[(size_t)(i % clusters) * kDim + j] + noise(g);
    return v;
}

struct AgainCase {
    const char* name;
    int partitions;
    int radius;
    float hi;  // data in [0, hi): 100 gives every query an entry of its own, 1 one entry to all
};

const AgainCase kAgainCases[] = {
    {"1 partition, radius 200", 1, 200, 100},
    {"2 partitions, radius 64", 2, 64, 100},
    {"1 partition, radius 0, one shared entry", 1, 0, 1},
};

}  // namespace

// Query, delete what it answered, ask the identical query again, round after
// round: every answer is as near (recall@10 against brute force over the live
// vectors) as that of the same query asked with the cache off just before it,
// and full.
TEST(SearchCache, AskedAgainAfterItsAnswerWasDeleted) {
    const int n = sfx::size(8000, 2000, 800), queries = sfx::size(12, 5, 2), rounds = sfx::size(12, 5, 3);
    for (const AgainCase& c : kAgainCases) {
        std::vector<float> data = spread(n, 0, c.hi, 301);
        std::vector<float> qs = spread(queries, 0, c.hi, 302);
        sfx::Config cfg;
        cfg.partitions = c.partitions;
        cfg.index_threads = 2;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z) << c.name;
        ZolvexQuery* q = z->createQuerySession(c.radius, kK);
        std::vector<uint32_t> gone;
        double cached = 0, uncached = 0;
        int short_answers = 0;
        for (int i = 0; i < queries; i++) {
            const float* v = &qs[(size_t)i * kDim];
            for (int r = 0; r < rounds; r++) {
                const std::vector<uint32_t> truth = sfx::exact(data, kDim, v, kK, false, gone);
                std::vector<uint32_t> off;
                {
                    CacheOff o;
                    off = sfx::ask(q, v, kDim, kK);
                }
                std::vector<uint32_t> got = sfx::ask(q, v, kDim, kK);
                short_answers += got.size() != (size_t)kK;
                uncached += sfx::overlap(off.data(), (int)off.size(), truth);
                cached += sfx::overlap(got.data(), (int)got.size(), truth);
                for (uint32_t id : got) {
                    z->deleteVector(id);
                    gone.push_back(id);
                }
            }
        }
        const int asked = queries * rounds;
        printf("%s: recall@10 cache on %.4f, off %.4f\n", c.name, cached / asked, uncached / asked);
        EXPECT_GE(cached / asked, uncached / asked - 0.01) << c.name;
        EXPECT_EQ(0, short_answers) << c.name;
        q->destroy();
        z->destroy();
    }
}

// A query for a stored vector right after an unrelated query finds that
// vector as often as with the cache off. On data in [0, 1) or [-1, 1) every
// query falls on one cache entry, which holds the first query's answer.
TEST(SearchCache, StoredVectorFoundAfterAnUnrelatedQuery) {
    const int n = sfx::size(8000, 2000, 800), pairs = sfx::size(300, 60, 20);
    struct Case {
        const char* name;
        float lo, hi;
        int partitions;
        int clusters;  // 0: uniform
    };
    const Case cases[] = {
        {"uniform in [-1, 1), 2 partitions", -1, 1, 2, 0},
        {"clustered in [0, 1), 1 partition", 0, 1, 1, 40},
        {"clustered in [-1, 1), 1 partition", -1, 1, 1, 40},
        {"clustered in [-1, 1), 2 partitions", -1, 1, 2, 40},
    };
    for (const Case& c : cases) {
        std::vector<float> data = c.clusters ? clustered(n, c.clusters, c.lo, c.hi, 303) : spread(n, c.lo, c.hi, 303);
        std::vector<float> others = c.clusters ? clustered(pairs, c.clusters, c.lo, c.hi, 304) : spread(pairs, c.lo, c.hi, 304);
        sfx::Config cfg;
        cfg.partitions = c.partitions;
        cfg.index_threads = 2;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z) << c.name;
        ZolvexQuery* q = z->createQuerySession(0, kK);
        std::mt19937 pick(305);
        std::vector<uint32_t> targets;
        for (int i = 0; i < pairs; i++) targets.push_back(pick() % (uint32_t)n);
        auto found = [&]() {
            int hits = 0;
            for (int i = 0; i < pairs; i++) {
                sfx::ask(q, &others[(size_t)i * kDim], kDim, kK);
                std::vector<uint32_t> got = sfx::ask(q, &data[(size_t)targets[i] * kDim], kDim, kK);
                hits += !got.empty() && got[0] == targets[i];
            }
            return hits;
        };
        int without;
        {
            CacheOff o;
            without = found();
        }
        const int with = found();
        printf("%s: stored vector found first %d of %d with the cache, %d without\n", c.name, with, pairs, without);
        EXPECT_GE(with, without) << c.name;
        q->destroy();
        z->destroy();
    }
}
