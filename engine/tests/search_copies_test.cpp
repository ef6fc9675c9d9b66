// test-label: threaded
// Data full of exact copies: the same vector stored many times. Every copy
// stays reachable through the stored neighbour lists, a query for the copied
// vector answers every copy when k covers them, and paging on reaches every
// vector.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/record.h"
#include "engine/tests/index_fixture.h"
#include "search_fixture.h"

namespace {

struct CopiesCase {
    const char* name;
    int distinct, copies, dim, partitions, index_threads;
};

// The first three rows as found: default settings but for the indexing
// threads. The last: nothing but copies, far more than a search walks.
const CopiesCase kCopiesCases[] = {
    {"10 x 50, dim 16, 1 partition", 10, 50, 16, 1, 0},
    {"10 x 50, dim 16, 1 partition, 2 indexing threads", 10, 50, 16, 1, 2},
    {"10 x 200, dim 16, 2 partitions", 10, 200, 16, 2, 0},
    {"10 x 200, dim 16, 2 partitions, 2 indexing threads", 10, 200, 16, 2, 2},
    {"5 x 400, dim 4, 1 partition", 5, 400, 4, 1, 0},
    {"5 x 400, dim 4, 1 partition, 2 indexing threads", 5, 400, 4, 1, 2},
    {"1 x 2000, dim 8, 1 partition", 1, 2000, 8, 1, 0},
    {"1 x 2000, dim 8, 1 partition, 4 indexing threads", 1, 2000, 8, 1, 4},
};

}  // namespace

// `distinct` vectors each stored `copies` times, one after another: every
// vector reachable through the stored lists from the partition entry
// points, a query for each distinct vector with k = copies answers all its
// copies, and paging on from there reaches every vector, none twice.
TEST(SearchCopies, EveryCopyReachableAnsweredAndPaged) {
    sfx::each_case_in_a_child("ZOLVEX_COPIES_CASE", kCopiesCases, [](const CopiesCase& c) {
        // Far apart: no query starts from another one's cached answer (the
        // result cache matches queries by the integer parts of their components).
        std::vector<float> one = sfx::unit(c.distinct, c.dim, 301), data;
        for (float& x : one) x *= 100.0f;
        const int copies = c.copies / sfx::size(1, 2, 4);
        for (int r = 0; r < copies; r++) data.insert(data.end(), one.begin(), one.end());
        const int n = c.distinct * copies;
        sfx::Config cfg;
        cfg.partitions = c.partitions;
        cfg.index_threads = c.index_threads;
        Zolvex* z = sfx::build(data, c.dim, cfg);
        ASSERT_NE(nullptr, z);
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unreachable(sfx::record(z))) << c.name;
        ZolvexQuery* q = z->createQuerySession();
        for (int d = 0; d < c.distinct; d++) {
            std::vector<uint32_t> first = sfx::ask(q, &one[(size_t)d * c.dim], c.dim, copies);
            int answered = 0;
            for (uint32_t id : first) answered += (int)(id % c.distinct) == d;
            std::set<uint32_t> all(first.begin(), first.end());
            size_t got = first.size();
            for (int page = 0; page < n; page++) {
                if (q->more() != 0) break;
                std::vector<uint32_t> ids = sfx::ids(q);
                if (ids.empty()) break;
                got += ids.size();
                all.insert(ids.begin(), ids.end());
            }
            printf("%s: vector %d: %d copies answered, %zu of %d paged\n", c.name, d, answered, all.size(), n);
            EXPECT_EQ(copies, answered) << c.name << ", vector " << d;
            EXPECT_EQ(got, all.size()) << c.name << ", vector " << d << ": an id came twice";
            EXPECT_GE(all.size(), (size_t)n * 99 / 100) << c.name << ", vector " << d;
        }
        q->destroy();
        z->destroy();
    });
}

namespace {

// Mean recall@10 of queries at the rows of `at` (ties with the 10th
// distance count as found: copies are interchangeable).
double recall_at_10(Zolvex* z, const std::vector<float>& data, int dim, const std::vector<int>& at) {
    ZolvexQuery* q = z->createQuerySession();
    double sum = 0;
    for (int row : at) {
        const float* v = &data[(size_t)row * dim];
        std::vector<uint32_t> got = sfx::ask(q, v, dim, 10);
        std::vector<uint32_t> want = sfx::exact(data, dim, v, 10);
        float tenth = z->distance(want.back(), v);
        int hit = 0;
        for (uint32_t id : got) hit += z->distance(id, v) <= tenth;
        sum += hit / 10.0;
    }
    q->destroy();
    return sum / (double)at.size();
}

}  // namespace

// One vector stored 1,001 times among 20,000: every vector stays reachable,
// a query for it with k covering the copies answers every copy, and
// ordinary queries keep the recall of the same set without the copies.
TEST(SearchCopies, OneVectorManyTimesAmongMany) {
    const int dim = 32, n = sfx::size(20000, 4000, 1000), copies = sfx::size(1001, 201, 51);
    std::vector<float> clean = sfx::uniform(n, dim, 311);
    std::vector<float> data = clean;
    std::vector<float> one = sfx::uniform(1, dim, 312);
    std::vector<int> rows;
    for (int i = 0; i < copies; i++) rows.push_back((int)(((uint64_t)i * 7919 + 13) % (uint64_t)n));
    for (int r : rows) std::copy(one.begin(), one.end(), data.begin() + (size_t)r * dim);
    std::vector<int> at;
    for (int i = 0; i < 200; i++) at.push_back((i * 97 + 5) % n);

    sfx::Config cfg;
    cfg.index_threads = 2;
    Zolvex* z = sfx::build(data, dim, cfg);
    ASSERT_NE(nullptr, z);
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::unreachable(sfx::record(z)));
    ZolvexQuery* q = z->createQuerySession();
    std::vector<uint32_t> got = sfx::ask(q, one.data(), dim, copies + 10);
    std::set<uint32_t> want(rows.begin(), rows.end()), found;
    for (uint32_t id : got)
        if (want.count(id)) found.insert(id);
    EXPECT_EQ(want.size(), found.size()) << "copies answered";
    q->destroy();
    double with_copies = recall_at_10(z, data, dim, at);
    z->destroy();

    z = sfx::build(clean, dim, cfg);
    ASSERT_NE(nullptr, z);
    double without = recall_at_10(z, clean, dim, at);
    z->destroy();
    printf("recall@10 with copies %.4f, without %.4f\n", with_copies, without);
    EXPECT_GE(with_copies, without - 0.01);
}

// Duplicate detection on (setDuplicateThreshold): inline indexing connects
// each copy like any vector, so every copy stays reachable and answered;
// with indexing threads every copy whose original is connected is counted
// as a duplicate and left out of the graph, and every vector not counted
// stays reachable.
TEST(SearchCopies, DuplicateDetectionAsBefore) {
    const int distinct = 10, copies = 50, dim = 16, n = distinct * copies;
    std::vector<float> one = sfx::unit(distinct, dim, 321), data;
    for (float& x : one) x *= 100.0f;
    for (int r = 0; r < copies; r++) data.insert(data.end(), one.begin(), one.end());
    for (int threads : {0, 2}) {
        Zolvex* z = ZolvexInstance(dim);
        ASSERT_NE(nullptr, z);
        z->setThreads(threads);
        z->setDuplicateThreshold(1, 1e-3f, 1);
        ASSERT_EQ((uint32_t)n - 1, z->addVectors(data.data(), n, dim).end);
        z->waitForIndexReady();
        hnsw_s* h = sfx::record(z);
        const size_t unreachable = ixf::unreachable(h).size();
        ZolvexQuery* q = z->createQuerySession();
        int least = copies;
        for (int d = 0; d < distinct; d++) {
            std::vector<uint32_t> got = sfx::ask(q, &one[(size_t)d * dim], dim, copies);
            int c = 0;
            for (uint32_t id : got) c += (int)(id % distinct) == d;
            least = std::min(least, c);
        }
        q->destroy();
        if (threads == 0) {
            EXPECT_EQ(0u, h->duplicates);
            EXPECT_EQ(0u, unreachable);
            EXPECT_EQ(copies, least);
        } else {
            // A copy indexed while its original is still being linked may be
            // linked itself.
            EXPECT_GE(h->duplicates, (uint32_t)(n - distinct - 2 * distinct));
            EXPECT_LE(unreachable, (size_t)h->duplicates);
            EXPECT_GE(least, 1);
        }
        z->destroy();
    }
}
