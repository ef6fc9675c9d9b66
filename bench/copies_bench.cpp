// Data with exact copies beside the same data without them, Zolvex beside
// hnswlib: the same vector stored hundreds of times (a document indexed
// twice, empty texts that all embed alike) must cost neither the copies nor
// the vectors around them their place in the graph.
//
// Data: clustered random vectors (default 200,000 of dimension 32 in 100
// clusters), squared Euclidean. The copies set replaces 5 % of the rows,
// chosen at random, by `groups` groups of `copies` identical vectors, each
// group a row of the set itself (so it lies in one of the clusters). Both
// sets are built alike: Zolvex through its public interface with its
// defaults (constellation 16, radius 100, indexing threads), hnswlib with
// M 16, ef_construction 100 and one adding thread per core.
//
// Ordinary queries (clustered like the data, one calling thread, k 10) at
// Zolvex radius r beside hnswlib ef r: recall@10 against brute force, where
// an answer at the 10th distance or nearer counts as found (copies are
// interchangeable), over all queries and over the queries in clusters
// that hold no copy. Each radius takes its own slice of queries, so that no
// run answers from Zolvex's result cache.
// Copies found: a query for each group's vector with k = 2 x copies; how
// many of the group's copies it answers (mean and least over the groups).
//
// Arguments: [dir] [rows] [dim] [groups] [copies] (dir unused, for the make
// targets' common form). Closing lines:
//   copies radius <r> recall <clean> <copies> hnswlib <clean> <copies>
//   copies radius <r> recall-no-copy-clusters <clean> <copies> hnswlib <clean> <copies>
//   copies found <mean> <least> of <copies> hnswlib <mean> <least>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "distance/l2.h"
#include "zolvex.h"

#include "bench/hnswlib_side.h"

namespace {

constexpr int kK = 10;
constexpr int kClusters = 100;
constexpr int kQueries = 1000;
const int kRadii[] = {32, 64, 128, 256, 1024};

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct data_s {
    int rows = 0, dim = 0;
    std::vector<float> base;
    std::vector<int> cluster;  // of each row
};

data_s clustered(int n, int dim, uint64_t seed) {
    std::mt19937_64 centres_rng(12345);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> centres((size_t)kClusters * dim);
    for (float& c : centres) c = uni(centres_rng);
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.25f);
    data_s d;
    d.rows = n;
    d.dim = dim;
    d.base.resize((size_t)n * dim);
    d.cluster.resize((size_t)n);
    for (int i = 0; i < n; i++) {
        int c = (int)(rng() % (uint64_t)kClusters);
        d.cluster[(size_t)i] = c;
        for (int j = 0; j < dim; j++) d.base[(size_t)i * dim + j] = centres[(size_t)c * dim + j] + normal(rng);
    }
    return d;
}

// The 10th nearest distance of each query [from, to) over the data's rows.
std::vector<float> tenth(const data_s& d, const data_s& q, int from, int to, int threads) {
    std::vector<float> out((size_t)(to - from));
    std::atomic<int> next{from};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            std::vector<float> all((size_t)d.rows);
            for (int i; (i = next.fetch_add(1)) < to;) {
                const float* v = &q.base[(size_t)i * q.dim];
                for (int r = 0; r < d.rows; r++) all[(size_t)r] = l2_square_16(v, &d.base[(size_t)r * d.dim], (size_t)d.dim);
                std::nth_element(all.begin(), all.begin() + (kK - 1), all.end());
                out[(size_t)(i - from)] = all[kK - 1];
            }
        });
    for (auto& t : pool) t.join();
    return out;
}

// Share of the first kK answers at the 10th true distance or nearer.
double recall_of(const data_s& d, const float* v, const uint32_t* ids, int n, float bound) {
    int hit = 0;
    for (int i = 0; i < n && i < kK; i++)
        if (ids[i] < (uint32_t)d.rows && l2_square_16(v, &d.base[(size_t)ids[i] * d.dim], (size_t)d.dim) <= bound) hit++;
    return (double)hit / kK;
}

struct index_s {
    Zolvex* z = nullptr;
#ifdef HAVE_HNSWLIB
    hnswlib::L2Space* space = nullptr;
    hnswlib::HierarchicalNSW<float>* hn = nullptr;
#endif
    double zolvex_build = 0, hnswlib_build = 0;
};

index_s build(const data_s& d, int threads) {
    index_s x;
    double t0 = now_s();
    x.z = ZolvexInstance(d.dim);
    x.z->setQueryThreads(threads, 0);
    x.z->addVectors(d.base.data(), d.rows, d.dim);
    x.z->waitForIndexReady();
    x.zolvex_build = now_s() - t0;
#ifdef HAVE_HNSWLIB
    t0 = now_s();
    x.space = new hnswlib::L2Space((size_t)d.dim);
    x.hn = new hnswlib::HierarchicalNSW<float>(x.space, (size_t)d.rows, 16, 100, 100);
    hnswlib_add_rows(x.hn, d.base.data(), d.rows, d.dim, threads);
    x.hnswlib_build = now_s() - t0;
#endif
    return x;
}

void release(index_s* x) {
    x->z->destroy();
#ifdef HAVE_HNSWLIB
    delete x->hn;
    delete x->space;
#endif
}

struct recall_s {
    double all = 0, no_copy = 0;
    int n_all = 0, n_no_copy = 0;
    double qps = 0;
    void add(double r, bool in_copy_cluster) {
        all += r;
        n_all++;
        if (!in_copy_cluster) {
            no_copy += r;
            n_no_copy++;
        }
    }
    double mean() const { return n_all ? all / n_all : 0; }
    double mean_no_copy() const { return n_no_copy ? no_copy / n_no_copy : 0; }
};

// Queries [from, from + kQueries) at radius r on both libraries.
void ordinary(const index_s& x, const data_s& d, const data_s& q, const std::vector<bool>& copy_cluster, int from,
              int r, const std::vector<float>& bound, recall_s* zr, recall_s* hr) {
    ZolvexQuery* s = x.z->createQuerySession(r, kK);
    double t0 = now_s();
    for (int i = 0; i < kQueries; i++) {
        const float* v = &q.base[(size_t)(from + i) * q.dim];
        s->query(v, q.dim, kK);
        zolvex_result_ids_s* ids = s->getResultIds(0);
        zr->add(recall_of(d, v, ids->ids, ids->count, bound[(size_t)i]), copy_cluster[(size_t)q.cluster[(size_t)(from + i)]]);
    }
    zr->qps = kQueries / (now_s() - t0);
    s->destroy();
#ifdef HAVE_HNSWLIB
    x.hn->setEf((size_t)r);
    uint32_t ids[kK];
    t0 = now_s();
    for (int i = 0; i < kQueries; i++) {
        const float* v = &q.base[(size_t)(from + i) * q.dim];
        auto res = x.hn->searchKnn(v, kK);
        int n = (int)res.size();
        for (int j = n - 1; j >= 0; j--) {
            ids[j] = (uint32_t)res.top().second;
            res.pop();
        }
        hr->add(recall_of(d, v, ids, n, bound[(size_t)i]), copy_cluster[(size_t)q.cluster[(size_t)(from + i)]]);
    }
    hr->qps = kQueries / (now_s() - t0);
#else
    (void)hr;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifndef HAVE_HNSWLIB
    (void)argc;
    (void)argv;
    fprintf(stderr, "hnswlib headers not found (Debian package libhnswlib-dev)\n");
    return 1;
#else
    const int rows = argc > 2 ? atoi(argv[2]) : 200000;
    const int dim = argc > 3 ? atoi(argv[3]) : 32;
    const int groups = argc > 4 ? atoi(argv[4]) : 20;
    const int copies = argc > 5 ? atoi(argv[5]) : 500;
    const int threads = std::max(2, (int)std::thread::hardware_concurrency());
    if (rows < 1000 || dim < 1 || groups < 1 || copies < 1 || (long)groups * copies > rows / 2) {
        fprintf(stderr, "usage: copies_bench [dir] [rows >= 1000] [dim] [groups] [copies], groups x copies <= rows / 2\n");
        return 1;
    }

    data_s clean = clustered(rows, dim, 1);
    const int nr = (int)(sizeof kRadii / sizeof kRadii[0]);
    data_s q = clustered(kQueries * nr, dim, 99);

    // The copies set: groups x copies random rows replaced, group g by a
    // copy of the row `source[g]` (left in place).
    data_s with = clean;
    std::mt19937_64 rng(7);
    std::vector<int> order((size_t)rows);
    for (int i = 0; i < rows; i++) order[(size_t)i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int> source((size_t)groups);
    std::vector<std::vector<uint32_t>> members((size_t)groups);
    std::vector<bool> copy_cluster(kClusters, false);
    size_t at = 0;
    for (int g = 0; g < groups; g++) {
        source[(size_t)g] = order[at++];
        members[(size_t)g].push_back((uint32_t)source[(size_t)g]);
        copy_cluster[(size_t)clean.cluster[(size_t)source[(size_t)g]]] = true;
        const float* v = &clean.base[(size_t)source[(size_t)g] * dim];
        for (int c = 1; c < copies; c++) {
            int r = order[at++];
            std::copy(v, v + dim, with.base.begin() + (long)r * dim);
            with.cluster[(size_t)r] = clean.cluster[(size_t)source[(size_t)g]];
            members[(size_t)g].push_back((uint32_t)r);
        }
    }
    int no_copy_clusters = 0;
    for (bool b : copy_cluster) no_copy_clusters += !b;
    printf("%d clustered vectors of dimension %d in %d clusters; copies set: %d groups of %d identical vectors "
           "(%.1f %% of the rows) in %d clusters; %d queries per radius, k %d; %d threads\n",
           rows, dim, kClusters, groups, copies, 100.0 * groups * copies / rows, kClusters - no_copy_clusters,
           kQueries, kK, threads);

    std::vector<std::vector<float>> bound_clean, bound_with;
    for (int i = 0; i < nr; i++) {
        bound_clean.push_back(tenth(clean, q, i * kQueries, (i + 1) * kQueries, threads));
        bound_with.push_back(tenth(with, q, i * kQueries, (i + 1) * kQueries, threads));
    }

    recall_s zc[8], zw[8], hc[8], hw[8];
    std::vector<std::string> closing;
    {
        index_s x = build(clean, threads);
        printf("clean:  build zolvex %.1f s, hnswlib %.1f s\n", x.zolvex_build, x.hnswlib_build);
        for (int i = 0; i < nr; i++) ordinary(x, clean, q, copy_cluster, i * kQueries, kRadii[i], bound_clean[i], &zc[i], &hc[i]);
        release(&x);
    }
    double found_sum = 0, hfound_sum = 0;
    int found_min = copies, hfound_min = copies;
    {
        index_s x = build(with, threads);
        printf("copies: build zolvex %.1f s, hnswlib %.1f s\n", x.zolvex_build, x.hnswlib_build);
        for (int i = 0; i < nr; i++) ordinary(x, with, q, copy_cluster, i * kQueries, kRadii[i], bound_with[i], &zw[i], &hw[i]);
        const int k = 2 * copies;
        ZolvexQuery* s = x.z->createQuerySession(0, k);
        x.hn->setEf((size_t)k);
        for (int g = 0; g < groups; g++) {
            const float* v = &with.base[(size_t)source[(size_t)g] * dim];
            std::set<uint32_t> want(members[(size_t)g].begin(), members[(size_t)g].end());
            s->query(v, dim, k);
            zolvex_result_ids_s* ids = s->getResultIds(0);
            int found = 0;
            for (int i = 0; i < ids->count; i++) found += (int)want.count(ids->ids[i]);
            found_sum += found;
            found_min = std::min(found_min, found);
            auto res = x.hn->searchKnn(v, (size_t)k);
            int hfound = 0;
            for (; !res.empty(); res.pop()) hfound += (int)want.count((uint32_t)res.top().second);
            hfound_sum += hfound;
            hfound_min = std::min(hfound_min, hfound);
        }
        s->destroy();
        release(&x);
    }

    printf("\n%-7s %6s %-7s %9s %9s %15s %15s %9s %9s\n", "library", "radius", "", "clean", "copies", "clean no-copy",
           "copies no-copy", "qps clean", "qps copy");
    for (int i = 0; i < nr; i++) {
        printf("%-7s %6d %-7s %9.4f %9.4f %15.4f %15.4f %9.0f %9.0f\n", "zolvex", kRadii[i], "recall", zc[i].mean(),
               zw[i].mean(), zc[i].mean_no_copy(), zw[i].mean_no_copy(), zc[i].qps, zw[i].qps);
        printf("%-7s %6d %-7s %9.4f %9.4f %15.4f %15.4f %9.0f %9.0f\n", "hnswlib", kRadii[i], "recall", hc[i].mean(),
               hw[i].mean(), hc[i].mean_no_copy(), hw[i].mean_no_copy(), hc[i].qps, hw[i].qps);
        char line[200];
        snprintf(line, sizeof line, "copies radius %d recall %.4f %.4f hnswlib %.4f %.4f", kRadii[i], zc[i].mean(),
                 zw[i].mean(), hc[i].mean(), hw[i].mean());
        closing.push_back(line);
        snprintf(line, sizeof line, "copies radius %d recall-no-copy-clusters %.4f %.4f hnswlib %.4f %.4f", kRadii[i],
                 zc[i].mean_no_copy(), zw[i].mean_no_copy(), hc[i].mean_no_copy(), hw[i].mean_no_copy());
        closing.push_back(line);
    }
    printf("copies found at k %d: zolvex mean %.1f least %d, hnswlib mean %.1f least %d, of %d\n", 2 * copies,
           found_sum / groups, found_min, hfound_sum / groups, hfound_min, copies);
    char line[200];
    snprintf(line, sizeof line, "copies found %.1f %d of %d hnswlib %.1f %d", found_sum / groups, found_min, copies,
             hfound_sum / groups, hfound_min);
    closing.push_back(line);
    printf("\n");
    for (const std::string& l : closing) printf("%s\n", l.c_str());
    return 0;
#endif
}
