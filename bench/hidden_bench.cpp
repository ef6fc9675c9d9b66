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
//   deleted     half of the ids deleted (deleteVector / markDelete) by three
//               patterns: every odd id (which leaves one of Zolvex's two
//               partitions without a live vector), a random half, the first
//               half. Each pattern: a slice of queries asked on the intact
//               index, then again once the half is deleted ("repeated":
//               Zolvex's result cache holds their intact answers), and a
//               slice not asked before ("fresh"); the deleted ids back
//               before the next pattern.
// Paging (Zolvex only, intact index): a query of k 100, then `more` 299
// times; the mean time of pages 1, 10, 50 and 300 against that of the first
// query, and of pages 280-299 against pages 2-21 (the query is page 1).
// Every run but "repeated" takes a slice of queries of its own, so that it
// does not answer from Zolvex's result cache.
//
// Closing lines, one set per data set (qps ratios against the intact run of
// the same library on the pattern's first slice):
//   hidden <data> deleted <pattern> fresh <qps ratio> <recall> repeated <qps ratio> <recall> intact <recall>
//       hnswlib fresh <qps ratio> <recall> repeated <qps ratio> <recall> intact <recall>
//   hidden <data> filter <keep> <ours intact/filtered time> <recall> hnswlib <same two>
//   hidden <data> page <n> <page time / query time>
//   hidden <data> pages 280-299/2-21 <ratio of their mean times>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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
// Slices of kQueries: intact, two filters, paging, two per deletion pattern.
constexpr int kSlices = 10;
constexpr int kPagedQueries = 10;
constexpr int kPageK = 100;
constexpr int kPages = 300;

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

    // Pages of more on the intact index. Page 1 is the query.
    {
        from = next_slice();
        std::vector<double> pages(kPages + 1, 0.0);
        ZolvexQuery* q = z->createQuerySession(kRadius, kPageK);
        int short_pages = 0;
        for (int i = 0; i < kPagedQueries; i++) {
            double a = now_s();
            q->query(&d.queries[(size_t)(from + i) * d.dim], d.dim, kPageK);
            q->getResultIds(0);
            pages[1] += now_s() - a;
            for (int p = 2; p <= kPages; p++) {
                a = now_s();
                q->more();
                zolvex_result_ids_s* ids = q->getResultIds(0);
                pages[p] += now_s() - a;
                short_pages += ids->count < kPageK;
            }
        }
        q->destroy();
        auto mean = [&](int first, int last) {
            double t = 0;
            for (int p = first; p <= last; p++) t += pages[p];
            return t / (last - first + 1);
        };
        printf("zolvex   pages of k %d:", kPageK);
        for (int p : {1, 10, 50, 300}) printf(" page %d %.0f us,", p, pages[p] / kPagedQueries * 1e6);
        printf(" pages 280-299/2-21 %.2f (%d short pages)\n", mean(280, 299) / mean(2, 21), short_pages);
        for (int p : {1, 10, 50, 300}) {
            char line[200];
            snprintf(line, sizeof line, "hidden %s page %d %.2f", d.name.c_str(), p, pages[p] / pages[1]);
            closing->push_back(line);
        }
        char line[200];
        snprintf(line, sizeof line, "hidden %s pages 280-299/2-21 %.2f", d.name.c_str(), mean(280, 299) / mean(2, 21));
        closing->push_back(line);
    }

    // Half deleted by three patterns; each pattern's deletions are undone
    // before the next.
    std::vector<bool> random_half((size_t)d.rows, false);
    {
        std::vector<uint32_t> ids((size_t)d.rows);
        for (int i = 0; i < d.rows; i++) ids[(size_t)i] = (uint32_t)i;
        std::shuffle(ids.begin(), ids.end(), std::mt19937_64(77));
        for (int i = 0; i < d.rows / 2; i++) random_half[ids[(size_t)i]] = true;
    }
    struct pattern_s {
        const char* name;
        std::function<bool(uint32_t)> deleted;
    };
    const int rows = d.rows;
    const pattern_s patterns[] = {
        {"odd", [](uint32_t id) { return id % 2 == 1; }},
        {"random", [&random_half](uint32_t id) { return (bool)random_half[id]; }},
        {"first", [rows](uint32_t id) { return id < (uint32_t)rows / 2; }},
    };
    for (const pattern_s& pat : patterns) {
        int asked = next_slice(), unasked = next_slice();
        auto live = [&pat](uint32_t id) { return !pat.deleted(id); };
        auto every = [](uint32_t) { return true; };
        std::vector<uint32_t> t_all = truth(d, asked, asked + kQueries, every, threads);
        std::vector<uint32_t> t_asked = truth(d, asked, asked + kQueries, live, threads);
        std::vector<uint32_t> t_unasked = truth(d, unasked, unasked + kQueries, live, threads);
        run_s zi_p = zolvex_run(z, d, asked, t_all, nullptr);
        run_s hi_p = hnswlib_run(hn, d, asked, t_all);
        for (int i = 0; i < d.rows; i++)
            if (pat.deleted((uint32_t)i)) {
                z->deleteVector((uint32_t)i);
                hn->markDelete((size_t)i);
            }
        run_s zr = zolvex_run(z, d, asked, t_asked, nullptr);
        run_s zf = zolvex_run(z, d, unasked, t_unasked, nullptr);
        run_s hr = hnswlib_run(hn, d, asked, t_asked);
        run_s hf = hnswlib_run(hn, d, unasked, t_unasked);
        for (int i = 0; i < d.rows; i++)
            if (pat.deleted((uint32_t)i)) {
                z->deleteVector((uint32_t)i, 1);
                hn->unmarkDelete((size_t)i);
            }
        char what[32];
        snprintf(what, sizeof what, "%s intact", pat.name);
        row("zolvex", what, zi_p);
        row("hnswlib", what, hi_p);
        snprintf(what, sizeof what, "%s fresh", pat.name);
        row("zolvex", what, zf);
        row("hnswlib", what, hf);
        snprintf(what, sizeof what, "%s repeated", pat.name);
        row("zolvex", what, zr);
        row("hnswlib", what, hr);
        char line[300];
        snprintf(line, sizeof line,
                 "hidden %s deleted %s fresh %.3f %.4f repeated %.3f %.4f intact %.4f hnswlib fresh %.3f %.4f "
                 "repeated %.3f %.4f intact %.4f",
                 d.name.c_str(), pat.name, zf.qps / zi_p.qps, zf.recall, zr.qps / zi_p.qps, zr.recall, zi_p.recall,
                 hf.qps / hi_p.qps, hf.recall, hr.qps / hi_p.qps, hr.recall, hi_p.recall);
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
        d.nq = kSlices * kQueries;
        d.queries = clustered(d.nq, d.dim, 50, 99);
        bench(d, threads, &closing);
    }
    printf("\n");
    for (const std::string& l : closing) printf("%s\n", l.c_str());
    return 0;
#endif
}
