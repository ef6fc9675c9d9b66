// test-label: threaded
// Rows that are not ordinary vectors among ordinary ones: all-zero rows
// (once, or many times with the signs of their zeros varied), rows of
// denormal components, rows holding a NaN and rows holding +inf, added first
// or spread through the adds. Against the same data without them: every
// ordinary vector stays reachable, through the stored lists and by paging
// on to the end, and recall@10 of ordinary queries stays where it was. A row
// holding a NaN is never answered, whatever is deleted, undeleted, cached or
// reopened.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/record.h"
#include "engine/tests/index_fixture.h"
#include "search_fixture.h"

namespace {

const int kDim = 32;
const int kQueries = 200;
// Queries measured: fewer in the sanitizer builds, whose data is smaller too.
const int kAsked = sfx::size(kQueries, 100, 50);

enum Kind { ZERO, ZEROS, DENORMALS, NANS, INFS };
enum Place { FIRST, SPREAD };

struct OddCase {
    const char* name;
    Kind kind;
    Place place;
    int partitions, index_threads;
    bool inner_product;
};

// n + kQueries vectors around 100 centres in [-1, 1)^32 (spread 0.2): the
// origin lies amid the clusters, nearer none of them than to the others.
// The first n are the data, the rest the queries.
std::vector<float> clustered(int n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::normal_distribution<float> g(0.0f, 0.2f);
    std::vector<float> centres((size_t)100 * kDim);
    for (float& x : centres) x = u(rng);
    std::vector<float> out((size_t)(n + kQueries) * kDim);
    for (int i = 0; i < n + kQueries; i++) {
        const float* c = &centres[(size_t)(rng() % 100) * kDim];
        for (int j = 0; j < kDim; j++) out[(size_t)i * kDim + j] = c[j] + g(rng);
    }
    return out;
}

// The odd rows of a kind; ordinary rows of base lend the NaN and +inf rows
// their other components.
std::vector<std::vector<float>> odd_rows(Kind kind, const std::vector<float>& base) {
    std::vector<std::vector<float>> rows;
    std::mt19937_64 rng(77);
    switch (kind) {
        case ZERO:
            rows.push_back(std::vector<float>(kDim, 0.0f));
            break;
        case ZEROS:
            for (int i = 0; i < 200; i++) {
                std::vector<float> r(kDim, 0.0f);
                for (float& x : r)
                    if (rng() & 1) x = -0.0f;
                rows.push_back(r);
            }
            break;
        case DENORMALS:
            // 7 distinct vectors, components 0 to about 3e-40.
            for (int i = 0; i < 200; i++) {
                std::vector<float> r(kDim);
                for (int j = 0; j < kDim; j++) r[j] = (float)((j * 7 + i % 7) % 4) * 1e-40f;
                rows.push_back(r);
            }
            break;
        case NANS:
        case INFS:
            for (int i = 0; i < 20; i++) {
                std::vector<float> r(base.begin() + (size_t)(i * 37) * kDim, base.begin() + (size_t)(i * 37 + 1) * kDim);
                r[(size_t)(i * 5) % kDim] = kind == NANS ? NAN : INFINITY;
                rows.push_back(r);
            }
            break;
    }
    return rows;
}

struct Outcome {
    int unreachable = -1;  // ordinary vectors no list leads to
    int unpaged = -1;      // ordinary vectors that paging to the end never gave
    double recall = 0;     // recall@10 of the queries
    int nan_answered = 0;  // answers that named a row holding a NaN
    int odd_paged = 0;     // odd rows that paging to the end gave
    int odd_for_odd = 0;   // odd rows answered for the first of them
    bool paged_twice = false;
    int cached_worse = 0;  // queries the result cache answered worse the second time
};

sfx::Config config(const OddCase& c) {
    sfx::Config cfg;
    cfg.partitions = c.partitions;
    cfg.index_threads = c.index_threads;
    cfg.inner_product = c.inner_product;
    return cfg;
}

// Builds the rows (odd[i]: row i is an odd one) and measures.
Outcome measure(const std::vector<float>& data, const std::vector<bool>& odd, const std::vector<float>& queries,
                const OddCase& c) {
    Outcome o;
    Zolvex* z = sfx::build(data, kDim, config(c));  // null unless the ids were 0 .. rows - 1
    if (!z) return o;
    const int n = (int)odd.size();
    std::vector<uint32_t> leave_out;
    for (int i = 0; i < n; i++)
        if (odd[i]) leave_out.push_back((uint32_t)i);
    o.unreachable = 0;
    for (uint32_t sid : ixf::unreachable(sfx::record(z))) o.unreachable += !odd[sid - 1];

    ZolvexQuery* q = z->createQuerySession();
    // Recall@10 against the index's own rows: an answer counts when it lies
    // no farther than the 10th nearest row (copies at one distance stand in
    // for each other, and amid sparse clusters the rows at the origin may be
    // among the nearest). A row holding a NaN is never an answer.
    const std::vector<uint32_t> unanswerable = c.kind == NANS ? leave_out : std::vector<uint32_t>{};
    auto hits = [&](const std::vector<uint32_t>& answer, const float* v, float tenth) {
        int h = 0;
        for (uint32_t id : answer) h += id < (uint32_t)n && z->distance(id, v) <= tenth;
        return h;
    };
    double sum = 0;
    for (int i = 0; i < kAsked; i++) {
        const float* v = &queries[(size_t)i * kDim];
        std::vector<uint32_t> got = sfx::ask(q, v, kDim, 10);
        // Asked again: the result cache answers, never worse.
        std::vector<uint32_t> again = sfx::ask(q, v, kDim, 10);
        const std::vector<uint32_t> want = sfx::exact(data, kDim, v, 10, c.inner_product, unanswerable);
        const float tenth = z->distance(want.back(), v);
        const int first = hits(got, v, tenth);
        if (hits(again, v, tenth) < first) o.cached_worse++;
        for (const std::vector<uint32_t>* a : {&got, &again})
            for (uint32_t id : *a) o.nan_answered += c.kind == NANS && id < (uint32_t)n && odd[id];
        sum += first / 10.0;
    }
    o.recall = sum / kAsked;

    std::set<uint32_t> seen;
    size_t got = 0;
    std::vector<uint32_t> page = sfx::ask(q, &queries[0], kDim, 100);
    for (int p = 0; !page.empty() && p <= n; p++) {
        got += page.size();
        seen.insert(page.begin(), page.end());
        if (q->more() != 0) break;
        page = sfx::ids(q);
    }
    o.paged_twice = got != seen.size();
    int paged = 0;
    for (uint32_t id : seen) {
        if (id >= (uint32_t)n) continue;
        if (odd[id])
            o.odd_paged++;
        else
            paged++;
    }
    o.unpaged = n - (int)leave_out.size() - paged;

    // The first odd row asked for, k covering them all: the odd rows it
    // answers (by the Euclidean metric zero and denormal rows all lie at its
    // distance to itself).
    if (!leave_out.empty()) {
        const float* first = &data[(size_t)leave_out[0] * kDim];
        for (uint32_t id : sfx::ask(q, first, kDim, (int)leave_out.size())) o.odd_for_odd += id < (uint32_t)n && odd[id];
    }
    q->destroy();
    z->destroy();
    return o;
}

// The case's rows among the ordinary ones: first, or one every n / m rows.
void interleave(const OddCase& c, const std::vector<float>& base, int n, std::vector<float>* data,
                std::vector<bool>* odd) {
    std::vector<std::vector<float>> rows = odd_rows(c.kind, base);
    const int m = (int)rows.size();
    size_t next = 0;
    for (int i = 0; i < n; i++) {
        const bool here = c.place == FIRST ? i == 0 : i % (n / m) == n / (2 * m);
        while (here && next < rows.size()) {
            data->insert(data->end(), rows[next].begin(), rows[next].end());
            odd->push_back(true);
            next++;
            if (c.place == SPREAD) break;
        }
        data->insert(data->end(), base.begin() + (size_t)i * kDim, base.begin() + (size_t)(i + 1) * kDim);
        odd->push_back(false);
    }
}

void run_case(const OddCase& c) {
    const int n = sfx::size(5000, 2000, 1000);
    std::vector<float> all = clustered(n, 401);
    std::vector<float> base(all.begin(), all.begin() + (size_t)n * kDim);
    std::vector<float> queries(all.begin() + (size_t)n * kDim, all.end());
    std::vector<float> data;
    std::vector<bool> odd;
    interleave(c, base, n, &data, &odd);

    const Outcome clean = measure(base, std::vector<bool>(n, false), queries, c);
    const Outcome with = measure(data, odd, queries, c);
    fprintf(stderr, "%s: unreachable %d (without the odd rows %d), unpaged %d (%d), recall@10 %.4f (%.4f)\n", c.name,
            with.unreachable, clean.unreachable, with.unpaged, clean.unpaged, with.recall, clean.recall);
    ASSERT_GE(clean.unreachable, 0) << c.name;
    ASSERT_GE(with.unreachable, 0) << c.name << ": the rows did not get consecutive ids";
    EXPECT_LE(with.unreachable, clean.unreachable) << c.name;
    EXPECT_LE(with.unpaged, clean.unpaged) << c.name;
    EXPECT_GE(with.recall, clean.recall - 0.005) << c.name;
    EXPECT_FALSE(with.paged_twice) << c.name;
    EXPECT_EQ(0, with.cached_worse) << c.name;
    // Paging on to the end gives every odd row but those holding a NaN,
    // which no query answers.
    EXPECT_EQ(0, with.nan_answered) << c.name;
    const int m = (int)odd_rows(c.kind, base).size();
    EXPECT_EQ(c.kind == NANS ? 0 : m, with.odd_paged) << c.name;
    // (By the inner product every vector lies at one distance from them.)
    if ((c.kind == ZERO || c.kind == ZEROS || c.kind == DENORMALS) && !c.inner_product)
        EXPECT_EQ(m, with.odd_for_odd) << c.name;
    if (c.kind == NANS) EXPECT_EQ(0, with.odd_for_odd) << c.name;
}

const OddCase kZeroCases[] = {
    {"zero vector first, 1 partition", ZERO, FIRST, 1, 0, false},
    {"zero vector first, 2 partitions", ZERO, FIRST, 2, 0, false},
    {"zero vector first, 4 partitions", ZERO, FIRST, 4, 0, false},
    {"zero vector first, 2 partitions, inner product", ZERO, FIRST, 2, 0, true},
};

const OddCase kZerosCases[] = {
    {"200 zero vectors first, 1 partition", ZEROS, FIRST, 1, 0, false},
    {"200 zero vectors first, 4 partitions", ZEROS, FIRST, 4, 0, false},
    {"200 zero vectors first, 2 partitions, 2 indexing threads", ZEROS, FIRST, 2, 2, false},
    {"200 zero vectors spread, 2 partitions", ZEROS, SPREAD, 2, 0, false},
    {"200 zero vectors spread, 4 partitions, inner product, 2 indexing threads", ZEROS, SPREAD, 4, 2, true},
};

const OddCase kDenormalCases[] = {
    {"200 denormal rows first, 1 partition", DENORMALS, FIRST, 1, 0, false},
    {"200 denormal rows first, 2 partitions, 2 indexing threads", DENORMALS, FIRST, 2, 2, false},
    {"200 denormal rows spread, 4 partitions", DENORMALS, SPREAD, 4, 0, false},
};

const OddCase kNanCases[] = {
    {"20 NaN rows spread, 2 partitions", NANS, SPREAD, 2, 0, false},
    {"20 NaN rows first, 1 partition", NANS, FIRST, 1, 0, false},
    {"20 NaN rows first, 4 partitions, 2 indexing threads", NANS, FIRST, 4, 2, false},
    {"20 NaN rows spread, 2 partitions, inner product", NANS, SPREAD, 2, 0, true},
    {"20 NaN rows spread, 4 partitions, 2 indexing threads", NANS, SPREAD, 4, 2, false},
};

const OddCase kInfCases[] = {
    {"20 +inf rows first, 2 partitions", INFS, FIRST, 2, 0, false},
    {"20 +inf rows spread, 1 partition, 2 indexing threads", INFS, SPREAD, 1, 2, false},
};

}  // namespace

// One zero row cuts no ordinary vector off and costs no recall.
TEST(SearchOddRows, ZeroRowCutsNothingOff) {
    sfx::each_case_in_a_child("ZOLVEX_ODD_ZERO_CASE", kZeroCases, run_case);
}

// 200 zero rows, their zeros' signs varied, cost no more than one.
TEST(SearchOddRows, ManyZeroRowsCutNothingOff) {
    sfx::each_case_in_a_child("ZOLVEX_ODD_ZEROS_CASE", kZerosCases, run_case);
}

// Distinct denormal rows, which the metric cannot tell apart, neither.
TEST(SearchOddRows, DenormalRowsCutNothingOff) {
    sfx::each_case_in_a_child("ZOLVEX_ODD_DENORMAL_CASE", kDenormalCases, run_case);
}

// Rows holding a NaN cost no recall and are never answered.
TEST(SearchOddRows, NanRowsNeverAnsweredAndCostNothing) {
    sfx::each_case_in_a_child("ZOLVEX_ODD_NAN_CASE", kNanCases, run_case);
}

// Rows holding +inf cost nothing either, and are paged.
TEST(SearchOddRows, InfiniteRowsCostNothing) {
    sfx::each_case_in_a_child("ZOLVEX_ODD_INF_CASE", kInfCases, run_case);
}

// A row holding a NaN keeps its id (the batch's ids stay consecutive) and
// stays out of every answer: after deleting and undeleting it, through the
// result cache, and in an on-disk index reopened, where adds go on with the
// next id. Its distance to anything reads NaN.
TEST(SearchOddRows, NanRowsStayOutThroughDeletesAndReopening) {
    const int n = sfx::size(2000, 1000, 500);
    std::vector<float> all = clustered(n, 402);
    std::vector<float> data(all.begin(), all.begin() + (size_t)n * kDim);
    std::vector<float> source = data;  // the rows as they were
    // The first row of each partition, and rows spread after.
    std::vector<uint32_t> nan_ids = {0, 1};
    for (uint32_t id = 57; id < (uint32_t)n; id += (uint32_t)n / 10) nan_ids.push_back(id);
    for (uint32_t id : nan_ids) data[(size_t)id * kDim + id % kDim] = NAN;
    std::set<uint32_t> nans(nan_ids.begin(), nan_ids.end());

    auto check = [&](Zolvex* z, const char* when) {
        ZolvexQuery* q = z->createQuerySession();
        ASSERT_NE(nullptr, q) << when;
        int answered = 0;
        for (uint32_t id : nan_ids) {
            EXPECT_TRUE(std::isnan(z->distance(id, &source[(size_t)id * kDim]))) << when << ", id " << id;
            for (int again = 0; again < 2; again++)
                for (uint32_t got : sfx::ask(q, &source[(size_t)id * kDim], kDim, 10)) answered += nans.count(got);
        }
        EXPECT_EQ(0, answered) << when;
        std::set<uint32_t> seen;
        std::vector<uint32_t> page = sfx::ask(q, &source[0], kDim, 100);
        for (int p = 0; !page.empty() && p <= n; p++) {
            seen.insert(page.begin(), page.end());
            if (q->more() != 0) break;
            page = sfx::ids(q);
        }
        int paged_nan = 0, paged = 0;
        for (uint32_t id : seen) (nans.count(id) ? paged_nan : paged)++;
        EXPECT_EQ(0, paged_nan) << when;
        EXPECT_EQ(n - (int)nans.size(), paged) << when;
        q->destroy();
    };

    ixf::TempDir dir;
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), "nan");
    ASSERT_NE(nullptr, z);
    z->setAllocationUnits(512);
    z->setPatternProbes(2);
    z->setThreads(2);
    zolvex_ids_s ids = z->addVectors(data.data(), n, kDim);
    EXPECT_EQ(0u, ids.start);
    EXPECT_EQ((uint32_t)n - 1, ids.end);
    z->waitForIndexReady();
    EXPECT_EQ(1, z->isIndexReady());
    check(z, "after the adds");
    for (int undelete : {0, 1}) z->deleteVectors(nan_ids.data(), (int)nan_ids.size(), undelete);
    check(z, "after deleting and undeleting them");
    z->destroy();

    z = ZolvexOnDiskInstance(kDim, dir.path.c_str(), "nan");
    ASSERT_NE(nullptr, z);
    z->waitForIndexReady();
    check(z, "reopened");
    const float* more = &all[(size_t)n * kDim];
    EXPECT_EQ(n, z->addVector(more, kDim));
    z->waitForIndexReady();
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::unreachable(sfx::record(z)));
    z->destroyIndexOnDelete(1);
    z->destroy();
}

// An index holding nothing but rows with a NaN is ready and answers
// nothing, whether its first partition got none of them or all; the next
// ordinary row takes the next id and is answered.
TEST(SearchOddRows, IndexOfNanRowsOnly) {
    for (int partitions : {1, 2}) {
        for (int threads : {0, 2}) {
            Zolvex* z = ZolvexInstance(4);
            ASSERT_NE(nullptr, z);
            z->setPatternProbes(partitions);
            z->setThreads(threads);
            const float rows[3][4] = {{NAN, 0, 0, 1}, {1, NAN, 0, 0}, {NAN, NAN, NAN, NAN}};
            zolvex_ids_s ids = z->addVectors(&rows[0][0], 3, 4);
            EXPECT_EQ(0u, ids.start);
            EXPECT_EQ(2u, ids.end);
            ASSERT_TRUE(sfx::finishes(30, [&] { z->waitForIndexReady(); }));
            EXPECT_EQ(1, z->isIndexReady());
            ZolvexQuery* q = z->createQuerySession();
            ASSERT_NE(nullptr, q);
            const float ordinary[4] = {1, 0, 0, 1};
            bool ok = false;
            EXPECT_EQ(std::vector<uint32_t>{}, sfx::ask(q, ordinary, 4, 3, &ok));
            EXPECT_TRUE(ok);
            EXPECT_EQ(std::vector<uint32_t>{}, sfx::ask(q, rows[0], 4, 3));
            EXPECT_EQ(3, z->addVector(ordinary, 4));
            z->waitForIndexReady();
            EXPECT_EQ(std::vector<uint32_t>{3}, sfx::ask(q, ordinary, 4, 3))
                << partitions << " partitions, " << threads << " threads";
            q->destroy();
            z->destroy();
        }
    }
}
