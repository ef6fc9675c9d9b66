// test-label: threaded
// Data full of exact copies: the same vector stored many times. Every copy
// stays reachable through the stored neighbour lists, a query for the copied
// vector answers every copy when k covers them, and paging on reaches every
// vector.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <random>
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
    // Rows of other vectors among the copies (the copies at rows spread
    // through them), every row with half its components zero.
    int others;
    // The copies' zeros with varied signs: equal as floats, not as bytes.
    bool signed_zeros;
    bool inner_product;
};

// The first rows as found: default settings but for the indexing threads.
// Then nothing but copies, far more than a search walks. Then one vector
// stored 1,001 times among 20,000 whose components are half zero, as
// copies of the same bytes and with the signs of their zeros varied
// (values rounded towards zero from below become -0.0).
const CopiesCase kCopiesCases[] = {
    {"10 x 50, dim 16, 1 partition", 10, 50, 16, 1, 0, 0, false, false},
    {"10 x 50, dim 16, 1 partition, 2 indexing threads", 10, 50, 16, 1, 2, 0, false, false},
    {"10 x 200, dim 16, 2 partitions", 10, 200, 16, 2, 0, 0, false, false},
    {"10 x 200, dim 16, 2 partitions, 2 indexing threads", 10, 200, 16, 2, 2, 0, false, false},
    {"5 x 400, dim 4, 1 partition", 5, 400, 4, 1, 0, 0, false, false},
    {"5 x 400, dim 4, 1 partition, 2 indexing threads", 5, 400, 4, 1, 2, 0, false, false},
    {"1 x 2000, dim 8, 1 partition", 1, 2000, 8, 1, 0, 0, false, false},
    {"1 x 2000, dim 8, 1 partition, 4 indexing threads", 1, 2000, 8, 1, 4, 0, false, false},
    {"1 x 1001 among 20,000 half zero, dim 32, 1 partition", 1, 1001, 32, 1, 2, 18999, false, false},
    {"1 x 1001 signed zeros among 20,000, dim 32, 1 partition", 1, 1001, 32, 1, 2, 18999, true, false},
    {"1 x 1001 signed zeros among 20,000, dim 32, 2 partitions", 1, 1001, 32, 2, 2, 18999, true, false},
    {"1 x 1001 signed zeros among 20,000, dim 32, 4 partitions", 1, 1001, 32, 4, 2, 18999, true, false},
    {"1 x 1001 signed zeros among 20,000, dim 32, inner product, 1 partition", 1, 1001, 32, 1, 2, 18999, true,
     true},
};

}  // namespace

// `distinct` vectors each stored `copies` times (one after another, or
// spread among other vectors): every vector reachable through the stored
// lists from the partition entry points, a query for each distinct vector
// with k = copies answers all its copies, and paging on from there reaches
// every vector, none twice.
TEST(SearchCopies, EveryCopyReachableAnsweredAndPaged) {
    sfx::each_case_in_a_child("ZOLVEX_COPIES_CASE", kCopiesCases, [](const CopiesCase& c) {
        const int copies =
            c.others > 0 ? sfx::size(c.copies, c.copies / 5, c.copies / 20) : c.copies / sfx::size(1, 2, 4);
        const int others = c.others > 0 ? sfx::size(c.others, c.others / 5, c.others / 20) : 0;
        const int n = c.distinct * copies + others;
        std::vector<float> one, data;
        std::vector<std::vector<uint32_t>> rows(c.distinct);  // of each distinct vector's copies
        if (others == 0) {
            // Far apart: no query starts from another one's cached answer (the
            // result cache matches queries by the integer parts of their components).
            one = sfx::unit(c.distinct, c.dim, 301);
            for (float& x : one) x *= 100.0f;
            for (int r = 0; r < copies; r++) data.insert(data.end(), one.begin(), one.end());
            for (int i = 0; i < n; i++) rows[i % c.distinct].push_back((uint32_t)i);
        } else {
            data = sfx::uniform(n, c.dim, 302);
            std::mt19937_64 rng(303);
            for (int i = 0; i < n; i++)
                for (int j = 0; j < c.dim; j++)
                    if (rng() & 1) data[(size_t)i * c.dim + j] = 0.0f;
            // By the inner product, vectors of one length: the copies rank
            // first for their own vector, and no vector lies behind the others
            // (a short vector is no vector's nearest, and unreachable).
            for (int i = 0; i < n && c.inner_product; i++) {
                float* row = &data[(size_t)i * c.dim];
                double sum = 0;
                for (int j = 0; j < c.dim; j++) sum += (double)row[j] * row[j];
                for (int j = 0; j < c.dim && sum > 0; j++) row[j] = (float)(row[j] / sqrt(sum));
            }
            std::set<uint32_t> at;
            for (int i = 0; (int)at.size() < copies; i++)
                at.insert((uint32_t)(((uint64_t)i * 7919 + 13) % (uint64_t)n));
            one.assign(data.begin() + (size_t)*at.begin() * c.dim, data.begin() + (size_t)(*at.begin() + 1) * c.dim);
            for (uint32_t r : at) {
                float* row = &data[(size_t)r * c.dim];
                std::copy(one.begin(), one.end(), row);
                for (int j = 0; j < c.dim && c.signed_zeros; j++)
                    if (row[j] == 0.0f && (rng() & 1)) row[j] = -0.0f;
                rows[0].push_back(r);
            }
        }
        sfx::Config cfg;
        cfg.partitions = c.partitions;
        cfg.index_threads = c.index_threads;
        cfg.inner_product = c.inner_product;
        Zolvex* z = sfx::build(data, c.dim, cfg);
        ASSERT_NE(nullptr, z);
        EXPECT_EQ(std::vector<uint32_t>{}, ixf::unreachable(sfx::record(z))) << c.name;
        ZolvexQuery* q = z->createQuerySession();
        for (int d = 0; d < c.distinct; d++) {
            const float* v = &one[(size_t)d * c.dim];
            std::set<uint32_t> mine(rows[d].begin(), rows[d].end());
            int answered = 0;
            std::vector<uint32_t> first = sfx::ask(q, v, c.dim, copies);
            for (uint32_t id : first) answered += (int)mine.count(id);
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

// Duplicate detection takes vectors equal as floats compare as duplicates,
// whatever the signs of their zeros, as it takes vectors of equal bytes.
TEST(SearchCopies, DuplicateDetectionTakesSignedZerosAlike) {
    const int dim = 4;
    const float v[dim] = {1, 0.0f, 0.0f, 2};
    const float same[dim] = {1, 0.0f, 0.0f, 2}, signs[dim] = {1, -0.0f, 0.0f, 2}, other[dim] = {1, 0.0f, 0.5f, 2};
    for (const float* second : {same, signs, other}) {
        Zolvex* z = ZolvexInstance(dim);
        ASSERT_NE(nullptr, z);
        z->setPatternProbes(1);
        z->setThreads(2);
        z->setDuplicateThreshold(1, 1e-3f, 1);
        std::vector<float> others = sfx::unit(20, dim, 322);
        ASSERT_EQ(19u, z->addVectors(others.data(), 20, dim).end);
        ASSERT_EQ(20, z->addVector(v, dim));
        z->waitForIndexReady();
        ASSERT_EQ(21, z->addVector(second, dim));
        z->waitForIndexReady();
        EXPECT_EQ(second == other ? 0u : 1u, sfx::record(z)->duplicates) << "second vector " << second[1];
        z->destroy();
    }
}
