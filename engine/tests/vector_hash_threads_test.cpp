// test-label: threaded
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "engine/vector_hash.h"
#include "hash_space_fixture.h"
#include "runtime/log.h"
#include "storage/pmalloc.h"
#include "storage/vectpool.h"

namespace {

// Counts the log lines holding the marker vector_hash.cpp writes when a walk meets a broken link,
// such as a null id or a lid outside the pool.
std::atomic<int> g_bug_lines{0};

void count_bugs(int, const char*, const char* text, const char*) {
    if (strstr(text, "BUG")) g_bug_lines++;
}

// One writer adds while readers search: every answer is 0 or an id being
// added or added before, and readers meet the trees as they grow.
TEST(VectorHashThreads, ReadersSearchWhileTheWriterAdds) {
    if (log_init(1 << 20, 0) == 0) {
        log_setfd(0);
        log_set_callback(count_bugs);
    }
    const int d = 16, total = 20000;
    hash_space_s s(d);
    std::mt19937 rng(3);
    for (int i = 0; i < total; i++) s.add(hash_random_unit(rng, d));
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 256; i++) queries.push_back(hash_random_unit(rng, d));

    vectpool_conf_s conf;
    memset(&conf, 0, sizeof conf);
    conf.numa_node = -1;
    persistent_malloc_s* pm = persistent_malloc_init(nullptr, 0);
    vectpool_c* pool = vector_hash_pool(7, &conf);
    ASSERT_NE(nullptr, pool);
    vector_hash_s* x = vector_hash_init(d, d, 8, pool, pm, 10, hash_space_distance, &s);
    ASSERT_NE(nullptr, x);
    // The vector gives the structure its direction. Without it the first add would only set the
    // direction and store no point, and searches would return early until then.
    vector_hash_set_ep_id(x, 1, s.at(1));

    std::atomic<uint32_t> added{1};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, found{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&, r] {
            for (unsigned i = (unsigned)r; !done.load(); i++) {
                vector_hash_node_s n{}, out{};
                n.vector = n.unit = queries[i % queries.size()].data();
                vector_hash_search(x, &n, &out);
                // The id being added may show up before it is counted.
                if (out.id > added.load(std::memory_order_acquire) + 1) bad++;
                if (out.id) found++;
            }
        });
    // Ids must rise: an add whose id is not above the id of the link it hangs from returns -1. The
    // entry point holds 1, so adding starts at 2.
    for (uint32_t id = 2; id <= (uint32_t)total; id++) {
        vector_hash_node_s n{}, out{};
        n.id = id;
        n.vector = n.unit = s.at(id);
        if (vector_hash_add_point(x, &n, &out) < 0) bad++;
        // Stored only after the add returns, so while 42 is being placed added is still 41 and a
        // reader may find 42, which is 41 + 1.
        added.store(id, std::memory_order_release);
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(0, bad.load());
    // Without this, searches that all answered 0 would pass the check above.
    EXPECT_GT(found.load(), 0);
    // Frees the metric and the blocks from pm but not the pool, which is deleted separately; pm
    // must outlive this call.
    vector_hash_destroy(x, pm);
    delete pool;
    persistent_malloc_destroy(pm);
    log_wait_empty(5000);
    EXPECT_EQ(0, g_bug_lines.load());
}

}  // namespace
