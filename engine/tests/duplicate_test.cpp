// Duplicate detection through the public objects: inline indexing stores and
// answers a copy like any vector; an inner-product index counts as
// duplicates only vectors that are the same, never merely near ones.
// test-label: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/record.h"
#include "engine/tests/graph_fixture.h"
#include "engine/tests/index_fixture.h"
#include "engine/tests/search_fixture.h"
#include "zolvex.h"

namespace {

bool contains(const std::vector<uint32_t>& v, uint32_t id) { return std::find(v.begin(), v.end(), id) != v.end(); }

TEST(Duplicates, InlineIndexingConnectsACopy) {
    gfx_log_start();
    const int dim = 8, n = 200;
    Zolvex* z = ZolvexInstance(dim);
    ASSERT_NE(nullptr, z);
    hnsw_s* h = ixf::record_of(z);
    z->setThreads(0);
    z->setDuplicateThreshold(1, 1e-3f, 1);
    std::vector<float> v = ixf::make_vectors(41, n, dim);
    ASSERT_EQ((uint32_t)n - 1, z->addVectors(v.data(), n, dim).end);
    ASSERT_EQ(n, z->addVector(&v[100 * dim]));
    EXPECT_EQ(0u, h->duplicates);
    EXPECT_EQ(std::vector<uint32_t>{}, ixf::unconnected(h));
    ZolvexQuery* q = z->createQuerySession();
    ASSERT_NE(nullptr, q);
    std::vector<uint32_t> got = sfx::ask(q, &v[100 * dim], dim, 5);
    ASSERT_GE(got.size(), 2u);
    std::vector<uint32_t> top2(got.begin(), got.begin() + 2);
    EXPECT_TRUE(contains(top2, 100)) << "the original stays answered";
    EXPECT_TRUE(contains(top2, (uint32_t)n)) << "the copy is answered";
    q->destroy();
    z->destroy();
}

double recall_at_10(Zolvex* z, const std::vector<float>& data, int dim, int queries) {
    ZolvexQuery* q = z->createQuerySession();
    if (!q) return 0;
    const int n = (int)(data.size() / (size_t)dim);
    double sum = 0;
    for (int i = 0; i < queries; i++) {
        const float* v = &data[(size_t)((i * 37) % n) * dim];
        std::vector<uint32_t> got = sfx::ask(q, v, dim, 10);
        std::vector<uint32_t> want = sfx::exact(data, dim, v, 10, true);
        sum += sfx::overlap(got.data(), (int)got.size(), want);
    }
    q->destroy();
    return sum / queries;
}

// Gaussian vectors are longer than 1, so 1 - dot is negative for most pairs:
// none of them is the same vector.
TEST(Duplicates, InnerProductCountsOnlyTheSameVector) {
    gfx_log_start();
    const int dim = 16, n = sfx::size(5000, 2000, 800);
    std::vector<float> data = sfx::unit(n, dim, 5);
    std::vector<float> gauss = data;
    for (size_t i = 0; i < gauss.size(); i++) gauss[i] *= 4.0f;  // |v| = 4

    struct row_s {
        const std::vector<float>* vectors;
        bool copy;  // a copy of row 100 follows the rows
    };
    const row_s rows[] = {{&gauss, false}, {&data, true}};
    for (const row_s& r : rows) {
        Zolvex* z = ZolvexInstance(dim);
        ASSERT_NE(nullptr, z);
        hnsw_s* h = ixf::record_of(z);
        z->setDistanceType(Zolvex::InnerProduct);
        z->setThreads(2);
        z->setDuplicateThreshold(1, 1e-3f, 1);
        ASSERT_EQ((uint32_t)n - 1, z->addVectors(r.vectors->data(), n, dim).end);
        if (r.copy) {
            ASSERT_EQ(n, z->addVector(&(*r.vectors)[100 * dim]));
        }
        z->waitForIndexReady();
        EXPECT_EQ(r.copy ? 1u : 0u, h->duplicates) << "copy " << r.copy;
        EXPECT_GE(recall_at_10(z, *r.vectors, dim, 50), 0.9) << "copy " << r.copy;
        z->destroy();
    }
}

}  // namespace
