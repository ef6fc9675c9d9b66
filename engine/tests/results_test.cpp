/*
 * Checks the result block used by searches: how lists of ids and distances per partition merge
 * into one ordered list, how the block's arrays are laid out, and how results are collected from a
 * neighbour set. The merge tests fill the lists by hand, so every expected id can be read off the
 * inputs. The collector test runs on a small graph whose flags decide which ids may be returned.
 * Each test allocates its own block and frees it at the end.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <utility>
#include <vector>

#include "engine/graph.h"
#include "engine/results.h"
#include "engine/search.h"
#include "graph_fixture.h"

namespace {

typedef std::vector<float> Dists;
const float kInf = INFINITY, kNaN = NAN;

// Fills partition p's results with the distances; ids are p * 100 + position.
void fill(zolvex_search_results_s* b, int p, const Dists& d) {
    // Nothing here checks bounds, so d must fit the capacity the block was allocated with. Ids
    // show where an entry came from: 401 is partition 4, position 1.
    zolvex_results_s* r = &b->lists[p].results;
    for (size_t i = 0; i < d.size(); i++) {
        r->ids[i] = (uint32_t)(p * 100 + i);
        r->dists[i] = d[i];
    }
    r->count = (int)d.size();
}

}  // namespace

TEST(ResultsMerge, Table) {
    struct Case {
        const char* name;
        int partitions;
        std::vector<std::pair<int, Dists>> lists;  // partition, its distances
        int limit;
        std::vector<uint32_t> ids;                 // merged, in order
    };
    // Order is by distance, then by lower partition, with infinity after finite values and NaN
    // after infinity. In the last case 200 and 400 tie at 0.1, then 0, 1 and 401 tie at 0.2, and
    // partition 0 gives both its entries before partition 4 gives its second.
    const Case cases[] = {
        {"equal heads: the lower partition first", 2, {{0, {0.1f, 0.3f}}, {1, {0.1f, 0.2f}}}, 3, {0, 100, 101}},
        {"six partitions, two hold entries", 6, {{2, {0.5f}}, {4, {0.1f, 0.7f}}}, 10, {400, 200, 401}},
        {"limit above the total: the total", 3, {{0, {1}}, {1, {2}}, {2, {0.5f}}}, 8, {200, 0, 100}},
        {"nothing to merge", 3, {}, 5, {}},
        {"one partition: its first entries", 1, {{0, {1, 2, 3}}}, 2, {0, 1}},
        {"infinite head after finite ones", 2, {{0, {kInf}}, {1, {0.3f, 0.4f}}}, 3, {100, 101, 0}},
        {"NaN and the largest float after numbers", 3, {{0, {kNaN}}, {1, {FLT_MAX}}, {2, {1, 2}}}, 4, {200, 201, 100, 0}},
        {"heap: infinite and NaN heads last", 6, {{0, {kNaN}}, {1, {kInf}}, {3, {0.2f}}, {5, {0.1f, kInf}}}, 6,
         {500, 300, 100, 501, 0}},
        {"heap: ties by partition", 6, {{0, {0.5f}}, {1, {0.5f}}, {2, {0.5f}}, {3, {0.5f}}, {4, {0.5f}}, {5, {0.5f}}},
         6, {0, 100, 200, 300, 400, 500}},
        {"heap: ties by partition inside lists", 5, {{4, {0.1f, 0.2f}}, {0, {0.2f, 0.2f}}, {2, {0.1f}}}, 5,
         {200, 400, 0, 1, 401}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zolvex_search_results_s* b = zolvex_results_block_alloc(10, c.partitions);
        ASSERT_NE(nullptr, b);
        // Partitions a case does not list stay as allocated, and the expected ids hold only if
        // those count as empty.
        for (const auto& l : c.lists) fill(b, l.first, l.second);
        EXPECT_EQ(0, zolvex_merge_results(b, c.partitions, c.limit));
        std::vector<uint32_t> got(b->merged.ids, b->merged.ids + b->merged.count);
        EXPECT_EQ(c.ids, got);
        zolvex_results_block_free(b);
    }
}

TEST(ResultsMerge, NothingForNoPartitionsOrLimit) {
    zolvex_search_results_s* b = zolvex_results_block_alloc(10, 2);
    fill(b, 0, {1});
    // A marker no merge of this one entry would produce: it shows that both calls leave the count
    // alone rather than set it to 0.
    b->merged.count = 7;
    zolvex_merge_results(b, 0, 5);
    zolvex_merge_results(b, 2, 0);
    EXPECT_EQ(7, b->merged.count);
    zolvex_results_block_free(b);
}

TEST(ResultsBlock, Layout) {
    // One partition: the merged lists are partition 0's.
    zolvex_search_results_s* b = zolvex_results_block_alloc(3, 1);
    // Asking for 3 entries still gives room for 10, while 20 below is kept as asked.
    EXPECT_EQ(10, b->capacity);
    EXPECT_EQ(b->lists[0].results.ids, b->merged.ids);
    EXPECT_EQ(b->lists[0].next.dists, b->merged_next.dists);
    EXPECT_EQ(nullptr, b->filter.slots);
    zolvex_results_block_free(b);
    // Several: every list has arrays of its own, capacity entries each, one after the other.
    b = zolvex_results_block_alloc(20, 3);
    EXPECT_EQ(20, b->capacity);
    EXPECT_EQ(b->lists[0].results.ids + 20, b->lists[0].next.ids);
    // The cast gives both sides one pointer type; float and uint32_t are both 4 bytes wide, so +
    // 20 still steps over one whole array.
    EXPECT_EQ((uint32_t*)b->lists[0].next.dists + 20, b->lists[1].results.ids);
    EXPECT_EQ((uint32_t*)b->lists[2].next.dists + 20, b->merged.ids);
    for (int i = 0; i < 20; i++) b->merged_next.dists[i] = 1.0f;  // the last array is inside the block
    zolvex_results_block_free(b);
}

// The collector leaves out excluded, deleted, duplicate and failed ids and
// goes on where it stopped.
TEST(ResultsCollect, SkipsHiddenAndContinues) {
    hnsw_s* h = gfx_create(4, 2, 10);
    std::vector<float> v(4);
    for (int i = 0; i < 12; i++) {
        v[0] = (float)i;
        gfx_store(h, v.data());
    }
    zolvex_search_ctx_s ctx;
    // Only the graph and the result block are set below; every other field of the context stays
    // zero.
    memset(&ctx, 0, sizeof ctx);
    ctx.hnsw = h;
    ctx.results = zolvex_results_block_alloc(10, 1);
    zolvex_nbrs_s* set = zolvex_nbrs_alloc(h, 16);
    // Collecting uses up the set, so it is filled again before a fresh start. Ids here count from
    // 1, and each id's distance is its own number, not one computed from the vectors.
    auto refill = [&] {
        zolvex_nbrs_reset(h, set);
        for (uint32_t id = 1; id <= 12; id++) zolvex_nbrs_add(set, id, (float)id, 0, 0);
    };
    zolvex_results_s* r = &ctx.results->lists[0].results;
    zolvex_results_s* n = &ctx.results->lists[0].next;

    // The first entries deleted: still limit entries when enough remain.
    zolvex_set_flag_internal(h, 1, ZOLVEX_FLAG_DELETED);
    zolvex_set_flag_internal(h, 2, ZOLVEX_FLAG_DUPLICATE);
    zolvex_set_flag_internal(h, 4, ZOLVEX_FLAG_DATA);  // not a reason to skip
    zolvex_set_flag_internal(h, 8, ZOLVEX_FLAG_FAILED);
    int32find_init(&ctx.results->filter, 20, nullptr);
    // The filter is keyed by the same 1-based ids, so this entry hides id 5, which would be
    // reported as 4.
    int32find_set(&ctx.results->filter, 5, 2);
    refill();
    // Ids 1, 2 and 5 are passed over, so the four taken are 3, 4, 6 and 7, reported one lower.
    zolvex_search_collect_results(&ctx, set, r, 4);
    EXPECT_EQ(std::vector<uint32_t>({2, 3, 5, 6}), std::vector<uint32_t>(r->ids, r->ids + r->count));  // 0-based
    EXPECT_EQ(3.0f, r->dists[0]);
    // Resumes at 8, which is flagged as failed, and takes 9 to 12; the call after it finds the set
    // used up.
    zolvex_search_collect_results(&ctx, set, n, 4);
    EXPECT_EQ(std::vector<uint32_t>({8, 9, 10, 11}), std::vector<uint32_t>(n->ids, n->ids + n->count));
    zolvex_search_collect_results(&ctx, set, n, 4);
    EXPECT_EQ(0, n->count);

    // Everything filtered: count 0.
    for (uint32_t id = 1; id <= 12; id++) zolvex_set_flag_internal(h, id, ZOLVEX_FLAG_DELETED);
    refill();
    zolvex_search_collect_results(&ctx, set, r, 10);
    EXPECT_EQ(0, r->count);
    // Hidden entries are taken out of the set too, not left for a later call.
    EXPECT_EQ(0, set->list.size());

    zolvex_nbrs_free(set);
    zolvex_results_block_free(ctx.results);
    gfx_destroy(h);
}
