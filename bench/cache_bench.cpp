// Queries with the result cache on beside the same queries with it off:
// recall@10 against brute force and queries per second from one calling
// thread, k 10.
//
//   again <partitions>   uniform data in [0, 100) (dimension 32, 20,000
//       vectors): 20 queries, each asked 12 rounds, its answer deleted after
//       each round. Every round asks the query with the cache off, then on,
//       on the same index (1 partition at radius 200, 2 at radius 64).
//   stream <data>        uniform data in [0, 1) or [-1, 1) (dimension 16,
//       20,000 vectors; every query falls on one cache entry): 1,000 pairs of
//       an unrelated query and a query for a stored vector, all asked with
//       the cache off, then all again with it on. Also how often the stored
//       vector comes first.
//   fresh fashion        Fashion-MNIST (60,000 training images, 1,000 test
//       images as queries, radius 64): first-time queries, off then on.
//
// Closing lines:
//   cache <case> on <qps> <recall> off <qps> <recall> [found on <n> off <n> of <n>]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/fashion_mnist.h"
#include "distance/l2.h"
#include "engine/cache_search.h"
#include "zolvex.h"

namespace {

constexpr int kK = 10;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<float> uniform(int n, int dim, float lo, float hi, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v((size_t)n * dim);
    for (float& x : v) x = u(g);
    return v;
}

// The k nearest rows to q among those not gone.
std::vector<uint32_t> exact(const std::vector<float>& data, int dim, const float* q, const std::vector<char>& gone) {
    std::vector<std::pair<float, uint32_t>> all;
    const int rows = (int)(data.size() / (size_t)dim);
    all.reserve((size_t)rows);
    for (int i = 0; i < rows; i++)
        if (gone.empty() || !gone[(size_t)i]) all.push_back({l2_square_16(q, &data[(size_t)i * dim], (size_t)dim), (uint32_t)i});
    size_t k = std::min<size_t>(kK, all.size());
    std::partial_sort(all.begin(), all.begin() + (long)k, all.end());
    std::vector<uint32_t> out;
    for (size_t j = 0; j < k; j++) out.push_back(all[j].second);
    return out;
}

double recall(const zolvex_result_ids_s* got, const std::vector<uint32_t>& truth) {
    return fashion_mnist_recall(got->ids, got->count, truth.data(), (int)truth.size());
}

Zolvex* build(const std::vector<float>& data, int dim, int partitions, int threads) {
    Zolvex* z = ZolvexInstance(dim);
    z->setConstellationSize(16);
    z->setRadius(200);
    z->setThreads(threads);
    z->setPatternProbes(partitions);
    z->addVectors(data.data(), (int)(data.size() / (size_t)dim), dim);
    z->waitForIndexReady();
    return z;
}

struct side_s {
    double seconds = 0, recall = 0;
    int asked = 0, found = 0;
};

// One query timed; its recall added.
const zolvex_result_ids_s* ask(ZolvexQuery* q, const float* v, int dim, side_s* s) {
    double t = now_s();
    q->query(v, dim, kK);
    const zolvex_result_ids_s* ids = q->getResultIds(0);
    s->seconds += now_s() - t;
    s->asked++;
    return ids;
}

std::string line(const char* name, const side_s& on, const side_s& off) {
    char b[256];
    snprintf(b, sizeof b, "cache %s on %.0f %.4f off %.0f %.4f", name, on.asked / on.seconds, on.recall / on.asked,
             off.asked / off.seconds, off.recall / off.asked);
    return b;
}

// The same queries asked with the cache off, then on.
template <class Run>
void off_then_on(Run run, side_s* on, side_s* off) {
    cache_search_set_enabled(0);
    run(off);
    cache_search_set_enabled(1);
    run(on);
}

std::string again(int partitions, int radius, int threads) {
    const int dim = 32, n = 20000, queries = 20, rounds = 12;
    std::vector<float> data = uniform(n, dim, 0, 100, 1), qs = uniform(queries, dim, 0, 100, 2);
    Zolvex* z = build(data, dim, partitions, threads);
    ZolvexQuery* q = z->createQuerySession(radius, kK);
    std::vector<char> gone((size_t)n, 0);
    side_s on, off;
    for (int i = 0; i < queries; i++) {
        const float* v = &qs[(size_t)i * dim];
        for (int r = 0; r < rounds; r++) {
            std::vector<uint32_t> truth = exact(data, dim, v, gone);
            cache_search_set_enabled(0);
            off.recall += recall(ask(q, v, dim, &off), truth);
            cache_search_set_enabled(1);
            const zolvex_result_ids_s* got = ask(q, v, dim, &on);
            on.recall += recall(got, truth);
            std::vector<uint32_t> ids(got->ids, got->ids + got->count);
            for (uint32_t id : ids) {
                z->deleteVector(id);
                gone[id] = 1;
            }
        }
    }
    q->destroy();
    z->destroy();
    char name[64];
    snprintf(name, sizeof name, "again %d partition%s", partitions, partitions > 1 ? "s" : "");
    return line(name, on, off);
}

std::string stream(float lo, float hi, int threads) {
    const int dim = 16, n = 20000, pairs = 1000;
    std::vector<float> data = uniform(n, dim, lo, hi, 3), others = uniform(pairs, dim, lo, hi, 4);
    std::mt19937 pick(5);
    std::vector<uint32_t> targets;
    for (int i = 0; i < pairs; i++) targets.push_back(pick() % (uint32_t)n);
    std::vector<std::vector<uint32_t>> truth;
    const std::vector<char> none;
    for (int i = 0; i < pairs; i++) {
        truth.push_back(exact(data, dim, &others[(size_t)i * dim], none));
        truth.push_back(exact(data, dim, &data[(size_t)targets[i] * dim], none));
    }
    Zolvex* z = build(data, dim, 2, threads);
    ZolvexQuery* q = z->createQuerySession(0, kK);
    auto run = [&](side_s* s) {
        for (int i = 0; i < pairs; i++) {
            s->recall += recall(ask(q, &others[(size_t)i * dim], dim, s), truth[(size_t)2 * i]);
            const zolvex_result_ids_s* got = ask(q, &data[(size_t)targets[i] * dim], dim, s);
            s->recall += recall(got, truth[(size_t)2 * i + 1]);
            s->found += got->count > 0 && got->ids[0] == targets[i];
        }
    };
    side_s on, off;
    off_then_on(run, &on, &off);
    q->destroy();
    z->destroy();
    char name[64], tail[96];
    snprintf(name, sizeof name, "stream [%g, %g)", lo, hi);
    snprintf(tail, sizeof tail, " found on %d off %d of %d", on.found, off.found, pairs);
    return line(name, on, off) + tail;
}

std::string fresh_fashion(int threads) {
    std::vector<float> base, queries;
    int rows = 0, dim = 0, nq = 0, qdim = 0;
    if (!fashion_mnist_load(FASHION_MNIST_TRAIN, &base, &rows, &dim) ||
        !fashion_mnist_load(FASHION_MNIST_TEST, &queries, &nq, &qdim, 1000) || qdim != dim)
        return "cache fresh fashion: Fashion-MNIST not found";
    std::vector<uint32_t> truth = fashion_mnist_truth(base, rows, queries, 0, nq, dim, kK, l2_square_16, threads);
    Zolvex* z = build(base, dim, 2, threads);
    ZolvexQuery* q = z->createQuerySession(64, kK);
    side_s on, off;
    auto run = [&](side_s* s) {
        for (int i = 0; i < nq; i++) {
            std::vector<uint32_t> t(&truth[(size_t)i * kK], &truth[(size_t)(i + 1) * kK]);
            s->recall += recall(ask(q, &queries[(size_t)i * dim], dim, s), t);
        }
    };
    off_then_on(run, &on, &off);
    q->destroy();
    z->destroy();
    return line("fresh fashion", on, off);
}

}  // namespace

int main() {
    const int threads = std::max(2, (int)std::thread::hardware_concurrency());
    std::vector<std::string> closing;
    closing.push_back(again(1, 200, threads));
    closing.push_back(again(2, 64, threads));
    closing.push_back(stream(0, 1, threads));
    closing.push_back(stream(-1, 1, threads));
    closing.push_back(fresh_fashion(threads));
    printf("\n");
    for (const std::string& l : closing) printf("%s\n", l.c_str());
    return 0;
}
