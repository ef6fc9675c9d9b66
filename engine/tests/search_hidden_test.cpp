// test-label: threaded
// Answers past vectors a query must not return: a filter listener or a list
// of excluded ids keeping a small share of the index, and half the index
// deleted. The search walks through them as through any other vector and
// never answers them: answers stay full and near, against brute force over
// the vectors that may be answered.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/cache_search.h"
#include "engine/record.h"
#include "search_fixture.h"

namespace {

const int kDim = 16, kK = 10;
const int kCount = sfx::size(20000, 4000, 2000), kQueries = sfx::size(20, 10, 5);

// Keeps ids divisible by `every`; counts how often each id is asked.
struct KeepEvery : ZolvexQueryListener {
    uint32_t every;
    std::vector<std::atomic<int>> asked;
    KeepEvery(uint32_t e, int n) : every(e), asked((size_t)n) {}
    int ZolvexOnFilter(ZolvexQuery*, uint32_t id) override {
        if (id < asked.size()) asked[id]++;
        return every == 0 || id % every != 0;
    }
    void ZolvexOnResult(ZolvexQuery*) override {}
    int most_asked() {
        int m = 0;
        for (auto& a : asked) m = std::max(m, a.exchange(0));
        return m;
    }
};

struct FilterCase {
    const char* name;
    uint32_t keep;  // 1 in keep answered
    bool listener;  // a filter listener, else a list of filter(id) calls
    int partitions;
};

const FilterCase kFilterCases[] = {
    {"listener, 1 in 10", 10, true, 1},           {"listener, 1 in 100", 100, true, 1},
    {"listener, 1 in 100, 2 partitions", 100, true, 2}, {"filter list, 1 in 10", 10, false, 1},
    {"filter list, 1 in 100", 100, false, 1},
};

}  // namespace

// A filter that keeps 1 in 10 or 1 in 100: every answer full, recall@10
// against brute force over the kept ids at least 0.9, no rejected id
// answered, and the listener asked once at most per id and query.
TEST(SearchHidden, SelectiveFilterAnswersFullAndNear) {
    sfx::each_case_in_a_child("ZOLVEX_FILTER_CASE", kFilterCases, [](const FilterCase& c) {
        std::vector<float> data = sfx::uniform(kCount, kDim, 201);
        std::vector<float> qs = sfx::uniform(kQueries, kDim, 202);
        sfx::Config cfg;
        cfg.partitions = c.partitions;
        cfg.index_threads = 2;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z);
        std::vector<uint32_t> rejected;
        for (uint32_t i = 0; i < (uint32_t)kCount; i++)
            if (i % c.keep != 0) rejected.push_back(i);
        KeepEvery listener(c.keep, kCount);
        ZolvexQuery* q = z->createQuerySession();
        if (c.listener)
            q->setListener(&listener, 1);
        else
            for (uint32_t id : rejected) ASSERT_EQ(0, q->filter(id));
        double recall = 0;
        int short_answers = 0, wrong = 0, asked_twice = 0;
        for (int i = 0; i < kQueries; i++) {
            const float* v = &qs[(size_t)i * kDim];
            std::vector<uint32_t> got = sfx::ask(q, v, kDim, kK);
            short_answers += got.size() != (size_t)kK;
            for (uint32_t id : got) wrong += id % c.keep != 0;
            recall += sfx::overlap(got.data(), (int)got.size(), sfx::exact(data, kDim, v, kK, false, rejected));
            asked_twice += listener.most_asked() > 1;
        }
        recall /= kQueries;
        printf("%s: recall@10 %.3f, %d short answers\n", c.name, recall, short_answers);
        EXPECT_EQ(0, short_answers) << c.name;
        EXPECT_EQ(0, wrong) << c.name;
        EXPECT_GE(recall, 0.9) << c.name;
        EXPECT_EQ(0, asked_twice) << c.name;
        q->destroy();
        z->destroy();
    });
}

// A filter that rejects everything: the query ends (after one walk of the
// index at most) with an empty answer, each id asked once at most. In a
// child under a watchdog: a walk that never ends fails its case alone.
TEST(SearchHidden, RejectAllEndsAfterOneWalk) {
    struct Case {
        const char* name;
        int partitions;
    };
    static const Case cases[] = {{"1 partition", 1}, {"2 partitions", 2}};
    sfx::each_case_in_a_child("ZOLVEX_REJECT_ALL_CASE", cases, [](const Case& c) {
        std::vector<float> data = sfx::uniform(kCount, kDim, 203);
        sfx::Config cfg;
        cfg.partitions = c.partitions;
        cfg.index_threads = 2;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z);
        KeepEvery none(0, kCount);
        ZolvexQuery* q = z->createQuerySession();
        q->setListener(&none, 1);
        for (int i = 0; i < 3; i++) {
            EXPECT_TRUE(sfx::ask(q, &data[(size_t)i * 100 * kDim], kDim, kK).empty()) << c.name;
            EXPECT_EQ(1, none.most_asked()) << c.name;
        }
        q->destroy();
        z->destroy();
    });
}

// Every other id deleted: recall@10 against brute force over the live ids
// within 0.01 of the intact index's at the same breadth, answers full.
TEST(SearchHidden, HalfDeletedAnswersAsWellAsIntact) {
    std::vector<float> data = sfx::uniform(kCount, kDim, 204);
    std::vector<float> qs = sfx::uniform(kQueries * 5, kDim, 205);
    const int queries = kQueries * 5;
    for (int partitions : {1, 2}) {
        sfx::Config cfg;
        cfg.partitions = partitions;
        cfg.index_threads = 2;
        Zolvex* z = sfx::build(data, kDim, cfg);
        ASSERT_NE(nullptr, z);
        std::vector<uint32_t> odd;
        for (uint32_t i = 1; i < (uint32_t)kCount; i += 2) odd.push_back(i);
        auto pass = [&](const std::vector<uint32_t>& gone, int* short_answers) {
            ZolvexQuery* q = z->createQuerySession(64);
            double recall = 0;
            for (int i = 0; i < queries; i++) {
                const float* v = &qs[(size_t)i * kDim];
                std::vector<uint32_t> got = sfx::ask(q, v, kDim, kK);
                *short_answers += got.size() != (size_t)kK;
                recall += sfx::overlap(got.data(), (int)got.size(), sfx::exact(data, kDim, v, kK, false, gone));
            }
            q->destroy();
            return recall / queries;
        };
        int short_intact = 0, short_deleted = 0;
        double intact = pass({}, &short_intact);
        for (uint32_t id : odd) z->deleteVector(id);
        // A cache of its own: the same queries are not seeded with the intact answers.
        sfx::record(z)->index_tag = cache_search_new_tag();
        double deleted = pass(odd, &short_deleted);
        printf("partitions %d: recall@10 intact %.4f, half deleted %.4f\n", partitions, intact, deleted);
        EXPECT_GE(deleted, intact - 0.01) << "partitions " << partitions;
        EXPECT_EQ(0, short_deleted);
        z->destroy();
    }
}
