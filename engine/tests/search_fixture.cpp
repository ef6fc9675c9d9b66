/*
 * Builds indexes over seeded data and computes brute-force answers to hold theirs against. Row
 * numbers tie the two together: build gives up on an index whose ids differ from the rows of its
 * data, so the ids that ask returns and those of exact can go straight into overlap. The caller
 * owns the index that build returns and must destroy it.
 */
#include "search_fixture.h"

#include <math.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "distance/ip.h"
#include "distance/l2.h"
#include "engine/record.h"

#ifdef ZOLVEX_TEST_ZLIB
#include "bench/fashion_mnist.h"
#endif

namespace sfx {

Zolvex* build(const std::vector<float>& data, int dim, const Config& c) {
    Zolvex* z = ZolvexInstance(dim);
    if (!z) return nullptr;
    z->setPatternProbes(c.partitions);
    z->setThreads(c.index_threads);
    // The queue limit takes effect only together with a search thread count; on its own it is
    // ignored.
    if (c.search_threads > 0) z->setQueryThreads(c.search_threads, c.queue_limit);
    if (c.inner_product) z->setDistanceType(Zolvex::InnerProduct);
    int n = (int)(data.size() / (size_t)dim);
    if (n > 0) {
        zolvex_ids_s r = z->addVectors(data.data(), n, dim);
        // The id range includes both ends: 500 rows must come back as 0 to 499.
        if (r.start != 0 || r.end != (uint32_t)(n - 1)) {
            z->destroy();
            return nullptr;
        }
        z->waitForIndexReady();
    }
    return z;
}

hnsw_s* record(Zolvex* index) { return (hnsw_s*)index->get_base(0); }

std::vector<float> uniform(int n, int dim, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> out((size_t)n * dim);
    for (float& x : out) x = u(rng);
    return out;
}

std::vector<float> unit(int n, int dim, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> out((size_t)n * dim);
    for (int i = 0; i < n; i++) {
        float* v = &out[(size_t)i * dim];
        double s = 0;
        for (int j = 0; j < dim; j++) {
            v[j] = g(rng);
            s += (double)v[j] * v[j];
        }
        // The length is summed in double and divided out only once the whole row is drawn.
        for (int j = 0; j < dim; j++) v[j] = (float)(v[j] / sqrt(s));
    }
    return out;
}

bool fashion(int n, int nq, std::vector<float>* base, std::vector<float>* queries) {
#ifdef ZOLVEX_TEST_ZLIB
    int rows = 0, dim = 0;
    if (!fashion_mnist_load(FASHION_MNIST_TRAIN, base, &rows, &dim, n) || rows != n || dim != 784) return false;
    if (!fashion_mnist_load(FASHION_MNIST_TEST, queries, &rows, &dim, nq) || rows != nq) return false;
    return true;
#else
    (void)n;
    (void)nq;
    (void)base;
    (void)queries;
    return false;
#endif
}

std::vector<uint32_t> exact(const std::vector<float>& data, int dim, const float* q, int k, bool inner_product,
                            const std::vector<uint32_t>& leave_out) {
    distance_fn_t fn =
        inner_product ? space_inner_product_get_distance_function(dim) : space_l2_square_get_distance_function(dim);
    size_t n = data.size() / (size_t)dim;
    std::vector<bool> out_of(n, false);
    for (uint32_t id : leave_out)
        if (id < n) out_of[id] = true;
    std::vector<std::pair<float, uint32_t>> all;
    all.reserve(n);
    for (size_t i = 0; i < n; i++) {
        if (out_of[i]) continue;
        float d = fn(q, &data[i * dim], (size_t)dim);
        // Negated so that one ascending sort serves both measures: dot products 0.9 and 0.2 become
        // -0.9 and -0.2, and the larger comes first. Equal distances fall back to the lower id.
        all.push_back({inner_product ? -d : d, (uint32_t)i});
    }
    // With fewer than k rows left the answer is shorter, which also keeps the sort's middle
    // iterator within range.
    size_t m = std::min<size_t>((size_t)k, all.size());
    std::partial_sort(all.begin(), all.begin() + m, all.end());
    std::vector<uint32_t> out;
    for (size_t i = 0; i < m; i++) out.push_back(all[i].second);
    return out;
}

// With 10 exact ids of which 7 are found, the result is 0.7. An id repeated in found counts once,
// and an empty exact list counts as fully matched.
double overlap(const uint32_t* found, int n, const std::vector<uint32_t>& exact) {
    if (exact.empty()) return 1.0;
    int hit = 0;
    for (uint32_t e : exact)
        for (int i = 0; i < n && i < (int)exact.size(); i++)
            if (found[i] == e) {
                hit++;
                break;
            }
    return (double)hit / (double)exact.size();
}

std::vector<uint32_t> ids(ZolvexQuery* q) {
    zolvex_result_ids_s* r = q->getResultIds(0);
    if (!r) return {};
    return std::vector<uint32_t>(r->ids, r->ids + r->count);
}

std::vector<uint32_t> ask(ZolvexQuery* q, const float* v, int dim, int k, bool* ok) {
    int rc = q->query(v, dim, k);
    if (ok) *ok = rc == 0;
    if (rc != 0) return {};
    return ids(q);
}

bool finishes(double seconds, std::function<void()> fn) {
    // Shared with the detached thread, which may set the promise long after this function has
    // timed out and returned. Whatever fn captures by reference must live that long too.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    return f.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

}  // namespace sfx
