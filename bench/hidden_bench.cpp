// Queries past vectors that must not be answered, beside hnswlib: half the
// index deleted, a filter keeping 1 in 10 or 1 in 100, and the pages of
// `more`.
//
// Data: Fashion-MNIST (60,000 training images, test images as queries,
// dimension 784) and clustered random vectors (200,000 of dimension 96 in 50
// clusters, or the count given as the second argument), squared Euclidean.
// Zolvex through its public interface (constellation 16, radius 200,
// indexing threads = cores, its default partitions); hnswlib with M 16 and
// ef_construction 200.
//
// One calling thread, k 10, Zolvex's radius 100 beside hnswlib's ef 100;
// recall@10 against brute force over the vectors a query may return:
//   intact      every vector;
//   filter 10   a filter listener keeping ids divisible by 10 (hnswlib 0.6,
//   filter 100  as Debian ships it, has no filter functor: the rejected ids
//               are marked deleted for that run, which its search walks
//               through the same way, and unmarked after it);
//   deleted     every odd id deleted (deleteVector / markDelete);
//   scattered   those back, and half of all ids deleted by a rule that
//               spreads them over Zolvex's partitions alike.
// Paging (Zolvex only, intact index): a query, then `more` 50 times; the
// mean time of pages 1, 10 and 50 against that of the first query.
// Every run takes a slice of queries of its own, so that no run answers from
// Zolvex's result cache.
//
// Closing lines, one set per data set:
//   hidden <data> deleted <ours deleted/intact qps> <recall intact> <recall deleted> hnswlib <same three>
//   hidden <data> deleted-scattered (the same)
//   hidden <data> filter <keep> <ours intact/filtered time> <recall> hnswlib <same two>
//   hidden <data> page <n> <page time / query time>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/fashion_mnist.h"
#include "distance/l2.h"
#include "zolvex.h"

#include "bench/hnswlib_side.h"

namespace {

constexpr int kK = 10;
constexpr int kRadius = 100;
constexpr int kQueries = 500;
constexpr int kPagedQueries = 50;
constexpr int kPages = 50;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct data_s {
    std::string name;
    std::vector<float> base, queries;
    int rows = 0, nq = 0, dim = 0;
};

std::vector<float> clustered(int n, int dim, int clusters, uint64_t seed) {
    std::mt19937_64 centres_rng(12345);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> centres((size_t)clusters * dim);
    for (float& c : centres) c = uni(centres_rng);
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.25f);
    std::vector<float> out((size_t)n * dim);
    for (int i = 0; i < n; i++) {
        size_t c = (size_t)(rng() % (uint64_t)clusters);
        for (int j = 0; j < dim; j++) out[(size_t)i * dim + j] = centres[c * dim + j] + normal(rng);
    }
    return out;
}

// Exact k nearest among the rows that keep(row) accepts, for queries [from, to).
template <class Keep>
std::vector<uint32_t> truth(const data_s& d, int from, int to, Keep keep, int threads) {
    std::vector<uint32_t> out((size_t)(to - from) * kK, 0xFFFFFFFFu);
    std::atomic<int> next{from};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            std::vector<std::pair<float, uint32_t>> all;
            all.reserve((size_t)d.rows);
            for (int q; (q = next.fetch_add(1)) < to;) {
                const float* v = &d.queries[(size_t)q * d.dim];
                all.clear();
                for (int i = 0; i < d.rows; i++)
                    if (keep((uint32_t)i)) all.push_back({l2_square_16(v, &d.base[(size_t)i * d.dim], (size_t)d.dim), (uint32_t)i});
                size_t k = std::min<size_t>(kK, all.size());
                std::partial_sort(all.begin(), all.begin() + (long)k, all.end());
                for (size_t j = 0; j < k; j++) out[(size_t)(q - from) * kK + j] = all[j].second;
            }
        });
    for (auto& t : pool) t.join();
    return out;
}

struct run_s {
    double qps = 0, recall = 0, short_answers = 0;
};

// Zolvex keeps only what accepts.
struct KeepEvery : ZolvexQueryListener {
    uint32_t every;
    explicit KeepEvery(uint32_t e) : every(e) {}
    int ZolvexOnFilter(ZolvexQuery*, uint32_t id) override { return id % every != 0; }
    void ZolvexOnResult(ZolvexQuery*) override {}
};

run_s zolvex_run(Zolvex* z, const data_s& d, int from, const std::vector<uint32_t>& t, ZolvexQueryListener* filter) {
    ZolvexQuery* q = z->createQuerySession(kRadius, kK);
    if (filter) q->setListener(filter, 1);
    run_s r;
    double t0 = now_s();
    for (int i = 0; i < kQueries; i++) {
        q->query(&d.queries[(size_t)(from + i) * d.dim], d.dim, kK);
        zolvex_result_ids_s* ids = q->getResultIds(0);
        r.recall += fashion_mnist_recall(ids->ids, ids->count, &t[(size_t)i * kK], kK);
        r.short_answers += ids->count < kK;
    }
    r.qps = kQueries / (now_s() - t0);
    r.recall /= kQueries;
    q->destroy();
    return r;
}

#ifdef HAVE_HNSWLIB
run_s hnswlib_run(hnswlib::HierarchicalNSW<float>* hn, const data_s& d, int from, const std::vector<uint32_t>& t) {
    run_s r;
    uint32_t ids[kK];
    double t0 = now_s();
    for (int i = 0; i < kQueries; i++) {
        auto res = hn->searchKnn(&d.queries[(size_t)(from + i) * d.dim], kK);
        int n = (int)res.size();
        for (int j = n - 1; j >= 0; j--) {
            ids[j] = (uint32_t)res.top().second;
            res.pop();
        }
        r.recall += fashion_mnist_recall(ids, n, &t[(size_t)i * kK], kK);
        r.short_answers += n < kK;
    }
    r.qps = kQueries / (now_s() - t0);
    r.recall /= kQueries;
    return r;
}
#endif

void row(const char* lib, const char* what, const run_s& r) {
    printf("%-8s %-11s %8.4f %10.0f %6.0f\n", lib, what, r.recall, r.qps, r.short_answers);
}

void bench(const data_s& d, int threads, std::vector<std::string>* closing) {
#ifdef HAVE_HNSWLIB
    printf("\n%s: %d base vectors, %d queries, dimension %d; %d threads\n", d.name.c_str(), d.rows, d.nq, d.dim,
           threads);
    double t0 = now_s();
    Zolvex* z = ZolvexInstance(d.dim);
    z->setConstellationSize(16);
    z->setRadius(200);
    z->setThreads(threads);
    z->setQueryThreads(threads, 0);
    z->addVectors(d.base.data(), d.rows, d.dim);
    z->waitForIndexReady();
    double zb = now_s() - t0;
    t0 = now_s();
    hnswlib::L2Space space((size_t)d.dim);
    auto* hn = new hnswlib::HierarchicalNSW<float>(&space, (size_t)d.rows, 16, 200, 100);
    hnswlib_add_rows(hn, d.base.data(), d.rows, d.dim, threads);
    hn->setEf(kRadius);
    printf("build: zolvex %.1f s, hnswlib %.1f s\n", zb, now_s() - t0);
    printf("%-8s %-11s %8s %10s %6s\n", "library", "run", "recall", "qps", "short");

    int slice = 0;
    auto next_slice = [&] { return (slice++) * kQueries; };

    int from = next_slice();
    std::vector<uint32_t> all_truth = truth(d, from, from + kQueries, [](uint32_t) { return true; }, threads);
    run_s zi = zolvex_run(z, d, from, all_truth, nullptr);
    run_s hi = hnswlib_run(hn, d, from, all_truth);
    row("zolvex", "intact", zi);
    row("hnswlib", "intact", hi);

    for (uint32_t keep : {10u, 100u}) {
        from = next_slice();
        auto accepted = [keep](uint32_t id) { return id % keep == 0; };
        std::vector<uint32_t> t = truth(d, from, from + kQueries, accepted, threads);
        KeepEvery listener(keep);
        run_s zf = zolvex_run(z, d, from, t, &listener);
        for (int i = 0; i < d.rows; i++)
            if (!accepted((uint32_t)i)) hn->markDelete((size_t)i);
        run_s hf = hnswlib_run(hn, d, from, t);
        for (int i = 0; i < d.rows; i++)
            if (!accepted((uint32_t)i)) hn->unmarkDelete((size_t)i);
        char what[32];
        snprintf(what, sizeof what, "filter %u", keep);
        row("zolvex", what, zf);
        row("hnswlib", what, hf);
        char line[200];
        snprintf(line, sizeof line, "hidden %s filter %u %.2f %.4f hnswlib %.2f %.4f", d.name.c_str(), keep,
                 zi.qps / zf.qps, zf.recall, hi.qps / hf.qps, hf.recall);
        closing->push_back(line);
    }

    // Pages of more on the intact index.
    {
        from = next_slice();
        double first = 0, pages[kPages + 1] = {};
        ZolvexQuery* q = z->createQuerySession(kRadius, kK);
        int short_pages = 0;
        for (int i = 0; i < kPagedQueries; i++) {
            double a = now_s();
            q->query(&d.queries[(size_t)(from + i) * d.dim], d.dim, kK);
            q->getResultIds(0);
            first += now_s() - a;
            for (int p = 1; p <= kPages; p++) {
                a = now_s();
                q->more();
                zolvex_result_ids_s* ids = q->getResultIds(0);
                pages[p] += now_s() - a;
                short_pages += ids->count < kK;
            }
        }
        q->destroy();
        printf("zolvex   pages: query %.0f us", first / kPagedQueries * 1e6);
        for (int p : {1, 10, 50}) printf(", page %d %.0f us", p, pages[p] / kPagedQueries * 1e6);
        printf(" (%d short pages)\n", short_pages);
        for (int p : {1, 10, 50}) {
            char line[200];
            snprintf(line, sizeof line, "hidden %s page %d %.2f", d.name.c_str(), p, pages[p] / first);
            closing->push_back(line);
        }
    }

    {
        from = next_slice();
        auto live = [](uint32_t id) { return id % 2 == 0; };
        std::vector<uint32_t> t = truth(d, from, from + kQueries, live, threads);
        // The same queries on the intact index first, for the speed at equal queries.
        std::vector<uint32_t> t_all = truth(d, from, from + kQueries, [](uint32_t) { return true; }, threads);
        run_s hb = hnswlib_run(hn, d, from, t_all);
        for (int i = 0; i < d.rows; i++)
            if (!live((uint32_t)i)) {
                z->deleteVector((uint32_t)i);
                hn->markDelete((size_t)i);
            }
        // Zolvex's intact run on these queries would leave them in its result
        // cache: its intact speed is the first slice's.
        run_s zd = zolvex_run(z, d, from, t, nullptr);
        run_s hd = hnswlib_run(hn, d, from, t);
        row("zolvex", "deleted", zd);
        row("hnswlib", "deleted", hd);
        char line[200];
        snprintf(line, sizeof line, "hidden %s deleted %.3f %.4f %.4f hnswlib %.3f %.4f %.4f", d.name.c_str(),
                 zd.qps / zi.qps, zi.recall, zd.recall, hd.qps / hb.qps, hb.recall, hd.recall);
        closing->push_back(line);

        // The same share deleted across the partitions alike (every odd id
        // empties one of Zolvex's two partitions, which the query then
        // hardly searches): the odd ids back, half of all by a scattered rule.
        from = next_slice();
        auto scattered = [](uint32_t id) { return (id * 7919u) % 100 >= 50; };
        t = truth(d, from, from + kQueries, scattered, threads);
        t_all = truth(d, from, from + kQueries, [](uint32_t) { return true; }, threads);
        for (int i = 0; i < d.rows; i++)
            if (!live((uint32_t)i)) {
                z->deleteVector((uint32_t)i, 1);
                hn->unmarkDelete((size_t)i);
            }
        hb = hnswlib_run(hn, d, from, t_all);
        for (int i = 0; i < d.rows; i++)
            if (!scattered((uint32_t)i)) {
                z->deleteVector((uint32_t)i);
                hn->markDelete((size_t)i);
            }
        zd = zolvex_run(z, d, from, t, nullptr);
        hd = hnswlib_run(hn, d, from, t);
        row("zolvex", "scattered", zd);
        row("hnswlib", "scattered", hd);
        snprintf(line, sizeof line, "hidden %s deleted-scattered %.3f %.4f %.4f hnswlib %.3f %.4f %.4f", d.name.c_str(),
                 zd.qps / zi.qps, zi.recall, zd.recall, hd.qps / hb.qps, hb.recall, hd.recall);
        closing->push_back(line);
    }
    z->destroy();
    delete hn;
#else
    (void)d;
    (void)threads;
    (void)closing;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
#ifndef HAVE_HNSWLIB
    fprintf(stderr, "hnswlib headers not found (Debian package libhnswlib-dev)\n");
    return 1;
#else
    int threads = std::max(2, (int)std::thread::hardware_concurrency());
    int clustered_rows = argc > 2 ? atoi(argv[2]) : 200000;
    std::vector<std::string> closing;
    {
        data_s d;
        d.name = "fashion";
        int qdim = 0;
        if (fashion_mnist_load(FASHION_MNIST_TRAIN, &d.base, &d.rows, &d.dim) &&
            fashion_mnist_load(FASHION_MNIST_TEST, &d.queries, &d.nq, &qdim) && qdim == d.dim)
            bench(d, threads, &closing);
        else
            fprintf(stderr, "Fashion-MNIST not found under %s: skipped\n", FASHION_MNIST_DIR);
    }
    if (clustered_rows > 0) {
        data_s d;
        d.name = "clustered";
        d.dim = 96;
        d.rows = clustered_rows;
        d.base = clustered(d.rows, d.dim, 50, 1);
        d.nq = 7 * kQueries;
        d.queries = clustered(d.nq, d.dim, 50, 99);
        bench(d, threads, &closing);
    }
    printf("\n");
    for (const std::string& l : closing) printf("%s\n", l.c_str());
    return 0;
#endif
}
