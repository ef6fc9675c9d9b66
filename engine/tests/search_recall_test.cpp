// test-label: threaded
// Recall@10 of query sessions against brute force, on three kinds of data,
// one and two partitions, inline and threaded indexing, one and eight search
// threads. The search-thread passes run on the same graph with a cache of
// their own, so that the only difference between them is how the partition
// jobs of a query are scheduled.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "engine/cache_search.h"
#include "engine/record.h"
#include "graph_fixture.h"
#include "runtime/jobq.h"
#include "search_fixture.h"

namespace {

const int kCount = sfx::size(20000, 1000, 600), kQueries = sfx::size(200, 40, 20);
const int kK = 10;
const int kRadius = 0;  // query breadth: the neighbour count (32)

struct Data {
    int dim = 0;
    std::vector<float> base, queries;
};

bool load(const std::string& name, Data* d) {
    if (name == "clustered") {
        d->dim = 64;
        d->base = gfx_clustered(kCount, 64, 20, 1);
        d->queries = gfx_clustered(kQueries, 64, 20, 99);
    } else if (name == "uniform") {
        d->dim = 32;
        d->base = sfx::uniform(kCount, 32, 1);
        d->queries = sfx::uniform(kQueries, 32, 99);
    } else {
        d->dim = 784;
        if (!sfx::fashion(kCount, kQueries, &d->base, &d->queries)) return false;
    }
    return true;
}

// Mean recall@10 of one pass over the queries with `threads` search workers.
double pass(Zolvex* z, const Data& d, const std::vector<std::vector<uint32_t>>& truth, int threads) {
    hnsw_s* h = sfx::record(z);
    if (h->job_queue == nullptr)
        z->setQueryThreads(threads, 0);
    else
        jobq_set_threads_config(h->job_queue, (unsigned)threads, 1, 1000);
    // A cache of its own: no pass answers from another's entries.
    h->index_tag = cache_search_new_tag();
    ZolvexQuery* q = z->createQuerySession(kRadius, kK);
    double sum = 0;
    for (int i = 0; i < kQueries; i++) {
        std::vector<uint32_t> got = sfx::ask(q, &d.queries[(size_t)i * d.dim], d.dim, kK);
        sum += sfx::overlap(got.data(), (int)got.size(), truth[i]);
    }
    q->destroy();
    return sum / kQueries;
}

// One row per data set, partitions, indexing threads and search threads:
// the recall@10 measured and the floor asserted, the measured value less a
// margin. Sanitizer builds search smaller data (figures measured under
// ASan) and assert their floors only.
struct Row {
    const char* data;
    int partitions, index_threads, search_threads;
    double measured, floor;
};

const Row kRows[] = {
#if SFX_SANITIZED
    {"clustered", 1, 0, 1, 1.0, 0.97},    {"clustered", 1, 0, 8, 1.0, 0.97},
    {"clustered", 2, 0, 1, 1.0, 0.97},    {"clustered", 2, 0, 8, 1.0, 0.97},
    {"clustered", 1, 4, 1, 1.0, 0.97},    {"clustered", 1, 4, 8, 1.0, 0.97},
    {"clustered", 2, 4, 1, 1.0, 0.97},    {"clustered", 2, 4, 8, 1.0, 0.97},
    {"fashion", 1, 0, 1, 1.0, 0.97},      {"fashion", 1, 0, 8, 1.0, 0.97},
    {"fashion", 2, 0, 1, 1.0, 0.97},      {"fashion", 2, 0, 8, 1.0, 0.97},
    {"fashion", 1, 4, 1, 1.0, 0.97},      {"fashion", 1, 4, 8, 1.0, 0.97},
    {"fashion", 2, 4, 1, 1.0, 0.97},      {"fashion", 2, 4, 8, 1.0, 0.97},
    {"uniform", 1, 0, 1, 0.98, 0.93},     {"uniform", 1, 0, 8, 0.98, 0.93},
    {"uniform", 2, 0, 1, 1.0, 0.96},      {"uniform", 2, 0, 8, 1.0, 0.96},
    {"uniform", 1, 4, 1, 0.98, 0.93},     {"uniform", 1, 4, 8, 0.98, 0.93},
    {"uniform", 2, 4, 1, 1.0, 0.96},      {"uniform", 2, 4, 8, 1.0, 0.96},
#else
    {"clustered", 1, 0, 1, 0.9460, 0.92}, {"clustered", 1, 0, 8, 0.9460, 0.92},
    {"clustered", 2, 0, 1, 0.9855, 0.96}, {"clustered", 2, 0, 8, 0.9855, 0.96},
    {"clustered", 1, 4, 1, 0.9465, 0.92}, {"clustered", 1, 4, 8, 0.9465, 0.92},
    {"clustered", 2, 4, 1, 0.9855, 0.96}, {"clustered", 2, 4, 8, 0.9855, 0.96},
    {"fashion", 1, 0, 1, 0.9990, 0.98},   {"fashion", 1, 0, 8, 0.9990, 0.98},
    {"fashion", 2, 0, 1, 0.9990, 0.98},   {"fashion", 2, 0, 8, 0.9990, 0.98},
    {"fashion", 1, 4, 1, 0.9990, 0.98},   {"fashion", 1, 4, 8, 0.9990, 0.98},
    {"fashion", 2, 4, 1, 0.9990, 0.98},   {"fashion", 2, 4, 8, 0.9990, 0.98},
    {"uniform", 1, 0, 1, 0.8115, 0.78},   {"uniform", 1, 0, 8, 0.8115, 0.78},
    {"uniform", 2, 0, 1, 0.9115, 0.88},   {"uniform", 2, 0, 8, 0.9105, 0.88},
    {"uniform", 1, 4, 1, 0.8115, 0.78},   {"uniform", 1, 4, 8, 0.8115, 0.78},
    {"uniform", 2, 4, 1, 0.9115, 0.88},   {"uniform", 2, 4, 8, 0.9105, 0.88},
#endif
};

const Row& row(const std::string& data, int partitions, int index_threads, int search_threads) {
    for (const Row& r : kRows)
        if (data == r.data && r.partitions == partitions && r.index_threads == index_threads &&
            r.search_threads == search_threads)
            return r;
    static const Row none = {"", 0, 0, 0, 1.0, 1.0};
    return none;
}

struct Case {
    const char* data;
    int partitions, index_threads;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.data << ", partitions " << c.partitions << ", index threads " << c.index_threads;
}

class Recall : public ::testing::TestWithParam<Case> {};

}  // namespace

// One index per case, searched with one search thread and then with eight.
// The two give the same recall (the jobs of a query give the same answer
// whether they run together or one after the other), and two partitions do
// not give less than one (against the one-partition row's measured figure).
TEST_P(Recall, AgainstBruteForce) {
    const Case c = GetParam();
    Data d;
    if (!load(c.data, &d)) GTEST_SKIP() << "Fashion-MNIST not installed";
    std::vector<std::vector<uint32_t>> truth;
    for (int i = 0; i < kQueries; i++) truth.push_back(sfx::exact(d.base, d.dim, &d.queries[(size_t)i * d.dim], kK));

    sfx::Config conf;
    conf.partitions = c.partitions;
    conf.index_threads = c.index_threads;
    Zolvex* z = sfx::build(d.base, d.dim, conf);
    ASSERT_NE(nullptr, z);
    double one = pass(z, d, truth, 1);
    double eight = pass(z, d, truth, 8);
    z->destroy();
    printf("recall@10 %-9s partitions %d index threads %d: search threads 1 %.4f, 8 %.4f\n", c.data, c.partitions,
           c.index_threads, one, eight);
    EXPECT_GE(one, row(c.data, c.partitions, c.index_threads, 1).floor);
    EXPECT_GE(eight, row(c.data, c.partitions, c.index_threads, 8).floor);
    EXPECT_NEAR(one, eight, 0.01) << "recall depends on how the partition jobs are scheduled";
    if (c.partitions == 2 && !SFX_SANITIZED) {
        double single = row(c.data, 1, c.index_threads, 1).measured;
        EXPECT_GE(one, single - 0.005) << "two partitions lose recall against one";
        EXPECT_GE(eight, single - 0.005) << "two partitions lose recall against one";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Data, Recall,
    ::testing::Values(Case{"clustered", 1, 0}, Case{"clustered", 2, 0}, Case{"clustered", 1, 4},
                      Case{"clustered", 2, 4}, Case{"fashion", 1, 0}, Case{"fashion", 2, 0}, Case{"fashion", 1, 4},
                      Case{"fashion", 2, 4}, Case{"uniform", 1, 0}, Case{"uniform", 2, 0}, Case{"uniform", 1, 4},
                      Case{"uniform", 2, 4}),
    [](const ::testing::TestParamInfo<Case>& i) {
        return std::string(i.param.data) + "_partitions_" + std::to_string(i.param.partitions) + "_index_threads_" +
               std::to_string(i.param.index_threads);
    });
