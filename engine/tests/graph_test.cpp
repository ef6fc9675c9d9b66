#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <vector>

#include "engine/graph.h"
#include "engine/graph_hash_node.h"
#include "engine/record.h"
#include "engine/search.h"
#include "graph_fixture.h"
#include "distance/normalize.h"
#include "runtime/clock.h"
#include "runtime/cpu.h"
#include "storage/vectpool.h"

namespace {

std::vector<uint32_t> ids_of(hnsw_s* h, uint32_t id) {
    std::vector<uint32_t> out;
    uint32_t* l = zolvex_get_list(h, id);
    for (uint32_t i = 0; i < h->neighbors && l[i] != 0; i++) out.push_back(l[i]);
    return out;
}

// Built once: the graph of the quality test, reused by tests that need a real graph.
struct QualityGraph {
    static const int kDim = 32, kCount = 5000, kQueries = 200;
    hnsw_s* h;
    std::vector<float> queries;
    QualityGraph() {
        h = gfx_create(kDim, 16, 100);
        gfx_build(h, gfx_clustered(kCount, kDim, 5, 1));
        queries = gfx_clustered(kQueries, kDim, 5, 1000);  // same clusters, other points
    }
    ~QualityGraph() { gfx_destroy(h); }
};

}  // namespace

// Single-threaded indexing steps from the partition entry point, then query
// searches with bound 100 against brute force.
TEST(GraphSearch, RecallOnClusteredVectors) {
    QualityGraph g;
    EXPECT_EQ(0, gfx_unconnected(g.h));
    gfx_searcher* s = gfx_searcher_new(g.h);
    double recall = 0, recall32 = 0;
    for (int q = 0; q < QualityGraph::kQueries; q++) {
        const float* v = &g.queries[(size_t)q * QualityGraph::kDim];
        std::vector<uint32_t> exact = gfx_exact(g.h, v, 10);
        recall += gfx_overlap(gfx_query(g.h, s, v, 100, 10), exact);
        recall32 += gfx_overlap(gfx_query(g.h, s, v, 32, 10), exact);
    }
    EXPECT_GE(recall / QualityGraph::kQueries, 0.95);
    // A narrow list from a far entry point still finds most of them.
    EXPECT_GE(recall32 / QualityGraph::kQueries, 0.85);
    // Every list holds at most the constellation size after its own
    // selection and never more than N ids; none links to itself.
    for (uint32_t id = 2; id <= (uint32_t)QualityGraph::kCount; id++) {
        std::vector<uint32_t> ids = ids_of(g.h, id);
        ASSERT_FALSE(ids.empty());
        ASSERT_LE(ids.size(), (size_t)g.h->neighbors);
        ASSERT_EQ(ids.end(), std::find(ids.begin(), ids.end(), id));
    }
    gfx_searcher_free(s);
}

// Half the vectors deleted: a query-mode search walks through them and keeps
// list_bound live candidates, none deleted, as near as the intact graph's
// (recall within 0.01 at the same bound), for at most three times the
// distances.
TEST(GraphSearch, WalksThroughDeletedVectors) {
    QualityGraph g;
    gfx_searcher* s = gfx_searcher_new(g.h);
    const int bound = 64, n = QualityGraph::kQueries;
    double intact = 0;
    long intact_visits = 0;
    std::vector<std::vector<uint32_t>> live_truth;
    for (int q = 0; q < n; q++) {
        const float* v = &g.queries[(size_t)q * QualityGraph::kDim];
        intact += gfx_overlap(gfx_query(g.h, s, v, bound, 10), gfx_exact(g.h, v, 10));
        intact_visits += s->set->visits;
        std::vector<uint32_t> live;
        for (uint32_t id : gfx_exact(g.h, v, 40))
            if ((id % 2 == 0 || id == 1) && live.size() < 10) live.push_back(id);
        live_truth.push_back(live);
    }
    for (uint32_t id = 3; id <= (uint32_t)QualityGraph::kCount; id += 2) zolvex_set_flag_internal(g.h, id, ZOLVEX_FLAG_DELETED);
    double deleted = 0;
    long deleted_visits = 0;
    int wrong = 0, short_lists = 0;
    for (int q = 0; q < n; q++) {
        const float* v = &g.queries[(size_t)q * QualityGraph::kDim];
        deleted += gfx_overlap(gfx_query(g.h, s, v, bound, 10), live_truth[q]);
        deleted_visits += s->set->visits;
        short_lists += s->set->list.size() != bound;
        for (linklist_link_s* l = s->set->list.get_head(); l != nullptr; l = l->next)
            wrong += zolvex_is_flag_set_internal(g.h, ((zolvex_nelem_s*)l->data)->id, ZOLVEX_FLAG_DELETED);
    }
    printf("recall@10 intact %.4f, half deleted %.4f; distances %.0f and %.0f per query\n", intact / n, deleted / n,
           (double)intact_visits / n, (double)deleted_visits / n);
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(0, short_lists);
    EXPECT_GE(deleted / n, intact / n - 0.01);
    EXPECT_LE(deleted_visits, 3 * intact_visits);
    gfx_searcher_free(s);
}

// 300 copies of one vector among 1,000 others. The search that links a new
// vector keeps at most one copy of another vector (the others give it no
// other direction) and at most copy_links copies of its own vector apart
// from the list, whose bound thus stays with the vectors around the copies:
// the list is filled with those instead of with copies.
TEST(GraphSearch, LinkingSearchLeavesCopies) {
    const int dim = 8, others = 1000, copies = 300;
    hnsw_s* h = gfx_create(dim, 8, 100);  // 16 slots: 2 copies of its own vector per list
    std::vector<float> data = gfx_clustered(others, dim, 4, 3);
    std::vector<float> p(data.begin() + 10 * dim, data.begin() + 11 * dim);
    for (int i = 0; i < copies; i++) data.insert(data.end(), p.begin(), p.end());
    gfx_build(h, data);
    gfx_indexer* x = gfx_indexer_new(h);
    std::vector<float> near = p;
    near[0] += 0.01f;
    struct Case {
        const char* name;
        const std::vector<float>* v;
        size_t most_copies;
    };
    const Case cases[] = {{"a vector near the copies", &near, 1}, {"one more copy", &p, 2}};
    for (const Case& c : cases) {
        uint32_t id = gfx_store(h, c.v->data());
        zolvex_nbrs_reset(h, x->candidates);
        bitstore_reset(x->visited);
        memset(&x->session, 0, sizeof x->session);
        x->session.mode = ZOLVEX_MODE_INDEX;
        x->session.list_bound = 100;
        x->session.visited = x->visited;
        zolvex_node_s node = {id, zolvex_get_vector_internal(h, id), nullptr};
        zolvex_search_candidates(h, &x->session, x->candidates, &node, 1, nullptr);
        size_t n = 0, of_p = 0;
        for (linklist_link_s* l = x->candidates->list.get_head(); l != nullptr; l = l->next, n++)
            of_p += memcmp(zolvex_get_vector_internal(h, ((zolvex_nelem_s*)l->data)->id), p.data(), dim * sizeof(float)) == 0;
        EXPECT_LE(of_p, c.most_copies) << c.name;
        EXPECT_GE(n - of_p, 99u) << c.name;
    }
    gfx_indexer_free(x);
    gfx_destroy(h);
}

namespace {

// A small graph for the edge cases: 1,000 vectors of dimension 8.
class SmallGraph : public ::testing::Test {
protected:
    static const int kDim = 8, kCount = 1000;
    hnsw_s* h = nullptr;
    gfx_searcher* s = nullptr;
    std::vector<float> data;
    void SetUp() override {
        gfx_log_start();
        h = gfx_create(kDim, 8, 100);
        data = gfx_clustered(kCount, kDim, 4, 2);
        gfx_build(h, data);
        s = gfx_searcher_new(h);
        gfx_log_take();
    }
    void TearDown() override {
        gfx_searcher_free(s);
        gfx_destroy(h);
    }
    const float* vec(uint32_t id) { return zolvex_get_vector_internal(h, id); }

    // A query-mode session over the searcher's sets.
    zolvex_session_s query_session(int bound) {
        zolvex_nbrs_reset(h, s->set);
        bitstore_reset(s->visited);
        zolvex_session_s q;
        memset(&q, 0, sizeof q);
        q.mode = ZOLVEX_MODE_QUERY;
        q.list_bound = bound;
        q.min_dist = -FLT_MAX;
        q.visited = s->visited;
        return q;
    }
    std::vector<zolvex_nelem_s*> candidates() {
        std::vector<zolvex_nelem_s*> out;
        for (linklist_link_s* l = s->set->list.get_head(); l != nullptr; l = l->next) out.push_back((zolvex_nelem_s*)l->data);
        return out;
    }
};

int reject_all(const void*, uint32_t, uint64_t) { return 1; }

}  // namespace

TEST_F(SmallGraph, SearchStartsAndFilters) {
    // Entry id 0: the zero-id line and nothing searched.
    zolvex_session_s q = query_session(50);
    zolvex_node_s node = {0, vec(500), nullptr};
    zolvex_search_candidates(h, &q, s->set, &node, 0, nullptr);
    EXPECT_EQ(0, s->set->list.size());
    EXPECT_EQ(1, gfx_log_count(gfx_log_take(), "zero id passed to candidtae"));

    // Seeded query: starts from the seed; the entry id is not used at all
    // (an id without a vector would log).
    q = query_session(50);
    ASSERT_EQ(0, zolvex_nbrs_add(s->set, 2, zolvex_get_distance_internal(h, 2, vec(500)), 0, 0));
    zolvex_set_visited_internal(&q, 2, 0);
    zolvex_search_candidates(h, &q, s->set, &node, 999999, nullptr);
    EXPECT_EQ(500u, candidates().front()->id);
    EXPECT_EQ(0, gfx_log_count(gfx_log_take(), "null buffer"));

    // A lower bound: nothing nearer than it but the seed; a neighbour at
    // exactly the bound is kept.
    const uint32_t seed = 42, at_bound = zolvex_get_list(h, seed)[0];
    const float bound = zolvex_get_distance_internal(h, at_bound, vec(500));
    q = query_session(kCount);
    q.min_dist = bound;
    zolvex_nbrs_add(s->set, seed, zolvex_get_distance_internal(h, seed, vec(500)), 0, 0);
    zolvex_search_candidates(h, &q, s->set, &node, 1, nullptr);
    bool found = false;
    for (zolvex_nelem_s* e : candidates()) {
        if (e->id != seed) {
            EXPECT_GE(e->dist, bound) << e->id;
        }
        found |= e->id == at_bound;
    }
    EXPECT_TRUE(found);

    // A filter rejecting everything keeps nothing, the start included: the
    // search walks through what it reaches, each vector once.
    q = query_session(50);
    q.filter = reject_all;
    zolvex_search_candidates(h, &q, s->set, &node, 7, nullptr);
    EXPECT_EQ(0, s->set->list.size());
    EXPECT_GT(s->set->visits, 50);
    EXPECT_LT(s->set->visits, (int)kCount);

    // A narrow list: the ids trimmed last are recorded and are gone from it.
    q = query_session(10);
    zolvex_search_candidates(h, &q, s->set, &node, 1, nullptr);
    EXPECT_EQ(10, s->set->list.size());
    ASSERT_GT(s->set->evicted_count, 0u);
    ASSERT_LE(s->set->evicted_count, 10u);
    for (uint32_t i = 0; i < s->set->evicted_count; i++)
        for (zolvex_nelem_s* e : candidates()) EXPECT_NE(e->id, s->set->evicted[i]);
    // Candidates stay sorted, each marked expanded.
    std::vector<zolvex_nelem_s*> c = candidates();
    for (size_t i = 1; i < c.size(); i++) EXPECT_LE(c[i - 1]->dist, c[i]->dist);
    for (zolvex_nelem_s* e : c) EXPECT_EQ(1u, e->link.flag);
}

// Two partitions: a job with the open bound publishes its own worst
// distance; a job whose context carries a tighter bound from another job
// takes it only after a full list's worth of its own expansions, so a job
// that runs after the others still finds its partition's nearest.
TEST_F(SmallGraph, SharedBoundAcrossPartitionJobs) {
    h->partitions = 2;
    zolvex_search_ctx_s ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.hnsw = h;
    zolvex_node_s node = {0, vec(300), nullptr};

    ctx.shared_bound = FLT_MAX;
    zolvex_session_s q = query_session(40);
    zolvex_search_candidates(h, &q, s->set, &node, 1, &ctx);
    const int open_visits = s->set->visits;
    EXPECT_EQ(candidates().back()->dist, ctx.shared_bound);
    std::vector<uint32_t> open_nearest;
    for (zolvex_nelem_s* e : candidates())
        if (open_nearest.size() < 10) open_nearest.push_back(e->id);

    ctx.shared_bound = 0.0f;
    q = query_session(40);
    zolvex_search_candidates(h, &q, s->set, &node, 1, &ctx);
    EXPECT_EQ(0.0f, ctx.shared_bound);
    EXPECT_LE(s->set->visits, open_visits);
    std::vector<uint32_t> nearest;
    for (zolvex_nelem_s* e : candidates())
        if (nearest.size() < 10) nearest.push_back(e->id);
    EXPECT_EQ(open_nearest, nearest);
}

namespace {

// Vectors of dimension 2, stored from index 0 on: index i is stored id i + 1.
struct PlaneGraph {
    hnsw_s* h;
    explicit PlaneGraph(const std::vector<std::array<float, 2>>& points, int constellation = 2, bool l2 = true) {
        gfx_log_start();
        h = gfx_create(2, constellation, 100, l2);
        for (const auto& p : points) gfx_store(h, p.data());
    }
    ~PlaneGraph() { gfx_destroy(h); }
};

}  // namespace

// Neighbour selection of point 0 among the others (N = 4 slots, so one copy
// of the node at most). Inner product: the plain dot product, smaller nearer.
TEST(GraphSelect, Table) {
    struct Case {
        const char* name;
        std::vector<std::array<float, 2>> points;  // [0] is the node
        int count;
        std::vector<uint32_t> kept;  // stored ids, in slot order
        int rejected;
        int left;  // candidates left in the set
        bool inner_product = false;
    };
    const Case cases[] = {
        {"count - 1 candidates: all kept", {{0, 0}, {1, 0}, {1.1f, 0}}, 3, {2, 3}, 0, 0},
        {"count candidates: heuristic rejects the shadowed one", {{0, 0}, {1, 0}, {1.1f, 0}}, 2, {2}, 1, 0},
        {"distance to a kept neighbour equal to the node's: kept", {{0, 0}, {1, 0}, {0.5f, 1}}, 2, {2, 3}, 0, 0},
        {"shadowed behind a nearer one", {{0, 0}, {1, 0}, {2, 0}, {0, 1.2f}}, 3, {2, 4}, 1, 0},
        {"stops at count, the rest stay", {{0, 0}, {1, 0}, {0, 1.2f}, {-1.3f, 0}, {0, -1.4f}}, 2, {2, 3}, 0, 2},
        {"copies of the node: the one next in id, then the other directions",
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 1}}, 3, {2, 6, 5}, 2, 0},
        {"inner product, a copy of a kept neighbour: no other direction",
         {{1, 0}, {0.5f, 0.5f}, {0.5f, 0.5f}}, 2, {3}, 1, 0, true},
    };
    for (int copy = 0; copy < 2; copy++) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (copy ? " (copy)" : " (in place)"));
            PlaneGraph g(c.points, 2, !c.inner_product);
            hnsw_s* h = g.h;
            zolvex_nbrs_s* set = zolvex_nbrs_alloc(h, 8);
            const float* nv = zolvex_get_vector_internal(h, 1);
            for (uint32_t id = 2; id <= c.points.size(); id++)
                zolvex_nbrs_add(set, id, zolvex_get_distance_internal(h, id, nv), 0, 0);
            float dists[4] = {-1, -1, -1, -1};
            set->dists = dists;
            zolvex_node_s node = {1, nv, nullptr};
            EXPECT_EQ(c.rejected, zolvex_select_nbrs(h, set, &node, c.count, copy));
            std::vector<uint32_t> got;
            uint32_t* l = zolvex_get_list(h, 1);
            for (uint32_t i = 0; i < 4 && l[i] != 0; i++) got.push_back(l[i]);
            EXPECT_EQ(c.kept, got);
            for (size_t i = 0; i < c.kept.size(); i++)
                EXPECT_FLOAT_EQ(zolvex_get_distance_internal(h, c.kept[i], nv), dists[i]);
            float word0;
            memcpy(&word0, l - 1, sizeof word0);
            EXPECT_FLOAT_EQ(dists[c.kept.size() - 1], word0);
            EXPECT_EQ(c.left, set->list.size());
            zolvex_nbrs_free(set);
        }
    }
}

// Reverse links into the list of point 0 (N = 4 slots); the newcomer is the last point.
TEST(GraphReverseLink, Table) {
    struct Case {
        const char* name;
        std::vector<std::array<float, 2>> points;
        std::vector<uint32_t> before;
        int depth;
        std::vector<uint32_t> after;  // in slot order; for a re-selection, sorted
        bool sorted;
    };
    const std::vector<std::array<float, 2>> cross = {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    auto with = [&](std::array<float, 2> p) {
        auto v = cross;
        v.push_back(p);
        return v;
    };
    const Case cases[] = {
        {"room: newcomer first, the others shifted", with({3, 3}), {2, 3}, 0, {6, 2, 3}, false},
        {"already listed: unchanged", with({3, 3}), {2, 6, 3}, 0, {2, 6, 3}, false},
        {"full: the newcomer loses the re-selection", with({1.1f, 0}), {2, 3, 4, 5}, 0, {2, 3, 4, 5}, true},
        {"full: the newcomer wins and shadows its neighbour", with({0.5f, 0.1f}), {2, 3, 4, 5}, 0, {3, 4, 5, 6}, true},
        {"full at depth 1: unchanged", with({0.5f, 0.1f}), {2, 3, 4, 5}, 1, {2, 3, 4, 5}, false},
        {"full of copies of the vector: one stays, the newcomer from elsewhere gets in",
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 0}}, {2, 3, 4, 5}, 0, {2, 6}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaneGraph g(c.points);
        hnsw_s* h = g.h;
        uint32_t* l = zolvex_get_list(h, 1);
        for (uint32_t i = 0; i < 4; i++) l[i] = i < c.before.size() ? c.before[i] : 0;
        const float w0 = 0.5f;
        memcpy(l - 1, &w0, sizeof w0);
        zolvex_nbrs_s* scratch = zolvex_nbrs_alloc(h, 8);
        zolvex_nelem_s nc;
        memset(&nc, 0, sizeof nc);
        nc.id = (uint32_t)c.points.size();
        nc.dist = zolvex_get_distance_internal(h, nc.id, zolvex_get_vector_internal(h, 1));
        EXPECT_EQ(0, zolvex_update_nbrs(h, nullptr, scratch, 1, &nc, c.depth));
        std::vector<uint32_t> got;
        for (uint32_t i = 0; i < 4 && l[i] != 0; i++) got.push_back(l[i]);
        if (c.sorted) std::sort(got.begin(), got.end());
        EXPECT_EQ(c.after, got);
        if (c.after.front() == nc.id && !c.sorted) {
            float w;
            memcpy(&w, l - 1, sizeof w);
            EXPECT_FLOAT_EQ(std::max(w0, nc.dist), w);  // word 0 raised to a farther newcomer
        }
        zolvex_nbrs_free(scratch);
    }
}

// A connection that meets the node's own id logs it and links the others.
TEST(GraphConnect, SelfInListIsSkipped) {
    PlaneGraph g({{5, 5}, {0, 0}, {1, 0}, {0, 1}});
    hnsw_s* h = g.h;
    const float* nv = zolvex_get_vector_internal(h, 2);
    zolvex_nbrs_s* cand = zolvex_nbrs_alloc(h, 8);
    zolvex_nbrs_s* scratch = zolvex_nbrs_alloc(h, 8);
    for (uint32_t id : {2u, 3u, 4u}) zolvex_nbrs_add(cand, id, zolvex_get_distance_internal(h, id, nv), 0, 0);
    Int32Find conmap(1024);
    zolvex_session_s session;
    memset(&session, 0, sizeof session);
    zolvex_node_s node = {2, nv, nullptr};
    gfx_log_take();
    EXPECT_EQ(2u, zolvex_connect_nbrs(h, &session, cand, scratch, &node, &conmap));
    EXPECT_EQ(1, gfx_log_count(gfx_log_take(), "connected to self: 2 - 2"));
    // Kept: itself (distance 0), then id 4 (the newer of two at distance 1).
    EXPECT_EQ(4u, zolvex_get_list(h, 2)[1]);
    EXPECT_EQ(2u, zolvex_get_list(h, 4)[0]);
    EXPECT_EQ(0u, zolvex_get_list(h, 3)[0]);
    zolvex_nbrs_free(cand);
    zolvex_nbrs_free(scratch);
}

// Reverse links that reach a list before its vector's own selection (a
// vector that could not wait for it to connect, or a step done again after a
// kill) are the only way into the vectors that made them: the selection
// keeps them after its own choice, as links made after it would be.
TEST(GraphConnect, ReverseLinksMadeBeforeTheSelectionStay) {
    // Point 0 (id 1) is the node; ids 2-4 its candidates; ids 5-8 far off
    // vectors that listed it earlier. N = 4 slots, 2 of them chosen.
    const std::vector<std::array<float, 2>> pts = {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {9, 9}, {-9, 9}, {9, -9}, {-9, -9}};
    struct Case {
        const char* name;
        std::vector<uint32_t> before;  // the node's list before its selection
        std::vector<uint32_t> early;   // ids that must still be listed
    };
    const Case cases[] = {
        {"not connected, one early link", {5}, {5}},
        {"not connected, two early links", {6, 5}, {6, 5}},
        {"connected before, done again", {5, 6, 2, 3}, {5, 6}},
        {"none: the selection alone", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaneGraph g(pts);
        hnsw_s* h = g.h;
        const float* nv = zolvex_get_vector_internal(h, 1);
        zolvex_nbrs_s* scratch = zolvex_nbrs_alloc(h, 8);
        // The early links as update_nbrs makes them: each far vector lists the
        // node, and the node's list the far vector.
        uint32_t* l = zolvex_get_list(h, 1);
        l[1] = 1234;  // a hand-off word, which an early link overwrites
        for (auto it = c.before.rbegin(); it != c.before.rend(); ++it) {
            zolvex_nelem_s nc;
            memset(&nc, 0, sizeof nc);
            nc.id = *it;
            nc.dist = zolvex_get_distance_internal(h, nc.id, nv);
            zolvex_update_nbrs(h, nullptr, scratch, 1, &nc, 0);
            if (*it > 4) zolvex_get_list(h, *it)[0] = 1;
        }
        ASSERT_EQ(c.before, ids_of(h, 1));
        zolvex_nbrs_s* cand = zolvex_nbrs_alloc(h, 8);
        for (uint32_t id : {2u, 3u, 4u}) zolvex_nbrs_add(cand, id, zolvex_get_distance_internal(h, id, nv), 0, 0);
        Int32Find conmap(1024);
        zolvex_session_s session;
        memset(&session, 0, sizeof session);
        zolvex_node_s node = {1, nv, nullptr};
        EXPECT_NE(0u, zolvex_connect_nbrs(h, &session, cand, scratch, &node, &conmap));
        std::vector<uint32_t> got = ids_of(h, 1);
        EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), got.size()) << "an id listed twice";
        // The selection (two of the three at distance 1) comes first.
        ASSERT_GE(got.size(), 2u);
        for (int i = 0; i < 2; i++) EXPECT_TRUE(got[i] >= 2 && got[i] <= 4) << got[i];
        for (uint32_t e : c.early)
            EXPECT_NE(got.end(), std::find(got.begin(), got.end(), e)) << "early link to " << e << " lost from " << ::testing::PrintToString(got);
        // Word 0 holds the farthest listed distance.
        float word0, farthest = 0;
        memcpy(&word0, zolvex_get_list(h, 1) - 1, sizeof word0);
        for (uint32_t id : got) farthest = std::max(farthest, zolvex_get_distance_internal(h, id, nv));
        EXPECT_FLOAT_EQ(farthest, word0);
        zolvex_nbrs_free(cand);
        zolvex_nbrs_free(scratch);
    }
}

// A connection whose map of linked neighbours fills (or arrives full) goes on
// without it: every neighbour still gets its reverse link, and the full map
// is reported once instead of on every further neighbour.
TEST(GraphConnect, FullConnectionMapIsLeftForTheRestOfTheConnection) {
    const int dim = 8;
    struct Case {
        const char* name;
        int capacity;
        int prefilled;  // keys the map holds before the call (no vector ids)
    };
    const Case cases[] = {
        {"fills during the connection", 2, 0},
        {"full before the connection", 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The node at the origin, eight neighbours on the axes: each is
        // nearer the node than any other, so the selection keeps all eight.
        std::vector<std::array<float, dim>> pts(1 + dim);
        for (auto& p : pts) p.fill(0);
        for (int i = 0; i < dim; i++) pts[1 + i][i] = 1;
        gfx_log_start();
        hnsw_s* h = gfx_create(dim, dim, 100);
        for (const auto& p : pts) gfx_store(h, p.data());
        const float* nv = zolvex_get_vector_internal(h, 1);
        zolvex_nbrs_s* cand = zolvex_nbrs_alloc(h, 16);
        zolvex_nbrs_s* scratch = zolvex_nbrs_alloc(h, 32);
        for (uint32_t id = 2; id <= (uint32_t)pts.size(); id++)
            zolvex_nbrs_add(cand, id, zolvex_get_distance_internal(h, id, nv), 0, 0);
        Int32Find conmap(c.capacity);
        for (int k = 0; k < c.prefilled; k++) ASSERT_EQ(0, conmap.set(1000000u + (uint32_t)k, 1));
        zolvex_session_s session;
        memset(&session, 0, sizeof session);
        zolvex_node_s node = {1, nv, nullptr};
        gfx_log_take();
        EXPECT_NE(0u, zolvex_connect_nbrs(h, &session, cand, scratch, &node, &conmap));
        EXPECT_LE(gfx_log_count(gfx_log_take(), "buffer full"), 2);
        std::vector<uint32_t> listed;
        for (uint32_t i = 0; i < 2u * dim && zolvex_get_list(h, 1)[i] != 0; i++) listed.push_back(zolvex_get_list(h, 1)[i]);
        EXPECT_EQ((size_t)dim, listed.size());
        for (uint32_t f = 2; f <= (uint32_t)pts.size(); f++) {
            const uint32_t* l = zolvex_get_list(h, f);
            int links = 0;
            for (uint32_t i = 0; i < 2u * dim && l[i] != 0; i++) links += l[i] == 1;
            EXPECT_EQ(1, links) << "neighbour " << f;
        }
        zolvex_nbrs_free(cand);
        zolvex_nbrs_free(scratch);
        gfx_destroy(h);
    }
}

// A vector reachable through its neighbours' lists but never connected
// (its own list left empty on purpose) holds a search up for about a
// millisecond at most; one flagged as never to be connected, not at all.
TEST_F(SmallGraph, WaitForUnconnectedIsBounded) {
    const uint32_t x = 400;
    uint32_t* xl = zolvex_get_list(h, x);
    std::vector<uint32_t> saved(xl, xl + h->neighbors);
    xl[0] = 0;

    // Through the graph: the search goes round it while it can, then waits,
    // then takes it as it is.
    zolvex_session_s q = query_session(40);
    zolvex_node_s node = {0, vec(x), nullptr};
    auto t0 = std::chrono::steady_clock::now();
    zolvex_search_candidates(h, &q, s->set, &node, 1, nullptr);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 500.0);  // unbounded, it would never return
    EXPECT_EQ(x, candidates().front()->id);
    std::vector<std::string> log = gfx_log_take();
    EXPECT_GE(gfx_log_count(log, "waiting: nid 0 id 400"), 1);
    EXPECT_EQ(1, gfx_log_count(log, "not connected after"));

    // As the start: the same.
    q = query_session(40);
    zolvex_search_candidates(h, &q, s->set, &node, x, nullptr);
    EXPECT_EQ(1, s->set->list.size());
    EXPECT_EQ(1, gfx_log_count(gfx_log_take(), "not connected after"));

    // A failed add, never to be connected: no wait, and never kept by a query.
    zolvex_set_flag_internal(h, x, ZOLVEX_FLAG_FAILED);
    q = query_session(40);
    zolvex_search_candidates(h, &q, s->set, &node, x, nullptr);
    EXPECT_EQ(0, s->set->list.size());
    EXPECT_EQ(0, gfx_log_count(gfx_log_take(), "waiting:"));

    // The index closing: the search ends at once.
    *(uint8_t*)h->flags->get(x) = 0;
    h->exit = 1;
    q = query_session(40);
    zolvex_search_candidates(h, &q, s->set, &node, x, nullptr);
    EXPECT_EQ(0, gfx_log_count(gfx_log_take(), "waiting:"));
    h->exit = 0;
}

// Duplicate detection never hides both copies of a vector.
TEST_F(SmallGraph, DuplicateStaysFindable) {
    h->dup_check = 1;
    h->dup_threshold = 1e-6f;
    gfx_indexer* x = gfx_indexer_new(h);
    auto nearest_visible = [&](const float* v) {
        zolvex_session_s q = query_session(50);
        zolvex_node_s node = {0, v, nullptr};
        zolvex_search_candidates(h, &q, s->set, &node, 1, nullptr);
        for (zolvex_nelem_s* e : candidates())
            if (!zolvex_is_flag_set_internal(h, e->id, ZOLVEX_FLAG_HIDDEN)) return e;
        return (zolvex_nelem_s*)nullptr;
    };
    const uint32_t a = 250;
    std::vector<float> v(vec(a), vec(a) + kDim);

    // Counted as a duplicate and left unconnected: the older copy stays.
    uint32_t b = gfx_store(h, v.data());
    EXPECT_EQ(a, gfx_index_step(h, x, b, 1));
    EXPECT_EQ(1u, h->duplicates);
    EXPECT_FALSE(zolvex_is_flag_set_internal(h, a, ZOLVEX_FLAG_HIDDEN));
    zolvex_nelem_s* e = nearest_visible(v.data());
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(a, e->id);
    EXPECT_EQ(0.0f, e->dist);
    EXPECT_EQ(1, gfx_log_count(gfx_log_take(), "duplicate detected: 250 dist 0.000000"));

    // Connected all the same: it replaces the older copy.
    uint32_t c = gfx_store(h, v.data());
    EXPECT_EQ(a, gfx_index_step(h, x, c, 1, true));
    EXPECT_TRUE(zolvex_is_flag_set_internal(h, a, ZOLVEX_FLAG_DUPLICATE));
    e = nearest_visible(v.data());
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(c, e->id);

    // The default threshold (-FLT_MIN) finds nothing, not even distance 0.
    h->dup_threshold = -FLT_MIN;
    uint32_t d = gfx_store(h, v.data());
    EXPECT_EQ(0u, gfx_index_step(h, x, d, 1));
    gfx_indexer_free(x);
}

TEST_F(SmallGraph, Accessors) {
    const uint32_t missing = 999999;
    EXPECT_EQ(nullptr, zolvex_get_vector_internal(h, missing));
    EXPECT_EQ(nullptr, zolvex_get_list(h, missing));
    EXPECT_EQ(INFINITY, zolvex_get_distance_internal(h, missing, vec(1)));
    EXPECT_EQ(0, zolvex_is_flag_set_internal(h, missing, 0xFF));
    EXPECT_EQ(-1, zolvex_set_flag_internal(h, missing, ZOLVEX_FLAG_DELETED));
    std::vector<std::string> log = gfx_log_take();
    EXPECT_GE(gfx_log_count(log, "*** BUG *** null buffer for id: 999999"), 2);
    EXPECT_EQ(1, gfx_log_count(log, "**CRITICAL**"));

    EXPECT_EQ(h->distance_fn(vec(5), vec(9), kDim), zolvex_get_distance_internal(h, vec(9), vec(5)));
    EXPECT_EQ(zolvex_get_distance_internal(h, 10, vec(3)), zolvex_get_distance_ext(h, 9, vec(3)));

    // Unit-length distances.
    std::vector<float> u(kDim);
    float n9 = normalize_vector(vec(9), u.data(), kDim);
    EXPECT_NEAR(0.0f, zolvex_get_norm_distance(h, 9, u.data()), 1e-4);
    vector_hash_node_s node{};
    node.vector = vec(5);
    node.unit = u.data();
    EXPECT_EQ(zolvex_get_distance_internal(h, vec(7), vec(5)), zolvex_get_hash_distance(h, 7, &node, 0));
    EXPECT_NEAR(0.0f, zolvex_get_hash_distance(h, 9, &node, 1), 1e-4);
    EXPECT_EQ(zolvex_get_hash_distance(h, 7, &node, 1), zolvex_get_hash_distance_cached(h, 7, &node, 1));
    (void)n9;

    // Partition entries: without sharding the entry points the table names.
    const uint32_t parts = h->partitions, ep1 = h->partition_table[1].ep_id;
    h->partitions = 2;
    h->partition_table[1].ep_id = 2;
    h->max_entry_id = 2;
    EXPECT_EQ(1, zolvex_is_partition_entry(h, 1));
    EXPECT_EQ(1, zolvex_is_partition_entry(h, 2));
    EXPECT_EQ(0, zolvex_is_partition_entry(h, 3));
    // A later vector of partition 0 (id mod 2) standing in for an entry point cut short.
    const uint32_t ep0 = h->partition_table[0].ep_id;
    h->partition_table[0].ep_id = 4;
    h->max_entry_id = 4;
    EXPECT_EQ(0, zolvex_is_partition_entry(h, 1));
    EXPECT_EQ(1, zolvex_is_partition_entry(h, 2));
    EXPECT_EQ(0, zolvex_is_partition_entry(h, 3));
    EXPECT_EQ(1, zolvex_is_partition_entry(h, 4));
    h->partition_table[0].ep_id = ep0;
    h->partition_table[1].ep_id = ep1;
    h->partitions = parts;
    // Sharded: only the entry points of the partitions the bands name.
    h->sharding = 1;
    h->max_entry_id = 40;
    h->entry_count = 2;
    h->band_map[0] = 0;
    h->band_map[1] = 3;
    h->partition_table[0].ep_id = 1;
    h->partition_table[3].ep_id = 40;
    EXPECT_EQ(1, zolvex_is_partition_entry(h, 1));
    EXPECT_EQ(1, zolvex_is_partition_entry(h, 40));
    EXPECT_EQ(0, zolvex_is_partition_entry(h, 2));

    // Flags: or and test.
    EXPECT_EQ(0, zolvex_set_flag_internal(h, 3, ZOLVEX_FLAG_DELETED));
    EXPECT_EQ(ZOLVEX_FLAG_DELETED, zolvex_set_flag_internal(h, 3, ZOLVEX_FLAG_DATA));
    EXPECT_EQ(1, zolvex_is_flag_set_internal(h, 3, ZOLVEX_FLAG_HIDDEN));
    EXPECT_EQ(0, zolvex_is_flag_set_internal(h, 3, ZOLVEX_FLAG_DUPLICATE));

    // Candidate sets: a null set takes nothing and fails nothing.
    EXPECT_EQ(0, zolvex_nbrs_add(nullptr, 1, 0.0f, 0, 0));
    linklist_link_s* l = zolvex_nbrs_elem_alloc(s->set);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(l, zolvex_nbrs_elem_to_link((zolvex_nelem_s*)l->data));
}

// The hot functions are bound to the variant of this CPU's best level.
TEST(GraphVariant, MatchesCpu) {
    const cpu_features* f = cpu_features_get();
    std::string expect = "generic";
    if (f->avx2 && f->fma) expect = "avx2";
    if (f->avx512f && f->avx512vl && f->avx512bw && f->avx512dq && f->avx2 && f->fma) expect = "avx512";
    EXPECT_EQ(expect, zolvex_graph_variant());
}
