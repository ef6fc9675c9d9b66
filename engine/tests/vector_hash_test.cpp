#include "engine/vector_hash.h"

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "hash_space_fixture.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "storage/pmalloc.h"
#include "storage/vectpool.h"

namespace {

// ---- log capture ----

std::mutex g_log_mu;
std::vector<std::string> g_log_lines;
unsigned g_log_marker = 0;

void capture(int, const char*, const char* text, const char*) {
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log_lines.emplace_back(text);
}

void log_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (log_init(1 << 20, 0) == 0) {
            log_setfd(0);
            log_set_callback(capture);
        }
    });
}

// Lines logged since the last call: the logger keeps order, so once a marker
// is out, so is everything before it.
std::vector<std::string> log_take() {
    log_start();
    const std::string marker = "vector hash marker " + std::to_string(++g_log_marker) + "\n";
    log_async(0, NULL, "%s", marker.c_str());
    for (int i = 0; i < 10000; i++) {
        {
            std::lock_guard<std::mutex> g(g_log_mu);
            for (size_t k = 0; k < g_log_lines.size(); k++) {
                if (g_log_lines[k] != marker) continue;
                std::vector<std::string> out(g_log_lines.begin(), g_log_lines.begin() + (long)k);
                g_log_lines.erase(g_log_lines.begin(), g_log_lines.begin() + (long)k + 1);
                return out;
            }
        }
        zolvex::usleep(500);
    }
    return {};
}

int count_lines(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

// ---- vectors ----

float l2sq(const float* a, const float* b, int n) {
    float s = 0;
    for (int i = 0; i < n; i++) s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}

// The unit vector at squared distance d from e0, turned by phi in the plane
// of e1 and e2.
std::vector<float> at_distance(int dim, float d, float phi = 0) {
    std::vector<float> u((size_t)dim, 0.0f);
    const double c = 1.0 - d / 2.0, s = sqrt(1.0 - c * c);
    u[0] = (float)c;
    u[1] = (float)(s * cos(phi));
    u[2] = (float)(s * sin(phi));
    return u;
}

vectpool_conf_s memory_conf() {
    vectpool_conf_s c;
    memset(&c, 0, sizeof c);
    c.numa_node = -1;
    return c;
}

struct tmpdir_s {
    std::string path;
    tmpdir_s() {
        char buf[] = "/tmp/vhashXXXXXX";
        if (mkdtemp(buf)) path = buf;
    }
    ~tmpdir_s() {
        if (!path.empty()) system(("rm -rf '" + path + "'").c_str());
    }
};

// A structure over heap blocks and an in-memory pool, for one partition.
class VectorHash : public ::testing::Test {
  protected:
    const int dim = 4;
    hash_space_s space{4};
    vectpool_conf_s conf = memory_conf();
    persistent_malloc_s* pm = nullptr;
    vectpool_c* pool = nullptr;
    vector_hash_s* h = nullptr;

    void SetUp() override {
        log_take();
        pm = persistent_malloc_init(nullptr, 0);
        pool = vector_hash_pool(7, &conf);
        ASSERT_NE(nullptr, pm);
        ASSERT_NE(nullptr, pool);
    }
    void TearDown() override {
        vector_hash_destroy(h, pm);
        delete pool;
        persistent_malloc_destroy(pm);
    }
    // A structure with c whose entry point is stored id 1 = e0.
    void make(int c) {
        h = vector_hash_init(dim, dim, c, pool, pm, 10, hash_space_distance, &space);
        ASSERT_NE(nullptr, h);
        const uint32_t ep = space.add(at_distance(dim, 0));
        vector_hash_set_ep_id(h, ep, space.at(ep));
    }
    // Adds the unit vector at distance d (turned by phi) under the next id.
    int add(float d, float phi, vector_hash_node_s* out, float norm = 1.0f) {
        const uint32_t id = space.add(at_distance(dim, d, phi));
        vector_hash_node_s n{};
        n.id = id;
        n.vector = n.unit = space.at(id);
        n.norm = norm;
        return vector_hash_add_point(h, &n, out);
    }
    vector_hash_node_s search(const std::vector<float>& q) {
        vector_hash_node_s n{}, out{};
        n.vector = n.unit = q.data();
        vector_hash_search(h, &n, &out);
        return out;
    }
};

TEST_F(VectorHash, InitLaysOutRecordBandsAndFanOuts) {
    struct Row {
        int partitions, c;
        uint32_t high, low, mid;
    } rows[] = {{1, 32, 128, 32, 64}, {16, 4, 16, 4, 8}};
    for (const Row& r : rows) {
        EXPECT_EQ(r.c, std::max(4, 32 / r.partitions));
        vector_hash_s* x = vector_hash_init(dim, dim, r.c, pool, pm, 10, hash_space_distance, &space);
        ASSERT_NE(nullptr, x);
        EXPECT_EQ(r.high, x->fanout_high);
        EXPECT_EQ(r.low, x->fanout_low);
        EXPECT_EQ(r.mid, x->fanout_mid);
        EXPECT_EQ(40u, x->band_count);
        EXPECT_EQ(0u, x->ep_id);
        EXPECT_EQ(0u, x->arrays + x->points);
        float sum = 0.0f;
        for (int i = 0; i < 40; i++, sum += 0.1f) {
            EXPECT_EQ(sum, x->bands[i].x) << i;
            EXPECT_EQ(0u, x->bands[i].lid | x->bands[i].ep_id | x->bands[i].count);
            EXPECT_EQ(FLT_MIN, x->bands[i].max_norm);
            EXPECT_EQ(FLT_MAX, x->bands[i].min_norm);
        }
        EXPECT_EQ(0.80000007f, x->bands[8].x);
        vector_hash_destroy(x, pm);
    }
    EXPECT_EQ(2u, pool->size());  // one unused unit per init; unit 0 is never an array
}

TEST_F(VectorHash, RefusesBadArguments) {
    EXPECT_EQ(nullptr, vector_hash_init(0, 0, 4, pool, pm, 10, hash_space_distance, &space));
    EXPECT_EQ(nullptr, vector_hash_init(4, 5, 4, pool, pm, 10, hash_space_distance, &space));
    EXPECT_EQ(nullptr, vector_hash_init(4, 4, 0, pool, pm, 10, hash_space_distance, &space));
    EXPECT_EQ(nullptr, vector_hash_init(4, 4, 4, nullptr, pm, 10, hash_space_distance, &space));
    EXPECT_EQ(nullptr, vector_hash_init(4, 4, 4, pool, nullptr, 10, hash_space_distance, &space));
    EXPECT_EQ(nullptr, vector_hash_init(4, 4, 4, pool, pm, 10, nullptr, &space));
    vectpool_c* none = vector_hash_pool(7, nullptr);
    EXPECT_EQ(nullptr, none);
}

// A block file too small for the entry vector, or for the band table after
// it: init fails cleanly instead of leaving a part missing for later calls.
TEST_F(VectorHash, BlockThatCannotBeHadFailsInit) {
    tmpdir_s dir;
    ASSERT_FALSE(dir.path.empty());
    struct Row {
        int dim;
        const char* missing;
    } rows[] = {{1024, "entry vector"}, {750, "band table"}};
    for (const Row& r : rows) {
        const std::string path = dir.path + "/small" + std::to_string(r.dim) + ".zolvex";
        persistent_malloc_s* file = persistent_malloc_init(path.c_str(), PMALLOC_MIN_FILE);
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(nullptr, vector_hash_init(r.dim, r.dim, 4, pool, file, 10, hash_space_distance, &space)) << r.missing;
        persistent_malloc_destroy(file);
    }
    auto lines = log_take();
    EXPECT_EQ(2, count_lines(lines, "entry-point structure 10: its blocks or first unit could not be had"));
}

// Which array size the first point of a band gets, and which bands store it.
TEST_F(VectorHash, FirstPointOfABandAndItsFanOut) {
    make(4);
    struct Row {
        float d;
        int band;
        uint32_t f;
        bool stored;
    } rows[] = {
        {0.14f, 1, 4, true},   // x 0.1: c
        {0.23f, 2, 8, true},   // x 0.2: 2c
        {0.74f, 7, 8, true},   // x 0.70000005: 2c
        {0.84f, 8, 16, true},  // x 0.80000007: 4c
        {3.94f, 39, 16, true},
        {1.97f, 20, 16, false},  // rounded up into band 20 (x 2.0): not above x
    };
    for (const Row& r : rows) {
        const unsigned before = pool->size();
        const uint32_t points = h->points;
        vector_hash_node_s out{};
        const int rc = add(r.d, 0, &out);
        EXPECT_EQ(r.band, out.band) << r.d;
        EXPECT_NEAR(r.d, out.dist, 1e-4) << r.d;  // no point met: the band distance stays
        EXPECT_EQ(0u, out.id) << r.d;
        EXPECT_EQ(before + r.f, pool->size()) << r.d;  // the array is taken either way
        EXPECT_EQ(r.stored ? 1 : 0, rc) << r.d;
        EXPECT_EQ(r.stored ? 1u : 0u, out.stored) << r.d;
        EXPECT_EQ(out.stored, out.placed) << r.d;
        EXPECT_EQ(points + (r.stored ? 1 : 0), h->points) << r.d;
        EXPECT_EQ(1u, h->bands[r.band].count);
        EXPECT_EQ(1u, h->bands[r.band].ep_id);
    }
    EXPECT_EQ(6u, h->arrays);
}

TEST_F(VectorHash, NearTheEntryPointIsCountedNeverStored) {
    make(4);
    vector_hash_node_s out{};
    EXPECT_EQ(0, add(0.03f, 0, &out, 2.5f));
    EXPECT_EQ(0, out.band);
    EXPECT_EQ(0, add(0.09f, 1, &out, 0.5f));
    EXPECT_EQ(1, out.band);
    EXPECT_EQ(0, add(0.02f, 2, &out, 4.0f));
    EXPECT_EQ(0u, out.id);
    EXPECT_EQ(0u, out.stored);
    EXPECT_EQ(1u, pool->size());
    EXPECT_EQ(0u, h->points);
    EXPECT_EQ(2u, h->bands[0].count);
    EXPECT_EQ(2.5f, h->bands[0].min_norm);
    EXPECT_EQ(4.0f, h->bands[0].max_norm);
    EXPECT_EQ(0.5f, h->bands[1].min_norm);
    EXPECT_EQ(0.5f, h->bands[1].max_norm);

    // A query in band 0 finds no tree there and computes nothing.
    vector_hash_node_s got = search(at_distance(dim, 0.02f, 3));
    EXPECT_EQ(0u, got.id);
    EXPECT_EQ(0, got.band);
    EXPECT_EQ(0u, space.calls[0].load());
}

// The second point of a band near the first is not stored but reports it;
// one far from it is stored beside it.
TEST_F(VectorHash, AddReportsTheNearestPointMet) {
    make(4);
    vector_hash_node_s first{}, near{}, far{};
    EXPECT_EQ(1, add(0.84f, 0, &first));
    const uint32_t first_id = space.size() - 1;
    EXPECT_EQ(1, add(0.84f, 3.0f, &far));  // about 1.6 from the first: above x
    EXPECT_EQ(0u, far.id);
    EXPECT_EQ(0, add(0.83f, 0.05f, &near));
    EXPECT_EQ(first_id, near.id);
    EXPECT_EQ(0u, near.stored);
    EXPECT_LT(near.dist, 0.1f);
    EXPECT_EQ(2u, h->points);
}

TEST_F(VectorHash, SearchProbesAtMostThreeBands) {
    make(4);
    vector_hash_node_s out{};
    ASSERT_EQ(1, add(0.54f, 0, &out));  // band 5
    const uint32_t in5 = space.size() - 1;
    ASSERT_EQ(1, add(0.44f, 0, &out));  // band 4
    const uint32_t in4 = space.size() - 1;
    ASSERT_EQ(1, add(0.64f, 0, &out));  // band 6
    ASSERT_EQ(1, add(0.34f, 0, &out));  // band 3: never probed from band 5

    // The very point: found in the first probe, which ends the search.
    std::vector<float> p(space.at(in5), space.at(in5) + dim);
    vector_hash_node_s got = search(p);
    EXPECT_EQ(in5, got.id);
    EXPECT_EQ(5, got.band);
    EXPECT_EQ(1u, got.count);
    EXPECT_EQ(1u, space.calls[0].exchange(0));

    // Far from every point: bands 5, 4 and 6, one point each.
    got = search(at_distance(dim, 0.5f, 3.1f));
    EXPECT_EQ(5, got.band);
    EXPECT_NE(0u, got.id);
    EXPECT_EQ(3u, space.calls[0].exchange(0));
    (void)in4;
}

TEST_F(VectorHash, QueryInTheLastBandProbesItAndTheOneBelow) {
    make(4);
    vector_hash_node_s out{};
    ASSERT_EQ(1, add(3.94f, 0, &out));  // band 39
    const uint32_t in39 = space.size() - 1;
    ASSERT_EQ(1, add(3.84f, 0, &out));  // band 38
    ASSERT_EQ(1, add(3.74f, 0, &out));  // band 37
    // Raw bands 39 and 40, turned away from the points (more than 0.1 from
    // each): bands 39 and 38 are probed, one point each, never 37.
    for (float d : {3.92f, 3.96f}) {
        vector_hash_node_s got = search(at_distance(dim, d, 3.14159f));
        EXPECT_EQ(39, got.band) << d;
        EXPECT_EQ(in39, got.id) << d;
        EXPECT_EQ(2u, space.calls[0].exchange(0)) << d;
    }
    // The farthest possible query, d 4: within 0.1 of the band-39 point.
    vector_hash_node_s got = search(at_distance(dim, 4.0f));
    EXPECT_EQ(39, got.band);
    EXPECT_EQ(in39, got.id);
    EXPECT_EQ(1u, space.calls[0].load());
}

TEST_F(VectorHash, EntryPointSetTwiceLogsAndKeepsTheSecond) {
    make(4);
    const std::vector<float> other = at_distance(dim, 2.0f);
    vector_hash_set_ep_id(h, 7, other.data());
    EXPECT_EQ(7u, h->ep_id);
    EXPECT_EQ(0, memcmp(other.data(), h->ep_vector, sizeof(float) * dim));
    auto lines = log_take();
    EXPECT_EQ(1, count_lines(lines, "entry point was already set: 7"));
}

// An entry point without a direction (all zeros, or a copy that is not
// finite) leaves the structure without one: a search gets no point and
// measures nothing. The next vector added lends it its own and is not
// routed; the vectors after it are banded by it.
TEST_F(VectorHash, EntryPointWithoutADirectionTakesTheNextVectors) {
    h = vector_hash_init(dim, dim, 4, pool, pm, 10, hash_space_distance, &space);
    ASSERT_NE(nullptr, h);
    const std::vector<float> zero((size_t)dim, 0.0f), not_finite = {NAN, 0.0f, 0.0f, 0.0f};
    const uint32_t ep = space.add(zero);
    vector_hash_set_ep_id(h, ep, zero.data());
    EXPECT_EQ(ep, h->ep_id);
    EXPECT_EQ(0u, h->directed);
    EXPECT_EQ(0u, search(at_distance(dim, 1.5f)).id);
    EXPECT_EQ(0u, space.calls[0].load() + space.calls[1].load());

    vector_hash_node_s out{};
    const std::vector<float> nan_row = not_finite;
    const uint32_t bad = space.add(nan_row);
    vector_hash_node_s n{};
    n.id = bad;
    n.vector = n.unit = space.at(bad);
    EXPECT_EQ(-1, vector_hash_add_point(h, &n, &out));
    EXPECT_EQ(0u, h->directed);

    EXPECT_EQ(0, add(1.5f, 0, &out));  // its direction is the structure's now
    EXPECT_EQ(0u, out.id);
    EXPECT_EQ(0u, out.stored);
    EXPECT_EQ(1u, h->directed);
    EXPECT_EQ(0, memcmp(at_distance(dim, 1.5f).data(), h->ep_vector, sizeof(float) * dim));
    add(0.0f, 0, &out);  // e0 lies 1.5 from it
    EXPECT_EQ(15, out.band);
    EXPECT_EQ(1u, h->bands[15].count);
}

TEST_F(VectorHash, AddOfAnIdNotAboveTheEntryPointIsRefused) {
    h = vector_hash_init(dim, dim, 4, pool, pm, 10, hash_space_distance, &space);
    ASSERT_NE(nullptr, h);
    const std::vector<float> e0 = at_distance(dim, 0);
    vector_hash_set_ep_id(h, 5, e0.data());
    vector_hash_node_s out{};
    EXPECT_EQ(-1, add(1.5f, 0, &out));  // stored id 1
    EXPECT_EQ(0u, out.stored);
    EXPECT_EQ(0u, h->points);
    auto lines = log_take();
    EXPECT_EQ(1, count_lines(lines, "*** BUG *** ep->id 5 > n->id 1 depth 0"));

    // A NaN vector is not routed at all.
    std::vector<float> bad((size_t)dim, NAN);
    vector_hash_node_s n{};
    n.id = 9;
    n.vector = n.unit = bad.data();
    EXPECT_EQ(-1, vector_hash_add_point(h, &n, &out));
    EXPECT_EQ(0, vector_hash_search(h, &n, &out));
    EXPECT_EQ(0u, out.id);
}

// After a reopen the record has no entry id and every band routed to since
// gets ep_id 0; the trees, the bands and the entry vector are kept and still
// searched.
TEST_F(VectorHash, ReopenedTreesAreStillSearched) {
    tmpdir_s dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/idx.zolvex";
    vectpool_conf_s fconf = memory_conf();
    fconf.dir = dir.path.c_str();
    fconf.prefix = "idx";
    fconf.ext = "zolvex";
    fconf.persistent = 1;

    const int d = 16;
    hash_space_s s(d);
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) s.add(hash_random_unit(rng, d));
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 50; i++) queries.push_back(hash_random_unit(rng, d));

    auto open = [&](persistent_malloc_s** fm, vectpool_c** fp) {
        *fm = persistent_malloc_init(path.c_str(), 1 << 20);
        *fp = vector_hash_pool(7, &fconf);
        return vector_hash_init(d, d, 4, *fp, *fm, 10, hash_space_distance, &s);
    };
    auto found = [&](vector_hash_s* x) {
        std::vector<uint32_t> ids;
        for (auto& q : queries) {
            vector_hash_node_s n{}, out{};
            n.vector = n.unit = q.data();
            vector_hash_search(x, &n, &out);
            ids.push_back(out.id);
        }
        return ids;
    };
    auto add_range = [&](vector_hash_s* x, uint32_t from, uint32_t to) {
        for (uint32_t id = from; id < to; id++) {
            vector_hash_node_s n{}, out{};
            n.id = id;
            n.vector = n.unit = s.at(id);
            vector_hash_add_point(x, &n, &out);
        }
    };

    persistent_malloc_s* fm;
    vectpool_c* fp;
    vector_hash_s* x = open(&fm, &fp);
    ASSERT_NE(nullptr, x);
    vector_hash_set_ep_id(x, 1, s.at(1));
    add_range(x, 2, 1000);
    const std::vector<uint32_t> before = found(x);
    const uint32_t points = x->points;
    ASSERT_GT(points, 10u);
    vector_hash_destroy(x, fm);
    delete fp;
    persistent_malloc_destroy(fm);

    x = open(&fm, &fp);
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(0u, x->ep_id);
    EXPECT_EQ(0, memcmp(s.at(1), x->ep_vector, sizeof(float) * d));
    EXPECT_EQ(1u, x->directed);
    EXPECT_EQ(before, found(x));
    add_range(x, 1000, 2000);  // ep_id 0 routes on
    bool zero_band_with_tree = false;
    for (int b = 0; b < 40; b++) zero_band_with_tree |= x->bands[b].lid != 0 && x->bands[b].ep_id == 0;
    EXPECT_TRUE(zero_band_with_tree);
    const std::vector<uint32_t> after = found(x);
    int hits = 0;
    for (size_t i = 0; i < queries.size(); i++) {
        hits += before[i] != 0;
        EXPECT_TRUE(before[i] == 0 || after[i] != 0) << i;
    }
    EXPECT_GT(hits, (int)queries.size() * 8 / 10);
    vector_hash_destroy(x, fm);
    delete fp;
    persistent_malloc_destroy(fm);
    EXPECT_EQ(0, count_lines(log_take(), "BUG"));
}

// 20,000 random unit vectors of one partition: the start point the structure
// gives a query is nearer to it than the partition's entry point for nearly
// every query. Measured over 1,000 queries: 1,000 nearer at dimension 16
// (mean distance ratio 0.29), 998 at 128 (ratio 0.73).
TEST_F(VectorHash, StartPointIsNearerThanTheEntryPoint) {
    struct Row {
        int dim;
        double max_ratio;
    } rows[] = {{16, 0.5}, {128, 0.85}};
    for (const Row& r : rows) {
        const int d = r.dim;
        hash_space_s s(d);
        std::mt19937 rng(11 + d);
        for (int i = 0; i < 20000; i++) s.add(hash_random_unit(rng, d));
        vector_hash_s* x = vector_hash_init(d, d, 32, pool, pm, 10, hash_space_distance, &s);
        ASSERT_NE(nullptr, x);
        vector_hash_set_ep_id(x, 1, s.at(1));
        for (uint32_t id = 2; id <= 20000; id++) {
            vector_hash_node_s n{}, out{};
            n.id = id;
            n.vector = n.unit = s.at(id);
            ASSERT_GE(vector_hash_add_point(x, &n, &out), 0);
        }
        const int queries = 1000;
        int nearer = 0;
        double ratio = 0;
        for (int i = 0; i < queries; i++) {
            std::vector<float> q = hash_random_unit(rng, d);
            vector_hash_node_s n{}, out{};
            n.vector = n.unit = q.data();
            vector_hash_search(x, &n, &out);
            const float from_ep = l2sq(s.at(1), q.data(), d);
            const float from_start = out.id ? l2sq(s.at(out.id), q.data(), d) : from_ep;
            nearer += from_start < from_ep;
            ratio += from_start / from_ep;
        }
        EXPECT_GE(nearer, queries * 95 / 100) << "dimension " << d;
        EXPECT_LT(ratio / queries, r.max_ratio) << "dimension " << d;
        vector_hash_destroy(x, pm);
    }
}

}  // namespace
