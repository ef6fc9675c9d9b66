// Every road into an answer: continuations whatever the sign of the
// distances and however many vectors are deleted, and what a late page
// costs, the re-search of a cached answer that deletions thinned out, a
// cached answer given while a vector was deleted, and refine or more on a
// session that has not asked anything yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

#include "engine/results.h"
#include "engine/search.h"
#include "graph_fixture.h"
#include "search_fixture.h"

namespace {

struct MoreCase {
    const char* name;
    bool inner_product;
    float length;      // of every stored vector (unit queries)
    int partitions;
    double deleted;    // share of the vectors deleted before the queries
    int count;
};

const MoreCase kMoreCases[] = {
    {"L2, 2 partitions", false, 1.0f, 2, 0.0, 2000},
    {"inner product, length 1, 2 partitions", true, 1.0f, 2, 0.0, 2000},
    {"inner product, length 3, 2 partitions", true, 3.0f, 2, 0.0, 2000},
    {"inner product, length 3, 1 partition", true, 3.0f, 1, 0.0, 2000},
    {"L2, half deleted", false, 1.0f, 1, 0.5, sfx::size(5000, 2000, 1000)},
    {"L2, 90% deleted", false, 1.0f, 1, 0.9, sfx::size(5000, 2000, 1000)},
    {"L2, 90% deleted, 2 partitions", false, 1.0f, 2, 0.9, sfx::size(5000, 2000, 1000)},
};

}  // namespace

// A query and five continuations of k 10: 60 distinct live ids, every answer
// full, whatever the sign of the distances and however many are deleted.
TEST(SearchPaths, MoreNeverRepeatsNorDriesUp) {
    const int dim = 16, queries = 12;
    for (const MoreCase& c : kMoreCases) {
        std::vector<float> data = sfx::unit(c.count, dim, 91);
        for (float& x : data) x *= c.length;
        sfx::Config cfg;
        cfg.partitions = c.partitions;
        cfg.inner_product = c.inner_product;
        Zolvex* z = sfx::build(data, dim, cfg);
        ASSERT_NE(nullptr, z) << c.name;
        std::set<uint32_t> gone;
        for (int i = 0; i < c.count; i++)
            if ((i * 7919) % 100 < (int)(c.deleted * 100)) {
                z->deleteVector((uint32_t)i);
                gone.insert((uint32_t)i);
            }
        std::vector<float> qs = sfx::unit(queries, dim, 92);
        ZolvexQuery* q = z->createQuerySession();
        int repeats = 0, short_answers = 0, deleted_found = 0;
        for (int i = 0; i < queries; i++) {
            std::vector<uint32_t> all = sfx::ask(q, &qs[(size_t)i * dim], dim, 10);
            short_answers += all.size() != 10;
            for (int round = 0; round < 5; round++) {
                ASSERT_EQ(0, q->more()) << c.name;
                std::vector<uint32_t> got = sfx::ids(q);
                short_answers += got.size() != 10;
                all.insert(all.end(), got.begin(), got.end());
            }
            std::set<uint32_t> unique(all.begin(), all.end());
            repeats += (int)(all.size() - unique.size());
            for (uint32_t id : all) deleted_found += (int)gone.count(id);
        }
        EXPECT_EQ(0, repeats) << c.name;
        EXPECT_EQ(0, short_answers) << c.name;
        EXPECT_EQ(0, deleted_found) << c.name;
        q->destroy();
        z->destroy();
    }
}

namespace {

struct RejectBelow : ZolvexQueryListener {
    uint32_t below;
    explicit RejectBelow(uint32_t b) : below(b) {}
    int ZolvexOnFilter(ZolvexQuery*, uint32_t id) override { return id < below ? 1 : 0; }
    void ZolvexOnResult(ZolvexQuery*) override {}
};

}  // namespace

// 40 vectors, ids 10-39 deleted, a filter callback rejecting ids 0-9: every
// answer is empty, also when another session's identical query left its
// answer in the cache (whose thinning by deletions makes the job search again).
TEST(SearchPaths, FilterHoldsOnTheReSearchOfACachedAnswer) {
    const int dim = 8, n = 40;
    std::vector<float> data = sfx::uniform(n, dim, 93);
    for (bool cached_first : {false, true}) {
        Zolvex* z = sfx::build(data, dim, sfx::Config());
        ASSERT_NE(nullptr, z);
        const float* v = &data[0];
        if (cached_first) {
            ZolvexQuery* other = z->createQuerySession();
            ASSERT_EQ(10u, sfx::ask(other, v, dim, 10).size());
            other->destroy();
        }
        for (uint32_t id = 10; id < n; id++) z->deleteVector(id);
        RejectBelow reject(10);
        ZolvexQuery* q = z->createQuerySession();
        q->setListener(&reject, 1);
        EXPECT_EQ(std::vector<uint32_t>{}, sfx::ask(q, v, dim, 10)) << (cached_first ? "cached first" : "fresh");
        ASSERT_EQ(0, q->more());
        EXPECT_EQ(std::vector<uint32_t>{}, sfx::ids(q)) << "more, " << (cached_first ? "cached first" : "fresh");
        ASSERT_EQ(0, q->refine());
        EXPECT_EQ(std::vector<uint32_t>{}, sfx::ids(q)) << "refine, " << (cached_first ? "cached first" : "fresh");
        q->destroy();
        z->destroy();
    }
}

// A listener installed after the query: its rejections hold on more and
// refine too, which start from the last answer's lists.
TEST(SearchPaths, FilterInstalledLaterHoldsOnMoreAndRefine) {
    const int dim = 8, n = 400;
    std::vector<float> data = sfx::uniform(n, dim, 94);
    Zolvex* z = sfx::build(data, dim, sfx::Config());
    ASSERT_NE(nullptr, z);
    ZolvexQuery* q = z->createQuerySession();
    ASSERT_EQ(10u, sfx::ask(q, &data[0], dim, 10).size());
    RejectBelow reject(n);  // everything
    q->setListener(&reject, 1);
    ASSERT_EQ(0, q->more());
    EXPECT_EQ(std::vector<uint32_t>{}, sfx::ids(q));
    EXPECT_EQ(std::vector<uint32_t>{}, sfx::ask(q, &data[0], dim, 10));  // a new query: nothing passes
    q->setListener(nullptr, 0);
    ASSERT_EQ(10u, sfx::ask(q, &data[0], dim, 10).size());
    q->setListener(&reject, 1);
    ASSERT_EQ(0, q->refine());
    EXPECT_EQ(std::vector<uint32_t>{}, sfx::ids(q));
    q->destroy();
    z->destroy();
}

// refine and more before any query are refused; a session made in the place
// of a released one carries nothing of it.
TEST(SearchPaths, RefineAndMoreBeforeAnyQueryAreRefused) {
    const int dim = 8, n = 300;
    std::vector<float> data = sfx::uniform(n, dim, 95);
    Zolvex* z = sfx::build(data, dim, sfx::Config());
    ASSERT_NE(nullptr, z);
    ZolvexQuery* first = z->createQuerySession();
    EXPECT_EQ(-1, first->refine());
    EXPECT_EQ(-1, first->more());
    ASSERT_EQ(123u, sfx::ask(first, &data[123 * dim], dim, 10).at(0));
    uint32_t sid = first->getSessionId();
    first->destroy();
    ZolvexQuery* next = z->createQuerySession();
    ASSERT_EQ(sid, next->getSessionId()) << "the released context is taken again";
    for (int call = 0; call < 2; call++) {
        EXPECT_EQ(-1, call ? next->more() : next->refine());
        zolvex_result_ids_s* r = next->getResultIds(0);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(0, r->count);
    }
    // Once asked, both are taken.
    ASSERT_EQ(7u, sfx::ask(next, &data[7 * dim], dim, 10).at(0));
    EXPECT_EQ(0, next->refine());
    EXPECT_EQ(7u, sfx::ids(next).at(0));
    EXPECT_EQ(0, next->more());
    EXPECT_EQ(10u, sfx::ids(next).size());
    next->destroy();
    z->destroy();
}

namespace {

// Pages a session on from its last query until a page comes back empty (at
// most max_pages): every id of every page, in order.
std::vector<uint32_t> page_to_the_end(ZolvexQuery* q, const std::vector<uint32_t>& first, int max_pages,
                                      int* pages) {
    std::vector<uint32_t> all = first;
    for (*pages = 0; *pages < max_pages; (*pages)++) {
        if (q->more() != 0) break;
        std::vector<uint32_t> got = sfx::ids(q);
        if (got.empty()) break;
        all.insert(all.end(), got.begin(), got.end());
    }
    return all;
}

}  // namespace

// Every vector stored 20 times (the same document indexed twice is common):
// the copies lie at one distance, and `more` pages through them. A query and
// three continuations give 40 distinct ids.
TEST(SearchPaths, MorePagesThroughTies) {
    const int dim = 16, distinct = 100, copies = 20, queries = 10;
    std::vector<float> one = sfx::unit(distinct, dim, 96), data;
    for (int c = 0; c < copies; c++) data.insert(data.end(), one.begin(), one.end());
    for (bool ip : {false, true}) {
        sfx::Config cfg;
        cfg.inner_product = ip;
        Zolvex* z = sfx::build(data, dim, cfg);
        ASSERT_NE(nullptr, z);
        ZolvexQuery* q = z->createQuerySession();
        std::vector<float> qs = sfx::unit(queries, dim, 97);
        for (int i = 0; i < queries; i++) {
            std::vector<uint32_t> all = sfx::ask(q, &qs[(size_t)i * dim], dim, 10);
            for (int round = 0; round < 3; round++) {
                ASSERT_EQ(0, q->more());
                std::vector<uint32_t> got = sfx::ids(q);
                all.insert(all.end(), got.begin(), got.end());
            }
            std::set<uint32_t> unique(all.begin(), all.end());
            EXPECT_EQ(40u, unique.size()) << (ip ? "inner product" : "L2") << ", query " << i;
            EXPECT_EQ(all.size(), unique.size()) << (ip ? "inner product" : "L2") << ", query " << i;
        }
        q->destroy();
        z->destroy();
    }
}

namespace {

struct PagingCase {
    const char* name;
    bool inner_product;
    int partitions;
    int count;
    int deleted_in_10;  // of every 10 ids, this many deleted
};

const PagingCase kPagingCases[] = {
    {"L2, 1 partition", false, 1, sfx::size(1500, 600, 600), 0},
    {"L2, 2 partitions", false, 2, sfx::size(1500, 600, 600), 0},
    {"inner product, 1 partition", true, 1, sfx::size(1500, 600, 600), 0},
    {"inner product, 2 partitions", true, 2, sfx::size(1500, 600, 600), 0},
    {"L2, 9 in 10 deleted", false, 1, sfx::size(5000, 1500, 1000), 9},
    {"L2, 9 in 10 deleted, 2 partitions", false, 2, sfx::size(5000, 1500, 1000), 9},
};

}  // namespace

// Paging on from a query returns every live vector the graph reaches (at
// least 99% of them) before the first empty page: no id twice, no deleted
// id, and every page before the last full. Each case in a child under a
// watchdog: a continuation that never runs dry fails its case alone.
TEST(SearchPaths, MorePagesOnToEveryLiveVector) {
    sfx::each_case_in_a_child("ZOLVEX_PAGING_CASE", kPagingCases, [](const PagingCase& c) {
        const int dim = 16, k = 10;
        std::vector<float> data = sfx::unit(c.count, dim, 98);
        sfx::Config cfg;
        cfg.partitions = c.partitions;
        cfg.inner_product = c.inner_product;
        Zolvex* z = sfx::build(data, dim, cfg);
        ASSERT_NE(nullptr, z) << c.name;
        std::set<uint32_t> gone;
        for (int i = 0; i < c.count; i++)
            if (i % 10 < c.deleted_in_10) {
                z->deleteVector((uint32_t)i);
                gone.insert((uint32_t)i);
            }
        const size_t live = (size_t)c.count - gone.size();
        std::vector<float> qs = sfx::unit(2, dim, 99);
        ZolvexQuery* q = z->createQuerySession();
        for (int i = 0; i < 2; i++) {
            std::vector<uint32_t> first = sfx::ask(q, &qs[(size_t)i * dim], dim, k);
            int pages = 0;
            std::vector<uint32_t> all = page_to_the_end(q, first, (int)live / k + 50, &pages);
            std::set<uint32_t> unique(all.begin(), all.end());
            EXPECT_EQ(all.size(), unique.size()) << c.name << ": an id came twice";
            EXPECT_GE(unique.size(), live * 99 / 100) << c.name << ": " << pages << " pages";
            size_t deleted = 0;
            for (uint32_t id : unique) deleted += gone.count(id);
            EXPECT_EQ(0u, deleted) << c.name;
            // Full pages up to the end: only the last one may hold fewer.
            EXPECT_GE(all.size(), (size_t)(pages + 1) * k - k + 1) << c.name;
        }
        q->destroy();
        z->destroy();
    });
}

// Vector 7 deleted, a query with vector 7 itself, 7 undeleted: the same query
// from a fresh session answers 7 first at distance 0 (the result cache holds
// the answer given while 7 was deleted), and deleted again it is gone again.
TEST(SearchPaths, UndeletedVectorIsAnsweredByTheQueryAskedWhileDeleted) {
    const int dim = 8, n = sfx::size(2000, 500, 500), id = 7;
    std::vector<float> data = sfx::uniform(n, dim, 100);
    const float* v = &data[(size_t)id * dim];
    for (int partitions : {1, 2, 4}) {
        sfx::Config cfg;
        cfg.partitions = partitions;
        Zolvex* z = sfx::build(data, dim, cfg);
        ASSERT_NE(nullptr, z);
        auto ask_fresh = [&] {
            ZolvexQuery* q = z->createQuerySession();
            std::vector<uint32_t> got = sfx::ask(q, v, dim, 10);
            q->destroy();
            return got;
        };
        z->deleteVector(id);
        std::vector<uint32_t> hidden = ask_fresh();
        EXPECT_EQ(10u, hidden.size());
        EXPECT_EQ(hidden.end(), std::find(hidden.begin(), hidden.end(), (uint32_t)id)) << partitions << " partitions";
        z->deleteVector(id, 1);
        std::vector<uint32_t> back = ask_fresh();
        ASSERT_FALSE(back.empty());
        EXPECT_EQ((uint32_t)id, back[0]) << partitions << " partitions";
        z->deleteVector(id);
        std::vector<uint32_t> again = ask_fresh();
        EXPECT_EQ(10u, again.size());
        EXPECT_EQ(again.end(), std::find(again.begin(), again.end(), (uint32_t)id)) << partitions << " partitions";
        z->destroy();
    }
}

// Paging on costs about the same whatever page it has reached: the distances
// computed for pages 180-199 (80-99 under the sanitizers) stay within 3 times
// those of pages 2-21 (a page that walks back through every id returned
// before it costs about 4 times at page 190), with full pages and no id twice.
TEST(SearchPaths, LatePagesCostAboutWhatEarlyPagesCost) {
    const int dim = 16, k = 10, pages = sfx::size(200, 100, 100), n = sfx::size(8000, 2000, 2000);
    std::vector<float> data = sfx::unit(n, dim, 101);
    std::vector<float> qs = sfx::unit(2, dim, 102);
    for (int partitions : {1, 2}) {
        sfx::Config cfg;
        cfg.partitions = partitions;
        Zolvex* z = sfx::build(data, dim, cfg);
        ASSERT_NE(nullptr, z);
        ZolvexQuery* q = z->createQuerySession();
        zolvex_search_ctx_s* ctx = zolvex_search_get_ctx(sfx::record(z), q->getSessionId());
        ASSERT_NE(nullptr, ctx);
        for (int i = 0; i < 2; i++) {
            std::vector<uint32_t> all = sfx::ask(q, &qs[(size_t)i * dim], dim, k);
            uint64_t early = 0, late = 0;
            int short_pages = 0;
            for (int p = 1; p < pages; p++) {
                ASSERT_EQ(0, q->more());
                std::vector<uint32_t> got = sfx::ids(q);
                short_pages += got.size() != (size_t)k;
                all.insert(all.end(), got.begin(), got.end());
                uint64_t work = ctx->visits;
                if (p >= 2 && p <= 21) early += work;
                if (p >= pages - 20) late += work;
            }
            std::set<uint32_t> unique(all.begin(), all.end());
            EXPECT_EQ(all.size(), unique.size()) << partitions << " partitions: an id came twice";
            EXPECT_EQ(0, short_pages) << partitions << " partitions";
            // What the paging keeps grows with what it has passed.
            uint64_t met = 0;
            for (const zolvex_sweep_s& sw : ctx->results->sweep) met += sw.met_count;
            printf("%d partitions: distances for pages 2-21 %llu, pages %d-%d %llu; %llu ids met for %zu answered\n",
                   partitions, (unsigned long long)early, pages - 20, pages - 1, (unsigned long long)late,
                   (unsigned long long)met, all.size());
            EXPECT_LT(late, 3 * early) << partitions << " partitions";
            EXPECT_LE(met, 4 * all.size()) << partitions << " partitions";
        }
        // The next query starts without it.
        sfx::ask(q, &qs[0], dim, k);
        for (const zolvex_sweep_s& sw : ctx->results->sweep) EXPECT_EQ(nullptr, sw.pool);
        q->destroy();
        z->destroy();
    }
}

namespace {

// Keeps one id in seven; counts how often each id is asked, page by page.
struct CountAsks : ZolvexQueryListener {
    std::vector<std::atomic<int>> asked;
    explicit CountAsks(int n) : asked((size_t)n) {}
    static bool rejected(uint32_t id) { return id % 7 != 3; }
    int ZolvexOnFilter(ZolvexQuery*, uint32_t id) override {
        if (id < asked.size()) asked[id]++;
        return rejected(id) ? 1 : 0;
    }
    void ZolvexOnResult(ZolvexQuery*) override {}
    int most_asked() {
        int m = 0;
        for (auto& a : asked) m = std::max(m, a.exchange(0));
        return m;
    }
};

}  // namespace

// Paging on while the index changes: every tenth vector deleted before the
// query and undeleted after 5 pages, 200 vectors added then; a filter
// listener keeps one id in seven. Paged to the end, the answers hold every
// vector it accepts once, the undeleted and the added ones too (at least 99%
// of each), none it rejects, and the listener is asked once at most per id
// and page.
TEST(SearchPaths, PagingReachesVectorsUndeletedOrAddedOnTheWay) {
    const int dim = 16, k = 10, n = sfx::size(1500, 800, 600), added = 200;
    std::vector<float> data = sfx::unit(n + added, dim, 103);
    std::vector<float> first_part(data.begin(), data.begin() + (size_t)n * dim);
    for (int partitions : {1, 2}) {
        sfx::Config cfg;
        cfg.partitions = partitions;
        Zolvex* z = sfx::build(first_part, dim, cfg);
        ASSERT_NE(nullptr, z);
        std::vector<uint32_t> undeleted;
        for (uint32_t i = 0; i < (uint32_t)n; i += 10) {
            z->deleteVector(i);
            undeleted.push_back(i);
        }
        CountAsks asks(n + added);
        ZolvexQuery* q = z->createQuerySession();
        q->setListener(&asks, 1);
        std::vector<uint32_t> all = sfx::ask(q, &data[0], dim, k);
        int asked_twice = asks.most_asked() > 1;
        int pages = 0;
        for (; pages < 5; pages++) {
            ASSERT_EQ(0, q->more());
            std::vector<uint32_t> got = sfx::ids(q);
            ASSERT_EQ((size_t)k, got.size());
            all.insert(all.end(), got.begin(), got.end());
            asked_twice += asks.most_asked() > 1;
        }
        for (uint32_t id : undeleted) z->deleteVector(id, 1);
        zolvex_ids_s r = z->addVectors(&data[(size_t)n * dim], added, dim);
        ASSERT_EQ((uint32_t)n, r.start);
        z->waitForIndexReady();
        for (; pages < (n + added) / k + 50; pages++) {
            ASSERT_EQ(0, q->more());
            std::vector<uint32_t> got = sfx::ids(q);
            asked_twice += asks.most_asked() > 1;
            if (got.empty()) break;
            all.insert(all.end(), got.begin(), got.end());
        }
        std::set<uint32_t> unique(all.begin(), all.end());
        EXPECT_EQ(all.size(), unique.size()) << partitions << " partitions: an id came twice";
        size_t accepted = 0, rejected = 0, back = 0, back_accepted = 0, new_ones = 0, new_accepted = 0;
        for (uint32_t id = 0; id < (uint32_t)(n + added); id++) accepted += !CountAsks::rejected(id);
        for (uint32_t id : unique) rejected += CountAsks::rejected(id);
        for (uint32_t id : undeleted) {
            back += unique.count(id);
            back_accepted += !CountAsks::rejected(id);
        }
        for (uint32_t id = (uint32_t)n; id < (uint32_t)(n + added); id++) {
            new_ones += unique.count(id);
            new_accepted += !CountAsks::rejected(id);
        }
        EXPECT_EQ(0u, rejected) << partitions << " partitions";
        EXPECT_GE(unique.size(), accepted * 99 / 100) << partitions << " partitions, " << pages << " pages";
        EXPECT_GE(back, back_accepted * 99 / 100) << partitions << " partitions";
        EXPECT_GE(new_ones, new_accepted * 99 / 100) << partitions << " partitions";
        EXPECT_EQ(0, asked_twice) << partitions << " partitions";
        q->destroy();
        z->destroy();
    }
}

// A query whose every distance is NaN (a NaN component), among stored
// vectors some of which hold a NaN too: paging on answers every vector
// once, on one partition and on three, but those holding a NaN, which are
// stored apart from every answer.
TEST(SearchPaths, NaNQueryPagesThroughEveryVector) {
    const int dim = 8, n = 600, k = 10;
    std::vector<float> data = sfx::unit(n, dim, 104);
    std::set<uint32_t> nan_rows;
    for (int i = 0; i < 20; i++) {
        data[(size_t)(i * 29) * dim + 3] = NAN;
        nan_rows.insert((uint32_t)(i * 29));
    }
    std::vector<float> nan_query(dim, NAN);
    for (int partitions : {1, 3}) {
        sfx::Config cfg;
        cfg.partitions = partitions;
        Zolvex* z = sfx::build(data, dim, cfg);
        ASSERT_NE(nullptr, z);
        ZolvexQuery* q = z->createQuerySession();
        std::vector<uint32_t> first = sfx::ask(q, nan_query.data(), dim, k);
        int pages = 0;
        std::vector<uint32_t> all = page_to_the_end(q, first, n / k + 10, &pages);
        std::set<uint32_t> unique(all.begin(), all.end());
        EXPECT_EQ(all.size(), unique.size()) << partitions << " partitions: an id came twice";
        EXPECT_EQ((size_t)n - nan_rows.size(), unique.size()) << partitions << " partitions, " << pages << " pages";
        for (uint32_t id : nan_rows) EXPECT_EQ(0u, unique.count(id)) << partitions << " partitions: row " << id;
        q->destroy();
        z->destroy();
    }
}

// k 1, the fifth nearest vector deleted, the query asked and paged past
// it, that vector undeleted, and paging on to the end: however many pages
// the paging takes after the page that passed it (the index sizes put the
// last, short page 250 pages after it, and around that), every vector is
// answered once, the undeleted one too.
TEST(SearchPaths, VectorUndeletedDuringPagingIsAnsweredHoweverLongThePaging) {
    const int dim = 4, rank = 5;
    for (int partitions : {1, 2, 4}) {
        // Under the sanitizers, a few sizes around one that lost it.
        const int first = sfx::size(250, 253, 253), sizes = sfx::size(partitions == 4 ? 36 : 16, 4, 4);
        for (int n = first; n < first + sizes; n++) {
            std::vector<float> data = sfx::uniform(n, dim, 105);
            std::vector<float> query = sfx::uniform(1, dim, 106);
            sfx::Config cfg;
            cfg.partitions = partitions;
            Zolvex* z = sfx::build(data, dim, cfg);
            ASSERT_NE(nullptr, z);
            const uint32_t id = sfx::exact(data, dim, query.data(), rank).back();
            z->deleteVector(id);
            ZolvexQuery* q = z->createQuerySession();
            std::vector<uint32_t> all = sfx::ask(q, query.data(), dim, 1);
            for (int p = 1; p < 2 * rank; p++) {
                ASSERT_EQ(0, q->more());
                std::vector<uint32_t> got = sfx::ids(q);
                all.insert(all.end(), got.begin(), got.end());
            }
            z->deleteVector(id, 1);
            int pages = 0;
            all = page_to_the_end(q, all, n + 10, &pages);
            std::set<uint32_t> unique(all.begin(), all.end());
            EXPECT_EQ(all.size(), unique.size()) << partitions << " partitions, " << n << " vectors: an id came twice";
            EXPECT_EQ(1u, unique.count(id)) << partitions << " partitions, " << n << " vectors, " << pages << " pages";
            EXPECT_EQ((size_t)n, unique.size()) << partitions << " partitions, " << n << " vectors";
            q->destroy();
            z->destroy();
        }
    }
}
