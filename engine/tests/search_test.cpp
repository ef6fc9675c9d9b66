// test-label: threaded
// Query sessions through the public interface: exact answers, the result
// cache on the query path, deletions, exclusions and filter callbacks, the
// inner-product metric, continuations, refusals while a query is in flight,
// and queries on an index that holds nothing.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "graph_fixture.h"
#include "search_fixture.h"

namespace {

const int kDim = 32;

// 3,000 clustered vectors, two partitions, indexed inline (a graph that is
// the same in every run).
class SearchIndex : public ::testing::Test {
protected:
    static const int kCount = sfx::size(3000, 1000, 600);
    Zolvex* z = nullptr;
    std::vector<float> data;
    void SetUp() override {
        data = gfx_clustered(kCount, kDim, 10, 7);
        sfx::Config c;
        c.partitions = 2;
        z = sfx::build(data, kDim, c);
        ASSERT_NE(nullptr, z);
    }
    void TearDown() override {
        if (z) z->destroy();
    }
    const float* vec(uint32_t id) const { return &data[(size_t)id * kDim]; }
};

bool contains(const std::vector<uint32_t>& v, uint32_t id) { return std::find(v.begin(), v.end(), id) != v.end(); }

// Excludes the ids the listener names.
struct RejectSet : ZolvexQueryListener {
    std::set<uint32_t> rejected;
    bool all = false;
    std::atomic<int> results{0};
    int ZolvexOnFilter(ZolvexQuery*, uint32_t id) override { return all || rejected.count(id) ? 1 : 0; }
    void ZolvexOnResult(ZolvexQuery*) override { results++; }
};

}  // namespace

// A stored vector asked for comes back first at distance 0; distances are
// the metric's, nearest first.
TEST_F(SearchIndex, StoredVectorFirstAtDistanceZero) {
    ZolvexQuery* q = z->createQuerySession();
    for (uint32_t id = 0; id < kCount; id += 97) {
        ASSERT_EQ(0, q->query(vec(id), kDim, 10));
        zolvex_results_s* r = q->getResults(0);
        ASSERT_EQ(10, r->count);
        EXPECT_EQ(id, r->ids[0]);
        EXPECT_EQ(0.0f, r->dists[0]);
        for (int i = 1; i < r->count; i++) {
            EXPECT_LE(r->dists[i - 1], r->dists[i]);
            EXPECT_FLOAT_EQ(z->distance(r->ids[i], vec(id)), r->dists[i]);
        }
    }
    q->destroy();
}

// Unit vectors share their coarse cache keys: each query one after the other
// still gets its own answer, never the cached one of another vector.
TEST(Search, EachQueryGetsItsOwnAnswer) {
    const int dim = 16, n = sfx::size(2000, 1000, 500);
    std::vector<float> data = sfx::unit(n, dim, 3);
    Zolvex* z = sfx::build(data, dim, sfx::Config());
    ASSERT_NE(nullptr, z);
    ZolvexQuery* q = z->createQuerySession();
    for (int round = 0; round < 2; round++)
        for (uint32_t id = 0; id < 60; id++) {
            std::vector<uint32_t> got = sfx::ask(q, &data[(size_t)id * dim], dim, 10);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(id, got[0]) << "round " << round;
        }
    q->destroy();
    z->destroy();
}

// Deleted vectors never come back, also when the identical query is asked
// again (the cached path), and the answer is still full.
TEST_F(SearchIndex, DeletedNeverComeBack) {
    ZolvexQuery* q = z->createQuerySession();
    const float* v = vec(5);
    std::vector<uint32_t> before = sfx::ask(q, v, kDim, 10);
    ASSERT_EQ(10u, before.size());
    // The whole first answer and more: the nearest 15.
    std::vector<uint32_t> gone = sfx::exact(data, kDim, v, 15);
    for (uint32_t id : gone) z->deleteVector(id);
    std::vector<uint32_t> truth = sfx::exact(data, kDim, v, 10, false, gone);
    for (int round = 0; round < 3; round++) {
        ZolvexQuery* s = round == 2 ? z->createQuerySession() : q;
        std::vector<uint32_t> got = sfx::ask(s, v, kDim, 10);
        ASSERT_EQ(10u, got.size()) << "round " << round;
        for (uint32_t id : got) EXPECT_FALSE(contains(gone, id)) << "deleted id " << id << " round " << round;
        EXPECT_GE(sfx::overlap(got.data(), (int)got.size(), truth), 0.8) << "round " << round;
        if (s != q) s->destroy();
    }
    // Undeleted, the vector is found again.
    z->deleteVector(5, 1);
    std::vector<uint32_t> back = sfx::ask(q, v, kDim, 10);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(5u, back[0]);
    q->destroy();
}

// Exclusions by filter() and by a filter callback hold on a repeated
// identical query; a filter that rejects everything gives an empty answer;
// a filtered search never answers for a session without the filter.
TEST_F(SearchIndex, ExclusionsAndFilterCallbacks) {
    const float* v = vec(11);
    std::vector<uint32_t> near = sfx::exact(data, kDim, v, 5);

    // The first search of this vector runs with a filter callback.
    RejectSet odd;
    for (uint32_t id = 1; id < kCount; id += 2) odd.rejected.insert(id);
    ZolvexQuery* cb = z->createQuerySession();
    cb->setListener(&odd, 1);
    for (int round = 0; round < 2; round++) {
        // The vector itself (id 11) is rejected too.
        std::vector<uint32_t> got = sfx::ask(cb, v, kDim, 10);
        ASSERT_EQ(10u, got.size());
        for (uint32_t id : got) EXPECT_EQ(0u, id % 2) << "rejected id " << id << " round " << round;
    }
    // The result callback follows the answer.
    for (int i = 0; i < 5000 && odd.results.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(2, odd.results.load());

    // The same query without a filter is answered in full.
    ZolvexQuery* plain = z->createQuerySession();
    std::vector<uint32_t> got = sfx::ask(plain, v, kDim, 10);
    ASSERT_EQ(10u, got.size());
    EXPECT_EQ(11u, got[0]) << "a filtered answer was reused for a session without the filter";
    EXPECT_GE(sfx::overlap(got.data(), 10, sfx::exact(data, kDim, v, 10)), 0.9);
    plain->destroy();

    ZolvexQuery* ex = z->createQuerySession();
    for (uint32_t id : near) ASSERT_EQ(0, ex->filter(id));
    for (int round = 0; round < 2; round++) {
        got = sfx::ask(ex, v, kDim, 10);
        ASSERT_EQ(10u, got.size());
        for (uint32_t id : near) EXPECT_FALSE(contains(got, id)) << "excluded id " << id << " round " << round;
    }
    ex->destroy();

    RejectSet none;
    none.all = true;
    cb->setListener(&none, 1);
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(0, cb->query(v, kDim, 10));
        EXPECT_EQ(0, cb->getResultIds(0)->count) << "round " << round;
    }
    // Without the filter the session answers again.
    cb->setListener(nullptr, 0);
    EXPECT_EQ(10u, sfx::ask(cb, v, kDim, 10).size());
    cb->destroy();
}

// Exclusions outlive a larger k (the result block is regrown) and keep
// working past the 32 ids the first filter set holds. One partition, so that
// a cached answer holds all of the excluded ids.
TEST(Search, ExclusionsSurviveLargerKAndGrow) {
    const int kCount = sfx::size(3000, 1000, 600);
    std::vector<float> data = gfx_clustered(kCount, kDim, 10, 7);
    Zolvex* z = sfx::build(data, kDim, sfx::Config());
    ASSERT_NE(nullptr, z);
    const float* v = &data[23 * kDim];
    std::vector<uint32_t> order = sfx::exact(data, kDim, v, 120);
    // Another session leaves this query's answer in the cache.
    ZolvexQuery* other = z->createQuerySession();
    ASSERT_EQ(20u, sfx::ask(other, v, kDim, 20).size());
    other->destroy();

    ZolvexQuery* q = z->createQuerySession(0, 10);
    std::vector<uint32_t> excluded(order.begin(), order.begin() + 35);
    for (uint32_t id : excluded) ASSERT_EQ(0, q->filter(id));
    // k 20 regrows the block of a session made for 10.
    std::vector<uint32_t> got = sfx::ask(q, v, kDim, 20);
    ASSERT_EQ(20u, got.size());
    for (uint32_t id : got) EXPECT_FALSE(contains(excluded, id)) << "excluded id " << id << " after the regrow";
    EXPECT_GE(sfx::overlap(got.data(), 20, sfx::exact(data, kDim, v, 20, false, excluded)), 0.85);

    // 40 more: 75 in all.
    excluded.assign(order.begin(), order.begin() + 75);
    for (size_t i = 35; i < excluded.size(); i++) ASSERT_EQ(0, q->filter(excluded[i])) << "exclusion " << i + 1;
    for (int k : {20, 40}) {
        got = sfx::ask(q, v, kDim, k);
        ASSERT_EQ((size_t)k, got.size());
        for (uint32_t id : got) EXPECT_FALSE(contains(excluded, id)) << "excluded id " << id << " k " << k;
        EXPECT_GE(sfx::overlap(got.data(), k, sfx::exact(data, kDim, v, k, false, excluded)), 0.85) << "k " << k;
    }
    q->destroy();
    z->destroy();
}

// Views handed out of a session's block stay readable after queries that
// need larger blocks, until the session ends; a block nobody viewed is not
// kept. (Under ASan a read of a freed block fails the test.)
TEST_F(SearchIndex, ViewsOfSmallerBlocksStayReadable) {
    ZolvexQuery* q = z->createQuerySession(0, 5);
    struct seen_s {
        const uint32_t* ids;
        const float* dists;
        zolvex_results_s* record;
        std::vector<uint32_t> answer;
    };
    std::vector<seen_s> seen;
    for (int k : {5, 12, 30, 31, 200, 2500}) {
        ASSERT_EQ(0, q->query(vec((uint32_t)(seen.size() * 7)), kDim, k));
        zolvex_result_ids_s* ids = q->getResultIds(0);
        ASSERT_NE(nullptr, ids);
        ASSERT_EQ(0, ids->alloced);
        zolvex_result_dists_s* dists = q->getResultDists(0);
        zolvex_results_s* record = q->getResults(0);
        ASSERT_EQ(ids->count, record->count);
        seen.push_back({ids->ids, dists->dists, record, std::vector<uint32_t>(ids->ids, ids->ids + ids->count)});
    }
    // A session that never views regrows without keeping anything.
    ZolvexQuery* copies = z->createQuerySession(0, 5);
    for (int k : {5, 50, 500}) EXPECT_EQ((size_t)k, sfx::ask(copies, vec(1), kDim, k).size());
    copies->destroy();
    for (size_t i = 0; i + 1 < seen.size(); i++) {
        // Each earlier view still shows its own answer when a larger block
        // took over, or the next answer when the block stayed.
        const seen_s& s = seen[i];
        const std::vector<uint32_t>& next = seen[i + 1].answer;
        std::vector<uint32_t> now(s.ids, s.ids + s.answer.size());
        if (now == s.answer) {
            EXPECT_EQ((int)s.answer.size(), s.record->count) << "view " << i;
        } else {
            EXPECT_TRUE(next.size() >= now.size() && std::equal(now.begin(), now.end(), next.begin())) << "view " << i;
            EXPECT_EQ((int)next.size(), s.record->count) << "view " << i;
        }
        for (size_t j = 1; j < now.size(); j++) EXPECT_LE(s.dists[j - 1], s.dists[j]) << "view " << i;
    }
    q->destroy();
}

// Inner product: the stored vector with the largest dot product comes first.
TEST(Search, InnerProductTopAnswer) {
    const int dim = 16, n = sfx::size(2000, 1000, 500);
    // Lengths from 0.5 to 2, so that the largest dot product is not the nearest direction alone.
    std::vector<float> data = sfx::unit(n, dim, 5);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < dim; j++) data[(size_t)i * dim + j] *= 0.5f + 1.5f * (float)(i % 101) / 100.0f;
    sfx::Config c;
    c.inner_product = true;
    Zolvex* z = sfx::build(data, dim, c);
    ASSERT_NE(nullptr, z);
    std::vector<float> queries = sfx::unit(50, dim, 55);
    ZolvexQuery* q = z->createQuerySession(100);
    int hits = 0;
    for (int i = 0; i < 50; i++) {
        const float* v = &queries[(size_t)i * dim];
        ASSERT_EQ(0, q->query(v, dim, 10));
        zolvex_results_s* r = q->getResults(0);
        ASSERT_EQ(10, r->count);
        std::vector<uint32_t> best = sfx::exact(data, dim, v, 1, true);
        hits += r->ids[0] == best[0];
        // Ranked by 1 - dot product, nearest first.
        float dot = 0;
        for (int j = 0; j < dim; j++) dot += v[j] * data[(size_t)r->ids[0] * dim + j];
        EXPECT_NEAR(1.0f - dot, r->dists[0], 1e-4);
        for (int j = 1; j < r->count; j++) EXPECT_LE(r->dists[j - 1], r->dists[j]);
    }
    EXPECT_GE(hits, 49);
    q->destroy();
    z->destroy();
}

// more() five times after k 10 on two partitions: no id twice, and the 60
// ids are brute force's nearest 60.
TEST_F(SearchIndex, MoreContinuesWithoutRepeats) {
    ZolvexQuery* q = z->createQuerySession(64);
    double recall = 0;
    const int kQueries = 10;
    for (int i = 0; i < kQueries; i++) {
        const float* v = vec((uint32_t)(i * 137 % kCount));
        std::vector<uint32_t> all = sfx::ask(q, v, kDim, 10);
        ASSERT_EQ(10u, all.size());
        for (int round = 0; round < 5; round++) {
            ASSERT_EQ(0, q->more());
            zolvex_results_s* r = q->getResults(0);
            ASSERT_EQ(10, r->count) << "query " << i << " round " << round;
            all.insert(all.end(), r->ids, r->ids + r->count);
        }
        std::set<uint32_t> unique(all.begin(), all.end());
        EXPECT_EQ(all.size(), unique.size()) << "an id came back in query " << i;
        recall += sfx::overlap(all.data(), (int)all.size(), sfx::exact(data, kDim, v, 60));
    }
    EXPECT_GE(recall / kQueries, 0.95);
    q->destroy();
}

// A small index runs dry: continuations end empty and never start over.
TEST(Search, MoreRunsDryWithoutRepeats) {
    const int dim = 8, n = 25;
    std::vector<float> data = sfx::uniform(n, dim, 9);
    sfx::Config c;
    c.partitions = 2;
    Zolvex* z = sfx::build(data, dim, c);
    ASSERT_NE(nullptr, z);
    ZolvexQuery* q = z->createQuerySession();
    std::vector<uint32_t> all = sfx::ask(q, &data[0], dim, 10);
    for (int round = 0; round < 5; round++) {
        ASSERT_EQ(0, q->more());
        std::vector<uint32_t> got = sfx::ids(q);
        all.insert(all.end(), got.begin(), got.end());
    }
    std::set<uint32_t> unique(all.begin(), all.end());
    EXPECT_EQ(all.size(), unique.size()) << "an id came back";
    EXPECT_EQ((size_t)n, unique.size());
    q->destroy();
    z->destroy();
}

namespace {

// Holds the query in its filter callback until released.
struct Gate : ZolvexQueryListener {
    std::atomic<bool> entered{false}, open{false};
    int ZolvexOnFilter(ZolvexQuery*, uint32_t) override {
        entered = true;
        while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    void ZolvexOnResult(ZolvexQuery*) override {}
};

}  // namespace

// A session with a query in flight refuses another query, more and refine,
// and the running query is untouched.
TEST_F(SearchIndex, InFlightRefusals) {
    Gate gate;
    ZolvexQuery* q = z->createQuerySession();
    q->setListener(&gate, 1);
    ASSERT_EQ(0, q->query(vec(42), kDim, 10));
    for (int i = 0; i < 5000 && !gate.entered; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gate.entered);
    EXPECT_EQ(-1, q->query(vec(43), kDim, 10));
    EXPECT_EQ(-1, q->more());
    EXPECT_EQ(-1, q->refine());
    gate.open = true;
    std::vector<uint32_t> got = sfx::ids(q);
    ASSERT_EQ(10u, got.size());
    EXPECT_EQ(42u, got[0]);
    // Idle again: refine and more are taken.
    EXPECT_EQ(0, q->refine());
    EXPECT_EQ(42u, sfx::ids(q).at(0));
    EXPECT_EQ(0, q->more());
    EXPECT_EQ(10u, sfx::ids(q).size());
    q->destroy();
}

// A radius outside 0 to 65,535 is refused where it is set, on the session
// and at its creation; k above 32,767 is refused by the query. A refused
// query leaves nothing to continue: more and refine return -1 as before any
// query, until a query is taken again. A large k is answered in full,
// nearest first.
TEST_F(SearchIndex, LimitsOfKAndRadius) {
    EXPECT_EQ(nullptr, z->createQuerySession(65536));
    EXPECT_EQ(nullptr, z->createQuerySession(-1));
    ZolvexQuery* q = z->createQuerySession(65535);
    ASSERT_NE(nullptr, q);
    ASSERT_EQ(0, q->setRadius(7));
    for (int radius : {-1, 65536, 70000, 0x7FFFFFFF}) EXPECT_EQ(-1, q->setRadius(radius)) << radius;
    // The radius stayed 7: a query is taken.
    ASSERT_EQ(0, q->query(vec(1), kDim, 10));
    EXPECT_EQ(10u, sfx::ids(q).size());
    EXPECT_EQ(0, q->more());
    EXPECT_EQ(10u, sfx::ids(q).size());
    for (int radius : {65535, 0}) EXPECT_EQ(0, q->setRadius(radius)) << radius;

    struct {
        int dim, k;
    } refused[] = {{kDim, 32768}, {kDim, 0x7FFFFFFF}, {kDim + 1, 10}, {0, 10}};
    for (const auto& r : refused) {
        ASSERT_EQ(0, q->query(vec(2), kDim, 10));
        EXPECT_EQ(2u, sfx::ids(q).at(0));
        EXPECT_EQ(-1, q->query(vec(3), r.dim, r.k)) << r.dim << " " << r.k;
        EXPECT_EQ(-1, q->more()) << r.dim << " " << r.k;
        EXPECT_EQ(-1, q->refine()) << r.dim << " " << r.k;
    }
    const int k = 500;
    ASSERT_EQ(0, q->query(vec(1), kDim, k));
    zolvex_results_s* r = q->getResults(0);
    ASSERT_EQ(k, r->count);
    std::set<uint32_t> unique(r->ids, r->ids + r->count);
    EXPECT_EQ((size_t)k, unique.size());
    for (int i = 1; i < r->count; i++) EXPECT_LE(r->dists[i - 1], r->dists[i]);
    EXPECT_GE(sfx::overlap(r->ids, k, sfx::exact(data, kDim, vec(1), k)), 0.95);
    EXPECT_EQ(0, q->more());
    q->destroy();
}

// On an index that holds nothing every call completes: a query is refused,
// and so are more and refine (there is no query to continue); no session
// stays in flight.
TEST(Search, NothingAddedCompletes) {
    Zolvex* z = sfx::build({}, 8, sfx::Config());
    ASSERT_NE(nullptr, z);
    std::vector<float> v(8, 0.5f);
    bool done = sfx::finishes(10, [&] {
        ZolvexQuery* q = z->createQuerySession();
        EXPECT_EQ(0, q->getResultIds(0)->count);  // before any query
        EXPECT_EQ(-1, q->more());
        EXPECT_EQ(-1, q->query(v.data(), 8, 10));
        EXPECT_EQ(0, q->getResultIds(0)->count);
        EXPECT_EQ(-1, q->more());
        EXPECT_EQ(0, q->getResultIds(0)->count);
        EXPECT_EQ(-1, q->refine());
        EXPECT_EQ(0, q->getResultIds(0)->count);
        q->destroy();
    });
    ASSERT_TRUE(done) << "a session stayed in flight";
    z->destroy();
}

// Deleted vectors keep their places in the graph: deleting far more of a
// query's neighbours than its breadth leaves still gives a full answer, on
// a fresh session and on the repeated query.
TEST(SearchDeleted, ManyDeletedNeighboursStillGiveAFullAnswer) {
    const int dim = 8, n = 3000;
    std::vector<float> data = sfx::uniform(n, dim, 17);
    Zolvex* z = ZolvexInstance(dim);
    ASSERT_NE(nullptr, z);
    z->addVectors(data.data(), n, dim);
    z->waitForIndexReady();
    const float* v = &data[0];
    std::vector<uint32_t> gone = sfx::exact(data, dim, v, 100);
    for (uint32_t id : gone) z->deleteVector(id);
    std::vector<uint32_t> truth = sfx::exact(data, dim, v, 10, false, gone);
    for (int round = 0; round < 2; round++) {
        ZolvexQuery* q = z->createQuerySession();
        std::vector<uint32_t> got = sfx::ask(q, v, dim, 10);
        ASSERT_EQ(10u, got.size()) << "round " << round;
        for (uint32_t id : got) EXPECT_EQ(gone.end(), std::find(gone.begin(), gone.end(), id));
        EXPECT_GE(sfx::overlap(got.data(), (int)got.size(), truth), 0.8) << "round " << round;
        q->destroy();
    }
    z->destroy();
}
