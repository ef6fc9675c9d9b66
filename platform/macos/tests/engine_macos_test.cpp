// The engine as the macOS build has it: its 2,448-byte record, index
// creation without the crash handler and huge pages, the configuration box,
// the fused band step of the entry-point structure, the unsigned words of the
// result cache's keys, the graph functions bound directly, and one index
// built and searched end to end.
#include <gtest/gtest.h>
#include <float.h>
#include <math.h>
#include <signal.h>
#include <string.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <xxhash.h>

#include "distance/distance.h"
#include "engine/cache_search.h"
#include "engine/graph.h"
#include "engine/insert.h"
#include "engine/layout.h"
#include "engine/record.h"
#include "engine/teardown.h"
#include "engine/vector_hash.h"
#include "runtime/tests/child_fixture.h"
#include "runtime/tests/logcapture_fixture.h"
#include "storage/pmalloc.h"
#include "storage/vectpool.h"
#include "zolvex.h"
#include "platform/macos/macsys.h"

namespace {

struct EngineMacos : ::testing::Test {
    void SetUp() override { macsys_fake_reset(); }
    void TearDown() override { macsys_fake_reset(); }
};

const int kCaught[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};

struct handlers_s {
    struct sigaction sa[5];
    void read() {
        for (int i = 0; i < 5; i++) sigaction(kCaught[i], nullptr, &sa[i]);
    }
    bool same_as(const handlers_s& o) const {
        for (int i = 0; i < 5; i++)
            if (sa[i].sa_sigaction != o.sa[i].sa_sigaction || sa[i].sa_flags != o.sa[i].sa_flags) return false;
        return true;
    }
};

float no_distance(void*, uint32_t, vector_hash_node_s*, int) { return FLT_MAX; }

}  // namespace

// Creation: the library looked up by name in the image list (one line), no
// crash handler, no "Base address of" line, huge pages off; the record is a
// 2,448-byte block that a reopening takes as its own.
TEST_F(EngineMacos, CreationAndTheRecordBlock) {
    int rc = run_in_child([] {
        logcap_start();
        macsys_fake_sysconf(_SC_NPROCESSORS_ONLN, 4);
        const macsys_image_s images[] = {
            {"/usr/lib/libSystem.B.dylib", (const void*)0x10000},
            {"/opt/zolvex/libzolvex.dylib", (const void*)0x40000},
        };
        macsys_fake_images(images, 2);
        handlers_s before, after;
        before.read();

        hnsw_s* h = zolvex_init(8, 0, nullptr, nullptr);
        CHILD_CHECK(h != nullptr);
        if (!h) return child_failures();
        after.read();
        CHILD_CHECK(after.same_as(before));
        CHILD_CHECK(h->huge_pages == 0);
        CHILD_CHECK(h->index_threads == 4 && h->search_threads == 4);
        std::string log = logcap_text();
        CHILD_CHECK(text_count(log, "Base address /opt/zolvex/libzolvex.dylib: 0x40000\n") == 1, log);
        CHILD_CHECK(text_count(log, "Base address of") == 0, log);
        zolvex_free(h);

        scratch_dir_s dir;
        h = zolvex_init(8, 0, dir.path.c_str(), "mac");
        CHILD_CHECK(h != nullptr);
        if (!h) return child_failures();
        unsigned existing = 0;
        persistent_malloc(h->allocator, ZOLVEX_RECORD_ID, 1, &existing);
        CHILD_CHECK(existing == 2448, std::to_string(existing));
        CHILD_CHECK(h->huge_pages == 0);
        // Seven vectors, indexed as they are added: a reopened record must
        // find the chunk files that hold what it counts.
        zolvex_set_threads(h, 0);
        for (int i = 0; i < 7; i++) {
            float v[8] = {(float)i, 1, 2, 3, 4, 5, 6, (float)-i};
            zolvex_add(h, v, 0);
        }
        CHILD_CHECK(h->added == 7 && h->completed == 7);
        zolvex_free(h);
        logcap_reset();
        h = zolvex_init(8, 0, dir.path.c_str(), "mac");
        CHILD_CHECK(h != nullptr);
        if (!h) return child_failures();
        log = logcap_text();
        CHILD_CHECK(text_count(log, "Found an existing Zolvex config\n") == 1, log);
        CHILD_CHECK(h->added == 7 && h->completed == 7 && h->huge_pages == 0 && h->log_fd == -1);
        zolvex_free(h);
        return child_failures();
    });
    EXPECT_EQ(0, rc);
}

// The box prints the available memory of the host statistics with the
// build's own format; the laid-out index reaches its vectors through the
// directly bound graph functions.
TEST_F(EngineMacos, LayoutBoxAndGraphEntries) {
    int rc = run_in_child([] {
        logcap_start();
        macsys_fake_sysconf(_SC_NPROCESSORS_ONLN, 4);
        macsys_fake_sysctl("hw.pagesize", false, 16384);
        macsys_fake_vm_stats(false, 3000000000u, 1000000000u);  // 65,536,000,000,000 bytes
        hnsw_s* h = zolvex_init(8, 0, nullptr, nullptr);
        CHILD_CHECK(h != nullptr);
        if (!h) return child_failures();
        zolvex_set_alloc_units(h, 1000, 1);
        CHILD_CHECK(zolvex_init_memory(h) == 0);
        std::string log = logcap_text();
        CHILD_CHECK(text_count(log, "Available RAM: 65536000 MB ") == 1, log);
        CHILD_CHECK(text_count(log, "Huge Pages Support Enabled: No ") == 1, log);

        CHILD_CHECK(std::string("generic") == zolvex_graph_variant());
        const float* ref = zolvex_get_vector_internal(h, 0);
        CHILD_CHECK(ref != nullptr);
        if (ref) {
            CHILD_CHECK(zolvex_get_distance_internal(h, 0u, ref) == 0.0f);
            const float zero[8] = {0};
            CHILD_CHECK(fabsf(zolvex_get_distance_internal(h, ref, zero) - 1.0f) < 1e-5f);
        }
        zolvex_free(h);
        return child_failures();
    });
    EXPECT_EQ(0, rc);
}

// Band = integer part of 10 d + 0.5 taken in one fused step. At d = 1.25 the
// two-step (d + 0.05) / 0.1 of the Linux build gives 12.999999 and band 12.
TEST_F(EngineMacos, BandOfTheEntryPointStructureIsOneFusedStep) {
    distance_init();
    persistent_malloc_s* pm = persistent_malloc_init(nullptr, 0);
    ASSERT_NE(nullptr, pm);
    vectpool_conf_s conf;
    memset(&conf, 0, sizeof(conf));
    conf.numa_node = -1;
    vectpool_c* pool = vector_hash_pool(7, &conf);
    ASSERT_NE(nullptr, pool);
    vector_hash_s* hash = vector_hash_init(2, 2, 4, pool, pm, 10, no_distance, nullptr);
    ASSERT_NE(nullptr, hash);
    // The entry vector (1, 0) and the cases' vectors (1 + x, y): every
    // component and every difference is exact.
    const float ep[2] = {1, 0};
    vector_hash_set_ep_id(hash, 1, ep);

    struct case_s {
        float x, y;  // d = x^2 + y^2, exact
        int band;
    } cases[] = {
        {1.0f, 0.5f, 13},   // d 1.25
        {0.0f, 0.0f, 0},
        {0.25f, 0.0f, 1},   // d 0.0625
        {0.5f, 0.0f, 3},    // d 0.25: 3.0 exactly
        {1.0f, 1.0f, 20},   // d 2
        {2.0f, 0.0f, 39},   // d 4: 40, the last band
        {8.0f, 0.0f, 39},
    };
    for (const case_s& c : cases) {
        const float unit[2] = {1.0f + c.x, c.y};
        vector_hash_node_s node;
        memset(&node, 0, sizeof(node));
        node.vector = node.unit = unit;
        vector_hash_node_s out;
        vector_hash_search(hash, &node, &out);
        EXPECT_EQ(c.band, out.band) << "d " << c.x * c.x + c.y * c.y;
    }
    vector_hash_destroy(hash, pm);
    delete pool;
    persistent_malloc_destroy(pm);
}

// Key words are unsigned conversions: negative components (and NaN) 0,
// 2^32 and more 0xFFFFFFFF, values from 2^31 kept.
TEST_F(EngineMacos, CacheKeyWordsAreUnsigned) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float v[] = {-1.7f, -0.7f, 2.9f, 3e9f, 4294967296.0f, 1e20f, nan, -3e9f};
    const uint32_t words[] = {0, 0, 2, 3000000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};
    const int n = (int)(sizeof(v) / sizeof(v[0]));
    uint32_t near_words[n];
    for (int i = 0; i < n; i++) near_words[i] = words[i] & ~1u;
    cache_keys_s keys;
    cache_vector_to_key(v, n, 1, 77, &keys);
    EXPECT_EQ(XXH64(near_words, sizeof(near_words), 0), keys.near);

    // Another vector of the same words: its near and coarse keys are these.
    const float w[] = {0.5f, -100.0f, 2.1f, 3000000000.0f, 5e9f, 4294967296.0f, -0.0f, -1.0f};
    cache_keys_s other;
    EXPECT_EQ(keys.coarse, cache_vector_to_key(w, n, 1, 77, &other));
    EXPECT_EQ(keys.near, other.near);
    EXPECT_NE(keys.exact, other.exact);
}

// An index of the macOS build adds, indexes and answers through the public
// interface: the record's locks and event at their macOS places are live.
TEST_F(EngineMacos, IndexAddsAndAnswers) {
    const int dim = 16, n = 400;
    std::mt19937 rng(19);
    std::normal_distribution<float> g;
    std::vector<float> data((size_t)n * dim);
    for (float& x : data) x = g(rng);

    Zolvex* z = ZolvexInstance(dim);
    ASSERT_NE(nullptr, z);
    z->setAllocationUnits(4096);
    zolvex_ids_s ids = z->addVectors(data.data(), n, dim);
    EXPECT_EQ(0u, ids.start);
    EXPECT_EQ((uint32_t)n - 1, ids.end);
    z->waitForIndexReady();
    EXPECT_TRUE(z->isIndexReady());

    ZolvexQuery* q = z->createQuerySession();
    ASSERT_NE(nullptr, q);
    int found = 0;
    for (int i = 0; i < n; i += 20) {
        ASSERT_EQ(0, q->query(&data[(size_t)i * dim], dim, 5));
        zolvex_result_ids_s* r = q->getResultIds(0);
        ASSERT_NE(nullptr, r);
        ASSERT_GE(r->count, 1);
        found += r->ids[0] == (uint32_t)i;
    }
    EXPECT_EQ(n / 20, found);
    q->destroy();
    z->destroy();
}
